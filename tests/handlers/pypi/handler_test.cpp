// The PyPI handler over a real database, file storage and a loopback index
// that serves pages, JSON API documents and files.
#include "handlers/pypi/handler.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/crypto.h"
#include "base/time.h"
#include "config/denylist.h"
#include "base/url.h"
#include "core/fetch/circuit_breaker.h"
#include "core/metadata/metadata_fixture.h"
#include "core/proxy.h"

namespace tarnwick::handler {
namespace {

using testing::Recorder;

// ---- content negotiation ----

TEST(PyPINegotiation, PicksTheMostSpecificAcceptableForm) {
  // Blank or wildcard Accept values give legacy HTML. A "latest" alias names the current form. q=0
  // excludes a type. A q above 1 or a bare "q" spoils the header. A q that is not a number drops
  // only its element. Type names match in any case. On a tie in q, the pypi-specific form beats
  // text/html.
  struct {
    std::string_view accept, want;
  } cases[] = {
      {"", kPyPILegacyHTML},
      {"   ", kPyPILegacyHTML},
      {"*/*", kPyPILegacyHTML},
      {"application/vnd.pypi.simple.v1+json;q=0.5, */*", kPyPILegacyHTML},
      {"application/vnd.pypi.simple.latest+json", kPyPISimpleJSON},
      {"application/vnd.pypi.simple.latest+html", kPyPISimpleHTML},
      {"application/vnd.pypi.simple.v1+json;q=0, text/html", kPyPILegacyHTML},
      {"text/html;q=0.5, application/vnd.pypi.simple.v1+html;q=0.5", kPyPISimpleHTML},
      {"application/*", kPyPISimpleJSON},
      {"text/*", kPyPILegacyHTML},
      {"application/vnd.pypi.simple.v1+json;q=2", kPyPILegacyHTML},
      {"application/vnd.pypi.simple.v1+json;q=abc, application/vnd.pypi.simple.v1+html", kPyPISimpleHTML},
      // What pip sends.
      {"application/vnd.pypi.simple.v1+json, application/vnd.pypi.simple.v1+html; q=0.1, text/html; q=0.01",
       kPyPISimpleJSON},
      // The most specific element decides a candidate's q.
      {"application/*;q=0.9, application/vnd.pypi.simple.v1+json;q=0.1, application/vnd.pypi.simple.v1+html;q=0.2",
       kPyPISimpleHTML},
      {"APPLICATION/VND.PYPI.SIMPLE.V1+JSON; Q=0.8, text/html;q=0.7", kPyPISimpleJSON},
      {"garbage, /html, text/", kPyPILegacyHTML},
      {"application/vnd.pypi.simple.v1+json;", kPyPISimpleJSON},  // one trailing ";" is tolerated
      {"application/vnd.pypi.simple.v1+json;;", kPyPILegacyHTML},
      {"application/vnd.pypi.simple.v1+json; q", kPyPILegacyHTML},
      {"image/png", kPyPILegacyHTML},
  };
  // Each case names its Accept value on failure.
  for (const auto& c : cases) EXPECT_EQ(selectPyPISimpleRepresentation(c.accept), c.want) << c.accept;
}

// A well-formed parameter is allowed, but a parameter without "=" makes the type unrecognised.
TEST(PyPINegotiation, JSONMediaTypesAndCacheKeys) {
  struct {
    std::string_view type;
    bool json;
  } types[] = {{"application/json", true},
               {"application/vnd.pypi.simple.v1+json", true},
               {"Application/JSON; charset=utf-8", true},
               {"text/html", false},
               {"application/vnd.pypi.simple.v1+html", false},
               {"", false},
               {"json", false},
               {"application/json; charset", false}};
  for (const auto& t : types) EXPECT_EQ(isJSONMediaType(t.type), t.json) << t.type;

  // Each negotiated form gets its own cache key. The legacy form keeps the bare "<name>/simple"
  // key.
  EXPECT_EQ(pypiSimpleCacheKey("Pkg", kPyPISimpleJSON), "Pkg/simple/json");
  EXPECT_EQ(pypiSimpleCacheKey("Pkg", kPyPISimpleHTML), "Pkg/simple/html");
  EXPECT_EQ(pypiSimpleCacheKey("Pkg", kPyPILegacyHTML), "Pkg/simple");
  // The path hash is the first 16 hex characters of the SHA-256 of the path.
  EXPECT_EQ(hashPath("packages/x/y/file.deb"), base::SHA256Hex("packages/x/y/file.deb").substr(0, 16));
}

// Times that are not strings, elements that are not objects, and a time without an offset are
// skipped. +02:00 is converted to 2023-04-30T22:00Z, which beats January 2 even though the skipped
// 2024 text is later.
TEST(PyPIReleaseTimes, NewestReadableUploadTimeOfARelease) {
  auto files = boost::json::parse(R"([
    {"upload_time_iso_8601": "2023-01-02T03:04:05.123456Z"},
    {"upload_time_iso_8601": "2023-05-01T00:00:00+02:00"},
    {"upload_time_iso_8601": "2024-01-01T00:00:00"},
    {"upload_time_iso_8601": 17},
    "not a record"
  ])").as_array();
  EXPECT_EQ(newestUploadTime(files), *base::ParseRFC3339("2023-04-30T22:00:00Z"));
  // With no readable time the result is the zero time.
  EXPECT_TRUE(newestUploadTime(boost::json::parse(R"([{"filename":"a"}])").as_array()).IsZero());
}

// ---- the handler against a loopback index ----

// Releases published within the last day of the fixture's clock are cooling.
struct dayCooldown final : CooldownPolicy {
  // Read on every check, so the fixture's advance() moves the cooldown's clock too.
  std::function<base::Time()> now;
  base::Duration period = base::Hour * 24;
  bool Enabled() const override { return true; }
  // Always returns a default decision. Only IsAllowed and For carry this policy.
  cooldown::Decision Evaluate(std::string_view, std::string_view, base::Time, base::Time) const override { return {}; }
  base::Duration For(std::string_view, std::string_view) const override { return period; }
  // Published an hour ago with a 24-hour period: published+24h lies 23 hours ahead, so not
  // allowed. After advance(Hour * 24) it lies an hour behind, so allowed. A zero or negative
  // period allows everything.
  bool IsAllowed(std::string_view, std::string_view, base::Time published) const override {
    return period <= base::Duration::zero() || published + period <= now();
  }
};

class PyPIHandlerTest : public testing::MetadataTest {
 protected:
  void SetUp() override {
    MetadataTest::SetUp();
    // Gives the proxy a cache for rewritten metadata, which the repeated requests in these tests
    // are answered from.
    proxy_->SetMetadataRewriteCacheSize(1 << 20);
    // Both upstreams are the loopback index, one given with a doubled trailing slash, yet the
    // tests expect single-slash targets such as "/simple/pkg/".
    handler_ = NewPyPIHandlerWithUpstreams(proxy_, "http://proxy.test/", up_.URL() + "//", up_.URL() + "/");
    routes_ = handler_->Routes();
  }

