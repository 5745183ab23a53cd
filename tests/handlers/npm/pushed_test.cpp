// Pushed npm versions as npm clients meet them: packuments built from them
// or merged into the registry's, and their tarballs, over a real database,
// file storage, archives built by the real tar and a loopback registry.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/url.h"
#include "core/hosted/hosted.h"
#include "core/metadata/metadata_fixture.h"
#include "handlers/npm/handler.h"
#include "support/npm_registry.h"
#include "support/temp_dir.h"

namespace tarnwick::handler {
namespace {

namespace bj = boost::json;
using testing::Recorder;

std::string sri(std::string_view bytes) {
  return "sha512-" + base::Base64Std.Encode(base::Digest(base::HashAlgorithm::SHA512, bytes));
}

class NPMPushedTest : public testing::MetadataTest {
 protected:
  void SetUp() override {
    MetadataTest::SetUp();
    proxy_->HostedEnabled = true;
    proxy_->HostedNPMScopes = {"@acme"};
    handler_ = NewNPMHandler(proxy_, "http://proxy.test/", up_.URL());
    routes_ = handler_->Routes();
  }

  Recorder get(std::string_view path,
               std::initializer_list<std::pair<std::string_view, std::string_view>> headers = {}) {
    net::Request r = testing::makeRequest("GET", headers);
    // As the server hands it on: decoded once, the raw form beside it.
    auto decoded = base::PathUnescape(path);
    EXPECT_TRUE(decoded) << path;
    r.Path = decoded ? *decoded : std::string(path);
    r.RawPath = std::string(path);
    r.RequestURI = std::string(path);
    Recorder w;
    routes_(w, r);
    return w;
  }

  // Pushes name@version as a tarball whose package.json carries extra
  // members besides the name and version; returns the tarball's bytes.
  std::string push(std::string_view name, std::string_view version, std::string_view extra = R"("main":"index.js")") {
    std::string sub = fmt::format("pkg{}", n_++);
    tmp_.Write(sub + "/package/package.json",
               fmt::format(R"({{"name":"{}","version":"{}",{}}})", name, version, extra));
    tmp_.Write(sub + "/package/index.js", "module.exports = 1;\n");
    EXPECT_EQ(tmp_.Run(fmt::format("cd {} && tar czf out.tgz package", sub)), 0);
    std::string bytes = tmp_.Read(sub + "/out.tgz");
    pushHosted("npm", name, version, bytes, "application/octet-stream");
    advance(base::Minute);  // pushes get distinct times
    return bytes;
  }

  // The registry's packument of pkg: 1.0.0 and 2.0.0 ("latest"), with
  // tarballs of its own.
  void publishUpstream() {
    bj::object versions, time{{"created", "2020-01-01T00:00:00Z"}, {"modified", "2020-02-01T00:00:00Z"}};
    for (auto [v, at] : {std::pair{"1.0.0", "2020-01-01T00:00:00Z"}, std::pair{"2.0.0", "2020-02-01T00:00:00Z"}}) {
      std::string bytes = fmt::format("registry tarball of {}", v);
      std::string path = fmt::format("/pkg/-/pkg-{}.tgz", v);
      up_.Route("GET", path, {.status = 200, .body = bytes});
      versions[v] = bj::object{{"name", "pkg"},
                               {"version", v},
                               {"dist", bj::object{{"tarball", up_.URL() + path}, {"integrity", sri(bytes)}}}};
      time[v] = at;
    }
    // Without a filter, version documents are the registry's own.
    up_.Route("GET", "/pkg/2.0.0", {.status = 200, .body = bj::serialize(versions["2.0.0"])});
    up_.Route("GET", "/pkg/latest", {.status = 200, .body = bj::serialize(versions["2.0.0"])});
    bj::object doc{{"name", "pkg"},
                   {"dist-tags", bj::object{{"latest", "2.0.0"}}},
                   {"versions", versions},
                   {"time", time}};
    testsupport::ServePackument(up_, "/pkg", bj::serialize(doc));
  }

