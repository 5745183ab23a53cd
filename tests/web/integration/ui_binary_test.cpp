// The UI's routes as the built program serves them: framing rules on every
// answer under /ui, the static files, the redirect at the root and the API
// document.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <set>

#include "support/http_test_client.h"
#include "support/local_files.h"
#include "support/proxy_process.h"
#include "support/temp_dir.h"

namespace {

using testsupport::RawConn;
using testsupport::RawResponse;

// Returns the JSON value's text, or an empty view for any non-string value, so a value of the
// wrong type fails the equality check that follows instead of throwing from get_string.
std::string_view str(const boost::json::value& v) { return v.is_string() ? std::string_view(v.get_string()) : ""; }

// One proxy process serves the whole suite. Every test reaches it through a fresh raw connection
// to port_, so the tests share the server's state but no connection.
class UIBinary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tarnwick::testing::TempDir();
    port_ = testsupport::freePort();
    std::string cfg = dir_->Write("proxy.yaml", testsupport::proxyConfigHead(port_, dir_->path()));
    proxy_ = new testsupport::ProxyProcess();
    ASSERT_TRUE(proxy_->Start(TW_PROXY_BINARY, dir_->path(), port_, {"serve", "-config", cfg}))
        << testsupport::slurp(dir_->path() / "stderr");
  }
  // The process object is deleted before the directory it was started in, so the directory is
  // removed last.
  static void TearDownTestSuite() {
    delete proxy_;
    delete dir_;
  }

  // Opens a new connection for each request and sends a simple request with any extra header
  // lines, each of which must end in CRLF. It reads one response; for HEAD the reader is told to
  // expect no body. A failed read returns a default RawResponse, so the caller's checks fail
  // rather than dereference an empty result.
  static RawResponse fetch(std::string_view method, std::string_view target, std::string_view headers = "") {
    auto c = RawConn::Dial(port_);
    EXPECT_TRUE(c);
    EXPECT_TRUE(c->Send(testsupport::SimpleRequest(method, target, headers)));
    auto r = c->ReadResponse(method == "HEAD");
    EXPECT_TRUE(r) << target;
    return r ? *r : RawResponse{};
  }

  // Inline statics shared by every test in the suite. The raw pointers are created in
  // SetUpTestSuite and deleted in TearDownTestSuite.
  static inline tarnwick::testing::TempDir* dir_ = nullptr;
  static inline testsupport::ProxyProcess* proxy_ = nullptr;
  static inline uint16_t port_ = 0;
};

// The two anti-framing headers must be present on every kind of answer under /ui: files, a
// directory listing, 404s, the dashboard and a 405.
TEST_F(UIBinary, EveryAnswerUnderUIForbidsFraming) {
  struct Case {
    std::string_view method, target;
    int status;
  };
  // "/ui" without its slash answers 200 directly rather than redirecting. A POST to an existing
  // static file is refused with 405, yet it still carries the framing headers.
  for (const Case& c : std::initializer_list<Case>{
           {"GET", "/ui/static/vendor/tailwind.css", 200},
           {"HEAD", "/ui/static/vendor/icons.js", 200},
           {"GET", "/ui/static/", 200},
           {"GET", "/ui/static/vendor/missing.js", 404},
           {"GET", "/ui/no-such-page", 404},
           {"GET", "/ui/", 200},
           {"GET", "/ui", 200},  // the mount hands its bare prefix to the dashboard
           {"POST", "/ui/static/style.css", 405},
       }) {
    RawResponse r = fetch(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.header.Get("X-Frame-Options"), "DENY") << c.target;
    EXPECT_EQ(r.header.Get("Content-Security-Policy"), "frame-ancestors 'none'") << c.target;
  }
}

