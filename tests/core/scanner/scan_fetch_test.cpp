// Scanning in the store road and the signed read-back endpoint, against a
// real database, file storage in a temporary directory, loopback scanners
// that read the staged bytes back through the endpoint, and an injected
// clock for expiry.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <atomic>
#include <mutex>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/io.h"
#include "base/json_value.h"
#include "base/url.h"
#include "core/fetch/fetcher.h"
#include "core/fetch/resolver.h"
#include "core/proxy.h"
#include "core/proxy_fixture.h"
#include "core/scanner/group.h"
#include "core/scanner/scanfetch.h"
#include "net/client.h"
#include "net/request.h"
#include "net/response_writer.h"
#include "store/database/db.h"
#include "store/database/db_fixture.h"
#include "store/storage/storage.h"
#include "support/temp_dir.h"
#include "support/upstream.h"

namespace tarnwick::handler {
namespace {

namespace fs = std::filesystem;
using database::testing::DBTest;

// Tests for the proxy's signed scan-fetch endpoint, first on its own and then inside the store
// road. The endpoint fixture runs a Proxy over file storage in a temporary directory, with an
// injected clock. It checks that URLs from scanFetchURL carry awkward keys there and back, that
// bad or unsigned URLs get 403, and that a missing blob or missing scan setup gets 404. The store
// fixture drives a miss through coalesceFetch and fetchAndCache while a loopback scanner reads the
// staged bytes back through the endpoint and judges them. Each case then checks the returned
// bytes, the database row and the blob count. kKey signs on both sides: it is the Proxy's
// ScanSigningKey and the key given to hmacHex.
constexpr std::string_view kKey = "test-signing-key";

// What httpGet saw: status 0 with only bodyErr set when no response came, or a real status with
// bodyErr set when the body failed part way.
struct Got {
  int status = 0;
  std::string contentType;
  std::string body;
  base::Error bodyErr;
};

// A GET whose failure is the test's to judge: no status (0) when no
// response came back.
Got httpGet(const std::string& url) {
  net::Client c;
  auto resp = c.Get(base::Context(), url);
  // No response at all: status stays 0, and contentType and body stay empty.
  if (!resp) return Got{.bodyErr = resp.error()};
  Got g{resp->StatusCode, std::string(resp->Header.Get("Content-Type"))};
  auto body = base::ReadAll(*resp->Body);
  (void)resp->Body->Close();
  // A body read error is kept apart from the status, so a 200 whose body broke off can still be
  // told from a complete one.
  if (body) {
    g.body = std::move(*body);
  } else {
    g.bodyErr = body.error();
  }
  return g;
}

// Builds an enabled group signed with kKey. On failure it records a non-fatal expectation and
// returns nullptr, so the caller goes on with no group rather than crashing.
std::shared_ptr<scanner::Group> groupOf(std::vector<config::ScannerConfig> scanners) {
  config::ScanningConfig cfg;
  cfg.Enabled = true;
  cfg.SigningKey = std::string(kKey);
  cfg.Timeout = "20s";
  cfg.Scanners = std::move(scanners);
  auto g = scanner::NewGroup(cfg, base::Logger(base::NewDiscardHandler()));
  EXPECT_TRUE(g) << g.error().Message();
  return g ? *g : nullptr;
}

// A store whose readers break off after a few bytes, as a disk or a
// network store can part way through a blob.
class breakingStorage final : public storage::Storage {
 public:
  // Holds a reference, not ownership: the wrapped store must outlive this wrapper.
  explicit breakingStorage(storage::Storage& inner) : inner_(inner) {}
  // Does not close the inner store, which stays owned by the fixture's store_.
  base::Status Close() override { return base::Ok(); }
  base::Status Delete(const base::Context& ctx, std::string_view key) override { return inner_.Delete(ctx, key); }
  base::Result<bool> Exists(const base::Context& ctx, std::string_view key) override { return inner_.Exists(ctx, key); }
  // Only Open differs from the inner store; Store, Size, Exists and the rest pass through, so the
  // blob looks whole until it is read.
  base::Result<base::ReadCloserPtr> Open(const base::Context& ctx, std::string_view key) override {
    auto r = inner_.Open(ctx, key);
    // An inner failure, such as a missing key, is returned unchanged.
    if (!r) return r;
    return base::ReadCloserPtr(std::make_unique<breaking>(std::move(*r)));
  }
  base::Result<std::string> SignedURL(const base::Context& ctx, std::string_view key, base::Duration d) override {
    return inner_.SignedURL(ctx, key, d);
  }
  base::Result<int64_t> Size(const base::Context& ctx, std::string_view key) override { return inner_.Size(ctx, key); }
  base::Result<storage::StoreResult> Store(const base::Context& ctx, std::string_view key, base::Reader& r) override {
    return inner_.Store(ctx, key, r);
  }
  std::string URL() const override { return inner_.URL(); }
  base::Result<int64_t> UsedSpace(const base::Context& ctx) override { return inner_.UsedSpace(ctx); }