  tarnwick::testing::TempDir tmp_;
  int n_ = 0;
  std::shared_ptr<NPMHandler> handler_;
  net::Handler routes_;
};

TEST_P(NPMPushedTest, PushedOnlyPackageIsAPackumentWithWorkingTarballs) {
  // The registry has never heard of widget: its 404 is no error here.
  const std::string v1 = push("widget", "1.0.0", R"("main":"index.js","dist":{"tarball":"http://elsewhere/x.tgz"},"_id":"x")");
  const std::string v2 = push("widget", "1.1.0");

  Recorder pack = get("/widget");
  ASSERT_EQ(pack.code, 200) << pack.body;
  EXPECT_EQ(pack.hdr.Get("Content-Type"), "application/json");
  bj::object doc = bj::parse(pack.body).as_object();
  EXPECT_EQ(bj::serialize(doc.at("dist-tags")), R"({"latest":"1.1.0"})");
  EXPECT_FALSE(doc.at("time").as_object().contains("created"));
  const bj::value& entry = doc.at("versions").at("1.0.0");
  // The pushed manifest's own links and identity give way to the proxy's.
  EXPECT_EQ(entry.at("_id"), "widget@1.0.0");
  EXPECT_EQ(entry.at("main"), "index.js");
  EXPECT_EQ(bj::serialize(entry.at("dist")),
            fmt::format(R"({{"integrity":"{}","tarball":"http://proxy.test/npm/widget/-/widget-1.0.0.tgz"}})",
                        sri(v1)));

  Recorder tarball = get("/widget/-/widget-1.0.0.tgz");
  ASSERT_EQ(tarball.code, 200) << tarball.body;
  EXPECT_EQ(tarball.body, v1);
  EXPECT_EQ(get("/widget/-/widget-1.1.0.tgz").body, v2);

  // A version document of a pushed version is the pushed entry itself.
  Recorder version = get("/widget/1.1.0");
  ASSERT_EQ(version.code, 200);
  EXPECT_EQ(bj::parse(version.body), doc.at("versions").at("1.1.0"));

  // Rebuilt on every request, yet the same bytes carry the same tag.
  const std::string etag(pack.hdr.Get("ETag"));
  ASSERT_FALSE(etag.empty());
  EXPECT_EQ(get("/widget").hdr.Get("ETag"), etag);
  EXPECT_EQ(get("/widget", {{"If-None-Match", etag}}).code, 304);

  EXPECT_EQ(up_.Hits("GET", "/widget/-/widget-1.0.0.tgz"), 0);
}

TEST_P(NPMPushedTest, PushedVersionsMergeIntoTheRegistrysPackument) {
  publishUpstream();
  proxy_->NPMFullMetadata = true;  // the registry's times are in its full document
  const std::string pushed1 = push("pkg", "1.0.0");  // shadows the registry's 1.0.0
  push("pkg", "1.5.0");

  Recorder pack = get("/pkg");
  ASSERT_EQ(pack.code, 200) << pack.body;
  bj::object doc = bj::parse(pack.body).as_object();
  // The registry keeps "latest": a push does not take it over.
  EXPECT_EQ(bj::serialize(doc.at("dist-tags")), R"({"latest":"2.0.0"})");
  const bj::object& versions = doc.at("versions").as_object();
  ASSERT_EQ(versions.size(), 3u);
  EXPECT_EQ(versions.at("2.0.0").at("dist").at("tarball"), "http://proxy.test/npm/pkg/-/pkg-2.0.0.tgz");
  EXPECT_EQ(versions.at("1.0.0").at("dist").at("integrity").as_string(), sri(pushed1));
  EXPECT_EQ(versions.at("1.0.0").at("main"), "index.js");
  EXPECT_TRUE(versions.contains("1.5.0"));
  EXPECT_TRUE(doc.at("time").as_object().contains("created")) << "the registry's times stay";
  EXPECT_NE(doc.at("time").at("1.0.0"), "2020-01-01T00:00:00Z") << "the pushed copy's time replaces the registry's";

  struct Case {
    std::string_view path;
    int status;
    std::string_view version;  // of the version document answered
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/pkg/1.5.0", 200, "1.5.0"},
           {"/pkg/latest", 200, "2.0.0"},  // tags come from the registry
           {"/pkg/2.0.0", 200, "2.0.0"},
       }) {
    Recorder got = get(c.path);
    ASSERT_EQ(got.code, c.status) << c.path << " " << got.body;
    EXPECT_EQ(bj::parse(got.body).at("version").as_string(), c.version) << c.path;
  }

  // The pushed copy of 1.0.0 is served, never the registry's.
  EXPECT_EQ(get("/pkg/-/pkg-1.0.0.tgz").body, pushed1);
  EXPECT_EQ(up_.Hits("GET", "/pkg/-/pkg-1.0.0.tgz"), 0);
  EXPECT_EQ(get("/pkg/-/pkg-2.0.0.tgz").body, "registry tarball of 2.0.0");

  // The registry's abbreviated document, which npm's install Accept gets,
  // takes the pushed versions the same way.
  proxy_->NPMFullMetadata = false;
  ASSERT_TRUE(proxy_->DB->Exec("DELETE FROM metadata_cache"));
  Recorder brief = get("/pkg");
  ASSERT_EQ(brief.code, 200) << brief.body;
  EXPECT_NE(up_.Requests().back().header.Get("Accept"), "application/json");
  bj::object briefDoc = bj::parse(brief.body).as_object();
  EXPECT_EQ(briefDoc.at("versions").as_object().size(), 3u);
  EXPECT_EQ(briefDoc.at("versions").at("1.0.0").at("dist").at("integrity").as_string(), sri(pushed1));
  EXPECT_EQ(briefDoc.at("versions").at("2.0.0").at("dist").at("tarball"), "http://proxy.test/npm/pkg/-/pkg-2.0.0.tgz");

  // With hosting off the pushed versions disappear from every answer.
  proxy_->HostedEnabled = false;
  Recorder plain = get("/pkg");
  ASSERT_EQ(plain.code, 200) << plain.body;
  EXPECT_FALSE(bj::parse(plain.body).at("versions").as_object().contains("1.5.0"));
  EXPECT_EQ(get("/pkg/1.5.0").code, 404);
}

TEST_P(NPMPushedTest, ARegistryFailureIsNotHiddenByPushedVersions) {
  up_.Route("GET", "/pkg", {.status = 500, .body = "down"});
  push("pkg", "1.0.0");
  Recorder got = get("/pkg");
  EXPECT_EQ(got.code, 502);
  EXPECT_EQ(got.body, R"({"error":"failed to fetch from upstream"})");
  // The pushed version itself is still answered without the registry.
  EXPECT_EQ(get("/pkg/1.0.0").code, 200);
}

TEST_P(NPMPushedTest, AHostedOnlyScopeNeverAsksTheRegistry) {
  push("@acme/tool", "1.0.0");
  const std::string rc = push("@acme/tool", "2.0.0-rc.1");

  Recorder pack = get("/@acme/tool");
  ASSERT_EQ(pack.code, 200) << pack.body;
  bj::object doc = bj::parse(pack.body).as_object();
  EXPECT_EQ(bj::serialize(doc.at("dist-tags")), R"({"latest":"2.0.0-rc.1"})");
  EXPECT_EQ(doc.at("versions").at("1.0.0").at("dist").at("tarball"),
            "http://proxy.test/npm/@acme%2Ftool/-/tool-1.0.0.tgz");

  struct Case {
    std::string_view path;
    int status;
    std::string_view body;  // exact, when not a version document
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/@acme/tool/latest", 200, ""},
           {"/@acme/tool/next", 404, R"({"error":"version not found"})"},
           {"/@acme/tool/3.0.0", 404, R"({"error":"version not found"})"},
           {"/@acme/other", 404, R"({"error":"package not found"})"},
           {"/@acme/tool/-/tool-3.0.0.tgz", 404, R"({"error":"version not found"})"},
       }) {
    Recorder got = get(c.path);
    EXPECT_EQ(got.code, c.status) << c.path << " " << got.body;
    if (!c.body.empty()) {
      EXPECT_EQ(got.body, c.body) << c.path;
    }
  }
  EXPECT_EQ(bj::parse(get("/@acme/tool/latest").body).at("version"), "2.0.0-rc.1");
  EXPECT_EQ(get("/@acme%2Ftool/-/tool-2.0.0-rc.1.tgz").body, rc);
  EXPECT_TRUE(up_.Requests().empty()) << up_.Requests().front().target;
}

TW_DIALECTS(NPMPushedTest);

}  // namespace
}  // namespace tarnwick::handler
