/*
 * Tests CVSS base scoring for versions 2.0, 3.0, 3.1 and 4.0. It checks known vectors, exact error
 * messages for refused vectors, and then every base vector of each version. metricSpace lists the
 * metrics and values of a version and walks every combination like an odometer. For each vector,
 * checkSpace checks the score range, a single decimal, no negative zero, and that the score never
 * drops when one metric becomes more severe.
 */
#include "enrichment/vulns/cvss_score.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace tarnwick::vulns {
namespace {

// A failed parse maps to -1, so the range checks in checkSpace reject any vector the scorer
// refuses.
double score(base::Result<double> r) { return r ? *r : -1; }

TEST(CVSSScore, PublishedExamples) {
  struct Case { std::string_view vector; double want; };
  for (const Case& c : std::initializer_list<Case>{
           {"AV:N/AC:L/Au:N/C:P/I:P/A:P", 7.5},
           {"AV:N/AC:L/Au:N/C:C/I:C/A:C", 10.0},
           {"AV:N/AC:L/Au:N/C:N/I:N/A:N", 0.0},
           {"AV:N/AC:L/Au:N/C:P/I:P/A:P/E:POC/RL:OF/RC:C", 7.5},  // temporal metrics leave the base score
           {"CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:H/I:H/A:H", 9.8},
           {"CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:C/C:H/I:H/A:H", 10.0},
           {"CVSS:3.1/AV:N/AC:L/PR:N/UI:R/S:C/C:L/I:L/A:N", 6.1},
           {"CVSS:3.1/AV:L/AC:L/PR:L/UI:N/S:U/C:H/I:H/A:H", 7.8},
           {"CVSS:3.1/AV:P/AC:H/PR:H/UI:R/S:U/C:L/I:N/A:N", 1.6},
           {"CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:N/I:N/A:N", 0.0},
           {"CVSS:3.1/S:U/AV:N/AC:L/PR:N/UI:N/C:H/I:H/A:H/E:P/MAV:L", 9.8},  // any order
           {"CVSS:3.0/AV:N/AC:L/PR:N/UI:N/S:U/C:H/I:H/A:H", 9.8},
           {"CVSS:3.0/AV:N/AC:L/PR:N/UI:N/S:C/C:H/I:H/A:H", 10.0},
           {"CVSS:3.0/AV:N/AC:L/PR:N/UI:R/S:C/C:L/I:L/A:N", 6.1},
           {"CVSS:3.0/AV:L/AC:L/PR:L/UI:N/S:U/C:H/I:H/A:H", 7.8},
           {"CVSS:3.0/AV:P/AC:H/PR:H/UI:R/S:U/C:L/I:N/A:N", 1.6},
           {"CVSS:3.0/AV:N/AC:L/PR:N/UI:N/S:U/C:N/I:N/A:N", 0.0},
           {"CVSS:4.0/AV:N/AC:L/AT:N/PR:N/UI:N/VC:H/VI:H/VA:H/SC:N/SI:N/SA:N", 9.3},
           {"CVSS:4.0/AV:N/AC:L/AT:N/PR:N/UI:N/VC:H/VI:H/VA:H/SC:N/SI:N/SA:N/E:U", 8.1},
           {"CVSS:4.0/AV:L/AC:L/AT:N/PR:L/UI:N/VC:H/VI:H/VA:H/SC:N/SI:N/SA:N", 8.5},
           {"CVSS:4.0/AV:N/AC:L/AT:N/PR:N/UI:N/VC:L/VI:N/VA:N/SC:N/SI:N/SA:N", 6.9},
           {"CVSS:4.0/AV:N/AC:L/AT:N/PR:N/UI:N/VC:N/VI:N/VA:N/SC:N/SI:N/SA:N", 0.0},
           {"CVSS:4.0/AV:P/AC:H/AT:P/PR:H/UI:A/VC:L/VI:N/VA:N/SC:N/SI:N/SA:N", 1.0},
           // Lands on a half: value x 10 rounds half up with nothing added.
           {"CVSS:4.0/AV:N/AC:L/AT:N/PR:N/UI:P/VC:H/VI:L/VA:N/SC:H/SI:H/SA:H", 8.5},
       }) {
    // Version 2.0 vectors have no prefix, so any other text falls to ScoreCVSS20. Extra metrics do
    // not change 2.0 or 3.x base scores, but in 4.0, E:U lowers 9.3 to 8.1.
    auto parse = c.vector.starts_with("CVSS:4.0/")   ? ScoreCVSS40
                 : c.vector.starts_with("CVSS:3.1/") ? ScoreCVSS31
                 : c.vector.starts_with("CVSS:3.0/") ? ScoreCVSS30
                                                     : ScoreCVSS20;
    auto r = parse(c.vector);
    ASSERT_TRUE(r) << c.vector << ": " << r.error().Message();
    EXPECT_DOUBLE_EQ(*r, c.want) << c.vector;
  }
}

TEST(CVSSScore, RefusedVectors) {
  struct Case { std::string_view vector, want; base::Result<double> (*parse)(std::string_view); };
  // 3.x metrics may come in any order, while 4.0 refuses AC before AV and CR before E. A trailing
  // slash yields an empty, malformed metric, and the 3.1 scorer refuses a 3.0 prefix.
  for (const Case& c : std::initializer_list<Case>{
           {"CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:H/I:H", "invalid CVSS vector: missing base metric A", ScoreCVSS31},
           {"CVSS:3.1/AV:Q/AC:L/PR:N/UI:N/S:U/C:H/I:H/A:H", "invalid CVSS vector: invalid value \"Q\" for metric AV", ScoreCVSS31},
           {"CVSS:3.1/AV:N/AV:N/AC:L/PR:N/UI:N/S:U/C:H/I:H/A:H", "invalid CVSS vector: metric AV repeated", ScoreCVSS31},
           {"CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:H/I:H/A:H/XX:1", "invalid CVSS vector: unknown metric \"XX\"", ScoreCVSS31},
           {"CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:H/I:H/A:H/", "invalid CVSS vector: malformed metric \"\"", ScoreCVSS31},
           {"CVSS:3.0/AV:N/AC:L/PR:N/UI:N/S:U/C:H/I:H/A:H", "invalid CVSS vector: missing prefix CVSS:3.1/", ScoreCVSS31},
           {"AV:N/AC:L/Au:N/C:P/I:P", "invalid CVSS vector: missing base metric A", ScoreCVSS20},
           {"CVSS:4.0/AC:L/AV:N/AT:N/PR:N/UI:N/VC:H/VI:H/VA:H/SC:N/SI:N/SA:N", "invalid CVSS vector: metric AV out of order", ScoreCVSS40},
           {"CVSS:4.0/AV:N/AC:L/AT:N/PR:N/UI:N/VC:H/VI:H/VA:H/SC:N/SI:N/SA:N/CR:H/E:U", "invalid CVSS vector: metric E out of order", ScoreCVSS40},
           {"CVSS:4.0/AV:N/AC:L/AT:N/PR:N/UI:N/VC:H/VI:H/VA:H/SC:N/SI:N", "invalid CVSS vector: missing base metric SA", ScoreCVSS40},
           {"CVSS:4.0/AV:N/AC:L/AT:N/PR:N/UI:N/VC:H/VI:H/VA:H/SC:N/SI:S/SA:N", "invalid CVSS vector: invalid value \"S\" for metric SI", ScoreCVSS40},
       }) {
    auto r = c.parse(c.vector);
    ASSERT_FALSE(r) << c.vector;
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidCVSSVector));
  }
}

