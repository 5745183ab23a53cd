// The pub handler over a real database, file storage and a loopback
// repository that answers as the public one does (ETags, gzip on request,
// archives redirected to a storage host), with the cooldown's clock
// injected. The requests are the ones `dart pub get` sends: the package
// document, then the archive URLs it names.
#include "handlers/pub/handler.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/crypto.h"
#include "base/time.h"
#include "base/url.h"
#include "core/metadata/metadata_fixture.h"
#include "core/proxy.h"
#include "identity/purl/ecosystem.h"
#include "support/registry_files.h"

namespace tarnwick::handler {
namespace {

namespace bj = boost::json;
using testing::Recorder;

// A version as publish() writes it. The "published" text goes into the element exactly as given,
// so it can be a time that cannot be read, as CooldownWithholdsYoungVersionsAndMovesLatest does
// with "not a time".
struct pubVersion {
  std::string version;
  std::string published;  // empty: no member
};

class PubHandlerTest : public testing::MetadataTest {
 protected:
  // The base fixture's SetUp comes first because the routes and the handler below use its up_ and
  // proxy_.
  void SetUp() override {
    MetadataTest::SetUp();
    followRedirects();
    // Package documents come from docs_. DocumentsThatCannotBeRewritten later replaces this route
    // with a 503 to take the repository down.
    up_.Route("GET", "/api/*", docs_.Handler());
    // This route never serves archive bytes itself. It answers 302 to the same raw path on cdn_,
    // so an archive reaches the proxy only if the fetch follows the redirect.
    up_.Route("GET", "/packages/*", [this](net::ResponseWriter& w, net::Request& r) {
      // RawPath keeps the client's escaping, so the Location names the same key that publish()
      // stored with base::EscapePath.
      w.Header().Set("Location", cdn_.URL() + r.RawPath);
      w.WriteHeader(302);
    });
    cdn_.Route("GET", "/*", archives_.Handler());
    // The upstream base ends in a doubled slash. ArchivesAreFetchedByTheirOwnPathAndVerified still
    // expects single-slash targets upstream, so this checks how the base and a path are joined.
    handler_ = NewPubHandlerWithUpstream(proxy_, "http://proxy.test/", up_.URL() + "//");
    routes_ = handler_->Routes();
  }

  // Paths are passed as escaped wire text, e.g. "/api/packages/a%20b", not as decoded strings.
  Recorder send(std::string path) { return testing::serveEscaped(routes_, std::move(path)); }

  // RFC 3339 text for d before the fixture's clock. With a 24-hour cooldown, ago(Hour) is cooling
  // and ago(Hour * 24 * 2) is not.
  std::string ago(base::Duration d) const { return base::FormatRFC3339(now() - d); }

  // A package document as the repository writes it (members unsorted,
  // white space, "latest" first) and its archives, oldest version first.
  void publish(const std::string& name, const std::vector<pubVersion>& versions, std::string extra = "") {
    // "latest" is written before "name" sorts it out of place and before "versions", so sorted
    // output can be told apart from this input.
    std::string doc = "{\n  \"name\": \"" + name + "\",\n  \"latest\": ";
    std::string list;
    for (const pubVersion& v : versions) {
      const std::string archive = "archive of " + name + " " + v.version;
      // Each archive's bytes are unique to name and version, so a digest or body check catches a
      // mix-up between versions.
      archives_.Put(base::EscapePath("/packages/" + name + "/versions/" + v.version + ".tar.gz"), archive,
                    "application/octet-stream");
      // archive_url points at pub.dev and not at the proxy, so the tests can see whether it was
      // rewritten. archive_sha256 hashes these exact bytes, so putting other bytes under the path
      // later fails verification.
      std::string el = "{\"version\": \"" + v.version + "\", \"pubspec\": {\"version\": \"" + v.version +
                       "\", \"name\": \"" + name + "\", \"environment\": {\"sdk\": \">=2.12.0 <4.0.0\"}}, " +
                       "\"archive_url\": \"https://pub.dev/api/archives/" + name + "-" + v.version + ".tar.gz\", " +
                       "\"archive_sha256\": \"" + base::SHA256Hex(archive) + "\"";
      if (!v.published.empty()) el += ", \"published\": \"" + v.published + "\"";
      el += "}";
      // The separator goes before every element but the first.
      if (!list.empty()) list += ",\n    ";
      list += el;
      // latest_ ends as the last version in the list. Callers pass oldest first, so {1.0.0, 1.1.0,
      // 2.0.0} gives the 2.0.0 element.
      latest_ = el;
    }
    // extra lands inside the versions array after the last element, so it has to begin with its
    // own ",".
    doc += latest_ + ",\n  \"versions\": [\n    " + list + extra + "\n  ]\n}\n";
    // Upstream labels the document with the pub v2 media type, while the proxy's answer is checked
    // for "application/json".
    docs_.Put("/api/packages/" + name, doc, "application/vnd.pub.v2+json");
  }

