// The static file server over a small tree of the test's own: types,
// ranges, listings and misses.
#include "web/ui/static_files.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/response_recorder.h"

namespace tarnwick::web {
namespace {

// The tree every test here shares: vendor/ becomes a directory, the ten digits of lib.min.js let
// byte ranges be read straight off the body, and x<y>.bin checks both escaping in listings and the
// fallback content type.
const EmbeddedFile kTree[] = {
    {"app.js", "console.log(1);\n"},
    {"style.css", "/* */"},
    {"vendor/lib.min.js", "0123456789"},
    {"vendor/lib.min.css", "a{}"},
    {"vendor/x<y>.bin", "z"},
};

// Builds a fresh handler over kTree for each call, with Path and RawPath set to the same string;
// the Range header is sent only when one is given, so the default "" means a plain request.
testsupport::Recorder get(std::string_view path, std::string_view range = "", std::string_view method = "GET") {
  net::Request r;
  r.Method = method;
  r.Path = path;
  r.RawPath = path;
  if (!range.empty()) r.Header.Set("Range", range);
  testsupport::Recorder w;
  staticHandler(kTree)(w, r);
  return w;
}

// The type comes from the last extension only, so lib.min.js is served as JavaScript, and an
// unknown extension such as .bin falls back to application/octet-stream.
TEST(StaticFiles, TypedByExtension) {
  struct Case {
    std::string_view path, type, body;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/app.js", "text/javascript; charset=utf-8", "console.log(1);\n"},
           {"/style.css", "text/css; charset=utf-8", "/* */"},
           {"/vendor/lib.min.js", "text/javascript; charset=utf-8", "0123456789"},
           {"/vendor/lib.min.css", "text/css; charset=utf-8", "a{}"},
           {"/vendor/x<y>.bin", "application/octet-stream", "z"},
       }) {
    auto w = get(c.path);
    EXPECT_EQ(w.code, 200) << c.path;
    EXPECT_EQ(w.sent.Get("Content-Type"), c.type) << c.path;
    EXPECT_EQ(w.sent.Get("Content-Length"), std::to_string(c.body.size())) << c.path;
    EXPECT_EQ(w.body, c.body) << c.path;
  }
  // HEAD reports the full Content-Length of 10 for the ten digits but sends no body.
  auto head = get("/vendor/lib.min.js", "", "HEAD");
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.sent.Get("Content-Length"), "10");
  EXPECT_EQ(head.body, "");
}

// Each file carries a strong validator of its content, one per encoding;
// text that shrinks is sent gzip-compressed to clients that take it, and a
// matching If-None-Match answers 304 without a body.
TEST(StaticFiles, ValidatorsCompressionAndRevalidation) {
  // 4000 copies of one letter compress to well under 100 bytes, so big.js is served gzip-encoded;
  // tiny.css is too short to shrink, and blob.bin carries the same text but is still expected
  // uncompressed.
  const std::string text(4000, 'a');
  const EmbeddedFile tree[] = {{"big.js", text}, {"tiny.css", "a{}"}, {"blob.bin", text}};
  // One handler serves every fetch, so the tags taken from the first two responses can be sent
  // back to it in If-None-Match.
  const net::Handler h = staticHandler(tree);
  auto fetch = [&](std::string_view path, std::string_view encoding, std::string_view inm, std::string_view range) {
    net::Request r;
    r.Method = "GET";
    r.Path = path;
    r.RawPath = path;
    if (!encoding.empty()) r.Header.Set("Accept-Encoding", encoding);
    if (!inm.empty()) r.Header.Set("If-None-Match", inm);
    if (!range.empty()) r.Header.Set("Range", range);
    testsupport::Recorder w;
    h(w, r);
    return w;
  };
  auto plain = fetch("/big.js", "", "", "");
  auto gz = fetch("/big.js", "gzip", "", "");
  const std::string plainTag(plain.sent.Get("ETag")), gzTag(gz.sent.Get("ETag"));
  ASSERT_EQ(plain.code, 200);
  EXPECT_EQ(plain.body, text);
  EXPECT_TRUE(plain.sent.Get("Content-Encoding").empty());
  EXPECT_EQ(gz.sent.Get("Content-Encoding"), "gzip");
  EXPECT_TRUE(gz.body.starts_with("\x1f\x8b")) << "a gzip stream";
  EXPECT_LT(gz.body.size(), 100u);
  EXPECT_EQ(gz.sent.Get("Content-Length"), std::to_string(gz.body.size()));
  for (const auto* w : {&plain, &gz}) {
    EXPECT_EQ(w->sent.Get("Vary"), "Accept-Encoding");
    EXPECT_EQ(w->sent.Get("Cache-Control"), "public, max-age=300");
  }
  // A strong tag is quoted and has no W/ prefix; the plain and gzip forms of big.js must carry
  // different tags.
  ASSERT_TRUE(plainTag.size() > 2 && plainTag.front() == '"' && !plainTag.starts_with("W/")) << plainTag;
  EXPECT_NE(plainTag, gzTag);

  struct Case {
    std::string_view path, encoding, range;
    std::string inm;
    int status;
    std::string_view coding;
  };
  // Traces: the plain tag sent with gzip accepted does not match the gzip form, so the answer is
  // 200 with gzip; gzip;q=0 refuses gzip; a list of tags matches when any one of them matches; a
  // Range request gets 206 without Content-Encoding.
  for (const Case& c : std::initializer_list<Case>{
           {"/big.js", "", "", plainTag, 304, ""},
           {"/big.js", "gzip", "", gzTag, 304, ""},
           {"/big.js", "gzip", "", plainTag, 200, "gzip"},
           {"/big.js", "", "", gzTag, 200, ""},
           {"/big.js", "gzip;q=0", "", "", 200, ""},
           {"/big.js", "br, gzip", "", "\"other\", " + gzTag, 304, ""},
           {"/big.js", "gzip", "bytes=0-9", "", 206, ""},
           {"/tiny.css", "gzip", "", "", 200, ""},
           {"/blob.bin", "gzip", "", "", 200, ""},
       }) {
    auto w = fetch(c.path, c.encoding, c.inm, c.range);
    const std::string what = fmt::format("{} ae={} inm={} range={}", c.path, c.encoding, c.inm, c.range);
    EXPECT_EQ(w.code, c.status) << what;
    EXPECT_EQ(w.sent.Get("Content-Encoding"), c.coding) << what;
    // A 304 must carry no body; its headers beyond Content-Encoding are not checked here.
    if (c.status == 304) {
      EXPECT_TRUE(w.body.empty()) << what;
    }
  }
}

