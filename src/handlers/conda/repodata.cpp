// Repodata documents under the release cooldown: streamed through the
// filter from the stored copy, the fetched bytes or, for a document over
// the metadata size limit, straight from upstream, with an ETag remembered
// per document so that clients polling an unchanged channel get 304s.
#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "core/metadata/rewrite_cache.h"
#include "core/metadata/withheld_versions.h"
#include "core/proxy.h"
#include "core/requests/request_paths.h"
#include "core/requests/upstream_held.h"
#include "handlers/conda/handler.h"
#include "handlers/conda/repodata_filter.h"
#include "identity/purl/ecosystem.h"
#include "net/client.h"

namespace tarnwick::handler {

// One filter pass: the time every decision is made at, and what it removed.
class repodataFilter {
 public:
  // Each response builds its own pass, and now is fixed once, so every record in one document is
  // judged against the same moment.
  repodataFilter(CondaHandler& h, base::Time now, std::string_view url)
      : h_(h),
        now_(now),
        withheld_(base::Hasher::New(base::HashAlgorithm::SHA256)),
        cooled_(h.proxy_->log(), "conda", {"url", std::string(url)}) {}

  // Returns true for a record that must be dropped. Records that do not decode, have no name or
  // publish time, or meet no cooldown policy are kept.
  bool inCooldown(std::string_view filename, std::string_view raw) {
    auto entry = conda::decodeRepodataEntry(raw);
    if (!entry || entry->Name.empty()) return false;
    std::optional<base::Time> published = conda::condaPublishTime(entry->Timestamp);
    if (!published) return false;
    std::shared_ptr<CooldownPolicy> policy = h_.proxy_->cooldown();
    if (!policy) return false;
    const cooldown::Decision d =
        policy->Evaluate("conda", purl::MakePURLString("conda", entry->Name, ""), *published, now_);
    if (d.Allowed) return false;
    cooled_.add("cooldown: filtering conda package",
                {{"name", entry->Name}, {"version", entry->Version}, {"filename", std::string(filename)}});
    // Each name is length-prefixed, so the digest cannot confuse splits. Withholding "ab" then "c"
    // hashes "2:ab1:c", while "a" then "bc" hashes "1:a2:bc".
    withheld_.Update(fmt::format("{}:{}", filename.size(), filename));
    // One withheld record with no release time marks the whole pass as untimed. Otherwise the
    // earliest release time among all withheld records is kept.
    if (d.AvailableAt.IsZero()) {
      untimed_ = true;
    } else if (earliest_.IsZero() || d.AvailableAt < earliest_) {
      earliest_ = d.AvailableAt;
    }
    return true;
  }

  std::string withheldHex() const { return base::HexEncode(withheld_.Sum()); }
  base::Time earliest() const { return earliest_; }
  bool untimed() const { return untimed_; }

 private:
  CondaHandler& h_;
  base::Time now_;
  base::Hasher withheld_;
  withheldVersions cooled_;
  base::Time earliest_{};
  bool untimed_ = false;
};

namespace {

// Counts what reached the response, so a failure can tell a clean 502 from
// a reply that must be cut off.
class countingWriter : public base::Writer {
 public:
  explicit countingWriter(base::Writer& w) : w_(w) {}
  // n adds whatever the inner writer reports as written, even when the write also returned an
  // error.
  base::IOResult Write(std::string_view data) override {
    base::IOResult res = w_.Write(data);
    n += static_cast<int64_t>(res.n);
    return res;
  }
  int64_t n = 0;

