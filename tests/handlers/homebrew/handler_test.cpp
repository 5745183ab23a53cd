// The Homebrew formula API over a real database, file storage and a
// loopback API host that answers as static JSON hosting does (ETags, 304,
// gzip on request); bottle names from the formula documents there; and a
// bottle mirrored from a loopback registry set as the bottle registry, then
// pulled through the container routes. There is no brew client to run, so
// the request flows replay what it sends.
#include "handlers/homebrew/handler.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/crypto.h"
#include "config/config.h"
#include "core/metadata/metadata.h"
#include "handlers/oci/oci_fixture.h"
#include "server/server.h"
#include "support/local_files.h"
#include "support/registry_files.h"

namespace tarnwick::handler {
namespace {

using testing::Recorder;

// A formula document as the API publishes it, with the members bottle
// names depend on and some of the rest.
std::string formulaDoc(std::string_view name, std::string_view stable, int revision, int rebuild,
                       std::string_view files = R"({"arm64_sonoma":{"cellar":":any"},"x86_64_linux":{}})") {
  return fmt::format(R"({{"name":"{}","full_name":"{}","desc":"a tool","versions":{{"stable":"{}","head":"HEAD",)"
                     R"("bottle":true}},"revision":{},"bottle":{{"stable":{{"rebuild":{},"root_url":)"
                     R"("https://ghcr.io/v2/homebrew/core","files":{}}}}},"deprecated":false}})",
                     name, name, stable, revision, rebuild, files);
}

class HomebrewTest : public testing::MetadataTest {
 protected:
  void SetUp() override {
    MetadataTest::SetUp();
    // Routes match in order: the failing documents before the files.
    api_.Route("GET", "/api/broken.json", testsupport::Reply{.status = 500, .body = "oops"});
    api_.Route("GET", "/api/formula/down.json", testsupport::Reply{.status = 503, .body = "busy"});
    api_.Route("GET", "/*", files_.Handler());
    handler_ = NewHomebrewHandler(proxy_, api_.URL() + "/api/");
    routes_ = handler_->Routes();
  }

  Recorder send(std::string_view target, std::string_view method = "GET",
                std::initializer_list<std::pair<std::string_view, std::string_view>> headers = {}) {
    return testing::serveTarget(routes_, target, headers, method);
  }
  std::vector<testsupport::SeenRequest> sent(std::string_view target) const {
    std::vector<testsupport::SeenRequest> out;
    for (auto& s : api_.Requests()) {
      if (s.target == target) out.push_back(s);
    }
    return out;
  }

