#pragma once
// The bottom RoundTripper: one curl easy handle per exchange, driven by the
// thread that reads the response. RoundTrip returns as soon as the response
// headers are in; the body is a pull-style Reader whose Read runs the
// transfer just far enough to fill a small buffer, so memory stays bounded
// however large the body and a slow reader slows the sender down.
//
// Connections are kept in a pool of idle curl multi handles keyed by origin
// (and proxy): an exchange checks one out, uses it alone until its body is
// closed, and gives it back with the kept-alive connection inside. A handle is
// never used by two threads at once, so no connection is shared across
// threads inside curl. TLS sessions are shared through a locked curl share
// handle.
//
// Addresses are chosen by us, not by curl, and only when a new connection
// must be opened: a pooled connection costs no lookup. curl tells us when it
// is about to resolve a name for a new connection; the transfer then stops
// before anything is sent, the host name (or the proxy's) is resolved
// through a shared DNSCache, bounded by the request's context and the
// connect time-out, and the transfer starts again pinned to those addresses.
// The guard itself sees the exact address of every socket curl opens (once
// per new connection, a proxy's included), so no spelling of a host that
// curl reads as a number ("127.1", "2130706433", "[::ffff:7f00:1]") can slip
// past it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "net/client.h"
#include "net/dns_cache.h"
#include "net/ip.h"
#include "net/proxy_env.h"

namespace tarnwick::net {

// Says whether a new connection for host may go to ip:port; a failure refuses
// it and is what the request fails with when the last address tried was
// refused. host is the name the connection is for: the request's host, or the
// proxy's when the request goes through one.
using DialGuard = std::function<base::Status(std::string_view host, const IPAddr& ip, uint16_t port)>;
// Chooses the proxy URL for a request, or none for a direct connection.
using ProxyFunc = std::function<base::Result<std::optional<std::string>>(const ClientRequest& req)>;

struct CurlTransportOptions {
  ProxyFunc Proxy = ProxyFromEnvironment;  // none: always direct
  DialGuard Guard;                         // none: every address allowed
  std::shared_ptr<DNSCache> DNS;           // none: SharedDNSCache()
  // Opening the TCP connection (to the proxy, when there is one), and
  // before it the name lookup. Without a TLSHandshakeTimeout it bounds the
  // whole connection set-up, TLS handshake included.
  base::Duration ConnectTimeout = std::chrono::seconds(30);
  // From the moment the TCP connection is up until the connection is ready
  // for the request (the TLS handshake, and a proxy's tunnel before it);
  // fails with ErrTLSHandshakeTimeout. Zero: no limit of its own.
  base::Duration TLSHandshakeTimeout{};
  // From the moment the request has been sent until the response headers
  // are in; zero means no limit.
  base::Duration ResponseHeaderTimeout{};
  // An exchange that moves no bytes for this long while it is waited on
  // (for its head or for more body) fails with ErrTransferStalled. Time a
  // paused transfer spends waiting for its reader does not count. Work on a
  // detached context has no deadline, and an upstream that stops sending
  // would otherwise hold its thread for ever. Zero means no limit.
  base::Duration StallTimeout = std::chrono::seconds(60);
  // Idle connections kept per origin and in all.
  size_t MaxIdleConnsPerHost = 10;
  size_t MaxIdleConns = 100;
  base::Duration IdleConnTimeout = std::chrono::seconds(90);
  // Offer HTTP/2 in the TLS handshake; plain http stays HTTP/1.1.
  bool EnableHTTP2 = true;
  // Extra trust roots in PEM (a test's own CA); empty: the system store.
  std::string CAFile;
  // Unread response bytes held per exchange before the transfer pauses.
  size_t BodyBufferSize = 64 * 1024;
};

// Bulk bodies: an exchange made under a context that carries this key
// reads the socket in pieces of up to this many bytes (at most 512 KiB) and
// holds as many unread before it pauses. For a large body one reader drains
// as fast as it can (an artifact on its way into storage, a relayed pack),
// where the default's 16 KiB reads cost a system call, an acknowledgement
// and a callback for every piece; the default stays small so that many
// concurrent exchanges stay cheap.
inline const base::ContextKey<size_t> BulkBodyBufferKey;
inline constexpr size_t kMaxBulkBodyBuffer = 512 * 1024;
inline base::Context WithBulkBody(const base::Context& ctx, size_t bytes) {
  return base::WithValue(ctx, BulkBodyBufferKey, bytes);
}

class CurlTransport : public RoundTripper {
 public:
  explicit CurlTransport(CurlTransportOptions opts = {});
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  base::Result<Response> RoundTrip(ClientRequest& req) override;

  // Closes every idle connection now.
  void CloseIdleConnections();

  // The options it was made with, so a caller can build a variant of it.
  const CurlTransportOptions& Options() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnwick::net
