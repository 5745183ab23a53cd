/*
 * An HTTP client for registry APIs: every getter goes through open, which retries doRequest with
 * exponential, jittered backoff and an optional rate limiter, and stops early on errors endsLoop
 * deems final. doRequest sets default and extra headers and turns any status of 400 or more into
 * an HTTPError holding a bounded body, or into a RateLimitError for a 429 with a usable
 * Retry-After. Bodies are capped: readBody by MaxResponseSize, StreamJSON by MaxStreamSize through
 * limitedReader.
 */
#include "core/client/client.h"

#include <boost/json.hpp>

#include <random>

#include <fmt/format.h>

#include "base/text.h"
#include "core/client/retry_after.h"
#include "core/safehttp/safehttp.h"

namespace tarnwick::client {

namespace {

// An error body is read up to this many bytes and the rest is left unread.
constexpr int64_t kErrorBodyLimit = 10 << 20;
constexpr size_t kMaxRedirects = 10;

// One generator per thread, so no engine is shared across threads; the result lies in [0, 1).
double jitterFraction() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

base::Error tooLarge(std::string_view url, int64_t limit) {
  return base::Errorf("{}: response body for {} exceeds {} bytes", ErrResponseTooLarge, url, limit);
}

// Whether the attempt loop stops at this error instead of trying again.
bool endsLoop(const base::Error& err) {
  // A held request, an oversized body and a rate limit are final.
  if (base::Is(err, ErrHeld) || base::Is(err, ErrResponseTooLarge) || base::As<RateLimitError>(err)) return true;
  if (const HTTPError* h = err.Payload<HTTPError>()) {
    // Every 4xx status except 429 is final; 429 and 5xx are retried. Example: 403 stops the loop,
    // 503 tries again.
    return h->StatusCode == 404 || (h->StatusCode < 500 && h->StatusCode != 429);
  }
  return false;
}

// A body with a byte budget: the read that crosses it returns what fits and
// the too-large error, and every later read fails with it.
class limitedReader : public base::ReadCloser {
 public:
  limitedReader(base::ReadCloserPtr r, int64_t limit, std::string url)
      : r_(std::move(r)), remaining_(limit), limit_(limit), url_(std::move(url)) {}
  base::IOResult Read(std::span<char> out) override {
    if (err_) return {0, err_};
    // Asking for one byte past the budget lets a single read detect an overflow. Example: limit 10
    // with 10 already read leaves remaining 0, so want is 1, and any byte back means the body is
    // too large.
    size_t want = std::min<uint64_t>(out.size(), static_cast<uint64_t>(remaining_) + 1);
    base::IOResult r = r_->Read(out.first(want));
    // Bytes beyond remaining_ are dropped: only what fits is returned, together with the error.
    if (static_cast<int64_t>(r.n) > remaining_) {
      err_ = tooLarge(url_, limit_);
      size_t n = static_cast<size_t>(remaining_);
      remaining_ = 0;
      return {n, err_};
    }
    remaining_ -= static_cast<int64_t>(r.n);
    return r;
  }
  base::Status Close() override { return r_->Close(); }

