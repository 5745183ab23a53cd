// Outages said once each way: the first failure with its error, the end
// with what the outage cost, whatever the number of requests in between.
#include "store/outage.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "store/database/sql.h"
#include "store/storage/storage.h"

namespace tarnwick::outage {
namespace {

using namespace std::chrono_literals;

struct capture {
  std::mutex mu;
  std::vector<std::string> lines;
  base::Logger logger{base::NewTextHandler([this](std::string_view line) {
    std::lock_guard g(mu);
    // Without the time, which is the wall clock's.
    lines.emplace_back(line.substr(line.find(" level=") + 1));
  })};
  std::vector<std::string> take() {
    std::lock_guard g(mu);
    return std::exchange(lines, {});
  }
};

const base::Error kDown = base::Errorf("{}: connection refused", database::ErrUnavailable);

TEST(Tracker, SaysAnOutageOnceWhenItBeginsAndOnceWhenItEnds) {
  capture log;
  Tracker t("db down", "db back");
  const base::MonoTime t0 = base::MonoNow();
  EXPECT_FALSE(t.Down());
  t.Back(log.logger, t0);  // nothing to end
  EXPECT_TRUE(log.take().empty());

  t.Note(log.logger, t0, kDown, Cost::TurnedAway);
  EXPECT_TRUE(t.Down());
  for (int i = 1; i <= 20; ++i) t.Note(log.logger, t0 + i * 100ms, base::Errorf("later {}", i), Cost::TurnedAway);
  t.Note(log.logger, t0 + 3s, kDown, Cost::Degraded);
  t.Note(log.logger, t0 + 4s, kDown, Cost::PassSkipped);
  t.StillDown(t0 + 5s);
  t.Back(log.logger, t0 + 12500ms);
  EXPECT_FALSE(t.Down());
  t.Back(log.logger, t0 + 13s);  // said once
  EXPECT_EQ(log.take(), (std::vector<std::string>{
                            "level=WARN msg=\"db down\" error=\"database unavailable: connection refused\"\n",
                            "level=INFO msg=\"db back\" lasted=12.5s turned_away=21 degraded=1 passes_skipped=1\n",
                        }));
}

// Requests that met the outage just before the end report it just after:
// they begin no new one. A failure later than that does.
TEST(Tracker, FailuresSettlingAfterTheEndBeginNoNewOutage) {
  capture log;
  Tracker t("db down", "db back");
  const base::MonoTime t0 = base::MonoNow();
  t.Note(log.logger, t0, kDown, Cost::TurnedAway);
  t.Back(log.logger, t0 + 10s);
  ASSERT_EQ(log.take().size(), 2u);
  t.Note(log.logger, t0 + 10s + Tracker::kSettle - 1ms, kDown, Cost::TurnedAway);
  EXPECT_FALSE(t.Down());
  EXPECT_TRUE(log.take().empty());
  t.Note(log.logger, t0 + 10s + Tracker::kSettle, kDown, Cost::TurnedAway);
  EXPECT_TRUE(t.Down());
  EXPECT_EQ(log.take(), (std::vector<std::string>{
                            "level=WARN msg=\"db down\" error=\"database unavailable: connection refused\"\n"}));
}

// With nothing looking whether the service is back, a quiet spell ends an
// outage: it is said, up to its last failure, as the next one begins. A
// look that finds the service still failing keeps it going instead.
TEST(Tracker, AQuietSpellEndsAnOutageUnlessALookFoundItStillDown) {
  capture log;
  Tracker t("db down", "db back");
  const base::MonoTime t0 = base::MonoNow();
  t.Note(log.logger, t0, kDown, Cost::TurnedAway);
  t.Note(log.logger, t0 + 2s, kDown, Cost::TurnedAway);
  t.Note(log.logger, t0 + 2s + Tracker::kQuietEnds, kDown, Cost::PassSkipped);
  EXPECT_EQ(log.take(), (std::vector<std::string>{
                            "level=WARN msg=\"db down\" error=\"database unavailable: connection refused\"\n",
                            "level=INFO msg=\"db back\" lasted=2s turned_away=2 degraded=0 passes_skipped=0\n",
                            "level=WARN msg=\"db down\" error=\"database unavailable: connection refused\"\n",
                        }));

  const base::MonoTime t1 = t0 + 2s + Tracker::kQuietEnds;
  EXPECT_FALSE(t.QuietFor(2s, t1 + 2s - 1ms));
  EXPECT_TRUE(t.QuietFor(2s, t1 + 2s));
  t.StillDown(t1 + Tracker::kQuietEnds - 1s);
  EXPECT_FALSE(t.QuietFor(2s, t1 + Tracker::kQuietEnds));
  t.Note(log.logger, t1 + Tracker::kQuietEnds + 10s, kDown, Cost::TurnedAway);
  EXPECT_TRUE(log.take().empty());
  t.Back(log.logger, t1 + 60s);
  EXPECT_EQ(log.take(), (std::vector<std::string>{
                            "level=INFO msg=\"db back\" lasted=1m0s turned_away=1 degraded=0 passes_skipped=1\n"}));
}

TEST(Unavailable, NamesWhatCannotBeUsed) {
  struct Case {
    std::string_view what;
    base::Error err;
    const base::Error* want;
  };
  const base::Error both = base::WrapMany("reading blob", {kDown, storage::ErrUnavailable});
  for (const Case& c : std::initializer_list<Case>{
           {"database, wrapped", base::Errorf("listing: {}", kDown), &database::ErrUnavailable},
           {"storage", base::Errorf("opening: {}: too many open files", storage::ErrUnavailable),
            &storage::ErrUnavailable},
           {"storage full", base::Errorf("{}: no space left on device", storage::ErrFull), &storage::ErrFull},
           {"storage named before the database", both, &storage::ErrUnavailable},
           {"a statement the database refused", base::Error::New("syntax error at or near \"SELEC\""), nullptr},
           {"a closed handle", database::ErrPoolClosed, nullptr},
           {"no error", base::Error{}, nullptr},
       }) {
    EXPECT_EQ(Unavailable(c.err), c.want) << c.what;
  }
}

// The process's trackers log to the default logger; any other error is left
// to its caller.
TEST(Noted, CountsOnlyOutagesAgainstTheirService) {
  capture log;
  Database().Reset();
  Storage().Reset();
  base::SetDefaultLogger(log.logger);

  EXPECT_FALSE(Noted(base::Error::New("no such table: artifacts"), Cost::TurnedAway));
  EXPECT_FALSE(Database().Down());
  EXPECT_TRUE(Noted(base::Errorf("searching: {}", kDown), Cost::TurnedAway));
  EXPECT_TRUE(Noted(kDown, Cost::TurnedAway));
  EXPECT_TRUE(Database().Down());
  EXPECT_FALSE(Storage().Down());
  EXPECT_TRUE(Noted(storage::ErrFull, Cost::Degraded));
  EXPECT_TRUE(Storage().Down());
  Database().Back();
  Storage().Back();
  base::SetDefaultLogger(base::Logger());
  Database().Reset();
  Storage().Reset();
  std::vector<std::string> lines = log.take();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            "level=WARN msg=\"database unavailable, answering requests with 503 until it is back\" "
            "error=\"searching: database unavailable: connection refused\"\n");
  EXPECT_EQ(lines[1].substr(0, lines[1].find('\n')).find("level=WARN msg=\"storage unavailable,"), 0u) << lines[1];
  EXPECT_EQ(lines[2].find("level=INFO msg=\"database available again\" lasted="), 0u) << lines[2];
  EXPECT_NE(lines[2].find(" turned_away=2 degraded=0 passes_skipped=0\n"), std::string::npos) << lines[2];
  EXPECT_EQ(lines[3].find("level=INFO msg=\"storage available again\" lasted="), 0u) << lines[3];
}

}  // namespace
}  // namespace tarnwick::outage
