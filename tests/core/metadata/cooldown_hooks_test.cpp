// The cooldown's hooks: timed documents read against a loopback upstream,
// fail-closed replies and decoding of stored bodies.
#include "core/metadata/cooldown_hooks.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "base/time.h"
#include "config/denylist.h"
#include "core/client/errors.h"
#include "metadata_fixture.h"

namespace tarnwick::handler {
namespace {

using testing::epoch;
using testing::makeRequest;
using testing::MetadataTest;
using testing::Recorder;

// "1.0.0,1.1.0" lists versions; "1.0.0=100,1.1.0=0" gives publish times in
// Unix seconds (0: the zero time).
base::Result<std::vector<std::string>> listVersions(const metadataResult& doc) {
  std::vector<std::string> out;
  std::string_view s = doc.bytes();
  // An empty body gives no versions, and a trailing comma adds no empty entry.
  while (!s.empty()) {
    size_t comma = s.find(',');
    out.emplace_back(s.substr(0, comma));
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
  }
  return out;
}

base::Result<publishTimes> parseTimes(std::string_view body) {
  // Only the exact body "broken" fails, which lets a test make the times unreadable.
  if (body == "broken") return base::Fail("unreadable times");
  publishTimes out;
  while (!body.empty()) {
    size_t comma = body.find(',');
    std::string_view item = body.substr(0, comma);
    size_t eq = item.find('=');
    int64_t secs = std::stoll(std::string(item.substr(eq + 1)));
    // Example: "1.0.0=100,1.1.0=0" gives 1.0.0 at 100 seconds after the Unix epoch and 1.1.0 with
    // the zero time, which is still an entry, so the version counts as present in the times.
    out[std::string(item.substr(0, eq))] = secs == 0 ? base::Time{} : base::Time(std::chrono::seconds(secs));
    body = comma == std::string_view::npos ? std::string_view() : body.substr(comma + 1);
  }
  return out;
}

// Withholds every version with a known publish time.
struct neverAllowed final : CooldownPolicy {
  bool Enabled() const override { return true; }
  cooldown::Decision Evaluate(std::string_view, std::string_view, base::Time, base::Time) const override {
    return {.Allowed = false};
  }
  // The answer of For is the same hour for every package and key.
  base::Duration For(std::string_view, std::string_view) const override { return base::Hour; }
  bool IsAllowed(std::string_view, std::string_view, base::Time) const override { return false; }
};

class TimedMetadataTest : public MetadataTest {
 protected:
  // The versions document is cached under "info/rails" and fetched from /info/rails; the publish
  // times are cached under "times/rails", fetched from /times/rails and read by parseTimes.
  timedMetadata timed() {
    return timedMetadata{"gem", "info/rails", url("/info/rails"), "times/rails", url("/times/rails"),
                         "application/json", parseTimes};
  }
  // Each call replaces the upstream routes for both paths, so later tests can change what upstream
  // returns between fetches.
  void serve(std::string versions, std::string times) {
    up_.Route("GET", "/info/rails", testsupport::Reply{.status = 200, .body = std::move(versions)});
    up_.Route("GET", "/times/rails", testsupport::Reply{.status = 200, .body = std::move(times)});
  }
  timedDocuments fetch() {
    timedDocuments out;
    // Only the overall status must succeed; failures of a single document are reported in
    // out.doc.err and out.times.err.
    auto st = proxy_->fetchTimedMetadata(base::Context(), listVersions, timed(), out);
    EXPECT_TRUE(st) << st.error().Message();
    return out;
  }
};

TEST_P(TimedMetadataTest, CachedTimesBehindTheListAreFetchedAgainOnce) {
  serve("1.0.0", "1.0.0=100");
  ASSERT_FALSE(fetch().doc.err);
  // The list moves on while the cached times still lack the new version.
  serve("1.0.0,1.1.0", "1.0.0=100,1.1.0=200");
  // Removing only the cached list forces it to be fetched anew while the times still come from the
  // cache, and those cached times lack 1.1.0.
  ASSERT_TRUE(db_->Exec("DELETE FROM metadata_cache WHERE name = 'info/rails'"));

  auto docs = fetch();
  // One hit from the first fetch and one from refetching the cached times that lacked 1.1.0; the
  // refetched times include it, so nothing unknown is withheld.
  EXPECT_EQ(up_.Hits("GET", "/times/rails"), 2);
  EXPECT_FALSE(docs.withholdUnknown);
  ASSERT_TRUE(docs.published.contains("1.1.0"));
  EXPECT_EQ(docs.published.at("1.1.0"), base::Time(std::chrono::seconds(200)));
}

TEST_P(TimedMetadataTest, VersionsUnknownToStaleTimesAreWithheld) {
  serve("1.0.0", "1.0.0=0");
  ASSERT_FALSE(fetch().doc.err);
  // After an hour the cached times are stale, and the times route answers 502 below, so only the
  // stale cached copy is left to use.
  advance(base::Hour);
  serve("1.0.0,1.1.0", "");
  up_.Route("GET", "/times/rails", testsupport::Reply{.status = 502});

  proxy_->Cooldown = std::make_shared<neverAllowed>();
  auto docs = fetch();
  ASSERT_FALSE(docs.times.err) << docs.times.err.Message();
  // The stale times are used without an error, but because they lack 1.1.0 the versions they do
  // not know are withheld.
  EXPECT_TRUE(docs.times.stale);
  EXPECT_TRUE(docs.withholdUnknown);
  EXPECT_TRUE(docs.withheld(*proxy_, "gem", "pkg:gem/rails", "1.1.0"));
  EXPECT_FALSE(docs.withheld(*proxy_, "gem", "pkg:gem/rails", "1.0.0"));  // known, with the zero time

  timedDocuments open = docs;
  open.withholdUnknown = false;
  // The digest covers withholdUnknown, so rewrites made with and without withholding differ.
  EXPECT_NE(docs.rewriteDigest(), open.rewriteDigest());
}

TEST_P(TimedMetadataTest, FreshTimesThatStillLackAVersionServeIt) {
  serve("1.0.0,2.0.0", "1.0.0=100");
  auto docs = fetch();
  EXPECT_FALSE(docs.withholdUnknown);
  // Times fetched fresh that lack a version are not fetched again, and the missing version is
  // served.
  EXPECT_EQ(up_.Hits("GET", "/times/rails"), 1);  // fetched, not from the cache: no second try
}

TEST_P(TimedMetadataTest, UnreadableTimesFailClosed) {
  serve("1.0.0", "broken");
  auto docs = fetch();
  ASSERT_TRUE(docs.times.err);
  Recorder w;
  // A plain error gives 502 with a fixed body; a held error from the client gives 503 with
  // Retry-After set to its 10-second delay.
  proxy_->writeCooldownLookupError(w, "gem", "rails", docs.times.err);
  EXPECT_EQ(w.code, 502);
  EXPECT_EQ(w.body, "failed to check cooldown\n");

  Recorder held;
  proxy_->writeCooldownLookupError(held, "gem", "rails",
                                   client::NewHeldError("rubygems.org", epoch() + base::Second * 10, base::Second * 10));
  EXPECT_EQ(held.code, 503);
  EXPECT_EQ(held.hdr.Get("Retry-After"), "10");
}

TW_DIALECTS(TimedMetadataTest);

// A download whose publish time is unreadable is served only from what the
// cache already holds, never fetched.
class CachedDespiteCooldownTest : public MetadataTest {};

TEST_P(CachedDespiteCooldownTest, OnlyACachedAllowedFileIsServed) {
  // The first request fetches and caches left-pad through the normal path; its reader is closed so
  // the file is left complete in the cache.
  up_.Route("GET", "/left-pad-1.0.0.tgz", testsupport::Reply{.status = 200, .body = "cached bytes"});
  auto got = proxy_->GetOrFetchArtifactFromURL(base::Context(), "npm", "left-pad", "1.0.0", "left-pad-1.0.0.tgz",
                                               url("/left-pad-1.0.0.tgz"));
  ASSERT_TRUE(got) << got.error().Message();
  if (got->Reader) (void)got->Reader->Close();
  up_.Route("GET", "/other-1.0.0.tgz", testsupport::Reply{.status = 200, .body = "never fetched"});
  // Recorded so the end can check that no case reached upstream, not even for the uncached file
  // whose route exists.
  const size_t upstreamBefore = up_.Requests().size();

  auto deny = denylist::Policy::New({"pkg:npm/left-pad@1.0.0"});
  ASSERT_TRUE(deny) << deny.error().Message();
  const auto denied = std::make_shared<const denylist::Policy>(std::move(*deny));
  const base::Error timesErr = base::Error::New("times unreadable");

  struct Case {
    std::string_view what, method, name, file;
    bool deny;
    bool served;
    std::string_view body;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"cached", "GET", "left-pad", "left-pad-1.0.0.tgz", false, true, "cached bytes"},
           {"cached, HEAD", "HEAD", "left-pad", "left-pad-1.0.0.tgz", false, true, ""},
           {"cached but denylisted", "GET", "left-pad", "left-pad-1.0.0.tgz", true, false, ""},
           {"not cached", "GET", "other", "other-1.0.0.tgz", false, false, ""},
       }) {
    SCOPED_TRACE(c.what);
    // A null denylist means nothing is denied.
    proxy_->Denylist = c.deny ? denied : nullptr;
    Recorder w;
    net::Request r = makeRequest(c.method);
    // Given a publish-time error, only a cached file that is not denylisted is served; otherwise
    // the call returns false and writes nothing.
    EXPECT_EQ(proxy_->serveCachedDespiteCooldownError(w, r, "npm", c.name, "1.0.0", c.file, timesErr), c.served);
    EXPECT_EQ(w.wrote, c.served) << "a refusal leaves the reply to the caller";
    if (!c.served) continue;
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(w.body, c.body);
    // 12 is the length of "cached bytes", sent also for HEAD, whose body stays empty.
    EXPECT_EQ(w.hdr.Get("Content-Length"), "12");
    EXPECT_FALSE(w.aborted);
  }
  EXPECT_EQ(up_.Requests().size(), upstreamBefore) << "nothing is fetched from upstream";
}

