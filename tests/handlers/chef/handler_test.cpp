// The Chef handler over a real database, file storage and a loopback
// cookbook site that answers as the public Supermarket does (ETags, gzip
// on request, downloads redirected to a storage host). The requests are
// the ones Berkshelf sends: the universe, then the download links it
// names; a Policyfile's cookbook and version documents besides.
#include "handlers/chef/handler.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/url.h"
#include "core/metadata/metadata_fixture.h"
#include "core/proxy.h"
#include "identity/purl/ecosystem.h"
#include "support/registry_files.h"

namespace tarnwick::handler {
namespace {

namespace bj = boost::json;
using testing::Recorder;

// Tests run the Chef handler's routes against two loopback hosts, a cookbook site (`up_`) and a
// storage host (`cdn_`). The site's one download route redirects to the storage host, and every
// other path is served from `files_`. Each test first puts documents or tarballs into the file
// sets, sends requests through `routes_`, and then counts the requests the hosts recorded to show
// which answers came from cache. The tests cover links rewritten to point at the proxy, tarballs
// cached apart for each upstream, names and versions refused with 400 before any fetch, and a
// cached copy served as stale when the site fails.
class ChefHandlerTest : public testing::MetadataTest {
 protected:
  void SetUp() override {
    MetadataTest::SetUp();
    // The site's download route answers 302 with a Location on `cdn_`, so the tarball tests only
    // see bytes if the fixture follows that redirect.
    followRedirects();
    // Gives the metadata rewrite cache 1<<20 = 1,048,576 of room, so a second `/universe` is
    // answered from the stored rewrite and the upstream is hit once.
    proxy_->SetMetadataRewriteCacheSize(1 << 20);
    site(up_, files_, cdn_, tarballs_);
    // Both base URLs end in "/"; the second handler in TarballsAreCachedPerUpstream is built
    // without one, to show the links come out the same either way.
    handler_ = NewChefHandler(proxy_, "http://proxy.test/", up_.URL() + "/");
    routes_ = handler_->Routes();
  }

  // A cookbook site whose downloads redirect to a storage host.
  static void site(testsupport::Upstream& up, testsupport::RegistryFiles& files, testsupport::Upstream& cdn,
                   testsupport::RegistryFiles& tarballs) {
    // Copied by value into the lambda, so the route keeps the storage URL as a string and holds no
    // reference to `cdn`.
    std::string cdnURL = cdn.URL();
    // Only nginx 1.2.3 redirects, and the redirect target is a tarball on the storage host, not on
    // the site itself.
    up.Route("GET", "/api/v1/cookbooks/nginx/versions/1.2.3/download",
             [cdnURL](net::ResponseWriter& w, net::Request&) {
               w.Header().Set("Location", cdnURL + "/nginx-1.2.3.tgz");
               w.WriteHeader(302);
             });
    // Every other GET comes from `files`, so a test makes a document exist by putting it there; a
    // path never put gives the 404 expected for "nothing here".
    up.Route("GET", "/*", files.Handler());
    cdn.Route("GET", "/*", tarballs.Handler());
  }

  Recorder send(const net::Handler& routes, std::string path) {
    // `serveEscaped` takes the path still percent-escaped, which is how the name tests send "%20",
    // "%0d%0a" and "%2F".
    return testing::serveEscaped(routes, std::move(path));
  }
  Recorder send(std::string path) { return send(routes_, std::move(path)); }

