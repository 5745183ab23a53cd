// The RubyGems handler over a real database, file storage and a loopback
// registry that serves the compact index as the public one does (MD5
// ETags, Repr-Digest, ranges, gzip on request, 304s), the versions API and
// gem files.
#include "handlers/rubygems/handler.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/time.h"
#include "config/denylist.h"
#include "core/metadata/metadata_fixture.h"
#include "core/proxy.h"
#include "support/registry_files.h"

namespace tarnwick::handler {
namespace {

using testing::Recorder;

// Each case pairs a gem filename with the name and version it must split into. A platform suffix
// stays part of the version, as in "1.16.0-x86_64-linux" and "1.5.4-x64-mingw-ucrt", and a name
// may itself hold hyphens and digits, as in "foo-2-bar". A leading hyphen gives an empty name with
// a version, and a name with no hyphen gives both parts empty.
TEST(GemFilename, NameAndVersionWithPlatform) {
  struct {
    std::string_view file, name, version;
  } cases[] = {
      {"rails-7.1.3.gem", "rails", "7.1.3"},
      {"nokogiri-1.16.0-x86_64-linux.gem", "nokogiri", "1.16.0-x86_64-linux"},
      {"foo-2-bar-1.0.gem", "foo-2-bar", "1.0"},
      {"net-http-0.4.1.gem", "net-http", "0.4.1"},
      {"pg-1.5.4-x64-mingw-ucrt.gem", "pg", "1.5.4-x64-mingw-ucrt"},
      {"odd-1.0.0.pre!.gem", "odd", "1.0.0.pre!"},  // no candidate qualifies: the first split wins
      {"-1.0.gem", "", "1.0"},
      {"rails.gem", "", ""},
  };
  for (const auto& c : cases) {
    auto [name, version] = parseGemFilename(c.file);
    EXPECT_EQ(name, c.name) << c.file;
    EXPECT_EQ(version, c.version) << c.file;
  }
  // The version part here is "1.0" followed by 600 zeros, 603 characters in all, and must yield an
  // empty name.
  EXPECT_EQ(parseGemFilename("a-1.0" + std::string(600, '0') + ".gem").first, "");
}

// The info body mimics a compact index file: a "---" header, then one "version deps|requirements"
// line per build. The checksum can sit anywhere in the comma-separated requirements, after "ruby:"
// as well as before it.
TEST(GemCompactIndex, TokensChecksumsAndPublishTimes) {
  const std::string info =
      "---\n"
      "1.0.0 |checksum:" + std::string(64, 'a') + "\n"
      "2.0.0 dep:>= 1.0,other:~> 2.0|checksum:" + std::string(64, 'B') + ",ruby:>= 2.7\n"
      "2.0.0-java |ruby:>= 2.7,checksum:" + std::string(64, 'c') + "\n"
      "3.0.0 |checksum:short\n";
  // Versions come back as each line's first token in file order, including the platform build
  // "2.0.0-java" and the 3.0.0 line whose checksum is unusable.
  EXPECT_EQ(gemInfoVersions(info), (std::vector<std::string>{"1.0.0", "2.0.0", "2.0.0-java", "3.0.0"}));
  // A token with no space after its first character comes back whole, and so does a string that
  // starts with a space; neither is cut to an empty token.
  EXPECT_EQ(gemVersionToken(" leading space"), " leading space");
  EXPECT_EQ(gemVersionToken("nospace"), "nospace");
  struct {
    std::string_view version;
    std::string want;
  } sums[] = {{"1.0.0", "sha256:" + std::string(64, 'a')},
              {"2.0.0", "sha256:" + std::string(64, 'b')},
              {"2.0.0-java", "sha256:" + std::string(64, 'c')},
              {"3.0.0", ""},
              {"9.9.9", ""}};
  // The upper-case 'B' checksum must come back in lower case with a "sha256:" prefix. The
  // five-letter "short" value yields an empty string, as does a version absent from the file.
  for (const auto& s : sums) EXPECT_EQ(gemInfoChecksum(info, s.version), s.want) << s.version;

  // Builds are keyed by number, with "-platform" appended unless the platform is "ruby" or empty.
  // The millisecond timestamp parses to the whole second, "yesterday" gives a zero time, and the
  // entry with no number is dropped, so three keys remain.
  auto times = parseGemVersions(
      R"([{"number":"2.0.0","platform":"ruby","created_at":"2024-01-02T03:04:05.000Z"},)"
      R"({"number":"2.0.0","platform":"java","created_at":"2024-02-01T00:00:00Z"},)"
      R"({"number":"1.0.0","platform":"","created_at":"yesterday"},{"platform":"ruby"}])");
  ASSERT_TRUE(times) << times.error().Message();
  EXPECT_EQ(times->size(), 3u);
  EXPECT_EQ(times->at("2.0.0"), *base::ParseRFC3339("2024-01-02T03:04:05Z"));
  EXPECT_EQ(times->at("2.0.0-java"), *base::ParseRFC3339("2024-02-01T00:00:00Z"));
  EXPECT_TRUE(times->at("1.0.0").IsZero());
  // A truncated document is an error, not an empty map.
  EXPECT_FALSE(parseGemVersions("[{\"number\":"));
}

// Versions published within the last three days are cooling.
constexpr base::Duration kCooldown = base::Hour * 72;

// Wires the loopback registry `up_` so that /info and /versions come from `index_`, the versions
// API from `times_` and gem files from `gems_`, then builds the handler over it. `index_` answers
// with MD5 ETags, digest headers and byte ranges, as the public compact index does.
class GemHandlerTest : public testing::MetadataTest {
 protected:
  void SetUp() override {
    MetadataTest::SetUp();
    proxy_->SetMetadataRewriteCacheSize(1 << 20);
    up_.Route("GET", "/info/*", index_.Handler());
    up_.Route("GET", "/versions", index_.Handler());
    up_.Route("GET", "/api/v1/versions/*", times_.Handler());
    up_.Route("GET", "/gems/*", gems_.Handler());
    // The upstream base is given with a trailing doubled slash, so every request below also tests
    // how the handler joins paths onto such a base.
    handler_ = NewGemHandlerWithUpstream(proxy_, "http://proxy.test/", up_.URL() + "//");
    routes_ = handler_->Routes();
  }