TW_DIALECTS(CachedDespiteCooldownTest);


TEST(CooldownHooks, FilteringFollowsThePolicyAndTheDenylist) {
  struct durations final : CooldownPolicy {
    bool enabled = true;
    bool Enabled() const override { return enabled; }
    cooldown::Decision Evaluate(std::string_view, std::string_view, base::Time, base::Time) const override {
      return {};
    }
    base::Duration For(std::string_view, std::string_view key) const override {
      // Go module paths arrive lower-cased.
      if (key == "pkg:golang/github.com/foo/bar") return base::Hour;
      return base::Duration::zero();
    }
    bool IsAllowed(std::string_view, std::string_view, base::Time) const override { return true; }
  };
  auto policy = std::make_shared<durations>();
  Proxy p;
  p.Cooldown = policy;
  auto deny = denylist::Policy::New({"pkg:npm/exempt@1.0.0"});
  ASSERT_TRUE(deny) << deny.error().Message();
  p.Denylist = std::make_shared<const denylist::Policy>(std::move(*deny));

  EXPECT_TRUE(p.cooldownApplies("golang", "github.com/Foo/Bar"));
  // npm keys get a zero duration, so the cooldown does not apply; "exempt" and "other" differ only
  // in the denylist entry, which alone makes "exempt" need filtering, even with the policy
  // disabled.
  EXPECT_FALSE(p.cooldownApplies("npm", "exempt"));
  EXPECT_TRUE(p.mustFilterMetadata("npm", "exempt"));
  EXPECT_FALSE(p.mustFilterMetadata("npm", "other"));
  policy->enabled = false;
  EXPECT_FALSE(p.cooldownApplies("golang", "github.com/Foo/Bar"));
  EXPECT_TRUE(p.mustFilterMetadata("npm", "exempt"));
}

