// Mirror schedules with their waits stepped by the test: claim keys, the
// jittered waits and claim windows, two instances sharing one database,
// shutdown during a wait and during a run, and the schedules that start
// nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/time.h"
#include "base/sync.h"
#include "mirror/mirror.h"
#include "server/mirror_schedule.h"
#include "config/config.h"
#include "server/server.h"
#include "store/database/db_fixture.h"
#include "support/http_test_client.h"
#include "support/local_files.h"

namespace {

using namespace tarnwick;
using namespace std::chrono_literals;
using server::Schedule;
using server::Scheduler;

// Bounds every wait for the scheduler to ask for a sleep or for a held run to start.
constexpr base::Duration kSchedulePatience = 20s;

// Counts the images it is asked for; "hold" images wait until their run is
// cancelled.
struct countingImages : mirror::ImageMirrorer {
  std::atomic<int> calls{0};
  base::Event entered;
  std::pair<handler::ImageResult, base::Error> MirrorImage(const base::Context& ctx, const handler::ImageRef& ref,
                                                           const std::vector<handler::Platform>&) override {
    // Counted before the hold check, so held runs are counted too.
    ++calls;
    if (ref.Name.find("hold") != std::string::npos) {
      entered.Set();
      // A held run ends only when its context is cancelled, so it ends only through shutdown.
      ctx.Wait();
      return {handler::ImageResult{}, ctx.Err()};
    }
    // Any other image succeeds at once with one fetch of 5 bytes.
    return {handler::ImageResult{.Fetched = 1, .Bytes = 5, .Warnings = {}}, {}};
  }
};

// The scheduler's waits, handed out one at a time by the test.
class steppedWaits {
 public:
  // Records the wait asked for, then blocks until the test grants a permit or the context ends;
  // returns false on cancellation, which is how the scheduler is told to stop.
  bool sleep(const base::Context& ctx, base::Duration d) {
    // Registered before the lock is taken: on a context that has ended
    // already, the callback runs at once on this thread.
    auto reg = ctx.OnCancel([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    // Recorded even when the context has already ended, so the test still sees that a wait was
    // asked for.
    asked_.push_back(d);
    cv_.notify_all();
    // Permits are counted, so a release that comes before the scheduler's next sleep is not lost.
    cv_.wait(lock, [&] { return permits_ > 0 || ctx.IsDone(); });
    // Checked before the permit, so cancellation wins even if a permit is waiting.
    if (ctx.IsDone()) return false;
    --permits_;
    return true;
  }
  // The next wait the scheduler asked for (it is waiting on it now).
  base::Duration next() {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, kSchedulePatience, [&] { return !asked_.empty(); })) << "the scheduler never waited";
    // -1 is returned only after the failure above was recorded; no real wait equals it.
    if (asked_.empty()) return base::Duration(-1);
    base::Duration d = asked_.front();
    asked_.pop_front();
    return d;
  }
  // Grants exactly one wait to end.
  void release() {
    std::lock_guard lock(mu_);
    ++permits_;
    cv_.notify_all();
  }
  // Waits asked for that next has not yet taken.
  size_t waits() {
    std::lock_guard lock(mu_);
    return asked_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::Duration> asked_;
  int permits_ = 0;
};

// Log lines of one instance, debug included.
struct logLines {
  std::mutex mu;
  std::vector<std::string> lines;
  // Debug level is needed because the "skipping" line in kSkipped is logged only at debug.
  base::Logger logger() {
    return base::Logger(base::NewTextHandler(
        [this](std::string_view line) {
          std::lock_guard lock(mu);
          lines.emplace_back(line);
        },
        {.level = base::Level::Debug}));
  }
  int count(std::string_view text) {
    std::lock_guard lock(mu);
    int n = 0;
    // Counts lines containing the text, not occurrences within a line.
    for (const auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
  std::string all() {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& l : lines) out += l;
    return out;
  }
};

constexpr std::string_view kRan = "msg=\"mirror schedule run\"";
constexpr std::string_view kSkipped = "level=DEBUG msg=\"mirror schedule: another instance ran it, skipping\"";

// One instance: a scheduler over a one-worker mirror, its waits stepped.
struct instance {
  explicit instance(std::vector<Schedule> schedules, std::shared_ptr<countingImages> imgs = nullptr)
      : images(imgs ? imgs : std::make_shared<countingImages>()) {
    auto m = mirror::Mirror::New(nullptr, nullptr, nullptr, base::Logger(), 1);
    m->Images = images;
    s = std::make_unique<Scheduler>(m, std::move(schedules), log.logger());
    // Every scheduler wait goes through steppedWaits, so it lasts until the test releases it or
    // the instance stops.
    s->sleep = [this](const base::Context& c, base::Duration d) { return waits.sleep(c, d); };
    std::tie(ctx, stop) = base::WithCancel(base::Context());
  }
  // Stopping first makes a pending stepped wait return false, so Wait cannot block on a wait that
  // will never get a permit.
  ~instance() {
    stop();
    s->Wait();
  }
  void bindTo(database::DB& db) {
    // The lambdas keep a reference to db, so the database must outlive the scheduler; the fleet
    // tests declare their databases before the instances for that reason.
    s->Claim = [&db](std::string_view key, base::Duration min) { return db.ClaimJobRun(key, min); };
    s->Release = [&db](std::string_view key) { return db.ReleaseJobRun(key); };
  }
  // Lets the waiting task go and returns the wait it asks for next, so the
  // run in between has ended.
  base::Duration step() {
    // Lets the current wait end; next then returns only after the run in between has asked for its
    // following wait.
    waits.release();
    return waits.next();
  }