  // Serves `path` through the handler's routes, adding each header pair to the request.
  Recorder get(std::string path, std::initializer_list<std::pair<std::string_view, std::string_view>> headers = {}) {
    return testing::serve(routes_, std::move(path), headers);
  }
  // Gives the RFC 3339 time `d` before the fixture clock, for the created_at fields of versions
  // API documents.
  std::string ago(base::Duration d) const { return base::FormatRFC3339(now() - d); }

  // What a client that checks the compact index validators checks.
  static void expectValidators(const Recorder& w, std::string_view identity, std::string_view what) {
    // The ETag is the quoted MD5 hex of the identity body, not of the bytes sent, so gzip and
    // range responses carry the full document's tag.
    EXPECT_EQ(w.hdr.Get("ETag"), "\"" + base::MD5Hex(identity) + "\"") << what;
    // Repr-Digest and Digest carry the same base64 SHA-256 in their two header syntaxes.
    const std::string sha = base::Base64Std.Encode(base::Digest(base::HashAlgorithm::SHA256, identity));
    EXPECT_EQ(w.hdr.Get("Repr-Digest"), "sha-256=:" + sha + ":") << what;
    EXPECT_EQ(w.hdr.Get("Digest"), "sha-256=" + sha) << what;
  }

  // These are the SHA-256 hex sums of the gem bodies put on `gems_` later, so a-1.0.0.gem matches
  // its index line and a-2.0.0.gem does not.
  const std::string sumA = base::SHA256Hex("gem a 1.0.0");
  const std::string sumB = base::SHA256Hex("gem a 2.0.0");
  // Lists four builds of gem "a". 2.0.0, 2.0.0-java and 2.1.0 share `sumB`, and 2.0.0 has a
  // dependency field.
  std::string infoA() const {
    return "---\n1.0.0 |checksum:" + sumA + "\n2.0.0 dep:>= 1|checksum:" + sumB +
           "\n2.0.0-java |checksum:" + sumB + "\n2.1.0 |checksum:" + sumB + "\n";
  }