 private:
  base::Writer& w_;
};

}  // namespace

void CondaHandler::handleRepodataVariant(net::ResponseWriter& w, net::Request& r) {
  // Only the plain JSON form goes through the filter, so under cooldown the .bz2 form is refused.
  if (cooldownActive()) return net::Error(w, kCondaOnlyRepodata, 404);
  proxyCached(w, r);
}

void CondaHandler::handleRepodata(net::ResponseWriter& w, net::Request& r) {
  if (!cooldownActive()) return proxyCached(w, r);
  const std::string url = upstreamFor(r.Path);
  // The cached paths need metadata caching, a database and storage together; without all three,
  // the document is streamed from upstream.
  if (proxy_->CacheMetadata && proxy_->DB != nullptr && proxy_->Storage != nullptr) {
    const std::string key = cacheKey(r.Path);
    const base::Time now = proxy_->clock();
    if (std::optional<Proxy::metadataRow> row = proxy_->storedMetadataEntry("conda", key, false)) {
      // A stored copy is filtered straight from storage. The reader is closed whether the answer
      // was a 304 or a full body.
      if (auto reader = proxy_->openMetadataEntry(r.Context(), "conda", key, *row)) {
        proxy_->recordStreamedMetadataHit("conda", *row);
        const std::string digest = row->ContentDigest.value_or("");
        if (!repodataNotModified(w, r, key, digest, now)) {
          writeFilteredRepodata(w, url, key, digest, **reader, row->ContentEncoding.value_or(""), now);
        }
        (void)(*reader)->Close();
        return;
      }
    }
    metadataResult res = proxy_->lookupMetadata(r.Context(), "conda", key, url, "*/*", "gzip", nullptr);
    if (res.err) {
      // Every error except the size limit is answered here. A document that is too large leaves
      // this block and is streamed uncached at the end.
      if (!base::Is(res.err, errMetadataTooLarge)) return proxy_->writeMetadataFetchError(w, res.err);
      proxy_->log().Warn("conda repodata exceeds the metadata size limit, streaming it uncached", {{"url", url}});
    } else {
      markStale(w, res.stale);
      if (!repodataNotModified(w, r, key, res.digest, now)) {
        base::ReadCloserPtr body = base::NewSharedReader(res.body);
        writeFilteredRepodata(w, url, key, res.digest, *body, res.contentEncoding, now);
      }
      return;
    }
  }
  // Streaming gives no key or digest, so documents served this way never get a 304 or a remembered
  // ETag.
  streamRepodata(w, r, url);
}

void CondaHandler::streamRepodata(net::ResponseWriter& w, net::Request& r, const std::string& url) {
  proxy_->log().Debug("fetching repodata for cooldown filtering", {{"url", url}});
  net::ClientRequest req = net::NewClientRequest(r.Context(), "GET", url);
  req.Header.Set("Accept-Encoding", "gzip");
  net::Client fallback;
  const net::Client& client = proxy_->HTTPClient ? *proxy_->HTTPClient : fallback;
  auto resp = client.Do(req);
  if (!resp) {
    if (writeUpstreamHeld(w, resp.error())) return;
    proxy_->log().Error("upstream request failed", {{"error", resp.error()}});
    return net::Error(w, "upstream request failed", 502);
  }
  if (resp->StatusCode == 200) {
    writeFilteredRepodata(w, url, "", "", *resp->Body, resp->Header.Get("Content-Encoding"), proxy_->clock());
  } else {
    // Any status other than 200 is relayed as it is, without filtering.
    proxy_->relayResponse(w, r, *resp, url);
  }
  (void)resp->Body->Close();
}

void CondaHandler::writeFilteredRepodata(net::ResponseWriter& w, std::string_view url, std::string_view key,
                                         std::string_view digest, base::Reader& body,
                                         std::string_view contentEncoding, base::Time now) {
  auto decoded = conda::decodedRepodata(body, contentEncoding);
  if (!decoded) {
    proxy_->log().Error("failed to filter conda repodata", {{"url", url}, {"error", decoded.error()}});
    return net::Error(w, "failed to decode response", 502);
  }
  base::ReadCloserPtr limited = std::move(*decoded);

  countingWriter counted(w);
  // Output goes through the buffer into counted and then into w, so counted.n counts only the
  // bytes that actually left the buffer.
  conda::bufferedWriter buffered(counted, 65536);
  w.Header().Set("Content-Type", "application/json");
  repodataFilter pass(*this, now, url);
  base::Status st = conda::filterRepodataWith(
      *limited, buffered, [&](std::string_view filename, std::string_view raw) { return pass.inCooldown(filename, raw); });
  // The buffer is flushed only after a successful filter, so a failed pass cannot flush any more
  // bytes.
  if (st) st = buffered.Flush();
  (void)limited->Close();
  if (!st) {
    proxy_->log().Error("failed to filter conda repodata", {{"url", url}, {"error", st.error()}});
    // Once bytes reached the client only a cut connection says the
    // document is incomplete; a clean end would pass for the whole.
    if (counted.n > 0) return w.Abort();
    // repodataNotModified may already have set the document's ETag, and it must not label an error
    // reply.
    w.Header().Del("ETag");
    return net::Error(w, "failed to read response", 502);
  }
  // Without a digest there is nothing to compare later, so nothing is remembered.
  if (!digest.empty()) rememberRepodata(key, digest, pass);
}

bool CondaHandler::repodataNotModified(net::ResponseWriter& w, const net::Request& r, std::string_view key,
                                       std::string_view digest, base::Time now) {
  if (digest.empty()) return false;
  repodataState st;
  {
    std::lock_guard lk(repodataMu_);
    auto it = repodataStates_.find(std::string(key));
    if (it == repodataStates_.end()) return false;
    st = it->second;
  }
  if (st.digest != digest) return false;
  // A withheld file may have come out of its cooldown: filter again.
  if (!st.until.IsZero() && !(now < st.until)) return false;
  // The ETag is set before the If-None-Match test, so a full reply after a miss still carries the
  // current tag.
  w.Header().Set("ETag", st.etag);
  if (ifNoneMatchHits(r.Header.Get("If-None-Match"), st.etag)) {
    w.WriteHeader(304);
    return true;
  }
  return false;
}

void CondaHandler::rememberRepodata(std::string_view key, std::string_view digest, const repodataFilter& pass) {
  // Without a time for every withheld file there is no moment at which
  // the answer would have to change, so none is promised.
  if (pass.untimed()) return;
  // The tag combines the source digest, the cache key and the hash of withheld names, so the same
  // source with a different withheld set gets a different tag.
  std::string etag = keptVersionsETag(digest, "", key, {pass.withheldHex()});
  std::lock_guard lk(repodataMu_);
  // until takes the earliest release time. When nothing was withheld it stays zero, and the tag
  // then lasts until the source digest changes.
  repodataStates_[std::string(key)] = repodataState{std::string(digest), std::move(etag), pass.earliest()};
}

}  // namespace tarnwick::handler
