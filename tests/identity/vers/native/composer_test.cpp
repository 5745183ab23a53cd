/*
 * Tests the composer constraint parser by scheme name through CheckRanges, where each row gives a
 * constraint text and the interval form it must parse to, optionally followed by versions expected
 * inside and then outside. With errors set to true a row instead pairs a bad text with its exact
 * error message. A last test calls the release-bump helper directly, since the caret, tilde,
 * wildcard and hyphen upper bounds above are all built from it.
 */
#include <gtest/gtest.h>

#include "identity/vers/native/composer.h"
#include "identity/vers/range_test_util.h"

namespace tarnwick::vers {
namespace {

using testing::CheckRanges;

// Lower bounds carry a -dev suffix so every prerelease of that version is admitted, and "<2.0"
// ends at 2.0.0-dev so none of 2.0's prereleases are. "<=2.0" instead closes at 2.0.0 itself, so
// 2.0.0-RC1 is inside. ">1.0" excludes 1.0.0 yet admits 1.0.0-p1, which sorts above it. Branch
// names such as dev-main fall outside numeric ranges and match only themselves. "@beta" raises the
// lower bound to -beta, while "@stable" leaves it at -dev. With "as", only the text before it is
// parsed.
TEST(ComposerConstraint, Comparators) {
  CheckRanges("composer", {
                              {"*", "(-inf,+inf)", {"1.0.0", "dev-main"}},
                              {">=1.0", "[1.0.0-dev,+inf)", {"1.0.0-dev", "1.0.0-alpha1", "2.0"}, {"0.9", "dev-main"}},
                              {">1.0", "(1.0.0,+inf)", {"1.0.1", "1.0.0-p1"}, {"1.0", "1.0.0"}},
                              {"<2.0", "(-inf,2.0.0-dev)", {"1.9.9"}, {"2.0.0-dev", "2.0.0-alpha1"}},
                              {"<=2.0", "(-inf,2.0.0]", {"2.0.0-RC1", "2.0"}, {"2.0.1"}},
                              {"1.2.3", "[1.2.3,1.2.3]", {"1.2.3", "v1.2.3", "1.2.3.0"}, {"1.2.4"}},
                              {"==1.2.3", "[1.2.3,1.2.3]"},
                              {">=1.0@beta", "[1.0.0-beta,+inf)", {"1.0.0-beta"}, {"1.0.0-alpha1"}},
                              {">=1.0@stable", "[1.0.0-dev,+inf)"},
                              {"@dev", "(-inf,+inf)"},
                              {"<>1.0", "(-inf,+inf) except 1.0.0", {"1.0.1"}, {"1.0", "1.0.0"}},
                              {"!=1.0", "(-inf,+inf) except 1.0.0"},
                              {"dev-master", "[dev-master,dev-master]", {"dev-master"}, {"dev-main", "1.0"}},
                              {">=1.0 <2.0", "[1.0.0-dev,2.0.0-dev)", {"1.5"}, {"2.0", "dev-master"}},
                              {">=1.0,<2.0", "[1.0.0-dev,2.0.0-dev)"},
                              {">= 1.0, < 2.0", "[1.0.0-dev,2.0.0-dev)"},
                              {"1.0.x-dev as 1.0.5", "[1.0.x-dev,1.0.x-dev]"},
                          });
}

// Caret bumps the first nonzero part, so ^0.3 ends at 0.4.0-dev and ^0.0.3 at 0.0.4-dev; ^0.0 and
// ^0 fall back to bumping the last given part. Tilde drops its last given part and bumps the one
// before: ~1.2.3 ends at 1.3.0-dev, but ~1 and ~1.2 both end at 2.0.0-dev. An x-dev branch fills
// its wildcards with 9999999. A partial hyphen upper such as "2.0" becomes exclusive 2.1.0-dev,
// while a full one such as "2.0.5" stays inclusive.
TEST(ComposerConstraint, CaretTildeWildcardHyphen) {
  CheckRanges("composer", {
                              {"^1.2.3", "[1.2.3-dev,2.0.0-dev)", {"1.2.3", "1.9"}, {"2.0.0-alpha1", "1.2.2"}},
                              {"^0.3", "[0.3.0-dev,0.4.0-dev)"},
                              {"^0.0.3", "[0.0.3-dev,0.0.4-dev)"},
                              {"^0.0", "[0.0.0-dev,0.1.0-dev)"},
                              {"^0", "[0.0.0-dev,1.0.0-dev)"},
                              {"^1.2.3-beta1", "[1.2.3-beta1,2.0.0-dev)", {"1.2.3-beta2"}, {"1.2.3-alpha1"}},
                              {"^1.2.x-dev", "[1.2.9999999.9999999-dev,2.0.0-dev)"},
                              {"~1", "[1.0.0-dev,2.0.0-dev)"},
                              {"~1.2", "[1.2.0-dev,2.0.0-dev)"},
                              {"~1.2.3", "[1.2.3-dev,1.3.0-dev)", {"1.2.9"}, {"1.3.0"}},
                              {"~1.2.3.4", "[1.2.3.4-dev,1.2.4.0-dev)"},
                              {"~1.2.x-dev", "[1.2.9999999.9999999-dev,1.3.0-dev)"},
                              {"1.2.*", "[1.2.0-dev,1.3.0-dev)", {"1.2.0", "1.2.99"}, {"1.3.0"}},
                              {"1.x", "[1.0.0-dev,2.0.0-dev)"},
                              {"x", "(-inf,+inf)"},
                              {"*.*", "[0.0.0.0-dev,+inf)"},
                              {"v*", "[0.0.0.0-dev,+inf)"},
                              {"1.0 - 2.0", "[1.0.0-dev,2.1.0-dev)", {"2.0.9"}, {"2.1.0"}},
                              {"1.0 - 2.0.5", "[1.0.0-dev,2.0.5]", {"2.0.5"}, {"2.0.6"}},
                              {"1.0 - 2.0-beta", "[1.0.0-dev,2.0.0-beta]"},
                              {"1.0.x-dev - 2.x-dev", "[1.0.9999999.9999999-dev,2.9999999.9999999.9999999-dev]"},
                          });
}

// Both "||" and "|" mean OR. ^1.0 and ^2.0 touch at 2.0.0-dev and merge into a single interval,
// whereas ^1.0 and ^3.0 leave a gap and stay two.
TEST(ComposerConstraint, OrLists) {
  CheckRanges("composer", {
                              {"^1.0 || ^2.0", "[1.0.0-dev,3.0.0-dev)", {"2.5"}, {"3.0"}},
                              {"^1.0 | ^3.0", "[1.0.0-dev,2.0.0-dev) [3.0.0-dev,4.0.0-dev)", {"3.1"}, {"2.5"}},
                              {"dev-main || ^1.0", "[dev-main,dev-main] [1.0.0-dev,2.0.0-dev)", {"dev-main", "1.1"}},
                          });
}

// Messages quote only the part that failed. For example, "^foo" reports "foo" without its caret,
// while an OR or hyphen error quotes the whole text.
TEST(ComposerConstraint, Errors) {
  CheckRanges("composer",
              {
                  {"", "empty composer constraint"},
                  {"1.0 || || 2.0", "invalid composer OR constraint: 1.0 || || 2.0"},
                  {">=1.*", "composer wildcard cannot be combined with >="},
                  {"^foo", "invalid composer caret version: foo"},
                  {"~foo", "invalid composer tilde version: foo"},
                  {"~9999999.x-dev", "invalid composer tilde version: 9999999.x-dev"},
                  {"1.x.2", "invalid composer version: 1.x.2"},  // a number after the wildcard: no wildcard
                  {"foo - 2.0", "invalid composer hyphen range: foo - 2.0"},
                  {">=1.0-foo", "invalid composer version: 1.0-foo"},
                  {">=", "invalid constraint format: >="},
              },
              /*errors=*/true);
}

TEST(ComposerConstraint, IncrementRelease) {
  EXPECT_EQ(detail::incrementComposerRelease({"1", "2"}, 0), "2.0.0-dev");
  EXPECT_EQ(detail::incrementComposerRelease({"1", "2", "3"}, 1), "1.3.0-dev");
  EXPECT_EQ(detail::incrementComposerRelease({"1", "2", "3", "4"}, 2), "1.2.4.0-dev");
  EXPECT_EQ(detail::incrementComposerRelease({"1", "9"}, 1), "1.10.0-dev");
}

}  // namespace
}  // namespace tarnwick::vers
