// Streaming a miss to the request that caused it while the bytes are stored.
// Three tasks take part: the request's own (reads the feed), the fetching
// task (the shared fetch and the copy loop, then waits for storage) and the
// storing task (reads the pipe into storage). The pipe holds nothing, so the
// copy waits for storage at every chunk but never for the client: a slow
// client costs memory up to the feed's limit and then nothing.
#include "core/artifacts/stream_miss.h"

#include <fmt/format.h>

#include "base/task.h"
#include "base/text.h"
#include "core/integrity/integrity_checks.h"
#include "core/metrics/metrics.h"
#include "core/scanner/group.h"
#include "store/storage/storage.h"

namespace tarnwick::handler {
namespace {

class feedReader final : public base::ReadCloser {
 public:
  explicit feedReader(std::shared_ptr<missFeed> f) : f_(std::move(f)) {}
  ~feedReader() override { (void)f_->Close(); }
  base::IOResult Read(std::span<char> buf) override { return f_->Read(buf); }
  base::Status Close() override { return f_->Close(); }

 private:
  std::shared_ptr<missFeed> f_;
};

}  // namespace

// ---- the feed ----

missFeed::~missFeed() {
  if (stored_) (void)stored_->Close();
}

bool missFeed::push(std::string_view chunk) {
  std::lock_guard lk(mu_);
  if (closed_ || behind_) return false;
  const auto n = static_cast<int64_t>(chunk.size());
  if (held_ + n > limit_) {
    // From here on the client is served the rest from storage.
    behind_ = true;
    cond_.notify_all();
    return false;
  }
  chunks_.emplace_back(chunk);
  held_ += n;
  fed_ += n;
  cond_.notify_all();
  return true;
}

void missFeed::end(const base::Error& err) {
  std::lock_guard lk(mu_);
  ended_ = true;
  endErr_ = err;
  cond_.notify_all();
}

bool missFeed::lagging() {
  std::lock_guard lk(mu_);
  return behind_ && !closed_;
}

bool missFeed::fedFully() {
  std::lock_guard lk(mu_);
  return !behind_ && !early_;
}

void missFeed::resolve(base::ReadCloserPtr reader, const base::Error& err) {
  std::unique_lock lk(mu_);
  if (closed_) {
    lk.unlock();
    if (reader) (void)reader->Close();
    return;
  }
  stored_ = std::move(reader);
  storedErr_ = err;
  resolved_ = true;
  cond_.notify_all();
}

void missFeed::holdUntilClose(const std::shared_ptr<unrecordedObject>& obj) {
  std::lock_guard lk(mu_);
  if (closed_ || !stored_) return;
  obj->refs.fetch_add(1, std::memory_order_acq_rel);
  release_ = [obj] { obj->release(); };
}

base::IOResult missFeed::Read(std::span<char> buf) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return {0, base::ErrClosedPipe};
    if (!chunks_.empty()) {
      std::string& front = chunks_.front();
      size_t n = std::min(buf.size(), front.size() - frontOff_);
      front.copy(buf.data(), n, frontOff_);
      frontOff_ += n;
      held_ -= static_cast<int64_t>(n);
      if (frontOff_ == front.size()) {
        chunks_.pop_front();
        frontOff_ = 0;
      }
      return {n, {}};
    }
    if (behind_ && resolved_) {
      base::ReadCloser* stored = stored_.get();
      base::Error err = storedErr_;
      const bool positioned = skipped_;
      const int64_t offset = fed_;
      skipped_ = true;
      lk.unlock();
      // Only this client reads the stored blob, and only it closes the feed.
      if (err) return {0, err};
      if (!positioned) {
        if (auto st = skipTo(*stored, offset); !st) return {0, st.error()};
      }
      return stored->Read(buf);
    }
    if (ended_ && !behind_) return {0, endErr_ ? endErr_ : base::ErrEOF};
    cond_.wait(lk);
  }
}

base::Status missFeed::Close() {
  std::unique_lock lk(mu_);
  if (closed_) return base::Ok();
  closed_ = true;
  early_ = !ended_ || !chunks_.empty();
  chunks_.clear();
  frontOff_ = 0;
  held_ = 0;
  if (stored_) (void)stored_->Close();
  stored_.reset();
  std::function<void()> release = std::move(release_);
  release_ = nullptr;
  cond_.notify_all();
  lk.unlock();
  if (release) release();
  return base::Ok();
}

base::ReadCloserPtr newFeedReader(std::shared_ptr<missFeed> feed) {
  return std::make_unique<feedReader>(std::move(feed));
}

