// What `dotnet restore` and `dotnet add package` send, replayed against the
// built proxy in front of a loopback feed that answers as the public
// gallery does. No current NuGet client installs on this machine, so the
// flows are scripted: each step reads only what the previous answer said
// (resource URLs from the service index, page links from registration
// indexes), with the client's headers, and gunzips whatever comes gzipped.
// Each flow runs with the feed up, then again with it gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "core/metadata/metadata.h"
#include "net/client.h"
#include "support/http_test_client.h"
#include "support/local_files.h"
#include "support/nuget_feed.h"
#include "support/temp_dir.h"

using testsupport::freePort;
using testsupport::slurp;

namespace {

namespace bj = boost::json;
using tarnwick::testing::TempDir;

constexpr std::string_view kUserAgent =
    "NuGet .NET Core MSBuild Task/6.8.0 (Microsoft Windows NT 10.0.22631.0, .NET 8.0.1)";

class NuGetRestoreFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    feed.emplace(testsupport::NuGetFeed::Options{.pageSize = 64, .inlineLimit = 128});
    feed->Add({"Tw.Colors", {{"1.0.0", "2023-01-01T00:00:00Z", {}}, {"1.2.0", "2023-06-01T00:00:00+00:00", {}}}});
    feed->Add({"Tw.Greeter", {{"1.0.0", "2023-07-01T00:00:00.1234567Z", {"Tw.Colors"}}}});
    // More versions than the gallery inlines: its index links pages.
    std::vector<testsupport::NuGetRelease> many;
    for (int i = 0; i < 150; ++i) many.push_back({fmt::format("1.0.{}", i), "2023-01-02T00:00:00Z", {}});
    feed->Add({"Tw.Many", many});
    nupkgs = {feed->Nupkg("Tw.Greeter", "1.0.0"), feed->Nupkg("Tw.Colors", "1.0.0"), feed->Nupkg("Tw.Many", "1.0.149")};

