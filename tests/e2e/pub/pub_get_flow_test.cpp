// What `dart pub get` sends, replayed against the built proxy (as
// PUB_HOSTED_URL) in front of a loopback repository that answers as the
// public one does: package documents gzipped on request with ETags, archives
// redirected to a storage host. No Dart SDK installs on this machine, so the
// flow is scripted: each package document is read with the client's
// headers, the newest version that satisfies the constraint is chosen,
// dependencies come from its pubspec, and the archive is fetched from the
// URL the document names and checked against its archive_sha256, as the
// client does. The flow runs with the repository up, then again with it
// gone; under a pub cooldown the newest release of a dependency is withheld.
#include <gtest/gtest.h>

#include <optional>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/crypto.h"
#include "base/io.h"
#include "base/time.h"
#include "core/metadata/metadata.h"
#include "identity/vers/version.h"
#include "net/client.h"
#include "support/local_files.h"
#include "support/proxy_process.h"
#include "support/registry_files.h"
#include "support/temp_dir.h"
#include "support/upstream.h"

namespace {

namespace bj = boost::json;
namespace tw = tarnwick;
using tarnwick::testing::TempDir;
using testsupport::freePort;
using testsupport::slurp;

constexpr std::string_view kUserAgent = "Dart pub 3.2.0";

struct release {
  std::string version, published, deps;  // deps: pubspec "dependencies" members
};

class PubGetFlow : public ::testing::TestWithParam<bool> {
 protected:
  bool cooling() const { return GetParam(); }

  void SetUp() override {
    const std::string old = tw::base::FormatRFC3339(tw::base::Now() - tw::base::Hour * 24 * 30);
    const std::string recent = tw::base::FormatRFC3339(tw::base::Now() - tw::base::Hour);
    publish("tw_greeter", {{"1.0.0", old, R"("tw_colors":"^2.0.0")"}, {"2.0.0-dev.1", old, ""}});
    publish("tw_colors", {{"1.9.0", old, ""}, {"2.0.0", old, ""}, {"2.1.0", recent, ""}});
    repo.emplace();
    std::string store = storage.URL();
    repo->Route("GET", "/packages/*", [store](tw::net::ResponseWriter& w, tw::net::Request& r) {
      w.Header().Set("Location", store + r.RawPath);
      w.WriteHeader(302);
    });
    repo->Route("GET", "/*", docs.Handler());
    storage.Route("GET", "/*", archives.Handler());

    const std::string cfg = dir.Write(
        "proxy.yaml", fmt::format("listen: \"127.0.0.1:{0}\"\n"
                                  "base_url: \"http://127.0.0.1:{0}\"\n"
                                  "cache_metadata: true\n{2}"
                                  "upstream:\n  allow_loopback: true\n  pub: \"{1}\"\n",
                                  port, repo->URL(), cooling() ? "cooldown:\n  ecosystems:\n    pub: \"3d\"\n" : ""));
    ASSERT_TRUE(proxy.Start(TW_PROXY_BINARY, dir.path(), port, {"serve", "-config", cfg}))
        << slurp(dir.path() / "stderr");
  }

