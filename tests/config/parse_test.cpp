#include <gtest/gtest.h>

#include <cstdlib>

#include "config/config.h"
#include "config/parse.h"

namespace tarnwick::config {
namespace {

using namespace std::chrono_literals;
using base::Duration;

TEST(ParseSize, Forms) {
  struct Case {
    std::string_view text;
    int64_t want;
    std::string_view err;  // non-empty: the whole error text
  };
  for (const Case& c : std::initializer_list<Case>{
           {"100mb", 104857600, ""},
           {"100MB", 104857600, ""},
           {"1.5KB", 1536, ""},
           {"0.1K", 102, ""},
           {"2T", 2199023255552, ""},
           {"512B", 512, ""},
           {"1024", 1024, ""},
           {"-1MB", -1048576, ""},
           {"  0  ", 0, ""},
           {"", 0, ""},
           {"1e1k", 10240, ""},
           {"10 MB", 0, "invalid number \"10 \""},
           {"5PB", 0, "invalid number \"5P\""},
           {"abc", 0, "invalid size \"ABC\""},
           {"1.5", 0, "invalid size \"1.5\""},
           {"1e30TB", 0, "invalid size \"1E30TB\""},
       }) {
    auto got = ParseSize(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Message(), c.err) << c.text;
    }
  }
}

TEST(ParseDayDuration, DaysAndStandardForms) {
  struct Case {
    std::string_view text;
    Duration want;
    std::string_view errPrefix;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"7d", 168h, ""},
           {"0.5d", 12h, ""},
           {" 2d ", 48h, ""},
           {"36500d", 36500 * 24h, ""},
           {"-36500d", -36500 * 24h, ""},
           {"168h", 168h, ""},
           {"", 0s, ""},
           {"0", 0s, ""},
           {"36501d", 0s, "invalid duration \"36501d\": day count out of range"},
           {"-36501d", 0s, "invalid duration \"-36501d\": day count out of range"},
           {"infd", 0s, "invalid duration \"infd\": day count out of range"},
           {"nand", 0s, "invalid duration \"nand\": day count out of range"},
           {"1e400d", 0s, "invalid duration \"1e400d\": "},
           {"7", 0s, "invalid duration \"7\": "},
       }) {
    auto got = parseDayDuration(c.text);
    if (c.errPrefix.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      const std::string& msg = got.error().Message();
      EXPECT_TRUE(msg.starts_with(c.errPrefix)) << c.text << ": " << msg;
      // Only a readable day count beyond the bound is reported as out of
      // range; anything else is the duration parser's own complaint.
      if (!c.errPrefix.ends_with("out of range")) {
        EXPECT_EQ(msg.find("day count"), std::string::npos) << msg;
      }
    }
  }
}

TEST(NonNegativeParsers, Messages) {
  EXPECT_EQ(parseRetentionDuration("f", "-1d").error().Message(), "invalid f \"-1d\": must not be negative");
  EXPECT_EQ(parseRetentionDuration("f", "x").error().Message(),
            "invalid f: invalid duration \"x\": time: invalid duration \"x\"");
  EXPECT_EQ(parseNonNegativeSize("git.max_repo_size", "-1GB").error().Message(),
            "invalid git.max_repo_size \"-1GB\": must not be negative");
  EXPECT_EQ(parseNonNegativeSize("git.max_size", "x").error().Message(), "invalid git.max_size: invalid size \"X\"");
  EXPECT_EQ(parseNonNegativeDuration("git.refresh_wait", "5").error().Message(),
            "invalid git.refresh_wait \"5\": time: missing unit in duration \"5\"");
  EXPECT_EQ(parseNonNegativeDuration("git.refresh_wait", "").error().Message(),
            "invalid git.refresh_wait \"\": time: invalid duration \"\"");
  EXPECT_EQ(parseNonNegativeDuration("f", "-1s").error().Message(), "invalid f \"-1s\": must not be negative");
  EXPECT_EQ(*parseNonNegativeDuration("f", "0"), 0s);
}

TEST(ParseRequestTimeout, FallsBackOnAnythingUnusable) {
  EXPECT_EQ(parseRequestTimeout("", 30s), 30s);
  EXPECT_EQ(parseRequestTimeout("0", 30s), 0s);
  EXPECT_EQ(parseRequestTimeout("2m", 30s), 2min);
  EXPECT_EQ(parseRequestTimeout("-1s", 30s), 30s);
  EXPECT_EQ(parseRequestTimeout("5", 30s), 30s);
  EXPECT_EQ(parseRequestTimeout(" 5s", 30s), 30s);  // standard durations are not trimmed
}

