#pragma once
// The storage probe behind /health: a real write, read-back and delete of a
// small object, so a bucket that lists fine but refuses writes still shows
// as unhealthy. Probes are costly, so one result is reused for an interval
// and concurrent requests share one probe.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/result.h"

namespace tarnwick::storage {
class Storage;
}

namespace tarnwick::server {

// The step of the probe that failed: "write", "size", "read", "verify" or
// "delete". Carried by probe errors ("read: artifact not found"), whose
// cause stays reachable with base::Is.
struct probeError {
  std::string step;
};

// One probe of storage; fails with a probeError.
base::Status storageProbe(const base::Context& ctx, storage::Storage& storage);

class healthCache {
 public:
  // Gives the last probe's result again while it is younger than interval
  // (a failure too); interval <= 0 probes on every call.
  healthCache(storage::Storage* storage, base::Duration interval, base::Logger logger);

  base::Status Check();
  base::Duration Interval() const { return interval_; }
  // Why the storage, healthy at the last Check, is nonetheless short of
  // room: its free bytes below the floor, so the next miss may not be
  // stored. Empty when there is room, or the store cannot tell.
  std::string Degraded();
  // The bytes a store should keep free; the free space is not looked at
  // without it.
  void SetFreeSpaceFloor(std::function<int64_t()> floor);

 private:
  storage::Storage* storage_;
  base::Duration interval_;
  base::Duration probeTimeout_ = std::chrono::seconds(10);
  base::Logger logger_;
  std::mutex mu_;
  base::MonoTime lastAt_{};
  bool probed_ = false;
  base::Status last_;
  std::function<int64_t()> floor_;
  std::string degraded_;
  bool lastDegraded_ = false;
};

// The free space a store should keep for the next fetch: the largest
// artifact fetched lately, and never less than 1 MiB.
int64_t freeSpaceFloor(int64_t largestRecent);

// interval text empty: 30 s; otherwise a duration ("0s" probes every time).
base::Result<std::unique_ptr<healthCache>> newHealthCache(storage::Storage* storage, std::string_view interval,
                                                          base::Logger logger);

// Hold ends as RFC 3339 UTC to the second; empty for no holds.
std::map<std::string, std::string> formatHolds(const std::map<std::string, base::Time>& holds);

}  // namespace tarnwick::server