  void publish(const std::string& name, const std::vector<release>& releases) {
    std::string versions;
    for (const release& r : releases) {
      const std::string archive = "archive of " + name + " " + r.version;
      archives.Put("/packages/" + name + "/versions/" + r.version + ".tar.gz", archive, "application/octet-stream");
      sums[name + "@" + r.version] = tw::base::SHA256Hex(archive);
      if (!versions.empty()) versions += ",";
      versions += R"({"version":")" + r.version + R"(","pubspec":{"name":")" + name + R"(","version":")" + r.version +
                  R"(","environment":{"sdk":">=3.0.0 <4.0.0"},"dependencies":{)" + r.deps + R"(}},)" +
                  R"("archive_url":"https://pub.example/packages/)" + name + "/versions/" + r.version +
                  R"(.tar.gz","archive_sha256":")" + sums[name + "@" + r.version] + R"(","published":")" +
                  r.published + R"("})";
    }
    // "latest" is the newest stable release, as the repository computes it.
    docs.Put("/api/packages/" + name,
             R"({"name":")" + name + R"(","latest":{"version":")" + releases.back().version + R"("},"versions":[)" +
                 versions + "]}",
             "application/vnd.pub.v2+json");
  }

  struct answer {
    int status = 0;
    std::string body;
  };
  answer fetch(const std::string& url, std::string_view accept) {
    tw::net::Client client;
    auto req = tw::net::NewClientRequest(tw::base::Context(), "GET", url);
    req.Header.Set("User-Agent", kUserAgent);
    req.Header.Set("Accept", accept);
    req.Header.Set("Accept-Encoding", "gzip");
    req.Header.Set("X-Pub-OS", "linux");
    req.Header.Set("X-Pub-Command", "get");
    req.Header.Set("X-Pub-Session-ID", "8C2E4E7A-1C2B-4F36-9B5E-3C1D8A0E6F11");
    auto resp = client.Do(req);
    EXPECT_TRUE(resp) << url << ": " << resp.error().Message();
    if (!resp) return {};
    auto body = tw::base::ReadAll(*resp->Body);
    (void)resp->Body->Close();
    answer a{resp->StatusCode, body ? *body : ""};
    if (resp->Header.Get("Content-Encoding") == "gzip") {
      auto plain = tw::handler::gunzipBytes(a.body, 1 << 30);
      EXPECT_TRUE(plain) << url;
      a.body = plain ? *plain : "";
    }
    return a;
  }

  // The newest version of name that is not a pre-release and has the
  // constraint's major version (the caret constraints used here), with its
  // version object.
  bj::object resolve(const std::string& name, int major) {
    answer a = fetch(fmt::format("http://127.0.0.1:{}/pub/api/packages/{}", port, name),
                     "application/vnd.pub.v2+json");
    EXPECT_EQ(a.status, 200) << name << ": " << a.body;
    bj::value doc = bj::parse(a.body);
    bj::object best;
    std::string bestVersion;
    for (const auto& v : doc.at("versions").as_array()) {
      const std::string version(v.at("version").as_string());
      if (version.find('-') != std::string::npos || !version.starts_with(std::to_string(major) + ".")) continue;
      if (bestVersion.empty() || tw::vers::CompareWithScheme(version, bestVersion, "pub") > 0) {
        bestVersion = version;
        best = v.as_object();
      }
    }
    EXPECT_FALSE(best.empty()) << a.body;
    return best;
  }

  // pub get of an app depending on tw_greeter ^1.0.0; the versions chosen.
  std::map<std::string, std::string> pubGet() {
    std::map<std::string, std::string> chosen;
    std::vector<std::pair<std::string, int>> todo{{"tw_greeter", 1}};
    while (!todo.empty()) {
      auto [name, major] = todo.back();
      todo.pop_back();
      bj::object v = resolve(name, major);
      if (v.empty()) return chosen;
      const std::string version(v.at("version").as_string());
      chosen[name] = version;
      for (const auto& [dep, constraint] : v.at("pubspec").at("dependencies").as_object()) {
        todo.emplace_back(std::string(dep), std::string(constraint.as_string())[1] - '0');
      }
      const std::string url(v.at("archive_url").as_string());
      EXPECT_EQ(url, fmt::format("http://127.0.0.1:{}/pub/packages/{}/versions/{}.tar.gz", port, name, version));
      answer archive = fetch(url, "*/*");
      EXPECT_EQ(archive.status, 200) << url;
      EXPECT_EQ(tw::base::SHA256Hex(archive.body), std::string(v.at("archive_sha256").as_string())) << url;
    }
    return chosen;
  }

  TempDir dir;
  uint16_t port = freePort();
  testsupport::RegistryFiles docs, archives;
  testsupport::Upstream storage;
  std::optional<testsupport::Upstream> repo;
  std::map<std::string, std::string> sums;
  testsupport::ProxyProcess proxy;
};

TEST_P(PubGetFlow, GetsThroughTheProxyAndAgainWithTheRepositoryGone) {
  const std::map<std::string, std::string> want{{"tw_colors", cooling() ? "2.0.0" : "2.1.0"},
                                                {"tw_greeter", "1.0.0"}};
  EXPECT_EQ(pubGet(), want);
  // Every request upstream came from the proxy, with the Accept the core sends.
  for (const auto& req : repo->Requests()) EXPECT_NE(req.header.Get("User-Agent"), kUserAgent) << req.target;

  repo.reset();  // the repository goes away
  EXPECT_EQ(pubGet(), want);
  // A package the proxy never saw is a clean failure, not a hang.
  EXPECT_EQ(fetch(fmt::format("http://127.0.0.1:{}/pub/api/packages/unknown", port), "application/json").status, 502);
}

INSTANTIATE_TEST_SUITE_P(, PubGetFlow, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "UnderPubCooldown" : "WithoutCooldown"; });

}  // namespace