TEST(Accessors, FallbackTable) {
  // One row per accessor: the key's setter, then (text, want) pairs covering
  // empty, zero, negative, invalid and a usable value.
  struct Row {
    std::string name;
    std::function<void(Config&, const std::string&)> set;
    std::function<int64_t(const Config&)> get;  // bytes, or nanoseconds
    std::vector<std::pair<std::string, int64_t>> cases;
  };
  auto ns = [](Duration d) { return static_cast<int64_t>(d.count()); };
  const int64_t MiB = 1 << 20;
  std::vector<Row> rows = {
      {"ParseMaxSize", [](Config& c, const std::string& s) { c.Storage.MaxSize = s; },
       [](const Config& c) { return c.ParseMaxSize(); },
       {{"", 0}, {"0", 0}, {"-1MB", -MiB}, {"x", 0}, {"2MB", 2 * MiB}}},
      {"ParseMetadataRewriteCacheSize", [](Config& c, const std::string& s) { c.MetadataRewriteCacheSize = s; },
       [](const Config& c) { return c.ParseMetadataRewriteCacheSize(); },
       {{"", 256 * MiB}, {"0", 0}, {"-1MB", 256 * MiB}, {"x", 256 * MiB}, {"2MB", 2 * MiB}}},
      {"ParseMetadataMaxSize", [](Config& c, const std::string& s) { c.MetadataMaxSize = s; },
       [](const Config& c) { return c.ParseMetadataMaxSize(); },
       {{"", 100 * MiB}, {"0", 100 * MiB}, {"-1MB", 100 * MiB}, {"x", 100 * MiB}, {"2MB", 2 * MiB}}},
      {"ParseArtifactMaxSize", [](Config& c, const std::string& s) { c.ArtifactMaxSize = s; },
       [](const Config& c) { return c.ParseArtifactMaxSize(); },
       {{"", 0}, {"0", 0}, {"-1MB", 0}, {"x", 0}, {"2MB", 2 * MiB}}},
      {"ParseHTTPTimeout", [](Config& c, const std::string& s) { c.HTTPTimeout = s; },
       [&](const Config& c) { return ns(c.ParseHTTPTimeout()); },
       {{"", ns(30s)}, {"0", 0}, {"-1m", ns(30s)}, {"x", ns(30s)}, {"2m", ns(2min)}}},
      {"ParseWriteTimeout", [](Config& c, const std::string& s) { c.WriteTimeout = s; },
       [&](const Config& c) { return ns(c.ParseWriteTimeout()); },
       {{"", ns(5min)}, {"0", 0}, {"-1m", ns(5min)}, {"x", ns(5min)}, {"2m", ns(2min)}}},
      {"ParseArtifactTimeout", [](Config& c, const std::string& s) { c.ArtifactTimeout = s; },
       [&](const Config& c) { return ns(c.ParseArtifactTimeout()); },
       {{"", ns(5min)}, {"0", 0}, {"-1m", ns(5min)}, {"x", ns(5min)}, {"2m", ns(2min)}}},
      {"ParseHitFlushInterval", [](Config& c, const std::string& s) { c.Database.HitFlushInterval = s; },
       [&](const Config& c) { return ns(c.ParseHitFlushInterval()); },
       {{"", ns(1s)}, {"0", 0}, {"-1m", ns(1s)}, {"x", ns(1s)}, {"2m", ns(2min)}}},
      {"ParseDatabaseConnectTimeout", [](Config& c, const std::string& s) { c.Database.ConnectTimeout = s; },
       [&](const Config& c) { return ns(c.ParseDatabaseConnectTimeout()); },
       {{"", ns(5s)}, {"0", 0}, {"-1m", ns(5s)}, {"x", ns(5s)}, {"2m", ns(2min)}}},
      {"ParseDatabaseStatementTimeout", [](Config& c, const std::string& s) { c.Database.StatementTimeout = s; },
       [&](const Config& c) { return ns(c.ParseDatabaseStatementTimeout()); },
       {{"", ns(5s)}, {"0", 0}, {"-1m", ns(5s)}, {"x", ns(5s)}, {"2m", ns(2min)}}},
      {"ParseDatabasePoolWait", [](Config& c, const std::string& s) { c.Database.PoolWait = s; },
       [&](const Config& c) { return ns(c.ParseDatabasePoolWait()); },
       {{"", ns(10s)}, {"0", 0}, {"-1m", ns(10s)}, {"x", ns(10s)}, {"2m", ns(2min)}}},
      {"ParseMetadataTTL", [](Config& c, const std::string& s) { c.MetadataTTL = s; },
       [&](const Config& c) { return ns(c.ParseMetadataTTL()); },
       {{"", ns(5min)}, {"0", 0}, {"-1m", ns(-1min)}, {"x", ns(5min)}, {"2m", ns(2min)}}},
      {"ParseDirectServeTTL", [](Config& c, const std::string& s) { c.Storage.DirectServeTTL = s; },
       [&](const Config& c) { return ns(c.ParseDirectServeTTL()); },
       {{"", ns(15min)}, {"0", 0}, {"-1m", ns(-1min)}, {"x", ns(15min)}, {"2m", ns(2min)}}},
      {"ParseGradleBuildCacheMaxUploadSize",
       [](Config& c, const std::string& s) { c.Gradle.BuildCache.MaxUploadSize = s; },
       [](const Config& c) { return c.ParseGradleBuildCacheMaxUploadSize(); },
       {{"", 100 * MiB}, {"0", 100 * MiB}, {"-1MB", 100 * MiB}, {"x", 100 * MiB}, {"2MB", 2 * MiB}}},
      {"ParseGradleBuildCacheMaxAge", [](Config& c, const std::string& s) { c.Gradle.BuildCache.MaxAge = s; },
       [&](const Config& c) { return ns(c.ParseGradleBuildCacheMaxAge()); },
       {{"", 0}, {"0", 0}, {"-1d", 0}, {"x", 0}, {"2d", ns(48h)}}},
      {"ParseGradleBuildCacheMaxSize", [](Config& c, const std::string& s) { c.Gradle.BuildCache.MaxSize = s; },
       [](const Config& c) { return c.ParseGradleBuildCacheMaxSize(); },
       {{"", 0}, {"0", 0}, {"-1MB", 0}, {"x", 0}, {"2MB", 2 * MiB}}},
      {"ParseGradleBuildCacheSweepInterval",
       [](Config& c, const std::string& s) { c.Gradle.BuildCache.SweepInterval = s; },
       [&](const Config& c) { return ns(c.ParseGradleBuildCacheSweepInterval()); },
       {{"", ns(10min)}, {"0", ns(10min)}, {"-1m", ns(10min)}, {"x", ns(10min)}, {"2m", ns(2min)}}},
      {"ParseRetentionSweepInterval", [](Config& c, const std::string& s) { c.Storage.Retention.SweepInterval = s; },
       [&](const Config& c) { return ns(c.ParseRetentionSweepInterval()); },
       {{"", ns(10min)}, {"0", ns(10min)}, {"30s", ns(10min)}, {"x", ns(10min)}, {"2d", ns(48h)}}},
  };
  for (const Row& r : rows) {
    for (const auto& [text, want] : r.cases) {
      Config c = Default();
      r.set(c, text);
      EXPECT_EQ(r.get(c), want) << r.name << "(" << text << ")";
    }
  }
}

