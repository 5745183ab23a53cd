// The statistics cache: fresh lists are shared, failures are retried soon.
#include "server/stats.h"

#include <gtest/gtest.h>

#include "store/database/db.h"
#include "support/temp_dir.h"

namespace tarnwick::server {
namespace {

TEST(StatsCache, FreshForTheTTLAfterSuccessAndFiveSecondsAfterFailure) {
  testing::TempDir dir;
  auto db = database::OpenOrCreate((dir.path() / "p.db").string());
  ASSERT_TRUE(db);
  base::MonoTime now{};
  int loads = 0;
  bool fail = false;
  statsCache<int> cache(
      [&](database::DB&) -> base::Result<std::vector<int>> {
        ++loads;
        if (fail) return base::Fail("database is locked");
        return std::vector<int>{loads};
      },
      {}, [&] { return now; });

  auto [first, err1] = cache.Get(**db);
  EXPECT_TRUE(err1);
  EXPECT_EQ(first, std::vector<int>{1});
  now += std::chrono::seconds(59);
  EXPECT_EQ(cache.Get(**db).first, std::vector<int>{1});
  EXPECT_EQ(loads, 1);

  now += std::chrono::seconds(1);
  fail = true;
  auto [kept, err2] = cache.Get(**db);
  EXPECT_FALSE(err2);
  EXPECT_EQ(kept, std::vector<int>{1}) << "the last good list survives a failure";
  now += std::chrono::seconds(4);
  EXPECT_FALSE(cache.Get(**db).second);
  EXPECT_EQ(loads, 2) << "a failure is remembered for 5 s";
  now += std::chrono::seconds(1);
  fail = false;
  EXPECT_EQ(cache.Get(**db).first, std::vector<int>{3});

  EXPECT_EQ(cache.Refresh(**db).first, std::vector<int>{4}) << "Refresh always loads";
  EXPECT_FALSE(cache.SnapshotAt().IsZero());
}

TEST(StatsCache, AFirstFailureGivesAnEmptyList) {
  testing::TempDir dir;
  auto db = database::OpenOrCreate((dir.path() / "p.db").string());
  ASSERT_TRUE(db);
  statsCache<int> cache([](database::DB&) -> base::Result<std::vector<int>> { return base::Fail("no"); });
  auto [list, err] = cache.Get(**db);
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(err);
  EXPECT_TRUE(cache.SnapshotAt().IsZero());
}

}  // namespace
}  // namespace tarnwick::server