    std::string cfg = dir.Write(
        "proxy.yaml", fmt::format("listen: \"127.0.0.1:{0}\"\n"
                                  "base_url: \"http://127.0.0.1:{0}\"\n"
                                  "cache_metadata: true\n"
                                  "upstream:\n  allow_loopback: true\n  nuget: \"{1}\"\n  nuget_search: \"{1}\"\n",
                                  port, feed->URL()));
    start({"serve", "-config", cfg});
    ASSERT_TRUE(ready()) << slurp(dir.path() / "stderr");
  }

  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }

  void start(const std::vector<std::string>& args) {
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::filesystem::current_path(dir.path());
      std::string err = (dir.path() / "stderr").string();
      FILE* f = std::freopen(err.c_str(), "w", stderr);
      (void)f;
      std::vector<char*> argv{const_cast<char*>(TW_PROXY_BINARY)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(TW_PROXY_BINARY, argv.data());
      ::_exit(127);
    }
  }

  bool ready() {
    for (;;) {
      if (auto c = testsupport::RawConn::Dial(port)) return true;
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return false;
      }
      ::usleep(10'000);
    }
  }

  struct answer {
    int status = 0;
    std::string body;  // gunzipped when it came gzipped
  };
  // One request as the NuGet client sends it.
  answer fetch(const std::string& url) {
    tarnwick::net::Client client;
    auto req = tarnwick::net::NewClientRequest(tarnwick::base::Context(), "GET", url);
    req.Header.Set("User-Agent", kUserAgent);
    req.Header.Set("X-NuGet-Session-Id", "3f0c8a3e-6d7f-4c1a-9c55-0d1d2b0c4e11");
    req.Header.Set("Accept-Encoding", "gzip, deflate");
    auto resp = client.Do(req);
    EXPECT_TRUE(resp) << url << ": " << resp.error().Message();
    if (!resp) return {};
    answer a{resp->StatusCode, ""};
    auto body = tarnwick::base::ReadAll(*resp->Body);
    (void)resp->Body->Close();
    a.body = body ? *body : "";
    if (resp->Header.Get("Content-Encoding") == "gzip") {
      auto plain = tarnwick::handler::gunzipBytes(a.body, 1 << 30);
      EXPECT_TRUE(plain) << url;
      a.body = plain ? *plain : "";
    }
    return a;
  }
  bj::object fetchJSON(const std::string& url) {
    answer a = fetch(url);
    EXPECT_EQ(a.status, 200) << url << ": " << a.body;
    auto v = bj::parse(a.body);
    return v.is_object() ? v.as_object() : bj::object();
  }

  std::string proxyURL() const { return fmt::format("http://127.0.0.1:{}/nuget", port); }
  std::string resource(const bj::object& index, std::string_view type) {
    for (const auto& r : index.at("resources").as_array()) {
      if (r.at("@type").as_string() == type) return std::string(r.at("@id").as_string());
    }
    ADD_FAILURE() << "no resource " << type;
    return "";
  }

  // dotnet restore of Tw.Greeter 1.0.0: the service index, then for each
  // package the flat container's version list and the lowest version that
  // satisfies the range, then its .nupkg; dependencies come from the
  // package's manifest (here: Tw.Greeter needs Tw.Colors >= 1.0.0).
  void restore() {
    bj::object index = fetchJSON(proxyURL() + "/v3/index.json");
    const std::string flat = resource(index, "PackageBaseAddress/3.0.0");
    ASSERT_EQ(flat, proxyURL() + "/v3-flatcontainer/");
    const std::pair<std::string, std::string> wanted[] = {{"tw.greeter", "1.0.0"}, {"tw.colors", "1.0.0"}};
    for (size_t i = 0; i < 2; ++i) {
      const auto& [id, min] = wanted[i];
      bj::object versions = fetchJSON(flat + id + "/index.json");
      std::string chosen;
      for (const auto& v : versions.at("versions").as_array()) {
        if (v.as_string() == min) chosen = min;
      }
      ASSERT_EQ(chosen, min) << bj::serialize(versions);
      answer pkg = fetch(flat + id + "/" + chosen + "/" + id + "." + chosen + ".nupkg");
      EXPECT_EQ(pkg.status, 200) << id;
      EXPECT_EQ(pkg.body, nupkgs[i]) << id;
    }
  }

  // dotnet add package Tw.Many: the registration index (gzip from the feed),
  // each page it links but does not inline, the newest version's leaf and
  // its package content.
  void addPackage() {
    bj::object index = fetchJSON(proxyURL() + "/v3/index.json");
    const std::string reg = resource(index, "RegistrationsBaseUrl/3.6.0");
    ASSERT_EQ(reg, proxyURL() + "/v3/registration5-gz-semver2/");
    bj::object regIndex = fetchJSON(reg + "tw.many/index.json");
    ASSERT_EQ(regIndex.at("count"), 3);
    std::string newest, content;
    for (const auto& page : regIndex.at("items").as_array()) {
      EXPECT_FALSE(page.as_object().contains("items"));
      const std::string pageURL(page.at("@id").as_string());
      ASSERT_TRUE(pageURL.starts_with(reg)) << pageURL;
      bj::object pageDoc = fetchJSON(pageURL);
      for (const auto& leaf : pageDoc.at("items").as_array()) {
        newest = std::string(leaf.at("catalogEntry").at("version").as_string());
        content = std::string(leaf.at("packageContent").as_string());
      }
    }
    ASSERT_EQ(newest, "1.0.149");
    bj::object leaf = fetchJSON(reg + "tw.many/1.0.149.json");
    EXPECT_EQ(leaf.at("published"), "2023-01-02T00:00:00Z");
    ASSERT_EQ(content, proxyURL() + "/v3-flatcontainer/tw.many/1.0.149/tw.many.1.0.149.nupkg");
    answer pkg = fetch(content);
    EXPECT_EQ(pkg.status, 200);
    EXPECT_EQ(pkg.body, nupkgs[2]);
  }

  TempDir dir;
  uint16_t port = freePort();
  pid_t pid = -1;
  std::optional<testsupport::NuGetFeed> feed;
  std::vector<std::string> nupkgs;
};

TEST_F(NuGetRestoreFlow, RestoresAndAddsOnlineThenWithTheFeedGone) {
  restore();
  addPackage();
  EXPECT_EQ(feed->Hits("/v3-flatcontainer/tw.greeter/1.0.0/tw.greeter.1.0.0.nupkg"), 1);
  // Every request the feed saw came from the proxy, none from the client.
  for (const auto& req : feed->Requests()) EXPECT_NE(req.header.Get("User-Agent"), kUserAgent) << req.target;

  // Unknown packages are the feed's 404s.
  EXPECT_EQ(fetch(proxyURL() + "/v3-flatcontainer/tw.absent/index.json").status, 404);
  EXPECT_EQ(fetch(proxyURL() + "/v3/registration5-gz-semver2/tw.absent/index.json").status, 404);

  const size_t asked = feed->Requests().size();
  feed.reset();
  restore();
  addPackage();
  EXPECT_GT(asked, 0u);
}

}  // namespace