 private:
  base::ReadCloserPtr r_;
  int64_t remaining_;
  int64_t limit_;
  std::string url_;
  base::Error err_;
};

}  // namespace

// One attempt loop's result: the response on success, otherwise the last error, with the headers
// of the latest response received.
struct Client::opened {
  std::optional<net::Response> resp;
  net::Header headers;
  base::Error err;
};

// ---- Client ----

Client Client::WithUserAgent(std::string ua) const {
  Client c = *this;
  c.UserAgent = std::move(ua);
  return c;
}

Client Client::WithRateLimiter(std::shared_ptr<RateLimiter> limiter) const {
  Client c = *this;
  c.Limiter = std::move(limiter);
  return c;
}

base::Status Client::backoff(const base::Context& ctx, int attempt) const {
  // The delay doubles per attempt from BaseDelay, plus up to 10% jitter. Example: BaseDelay 1s at
  // attempt 3 gives 4s plus 0 to 0.4s.
  base::Duration wait = BaseDelay * (int64_t{1} << (attempt - 1));
  wait += base::Duration(static_cast<int64_t>(static_cast<double>(wait.count()) * 0.1 * jitterFraction()));
  // A Sleep hook, when set, replaces the wait; otherwise a context that ends during the wait fails
  // it with the context's error.
  if (Sleep) return Sleep(ctx, wait);
  if (ctx.WaitFor(wait)) return base::Fail(ctx.Err());
  return base::Ok();
}

base::Result<net::Response> Client::doRequest(const base::Context& ctx, std::string_view method, std::string_view url,
                                              const net::Header* extra, net::Header& headers) const {
  net::ClientRequest req = net::NewClientRequest(ctx, method, url);
  req.Header.Set("User-Agent", UserAgent);
  req.Header.Set("Accept", "application/json");
  if (extra) {
    // Each header name is handled once, compared case-insensitively: its defaults are removed and
    // every value from extra is added, so extra can override User-Agent or Accept.
    std::vector<std::string> done;
    for (const auto& f : extra->Fields()) {
      bool seen = false;
      for (const auto& d : done) seen = seen || base::EqualFoldASCII(d, f.first);
      if (seen) continue;
      done.push_back(f.first);
      req.Header.Del(f.first);
      for (std::string_view v : extra->Values(f.first)) req.Header.Add(f.first, v);
    }
  }
  auto resp = HTTPClient.Do(req);
  if (!resp) return resp;
  // Headers are copied out before the status check, so callers see them for error responses too.
  headers = resp->Header;
  if (resp->StatusCode < 400) return resp;

  std::string body;
  char buf[32 * 1024];
  int64_t left = kErrorBodyLimit;
  while (left > 0) {
    base::IOResult r = resp->Body->Read(std::span<char>(buf, std::min<int64_t>(sizeof buf, left)));
    body.append(buf, r.n);
    left -= static_cast<int64_t>(r.n);
    if (r.err) {
      if (base::Is(r.err, base::ErrEOF)) break;
      (void)resp->Body->Close();
      return base::Fail(r.err);
    }
  }
  base::Error err = NewHTTPError(resp->StatusCode, std::string(url), std::move(body));
  // A parsable Retry-After turns the 429 into a RateLimitError in whole seconds rounded up (1.2s
  // becomes 2) that ends the loop; without one the plain HTTPError stands and is retried.
  if (resp->StatusCode == 429) {
    if (auto wait = parseRetryAfter(resp->Header.Get("Retry-After"), base::Now())) {
      err = NewRateLimitError(std::chrono::ceil<std::chrono::seconds>(*wait).count());
    }
  }
  (void)resp->Body->Close();
  return base::Fail(err);
}

Client::opened Client::open(const base::Context& ctx, std::string_view method, std::string_view url,
                            const net::Header* extra, const std::function<base::Status(net::Response&)>& consume) const {
  opened out;
  // MaxRetries counts extra attempts: 2 gives three tries, and a negative value gives one.
  for (int attempt = 0; attempt <= std::max(MaxRetries, 0); ++attempt) {
    // A call that ends while waiting reports no response headers.
    if (attempt > 0) {
      if (base::Status s = backoff(ctx, attempt); !s) {
        out.err = s.error();
        out.headers.clear();
        return out;
      }
    }
    if (Limiter) {
      if (base::Status s = Limiter->Wait(ctx); !s) {
        out.err = s.error();
        out.headers.clear();
        return out;
      }
    }
    auto resp = doRequest(ctx, method, url, extra, out.headers);
    base::Error err;
    // consume runs inside the loop, so a failed body read is retried like a failed request.
    if (resp && consume) {
      if (base::Status s = consume(*resp); !s) err = s.error();
    } else if (!resp) {
      err = resp.error();
    }
    if (!err) {
      out.resp = std::move(*resp);
      out.err = {};
      return out;
    }
    out.err = err;
    if (endsLoop(err)) return out;
  }
  return out;
}

base::Result<std::string> Client::readBody(const base::Context& ctx, std::string_view url, const net::Header* extra,
                                           net::Header* headers) const {
  const int64_t limit = MaxResponseSize > 0 ? MaxResponseSize : maxResponseSize;
  std::string body;
  opened o = open(ctx, "GET", url, extra, [&](net::Response& resp) -> base::Status {
    // Reading one byte past the limit tells a body of exactly limit bytes from a longer one.
    auto limited = base::LimitReader(std::move(resp.Body), limit + 1);
    auto all = base::ReadAll(*limited);
    (void)limited->Close();
    if (!all) return base::Fail(all.error());
    if (static_cast<int64_t>(all->size()) > limit) return base::Fail(tooLarge(url, limit));
    body = std::move(*all);
    return base::Ok();
  });
  // Headers are handed back even when the call fails; a call that ended while waiting hands back
  // none.
  if (headers) *headers = std::move(o.headers);
  if (o.err) return base::Fail(o.err);
  return body;
}

base::Result<std::string> Client::GetBody(const base::Context& ctx, std::string_view url) const {
  return readBody(ctx, url, nullptr, nullptr);
}

base::Result<std::string> Client::GetText(const base::Context& ctx, std::string_view url) const {
  return readBody(ctx, url, nullptr, nullptr);
}

namespace {
base::Status decodeJSON(std::string_view body, boost::json::value& dst) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec) return base::Fail(ec.message());
  dst = std::move(v);
  return base::Ok();
}
}  // namespace

