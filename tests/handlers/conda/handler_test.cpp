// The Conda handler over a real database, file storage and a loopback
// channel host that answers as the public one does (validators, gzip,
// package files redirected to a second host), with the clock injected.
#include "handlers/conda/handler.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>

#include <boost/json.hpp>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/time.h"
#include "base/url.h"
#include "config/cooldown.h"
#include "core/fetch/fetcher.h"
#include "core/metadata/metadata_fixture.h"
#include "core/proxy.h"
#include "handlers/conda/msgpack_fixture.h"
#include "handlers/conda/shard_index.h"
#include "identity/purl/ecosystem.h"
#include "support/conda_channel.h"

namespace tarnwick::handler {
namespace {

namespace bj = boost::json;
namespace mp = conda::testing;
using testing::Recorder;
using testsupport::CondaChannel;

// Package files for tests, one per format: .conda and .tar.bz2.
constexpr std::string_view kNumpyConda = "numpy-1.26.4-py312h8753938_0.conda";
constexpr std::string_view kDateutilBz2 = "python-dateutil-2.9.0-pyhd8ed1ab_0.tar.bz2";

// One package record of a generated repodata document.
struct record {
  std::string file, name, version;
  // Written into the JSON as is, so a test can give a number, a quoted string, an exponent or
  // nothing at all.
  std::string timestamp;  // the member's raw JSON, or empty for none
};

std::string repodata(const std::vector<record>& tarBz2, const std::vector<record>& conda) {
  auto table = [](const std::vector<record>& recs) {
    std::string out = "{";
    for (const record& r : recs) {
      // out starts as "{", so a size over one means a record is already written, and the separator
      // goes only between records.
      if (out.size() > 1) out += ",\n    ";
      out += "\"" + r.file + "\": {\"build\": \"0\", \"name\": \"" + r.name + "\", \"version\": \"" + r.version +
             "\"" + (r.timestamp.empty() ? "" : ", \"timestamp\": " + r.timestamp) + ", \"sha256\": \"" +
             base::SHA256Hex(r.file) + "\"}";
    }
    return out + "}";
  };
  return "{\n  \"info\": {\"subdir\": \"linux-64\"},\n  \"packages\": " + table(tarBz2) +
         ",\n  \"packages.conda\": " + table(conda) + ",\n  \"removed\": [],\n  \"repodata_version\": 1\n}\n";
}

class CondaHandlerTest : public testing::MetadataTest {
 protected:
  // Every log line from Debug up is appended to logs_ under logMu_, the same lock
  // takeCooldownLines takes.
  base::Logger logger() override {
    return base::Logger(base::NewTextHandler(
        [this](std::string_view line) {
          std::lock_guard lock(logMu_);
          logs_ += line;
        },
        {.level = base::Level::Debug}));
  }
  // The cooldown's log lines since the last call, by level.
  std::pair<std::vector<std::string>, std::vector<std::string>> takeCooldownLines() {
    std::lock_guard lock(logMu_);
    std::vector<std::string> info, debug;
    // Splits logs_ at each newline; a trailing piece without a newline is not scanned but is still
    // cleared below.
    for (size_t at = 0, nl; (nl = logs_.find('\n', at)) != std::string::npos; at = nl + 1) {
      const std::string l = logs_.substr(at, nl - at);
      // Only lines that mention the cooldown count; info collects INFO lines, debug only the
      // per-package filtering message.
      if (l.find("cooldown") == std::string::npos) continue;
      if (l.find("level=INFO") != std::string::npos) info.push_back(l);
      if (l.find("level=DEBUG msg=\"cooldown: filtering conda package\"") != std::string::npos) debug.push_back(l);
    }
    // Clearing the buffer makes each call see only what was logged since the previous one.
    logs_.clear();
    return {info, debug};
  }
  std::mutex logMu_;
  std::string logs_;

  std::shared_ptr<Proxy> newProxy(database::DB* db) override {
    auto p = MetadataTest::newProxy(db);
    // Redirects are followed as the server's client does: package files
    // come from the content network the channel points at.
    net::Client client;
    client.CheckRedirect = [](const net::ClientRequest&, const std::vector<net::ClientRequest>& via) -> base::Status {
      // via holds the requests already made, so the tenth redirect is still followed and the
      // eleventh fails.
      if (via.size() >= 10) return base::Fail("stopped after 10 redirects");
      return base::Ok();
    };
    // The same client goes to both the plain HTTP client and the fetcher, so package downloads
    // follow the channel's redirect to its files host.
    p->HTTPClient = std::make_shared<net::Client>(client);
    p->Fetcher = fetch::NewFetcher({fetch::WithHTTPClient(client)});
    return p;
  }
  void SetUp() override {
    MetadataTest::SetUp();
    // channel_ is optional so a test can reset it and leave the handler with a channel that no
    // longer answers.
    channel_.emplace();
    // The upstream is given with "//"; UpstreamDefaultsToThePublicChannelHost shows trailing
    // slashes are trimmed.
    handler_ = NewCondaHandlerWithUpstream(proxy_, "http://proxy.test/", channel_->URL() + "//");
    routes_ = handler_->Routes();
  }

  Recorder send(std::string method, std::string path,
                std::initializer_list<std::pair<std::string_view, std::string_view>> headers = {}) {
    net::Request r = testing::makeRequest(method, headers);
    // Path keeps the text as given; RawPath and RequestURI carry its escaped form, so control
    // characters and spaces arrive escaped, as from a real client.
    r.RawPath = base::EscapePath(path);
    r.Path = path;
    r.RequestURI = r.RawPath;
    Recorder w;
    routes_(w, r);
    return w;
  }
  Recorder get(std::string path, std::initializer_list<std::pair<std::string_view, std::string_view>> headers = {}) {
    return send("GET", std::move(path), headers);
  }

