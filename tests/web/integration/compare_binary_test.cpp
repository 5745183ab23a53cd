// Version comparison through the built program, in front of a loopback npm
// registry: a tarball of a few KiB that expands to one huge file of
// newlines stays within the comparison's memory budget, clients that go
// away free their slots at once, a small change is counted as `diff -u`
// counts it, and a deleted file shows the lines it took away.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <fstream>
#include <thread>

#include "archives/builders.h"
#include "support/http_test_client.h"
#include "support/local_files.h"
#include "support/npm_registry.h"
#include "support/proxy_process.h"
#include "support/temp_dir.h"
#include "support/upstream.h"

namespace {

namespace at = tarnwick::archives::testing;
using testsupport::RawResponse;

// The peak resident size of a process, from the kernel's own account.
int64_t peakRSS(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

std::string tarball(const std::string& name, const std::string& version, const std::string& file,
                    const std::string& content) {
  return at::Gzip(at::Tar({{"package/package.json", fmt::format(R"({{"name":"{}","version":"{}"}})", name, version)},
                           {"package/" + file, content}}));
}

std::string numbered(int n, std::initializer_list<int> changed) {
  std::string s;
  for (int i = 1; i <= n; i++) {
    bool c = std::find(changed.begin(), changed.end(), i) != changed.end();
    s += fmt::format("{} {}\n", c ? "changed" : "line", i);
  }
  return s;
}

class CompareBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::PublishNPM(
        registry, dir.path(),
        {{.name = "two", .version = "1.0.0", .tarball = tarball("two", "1.0.0", "a.txt", numbered(200, {}))},
         {.name = "two", .version = "1.1.0", .tarball = tarball("two", "1.1.0", "a.txt", numbered(200, {20, 180}))}},
        "1.1.0");
    std::string cfg = dir.Write("proxy.yaml", testsupport::proxyConfigHead(port, dir.path()) +
                                                  fmt::format("upstream:\n  npm: \"{}\"\n  allow_loopback: true\n",
                                                              registry.URL()));
    ASSERT_TRUE(proxy.Start(TW_PROXY_BINARY, dir.path(), port, {"serve", "-config", cfg}))
        << testsupport::slurp(dir.path() / "stderr");
  }

  RawResponse get(std::string_view target) {
    auto c = testsupport::RawConn::Dial(port);
    EXPECT_TRUE(c);
    if (!c) return {};
    EXPECT_TRUE(c->Send(testsupport::SimpleRequest("GET", target)));
    auto r = c->ReadResponse();
    EXPECT_TRUE(r) << target;
    return r ? *r : RawResponse{};
  }

  // Fetches the packument and the tarballs through the proxy, which caches
  // them.
  void cache(const std::string& name, std::initializer_list<std::string> versions) {
    ASSERT_EQ(get("/npm/" + name).status, 200);
    for (const std::string& v : versions) {
      RawResponse r = get(fmt::format("/npm/{0}/-/{0}-{1}.tgz", name, v));
      ASSERT_EQ(r.status, 200) << name << "@" << v << ": " << r.body;
      // The download is recorded once its body has gone out: the listing
      // answers once the row is there.
      int status = 0;
      for (int i = 0; i < 500 && status != 200; i++) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        status = get(fmt::format("/ui/api/browse/npm/{}/{}", name, v)).status;
      }
      ASSERT_EQ(status, 200) << name << "@" << v << " was not recorded";
    }
  }

  tarnwick::testing::TempDir dir;
  testsupport::Upstream registry;
  uint16_t port = testsupport::freePort();
  testsupport::ProxyProcess proxy;
};