// Every base vector of a version, as value indexes per metric.
struct metricSpace {
  std::vector<std::string_view> names;
  // Index 0 is the most severe value, which checkSpace relies on when it steps one value toward
  // index 0.
  std::vector<std::vector<std::string_view>> values;  // most to least severe
  std::string prefix;

  // at[i] picks values[i], and pairs are joined as NAME:VALUE with slashes after the prefix.
  std::string vector(const std::vector<int>& at) const {
    std::string out = prefix;
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) out += '/';
      out += names[i];
      out += ':';
      out += values[i][at[i]];
    }
    return out;
  }
  // The index for the first metric turns fastest. When it overflows it resets to 0 and carries to
  // the next one, and a carry past the last metric ends the walk. The number of calls is the
  // product of the value counts.
  void forEach(const std::function<void(const std::vector<int>&)>& f) const {
    std::vector<int> at(names.size(), 0);
    while (true) {
      f(at);
      size_t i = 0;
      while (i < at.size() && ++at[i] == static_cast<int>(values[i].size())) at[i++] = 0;
      if (i == at.size()) return;
    }
  }
};

// One decimal in 0..10, and never lower when one metric moves to a more
// severe value (scope excepted: it changes the formula, not the severity).
void checkSpace(const metricSpace& space, base::Result<double> (*parse)(std::string_view), size_t want, int skip) {
  // n counts the vectors visited, to check against the expected product, e.g. 3^6 = 729 for 2.0.
  size_t n = 0;
  space.forEach([&](const std::vector<int>& at) {
    ++n;
    std::string v = space.vector(at);
    double s = score(parse(v));
    ASSERT_GE(s, 0) << v;
    ASSERT_LE(s, 10) << v;
    ASSERT_NEAR(s * 10, std::round(s * 10), 1e-9) << v;
    // A score of -0.0 passes the check that it is at least 0, so the sign bit is tested on its
    // own.
    ASSERT_FALSE(std::signbit(s)) << v << " scores -0, which prints as \"-0\"";
    for (size_t i = 0; i < at.size(); ++i) {
      // skip leaves out one metric, namely scope for 3.x. A metric already at index 0 has no more
      // severe neighbour.
      if (static_cast<int>(i) == skip || at[i] == 0) continue;
      std::vector<int> worse = at;
      --worse[i];
      ASSERT_GE(score(parse(space.vector(worse))), s) << v << " vs " << space.vector(worse);
    }
  });
  EXPECT_EQ(n, want);
}