// Each embedded static file is served with a charset-qualified type and a non-empty body. Range
// requests, the vendor directory listing and what that listing leaves out are checked as well.
TEST_F(UIBinary, StaticFilesFromTheProgramItself) {
  struct Case {
    std::string_view target, type;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/ui/static/vendor/tailwind.css", "text/css; charset=utf-8"},
           {"/ui/static/vendor/icons.js", "text/javascript; charset=utf-8"},
           {"/ui/static/vendor/diff2html-ui.min.js", "text/javascript; charset=utf-8"},
           {"/ui/static/vendor/diff2html.min.css", "text/css; charset=utf-8"},
           {"/ui/static/style.css", "text/css; charset=utf-8"},
       }) {
    RawResponse r = fetch("GET", c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.header.Get("Content-Type"), c.type) << c.target;
    EXPECT_FALSE(r.body.empty()) << c.target;
  }
  // The whole file is fetched first so that its length can be used in the expected Content-Range.
  // The range 100-199 is inclusive, so it covers 100 bytes. For a 5000-byte file the header would
  // read "bytes 100-199/5000".
  RawResponse whole = fetch("GET", "/ui/static/vendor/diff2html-ui.min.js");
  RawResponse part = fetch("GET", "/ui/static/vendor/diff2html-ui.min.js", "Range: bytes=100-199\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header.Get("Content-Range"), fmt::format("bytes 100-199/{}", whole.body.size()));
  EXPECT_EQ(part.body, whole.body.substr(100, 100));
  // The last byte's index is size-1, so a range starting at size lies wholly past the end and must
  // be answered 416.
  RawResponse beyond = fetch("GET", "/ui/static/vendor/diff2html-ui.min.js",
                             fmt::format("Range: bytes={}-\r\n", whole.body.size()));
  EXPECT_EQ(beyond.status, 416);

  // The listing links each vendor file by a relative href that repeats its own name. The SOURCES
  // record must not appear in it, not even by name.
  RawResponse listing = fetch("GET", "/ui/static/vendor/");
  EXPECT_EQ(listing.header.Get("Content-Type"), "text/html; charset=utf-8");
  for (std::string_view name : {"tailwind.css", "icons.js", "diff2html-ui.min.js", "diff2html.min.css"}) {
    EXPECT_NE(listing.body.find(fmt::format("<a href=\"{0}\">{0}</a>", name)), std::string::npos) << name;
  }
  EXPECT_EQ(listing.body.find("SOURCES"), std::string::npos) << "the vendor record is not served";
}

// What a page makes the browser fetch: its static files, versioned so that
// they are kept, compressed once in the program, and answered 304 when
// revalidated. The dashboard's come to at most 150 KiB.
TEST_F(UIBinary, PagesLoadFewStaticBytesAndKeepThem) {
  // Gathers every static URL the dashboard names in a src or href attribute. For each match, the
  // first quote after the attribute's start is its opening quote. The link runs from the byte
  // after that quote to the next quote, which gives, for example, "/ui/static/style.css?v=…".
  RawResponse page = fetch("GET", "/ui/");
  ASSERT_EQ(page.status, 200);
  std::vector<std::string> links;
  for (std::string_view attr : {"src=\"/ui/static/", "href=\"/ui/static/"}) {
    for (size_t at = page.body.find(attr); at != std::string::npos; at = page.body.find(attr, at + 1)) {
      size_t from = page.body.find('"', at) + 1;
      links.push_back(page.body.substr(from, page.body.find('"', from) - from));
    }
  }
  // At least two static links must be found, or the checks below would prove little.
  ASSERT_GE(links.size(), 2u) << page.body;
  size_t total = 0;
  for (const std::string& link : links) {
    // Each link the page names must carry a version query.
    EXPECT_NE(link.find("?v="), std::string::npos) << link;
    // The offer lists gzip, deflate and br, and the server must pick gzip.
    RawResponse r = fetch("GET", link, "Accept-Encoding: gzip, deflate, br\r\n");
    ASSERT_EQ(r.status, 200) << link;
    EXPECT_EQ(r.header.Get("Content-Encoding"), "gzip") << link;
    EXPECT_EQ(r.header.Get("Vary"), "Accept-Encoding") << link;
    EXPECT_EQ(r.header.Get("Cache-Control"), "public, max-age=31536000, immutable") << link;
    std::string etag(r.header.Get("ETag"));
    // The validator must be a quoted value with at least one byte between the quotes.
    EXPECT_TRUE(etag.size() > 2 && etag.front() == '"' && etag.back() == '"') << link << " " << etag;
    total += r.body.size();
    // Revalidating the gzip copy with its own ETag must give 304 and an empty body.
    RawResponse again = fetch("GET", link, "Accept-Encoding: gzip\r\nIf-None-Match: " + etag + "\r\n");
    EXPECT_EQ(again.status, 304) << link;
    EXPECT_TRUE(again.body.empty()) << link;
    // The plain copy has its own validator.
    RawResponse plain = fetch("GET", link, "If-None-Match: " + etag + "\r\n");
    EXPECT_EQ(plain.status, 200) << link;
    EXPECT_NE(plain.header.Get("ETag"), etag) << link;
    EXPECT_TRUE(plain.header.Get("Content-Encoding").empty()) << link;
    EXPECT_GT(plain.body.size(), r.body.size()) << link;
  }
  // Only the compressed sizes are summed, since they are what the browser receives.
  EXPECT_LE(total, 150u * 1024) << "static bytes of the dashboard";
  // Without the version the file is kept only briefly.
  RawResponse bare = fetch("GET", "/ui/static/vendor/tailwind.css");
  EXPECT_EQ(bare.header.Get("Cache-Control"), "public, max-age=300");
  RawResponse stale = fetch("GET", "/ui/static/vendor/tailwind.css?v=0", "");
  EXPECT_EQ(stale.header.Get("Cache-Control"), "public, max-age=300");
}

