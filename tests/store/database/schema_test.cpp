/*
 * Checks that opening, creating and migrating a database gives the same schema on each SQL
 * dialect, and runs extra PostgreSQL-only cases for concurrent starts and restricted roles. The
 * helpers names and catalogue read table columns, idx-prefixed indexes and triggers from each
 * engine's own system catalogue into a Catalogue. Tests compare Catalogues or single counts. The
 * cases are a database made new, one reopened, one upgraded from an old layout, a migration record
 * removed, and a migration made to fail part-way.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>

#include "store/database/db_fixture.h"

namespace tarnwick::database::testing {
namespace {

// Snapshot of a schema by name only. The defaulted == compares all three members, so two databases
// match only when every table has the same set of column names and the index and trigger name sets
// are equal.
struct Catalogue {
  std::map<std::string, std::set<std::string>> columns;  // table -> columns
  // Only names starting with "idx" are collected, so indexes the engine creates and names for
  // UNIQUE constraints never appear here.
  std::set<std::string> indexes;                         // the named ones
  std::set<std::string> triggers;
  bool operator==(const Catalogue&) const = default;
};

// Runs sql and gathers each row's "name" column into a set, so every query must alias its column
// to name. A failed query records a non-fatal failure and returns an empty set, so the caller
// keeps running and later comparisons fail instead.
std::set<std::string> names(DB& db, const std::string& sql, const Args& args = {}) {
  std::set<std::string> out;
  auto rows = db.Select(sql, args);
  EXPECT_TRUE(rows) << sql << ": " << rows.error().Message();
  if (rows) {
    for (const Row& r : *rows) out.insert(r.TextOr("name"));
  }
  return out;
}

Catalogue catalogue(DB& db) {
  Catalogue c;
  bool pg = db.IsPostgres();
  auto tables = pg ? names(db, "SELECT table_name AS name FROM information_schema.tables WHERE table_schema = 'public'")
                   : names(db, "SELECT name FROM sqlite_master WHERE type = 'table'");
  for (const auto& t : tables) {
    c.columns[t] = pg ? names(db, "SELECT column_name AS name FROM information_schema.columns WHERE table_name = ?", {t})
                      : names(db, "SELECT name FROM pragma_table_info(?)", {t});
  }
  c.indexes = pg ? names(db, "SELECT indexname AS name FROM pg_indexes WHERE schemaname = 'public' AND indexname LIKE 'idx%'")
                 : names(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx%'");
  // DISTINCT is needed because information_schema.triggers lists a trigger once per event it fires
  // on.
  c.triggers = pg ? names(db, "SELECT DISTINCT trigger_name AS name FROM information_schema.triggers")
                  : names(db, "SELECT name FROM sqlite_master WHERE type = 'trigger'");
  return c;
}

using SchemaTest = DBTest;

TEST_P(SchemaTest, NewDatabaseHasEveryTableIndexAndMigration) {
  DBPtr db = OpenWithSchema();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->MigrateSchema());
  Catalogue c = catalogue(*db);
  std::set<std::string> tables;
  // The tables are the keys of columns, since catalogue adds a key for every table it finds.
  for (const auto& [t, _] : c.columns) tables.insert(t);
  std::set<std::string> want{"schema_info", "packages",       "versions",       "artifacts",
                             "pending_deletes", "job_runs",   "fetch_leases",   "vulnerabilities",
                             "metadata_cache",  "metadata_dates", "upstream_holds", "migrations",
                             "package_totals"};
  EXPECT_EQ(tables, want);
  // packages.purl and versions.purl are unique by their column constraints,
  // whose indexes the engine names itself.
  std::set<std::string> indexes{"idx_packages_ecosystem_name", "idx_versions_package_purl", "idx_artifacts_version_filename",
                                 "idx_artifacts_storage_path", "idx_artifacts_content_hash", "idx_artifacts_filename",
                                 "idx_artifacts_last_accessed", "idx_artifacts_last_used", "idx_artifacts_fetched_at",
                                 "idx_pending_deletes_queued_at", "idx_vulns_id_pkg", "idx_vulns_ecosystem_pkg",
                                 "idx_metadata_eco_name", "idx_metadata_storage_path", "idx_metadata_last_used",
                                 "idx_package_totals_hits", "idx_package_totals_list_hits", "idx_package_totals_list_name",
                                 "idx_package_totals_list_size", "idx_package_totals_list_cached_at",
                                 "idx_package_totals_list_ecosystem"};
  // Name search on PostgreSQL has a trigram index; SQLite scans names.
  if (postgres()) indexes.insert("idx_packages_name_trgm");
  // Exact equality, so an extra idx index from a migration fails the test as surely as a missing
  // one.
  EXPECT_EQ(c.indexes, indexes);
  // The totals are kept by triggers on the three tables they are counted from.
  EXPECT_FALSE(c.triggers.empty());
  // value_or(-1) turns a failed read into a mismatch instead of an abort.
  EXPECT_EQ(db->SchemaVersion().value_or(-1), 1);
  auto applied = names(*db, "SELECT name FROM migrations");
  auto migrations = MigrationNames();
  EXPECT_EQ(applied, std::set<std::string>(migrations.begin(), migrations.end()));
  // Every 25 in this file depends on this count of migrations.
  EXPECT_EQ(migrations.size(), 25u);

  // A second start runs nothing: no migration is recorded again.
  std::string before = Text(*db, "SELECT MAX(applied_at) FROM migrations");
  ASSERT_TRUE(db->MigrateSchema());
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM migrations"), 25);
  EXPECT_EQ(Text(*db, "SELECT MAX(applied_at) FROM migrations"), before);
}

TEST_P(SchemaTest, OpenOrCreateKeepsAnExistingDatabase) {
  {
    DBPtr db = OpenWithSchema();
    ASSERT_TRUE(db);
    // A marker row that must survive the close and reopen below.
    ASSERT_TRUE(db->Exec("INSERT INTO job_runs (name, started_at) VALUES (?, ?)", {"keep", base::Now()}));
    // Closing first makes the second open start from what was stored.
    ASSERT_TRUE(db->Close());
  }
  DBPtr db = OpenWithSchema();
  ASSERT_TRUE(db);
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM job_runs WHERE name = ?", {"keep"}), 1);
  // Exactly one schema_info row shows reopening did not add a second version row.
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM schema_info"), 1);
}

// The schema of a database made before most columns and tables existed,
// without a migrations table, with one cached document.
void createOldSchema(DB& db) {
  // Column types differ by engine, so the same statements work on both.
  const char* id = db.IsPostgres() ? "id SERIAL PRIMARY KEY" : "id INTEGER PRIMARY KEY";
  const char* ts = db.IsPostgres() ? "TIMESTAMP" : "DATETIME";
  for (const std::string& sql : {
           fmt::format("CREATE TABLE schema_info (version INTEGER NOT NULL)"),
           fmt::format("CREATE TABLE packages ({0}, purl TEXT NOT NULL UNIQUE, ecosystem TEXT NOT NULL, name TEXT NOT "
                       "NULL, latest_version TEXT, license TEXT, description TEXT, homepage TEXT, repository_url "
                       "TEXT, created_at {1}, updated_at {1})",
                       id, ts),
           fmt::format("CREATE UNIQUE INDEX idx_packages_purl ON packages(purl)"),
           fmt::format("CREATE INDEX idx_packages_ecosystem_name ON packages(ecosystem, name)"),
           fmt::format("CREATE TABLE versions ({0}, purl TEXT NOT NULL UNIQUE, package_purl TEXT NOT NULL, license "
                       "TEXT, published_at {1}, created_at {1}, updated_at {1})",
                       id, ts),
           fmt::format("CREATE UNIQUE INDEX idx_versions_purl ON versions(purl)"),
           fmt::format("CREATE INDEX idx_versions_package_purl ON versions(package_purl)"),
           fmt::format("CREATE TABLE metadata_cache ({0}, ecosystem TEXT NOT NULL, name TEXT NOT NULL, storage_path "
                       "TEXT NOT NULL, etag TEXT, content_type TEXT, size INTEGER, last_modified {1}, fetched_at {1}, "
                       "created_at {1}, updated_at {1})",
                       id, ts),
           fmt::format("CREATE UNIQUE INDEX idx_metadata_eco_name ON metadata_cache(ecosystem, name)"),
       }) {
    // ASSERT inside a void helper returns only from this helper, and the calling test then
    // continues.
    ASSERT_TRUE(db.Exec(sql)) << sql;
  }
  ASSERT_TRUE(db.Exec("INSERT INTO schema_info (version) VALUES (?)", {1}));
  // The one document is cached with an etag and fetched_at set. The migration test expects both
  // cleared afterwards.
  ASSERT_TRUE(db.Exec("INSERT INTO metadata_cache (ecosystem, name, storage_path, etag, fetched_at) VALUES (?, ?, ?, ?, ?)",
                      {"npm", "left-pad", "npm/left-pad.json", "\"v1\"", base::Now()}));
}

TEST_P(SchemaTest, MigrationsBringAnOlderDatabaseToTheCurrentSchema) {
  DBPtr old = OpenBare();
  ASSERT_TRUE(old);
  createOldSchema(*old);
  ASSERT_TRUE(old->MigrateSchema());

  // The same tables, columns and indexes as a database created new.
  std::string freshLocation = FreshLocation();
  auto fresh = postgres() ? OpenPostgresOrCreate(freshLocation) : OpenOrCreate(freshLocation);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  // The upgraded database must end with the same tables, columns, indexes and triggers as one
  // created new.
  EXPECT_EQ(catalogue(*old), catalogue(**fresh));
  EXPECT_EQ(Int(*old, "SELECT COUNT(*) FROM migrations"), 25);

  // The document cached before encodings were kept lost its validators;
  // a second run changes nothing.
  EXPECT_TRUE(Int(*old, "SELECT COUNT(*) FROM metadata_cache WHERE etag IS NULL AND fetched_at IS NULL") == 1);
  // Setting an etag after migration and migrating again shows that the step clearing validators
  // does not run a second time.
  ASSERT_TRUE(old->Exec("UPDATE metadata_cache SET etag = ?", {"\"v2\""}));
  ASSERT_TRUE(old->MigrateSchema());
  EXPECT_EQ(Text(*old, "SELECT etag FROM metadata_cache"), "\"v2\"");
  (void)(*fresh)->Close();
}

TEST_P(SchemaTest, AMissingMigrationRunsAndIsRecorded) {
  DBPtr db = OpenWithSchema();
  ASSERT_TRUE(db);
  // Removing both the index and its migration record makes MigrateSchema run just that migration
  // again.
  ASSERT_TRUE(db->Exec("DROP INDEX idx_artifacts_filename"));
  ASSERT_TRUE(db->Exec("DELETE FROM migrations WHERE name = ?", {"019_add_artifact_filename_index"}));
  ASSERT_TRUE(db->MigrateSchema());
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM migrations WHERE name = ?", {"019_add_artifact_filename_index"}), 1);
  EXPECT_TRUE(catalogue(*db).indexes.contains("idx_artifacts_filename"));
}

// A unique index that repeats a column's UNIQUE constraint goes; one that is
// the column's only uniqueness stays, or the upserts would lose their
// conflict target and duplicate rows could appear.
TEST_P(SchemaTest, ADuplicatePURLIndexGoesOnlyWhereTheConstraintKeepsUniqueness) {
  DBPtr db = OpenWithSchema();
  ASSERT_TRUE(db);
  const char* id = postgres() ? "id SERIAL PRIMARY KEY" : "id INTEGER PRIMARY KEY";
  const char* ts = postgres() ? "TIMESTAMP" : "DATETIME";
  for (const std::string& sql : {
           // This index repeats the UNIQUE constraint that packages.purl already has.
           std::string("CREATE UNIQUE INDEX idx_packages_purl ON packages(purl)"),
           std::string("DROP TABLE versions"),
           fmt::format("CREATE TABLE versions ({0}, purl TEXT NOT NULL, package_purl TEXT NOT NULL, license TEXT, "
                       "published_at {1}, integrity TEXT, yanked {2}, source TEXT, enriched_at {1}, created_at {1}, "
                       "updated_at {1})",
                       id, ts, postgres() ? "BOOLEAN DEFAULT FALSE" : "INTEGER DEFAULT 0"),
           std::string("CREATE UNIQUE INDEX idx_versions_purl ON versions(purl)"),
       }) {
    ASSERT_TRUE(db->Exec(sql)) << sql;
  }
  // Forgetting migration 021 makes it run again against these indexes.
  ASSERT_TRUE(db->Exec("DELETE FROM migrations WHERE name = ?", {"021_drop_duplicate_purl_indexes"}));
  ASSERT_TRUE(db->MigrateSchema());
  auto indexes = catalogue(*db).indexes;
  EXPECT_FALSE(indexes.contains("idx_packages_purl"));
  EXPECT_TRUE(indexes.contains("idx_versions_purl"));

  Package p{.PURL = "pkg:npm/a", .Ecosystem = "npm", .Name = "a"};
  Version v{.PURL = "pkg:npm/a@1", .PackagePURL = "pkg:npm/a"};
  Artifact a{.VersionPURL = "pkg:npm/a@1", .Filename = "a-1.tgz", .UpstreamURL = "https://r.example/a-1.tgz"};
  // The same package and version are recorded twice with different storage paths. One packages row
  // and one versions row afterwards show the upserts still found their conflict target.
  for (const char* path : {"npm/a/1", "npm/a/2"}) {
    a.StoragePath = path;
    a.FetchedAt = base::Now();
    ASSERT_TRUE(db->RecordCachedArtifact(p, v, a));
  }
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM packages"), 1);
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM versions"), 1);
}

TEST_P(SchemaTest, AFailingMigrationStopsAfterRecordingTheEarlierOnes) {
  DBPtr db = OpenBare();
  ASSERT_TRUE(db);
  createOldSchema(*db);
  // Something else already holds the name migration 11 needs.
  ASSERT_TRUE(db->Exec(postgres() ? "CREATE TYPE metadata_dates AS ENUM ('x')"
                                  : "CREATE INDEX metadata_dates ON packages(name)"));
  auto st = db->MigrateSchema();
  ASSERT_FALSE(st);
  // The message names the migration and the failing step, followed by the engine's own error.
  EXPECT_TRUE(st.error().Message().starts_with("migration 011_add_metadata_dates: creating metadata_dates table: "))
      << st.error().Message();
  auto applied = names(*db, "SELECT name FROM migrations");
  auto all = MigrationNames();
  // The first ten names of MigrationNames are expected as recorded, so that list must be in the
  // order migrations run.
  EXPECT_EQ(applied, std::set<std::string>(all.begin(), all.begin() + 10));
}

TEST_P(SchemaTest, TableAndColumnQuestions) {
  DBPtr db = OpenBare();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE schema_info (version INTEGER NOT NULL)"));
  // Each value_or default is the opposite of the expected answer, so an error result fails the
  // check.
  EXPECT_EQ(db->HasTable("schema_info").value_or(false), true);
  EXPECT_EQ(db->HasTable("artifacts").value_or(true), false);
  EXPECT_EQ(db->HasColumn("schema_info", "version").value_or(false), true);
  EXPECT_EQ(db->HasColumn("schema_info", "nope").value_or(true), false);
  EXPECT_EQ(db->HasColumn("no_such_table", "version").value_or(true), false);
  auto v = db->SchemaVersion();
  ASSERT_FALSE(v);
  // schema_info exists but is empty, so SchemaVersion fails with ErrNoRows.
  EXPECT_TRUE(base::Is(v.error(), ErrNoRows));
}

TW_DIALECTS(SchemaTest);

using PostgresSchemaTest = DBTest;

TEST_P(PostgresSchemaTest, ConcurrentStartsCreateTheSchemaOnce) {
  std::string where = Location();
  std::vector<base::Result<DBPtr>> dbs(4);
  std::vector<std::thread> threads;
  for (auto& slot : dbs) {
    // Each thread writes only its own slot, and the slots are read only after every join.
    threads.emplace_back([&slot, &where, this] {
      slot = OpenPostgresOrCreate(where);
      // The migration result is ignored here. The counts checked after the joins are what show the
      // schema was made once.
      if (slot) (void)(*slot)->MigrateSchema();
    });
  }
  for (auto& t : threads) t.join();
  for (auto& d : dbs) ASSERT_TRUE(d) << d.error().Message();
  // One schema_info row and 25 migration rows mean no start repeated the creation or any
  // migration.
  EXPECT_EQ(Int(**dbs[0], "SELECT COUNT(*) FROM schema_info"), 1);
  EXPECT_EQ(Int(**dbs[0], "SELECT COUNT(*) FROM migrations"), 25);
}

// A role that may create tables but not extensions still gets a working
// database; name search then scans instead of using the trigram index.
TEST_P(PostgresSchemaTest, ARoleWithoutExtensionRightsStillCreatesTheSchema) {
  std::string where = Location();
  // The process id in the role name keeps test processes run at once from sharing a role.
  std::string role = fmt::format("tw_plain_{}", getpid());
  {
    auto admin = OpenPostgres(where);
    ASSERT_TRUE(admin) << admin.error().Message();
    for (const std::string& sql : {fmt::format("DROP ROLE IF EXISTS {}", role), fmt::format("CREATE ROLE {} LOGIN", role),
                                   fmt::format("GRANT ALL ON SCHEMA public TO {}", role)}) {
      ASSERT_TRUE((*admin)->Exec(sql)) << sql;
    }
  }
  std::string url = where;
  size_t user = url.find("://") + 3;
  url.replace(user, url.find('@', user) - user, role);
  {
    auto db = OpenPostgresOrCreate(url);
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_TRUE((*db)->MigrateSchema());
    // Without extension rights the trigram index is not created, yet MigrateSchema still
    // succeeded.
    EXPECT_EQ(Int(**db, "SELECT COUNT(*) FROM pg_indexes WHERE indexname = 'idx_packages_name_trgm'"), 0);
    ASSERT_TRUE((*db)->Exec("INSERT INTO packages (purl, ecosystem, name) VALUES ('pkg:npm/left-pad', 'npm', 'left-pad')"));
    ASSERT_TRUE((*db)->Exec("INSERT INTO versions (purl, package_purl) VALUES ('pkg:npm/left-pad@1', 'pkg:npm/left-pad')"));
    // The artifact row gives the version a stored file, so the package takes part in search.
    ASSERT_TRUE((*db)->Exec("INSERT INTO artifacts (version_purl, filename, upstream_url, storage_path) VALUES "
                            "('pkg:npm/left-pad@1', 'f.tgz', '', 'p')"));
    // "ft-pa" lies inside "left-pad", so a count of 1 shows name search works without the trigram
    // index.
    EXPECT_EQ((*db)->CountSearchResults("ft-pa", "").value_or(-1), 1);
    (void)(*db)->Close();
  }
  // DROP OWNED removes what the role created so that DROP ROLE can then succeed. Both results are
  // ignored, as this is cleanup.
  auto admin = OpenPostgres(where);
  ASSERT_TRUE(admin);
  (void)(*admin)->Exec(fmt::format("DROP OWNED BY {}", role));
  (void)(*admin)->Exec(fmt::format("DROP ROLE {}", role));
}

// Runs PostgresSchemaTest only with the "postgres" parameter, which the generator also uses as the
// instance's name.
INSTANTIATE_TEST_SUITE_P(, PostgresSchemaTest, ::testing::Values("postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tarnwick::database::testing
