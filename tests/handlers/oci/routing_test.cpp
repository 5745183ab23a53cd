// Choosing the upstream of a container request, over the routes a
// configuration can give: the default registry, named upstreams, mirrored
// hosts, registered and blocked prefixes.
#include <gtest/gtest.h>

#include <mutex>

#include "core/proxy.h"
#include "handlers/oci/handler.h"
#include "identity/purl/purl.h"

namespace tarnwick::handler {
namespace {

class logLines {
 public:
  base::Logger logger() {
    return base::Logger(base::NewTextHandler([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    }));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  size_t count(std::string_view part) const {
    size_t n = 0;
    for (const auto& l : lines()) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

net::Request requestWithQuery(std::string query) {
  net::Request r;
  r.Method = "GET";
  r.RawQuery = std::move(query);
  return r;
}

class RoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy_ = NewProxy(nullptr, nullptr, nullptr, nullptr, logs_.logger());
    named_ = {{"ghcr", "https://GHCR.io/"},
              {"quay", "https://quay.io"},
              {"local", "http://127.0.0.1:5000"},
              {"v6", "http://[::1]:5001"},
              {"v6plain", "http://[fd00::2]"},
              {"pathy", "https://mirror.example/registry"},
              {"twin", "https://quay.io"}};
    handler_ = NewContainerHandlerWithRegistry(proxy_, "http://proxy.test/", "", &named_);
    handler_->SetMirroredRegistries({{"local", {"mirror.gcr.io", "bad/host/path"}}, {"nosuch", {"x.io"}}});
    handler_->RegisterRegistry("/homebrew/core/", "https://ghcr.io/");
    handler_->BlockRegistry("homebrew");
  }

  std::optional<containerRoute> route(std::string query, std::string_view name) {
    return handler_->registryForRequest(requestWithQuery(std::move(query)), name);
  }

  logLines logs_;
  std::shared_ptr<Proxy> proxy_;
  std::map<std::string, std::string> named_;
  std::shared_ptr<ContainerHandler> handler_;
};

TEST_F(RoutingTest, RegistryForRequest) {
  const std::string hub(kDockerHubRegistry);
  const std::string ns259 = "ns=" + std::string(255, 'a') + ".com";  // 259 bytes
  const std::string ns260 = "ns=" + std::string(256, 'a') + ".com";
  struct Case {
    std::string query;
    std::string name;
    std::optional<containerRoute> want;
  };
  const std::vector<Case> cases = {
      // ns absent, empty, given twice
      {"", "library/alpine", containerRoute{hub, "library/alpine", "library/alpine"}},
      {"ns=", "library/alpine", containerRoute{hub, "library/alpine", "library/alpine"}},
      {"ns=ghcr.io&ns=ghcr.io", "library/alpine", std::nullopt},
      {"ns=&ns=", "library/alpine", std::nullopt},
      // length bound: 259 bytes are looked up (and not found), 260 never
      {ns259, "a", std::nullopt},
      {ns260, "a", std::nullopt},
      // a named host in any case, with and without the default port
      {"ns=ghcr.io", "team/app", containerRoute{"https://GHCR.io", "team/app", "upstream/ghcr/team/app"}},
      {"ns=GHCR.IO:443", "team/app", containerRoute{"https://GHCR.io", "team/app", "upstream/ghcr/team/app"}},
      {"ns=ghcr.io:8443", "team/app", std::nullopt},
      {"ns=127.0.0.1:5000", "x", containerRoute{"http://127.0.0.1:5000", "x", "upstream/local/x"}},
      {"ns=127.0.0.1", "x", std::nullopt},
      // IPv6 literals
      {"ns=[::1]:5001", "x", containerRoute{"http://[::1]:5001", "x", "upstream/v6/x"}},
      {"ns=::1", "x", std::nullopt},
      {"ns=fd00::2", "x", containerRoute{"http://[fd00::2]", "x", "upstream/v6plain/x"}},
      {"ns=[fd00::2]", "x", containerRoute{"http://[fd00::2]", "x", "upstream/v6plain/x"}},
      {"ns=[FD00::2]:80", "x", containerRoute{"http://[fd00::2]", "x", "upstream/v6plain/x"}},
      // Docker Hub aliases and the default host ignore registered prefixes
      {"ns=docker.io", "homebrew/core/wget", containerRoute{hub, "homebrew/core/wget", "homebrew/core/wget"}},
      {"ns=registry-1.docker.io:443", "library/alpine", containerRoute{hub, "library/alpine", "library/alpine"}},
      // a mirror host routes unprefixed ns requests to its upstream
      {"ns=mirror.gcr.io", "library/alpine",
       containerRoute{"http://127.0.0.1:5000", "library/alpine", "upstream/local/library/alpine"}},
      // a host two upstreams share stays with the one whose name sorts first
      {"ns=quay.io", "x", containerRoute{"https://quay.io", "x", "upstream/quay/x"}},
      // a URL with a path is not reachable through ns
      {"ns=mirror.example", "x", std::nullopt},
      // "upstream/<n>/..." without ns, and with an ns that names n's host,
      // a Docker Hub alias or one of n's mirrors
      {"", "upstream/ghcr/team/app", containerRoute{"https://GHCR.io", "team/app", "upstream/ghcr/team/app"}},
      {"", "upstream/pathy/x", containerRoute{"https://mirror.example/registry", "x", "upstream/pathy/x"}},
      {"ns=ghcr.io", "upstream/ghcr/app", containerRoute{"https://GHCR.io", "app", "upstream/ghcr/app"}},
      {"ns=docker.io", "upstream/ghcr/app", containerRoute{"https://GHCR.io", "app", "upstream/ghcr/app"}},
      {"ns=mirror.gcr.io", "upstream/local/app", containerRoute{"http://127.0.0.1:5000", "app", "upstream/local/app"}},
      {"ns=quay.io", "upstream/ghcr/app", std::nullopt},
      {"", "upstream/ghcr", std::nullopt},
      {"", "upstream/ghcr/", std::nullopt},
      {"", "upstream/nosuch/app", std::nullopt},
      {"", "upstream", containerRoute{hub, "upstream", "upstream"}},
      // registered prefixes: the longest wins, a blocked one refuses
      {"", "homebrew/core/wget", containerRoute{"https://ghcr.io", "homebrew/core/wget", "homebrew/core/wget"}},
      {"", "homebrew/cask/x", std::nullopt},
      {"", "homebrew", std::nullopt},
      {"", "homebrewery/x", containerRoute{hub, "homebrewery/x", "homebrewery/x"}},
  };
  for (const Case& c : cases) {
    auto got = route(c.query, c.name);
    SCOPED_TRACE(c.query.substr(0, 40) + " " + c.name);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->registryURL, c.want->registryURL);
    EXPECT_EQ(got->upstreamName, c.want->upstreamName);
    EXPECT_EQ(got->cacheName, c.want->cacheName);
  }
}

TEST_F(RoutingTest, ConfigurationProblemsWarnOnceEach) {
  EXPECT_EQ(logs_.count("OCI upstream is not reachable through the ns query parameter"), 1u);
  EXPECT_EQ(logs_.count("OCI upstream shares a registry host with another route"), 1u);
  EXPECT_EQ(logs_.count("hosts=\"quay.io=quay, quay.io:443=quay\""), 1u);
  EXPECT_EQ(logs_.count("OCI mirror entry has no upstream of that name"), 1u);
  EXPECT_EQ(logs_.count("OCI mirror host is not a registry host"), 1u);
}

TEST_F(RoutingTest, WarningsMaskPasswords) {
  logLines logs;
  auto proxy = NewProxy(nullptr, nullptr, nullptr, nullptr, logs.logger());
  std::map<std::string, std::string> named = {{"private", "https://bot:s3cret@registry.example/team"}};
  NewContainerHandlerWithRegistry(proxy, "http://proxy.test", "https://user:hunter2@default.example/v2", &named);
  ASSERT_EQ(logs.lines().size(), 2u);
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    EXPECT_NE(line.find("xxxxx"), std::string::npos) << line;
  }
  EXPECT_EQ(redactedURL("http://a b.example/\x7f"), "<invalid url>");
}

TEST_F(RoutingTest, RefusalsAreLoggedOncePerPairThenSummarised) {
  const size_t before = logs_.lines().size();
  EXPECT_FALSE(route("ns=evil.example", "upstream/ghcr/app"));
  EXPECT_FALSE(route("ns=EVIL.example", "upstream/ghcr/other"));  // same pair
  EXPECT_EQ(logs_.count("refusing ns on OCI upstream prefix"), 1u);
  EXPECT_EQ(logs_.count("ns=evil.example"), 1u);
  for (size_t i = 1; i < kMaxLoggedNamespaceRefusals; ++i) {
    route("ns=h" + std::to_string(i) + ".example", "upstream/ghcr/app");
  }
  EXPECT_EQ(logs_.count("refusing ns on OCI upstream prefix"), kMaxLoggedNamespaceRefusals);
  EXPECT_EQ(logs_.count("too many different ns values"), 0u);
  route("ns=one-more.example", "upstream/ghcr/app");
  route("ns=and-another.example", "upstream/quay/app");
  EXPECT_EQ(logs_.count("too many different ns values"), 1u);
  EXPECT_EQ(logs_.count("limit=1024"), 1u);
  EXPECT_EQ(logs_.lines().size(), before + kMaxLoggedNamespaceRefusals + 1);
}

TEST(OCIRetentionKey, RepositoryNames) {
  struct Case {
    std::string ns, name;
    std::optional<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {"library", "alpine", "pkg:oci/library%2Falpine"},
           {"", "alpine", "pkg:oci/alpine"},
           {"upstream/ghcr/team", "app", "pkg:oci/upstream%2Fghcr%2Fteam%2Fapp"},
           {"upstream", "ghcr", std::nullopt},
           {"", "upstream", std::nullopt},
           {"library//x", "alpine", std::nullopt},
           {"", "alpine:3.19", std::nullopt},
           {"", "alpine@sha256", std::nullopt},
       }) {
    purl::PURL p;
    p.Type = "oci";
    p.Namespace = c.ns;
    p.Name = c.name;
    EXPECT_EQ(ociRetentionKey(p), c.want) << c.ns << "/" << c.name;
  }
}

}  // namespace
}  // namespace tarnwick::handler
