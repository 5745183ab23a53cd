// PEP 440 specifier sets: the range each text parses to (in interval notation),
// versions inside and outside, and the errors of bad texts.
#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "identity/vers/range_test_util.h"

namespace tarnwick::vers {
namespace {

using testing::CheckRanges;

// An exclusive < bound keeps out prereleases of its own version (<2.0 rejects 2.0rc1). A > bound
// keeps out post and local releases of its version (>1.0 rejects 1.0.post1). Neither applies when
// the bound is itself such a release, as <2.0rc2 and >1.0.post1 show.
TEST(PypiRange, Forms) {
  // ~= drops the last release segment and raises the one before it, so 1.4.5 gives 1.5 and 2.2
  // gives 3, keeping the epoch. ==1.2.* runs from 1.2.dev0 to 1.3.dev0, so every prerelease of 1.2
  // is inside, and 1.09 raises to 1.10.
  CheckRanges("pypi", {
                          {"==1.0", "[1.0,1.0]", {"1.0", "1.0.0", "1.0+local"}, {"1.0.post1"}},
                          {"== 1.0", "[1.0,1.0]"},
                          {">=1.0,<2.0", "[1.0,2.0)", {"1.5", "1.0"}, {"2.0", "2.0rc1", "2.0.dev1"}},
                          {"<2.0", "(-inf,2.0)", {"1.9", "1.9.post1"}, {"2.0", "2.0rc1", "2.0.dev1"}},
                          {"<2.0rc2", "(-inf,2.0rc2)", {"2.0rc1"}},
                          {">1.0", "(1.0,+inf)", {"1.1", "1.0.1"}, {"1.0.post1", "1.0+local", "1.0"}},
                          {">1.0.post1", "(1.0.post1,+inf)", {"1.0.post2"}},
                          {"!=1.0", "(-inf,+inf) except 1.0", {"1.1"}, {"1.0", "1.0+abc"}},
                          {"~=1.4.5", "[1.4.5,1.5)", {"1.4.9"}, {"1.5"}},
                          {"~=2.2", "[2.2,3)", {"2.9"}, {"3.0"}},
                          {"~=1!2.2", "[1!2.2,1!3)"},
                          {"~=2.2.post3", "[2.2.post3,3)"},
                          {"~=1", "[1,2.0)"},
                          {"==1.2.*", "[1.2.dev0,1.3.dev0)", {"1.2.5", "1.2.0rc1", "1.2"}, {"1.3.0.dev0", "1.1"}},
                          {"!=1.2.*", "(-inf,1.2.dev0) [1.3.dev0,+inf)", {"1.3", "1.1"}, {"1.2", "1.2.9"}},
                          {"==01!1.*", "[1!1.dev0,1!2.dev0)"},
                          {"==1.09.*", "[1.09.dev0,1.10.dev0)"},
                          {">=1.0,", "none", {}, {"1.0"}},
                          {"", "none"},
                      });
  // Errors use the same table with the expected message second. === is refused outright and a
  // prefix may not carry a prerelease. A bad version or a bare operator is named in the message.
  CheckRanges("pypi",
              {
                  {"===1.0", "pypi arbitrary equality constraints are not supported: ===1.0"},
                  {"==1.2rc1.*", "invalid pypi prefix constraint: 1.2rc1.*"},
                  {"==foo.*", "invalid pypi prefix constraint: foo.*"},
                  {"~=abc", "invalid version format: abc"},
                  {">=1.0,<", "invalid constraint format: <"},
              },
              /*errors=*/true);
}

TEST(PypiRange, SpecifierEquality) {
  // The comparison is one-sided: a local label on the first argument is ignored when the second
  // has none, but not the reverse. Labels compare case-insensitively, releases are zero-padded
  // (1.0.0 equals 1.0), and a prerelease differs from its release.
  EXPECT_TRUE(detail::pep440SpecifierEqual("1.0+abc", "1.0"));
  EXPECT_FALSE(detail::pep440SpecifierEqual("1.0", "1.0+abc"));
  EXPECT_TRUE(detail::pep440SpecifierEqual("1.0+ABC", "1.0+abc"));
  EXPECT_TRUE(detail::pep440SpecifierEqual("1.0.0", "1.0"));
  EXPECT_FALSE(detail::pep440SpecifierEqual("1.0a1", "1.0"));
}

// A specifier without a local label matches local builds (+cu118, +ubuntu1)
// of the versions it names, whatever its operator; one with a label compares
// the labels. Rows as Python's own packaging library answers them.
TEST(PypiRange, LocalBuildsMatchPublicSpecifiers) {
  using testing::kInside, testing::kOutside;
  // Each row is a specifier set, a version and whether that version is inside. A post release of
  // the bound still falls outside (2.0.1.post1+cu118 against <=2.0.1), and != with a label
  // excludes only that label.
  testing::CheckMembership("pypi", {
                                       {"<=2.0.1", "2.0.1+cu118", kInside},
                                       {"<=1.26.4", "1.26.4+ubuntu1", kInside},
                                       {"<=2.0.1", "2.0.2+cu118", kOutside},
                                       {"<=2.0.1", "2.0.1.post1+cu118", kOutside},
                                       {">=1.0,<=2.0", "2.0+local", kInside},
                                       {">=2.0", "2.0+local", kInside},
                                       {">=2.0.1", "2.0.0+local", kOutside},
                                       {"<2.0", "1.9+local", kInside},
                                       {"<2.0", "2.0+local", kOutside},
                                       {">1.0", "1.0+local", kOutside},
                                       {"==2.0.1", "2.0.1+cu118", kInside},
                                       {"!=2.0.1", "2.0.1+cu118", kOutside},
                                       {"~=2.0", "2.9+local", kInside},
                                       {"~=2.0.1", "2.1+local", kOutside},
                                       {"==2.0.*", "2.0.5+local", kInside},
                                       {"<=2.0.1,!=2.0.1+cu117", "2.0.1+cu118", kInside},
                                       {"<=2.0.1,!=2.0.1+cu117", "2.0.1+cu117", kOutside},
                                   });
}

}  // namespace
}  // namespace tarnwick::vers
