#include "web/ui/ecosystems.h"

#include <array>

namespace tarnwick::web {
namespace {

constexpr std::array<std::string_view, 22> kEcosystems = {
    "alpine", "arch",  "cargo", "chef",  "composer", "conan", "conda", "cran", "deb",  "freebsd", "gem",
    "golang", "hex",   "julia", "maven", "npm",      "nuget", "oci",   "pub",  "pypi", "rpm",     "swift",
};

struct colours {
  std::string_view ecosystem;
  std::string_view classes;
};

// Most ecosystems use one colour at the same shades; the system-package
// ecosystems have shades of their own.
#define TW_TINT(c) "bg-" c "-100 text-" c "-700 dark:bg-" c "-900/50 dark:text-" c "-300"
constexpr std::array<colours, 23> kColours = {{
    {"go", TW_TINT("cyan")},
    {"golang", TW_TINT("cyan")},
    {"npm", TW_TINT("red")},
    {"maven", TW_TINT("red")},
    {"gem", TW_TINT("pink")},
    {"hex", TW_TINT("purple")},
    {"pub", TW_TINT("blue")},
    {"oci", TW_TINT("sky")},
    {"chef", TW_TINT("rose")},
    {"pypi", TW_TINT("yellow")},
    {"julia", TW_TINT("emerald")},
    {"nuget", TW_TINT("indigo")},
    {"cargo", TW_TINT("orange")},
    {"swift", TW_TINT("orange")},
    {"conan", TW_TINT("teal")},
    {"conda", TW_TINT("green")},
    {"composer", TW_TINT("violet")},
    {"deb", "bg-red-100 text-red-800 dark:bg-red-900/50 dark:text-red-300"},
    {"rpm", "bg-amber-100 text-amber-800 dark:bg-amber-900/50 dark:text-amber-300"},
    {"arch", "bg-blue-100 text-blue-800 dark:bg-blue-900/50 dark:text-blue-300"},
    {"alpine", "bg-lime-100 text-lime-800 dark:bg-lime-900/50 dark:text-lime-300"},
    {"cran", "bg-slate-100 text-slate-700 dark:bg-slate-800 dark:text-slate-300"},
    {"freebsd", "bg-red-200 text-red-900 dark:bg-red-950/60 dark:text-red-200"},
}};
#undef TW_TINT

constexpr std::string_view kGray = "bg-gray-100 text-gray-700 dark:bg-gray-800 dark:text-gray-300";

}  // namespace

std::span<const std::string_view> supportedEcosystems() { return kEcosystems; }

std::string_view ecosystemBadgeLabel(std::string_view ecosystem) {
  if (ecosystem == "deb") return "debian";
  if (ecosystem == "oci") return "container";
  return ecosystem;
}

std::string_view ecosystemColorClasses(std::string_view ecosystem) {
  for (const colours& c : kColours) {
    if (c.ecosystem == ecosystem) return c.classes;
  }
  return kGray;
}

std::string ecosystemBadgeClasses(std::string_view ecosystem) {
  std::string out = "inline-flex items-center px-2 py-0.5 rounded text-xs font-medium ";
  out += ecosystemColorClasses(ecosystem);
  return out;
}

std::string ecosystemPillClasses(std::string_view ecosystem) {
  std::string out = "inline-flex items-center gap-1.5 px-3 py-1.5 rounded-full text-xs font-medium hover:opacity-90 ";
  out += ecosystemColorClasses(ecosystem);
  return out;
}

}  // namespace tarnwick::web