 private:
  class breaking final : public base::ReadCloser {
   public:
    explicit breaking(base::ReadCloserPtr r) : r_(std::move(r)) {}
    base::IOResult Read(std::span<char> buf) override {
      // Once the budget is spent, every further Read fails with an I/O error and never reports a
      // clean end.
      if (left_ == 0) return {0, base::Error::New("input/output error")};
      // Caps each read at the bytes left. For example, a 32 KiB buffer on the first call gets at
      // most 10 bytes, so a 100 KiB blob fails after its tenth byte.
      auto res = r_->Read(buf.first(std::min(buf.size(), left_)));
      // Subtracts what the inner reader really gave, so short inner reads spread the 10-byte
      // budget over several calls.
      left_ -= res.n;
      return res;
    }
    base::Status Close() override { return r_->Close(); }

   private:
    base::ReadCloserPtr r_;
    size_t left_ = 10;
  };
  storage::Storage& inner_;
};

// ---- the endpoint on its own ----

class ScanFetchEndpoint : public ::testing::Test {
 protected:
  // The group only has to exist and be enabled, because without one the endpoint answers 404 (see
  // AnswersNotFoundWhileScanningIsNotConfigured).
  void SetUp() override {
    auto st = storage::OpenBucket(base::Context(), "file://" + dir_.path().string());
    ASSERT_TRUE(st) << st.error().Message();
    store_ = std::move(*st);
    proxy_ = NewProxy(nullptr, store_.get(), nullptr, nullptr, base::Logger(base::NewDiscardHandler()));
    proxy_->Scanners = groupOf({{"av", "http://127.0.0.1:1/scan"}});
    proxy_->ScanSigningKey = std::string(kKey);
    // Makes scanFetchURL build URLs that reach srv_, this fixture's own server.
    proxy_->ScanFetchBaseURL = srv_.URL();
    // The lambda reads now_ at call time, so a test can move the clock after SetUp.
    proxy_->now = [this] { return now_; };
    // The route keeps its own shared_ptr to the Proxy, so the Proxy lives as long as the server's
    // handlers.
    srv_.Route("GET", "/_internal/scan-fetch",
               [p = proxy_](net::ResponseWriter& w, net::Request& r) { p->ServeScanFetch(w, r); });
  }
  // Writes straight to the store and bypasses the proxy, as a staged blob would already be there.
  void put(std::string_view key, std::string_view body) {
    auto r = base::NewStringReader(std::string(body));
    ASSERT_TRUE(store_->Store(base::Context(), key, *r));
  }
  // Builds a URL with any expiry and signature, for forging. The path is query-escaped, but sig is
  // inserted as given.
  std::string urlFor(std::string_view path, int64_t exp, std::string_view sig) const {
    return fmt::format("{}/_internal/scan-fetch?path={}&exp={}&sig={}", srv_.URL(), base::QueryEscape(path), exp,
                       sig);
  }
  // A correctly signed URL for any path, including paths the endpoint must still refuse.
  std::string signedFor(std::string_view path, int64_t exp) const {
    return urlFor(path, exp, hmacHex(kKey, path, exp));
  }

