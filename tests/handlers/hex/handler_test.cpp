// The Hex handler over a real database, file storage and a loopback
// repository that answers as the public one does (signed gzip documents,
// ETags, tarballs redirected to a CDN host), with the cooldown's clock
// injected.
#include "handlers/hex/handler.h"

#include <gtest/gtest.h>

#include "base/time.h"
#include "base/url.h"
#include "core/metadata/metadata_fixture.h"
#include "core/proxy.h"
#include "handlers/hex/registry.h"
#include "identity/purl/ecosystem.h"
#include "archives/builders.h"
#include "support/hex_repo.h"

namespace tarnwick::handler {
namespace {

using testing::Recorder;
using testsupport::HexRepo;
using testsupport::PBBytes;

class HexHandlerTest : public testing::MetadataTest {
 protected:
  void SetUp() override {
    MetadataTest::SetUp();
    followRedirects();
    proxy_->SetMetadataRewriteCacheSize(1 << 20);
    repo_.emplace();
    handler_ = NewHexHandlerWithUpstreams(proxy_, "http://proxy.test/", repo_->URL() + "/", repo_->APIURL() + "//");
    routes_ = handler_->Routes();
  }

  Recorder send(std::string path, std::initializer_list<std::pair<std::string_view, std::string_view>> headers = {}) {
    return testing::serveEscaped(routes_, std::move(path), headers);
  }

  std::string ago(base::Duration d) const { return base::FormatRFC3339(now() - d); }

  // foo 1.0.0 long published, 1.1.0 an hour ago, 1.2.0 with an unparsable
  // time; bar depends on nothing.
  void addFoo() {
    repo_->Add({"foo",
                {{"1.0.0", ago(base::Hour * 24 * 30), {{"bar", "~> 1.0"}}},
                 {"1.1.0", ago(base::Hour), {{"bar", "~> 1.0"}}}}});
    repo_->Add({"bar", {{"1.0.0", ago(base::Hour * 24 * 60), {}}}});
  }

  // The payload of a served document, and whether it still holds a signature.
  std::pair<std::string, bool> open(const Recorder& w) {
    auto plain = gunzipBytes(w.body, 1 << 20);
    EXPECT_TRUE(plain) << w.body.size();
    if (!plain) return {};
    auto payload = hex::extractProtobufBytes(*plain, 1);
    EXPECT_TRUE(payload);
    return {std::string(payload ? *payload : ""), hex::extractProtobufBytes(*plain, 2).has_value()};
  }

  bool stored(std::string_view name, std::string_view version, std::string_view file) {
    auto a = db_->GetArtifact(purl::MakePURLString("hex", name, version), file);
    return a && a->has_value() && (*a)->IsCached();
  }

