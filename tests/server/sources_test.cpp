// Request sources: tool names, addresses, and the bounded table.
#include "server/sources.h"

#include <gtest/gtest.h>

#include "base/time.h"

namespace tarnwick::server {
namespace {

TEST(Sources, ClientNameFromTheFirstProductToken) {
  struct Case {
    std::string_view ua, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"npm/10.2.4 node/v20.11.0 linux x64", "npm"},
           {"pip/24.0 {\"ci\":null,\"cpu\":\"x86_64\"}", "pip"},
           {"Go-http-client/1.1", "go"},
           {"Apache-Maven/3.9.6 (Java 21)", "maven"},
           {"Mozilla/5.0 (X11; Linux x86_64)", "browser"},
           {"R (4.3.2 x86_64-pc-linux-gnu)", "cran"},
           {"node", "npm"},
           {"python-requests/2.31", "pip"},
           {"Debian APT-HTTP/1.3 (2.6.1)", "apt"},
           {"blackbox_exporter/0.24", "prometheus"},
           {"Bundler/2.5 RubyGems/3.5", "bundler"},
           {"gem/3.5", "bundler"},
           {"conda/24.1 requests/2.31", "conda"},
           {"curl/8.5.0", "curl"},
           {"kube-probe/1.29", "kube-probe"},
           {"Homebrew/4.2.0", "other"},
           {"", "other"},
           {" npm/10", "other"},
           {"(compatible)", "other"},
       }) {
    EXPECT_EQ(clientName(c.ua), c.want) << c.ua;
  }
}

TEST(Sources, ClientAddrTrustsForwardingOnlyWhenAskedAndValid) {
  struct Case {
    bool trust;
    std::string_view xff, peer, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {true, " 203.0.113.7 , 10.0.0.1", "10.0.0.2:5000", "203.0.113.7"},
           {true, "2001:DB8:0:0::7", "10.0.0.2:5000", "2001:db8::7"},
           {true, "::ffff:198.51.100.1", "10.0.0.2:5000", "198.51.100.1"},
           {true, "unknown", "10.0.0.2:5000", "10.0.0.2"},
           {true, "", "10.0.0.2:5000", "10.0.0.2"},
           {false, "203.0.113.7", "10.0.0.2:5000", "10.0.0.2"},
           {false, "", "[2001:db8::1]:5000", "2001:db8::1"},
           {false, "", "@pipe", "@pipe"},
           {false, "", "2001:db8::1", "2001:db8::1"},  // too many colons: kept as it is
           {false, "", "[::1]x:80", "[::1]x:80"},
       }) {
    net::Request r;
    r.RemoteAddr = std::string(c.peer);
    if (!c.xff.empty()) r.Header.Add("X-Forwarded-For", c.xff);
    EXPECT_EQ(clientAddr(r, c.trust), c.want) << c.trust << " " << c.xff << " " << c.peer;
  }
  // Only the first header counts.
  net::Request r;
  r.RemoteAddr = "10.0.0.2:1";
  r.Header.Add("X-Forwarded-For", "bogus");
  r.Header.Add("X-Forwarded-For", "203.0.113.9");
  EXPECT_EQ(clientAddr(r, true), "10.0.0.2");
}

TEST(Sources, OverflowLabel) {
  struct Case {
    int64_t hidden, evicted;
    std::string_view want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {3, 12, "3 not shown, 12 evicted"}, {5, 0, "5 not shown"}, {0, 1200, "1,200 evicted"}, {0, 0, "0 not shown"},
       }) {
    EXPECT_EQ(overflowLabel(c.hidden, c.evicted), c.want) << c.hidden << " " << c.evicted;
  }
}

// A clock the test moves by hand.
struct fakeClock {
  base::Time now = *base::ParseRFC3339("2026-03-12T10:00:00Z");
  std::function<base::Time()> fn() {
    return [this] { return now; };
  }
};

