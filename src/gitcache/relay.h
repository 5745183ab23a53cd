#pragma once
// The loopback relay: git fetches from a route of this small server, which
// forwards the two requests of a smart-HTTP fetch to the upstream with the
// cache's own client and counts every byte of the answers, so the cache can
// stop a fetch that outgrows its repository limit or the cache budget.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "base/log.h"
#include "base/result.h"
#include "net/client.h"
#include "net/response_writer.h"

namespace tarnwick::net {
class Server;
}

namespace tarnwick::gitcache {

class reservation;

// One fetch's route.
struct relayRoute {
  std::string repoURL;          // the upstream repository's base URL
  int64_t limit = 0;            // bytes; 0 or less: none
  reservation* budget = nullptr;
  std::atomic<int64_t> relayed{0};  // upstream answer bytes read, all requests
  std::atomic<bool> exceeded{false};
  std::atomic<bool> full{false};
  std::atomic<bool> answered{false};  // an upload-pack POST got 200
};

class relay {
 public:
  static base::Result<std::unique_ptr<relay>> start(net::Client client, base::Logger logger);
  ~relay();

  struct registration {
    std::string url;                    // base + "/" + route name
    std::shared_ptr<relayRoute> route;
    std::function<void()> remove;
  };
  registration registerRoute(std::string repoURL, int64_t limit, reservation* budget);

  void ServeHTTP(net::ResponseWriter& w, net::Request& req);
  base::Status close();
  const std::string& base() const { return base_; }

 private:
  relay() = default;
  net::Client client_;
  base::Logger logger_;
  std::unique_ptr<net::Server> server_;
  std::string base_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<relayRoute>> routes_;
};

}  // namespace tarnwick::gitcache