  testsupport::RegistryFiles index_{{.md5ETag = true, .digestHeaders = true, .ranges = true}};
  testsupport::RegistryFiles times_;
  testsupport::RegistryFiles gems_;
  std::shared_ptr<GemHandler> handler_;
  net::Handler routes_;
};

TEST_P(GemHandlerTest, CompactIndexValidatorsAsBundlerChecksThem) {
  // The versions file lists the MD5 of the unfiltered info file, so it stays as the registry sent
  // it while /info/a changes under the cooldown.
  const std::string versions = "created_at: 2024-01-01T00:00:00Z\n---\na 1.0.0,2.0.0 " + base::MD5Hex(infoA()) + "\n";
  index_.Put("/versions", versions);
  index_.Put("/info/a", infoA());
  coolDown(kCooldown);  // a cooldown for every gem: /info/a is filtered, /versions never
  // Against the 72-hour cooldown, only the ruby build of 2.0.0, published an hour ago, is cooling.
  // The java build is 30 days old and stays, and 2.1.0's "not a time" parses to a zero time, which
  // is also kept.
  times_.Put("/api/v1/versions/a.json",
             R"([{"number":"1.0.0","platform":"ruby","created_at":")" + ago(base::Hour * 24 * 30) +
                 R"("},{"number":"2.0.0","platform":"ruby","created_at":")" + ago(base::Hour) +
                 R"("},{"number":"2.0.0","platform":"java","created_at":")" + ago(base::Hour * 24 * 30) +
                 R"("},{"number":"2.1.0","platform":"ruby","created_at":"not a time"}])",
             "application/json");
  // Only the 2.0.0 line is gone: the java build keeps its own older publish time.
  const std::string filtered =
      "---\n1.0.0 |checksum:" + sumA + "\n2.0.0-java |checksum:" + sumB + "\n2.1.0 |checksum:" + sumB + "\n";
  const std::string md5Versions = "\"" + base::MD5Hex(versions) + "\"";
  const std::string md5Filtered = "\"" + base::MD5Hex(filtered) + "\"";

  // In the gzip row the body is empty because the check compares the decoded body instead. A 304
  // wins over a Range header. The MD5 of the unfiltered file no longer matches, so it gets a full
  // 200. A range starting at the end, or a list of several ranges, gets the whole document with
  // 200.
  struct {
    std::string_view what, path;
    // Owned: some values are built in the table, so views of them would
    // outlive the strings.
    std::vector<std::pair<std::string, std::string>> headers;
    int code;
    std::string body;           // as sent, before any content decoding
    std::string identity;       // the body the validators stand for
    std::string_view encoding;  // Content-Encoding
  } cases[] = {
      {"passed through", "/versions", {}, 200, versions, versions, ""},
      {"filtered", "/info/a", {}, 200, filtered, filtered, ""},
      {"gzip", "/info/a", {{"Accept-Encoding", "gzip"}}, 200, "", filtered, "gzip"},
      {"304 on the MD5", "/info/a", {{"If-None-Match", md5Filtered}}, 304, "", filtered, ""},
      {"304 with a range", "/versions", {{"If-None-Match", md5Versions}, {"Range", "bytes=10-"}}, 304, "", versions,
       ""},
      {"an old ETag gets the body", "/info/a", {{"If-None-Match", "\"" + base::MD5Hex(infoA()) + "\""}}, 200,
       filtered, filtered, ""},
      {"range on versions", "/versions", {{"Range", "bytes=" + std::to_string(versions.size() - 5) + "-"}}, 206,
       versions.substr(versions.size() - 5), versions, ""},
      {"bounded range", "/versions", {{"Range", "bytes=0-6"}}, 206, versions.substr(0, 7), versions, ""},
      {"range past the end", "/versions", {{"Range", "bytes=" + std::to_string(versions.size()) + "-"}}, 200,
       versions, versions, ""},
      {"several ranges", "/versions", {{"Range", "bytes=0-1,4-5"}}, 200, versions, versions, ""},
  };
  for (const auto& c : cases) {
    net::Request r = testing::makeRequest("GET");
    for (const auto& [k, v] : c.headers) r.Header.Add(k, v);
    // The route matching may read any of the three fields, so all three carry the same path.
    r.Path = r.RawPath = r.RequestURI = std::string(c.path);
    Recorder w;
    routes_(w, r);
    ASSERT_EQ(w.code, c.code) << c.what << ": " << w.body;
    expectValidators(w, c.identity, c.what);
    EXPECT_EQ(w.hdr.Get("Content-Encoding"), c.encoding) << c.what;
    // A gzip body is decoded with a 1 MiB cap and must equal the document the validators describe.
    if (c.encoding == "gzip") {
      auto plain = gunzipBytes(w.body, 1 << 20);
      ASSERT_TRUE(plain) << c.what;
      EXPECT_EQ(*plain, c.identity) << c.what;
    } else {
      EXPECT_EQ(w.body, c.body) << c.what;
    }
    // The expected Content-Range is rebuilt from where the slice sits in the versions file:
    // "bytes=0-6" gives a 7-byte body found at 0, so "bytes 0-6/" followed by the file's length.
    if (c.code == 206) {
      EXPECT_EQ(w.hdr.Get("Content-Range"), "bytes " + std::to_string(versions.find(c.body)) + "-" +
                                                std::to_string(versions.find(c.body) + c.body.size() - 1) + "/" +
                                                std::to_string(versions.size()))
          << c.what;
    }
  }
}

