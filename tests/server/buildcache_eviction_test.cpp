#include "server/buildcache_eviction.h"

#include <filesystem>

#include "base/io.h"
#include "server/maintenance_fixture.h"
#include "support/temp_dir.h"

namespace tarnwick::server::testing {
namespace {

namespace fs = std::filesystem;

// Entries seeded as real files of a file storage, with their modification
// times set, so the sweep reads them through the storage's own listing.
class GradleSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = storage::OpenBucket(base::Context(), "file://" + dir.path().string());
    ASSERT_TRUE(st) << st.error().Message();
    store = std::move(*st);
    lister = dynamic_cast<storage::PrefixLister*>(store.get());
    ASSERT_NE(lister, nullptr);
  }
  void entry(const std::string& key, int64_t size, base::Time mod) {
    std::string path = std::string(kGradleBuildCachePrefix) + key;
    auto r = base::NewStringReader(std::string(static_cast<size_t>(size), 'g'));
    ASSERT_TRUE(store->Store(base::Context(), path, *r));
    auto sys = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(mod.UnixNano())));
    fs::last_write_time(dir.path() / path, fs::file_time_type::clock::from_sys(sys));
  }
  bool has(const std::string& key) {
    return store->Exists(base::Context(), std::string(kGradleBuildCachePrefix) + key).value_or(false);
  }

  tarnwick::testing::TempDir dir;
  std::unique_ptr<storage::Storage> store;
  storage::PrefixLister* lister = nullptr;
};

TEST_F(GradleSweep, AgeThenSizeOldestFirst) {
  base::Time now = kT0;
  entry("ancient", 10, now - 10 * 24 * base::Hour);
  entry("b-old", 60, now - 3 * base::Hour);
  entry("a-old", 30, now - 3 * base::Hour);  // same time: "a-old" sorts first
  entry("new", 40, now - base::Hour);
  // 7 days of age, then 50 bytes of the 130 left: a-old (30) goes first,
  // then b-old (60), leaving 40.
  auto r = sweepGradleBuildCache(base::Context(), *store, *lister, 7 * 24 * base::Hour, 50, now);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->deleted, 3);
  EXPECT_EQ(r->freedBytes, 100);
  for (const auto& [key, kept] : std::vector<std::pair<std::string, bool>>{
           {"ancient", false}, {"a-old", false}, {"b-old", false}, {"new", true}}) {
    EXPECT_EQ(has(key), kept) << key;
  }
}

TEST_F(GradleSweep, SizeAloneStopsOnceTheRestFits) {
  entry("e1", 60, kT0 - 3 * base::Hour);
  entry("e2", 30, kT0 - 2 * base::Hour);
  entry("e3", 40, kT0 - base::Hour);
  auto r = sweepGradleBuildCache(base::Context(), *store, *lister, {}, 100, kT0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->deleted, 1);
  EXPECT_FALSE(has("e1"));
  EXPECT_TRUE(has("e2"));
  EXPECT_TRUE(has("e3"));
  // Nothing to do: no deletion, no error.
  r = sweepGradleBuildCache(base::Context(), *store, *lister, 30 * 24 * base::Hour, 1000, kT0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->deleted, 0);
}

TEST_F(GradleSweep, FailedDeletionStillCountsTowardsTheSizeAndIsReported) {
  entry("stuck", 60, kT0 - 10 * 24 * base::Hour);
  entry("e2", 30, kT0 - 2 * base::Hour);
  entry("e3", 40, kT0 - base::Hour);
  faultyStorage faulty(*store);
  faulty.failing = {std::string(kGradleBuildCachePrefix) + "stuck"};
  auto r = sweepGradleBuildCache(base::Context(), faulty, *lister, 7 * 24 * base::Hour, 100, kT0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "deleting gradle cache entries: disk on fire");
  // The undeletable 60 bytes stay in the total, so e2 went in their place.
  EXPECT_TRUE(has("stuck"));
  EXPECT_FALSE(has("e2"));
  EXPECT_TRUE(has("e3"));
}

TEST(SortOldestFirst, ZeroTimesFirstThenPathOrder) {
  std::vector<storage::ObjectInfo> v{{"b", 1, kT0}, {"c", 1, base::Time{}}, {"a", 1, kT0}, {"d", 1, kT0 - base::Hour}};
  sortOldestFirst(v);
  std::vector<std::string> order;
  for (const auto& o : v) order.push_back(o.Path);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "d", "a", "b"}));
}

}  // namespace
}  // namespace tarnwick::server::testing