  // Throws if the body is not a JSON object, so it is only called after the status has been
  // asserted.
  static bj::object json(const Recorder& w) { return bj::parse(w.body).as_object(); }
  // at() and as_string() throw on an element without a string "version". A passing check on a
  // document that had junk elements therefore also shows the junk was dropped.
  static std::vector<std::string> versionsOf(const bj::object& doc) {
    std::vector<std::string> out;
    for (const auto& v : doc.at("versions").as_array()) out.emplace_back(v.at("version").as_string());
    return out;
  }
  // A failed lookup, a missing record and a record that is not cached all count as not stored.
  bool stored(std::string_view name, std::string_view version, std::string_view file) {
    auto a = db_->GetArtifact(purl::MakePURLString("pub", name, version), file);
    return a && a->has_value() && (*a)->IsCached();
  }

  // docs_ is served by up_ and archives_ by cdn_. A Put after SetUp replaces what is served under
  // that path.
  testsupport::RegistryFiles docs_, archives_;
  testsupport::Upstream cdn_;
  // Carries over from one publish() call to the next. Each call overwrites it before using it.
  std::string latest_;
  std::shared_ptr<PubHandler> handler_;
  net::Handler routes_;
};

TEST_P(PubHandlerTest, ArchiveURLsPointHereAndMembersAreSorted) {
  publish("http_client", {{"1.0.0", ago(base::Hour * 24 * 40)}, {"1.1.0", ""}, {"2.0.0", ago(base::Hour)}},
          ",\n    {\"version\": 3, \"x\": 1},\n    \"stray\",\n    {\"pubspec\": {}}");
  Recorder w = send("/api/packages/http_client");
  ASSERT_EQ(w.code, 200) << w.body;
  EXPECT_EQ(w.hdr.Get("Content-Type"), "application/json");
  const bj::object doc = json(w);
  // The number version 3, the bare string and the element without a version are all gone.
  EXPECT_EQ(versionsOf(doc), (std::vector<std::string>{"1.0.0", "1.1.0", "2.0.0"}));
  for (const auto& v : doc.at("versions").as_array()) {
    // Each URL is rebuilt from the proxy base, "pub/packages/", the name and the element's own
    // version.
    EXPECT_EQ(v.at("archive_url").as_string(),
              "http://proxy.test/pub/packages/http_client/versions/" + std::string(v.at("version").as_string()) +
                  ".tar.gz");
  }
  // Without a cooldown "latest" is left exactly as upstream sent it.
  EXPECT_EQ(doc.at("latest").at("archive_url"), "https://pub.dev/api/archives/http_client-2.0.0.tar.gz");
  // Compact, every level sorted, values as written.
  EXPECT_TRUE(w.body.starts_with(R"({"latest":{"archive_sha256":")")) << w.body;
  // pubspec was written with the members version, name, environment and comes back as environment,
  // name, version.
  EXPECT_NE(w.body.find(R"("pubspec":{"environment":{"sdk":">=2.12.0 <4.0.0"},"name":"http_client","version":"1.0.0"})"),
            std::string::npos)
      << w.body;
  // The upstream document is full of newlines. None is left after the rewrite.
  EXPECT_EQ(w.body.find('\n'), std::string::npos);
}

TEST_P(PubHandlerTest, ValuesKeepTheirText) {
  docs_.Put("/api/packages/nums",
            R"({"z": [1.0, 1e3, -0.5E-2, "a\u00e9\"\/b", true, null], "a": {"y": 2, "b": {"d": 1, "c": 10000000000000000001}},)"
            R"( "versions": []})",
            "application/json");
  Recorder w = send("/api/packages/nums");
  ASSERT_EQ(w.code, 200) << w.body;
  // Keys are sorted at every level (a, versions, z; b, y; c, d), while array order is kept.
  EXPECT_EQ(w.body,
            R"({"a":{"b":{"c":10000000000000000001,"d":1},"y":2},"versions":[],"z":[1.0,1e3,-0.5E-2,"a\u00e9\"\/b",true,null]})");
}