  testsupport::RegistryFiles files_;
  testsupport::Upstream api_;
  std::shared_ptr<HomebrewHandler> handler_;
  net::Handler routes_;
};

TEST_P(HomebrewTest, APIDocumentsAreCachedPerPathAndQueryAndPassedThrough) {
  const std::string formulae = R"([{"name":"wget","versions":{"stable":"1.24.5"}}])";
  const std::string analytics = R"({"category":"install","total_items":2,"items":[]})";
  files_.Put("/api/formula.jws.json", formulae, "application/json");
  files_.Put("/api/formula/wget.json", formulaDoc("wget", "1.24.5", 0, 0), "application/json");
  files_.Put("/api/analytics/install/30d.json", analytics, "application/json");
  files_.Put("/api/formula/analytics/install.json", "{}", "application/json");

  // What brew asks at start and for one formula, twice over: the second
  // round is answered from the cache.
  struct Case {
    std::string target, upstream, encoding, body;
  };
  const std::vector<Case> cases = {
      {"/formula.jws.json", "/api/formula.jws.json", "gzip", formulae},
      {"/formula/wget.json", "/api/formula/wget.json", "gzip", formulaDoc("wget", "1.24.5", 0, 0)},
      {"/analytics/install/30d.json", "/api/analytics/install/30d.json", "identity", analytics},
      // "analytics/" later in the path is an ordinary document
      {"/formula/analytics/install.json", "/api/formula/analytics/install.json", "gzip", "{}"},
      // each query is a document of its own
      {"/formula/wget.json?v=1", "/api/formula/wget.json?v=1", "gzip", formulaDoc("wget", "1.24.5", 0, 0)},
      {"/formula/wget.json?v=2", "/api/formula/wget.json?v=2", "gzip", formulaDoc("wget", "1.24.5", 0, 0)},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      Recorder w = send(c.target, "GET", {{"Accept-Encoding", "gzip"}, {"User-Agent", "Homebrew/4.3.0"}});
      ASSERT_EQ(w.code, 200) << c.target << ": " << w.body;
      const auto seen = sent(c.upstream);
      ASSERT_EQ(seen.size(), 1u) << c.target << " in round " << round;
      EXPECT_EQ(seen[0].header.Get("Accept-Encoding"), c.encoding) << c.target;
      // Stored as upstream sent it and served so: compressed documents
      // keep their encoding, and decode to the published bytes.
      if (c.encoding == "gzip") {
        EXPECT_EQ(w.hdr.Get("Content-Encoding"), "gzip") << c.target;
        auto plain = gunzipBytes(w.body, 1 << 20);
        ASSERT_TRUE(plain) << c.target;
        EXPECT_EQ(*plain, c.body) << c.target;
      } else {
        EXPECT_EQ(w.hdr.Get("Content-Encoding"), "") << c.target;
        EXPECT_EQ(w.body, c.body) << c.target;
      }
    }
  }
  EXPECT_EQ(homebrewMetadataCacheKey("formula/wget.json", "v=1"),
            base::SHA256Hex(std::string("formula/wget.json") + '\0' + "v=1"));

  // HEAD is answered from the same entry, without a body.
  Recorder head = send("/formula/wget.json", "HEAD");
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(sent("/api/formula/wget.json").size(), 1u);
}

// brew asks for gzip, but curl, scripts and HTTP libraries often do not:
// they get the document itself, whether it was just fetched, read back from
// the store, or relayed with caching off.
TEST_P(HomebrewTest, ClientsTakingNoGzipGetTheDocumentDecoded) {
  const std::string doc = formulaDoc("jq", "1.7.1", 0, 0);
  files_.Put("/api/formula/jq.json", doc, "application/json");
  struct Case {
    std::string_view acceptEncoding;  // empty: no header
    bool gzip;
  };
  const std::vector<Case> cases = {
      {"", false}, {"identity", false}, {"gzip;q=0, identity", false}, {"br", false},
      {"gzip, deflate", true}, {"*", true},
  };
  for (bool cached : {true, false}) {
    proxy_->CacheMetadata = cached;
    // The first request of each round fetches, the rest are served stored.
    for (const Case& c : cases) {
      Recorder w = c.acceptEncoding.empty() ? send("/formula/jq.json")
                                            : send("/formula/jq.json", "GET", {{"Accept-Encoding", c.acceptEncoding}});
      const std::string label = fmt::format("cached={} Accept-Encoding={:?}", cached, c.acceptEncoding);
      ASSERT_EQ(w.code, 200) << label << ": " << w.body;
      EXPECT_FALSE(w.aborted) << label;
      if (c.gzip) {
        EXPECT_EQ(w.hdr.Get("Content-Encoding"), "gzip") << label;
        auto plain = gunzipBytes(w.body, 1 << 20);
        ASSERT_TRUE(plain) << label;
        EXPECT_EQ(*plain, doc) << label;
      } else {
        EXPECT_EQ(w.hdr.Get("Content-Encoding"), "") << label;
        EXPECT_EQ(w.body, doc) << label;
      }
      if (cached) EXPECT_EQ(w.hdr.Get("Vary"), "Accept-Encoding") << label;
    }
  }
  // With caching on, one fetch served every client.
  EXPECT_EQ(sent("/api/formula/jq.json").size(), 1u + 6u);

  // A conditional request still gets its 304 without a body.
  proxy_->CacheMetadata = true;
  Recorder first = send("/formula/jq.json", "GET", {{"Accept-Encoding", "identity"}});
  ASSERT_FALSE(first.hdr.Get("ETag").empty());
  Recorder again = send("/formula/jq.json", "GET", {{"If-None-Match", first.hdr.Get("ETag")}});
  EXPECT_EQ(again.code, 304);
  EXPECT_EQ(again.body, "");
}

TEST_P(HomebrewTest, MethodsPathsAndUpstreamErrors) {
  files_.Put("/api/formula/wget.json", formulaDoc("wget", "1.24.5", 0, 0), "application/json");
  struct Case {
    std::string method, target;
    int code;
    std::string body, allow;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"POST", "/formula/wget.json", 405, "method not allowed\n", "GET, HEAD"},
           {"PUT", "/formula/wget.json", 405, "method not allowed\n", "GET, HEAD"},
           {"DELETE", "/", 405, "method not allowed\n", "GET, HEAD"},
           {"GET", "", 404, "404 page not found\n", ""},
           {"GET", "/", 404, "404 page not found\n", ""},
           {"GET", "/../secret.json", 404, "404 page not found\n", ""},
           {"GET", "/formula/%2e%2e/%2e%2e/secret.json", 404, "404 page not found\n", ""},
           {"GET", "/formula/missing.json", 404, "not found\n", ""},
           {"GET", "/broken.json", 502, "failed to fetch from upstream\n", ""},
       }) {
    Recorder w = send(c.target, c.method);
    EXPECT_EQ(w.code, c.code) << c.method << " " << c.target;
    EXPECT_EQ(w.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(w.hdr.Get("Allow"), c.allow) << c.method << " " << c.target;
  }
  for (const auto& s : api_.Requests()) {
    EXPECT_NE(s.target.find("/api/"), std::string::npos) << "climbed out of the API: " << s.target;
    EXPECT_EQ(s.target.find("secret"), std::string::npos) << s.target;
  }
}

