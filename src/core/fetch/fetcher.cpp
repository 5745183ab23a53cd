/*
 * Fetches artifacts from upstream hosts. NewFetcher sets the real wait and the default guarded
 * client, then applies each option in order. Every GET goes through retry, which calls attempt
 * again with growing, jittered pauses, but only after a rate-limit or server-error sentinel.
 * attempt sends one request, maps the status to a sentinel or an UnexpectedStatus error, applies
 * the size limit, and may wrap the body for observation. Head is a single probe that is never
 * retried.
 */
#include "core/fetch/fetcher.h"

#include <charconv>
#include <cmath>
#include <random>

#include <fmt/format.h>

#include "base/url.h"
#include "core/fetch/size_limit.h"
#include "core/fetch/transport_std.h"
#include "net/curl_transport.h"

namespace tarnwick::fetch {
namespace {

// Uniform in [0, 1) for the retry jitter; each thread keeps its own engine,
// so concurrent fetches never contend for it.
double jitterUniform() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

// Content-Length as a base-10 64-bit number; -1 when absent or malformed.
int64_t parseLength(std::string_view v) {
  // The whole value must parse as base-10. Trailing text ("12 " or "12abc") and values too large
  // for 64 bits both give -1.
  if (v.empty()) return -1;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n, 10);
  if (ec != std::errc() || p != v.data() + v.size()) return -1;
  return n;
}

// A null body is skipped and any error from Close is dropped, since these bodies are discarded on
// error paths.
void closeQuietly(base::ReadCloserPtr& body) {
  if (body) (void)body->Close();
}

}  // namespace

base::Status WaitBetweenAttempts(const base::Context& ctx, base::Duration d) {
  // WaitFor reports true when ctx ended before d passed; the failure then carries the context's
  // own error, not the last upstream one.
  if (ctx.WaitFor(d)) return base::Fail(ctx.Err());
  return base::Ok();
}

FetcherOption WithHTTPClient(net::Client client) {
  return [client = std::move(client)](Fetcher& f) { f.client = client; };
}

FetcherOption WithMaxArtifactSize(int64_t bytes) {
  return [bytes](Fetcher& f) { f.maxArtifactSize = bytes; };
}

FetcherOption WithRetryWait(RetryWait wait) {
  return [wait = std::move(wait)](Fetcher& f) { f.wait = wait; };
}

std::shared_ptr<Fetcher> NewFetcher(std::vector<FetcherOption> opts) {
  // Built with new rather than make_shared because the constructor is private and friendship
  // reaches only NewFetcher.
  std::shared_ptr<Fetcher> f(new Fetcher());
  f->wait = WaitBetweenAttempts;
  // The default client is made before the options run, so WithHTTPClient replaces it.
  f->client = NewDefaultClient(f->safeHTTPOpts);
  for (auto& opt : opts) opt(*f);
  return f;
}

Fetcher::~Fetcher() { (void)Close(); }

base::Status Fetcher::Close() { return base::Ok(); }

base::Result<Artifact> Fetcher::Fetch(const base::Context& ctx, std::string_view url) {
  return FetchWithHeaders(ctx, url, {});
}

base::Result<Artifact> Fetcher::FetchWithHeaders(const base::Context& ctx, std::string_view url,
                                                 const net::Header& extra) {
  auto r = retry(ctx, url, extra, false);
  if (!r) return base::Fail(r.error());
  // Slices away the Observation, which is empty anyway because observe is false.
  return std::move(static_cast<Artifact&>(*r));
}

base::Result<ObservedArtifact> Fetcher::FetchObserved(const base::Context& ctx, std::string_view url) {
  return FetchObservedWithHeaders(ctx, url, {});
}

base::Result<ObservedArtifact> Fetcher::FetchObservedWithHeaders(const base::Context& ctx, std::string_view url,
                                                                 const net::Header& extra) {
  return retry(ctx, url, extra, true);
}

base::Result<ObservedArtifact> Fetcher::retry(const base::Context& ctx, std::string_view url,
                                              const net::Header& extra, bool observe) {
  base::Error last;
  // With maxRetries 3 there are up to 4 attempts. Attempt i waits baseDelay << (i-1) first: 500
  // ms, 1 s, then 2 s (for i=3, 500 << 2 = 2000 ms, plus jitter below 200 ms).
  for (int i = 0; i <= maxRetries; ++i) {
    if (i > 0) {
      base::Duration d = baseDelay * (int64_t{1} << (i - 1));
      // Up to a tenth more, so callers that failed together do not all come
      // back at the same instant.
      auto j = base::Duration(static_cast<int64_t>(0.1 * jitterUniform() * static_cast<double>(d.count())));
      // When the wait fails because the context ended, that error is returned and no further
      // attempt is made.
      if (auto st = wait(ctx, d + j); !st) return base::Fail(st.error());
    }
    auto r = attempt(ctx, url, extra, observe);
    if (r) return r;
    last = r.error();
    // Only these two sentinels are retried. Transport errors, 404, unexpected statuses and size
    // refusals return at once. When every attempt fails, the loop ends and the last error is
    // returned.
    if (base::Is(last, ErrRateLimited) || base::Is(last, ErrUpstreamUnavailable)) continue;
    return base::Fail(last);
  }
  return base::Fail(last);
}