TEST_F(CompareBinary, AbandonedComparisonsFreeTheirSlotsAndMemoryStaysBounded) {
  testsupport::PublishNPM(registry, dir.path(),
                          {{.name = "nl", .version = "1.0.0", .tarball = tarball("nl", "1.0.0", "data.txt", "small\n")},
                           {.name = "nl",
                            .version = "2.0.0",
                            .tarball = tarball("nl", "2.0.0", "data.txt", std::string(60 << 20, '\n'))}},
                          "2.0.0");
  cache("nl", {"1.0.0", "2.0.0"});
  const int64_t before = peakRSS(proxy.Pid());
  ASSERT_GT(before, 0);

  // Two clients ask and go away: their comparisons stop and give their
  // slots back well before a third asks.
  for (int i = 0; i < 2; i++) {
    std::thread([this] {
      auto c = testsupport::RawConn::Dial(port);
      ASSERT_TRUE(c);
      ASSERT_TRUE(c->Send(testsupport::SimpleRequest("GET", "/ui/api/compare/npm/nl/1.0.0/2.0.0")));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }).detach();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1800));
  RawResponse r = get("/ui/api/compare/npm/nl/1.0.0/2.0.0");
  ASSERT_EQ(r.status, 200) << r.body;
  boost::json::object v = boost::json::parse(r.body).as_object();
  const auto& f = v.at("files").as_array().at(0).as_object();
  EXPECT_EQ(f.at("path"), "data.txt");
  // Sixty million empty lines for one: counted, but too much text to send.
  EXPECT_EQ(f.at("lines_added").as_int64() - f.at("lines_deleted").as_int64(), (60 << 20) - 1);
  EXPECT_TRUE(f.contains("truncated") || f.contains("approximate")) << r.body.substr(0, 300);
  EXPECT_LT(r.body.size(), 1u << 20);

  const int64_t after = peakRSS(proxy.Pid());
  EXPECT_LE(after - before, int64_t(320) << 20) << "peak RSS grew from " << before << " to " << after;
  // Each gave up mid-way rather than running to the end, unless the shared
  // memory budget, held by the other, refused it at once (503).
  std::string log = testsupport::slurp(dir.path() / "stderr");
  size_t abandoned = 0, refused = 0;
  for (size_t at = 0; (at = log.find("comparison abandoned by client", at)) != std::string::npos; at++) abandoned++;
  for (size_t at = 0; (at = log.find("path=/ui/api/compare/npm/nl/1.0.0/2.0.0 status=503", at)) != std::string::npos; at++) {
    refused++;
  }
  EXPECT_GE(abandoned, 1u) << log;
  EXPECT_EQ(abandoned + refused, 2u) << log;
}

TEST_F(CompareBinary, TwoChangedLinesOfTwoHundredCountTwoAndTwo) {
  cache("two", {"1.0.0", "1.1.0"});
  RawResponse r = get("/ui/api/compare/npm/two/1.0.0/1.1.0");
  ASSERT_EQ(r.status, 200) << r.body;
  boost::json::object v = boost::json::parse(r.body).as_object();
  // package.json's version line, and the two lines of a.txt.
  EXPECT_EQ(v.at("total_added"), 3);
  EXPECT_EQ(v.at("total_deleted"), 3);
  const auto& a = v.at("files").as_array().at(0).as_object();
  ASSERT_EQ(a.at("path"), "a.txt");
  EXPECT_EQ(a.at("lines_added"), 2);
  EXPECT_EQ(a.at("lines_deleted"), 2);
  std::string diff(a.at("diff").as_string());
  EXPECT_NE(diff.find("@@ -17,7 +17,7 @@\n"), std::string::npos) << diff;
  EXPECT_NE(diff.find("@@ -177,7 +177,7 @@\n"), std::string::npos) << diff;
}

TEST_F(CompareBinary, ADeletedFileShowsTheLinesItTookAway) {
  testsupport::PublishNPM(registry, dir.path(),
                          {{.name = "gone", .version = "1.0.0", .tarball = tarball("gone", "1.0.0", "old.js", "a\nb\n")},
                           {.name = "gone", .version = "1.1.0", .tarball = tarball("gone", "1.1.0", "new.js", "c\n")}},
                          "1.1.0");
  cache("gone", {"1.0.0", "1.1.0"});
  RawResponse r = get("/ui/api/compare/npm/gone/1.0.0/1.1.0");
  ASSERT_EQ(r.status, 200) << r.body;
  boost::json::object v = boost::json::parse(r.body).as_object();
  const boost::json::object* gone = nullptr;
  for (const auto& f : v.at("files").as_array()) {
    if (f.as_object().at("path") == "old.js") gone = &f.as_object();
  }
  ASSERT_NE(gone, nullptr) << r.body;
  EXPECT_EQ(gone->at("type"), "deleted");
  EXPECT_EQ(gone->at("lines_deleted"), 2);
  ASSERT_TRUE(gone->contains("diff")) << r.body;
  EXPECT_EQ(gone->at("diff"), "--- a/old.js\n+++ /dev/null\n@@ -1,2 +0,0 @@\n-a\n-b\n");
  EXPECT_EQ(v.at("files_deleted"), 1);
}

}  // namespace
