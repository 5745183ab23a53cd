#include "registries/pom/interpolate.h"

#include <gtest/gtest.h>

namespace tarnwick::pom {
namespace {

TEST(Interpolate, Table) {
  struct Case {
    Properties props;
    std::string in, want;
  };
  const Properties base{{"a", "1"}, {"project.version", "2.0"}};
  for (const Case& c : std::initializer_list<Case>{
           {base, "x${a}", "x1"},
           {base, "${a}", "1"},
           {base, "${a}-${b}", "1-${b}"},
           {base, "${pom.version}", "2.0"},
           {base, "${version}", "2.0"},
           {base, "${project.version}", "2.0"},
           {base, "${pom.groupId}", "${pom.groupId}"},
           {base, "${}", "${}"},
           {base, "${}${a}", "${}1"},
           {base, "${a", "${a"},
           {base, "${env.HOME}", "${env.HOME}"},
           {base, "${a${b}}", "${a${b}}"},
           {base, "no reference", "no reference"},
           {{{"a", "${b}"}, {"b", "2"}}, "${a}", "2"},
           {{{"a", "${b}"}, {"b", "${c}"}, {"c", "3"}}, "<${a}>", "<3>"},
           {{{"a", "${a}"}}, "${a}", "${a}"},
           {{{"a", "${a}"}}, "x${a}", "x${a}"},
           {{{"a", "${b}"}, {"b", "${a}"}}, "${a}", "${a}"},
           {{{"a", "${b}"}, {"b", "${a}"}}, "x${a}", "x${a}"},
           {{{"a", ""}}, "x${a}y", "xy"},
           {{{"a", ""}}, "${a}", ""},
           {{{"env.HOME", "/h"}}, "${env.HOME}", "/h"},
       }) {
    EXPECT_EQ(interpolate(c.in, c.props), c.want) << c.in;
  }
}

TEST(Interpolate, GrowthIsBounded) {
  // Each pass doubles the references: ten passes give 1024 of them.
  const std::string ten = interpolate("${x}", {{"x", "${x}${x}"}});
  EXPECT_EQ(ten.size(), 1024 * 4u);

  // With a long value the 1 MiB budget stops expansion first: the text
  // keeps its references, and never exceeds the budget.
  const std::string big(300000, 'v');
  const std::string grown = interpolate("${x}", {{"x", big + "${x}${x}"}});
  EXPECT_LE(grown.size(), maxInterpolatedBytes);
  EXPECT_NE(grown.find("${x}"), std::string::npos);

  // A whole-expression value is taken up to exactly the budget.
  EXPECT_EQ(interpolate("${x}", {{"x", std::string(maxInterpolatedBytes, 'v')}}).size(), maxInterpolatedBytes);
  EXPECT_EQ(interpolate("${x}", {{"x", std::string(maxInterpolatedBytes + 1, 'v')}}), "${x}");
  // In a longer text, a value that would take it over the budget is left.
  EXPECT_EQ(interpolate("a${x}", {{"x", std::string(maxInterpolatedBytes, 'v')}}), "a${x}");
}

TEST(Interpolate, FirstExpr) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"${a}", "a"},
           {"x${}${env.B}", "env.B"},
           {"${a${b}}", "a${b"},
           {"${open", ""},
           {"plain", ""},
       }) {
    EXPECT_EQ(firstExpr(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace tarnwick::pom