  // The real policy: every package waits period after its upload, judged
  // at the time the handler passes (the test's clock).
  void coolFor(std::string period, std::map<std::string, std::string, std::less<>> ecosystems = {}) {
    auto cfg = std::make_shared<cooldown::Config>();
    // Default is the period for every ecosystem; Ecosystems overrides it per ecosystem name.
    cfg->Default = std::move(period);
    cfg->Ecosystems = std::move(ecosystems);
    auto policy = cooldown::Policy::NewPolicy(cfg, {});
    // A period that does not parse fails the test here, before any request is sent.
    ASSERT_TRUE(policy) << policy.error().Message();
    // The policy is judged at the time the handler passes, which the fixture's clock controls.
    proxy_->Cooldown = NewCooldownPolicy(std::make_shared<const cooldown::Policy>(std::move(*policy)));
  }
  // Milliseconds since the epoch, d before the clock, with a fraction of a
  // second as uploads have.
  std::string msAgo(base::Duration d) const {
    // Nanoseconds divided by 1,000,000 give milliseconds, plus 123 for the fraction; with now at
    // Unix 1,700,000,000 s and d one hour this gives 1699996400123.
    return std::to_string((now() - d).UnixNano() / 1'000'000 + 123);
  }
  bool stored(std::string_view name, std::string_view version, std::string_view file) {
    auto a = db_->GetArtifact(purl::MakePURLString("conda", name, version), file);
    // True only when the lookup succeeded and found a row.
    return a && a->has_value();
  }
  std::vector<std::string> metadataKeys() {
    std::vector<std::string> keys;
    for (const std::string& p : {"/conda-forge/linux-64/repodata.json", "/conda-forge/linux-64/current_repodata.json"}) {
      // A row exists only for a path whose metadata was cached under the hashed key of channel URL
      // and path.
      if (row("conda", hashedCacheKey({channel_->URL(), p}))) keys.push_back(p);
    }
    return keys;
  }
  static std::string gunzip(const Recorder& w) {
    // A body without gzip encoding is returned unchanged; otherwise it is decompressed with a 1
    // GiB limit.
    if (w.hdr.Get("Content-Encoding") != "gzip") return w.body;
    return *gunzipBytes(w.body, 1 << 30);
  }

  std::optional<CondaChannel> channel_;
  std::shared_ptr<CondaHandler> handler_;
  net::Handler routes_;
};

// ---- identity and retention ----

TEST(CondaFilenameIdentity, ReadsNameAndVersionFromPackageFileNames) {
  struct Case {
    std::string_view file, name, version;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"numpy-1.26.4-py312h8753938_0.conda", "numpy", "1.26.4"},
           {"python-dateutil-2.9.0-pyhd8ed1ab_0.tar.bz2", "python-dateutil", "2.9.0"},
           {"_libgcc_mutex-0.1-conda_forge.tar.bz2", "_libgcc_mutex", "0.1"},
           {"a-b-c-1-0", "a-b-c", "1"},
           {"pkg-latest-0.conda", "", ""},
           {"pkg-1.0.conda", "", ""},
           {"pkg--0.conda", "", ""},
           {"-1-0.conda", "", "1"},
       }) {
    auto [name, version] = CondaFilenameIdentity(c.file);
    EXPECT_EQ(name, c.name) << c.file;
    // The version is compared only when a name is expected, so the last case checks only that the
    // name is empty.
    if (!c.name.empty()) EXPECT_EQ(version, c.version) << c.file;
  }
}

TEST(CondaHandler, UpstreamDefaultsToThePublicChannelHost) {
  // An empty upstream falls back to the public channel host; repeated trailing slashes of the
  // proxy URL collapse to one.
  auto h = NewCondaHandlerWithUpstream(nullptr, "http://proxy.test//", "");
  EXPECT_EQ(h->upstreamURL(), "https://conda.anaconda.org");
  EXPECT_EQ(h->proxyURL(), "http://proxy.test/");
  // Every trailing slash of the upstream is removed.
  EXPECT_EQ(NewCondaHandlerWithUpstream(nullptr, "", "http://mirror.test/conda///")->upstreamURL(),
            "http://mirror.test/conda");
}

TEST(CondaRetentionKey, OneKeyPerChannelAndLowerCaseName) {
  auto key = [](std::string_view text) {
    auto p = purl::Parse(text);
    EXPECT_TRUE(p) << text;
    return p ? condaRetentionKey(*p) : std::nullopt;
  };
  const auto numpy = key("pkg:conda/conda-forge/NumPy");
  ASSERT_TRUE(numpy.has_value());
  // An escaped slash in the name and an upper-case name map to the same key as conda-forge/numpy,
  // and so do a version and qualifiers.
  EXPECT_EQ(key("pkg:conda/conda-forge%2Fnumpy"), numpy);
  EXPECT_EQ(key("pkg:conda/conda-forge/numpy@1.26.4?subdir=linux-64"), numpy);
  EXPECT_NE(key("pkg:conda/bioconda/numpy"), numpy);
  // A key needs exactly a channel and a non-empty name in a conda URL; anything else gives none.
  for (std::string_view none : {"pkg:conda/numpy", "pkg:conda/a/b/c", "pkg:conda/a%2F", "pkg:npm/a/b"}) {
    EXPECT_FALSE(key(none).has_value()) << none;
  }
}

// ---- packages ----

