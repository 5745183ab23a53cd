// The core's one door to an upstream artifact URL: pre-signed downloads
// fetched by their signed URL but known everywhere else by the URL without
// its secret, the exact length such downloads announce, the upstream
// Last-Modified for handlers that ask, and the stream-only road that sends
// upstream bytes to the client without storing them.
#include <fmt/format.h>

#include "base/text.h"
#include "base/time.h"
#include "base/url.h"
#include "core/artifacts/artifact_url.h"
#include "core/fetch/fetcher.h"
#include "core/integrity/integrity_checks.h"
#include "core/metrics/metrics.h"
#include "core/policy/package_routes.h"
#include "core/proxy.h"
#include "identity/purl/ecosystem.h"

namespace tarnwick::handler {
namespace {

// A signed download's body held to the length it announced: one byte of
// look-ahead notices a body that runs long, the end of stream one that runs
// short. Owns and closes the body.
class exactSizeBody final : public base::ReadCloser {
 public:
  exactSizeBody(base::ReadCloserPtr body, int64_t left) : body_(std::move(body)), left_(left) {}
  base::IOResult Read(std::span<char> buf) override {
    if (static_cast<int64_t>(buf.size()) > left_ + 1) buf = buf.first(static_cast<size_t>(left_ + 1));
    base::IOResult r = body_->Read(buf);
    left_ -= static_cast<int64_t>(r.n);
    if (left_ < 0) return {r.n, base::Errorf("{}: upstream sent more bytes", errDownloadSize)};
    if (base::Is(r.err, base::ErrEOF) && left_ > 0) {
      return {r.n, base::Errorf("{}: upstream sent {} bytes too few", errDownloadSize, left_)};
    }
    return r;
  }
  base::Status Close() override { return body_->Close(); }

 private:
  base::ReadCloserPtr body_;
  int64_t left_;
};

// Reports the first failed read of a streamed body, with the bytes that
// came before it. Owns and closes the body.
class streamErrorLogger final : public base::ReadCloser {
 public:
  using onErrorFunc = std::function<void(int64_t read, const base::Error& err)>;
  streamErrorLogger(base::ReadCloserPtr body, onErrorFunc onError)
      : body_(std::move(body)), onError_(std::move(onError)) {}
  base::IOResult Read(std::span<char> buf) override {
    base::IOResult r = body_->Read(buf);
    read_ += static_cast<int64_t>(r.n);
    if (r.err && !base::Is(r.err, base::ErrEOF) && !logged_) {
      logged_ = true;
      onError_(read_, r.err);
    }
    return r;
  }
  base::Status Close() override { return body_->Close(); }