  // Path, RawPath and RequestURI all get the same undecoded text. Tests that need a decoded Path
  // build their request themselves.
  Recorder get(std::string path, std::initializer_list<std::pair<std::string_view, std::string_view>> headers = {}) {
    net::Request r = testing::makeRequest("GET", headers);
    r.Path = path;
    r.RawPath = path;
    r.RequestURI = path;
    Recorder w;
    routes_(w, r);
    return w;
  }

  // ASSERT in a void helper returns only from the helper, so the test goes on without a denylist
  // after the failure is recorded.
  void denyVersions(std::vector<std::string> purls) {
    auto deny = denylist::Policy::New(purls);
    ASSERT_TRUE(deny) << deny.error().Message();
    proxy_->Denylist = std::make_shared<const denylist::Policy>(std::move(*deny));
  }

  // The policy stays in force until a test replaces proxy_->Cooldown.
  std::shared_ptr<dayCooldown> coolDown() {
    auto cd = std::make_shared<dayCooldown>();
    cd->now = [this] { return now(); };
    proxy_->Cooldown = cd;
    return cd;
  }

  std::string file(std::string_view name) const { return up_.URL() + "/packages/aa/bb/" + std::string(name); }
  // The proxy's form of an upstream file URL is its base, "pypi/packages/", then the upstream path
  // without its leading slash, hence "packages/packages".
  std::string proxied(std::string_view name) const {
    return "http://proxy.test/pypi/packages/packages/aa/bb/" + std::string(name);
  }