TEST_P(CondaHandlerTest, PackagesAreFetchedOnceAndServedWithTheChannelDown) {
  const std::string conda = "conda package bytes", bz2 = "tar.bz2 package bytes";
  channel_->PutPackage("/conda-forge/linux-64/" + std::string(kNumpyConda), conda);
  channel_->PutPackage("/conda-forge/noarch/" + std::string(kDateutilBz2), bz2);
  // The second round must come from storage: the hit counts below stay at one.
  for (int round = 0; round < 2; ++round) {
    Recorder a = get("/conda-forge/linux-64/" + std::string(kNumpyConda));
    ASSERT_EQ(a.code, 200) << a.body;
    EXPECT_EQ(a.body, conda);
    EXPECT_EQ(a.hdr.Get("ETag"), "\"" + base::SHA256Hex(conda) + "\"");
    Recorder b = get("/conda-forge/noarch/" + std::string(kDateutilBz2));
    ASSERT_EQ(b.code, 200) << b.body;
    EXPECT_EQ(b.body, bz2);
  }
  // The .conda file was fetched through the channel's redirect to its /files/ path, once.
  EXPECT_EQ(channel_->Hits("/files/conda-forge/linux-64/" + std::string(kNumpyConda)), 1);
  EXPECT_EQ(channel_->Hits("/conda-forge/noarch/" + std::string(kDateutilBz2)), 1);
  // Artifacts are stored under channel/name and version, with the subdirectory as part of the file
  // name.
  EXPECT_TRUE(stored("conda-forge/numpy", "1.26.4", "linux-64/" + std::string(kNumpyConda)));
  EXPECT_TRUE(stored("conda-forge/python-dateutil", "2.9.0", "noarch/" + std::string(kDateutilBz2)));

  EXPECT_EQ(get("/conda-forge/linux-64/numpy-9.9-0.conda").body, "not found\n");
  // From here the channel is gone, so the answers below come from storage.
  channel_.reset();
  Recorder offline = get("/conda-forge/linux-64/" + std::string(kNumpyConda));
  EXPECT_EQ(offline.code, 200);
  EXPECT_EQ(offline.body, conda);
  Recorder head = send("HEAD", "/conda-forge/noarch/" + std::string(kDateutilBz2));
  EXPECT_EQ(head.code, 200);
  // HEAD reports the stored size without a body.
  EXPECT_EQ(head.hdr.Get("Content-Length"), std::to_string(bz2.size()));
}

TEST_P(CondaHandlerTest, DownloadsAreNotHeldBackButDenylistedVersionsAre) {
  coolFor("1d");
  channel_->PutPackage("/conda-forge/linux-64/" + std::string(kNumpyConda), "fresh");
  channel_->Put("/conda-forge/linux-64/repodata.json",
                repodata({}, {{std::string(kNumpyConda), "numpy", "1.26.4", msAgo(base::Hour)}}));
  // The record is an hour old under a one-day cooldown, yet the download is served: the cooldown
  // does not hold back the file itself.
  EXPECT_EQ(get("/conda-forge/linux-64/" + std::string(kNumpyConda)).body, "fresh");
  denyVersions({"pkg:conda/conda-forge/numpy@1.26.4"});
  Recorder denied = get("/conda-forge/linux-64/" + std::string(kNumpyConda));
  // A denylisted version is refused even though its file was fetched and stored before.
  EXPECT_EQ(denied.code, 403) << denied.body;
}

TEST_P(CondaHandlerTest, OtherFilesPassThroughUncached) {
  channel_->Put("/conda-forge/linux-64/run_exports.json", R"({"packages":{}})");
  // This name has no build field, so it gets no identity and is passed through like any other
  // file.
  channel_->Put("/conda-forge/linux-64/pkg-1.0.conda", "not a package name");
  for (int round = 0; round < 2; ++round) {
    Recorder w = get("/conda-forge/linux-64/run_exports.json", {{"Accept-Encoding", "gzip"}, {"X-Other", "1"}});
    ASSERT_EQ(w.code, 200);
    EXPECT_EQ(gunzip(w), R"({"packages":{}})");
    EXPECT_EQ(get("/conda-forge/linux-64/pkg-1.0.conda").body, "not a package name");
  }
  // Two rounds, two upstream requests each: nothing here was cached.
  EXPECT_EQ(channel_->Hits("/conda-forge/linux-64/run_exports.json"), 2);
  EXPECT_EQ(channel_->Hits("/conda-forge/linux-64/pkg-1.0.conda"), 2);
  EXPECT_FALSE(stored("conda-forge/pkg", "1.0", "linux-64/pkg-1.0.conda"));
  for (const auto& req : channel_->Requests()) {
    if (!req.target.ends_with("run_exports.json")) continue;
    // The client's Accept-Encoding is forwarded and other request headers such as X-Other are not.
    EXPECT_EQ(req.header.Get("Accept-Encoding"), "gzip");
    EXPECT_EQ(req.header.Get("X-Other"), "");
  }
  // Upstream's own 404 (HTML) is relayed.
  Recorder missing = get("/conda-forge/linux-64/nothing.txt");
  EXPECT_EQ(missing.code, 404);
  // The body is upstream's own HTML page, not the handler's text.
  EXPECT_NE(missing.body.find("404 Not Found"), std::string::npos);
  // Paths of no route: labelled channels, channel files, short paths.
  for (std::string_view path : {"/conda-forge/label/main/linux-64/repodata.json", "/conda-forge/channeldata.json",
                                "/conda-forge/linux-64/", "/conda-forge"}) {
    Recorder w = get(std::string(path));
    EXPECT_EQ(w.code, 404) << path;
    // These bodies are the router's default 404, so no handler route matched.
    EXPECT_EQ(w.body, "404 page not found\n") << path;
  }
}

TEST_P(CondaHandlerTest, PathsNeverReachUpstreamUnescaped) {
  for (std::string_view path : {"/conda-forge/linux-64/a\r\nX-Injected: 1.conda", "/conda-forge/linux\n64/repodata.json",
                                "/conda\x01/noarch/x.txt"}) {
    Recorder w = get(std::string(path));
    EXPECT_EQ(w.code, 400) << path;
    // Raw CR/LF or control characters in any segment are refused before an upstream request is
    // made.
    EXPECT_EQ(w.body, "invalid path\n");
  }
  // A 300-character package name is refused as an invalid path.
  EXPECT_EQ(get("/conda-forge/noarch/" + std::string(300, 'a') + "-1-0.conda").code, 400);
  // No channel, subdirectory or file name holds a "/": an escaped one would
  // reach the host as a separator, somewhere else than the client named.
  channel_->Put("/conda-forge/linux-64/other/x.txt", "elsewhere");
  for (std::string_view raw : {"/conda-forge/linux-64/other%2Fx.txt", "/conda-forge%2flinux-64/noarch/repodata.json",
                               "/conda-forge/linux-64/evil%2Fnumpy-1.26.4-py312h8753938_0.conda"}) {
    Recorder w = testing::serveEscaped(routes_, std::string(raw));
    EXPECT_EQ(w.code, 400) << raw;
    EXPECT_EQ(w.body, "invalid path\n") << raw;
  }
  // None of the refused paths produced an upstream request.
  EXPECT_TRUE(channel_->Requests().empty());

  (void)get("/conda forge/noarch/a b%20c.txt");
  (void)get("/conda-forge/noarch/100%.txt");
  std::vector<std::string> targets;
  for (const auto& req : channel_->Requests()) targets.push_back(req.target);
  ASSERT_EQ(targets.size(), 2u);
  // The literal "%20" in the unescaped path is escaped again to %2520; a request never gets
  // decoded twice on its way out.
  EXPECT_EQ(targets[0], "/conda%20forge/noarch/a%20b%2520c.txt");
  EXPECT_EQ(targets[1], "/conda-forge/noarch/100%25.txt");
}