TEST_P(HomebrewTest, BottleImages) {
  files_.Put("/api/formula/wget.json", formulaDoc("wget", "1.24.5", 1, 2), "application/json");
  files_.Put("/api/formula/jq.json", formulaDoc("jq", "1.7.1", 0, 1), "application/json");
  files_.Put("/api/formula/openssl@3.json", formulaDoc("openssl@3", "3.3.1", 0, 0), "application/json");
  files_.Put("/api/formula/libsigc++.json", formulaDoc("libsigc++", "3.6.0", 0, 0), "application/json");
  files_.Put("/api/formula/source-only.json", formulaDoc("source-only", "2.0", 0, 0, "{}"), "application/json");
  files_.Put("/api/formula/null-files.json", formulaDoc("null-files", "2.0", 0, 0, "null"), "application/json");
  files_.Put("/api/formula/no-stable.json", R"({"name":"no-stable","versions":{"head":"HEAD"}})",
             "application/json");
  files_.Put("/api/formula/bad-revision.json", R"({"versions":{"stable":"1"},"revision":"1"})", "application/json");
  files_.Put("/api/formula/truncated.json", R"({"versions":{"stable":"1"},"bottle":)", "application/json");
  struct Case {
    std::string formula, version;
    std::string name, tag;  // the image
    std::string err;        // or the error
  };
  for (const Case& c : std::initializer_list<Case>{
           {"wget", "1.24.5", "homebrew/core/wget", "1.24.5_1-2", ""},
           {"jq", "1.7.1", "homebrew/core/jq", "1.7.1-1", ""},
           // an older version is the tag as it is, bottles or not
           {"wget", "1.21.4", "homebrew/core/wget", "1.21.4", ""},
           {"source-only", "1.0", "homebrew/core/source-only", "1.0", ""},
           {"openssl@3", "3.3.1", "homebrew/core/openssl/3", "3.3.1", ""},
           {"libsigc++", "3.6.0", "homebrew/core/libsigcxx", "3.6.0", ""},
           {"source-only", "2.0", "", "", "homebrew formula source-only 2.0 has no bottles"},
           {"null-files", "2.0", "", "", "homebrew formula null-files 2.0 has no bottles"},
           {"missing", "1.0", "", "", "homebrew/core has no formula \"missing\""},
           {"down", "1.0", "", "", "reading the Homebrew formula: upstream answered 503"},
           {"no-stable", "1.0", "", "", "reading the Homebrew formula: it has no stable version"},
           {"Wget", "1.24.5", "", "", "invalid Homebrew formula name \"Wget\""},
           {"../wget", "1.24.5", "", "", "invalid Homebrew formula name \"../wget\""},
           {"wget", "1.24.5/../x", "", "", "invalid Homebrew version \"1.24.5/../x\""},
           {"wget", "", "", "", "invalid Homebrew version \"\""},
       }) {
    auto got = handler_->BottleImage(base::Context::Background(), c.formula, c.version);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.formula << " " << c.version;
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << c.formula << " " << c.version << ": " << got.error().Message();
    EXPECT_EQ(got->Registry, "");
    EXPECT_EQ(got->Name, c.name) << c.formula;
    EXPECT_EQ(got->References, std::vector<std::string>{c.tag}) << c.formula << " " << c.version;
  }
  // Names and versions refused by their patterns never reach the API.
  for (const auto& s : api_.Requests()) {
    EXPECT_EQ(s.target.find("Wget"), std::string::npos) << s.target;
    EXPECT_EQ(s.target.find(".."), std::string::npos) << s.target;
  }
  // The formula is read fresh each time, never from the cache.
  EXPECT_EQ(sent("/api/formula/wget.json").size(), 2u);

  // Documents that cannot be read say so with the reason.
  for (const std::string formula : {"bad-revision", "truncated"}) {
    auto got = handler_->BottleImage(base::Context::Background(), formula, "1");
    ASSERT_FALSE(got) << formula;
    EXPECT_TRUE(got.error().Message().starts_with("reading the Homebrew formula: ")) << got.error().Message();
  }
}