  static constexpr int64_t kNow = 1'900'000'000;
  // Part way through a second: expiry counts whole seconds.
  base::Time now_ = base::Time(base::Second * kNow + base::Millisecond * 750);
  // Members are destroyed in reverse order: srv_ goes first and its handlers stop before proxy_,
  // store_ and the directory go.
  tarnwick::testing::TempDir dir_;
  std::unique_ptr<storage::Storage> store_;
  std::shared_ptr<Proxy> proxy_;
  testsupport::Upstream srv_;
};

// The key holds '@', spaces and '+'. The expected URL shows '/' as %2F, '@' as %40, a space as '+'
// and '+' as %2B. exp is 1900000000 + 30, with the 750 ms dropped.
TEST_F(ScanFetchEndpoint, SignedURLCarriesAnAwkwardKeyThereAndBack) {
  const std::string key = "npm/@scope/pkg name/1.0 beta/0123456789abcdef/pkg name+x.tgz";
  put(key, "the staged bytes");
  std::string url = proxy_->scanFetchURL(key, base::Second * 30);
  EXPECT_EQ(url, srv_.URL() + "/_internal/scan-fetch?path=npm%2F%40scope%2Fpkg+name%2F1.0+beta%2F0123456789abcdef"
                              "%2Fpkg+name%2Bx.tgz&exp=1900000030&sig=" + hmacHex(kKey, key, kNow + 30));
  // Pins the signature format: HMAC-SHA256 with kKey over "path|exp", hex-encoded.
  EXPECT_EQ(hmacHex(kKey, key, kNow + 30),
            base::HexEncode(base::HMACSHA256(kKey, key + "|1900000030")));
  // 32 bytes of HMAC-SHA256 give 64 hex characters.
  EXPECT_EQ(hmacHex(kKey, key, kNow + 30).size(), 64u);

  Got got = httpGet(url);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.contentType, "application/octet-stream");
  EXPECT_EQ(got.body, "the staged bytes");
  // Honoured as often as asked, until it expires.
  EXPECT_EQ(httpGet(url).status, 200);
}

TEST_F(ScanFetchEndpoint, RefusesExpiredTamperedAndTraversingURLs) {
  const std::string key = "npm/a/1.0/0123456789abcdef/a.tgz";
  const std::string other = "npm/b/1.0/0123456789abcdef/b.tgz";
  put(key, "A");
  put(other, "B");
  // A signature valid only for key with expiry kNow. It is reused in the cases that change the
  // path, the expiry or the signature itself.
  const std::string good = hmacHex(kKey, key, kNow);
  struct Case {
    std::string name, url;
    int status;
    std::string body;
  };
  // The clock is at kNow + 0.75 s, so exp=kNow passes and kNow-1 fails: expiry counts whole
  // seconds. A bad or missing exp and a traversing path, even one correctly signed, give "invalid
  // or expired token". A signature that does not match the path and expiry gives "invalid
  // signature". A valid URL for an absent blob gives 404.
  for (const Case& c : std::vector<Case>{
           {"expiring this second", signedFor(key, kNow), 200, "A"},
           {"expired a second ago", signedFor(key, kNow - 1), 403, "invalid or expired token\n"},
           {"expiry not a number", urlFor(key, 0, good).replace(urlFor(key, 0, good).find("exp=0"), 5, "exp=soon"),
            403, "invalid or expired token\n"},
           {"expiry missing", srv_.URL() + "/_internal/scan-fetch?path=" + base::QueryEscape(key) + "&sig=" + good,
            403, "invalid or expired token\n"},
           {"traversal, correctly signed", signedFor("npm/../../etc/passwd", kNow + 60), 403,
            "invalid or expired token\n"},
           {"encoded traversal, correctly signed", signedFor("npm/%2e%2e/secret", kNow + 60), 403,
            "invalid or expired token\n"},
           {"path swapped", urlFor(other, kNow, good), 403, "invalid signature\n"},
           {"expiry extended", urlFor(key, kNow + 3600, good), 403, "invalid signature\n"},
           {"signature missing", srv_.URL() + "/_internal/scan-fetch?path=" + base::QueryEscape(key) +
                                     "&exp=" + std::to_string(kNow), 403, "invalid signature\n"},
           {"signature cut short", urlFor(key, kNow, good.substr(0, 63)), 403, "invalid signature\n"},
           {"signed with another key", urlFor(key, kNow, hmacHex("other-key", key, kNow)), 403,
            "invalid signature\n"},
           {"signed, but nothing stored", signedFor("npm/gone/1.0/0123456789abcdef/gone.tgz", kNow), 404,
            "not found\n"},
       }) {
    Got got = httpGet(c.url);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.body, c.body) << c.name;
    if (c.status != 200) {
      // Every refusal is plain text, never the octet-stream type of a served blob.
      EXPECT_EQ(got.contentType, "text/plain; charset=utf-8") << c.name;
    }
  }
}