TEST(CooldownHooks, StoredBodiesAreDecodedByTheirEncoding) {
  Proxy p;
  const std::string doc = R"({"a":1})";
  auto gz = gzipBytes(doc);
  ASSERT_TRUE(gz);
  struct Case {
    std::string encoding, body;
    std::string want, wantErr;
  };
  for (const Case& c : std::vector<Case>{
           {"", doc, doc, ""},
           {"identity", doc, doc, ""},
           {"  GZIP ", *gz, doc, ""},
           {"x-gzip", *gz, doc, ""},
           {"gzip", "not gzip at all", "", "gzip: invalid data"},
           {"br", doc, "", "unsupported content encoding \"br\""},
       }) {
    metadataResult res;
    res.body = std::make_shared<const std::string>(c.body);
    res.contentEncoding = c.encoding;
    auto got = p.decodedMetadataBody(res);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << c.encoding << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.encoding;
    } else {
      ASSERT_FALSE(got) << c.encoding;
      EXPECT_EQ(got.error().Message(), c.wantErr) << c.encoding;
    }
  }
  // A 4-byte limit is below the 7-byte document, so decoding it fails with errMetadataTooLarge.
  p.MetadataMaxSize = 4;
  metadataResult big;
  big.body = std::make_shared<const std::string>(*gz);
  big.contentEncoding = "gzip";
  auto over = p.decodedMetadataBody(big);
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::Is(over.error(), errMetadataTooLarge));
}

