/*
 * Holds the fixed list of ecosystem names the UI offers, their display labels and their utility
 * CSS colour classes. supportedEcosystems hands out the list. ecosystemColorClasses looks a name
 * up in a second table, which also carries "go", a name not on the list, and falls back to gray.
 * The badge and pill builders put their own size and shape classes in front of those colours.
 * Every table holds constexpr string views, so each returned view points at static storage and
 * stays valid for the life of the program.
 */
#include "web/ui/ecosystems.h"

#include <array>

namespace tarnwick::web {
namespace {

// Kept in byte order. The span below hands them out in this order, and buildEcosystemFilters lists
// its known names in this order before any others.
constexpr std::array<std::string_view, 22> kEcosystems = {
    "alpine", "arch",  "cargo", "chef",  "composer", "conan", "conda", "cran", "deb",  "freebsd", "gem",
    "golang", "hex",   "julia", "maven", "npm",      "nuget", "oci",   "pub",  "pypi", "rpm",     "swift",
};

// One row of kColours: the ecosystem name, matched exactly, and the whole class string returned
// for it.
struct colours {
  std::string_view ecosystem;
  std::string_view classes;
};

// Most ecosystems use one colour at the same shades; the system-package
// ecosystems have shades of their own. Every class is written out whole:
// the stylesheet is built from the class names found in the sources.
constexpr std::array<colours, 23> kColours = {{
    {"go", "bg-cyan-100 text-cyan-700 dark:bg-cyan-900/50 dark:text-cyan-300"},
    {"golang", "bg-cyan-100 text-cyan-700 dark:bg-cyan-900/50 dark:text-cyan-300"},
    {"npm", "bg-red-100 text-red-700 dark:bg-red-900/50 dark:text-red-300"},
    {"maven", "bg-red-100 text-red-700 dark:bg-red-900/50 dark:text-red-300"},
    {"gem", "bg-pink-100 text-pink-700 dark:bg-pink-900/50 dark:text-pink-300"},
    {"hex", "bg-purple-100 text-purple-700 dark:bg-purple-900/50 dark:text-purple-300"},
    {"pub", "bg-blue-100 text-blue-700 dark:bg-blue-900/50 dark:text-blue-300"},
    {"oci", "bg-sky-100 text-sky-700 dark:bg-sky-900/50 dark:text-sky-300"},
    {"chef", "bg-rose-100 text-rose-700 dark:bg-rose-900/50 dark:text-rose-300"},
    {"pypi", "bg-yellow-100 text-yellow-700 dark:bg-yellow-900/50 dark:text-yellow-300"},
    {"julia", "bg-emerald-100 text-emerald-700 dark:bg-emerald-900/50 dark:text-emerald-300"},
    {"nuget", "bg-indigo-100 text-indigo-700 dark:bg-indigo-900/50 dark:text-indigo-300"},
    {"cargo", "bg-orange-100 text-orange-700 dark:bg-orange-900/50 dark:text-orange-300"},
    {"swift", "bg-orange-100 text-orange-700 dark:bg-orange-900/50 dark:text-orange-300"},
    {"conan", "bg-teal-100 text-teal-700 dark:bg-teal-900/50 dark:text-teal-300"},
    {"conda", "bg-green-100 text-green-800 dark:bg-green-900/50 dark:text-green-300"},
    {"composer", "bg-violet-100 text-violet-700 dark:bg-violet-900/50 dark:text-violet-300"},
    {"deb", "bg-red-100 text-red-800 dark:bg-red-900/50 dark:text-red-300"},
    {"rpm", "bg-amber-100 text-amber-800 dark:bg-amber-900/50 dark:text-amber-300"},
    {"arch", "bg-blue-100 text-blue-800 dark:bg-blue-900/50 dark:text-blue-300"},
    {"alpine", "bg-lime-100 text-lime-800 dark:bg-lime-900/50 dark:text-lime-300"},
    {"cran", "bg-slate-100 text-slate-700 dark:bg-slate-800 dark:text-slate-300"},
    {"freebsd", "bg-red-200 text-red-900 dark:bg-red-950/60 dark:text-red-200"},
}};

// Returned for any name without a row, such as an empty string or "Go" written in another case.
constexpr std::string_view kGray = "bg-gray-100 text-gray-700 dark:bg-gray-800 dark:text-gray-300";

}  // namespace

std::span<const std::string_view> supportedEcosystems() { return kEcosystems; }

// Only these two names are renamed. The returned view is either a literal or the argument itself,
// so it lives as long as the caller's string.
std::string_view ecosystemBadgeLabel(std::string_view ecosystem) {
  if (ecosystem == "deb") return "debian";
  if (ecosystem == "oci") return "container";
  return ecosystem;
}

// A linear scan over 23 rows in which the first exact match wins, so "golang" and "go" each find
// their own row with the same cyan classes.
std::string_view ecosystemColorClasses(std::string_view ecosystem) {
  for (const colours& c : kColours) {
    if (c.ecosystem == ecosystem) return c.classes;
  }
  return kGray;
}

// The shape classes end in a space, so the colour classes follow as separate tokens; "npm", for
// example, gives the shape classes followed by the red set.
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