  // A page with the files of 1.0 and 1.1 in the HTML form.
  std::string htmlPage() const {
    // "#sha256=10" and "11" are not real digests. DeniedVersionsLeaveBothFormsWithoutACooldown
    // checks that such fragments survive the rewrite.
    return "<html><body>\n<a href=\"" + file("pkg-1.0.tar.gz") + "#sha256=10\">pkg-1.0.tar.gz</a><br/>\n<a href=\"" +
           file("pkg-1.1-py3-none-any.whl") + "#sha256=11\">pkg-1.1-py3-none-any.whl</a><br/>\n</body></html>\n";
  }
  std::string jsonPage() const {
    return R"({"meta":{"api-version":"1.0"},"name":"pkg","versions":["1.0","1.1"],"files":[)"
           R"({"filename":"pkg-1.0.tar.gz","url":")" +
           file("pkg-1.0.tar.gz") + R"("},{"filename":"pkg-1.1-py3-none-any.whl","url":")" +
           file("pkg-1.1-py3-none-any.whl") + R"("}]})";
  }
  // Serves the page in whichever form was asked for.
  void servePage() {
    up_.Route("GET", "/simple/pkg/", [this](net::ResponseWriter& w, net::Request& r) {
      // JSON is sent only when Accept is exactly the simple JSON type. Otherwise Accept is echoed
      // as Content-Type, so the type the proxy gets back shows what it asked upstream for.
      const bool json = r.Header.Get("Accept") == kPyPISimpleJSON;
      w.Header().Set("Content-Type", json ? std::string(kPyPISimpleJSON) : std::string(r.Header.Get("Accept")));
      (void)w.Write(json ? jsonPage() : htmlPage());
    });
  }
  // The project's simple page, listing each file with the SHA-256 of its
  // bytes: in the JSON form when asked for it, as the public index answers,
  // or only ever as HTML, as simpler indexes do.
  void declareFiles(std::string project, std::vector<std::pair<std::string, std::string>> files,
                    bool htmlOnly = false) {
    // project and files are copied into the route because it outlives this call. this is captured
    // only for file().
    up_.Route("GET", "/simple/" + project + "/", [this, project, files, htmlOnly](net::ResponseWriter& w,
                                                                                  net::Request& r) {
      std::string body;
      if (!htmlOnly && r.Header.Get("Accept") == kPyPISimpleJSON) {
        body = R"({"meta":{"api-version":"1.1"},"name":")" + project + R"(","files":[)";
        for (const auto& [name, bytes] : files) {
          // A comma goes before every entry but the first, which directly follows "[".
          if (!body.ends_with("[")) body += ",";
          body += R"({"filename":")" + name + R"(","url":")" + file(name) + R"(","hashes":{"sha256":")" +
                  base::SHA256Hex(bytes) + R"("}})";
        }
        body += "]}";
        w.Header().Set("Content-Type", kPyPISimpleJSON);
      } else {
        body = "<!DOCTYPE html>\n<html><body>\n";
        for (const auto& [name, bytes] : files) {
          body += "<a href=\"" + file(name) + "#sha256=" + base::SHA256Hex(bytes) + "\">" + name + "</a><br/>\n";
        }
        body += "</body></html>\n";
        w.Header().Set("Content-Type", "text/html");
      }
      (void)w.Write(body);
    });
  }
  // A lookup error fails the test through EXPECT and counts as not stored.
  bool stored(std::string_view name, std::string_view version, std::string_view filename) {
    auto cached = proxy_->HasCachedArtifact(base::Context(), "pypi", name, version, filename);
    EXPECT_TRUE(cached) << cached.error().Message();
    return cached && *cached;
  }
  // The JSON API document: 1.0 uploaded long ago, 1.1 an hour before now.
  void serveProjectJSON() {
    // Release 1.1 pairs a 30-day-old sdist with an hour-old wheel, so its newest upload is recent
    // and the whole release is cooling. Release 0.9 has no upload time at all.
    const std::string old = base::FormatRFC3339(now() - base::Hour * 24 * 30);
    const std::string recent = base::FormatRFC3339(now() - base::Hour);
    up_.Route("GET", "/pypi/pkg/json",
              testsupport::Reply{.status = 200,
                                 .body = R"({"info":{"name":"pkg","version":"1.1"},"releases":{)"
                                         R"("1.0":[{"filename":"pkg-1.0.tar.gz","url":")" +
                                         file("pkg-1.0.tar.gz") + R"(","upload_time_iso_8601":")" + old +
                                         R"("}],"1.1":[{"filename":"pkg-1.1.tar.gz","url":")" +
                                         file("pkg-1.1.tar.gz") + R"(","upload_time_iso_8601":")" + old +
                                         R"("},{"filename":"pkg-1.1-py3-none-any.whl","url":")" +
                                         file("pkg-1.1-py3-none-any.whl") + R"(","upload_time_iso_8601":")" +
                                         recent + R"("}],"0.9":[{"filename":"pkg-0.9.zip"}]},)"
                                                  R"("urls":[{"filename":"pkg-1.1-py3-none-any.whl","url":")" +
                                         file("pkg-1.1-py3-none-any.whl") + R"(","upload_time_iso_8601":")" +
                                         recent + R"("}]})",
                                 .headers = {{"Content-Type", "application/json"}}});
  }

  std::shared_ptr<PyPIHandler> handler_;
  net::Handler routes_;
};

TEST_P(PyPIHandlerTest, EachRepresentationIsFetchedCachedAndRewrittenApart) {
  servePage();
  struct {
    std::string_view accept, contentType, key;
  } forms[] = {
      {"application/vnd.pypi.simple.v1+json", kPyPISimpleJSON, "pkg/simple/json"},
      {"application/vnd.pypi.simple.v1+html", kPyPISimpleHTML, "pkg/simple/html"},
      {"text/html,application/xhtml+xml,*/*;q=0.8", kPyPILegacyHTML, "pkg/simple"},
  };
  // Each form is asked for twice: the first reaches upstream, the second must come from a cache.
  for (const auto& f : forms) {
    for (int round = 0; round < 2; ++round) {
      Recorder w = get("/simple/pkg/", {{"Accept", f.accept}});
      ASSERT_EQ(w.code, 200) << f.accept << ": " << w.body;
      EXPECT_EQ(w.hdr.Get("Content-Type"), f.contentType);
      // Vary must name Accept, because one URL answers with different forms.
      EXPECT_NE(w.hdr.Get("Vary").find("Accept"), std::string_view::npos);
      EXPECT_NE(w.body.find(proxied("pkg-1.0.tar.gz")), std::string::npos) << w.body;
      // No upstream address remains anywhere in the body.
      EXPECT_EQ(w.body.find(up_.URL()), std::string::npos) << w.body;
    }
    // Each form is stored under its own key, so one form never answers for another.
    EXPECT_TRUE(row("pypi", f.key)) << f.key;
  }
  // One upstream fetch per representation: repeats came from the caches.
  int fetched = 0;
  for (const auto& req : up_.Requests()) fetched += req.target == "/simple/pkg/";
  // Three fetches for six requests means each repeat was served without going upstream.
  EXPECT_EQ(fetched, 3);

  // A longer path below the page still means the page.
  EXPECT_EQ(get("/simple/pkg/pkg-1.0.tar.gz", {{"Accept", "text/html"}}).code, 200);
}