// ---- the hand-off ----

bool missHandoff::offer(CacheResult& res) {
  std::lock_guard lk(mu);
  if (abandoned) return false;
  stream = std::move(res);
  taken = true;
  cv.notify_all();
  return true;
}

bool missHandoff::handedOver() {
  std::lock_guard lk(mu);
  return taken;
}

std::shared_ptr<missHandoff> handoffFrom(const base::Context& ctx) {
  const std::shared_ptr<missHandoff>* h = ctx.Value(missHandoffKey);
  return h ? *h : nullptr;
}

// ---- copying ----

base::Status copyToBoth(base::Reader& upstream, base::Writer& storage, missFeed& feed) {
  base::BufferPool::Lease lease = base::CopyBuffers().Get();
  std::span<char> buf = lease.span();
  bool storing = true;
  for (;;) {
    base::IOResult rd = upstream.Read(buf);
    if (rd.n > 0) {
      std::string_view bytes(buf.data(), rd.n);
      if (storing && !base::WriteAll(storage, bytes)) storing = false;
      if (!feed.push(bytes) && !storing) return base::Fail(errNobodyReading);
    }
    if (rd.err) {
      if (base::Is(rd.err, base::ErrEOF)) return base::Ok();
      return base::Fail(rd.err);
    }
  }
}

base::Status skipTo(base::Reader& r, int64_t offset) {
  if (auto* s = dynamic_cast<base::Seeker*>(&r)) {
    if (auto pos = s->Seek(offset, base::Whence::Start); !pos) return base::Fail(pos.error());
    return base::Ok();
  }
  base::BufferPool::Lease lease = base::CopyBuffers().Get();
  std::span<char> buf = lease.span();
  int64_t left = offset;
  while (left > 0) {
    std::span<char> chunk = buf.first(static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size()))));
    base::IOResult rd = r.Read(chunk);
    left -= static_cast<int64_t>(rd.n);
    if (left > 0 && rd.err) {
      base::Error cause = base::Is(rd.err, base::ErrEOF) ? base::ErrUnexpectedEOF : rd.err;
      return base::Failf("skipping to byte {} of the stored artifact: {}", offset, cause);
    }
  }
  return base::Ok();
}

// ---- the Proxy's side ----

Proxy::~Proxy() {
  StopBackgroundFetches();
  missTasks.Wait();
}

bool Proxy::scanBlocksStreaming(std::string_view ecosystem) const {
  // A scanner that may refuse this ecosystem's artifacts holds the bytes
  // back until it has judged them: streaming first could hand a client an
  // artifact the scan then rejects. Monitor-only scanners hold nothing.
  return Scanners && Scanners->Blocks(ecosystem);
}

base::Result<std::optional<CacheResult>> Proxy::runSharedFetchStreaming(const base::Context& ctx,
                                                                        const std::string& key,
                                                                        const std::shared_ptr<inflightFetch>& entry,
                                                                        const recheckFunc& recheck,
                                                                        const fetchFunc& fetch) {
  auto h = std::make_shared<missHandoff>();
  base::Context fetchCtx = base::WithValue(ctx, missHandoffKey, h);
  missTasks.Add();
  auto started = base::RunDetached([this, h, fetchCtx, key, entry, recheck, fetch] {
    auto res = runSharedFetch(fetchCtx, key, entry, recheck, fetch);
    std::unique_lock lk(h->mu);
    if (h->taken || h->abandoned) {
      lk.unlock();
      if (res && *res && (*res)->Reader) (void)(*res)->Reader->Close();
    } else {
      h->outcome = std::move(res);
      h->cv.notify_all();
    }
    lk = {};
    missTasks.Done();
  });
  if (!started) {
    missTasks.Done();
    return runSharedFetch(ctx, key, entry, recheck, fetch);
  }

  // Registered before the lock is taken: a context already done runs the
  // callback at once, and the callback takes the lock itself.
  auto reg = ctx.OnCancel([h] {
    std::lock_guard g(h->mu);
    h->cv.notify_all();
  });
  std::unique_lock lk(h->mu);
  h->cv.wait(lk, [&] { return h->taken || h->outcome.has_value() || ctx.IsDone(); });
  // A stream offered at the moment the request ends is still taken: the
  // request closes it, so it is never left unread and unclosed.
  if (h->taken) return std::optional<CacheResult>(std::move(h->stream));
  if (h->outcome) {
    auto out = std::move(*h->outcome);
    h->outcome.reset();
    return out;
  }
  h->abandoned = true;
  return base::Fail(ctx.Err());
}

