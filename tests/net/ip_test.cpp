/*
 * Checks that ParseIP reads only literal addresses into a 16-byte IPAddr, with IPv4 held in its
 * IPv4-mapped form so that dotted and mapped spellings compare equal. It also checks that FormatIP
 * writes the canonical text, which ParseIP reads back to the same bytes.
 */
#include "net/ip.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string_view>

namespace tarnwick::net {
namespace {

TEST(ParseIP, AddressesOnlyWithOneFormForIPv4) {
  // Ten zero bytes, two 0xff bytes, then 10.1.2.3. In "::FFFF:a01:203", the group a01 is the bytes
  // 10 and 1, and 203 is the bytes 2 and 3.
  const IPAddr v4 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3};
  for (std::string_view in : {"10.1.2.3", "::ffff:10.1.2.3", "::FFFF:a01:203"}) {
    auto ip = ParseIP(in);
    ASSERT_TRUE(ip) << in;
    EXPECT_EQ(*ip, v4) << in;
    EXPECT_TRUE(IsIPv4(*ip)) << in;
  }
  auto v6 = ParseIP("2001:db8::1");
  ASSERT_TRUE(v6);
  EXPECT_FALSE(IsIPv4(*v6));
  EXPECT_EQ((*v6)[15], 1);

  // Names are refused, as are wrong octet counts, an octet over 255, a leading zero, brackets, a
  // zone, a port and leading space.
  for (std::string_view in : {"", "localhost", "example.com", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4",
                              "[::1]", "fe80::1%eth0", "1.2.3.4:80", " 1.2.3.4"}) {
    EXPECT_FALSE(ParseIP(in)) << in;
  }
}

TEST(FormatIP, CanonicalTextRoundTrips) {
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"203.0.113.7", "203.0.113.7"},
           {"::ffff:203.0.113.7", "203.0.113.7"},
           {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
           {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},  // the longer run is shortened
           {"2001:0:0:1:0:0:1:1", "2001::1:0:0:1:1"},      // of equal runs, the first
           {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
           {"::", "::"},
           {"::1", "::1"},
           {"1::", "1::"},
           {"::102:304", "::102:304"},  // no dotted tail for IPv4-compatible addresses
           {"fe80::0abc:00de", "fe80::abc:de"},
       }) {
    auto ip = ParseIP(c.in);
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(FormatIP(*ip), c.want) << c.in;
    // Each canonical form must parse back to the very bytes it came from.
    auto again = ParseIP(FormatIP(*ip));
    ASSERT_TRUE(again) << c.in;
    EXPECT_EQ(*again, *ip) << c.in;
  }
}

}  // namespace
}  // namespace tarnwick::net
