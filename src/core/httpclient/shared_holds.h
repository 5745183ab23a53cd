#pragma once
// Rate-limit holds shared by every instance that uses one database: a host
// that rate-limited one instance is left alone by all of them. Each
// instance publishes its own holds as they start or grow, and reads the
// others' at most once per Refresh on the request path, never blocking
// other requests on the read.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/log.h"
#include "base/result.h"
#include "core/client/ratelimit.h"
#include "net/client.h"

namespace tarnwick::database {
class DB;
}

namespace tarnwick::httpclient {

class HoldStore {
 public:
  virtual ~HoldStore() = default;
  // Records a hold, keeping the later end when the host has one already.
  virtual base::Status PutUpstreamHold(std::string_view host, base::Time until) = 0;
  // The holds of all instances that end after now, into out, waiting no
  // longer than ctx lets it. out may be filled even when the call fails.
  virtual base::Status UpstreamHolds(const base::Context& ctx, base::Time now,
                                     std::map<std::string, base::Time>& out) = 0;
};

// The database as hold store; db must outlive the store.
std::shared_ptr<HoldStore> DatabaseHoldStore(database::DB* db);

class SharedRateLimitGate : public net::RoundTripper {
 public:
  // An empty logger logs nothing.
  SharedRateLimitGate(std::shared_ptr<client::RateLimitGate> gate, std::shared_ptr<HoldStore> store, base::Logger logger);

  // How long a loaded copy of the shared holds is used.
  base::Duration Refresh = std::chrono::seconds(2);
  // The clock; the wall clock unless a test replaces it.
  std::function<base::Time()> Now = base::Now;

  // Refuses a host that any instance holds, without sending; otherwise the
  // process's gate sends and holds or releases.
  base::Result<net::Response> RoundTrip(net::ClientRequest& req) override;
  // Fails with a HeldError when url's host is held here or by any instance.
  base::Status Held(std::string_view url);
  // Every running hold, local and shared, with the later end of the two.
  // A read of the shared ones waits no longer than ctx lets it.
  std::map<std::string, base::Time> Holds(const base::Context& ctx = base::Context());
  // Reads the shared holds now, whatever the refresh interval.
  void Reload();

  // Called with every hold the local gate starts or extends.
  void publish(const std::string& host, base::Time until);

 private:
  base::Status sharedHeld(const base::Context& ctx, const std::string& key);
  void load(const base::Context& ctx, bool force);

  std::shared_ptr<client::RateLimitGate> gate_;
  std::shared_ptr<HoldStore> store_;
  base::Logger logger_;
  std::mutex mu_;
  std::map<std::string, base::Time> shared_;     // last loaded, merged with our own
  std::map<std::string, base::Time> published_;  // ours, not yet ended
  base::Time loaded_;
  bool loading_ = false;
};

// The shared gate over gate. With a store, the gate's OnHold (set before
// this call) is wrapped so that every hold is first published.
std::shared_ptr<SharedRateLimitGate> NewSharedRateLimitGate(std::shared_ptr<client::RateLimitGate> gate,
                                                            std::shared_ptr<HoldStore> store, base::Logger logger);

}  // namespace tarnwick::httpclient
