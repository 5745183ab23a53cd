// The server while its database is out: the JSON API's answer, the look
// that says when the database is back, and the background passes, which
// say the outage once between them rather than a line each per pass.
#include <gtest/gtest.h>

#include <string>

#include "base/context.h"
#include "server/eviction.h"
#include "server/jobs.h"
#include "server/json_response.h"
#include "server/outage_watch.h"
#include "server/reclaim.h"
#include "server/retention.h"
#include "store/database/sql.h"
#include "store/outage.h"
#include "store/storage/storage.h"
#include "support/response_recorder.h"
#include "support/unreachable_db.h"
#include "maintenance_fixture.h"

namespace tarnwick::server {
namespace {

using testing::logLines;

TEST(WriteUnavailable, AnswersComeBackLaterInTheJSONErrorForm) {
  struct Case {
    std::string_view what;
    base::Error err;
    int code;  // 0: nothing written
    std::string_view body;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"database", base::Errorf("searching: {}: no answer within 1s", database::ErrUnavailable), 503,
            "{\"code\":\"DATABASE_UNAVAILABLE\",\"message\":\"database unavailable\"}\n"},
           {"storage", base::Errorf("{}: too many open files", storage::ErrUnavailable), 503,
            "{\"code\":\"STORAGE_UNAVAILABLE\",\"message\":\"storage unavailable\"}\n"},
           {"storage full", base::Errorf("{}: no space left", storage::ErrFull), 503,
            "{\"code\":\"STORAGE_FULL\",\"message\":\"storage is full\"}\n"},
           {"any other failure", base::Error::New("no such table: artifacts"), 0, ""},
           {"a closed handle", database::ErrPoolClosed, 0, ""},
       }) {
    testsupport::Recorder w;
    EXPECT_EQ(writeUnavailable(w, c.err), c.code != 0) << c.what;
    EXPECT_EQ(w.wrote, c.code != 0) << c.what;
    if (c.code == 0) continue;
    EXPECT_EQ(w.code, c.code) << c.what;
    EXPECT_EQ(w.body, c.body) << c.what;
    EXPECT_EQ(w.sent.Get("Retry-After"), "5") << c.what;
    EXPECT_EQ(w.sent.Get("Content-Type"), "application/json") << c.what;
  }
  outage::Database().Reset();
  outage::Storage().Reset();
}

// A database whose every call fails as while its server is down, the
// process's log captured, and the trackers reset around each test.
class DatabaseOutage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!out.why().empty()) GTEST_SKIP() << out.why();
  }

  testsupport::DatabaseDown out;
  logLines passes;  // the passes' own logger
};

// Every background pass, several times over: none logs a line of its own,
// the outage is said once and counts them, and a look at the database says
// its end once it answers again.
TEST_F(DatabaseOutage, PassesSayNothingOfTheirOwnAndTheLookSaysTheEnd) {
  const base::Logger log = passes.logger();
  const Clock now = [] { return testing::kT0; };
  retention::Registry registry;
  retention::Rules rules;
  (*rules.Ecosystems)["npm"] = 7 * base::Hour * 24;
  database::DB& db = out.down.db();
  db.BatchHits(std::chrono::milliseconds(20), log);
  for (int round = 0; round < 3; ++round) {
    bool ran = false;
    runExclusive(base::Context(), db, log, "eviction", [&] { ran = true; });
    EXPECT_FALSE(ran) << "a pass ran without its lock";
    evictLRU(base::Context(), db, *out.store, log, 1);
    reclaimPass(base::Context(), db, *out.store, log, base::Hour, now);
    sweepRetention(base::Context(), db, log, registry, rules, testing::kT0);
    auto [brief, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(100));
    backfillMetadataAccess(brief, db, log, 100, std::chrono::milliseconds(20));
    cancel();
    (void)db.RecordArtifactHit("pkg:npm/a@1.0.0", "a-1.0.0.tgz");  // batched, its flushes fail
  }
  base::Context().WaitFor(std::chrono::milliseconds(100));  // more flushes
  EXPECT_TRUE(outage::Database().Down());
  lookAtDatabaseOutage(base::Context(), db, base::Duration::zero());
  EXPECT_TRUE(outage::Database().Down()) << "still refused";
  out.down.Restore();
  // A failure this recent says it goes on: nothing is looked at yet.
  lookAtDatabaseOutage(base::Context(), db);
  EXPECT_TRUE(outage::Database().Down()) << "looked while failures were coming in";
  lookAtDatabaseOutage(base::Context(), db, base::Duration::zero());
  EXPECT_FALSE(outage::Database().Down());
  (void)db.Close();

  EXPECT_EQ(passes.str().find("level=WARN"), std::string::npos) << passes.str();
  EXPECT_EQ(passes.str().find("level=ERROR"), std::string::npos) << passes.str();
  const std::string text = out.said.str();
  EXPECT_EQ(out.said.count(testsupport::OutageLog::kBegan), 1) << text;
  EXPECT_EQ(out.said.count("msg=\"database available again\""), 1) << text;
  const size_t end = text.find("msg=\"database available again\"");
  ASSERT_NE(end, std::string::npos) << text;
  const std::string line = text.substr(end, text.find('\n', end) - end);
  const size_t skipped = line.find(" passes_skipped=");
  ASSERT_NE(skipped, std::string::npos) << line;
  // Five passes a round at least, and hit flushes besides.
  EXPECT_GE(std::stoi(line.substr(skipped + 16)), 15) << line;
}

}  // namespace
}  // namespace tarnwick::server