  // `files_` backs the cookbook site and `tarballs_` backs the storage host; `up_` comes from the
  // fixture base.
  testsupport::RegistryFiles files_, tarballs_;
  testsupport::Upstream cdn_;
  // Kept as well as its routes, so tests can call `rewriteUniverse` and `upstreamKey` directly.
  std::shared_ptr<ChefHandler> handler_;
  net::Handler routes_;
};

TEST_P(ChefHandlerTest, UniverseLinksPointHere) {
  // "1.0": null must pass through unchanged. apt has no `download_url` or `location_path`, so both
  // are added for it, and the existing supermarket links of nginx 1.2.3 are replaced.
  files_.Put("/universe", R"({
    "nginx": {
      "1.2.3": {"location_type": "opscode", "location_path": "https://supermarket.example/api/v1",
                "download_url": "https://supermarket.example/api/v1/cookbooks/nginx/versions/1.2.3/download",
                "dependencies": {"ohai": ">= 0.0.0",  "z": "1.0", "a": "~> 2.0"}},
      "1.0": null
    },
    "apt": {"7.0.0": {"dependencies": {}, "weight": 1.0, "size": 1e3}}
  })", "application/json");
  Recorder w = send("/universe");
  ASSERT_EQ(w.code, 200) << w.body;
  EXPECT_EQ(w.hdr.Get("Content-Type"), "application/json");
  // The handler's links are the proxy base plus "chef/api/v1", so the cookbook API is mounted
  // under /chef.
  const std::string api = "http://proxy.test/chef/api/v1";
  // Entry keys come out sorted (apt before nginx, "1.0" before "1.2.3", `dependencies` before
  // `download_url`). The dependency map keeps its written order ohai, z, a, and the numbers 1.0
  // and 1e3 keep their text.
  EXPECT_EQ(w.body,
            R"({"apt":{"7.0.0":{"dependencies":{},"download_url":")" + api +
                R"(/cookbooks/apt/versions/7.0.0/download","location_path":")" + api +
                R"(","size":1e3,"weight":1.0}},"nginx":{"1.0":null,"1.2.3":{"dependencies":{"ohai":">= 0.0.0","z":"1.0","a":"~> 2.0"},"download_url":")" +
                api + R"(/cookbooks/nginx/versions/1.2.3/download","location_path":")" + api +
                R"(","location_type":"opscode"}}})");
  // Keys go out as written, also where white space around a member makes
  // it re-encoded; a name or version key that is no plain path segment is
  // escaped in its link.
  auto odd = handler_->rewriteUniverse(R"({"x y":{"1 0":{"z\u0061" : [ 1 ],"b\u0061":1}}})");
  ASSERT_TRUE(odd) << odd.error().Message();
  // "[ 1 ]" is re-encoded as "[1]", the escaped keys stay as written, and the name "x y" and
  // version "1 0" become "x%20y" and "1%200" in the link.
  EXPECT_EQ(*odd, R"({"x y":{"1 0":{"b\u0061":1,"download_url":")" + api +
                      R"(/cookbooks/x%20y/versions/1%200/download","location_path":")" + api + R"(","z\u0061":[1]}}})");

  // Cached, and answered from the rewrite with its validators.
  EXPECT_EQ(send("/universe").body, w.body);
  // Revalidating with the first response's ETag must give 304 straight from the stored rewrite.
  Recorder again = testing::serveEscaped(routes_, "/universe", {{"If-None-Match", w.hdr.Get("ETag")}});
  EXPECT_EQ(again.code, 304);
  int hits = 0;
  // Three requests to `/universe` (first, cached, 304) and only one of them reached the site.
  for (const auto& req : up_.Requests()) hits += req.target == "/universe";
  EXPECT_EQ(hits, 1);
}

