// The generic version reading, its cache, the scheme dispatch and validity.
#include "identity/vers/version.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "identity/vers/ordered_lists.h"

namespace tarnwick::vers {
namespace {

using testing::ExpectEquivalent;
using testing::ExpectOrdered;

TEST(ParseVersion, Shapes) {
  // Major, Minor and Patch are int64 numbers, while Prerelease and Build are the text split off
  // the rest.
  struct Case { std::string_view in; int64_t major, minor, patch; std::string_view pre, build; };
  // In the rows, a fourth and later parts land in Prerelease, and with four parts a plus stays in
  // Prerelease too ("4+b"). A trailing word after the patch drops later dot parts ("rc1.5" keeps
  // rc1). Non-numeric parts read as 0, as in "x.2-3.4", which gives Patch 4. A sign is read, and
  // numbers beyond int64 saturate at its limits.
  for (const Case& c : std::initializer_list<Case>{
           {"2024", 2024, 0, 0, "", ""},
           {"1.2.3-rc.1+build.5", 1, 2, 3, "rc.1", "build.5"},
           {"v1.2", 1, 2, 0, "", ""},
           {"1.2.3.4", 1, 2, 3, "4", ""},
           {"1.2.3.4.5", 1, 2, 3, "4.5", ""},
           {"1.2a", 1, 2, 0, "a", ""},
           {"1.2.3rc1.5", 1, 2, 3, "rc1", ""},
           {"1.2.3-", 1, 2, 3, "", ""},
           {"1.2.3-x.y.z", 1, 2, 3, "x.y.z", ""},
           {"1.2.3.4+b", 1, 2, 3, "4+b", ""},
           {"5-beta", 5, 0, 0, "beta", ""},
           {"v1.0", 1, 0, 0, "", ""},
           {"v1.x", 0, 0, 0, "x", ""},  // not semver-shaped: "v1" is no number
           {"abc.def", 0, 0, 0, "def", ""},
           {"x.2-3.4", 0, 0, 4, "", ""},
           {"1._.7", 1, 0, 7, "", ""},
           {"-5.1", -5, 1, 0, "", ""},
           {"+5.1", 5, 1, 0, "", ""},
           {"99999999999999999999", std::numeric_limits<int64_t>::max(), 0, 0, "", ""},
           {"-99999999999999999999.1", std::numeric_limits<int64_t>::min(), 1, 0, "", ""},
       }) {
    auto v = ParseVersion(c.in);
    // The error message is printed if a row unexpectedly fails to parse.
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().Message();
    EXPECT_EQ((*v)->Major, c.major) << c.in;
    EXPECT_EQ((*v)->Minor, c.minor) << c.in;
    EXPECT_EQ((*v)->Patch, c.patch) << c.in;
    EXPECT_EQ((*v)->Prerelease, c.pre) << c.in;
    EXPECT_EQ((*v)->Build, c.build) << c.in;
    // Original keeps the exact input text, including a v or sign.
    EXPECT_EQ((*v)->Original, c.in);
  }
}

TEST(ParseVersion, Errors) {
  auto empty = ParseVersion("");
  ASSERT_FALSE(empty.has_value());
  // The empty text is the only case checked against ErrEmptyVersion. Every other failure carries
  // the message prefix followed by the input.
  EXPECT_TRUE(base::Is(empty.error(), ErrEmptyVersion));
  EXPECT_EQ(empty.error().Message(), "empty version string");
  // A lone blank, an underscore joining numbers, and words with no leading number all fail.
  for (std::string_view bad : {"r2", "abc", "latest", " ", "1_2"}) {
    auto v = ParseVersion(bad);
    ASSERT_FALSE(v.has_value()) << bad;
    EXPECT_EQ(v.error().Message(), "invalid version format: " + std::string(bad));
  }
}

TEST(CompareVersions, GenericOrder) {
  // The empty scheme name selects the generic order. The empty text sorts first, and words sort
  // below any number. A four-part text sorts below its three-part prefix because its fourth part
  // reads as a pre-release.
  ExpectOrdered("", {"", "abc", "abd", "0", "1.0.0-alpha", "1.2.3.4", "1.2.3", "1.10", "2024",
                     "99999999999999999999.0.0.1", "100000000000000000000.0.0.1"});
  // A missing part equals 0, and a v, leading zeros and build metadata are ignored.
  ExpectEquivalent(CompareVersions, {"1", "1.0.0", "v1.0", "1.0", "01.0.0+build"});
  struct Case { std::string_view a, b; int want; };
  // Each row gives the expected sign of a against b. A negative major sorts below 0, and beta
  // beats alpha byte-wise.
  for (const Case& c : std::initializer_list<Case>{
           {"1.0.0-alpha", "1.0.0", -1},
           {"1.2.3.4", "1.2.3", -1},
           {"abc", "1.0", -1},
           {"abc", "abd", -1},
           {"", "0", -1},
           {"1.2.3.4-x", "1.2.3.4-y", -1},
           {"1.2a", "1.2b", -1},
           {"1.2a", "1.2", -1},
           {"-1.0.0.0", "0.0.0.0", -1},
           {"5-beta", "5-alpha", 1},
       }) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // The swapped call must give the negated sign.
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

// Numeric pre-release identifiers and version numbers beyond 64 bits order by
// magnitude: byte order or saturation would put 99999999999999999999 at or
// above 100000000000000000000.
TEST(CompareVersions, HugeNumbersOrderByMagnitude) {
  // A numeric identifier sorts below a word, so rc.a ends the list.
  ExpectOrdered(CompareVersions, {"1.2.3.4-rc.9", "1.2.3.4-rc.99999999999999999999",
                                  "1.2.3.4-rc.100000000000000000000", "1.2.3.4-rc.a"});
  ExpectOrdered(CompareVersions, {"1.2.3.99999999999999999999", "1.2.3.100000000000000000000",
                                  "1.2.3.100000000000000000001"});
  // For negative majors the larger magnitude sorts lower.
  ExpectOrdered(CompareVersions, {"-100000000000000000000.1.1.1", "-99999999999999999999.1.1.1",
                                  "99999999999999999999.1.1.1", "100000000000000000000.1.1.1"});
  ExpectOrdered(CompareVersions, {"1.99999999999999999999a", "1.100000000000000000000a"});
  // Leading zeros and signs count as they do for the numbers.
  ExpectEquivalent(CompareVersions, {"1.2.3.4-rc.007", "1.2.3.4-rc.7", "1.2.3.4-rc.+7"});
  // comparePrerelease reads a signed numeric identifier. -1 sits below 1, -0 equals 0, and -20
  // sits below -3.
  EXPECT_EQ(detail::comparePrerelease("-1", "1"), -1);
  EXPECT_EQ(detail::comparePrerelease("-0", "0"), 0);
  EXPECT_EQ(detail::comparePrerelease("-20", "-3"), -1);
}

// An empty identifier at the same position on both sides is a tie there, so
// the order never depends on which side is written first.
TEST(CompareVersions, EmptyPrereleaseIdentifiersAreSymmetric) {
  EXPECT_EQ(CompareVersions("1.2.3.4-a..b", "01.2.3.4-a..b"), 0);
  EXPECT_EQ(CompareVersions("01.2.3.4-a..b", "1.2.3.4-a..b"), 0);
  EXPECT_EQ(detail::comparePrerelease("a..b", "a..c"), -1);
  EXPECT_EQ(detail::comparePrerelease("a..c", "a..b"), 1);
  // A trailing empty identifier adds nothing, so "a." ties "a".
  EXPECT_EQ(detail::comparePrerelease("a.", "a"), 0);
  // An empty identifier sorts below the word x at the same position.
  EXPECT_EQ(detail::comparePrerelease("a..b", "a.x.b"), -1);
  EXPECT_EQ(detail::comparePrerelease("a", "a.b"), -1);
}

TEST(CompareFuncFor, EverySchemeNameReachesItsComparator) {
  // Comparator values are compared directly, so each name must map to exactly that function.
  struct Case { std::string_view scheme; Comparator want; };
  // Aliases share a comparator. Names that differ in case, carry a blank, are plural or truncated,
  // or have an embedded NUL all fall back to CompareVersions.
  for (const Case& c : std::initializer_list<Case>{
           {"apk", detail::compareAPK},         {"alpine", detail::compareAPK},
           {"alpm", detail::compareALPM},       {"bazel", detail::compareBazel},
           {"conan", detail::compareConan},     {"gentoo", detail::compareGentoo},
           {"deb", detail::compareDebian},      {"debian", detail::compareDebian},
           {"gem", detail::compareGem},         {"rubygems", detail::compareGem},
           {"rpm", detail::compareRPM},         {"intdot", detail::compareIntDot},
           {"openssl", detail::compareOpenSSL}, {"npm", detail::compareSemver},
           {"hex", detail::compareSemver},      {"nginx", detail::compareSemver},
           {"elixir", detail::compareSemver},   {"semver", detail::compareSemver},
           {"cargo", detail::compareCargo},     {"go", detail::compareGo},
           {"golang", detail::compareGo},       {"pypi", detail::comparePyPI},
           {"composer", detail::compareComposer}, {"pub", detail::comparePub},
           {"maven", detail::compareMaven},     {"nuget", detail::compareNuGet},
           {"datetime", detail::compareDatetime}, {"lexicographic", detail::cmpString},
           {"", CompareVersions},               {"swift", CompareVersions},
           {"conda", CompareVersions},          {"cran", CompareVersions},
           {"Maven", CompareVersions},          {"PyPI", CompareVersions},
           {"npm ", CompareVersions},           {"gems", CompareVersions},
           {"lexicographi", CompareVersions},   {std::string_view("go\0", 3), CompareVersions},
       }) {
    EXPECT_EQ(compareFuncFor(c.scheme), c.want) << '"' << c.scheme << '"';
  }
}

TEST(CompareWithScheme, EqualAndEmptyTexts) {
  // Under npm, an empty side sorts below a non-empty one.
  EXPECT_EQ(CompareWithScheme("", "1.0", "npm"), -1);
  EXPECT_EQ(CompareWithScheme("1.0", "", "npm"), 1);
  EXPECT_EQ(CompareWithScheme("", "", "maven"), 0);
  // Identical texts give 0 even under an unknown scheme name.
  EXPECT_EQ(CompareWithScheme("x", "x", "no-such-scheme"), 0);
  // Under maven an empty text equals 0.0 but the dispatch puts it first.
  EXPECT_EQ(CompareWithScheme("", "0.0", "maven"), -1);
  // For gem and go the comparator orders empty texts itself: an empty gem
  // version equals 0 and sits above a pre-release word.
  EXPECT_EQ(CompareWithScheme("", "0", "gem"), 0);
  EXPECT_EQ(CompareWithScheme("", "a", "rubygems"), 1);
  EXPECT_EQ(CompareWithScheme("", "v", "go"), 0);
  EXPECT_EQ(CompareWithScheme("", "x", "go"), -1);  // neither starts with v: semver order
  EXPECT_EQ(CompareWithScheme("", "v1.0.0", "golang"), -1);
  // Scheme names are exact: "Maven" is unknown and falls back to the generic
  // order, which puts the service-pack qualifier below the release.
  EXPECT_EQ(CompareWithScheme("1.0-sp", "1.0", "maven"), 1);
  EXPECT_EQ(CompareWithScheme("1.0-sp", "1.0", "Maven"), -1);
}

TEST(ValidVersionForScheme, PerScheme) {
  // Each row names a text, a scheme and whether the scheme accepts it. For example, nuget allows
  // four numbers but not five, and rpm accepts an empty epoch before the colon.
  struct Case { std::string_view text, scheme; bool want; };
  for (const Case& c : std::initializer_list<Case>{
           {"  1.2.3  ", "npm", true},
           {"1.0.0-alpha..1", "npm", false},
           {"1.0.0-alpha_1", "npm", false},
           {"1.0.0+b..1", "cargo", false},
           {"v1.2", "go", true},
           {"01.2.3-rc.01+b", "semver", true},
           {"1.2.3.4", "hex", false},
           {"1.2.3 beta", "maven", false},
           {"1.2.3-beta", "maven", true},
           {"a\tb", "conan", false},
           {"2024-01-01T00:00:00Z", "datetime", true},
           {"anything/at_all", "lexicographic", true},
           {"2:1.0-1", "deb", true},
           {"1.0-", "deb", false},
           {"a1.0", "deb", false},
           {"x:1.0", "debian", false},
           {"1.0-1-2", "deb", true},
           {"1.0-a_b", "deb", false},
           {"1.0~rc1^git", "rpm", true},
           {"1.0-", "rpm", false},
           {"1:1.0-1.el9", "rpm", true},
           {"1.0/2", "rpm", false},
           {":1.0", "rpm", true},  // an empty epoch is allowed
           {"a:1.0", "rpm", false},
           {"1.2.3.4", "nuget", true},
           {"1.2.3.4.5", "nuget", false},
           {"1.2.3-beta.1+sha.5", "nuget", true},
           {"1.2.3-", "nuget", false},
           {"1.2.3-a..b", "nuget", false},
           {"1.2.3+", "nuget", false},
           {"1.2.10", "intdot", true},
           {"1..2", "intdot", false},
           {"1.2-beta", "intdot", false},
           {"1.0.0", "gem", true},
           {"1.0.0.pre1", "gem", true},
           {"1.0-rc.1-x", "gem", true},
           {"1.0-", "gem", false},
           {"1.0-.x", "gem", false},
           {"1..0", "rubygems", false},
           {"a1", "gem", false},
           {"1.1.1w", "openssl", true},
           {"1.1", "openssl", false},
           {"3.0.0-alpha1", "openssl", true},
           {"1.0.0", "nginx", true},
           {"r2", "", false},
           {" 1.0 ", "swift", true},
           {"1.0.po\u017ft1", "pypi", true},  // case-insensitive "s" folds the long s
           {"1.0-\u212a", "composer", false},
       }) {
    EXPECT_EQ(validVersionForScheme(c.text, c.scheme), c.want) << '"' << c.text << "\" " << c.scheme;
  }
  // Every listed scheme rejects the empty text, and every one except bazel also rejects text made
  // only of blanks.
  for (std::string_view scheme :
       {"", "npm", "go", "cargo", "apk", "deb", "rpm", "pub", "composer", "openssl", "gem", "pypi",
        "nuget", "intdot", "alpm", "conan", "maven", "gentoo", "datetime", "lexicographic", "bazel",
        "nginx", "swift"}) {
    // The scheme is printed when a check fails.
    EXPECT_FALSE(validVersionForScheme("", scheme)) << scheme;
    if (scheme != "bazel") {
      EXPECT_FALSE(validVersionForScheme(" \t\n", scheme)) << scheme;
    }
  }
}

// Generated tricky texts for every scheme name: each comparator answers -1, 0
// or 1, 0 for a text against itself, and the negation when the arguments are
// swapped, so a sort never sees a < b and b < a for one pair. Each scheme mixes
// pieces every scheme meets (numbers at and beyond 64 bits, separators, blanks,
// non-ASCII and broken UTF-8) with the pieces its own grammar reacts to.
TEST(CompareWithScheme, EverySchemeIsAntisymmetricOnGeneratedTexts) {
  // Numbers include leading zeros and values beyond 64 bits.
  const std::vector<std::string_view> numbers = {"0", "1", "2", "9", "10", "01", "007", "99999999999999999999",
                                                 "100000000000000000000", "18446744073709551616"};
  // Common pieces include repeated separators, blanks, letters in both cases, non-ASCII letters
  // and a byte that is not valid UTF-8.
  const std::vector<std::string_view> common = {".", ".", "-", "-", "_", "+", "~", " ", "\t", "a", "A", "..",
                                                "\xff", "\xc3\xa4", "\xc3\x84", "\u212a"};
  const std::vector<std::string_view> semverish = {"v", "V", "-rc.1", "+build.5", "-a..b", "+01", "-0", ".x"};
  struct Scheme {
    std::vector<std::string_view> names;
    std::vector<std::string_view> pieces;
  };
  // Each entry pairs a group of scheme names with fragments from their own grammar. The last group
  // sends semver-like pieces to lexicographic, the empty name and an unknown name.
  const std::vector<Scheme> schemes = {
      {{"npm", "hex", "nginx", "elixir", "semver", "cargo", "go", "golang"}, semverish},
      {{"maven"}, {"-SNAPSHOT", "-sp", "ga", "final", "RELEASE", "cr", "m", "b", "milestone", "-alpha-", "-1"}},
      {{"nuget"}, {"-Beta", "-beta.10", "+meta", "-\xc3\x84lpha", ".x"}},
      {{"datetime"}, {"2024-01-01T00:00:00Z", "2024-01-01T01:00:00+01:00", "2023-12-31T23:59:59", ".123", "Z",
                      "-05:30", "T"}},
      {{"gem", "rubygems"}, {"pre", "RC", "rc", "b", ".0", "-1"}},
      {{"deb", "debian", "rpm"}, {"~", "~~", "^", ":", "1:", "~rc", "+b1", "-0", "^git"}},
      {{"intdot"}, {".", "x", ".0"}},
      {{"openssl"}, {"3.", "1.1.1", "-alpha", "-beta", "w", "za", "3.0.0", "1.0.2"}},
      {{"pypi"}, {"!", "1!", "post", ".post", "dev", ".dev", "rc", "+local", "+1.a", "preview", "r", "c",
                  "po\u017ft", "V"}},
      {{"apk", "alpine"}, {"_alpha", "_p", "_rc", "~abc", "-r", "-r1", "_git", "a", "_foo"}},
      {{"bazel"}, {"-", "+", ".a", "-rc", "+b"}},
      {{"alpm"}, {":", "-", "1:", "-1"}},
      {{"conan"}, {"-", "+", "-rc-1", "+build", ".0"}},
      {{"gentoo"}, {"_alpha", "_p", "-r", "-r0", "_rc", "_pre", "_beta2", "a"}},
      {{"composer"}, {"dev-", "-dev", ".x-dev", "RC", "stable", "-pl", "patch", "v", "-b.1", "+build"}},
      {{"pub"}, {"-dev", "+1", "-beta.1", "+build.2"}},
      {{"lexicographic", "", "unknown-scheme"}, semverish},
  };
  // A fixed seed keeps the generated texts the same on every run.
  std::mt19937 rng(20240601);
  auto pick = [&](const std::vector<std::string_view>& from) { return from[rng() % from.size()]; };
  for (const Scheme& scheme : schemes) {
    // Every list starts with the empty text and the two a..b texts that must tie.
    std::vector<std::string> texts = {"", "1.2.3.4-a..b", "01.2.3.4-a..b"};
    while (texts.size() < 250) {
      std::string t;
      // Two out of three texts begin with a number.
      if (rng() % 3 != 0) t += pick(numbers);
      for (int k = static_cast<int>(rng() % 6); k > 0; --k) {
        // Each further piece comes from the scheme's own list half the time, and otherwise from
        // the numbers or the common pieces.
        t += rng() % 2 == 0 ? pick(scheme.pieces) : pick(rng() % 2 == 0 ? numbers : common);
      }
      texts.push_back(std::move(t));
    }
    for (std::string_view name : scheme.names) {
      // The raw comparator is fetched once, so both it and the dispatch through CompareWithScheme
      // are checked.
      Comparator cmp = compareFuncFor(name);
      for (const std::string& a : texts) {
        // A text compared with itself through the dispatch must give 0.
        ASSERT_EQ(CompareWithScheme(a, a, name), 0) << '"' << name << "\" '" << a << "'";
        for (const std::string& b : texts) {
          // The raw comparator must answer only -1, 0 or 1, and it must negate when the arguments
          // swap.
          int ab = cmp(a, b), ba = cmp(b, a);
          ASSERT_TRUE(ab >= -1 && ab <= 1) << '"' << name << "\" '" << a << "' vs '" << b << "'";
          ASSERT_EQ(ab, -ba) << '"' << name << "\" '" << a << "' vs '" << b << "'";
          // The dispatch handles empty texts itself for some schemes, so it gets its own
          // antisymmetry check.
          ASSERT_EQ(CompareWithScheme(a, b, name), -CompareWithScheme(b, a, name))
              << '"' << name << "\" '" << a << "' vs '" << b << "'";
        }
        // The validity result is ignored, so here only a crash or hang would fail.
        validVersionForScheme(a, name);
      }
    }
  }
}

TEST(ParseVersionCache, SharesResultsAndResetsWholesaleWhenFull) {
  // The probe text is used for nothing else in this check, so the second call can find the first
  // call's result.
  auto a = ParseVersion("7.7.7-cache-probe");
  auto b = ParseVersion("7.7.7-cache-probe");
  ASSERT_TRUE(a && b);
  // Both results hold the same object.
  EXPECT_EQ(a->get(), b->get()) << "a cached parse is handed out shared";

  // The cache size is sampled so the next two parses can be shown to leave it unchanged.
  size_t before = detail::parseCacheSize();
  EXPECT_FALSE(ParseVersion("not a version").has_value());
  EXPECT_EQ(detail::parseCacheSize(), before) << "failures are not cached";
  // The prerelease alone is kParseCacheMaxText bytes long, so the whole text is longer than that.
  std::string huge = "1.2.3-" + std::string(detail::kParseCacheMaxText, 'x');
  auto h = ParseVersion(huge);
  ASSERT_TRUE(h);
  // The oversized prerelease is still returned in full.
  EXPECT_EQ((*h)->Prerelease.size(), detail::kParseCacheMaxText);
  EXPECT_EQ(detail::parseCacheSize(), before) << "texts too long to keep are parsed but not cached";

  // Fill the cache to its limit with fresh texts; the next new text empties
  // it before being stored, so the probe is parsed afresh afterwards.
  for (int i = 0; detail::parseCacheSize() < detail::kParseCacheLimit; ++i) {
    // Each index makes a fresh text, so every call adds one entry.
    ASSERT_TRUE(ParseVersion("8.8." + std::to_string(i) + "-fill").has_value());
    // The index bound stops the loop if the cache never reaches its limit.
    ASSERT_LE(i, int(detail::kParseCacheLimit));
  }
  // The cache now holds exactly kParseCacheLimit entries.
  EXPECT_EQ(detail::parseCacheSize(), detail::kParseCacheLimit);
  // One more new text empties the full cache and is then stored, leaving one entry.
  ASSERT_TRUE(ParseVersion("9.9.9-one-more").has_value());
  EXPECT_EQ(detail::parseCacheSize(), 1u);
  // The probe was dropped by the reset, so this parse makes a new object.
  auto again = ParseVersion("7.7.7-cache-probe");
  ASSERT_TRUE(again);
  EXPECT_NE(again->get(), a->get());
  EXPECT_EQ((*again)->Prerelease, "cache-probe");
  // The object from the first parse still reads correctly after the reset, since that result keeps
  // it alive.
  EXPECT_EQ((*a)->Prerelease, "cache-probe") << "values handed out earlier stay valid";
}

// Many threads parse and compare while the cache keeps filling and resetting.
TEST(ParseVersionCache, ConcurrentUse) {
  // There are three times kParseCacheLimit distinct texts, so the cache must fill and reset while
  // threads run.
  constexpr int kThreads = 8;
  constexpr int kTexts = 3 * int(detail::kParseCacheLimit);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread parses half the texts, in a different order per thread.
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < kTexts / 2; ++i) {
        // For example, thread 0 at i=2 gets n=14, and thread 1 at i=0 gets n=1013 reduced modulo
        // kTexts.
        int n = (i * 7 + t * 1013) % kTexts;
        std::string text = std::to_string(n) + ".1.2.3";  // four parts: not semver-shaped
        auto v = ParseVersion(text);
        // With four parts the last number becomes Prerelease "3", and Major must equal n.
        if (!v || (*v)->Major != n || (*v)->Prerelease != "3") ++wrong;
        // n.1.2.3 must sort below (n+1).0.0.0. Any mismatch is counted rather than asserted, since
        // failures happen on worker threads.
        if (CompareVersions(text, std::to_string(n + 1) + ".0.0.0") != -1) ++wrong;
      }
    });
  }
  // All threads finish before the counts are read.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // After all threads finish, the cache must not exceed its limit.
  EXPECT_LE(detail::parseCacheSize(), detail::kParseCacheLimit);
}

}  // namespace
}  // namespace tarnwick::vers