// ---- index documents without the cooldown ----

TEST_P(CondaHandlerTest, IndexDocumentsAreUpstreamsBytesWithTheCoresValidators) {
  const std::string doc = repodata({{std::string(kDateutilBz2), "python-dateutil", "2.9.0", msAgo(base::Hour)}},
                                   {{std::string(kNumpyConda), "numpy", "1.26.4", msAgo(base::Hour)}});
  // A zstd-compressed msgpack map holding an empty packages map: the smallest shard.
  const std::string shard = mp::zstd(mp::fixmap({{mp::fixstr("packages"), mp::fixmap({})}}));
  const std::string shardName = std::string(64, 'a') + ".msgpack.zst";
  // The index points at shards relative to itself and has one entry, numpy, with a hash built by
  // hash32.
  const std::string index = mp::zstd(mp::shardIndex({{mp::fixstr("base_url"), mp::fixstr("./")},
                                                     {mp::fixstr("shards_base_url"), mp::fixstr("./shards/")}},
                                                    {{"numpy", mp::hash32('\xaa')}}));
  for (std::string file : {"repodata.json", "current_repodata.json", "repodata_from_packages.json"}) {
    channel_->Put("/conda-forge/linux-64/" + file, doc);
  }
  channel_->Put("/conda-forge/linux-64/repodata.json.bz2", "bz2 bytes");
  channel_->Put("/conda-forge/linux-64/repodata.json.zst", "zst bytes");
  channel_->Put("/conda-forge/linux-64/repodata_shards.msgpack.zst", index);
  channel_->Put("/conda-forge/linux-64/shards/" + shardName, shard);
  // The shard is put under both shards/ and the subdirectory itself; both paths are requested
  // below.
  channel_->Put("/conda-forge/linux-64/" + shardName, shard);

  struct Case {
    std::string path, body;
  };
  const std::vector<Case> cases = {
      {"/conda-forge/linux-64/repodata.json", doc},
      {"/conda-forge/linux-64/current_repodata.json", doc},
      {"/conda-forge/linux-64/repodata_from_packages.json", doc},
      {"/conda-forge/linux-64/repodata.json.bz2", "bz2 bytes"},
      {"/conda-forge/linux-64/repodata.json.zst", "zst bytes"},
      {"/conda-forge/linux-64/repodata_shards.msgpack.zst", index},
      {"/conda-forge/linux-64/shards/" + shardName, shard},
      {"/conda-forge/linux-64/" + shardName, shard},
  };
  for (const Case& c : cases) {
    // Each form is asked for with gzip; gunzip accepts either encoding in the answer.
    Recorder w = get(c.path, {{"Accept-Encoding", "gzip"}});
    ASSERT_EQ(w.code, 200) << c.path << ": " << w.body;
    EXPECT_EQ(gunzip(w), c.body) << c.path;
    const std::string etag(w.hdr.Get("ETag"));
    EXPECT_FALSE(etag.empty()) << c.path;
    EXPECT_FALSE(w.hdr.Get("Last-Modified").empty()) << c.path;
    // Both the ETag and the Last-Modified date of the first answer turn the repeat into a 304.
    EXPECT_EQ(get(c.path, {{"If-None-Match", etag}}).code, 304) << c.path;
    EXPECT_EQ(get(c.path, {{"If-Modified-Since", std::string(w.hdr.Get("Last-Modified"))}}).code, 304) << c.path;
  }
  // Six requests for repodata.json above, and one upstream fetch.
  EXPECT_EQ(channel_->Hits("/conda-forge/linux-64/repodata.json"), 1);
  // The document was asked for gzip-encoded and is kept so.
  auto stored = row("conda", hashedCacheKey({channel_->URL(), "/conda-forge/linux-64/repodata.json"}));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ContentEncoding.value_or(""), "gzip");

  // A subdirectory the channel lacks.
  EXPECT_EQ(get("/conda-forge/osx-arm64/repodata.json").body, "not found\n");
  // With the channel down, the copies are served and say they are stale.
  channel_.reset();
  // An hour on, the cached copies are past their lifetime and must be refetched, which fails with
  // the channel gone.
  advance(base::Hour);
  Recorder stale = get("/conda-forge/linux-64/repodata.json", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(stale.code, 200);
  EXPECT_EQ(gunzip(stale), doc);
  EXPECT_NE(stale.hdr.Get("Warning").find("Stale"), std::string_view::npos);
}

