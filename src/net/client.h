#pragma once
// The outbound HTTP client, shaped like Go's: a ClientRequest goes down a stack of
// RoundTrippers (credentials, rate-limit gates, access log, the guarded curl
// transport at the bottom) and a Response comes back with its body still on
// the wire, to be read as a stream and closed by whoever holds it.
//
// Redirects are never followed by the transport: a 3xx comes back as a
// response so every hop passes every layer again.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "net/header.h"

namespace tarnwick::net {

struct ClientRequest {
  std::string Method = "GET";
  std::string URL;  // absolute http:// or https:// URL text
  net::Header Header;
  // The body to send, or none. The transport takes it, reads it to EOF and
  // closes it, whatever the outcome.
  base::ReadCloserPtr Body;
  // With a Body: its length, or -1 when unknown (sent chunked over HTTP/1.1).
  int64_t ContentLength = 0;
  // When set, returns a fresh copy of the body, so a layer can send the
  // request again (after an authentication challenge, say).
  std::function<base::Result<base::ReadCloserPtr>()> GetBody;
  base::Context Context;

  // Everything but the Body: the copy has its own header table. Its body
  // comes from GetBody, or is moved over by the caller.
  ClientRequest Clone() const;
  // Sets Body, ContentLength and GetBody to the bytes of s.
  void SetBody(std::string s);
};

// A request with a context, method and URL, and no body.
ClientRequest NewClientRequest(const base::Context& ctx, std::string_view method, std::string_view url);

struct Response {
  // The URL of the request that produced this response: the last hop when
  // the Client followed redirects, else the URL that was asked for.
  std::string URL;
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  std::string Proto;   // "HTTP/1.1", "HTTP/2"
  net::Header Header;
  // Trailer fields, complete once Body has returned EOF. Shared with the
  // body reader, which fills it, so the Response can be moved freely.
  std::shared_ptr<net::Header> Trailer = std::make_shared<net::Header>();
  // Never null for a Response from a transport; the holder must Close it.
  base::ReadCloserPtr Body;
  int64_t ContentLength = -1;  // -1: unknown
};

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Sends req and returns the response as soon as its headers have arrived.
  // Takes and closes req.Body. A non-2xx status is not an error.
  virtual base::Result<Response> RoundTrip(ClientRequest& req) = 0;
};

// The error of a failed exchange: "Get \"http://h/x\": <cause>". Op is the
// method with only its first letter in upper case, as in "Get", "Post".
struct URLError {
  std::string Op;
  std::string URL;
  base::Error Err;
};
base::Error NewURLError(std::string_view method, std::string_view url, const base::Error& cause);

// Raised by a transport when the response headers did not arrive in time.
inline const base::Error ErrResponseHeaderTimeout = base::Error::New("timeout awaiting response headers");
// Raised by a transport when an exchange moved no bytes for its stall limit.
inline const base::Error ErrTransferStalled = base::Error::New("transfer stalled");
// Raised by a transport when a new connection's TLS handshake took too long.
inline const base::Error ErrTLSHandshakeTimeout = base::Error::New("TLS handshake timeout");
// A connection attempt or a read on it timed out.
inline const base::Error ErrIOTimeout = base::Error::New("i/o timeout");
// A Client's overall Timeout ran out.
inline const base::Error ErrClientTimeout = base::Error::New("client timeout exceeded");

// Whether err is (or wraps) a time-out: a context deadline, the header
// time-out, a client time-out, a connect or TLS handshake time-out, a
// stalled transfer.
bool IsTimeout(const base::Error& err);

// A failure to resolve a host name, carried as the payload of the error.
struct DNSError {
  std::string Name;
  std::string Err;        // "no such host", "Temporary failure in name resolution", ...
  bool IsNotFound = false;
  bool IsTemporary = false;
  bool IsTimeout = false;
};

// The process-wide curl transport with default options (no guard, proxy from
// the environment).
std::shared_ptr<RoundTripper> DefaultTransport();

// Asked before a redirect is followed, with the next request and the
// requests made so far for the call (the first one first); a failure ends
// the call with that error.
using RedirectCheck = std::function<base::Status(const ClientRequest& next, const std::vector<ClientRequest>& via)>;

class Client {
 public:
  std::shared_ptr<RoundTripper> Transport;  // none: DefaultTransport()
  // The limit for the whole call, redirects and reading the body included;
  // zero: none.
  base::Duration Timeout{};
  // When set, redirects (301, 302, 303, 307, 308 with a Location) are
  // followed, each hop going down the whole transport stack again; unset, a
  // 3xx comes back as it is. 301-303 turn a request other than HEAD into a
  // GET without body; 307 and 308 resend the body when GetBody can produce
  // it again, and otherwise come back as they are. Credentials and cookies
  // are not carried to a host that is neither the first one nor below it.
  RedirectCheck CheckRedirect;

  base::Result<Response> Do(ClientRequest& req) const;
  base::Result<Response> Get(const base::Context& ctx, std::string_view url) const;
};

namespace detail {
// The parts of an absolute URL the transport needs.
struct TargetURL {
  std::string scheme;    // lower case
  std::string userinfo;  // escaped, as in the URL
  std::string host;      // without brackets
  std::string port;      // empty: the scheme's default
  std::string PortOrDefault() const;
};
base::Result<TargetURL> parseTargetURL(std::string_view url);
}  // namespace detail

}  // namespace tarnwick::net
