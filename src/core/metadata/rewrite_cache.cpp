/*
 * Builds rewritten metadata records, caches them by key under a byte bound, and serves them with
 * ETag, Last-Modified and gzip negotiation. Proxy::cachedRewrite builds a key from ecosystem, base
 * URL, name and source digest, then calls rewriteCache::rewrite. That call returns a live hit,
 * waits on a rewrite of the same key already in flight, or runs the rewrite and stores the result
 * with an optional cooldown expiry. A stored entry keeps only its gzip copy when one exists. A hit
 * then carries a weak link to the cache, so content() and serveRewrittenMetadataAs can have
 * plainCopy decode once and keep the plain bytes beside it.
 */
#include "core/metadata/rewrite_cache.h"

#include <algorithm>
#include <charconv>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "base/time.h"
#include "core/metadata/cooldown_hooks.h"
#include "core/metrics/metrics.h"
#include "core/policy/package_routes.h"
#include "core/proxy.h"
#include "core/requests/request_paths.h"
#include "store/database/db.h"

namespace tarnwick::handler {
namespace {

// Writes the length as unsigned LEB128, seven bits per byte with the high bit on every byte but
// the last, then the bytes. A 300-byte item gets 0xAC 0x02 and an empty one a single 0x00, so
// concatenated items never run together.
void appendLEB128Item(std::string& out, std::string_view item) {
  uint64_t n = item.size();
  do {
    uint8_t b = n & 0x7f;
    n >>= 7;
    if (n != 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (n != 0);
  out.append(item);
}

// An empty digest means none was supplied, so the body is hashed; a supplied digest is used as
// given and never checked against the body.
std::string sourceDigestOf(std::string_view digest, std::string_view body) {
  if (!digest.empty()) return std::string(digest);
  return "sha256:" + base::SHA256Hex(body);
}

// NUL separators keep name "ab" with digest "c" apart from name "a" with digest "bc".
std::string joinKey(std::string_view ecosystem, std::string_view baseURL, std::string_view name,
                    std::string_view digest) {
  std::string key;
  key.reserve(ecosystem.size() + baseURL.size() + name.size() + digest.size() + 3);
  key.append(ecosystem).push_back('\0');
  key.append(baseURL).push_back('\0');
  key.append(name).push_back('\0');
  key.append(digest);
  return key;
}

}  // namespace

// ---- validators and keys ----

std::string metadataETag(std::string_view bytes) { return "\"" + base::SHA256Hex(bytes) + "\""; }

// Only one trailing quote is stripped before -gzip" is appended, so "abc" becomes "abc-gzip".
std::string gzipETag(std::string_view etag) {
  if (etag.ends_with('"')) etag.remove_suffix(1);
  return std::string(etag) + "-gzip\"";
}

std::string keptVersionsETag(std::string_view sourceDigest, std::string_view baseURL, std::string_view name,
                             std::vector<std::string> kept) {
  // Sorting the by-value copy makes the same set of versions give the same tag whatever order it
  // arrived in.
  std::sort(kept.begin(), kept.end());
  std::string items;
  appendLEB128Item(items, keptVersionsETagSalt());
  appendLEB128Item(items, sourceDigest);
  appendLEB128Item(items, baseURL);
  appendLEB128Item(items, name);
  for (const std::string& v : kept) appendLEB128Item(items, v);
  return "\"" + base::SHA256Hex(items) + "\"";
}

std::string variantDigest(std::string_view sourceDigest, std::string_view sourceBody,
                          const std::vector<std::string>& parts) {
  std::string items;
  // Length prefixes keep parts {"a","bc"} and {"ab","c"} from hashing alike.
  for (const std::string& p : parts) appendLEB128Item(items, p);
  return sourceDigestOf(sourceDigest, sourceBody) + "+" + base::SHA256Hex(items);
}

std::string rewriteCacheKey(std::string_view ecosystem, std::string_view baseURL, std::string_view name,
                            std::string_view sourceBody) {
  return joinKey(ecosystem, baseURL, name, sourceDigestOf("", sourceBody));
}

// Equal length counts as not smaller, so a copy is returned only when it saves at least one byte.
metadataBytes gzipIfSmaller(std::string_view bytes) {
  auto gz = gzipBytes(bytes);
  if (!gz || gz->size() >= bytes.size()) return nullptr;
  return std::make_shared<const std::string>(std::move(*gz));
}

metadataBytes rewrittenMetadata::content() const {
  // Plain bytes win; with neither copy the null plain is returned. With only gzip, the owning
  // cache, if still alive, is asked first for a kept plain copy.
  if (plain || !gzipped) return plain;
  if (auto kept = cache.lock()) {
    if (auto p = kept->plainCopy(cacheKey, gzipped)) return p;
  }
  auto out = gunzipBytes(*gzipped, std::numeric_limits<int64_t>::max(), static_cast<size_t>(size));
  // A failed decode yields an empty string rather than null.
  if (!out) return std::make_shared<const std::string>();
  return std::make_shared<const std::string>(std::move(*out));
}

base::Result<rewrittenMetadata> rewriteWithETag(std::string_view source, const rewriteCache::bytesFunc& fn) {
  auto out = fn(source);
  if (!out) return base::Fail(out.error());
  rewrittenMetadata m;
  m.validators.etag = metadataETag(*out);
  m.size = static_cast<int64_t>(out->size());
  m.plain = std::make_shared<const std::string>(std::move(*out));
  return m;
}

base::Status rewriteStream::Write(std::string_view piece) {
  // The hash and size cover the uncompressed bytes, so the ETag and size describe the plain
  // document even though only the gzip copy is kept.
  hash_.Update(piece);
  size_ += static_cast<int64_t>(piece.size());
  return gz_.Write(piece);
}

base::Status rewriteStream::Take(std::string& piece) {
  // Hashed and counted before gz_.Take, which may leave piece empty.
  hash_.Update(piece);
  size_ += static_cast<int64_t>(piece.size());
  return gz_.Take(piece);
}

base::Result<rewrittenMetadata> rewriteStream::Finish() {
  auto gz = gz_.Finish();
  if (!gz) return base::Fail(gz.error());
  rewrittenMetadata m;
  m.validators.etag = "\"" + base::HexEncode(hash_.Sum()) + "\"";
  m.size = size_;
  m.gzipped = std::make_shared<const std::string>(std::move(*gz));
  return m;
}

// ---- the cache ----

rewriteCache::rewriteCache(int64_t maxBytes, std::function<base::Time()> now)
    : maxBytes_(maxBytes), now_(std::move(now)) {}

int64_t rewriteCache::cost(const rewriteEntry& e) {
  // Counts whichever copies are present, so a plain copy added later by plainCopy raises the
  // entry's cost.
  return static_cast<int64_t>((e.m.plain ? e.m.plain->size() : 0) + (e.m.gzipped ? e.m.gzipped->size() : 0));
}

std::optional<rewrittenMetadata> rewriteCache::lookup(const std::string& key, base::Time now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  auto el = it->second;
  // Entries expire lazily: here, or when evicted.
  if (!el->expires.IsZero() && !(now < el->expires)) {
    size_ -= cost(*el);
    entries_.erase(it);
    order_.erase(el);
    return std::nullopt;
  }
  // splice moves the hit to the front without invalidating the iterator stored in entries_.
  order_.splice(order_.begin(), order_, el);
  rewrittenMetadata out = el->m;
  // The weak link and key are set only for gzip-only records, so a plain copy can be asked for
  // later without keeping the cache alive.
  if (!out.plain && out.gzipped) {
    out.cache = weak_from_this();
    out.cacheKey = key;
  }
  return out;
}

void rewriteCache::add(rewriteEntry e) {
  const int64_t c = cost(e);
  // The early return leaves any existing entry under the same key in place.
  if (c > maxBytes_) return;
  if (auto it = entries_.find(e.key); it != entries_.end()) {
    size_ -= cost(*it->second);
    order_.erase(it->second);
    entries_.erase(it);
  }
  order_.push_front(std::move(e));
  // The key is read back from the list node because e has been moved from.
  entries_[order_.front().key] = order_.begin();
  size_ += c;
  // Since c is at most maxBytes_, eviction from the tail stops before it reaches the new front
  // entry.
  shrink(nullptr);
}

void rewriteCache::shrink(const rewriteEntry* keep) {
  // Walks from the tail; erase returns the following node, which the next --it steps back past.
  // The loop ends when the bound holds or the head is reached.
  for (auto it = order_.end(); size_ > maxBytes_ && it != order_.begin();) {
    --it;
    if (&*it == keep) continue;
    size_ -= cost(*it);
    entries_.erase(it->key);
    it = order_.erase(it);
  }
}

metadataBytes rewriteCache::plainCopy(const std::string& key, const metadataBytes& gz) {
  int64_t size = 0;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    // Comparing the gzip pointer catches an entry replaced under the same key since the caller's
    // lookup.
    if (it == entries_.end() || it->second->m.gzipped != gz || !gz) return nullptr;
    rewriteEntry& e = *it->second;
    if (e.m.plain) return e.m.plain;
    // One request decodes; the others meanwhile decode as they send rather
    // than each holding a whole copy.
    if (e.decoding || cost(e) + e.m.size > maxBytes_) return nullptr;
    // The flag is set under the lock, and the decode below runs without it, so other keys are not
    // blocked.
    e.decoding = true;
    size = e.m.size;
  }
  // Decoded whole and checked (length and CRC) before it is kept: a copy
  // that fails is never served from memory, and the caller's decoding as it
  // sends resets the reply.
  metadataBytes plain;
  // Output is capped at the recorded size and must match it exactly, so a short result is rejected
  // as well.
  if (auto out = gunzipBytes(*gz, size, static_cast<size_t>(size));
      out && static_cast<int64_t>(out->size()) == size) {
    plain = std::make_shared<const std::string>(std::move(*out));
  }
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  // If the entry went or was replaced while decoding, this caller still gets its decoded bytes,
  // but nothing is kept.
  if (it == entries_.end() || it->second->m.gzipped != gz) return plain;
  rewriteEntry& e = *it->second;
  // Cleared even when decoding failed, so a later request can try again.
  e.decoding = false;
  if (!plain) return nullptr;
  e.m.plain = plain;
  size_ += size;
  // The entry now costs both copies; shrink may evict others to fit but never this one.
  shrink(&e);
  return plain;
}

std::optional<rewrittenMetadata> rewriteCache::get(const std::string& key) {
  std::lock_guard lk(mu_);
  // Only a lookup: a miss neither starts nor joins a rewrite.
  return lookup(key, clock());
}

base::Result<rewrittenMetadata> rewriteCache::rewrite(const base::Context& ctx, const std::string& key,
                                                      std::string_view source, const expiryFunc& expiry,
                                                      const makeFunc& fn) {
  std::shared_ptr<inflightRewrite> flight;
  {
    std::unique_lock lk(mu_);
    if (auto hit = lookup(key, clock())) return std::move(*hit);
    // Joiners wait without the lock. A cancelled context returns its own error. A leader that
    // threw leaves err at its default, errSharedRewriteIncomplete.
    if (auto it = inFlight_.find(key); it != inFlight_.end()) {
      flight = it->second;
      lk.unlock();
      if (!flight->done.Wait(ctx)) return base::Fail(ctx.Err());
      if (flight->err) return base::Fail(flight->err);
      return flight->m;
    }
    // The flight is registered under the same lock as the lookup, so each key has at most one
    // rewrite running.
    flight = std::make_shared<inflightRewrite>();
    inFlight_.emplace(key, flight);
  }
  // Taken before the rewrite runs, so the cooldown expiry counts from when the rewrite started.
  const base::Time start = clock();

  // Completion runs on every way out, an unexpected failure of the rewrite
  // included, so joiners are always woken and the key never stays taken.
  auto complete = [&] {
    {
      std::lock_guard lk(mu_);
      inFlight_.erase(key);
      if (!flight->err) {
        rewriteEntry e{key, flight->m, {}};
        // The cached entry drops the plain copy when a gzip copy exists, while the leader still
        // returns both.
        if (e.m.gzipped) e.m.plain.reset();
        if (expiry) e.expires = expiry(start);
        add(std::move(e));
      }
    }
    // Set after the lock is released and the result stored, so joiners woken here see the finished
    // flight.
    flight->done.Set();
  };
  try {
    auto m = fn(source);
    if (m) {
      // Only plain-only results get a gzip copy here; a streamed record already has one.
      if (!m->gzipped && m->plain) m->gzipped = gzipIfSmaller(*m->plain);
      flight->m = std::move(*m);
      // Cleared explicitly because the default error marks an incomplete rewrite.
      flight->err = {};
    } else {
      flight->err = m.error();
    }
  } catch (...) {
    // err is still the default here, so nothing is cached and joiners get
    // errSharedRewriteIncomplete before the exception propagates.
    complete();
    throw;
  }
  complete();
  if (flight->err) return base::Fail(flight->err);
  return flight->m;
}

// ---- the Proxy's entries ----

void Proxy::SetMetadataRewriteCacheSize(int64_t size) {
  // A zero or negative size disables caching.
  if (size <= 0) {
    rewrites.reset();
    return;
  }
  // Each call makes a fresh cache, so entries held by the previous one are dropped with it.
  rewrites = std::make_shared<rewriteCache>(size, [this] { return clock(); });
}

base::Result<rewrittenMetadata> Proxy::cachedRewrite(const base::Context& ctx, std::string_view ecosystem,
                                                     std::string_view baseURL, std::string_view name,
                                                     std::string_view source, std::string_view digest,
                                                     const rewriteFunc& rewrite) {
  const bool cooldownOn = Cooldown && Cooldown->Enabled();
  // The request was let in with its source; what the rewrite writes is
  // counted while it is made, as large as the source at most (a document
  // made in pieces keeps only its compressed copy).
  auto make = [this, &rewrite](std::string_view src) -> base::Result<rewrittenMetadata> {
    // Charged for the source's size while the rewrite runs.
    membudget::Hold writing = Memory->Charge(static_cast<int64_t>(src.size()));
    auto out = rewrite(src);
    if (!out) return base::Fail(out.error());
    // A streamed record is returned as made, with the ETag and gzip copy from rewriteStream.
    if (out->streamed) return std::move(*out->streamed);
    rewrittenMetadata m;
    m.validators.etag = metadataETag(out->body);
    m.size = static_cast<int64_t>(out->body.size());
    m.plain = std::make_shared<const std::string>(std::move(out->body));
    return m;
  };

  if (rewrites) {
    // A known digest names the source without hashing it; otherwise the whole source is hashed.
    const std::string key =
        digest.empty() ? rewriteCacheKey(ecosystem, baseURL, name, source) : joinKey(ecosystem, baseURL, name, digest);
    cooldownRecorder* watch = cooldownOn ? watchCooldown() : nullptr;
    struct unwatch {
      Proxy& p;
      cooldownRecorder* rec;
      ~unwatch() {
        if (rec != nullptr) p.unwatchCooldown(rec);
      }
    } guard{*this, watch};
    rewriteCache::expiryFunc expiry;
    // An expiry is set only while the cooldown is watched, so other entries never expire by time.
    if (watch != nullptr) expiry = [this, watch](base::Time start) { return cooldownExpiry(watch, start); };
    auto m = rewrites->rewrite(ctx, key, source, expiry, make);
    if (!m) return m;
    // Last-Modified is derived from the ETag on every return; the stored entry never holds it.
    m->validators.lastModified = metadataDate(ecosystem, baseURL, name, m->validators.etag);
    return m;
  }

  // With cooldown on and no cache, the ETag covers the kept versions rather than the bytes, no
  // gzip copy is made, and no Last-Modified is sent.
  if (cooldownOn && !digest.empty()) {
    membudget::Hold writing = Memory->Charge(static_cast<int64_t>(source.size()));
    auto out = rewrite(source);
    if (!out) return base::Fail(out.error());
    rewrittenMetadata m;
    if (out->streamed) {
      m = std::move(*out->streamed);
    } else {
      m.size = static_cast<int64_t>(out->body.size());
      m.plain = std::make_shared<const std::string>(std::move(out->body));
    }
    m.validators.etag = keptVersionsETag(digest, baseURL, name, std::move(out->kept));
    return m;
  }

  auto m = make(source);
  // With cooldown on and no digest, the reply carries the byte ETag but no Last-Modified.
  if (m && !cooldownOn) m->validators.lastModified = metadataDate(ecosystem, baseURL, name, m->validators.etag);
  return m;
}

rewrittenMetadata Proxy::uncachedRewrite(std::string_view ecosystem, std::string_view baseURL, std::string_view name,
                                         std::string body) {
  rewrittenMetadata m;
  m.validators.etag = metadataETag(body);
  m.size = static_cast<int64_t>(body.size());
  m.plain = std::make_shared<const std::string>(std::move(body));
  if (!Cooldown || !Cooldown->Enabled()) {
    m.validators.lastModified = metadataDate(ecosystem, baseURL, name, m.validators.etag);
  }
  return m;
}

Proxy::storedVariant Proxy::storedRewriteVariant(std::string_view ecosystem, std::string_view cacheKey,
                                                 std::string_view baseURL, std::string_view name,
                                                 const variantPartsFunc& parts) {
  storedVariant out;
  // A default storedVariant has hit false, meaning the caller must rewrite for itself.
  if (!rewrites || !CacheMetadata || DB == nullptr || MetadataTTL <= base::Duration::zero()) return out;
  // The row kept in memory will do: it only names the rewrite to look for,
  // and what it names was a true rewrite of that document.
  auto got = DB->GetRecentMetadataCache(ecosystem, cacheKey);
  if (!got || !*got) return out;
  const metadataRow& row = **got;
  // Only a fresh, identity-encoded copy qualifies: its digest then names
  // exactly the bytes the cached rewrite was made from.
  if (!row.ContentDigest || row.ContentDigest->empty()) return {};
  if (row.ContentEncoding && !row.ContentEncoding->empty()) return {};
  // The copy's age must be strictly below MetadataTTL; a zero or absent fetch time also
  // disqualifies it.
  if (!row.FetchedAt || row.FetchedAt->IsZero() || !(clock() - *row.FetchedAt < MetadataTTL)) return {};

  std::string contentType = row.ContentType && !row.ContentType->empty() ? *row.ContentType : "application/json";
  // With parts, the digest is the row's digest plus a hash of the parts chosen for the content
  // type; the empty body is never hashed because the digest is non-empty.
  std::string digest = parts ? variantDigest(*row.ContentDigest, "", parts(contentType)) : *row.ContentDigest;
  auto hit = rewrites->get(joinKey(ecosystem, baseURL, name, digest));
  if (!hit) return out;
  hit->validators.lastModified = metadataDate(ecosystem, baseURL, name, hit->validators.etag);
  metrics::RecordMetadataCacheHit(ecosystem, hit->size);
  recordMetadataRead(row);
  out.contentType = std::move(contentType);
  out.hit = true;
  out.m = std::move(*hit);
  return out;
}

// ---- replies ----

void ensureVary(net::Header& h, std::string_view token) {
  // Matches the token case-insensitively within comma lists across every Vary line: "Origin,
  // accept-encoding" already covers Accept-Encoding.
  for (std::string_view line : h.Values("Vary")) {
    while (true) {
      size_t comma = line.find(',');
      if (base::EqualFoldASCII(base::TrimSpace(line.substr(0, comma)), token)) return;
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
  }
  h.Add("Vary", token);
}

// The first q parameter decides, and no q means accepted. "q=0.5" and "q=+1" pass, while "q=0",
// "q=" and "q=abc" fail because the whole value must parse as a number above zero.
bool codingQualityPositive(std::string_view params) {
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view p = params.substr(0, semi);
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    size_t eq = p.find('=');
    if (base::TrimSpace(p.substr(0, eq)) != "q") continue;
    std::string_view v = eq == std::string_view::npos ? std::string_view() : base::TrimSpace(p.substr(eq + 1));
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    double q = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), q);
    return ec == std::errc() && end == v.data() + v.size() && !v.empty() && q > 0;
  }
  return true;
}

