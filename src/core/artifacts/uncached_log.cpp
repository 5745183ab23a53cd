/*
 * Folds repeated sent-but-not-cached failures into one outage: the first failure is logged with
 * its details, later ones are only counted and the count is logged at most every kReportEvery, and
 * either cached or a gap of kQuietEnds ends the outage, logging any count not yet said.
 */
#include "core/artifacts/uncached_log.h"

namespace tarnwick::handler {
namespace {

constexpr std::string_view kSentNotCached = "artifact sent to the client but not cached";

}  // namespace

void uncachedLog::failed(const base::Logger& log, base::MonoTime now, const base::Error& err, std::string_view purl,
                         std::string_view filename, std::string_view url) {
  std::lock_guard g(mu_);
  // Example: failures at 0s and 40s are two outages, each opening with its own detailed line,
  // because the 40s gap passes kQuietEnds.
  if (count_ > 0 && now - lastAt_ >= kQuietEnds) endLocked(log);
  lastAt_ = now;
  err_ = err;
  if (count_ == 0) {
    count_ = 1;
    said_ = 1;
    saidAt_ = now;
    log.Error(kSentNotCached, {{"purl", purl}, {"filename", filename}, {"url", url}, {"error", err}});
    return;
  }
  ++count_;
  if (now - saidAt_ >= kReportEvery) {
    sayCountLocked(log);
    saidAt_ = now;
  }
}

void uncachedLog::cached(const base::Logger& log) {
  if (count_.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard g(mu_);
  endLocked(log);
}

void uncachedLog::endLocked(const base::Logger& log) {
  // Only counts beyond the last line are said, so an outage of one failure logs nothing more when
  // it ends.
  if (count_ > said_) sayCountLocked(log);
  count_ = 0;
  said_ = 0;
  err_ = {};
}

// The count is of the whole outage, the first response included.
void uncachedLog::sayCountLocked(const base::Logger& log) {
  log.Error(kSentNotCached, {{"count", count_.load()}, {"error", err_}});
  said_ = count_;
}

}  // namespace tarnwick::handler