TEST_P(PubHandlerTest, CooldownWithholdsYoungVersionsAndMovesLatest) {
  coolDown(base::Hour * 24);
  // With a 24-hour cooldown: 1.0.0 (40 days) and 1.2.0 (2 days) pass, 1.1.0's unreadable time does
  // not withhold it, and 2.0.0 (one hour) is withheld.
  publish("tw_colors", {{"1.0.0", ago(base::Hour * 24 * 40)},
                        {"1.1.0", "not a time"},
                        {"1.2.0", ago(base::Hour * 24 * 2) + ""},
                        {"2.0.0", ago(base::Hour)}});
  Recorder w = send("/api/packages/tw_colors");
  ASSERT_EQ(w.code, 200) << w.body;
  bj::object doc = json(w);
  EXPECT_EQ(versionsOf(doc), (std::vector<std::string>{"1.0.0", "1.1.0", "1.2.0"}));
  // "latest" moves to the newest remaining version, 1.2.0, and unlike the untouched case its
  // archive_url now points at the proxy.
  EXPECT_EQ(doc.at("latest").at("version"), "1.2.0");
  EXPECT_EQ(doc.at("latest").at("archive_url"), "http://proxy.test/pub/packages/tw_colors/versions/1.2.0.tar.gz");

  // Every version cooling: an empty list, "latest" as it was.
  publish("fresh", {{"0.1.0", ago(base::Minute * 5)}, {"0.2.0", ago(base::Minute)}});
  Recorder all = send("/api/packages/fresh");
  ASSERT_EQ(all.code, 200) << all.body;
  doc = json(all);
  EXPECT_TRUE(doc.at("versions").as_array().empty());
  EXPECT_EQ(doc.at("latest").at("archive_url"), "https://pub.dev/api/archives/fresh-0.2.0.tar.gz");

  // The archive of a cooling version is still served when asked for.
  Recorder archive = send("/packages/tw_colors/versions/2.0.0.tar.gz");
  EXPECT_EQ(archive.code, 200);
}

TEST_P(PubHandlerTest, DocumentsThatCannotBeRewritten) {
  // "versions" is an object and not an array, so the document cannot be rewritten. It is relayed
  // byte for byte, trailing newline included.
  docs_.Put("/api/packages/odd", "{\"name\": \"odd\", \"versions\": {\"1.0.0\": {}}}\n", "application/json");
  EXPECT_EQ(send("/api/packages/odd").body, "{\"name\": \"odd\", \"versions\": {\"1.0.0\": {}}}\n");

  // Without a cooldown, invalid JSON is relayed unchanged with 200. Once a cooldown applies, the
  // document has to be filtered, and failing to parse it gives 502.
  docs_.Put("/api/packages/broken", "{\"versions\": [tru]}", "application/json");
  Recorder passed = send("/api/packages/broken");
  EXPECT_EQ(passed.code, 200);
  EXPECT_EQ(passed.body, "{\"versions\": [tru]}");
  coolDown(base::Hour);
  Recorder refused = send("/api/packages/broken");
  EXPECT_EQ(refused.code, 502);
  EXPECT_EQ(refused.body, "failed to filter package metadata\n");

  EXPECT_EQ(send("/api/packages/nothere").code, 404);
  // The repository down: the cached copy, marked stale.
  publish("kept", {{"1.0.0", ago(base::Hour * 24 * 40)}});
  ASSERT_EQ(send("/api/packages/kept").code, 200);
  advance(base::Hour);
  up_.Route("GET", "/api/*", {.status = 503, .body = "down"});
  Recorder stale = send("/api/packages/kept");
  EXPECT_EQ(stale.code, 200);
  EXPECT_NE(stale.hdr.Get("Warning").find("Stale"), std::string_view::npos);
}

