/*
 * Provides a test fixture, parameterized over the database dialect, that pairs a database opened
 * with the schema with a file bucket in a temporary directory. Its helpers insert package, version
 * and artifact or metadata-cache rows and write the matching blobs, then read back storage paths
 * and queued deletions. The database clock reads the fixture's clock field, so a test moves time
 * by assigning it. logLines gathers logger output under a shared mutex, and faultyStorage wraps a
 * store to fail or observe deletions. Helpers use db and store and so need SetUp to have run.
 */
#pragma once
// A real database (SQLite file or PostgreSQL, by test parameter) and a real
// file storage, with helpers that seed cached artifacts and documents whose
// blobs exist, and a logger whose lines the tests read.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/io.h"
#include "base/log.h"
#include "store/database/db_fixture.h"
#include "store/storage/storage.h"
#include "support/forwarding_storage.h"
#include "support/temp_dir.h"

namespace tarnwick::server::testing {

// A fixed base time in seconds since the epoch, from which tests place rows at offsets.
inline const base::Time kT0 = base::Time(std::chrono::seconds(1'700'000'000));

// Lines logged so far, safe to read while a pass logs from another thread.
struct logLines {
  // The mutex and text sit behind shared pointers, so every logger made by logger() appends to the
  // same text and keeps it alive even if it outlives this struct.
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::string> text = std::make_shared<std::string>();
  base::Logger logger() const {
    auto m = mu;
    auto t = text;
    // The handler is set to Debug level so debug lines are captured as well.
    return base::Logger(base::NewTextHandler(
        [m, t](std::string_view l) {
          std::lock_guard lock(*m);
          *t += l;
        },
        {.level = base::Level::Debug}));
  }
  std::string str() const {
    std::lock_guard lock(*mu);
    return *text;
  }
  bool has(std::string_view s) const { return str().find(s) != std::string::npos; }
};

class MaintenanceTest : public database::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    db = OpenWithSchema();
    ASSERT_TRUE(db);
    // The lambda reads clock on each call, so later assignments take effect. It captures this, so
    // the fixture must outlive any use of db.
    db->SetClock([this] { return clock; });
    auto st = storage::OpenBucket(base::Context(), "file://" + (blobs.path() / "store").string());
    ASSERT_TRUE(st) << st.error().Message();
    store = std::move(*st);
  }
  void TearDown() override {
    // The store is closed before the database, and both results are ignored in teardown.
    if (store) (void)store->Close();
    if (db) (void)db->Close();
    DBTest::TearDown();
  }

  void put(const std::string& path, const std::string& bytes = "0123456789") {
    auto r = base::NewStringReader(bytes);
    ASSERT_TRUE(store->Store(base::Context(), path, *r));
  }
  bool stored(const std::string& path) { return store->Exists(base::Context(), path).value_or(false); }

  // An artifact of npm package pkg with a blob of size bytes at path.
  void artifact(const std::string& pkg, const std::optional<std::string>& path, std::optional<base::Time> fetched,
                std::optional<base::Time> accessed, const std::string& source = "upstream", int64_t size = 10,
                std::optional<int64_t> id = std::nullopt) {
    std::string purl = "pkg:npm/" + pkg, ver = purl + "@1.0.0";
    // ON CONFLICT DO NOTHING lets repeated calls for the same pkg reuse its package and version
    // rows.
    ASSERT_TRUE(db->Exec("INSERT INTO packages (purl, ecosystem, name) VALUES (?, 'npm', ?) ON CONFLICT DO NOTHING",
                         {purl, pkg}));
    ASSERT_TRUE(
        db->Exec("INSERT INTO versions (purl, package_purl) VALUES (?, ?) ON CONFLICT DO NOTHING", {ver, purl}));
    // An explicit id fixes the row id, and otherwise the database assigns one.
    if (id) {
      ASSERT_TRUE(db->Exec("INSERT INTO artifacts (id, version_purl, filename, upstream_url, storage_path, size, "
                           "fetched_at, last_accessed_at, source) VALUES (?, ?, ?, '', ?, ?, ?, ?, ?)",
                           {*id, ver, pkg + ".tgz", path, size, fetched, accessed, source}));
    } else {
      ASSERT_TRUE(db->Exec("INSERT INTO artifacts (version_purl, filename, upstream_url, storage_path, size, "
                           "fetched_at, last_accessed_at, source) VALUES (?, ?, '', ?, ?, ?, ?, ?)",
                           {ver, pkg + ".tgz", path, size, fetched, accessed, source}));
    }
    // A blob is written only when a path is given, filled with size bytes so the stored size
    // matches the recorded one. Pathless rows have no blob.
    if (path) put(*path, std::string(static_cast<size_t>(size), 'x'));
  }
  void document(const std::string& name, const std::string& path, std::optional<base::Time> accessed,
                base::Time updated, int64_t size = 5) {
    // The updated time is wrapped in LocalTime for both created_at and updated_at, while accessed
    // is bound as given.
    ASSERT_TRUE(db->Exec("INSERT INTO metadata_cache (ecosystem, name, storage_path, content_digest, size, "
                         "last_accessed_at, created_at, updated_at) VALUES ('npm', ?, ?, 'sha256:aa', ?, ?, ?, ?)",
                         {name, path, size, accessed, database::LocalTime{updated}, database::LocalTime{updated}}));
    put(path, std::string(static_cast<size_t>(size), 'm'));
  }
  std::optional<std::string> pathOf(const std::string& pkg) {
    auto row = db->Get("SELECT storage_path FROM artifacts WHERE filename = ?", {pkg + ".tgz"});
    if (!row) return std::nullopt;
    auto cell = row->First();
    // A missing row and a NULL storage_path both give nullopt.
    if (const auto* s = std::get_if<std::string>(&cell)) return *s;
    return std::nullopt;
  }
  std::set<std::string> queued() {
    std::set<std::string> out;
    // A failing query is treated as an empty queue.
    for (const database::Row& r : db->Select("SELECT path FROM pending_deletes").value_or(database::Rows{})) {
      out.insert(r.TextOr("path"));
    }
    return out;
  }

  tarnwick::testing::TempDir blobs;
  database::DBPtr db;
  std::unique_ptr<storage::Storage> store;
  base::Time clock = kT0;
  logLines logs;
};

// Storage whose deletions fail for chosen paths, and which can call back
// on every deletion (to advance a clock or interleave other work).
class faultyStorage : public testsupport::ForwardingStorage {
 public:
  using ForwardingStorage::ForwardingStorage;
  std::set<std::string> failing;
  std::function<void(std::string_view)> onDelete;
  int deletes = 0;

  // Returns success without forwarding, so closing this wrapper leaves the wrapped store open for
  // the fixture's TearDown.
  base::Status Close() override { return base::Ok(); }
  base::Status Delete(const base::Context& ctx, std::string_view key) override {
    deletes++;
    if (onDelete) onDelete(key);
    // onDelete runs and deletes counts before this check, so both also see attempts on failing
    // paths.
    if (failing.contains(std::string(key))) return base::Fail("disk on fire");
    return ForwardingStorage::Delete(ctx, key);
  }
};

}  // namespace tarnwick::server::testing
