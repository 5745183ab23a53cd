/*
 * Builds outbound requests, wraps failures as URLError, sorts out time-outs and runs Client::Do,
 * which sends a request down the transport stack. With CheckRedirect set, Do follows redirects
 * itself: each hop goes down the whole stack again, the body is dropped or sent again according to
 * the status, and credentials are stripped when the host changes. A client Timeout is a child
 * context cancelled by a timer. timeoutBody carries that timer into the returned body, so the
 * limit also covers reading it. parseTargetURL splits a URL for the transport and checks its port.
 */
#include "net/client.h"

#include <fmt/format.h>

#include <cctype>
#include <mutex>

#include "base/sync.h"
#include "base/text.h"
#include "base/url.h"

namespace tarnwick::net {

// GetBody is copied as a function, so the original and the clone each get fresh readers over the
// same source.
ClientRequest ClientRequest::Clone() const {
  ClientRequest r;
  r.Method = Method;
  r.URL = URL;
  r.Header = Header;
  r.ContentLength = ContentLength;
  r.GetBody = GetBody;
  r.Context = Context;
  return r;
}

// The string is shared, so Body and every later GetBody call read the same bytes without copying
// them; "abc" gives ContentLength 3.
void ClientRequest::SetBody(std::string s) {
  auto shared = std::make_shared<const std::string>(std::move(s));
  ContentLength = static_cast<int64_t>(shared->size());
  Body = base::NewSharedReader(shared);
  GetBody = [shared]() -> base::Result<base::ReadCloserPtr> { return base::NewSharedReader(shared); };
}

ClientRequest NewClientRequest(const base::Context& ctx, std::string_view method, std::string_view url) {
  ClientRequest r;
  r.Method = std::string(method);
  r.URL = std::string(url);
  r.Context = ctx;
  return r;
}

namespace {

// Only letters after the first are lowered: "DELETE" becomes "Delete". The first letter is kept as
// given.
std::string urlErrorOp(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

// Holds the client's time-out for as long as the body is open: the deadline
// covers reading the body, not only the headers.
class timeoutBody : public base::ReadCloser {
 public:
  timeoutBody(base::ReadCloserPtr inner, base::CancelFunc cancel, std::shared_ptr<base::Timer> timer)
      : inner_(std::move(inner)), cancel_(std::move(cancel)), timer_(std::move(timer)) {}
  // Closing on destruction stops the timer and cancels the context even when the holder drops the
  // body without calling Close.
  ~timeoutBody() override { Close(); }
  base::IOResult Read(std::span<char> buf) override { return inner_->Read(buf); }
  base::Status Close() override {
    // inner_ is reset on the first Close, so a second Close returns success and leaves the timer
    // and cancel alone.
    if (!inner_) return {};
    base::Status err = inner_->Close();
    inner_.reset();
    timer_->Stop();
    cancel_();
    return err;
  }

 private:
  base::ReadCloserPtr inner_;
  base::CancelFunc cancel_;
  std::shared_ptr<base::Timer> timer_;
};

}  // namespace

base::Error NewURLError(std::string_view method, std::string_view url, const base::Error& cause) {
  URLError e{urlErrorOp(method), std::string(url), cause};
  // A null cause reads as "<nil>" and is left out of the wrapped causes.
  std::string msg = fmt::format("{} {}: {}", e.Op, base::Quote(url), cause ? cause.Message() : "<nil>");
  std::vector<base::Error> causes;
  if (cause) causes.push_back(cause);
  return base::Error::WithPayload(std::move(msg), std::move(e), std::move(causes));
}

bool IsTimeout(const base::Error& err) {
  if (!err) return false;
  if (base::Is(err, base::ErrDeadlineExceeded) || base::Is(err, ErrResponseHeaderTimeout) ||
      base::Is(err, ErrClientTimeout) || base::Is(err, ErrIOTimeout) || base::Is(err, ErrTransferStalled) ||
      base::Is(err, ErrTLSHandshakeTimeout)) {
    return true;
  }
  // A DNS failure counts as a time-out only when its own flag says so.
  const DNSError* d = base::As<DNSError>(err);
  return d && d->IsTimeout;
}

namespace {

bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Whether headers that carry credentials may follow a redirect from the
// first request's host to dst: the same host, or one below it.
bool sameOrSubdomain(std::string_view first, std::string_view dst) {
  std::string a = base::ToLowerASCII(first), b = base::ToLowerASCII(dst);
  if (a == b) return true;
  // "example.com" to "a.example.com" passes: dst is longer, has the suffix, and a '.' comes before
  // it. "badexample.com" fails the dot check.
  return b.size() > a.size() && b.ends_with(a) && b[b.size() - a.size() - 1] == '.';
}

// Reads a little of a body that is being abandoned, so a short one leaves its
// connection reusable, then closes it.
void discardBody(Response& resp) {
  // Only one read of at most 2048 bytes is made before closing, whatever the body's length.
  if (!resp.Body) return;
  char buf[2048];
  (void)resp.Body->Read(std::span<char>(buf, sizeof buf));
  (void)resp.Body->Close();
  resp.Body.reset();
}

}  // namespace

base::Result<Response> Client::Do(ClientRequest& req) const {
  std::shared_ptr<RoundTripper> rt = Transport ? Transport : DefaultTransport();
  // The time-out cancels a child context with its own error, so a caller can
  // tell it from its own cancellation; the timer lives as long as the body.
  base::Context outer = req.Context;
  base::CancelFunc cancel;
  std::shared_ptr<base::Timer> timer;
  // With no Timeout there is no timer, and stop does nothing; cancel is only called when a timer
  // was made.
  if (Timeout > base::Duration::zero()) {
    auto [ctx, c] = base::WithCancel(outer);
    cancel = c;
    timer = std::make_shared<base::Timer>(base::AfterFunc(Timeout, [c] { c.Cancel(ErrClientTimeout); }));
    req.Context = ctx;
  }
  auto stop = [&] {
    if (timer) {
      timer->Stop();
      cancel();
    }
  };
  // The caller's own context is put back before failing. An error that already carries a URLError
  // is returned unwrapped, so it is not wrapped twice.
  auto failWith = [&](const ClientRequest& r, const base::Error& err) {
    stop();
    req.Context = outer;
    if (err.Payload<URLError>()) return base::Fail(err);
    return base::Fail(NewURLError(r.Method, r.URL, err));
  };

  std::vector<ClientRequest> via;
  ClientRequest cur = req.Clone();
  // The body moves to the first hop, so req no longer holds it after Do.
  cur.Body = std::move(req.Body);
  // An unparsable first URL gives an empty host, which sameOrSubdomain matches only against an
  // empty host, so credentials are dropped on nearly every redirect.
  const std::string first_host = [&] {
    auto u = base::ParseURL(req.URL);
    return u ? u->Hostname() : std::string();
  }();
  for (;;) {
    auto resp = rt->RoundTrip(cur);
    if (!resp) return failWith(cur, resp.error());
    // Set here rather than trusted from the layers below: a wrapping
    // transport may build its own Response.
    resp->URL = cur.URL;
    if (!CheckRedirect || !isRedirect(resp->StatusCode)) {
      req.Context = outer;
      if (timer) resp->Body = std::make_unique<timeoutBody>(std::move(resp->Body), cancel, timer);
      return resp;
    }
    std::string loc(resp->Header.Get("Location"));
    if (loc.empty()) {
      req.Context = outer;
      if (timer) resp->Body = std::make_unique<timeoutBody>(std::move(resp->Body), cancel, timer);
      return resp;
    }
    auto base_url = base::ParseURL(cur.URL);
    auto ref = base::ParseURL(loc);
    if (!base_url || !ref) {
      discardBody(*resp);
      // When ref parsed, the failure was base_url's; otherwise ref's error is reported.
      return failWith(cur, base::Errorf("failed to parse Location header {}: {}", base::Quote(loc),
                                        ref ? base_url.error() : ref.error()));
    }
    base::URL next_url = base_url->ResolveReference(*ref);

    ClientRequest next = cur.Clone();
    next.URL = next_url.String();
    int status = resp->StatusCode;
    // Clone leaves Body empty, so these hops go out without a body and without its headers.
    if (status == 301 || status == 302 || status == 303) {
      if (next.Method != "HEAD") next.Method = "GET";
      next.GetBody = nullptr;
      next.ContentLength = 0;
      next.Header.Del("Content-Type");
      next.Header.Del("Content-Length");
    } else if (cur.GetBody) {
      auto body = cur.GetBody();
      if (!body) {
        discardBody(*resp);
        return failWith(cur, body.error());
      }
      next.Body = std::move(*body);
    } else if (cur.ContentLength != 0) {
      // The body cannot be sent again: the redirect is the answer.
      req.Context = outer;
      if (timer) resp->Body = std::make_unique<timeoutBody>(std::move(resp->Body), cancel, timer);
      return resp;
    }
    // Checked against the first request's host, not the previous hop's, so a chain cannot move
    // credentials step by step to another domain.
    if (!sameOrSubdomain(first_host, next_url.Hostname())) {
      for (std::string_view h : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) next.Header.Del(h);
    }
    // The hop just made is recorded before the check, so via lists every request already sent, in
    // order.
    via.push_back(cur.Clone());
    if (base::Status ok = CheckRedirect(next, via); !ok) {
      discardBody(*resp);
      return failWith(next, ok.error());
    }
    // The redirect's own body is dropped before the next hop replaces cur.
    discardBody(*resp);
    cur = std::move(next);
  }
}

base::Result<Response> Client::Get(const base::Context& ctx, std::string_view url) const {
  ClientRequest req = NewClientRequest(ctx, "GET", url);
  return Do(req);
}

namespace detail {

std::string TargetURL::PortOrDefault() const {
  if (!port.empty()) return port;
  return scheme == "https" ? "443" : "80";
}

base::Result<TargetURL> parseTargetURL(std::string_view url) {
  auto u = base::ParseURL(url);
  if (!u) return base::Fail(u.error());
  TargetURL t;
  t.scheme = base::ToLowerASCII(u->Scheme);
  if (u->User) t.userinfo = u->User->String();
  t.host = u->Hostname();
  t.port = u->Port();
  for (char c : t.port) {
    if (c < '0' || c > '9') return base::Failf("invalid port {} in URL", base::Quote(t.port));
  }
  // The digit check means stoi sees only digits. The length check first keeps it from overflowing:
  // "99999999999" is refused on its length, and "65536" by the range check.
  if (t.port.size() > 5 || (!t.port.empty() && std::stoi(t.port) > 65535)) {
    return base::Failf("invalid port {} in URL", base::Quote(t.port));
  }
  return t;
}

}  // namespace detail

}  // namespace tarnwick::net