// Clients try the sharded index, then compressed repodata, then the plain
// document, moving on only at a 404. Offline, each form must answer as it
// did online: the 404s too, and the compressed forms from the cache.
TEST_P(CondaHandlerTest, AnOfflineChannelAnswersEachFormAsItDidOnline) {
  const std::string shards = "/conda-forge/linux-64/repodata_shards.msgpack.zst";
  const std::string zst = "/conda-forge/linux-64/repodata.json.zst";
  const std::string current = "/conda-forge/linux-64/current_repodata.json.zst";
  channel_->Put(zst, "zst bytes");
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(get(shards).code, 404);
    EXPECT_EQ(get(current).code, 404);
    Recorder w = get(zst, {{"Accept-Encoding", "gzip, zstd"}});
    EXPECT_EQ(w.code, 200) << w.body;
    EXPECT_EQ(w.body, "zst bytes");
    // Even with zstd accepted the .zst file is sent as plain bytes: it is the document itself, not
    // an encoding of the response.
    EXPECT_EQ(w.hdr.Get("Content-Encoding"), "");
  }
  // Within the metadata TTL neither the 404s nor the document are asked again.
  EXPECT_EQ(channel_->Hits(shards), 1);
  EXPECT_EQ(channel_->Hits(current), 1);
  EXPECT_EQ(channel_->Hits(zst), 1);
  auto kept = row("conda", hashedCacheKey({channel_->URL(), zst}));
  ASSERT_TRUE(kept);
  // The .zst file is kept without a content encoding, as it was served.
  EXPECT_EQ(kept->ContentEncoding.value_or(""), "");

  // Past the TTL a 404 is asked again, and a document published since is
  // served.
  channel_->Put(current, "current zst");
  advance(base::Hour);
  EXPECT_EQ(get(current).body, "current zst");
  EXPECT_EQ(get(shards).code, 404);
  // After the hour the 404 was asked again, a second hit.
  EXPECT_EQ(channel_->Hits(shards), 2);

  // Past the TTL with the channel gone: the same answers as online.
  channel_.reset();
  advance(base::Hour);
  Recorder gone = get(shards);
  EXPECT_EQ(gone.code, 404) << gone.body;
  // A remembered 404 is answered as "not found\n" even with the channel gone, so clients still
  // move on to the next form.
  EXPECT_EQ(gone.body, "not found\n");
  for (const auto& [path, body] : {std::pair{zst, "zst bytes"}, std::pair{current, "current zst"}}) {
    Recorder w = get(path);
    EXPECT_EQ(w.code, 200) << path;
    EXPECT_EQ(w.body, body) << path;
    EXPECT_NE(w.hdr.Get("Warning").find("Stale"), std::string_view::npos) << path;
  }
  // A document never seen is not invented.
  EXPECT_EQ(get("/conda-forge/noarch/repodata.json.zst").code, 502);
}

TEST_P(CondaHandlerTest, ShardIndexesWeCannotFollowAreNotServed) {
  struct Case {
    std::string name, index;
  };
  const std::vector<Case> cases = {
      {"absolute shard base", mp::shardIndex({{mp::fixstr("shards_base_url"), mp::str8("https://cdn.test/shards/")}}, {})},
      {"rooted shard base", mp::shardIndex({{mp::fixstr("shards_base_url"), mp::fixstr("/x/shards/")}}, {})},
      {"version 2", mp::shardIndex({}, {}, mp::code(0x02))},
      {"not msgpack", "garbage"},
  };
  // The same answers are expected with and without a cooldown.
  for (bool cooled : {false, true}) {
    if (cooled) coolFor("1d");
    for (const Case& c : cases) {
      // Only the "not msgpack" case is put uncompressed; the others are zstd-compressed msgpack.
      channel_->Put("/c/noarch/repodata_shards.msgpack.zst", c.name == "not msgpack" ? c.index : mp::zstd(c.index));
      // Advancing an hour lets the previous case's cached answer expire, so each case is fetched
      // fresh.
      advance(base::Hour);
      Recorder w = get("/c/noarch/repodata_shards.msgpack.zst");
      EXPECT_EQ(w.code, 404) << c.name << " cooled=" << cooled;
      // An index the handler cannot follow gets the router's default 404, as if the form did not
      // exist.
      EXPECT_EQ(w.body, "404 page not found\n") << c.name;
    }
  }
}

// ---- the cooldown ----

TEST_P(CondaHandlerTest, CooldownRemovesYoungRecordsAndKeepsEveryOtherByte) {
  coolFor("1d");
  const std::string young = msAgo(base::Hour);
  const std::string doc = repodata(
      {{"old-1.0-0.tar.bz2", "old", "1.0", msAgo(base::Hour * 24 * 30)},
       {"young-2.0-0.tar.bz2", "young", "2.0", young}},
      {{"numpy-1.26.3-0.conda", "numpy", "1.26.3", msAgo(base::Hour * 24 * 30)},
       {std::string(kNumpyConda), "numpy", "1.26.4", young},
       {"untimed-1-0.conda", "untimed", "1", ""},
       {"zero-1-0.conda", "zero", "1", "0"},
       {"nameless-1-0.conda", "", "1", young},
       {"text-1-0.conda", "text", "1", "\"" + young + "\""},
       {"huge-1-0.conda", "huge", "1", "1e300"}});
  for (std::string file : {"repodata.json", "current_repodata.json", "repodata_from_packages.json"}) {
    channel_->Put("/conda-forge/linux-64/" + file, doc);
  }
  // What a client gets: the records in document order, minus the two
  // young ones, each kept record as upstream wrote it.
  bj::object want = bj::parse(doc).as_object();
  // Only the two young records with names, young-2.0 and numpy 1.26.4, are withheld.
  want["packages"].as_object().erase("young-2.0-0.tar.bz2");
  want["packages.conda"].as_object().erase(kNumpyConda);
  for (std::string file : {"repodata.json", "current_repodata.json", "repodata_from_packages.json"}) {
    Recorder w = get("/conda-forge/linux-64/" + file, {{"Accept-Encoding", "gzip"}});
    ASSERT_EQ(w.code, 200) << file << ": " << w.body;
    EXPECT_EQ(w.hdr.Get("Content-Type"), "application/json");
    // The filtered document is sent unencoded even though gzip was accepted.
    EXPECT_EQ(w.hdr.Get("Content-Encoding"), "");
    EXPECT_EQ(bj::parse(w.body), bj::value(want)) << file;
    // The spacing of upstream's text survives, so kept records are copied from the source rather
    // than re-serialised.
    EXPECT_NE(w.body.find(R"("old-1.0-0.tar.bz2":{"build": "0", "name": "old")"), std::string::npos) << w.body;
    // Records keep their document order.
    EXPECT_LT(w.body.find("numpy-1.26.3-0.conda"), w.body.find("untimed-1-0.conda"));
    // A document costs one info line however many records it withholds.
    auto [info, debug] = takeCooldownLines();
    ASSERT_EQ(info.size(), 1u) << file << "\n" << fmt::format("{}", fmt::join(info, "\n"));
    EXPECT_NE(info[0].find("msg=\"cooldown: withheld versions\" ecosystem=conda url="), std::string::npos) << info[0];
    // Two records withheld give one INFO line with count=2 and one DEBUG line each.
    EXPECT_TRUE(info[0].ends_with(" count=2")) << info[0];
    EXPECT_EQ(debug.size(), 2u) << file;
  }
}

