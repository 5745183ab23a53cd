// The ecosystem list and every label and colour the pages use.
#include "web/ui/ecosystems.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarnwick::web {
namespace {

// Compares the whole list, so adding, dropping or reordering an ecosystem fails here. The ids run
// alphabetically and use "golang", not "go".
TEST(Ecosystems, ListedInDisplayOrder) {
  std::vector<std::string_view> got(supportedEcosystems().begin(), supportedEcosystems().end());
  std::vector<std::string_view> want = {"alpine", "arch",  "cargo", "chef",  "composer", "conan", "conda", "cran",
                                        "deb",    "freebsd", "gem", "golang", "hex",     "julia", "maven", "npm",
                                        "nuget",  "oci",   "pub",   "pypi",  "rpm",      "swift"};
  EXPECT_EQ(got, want);
}

// Only "deb" and "oci" get a label other than their id, and "go" and "golang" share one colour
// set. An id with no entry, such as "helm", or written in another case, such as "NPM", keeps its
// text and gets the gray fallback, so lookups are case-sensitive.
TEST(Ecosystems, LabelsAndColourClasses) {
  struct Case {
    std::string_view eco, label, colours;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"deb", "debian", "bg-red-100 text-red-800 dark:bg-red-900/50 dark:text-red-300"},
           {"oci", "container", "bg-sky-100 text-sky-700 dark:bg-sky-900/50 dark:text-sky-300"},
           {"golang", "golang", "bg-cyan-100 text-cyan-700 dark:bg-cyan-900/50 dark:text-cyan-300"},
           {"go", "go", "bg-cyan-100 text-cyan-700 dark:bg-cyan-900/50 dark:text-cyan-300"},
           {"npm", "npm", "bg-red-100 text-red-700 dark:bg-red-900/50 dark:text-red-300"},
           {"maven", "maven", "bg-red-100 text-red-700 dark:bg-red-900/50 dark:text-red-300"},
           {"gem", "gem", "bg-pink-100 text-pink-700 dark:bg-pink-900/50 dark:text-pink-300"},
           {"hex", "hex", "bg-purple-100 text-purple-700 dark:bg-purple-900/50 dark:text-purple-300"},
           {"pub", "pub", "bg-blue-100 text-blue-700 dark:bg-blue-900/50 dark:text-blue-300"},
           {"chef", "chef", "bg-rose-100 text-rose-700 dark:bg-rose-900/50 dark:text-rose-300"},
           {"pypi", "pypi", "bg-yellow-100 text-yellow-700 dark:bg-yellow-900/50 dark:text-yellow-300"},
           {"julia", "julia", "bg-emerald-100 text-emerald-700 dark:bg-emerald-900/50 dark:text-emerald-300"},
           {"nuget", "nuget", "bg-indigo-100 text-indigo-700 dark:bg-indigo-900/50 dark:text-indigo-300"},
           {"cargo", "cargo", "bg-orange-100 text-orange-700 dark:bg-orange-900/50 dark:text-orange-300"},
           {"swift", "swift", "bg-orange-100 text-orange-700 dark:bg-orange-900/50 dark:text-orange-300"},
           {"conan", "conan", "bg-teal-100 text-teal-700 dark:bg-teal-900/50 dark:text-teal-300"},
           {"conda", "conda", "bg-green-100 text-green-800 dark:bg-green-900/50 dark:text-green-300"},
           {"composer", "composer", "bg-violet-100 text-violet-700 dark:bg-violet-900/50 dark:text-violet-300"},
           {"rpm", "rpm", "bg-amber-100 text-amber-800 dark:bg-amber-900/50 dark:text-amber-300"},
           {"arch", "arch", "bg-blue-100 text-blue-800 dark:bg-blue-900/50 dark:text-blue-300"},
           {"alpine", "alpine", "bg-lime-100 text-lime-800 dark:bg-lime-900/50 dark:text-lime-300"},
           {"cran", "cran", "bg-slate-100 text-slate-700 dark:bg-slate-800 dark:text-slate-300"},
           {"freebsd", "freebsd", "bg-red-200 text-red-900 dark:bg-red-950/60 dark:text-red-200"},
           {"helm", "helm", "bg-gray-100 text-gray-700 dark:bg-gray-800 dark:text-gray-300"},
           {"NPM", "NPM", "bg-gray-100 text-gray-700 dark:bg-gray-800 dark:text-gray-300"},
       }) {
    // The label and the colour classes are checked for each id side by side.
    EXPECT_EQ(ecosystemBadgeLabel(c.eco), c.label) << c.eco;
    EXPECT_EQ(ecosystemColorClasses(c.eco), c.colours) << c.eco;
  }
  // Badge and pill classes are fixed layout classes followed by the id's colour classes: here the
  // gray fallback for "helm" and the red set for "npm".
  EXPECT_EQ(ecosystemBadgeClasses("helm"),
            "inline-flex items-center px-2 py-0.5 rounded text-xs font-medium "
            "bg-gray-100 text-gray-700 dark:bg-gray-800 dark:text-gray-300");
  EXPECT_EQ(ecosystemPillClasses("npm"),
            "inline-flex items-center gap-1.5 px-3 py-1.5 rounded-full text-xs font-medium hover:opacity-90 "
            "bg-red-100 text-red-700 dark:bg-red-900/50 dark:text-red-300");
}

}  // namespace
}  // namespace tarnwick::web
