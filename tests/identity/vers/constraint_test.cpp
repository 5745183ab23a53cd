#include <gtest/gtest.h>

#include "identity/vers/constraint.h"
#include "identity/vers/interval.h"
#include "identity/vers/range_test_util.h"
#include "identity/vers/version.h"

namespace tarnwick::vers {
namespace {

using testing::I;

TEST(ParseConstraint, OperatorsVersionsAndSchemes) {
  struct Case {
    std::string_view text, scheme, op, version;
  };
  // Surrounding whitespace is trimmed. Only npm strips a leading v or V, and a lone "v" is kept.
  // One operator is taken from the front and the rest is the version, so "==1.0" gives "=" with
  // "=1.0". Text with no operator, like "~1.0", is a plain "=" version. Percent escapes are
  // decoded after the operator is matched, and malformed ones are left as written.
  for (const Case& c : std::initializer_list<Case>{
           {"  >= 1.2.3  ", "", ">=", "1.2.3"},
           {"1.0", "", "=", "1.0"},
           {"<2", "", "<", "2"},
           {"<=2", "", "<=", "2"},
           {">2", "", ">", "2"},
           {"!=1.0", "", "!=", "1.0"},
           {"v1.2.3", "npm", "=", "1.2.3"},
           {"V1.2.3", "npm", "=", "1.2.3"},
           {"v1.2.3", "go", "=", "v1.2.3"},
           {"v1.2.3", "golang", "=", "v1.2.3"},
           {"v1.2.3", "bazel", "=", "v1.2.3"},
           {"v", "npm", "=", "v"},
           {"%3E%3D1.0", "", "=", ">=1.0"},  // the operator is found before decoding
           {"1.0%2Bbuild", "", "=", "1.0+build"},
           {"1.0+build", "", "=", "1.0+build"},
           {"1.0%zz", "", "=", "1.0%zz"},  // malformed escape: left as written
           {"1.0%2", "", "=", "1.0%2"},
           {"==1.0", "", "=", "=1.0"},
           {"~1.0", "", "=", "~1.0"},
           {"=>1.0", "", "=", ">1.0"},
       }) {
    auto got = detail::parseConstraintWithScheme(c.text, c.scheme);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got->Operator, c.op) << c.text;
    EXPECT_EQ(got->Version, c.version) << c.text;
    EXPECT_EQ(got->Scheme, c.scheme) << c.text;
  }
}

TEST(ParseConstraint, Errors) {
  // Text that is only whitespace is reported as ErrEmptyConstraint rather than a format error.
  auto blank = detail::parseConstraintWithScheme(" \t ", "");
  ASSERT_FALSE(blank.has_value());
  EXPECT_TRUE(base::Is(blank.error(), ErrEmptyConstraint));
  EXPECT_EQ(blank.error().Message(), "empty constraint");
  struct Case {
    std::string_view text, want;
  };
  // An operator with nothing after it fails; the message repeats the trimmed text.
  for (const Case& c : std::initializer_list<Case>{
           {">=", "invalid constraint format: >="},
           {" >=  ", "invalid constraint format: >="},
           {"<", "invalid constraint format: <"},
           {"!= ", "invalid constraint format: !="},
       }) {
    auto got = detail::parseConstraintWithScheme(c.text, "");
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(Constraint, ToInterval) {
  struct Case {
    std::string_view op;
    Interval want;
    bool ok;
  };
  // The fields in order are lower, upper, lower inclusive and upper inclusive, so "<=" 1 is {"",
  // "1", false, true}. An operator that is not a bound, such as != or ~, gives ok false and a
  // default Interval.
  for (const Case& c : std::initializer_list<Case>{
           {"=", {"1", "1", true, true}, true},
           {"<", {"", "1", false, false}, true},
           {"<=", {"", "1", false, true}, true},
           {">", {"1", "", false, false}, true},
           {">=", {"1", "", true, false}, true},
           {"!=", {}, false},
           {"~", {}, false},
       }) {
    auto [got, ok] = Constraint{std::string(c.op), "1", ""}.ToInterval();
    EXPECT_EQ(ok, c.ok) << c.op;
    EXPECT_EQ(got, c.want) << c.op;
  }
}

TEST(Interval, EmptinessAndText) {
  struct Case {
    Interval i;
    bool empty;
    std::string_view text;
  };
  // An interval is empty when lower exceeds upper, or when they are equal and either side is
  // exclusive. An unbounded side prints as -inf or +inf, with its bracket taken from the stored
  // flag. A default Interval is unbounded on both sides and not empty.
  for (const Case& c : std::initializer_list<Case>{
           {Interval{}, false, "(-inf,+inf)"},
           {Interval{"", "", true, true}, false, "(-inf,+inf)"},
           {I("[1.0,1.0]"), false, "[1.0,1.0]"},
           {I("[1.0,1.0)"), true, "empty"},
           {I("(1.0,1.0]"), true, "empty"},
           {I("[2.0,1.0]"), true, "empty"},
           {I("(-inf,1.0)"), false, "(-inf,1.0)"},
           {I("[1.0,+inf)"), false, "[1.0,+inf)"},
           {Interval{"", "1.0", true, true}, false, "[-inf,1.0]"},
           {I("[1.0,1.0.0)"), true, "empty"},  // equal under the generic order
       }) {
    EXPECT_EQ(c.i.IsEmpty(), c.empty) << c.text;
    EXPECT_EQ(c.i.String(), c.text);
  }
  EXPECT_TRUE(Interval{}.IsUnbounded());
  EXPECT_TRUE(Interval{}.Contains(""));
  EXPECT_EQ(detail::emptyInterval().String(), "empty");
}

TEST(Interval, ContainsHonoursInclusiveness) {
  Interval i = I("(1.0,2.0]");
  EXPECT_FALSE(i.Contains("1.0"));
  EXPECT_TRUE(i.Contains("1.5"));
  EXPECT_TRUE(i.Contains("2.0"));
  // 2.0.0 equals 2.0 under the generic order, so it falls at the inclusive upper bound.
  EXPECT_TRUE(i.Contains("2.0.0"));
  EXPECT_FALSE(i.Contains("2.0.1"));
  // Under a scheme the scheme's comparator decides: 2.0.0+b equals 2.0.0 for
  // semver but is above it for Cargo.
  Interval upTo = I("(-inf,2.0.0]");
  EXPECT_TRUE(upTo.ContainsWithScheme("2.0.0+b", "npm"));
  EXPECT_FALSE(upTo.ContainsWithScheme("2.0.0+b", "cargo"));
}

TEST(Interval, Algebra) {
  struct Case {
    std::string_view a, b, intersect, unite;
    bool overlaps, adjacent;
  };
  // Union gives no value when the intervals neither overlap nor touch. Adjacent means that one
  // interval ends at a shared bound the other starts at, with exactly one side inclusive: [1,2]
  // and (2,3] touch. [1,2) and (2,3] leave 2 uncovered. [1,2] and [2,3] overlap and so are not
  // adjacent. Swapping the operands gives the same answers.
  for (const Case& c : std::initializer_list<Case>{
           {"[1.0.0,2.0.0)", "[1.5.0,3.0.0]", "[1.5.0,2.0.0)", "[1.0.0,3.0.0]", true, false},
           {"[1.0.0,+inf)", "(-inf,2.0.0]", "[1.0.0,2.0.0]", "(-inf,+inf)", true, false},
           {"(1.0.0,2.0.0]", "[1.0.0,1.5.0)", "(1.0.0,1.5.0)", "[1.0.0,2.0.0]", true, false},
           {"[1.0.0,2.0.0)", "[2.0.0,3.0.0)", "empty", "[1.0.0,3.0.0)", false, true},
           {"[1.0.0,2.0.0)", "(2.0.0,3.0.0)", "empty", "none", false, false},
           {"(-inf,1.0.0]", "[0.5.0,2.0.0)", "[0.5.0,1.0.0]", "(-inf,2.0.0)", true, false},
           {"[1,2]", "(2,3]", "empty", "[1,3]", false, true},
           {"(2,3]", "[1,2]", "empty", "[1,3]", false, true},
           {"[1,2]", "[2,3]", "[2,2]", "[1,3]", true, false},
           {"[1,2)", "(2,3]", "empty", "none", false, false},
           {"[2,3]", "[0,1]", "empty", "none", false, false},
       }) {
    Interval a = I(c.a), b = I(c.b);
    EXPECT_EQ(a.Intersect(b).String(), c.intersect) << c.a << " " << c.b;
    auto u = a.Union(b);
    EXPECT_EQ(u ? u->String() : "none", c.unite) << c.a << " " << c.b;
    EXPECT_EQ(a.Overlaps(b), c.overlaps) << c.a << " " << c.b;
    EXPECT_EQ(a.Adjacent(b), c.adjacent) << c.a << " " << c.b;
  }
  // The intersection itself is not tested for emptiness: callers do that.
  Interval raw = I("[2,3]").Intersect(I("[0,1]"));
  EXPECT_EQ(raw, (Interval{"2", "1", true, true}));
  // The union of two empty intervals is the second one, as it was.
  EXPECT_EQ(I("[1.0,1.0)").Union(I("[3.0,1.0]")), I("[3.0,1.0]"));
  // An empty operand gives the canonical empty interval.
  EXPECT_EQ(I("[1.0,1.0)").Intersect(I("[0,5]")), detail::emptyInterval());
  // A side that neither operand bounds stays open with its flag false, even
  // when both operands carried a flag there (Maven's [,1.0]).
  EXPECT_EQ((Interval{"", "1.0", true, true}).Intersect(Interval{"", "2.0", true, true}),
            (Interval{"", "1.0", false, true}));
  // An inclusive flag on an unbounded side is dropped in the result, so +inf] prints as +inf).
  EXPECT_EQ(I("[1.0,+inf]").Intersect(I("[0.5,+inf]")), I("[1.0,+inf)"));
  // Equal bounds spelled differently keep the first operand's spelling.
  EXPECT_EQ(I("[1.0,2]").Intersect(I("(1.0.0,3]")), (Interval{"1.0", "2", false, true}));
}

TEST(Interval, SchemeFormsUseTheSchemeOrder) {
  // Maven orders 1.0-alpha below 1.0; the generic order agrees, but for
  // lexicographic text "10" sorts before "9".
  Interval i = I("[9,10]");
  EXPECT_FALSE(i.IsEmpty());
  EXPECT_TRUE(i.IsEmptyWithScheme("lexicographic"));
  EXPECT_EQ(i.StringWithScheme("lexicographic"), "empty");
  // Under intdot, [1,2) ends exactly where [2,3) begins, so the two touch without a gap.
  EXPECT_TRUE(I("[1,2)").AdjacentWithScheme(I("[2,3)"), "intdot"));
  // The Maven order still intersects [1.0,2.0] and [1.5,3] to [1.5,2.0].
  EXPECT_EQ(I("[1.0,2.0]").IntersectWithScheme(I("[1.5,3]"), "maven").String(), "[1.5,2.0]");
}

}  // namespace
}  // namespace tarnwick::vers