TEST_F(ScanFetchEndpoint, AnswersNotFoundWhileScanningIsNotConfigured) {
  const std::string key = "npm/a/1.0/0123456789abcdef/a.tgz";
  put(key, "A");
  // Keeps only the path and query, so the same signed request can be replayed against other
  // servers.
  const std::string query = signedFor(key, kNow + 60).substr(srv_.URL().size());
  // Checks first that the URL works here, so the 404s below come from the scan setup and not from
  // the URL.
  ASSERT_EQ(httpGet(srv_.URL() + query).status, 200);

  auto off = scanner::NewGroup(config::ScanningConfig{}, base::Logger(base::NewDiscardHandler()));
  ASSERT_TRUE(off);
  struct Case {
    std::string name;
    std::shared_ptr<scanner::Group> group;
    std::string key;
  };
  // A disabled group, no group and an empty signing key each make the endpoint answer exactly as
  // it does for a missing blob.
  for (const Case& c : std::vector<Case>{
           {"scanning off", *off, std::string(kKey)},
           {"no group", nullptr, std::string(kKey)},
           {"no signing key", proxy_->Scanners, ""},
       }) {
    // A Proxy is not changed while it serves: each variant gets its own.
    auto p = NewProxy(nullptr, store_.get(), nullptr, nullptr, base::Logger(base::NewDiscardHandler()));
    p->Scanners = c.group;
    p->ScanSigningKey = c.key;
    p->now = [this] { return now_; };
    // Declared after p, so this server and its handlers are gone before the Proxy is released.
    testsupport::Upstream srv;
    srv.Route("GET", "/_internal/scan-fetch", [p](net::ResponseWriter& w, net::Request& r) { p->ServeScanFetch(w, r); });
    Got got = httpGet(srv.URL() + query);
    EXPECT_EQ(got.status, 404) << c.name;
    EXPECT_EQ(got.body, "not found\n") << c.name;
  }
}