// Browsers ask for /favicon.ico of their own accord, before any page names
// an icon: it answers the icon the pages name, kept as a static file is.
TEST_F(UIBinary, FaviconIsTheUIsIcon) {
  // Finds the icon link in the dashboard and fetches the URL it names. /favicon.ico must then
  // match that response in type, ETag and, for GET, body.
  RawResponse page = fetch("GET", "/ui/");
  size_t link = page.body.find("<link rel=\"icon\"");
  ASSERT_NE(link, std::string::npos) << "no icon named by the page";
  // The offset 6 skips the six characters of href=" to land on the URL's first byte.
  size_t href = page.body.find("href=\"", link) + 6;
  std::string named = page.body.substr(href, page.body.find('"', href) - href);
  RawResponse icon = fetch("GET", named);
  ASSERT_EQ(icon.status, 200) << named;
  for (std::string_view method : {"GET", "HEAD"}) {
    RawResponse r = fetch(method, "/favicon.ico");
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_TRUE(r.header.Get("Content-Type").starts_with("image/")) << method << " " << r.header.Get("Content-Type");
    EXPECT_EQ(r.header.Get("Content-Type"), icon.header.Get("Content-Type")) << method;
    // /favicon.ico is unversioned, so it gets the short cache whatever the named icon's URL gets.
    EXPECT_EQ(r.header.Get("Cache-Control"), "public, max-age=300") << method;
    EXPECT_EQ(r.header.Get("ETag"), icon.header.Get("ETag")) << method;
    if (method == "GET") EXPECT_EQ(r.body, icon.body);
  }
}

// The bare root sends the browser to the dashboard with a temporary 302 redirect.
TEST_F(UIBinary, RootRedirectsToTheUI) {
  RawResponse r = fetch("GET", "/");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header.Get("Location"), "/ui/");
}

