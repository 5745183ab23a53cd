#pragma once
// Host names resolved once and shared by every upstream connection.
//
// Many resolvers (corporate ones, container runtimes) drop part of a burst of
// queries and take seconds to fail the rest, so the proxy asks as seldom as
// it can: a good answer is kept for a bounded time, a failure for a few
// seconds, and at most one lookup per name is in flight, later callers
// waiting for it. A good answer that has expired is still handed out while a
// single refresh runs behind it, and when that refresh fails the old answer
// goes on serving (for a bounded time) rather than failing every request.
//
// Lookups run on threads of their own, never on the caller's: a caller waits
// only as long as its context allows, and one that gives up leaves the
// lookup to finish (and fill the cache) for the next caller. A resolver that
// hangs therefore holds at most one thread per name, however many requests
// want that name.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"

namespace tarnwick::net {

// Resolves a host name to IP address texts, in the order to try them.
using Resolver = std::function<base::Result<std::vector<std::string>>(const base::Context& ctx, std::string_view host)>;

// What every failed name lookup is, however it failed (unknown name,
// resolver failure, time-out): a fault of the name service, not of the host
// the name stands for.
inline const base::Error ErrNameResolution = base::Error::New("name resolution failed");

// The system resolver (getaddrinfo), IPv4 and IPv6, duplicates removed. An
// unknown name fails with a DNSError payload. Blocks for as long as the
// system resolver takes.
base::Result<std::vector<std::string>> LookupHost(const base::Context& ctx, std::string_view host);

struct DNSCacheOptions {
  // How long a good answer is used before it is refreshed.
  base::Duration TTL = std::chrono::seconds(60);
  // How long a failure is repeated without asking again.
  base::Duration NegativeTTL = std::chrono::seconds(3);
  // How long after its expiry a good answer still serves while refreshes
  // fail.
  base::Duration MaxStale = std::chrono::hours(1);
  // Names kept; the least recently used beyond this are forgotten.
  size_t MaxNames = 1024;
};

class DNSCache {
 public:
  explicit DNSCache(Resolver lookup, DNSCacheOptions opts = {});
  ~DNSCache();
  DNSCache(const DNSCache&) = delete;
  DNSCache& operator=(const DNSCache&) = delete;

  // The addresses of host. Waits for a lookup no longer than ctx allows; a
  // caller whose context ends first gets the context's error. Every failure
  // wraps ErrNameResolution, except the caller's own context error.
  base::Result<std::vector<std::string>> Lookup(const base::Context& ctx, std::string_view host);

  // Replaces the resolver and forgets every answer.
  void SetLookup(Resolver lookup);

  const DNSCacheOptions& Options() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// The process's one cache over LookupHost, shared by every upstream
// transport that does not bring its own.
const std::shared_ptr<DNSCache>& SharedDNSCache();

}  // namespace tarnwick::net