TEST_P(HomebrewTest, FormulaDocumentsEndWithinOneMebibyte) {
  // Padded in a member bottle names do not read, to exactly the limit and
  // one byte past it.
  const std::string head = R"({"versions":{"stable":"1.0"},"bottle":{"stable":{"files":{"all":{}}}},"desc":")";
  const std::string tail = "\"}";
  for (int64_t size : {kMaxHomebrewFormulaSize, kMaxHomebrewFormulaSize + 1}) {
    const std::string name = size == kMaxHomebrewFormulaSize ? "fits" : "over";
    files_.Put("/api/formula/" + name + ".json",
               head + std::string(static_cast<size_t>(size) - head.size() - tail.size(), 'x') + tail,
               "application/json");
    auto got = handler_->BottleImage(base::Context::Background(), name, "1.0");
    if (size == kMaxHomebrewFormulaSize) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->References, std::vector<std::string>{"1.0"});
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Message().starts_with("reading the Homebrew formula: ")) << got.error().Message();
    }
  }
}

TEST_P(HomebrewTest, UnreachableAPI) {
  const uint16_t closed = testsupport::freePort();
  auto h = NewHomebrewHandler(proxy_, fmt::format("http://127.0.0.1:{}/api", closed));
  auto got = h->BottleImage(base::Context::Background(), "wget", "1.0");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("reading the Homebrew formula: ")) << got.error().Message();
}