TEST_P(ChefHandlerTest, CookbookAndVersionDocuments) {
  // `latest_version` has underscores and a trailing "/", so it becomes the dotted "1.0.0" link.
  // Among the versions only the 1.2.3 URL is rewritten; the number 7, the "latest" URL and the
  // non-URL string are left as they were.
  files_.Put("/api/v1/cookbooks/nginx", R"({"name": "nginx", "average_rating": null, "metrics": {"downloads": {"total": 1.0e2}},
    "latest_version": "https://supermarket.example/api/v1/cookbooks/nginx/versions/1_0_0/",
    "versions": ["https://supermarket.example/api/v1/cookbooks/nginx/versions/1.2.3", 7,
                 "https://supermarket.example/api/v1/cookbooks/nginx/versions/latest", "not a url \u00e9"]})",
             "application/json");
  Recorder w = send("/api/v1/cookbooks/nginx");
  ASSERT_EQ(w.code, 200) << w.body;
  const std::string api = "http://proxy.test/chef/api/v1/cookbooks/nginx/versions/";
  // Keys come out sorted and 1.0e2 keeps its text.
  EXPECT_EQ(w.body, R"({"average_rating":null,"latest_version":")" + api +
                        R"(1.0.0","metrics":{"downloads":{"total":1.0e2}},"name":"nginx","versions":[")" + api +
                        R"(1.2.3",7,"https://supermarket.example/api/v1/cookbooks/nginx/versions/latest","not a url \u00e9"]})");

  // 1_2_3 and 1.2.3 are one document, fetched once by its dotted name.
  files_.Put("/api/v1/cookbooks/nginx/versions/1.2.3",
             R"({"version": "1.2.3", "cookbook": "https://supermarket.example/api/v1/cookbooks/nginx",
                 "file": "https://supermarket.example/api/v1/cookbooks/nginx/versions/1.2.3/download",
                 "tarball_file_size": 12345, "license": "Apache-2.0"})",
             "application/json");
  // Both `cookbook` and `file` move to the proxy; `file` becomes the proxy's dotted download link.
  Recorder dotted = send("/api/v1/cookbooks/nginx/versions/1.2.3");
  ASSERT_EQ(dotted.code, 200) << dotted.body;
  EXPECT_EQ(dotted.body, R"({"cookbook":"http://proxy.test/chef/api/v1/cookbooks/nginx","file":")" + api +
                             R"(1.2.3/download","license":"Apache-2.0","tarball_file_size":12345,"version":"1.2.3"})");
  // The underscore form maps to the same dotted document.
  EXPECT_EQ(send("/api/v1/cookbooks/nginx/versions/1_2_3").body, dotted.body);
  int hits = 0;
  // A prefix match counts both forms, so one hit means the underscore request was served from the
  // cached dotted document and nothing was asked for "1_2_3".
  for (const auto& req : up_.Requests()) hits += req.target.starts_with("/api/v1/cookbooks/nginx/versions/1");
  EXPECT_EQ(hits, 1);
}