TEST_P(PyPIHandlerTest, PageFormFollowsWhatUpstreamSent) {
  // JSON although HTML was asked for, and HTML although JSON was.
  up_.Route("GET", "/simple/pkg/",
            testsupport::Reply{.status = 200, .body = jsonPage(), .headers = {{"Content-Type", "application/json"}}});
  Recorder j = get("/simple/pkg/", {{"Accept", "text/html"}});
  ASSERT_EQ(j.code, 200);
  auto doc = boost::json::parse(j.body).as_object();
  // A JSON page stays JSON even though HTML was asked for, and its file URLs are still rewritten.
  EXPECT_EQ(doc.at("files").as_array()[0].as_object().at("url").as_string(), proxied("pkg-1.0.tar.gz"));

  up_.Route("GET", "/simple/other/",
            testsupport::Reply{.status = 200, .body = "<a href=\"" + file("other-1.0.tar.gz") + "\">other-1.0.tar.gz</a>",
                               .headers = {{"Content-Type", "text/html"}}});
  Recorder h = get("/simple/other/", {{"Accept", "application/vnd.pypi.simple.v1+json"}});
  ASSERT_EQ(h.code, 200);
  // The answer keeps the form upstream actually sent, not the one negotiated.
  EXPECT_EQ(h.hdr.Get("Content-Type"), "text/html");
  EXPECT_EQ(h.body, "<a href=\"" + proxied("other-1.0.tar.gz") + "\">other-1.0.tar.gz</a>");
}

TEST_P(PyPIHandlerTest, DeniedVersionsLeaveBothFormsWithoutACooldown) {
  servePage();
  denyVersions({"pkg:pypi/pkg@1.0"});
  Recorder json = get("/simple/pkg/", {{"Accept", "application/vnd.pypi.simple.v1+json"}});
  ASSERT_EQ(json.code, 200);
  auto doc = boost::json::parse(json.body).as_object();
  ASSERT_EQ(doc.at("files").as_array().size(), 1u);
  EXPECT_EQ(doc.at("files").as_array()[0].as_object().at("filename").as_string(), "pkg-1.1-py3-none-any.whl");
  EXPECT_EQ(doc.at("versions").as_array().size(), 2u);  // only files are removed

  for (int round = 0; round < 2; ++round) {  // the second from the stored fast path
    Recorder html = get("/simple/pkg/");
    ASSERT_EQ(html.code, 200);
    EXPECT_EQ(html.body.find("pkg-1.0.tar.gz"), std::string::npos) << html.body;
    EXPECT_NE(html.body.find(proxied("pkg-1.1-py3-none-any.whl") + "#sha256=11"), std::string::npos) << html.body;
  }
  // The variant: the page's type, then the dropped versions in order.
  EXPECT_EQ(simpleRewriteVariant("text/html", pypi::DropSet{"2.0", "1.0"}),
            (std::vector<std::string>{"text/html", "1.0", "2.0"}));
  // No JSON API document was needed without a cooldown.
  EXPECT_EQ(up_.Hits("GET", "/pypi/pkg/json"), 0);
}

TEST_P(PyPIHandlerTest, CoolingReleasesLeavePagesAndDocuments) {
  servePage();
  serveProjectJSON();
  coolDown();

  // 1.0 stays, and every file of the cooling release 1.1 is gone from the page.
  Recorder html = get("/simple/pkg/");
  ASSERT_EQ(html.code, 200) << html.body;
  EXPECT_NE(html.body.find("pkg-1.0.tar.gz"), std::string::npos);
  EXPECT_EQ(html.body.find("pkg-1.1"), std::string::npos) << html.body;

  // The project document: the cooling release is gone, "urls" (of the
  // cooling "info" version) emptied while "info" still names it; the
  // release without upload times stays.
  Recorder doc = get("/pypi/pkg/json");
  ASSERT_EQ(doc.code, 200) << doc.body;
  EXPECT_EQ(doc.hdr.Get("Content-Type"), "application/json");
  auto d = boost::json::parse(doc.body).as_object();
  // The release is removed by its newest upload time, and 0.9 is kept because it has no time to
  // judge.
  EXPECT_FALSE(d.at("releases").as_object().contains("1.1"));
  EXPECT_TRUE(d.at("releases").as_object().contains("0.9"));
  EXPECT_TRUE(d.at("urls").as_array().empty());
  EXPECT_EQ(d.at("info").as_object().at("version").as_string(), "1.1");
  EXPECT_EQ(d.at("releases").as_object().at("1.0").as_array()[0].as_object().at("url").as_string(),
            proxied("pkg-1.0.tar.gz"));

  // Once the newest file has cooled, the release is back.
  advance(base::Hour * 24);
  Recorder later = get("/simple/pkg/");
  EXPECT_NE(later.body.find("pkg-1.1-py3-none-any.whl"), std::string::npos) << later.body;
}

TEST_P(PyPIHandlerTest, UnfilterableJSONPagesFailClosedOnlyWhenSomethingIsWithheld) {
  // A JSON page without "files" cannot be filtered.
  up_.Route("GET", "/simple/pkg/",
            testsupport::Reply{.status = 200, .body = R"({"name":"pkg"})",
                               .headers = {{"Content-Type", "application/vnd.pypi.simple.v1+json"}}});
  Recorder open = get("/simple/pkg/", {{"Accept", "application/vnd.pypi.simple.v1+json"}});
  // With nothing to withhold, it is relayed unchanged.
  EXPECT_EQ(open.code, 200);
  EXPECT_EQ(open.body, R"({"name":"pkg"})");

  denyVersions({"pkg:pypi/pkg@1.0"});
  // Once a version is denied the page has to be filtered, and serving it unfiltered could leak the
  // denied file, so the proxy answers 502.
  Recorder closed = get("/simple/pkg/", {{"Accept", "application/vnd.pypi.simple.v1+json"}});
  EXPECT_EQ(closed.code, 502);
  EXPECT_EQ(closed.body, "failed to filter package metadata\n");
}