TEST(ExpandEnv, ShellForms) {
  ASSERT_EQ(::setenv("TW_CFG_REGION", "eu-1", 1), 0);
  ::unsetenv("TW_CFG_UNSET");
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"$TW_CFG_REGION", "eu-1"},
           {"${TW_CFG_REGION}", "eu-1"},
           {"a-$TW_CFG_REGION-b", "a-eu-1-b"},
           {"x$TW_CFG_UNSET.y", "x.y"},
           {"cost$", "cost$"},
           {"a$%b", "a$%b"},
           {"a${}b", "ab"},
           {"a${TW_CFG_REGION", "aTW_CFG_REGION"},
           {"no refs", "no refs"},
       }) {
    EXPECT_EQ(ExpandEnv(c.in), c.want) << c.in;
  }
  ::unsetenv("TW_CFG_REGION");
}

TEST(DatabaseConfig, StringHidesThePassword) {
  struct Case {
    std::string driver, url, path, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"postgres", "postgres://app:hunter2@db.example.com:5432/proxy", "", "postgres://app:xxxxx@db.example.com:5432/proxy"},
           {"postgres", "postgres://app@db.example.com/proxy", "", "postgres://app@db.example.com/proxy"},
           {"postgres", "host=db password=hunter2", "", "postgres"},
           {"postgres", "postgres://ho st:hunter2@%zz/", "", "postgres"},
           {"sqlite", "postgres://app:hunter2@db/proxy", "./cache/proxy.db", "./cache/proxy.db"},
       }) {
    DatabaseConfig d{c.driver, c.path, c.url, ""};
    EXPECT_EQ(d.String(), c.want) << c.url;
    EXPECT_EQ(d.String().find("hunter2"), std::string::npos);
  }
}

}  // namespace
}  // namespace tarnwick::config