TEST_P(CondaHandlerTest, FilteredRepodataAnswersWithRememberedETags) {
  coolFor("1d");
  const std::string path = "/conda-forge/noarch/repodata.json";
  channel_->Put(path, repodata({}, {{"a-1-0.conda", "a", "1", msAgo(base::Hour * 23)},
                                    {"b-1-0.conda", "b", "1", msAgo(base::Hour * 2)}}));
  Recorder first = get(path);
  ASSERT_EQ(first.code, 200);
  // The first filtered answer carries no ETag; the second one has one, remembered for this
  // filtered body.
  EXPECT_EQ(first.hdr.Get("ETag"), "");
  EXPECT_EQ(first.body.find("a-1-0.conda"), std::string::npos);

  Recorder second = get(path);
  const std::string etag(second.hdr.Get("ETag"));
  ASSERT_FALSE(etag.empty());
  EXPECT_EQ(second.body, first.body);
  Recorder cached = get(path, {{"If-None-Match", etag}});
  EXPECT_EQ(cached.code, 304);
  EXPECT_EQ(cached.hdr.Get("ETag"), etag);
  // Another ETag does not match and gets the full answer.
  EXPECT_EQ(get(path, {{"If-None-Match", "\"other\""}}).code, 200);

  // An hour and a bit later a-1 is out of its cooldown: a full answer,
  // without the old ETag, and a new one remembered for the next request.
  advance(base::Hour + base::Minute);
  Recorder released = get(path, {{"If-None-Match", etag}});
  EXPECT_EQ(released.code, 200);
  // The answer with a released again carries no ETag, and the old one no longer matches.
  EXPECT_EQ(released.hdr.Get("ETag"), "");
  EXPECT_NE(released.body.find("a-1-0.conda"), std::string::npos);
  EXPECT_EQ(released.body.find("b-1-0.conda"), std::string::npos);
  Recorder next = get(path);
  const std::string etag2(next.hdr.Get("ETag"));
  ASSERT_FALSE(etag2.empty());
  // The new body gets a new ETag.
  EXPECT_NE(etag2, etag);
  EXPECT_EQ(get(path, {{"If-None-Match", etag2}}).code, 304);

  // Nothing withheld any more: the ETag holds until the source changes.
  advance(base::Hour * 24);
  // A day on, b is released too and nothing is withheld.
  Recorder all = get(path);
  EXPECT_NE(all.body.find("b-1-0.conda"), std::string::npos);
  const std::string etag3(get(path).hdr.Get("ETag"));
  advance(base::Hour * 24 * 10);
  // Ten days later the unchanged source still matches etag3.
  EXPECT_EQ(get(path, {{"If-None-Match", etag3}}).code, 304);
  channel_->Put(path, repodata({}, {{"c-1-0.conda", "c", "1", msAgo(base::Hour * 24 * 9)}}));
  advance(base::Hour);
  // A changed upstream document, refetched after its hour, no longer matches etag3.
  EXPECT_EQ(get(path, {{"If-None-Match", etag3}}).code, 200);
}

TEST_P(CondaHandlerTest, CooldownRefusesTheFormsItCannotFilter) {
  coolFor("1d");
  const std::string shardName = std::string(64, 'b') + ".msgpack.zst";
  for (const std::string& file : std::vector<std::string>{"repodata.json.bz2", "repodata.json.zst",
                                                         "current_repodata.json.zst", "repodata.jlap", "run_exports.json",
                                                         shardName, "shards/" + shardName}) {
    channel_->Put("/conda-forge/linux-64/" + file, "upstream " + file);
  }
  for (std::string_view file : {"repodata.json.bz2", "repodata.json.zst", "current_repodata.json.zst", "repodata.jlap"}) {
    Recorder w = get("/conda-forge/linux-64/" + std::string(file));
    EXPECT_EQ(w.code, 404) << file;
    // While a cooldown is set, compressed forms and jlap are refused with this text, so clients
    // fall back to repodata.json.
    EXPECT_EQ(w.body, "only repodata.json is served while cooldown is enabled\n") << file;
  }
  for (const std::string& file : {shardName, "shards/" + shardName, std::string(64, 'B') + ".msgpack.zst"}) {
    Recorder w = get("/conda-forge/linux-64/" + file);
    EXPECT_EQ(w.code, 404) << file;
    // Shard files, and a shard name in upper-case hex, get no route at all.
    EXPECT_EQ(w.body, "404 page not found\n") << file;
  }
  // Files that are not indexes still pass through.
  EXPECT_EQ(get("/conda-forge/linux-64/run_exports.json").body, "upstream run_exports.json");
}

TEST_P(CondaHandlerTest, CooldownOfAnotherEcosystemStillShapesTheIndexes) {
  // No default period; only npm waits a day.
  coolFor("", {{"npm", "1d"}});
  const std::string doc = repodata({}, {{"a-1-0.conda", "a", "1", msAgo(base::Minute)}});
  channel_->Put("/c/noarch/repodata.json", doc);
  channel_->Put("/c/noarch/repodata.json.bz2", "bz2");
  Recorder w = get("/c/noarch/repodata.json");
  // Conda has no period, so nothing is withheld, but the body is still the parsed document sent
  // unencoded, and the other forms are refused below.
  EXPECT_EQ(bj::parse(w.body), bj::parse(doc));
  EXPECT_EQ(w.hdr.Get("Content-Encoding"), "");
  EXPECT_EQ(get("/c/noarch/repodata.json.bz2").code, 404);
  EXPECT_EQ(get("/c/noarch/shards/" + std::string(64, 'c') + ".msgpack.zst").code, 404);
}