TEST_P(PyPIHandlerTest, LookupFailuresAndBadRequests) {
  up_.Route("GET", "/simple/gone/", testsupport::Reply{.status = 404, .body = "no"});
  up_.Route("GET", "/simple/broken/", testsupport::Reply{.status = 500, .body = "oops"});
  struct {
    std::string path;
    int code;
    std::string body;
  } cases[] = {
      {"/simple/gone/", 404, "not found\n"},
      {"/simple/broken/", 502, "upstream request failed\n"},
      {"/pypi/gone/json", 404, "not found\n"},
      {"/simple/a%3Fb/", 400, "invalid path\n"},
      {"/packages/x.tar.gz", 400, "invalid path\n"},
      {"/packages/aa/x.tar.gz", 400, "invalid path\n"},
  };
  for (const auto& c : cases) {
    net::Request r = testing::makeRequest();
    r.RawPath = c.path;
    // Only the %3F case gets a decoded Path differing from RawPath, so the handler sees a "?"
    // inside the name.
    r.Path = c.path == "/simple/a%3Fb/" ? "/simple/a?b/" : c.path;
    Recorder w;
    routes_(w, r);
    EXPECT_EQ(w.code, c.code) << c.path;
    EXPECT_EQ(w.body, c.body) << c.path;
  }

  // The release times cannot be read while a cooldown applies.
  coolDown();
  up_.Route("GET", "/simple/pkg/", testsupport::Reply{.status = 200, .body = htmlPage()});
  // A JSON document without "releases" gives no release times, and a cooldown needs them to filter
  // the page.
  up_.Route("GET", "/pypi/pkg/json", testsupport::Reply{.status = 200, .body = R"({"info":{}})"});
  Recorder w = get("/simple/pkg/");
  EXPECT_EQ(w.code, 502);
  EXPECT_EQ(w.body, "failed to check cooldown\n");
}

TEST_P(PyPIHandlerTest, DeniedVersionDocumentsAreRefusedWithoutAskingUpstream) {
  denyVersions({"pkg:pypi/pkg@1.0"});
  // Refused from the denylist alone, with no request upstream.
  Recorder w = get("/pypi/pkg/1.0/json");
  EXPECT_EQ(w.code, 404);
  EXPECT_TRUE(up_.Requests().empty());

  // A cooling version's document is answered, with its files removed.
  serveProjectJSON();
  coolDown();
  up_.Route("GET", "/pypi/pkg/1.1/json",
            testsupport::Reply{.status = 200,
                               .body = R"({"info":{"name":"pkg","version":"1.1"},"urls":[{"url":")" +
                                       file("pkg-1.1-py3-none-any.whl") + R"(","upload_time_iso_8601":")" +
                                       base::FormatRFC3339(now()) + R"("}]})"});
  Recorder v = get("/pypi/pkg/1.1/json");
  ASSERT_EQ(v.code, 200);
  // The version's own document keeps "info" while its cooling files are removed from "urls".
  EXPECT_EQ(v.body, R"({"info":{"name":"pkg","version":"1.1"},"urls":[]})");
}

TEST_P(PyPIHandlerTest, DownloadsAreCachedUnderTheIdentityOfTheirName) {
  declareFiles("pkg", {{"pkg-1.0.tar.gz", "sdist bytes"}});
  up_.Route("GET", "/packages/aa/bb/pkg-1.0.tar.gz", testsupport::Reply{.status = 200, .body = "sdist bytes"});
  up_.Route("GET", "/packages/aa/bb/tool.deb", testsupport::Reply{.status = 200, .body = "other bytes"});
  for (int round = 0; round < 2; ++round) {
    // Both rounds must return the bytes, and only the first may reach upstream.
    Recorder w = get("/packages/packages/aa/bb/pkg-1.0.tar.gz");
    ASSERT_EQ(w.code, 200) << w.body;
    EXPECT_EQ(w.body, "sdist bytes");
  }
  EXPECT_EQ(up_.Hits("GET", "/packages/aa/bb/pkg-1.0.tar.gz"), 1);
  // The file name yields project "pkg" and version "1.0", which key the cached artifact.
  auto cached = proxy_->HasCachedArtifact(base::Context(), "pypi", "pkg", "1.0", "pkg-1.0.tar.gz");
  ASSERT_TRUE(cached);
  EXPECT_TRUE(*cached);

  // A name that reads as no project is kept under its path's hash, and no
  // project document is read for it.
  coolDown();
  const int docFetches = up_.Hits("GET", "/pypi/pkg/json");
  // The ".deb" name yields no project, so even with a cooldown there is no project document to
  // consult.
  Recorder other = get("/packages/packages/aa/bb/tool.deb");
  ASSERT_EQ(other.code, 200);
  // The fallback key is "_hash_" plus the hash of the upstream path without its leading slash,
  // with version "0".
  const std::string hashed = "_hash_" + hashPath("packages/aa/bb/tool.deb");
  cached = proxy_->HasCachedArtifact(base::Context(), "pypi", hashed, "0", "tool.deb");
  ASSERT_TRUE(cached);
  EXPECT_TRUE(*cached);
  EXPECT_EQ(up_.Hits("GET", "/pypi/pkg/json"), docFetches);

  up_.Route("GET", "/packages/aa/bb/missing-1.0.tar.gz", testsupport::Reply{.status = 404});
  // An upstream 404 is relayed as 404.
  EXPECT_EQ(get("/packages/packages/aa/bb/missing-1.0.tar.gz").code, 404);
}

