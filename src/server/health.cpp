/*
 * Runs the storage health probe and caches its outcome. storageProbe writes a uniquely named
 * object, checks it through probeReadBack and deletes it, wrapping each failure with probeFailure
 * so the failing step travels as a probeError payload. healthCache::Check serialises callers on
 * one mutex, reuses the last result within the interval, logs only changes of state, and after a
 * passing probe compares the store's free bytes with the configured floor.
 */
#include "server/health.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/io.h"
#include "base/text.h"
#include "base/time.h"
#include "core/metrics/metrics.h"
#include "store/storage/storage.h"

namespace tarnwick::server {
namespace {

// The message leads with the step, and the cause stays in the error's chain so callers can still
// match it.
base::Error probeFailure(std::string step, const base::Error& cause) {
  std::string msg = step + ": " + cause.Message();
  return base::Error::WithPayload(std::move(msg), probeError{std::move(step)}, {cause});
}

base::Status probeReadBack(const base::Context& ctx, storage::Storage& st, const std::string& key,
                           const std::string& content, int64_t written) {
  // A write of the wrong size fails as "size" before any read, rather than later as a content
  // mismatch.
  if (written != static_cast<int64_t>(content.size())) {
    return base::Fail(probeFailure(
        "size", base::Error::New(fmt::format("wrote {} bytes, expected {}", written, content.size()))));
  }
  auto r = st.Open(ctx, key);
  if (!r) return base::Fail(probeFailure("read", r.error()));
  auto got = base::ReadAll(**r);
  (void)(*r)->Close();
  if (!got) return base::Fail(probeFailure("read", got.error()));
  if (*got != content) return base::Fail(probeFailure("verify", base::Error::New("content mismatch")));
  return base::Status{};
}

}  // namespace

base::Status storageProbe(const base::Context& ctx, storage::Storage& st) {
  auto raw = base::RandomBytes(8);
  if (!raw) return base::Fail(probeFailure("write", base::Wrap(raw.error(), "generating random suffix")));
  std::string suffix = base::HexEncode(*raw);
  // The nanosecond time and the random hex suffix give each probe a key of its own, so overlapping
  // probes never read or delete each other's object.
  std::string key = fmt::format(".healthcheck/{}-{}", base::Now().UnixNano(), suffix);
  std::string content = "proxy-healthcheck:" + suffix;

  auto in = base::NewStringReader(content);
  auto stored = st.Store(ctx, key, *in);
  if (!stored) return base::Fail(probeFailure("write", stored.error()));
  // From here the object exists, so it is deleted whatever the outcome;
  // a failed delete is reported only when nothing failed before it.
  base::Status result = probeReadBack(ctx, st, key, content, stored->Size);
  if (auto del = st.Delete(ctx, key); !del && result) return base::Fail(probeFailure("delete", del.error()));
  return result;
}

healthCache::healthCache(storage::Storage* storage, base::Duration interval, base::Logger logger)
    : storage_(storage), interval_(interval), logger_(std::move(logger)) {}

base::Status healthCache::Check() {
  // The lock is held through the probe itself, so a caller arriving mid-probe waits and then takes
  // the fresh result from the cache instead of probing again.
  std::lock_guard lock(mu_);
  base::MonoTime now = base::MonoNow();
  if (interval_ > base::Duration::zero() && probed_ && now - lastAt_ < interval_) return last_;
  // The probe is not tied to any client: one that hangs up must not turn
  // into a storage failure that every later request is shown.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), probeTimeout_);
  base::Status res = storageProbe(ctx, *storage_);
  cancel();
  base::Logger log = logger_ ? logger_ : base::DefaultLogger();
  // Before the first probe the state counts as healthy, so a failing first probe is logged; after
  // that only a switch between failing and passing is logged, not each repeat.
  bool wasOK = !probed_ || last_.has_value();
  if (!res && wasOK) log.Error("storage probe failed", {{"error", res.error().Message()}});
  if (res && !wasOK) log.Info("storage probe recovered");
  if (!res) {
    const probeError* pe = base::As<probeError>(res.error());
    // "unknown" is the step recorded for an error that carries no probeError.
    metrics::RecordHealthProbeFailure(pe ? pe->step : "unknown", "", "", "", "", res.error());
  }
  degraded_.clear();
  if (res && floor_) {
    // The probe's object is tiny: a store that takes it may still have no
    // room for the next artifact.
    auto* fs = dynamic_cast<storage::FreeSpace*>(storage_);
    // A store without FreeSpace, a failed lookup or an empty answer leaves degraded_ empty, so
    // unknown free space never reads as degraded.
    if (auto free = fs ? fs->FreeBytes() : base::Result<std::optional<int64_t>>(); free && *free) {
      const int64_t floor = floor_();
      if (**free < floor) degraded_ = fmt::format("free space {} bytes, below {} bytes", **free, floor);
    }
  }
  // Said when it starts, as the probe's failures are.
  if (!degraded_.empty() && !lastDegraded_) log.Warn("storage is short of free space", {{"reason", degraded_}});
  lastDegraded_ = !degraded_.empty();
  last_ = res;
  // Taken after the probe, so the reuse interval runs from when the result was known, not from
  // when probing began.
  lastAt_ = base::MonoNow();
  probed_ = true;
  return res;
}

std::string healthCache::Degraded() {
  std::lock_guard lock(mu_);
  return degraded_;
}

void healthCache::SetFreeSpaceFloor(std::function<int64_t()> floor) {
  std::lock_guard lock(mu_);
  floor_ = std::move(floor);
}

// 1 << 20 is 1 MiB: a largest recent artifact of 300 KiB still gives a 1 MiB floor, one of 5 MiB
// gives 5 MiB.
int64_t freeSpaceFloor(int64_t largestRecent) { return std::max<int64_t>(largestRecent, 1 << 20); }

base::Result<std::unique_ptr<healthCache>> newHealthCache(storage::Storage* storage, std::string_view interval,
                                                          base::Logger logger) {
  base::Duration d = std::chrono::seconds(30);
  if (!interval.empty()) {
    auto parsed = base::ParseDuration(interval);
    if (!parsed) {
      return base::Fail(base::Wrap(parsed.error(), fmt::format("parsing storage_probe_interval {}",
                                                               base::Quote(interval))));
    }
    d = *parsed;
  }
  return std::make_unique<healthCache>(storage, d, std::move(logger));
}

std::map<std::string, std::string> formatHolds(const std::map<std::string, base::Time>& holds) {
  std::map<std::string, std::string> out;
  for (const auto& [host, until] : holds) {
    // Sub-second parts are cut off before formatting.
    base::Time whole(std::chrono::seconds(until.UnixNano() / 1'000'000'000));
    out[host] = base::FormatRFC3339(whole);
  }
  return out;
}

}  // namespace tarnwick::server