// With no cooldown configured, the info file is served byte for byte and the versions API is never
// asked.
TEST_P(GemHandlerTest, WithoutCooldownInfoFilesAreTheRegistrysBytes) {
  index_.Put("/info/a", infoA());
  Recorder w = get("/info/a");
  ASSERT_EQ(w.code, 200);
  EXPECT_EQ(w.body, infoA());
  EXPECT_EQ(w.hdr.Get("Content-Type"), "text/plain");
  expectValidators(w, infoA(), "plain");
  EXPECT_EQ(up_.Hits("GET", "/api/v1/versions/*"), 0);

  // A denied version leaves the file, and only its own line goes.
  denyVersions({"pkg:gem/a@2.1.0", "pkg:gem/a@2.0.0"});
  Recorder denied = get("/info/a");
  ASSERT_EQ(denied.code, 200);
  const std::string want = "---\n1.0.0 |checksum:" + sumA + "\n";
  EXPECT_EQ(denied.body, want);  // a denied version covers its platform builds
  expectValidators(denied, want, "denied");
}

TEST_P(GemHandlerTest, CooldownFailuresAndBadInput) {
  index_.Put("/info/a", infoA());
  // `times_` holds no document for "a", so the cooldown check cannot get publish times.
  coolDown(kCooldown);
  struct {
    std::string path;
    int code;
    std::string body;
  } cases[] = {
      {"/info/a", 502, "failed to check cooldown\n"},  // no versions API document
      {"/info/missing", 404, "not found\n"},
      {"/info/a\x01", 400, "invalid gem name\n"},
      {"/info/..", 400, "invalid gem name\n"},
      {"/info/" + std::string(300, 'a'), 400, "invalid gem name\n"},
      {"/gems/rails-7.1.3.tgz", 400, "invalid filename\n"},
      {"/gems/rails.gem", 400, "could not parse gem filename\n"},
      {"/gems/-1.0.gem", 400, "could not parse gem filename\n"},
      {"/gems/a\r\n-1.0.gem", 400, "invalid filename\n"},
  };
  for (const auto& c : cases) {
    Recorder w = get(c.path);
    EXPECT_EQ(w.code, c.code) << c.path;
    EXPECT_EQ(w.body, c.body) << c.path;
  }
  // Rejected names and filenames must never reach the registry. Every upstream target has to be
  // one the valid info requests could cause: the info file or its versions API document.
  for (const auto& req : up_.Requests()) {
    EXPECT_TRUE(req.target == "/info/a" || req.target == "/info/missing" || req.target == "/api/v1/versions/a.json" ||
                req.target == "/api/v1/versions/missing.json")
        << req.target;
  }
  // A versions API body that is not JSON fails the cooldown check just as a missing one does.
  times_.Put("/api/v1/versions/a.json", "{not json", "application/json");
  EXPECT_EQ(get("/info/a").code, 502);
}