TEST_P(PyPIHandlerTest, CoolingFilesAreWithheldAndTheirTimeIsKept) {
  serveProjectJSON();
  coolDown();
  const std::string whl = "pkg-1.1-py3-none-any.whl";
  declareFiles("pkg", {{whl, "wheel"}, {"pkg-1.1.tar.gz", "old sdist"}});
  up_.Route("GET", "/packages/aa/bb/" + whl, testsupport::Reply{.status = 200, .body = "wheel"});
  up_.Route("GET", "/packages/aa/bb/pkg-1.1.tar.gz", testsupport::Reply{.status = 200, .body = "old sdist"});

  // The old source archive of a release whose wheel is young goes too.
  EXPECT_EQ(get("/packages/packages/aa/bb/pkg-1.1.tar.gz").code, 404);
  EXPECT_EQ(get("/packages/packages/aa/bb/" + whl).code, 404);
  // A withheld file is refused before any request to the files host.
  EXPECT_EQ(up_.Hits("GET", "/packages/aa/bb/" + whl), 0);
  // The publish time read from the JSON API is saved on the version record, which the download
  // after cooling relies on.
  auto v = db_->GetVersionByPURL("pkg:pypi/pkg@1.1");
  ASSERT_TRUE(v && *v && (*v)->PublishedAt);

  advance(base::Hour * 24);
  Recorder w = get("/packages/packages/aa/bb/" + whl);
  ASSERT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "wheel");

  // Cached and cooled: later downloads decide from the stored time alone,
  // even when the JSON API can no longer be read.
  const int docFetches = up_.Hits("GET", "/pypi/pkg/json");
  up_.Route("GET", "/pypi/pkg/json", testsupport::Reply{.status = 500});
  advance(base::Hour);  // past the metadata TTL
  // The cached, cooled file is served from the stored time, with no new fetch of the project
  // document.
  EXPECT_EQ(get("/packages/packages/aa/bb/" + whl).code, 200);
  EXPECT_EQ(up_.Hits("GET", "/pypi/pkg/json"), docFetches);
}

TEST_P(PyPIHandlerTest, UnreadableReleaseTimesServeOnlyWhatIsCached) {
  declareFiles("pkg", {{"pkg-1.0.tar.gz", "sdist"}, {"pkg-2.0.tar.gz", "new"}});
  up_.Route("GET", "/packages/aa/bb/pkg-1.0.tar.gz", testsupport::Reply{.status = 200, .body = "sdist"});
  up_.Route("GET", "/packages/aa/bb/pkg-2.0.tar.gz", testsupport::Reply{.status = 200, .body = "new"});
  ASSERT_EQ(get("/packages/packages/aa/bb/pkg-1.0.tar.gz").code, 200);  // cached before any cooldown
  up_.Route("GET", "/pypi/pkg/json", testsupport::Reply{.status = 500});
  coolDown();
  // Already cached, it is served even though its release time cannot be checked.
  Recorder cached = get("/packages/packages/aa/bb/pkg-1.0.tar.gz");
  EXPECT_EQ(cached.code, 200);
  EXPECT_EQ(cached.body, "sdist");
  Recorder fresh = get("/packages/packages/aa/bb/pkg-2.0.tar.gz");
  // Not cached, and with no readable release time, it is refused.
  EXPECT_EQ(fresh.code, 502);
  EXPECT_EQ(fresh.body, "failed to check cooldown\n");

  // Upstream not knowing the project withholds nothing.
  up_.Route("GET", "/pypi/pkg/json", testsupport::Reply{.status = 404});
  advance(base::Hour);
  // A project upstream does not know has no release times to withhold anything by, so the download
  // proceeds.
  EXPECT_EQ(get("/packages/packages/aa/bb/pkg-2.0.tar.gz").code, 200);
}

TEST_P(PyPIHandlerTest, FilesAreCheckedAgainstTheDigestTheProjectDeclares) {
  const std::string good = "the real sdist";
  const std::string path = "/packages/aa/bb/pkg-1.0.tar.gz";
  up_.Route("GET", "/pypi/pkg/json",
            testsupport::Reply{.status = 200,
                               .body = R"({"info":{"name":"pkg","version":"1.0"},"releases":{"1.0":[)"
                                       R"({"filename":"pkg-1.0.tar.gz","url":")" +
                                       file("pkg-1.0.tar.gz") + R"(","digests":{"sha256":")" +
                                       base::SHA256Hex(good) + R"("}}]},"urls":[]})",
                               .headers = {{"Content-Type", "application/json"}}});
  // A files host that sends other bytes: refused every time, nothing kept.
  up_.Route("GET", path, testsupport::Reply{.status = 200, .body = "tampered bytes"});
  // Both attempts fetch, fail the digest check and store nothing, so a bad answer is never cached.
  for (int i = 0; i < 2; ++i) {
    Recorder w = get("/packages" + path);
    EXPECT_EQ(w.code, 502) << w.body;
    EXPECT_NE(w.body, "tampered bytes");
    auto cached = proxy_->HasCachedArtifact(base::Context(), "pypi", "pkg", "1.0", "pkg-1.0.tar.gz");
    ASSERT_TRUE(cached);
    EXPECT_FALSE(*cached);
  }
  // Two hits show that a refused fetch leaves no negative entry behind.
  EXPECT_EQ(up_.Hits("GET", path), 2);

  // Once it sends the declared bytes they are stored under that digest.
  up_.Route("GET", path, testsupport::Reply{.status = 200, .body = good});
  Recorder w = get("/packages" + path);
  ASSERT_EQ(w.code, 200) << w.body;
  EXPECT_EQ(w.body, good);
  auto rec = db_->GetCachedArtifact("pkg:pypi/pkg", "pkg:pypi/pkg@1.0", "pkg-1.0.tar.gz");
  ASSERT_TRUE(rec && *rec);
  // The stored digest is "sha256:" plus the hex digest of the bytes served.
  EXPECT_EQ((*rec)->Artifact.Digest, "sha256:" + base::SHA256Hex(good));

  // A hit is served without reading the project's document again.
  const int docFetches = up_.Hits("GET", "/pypi/pkg/json");
  EXPECT_EQ(get("/packages" + path).body, good);
  EXPECT_EQ(up_.Hits("GET", "/pypi/pkg/json"), docFetches);
}