TEST(StaticFiles, ByteRanges) {
  struct Case {
    std::string_view range;
    int status;
    std::string_view body, contentRange;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"bytes=2-4", 206, "234", "bytes 2-4/10"},
           {"bytes=7-", 206, "789", "bytes 7-9/10"},
           {"bytes=-3", 206, "789", "bytes 7-9/10"},
           {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
           {"bytes=10-", 416, "", "bytes */10"},
           {"bytes=0-1,4-5", 200, "0123456789", ""},
           {"lines=1-2", 200, "0123456789", ""},
       }) {
    auto w = get("/vendor/lib.min.js", c.range);
    EXPECT_EQ(w.code, c.status) << c.range;
    EXPECT_EQ(w.sent.Get("Content-Range"), c.contentRange) << c.range;
    // The body of a 416 answer is left unchecked.
    if (c.status != 416) {
      EXPECT_EQ(w.body, c.body) << c.range;
    }
  }
}

// The root lists its entries in name order, and subdirectories end in a slash.
TEST(StaticFiles, DirectoriesListTheirEntries) {
  auto root = get("/");
  EXPECT_EQ(root.code, 200);
  EXPECT_EQ(root.sent.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(root.body.find("<a href=\"app.js\">app.js</a>\n<a href=\"style.css\">style.css</a>\n"
                           "<a href=\"vendor/\">vendor/</a>\n"),
            std::string::npos)
      << root.body;

  auto vendor = get("/vendor/");
  EXPECT_EQ(vendor.code, 200);
  // The href is percent-encoded while the visible text is HTML-escaped.
  EXPECT_NE(vendor.body.find("<a href=\"x%3Cy%3E.bin\">x&lt;y&gt;.bin</a>"), std::string::npos) << vendor.body;

  // A directory asked for without its trailing slash is redirected, and the Location is relative
  // to the current path.
  auto bare = get("/vendor");
  EXPECT_EQ(bare.code, 301);
  EXPECT_EQ(bare.sent.Get("Location"), "vendor/");
}

TEST(StaticFiles, MissesAndOtherMethods) {
  // A trailing slash after a file, a partial extension and a ".." segment all miss.
  for (std::string_view path : {"/nope.js", "/vendor/nope", "/vendor/lib.min.js/", "/app.j", "/../app.js"}) {
    EXPECT_EQ(get(path).code, 404) << path;
  }
  // Only reading methods are served, so POST gets 405.
  EXPECT_EQ(get("/app.js", "", "POST").code, 405);
}

}  // namespace
}  // namespace tarnwick::web
