// The storage probe and its cache, over a real directory bucket wrapped so a
// test can make one operation misbehave.
#include "server/health.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/io.h"
#include "store/storage/storage.h"
#include "support/temp_dir.h"

namespace tarnwick::server {
namespace {

// Forwards to a real bucket; each knob breaks one operation the way a
// faulty backend would.
class faultyStorage final : public storage::Storage, public storage::FreeSpace {
 public:
  // Takes ownership of the real bucket, and every operation that no knob breaks is forwarded to it
  // unchanged.
  explicit faultyStorage(std::unique_ptr<storage::Storage> inner) : inner_(std::move(inner)) {}
  // failWrites refuses Store, corruptReads makes Open return fixed bytes the probe did not write,
  // shortSize reports one byte fewer than was stored, and failDeletes refuses Delete.
  bool failWrites = false, corruptReads = false, shortSize = false, failDeletes = false;
  // Counters let a test tell how many probes reached the store and whether cleanup was attempted.
  int stores = 0, deletes = 0;
  std::optional<int64_t> free;  // none: the store cannot tell
  base::Result<std::optional<int64_t>> FreeBytes() override { return free; }

  base::Status Close() override { return inner_->Close(); }
  base::Status Delete(const base::Context& ctx, std::string_view key) override {
    ++deletes;
    if (failDeletes) return base::Fail("permission denied");
    return inner_->Delete(ctx, key);
  }
  base::Result<bool> Exists(const base::Context& ctx, std::string_view key) override { return inner_->Exists(ctx, key); }
  base::Result<base::ReadCloserPtr> Open(const base::Context& ctx, std::string_view key) override {
    // The same string is returned for any key, so the probe's read-back comparison fails whatever
    // it wrote.
    if (corruptReads) return base::NewStringReader("proxy-healthcheck:0000000000000000");
    return inner_->Open(ctx, key);
  }
  base::Result<std::string> SignedURL(const base::Context& ctx, std::string_view key, base::Duration d) override {
    return inner_->SignedURL(ctx, key, d);
  }
  base::Result<int64_t> Size(const base::Context& ctx, std::string_view key) override { return inner_->Size(ctx, key); }
  base::Result<storage::StoreResult> Store(const base::Context& ctx, std::string_view key, base::Reader& r) override {
    ++stores;
    // The counter is incremented before the refusal, so a refused write still counts as a probe
    // that reached the store.
    if (failWrites) return base::Fail("read-only file system");
    auto res = inner_->Store(ctx, key, r);
    // Only the reported size changes while the object on disk stays whole, so the probe's cleanup
    // still finds and removes it.
    if (res && shortSize) res->Size -= 1;
    return res;
  }
  std::string URL() const override { return inner_->URL(); }
  base::Result<int64_t> UsedSpace(const base::Context& ctx) override { return inner_->UsedSpace(ctx); }

 private:
  std::unique_ptr<storage::Storage> inner_;
};

class Probe : public ::testing::Test {
 protected:
  // The table test calls this again for each case, giving it a fresh wrapper with knobs and
  // counters reset over the same directory.
  void SetUp() override {
    auto b = storage::OpenBucket(base::Context(), "file://" + dir.path().string());
    ASSERT_TRUE(b) << b.error().Message();
    st = std::make_unique<faultyStorage>(std::move(*b));
  }
  // Objects left under the probe's prefix.
  size_t leftovers() {
    size_t n = 0;
    std::error_code ec;
    // With the error_code overload, an unreadable directory yields the end iterator and a count of
    // zero instead of an exception.
    for (auto it = std::filesystem::recursive_directory_iterator(dir.path(), ec);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file() && it->path().string().find(".healthcheck") != std::string::npos) ++n;
    }
    return n;
  }
  tarnwick::testing::TempDir dir;
  std::unique_ptr<faultyStorage> st;
};

TEST_F(Probe, FailuresNameTheirStepAndNeverLeaveTheObject) {
  struct Case {
    const char* name;
    void (*breakIt)(faultyStorage&);
    std::string_view message;  // empty: healthy
    int deletes;
  };
  // A refused write stores nothing, so no delete is expected. Every other case expects exactly one
  // cleanup delete, even when verification or the size check fails.
  for (const Case& c : std::initializer_list<Case>{
           {"healthy", [](faultyStorage&) {}, "", 1},
           {"write refused", [](faultyStorage& s) { s.failWrites = true; }, "write: read-only file system", 0},
           {"other bytes", [](faultyStorage& s) { s.corruptReads = true; }, "verify: content mismatch", 1},
           {"short write", [](faultyStorage& s) { s.shortSize = true; }, "size: wrote 33 bytes, expected 34", 1},
           {"delete refused", [](faultyStorage& s) { s.failDeletes = true; }, "delete: permission denied", 1},
       }) {
    SetUp();
    c.breakIt(*st);
    base::Status res = storageProbe(base::Context(), *st);
    EXPECT_EQ(st->deletes, c.deletes) << c.name;
    if (c.message.empty()) {
      EXPECT_TRUE(res) << c.name << ": " << res.error().Message();
      EXPECT_EQ(leftovers(), 0u) << c.name;
      continue;
    }
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().Message(), c.message) << c.name;
    const probeError* pe = base::As<probeError>(res.error());
    ASSERT_NE(pe, nullptr) << c.name;
    // The step is the message up to its first colon, e.g. "write" from "write: read-only file
    // system".
    EXPECT_EQ(pe->step, c.message.substr(0, c.message.find(':'))) << c.name;
    // When deletes are refused the object stays behind, so leftovers are only checked in the other
    // cases.
    if (!st->failDeletes) {
      EXPECT_EQ(leftovers(), 0u) << c.name;
    }
  }
}