TEST_P(PubHandlerTest, ArchivesAreFetchedByTheirOwnPathAndVerified) {
  publish("foo_bar", {{"1.2.3+1", ago(base::Hour * 24 * 40)}, {"1.3.0", ago(base::Hour * 24 * 30)}});
  // The "+" in the version has to reach storage and upstream as written.
  Recorder w = send("/packages/foo_bar/versions/1.2.3+1.tar.gz");
  ASSERT_EQ(w.code, 200) << w.body;
  EXPECT_EQ(w.body, "archive of foo_bar 1.2.3+1");
  // The artifact is recorded under the pub purl with file name "<name>-<version>.tar.gz".
  EXPECT_TRUE(stored("foo_bar", "1.2.3+1", "foo_bar-1.2.3+1.tar.gz"));
  bool plus = false;
  // Upstream saw a literal "+" and not "%2B".
  for (const auto& req : up_.Requests()) plus = plus || req.target == "/packages/foo_bar/versions/1.2.3+1.tar.gz";
  EXPECT_TRUE(plus);
  // The second request is answered from storage with the same bytes.
  EXPECT_EQ(send("/packages/foo_bar/versions/1.2.3+1.tar.gz").body, w.body);

  // Bytes other than the document declares are refused and not kept.
  archives_.Put("/packages/foo_bar/versions/1.3.0.tar.gz", "tampered", "application/octet-stream");
  EXPECT_EQ(send("/packages/foo_bar/versions/1.3.0.tar.gz").code, 502);
  EXPECT_FALSE(stored("foo_bar", "1.3.0", "foo_bar-1.3.0.tar.gz"));

  // Each of these is refused locally. The request count is checked afterwards to show none reached
  // upstream: a hyphen or leading digit in the name, a missing or doubled "versions" segment, an
  // empty version, escaped CR LF, a suffix other than .tar.gz, an unknown route, and names
  // carrying CR LF or an escaped slash.
  struct Case {
    std::string path;
    int code;
    std::string body;
  } cases[] = {
      {"/packages/foo-bar/versions/1.0.0.tar.gz", 400, "invalid request\n"},
      {"/packages/9foo/versions/1.0.0.tar.gz", 400, "invalid request\n"},
      {"/packages/foo/1.0.0.tar.gz", 400, "invalid request\n"},
      {"/packages/foo/versions/1.0/versions/2.tar.gz", 400, "invalid request\n"},
      {"/packages/foo/versions/.tar.gz", 400, "invalid request\n"},
      {"/packages/foo/versions/1.0.0%0d%0aX:%20y.tar.gz", 400, "invalid request\n"},
      {"/packages/foo/versions/1.0.0.zip", 404, "not found\n"},
      {"/api/packages/foo/versions", 404, "404 page not found\n"},
      {"/api/packages/foo%0d%0aHost:%20x", 400, "invalid package name\n"},
      {"/api/packages/a%2Fb", 400, "invalid package name\n"},
  };
  const size_t before = up_.Requests().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Recorder r = send(c.path);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_EQ(up_.Requests().size(), before);
  // A blank in a name goes upstream escaped, inside its one segment.
  (void)send("/api/packages/a%20b");
  EXPECT_EQ(up_.Requests().back().target, "/api/packages/a%20b");
}

TEST_P(PubHandlerTest, AnArchiveCachedWithoutItsSuffixIsFetchedAgain) {
  publish("foo", {{"1.0.0", ago(base::Hour * 24 * 40)}});
  // An earlier build cached the version page under the archive's name.
  archives_.Put("/packages/foo/versions/1.0.0", "<html>version page</html>", "text/html");
  // Records the HTML page's bytes under the archive's file name, with an upstream URL that lacks
  // the ".tar.gz" suffix.
  auto old = proxy_->GetOrFetchArtifactFromURL(base::Context(), "pub", "foo", "1.0.0", "foo-1.0.0.tar.gz",
                                               cdn_.URL() + "/packages/foo/versions/1.0.0");
  ASSERT_TRUE(old) << old.error().Message();
  // Only the record is wanted, so the reader is released without being read.
  old->Reader.reset();
  Recorder w = send("/packages/foo/versions/1.0.0.tar.gz");
  ASSERT_EQ(w.code, 200) << w.body;
  EXPECT_EQ(w.body, "archive of foo 1.0.0");
  auto rec = db_->GetArtifact(purl::MakePURLString("pub", "foo", "1.0.0"), "foo-1.0.0.tar.gz");
  ASSERT_TRUE(rec && *rec);
  // The record now carries the suffixed URL, so the stale entry was replaced by a fresh fetch and
  // not served.
  EXPECT_TRUE((*rec)->UpstreamURL.ends_with(".tar.gz"));
}

// The TEST_P cases above run once for each parameter this macro supplies.
TW_DIALECTS(PubHandlerTest);

}  // namespace
}  // namespace tarnwick::handler