TEST_P(ChefHandlerTest, TarballsAreCachedPerUpstream) {
  tarballs_.Put("/nginx-1.2.3.tgz", "cookbook bytes", "application/octet-stream");
  // The underscore form of the download goes to the site's 302 and then to the storage host for
  // the bytes.
  Recorder w = send("/api/v1/cookbooks/nginx/versions/1_2_3/download");
  ASSERT_EQ(w.code, 200) << w.body;
  EXPECT_EQ(w.body, "cookbook bytes");
  // The dotted form reuses the tarball the underscore form cached, which is why the storage host
  // is hit once.
  EXPECT_EQ(send("/api/v1/cookbooks/nginx/versions/1.2.3/download").body, "cookbook bytes");
  int hits = 0;
  for (const auto& req : cdn_.Requests()) hits += req.target == "/nginx-1.2.3.tgz";
  EXPECT_EQ(hits, 1);
  // The stored file name puts `upstreamKey()` between the version and ".tgz", so the same cookbook
  // from two sites gets two records under one chef/nginx/1.2.3 package URL.
  const std::string file = "nginx-1.2.3-" + handler_->upstreamKey() + ".tgz";
  auto rec = db_->GetArtifact(purl::MakePURLString("chef", "nginx", "1.2.3"), file);
  // `rec` is the lookup's success and `*rec` whether a record was found; both must hold.
  ASSERT_TRUE(rec && *rec) << file;

  // A second site on the same proxy shares neither tarballs nor documents.
  testsupport::Upstream up2, cdn2;
  testsupport::RegistryFiles files2, tarballs2;
  // A second, independent pair of hosts with its own redirect to `cdn2`.
  site(up2, files2, cdn2, tarballs2);
  tarballs2.Put("/nginx-1.2.3.tgz", "other site's bytes", "application/octet-stream");
  files_.Put("/universe", R"({"a":{}})", "application/json");
  files2.Put("/universe", R"({"b":{}})", "application/json");
  // No trailing "/" on either URL, unlike SetUp.
  auto other = NewChefHandler(proxy_, "http://proxy.test", up2.URL());
  net::Handler otherRoutes = other->Routes();
  EXPECT_NE(other->upstreamKey(), handler_->upstreamKey());
  // The first site's nginx 1.2.3 is already cached, yet the second handler fetches and serves its
  // own site's bytes.
  EXPECT_EQ(send(otherRoutes, "/api/v1/cookbooks/nginx/versions/1.2.3/download").body, "other site's bytes");
  // The two sites have different universes, so the cached rewrite must be kept apart for each
  // upstream too.
  EXPECT_EQ(send("/universe").body, R"({"a":{}})");
  EXPECT_EQ(send(otherRoutes, "/universe").body, R"({"b":{}})");
  // One trailing "/" on the base URL makes no difference to the links.
  files_.Put("/api/v1/cookbooks/x", R"({"latest_version":"https://s/api/v1/cookbooks/x/versions/2.0.0"})", "application/json");
  files2.Put("/api/v1/cookbooks/x", R"({"latest_version":"https://s/api/v1/cookbooks/x/versions/2.0.0"})", "application/json");
  // Both sites hold the same document, so equal bodies show that a trailing "/" or its absence
  // changes no link.
  EXPECT_EQ(send("/api/v1/cookbooks/x").body, send(otherRoutes, "/api/v1/cookbooks/x").body);
}

TEST_P(ChefHandlerTest, NamesVersionsAndFailures) {
  // Underscores become dots; the URL tests above rely on this for "1_2_3" and "1_0_0".
  EXPECT_EQ(normalizeChefVersion("1_2_3"), "1.2.3");
  // Underscores, a hyphen and a dot in a name are allowed, and a two-part version "1.0" is valid.
  files_.Put("/api/v1/cookbooks/my_cookbook-2.x/versions/1.0", R"({"version":"1.0"})", "application/json");
  files_.Put("/api/v1/cookbooks/c/versions/10.20.30", R"({"version":"10.20.30"})", "application/json");
  // A 200 answer that is HTML instead of JSON becomes 502 "invalid Chef Supermarket response".
  files_.Put("/api/v1/cookbooks/bad", "<html>maintenance</html>", "text/html");
  struct Case {
    std::string path;
    int code;
    std::string body;
  } cases[] = {
      {"/api/v1/cookbooks/my_cookbook-2.x/versions/1.0", 200, R"({"version":"1.0"})"},
      {"/api/v1/cookbooks/c/versions/10.20.30", 200, R"({"version":"10.20.30"})"},
      {"/api/v1/cookbooks/c/versions/1", 400, "invalid cookbook version\n"},
      {"/api/v1/cookbooks/c/versions/1.0.0.0", 400, "invalid cookbook version\n"},
      {"/api/v1/cookbooks/c/versions/v1.0.0", 400, "invalid cookbook version\n"},
      {"/api/v1/cookbooks/c/versions/1.0.0-rc1", 400, "invalid cookbook version\n"},
      {"/api/v1/cookbooks/c/versions/1.0.0-rc1/download", 400, "invalid cookbook version\n"},
      {"/api/v1/cookbooks/.hidden", 400, "invalid cookbook name\n"},
      {"/api/v1/cookbooks/a%20b", 400, "invalid cookbook name\n"},
      {"/api/v1/cookbooks/a%0d%0aHost:x", 400, "invalid cookbook name\n"},
      {"/api/v1/cookbooks/.hidden/versions/1.0", 400, "invalid cookbook version\n"},
      {"/api/v1/cookbooks/a%2Fb", 400, "invalid cookbook name\n"},
      {"/api/v1/cookbooks/nothere", 404, "not found\n"},
      {"/api/v1/cookbooks/bad", 502, "invalid Chef Supermarket response\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Recorder w = send(c.path);
    EXPECT_EQ(w.code, c.code);
    EXPECT_EQ(w.body, c.body);
  }
  // None of the refused paths reached the site: no encoded control bytes and no ".hidden" name
  // appear in any upstream target.
  for (const auto& req : up_.Requests()) {
    EXPECT_EQ(req.target.find("%0"), std::string::npos) << req.target;
    EXPECT_EQ(req.target.find("hidden"), std::string::npos) << req.target;
  }

  // The site down: the cached copy, marked stale.
  advance(base::Hour);
  // Every GET to the site now answers 503 "down".
  up_.Route("GET", "/*", {.status = 503, .body = "down"});
  Recorder stale = send("/api/v1/cookbooks/c/versions/10.20.30");
  EXPECT_EQ(stale.code, 200);
  // The cached body is served with a Warning header that contains "Stale".
  EXPECT_NE(stale.hdr.Get("Warning").find("Stale"), std::string_view::npos);
}

// Instantiates the TEST_P cases above; without an instantiation their bodies would not run.
TW_DIALECTS(ChefHandlerTest);

}  // namespace
}  // namespace tarnwick::handler
