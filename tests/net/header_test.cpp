// Header names: the canonical form of every length, and what a header set
// remembers about names that are not tokens.
#include "net/header.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::net {
namespace {

TEST(Header, CanonicalNamesOfEveryLength) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"x-content-type-options", "X-Content-Type-Options"},  // past a short string's room
      {"CONTENT-DISPOSITION", "Content-Disposition"},
      {"x-a-very-long-header-name-of-some-forty-bytes", "X-A-Very-Long-Header-Name-Of-Some-Forty-Bytes"},
      {"x_under-score", "X_under-Score"},
      {"-lead", "-Lead"},
      {"bad name", "bad name"},  // not a token: kept as sent
      {"x-\xc3\xa9", "x-\xc3\xa9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
  // Every length a string's growth may round up to.
  for (size_t n = 1; n <= 70; ++n) {
    std::string in(n, 'a'), want(n, 'a');
    want[0] = 'A';
    EXPECT_EQ(CanonicalHeaderKey(in), want) << n;
  }
}

TEST(Header, OnlyNamesThatAreNotTokensMarkTheSet) {
  Header h;
  h.Add("x-content-type-options", "nosniff");
  h.Set("strict-transport-security", "max-age=1");
  EXPECT_TRUE(h.NamesAreTokens());
  EXPECT_EQ(h.Get("X-Content-Type-Options"), "nosniff");
  h.Add("bad name", "v");
  EXPECT_FALSE(h.NamesAreTokens());
}

}  // namespace
}  // namespace tarnwick::net
