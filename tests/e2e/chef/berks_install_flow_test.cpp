// What `berks install` sends with the proxy as its Supermarket source,
// replayed against the built proxy in front of a loopback cookbook site
// that answers as the public one does (ETags, gzip on request, downloads
// redirected to a storage host). Neither Berkshelf nor Chef installs from
// Debian 12, so the flow is scripted: the universe is read, each cookbook's
// newest version that satisfies its constraint is chosen, dependencies come
// from the universe, and each cookbook is fetched as the client's
// Supermarket reader does it: the version document at the universe's
// location path (versions written with "_" for "."), then the file it names.
// The flow runs with the site up, then again with it gone.
#include <gtest/gtest.h>

#include <optional>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/io.h"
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

// The client's User-Agent on every request the flow makes; the test later checks that the cookbook
// site never receives this exact value from the proxy.
constexpr std::string_view kUserAgent = "Berkshelf/8.0.7 (ruby 3.1.2)";

// A fixture that starts a loopback cookbook site, a separate storage host for tarballs, and the
// proxy pointed at the site. `install()` can run more than once against the same proxy.
class BerksInstallFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // tw_app 1.0.0 needs tw_base ~> 1.1; tw_base has 1.0.0, 1.1.0, 1.2.0 and 2.0.0.
    site.emplace();
    // The universe JSON is built by hand. Each `cookbook` call appends one `"name":{versions}`
    // member, and the outer brace is closed at the end of `SetUp`.
    std::string universe = "{";
    auto cookbook = [&](const std::string& name, const std::vector<std::pair<std::string, std::string>>& versions) {
      // The size is still 1 until the first cookbook is written, so a comma goes in only before
      // the second and later cookbooks.
      if (universe.size() > 1) universe += ",";
      universe += "\"" + name + "\":{";
      for (size_t i = 0; i < versions.size(); ++i) {
        const auto& [v, deps] = versions[i];
        if (i) universe += ",";
        const std::string link = site->URL() + "/api/v1/cookbooks/" + name + "/versions/" + v;
        // The `location_path` and `download_url` fields name the site itself, and `install()`
        // expects the proxy to rewrite them to its own /chef base.
        universe += "\"" + v + R"(":{"location_type":"opscode","location_path":")" + site->URL() +
                    R"(/api/v1","download_url":")" + link + R"(/download","dependencies":{)" + deps + "}}";
        // The site stores the version document under the dotted version, while the flow asks the
        // proxy for the underscored form (for example 1_2_0).
        files.Put("/api/v1/cookbooks/" + name + "/versions/" + v,
                  R"({"cookbook":")" + site->URL() + "/api/v1/cookbooks/" + name + R"(","version":")" + v +
                      R"(","file":")" + link + R"(/download","license":"Apache-2.0","tarball_file_size":20})",
                  "application/json");
        tarballs.Put("/" + name + "-" + v + ".tgz", "tarball of " + name + " " + v, "application/x-gzip");
        // The storage URL, name and version are captured by value because the route handler runs
        // long after this lambda call has returned.
        std::string store = storage.URL();
        // Each download answers 302 to the storage host, so the tarball is reached only by
        // following a redirect.
        site->Route("GET", "/api/v1/cookbooks/" + name + "/versions/" + v + "/download",
                    [store, name, v](tw::net::ResponseWriter& w, tw::net::Request&) {
                      w.Header().Set("Location", store + "/" + name + "-" + v + ".tgz");
                      w.WriteHeader(302);
                    });
      }
      universe += "}";
    };
    // tw_base's `~> 1.1` constraint should resolve to 1.2.0, since 2.0.0 has a different major
    // version and 1.0.0 is below 1.1.
    cookbook("tw_app", {{"1.0.0", R"("tw_base":"~> 1.1")"}});
    cookbook("tw_base", {{"1.0.0", ""}, {"1.1.0", ""}, {"1.2.0", ""}, {"2.0.0", ""}});
    files.Put("/universe", universe + "}", "application/json");
    // Everything not routed explicitly, including /universe and the version documents, is served
    // from `files`.
    site->Route("GET", "/*", files.Handler());
    storage.Route("GET", "/*", tarballs.Handler());

    const std::string cfg = dir.Write(
        "proxy.yaml", fmt::format("listen: \"127.0.0.1:{0}\"\n"
                                  "base_url: \"http://127.0.0.1:{0}\"\n"
                                  "cache_metadata: true\n"
                                  "upstream:\n  allow_loopback: true\n  chef: \"{1}\"\n",
                                  port, site->URL()));
    ASSERT_TRUE(proxy.Start(TW_PROXY_BINARY, dir.path(), port, {"serve", "-config", cfg}))
        << slurp(dir.path() / "stderr");
  }

  struct answer {
    int status = 0;
    std::string body;
  };
  // A failed request yields status 0 with an empty body after recording a test failure. A gzip
  // body is inflated up to 1 GiB, because the Accept-Encoding header invites gzip.
  answer fetch(const std::string& url) {
    tw::net::Client client;
    client.CheckRedirect = [](const tw::net::ClientRequest&, const std::vector<tw::net::ClientRequest>& via) {
      // `via` holds the hops taken so far, so the tenth redirect fails the request.
      return via.size() < 10 ? tw::base::Ok() : tw::base::Status(tw::base::Fail("too many redirects"));
    };
    auto req = tw::net::NewClientRequest(tw::base::Context(), "GET", url);
    req.Header.Set("User-Agent", kUserAgent);
    req.Header.Set("Accept", "application/json");
    req.Header.Set("Accept-Encoding", "gzip;q=1.0,deflate;q=0.6,identity;q=0.3");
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

  // berks install of a Berksfile naming tw_app; the versions fetched.
  std::map<std::string, std::string> install() {
    // All requests go to the proxy's chef path, never to the site directly.
    const std::string base = fmt::format("http://127.0.0.1:{}/chef", port);
    answer u = fetch(base + "/universe");
    EXPECT_EQ(u.status, 200) << u.body;
    bj::object universe = bj::parse(u.body).as_object();
    std::map<std::string, std::string> chosen;
    // A stack of (cookbook, constraint) pairs, seeded with tw_app unconstrained. Each dependency
    // found is pushed and resolved in turn.
    std::vector<std::pair<std::string, std::string>> todo{{"tw_app", ">= 0.0.0"}};
    while (!todo.empty()) {
      auto [name, constraint] = todo.back();
      todo.pop_back();
      // "~> 1.1" admits 1.x from 1.1 on; ">= 0.0.0" anything.
      const bool pessimistic = constraint.starts_with("~> ");
      std::string best;
      for (const auto& [v, entry] : universe.at(name).as_object()) {
        const std::string version(v);
        // For `~> 1.1`, the prefix is the two characters "1." and the floor is "1.1". Tracing
        // tw_base: 1.0.0 falls below the floor, 2.0.0 fails the prefix, and 1.2.0 beats 1.1.0.
        if (pessimistic && (!version.starts_with(constraint.substr(3, 2)) ||
                            tw::vers::CompareWithScheme(version, constraint.substr(3), "semver") < 0)) {
          continue;
        }
        if (best.empty() || tw::vers::CompareWithScheme(version, best, "semver") > 0) best = version;
      }
      // `at()` throws if nothing was admitted, because `best` would still be empty.
      const bj::object& entry = universe.at(name).at(best).as_object();
      EXPECT_EQ(entry.at("location_path").as_string(), base + "/api/v1");
      EXPECT_EQ(entry.at("download_url").as_string(), base + "/api/v1/cookbooks/" + name + "/versions/" + best + "/download");
      for (const auto& [dep, c] : entry.at("dependencies").as_object()) {
        todo.emplace_back(std::string(dep), std::string(c.as_string()));
      }
      std::string underscored = best;
      // The proxy is asked for 1.2.0 as 1_2_0, the way the client's Supermarket reader writes
      // versions.
      std::replace(underscored.begin(), underscored.end(), '.', '_');
      answer doc = fetch(std::string(entry.at("location_path").as_string()) + "/cookbooks/" + name + "/versions/" +
                         underscored);
      EXPECT_EQ(doc.status, 200) << doc.body;
      bj::object version = bj::parse(doc.body).as_object();
      // The `file` link leads to the download route, whose 302 `fetch` follows to the tarball.
      answer tarball = fetch(std::string(version.at("file").as_string()));
      EXPECT_EQ(tarball.status, 200);
      // Each tarball's content names its cookbook and version, which proves the right archive
      // arrived.
      EXPECT_EQ(tarball.body, "tarball of " + name + " " + best);
      chosen[name] = best;
    }
    return chosen;
  }

  TempDir dir;
  uint16_t port = freePort();
  testsupport::RegistryFiles files, tarballs;
  testsupport::Upstream storage;
  // The site is optional so the test can take it down; the storage host stays up.
  std::optional<testsupport::Upstream> site;
  testsupport::ProxyProcess proxy;
};

TEST_F(BerksInstallFlow, InstallsThroughTheProxyAndAgainWithTheSiteGone) {
  const std::map<std::string, std::string> want{{"tw_app", "1.0.0"}, {"tw_base", "1.2.0"}};
  EXPECT_EQ(install(), want);
  // Only the site's requests are checked, showing the proxy did not pass the client's User-Agent
  // upstream.
  for (const auto& req : site->Requests()) EXPECT_NE(req.header.Get("User-Agent"), kUserAgent) << req.target;
  site.reset();
  // With the site gone, the second install must be answered from what the proxy cached during the
  // first run.
  EXPECT_EQ(install(), want);
}

}  // namespace