 private:
  base::ReadCloserPtr body_;
  onErrorFunc onError_;
  int64_t read_ = 0;
  bool logged_ = false;
};

// The fetch error of a signed download, with the signed URL in its text
// replaced by the recorded one; the cause stays reachable.
base::Error redactedFetchError(const base::Error& err, const signedDownload& d) {
  std::string text = err.Message();
  if (!d.signed_.empty()) {
    for (size_t at = text.find(d.signed_); at != std::string::npos; at = text.find(d.signed_, at + d.recorded.size())) {
      text.replace(at, d.signed_.size(), d.recorded);
    }
  }
  return base::WrapMany(std::move(text), {err});
}

}  // namespace

std::pair<base::Context, std::string> withSignedDownload(const base::Context& ctx, std::string_view signedURL,
                                                         int64_t size) {
  auto u = base::ParseURL(signedURL);
  if (!u) return {ctx, std::string(signedURL)};
  u->User.reset();
  u->RawQuery.clear();
  u->ForceQuery = false;
  u->Fragment.clear();
  u->RawFragment.clear();
  std::string recorded = u->String();
  return {base::WithValue(ctx, signedDownloadKey, signedDownload{std::string(signedURL), recorded, size}), recorded};
}

base::Result<fetch::Artifact> Proxy::fetchUpstream(const base::Context& ctx, std::string_view url,
                                                   const net::Header* headers) {
  const signedDownload* d = ctx.Value(signedDownloadKey);
  if (d == nullptr || d->recorded != url) return fetchUpstreamURL(ctx, url, headers);
  auto fetched = fetchUpstreamURL(ctx, d->signed_, headers);
  if (!fetched) return base::Fail(redactedFetchError(fetched.error(), *d));
  if (d->size >= 0) {
    if (fetched->Size >= 0 && fetched->Size != d->size) {
      (void)fetched->Body->Close();
      return base::Failf("{}: upstream announced {} bytes, want {}", errDownloadSize, fetched->Size, d->size);
    }
    fetched->Body = std::make_unique<exactSizeBody>(std::move(fetched->Body), d->size);
  }
  return fetched;
}

base::Result<fetch::Artifact> Proxy::fetchUpstreamURL(const base::Context& ctx, std::string_view url,
                                                      const net::Header* headers) {
  static const net::Header none;
  const net::Header& extra = headers ? *headers : none;
  const lastModifiedFunc* onLastModified = ctx.Value(upstreamLastModifiedKey);
  auto* observed = dynamic_cast<fetch::ObservedFetcher*>(Fetcher.get());
  if (onLastModified == nullptr || !*onLastModified || observed == nullptr) {
    return Fetcher->FetchWithHeaders(ctx, url, extra);
  }
  auto res = observed->FetchObservedWithHeaders(ctx, url, extra);
  if (!res) return base::Fail(res.error());
  if (res->Observation) {
    if (auto t = base::ParseHTTPDate(res->Observation->Headers.Get("Last-Modified"))) (*onLastModified)(*t);
  }
  return fetch::Artifact{std::move(res->Body), res->Size, std::move(res->ContentType), std::move(res->ETag)};
}

base::Status Proxy::upstreamHeld(std::string_view url) {
  if (!RateLimits) return base::Ok();
  return RateLimits->Held(url);
}

base::Result<CacheResult> Proxy::streamFromUpstream(const base::Context& ctx, std::string_view ecosystem,
                                                    std::string_view name, std::string_view version,
                                                    std::string_view filename, std::string_view versionPURL,
                                                    std::string_view upstreamURL, std::string_view sha256,
                                                    std::string_view integrity, const upstreamFetchFunc& fetch) {
  if (auto held = upstreamHeld(upstreamURL); !held) return base::Fail(held.error());
  log().Info("streaming from upstream",
             {{"ecosystem", ecosystem}, {"name", name}, {"version", version}, {"url", upstreamURL}});
  base::MonoTime start = base::MonoNow();
  auto fetched = fetch(ctx);
  metrics::RecordUpstreamFetch(ecosystem, base::MonoNow() - start);
  if (!fetched) {
    metrics::RecordUpstreamError(ecosystem, "fetch_failed", versionPURL, filename, upstreamURL, "", fetched.error());
    if (base::Is(fetched.error(), fetch::ErrArtifactNotFound)) return base::Fail(errUpstreamNotFound);
    return base::Fail(fetched.error(), "fetching from upstream");
  }

  std::string eco(ecosystem), purl(versionPURL), file(filename), url(upstreamURL);
  CacheResult res;
  res.Reader = std::make_unique<streamErrorLogger>(
      std::move(fetched->Body), [this, eco, purl, file, url](int64_t read, const base::Error& err) {
        log().Warn("streaming artifact from upstream failed",
                   {{"purl", purl}, {"filename", file}, {"url", url}, {"bytes", read}, {"error", err}});
        metrics::RecordUpstreamError(eco, "stream_failed", purl, file, url, "", err);
      });
  res.Artifact = artifacts::Artifact{purl, "", fetched->Size, file, fetched->ContentType};

  if (!sha256.empty() || !integrity.empty()) {
    std::string hex = base::ToLowerASCII(sha256);
    auto checks = newIntegrityChecks(hex, integrity);
    if (!checks) {
      (void)res.Reader->Close();
      return base::Fail(checks.error(), "parsing upstream digest");
    }
    auto onMismatch = [this, eco = purl::NormalizeEcosystem(ecosystem), purl, file, url](std::string_view reason) {
      log().Error("streamed artifact failed integrity check",
                  {{"purl", purl}, {"filename", file}, {"url", url}, {"reason", reason}});
      metrics::RecordIntegrityFailure(eco, purl, file, url, "", base::Error::New(std::string(reason)));
    };
    // On failure the body goes down with the verifying reader that took it.
    auto verified = checks->newVerifyingReader(std::move(res.Reader), std::move(onMismatch), true);
    if (!verified) return base::Fail(verified.error());
    res.Reader = std::move(*verified);
    if (!hex.empty()) res.Artifact.Digest = "sha256:" + hex;
    // Checked bytes go out without a length or ranges, so a mismatch can
    // still fail the reply before its end.
    res.Artifact.Size = -1;
  }
  return res;
}

}  // namespace tarnwick::handler
