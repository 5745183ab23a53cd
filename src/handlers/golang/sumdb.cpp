// The checksum database and the vulnerability database, passed through
// and cached. Every answer is tested against the shape its path promises
// before it is stored or served, so a broken or foreign upstream answer
// never enters the cache; a stored copy that fails the test is not used.
#include <fmt/format.h>

#include "base/crypto.h"
#include "base/json_decode.h"
#include "base/task.h"
#include "core/metrics/metrics.h"
#include "core/policy/package_routes.h"
#include "core/requests/go_path.h"
#include "core/requests/upstream_held.h"
#include "handlers/golang/handler.h"
#include "net/status.h"
#include "store/database/db.h"

namespace tarnwick::handler {
namespace {

// A vulnerability database file decompresses to at most this much.
constexpr int64_t kMaxVulnDBFile = 268'435'456;
// sumDBReachable waits this long for a probe when probes_.timeout is zero or negative.
constexpr base::Duration kDefaultProbeTimeout = base::Second * 5;

// probeSumDB turns a stale answer into this error, so a probe that the cache answered is recorded
// as a failure.
const base::Error errSumDBStale = base::Error::New("checksum database did not answer, tree served from cache");

// Used for the latest tree and by the probe; it only tests the leading prefix and parses nothing
// further.
base::Status checkSignedTree(std::string_view body) {
  if (!body.starts_with(golang::kSignedTreePrefix)) {
    return base::Fail("checksum database latest is not a signed tree");
  }
  return base::Ok();
}

}  // namespace

// The NUL separators keep name "a" with URL "b/c" apart from name "a/b" with URL "c". Hashing
// gives every key the same length whatever the path.
std::string goSumDBCacheKey(std::string_view name, std::string_view baseURL, std::string_view path) {
  std::string joined;
  joined.append(name).push_back('\0');
  joined.append(baseURL).push_back('\0');
  joined.append(path);
  return "sumdb/" + base::SHA256Hex(joined);
}

// Built like the checksum key, but with no name part and its own "vulndb/" prefix.
std::string goVulnDBCacheKey(std::string_view baseURL, std::string_view path) {
  std::string joined(baseURL);
  joined.push_back('\0');
  joined.append(path);
  return "vulndb/" + base::SHA256Hex(joined);
}

// Chooses the test by path. "latest" must be a signed tree. "lookup/..." must be a record whose
// rest after golang::sumRecordRest is a signed tree. A tile of level zero or more must be exactly
// width times 32 bytes. Any other path, including a tile that doesn't parse or has a negative
// level, gets nullptr.
Proxy::metadataCheckFunc goSumDBResponseCheck(std::string_view path) {
  if (path == "latest") return checkSignedTree;
  if (path.starts_with("lookup/")) {
    return [p = std::string(path)](std::string_view body) -> base::Status {
      auto rest = golang::sumRecordRest(body);
      if (!rest || !rest->starts_with(golang::kSignedTreePrefix)) {
        return base::Fail(fmt::format("checksum database lookup {} is not a record with a signed tree", p));
      }
      return base::Ok();
    };
  }
  auto tile = golang::parseSumTilePath(path);
  if (!tile || tile->level < 0) return nullptr;
  // Widened before multiplying: width 8 wants 256 bytes, and width 256 wants 8192.
  const size_t want = static_cast<size_t>(tile->width) * 32;
  return [p = std::string(path), want](std::string_view body) -> base::Status {
    if (body.size() != want) {
      return base::Fail(fmt::format("checksum database tile {} has {} bytes, want {}", p, body.size(), want));
    }
    return base::Ok();
  };
}

// A .gz path must start with the gzip magic bytes and decompress within kMaxVulnDBFile. The
// document, decompressed or not, must then be valid JSON.
Proxy::metadataCheckFunc goVulnDBResponseCheck(bool compressed, std::string_view path) {
  return [compressed, p = std::string(path)](std::string_view body) -> base::Status {
    std::string plain;
    std::string_view doc = body;
    if (compressed) {
      if (!body.starts_with("\x1f\x8b")) {
        return base::Fail(fmt::format("vulnerability database file {} is not gzip data: missing gzip header", p));
      }
      auto out = gunzipBytes(body, kMaxVulnDBFile);
      if (!out) {
        // Hitting the decompression cap is reported as "too large" instead of the error text.
        const std::string cause = base::Is(out.error(), errMetadataTooLarge) ? "too large" : out.error().Message();
        return base::Fail(fmt::format("vulnerability database file {} does not decompress: {}", p, cause));
      }
      plain = std::move(*out);
      // plain is declared outside the branch so that doc's view of it stays valid for the JSON
      // test.
      doc = plain;
    }
    if (!base::json::Valid(doc)) return base::Fail(fmt::format("vulnerability database file {} is not JSON", p));
    return base::Ok();
  };
}

// ---- the failure memory ----

bool goSumDBProbes::recentlyFailed(const std::string& name) {
  std::lock_guard lk(mu_);
  auto it = failed_.find(name);
  // A failure older than kWindow counts as none; its entry stays in the map, unused.
  return it != failed_.end() && now_() - it->second < kWindow;
}

// A success wipes the failure and stamps the time that recordFailure compares against.
void goSumDBProbes::record(const std::string& name, bool success) {
  std::lock_guard lk(mu_);
  if (success) {
    failed_.erase(name);
    succeeded_[name] = now_();
  } else {
    failed_[name] = now_();
  }
}

// Records the failure only if no success was stamped at or after start. With start at t=10, a
// success at t=12 leaves failed_ alone, while one at t=8 does not; so a slow attempt cannot undo a
// newer success.
void goSumDBProbes::recordFailure(const std::string& name, base::Time start) {
  std::lock_guard lk(mu_);
  auto it = succeeded_.find(name);
  const base::Time ok = it == succeeded_.end() ? base::Time{} : it->second;
  if (ok < start) failed_[name] = now_();
}

// ---- the checksum database ----

void GoHandler::handleSumDB(net::ResponseWriter& w, net::Request& r, std::string_view rest) {
  // With no slash, substr takes all of rest, and the npos test then answers 404 whatever the map
  // lookup found.
  const size_t slash = rest.find('/');
  auto db = sumDBs_.find(std::string(rest.substr(0, slash)));
  if (slash == std::string_view::npos || db == sumDBs_.end()) {
    return net::Error(w, "404 page not found", net::StatusNotFound);
  }
  const std::string& name = db->first;
  const std::string& baseURL = db->second;
  const std::string_view path = rest.substr(slash + 1);

  // Answers 200 with an empty body when the database or a cached tree answers, and 404 otherwise;
  // per the log in sumDBReachable, that sends go clients to the database directly.
  if (path == "supported") {
    if (!sumDBReachable(r, name, baseURL)) return net::Error(w, "404 page not found", net::StatusNotFound);
    w.Header().Set("Content-Length", "0");
    w.WriteHeader(net::StatusOK);
    return;
  }
  std::optional<golang::sumTile> tile;
  // Apart from tiles that parse, only "latest" and "lookup/" followed by a valid lookup pass;
  // substr(7) drops "lookup/". Anything else is refused before any upstream call.
  if (path.starts_with("tile/")) {
    tile = golang::parseSumTilePath(path);
    if (!tile) return net::Error(w, "404 page not found", net::StatusNotFound);
  } else if (path != "latest" && !(path.starts_with("lookup/") && golang::validSumLookup(path.substr(7)))) {
    return net::Error(w, "404 page not found", net::StatusNotFound);
  }

  const std::string url = baseURL + "/" + escapeGoUpstreamPath(path);
  // Tiles with a negative level are streamed through uncached and unchecked.
  if (tile && tile->level < 0) return proxy_->proxyMetadataStream(w, r, url, "identity", "*/*");
  const std::string key = goSumDBCacheKey(name, baseURL, path);
  const Proxy::metadataCheckFunc check = goSumDBResponseCheck(path);
  // Full tiles may be served from the cache at any age; partial tiles, the latest tree and lookups
  // go through proxySumDB.
  if (tile && tile->full()) return serveCachedSumDBTile(w, r, name, url, check, key);
  proxySumDB(w, r, name, url, check, key, false);
}

// This is a miss unless caching is on, a database is attached, a row is found without error and
// the row passes check. fetchedAt gets the row's fetch time, or the zero time when the row has
// none.
std::optional<metadataResult> GoHandler::readCachedSumDB(const base::Context& ctx, const std::string& key,
                                                         const Proxy::metadataCheckFunc& check,
                                                         base::Time* fetchedAt) {
  if (!proxy_->CacheMetadata || proxy_->DB == nullptr) return std::nullopt;
  auto row = proxy_->DB->GetMetadataCache("golang", key);
  if (!row || !*row) return std::nullopt;
  auto read = proxy_->readCachedMetadata(ctx, **row, check);
  if (!read) return std::nullopt;
  if (fetchedAt != nullptr) *fetchedAt = (*row)->FetchedAt.value_or(base::Time{});
  return std::move(*read);
}

void GoHandler::serveCachedSumDBTile(net::ResponseWriter& w, net::Request& r, const std::string& name,
                                     const std::string& url, const Proxy::metadataCheckFunc& check,
                                     const std::string& key) {
  std::optional<database::MetadataCacheEntry> row;
  if (proxy_->CacheMetadata && proxy_->DB != nullptr) {
    if (auto got = proxy_->DB->GetMetadataCache("golang", key); got) row = std::move(*got);
  }
  if (!row) return proxySumDB(w, r, name, url, check, key, false);
  // A full tile never changes: a good stored copy is served at any age.
  auto read = proxy_->readCachedMetadata(r.Context(), *row, check);
  // A stored copy that fails the check is skipped, and refresh=true sends proxySumDB straight to
  // upstream instead of through lookupMetadata.
  if (!read) return proxySumDB(w, r, name, url, check, key, true);
  metrics::RecordMetadataCacheHit("golang", static_cast<int64_t>(read->bytes().size()));
  // An empty content type goes out as application/json.
  writeMetadataBody(w, r, row->ETag.value_or(""), base::Time{}, false, read->bytes(),
                    read->contentType.empty() ? "application/json" : read->contentType, read->contentEncoding);
}

void GoHandler::proxySumDB(net::ResponseWriter& w, net::Request& r, const std::string& name,
                           const std::string& url, const Proxy::metadataCheckFunc& check, const std::string& key,
                           bool refresh) {
  if (!proxy_->CacheMetadata) return proxy_->proxyMetadataStream(w, r, url, "identity", "*/*");
  // In offline mode, a database that failed within the window is not asked while a stored copy
  // passes the check; without such a copy the request still goes upstream.
  if (sumDBOffline_ && probes_.recentlyFailed(name)) {
    if (auto stored = readCachedSumDB(r.Context(), key, check, nullptr)) {
      return proxy_->writeMetadataCachedResponseWithEncoding(w, r, "golang", key, stored->bytes(),
                                                             stored->contentType, stored->contentEncoding);
    }
  }
  // Taken before the fetch, so that a success recorded meanwhile by another request keeps this
  // stale result from marking a failure.
  const base::Time start = proxy_->clock();
  metadataResult res =
      refresh ? proxy_->fetchMetadataFromUpstream(r.Context(), "golang", key, url, "*/*", "identity", check, nullptr)
              : proxy_->lookupMetadata(r.Context(), "golang", key, url, "*/*", "identity", check);
  if (res.stale) probes_.recordFailure(name, start);
  if (res.err) {
    const base::Error& err = res.err;
    if (base::Is(err, errUpstreamNotFound)) {
      const upstreamNotFoundError* nf = base::As<upstreamNotFoundError>(err);
      if (nf != nullptr && !nf->body.empty()) {
        // The database's own message tells the client why.
        w.Header().Set("Content-Type", "text/plain; charset=utf-8");
        // The body is text from upstream, so nosniff keeps browsers from reading it as another
        // type.
        w.Header().Set("X-Content-Type-Options", "nosniff");
        w.WriteHeader(net::StatusNotFound);
        (void)w.Write(nf->body);
        return;
      }
      return net::Error(w, "not found", net::StatusNotFound);
    }
    if (writeUpstreamHeld(w, err)) return;
    proxy_->log().Error("checksum database fetch failed", {{"url", url}, {"error", err}});
    return net::Error(w, "failed to fetch from upstream", net::StatusBadGateway);
  }
  proxy_->writeMetadataCachedResponseWithEncoding(w, r, "golang", key, res.bytes(), res.contentType,
                                                  res.contentEncoding);
}

// The stored tree must pass the check. Outside offline mode it must also have a known fetch time
// and be younger than a positive MetadataTTL. With a 10-minute TTL, a tree fetched 4 minutes ago
// serves; with a zero TTL, none ever does.
bool GoHandler::cachedTreeServes(const base::Context& ctx, const std::string& key,
                                 const Proxy::metadataCheckFunc& check) {
  base::Time fetchedAt{};
  if (!readCachedSumDB(ctx, key, check, &fetchedAt)) return false;
  if (sumDBOffline_) return true;
  const base::Duration ttl = proxy_->MetadataTTL;
  return ttl > base::Duration::zero() && !fetchedAt.IsZero() && proxy_->clock() - fetchedAt < ttl;
}

base::Status GoHandler::probeSumDB(const base::Context& ctx, const std::string& name, const std::string& baseURL) {
  const std::string key = goSumDBCacheKey(name, baseURL, "latest");
  base::Time fetchedAt{};
  const base::Duration ttl = proxy_->MetadataTTL;
  // A fresh cached tree counts as success without any upstream call and records nothing in
  // probes_.
  if (ttl > base::Duration::zero() && readCachedSumDB(ctx, key, checkSignedTree, &fetchedAt) &&
      !fetchedAt.IsZero() && proxy_->clock() - fetchedAt < ttl) {
    return base::Ok();
  }
  metadataResult res = proxy_->lookupMetadata(ctx, "golang", key, baseURL + "/latest", "*/*", "identity",
                                              checkSignedTree);
  base::Error err = res.err;
  // A stale answer means upstream did not reply, so the probe records a failure.
  if (!err && res.stale) err = errSumDBStale;
  probes_.record(name, !err);
  if (err) return base::Fail(err);
  return base::Ok();
}

// After a recent failure no probe runs, and the cache alone decides. Otherwise the probe runs
// detached and the request waits at most the probe timeout. On an error or a timeout a cached tree
// can still answer, and only when it cannot is the database reported unreachable.
bool GoHandler::sumDBReachable(const net::Request& r, const std::string& name, const std::string& baseURL) {
  const std::string key = goSumDBCacheKey(name, baseURL, "latest");
  if (probes_.recentlyFailed(name)) return cachedTreeServes(r.Context(), key, checkSignedTree);

  const base::Time start = proxy_->clock();
  // The probe finishes and records its outcome even when nobody waits for
  // it any more; the one-place queue never blocks it.
  auto result = std::make_shared<base::Channel<base::Status>>(1);
  // The probe is detached from the request and holds its own reference to proxy_, so it keeps
  // running after the client leaves.
  const base::Context probeCtx = r.Context().Detached();
  auto probe = [this, keep = proxy_, result, probeCtx, name, baseURL] {
    (void)result->TrySend(probeSumDB(probeCtx, name, baseURL));
  };
  // If no detached task can start, the probe runs inline, so its answer is already queued when
  // Recv is called.
  if (!base::TryRunDetached(probe)) probe();

  const base::Duration limit = probes_.timeout > base::Duration::zero() ? probes_.timeout : kDefaultProbeTimeout;
  auto [waitCtx, cancel] = base::WithTimeout(r.Context(), limit);
  std::optional<base::Status> got = result->Recv(waitCtx);
  cancel();
  base::Error err;
  if (!got) {
    // The client has left, so nothing is recorded or logged.
    if (r.Context().IsDone()) return false;
    err = base::Error::New(fmt::format("no answer within {}s", limit / base::Second));
    // This is ignored if a success was stamped since start; the probe still running may record its
    // own outcome later.
    probes_.recordFailure(name, start);
  } else if (!*got) {
    err = got->error();
  }
  if (!err) return true;
  if (cachedTreeServes(r.Context(), key, checkSignedTree)) return true;
  proxy_->log().Info("checksum database unreachable, sending go clients to it directly",
                     {{"name", name}, {"url", baseURL}, {"error", err}});
  return false;
}

// ---- the vulnerability database ----

void GoHandler::handleVulnDB(net::ResponseWriter& w, net::Request& r, std::string_view path) {
  // The check applied to the answer is chosen by whether the path ends in .gz.
  if (!golang::validGoVulnDBPath(path)) return net::Error(w, "404 page not found", net::StatusNotFound);
  const std::string url = vulnDBURL_ + "/" + escapeGoUpstreamPath(path);
  if (!proxy_->CacheMetadata) return proxy_->proxyMetadataStream(w, r, url, "identity", "*/*");
  const std::string key = goVulnDBCacheKey(vulnDBURL_, path);
  metadataResult res = proxy_->lookupMetadata(r.Context(), "golang", key, url, "*/*", "identity",
                                              goVulnDBResponseCheck(path.ends_with(".gz"), path));
  if (res.err) return proxy_->writeMetadataFetchError(w, res.err);
  proxy_->writeMetadataCachedResponseWithEncoding(w, r, "golang", key, res.bytes(), res.contentType,
                                                  res.contentEncoding);
}

}  // namespace tarnwick::handler
