// The dispatch by scheme name, the generic comparator list and the limits of
// ParseNative: the range each text parses to (in interval notation), versions
// inside and outside, and the errors of bad texts.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "identity/vers/range_test_util.h"

namespace tarnwick::vers {
namespace {

using testing::CheckRanges;

TEST(GenericRange, ComparatorLists) {
  CheckRanges("", {
                      {"1.0", "[1.0,1.0]", {"1.0", "1.0.0"}, {"1.1"}},
                      {">=1.0|<2.0", "[1.0,2.0)", {"1.0", "1.9"}, {"2.0", "0.9"}},
                      {"<2.0|>=1.0", "[1.0,2.0)"},
                      {"<1.0|>=2.0", "(-inf,1.0) [2.0,+inf)", {"0.5", "3.0"}, {"1.5"}},
                      {">=1.0|<2.0|>=3.0|<4.0", "[1.0,2.0) [3.0,4.0)", {"3.5"}, {"2.5"}},
                      {"<2.0|>=1.0|<3.0", "[1.0,2.0) (-inf,3.0)"},
                      {">=1.0|>=2.0", "[1.0,+inf) [2.0,+inf)"},
                      {"=1.0|=1.1", "[1.0,1.0] [1.1,1.1]"},
                      {">=1.0|!=1.5|<2.0", "[1.0,2.0) except 1.5", {"1.4"}, {"1.5", "1.5.0"}},
                      {"!=1.5", "(-inf,+inf) except 1.5", {"1.4", ""}, {"1.5"}},
                      {"", "none", {}, {"1.0", ""}},
                      {" | | ", "none"},
                      {"v1.0", "[1.0,1.0]"},
                  });
  CheckRanges("", {{">=|<2.0", "invalid constraint format: >="}}, /*errors=*/true);
}

TEST(GenericRange, DispatchByExactSchemeName) {
  // Upper-case NPM is no npm: a caret is not an operator of the generic list.
  CheckRanges("NPM", {{"^1.2.3", "[^1.2.3,^1.2.3]"}});
  CheckRanges("rpm", {{">=1.0-1|<2.0", "[1.0-1,2.0)", {"1.5-3"}, {"2.0"}}});
  CheckRanges("bazel", {{">=1.0.0|<2.0.0", "[1.0.0,2.0.0)", {"1.5.0"}, {"1..0", "2.0.0"}}});
  CheckRanges("bazel", {{">=1.0.0|<1..0", "invalid bazel version: 1..0"}}, /*errors=*/true);
  CheckRanges("openssl", {{"1.1.1k, 3.0.8", "[1.1.1k,1.1.1k] [3.0.8,3.0.8]", {"3.0.8"}, {"3.0.7"}}});
  CheckRanges("openssl", {{"1.1.1k,,3.0.8", "empty openssl version"}}, /*errors=*/true);
  // Every syntax of its own reports its own scheme on the result.
  for (std::string_view scheme : {"rubygems", "debian", "nuget", "golang", "elixir"}) {
    auto r = ParseNative(">= 1.0", scheme);
    ASSERT_TRUE(r.has_value()) << scheme;
    EXPECT_EQ(r->Scheme, scheme);
  }
}

TEST(ParseNative, RefusesOversizedTexts) {
  struct Case {
    std::string_view text;
    size_t terms;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", 0},
           {">=1.0 <2.0", 2},
           {">=1.0.0<2.0.0", 2},
           {"~> 2.2, != 2.2.5", 2},
           {"[1.0,2.0)", 2},
           {"1.0 - 2.0 || ^3.0", 4},
           {"!= 1.0.0 or >= 2.0.0", 3},
           {" \xC2\xA0 1.0 ", 1},
       }) {
    EXPECT_EQ(detail::countRangeTerms(c.text), c.terms) << c.text;
  }
  // Upstream metadata decides these texts; the work of combining n terms
  // grows with n², so the entry point caps both terms and bytes.
  auto list = [](size_t n, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < n; i++) out += fmt::format("{}!={}.0.0", i ? sep : "", i);
    return out;
  };
  for (std::string_view scheme : {"npm", "pypi", "composer", ""}) {
    std::string_view sep = scheme == "npm" ? " " : (scheme.empty() ? "|" : ",");
    auto fits = ParseNative(list(kMaxRangeTerms, sep), scheme);
    ASSERT_TRUE(fits.has_value()) << scheme << ": " << fits.error().Message();
    EXPECT_FALSE(fits->Contains("7.0.0")) << scheme;
    auto over = ParseNative(list(kMaxRangeTerms + 1, sep), scheme);
    ASSERT_FALSE(over.has_value()) << scheme;
    EXPECT_TRUE(base::Is(over.error(), ErrRangeTooLarge));
    EXPECT_EQ(over.error().Message(), "range too large: 257 terms (at most 256)");
  }
  auto long_ = ParseNative(">=1." + std::string(kMaxRangeBytes, '0'), "npm");
  ASSERT_FALSE(long_.has_value());
  EXPECT_EQ(long_.error().Message(), "range too large: 16388 bytes (at most 16384)");
}

TEST(ExactList, Errors) {
  auto empty = detail::parseExactList("1.1.1k,", "openssl");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "empty openssl version");
  auto bad = detail::parseExactList("1.1.1k, not a version", "openssl");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "invalid openssl version: not a version");
}

}  // namespace
}  // namespace tarnwick::vers
