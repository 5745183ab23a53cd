#pragma once
// Checks a comparator against a list written in ascending order: every pair is
// compared both ways (and each element with itself), and sorting shuffled and
// reversed copies must give the list back. Failures name the pair.
//
//   ExpectOrdered("maven", {"1.0-alpha-1", "1.0-beta", "1.0"});
//   ExpectOrdered(detail::compareMaven, {...});
//   ExpectEquivalent("maven", {"1", "1.0", "1.0.0"});
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "identity/vers/version.h"

namespace tarnwick::vers::testing {

// Forty digits and the number after them: beyond any machine integer, so a
// comparator that parses numbers into one gets them wrong.
inline const std::string k40 = "1234567890123456789012345678901234567890";
inline const std::string k40Plus1 = "1234567890123456789012345678901234567891";

using CompareFn = std::function<int(std::string_view, std::string_view)>;

inline CompareFn comparatorOf(std::string_view scheme) {
  std::string s(scheme);
  return [s](std::string_view a, std::string_view b) { return CompareWithScheme(a, b, s); };
}
inline CompareFn comparatorOf(Comparator cmp) { return cmp; }

namespace internal {

inline void expectOrdered(const CompareFn& cmp, const std::vector<std::string>& list,
                          std::string_view name) {
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(cmp(list[i], list[i]), 0) << name << ": " << list[i] << " against itself";
    for (size_t j = i + 1; j < list.size(); ++j) {
      EXPECT_EQ(cmp(list[i], list[j]), -1) << name << ": expected " << list[i] << " < " << list[j];
      EXPECT_EQ(cmp(list[j], list[i]), 1) << name << ": expected " << list[j] << " > " << list[i];
    }
  }
  auto less = [&](const std::string& a, const std::string& b) { return cmp(a, b) < 0; };
  std::vector<std::string> reversed(list.rbegin(), list.rend());
  std::stable_sort(reversed.begin(), reversed.end(), less);
  EXPECT_EQ(reversed, list) << name << ": sorting the reversed list";
  std::mt19937 rng(12345);
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> shuffled = list;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    std::stable_sort(shuffled.begin(), shuffled.end(), less);
    EXPECT_EQ(shuffled, list) << name << ": sorting a shuffled list";
  }
}

inline void expectEquivalent(const CompareFn& cmp, const std::vector<std::string>& list,
                             std::string_view name) {
  for (size_t i = 0; i < list.size(); ++i) {
    for (size_t j = 0; j < list.size(); ++j) {
      EXPECT_EQ(cmp(list[i], list[j]), 0) << name << ": expected " << list[i] << " == " << list[j];
    }
  }
}

inline std::vector<std::string> toStrings(std::initializer_list<std::string_view> l) {
  return std::vector<std::string>(l.begin(), l.end());
}

}  // namespace internal

// Under a scheme name, through CompareWithScheme.
inline void ExpectOrdered(std::string_view scheme, std::initializer_list<std::string_view> list) {
  internal::expectOrdered(comparatorOf(scheme), internal::toStrings(list), scheme);
}
inline void ExpectOrdered(std::string_view scheme, const std::vector<std::string>& list) {
  internal::expectOrdered(comparatorOf(scheme), list, scheme);
}
// Under a comparator called directly.
inline void ExpectOrdered(Comparator cmp, std::initializer_list<std::string_view> list) {
  internal::expectOrdered(comparatorOf(cmp), internal::toStrings(list), "comparator");
}
inline void ExpectOrdered(Comparator cmp, const std::vector<std::string>& list) {
  internal::expectOrdered(comparatorOf(cmp), list, "comparator");
}

// Every element equals every other, both ways.
inline void ExpectEquivalent(std::string_view scheme, std::initializer_list<std::string_view> list) {
  internal::expectEquivalent(comparatorOf(scheme), internal::toStrings(list), scheme);
}
inline void ExpectEquivalent(Comparator cmp, std::initializer_list<std::string_view> list) {
  internal::expectEquivalent(comparatorOf(cmp), internal::toStrings(list), "comparator");
}

}  // namespace tarnwick::vers::testing