// Only 10 bytes of a 100 KiB blob can be read. The client must see an error, not a short body it
// takes as whole.
TEST_F(ScanFetchEndpoint, ABlobThatBreaksOffNeverArrivesAsWhole) {
  const std::string key = "npm/a/1.0/0123456789abcdef/a.tgz";
  put(key, std::string(100 * 1024, 'x'));
  const std::string query = signedFor(key, kNow + 60).substr(srv_.URL().size());
  // Declared before p and srv, so the raw pointer the Proxy holds stays valid while they run.
  breakingStorage broken(*store_);
  auto p = NewProxy(nullptr, &broken, nullptr, nullptr, base::Logger(base::NewDiscardHandler()));
  // Reuses the fixture's enabled group, so scanning counts as set up and the request gets as far
  // as reading the blob.
  p->Scanners = proxy_->Scanners;
  p->ScanSigningKey = std::string(kKey);
  p->now = [this] { return now_; };
  testsupport::Upstream srv;  // gone, its handlers finished, before the store it reads
  srv.Route("GET", "/_internal/scan-fetch", [p](net::ResponseWriter& w, net::Request& r) { p->ServeScanFetch(w, r); });
  Got got = httpGet(srv.URL() + query);
  // Only bodyErr is checked, since the status may have been sent before the break.
  EXPECT_TRUE(got.bodyErr) << "a cut-short body was read as complete (" << got.body.size() << " bytes)";
}

// ---- scanning in the store road ----

// A scanner that reads every artifact back through its fetch URL and
// refuses those holding "EVIL".
struct ReadingScanner {
  // Guards read and urls: the handler runs on the server's threads while the test reads them.
  std::mutex mu;
  std::vector<std::string> read;   // the bytes it got back, one per scan
  std::vector<std::string> urls;   // the fetch URLs it was given
  // Atomic, because the test sets it between cases while server threads read it. Any value other
  // than 200 is sent back with no body.
  std::atomic<int> status{200};

  // The test server reads each request body before the handler runs and
  // keeps it; scans come one at a time, so the last one is this one's.
  net::Handler handler(const testsupport::Upstream& server) {
    // Captures the server by reference, so that server must outlive the handler. In ScanStoreTest,
    // scanners_ is destroyed before scanner_.
    return [this, &server](net::ResponseWriter& w, net::Request&) {
      auto doc = base::json::DecodeValue(server.Requests().back().body);
      // With no fetch_url the URL is empty, httpGet gets no response, and the failed read below
      // counts as a refusal.
      std::string url = doc && doc->is_object() ? std::string(doc->as_object().at("fetch_url").as_string()) : "";
      // The read-back happens inside the scan, so the endpoint must serve the staged bytes before
      // anything is recorded.
      Got got = httpGet(url);
      {
        std::lock_guard lk(mu);
        urls.push_back(url);
        read.push_back(got.body);
      }
      w.Header().Set("Content-Type", "application/json");
      if (status != 200) {
        w.WriteHeader(status);
        return;
      }
      // A failed read-back is refused just as EVIL bytes are.
      bool evil = got.status != 200 || got.body.find("EVIL") != std::string::npos;
      (void)w.Write(evil ? R"({"allowed":false,"reason":"found EVIL"})" : R"({"allowed":true})");
    };
  }
};

// The endpoint runs on its own server, endpoint_. scanners_ hands itself to the handler, so the
// handler can look at its request log.
class ScanStoreTest : public testing::ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    proxy_->ScanSigningKey = std::string(kKey);
    proxy_->ScanFetchBaseURL = endpoint_.URL();
    endpoint_.Route("GET", "/_internal/scan-fetch",
                    [p = proxy_](net::ResponseWriter& w, net::Request& r) { p->ServeScanFetch(w, r); });
    scanners_.Route("POST", "/scan", scanner_.handler(scanners_));
  }

  // One miss for version v of left-pad, through the shared fetch.
  base::Result<CacheResult> get(const std::string& v, const std::string& body) {
    const std::string file = "left-pad-" + v + ".tgz";
    const std::string path = "/left-pad/-/" + file;
    upstream_.Route("GET", path, testsupport::Reply{.status = 200, .body = body});
    const std::string verPURL = "pkg:npm/left-pad@" + v;
    fetch::ArtifactInfo info{upstream_.URL() + path, file, "", 0};
    Proxy& p = *proxy_;
    return p.coalesceFetch(
        base::Context(), artifactCoalesceKey(verPURL, file, "", "", ""),
        [&] { return p.cachedArtifactRecord("pkg:npm/left-pad", verPURL, file, ""); },
        [&](const base::Context& c) {
          return p.fetchAndCache(c, "npm", "left-pad", v, file, "pkg:npm/left-pad", verPURL, info);
        });
  }
  // True only when the lookup succeeded and found a row. A failed lookup is also flagged as a test
  // failure.
  bool recorded(const std::string& v) {
    auto r = db_->GetCachedArtifact("pkg:npm/left-pad", "pkg:npm/left-pad@" + v, "left-pad-" + v + ".tgz");
    EXPECT_TRUE(r);
    return r && *r;
  }
  // Counts regular files under blobs_, to catch a staged blob left behind after a refusal.
  size_t blobCount() const {
    size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(blobs_)) n += e.is_regular_file();
    return n;
  }

  ReadingScanner scanner_;
  testsupport::Upstream upstream_;
  testsupport::Upstream scanners_;
  testsupport::Upstream endpoint_;
};

