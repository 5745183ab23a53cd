#pragma once
// The guard that keeps outbound connections away from the proxy's own
// network. Upstream URLs come partly from others (configured upstreams,
// links inside registry metadata, redirects, DNS answers), so every address
// a connection is about to use is judged: loopback, link-local, multicast,
// private and carrier-grade NAT addresses are refused unless allowed.
//
// Two faces: HostIPChecker answers for one host name and one address (for
// callers that resolve names themselves), and New builds an HTTP client
// whose transport judges every socket it opens, checks the target of
// requests sent through an HTTP proxy, and follows redirects only to http
// and https URLs.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/client.h"
#include "net/curl_transport.h"
#include "net/ip.h"

namespace tarnwick::safehttp {

// The zero value allows nothing: the strict default.
struct Options {
  // Loopback addresses are allowed.
  bool AllowLoopback = false;
  // Private and carrier-grade NAT addresses are allowed for every host.
  bool AllowPrivate = false;
  // Host names for which private and carrier-grade NAT addresses are
  // allowed (never loopback). Case, a port and a trailing dot are ignored.
  std::vector<std::string> AllowPrivateHosts;
};

class ipGate;

// Holds one gate; cheap to copy, read-only, safe to share between threads.
class HostIPChecker {
 public:
  // Ok when a connection for host may go to ip, else the refusal
  // "safehttp: refusing to connect to <address> (<class>)".
  base::Status Check(std::string_view host, const net::IPAddr& ip) const;

 private:
  friend HostIPChecker NewHostIPChecker(const Options& opts);
  std::shared_ptr<const ipGate> gate_;
};

HostIPChecker NewHostIPChecker(const Options& opts);

// A new client whose transport is a guarded variant of base's curl
// transport (or of the process default transport when base has none, or one
// of another kind). base's other settings (its time-out) are kept; base
// itself and its transport are left untouched. Any redirect rule of base is
// replaced by the guard's: at most ten requests per call, http and https
// only.
net::Client New(const net::Client* base, const Options& opts);

// The host lookup behind the process's shared name cache: the names guarded
// clients connect to and the targets of proxied requests are resolved with
// it. It is the system resolver unless replaced (tests replace it, since they
// cannot edit the hosts file); a null fn restores the system resolver.
// Replacing it forgets every cached answer.
void SetLookup(net::Resolver fn);

}  // namespace tarnwick::safehttp