TEST_P(CondaHandlerTest, BrokenRepodataNeverPassesForWhole) {
  coolFor("1d");
  // gzip announced, not sent.
  channel_->PutEncoded("/c/noarch/repodata.json", "this is not gzip", "gzip");
  Recorder undecodable = get("/c/noarch/repodata.json");
  EXPECT_EQ(undecodable.code, 502);
  EXPECT_EQ(undecodable.body, "failed to decode response\n");
  // A failed answer carries no ETag.
  EXPECT_EQ(undecodable.hdr.Get("ETag"), "");

  // Broken early: nothing reached the client, so a clean 502.
  channel_->Put("/c/linux-64/repodata.json", R"({"packages": {"a-1-0.conda": {"name": "a",)");
  Recorder early = get("/c/linux-64/repodata.json");
  EXPECT_EQ(early.code, 502);
  EXPECT_EQ(early.body, "failed to read response\n");
  // The JSON breaks before anything was sent, so the error becomes a normal 502 and the connection
  // stays up.
  EXPECT_FALSE(early.aborted);

  // Broken after more than 64 KiB went out: the connection is cut.
  std::string big = R"({"info": {"pad": ")" + std::string(100'000, 'x') + R"("}, "packages": {"a-1-0.conda": {"name": )";
  channel_->Put("/c/osx-64/repodata.json", big);
  Recorder late = get("/c/osx-64/repodata.json");
  // The status and part of the body are already sent, so the only signal left is to cut the
  // connection.
  EXPECT_TRUE(late.aborted);
  EXPECT_GE(late.body.size(), 65536u);
  // The client got a prefix of the body, never the whole document.
  EXPECT_LT(late.body.size(), big.size());

  // Nothing was stored but the upstream documents, and asking again fails
  // the same way rather than serving something else.
  EXPECT_EQ(get("/c/linux-64/repodata.json").code, 502);
  // The second linux-64 request reused the stored upstream document: each path reached the channel
  // once.
  for (std::string_view p : {"/c/noarch/repodata.json", "/c/linux-64/repodata.json", "/c/osx-64/repodata.json"}) {
    EXPECT_EQ(channel_->Hits(std::string(p)), 1) << p;
  }
}

TEST_P(CondaHandlerTest, UncachedRepodataIsStreamedFromUpstream) {
  coolFor("1d");
  const std::string doc = repodata({}, {{"a-1-0.conda", "a", "1", msAgo(base::Minute)},
                                        {"b-1-0.conda", "b", "1", msAgo(base::Hour * 48)}});
  channel_->Put("/c/noarch/repodata.json", doc);
  auto check = [&](std::string_view label) {
    for (int round = 0; round < 2; ++round) {
      Recorder w = get("/c/noarch/repodata.json");
      ASSERT_EQ(w.code, 200) << label;
      EXPECT_EQ(w.body.find("a-1-0.conda"), std::string::npos) << label;
      EXPECT_NE(w.body.find("b-1-0.conda"), std::string::npos) << label;
      EXPECT_EQ(w.hdr.Get("ETag"), "") << label;
    }
  };
  // Too large for the metadata cache: streamed, never stored.
  proxy_->MetadataMaxSize = 100;
  check("over the size limit");
  EXPECT_FALSE(row("conda", hashedCacheKey({channel_->URL(), "/c/noarch/repodata.json"})));
  // Metadata caching off.
  proxy_->MetadataMaxSize = 0;
  proxy_->CacheMetadata = false;
  check("caching off");
  // Each oversized request asked the cache's fetch first, then streamed.
  EXPECT_EQ(channel_->Hits("/c/noarch/repodata.json"), 6);
  // Every streamed request still asked the channel for gzip.
  for (const auto& req : channel_->Requests()) EXPECT_EQ(req.header.Get("Accept-Encoding"), "gzip");
  Recorder missing = get("/c/osx-64/repodata.json");
  EXPECT_EQ(missing.code, 404);
  // Without a cached copy, upstream's own 404 page is relayed.
  EXPECT_NE(missing.body.find("404 Not Found"), std::string::npos);
}