fetchAnswer Proxy::storeWhileServing(const base::Context& ctx, const std::shared_ptr<missHandoff>& handoff,
                                     std::string_view ecosystem, std::string_view name, std::string_view version,
                                     storeRequest req) {
  const std::string sha = base::ToLowerASCII(req.sha256);
  const std::string purl = req.versionPURL, file = req.filename, url = req.upstreamURL;
  auto checks = newIntegrityChecks(sha, req.integrity);
  if (!checks) {
    (void)req.Body->Close();
    return {{}, checks.error()};
  }

  auto feed = std::make_shared<missFeed>();
  base::ReadCloserPtr clientStream = newFeedReader(feed);
  if (!sha.empty() || !req.integrity.empty()) {
    auto onMismatch = [this, purl, file](std::string_view reason) {
      log().Warn("artifact sent on a cache miss failed its integrity check; aborting the response",
                 {{"purl", purl}, {"filename", file}, {"reason", reason}});
    };
    auto verified = checks->newVerifyingReader(std::move(clientStream), std::move(onMismatch), true);
    if (!verified) {
      (void)req.Body->Close();
      return {{}, verified.error()};
    }
    clientStream = std::move(*verified);
  }

  CacheResult res;
  res.Reader = std::move(clientStream);
  res.Artifact = artifacts::Artifact{req.versionPURL, sha.empty() ? "" : "sha256:" + sha, -1, req.filename,
                                     req.ContentType};
  if (!handoff->offer(res)) {
    // The request left before anything was offered: store as without
    // streaming. Dropping the unoffered stream closes the feed.
    res.Reader.reset();
    return storeArtifact(ctx, ecosystem, name, version, std::move(req));
  }
  handoff->feed = feed;

  base::ReadCloserPtr upstream = std::move(req.Body);
  auto [pipeR, pipeW] = base::Pipe();
  auto storeReq = std::make_shared<storeRequest>(std::move(req));
  storeReq->Body = std::move(pipeR);
  auto stored = std::make_shared<base::Channel<fetchAnswer>>(1);
  missTasks.Add();
  // Storing ignores the client's cancellation, so a departing client never
  // interrupts it.
  auto started = base::RunDetached([this, storeCtx = ctx.Detached(), ecosystem = std::string(ecosystem),
                                    name = std::string(name), version = std::string(version), storeReq, stored] {
    // storeArtifact closes the pipe's reading end, whatever it answers:
    // further writes then fail and the copy goes on for the client alone.
    fetchAnswer a = storeArtifact(storeCtx, ecosystem, name, version, std::move(*storeReq));
    (void)stored->TrySend(std::move(a));
    missTasks.Done();
  });
  if (!started) {
    missTasks.Done();
    (void)upstream->Close();
    feed->end(started.error());
    return {{}, started.error()};
  }

  base::Status copied = copyToBoth(*upstream, *pipeW, *feed);
  base::Error copyErr = copied ? base::Error{} : copied.error();
  (void)upstream->Close();
  (void)pipeW->CloseWithError(copyErr);
  feed->end(copyErr);

  fetchAnswer out = std::move(*stored->Recv());
  if (feed->lagging()) {
    auto reader = openStoredForFeed(ctx, out.val.storagePath, out.err, out.val.artifact);
    if (reader) {
      feed->resolve(std::move(*reader), {});
    } else {
      feed->resolve(nullptr, reader.error());
    }
  }
  // Bytes that failed their checks failed the client's stream too (it
  // verifies against the same digests and holds the last bytes back): the
  // answer was aborted, and the store has reported the failure.
  if (out.err && !copyErr && feed->fedFully() && !base::Is(out.err, errDigestMismatch)) {
    uncached.failed(log(), base::MonoNow(), out.err, purl, file, url);
    metrics::RecordArtifactServedUncached(ecosystem, purl, file, url, "", out.err);
  } else if (!out.err) {
    uncached.cached(log());
  }
  return out;
}

base::Result<base::ReadCloserPtr> Proxy::openStoredForFeed(const base::Context& ctx, std::string_view path,
                                                           const base::Error& storeErr,
                                                           const artifacts::Artifact& rec) {
  if (storeErr && !base::Is(storeErr, errUnrecordedArtifact)) return base::Fail(storeErr);
  auto opened = openStoredArtifact(ctx, path, rec.PURL, rec.Digest, rec.Size, rec.Filename, rec.MediaType);
  if (!opened) return base::Fail(opened.error());
  return std::move(opened->Reader);
}

}  // namespace tarnwick::handler