  std::optional<HexRepo> repo_;
  std::shared_ptr<HexHandler> handler_;
  net::Handler routes_;
};

TEST_P(HexHandlerTest, WithoutCooldownResourcesPassThroughCached) {
  addFoo();
  for (std::string path : {"/packages/foo", "/names", "/versions"}) {
    SCOPED_TRACE(path);
    Recorder w = send(path);
    ASSERT_EQ(w.code, 200) << w.body;
    EXPECT_EQ(w.hdr.Get("Content-Type"), "application/octet-stream");
    EXPECT_FALSE(w.hdr.Get("ETag").empty());
    EXPECT_EQ(send(path).body, w.body);
    EXPECT_EQ(repo_->Hits(path), 1);
  }
  EXPECT_EQ(send("/packages/foo").body, repo_->Document("foo"));
  // The public key is asked for every time.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(send("/public_key").body, repo_->PublicKey());
  EXPECT_EQ(repo_->Hits("/public_key"), 2);
  EXPECT_EQ(repo_->APIHits("/api/packages/foo"), 0);

  Recorder missing = send("/packages/nothere");
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(missing.body, "not found\n");
}

TEST_P(HexHandlerTest, CooldownRebuildsOnlyWhenSomethingIsWithheld) {
  addFoo();
  coolDown(base::Hour * 24);

  // Nothing of bar cools: the repository's signed bytes, as served.
  Recorder bar = send("/packages/bar");
  ASSERT_EQ(bar.code, 200) << bar.body;
  EXPECT_EQ(bar.body, repo_->Document("bar"));
  EXPECT_EQ(bar.hdr.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(bar.hdr.Get("Content-Encoding"), "gzip");
  EXPECT_TRUE(open(bar).second);

  // foo 1.1.0 cools: field 1 alone, the release gone, the rest as received.
  Recorder foo = send("/packages/foo");
  ASSERT_EQ(foo.code, 200) << foo.body;
  EXPECT_EQ(foo.hdr.Get("Content-Encoding"), "gzip");
  auto [payload, signedDoc] = open(foo);
  EXPECT_FALSE(signedDoc);
  auto plain = gunzipBytes(foo.body, 1 << 20);
  EXPECT_EQ(*plain, PBBytes(1, payload));
  const std::string upstream = repo_->Payload("foo");
  EXPECT_EQ(*hex::packageReleaseVersions(payload), std::vector<std::string>{"1.0.0"});
  auto expected = hex::filterPackageReleases(upstream, {"1.1.0"}, nullptr);
  EXPECT_EQ(payload, *expected);

  // Again: from the rewrite cache, with a 304 for the client's copy.
  const std::string etag(foo.hdr.Get("ETag"));
  ASSERT_FALSE(etag.empty());
  EXPECT_EQ(send("/packages/foo").body, foo.body);
  Recorder again = send("/packages/foo", {{"If-None-Match", etag}});
  EXPECT_EQ(again.code, 304);
  EXPECT_TRUE(again.body.empty());
  EXPECT_EQ(repo_->Hits("/packages/foo"), 1);
  EXPECT_EQ(repo_->APIHits("/api/packages/foo"), 1);

  // A day later 1.1.0 is out of cooldown: the signed original again.
  advance(base::Hour * 24);
  Recorder later = send("/packages/foo");
  EXPECT_EQ(later.body, repo_->Document("foo"));

  // names and versions are never filtered.
  EXPECT_EQ(send("/versions").code, 200);
}

TEST_P(HexHandlerTest, PublishTimesDecideWhatIsWithheld) {
  // 2.0.0 has no time, 3.0.0 an unparsable one, 4.0.0 is new, 5.0.0 is not
  // in the API's list at all.
  repo_->Add({"baz",
              {{"1.0.0", ago(base::Hour * 24 * 30), {}},
               {"2.0.0", "", {}},
               {"3.0.0", "yesterday", {}},
               {"4.0.0", ago(base::Minute), {}}}});
  const std::string payload = repo_->Payload("baz") + PBBytes(1, PBBytes(1, "5.0.0"));
  testsupport::Upstream alt;
  alt.Route("GET", "/packages/baz", {.status = 200, .body = archives::testing::Gzip(repo_->Sign(payload))});
  alt.Route("GET", "/api/packages/baz",
            {.status = 200,
             .body = R"({"releases":[{"version":"1.0.0","inserted_at":")" + ago(base::Hour * 24 * 30) +
                     R"("},{"version":"2.0.0"},{"version":"3.0.0","inserted_at":"yesterday"},)"
                     R"({"version":"4.0.0","inserted_at":")" + ago(base::Minute) + R"("}]})"});
  auto h = NewHexHandlerWithUpstreams(proxy_, "http://proxy.test", alt.URL(), alt.URL());
  routes_ = h->Routes();
  coolDown(base::Hour * 24);

  Recorder fresh = send("/packages/baz");
  ASSERT_EQ(fresh.code, 200) << fresh.body;
  EXPECT_EQ(*hex::packageReleaseVersions(open(fresh).first),
            (std::vector<std::string>{"1.0.0", "2.0.0", "3.0.0", "5.0.0"}));

  // With the API down and its copy served stale, the unlisted 5.0.0 is
  // withheld too: its age cannot be known.
  advance(base::Hour);
  alt.Route("GET", "/api/packages/baz", {.status = 503, .body = "down"});
  Recorder stale = send("/packages/baz");
  ASSERT_EQ(stale.code, 200) << stale.body;
  EXPECT_EQ(*hex::packageReleaseVersions(open(stale).first),
            (std::vector<std::string>{"1.0.0", "2.0.0", "3.0.0"}));
  EXPECT_NE(stale.hdr.Get("Warning").find("Stale"), std::string_view::npos);
}

