#pragma once
// The fetcher's own HTTP client, used only when no client is handed to it:
// pooled connections, proxies from the environment, a 300 s limit on the
// whole exchange, and names resolved through a cache that is refreshed every
// five minutes.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "core/safehttp/safehttp.h"
#include "net/client.h"
#include "net/curl_transport.h"

namespace tarnwick::fetch {

// Host name -> addresses, kept between dials. A refresh looks up again the
// names used since the previous refresh and forgets the others, so a name
// nobody asks for any more does not stay cached for ever.
struct DNSCache : std::enable_shared_from_this<DNSCache> {
  using LookupFunc = std::function<base::Result<std::vector<std::string>>(const base::Context&, std::string_view)>;

  explicit DNSCache(LookupFunc lookup);
  ~DNSCache();

  base::Result<std::vector<std::string>> Lookup(const base::Context& ctx, std::string_view host);
  // One refresh pass, as the periodic task runs it.
  void Refresh();
  // Starts the periodic refresh (every interval) until Stop.
  void Start(base::Duration interval);
  // Ends the periodic refresh; later calls do nothing.
  void Stop();
  bool Cached(std::string_view host) const;

 private:
  struct entry {
    std::vector<std::string> addrs;
    bool used = false;
  };
  void schedule();

  LookupFunc lookup_;
  mutable std::mutex mu_;
  std::map<std::string, entry, std::less<>> entries_;
  bool stopped_ = false;
  base::Duration interval_{};
  base::Timer timer_;
};

// The connection limits of every upstream transport: 30 s to open the TCP
// connection, 10 s for the TLS handshake, 60 s for the response head once the
// request is out, 100 idle connections in all and 10 per host, closed after
// 90 s idle.
net::CurlTransportOptions UpstreamTransportOptions();

// The default client over the cache, guarded by the address policy.
net::Client NewDefaultClient(const std::shared_ptr<DNSCache>& dns, const safehttp::Options& policy);

}  // namespace tarnwick::fetch