// There is no prefix here; each version's copy sets its own. 4 x 2 x 3 x 2 x 2 x 3 x 3 x 3 = 2592
// vectors.
const metricSpace kSpace3 = {{"AV", "AC", "PR", "UI", "S", "C", "I", "A"},
                             {{"N", "A", "L", "P"}, {"L", "H"}, {"N", "L", "H"}, {"N", "R"}, {"U", "C"},
                              {"H", "L", "N"}, {"H", "L", "N"}, {"H", "L", "N"}}};

TEST(CVSSScore, EveryBaseVectorOf20) {
  metricSpace space{{"AV", "AC", "Au", "C", "I", "A"},
                    {{"N", "A", "L"}, {"L", "M", "H"}, {"N", "S", "M"}, {"C", "P", "N"}, {"C", "P", "N"}, {"C", "P", "N"}}};
  // Passing -1 skips no metric, so every 2.0 metric is checked for monotonicity.
  checkSpace(space, ScoreCVSS20, 729, -1);
}

TEST(CVSSScore, EveryBaseVectorOf3x) {
  metricSpace v31 = kSpace3, v30 = kSpace3;
  v31.prefix = "CVSS:3.1/";
  v30.prefix = "CVSS:3.0/";
  // Index 4 is S, which is left out of the monotonicity check.
  checkSpace(v31, ScoreCVSS31, 2592, 4);
  checkSpace(v30, ScoreCVSS30, 2592, 4);
  // 3.0's plain round-up and 3.1's guarded one agree on every base vector.
  v31.forEach([&](const std::vector<int>& at) {
    // 3.0 and 3.1 are compared on the same index tuple, so every one of the 2592 base vectors must
    // score identically under both.
    ASSERT_EQ(score(ScoreCVSS30(v30.vector(at))), score(ScoreCVSS31(v31.vector(at)))) << v31.vector(at);
  });
}

TEST(CVSSScore, EveryBaseVectorOf40IsScored) {
  metricSpace space{{"AV", "AC", "AT", "PR", "UI", "VC", "VI", "VA", "SC", "SI", "SA"},
                    {{"N", "A", "L", "P"}, {"L", "H"}, {"N", "P"}, {"N", "L", "H"}, {"N", "P", "A"},
                     {"H", "L", "N"}, {"H", "L", "N"}, {"H", "L", "N"}, {"H", "L", "N"}, {"H", "L", "N"}, {"H", "L", "N"}},
                    "CVSS:4.0/"};
  size_t n = 0;
  space.forEach([&](const std::vector<int>& at) {
    ++n;
    double s = score(ScoreCVSS40(space.vector(at)));
    ASSERT_GE(s, 0) << space.vector(at);
    ASSERT_LE(s, 10) << space.vector(at);
    ASSERT_NEAR(s * 10, std::round(s * 10), 1e-9) << space.vector(at);
    ASSERT_FALSE(std::signbit(s)) << space.vector(at);
  });
  // 4 x 2 x 2 x 3 x 3 x 3^6 = 104,976. Only range, decimal and sign are checked here, with no
  // monotonicity.
  EXPECT_EQ(n, 104976u);
}

}  // namespace
}  // namespace tarnwick::vulns