// In block mode, a refusal or a scanner error fails the fetch with ErrScanBlocked and leaves no
// row and no blob. In monitor mode, a refusal still lets the artifact through.
TEST_P(ScanStoreTest, ScannersJudgeTheStagedBytesBeforeTheyAreRecorded) {
  struct Case {
    std::string name, mode;
    int scannerStatus;
    std::string body, wantErr;
  };
  int n = 0;
  for (const Case& c : std::vector<Case>{
           {"clean", "block", 200, "harmless bytes", ""},
           {"refused", "block", 200, "some EVIL bytes", "artifact blocked by security scan: found EVIL"},
           {"scanner failing", "block", 500, "harmless bytes",
            "artifact blocked by security scan: scan could not be completed"},
           {"refused by a monitor", "monitor", 200, "some EVIL bytes", ""},
       }) {
    // Versions 1.0.0, 1.0.1 and so on, one per case, so each case is a fresh miss with its own
    // coalesce key and no cached row.
    const std::string v = "1.0." + std::to_string(n++);
    // The group is rebuilt per case, because the mode is part of the scanner's config.
    proxy_->Scanners = groupOf({{"reader", scanners_.URL() + "/scan", c.mode}});
    scanner_.status = c.scannerStatus;
    // Taken before the fetch, so the check below counts only this case's blob.
    size_t blobsBefore = blobCount();

    auto res = get(v, c.body);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(res) << c.name << ": " << res.error().Message();
      auto bytes = base::ReadAll(*res->Reader);
      (void)res->Reader->Close();
      EXPECT_EQ(bytes.value_or(""), c.body) << c.name;
      EXPECT_TRUE(recorded(v)) << c.name;
      // Exactly one new blob: the staged file was kept as the stored one.
      EXPECT_EQ(blobCount(), blobsBefore + 1) << c.name;
    } else {
      ASSERT_FALSE(res) << c.name;
      EXPECT_TRUE(base::Is(res.error(), ErrScanBlocked)) << c.name;
      EXPECT_EQ(res.error().Message(), c.wantErr) << c.name;
      EXPECT_FALSE(recorded(v)) << c.name;
      EXPECT_EQ(blobCount(), blobsBefore) << c.name << ": a refused blob was left behind";
    }
    // The scan has finished by now, but the vectors are still read under the handler's mutex.
    std::lock_guard lk(scanner_.mu);
    ASSERT_FALSE(scanner_.read.empty()) << c.name;
    // The scanner saw exactly the upstream bytes, which shows the endpoint served the staged blob.
    EXPECT_EQ(scanner_.read.back(), c.body) << c.name << ": the scanner read other bytes than were stored";
    if (!c.wantErr.empty()) {
      // The URL it was given now leads nowhere.
      EXPECT_EQ(httpGet(scanner_.urls.back()).status, 404) << c.name;
    }
  }
}

TW_DIALECTS(ScanStoreTest);

}  // namespace
}  // namespace tarnwick::handler