TEST_P(HexHandlerTest, CooldownFailuresAreReported) {
  testsupport::Upstream alt;
  auto h = NewHexHandlerWithUpstreams(proxy_, "http://proxy.test", alt.URL(), alt.URL());
  routes_ = h->Routes();
  coolDown(base::Hour * 24);
  const std::string times = R"({"releases":[{"version":"1.0.0","inserted_at":"2020-01-01T00:00:00Z"}]})";
  struct Case {
    std::string name;
    testsupport::Reply doc, api;
    int code;
    std::string body;
  } cases[] = {
      {"nopkg", {.status = 404, .body = "not found"}, {.status = 200, .body = times}, 404, "not found\n"},
      {"apidown", {.status = 200, .body = archives::testing::Gzip(PBBytes(1, PBBytes(1, PBBytes(1, "1.0.0"))))},
       {.status = 500, .body = "oops"}, 502, "failed to check cooldown\n"},
      {"apihtml", {.status = 200, .body = archives::testing::Gzip(PBBytes(1, PBBytes(1, PBBytes(1, "1.0.0"))))},
       {.status = 200, .body = "<html>"}, 502, "failed to check cooldown\n"},
      {"notgzip", {.status = 200, .body = "plain bytes"}, {.status = 200, .body = times}, 502,
       "failed to filter package metadata\n"},
      {"broken", {.status = 200, .body = archives::testing::Gzip(PBBytes(1, "\x0a\x7f"))}, {.status = 200, .body = times}, 502,
       "failed to filter package metadata\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    alt.Route("GET", "/packages/" + c.name, c.doc);
    alt.Route("GET", "/api/packages/" + c.name, c.api);
    Recorder w = send("/packages/" + c.name);
    EXPECT_EQ(w.code, c.code);
    EXPECT_EQ(w.body, c.body);
  }
}

TEST_P(HexHandlerTest, TarballsAreVerifiedAndCachedByFileName) {
  addFoo();
  coolDown(base::Hour * 24);  // downloads are not held back by it

  Recorder w = send("/tarballs/foo-1.1.0.tar");
  ASSERT_EQ(w.code, 200) << w.body;
  EXPECT_EQ(w.body, repo_->Tarball("foo", "1.1.0"));
  EXPECT_TRUE(stored("foo", "1.1.0", "foo-1.1.0.tar"));
  EXPECT_EQ(send("/tarballs/foo-1.1.0.tar").body, w.body);
  EXPECT_EQ(repo_->CDNHits("/tarballs/foo-1.1.0.tar"), 1);

  // Bytes other than the document declares are refused and not kept.
  repo_->CorruptTarball("foo", "1.0.0");
  Recorder bad = send("/tarballs/foo-1.0.0.tar");
  EXPECT_EQ(bad.code, 502);
  EXPECT_FALSE(stored("foo", "1.0.0", "foo-1.0.0.tar"));

  // The denylist applies.
  denyVersions({"pkg:hex/bar@1.0.0"});
  EXPECT_EQ(send("/tarballs/bar-1.0.0.tar").code, 403);

  EXPECT_EQ(send("/tarballs/nothere-1.0.0.tar").code, 404);
}

TEST_P(HexHandlerTest, FileNamesAndHostileNames) {
  EXPECT_EQ(parseTarballFilename("foo-1.0.0.tar"), std::make_pair(std::string("foo"), std::string("1.0.0")));
  EXPECT_EQ(parseTarballFilename("foo-bar-1.0.tar"), std::make_pair(std::string("foo"), std::string("bar-1.0")));
  struct Case {
    std::string path;
    int code;
    std::string body;
  } cases[] = {
      {"/tarballs/foo.tar", 400, "could not parse tarball filename\n"},
      {"/tarballs/-1.0.tar", 400, "could not parse tarball filename\n"},
      {"/tarballs/foo-.tar", 400, "could not parse tarball filename\n"},
      {"/tarballs/foo-1.0.0.tgz", 400, "invalid filename\n"},
      {"/tarballs/foo-1.0%0d%0aX: y.tar", 400, "invalid filename\n"},
      {"/tarballs/..", 400, "invalid filename\n"},
      {"/packages/foo%0d%0aHost: evil", 400, "invalid package name\n"},
      {"/packages/..", 400, "invalid package name\n"},
      {"/packages/" + std::string(300, 'a'), 400, "invalid package name\n"},
      {"/packages/a%2Fb", 400, "invalid package name\n"},
      {"/packages/a%3Fb", 400, "invalid path\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Recorder w = send(c.path);
    EXPECT_EQ(w.code, c.code);
    EXPECT_EQ(w.body, c.body);
  }
  // Under cooldown too, and nothing reached the repository.
  coolDown(base::Hour);
  EXPECT_EQ(send("/packages/foo%0aX").code, 400);
  EXPECT_TRUE(repo_->Requests().empty());

  // A name that is odd but harmless goes upstream as one escaped segment.
  (void)send("/packages/a%20b");
  ASSERT_EQ(repo_->Requests().size(), 1u);
  EXPECT_EQ(repo_->Requests()[0].target, "/packages/a%20b");
}

TW_DIALECTS(HexHandlerTest);

}  // namespace
}  // namespace tarnwick::handler