TEST(DecodeHomebrewFormula, Members) {
  struct Case {
    std::string doc;
    bool ok;
    homebrewFormula want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"versions":{"stable":"2.1"},"revision":3,"bottle":{"stable":{"rebuild":1,"files":{"a":1,"b":[]}}}})",
            true, {"2.1", 3, 1, 2}},
           // member names match regardless of case; unknown ones are skipped
           {R"({"Versions":{"Stable":"2.1"},"REVISION":1,"other":{"x":[1,2]}})", true, {"2.1", 1, 0, 0}},
           // null leaves a member unset; trailing bytes after the document are not read
           {R"({"versions":null,"bottle":{"stable":null}} trailing)", true, {"", 0, 0, 0}},
           {"null", true, {}},
           {R"({"revision":1.5})", false, {}},
           {R"({"bottle":{"stable":{"files":[]}}})", false, {}},
           {R"({"versions":{"stable":2}})", false, {}},
           {R"([])", false, {}},
           {R"({"versions":)", false, {}},
           {"", false, {}},
       }) {
    auto got = decodeHomebrewFormula(c.doc);
    ASSERT_EQ(bool(got), c.ok) << c.doc;
    if (!c.ok) continue;
    EXPECT_EQ(got->StableVersion, c.want.StableVersion) << c.doc;
    EXPECT_EQ(got->Revision, c.want.Revision) << c.doc;
    EXPECT_EQ(got->BottleRebuild, c.want.BottleRebuild) << c.doc;
    EXPECT_EQ(got->BottleFiles, c.want.BottleFiles) << c.doc;
  }
}

// Bottles come from the registry set as the bottle registry, by the names
// BottleImage gives; every other name below "homebrew" is refused.
class HomebrewBottleTest : public testing::OCITest {
 protected:
  void SetUp() override {
    OCITest::SetUp();
    api_.Route("GET", "/*", files_.Handler());
    homebrew_ = NewHomebrewHandler(proxy_, api_.URL() + "/api");
    // The default registry is not the bottle registry: bottles must be
    // routed by their name.
    config::Config cfg = config::Default();
    cfg.BaseURL = "http://proxy.test/";
    cfg.Upstream.OCIDefault = fmt::format("http://127.0.0.1:{}", testsupport::freePort());
    cfg.Upstream.HomebrewArtifact = reg_->URL() + "/";
    handler_ = server::newContainerHandler(cfg, proxy_);
    routes_ = handler_->Routes();
  }

  testsupport::RegistryFiles files_;
  testsupport::Upstream api_;
  std::shared_ptr<HomebrewHandler> homebrew_;
};

TEST_P(HomebrewBottleTest, MirroredBottlesArePulledThroughTheContainerRoutes) {
  files_.Put("/api/formula/openssl@3.json", formulaDoc("openssl@3", "3.3.1", 1, 0), "application/json");
  const std::string manifest = reg_->PutImage("homebrew/core/openssl/3", "3.3.1_1", "openssl bottle");

  auto ref = homebrew_->BottleImage(base::Context::Background(), "openssl@3", "3.3.1");
  ASSERT_TRUE(ref) << ref.error().Message();
  auto [res, err] = handler_->MirrorImage(base::Context::Background(), *ref, {});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_GT(res.Fetched, 0);
  EXPECT_TRUE(res.Warnings.empty());

  // Pulled as a client would, with the bottle registry gone.
  reg_->FailWith(503);
  Recorder m = get("/homebrew/core/openssl/3/manifests/3.3.1_1");
  ASSERT_EQ(m.code, 200) << m.body;
  EXPECT_EQ(m.hdr.Get("Docker-Content-Digest"), manifest);
  EXPECT_EQ(get("/homebrew/core/openssl/3/blobs/" + testsupport::ociDigest("openssl bottle")).body,
            "openssl bottle");

  for (const std::string name : {"homebrew/cask/firefox", "homebrew/x", "homebrew"}) {
    Recorder w = get("/" + name + "/manifests/1.0");
    EXPECT_EQ(w.code, 404) << name;
    EXPECT_EQ(w.body, ociError("NAME_UNKNOWN", "unknown upstream registry")) << name;
  }
  auto [r2, e2] = handler_->MirrorImage(base::Context::Background(), ImageRef{"", "homebrew/cask/firefox", {"1"}}, {});
  EXPECT_EQ(e2.Message(), "no OCI upstream for \"homebrew/cask/firefox\"");
}

TW_DIALECTS(HomebrewTest);
TW_DIALECTS(HomebrewBottleTest);

}  // namespace
}  // namespace tarnwick::handler