base::Status Client::GetJSON(const base::Context& ctx, std::string_view url, boost::json::value& dst) const {
  auto body = readBody(ctx, url, nullptr, nullptr);
  if (!body) return base::Fail(body.error());
  return decodeJSON(*body, dst);
}

HeadersResult Client::GetJSONWithHeaders(const base::Context& ctx, std::string_view url, const net::Header& extra,
                                         boost::json::value& dst) const {
  HeadersResult out;
  auto body = readBody(ctx, url, &extra, &out.Header);
  if (!body) {
    out.Err = body.error();
    return out;
  }
  if (base::Status s = decodeJSON(*body, dst); !s) out.Err = s.error();
  return out;
}

base::Result<int> Client::Head(const base::Context& ctx, std::string_view url) const {
  opened o = open(ctx, "HEAD", url, nullptr, [](net::Response& resp) { return resp.Body->Close(); });
  if (!o.err) return o.resp->StatusCode;
  // An HTTP error status comes back as its code, not as a failure; only transport and other errors
  // fail the call.
  if (const HTTPError* h = o.err.Payload<HTTPError>()) return h->StatusCode;
  return base::Fail(o.err);
}

base::Status Client::StreamJSON(const base::Context& ctx, std::string_view url,
                                const std::function<base::Status(jsonstream::Decoder&)>& fn) const {
  // There is no consume step: the stream is decoded after open returns, so a failure while
  // decoding is never retried.
  opened o = open(ctx, "GET", url, nullptr, nullptr);
  if (o.err) return base::Fail(o.err);
  const int64_t limit = MaxStreamSize > 0 ? MaxStreamSize : maxStreamSize;
  limitedReader body(std::move(o.resp->Body), limit, std::string(url));
  jsonstream::Decoder dec(body);
  base::Status s = fn(dec);
  if (s) {
    // Only white space may follow the document: a second value is data the
    // caller never saw, a stray byte a syntax error, a failed read itself.
    auto extra = dec.Next();
    if (extra) {
      s = base::Fail("unexpected data after JSON document");
    } else if (!base::Is(extra.error(), base::ErrEOF)) {
      s = base::Fail(extra.error());
    }
  }
  (void)body.Close();
  return s;
}

Option WithHTTPClient(net::Client c) {
  return [c = std::move(c)](Client& cl) { cl.HTTPClient = c; };
}

Option WithSafeHTTP() {
  return [](Client& cl) { cl.HTTPClient = safehttp::New(&cl.HTTPClient, {}); };
}

Client DefaultClient() {
  Client c;
  c.HTTPClient.Timeout = std::chrono::seconds(30);
  c.HTTPClient.CheckRedirect = [](const net::ClientRequest&, const std::vector<net::ClientRequest>& via) -> base::Status {
    // Example: with ten requests already in via, the next hop is refused.
    if (via.size() >= kMaxRedirects) return base::Failf("stopped after {} redirects", kMaxRedirects);
    return base::Ok();
  };
  return c;
}

Client NewClient(std::initializer_list<Option> opts) {
  Client c = DefaultClient();
  // Options run in the order given, so a later one overrides an earlier one that sets the same
  // field.
  for (const Option& o : opts) o(c);
  return c;
}

}  // namespace tarnwick::client