TEST_P(GemHandlerTest, GemsAreVerifiedAgainstTheCompactIndexChecksum) {
  index_.Put("/info/a", infoA());
  gems_.Put("/gems/a-1.0.0.gem", "gem a 1.0.0", "application/octet-stream");
  gems_.Put("/gems/a-2.0.0.gem", "not what the index says", "application/octet-stream");
  // The second round must come from the stored copy, which the single upstream hit below confirms.
  for (int round = 0; round < 2; ++round) {
    Recorder w = get("/gems/a-1.0.0.gem");
    ASSERT_EQ(w.code, 200) << w.body;
    EXPECT_EQ(w.body, "gem a 1.0.0");
  }
  EXPECT_EQ(up_.Hits("GET", "/gems/*"), 1);
  // The 2.0.0 body does not hash to `sumB`, so it is refused with 502. HasCachedArtifact then
  // reports false: the refused bytes are not kept.
  Recorder bad = get("/gems/a-2.0.0.gem");
  EXPECT_EQ(bad.code, 502);
  EXPECT_EQ(bad.body, "failed to fetch gem\n");
  auto cached = proxy_->HasCachedArtifact(base::Context(), "gem", "a", "2.0.0", "a-2.0.0.gem");
  ASSERT_TRUE(cached);
  EXPECT_FALSE(*cached);

  // Once the version is denied, the same request gets 403 rather than another failed fetch.
  denyVersions({"pkg:gem/a@2.0.0"});
  EXPECT_EQ(get("/gems/a-2.0.0.gem").code, 403);

  // Cached gems need neither the index nor the file host.
  up_.Route("GET", "/info/*", testsupport::Reply{.status = 503});
  up_.Route("GET", "/gems/*", testsupport::Reply{.status = 503});
  advance(base::Hour);
  EXPECT_EQ(get("/gems/a-1.0.0.gem").body, "gem a 1.0.0");
}

TEST_P(GemHandlerTest, APIRequestsAreRelayedUncachedWithTheirQuery) {
  // The route includes the query, so a relay that dropped "gems=a,b" would not match it.
  up_.Route("GET", "/api/v1/dependencies?gems=a,b",
            testsupport::Reply{.status = 200, .body = "marshal", .headers = {{"Content-Type", "application/octet-stream"}}});
  for (int round = 0; round < 2; ++round) {
    net::Request r = testing::makeRequest("GET");
    r.Path = r.RawPath = "/api/v1/dependencies";
    r.RawQuery = "gems=a,b";
    r.RequestURI = "/api/v1/dependencies?gems=a,b";
    Recorder w;
    routes_(w, r);
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(w.body, "marshal");
  }
  // Two rounds make two upstream hits: dependency API answers are relayed every time and never
  // served from cache.
  EXPECT_EQ(up_.Hits("GET", "/api/v1/dependencies?gems=a,b"), 2);
}

TW_DIALECTS(GemHandlerTest);

}  // namespace
}  // namespace tarnwick::handler