TEST_P(CondaHandlerTest, ShardedRepodataUnderCooldown) {
  coolFor("1d");
  // Timestamps here are whole milliseconds, encoded below as msgpack unsigned 64-bit integers.
  const std::string young = std::to_string((now() - base::Hour).UnixNano() / 1'000'000);
  const std::string old = std::to_string((now() - base::Hour * 24 * 30).UnixNano() / 1'000'000);
  auto rec = [](std::string_view version, std::string ts) {
    return mp::fixmap({{mp::fixstr("name"), mp::fixstr("numpy")},
                       {mp::fixstr("version"), mp::fixstr(version)},
                       {mp::fixstr("timestamp"), mp::u64(std::stoull(ts))}});
  };
  const std::string shardPlain = mp::fixmap(
      {{mp::fixstr("info"), mp::fixmap({})},
       {mp::fixstr("packages"), mp::fixmap({})},
       {mp::fixstr("packages.conda"),
        mp::fixmap({{mp::str8("numpy-1.0-0.conda"), rec("1.0", old)}, {mp::str8("numpy-2.0-0.conda"), rec("2.0", young)}})}});
  // The shard is named by the SHA-256 of its compressed bytes, and the index maps numpy to that
  // digest.
  const std::string hash = base::Digest(base::HashAlgorithm::SHA256, mp::zstd(shardPlain));
  const std::string hashHex = base::HexEncode(hash);
  channel_->Put("/conda-forge/linux-64/shards/" + hashHex + ".msgpack.zst", mp::zstd(shardPlain));
  const std::string index = mp::shardIndex({{mp::fixstr("base_url"), mp::fixstr("./")},
                                            {mp::fixstr("shards_base_url"), mp::fixstr("./shards/")}},
                                           {{"numpy", hash}});
  channel_->Put("/conda-forge/linux-64/repodata_shards.msgpack.zst", mp::zstd(index));

  // The clock to hh:59:30, then to the full hour.
  const int64_t intoHour = (now().UnixNano() / 1'000'000'000) % 3600;
  advance(base::Second * (3600 - 30 - intoHour));
  // A wildcard If-None-Match does not match the filtered index; it is answered in full, without an
  // ETag.
  Recorder w = get("/conda-forge/linux-64/repodata_shards.msgpack.zst", {{"If-None-Match", "*"}});
  ASSERT_EQ(w.code, 200) << w.body;
  // max-age is the 30 s left until the hour changes the bucket.
  EXPECT_EQ(w.hdr.Get("Cache-Control"), "public, max-age=30");
  EXPECT_EQ(w.hdr.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(w.hdr.Get("ETag"), "");
  const std::string bucket = conda::condaHourBucket(now().UnixNano() / 1'000'000'000);
  const conda::shardMask mask = conda::condaShardMask("conda-forge", "linux-64", bucket);
  // The masked digest for this channel, subdirectory and hour is the name the rewritten index
  // hands out.
  const std::string maskedHex = base::HexEncode(conda::applyShardMask(hash, mask));
  // The shards map is written back in its shortest form.
  auto got = conda::decodeCondaShardIndex(w.body);
  ASSERT_TRUE(got);
  // The shard base is rewritten to a path under the handler, per hour bucket.
  EXPECT_EQ(*got->infoString("shards_base_url"), "./cooldown-shards/" + bucket + "/shards/");
  EXPECT_NE(mp::unzstd(w.body).find(mp::fixstr("numpy") + mp::bin8(conda::applyShardMask(hash, mask))), std::string::npos);

  advance(base::Second * 30);
  Recorder onTheHour = get("/conda-forge/linux-64/repodata_shards.msgpack.zst");
  // At the full hour a whole hour is left, and the index changes with the new bucket.
  EXPECT_EQ(onTheHour.hdr.Get("Cache-Control"), "public, max-age=3600");
  const std::string nextBucket = conda::condaHourBucket(now().UnixNano() / 1'000'000'000);
  EXPECT_NE(nextBucket, bucket);
  EXPECT_NE(onTheHour.body, w.body);

  // The masked name of the previous hour still leads to the shard, filtered.
  const std::string link = "/conda-forge/linux-64/cooldown-shards/" + bucket + "/shards/" + maskedHex + ".msgpack.zst";
  Recorder shard = get(link);
  ASSERT_EQ(shard.code, 200) << shard.body;
  EXPECT_EQ(shard.hdr.Get("Content-Type"), "application/octet-stream");
  // A filtered shard carries no Cache-Control.
  EXPECT_EQ(shard.hdr.Get("Cache-Control"), "");
  const std::string wantShard = mp::fixmap({{mp::fixstr("info"), mp::fixmap({})},
                                            {mp::fixstr("packages"), mp::fixmap({})},
                                            {mp::fixstr("packages.conda"), mp::fixmap({{mp::str8("numpy-1.0-0.conda"), rec("1.0", old)}})}});
  // Compared byte for byte: only numpy 2.0, an hour old, is removed from the shard.
  EXPECT_EQ(base::HexEncode(mp::unzstd(shard.body)), base::HexEncode(wantShard));
  {
    auto [info, debug] = takeCooldownLines();
    ASSERT_EQ(info.size(), 1u) << fmt::format("{}", fmt::join(info, "\n"));
    // One withheld record gives one INFO line naming the shard, with count=1, and one DEBUG line.
    EXPECT_NE(info[0].find("ecosystem=conda shard="), std::string::npos) << info[0];
    EXPECT_TRUE(info[0].ends_with(" count=1")) << info[0];
    EXPECT_EQ(debug.size(), 1u);
  }

  // Names that were never handed out.
  const std::string upper = base::ToUpperASCII(maskedHex);
  // Upper-case hex, a negative or non-decimal bucket, another directory, an extra segment and
  // another extension each get the router's 404.
  for (const std::string& bad : {"/conda-forge/linux-64/cooldown-shards/" + bucket + "/shards/" + upper + ".msgpack.zst",
                                 "/conda-forge/linux-64/cooldown-shards/-1/shards/" + maskedHex + ".msgpack.zst",
                                 "/conda-forge/linux-64/cooldown-shards/1a/shards/" + maskedHex + ".msgpack.zst",
                                 "/conda-forge/linux-64/cooldown-shards/" + bucket + "/other/" + maskedHex + ".msgpack.zst",
                                 "/conda-forge/linux-64/cooldown-shards/" + bucket + "/shards/x/" + maskedHex + ".msgpack.zst",
                                 "/conda-forge/linux-64/cooldown-shards/" + bucket + "/" + maskedHex + ".json"}) {
    Recorder r = get(bad);
    EXPECT_EQ(r.code, 404) << bad;
    EXPECT_EQ(r.body, "404 page not found\n") << bad;
  }
  // Unmasked under the wrong bucket: an upstream name that does not exist.
  EXPECT_EQ(get("/conda-forge/linux-64/cooldown-shards/7/shards/" + maskedHex + ".msgpack.zst").code, 404);

  // A shard that does not decode is refused, never passed on.
  const std::string brokenHash = std::string(32, '\x42');
  // The shard decompresses to msgpack nil, not a map, so filtering fails.
  channel_->Put("/conda-forge/linux-64/shards/" + base::HexEncode(brokenHash) + ".msgpack.zst", mp::zstd(mp::nil()));
  Recorder broken = get("/conda-forge/linux-64/cooldown-shards/" + nextBucket + "/shards/" +
                        base::HexEncode(conda::applyShardMask(brokenHash, conda::condaShardMask("conda-forge", "linux-64", nextBucket))) +
                        ".msgpack.zst");
  // A shard that cannot be filtered is refused rather than sent as it came.
  EXPECT_EQ(broken.code, 502);
  EXPECT_EQ(broken.body, "failed to filter shard\n");
}

TW_DIALECTS(CondaHandlerTest);

}  // namespace
}  // namespace tarnwick::handler
