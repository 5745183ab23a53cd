/*
 * Runs each configured mirror schedule in a detached task of its own: loop draws a random first
 * wait, then alternates sleeping and running. Each run claims the schedule's key through Claim
 * before mirroring its package URLs and platforms with the shared Mirror. The key comes from
 * scheduleKey, so every instance hashing the same schedule contends for one claim. Start counts
 * each task into the shared WaitGroup that Wait, and so the server's shutdown, blocks on. randN,
 * sleep and monoNow are replaceable members that loop and run call for every draw, wait and
 * timing.
 */
#include "server/mirror_schedule.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/task.h"
#include "base/time.h"
#include "mirror/mirror.h"
#include "mirror/sources.h"
#include "server/mirror_versions.h"
#include "server/server.h"
#include "store/database/db.h"
#include "store/outage.h"

namespace tarnwick::server {
namespace {

constexpr base::Duration kMaxFirstWait = 10 * base::Minute;
// How long shutdown waits for the schedule tasks before it logs a warning and goes on.
constexpr base::Duration kScheduleShutdownWait = 30 * base::Second;

// Rounds to the nearest whole millisecond for the log, with halves going away from zero: with 1000
// ticks to a millisecond, 2499 becomes 2000, 2500 becomes 3000 and -2500 becomes -3000.
base::Duration roundToMillis(base::Duration d) {
  const int64_t ms = base::Millisecond.count();
  int64_t n = d.count();
  int64_t r = n % ms;
  if (r < 0) r = -r;
  if (r + r < ms) return base::Duration(n - (n < 0 ? -r : r));
  return base::Duration(n + (n < 0 ? -(ms - r) : ms - r));
}

}  // namespace

// Each image and each platform is one line, in the order given, so reordering the configuration
// changes the key; the SHA-256 hex digest is cut to its first 32 characters.
std::string scheduleKey(const Schedule& s) {
  std::string text;
  for (const auto& p : s.PURLs) text += fmt::format("purl {}\n", p);
  for (const auto& p : s.Platforms) text += fmt::format("platform {}\n", p);
  text += fmt::format("interval {}\n", base::FormatDuration(s.Interval));
  return "mirror-schedule:" + base::SHA256Hex(text).substr(0, 32);
}

int64_t randomN(int64_t n) {
  // There is one engine per thread, seeded once from std::random_device, so concurrent draws share
  // no state; n must be at least 1.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_int_distribution<int64_t>(0, n - 1)(engine);
}

Scheduler::Scheduler(std::shared_ptr<mirror::Mirror> m, std::vector<Schedule> schedules, base::Logger logger)
    : randN(randomN),
      sleep([](const base::Context& ctx, base::Duration d) { return !ctx.WaitFor(d); }),
      mirror_(std::move(m)),
      schedules_(std::move(schedules)),
      logger_(std::move(logger)) {}

void Scheduler::Start(const base::Context& ctx) {
  for (size_t i = 0; i < schedules_.size(); ++i) {
    if (schedules_[i].Interval <= base::Duration::zero()) {
      logger_.Error("mirror schedule has no interval, skipped", {{"schedule", i}});
      continue;
    }
    // The count is added before the task starts so that Wait cannot return between the launch and
    // the task's first step; the task holds its own copy of the shared_ptr.
    wg_->Add(1);
    auto wg = wg_;
    if (!base::TryRunDetached([this, ctx, i, wg] {
          loop(ctx, i);
          wg->Done();
        })) {
      // The task never ran, so its count is taken back here; otherwise Wait would block forever.
      wg_->Done();
      logger_.Error("failed to start background task", {{"schedule", i}});
    }
  }
}

void Scheduler::Wait() const { wg_->Wait(); }

void Scheduler::loop(const base::Context& ctx, size_t i) {
  const base::Duration interval = schedules_[i].Interval;
  // This is integer division: an interval under ten ticks has a tenth of zero, and so no jitter.
  const base::Duration tenth = interval / 10;
  // A random moment within the first interval, and never more than ten
  // minutes after start-up, so a fleet restarted together spreads its runs.
  base::Duration wait(randN(std::min(interval, kMaxFirstWait).count()));
  for (;;) {
    // A false from sleep means ctx ended, and that is the loop's only way out.
    if (!sleep(ctx, wait)) return;
    run(ctx, i);
    // From 90 % to 110 % of the interval after this run ended.
    wait = interval - tenth + base::Duration(randN((2 * tenth).count() + 1));
  }
}

void Scheduler::run(const base::Context& ctx, size_t i) {
  const Schedule& s = schedules_[i];
  const std::string key = scheduleKey(s);
  if (Claim) {
    // 80 % of the interval: shorter than the shortest gap between two runs
    // of one instance, so an instance never loses its own next run.
    auto claimed = Claim(key, s.Interval - 2 * (s.Interval / 10));
    if (!claimed) {
      // When outage::Noted takes the error, the outage accounting has it and no warning is logged;
      // either way this run is skipped until the next wait.
      if (outage::Noted(claimed.error(), outage::Cost::PassSkipped)) return;
      logger_.Warn("mirror schedule: failed to claim run, skipping it", {{"schedule", i}, {"error", claimed.error()}});
      return;
    }
    // A claim that succeeds with false means the key was claimed too recently.
    if (!*claimed) {
      logger_.Debug("mirror schedule: another instance ran it, skipping", {{"schedule", i}});
      return;
    }
  }
  const base::MonoTime started = monoNow();
  mirror::PURLSource source;
  source.PURLs = s.PURLs;
  source.Versions = mirror_->Versions;
  source.Platforms = s.Platforms;
  auto result = mirror_->Run(ctx, source);
  // This is checked before the result, so a shutdown discards even a successful run's counts and
  // logs nothing about them.
  if (ctx.IsDone()) {
    // Cut short by shutdown: the claim goes back so that another instance
    // need not wait out the interval.
    if (Claim && Release) {
      if (auto st = Release(key); !st) {
        logger_.Warn("mirror schedule: failed to release interrupted run", {{"schedule", i}, {"error", st.error()}});
      }
    }
    return;
  }
  if (!result) {
    if (outage::Noted(result.error(), outage::Cost::PassSkipped)) return;
    logger_.Error("mirror schedule failed", {{"schedule", i}, {"error", result.error()}});
    return;
  }
  // A run with any failed package logs at warning level; otherwise it logs at info.
  logger_.Log(result->Failed > 0 ? base::Level::Warn : base::Level::Info, "mirror schedule run",
              {{"schedule", i},
               {"mirrored", result->Completed},
               {"unchanged", result->Skipped},
               {"failed", result->Failed},
               {"bytes", result->Bytes},
               {"duration", roundToMillis(monoNow() - started)}});
}

// ---- the server's side ----

void Server::startMirrorSchedules(const base::Context& ctx, const std::shared_ptr<handler::Proxy>& proxy) {
  if (cfg_.Mirror.Schedules.empty()) return;
  // The schedules' mirror gets a single worker.
  auto m = newMirror(cfg_, proxy, db_.get(), storage_.get(), logger_, 1);
  std::vector<Schedule> schedules;
  for (const auto& c : cfg_.Mirror.Schedules) schedules.push_back({c.Images, c.Platforms, c.IntervalDuration()});
  auto s = std::make_shared<Scheduler>(std::move(m), std::move(schedules), logger_);
  database::DB* db = db_.get();
  // db is captured as a raw pointer, so the database must outlive the scheduler's tasks.
  s->Claim = [db](std::string_view key, base::Duration min) { return db->ClaimJobRun(key, min); };
  s->Release = [db](std::string_view key) { return db->ReleaseJobRun(key); };
  // The scheduler is kept so that waitForMirrorSchedules can find the tasks at shutdown.
  schedules_ = s;
  s->Start(ctx);
  logger_.Info("mirror schedules enabled", {{"schedules", cfg_.Mirror.Schedules.size()}});
}

void Server::waitForMirrorSchedules(const base::Context& ctx) {
  auto s = schedules_;
  if (!s) return;
  // If waitAtMost gives false, the wait is logged as a schedule still running.
  if (!waitAtMost(ctx, kScheduleShutdownWait, [s] { s->Wait(); })) {
    logger_.Warn("mirror schedule still running at shutdown");
  }
}

}  // namespace tarnwick::server