// Two fetches must give identical bytes, so the API document is the same on every request.
TEST_F(UIBinary, APIDocument) {
  RawResponse first = fetch("GET", "/openapi.json");
  RawResponse second = fetch("GET", "/openapi.json");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.header.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(first.body, second.body);

  // Parses with an error code so that malformed JSON becomes a failed assertion with a message
  // instead of an exception.
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(first.body, ec);
  ASSERT_FALSE(ec) << ec.message();
  // as_object and at throw if the shape or a key is missing. The test then ends with an
  // uncaught-exception failure.
  const auto& o = doc.as_object();
  EXPECT_EQ(str(o.at("swagger")), "2.0");
  EXPECT_EQ(str(o.at("info").at("title")), "tarnwick proxy API");
  EXPECT_EQ(str(o.at("info").at("version")), "0.1.0");
  EXPECT_EQ(str(o.at("info").at("description")),
            "HTTP API for package enrichment, vulnerability lookup, cache stats, and source browsing.");
  EXPECT_EQ(str(o.at("basePath")), "/");

  struct Op {
    std::string_view path, method, tag, summary;
  };
  // Collects each listed operation as "method path" so that it can be compared with the total
  // count afterwards.
  std::set<std::string> seen;
  for (const Op& op : std::initializer_list<Op>{
           {"/_internal/scan-fetch", "get", "scanning", "Fetch a staged artifact for scanning"},
           {"/api/bulk", "post", "api", "Bulk package lookup by PURL"},
           {"/api/cache/{ecosystem}/{name}/{version}", "delete", "cache", "Delete cached artifacts"},
           {"/api/hosted/{ecosystem}/{name}", "get", "hosted", "List pushed package archives"},
           {"/api/hosted/{ecosystem}/{name}/{version}", "put", "hosted", "Push a package archive"},
           {"/api/hosted/{ecosystem}/{name}/{version}", "delete", "hosted", "Delete a pushed version"},
           {"/api/mirror", "post", "mirror", "Start a mirror job"},
           {"/api/mirror/{id}", "get", "mirror", "Get a mirror job"},
           {"/api/mirror/{id}", "delete", "mirror", "Cancel a mirror job"},
           {"/api/outdated", "post", "api", "Check outdated packages"},
           {"/api/packages", "get", "api", "List cached packages"},
           {"/api/search", "get", "api", "Search cached packages"},
           {"/health", "get", "meta", "Health check"},
           {"/stats", "get", "meta", "Cache statistics"},
           {"/ui/api/browse/{ecosystem}/{name}/{version}", "get", "browse", "List files inside a cached artifact"},
           {"/ui/api/browse/{ecosystem}/{name}/{version}/file/{filepath}", "get", "browse",
            "Fetch a file inside a cached artifact"},
           {"/ui/api/compare/{ecosystem}/{name}/{fromVersion}/{toVersion}", "get", "browse",
            "Compare two cached versions"},
       }) {
    // if_contains yields a null pointer when the key is absent, which lets the assertion name the
    // missing path or method.
    const auto* p = o.at("paths").as_object().if_contains(op.path);
    ASSERT_TRUE(p) << op.path;
    const auto* m = p->as_object().if_contains(op.method);
    ASSERT_TRUE(m) << op.method << " " << op.path;
    EXPECT_EQ(str(m->at("summary")), op.summary);
    // Only the operation's first tag is compared.
    EXPECT_EQ(str(m->at("tags").as_array().at(0)), op.tag) << op.path;
    seen.emplace(fmt::format("{} {}", op.method, op.path));
    // Every schema reference resolves.
    for (const auto& [status, resp] : m->at("responses").as_object()) {
      const auto* schema = resp.as_object().if_contains("schema");
      if (!schema || !schema->as_object().contains("$ref")) continue;
      std::string ref(schema->at("$ref").as_string());
      EXPECT_TRUE(o.at("definitions").as_object().contains(ref.substr(ref.rfind('/') + 1))) << ref;
    }
  }
  // Counts every method under every path. Because each listed method/path pair is distinct,
  // equality with seen.size() means the document holds no operation beyond the list.
  size_t ops = 0;
  for (const auto& [path, methods] : o.at("paths").as_object()) ops += methods.as_object().size();
  EXPECT_EQ(ops, seen.size()) << "the document names no other operation";

  // The set of definition names must equal the list exactly, with nothing missing and nothing
  // extra.
  std::set<std::string> defs;
  for (const auto& [name, _] : o.at("definitions").as_object()) defs.emplace(name);
  std::set<std::string> want = {"HostedArtifact",     "BrowseFileInfo",      "BrowseListResponse",  "BulkRequest",
                                "BulkResponse",       "CacheDeleteResponse", "EcosystemStatsEntry", "ErrorResponse",
                                "HealthCheck",        "HealthResponse",      "HostedListResponse",  "HostedPushResponse",
                                "MirrorError",        "MirrorJob",           "MirrorJobCanceled",   "MirrorJobCreated",
                                "MirrorJobRequest",   "MirrorProgress",
                                "OutdatedPackage",    "OutdatedRequest",     "OutdatedResponse",    "OutdatedResult",
                                "PackageListResult",  "PackageResponse",     "PackagesListResponse", "SearchPackageResult",
                                "SearchResponse",     "StatsResponse"};
  EXPECT_EQ(defs, want);
}

}  // namespace