TEST_F(Probe, CacheReusesAResultForItsIntervalFailuresIncluded) {
  auto logs = std::make_shared<std::string>();
  base::Logger logger(base::NewTextHandler([logs](std::string_view l) { *logs += l; }));
  // With an hour's interval, the second Check reuses the cached failure without probing, which is
  // why stores stays at 1.
  healthCache hourly(st.get(), std::chrono::hours(1), logger);
  st->failWrites = true;
  EXPECT_FALSE(hourly.Check());
  st->failWrites = false;
  EXPECT_FALSE(hourly.Check()) << "a cached failure is repeated";
  EXPECT_EQ(st->stores, 1);

  // A zero interval probes on every Check: 3 failing plus 2 passing calls add 5 stores to the
  // earlier 1, giving 6.
  healthCache always(st.get(), base::Duration::zero(), logger);
  st->failWrites = true;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(always.Check());
  st->failWrites = false;
  EXPECT_TRUE(always.Check());
  EXPECT_TRUE(always.Check());
  EXPECT_EQ(st->stores, 6);
  // One line per transition, not per probe.
  auto count = [&](std::string_view what) {
    size_t n = 0;
    for (size_t p = logs->find(what); p != std::string::npos; p = logs->find(what, p + 1)) ++n;
    return n;
  };
  // Two failure lines, one for each cache's first failure, and one recovery line when the
  // always-probing cache passes again.
  EXPECT_EQ(count("storage probe failed"), 2u) << *logs;
  EXPECT_EQ(count("storage probe recovered"), 1u) << *logs;
}

// A store that takes the probe's few bytes may still have no room for the
// next artifact: below the floor (the largest recent artifact, never under
// 1 MiB) it is degraded, said once when it starts.
TEST_F(Probe, LittleFreeSpaceIsDegradedAndSaidOnce) {
  // The floor is the larger of the argument and 1 MiB: 0 gives 1 << 20, and 50 MiB gives itself.
  EXPECT_EQ(freeSpaceFloor(0), 1 << 20);
  EXPECT_EQ(freeSpaceFloor(50 << 20), 50 << 20);
  auto logs = std::make_shared<std::string>();
  base::Logger logger(base::NewTextHandler([logs](std::string_view l) { *logs += l; }));
  healthCache always(st.get(), base::Duration::zero(), logger);
  st->free = 1024;
  ASSERT_TRUE(always.Check());
  // 1024 free bytes is far under 1 MiB, yet no floor is set, so nothing is reported.
  EXPECT_EQ(always.Degraded(), "") << "without a floor the free space is not looked at";

  int64_t largest = 8 << 20;
  always.SetFreeSpaceFloor([&] { return freeSpaceFloor(largest); });
  struct Case {
    std::optional<int64_t> free;
    std::string want;
  };
  // 4 MiB is under the 8 MiB floor and is checked twice so the log can be counted once. Exactly 8
  // MiB is not degraded because the comparison is strict, and an unknown free space clears the
  // state.
  for (const Case& c : std::initializer_list<Case>{
           {4 << 20, "free space 4194304 bytes, below 8388608 bytes"},
           {4 << 20, "free space 4194304 bytes, below 8388608 bytes"},
           {8 << 20, ""},
           {std::nullopt, ""},
       }) {
    st->free = c.free;
    ASSERT_TRUE(always.Check()) << "short of room is not a failed probe";
    EXPECT_EQ(always.Degraded(), c.want);
  }
  size_t said = 0;
  for (size_t p = logs->find("storage is short of free space"); p != std::string::npos;
       p = logs->find("storage is short of free space", p + 1)) {
    ++said;
  }
  EXPECT_EQ(said, 1u) << *logs;
}

TEST(HealthCacheSettings, IntervalText) {
  // Empty text selects 30 s, and "0s" gives the zero interval that probes on every Check. A null
  // storage is accepted here since only the interval text is parsed.
  EXPECT_EQ((*newHealthCache(nullptr, "", {}))->Interval(), std::chrono::seconds(30));
  EXPECT_EQ((*newHealthCache(nullptr, "5m", {}))->Interval(), std::chrono::minutes(5));
  EXPECT_EQ((*newHealthCache(nullptr, "0s", {}))->Interval(), base::Duration::zero());
  // Unparsable text is an error whose message names the setting and quotes the value.
  auto bad = newHealthCache(nullptr, "soon", {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("parsing storage_probe_interval \"soon\": ")) << bad.error().Message();
}

TEST(FormatHolds, UTCToTheSecond) {
  base::Time t(std::chrono::seconds(1777636800) + std::chrono::milliseconds(900));  // 2026-05-01T12:00:00.9Z
  // The .9 s fraction is dropped rather than rounded up, and an empty map gives an empty result.
  auto out = formatHolds({{"registry.npmjs.org", t}});
  EXPECT_EQ(out.at("registry.npmjs.org"), "2026-05-01T12:00:00Z");
  EXPECT_TRUE(formatHolds({}).empty());
}

}  // namespace
}  // namespace tarnwick::server