// Stored publish times answer the cooldown's question about one version;
// once read or stored, a time no longer needs the database.
class StoredPublishTimeTest : public MetadataTest {};

TEST_P(StoredPublishTimeTest, ReadAndStoredTimesOutliveTheDatabase) {
  const std::string known = "pkg:npm/left-pad@1.0.0", stored = "pkg:npm/left-pad@1.1.0", pkg = "pkg:npm/left-pad";
  const base::Time t1 = epoch() - base::Hour * 100, t2 = epoch() - base::Hour;
  ASSERT_TRUE(db_->SetVersionPublishedAt(known, pkg, t1));
  // A version row without a time answers nothing either.
  ASSERT_TRUE(db_->SetVersionPublishedAt("pkg:npm/left-pad@0.9.0", pkg, t1));
  // The version row exists but its time is cleared, so the lookup below must give nothing, the
  // same as for an unknown version.
  ASSERT_TRUE(db_->Exec("UPDATE versions SET published_at = NULL WHERE purl = ?", {"pkg:npm/left-pad@0.9.0"}));

  EXPECT_EQ(proxy_->storedPublishTime("pkg:npm/left-pad@2.0.0"), std::nullopt);
  EXPECT_EQ(proxy_->storedPublishTime("pkg:npm/left-pad@0.9.0"), std::nullopt);
  auto read = proxy_->storedPublishTime(known);
  ASSERT_TRUE(read);
  EXPECT_EQ(base::FormatRFC3339(*read), base::FormatRFC3339(t1));
  ASSERT_TRUE(proxy_->storePublishTime(stored, pkg, t2));
  auto row = db_->GetVersionByPURL(stored);
  // The lookup result, the optional row and its PublishedAt must all be present.
  ASSERT_TRUE(row && *row && (*row)->PublishedAt);
  EXPECT_EQ(base::FormatRFC3339(*(*row)->PublishedAt), base::FormatRFC3339(t2));

  // With the database closed, the times read or stored before are still returned, an unknown
  // version still gives nothing, and a new store fails without leaving a time behind.
  ASSERT_TRUE(db_->Close());
  EXPECT_EQ(base::FormatRFC3339(proxy_->storedPublishTime(known).value_or(base::Time{})), base::FormatRFC3339(t1));
  EXPECT_EQ(base::FormatRFC3339(proxy_->storedPublishTime(stored).value_or(base::Time{})), base::FormatRFC3339(t2));
  EXPECT_EQ(proxy_->storedPublishTime("pkg:npm/left-pad@2.0.0"), std::nullopt);
  EXPECT_FALSE(proxy_->storePublishTime("pkg:npm/left-pad@3.0.0", pkg, t2));
  EXPECT_EQ(proxy_->storedPublishTime("pkg:npm/left-pad@3.0.0"), std::nullopt);
}

TW_DIALECTS(StoredPublishTimeTest);

}  // namespace
}  // namespace tarnwick::handler