namespace {
constexpr size_t kArtifactBodyBuffer = 256 * 1024;
}  // namespace

base::Result<ObservedArtifact> Fetcher::attempt(const base::Context& ctx, std::string_view url,
                                                const net::Header& extra, bool observe) {
  // A malformed URL fails here, before any request is built or sent.
  if (auto u = base::ParseURL(url); !u) return base::Fail(u.error(), "creating request");
  // Artifacts are read to their end as fast as storage takes them: large
  // socket reads halve the cost of moving a big one.
  net::ClientRequest req = net::NewClientRequest(net::WithBulkBody(ctx, kArtifactBodyBuffer), "GET", url);
  req.Header.Set("User-Agent", userAgent);
  req.Header.Set("Accept", "*/*");
  // Set, not Add: an extra header replaces a default of its name, and of
  // several values for one name only the last is sent.
  for (const auto& [name, value] : extra.Fields()) req.Header.Set(net::CanonicalHeaderKey(name), value);

  base::MonoTime start = base::MonoNow();
  auto resp = client.Do(req);
  if (!resp) return base::Fail(resp.error(), "fetching artifact");
  // Measures only until Do returns with headers; the body is read later by the caller, outside
  // this timing.
  base::Duration elapsed = base::MonoNow() - start;

  switch (resp->StatusCode) {
    case 200:
      break;
    case 404:
      closeQuietly(resp->Body);
      return base::Fail(ErrArtifactNotFound);
    case 429:
      closeQuietly(resp->Body);
      return base::Fail(ErrRateLimited);
    default:
      if (resp->StatusCode >= 500) {
        closeQuietly(resp->Body);
        return base::Fail(ErrUpstreamUnavailable);
      }
      // For any other status, up to 1024 bytes of the body go into the error text; the read stops
      // at the first error, including EOF.
      std::string head(1024, '\0');
      size_t n = 0;
      while (n < head.size()) {
        base::IOResult r = resp->Body->Read(std::span<char>(head).subspan(n));
        n += r.n;
        if (r.err) break;
      }
      head.resize(n);
      closeQuietly(resp->Body);
      return base::Fail(base::Error::WithPayload(fmt::format("unexpected status {}: {}", resp->StatusCode, head),
                                                 UnexpectedStatus{resp->StatusCode}));
  }

  ObservedArtifact a;
  a.Size = parseLength(resp->Header.Get("Content-Length"));
  a.ContentType = std::string(resp->Header.Get("Content-Type"));
  a.ETag = std::string(resp->Header.Get("ETag"));
  a.Body = std::move(resp->Body);
  // A declared length over the limit is refused without reading. The body is still wrapped, so an
  // absent (-1) or understated length cannot carry more than the limit.
  if (maxArtifactSize > 0) {
    if (a.Size > maxArtifactSize) {
      closeQuietly(a.Body);
      return base::Failf("{}: upstream declared {} bytes, limit is {}", ErrArtifactTooLarge, a.Size,
                         maxArtifactSize);
    }
    a.Body = NewSizeLimitedBody(std::move(a.Body), maxArtifactSize);
  }
  // Wrapped after the size limit, so the observed count and digests cover only bytes that passed
  // it.
  if (observe) {
    auto obs = std::make_shared<FetchObservation>();
    obs->RequestedURL = std::string(url);
    obs->FinalURL = resp->URL;
    obs->ResponseTime = elapsed;
    obs->StatusCode = resp->StatusCode;
    obs->Headers = ObservedHeaders(resp->Header);
    obs->DeclaredSize = a.Size;
    obs->MediaType = a.ContentType;
    a.Body = NewObservedBody(std::move(a.Body), obs);
    a.Observation = std::move(obs);
  }
  return a;
}

base::Result<HeadInfo> Fetcher::Head(const base::Context& ctx, std::string_view url) {
  if (auto u = base::ParseURL(url); !u) return base::Fail(u.error(), "creating request");
  net::ClientRequest req = net::NewClientRequest(ctx, "HEAD", url);
  req.Header.Set("User-Agent", userAgent);
  auto resp = client.Do(req);
  if (!resp) return base::Fail(resp.error(), "head request");
  // The body is closed at once. Only 200 succeeds, 404 maps to the not-found sentinel, and every
  // other status carries UnexpectedStatus.
  closeQuietly(resp->Body);
  if (resp->StatusCode == 404) return base::Fail(ErrArtifactNotFound);
  if (resp->StatusCode != 200) {
    return base::Fail(base::Error::WithPayload(fmt::format("unexpected status {}", resp->StatusCode),
                                               UnexpectedStatus{resp->StatusCode}));
  }
  return HeadInfo{parseLength(resp->Header.Get("Content-Length")), std::string(resp->Header.Get("Content-Type"))};
}

}  // namespace tarnwick::fetch
