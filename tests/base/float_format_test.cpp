/*
 * Checks FormatFloatG against a table of doubles. Each expected string is the shortest form that
 * reads back to the same double, in fixed notation or exponent notation.
 */
#include "base/float_format.h"

#include <gtest/gtest.h>

namespace tarnwick::base {
namespace {

TEST(FormatFloatG, ShortestGeneralForm) {
  struct Case {
    double v;
    std::string_view want;
  };
  // As the cases show, an exponent from -4 through 5 stays fixed and anything outside uses e±dd;
  // for example, 0.00001 becomes 1e-05 and 1000000 becomes 1e+06.
  for (const Case& c : std::initializer_list<Case>{{0.5, "0.5"},
                                                   {1, "1"},
                                                   {0, "0"},
                                                   {0.0001, "0.0001"},
                                                   {0.00001, "1e-05"},
                                                   {100000, "100000"},
                                                   {1000000, "1e+06"},
                                                   {123456789, "1.23456789e+08"},
                                                   {-2.5, "-2.5"},
                                                   {1e-300, "1e-300"},
                                                   {0.1 + 0.2, "0.30000000000000004"}}) {
    EXPECT_EQ(FormatFloatG(c.v), c.want) << c.v;
  }
}

}  // namespace
}  // namespace tarnwick::base