TEST(Sources, FullTableFoldsTheLeastRecentlySeenIntoOverflow) {
  fakeClock clock;
  sourceTracker t(0, clock.fn());
  for (int i = 0; i < 200; ++i) {
    clock.now += base::Second;
    t.Record("10.0.0." + std::to_string(i), "npm", 100);
  }
  // Seen again, so the oldest is now 10.0.0.1.
  clock.now += base::Second;
  t.Record("10.0.0.0", "npm", 0);
  EXPECT_EQ(t.Count(), 200u);

  clock.now += base::Second;
  t.Record("192.0.2.1", "pip", 5);
  EXPECT_EQ(t.Count(), 200u);

  clock.now += base::Minute * 2;
  auto rows = t.Top(0);
  ASSERT_EQ(rows.size(), 201u);
  for (const SourceRow& row : rows) EXPECT_NE(row.Addr, "10.0.0.1") << "the oldest source must be evicted";
  const SourceRow& overflow = rows.back();
  EXPECT_TRUE(overflow.IsOverflow);
  EXPECT_EQ(overflow.Addr, "other callers");
  EXPECT_EQ(overflow.Client, "1 evicted");
  EXPECT_EQ(overflow.Requests, "1");
  EXPECT_EQ(overflow.Bytes, "100 B");
  EXPECT_EQ(overflow.LastSeen, "5 mins ago");  // 10.0.0.1 was seen 320 s before
}

TEST(Sources, TopRowsOrderAndOverflow) {
  fakeClock clock;
  sourceTracker t(0, clock.fn());
  // Twenty sources, the same address with two tools counting as two.
  for (int i = 0; i < 19; ++i) t.Record("10.0.1." + std::to_string(i), "curl", 1000 + i);
  t.Record("10.0.1.0", "wget", 5);
  EXPECT_EQ(t.Count(), 20u);

  auto top = t.Top(15);
  ASSERT_EQ(top.size(), 16u);
  EXPECT_EQ(top[0].Addr, "10.0.1.18");
  EXPECT_EQ(top[0].Bytes, "1018 B");
  EXPECT_EQ(top[0].LastSeen, "just now");
  EXPECT_FALSE(top[0].IsOverflow);
  EXPECT_TRUE(top[15].IsOverflow);
  EXPECT_EQ(top[15].Client, "5 not shown");
  // The five smallest: 1000..1003 bytes and the wget source's 5.
  EXPECT_EQ(top[15].Requests, "5");
  EXPECT_EQ(top[15].Bytes, "3.9 KB");  // 1000 + 1001 + 1002 + 1003 + 5

  EXPECT_EQ(t.Top(25).size(), 20u);  // nothing hidden, nothing evicted: no overflow row
  EXPECT_EQ(t.Top(0).size(), 20u);
}

TEST(Sources, TiesBreakByRequestsThenAddress) {
  fakeClock clock;
  sourceTracker t(0, clock.fn());
  t.Record("10.0.0.9", "npm", 50);
  t.Record("10.0.0.2", "npm", 50);
  t.Record("10.0.0.5", "npm", 25);
  t.Record("10.0.0.5", "npm", 25);
  t.Record("10.0.0.1", "pip", 10);
  std::vector<std::string> order;
  for (const SourceRow& r : t.Top(0)) order.push_back(r.Addr + " " + r.Requests);
  EXPECT_EQ(order, (std::vector<std::string>{"10.0.0.5 2", "10.0.0.2 1", "10.0.0.9 1", "10.0.0.1 1"}));
}

TEST(Sources, SmallBoundEvictsAndHidesTogether) {
  fakeClock clock;
  sourceTracker t(3, clock.fn());
  for (int i = 0; i < 5; ++i) {
    clock.now += base::Second;
    t.Record("h" + std::to_string(i), "npm", 10 * (i + 1));
  }
  EXPECT_EQ(t.Count(), 3u);
  auto rows = t.Top(1);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Addr, "h4");
  // Two evicted (h0, h1) and two hidden (h2, h3).
  EXPECT_EQ(rows[1].Client, "2 not shown, 2 evicted");
  EXPECT_EQ(rows[1].Requests, "4");
  EXPECT_EQ(rows[1].Bytes, std::to_string(10 + 20 + 30 + 40) + " B");
}

}  // namespace
}  // namespace tarnwick::server