// The simple page a client picks its file from declares the file's digest:
// that digest holds whatever state the project's JSON API document is in,
// and a file no digest vouches for reaches the client but never the cache.
TEST_P(PyPIHandlerTest, FilesAreCheckedAgainstTheSimplePageWhateverTheJSONDocumentSays) {
  const std::string good = "the real wheel";
  auto json = [](std::string body) {
    return testsupport::Reply{.status = 200, .body = std::move(body), .headers = {{"Content-Type", "application/json"}}};
  };
  // Five broken JSON document states, each tried with a page that can answer JSON and with an
  // HTML-only page.
  struct Case {
    std::string_view doc;  // what the JSON API document is
    std::function<testsupport::Reply(const std::string& file)> reply;
  };
  const std::vector<Case> cases = {
      {"missing", [](const std::string&) { return testsupport::Reply{.status = 404, .body = "Not Found"}; }},
      {"failing", [](const std::string&) { return testsupport::Reply{.status = 500, .body = "Internal Server Error"}; }},
      {"not JSON",
       [](const std::string&) {
         return testsupport::Reply{.status = 200, .body = "<html>maintenance</html>",
                                   .headers = {{"Content-Type", "text/html"}}};
       }},
      {"without the file",
       [&](const std::string&) { return json(R"({"info":{"name":"x"},"releases":{"1.0":[]},"urls":[]})"); }},
      {"with a malformed digest",
       [&](const std::string& file) {
         return json(R"({"info":{"name":"x"},"urls":[{"filename":")" + file + R"(","digests":{"sha256":"zz"}}]})");
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (bool htmlOnly : {false, true}) {
      // Each pass gets its own project (proj0 to proj9), so no cache entry from an earlier pass
      // can answer a later one.
      const std::string project = fmt::format("proj{}", n++);
      const std::string wheel = project + "-1.0-py3-none-any.whl";
      const std::string label = fmt::format("JSON document {}, page {}", c.doc, htmlOnly ? "HTML" : "JSON");
      declareFiles(project, {{wheel, good}}, htmlOnly);
      // The reply takes the wheel's name so the malformed-digest document can name that very file.
      up_.Route("GET", "/pypi/" + project + "/json", c.reply(wheel));

      up_.Route("GET", "/packages/aa/bb/" + wheel, testsupport::Reply{.status = 200, .body = "tampered bytes"});
      // The page's digest alone refuses the tampered bytes, whatever the JSON document says.
      Recorder bad = get("/packages/packages/aa/bb/" + wheel);
      EXPECT_EQ(bad.code, 502) << label << ": " << bad.body;
      EXPECT_FALSE(stored(project, "1.0", wheel)) << label;

      up_.Route("GET", "/packages/aa/bb/" + wheel, testsupport::Reply{.status = 200, .body = good});
      Recorder ok = get("/packages/packages/aa/bb/" + wheel);
      EXPECT_EQ(ok.code, 200) << label << ": " << ok.body;
      EXPECT_EQ(ok.body, good) << label;
      auto rec = db_->GetCachedArtifact("pkg:pypi/" + project, "pkg:pypi/" + project + "@1.0", wheel);
      ASSERT_TRUE(rec && *rec) << label;
      // The good bytes are stored under the digest the page declared.
      EXPECT_EQ((*rec)->Artifact.Digest, "sha256:" + base::SHA256Hex(good)) << label;
    }
  }

  // Neither the page nor the document declares a digest: the bytes are
  // relayed as they come, every time, and nothing is stored.
  up_.Route("GET", "/simple/bare/", testsupport::Reply{.status = 200, .body = "<a href=\"/packages/aa/bb/bare-1.0.tar.gz\">bare-1.0.tar.gz</a>",
                                                       .headers = {{"Content-Type", "text/html"}}});
  up_.Route("GET", "/pypi/bare/json", testsupport::Reply{.status = 500});
  up_.Route("GET", "/packages/aa/bb/bare-1.0.tar.gz", testsupport::Reply{.status = 200, .body = "unchecked"});
  for (int i = 0; i < 2; ++i) {
    Recorder w = get("/packages/packages/aa/bb/bare-1.0.tar.gz");
    EXPECT_EQ(w.code, 200) << w.body;
    EXPECT_EQ(w.body, "unchecked");
  }
  // Two hits: unchecked bytes are relayed but never cached.
  EXPECT_EQ(up_.Hits("GET", "/packages/aa/bb/bare-1.0.tar.gz"), 2);
  EXPECT_FALSE(stored("bare", "1.0", "bare-1.0.tar.gz"));
}

TEST_P(PyPIHandlerTest, NamesAreDecodedOnceAndControlBytesNeverLeave) {
  up_.Route("GET", "/packages/aa/bb/a b-1.0.tar.gz", testsupport::Reply{.status = 200, .body = "spaced"});
  struct Case {
    std::string raw;            // the path as the client sent it
    int code;
    std::string upstream;       // the last target upstream saw; empty: none asked
  };
  // Each raw path is decoded exactly once. An escaped "%" stays a literal "%" and goes upstream
  // re-escaped, so "%250d" is never turned into a CR. Control bytes, DEL, ".." and invalid UTF-8
  // after that one decoding give 400 without any request upstream.
  for (const Case& c : std::initializer_list<Case>{
           {"/simple/a%250d%250a/", 404, "/simple/a%250d%250a/"},
           {"/simple/a%2541/", 404, "/simple/a%2541/"},
           {"/pypi/ok-a%2500/json", 404, "/pypi/ok-a%2500/json"},
           {"/pypi/pkg/1.0%2520x/json", 404, "/pypi/pkg/1.0%2520x/json"},
           {"/packages/packages/aa/bb/a%20b-1.0.tar.gz", 200, "/packages/aa/bb/a%20b-1.0.tar.gz"},
           {"/packages/packages/aa/bb/x%25y.bin", 404, "/packages/aa/bb/x%25y.bin"},
           {"/simple/a%0d%0ab/", 400, ""},
           {"/pypi/a%09/json", 400, ""},
           {"/pypi/pkg/1.0%0a/json", 400, ""},
           {"/packages/packages/aa/bb/a%0d-1.0.tar.gz", 400, ""},
           {"/packages/packages/aa/bb/x%7f.bin", 400, ""},
           {"/packages/packages/aa/%2e%2e/x.bin", 400, ""},
           // Not UTF-8: overlong forms and a truncated sequence
           {"/simple/a%c0%ae/", 400, ""},
           {"/pypi/%e0%80%af/json", 400, ""},
           {"/packages/packages/aa/bb/a%f0%9f-1.0.tar.gz", 400, ""},
       }) {
    net::Request r = testing::makeRequest();
    r.RawPath = c.raw;
    auto decoded = base::PathUnescape(c.raw);
    ASSERT_TRUE(decoded) << c.raw;
    r.Path = *decoded;
    // Requests pile up across cases, so each case counts only its own.
    const size_t before = up_.Requests().size();
    Recorder w;
    routes_(w, r);
    EXPECT_EQ(w.code, c.code) << c.raw << ": " << w.body;
    auto seen = up_.Requests();
    if (c.upstream.empty()) {
      EXPECT_EQ(seen.size(), before) << c.raw;
    } else {
      ASSERT_GT(seen.size(), before) << c.raw;
      EXPECT_EQ(seen.back().target, c.upstream) << c.raw;
    }
  }
}

TEST_P(PyPIHandlerTest, ABurstOfBadRequestsLeavesTheFilesHostOpen) {
  // The files host refuses what it does not know, as a real one does.
  auto breakers = fetch::NewCircuitBreakerFetcher(fetch::NewFetcher({fetch::WithHTTPClient(net::Client{})}));
  proxy_->Fetcher = breakers;
  up_.Route("GET", "/packages/aa/bb/good.bin", testsupport::Reply{.status = 200, .body = "good"});
  // good.bin has its own route. Every other /packages/ path gets 403.
  up_.Route("GET", "/packages/*", testsupport::Reply{.status = 403, .body = "AccessDenied"});
  for (int i = 0; i < 1000; ++i) {
    // get() does not decode, so a literal CR reaches the handler and is refused locally.
    EXPECT_EQ(get("/packages/packages/aa/bb/a\rb" + std::to_string(i) + ".bin").code, 400);
    // The 403 reaches the client as 502.
    EXPECT_EQ(get("/packages/packages/aa/bb/unknown" + std::to_string(i) + ".bin").code, 502);
  }
  // Neither the 1000 local refusals nor the 1000 403 answers opened any breaker.
  for (const auto& [key, state] : breakers->GetBreakerState()) EXPECT_EQ(state, "closed") << key;
  // The files host still answers after the burst.
  Recorder w = get("/packages/packages/aa/bb/good.bin");
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "good");
}

// The root index is relayed in the form the client negotiated; its links to
// project pages, root-relative as the public index writes them, are moved
// under the proxy's own pages (left as they were, they would name pages the
// proxy does not have).
TEST_P(PyPIHandlerTest, RootIndexIsRelayedWithTheNegotiatedForm) {
  up_.Route("GET", "/simple/",
            testsupport::Reply{.status = 200, .body = "<a href=\"/simple/pkg/\">pkg</a>",
                               .headers = {{"Content-Type", "text/html"}, {"X-Upstream", "yes"}}});
  Recorder w = get("/simple/", {{"Accept", "application/vnd.pypi.simple.latest+html"}, {"Cookie", "secret"}});
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "<a href=\"http://proxy.test/pypi/simple/pkg/\">pkg</a>");
  // Upstream headers such as X-Upstream are relayed.
  EXPECT_EQ(w.hdr.Get("X-Upstream"), "yes");
  EXPECT_EQ(w.hdr.Get("Vary"), "Accept");
  auto seen = up_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  // The "latest" alias is resolved before asking upstream, which gets the concrete simple HTML
  // type.
  EXPECT_EQ(seen[0].header.Get("Accept"), kPyPISimpleHTML);
  // The client's Cookie is not passed on upstream.
  EXPECT_EQ(seen[0].header.Get("Cookie"), "");
}

// The TEST_P cases above run once for each parameter this macro supplies.
TW_DIALECTS(PyPIHandlerTest);

}  // namespace
}  // namespace tarnwick::handler
