// The metadata cache: one lookup answers from a fresh stored copy, or asks
// upstream once for every concurrent caller (and, through fetch leases, for
// every instance sharing the database), sending the stored validators so an
// unchanged document costs a 304; when upstream fails, a stored copy of any
// age is returned marked stale.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "base/crypto.h"
#include "base/file.h"
#include "base/task.h"
#include "base/text.h"
#include "base/time.h"
#include "base/url.h"
#include "core/metrics/metrics.h"
#include "core/policy/package_routes.h"
#include "core/proxy.h"
#include "core/requests/request_paths.h"
#include "store/database/db.h"
#include "store/storage/storage.h"
#include "store/outage.h"

namespace tarnwick::handler {
namespace {

constexpr size_t kNotFoundBodyKept = 4096;

// From this size on, a fetched document reaches its callers before it is
// stored. Below it the write and sync cost less than a client notices, and
// the copy is stored before the reply, as a reader of the cache expects.
constexpr size_t kStoreAfterReplySize = 1 << 20;

std::string_view orJSON(std::string_view contentType) {
  return contentType.empty() ? std::string_view("application/json") : contentType;
}

std::optional<std::string> nonEmpty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

// A check that is a plain function is named in the coalescing key, so
// whoever joins that fetch holds the very test the leader's result passed
// (every way the leader answers runs it) and need not run it again: for a
// large packument that test reads the whole document, once per waiting
// request.
bool nameCheckInKey(const Proxy::metadataCheckFunc& check, std::string& ckey) {
  using plainCheck = base::Status (*)(std::string_view);
  const plainCheck* fn = check ? check.target<plainCheck>() : nullptr;
  if (fn == nullptr || *fn == nullptr) return false;
  ckey.push_back('\0');
  ckey += fmt::format("{}", reinterpret_cast<const void*>(*fn));
  return true;
}

// The upstream host a document comes from: outages are counted and hanging
// fetches noted per host. Empty for a URL without one.
std::string metadataHost(std::string_view url) {
  auto u = base::ParseURL(url);
  return u ? u->Host : std::string();
}

}  // namespace

base::Error newUpstreamNotFoundError(std::string body) {
  return base::Error::WithPayload(errUpstreamNotFound.Message(), upstreamNotFoundError{std::move(body)},
                                  {errUpstreamNotFound});
}

std::string metadataCoalesceKey(std::string_view ecosystem, std::string_view key, std::string_view url,
                                std::string_view accept, bool hasCheck, std::string_view acceptEncoding) {
  std::string out;
  out.reserve(ecosystem.size() + key.size() + url.size() + accept.size() + acceptEncoding.size() + 10);
  out.append(ecosystem).push_back('\0');
  out.append(key).push_back('\0');
  out.append(url).push_back('\0');
  out.append(accept).push_back('\0');
  out.append(acceptEncoding).push_back('\0');
  out.append(hasCheck ? "true" : "false");
  return out;
}

// ---- reading bodies under the size limit ----

int64_t Proxy::metadataSizeLimit() const { return MetadataMaxSize > 0 ? MetadataMaxSize : kDefaultMetadataMaxSize; }

base::Result<std::string> readLimited(base::Reader& r, std::string prefix, int64_t limit) {
  const int64_t room = limit - static_cast<int64_t>(prefix.size());
  if (room < 0) return base::Fail(errMetadataTooLarge);
  auto rest = base::ReadAll(r, room);
  if (!rest) return base::Fail(base::Is(rest.error(), base::ErrTooLarge) ? errMetadataTooLarge : rest.error());
  if (prefix.empty()) return std::move(*rest);
  prefix.append(*rest);
  return prefix;
}

base::Result<std::string> Proxy::ReadMetadataSized(base::Reader& r, int64_t declared) const {
  const int64_t limit = metadataSizeLimit();
  if (declared < 0 || declared > limit) return readLimited(r, {}, limit);
  // Not cleared first: only what was read is kept, and clearing the buffer
  // of a 20 MB packument was a twentieth of the CPU of its cold request.
  std::string buf;
  buf.resize_and_overwrite(static_cast<size_t>(declared) + 1, [](char*, size_t n) { return n; });
  // On huge pages: the upstream read of a 20 MB packument, which every
  // client of a cold herd waits on, spent half its CPU faulting in 4 KiB
  // pages of this buffer.
  base::AdviseHugePages(buf.data(), buf.size());
  auto got = base::ReadFull(r, buf);
  if (got.err && !base::Is(got.err, base::ErrEOF) && !base::Is(got.err, base::ErrUnexpectedEOF)) {
    return base::Fail(got.err);
  }
  if (got.n < buf.size()) {
    // A body far below its declared size would otherwise pin the whole
    // buffer for as long as the document is cached.
    if (got.n < static_cast<size_t>(declared / 2)) return std::string(buf.data(), got.n);
    buf.resize(got.n);
    return buf;
  }
  return readLimited(r, std::move(buf), limit);
}

base::Result<std::string> Proxy::ReadMetadata(base::Reader& r) const { return ReadMetadataSized(r, -1); }

base::Result<metadataBytes> Proxy::readHeldMetadata(const base::Context& ctx, base::Reader& r,
                                                    int64_t declared) const {
  // A body of unknown length is let in at a nominal size and counted at its
  // real size once read.
  constexpr int64_t kUnknownLength = 1 << 20;
  const bool known = declared >= 0 && declared <= metadataSizeLimit();
  auto hold = Memory->Reserve(ctx, known ? declared : kUnknownLength);
  if (!hold) return base::Fail(hold.error());
  auto body = ReadMetadataSized(r, declared);
  if (!body) return base::Fail(body.error());
  hold->Resize(static_cast<int64_t>(body->capacity()));
  return membudget::HeldBytes(std::move(*body), std::move(*hold));
}

// ---- entries ----

base::Result<metadataResult> Proxy::FetchOrCacheMetadata(const base::Context& ctx, std::string_view ecosystem,
                                                         std::string_view key, std::string_view url,
                                                         std::string_view accept) {
  return fetchOrCacheMetadata(ctx, ecosystem, key, url, "", nullptr, accept);
}

base::Result<metadataResult> Proxy::fetchOrCacheMetadata(const base::Context& ctx, std::string_view ecosystem,
                                                         std::string_view key, std::string_view url,
                                                         std::string_view acceptEncoding,
                                                         const metadataCheckFunc& check, std::string_view accept) {
  metadataResult res = lookupMetadata(ctx, ecosystem, key, url, orJSON(accept), acceptEncoding, check);
  if (res.err) return base::Fail(res.err);
  return res;
}

metadataResult Proxy::lookupMetadata(const base::Context& ctx, std::string_view ecosystem, std::string_view key,
                                     std::string_view url, std::string_view accept, std::string_view acceptEncoding,
                                     const metadataCheckFunc& check) {
  if (containsPathTraversal(key)) return metadataResult::failed(base::Error::New("invalid cache key: " + base::Quote(key)));
  cachedMetadata state = cachedMetadataState(ctx, ecosystem, key, check);
  if (state.fresh) {
    metrics::RecordMetadataCacheHit(ecosystem, static_cast<int64_t>(state.fresh->bytes().size()));
    return std::move(*state.fresh);
  }
  if (CacheMetadata) metrics::RecordMetadataCacheMiss(ecosystem);

  std::string ckey = metadataCoalesceKey(ecosystem, key, url, accept, bool(check), acceptEncoding);
  const bool sameCheck = nameCheckInKey(check, ckey);
  // The fetch owns its texts: it may outlive this request (below).
  auto fetch = [this, ecosystem = std::string(ecosystem), key = std::string(key), url = std::string(url),
                accept = std::string(accept), acceptEncoding = std::string(acceptEncoding), check,
                ckey](const base::Context& fctx, metadataAfter& after) -> metadataResult {
    cachedMetadata known = cachedMetadataState(fctx, ecosystem, key, check);
    if (known.fresh) return std::move(*known.fresh);

    leaseRelease release = [](bool) {};
    if (CacheMetadata && MetadataTTL > base::Duration::zero()) {
      auto lease = awaitFetchLease(fctx, "metadata", ckey, [&] {
        known = cachedMetadataState(fctx, ecosystem, key, check);
        return known.fresh.has_value();
      });
      if (!lease) return metadataResult::failed(lease.error());
      if (lease->outcome == leaseStoredElsewhere && known.fresh) return std::move(*known.fresh);
      if (lease->outcome == leaseHolderFailed) {
        // The failed holder may have run into a rate-limit hold this
        // instance has not read yet.
        if (auto* reloader = dynamic_cast<UpstreamHoldsReloader*>(RateLimits.get())) reloader->Reload();
        if (known.row) {
          metadataResult stale =
              staleMetadata(fctx, ecosystem, key, check, &*known.row, errFetchFailedElsewhere, url);
          if (!stale.err) return stale;
        }
      }
      release = std::move(lease->release);
    }

    metadataResult out = metadataResult::failed(errSharedFetchIncomplete);
    struct releaser {
      leaseRelease& release;
      metadataResult& out;
      ~releaser() { release(bool(out.err) || out.stale); }
    } guard{release, out};
    out = fetchMetadataFromUpstream(fctx, ecosystem, key, url, accept, acceptEncoding, check,
                                    known.row ? &*known.row : nullptr, &after);
    if (out.err && known.lookupErr && !base::Is(out.err, errUpstreamNotFound)) {
      // The stored copy that would stand in for upstream could not be
      // looked up: the database is what failed this request, and the
      // client is told to come back rather than that the registry failed.
      out = metadataResult::failed(base::WrapMany(
          fmt::format("upstream failed and cached metadata could not be looked up ({}): {}",
                      known.lookupErr.Message(), out.err.Message()),
          {known.lookupErr, out.err}));
    }
    if (after) {
      // Other instances wait on the lease for the stored copy, not for the
      // reply: it is given back once the document is stored.
      after = [store = std::move(after), held = std::move(release)] {
        store();
        held(false);
      };
      release = [](bool) {};
    }
    return out;
  };
  metadataResult res;
  bool shared = false;
  std::string host;
  if (CacheMetadata && state.row && MetadataStaleWait > base::Duration::zero() && !(host = metadataHost(url)).empty()) {
    // A stored copy is at hand: a client waits a short while for upstream,
    // then gets the copy while the fetch goes on to refresh it. A registry
    // that accepts connections and never answers would otherwise cost every
    // request the whole time-out.
    auto got = coalesceMetadataWithin(ctx, ckey, fetch, host, MetadataStaleWait);
    if (!got) {
      metadataResult stale =
          staleMetadata(ctx, ecosystem, key, check, &*state.row,
                        base::Errorf("upstream did not answer within {}", base::FormatDuration(MetadataStaleWait)), url);
      if (!stale.err) return stale;
      // The copy is unusable after all: wait for upstream like a caller
      // without one.
      got = coalesceMetadata(ctx, ckey, fetch);
    }
    std::tie(res, shared) = std::move(*got);
  } else {
    std::tie(res, shared) = coalesceMetadata(ctx, ckey, fetch);
  }
  if (shared && !res.err && check && !sameCheck) {
    if (auto ok = check(res.bytes()); !ok) return metadataResult::failed(ok.error());
  }
  return res;
}

metadataResult Proxy::refreshMetadata(const base::Context& ctx, std::string_view ecosystem, std::string_view key,
                                      std::string_view url, std::string_view accept, std::string_view acceptEncoding,
                                      const metadataCheckFunc& check) {
  if (containsPathTraversal(key)) return metadataResult::failed(base::Error::New("invalid cache key: " + base::Quote(key)));
  std::string ckey = metadataCoalesceKey(ecosystem, key, url, accept, bool(check), acceptEncoding);
  ckey.push_back('\0');
  ckey.append("refresh");
  const bool sameCheck = nameCheckInKey(check, ckey);
  auto [res, shared] = coalesceMetadata(ctx, ckey, [&](const base::Context& fctx, metadataAfter&) {
    std::optional<metadataRow> row;
    if (CacheMetadata && DB != nullptr) {
      if (auto got = DB->GetMetadataCache(ecosystem, key); got) row = std::move(*got);
    }
    return fetchMetadataFromUpstream(fctx, ecosystem, key, url, accept, acceptEncoding, check, row ? &*row : nullptr);
  });
  if (shared && !res.err && check && !sameCheck) {
    if (auto ok = check(res.bytes()); !ok) return metadataResult::failed(ok.error());
  }
  return res;
}

cachedMetadata Proxy::cachedMetadataState(const base::Context& ctx, std::string_view ecosystem, std::string_view key,
                                          const metadataCheckFunc& check) {
  cachedMetadata out;
  if (!CacheMetadata || DB == nullptr) return out;
  std::optional<metadataRow> row;
  if (auto got = DB->GetMetadataCache(ecosystem, key); got) {
    row = std::move(*got);
  } else if (base::Is(got.error(), database::ErrUnavailable)) {
    out.lookupErr = got.error();
  }
  row = migrateLegacyMetadataEntry(ctx, ecosystem, key, std::move(row));
  if (!row) return out;
  const bool fresh = MetadataTTL > base::Duration::zero() && row->FetchedAt && !row->FetchedAt->IsZero() &&
                     clock() - *row->FetchedAt < MetadataTTL;
  if (!fresh) {
    out.row = std::move(row);
    return out;
  }
  auto read = readCachedMetadata(ctx, *row, check);
  if (!read) {
    // A copy that fails the caller's test is no basis for a revalidation or
    // a fallback; an unreadable one is revalidated, and a 304 then repeats
    // the request unconditionally.
    if (!check) out.row = std::move(row);
    return out;
  }
  out.row = std::move(row);
  out.fresh = std::move(*read);
  out.fresh->fromCache = true;
  return out;
}

// ---- coalescing ----

std::pair<std::shared_ptr<inflightMetadata>, bool> Proxy::joinMetadataFetch(const std::string& key) {
  std::lock_guard lk(metaMu);
  auto it = inFlightMeta.find(key);
  if (it != inFlightMeta.end()) return {it->second, false};
  auto entry = std::make_shared<inflightMetadata>();
  inFlightMeta.emplace(key, entry);
  return {entry, true};
}

std::pair<metadataResult, bool> Proxy::coalesceMetadata(
    const base::Context& ctx, const std::string& key,
    const std::function<metadataResult(const base::Context&, metadataAfter&)>& fetch) {
  auto [entry, leader] = joinMetadataFetch(key);
  if (!leader) {
    if (!entry->done.Wait(ctx)) return {metadataResult::failed(ctx.Err()), true};
    return {entry->res, true};
  }
  // Joiners wait on this fetch, so a client that goes away must not end it.
  leadMetadataFetch(ctx.Detached(), key, entry, fetch);
  return {entry->res, false};
}

void Proxy::leadMetadataFetch(const base::Context& ctx, const std::string& key,
                              const std::shared_ptr<inflightMetadata>& entry,
                              const std::function<metadataResult(const base::Context&, metadataAfter&)>& fetch) {
  entry->res = metadataResult::failed(errSharedFetchIncomplete);
  // Removal before done, on every way out: a waiter woken by done never
  // finds the finished fetch still registered, and a caller arriving after
  // the removal starts a fetch of its own.
  auto unregister = [this](const std::string& k, const inflightMetadata* e) {
    std::lock_guard lk(metaMu);
    if (auto it = inFlightMeta.find(k); it != inFlightMeta.end() && it->second.get() == e) inFlightMeta.erase(it);
  };
  struct finisher {
    const decltype(unregister)& drop;
    const std::string& key;
    inflightMetadata& e;
    bool handedOff = false;
    ~finisher() {
      if (handedOff) return;
      drop(key, &e);
      e.done.Set();
    }
  } fin{unregister, key, *entry};
  metadataAfter after;
  entry->res = fetch(ctx, after);
  if (after) {
    fin.handedOff = true;
    entry->done.Set();  // everyone waiting goes on; callers arriving now share the result
    auto finish = [unregister, key, entry, after = std::move(after)] {
      after();
      unregister(key, entry.get());
    };
    missTasks.Add();
    if (!base::TryRunDetached([this, finish] {
          finish();
          missTasks.Done();
        })) {
      finish();  // no thread to be had: stored before this reply instead
      missTasks.Done();
    }
  }
}

std::optional<std::pair<metadataResult, bool>> Proxy::coalesceMetadataWithin(
    const base::Context& ctx, const std::string& key,
    std::function<metadataResult(const base::Context&, metadataAfter&)> fetch, const std::string& host,
    base::Duration wait) {
  auto [entry, leader] = joinMetadataFetch(key);
  if (leader) {
    // Detached from this request (others may wait on the fetch, and it goes
    // on to refresh the cache after this caller is answered), but not from
    // the Proxy's end.
    auto [fctx, cancel] = base::WithCancel(ctx.Detached());
    auto run = [this, key, entry, host, fetch = std::move(fetch), fctx, cancel] {
      base::CancelRegistration stop = backgroundFetches.first.OnCancel([cancel] { cancel(); });
      leadMetadataFetch(fctx, key, entry, fetch);
      staleHosts.ended(host, *entry);
      cancel();
      backgroundFetchTasks.Done();
      missTasks.Done();
    };
    missTasks.Add();
    backgroundFetchTasks.Add();
    if (!base::TryRunDetached(run)) run();  // no thread to be had: fetched before this reply
  }
  bool done = entry->done.IsSet();
  if (!done && !staleHosts.hanging(host)) {
    auto [wctx, stopWaiting] = base::WithTimeout(ctx, wait);
    done = entry->done.Wait(wctx);
    stopWaiting();
  }
  if (done) return std::pair{entry->res, !leader};
  if (ctx.IsDone()) return std::pair{metadataResult::failed(ctx.Err()), true};
  staleHosts.outlasted(host, *entry);
  return std::nullopt;
}

void Proxy::StopBackgroundFetches() {
  backgroundFetches.second();
  backgroundFetchTasks.Wait();
}

// ---- upstream ----

base::Result<upstreamMetadata> Proxy::fetchUpstreamMetadata(const base::Context& ctx, std::string_view url,
                                                            const metadataRow* row, std::string_view accept,
                                                            std::string_view acceptEncoding) {
  if (!base::HasPrefix(url, "http://") && !base::HasPrefix(url, "https://")) {
    return base::Fail(base::Errorf("creating request: {}", base::Error::New("unsupported URL " + base::Quote(url))));
  }
  net::ClientRequest req = net::NewClientRequest(ctx, "GET", url);
  req.Header.Set("Accept", accept);
  if (!acceptEncoding.empty()) req.Header.Set("Accept-Encoding", acceptEncoding);
  if (row != nullptr) {
    if (row->ETag && !row->ETag->empty()) {
      req.Header.Set("If-None-Match", *row->ETag);
    } else if (row->LastModified && !row->LastModified->IsZero()) {
      req.Header.Set("If-Modified-Since", base::FormatHTTPDate(*row->LastModified));
    }
  }
  const net::Client& client = HTTPClient ? *HTTPClient : net::Client{};
  auto resp = client.Do(req);
  if (!resp) return base::Fail(resp.error(), "fetching metadata");
  struct closer {
    net::Response& r;
    ~closer() { (void)r.Body->Close(); }
  } closeBody{*resp};

  const int status = resp->StatusCode;
  if (status == 304 && row != nullptr) {
    if (Storage == nullptr) return base::Fail(errCachedMetadataMissing);
    auto blob = Storage->Open(ctx, row->StoragePath);
    if (!blob) return base::Fail(errCachedMetadataMissing);
    auto body = readHeldMetadata(ctx, **blob, row->Size.value_or(-1));
    (void)(*blob)->Close();
    if (!body) return base::Fail(base::Is(body.error(), membudget::ErrBusy) ? body.error() : errCachedMetadataMissing);
    upstreamMetadata out;
    out.body = std::move(*body);
    out.contentType = std::string(orJSON(row->ContentType.value_or("")));
    out.contentEncoding = row->ContentEncoding.value_or("");
    out.etag = row->ETag.value_or("");
    if (row->LastModified) out.lastModified = *row->LastModified;
    out.notModified = *row;
    return out;
  }
  if (status == 404) {
    std::string kept(kNotFoundBodyKept, '\0');
    auto got = base::ReadFull(*resp->Body, kept);
    kept.resize(got.n);
    return base::Fail(newUpstreamNotFoundError(std::move(kept)));
  }
  if (status != 200) return base::Fail(base::Error::New(fmt::format("upstream returned {}", status)));

  auto body = readHeldMetadata(ctx, *resp->Body, resp->ContentLength);
  if (!body) return base::Fail(body.error(), "reading response");
  upstreamMetadata out;
  out.body = std::move(*body);
  out.contentType = std::string(orJSON(resp->Header.Get("Content-Type")));
  out.contentEncoding = std::string(resp->Header.Get("Content-Encoding"));
  out.etag = std::string(resp->Header.Get("ETag"));
  if (auto lm = resp->Header.Get("Last-Modified"); !lm.empty()) {
    if (auto t = base::ParseHTTPDate(lm); t) out.lastModified = *t;
  }
  return out;
}

metadataResult Proxy::fetchMetadataFromUpstream(const base::Context& ctx, std::string_view ecosystem,
                                                std::string_view key, std::string_view url, std::string_view accept,
                                                std::string_view acceptEncoding, const metadataCheckFunc& check,
                                                const metadataRow* row, metadataAfter* after) {
  auto doc = fetchUpstreamMetadata(ctx, url, row, accept, acceptEncoding);
  if (!doc && base::Is(doc.error(), errCachedMetadataMissing)) {
    doc = fetchUpstreamMetadata(ctx, url, nullptr, accept, acceptEncoding);
  }
  if (doc && check && doc->notModified && !check(*doc->body)) {
    // The registry confirmed a copy this caller cannot use (fetched earlier
    // under another Accept): ask again without the copy's validators.
    doc = fetchUpstreamMetadata(ctx, url, nullptr, accept, acceptEncoding);
  }
  if (doc && check) {
    if (auto ok = check(*doc->body); !ok) doc = base::Fail(ok.error());
  }
  if (!doc) {
    // A stored copy would cost the same memory the budget just refused.
    if (base::Is(doc.error(), membudget::ErrBusy)) return metadataResult::failed(doc.error());
    return staleMetadata(ctx, ecosystem, key, check, row, doc.error(), url);
  }
  if (!staleHosts.idle()) {
    const std::string host = metadataHost(url);
    if (auto served = staleHosts.recovered(host.empty() ? std::string(ecosystem) : host)) {
      log().Info("upstream metadata fetch recovered",
                 {{"registry", host}, {"ecosystem", ecosystem}, {"served_stale", *served}});
    }
  }

  metadataResult res;
  if (CacheMetadata) {
    res.digest = refreshMetadataBlob(ecosystem, key, *doc);
    if (res.digest.empty() && after != nullptr && doc->body && doc->body->size() >= kStoreAfterReplySize) {
      // Writing and syncing a large document took longer than rewriting it:
      // the callers get it first, and the copy is stored right after.
      res.digest = "sha256:" + base::SHA256Hex(*doc->body);
      *after = [this, ctx = ctx.Detached(), ecosystem = std::string(ecosystem), key = std::string(key),
                doc = *doc] {  // the body is shared, not copied
        (void)cacheMetadataBlob(ctx, ecosystem, key, metadataStoragePath(ecosystem, key), doc);
      };
    } else if (res.digest.empty()) {
      res.digest = cacheMetadataBlob(ctx, ecosystem, key, metadataStoragePath(ecosystem, key), *doc);
    }
  }
  res.body = doc->body;
  res.contentType = doc->contentType;
  res.contentEncoding = doc->contentEncoding;
  return res;
}

// ---- storing ----

std::string Proxy::cacheMetadataBlob(const base::Context& ctx, std::string_view ecosystem, std::string_view key,
                                     std::string_view path, const upstreamMetadata& doc) {
  if (DB == nullptr || Storage == nullptr) return "";
  auto reader = base::NewSharedReader(doc.body ? doc.body : std::make_shared<const std::string>());
  auto stored = Storage->Store(ctx, path, *reader);
  if (!stored) {
    if (!outage::Noted(stored.error(), outage::Cost::Degraded))
      log().Warn("failed to cache metadata", {{"ecosystem", ecosystem}, {"key", key}, {"error", stored.error()}});
    return "";
  }
  std::string digest = stored->SHA256.empty() ? "" : "sha256:" + stored->SHA256;
  metadataRow row;
  row.Ecosystem = std::string(ecosystem);
  row.Name = std::string(key);
  row.StoragePath = std::string(path);
  row.ETag = nonEmpty(doc.etag);
  row.ContentType = nonEmpty(doc.contentType);
  row.ContentEncoding = nonEmpty(doc.contentEncoding);
  row.ContentDigest = nonEmpty(digest);
  row.Size = stored->Size;
  if (!doc.lastModified.IsZero()) row.LastModified = doc.lastModified;
  row.FetchedAt = clock();
  if (auto up = DB->UpsertMetadataCache(row); !up) {
    if (!outage::Noted(up.error(), outage::Cost::Degraded)) {
      log().Warn("failed to record cached metadata, discarding blob",
                 {{"ecosystem", ecosystem}, {"key", key}, {"error", up.error()}});
    }
    if (auto del = Storage->Delete(ctx, path); !del && !outage::Noted(del.error(), outage::Cost::Degraded)) {
      log().Warn("failed to discard metadata blob", {{"ecosystem", ecosystem}, {"key", key}, {"error", del.error()}});
    }
    return "";
  }
  return digest;
}

std::string Proxy::refreshMetadataBlob(std::string_view ecosystem, std::string_view key,
                                       const upstreamMetadata& doc) {
  if (!doc.notModified || DB == nullptr) return "";
  const metadataRow& row = *doc.notModified;
  if (!row.ContentDigest || row.ContentDigest->empty()) return "";
  auto updated = DB->RefreshMetadataCache(ecosystem, key, *row.ContentDigest, clock());
  if (!updated) {
    if (!outage::Noted(updated.error(), outage::Cost::Degraded))
      log().Warn("failed to refresh cached metadata", {{"ecosystem", ecosystem}, {"key", key}, {"error", updated.error()}});
    return "";
  }
  if (!*updated) return "";
  recordMetadataRead(row);
  return *row.ContentDigest;
}

// ---- stored copies ----

metadataResult Proxy::staleMetadata(const base::Context& ctx, std::string_view ecosystem, std::string_view key,
                                    const metadataCheckFunc& check, const metadataRow* row,
                                    const base::Error& upstreamErr, std::string_view url) {
  if (!CacheMetadata || row == nullptr) {
    return metadataResult::failed(base::Errorf("upstream failed and no cached metadata: {}", upstreamErr));
  }
  std::optional<metadataRow> current = currentMetadataEntry(ecosystem, key, *row);
  auto read = readCachedMetadata(ctx, *current, check);
  if (!read) {
    // The read error is only described; the upstream error stays the one
    // callers test for (a 404, a rate-limit hold).
    return metadataResult::failed(base::WrapMany(
        fmt::format("upstream failed and cached metadata unusable ({}): {}", read.error().Message(),
                    upstreamErr.Message()),
        {upstreamErr}));
  }
  // Once per outage of the host, not once per document: the count of copies
  // served is logged when it answers again.
  const std::string host = metadataHost(url);
  if (staleHosts.served(host.empty() ? std::string(ecosystem) : host)) {
    log().Warn("upstream metadata fetch failed, serving cached metadata until it answers again",
               {{"registry", host}, {"ecosystem", ecosystem}, {"key", key}, {"error", upstreamErr}});
  } else {
    log().Debug("serving metadata from cache", {{"ecosystem", ecosystem}, {"key", key}, {"error", upstreamErr}});
  }
  read->stale = true;
  return std::move(*read);
}

base::Result<metadataResult> Proxy::readCachedMetadata(const base::Context& ctx, const metadataRow& row,
                                                      const metadataCheckFunc& check) {
  if (Storage == nullptr) return base::Fail(storage::ErrBlobNotFound);
  auto blob = Storage->Open(ctx, row.StoragePath);
  if (!blob) return base::Fail(blob.error());
  auto body = readHeldMetadata(ctx, **blob, row.Size.value_or(-1));
  if (body && check) {
    if (auto ok = check(**body); !ok) body = base::Fail(ok.error());
  }
  if (!body) {
    (void)(*blob)->Close();
    return base::Fail(body.error());
  }
  recordMetadataRead(row);
  (void)(*blob)->Close();
  metadataResult res;
  res.body = std::move(*body);
  res.contentType = orJSON(row.ContentType.value_or(""));
  res.contentEncoding = row.ContentEncoding.value_or("");
  res.digest = row.ContentDigest.value_or("");
  return res;
}

void Proxy::recordMetadataRead(const metadataRow& row) {
  if (DB == nullptr) return;
  if (auto hit = DB->RecordMetadataHit(row.Ecosystem, row.Name); !hit) {
    if (!outage::Noted(hit.error(), outage::Cost::Degraded)) log().Warn("failed to record metadata cache hit",
               {{"ecosystem", row.Ecosystem}, {"key", row.Name}, {"error", hit.error()}});
  }
}

std::optional<Proxy::metadataRow> Proxy::currentMetadataEntry(std::string_view ecosystem, std::string_view key,
                                                              const metadataRow& row) {
  if (DB != nullptr) {
    if (auto got = DB->GetMetadataCache(ecosystem, key); got && *got) return std::move(**got);
  }
  return row;
}

std::pair<metadataValidators, bool> Proxy::cachedMetaFor(const metadataRow& row) const {
  metadataValidators v;
  v.etag = row.ETag.value_or("");
  if (row.LastModified) v.lastModified = *row.LastModified;
  const bool stale = MetadataTTL > base::Duration::zero() && row.FetchedAt && !row.FetchedAt->IsZero() &&
                     clock() - *row.FetchedAt > MetadataTTL;
  return {std::move(v), stale};
}

std::pair<metadataValidators, bool> Proxy::lookupCachedMeta(std::string_view ecosystem, std::string_view key) {
  if (DB == nullptr) return {};
  auto got = DB->GetMetadataCache(ecosystem, key);
  if (!got || !*got) return {};
  return cachedMetaFor(**got);
}

}  // namespace tarnwick::handler