  std::shared_ptr<countingImages> images;
  logLines log;
  steppedWaits waits;
  std::unique_ptr<Scheduler> s;
  base::Context ctx;
  base::CancelFunc stop;
};

// One image, no platforms, and the given interval.
Schedule nginx(base::Duration interval) { return Schedule{{"pkg:docker/library/nginx@1.25"}, {}, interval}; }

TEST(MirrorScheduleKey, NamesImagesPlatformsAndIntervalInOrder) {
  const std::string nginx = "pkg:docker/library/nginx@1.25";
  const std::string app = "pkg:oci/app@2?repository_url=127.0.0.1:5000/team/app";
  struct Case {
    Schedule s;
    std::string want;
  };
  // Swapping the order of the platforms or of the images gives a different key, so the key follows
  // the order given rather than treating the lists as sets.
  for (const Case& c : std::initializer_list<Case>{
           {{{nginx}, {"linux/amd64", "linux/arm64"}, 1h}, "mirror-schedule:e935eb1d4eed2f9d86a47c3de677bed7"},
           {{{nginx}, {"linux/arm64", "linux/amd64"}, 1h}, "mirror-schedule:22ba723b300e4ccb1f4a36a14eeda419"},
           {{{nginx, app}, {}, 90s}, "mirror-schedule:68dcc59ed1a2439ff5bd35d74862d153"},
           {{{app, nginx}, {}, 90s}, "mirror-schedule:9d0c128444efca7b31fd15ab294daaf7"},
           {{{nginx}, {}, 24h}, "mirror-schedule:b6a877d33bef88f73ba4450fadceb3cb"},
       }) {
    EXPECT_EQ(server::scheduleKey(c.s), c.want) << c.s.PURLs.size() << " " << c.s.Interval.count();
  }
}

TEST(MirrorSchedule, WaitsAndClaimWindowsFollowTheInterval) {
  struct Case {
    base::Duration interval;
    bool high;  // randN answers n-1 rather than 0
    base::Duration first, next, claim;
    int64_t firstN, nextN;
  };
  // For 2h the first draw spans 10 minutes, so the first wait runs from 0 to 10min - 1ns; later
  // draws span 24min + 1 values, so the next wait runs from 108 to 132 minutes, 90% to 110% of the
  // interval; the claim window is 96 minutes, 80%. For 1min the same shares give 0 to 1min - 1ns,
  // 54 to 66 seconds, and a 48 second claim.
  for (const Case& c : std::initializer_list<Case>{
           {2h, false, 0s, 108min, 96min, base::Duration(10min).count(), base::Duration(24min).count() + 1},
           {2h, true, 10min - 1ns, 132min, 96min, base::Duration(10min).count(), base::Duration(24min).count() + 1},
           {1min, false, 0s, 54s, 48s, base::Duration(1min).count(), base::Duration(12s).count() + 1},
           {1min, true, 1min - 1ns, 66s, 48s, base::Duration(1min).count(), base::Duration(12s).count() + 1},
       }) {
    const std::string name = fmt::format("{} high={}", base::FormatDuration(c.interval), c.high);
    instance in({nginx(c.interval)});
    std::mutex mu;
    std::vector<int64_t> draws;
    std::vector<base::Duration> claims;
    // Answers either end of its range, 0 or n - 1, so the table covers the shortest and longest
    // waits.
    in.s->randN = [&](int64_t n) {
      std::lock_guard lock(mu);
      draws.push_back(n);
      return c.high ? n - 1 : 0;
    };
    // Records the claim window asked for and always grants it.
    in.s->Claim = [&](std::string_view, base::Duration min) -> base::Result<bool> {
      std::lock_guard lock(mu);
      claims.push_back(min);
      return true;
    };
    in.s->Start(in.ctx);
    // The first wait comes before any run.
    EXPECT_EQ(in.waits.next(), c.first) << name;
    EXPECT_EQ(in.step(), c.next) << name;
    EXPECT_EQ(in.step(), c.next) << name;
    in.stop();
    in.s->Wait();
    // One draw for the first wait, then one for each later wait.
    EXPECT_EQ(draws, (std::vector<int64_t>{c.firstN, c.nextN, c.nextN})) << name;
    // One claim per run, with the same window each time.
    EXPECT_EQ(claims, (std::vector<base::Duration>{c.claim, c.claim})) << name;
    EXPECT_EQ(in.log.count(kRan), 2) << name << in.log.all();
  }
}

class MirrorScheduleFleet : public database::testing::DBTest {};
TW_DIALECTS(MirrorScheduleFleet);

TEST_P(MirrorScheduleFleet, OneInstanceRunsEachWindow) {
  // Two instances on one database, with one clock the test moves.
  auto dbA = OpenWithSchema();
  auto dbB = OpenWithSchema();
  // One clock in nanoseconds, shared by both databases and moved by the test, so claim windows
  // expire on the test's say-so.
  std::atomic<int64_t> clock{base::Time(std::chrono::hours(24 * 365 * 50)).UnixNano()};
  for (auto* db : {dbA.get(), dbB.get()}) db->SetClock([&clock] { return base::Time(base::Duration(clock.load())); });
  // Declared after both databases, so the instances stop and release before the databases go away.
  instance a({nginx(1h)}), b({nginx(1h)});
  a.bindTo(*dbA);
  b.bindTo(*dbB);
  a.s->Start(a.ctx);
  b.s->Start(b.ctx);
  a.waits.next();
  b.waits.next();

  // Window 1: a first; b within the window finds it claimed.
  a.step();
  b.step();
  EXPECT_EQ(a.log.count(kRan), 1) << a.log.all();
  EXPECT_EQ(b.log.count(kSkipped), 1) << b.log.all();
  EXPECT_EQ(b.log.count(kRan), 0) << b.log.all();
  // 47 minutes on, still inside the 48-minute claim of a 1-hour interval.
  clock += base::Duration(47min).count();
  b.step();
  EXPECT_EQ(b.log.count(kSkipped), 2) << b.log.all();
  // Window 2: b first this time, and a is the one that skips.
  clock += base::Duration(1min).count();
  b.step();
  a.step();
  EXPECT_EQ(b.log.count(kRan), 1) << b.log.all();
  EXPECT_EQ(a.log.count(kRan), 1) << a.log.all();
  EXPECT_EQ(a.log.count(kSkipped), 1) << a.log.all();
  // Two runs of one image each across both instances: each window ran exactly once.
  EXPECT_EQ(a.images->calls.load() + b.images->calls.load(), 2);
}

TEST_P(MirrorScheduleFleet, ShutdownDuringARunGivesTheClaimBack) {
  auto db = OpenWithSchema();
  instance in({Schedule{{"pkg:docker/hold@1"}, {}, 1h}});
  in.bindTo(*db);
  in.s->Start(in.ctx);
  in.waits.next();
  in.waits.release();
  ASSERT_TRUE(in.images->entered.WaitFor(kSchedulePatience));
  const std::string key = server::scheduleKey(Schedule{{"pkg:docker/hold@1"}, {}, 1h});
  // While the run is held, its claim row exists.
  EXPECT_EQ(database::testing::Int(*db, "SELECT COUNT(*) FROM job_runs WHERE name = ?", {key}), 1);
  in.stop();
  in.s->Wait();
  // Stopping during the run releases the claim, so the row is gone.
  EXPECT_EQ(database::testing::Int(*db, "SELECT COUNT(*) FROM job_runs WHERE name = ?", {key}), 0);
  // Neither a run line nor any error is logged for a run ended by shutdown.
  EXPECT_EQ(in.log.count("mirror schedule"), 0) << "an interrupted run logged: " << in.log.all();
}

TEST(MirrorSchedule, ShutdownDuringTheFirstWaitRunsNothing) {
  instance in({nginx(1h)});
  std::atomic<int> claims{0};
  in.s->Claim = [&](std::string_view, base::Duration) -> base::Result<bool> {
    ++claims;
    return true;
  };
  in.s->Start(in.ctx);
  // The scheduler is now in its first wait; stopping here makes that wait return false before any
  // claim.
  in.waits.next();
  in.stop();
  in.s->Wait();
  EXPECT_EQ(claims.load(), 0);
  EXPECT_EQ(in.images->calls.load(), 0);
}

TEST(MirrorSchedule, AFailedClaimSkipsOneRunOnly) {
  instance in({nginx(1h)});
  std::atomic<int> calls{0};
  in.s->Claim = [&](std::string_view, base::Duration) -> base::Result<bool> {
    // Only the first claim fails; later claims succeed.
    if (++calls == 1) return base::Fail("database is locked");
    return true;
  };
  in.s->Start(in.ctx);
  in.waits.next();
  in.step();
  // The failed claim is logged at WARN with the schedule's index and the error, and no image is
  // mirrored for that run.
  EXPECT_EQ(in.log.count("level=WARN msg=\"mirror schedule: failed to claim run, skipping it\" schedule=0 "
                         "error=\"database is locked\""),
            1)
      << in.log.all();
  EXPECT_EQ(in.images->calls.load(), 0);
  // The next step runs normally, so one failed claim skips only one run.
  in.step();
  EXPECT_EQ(in.log.count(kRan), 1) << in.log.all();
}

TEST(MirrorSchedule, NothingToScheduleStartsNoTask) {
  // No schedule at all, and one without an interval.
  for (std::vector<Schedule> schedules : {std::vector<Schedule>{}, std::vector<Schedule>{nginx(0s)}}) {
    instance in(schedules);
    in.s->Start(in.ctx);
    // Wait returns with the context still live: no task was counted.
    in.s->Wait();
    // No sleep was ever asked for.
    EXPECT_EQ(in.waits.waits(), 0u);
    // A zero interval logs an error naming the schedule's index; an empty list logs nothing.
    EXPECT_EQ(in.log.count("level=ERROR msg=\"mirror schedule has no interval, skipped\" schedule=0"),
              schedules.empty() ? 0 : 1)
        << in.log.all();
  }
}

}  // namespace

// The server as `serve` runs it: schedules and the job API are started only
// when configured, and shutdown ends a schedule in its first wait at once.
class MirrorServerWiring : public database::testing::DBTest {};
TW_DIALECTS(MirrorServerWiring);

TEST_P(MirrorServerWiring, SchedulesAndJobsStartOnlyWhenConfigured) {
  // First without any mirror configuration, then with the job API and one schedule enabled.
  for (bool configured : {false, true}) {
    config::Config cfg = config::Default();
    cfg.Database.Driver = postgres() ? "postgres" : "sqlite";
    (postgres() ? cfg.Database.URL : cfg.Database.Path) = FreshLocation();
    cfg.Storage.URL = "file://" + dir_ + "/artifacts";
    // A free port for each pass, so the two servers do not collide.
    const uint16_t port = testsupport::freePort();
    cfg.Listen = fmt::format("127.0.0.1:{}", port);
    if (configured) {
      cfg.MirrorAPI = true;
      config::MirrorSchedule schedule;
      schedule.Images = {"pkg:docker/library/nginx@1.25"};
      schedule.Interval = "1h";
      schedule.Platforms = {"linux/amd64"};
      cfg.Mirror.Schedules.push_back(schedule);
    }
    ASSERT_TRUE(cfg.Validate());
    logLines log;
    auto s = server::Server::New(std::move(cfg), log.logger(), "test", "none");
    ASSERT_TRUE(s) << s.error().Message();
    // Start blocks until Shutdown, so it runs on its own thread.
    std::thread serving([&] { (void)(*s)->Start(); });
    ASSERT_TRUE((*s)->WaitServing(kSchedulePatience)) << log.all();
    auto conn = testsupport::RawConn::Dial(port);
    ASSERT_TRUE(conn);
    // An unknown job id: only with the job API enabled does the reply carry "job not found".
    ASSERT_TRUE(conn->Send("GET /api/mirror/nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    auto read = conn->ReadToEOF();
    ASSERT_TRUE(read);
    const std::string reply = *read;
    // With the schedule still in its first wait, shutdown must return without anything logged as
    // still running.
    EXPECT_TRUE((*s)->Shutdown());
    serving.join();
    EXPECT_EQ(log.count("level=INFO msg=\"mirror schedules enabled\" schedules=1"), configured ? 1 : 0) << log.all();
    EXPECT_EQ(log.count("still running at shutdown"), 0) << log.all();
    EXPECT_EQ(reply.find("\"message\":\"job not found\"") != std::string::npos, configured) << reply;
  }
}