// The first gzip or x-gzip element decides at once; otherwise the last "*" decides. "gzip;q=0, *"
// is false, "br, *" is true, and no header at all is false.
bool acceptsGzip(const net::Request& r) {
  bool fallback = false;
  for (std::string_view line : r.Header.Values("Accept-Encoding")) {
    while (true) {
      size_t comma = line.find(',');
      std::string_view el = line.substr(0, comma);
      size_t semi = el.find(';');
      std::string coding = base::ToLowerASCII(base::TrimSpace(el.substr(0, semi)));
      std::string_view params = semi == std::string_view::npos ? std::string_view() : el.substr(semi + 1);
      if (coding == "gzip" || coding == "x-gzip") return codingQualityPositive(params);
      if (coding == "*") fallback = codingQualityPositive(params);
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
  }
  return fallback;
}

bool notModified(const net::Request& r, std::string_view etag, base::Time lastModified) {
  // If-None-Match, when present, decides alone and If-Modified-Since is ignored.
  if (auto inm = r.Header.Get("If-None-Match"); !inm.empty()) return ifNoneMatchHits(inm, etag);
  if (lastModified.IsZero()) return false;
  auto ims = r.Header.Get("If-Modified-Since");
  if (ims.empty()) return false;
  auto since = base::ParseHTTPDate(ims);
  if (!since) return false;
  constexpr int64_t kSecond = 1'000'000'000;
  int64_t ns = lastModified.UnixNano();
  // Floors to the whole second, negatives included: 12.7 s becomes 12 s and -1.5 s becomes -2 s,
  // since HTTP dates carry no fractions.
  base::Time whole(base::Duration(ns - ((ns % kSecond) + kSecond) % kSecond));
  return !(whole > *since);
}

void serveRewrittenMetadataAs(net::ResponseWriter& w, const net::Request& r, std::string_view contentType,
                              const rewrittenMetadata& m) {
  const bool gzip = m.gzipped && acceptsGzip(r);
  // Each encoding gets its own ETag, so a cached gzip reply never validates a plain one.
  const std::string etag = gzip ? gzipETag(m.validators.etag) : m.validators.etag;
  ensureVary(w.Header(), "Accept-Encoding");
  w.Header().Set("ETag", etag);
  if (!m.validators.lastModified.IsZero()) {
    w.Header().Set("Last-Modified", base::FormatHTTPDate(m.validators.lastModified));
  }
  // Checked after ETag and Last-Modified are set, so a 304 still carries them.
  if (notModified(r, etag, m.validators.lastModified)) {
    w.WriteHeader(304);
    return;
  }
  w.Header().Set("Content-Type", contentType);
  if (gzip) w.Header().Set("Content-Encoding", "gzip");
  metadataBytes body = gzip ? m.gzipped : m.plain;
  // HEAD skips decoding because no body is written.
  if (!body && m.gzipped && r.Method != "HEAD") {
    if (auto cache = m.cache.lock()) body = cache->plainCopy(m.cacheKey, m.gzipped);
  }
  // Also covers a record with neither copy, which is sent as an empty 200.
  if (body || !m.gzipped) {
    w.WriteHeader(200);
    if (body) (void)w.Write(*body);
    return;
  }
  // Only the gzip copy is kept and the client takes no gzip: decode it as it
  // is sent, never whole (a large packument would cost its full size per
  // concurrent request). A copy that does not decode to its recorded length
  // ends the reply by resetting it, so no client takes it for complete.
  w.Header().Set("Content-Length", std::to_string(m.size));
  w.WriteHeader(200);
  if (r.Method == "HEAD") return;
  int64_t sent = 0;
  auto st = gunzipEach(*m.gzipped, [&](std::string_view chunk) -> base::Status {
    sent += static_cast<int64_t>(chunk.size());
    // Output beyond the recorded length fails the decode, so Content-Length is never overrun.
    if (sent > m.size) return base::Fail(net::ErrContentLength);
    auto wr = w.Write(chunk);
    if (wr.err) return base::Fail(wr.err);
    return base::Ok();
  });
  // A failed decode or write, or a short output, aborts the reply instead of ending it normally.
  if (!st || sent != m.size) w.Abort();
}

}  // namespace tarnwick::handler
