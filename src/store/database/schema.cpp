// The tables and indexes of the metadata database, how a new database is
// created, and the named migrations that bring an older one up to date.
// Both dialects share one layout; only the spellings below differ.
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "store/database/db.h"

namespace tarnwick::database {
namespace {

struct Spelling {
  const char* id;        // surrogate key
  const char* ts;        // point in time
  const char* big;       // 64-bit count, size or epoch number
  const char* yanked;    // versions.yanked
  const char* lastUsedA; // artifacts last-use expression index key
  const char* lastUsedM; // metadata_cache last-use expression index key
};

constexpr Spelling kSQLiteSpelling{"id INTEGER PRIMARY KEY", "DATETIME", "INTEGER", "INTEGER DEFAULT 0",
                                   "COALESCE(last_accessed_at, fetched_at)",
                                   "COALESCE(last_accessed_at, updated_at)"};
constexpr Spelling kPostgresSpelling{"id SERIAL PRIMARY KEY", "TIMESTAMP", "BIGINT", "BOOLEAN DEFAULT FALSE",
                                     "(COALESCE(last_accessed_at, fetched_at)) NULLS FIRST",
                                     "(COALESCE(last_accessed_at, updated_at)) NULLS FIRST"};

const Spelling& spelling(const DB& db) { return db.IsPostgres() ? kPostgresSpelling : kSQLiteSpelling; }

std::string artifactsText(const Spelling& s) {
  return fmt::format(R"(CREATE TABLE IF NOT EXISTS artifacts (
  {0},
  version_purl TEXT NOT NULL,
  filename TEXT NOT NULL,
  upstream_url TEXT NOT NULL,
  storage_path TEXT,
  content_hash TEXT,
  size {2},
  content_type TEXT,
  fetched_at {1},
  hit_count {2} DEFAULT 0,
  last_accessed_at {1},
  created_at {1},
  updated_at {1},
  source TEXT NOT NULL DEFAULT 'upstream',
  manifest TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_artifacts_version_filename ON artifacts(version_purl, filename);
CREATE INDEX IF NOT EXISTS idx_artifacts_storage_path ON artifacts(storage_path);
CREATE INDEX IF NOT EXISTS idx_artifacts_content_hash ON artifacts(content_hash);
CREATE INDEX IF NOT EXISTS idx_artifacts_filename ON artifacts(filename);
CREATE INDEX IF NOT EXISTS idx_artifacts_last_accessed ON artifacts(last_accessed_at);
CREATE INDEX IF NOT EXISTS idx_artifacts_fetched_at ON artifacts(fetched_at);
)",
                     s.id, s.ts, s.big);
}

std::string vulnerabilitiesTable(const Spelling& s, const char* ifNotExists) {
  return fmt::format(R"(CREATE TABLE {3}vulnerabilities (
  {0},
  vuln_id TEXT NOT NULL,
  ecosystem TEXT NOT NULL,
  package_name TEXT NOT NULL,
  severity TEXT,
  summary TEXT,
  fixed_version TEXT,
  cvss_score REAL,
  "references" TEXT,
  fetched_at {1},
  created_at {1},
  updated_at {1}
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_vulns_id_pkg ON vulnerabilities(vuln_id, ecosystem, package_name);
CREATE INDEX IF NOT EXISTS idx_vulns_ecosystem_pkg ON vulnerabilities(ecosystem, package_name);
)",
                     s.id, s.ts, s.big, ifNotExists);
}

std::string pendingDeletesTable(const Spelling& s) {
  return fmt::format("CREATE TABLE IF NOT EXISTS pending_deletes (\n  path TEXT NOT NULL PRIMARY KEY,\n"
                     "  queued_at {} NOT NULL\n)",
                     s.ts);
}
constexpr const char* kPendingDeletesIndex =
    "CREATE INDEX IF NOT EXISTS idx_pending_deletes_queued_at ON pending_deletes(queued_at)";
std::string jobRunsTable(const Spelling& s) {
  return fmt::format("CREATE TABLE IF NOT EXISTS job_runs (\n  name TEXT NOT NULL PRIMARY KEY,\n"
                     "  started_at {} NOT NULL\n)",
                     s.ts);
}
std::string fetchLeasesTable(const Spelling& s) {
  return fmt::format("CREATE TABLE IF NOT EXISTS fetch_leases (\n  key TEXT NOT NULL PRIMARY KEY,\n"
                     "  owner TEXT NOT NULL,\n  expires_at {} NOT NULL,\n  failed BOOLEAN NOT NULL DEFAULT FALSE\n)",
                     s.ts);
}
std::string metadataDatesTable(const Spelling& s) {
  return fmt::format("CREATE TABLE IF NOT EXISTS metadata_dates (\n  ecosystem TEXT NOT NULL,\n"
                     "  proxy_url TEXT NOT NULL,\n  name TEXT NOT NULL,\n  etag TEXT NOT NULL,\n"
                     "  last_modified {} NOT NULL,\n  PRIMARY KEY (ecosystem, proxy_url, name)\n)",
                     s.big);
}
std::string upstreamHoldsTable(const Spelling& s) {
  return fmt::format("CREATE TABLE IF NOT EXISTS upstream_holds (\n  host TEXT NOT NULL PRIMARY KEY,\n"
                     "  until_ms {} NOT NULL\n)",
                     s.big);
}
std::string migrationsTable(const Spelling& s) {
  return fmt::format("CREATE TABLE IF NOT EXISTS migrations (\n  name TEXT NOT NULL PRIMARY KEY,\n"
                     "  applied_at {} NOT NULL\n)",
                     s.ts);
}
constexpr const char* kMetadataStoragePathIndex =
    "CREATE INDEX IF NOT EXISTS idx_metadata_storage_path ON metadata_cache(storage_path)";
std::string metadataLastUsedIndex(const Spelling& s) {
  return fmt::format("CREATE INDEX IF NOT EXISTS idx_metadata_last_used ON metadata_cache({})", s.lastUsedM);
}
std::string artifactsLastUsedIndex(const Spelling& s) {
  return fmt::format("CREATE INDEX IF NOT EXISTS idx_artifacts_last_used ON artifacts({})", s.lastUsedA);
}

// Per-package totals of cached artifacts, kept by triggers so that the
// search and the package list read one narrow row per package instead of
// joining and summing every version and artifact on each page. A row exists
// for every package purl with a cached artifact (whether or not its package
// row does yet); package_id, ecosystem and name are copies from the package
// row, null while there is none. The index carries the name and ecosystem so
// a search walks it in hits order and tests names without touching a table.
//
// Any change to which artifacts are cached, their sizes, fetch times or
// links recomputes the affected package from scratch, so the totals cannot
// drift from what the joins would give. Only the hit counter, bumped on
// every download, is kept by difference: a recount per download would cost
// a large package a pass over all its artifacts.
//
// Both engines keep them: PostgreSQL too joined and grouped a million
// artifacts for every page of the listing. There the triggers call one
// function that recounts a package (below).
//
// Recounts the packages whose versions pass the condition (on v).
std::string packageTotalsInsert(std::string_view condition) {
  return fmt::format(
      "INSERT INTO package_totals (package_purl, package_id, ecosystem, name, hits, size, cached_at, artifacts) "
      "SELECT v.package_purl, p.id, p.ecosystem, p.name, COALESCE(SUM(a.hit_count), 0), COALESCE(SUM(a.size), 0), "
      "MAX(a.fetched_at), COUNT(*) FROM versions v JOIN artifacts a ON a.version_purl = v.purl "
      "LEFT JOIN packages p ON p.purl = v.package_purl "
      "WHERE {}a.storage_path IS NOT NULL GROUP BY v.package_purl, p.id, p.ecosystem, p.name;\n",
      condition);
}

std::string packageTotalsRefresh(std::string_view purl) {
  return fmt::format("DELETE FROM package_totals WHERE package_purl = {0};\n  {1}", purl,
                     packageTotalsInsert(fmt::format("v.package_purl = {} AND ", purl)));
}

std::string packageTotalsSortIndexes() {
  return "CREATE INDEX IF NOT EXISTS idx_package_totals_list_hits ON package_totals(hits DESC, package_purl) "
         "WHERE package_id IS NOT NULL;\n"
         "CREATE INDEX IF NOT EXISTS idx_package_totals_list_name ON package_totals(name, package_purl) "
         "WHERE package_id IS NOT NULL;\n"
         "CREATE INDEX IF NOT EXISTS idx_package_totals_list_size ON package_totals(size DESC, package_purl) "
         "WHERE package_id IS NOT NULL;\n"
         "CREATE INDEX IF NOT EXISTS idx_package_totals_list_cached_at ON package_totals(cached_at DESC, package_purl) "
         "WHERE package_id IS NOT NULL;\n"
         "CREATE INDEX IF NOT EXISTS idx_package_totals_list_ecosystem ON package_totals(ecosystem, name, package_purl) "
         "WHERE package_id IS NOT NULL;\n";
}

// The table and its indexes: one in hits order that also answers a name
// search without reading the table, and one per order the listing offers,
// each ending in the purl that breaks its ties, so that a page of the
// listing is read from an index rather than sorted out of every row.
std::string packageTotalsTable(const Spelling& s) {
  return fmt::format(R"(CREATE TABLE IF NOT EXISTS package_totals (
  package_purl TEXT NOT NULL PRIMARY KEY,
  package_id {0},
  ecosystem TEXT,
  name TEXT,
  hits {0} NOT NULL,
  size {0} NOT NULL,
  cached_at {1},
  artifacts {0} NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_package_totals_hits ON package_totals(hits DESC, package_id, ecosystem, name);
)",
                     s.big, s.ts) +
         packageTotalsSortIndexes();
}

// A PL/pgSQL function whose every lookup is by an indexed key; body is
// its statements, from a line break on. A session plans such a function
// once, and a plan made while the tables looked empty (a new database, or
// many rows written in one transaction before statistics are gathered)
// hashed or scanned a whole table for each row written: 30,000 files
// recorded in one statement took 60 s instead of 3. Inside it only keyed
// probes and nested loops are allowed. The cost those settings add to any
// plan that would need the others also crosses the JIT threshold, and
// compiling each recount cost more than running it: no JIT inside either.
std::string keyedFunction(std::string_view head, std::string_view body) {
  return fmt::format(
      "CREATE OR REPLACE FUNCTION {} LANGUAGE plpgsql\n"
      "  SET enable_seqscan = off SET enable_hashjoin = off SET enable_mergejoin = off SET jit = off AS $$\n"
      "BEGIN{}END\n$$;\n",
      head, body);
}

// PostgreSQL runs many writers at once, so a recount must not read a
// package while another transaction is changing it: two recounts from
// snapshots that each miss the other's artifact would leave a total
// missing one. Every recount first makes sure the package's row exists
// (waiting for a transaction that is creating it) and locks it; its next
// statement then reads with a snapshot taken after the other writers of
// that package committed. A package with nothing cached loses its row.
// The hit counter is kept by difference, as on SQLite; its update waits
// on the same row lock. One trigger function per table, with TG_OP
// choosing the case, as PostgreSQL triggers call functions.
// Every lookup in them is by an indexed key (see keyedFunction).
std::string postgresPackageTotalsText() {
  std::string out = packageTotalsTable(kPostgresSpelling);
  out += keyedFunction("package_totals_refresh(target TEXT) RETURNS void", R"SQL(
  IF target IS NULL OR to_regclass('artifacts') IS NULL THEN RETURN; END IF;
  INSERT INTO package_totals (package_purl, hits, size, artifacts) VALUES (target, 0, 0, 0)
    ON CONFLICT (package_purl) DO NOTHING;
  PERFORM 1 FROM package_totals WHERE package_purl = target FOR UPDATE;
  UPDATE package_totals t SET package_id = s.id, ecosystem = s.ecosystem, name = s.name, hits = s.hits,
      size = s.size, cached_at = s.cached_at, artifacts = s.artifacts
    FROM (SELECT p.id, p.ecosystem, p.name, COALESCE(SUM(a.hit_count), 0) AS hits, COALESCE(SUM(a.size), 0) AS size,
                 MAX(a.fetched_at) AS cached_at, COUNT(*) AS artifacts
          FROM versions v JOIN artifacts a ON a.version_purl = v.purl LEFT JOIN packages p ON p.purl = v.package_purl
          WHERE v.package_purl = target AND a.storage_path IS NOT NULL
          GROUP BY v.package_purl, p.id, p.ecosystem, p.name) s
    WHERE t.package_purl = target;
  IF NOT FOUND THEN
    DELETE FROM package_totals WHERE package_purl = target;
  END IF;
)SQL");
  out += keyedFunction("package_totals_artifacts() RETURNS trigger", R"SQL(
  IF TG_OP = 'INSERT' THEN
    IF NEW.storage_path IS NOT NULL THEN
      PERFORM package_totals_refresh((SELECT package_purl FROM versions WHERE purl = NEW.version_purl));
    END IF;
  ELSIF TG_OP = 'DELETE' THEN
    IF OLD.storage_path IS NOT NULL THEN
      PERFORM package_totals_refresh((SELECT package_purl FROM versions WHERE purl = OLD.version_purl));
    END IF;
  ELSIF OLD.storage_path IS NULL AND NEW.storage_path IS NULL THEN
    NULL;
  ELSIF OLD.storage_path IS NOT NULL AND NEW.storage_path IS NOT NULL
      AND OLD.version_purl IS NOT DISTINCT FROM NEW.version_purl AND OLD.size IS NOT DISTINCT FROM NEW.size
      AND OLD.fetched_at IS NOT DISTINCT FROM NEW.fetched_at THEN
    IF OLD.hit_count IS DISTINCT FROM NEW.hit_count THEN
      UPDATE package_totals SET hits = hits + COALESCE(NEW.hit_count, 0) - COALESCE(OLD.hit_count, 0)
        WHERE package_purl = (SELECT package_purl FROM versions WHERE purl = NEW.version_purl);
    END IF;
  ELSE
    PERFORM package_totals_refresh((SELECT package_purl FROM versions WHERE purl = OLD.version_purl));
    PERFORM package_totals_refresh((SELECT package_purl FROM versions WHERE purl = NEW.version_purl));
  END IF;
  RETURN NULL;
)SQL");
  out += keyedFunction("package_totals_versions() RETURNS trigger", R"SQL(
  IF to_regclass('artifacts') IS NULL THEN RETURN NULL; END IF;
  IF TG_OP = 'UPDATE' THEN
    IF OLD.purl IS DISTINCT FROM NEW.purl OR OLD.package_purl IS DISTINCT FROM NEW.package_purl THEN
      PERFORM package_totals_refresh(OLD.package_purl);
      PERFORM package_totals_refresh(NEW.package_purl);
    END IF;
  ELSIF TG_OP = 'DELETE' THEN
    IF EXISTS (SELECT 1 FROM artifacts WHERE version_purl = OLD.purl AND storage_path IS NOT NULL) THEN
      PERFORM package_totals_refresh(OLD.package_purl);
    END IF;
  ELSIF EXISTS (SELECT 1 FROM artifacts WHERE version_purl = NEW.purl AND storage_path IS NOT NULL) THEN
    PERFORM package_totals_refresh(NEW.package_purl);
  END IF;
  RETURN NULL;
)SQL");
  out += keyedFunction("package_totals_packages() RETURNS trigger", R"SQL(
  IF TG_OP = 'UPDATE' AND OLD.id IS NOT DISTINCT FROM NEW.id AND OLD.purl IS NOT DISTINCT FROM NEW.purl
      AND OLD.ecosystem IS NOT DISTINCT FROM NEW.ecosystem AND OLD.name IS NOT DISTINCT FROM NEW.name THEN
    RETURN NULL;
  END IF;
  IF TG_OP <> 'INSERT' THEN
    PERFORM package_totals_refresh(OLD.purl);
  END IF;
  IF TG_OP = 'INSERT' OR (TG_OP = 'UPDATE' AND OLD.purl IS DISTINCT FROM NEW.purl) THEN
    PERFORM package_totals_refresh(NEW.purl);
  END IF;
  RETURN NULL;
)SQL");
  out += R"SQL(DROP TRIGGER IF EXISTS package_totals_artifacts ON artifacts;
CREATE TRIGGER package_totals_artifacts
  AFTER INSERT OR DELETE OR UPDATE OF hit_count, version_purl, storage_path, size, fetched_at ON artifacts
  FOR EACH ROW EXECUTE FUNCTION package_totals_artifacts();
DROP TRIGGER IF EXISTS package_totals_versions ON versions;
CREATE TRIGGER package_totals_versions AFTER INSERT OR DELETE OR UPDATE OF purl, package_purl ON versions
  FOR EACH ROW EXECUTE FUNCTION package_totals_versions();
DROP TRIGGER IF EXISTS package_totals_packages ON packages;
CREATE TRIGGER package_totals_packages AFTER INSERT OR DELETE OR UPDATE OF id, purl, ecosystem, name ON packages
  FOR EACH ROW EXECUTE FUNCTION package_totals_packages();
)SQL";
  return out;
}

std::string packageTotalsText() {
  constexpr std::string_view kOldPackage = "(SELECT package_purl FROM versions WHERE purl = OLD.version_purl)";
  constexpr std::string_view kNewPackage = "(SELECT package_purl FROM versions WHERE purl = NEW.version_purl)";
  constexpr std::string_view kSetPackage =
      "UPDATE package_totals SET package_id = NEW.id, ecosystem = NEW.ecosystem, name = NEW.name "
      "WHERE package_purl = NEW.purl;\n";
  constexpr std::string_view kClearPackage =
      "UPDATE package_totals SET package_id = NULL, ecosystem = NULL, name = NULL WHERE package_purl = OLD.purl;\n";
  std::string out = packageTotalsTable(kSQLiteSpelling);
  out += fmt::format(
      "CREATE TRIGGER IF NOT EXISTS package_totals_artifact_insert AFTER INSERT ON artifacts "
      "WHEN NEW.storage_path IS NOT NULL BEGIN\n  {}END;\n",
      packageTotalsRefresh(kNewPackage));
  out += fmt::format(
      "CREATE TRIGGER IF NOT EXISTS package_totals_artifact_delete AFTER DELETE ON artifacts "
      "WHEN OLD.storage_path IS NOT NULL BEGIN\n  {}END;\n",
      packageTotalsRefresh(kOldPackage));
  // The two update triggers exclude each other: a recount already includes
  // the new hit count, so the difference must not be added on top.
  out += fmt::format(
      "CREATE TRIGGER IF NOT EXISTS package_totals_artifact_hits AFTER UPDATE OF hit_count ON artifacts "
      "WHEN OLD.storage_path IS NOT NULL AND NEW.storage_path IS NOT NULL AND OLD.version_purl IS NEW.version_purl "
      "AND OLD.size IS NEW.size AND OLD.fetched_at IS NEW.fetched_at AND OLD.hit_count IS NOT NEW.hit_count BEGIN\n"
      "  UPDATE package_totals SET hits = hits + COALESCE(NEW.hit_count, 0) - COALESCE(OLD.hit_count, 0) "
      "WHERE package_purl = {};\nEND;\n",
      kNewPackage);
  out += fmt::format(
      "CREATE TRIGGER IF NOT EXISTS package_totals_artifact_update "
      "AFTER UPDATE OF version_purl, storage_path, size, fetched_at ON artifacts "
      "WHEN (OLD.storage_path IS NOT NULL OR NEW.storage_path IS NOT NULL) AND (OLD.version_purl IS NOT "
      "NEW.version_purl OR OLD.storage_path IS NOT NEW.storage_path OR OLD.size IS NOT NEW.size OR OLD.fetched_at "
      "IS NOT NEW.fetched_at) BEGIN\n  {}  {}END;\n",
      packageTotalsRefresh(kOldPackage), packageTotalsRefresh(kNewPackage));
  // A version links artifacts to a package; recording one usually comes
  // before its artifacts, so the recount runs only when some are cached.
  constexpr std::string_view kCachedUnder =
      "EXISTS (SELECT 1 FROM artifacts WHERE version_purl = {}.purl AND storage_path IS NOT NULL)";
  out += fmt::format(
      "CREATE TRIGGER IF NOT EXISTS package_totals_version_insert AFTER INSERT ON versions WHEN {} BEGIN\n  {}END;\n",
      fmt::format(fmt::runtime(kCachedUnder), "NEW"), packageTotalsRefresh("NEW.package_purl"));
  out += fmt::format(
      "CREATE TRIGGER IF NOT EXISTS package_totals_version_delete AFTER DELETE ON versions WHEN {} BEGIN\n  {}END;\n",
      fmt::format(fmt::runtime(kCachedUnder), "OLD"), packageTotalsRefresh("OLD.package_purl"));
  out += fmt::format(
      "CREATE TRIGGER IF NOT EXISTS package_totals_version_update AFTER UPDATE OF purl, package_purl ON versions "
      "WHEN OLD.purl IS NOT NEW.purl OR OLD.package_purl IS NOT NEW.package_purl BEGIN\n  {}  {}END;\n",
      packageTotalsRefresh("OLD.package_purl"), packageTotalsRefresh("NEW.package_purl"));
  out += fmt::format(
      "CREATE TRIGGER IF NOT EXISTS package_totals_package_insert AFTER INSERT ON packages BEGIN\n  {}END;\n",
      kSetPackage);
  out += fmt::format(
      "CREATE TRIGGER IF NOT EXISTS package_totals_package_delete AFTER DELETE ON packages BEGIN\n  {}END;\n",
      kClearPackage);
  out += fmt::format(
      "CREATE TRIGGER IF NOT EXISTS package_totals_package_update AFTER UPDATE OF id, purl, ecosystem, name ON "
      "packages WHEN OLD.id IS NOT NEW.id OR OLD.purl IS NOT NEW.purl OR OLD.ecosystem IS NOT NEW.ecosystem OR "
      "OLD.name IS NOT NEW.name BEGIN\n  {}  {}END;\n",
      kClearPackage, kSetPackage);
  return out;
}

std::string schemaText(const Spelling& s) {
  std::string out = fmt::format(R"(CREATE TABLE IF NOT EXISTS schema_info (
  version INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS packages (
  {0},
  purl TEXT NOT NULL UNIQUE,
  ecosystem TEXT NOT NULL,
  name TEXT NOT NULL,
  latest_version TEXT,
  license TEXT,
  description TEXT,
  homepage TEXT,
  repository_url TEXT,
  registry_url TEXT,
  supplier_name TEXT,
  supplier_type TEXT,
  source TEXT,
  enriched_at {1},
  vulns_synced_at {1},
  created_at {1},
  updated_at {1}
);
CREATE INDEX IF NOT EXISTS idx_packages_ecosystem_name ON packages(ecosystem, name);
CREATE TABLE IF NOT EXISTS versions (
  {0},
  purl TEXT NOT NULL UNIQUE,
  package_purl TEXT NOT NULL,
  license TEXT,
  published_at {1},
  integrity TEXT,
  yanked {2},
  source TEXT,
  enriched_at {1},
  created_at {1},
  updated_at {1}
);
CREATE INDEX IF NOT EXISTS idx_versions_package_purl ON versions(package_purl);
)",
                                s.id, s.ts, s.yanked);
  out += artifactsText(s);
  out += pendingDeletesTable(s) + ";\n" + kPendingDeletesIndex + ";\n";
  out += jobRunsTable(s) + ";\n";
  out += fetchLeasesTable(s) + ";\n";
  out += vulnerabilitiesTable(s, "IF NOT EXISTS ");
  out += fmt::format(R"(CREATE TABLE IF NOT EXISTS metadata_cache (
  {0},
  ecosystem TEXT NOT NULL,
  name TEXT NOT NULL,
  storage_path TEXT NOT NULL,
  etag TEXT,
  link TEXT,
  content_type TEXT,
  content_encoding TEXT,
  content_digest TEXT,
  size {2},
  last_modified {1},
  fetched_at {1},
  last_accessed_at {1},
  created_at {1},
  updated_at {1}
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_metadata_eco_name ON metadata_cache(ecosystem, name);
)",
                     s.id, s.ts, s.big);
  out += std::string(kMetadataStoragePathIndex) + ";\n";
  out += metadataLastUsedIndex(s) + ";\n";
  out += artifactsLastUsedIndex(s) + ";\n";
  out += metadataDatesTable(s) + ";\n";
  out += upstreamHoldsTable(s) + ";\n";
  out += migrationsTable(s) + ";\n";
  return out;
}

// ---- migrations ----

base::Status execWrapped(DB& db, std::string_view sql, std::string_view context) {
  if (auto r = db.Exec(sql); !r) return base::Fail(r.error(), context);
  return base::Ok();
}

// Name search matches anywhere in a name, which no B-tree index serves; a
// pg_trgm GIN index does, and PostgreSQL still checks every candidate with
// the LIKE itself, so results do not depend on it. The index is only an
// optimisation: a role that may not create extensions keeps searching by
// scanning, and the database still opens. SQLite has no such index: a
// trigram index there costs every new package an index segment write, and
// its searches walk the narrow per-package totals instead.
base::Status addPackageNameTrigramIndex(DB& db) {
  if (!db.IsPostgres()) return base::Ok();
  if (!db.Exec("CREATE EXTENSION IF NOT EXISTS pg_trgm")) {
    auto row = db.Get("SELECT COUNT(*) FROM pg_extension WHERE extname = 'pg_trgm'");
    if (!row) return base::Fail(row.error(), "checking pg_trgm extension");
    if (row->FirstInt().value_or(0) == 0) return base::Ok();
  }
  return execWrapped(db, "CREATE INDEX IF NOT EXISTS idx_packages_name_trgm ON packages USING gin (name gin_trgm_ops)",
                     "creating packages name trigram index");
}

struct Column {
  const char* name;
  std::string type;
};

// Adds each missing column with "ALTER TABLE <table> ADD COLUMN <name> <type>".
base::Status addMissingColumns(DB& db, std::string_view table, const std::vector<Column>& cols) {
  for (const Column& c : cols) {
    auto has = db.HasColumn(table, c.name);
    if (!has) return base::Fail(has.error(), fmt::format("checking column {}", c.name));
    if (*has) continue;
    if (auto st = execWrapped(db, fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, c.name, c.type),
                              fmt::format("adding column {} to {}", c.name, table));
        !st) {
      return st;
    }
  }
  return base::Ok();
}

// One column added under its own pair of messages.
base::Status addColumn(DB& db, std::string_view table, std::string_view column, std::string_view alter,
                       std::string_view checkMsg, std::string_view addMsg, bool* added = nullptr) {
  auto has = db.HasColumn(table, column);
  if (!has) return base::Fail(has.error(), checkMsg);
  if (added) *added = !*has;
  if (*has) return base::Ok();
  return execWrapped(db, alter, addMsg);
}

base::Status migrateAddPackagesEnrichmentColumns(DB& db) {
  const Spelling& s = spelling(db);
  return addMissingColumns(db, "packages",
                           {{"registry_url", "TEXT"},
                            {"supplier_name", "TEXT"},
                            {"supplier_type", "TEXT"},
                            {"source", "TEXT"},
                            {"enriched_at", s.ts},
                            {"vulns_synced_at", s.ts}});
}

base::Status migrateAddVersionsEnrichmentColumns(DB& db) {
  const Spelling& s = spelling(db);
  return addMissingColumns(
      db, "versions", {{"integrity", "TEXT"}, {"yanked", s.yanked}, {"source", "TEXT"}, {"enriched_at", s.ts}});
}

base::Status migrateEnsureArtifactsTable(DB& db) { return db.EnsureArtifactsTable(); }

base::Status migrateEnsureVulnerabilitiesTable(DB& db) {
  auto has = db.HasTable("vulnerabilities");
  if (!has) return base::Fail(has.error(), "checking vulnerabilities table");
  if (*has) return base::Ok();
  if (auto st = db.ExecScript(vulnerabilitiesTable(spelling(db), "")); !st) {
    return base::Fail(st.error(), "creating vulnerabilities table");
  }
  return base::Ok();
}

base::Status migrateEnsureMetadataCacheTable(DB& db) { return db.EnsureMetadataCacheTable(); }

base::Status migrateAddMetadataContentDigest(DB& db) {
  return addColumn(db, "metadata_cache", "content_digest", "ALTER TABLE metadata_cache ADD COLUMN content_digest TEXT",
                   "checking metadata_cache content_digest column", "adding metadata_cache content_digest column");
}

base::Status migrateAddMetadataLink(DB& db) {
  return addColumn(db, "metadata_cache", "link", "ALTER TABLE metadata_cache ADD COLUMN link TEXT",
                   "checking metadata_cache link column", "adding metadata_cache link column");
}

// Documents cached before their encoding was kept may be stored decoded or
// not; clearing the validators makes the next read fetch them afresh.
base::Status migrateAddMetadataContentEncoding(DB& db) {
  bool added = false;
  if (auto st = addColumn(db, "metadata_cache", "content_encoding",
                          "ALTER TABLE metadata_cache ADD COLUMN content_encoding TEXT",
                          "checking metadata_cache content_encoding column",
                          "adding metadata_cache content_encoding column", &added);
      !st || !added) {
    return st;
  }
  return execWrapped(db, "UPDATE metadata_cache SET etag = NULL, fetched_at = NULL",
                     "invalidating metadata_cache validators");
}

base::Status migrateAddPendingDeletes(DB& db) {
  return execWrapped(db, pendingDeletesTable(spelling(db)), "creating pending_deletes table");
}

base::Status migrateAddPendingDeletesQueuedAtIndex(DB& db) {
  return execWrapped(db, kPendingDeletesIndex, "creating pending_deletes queued_at index");
}

base::Status migrateAddMetadataDates(DB& db) {
  return execWrapped(db, metadataDatesTable(spelling(db)), "creating metadata_dates table");
}

base::Status migrateAddArtifactSource(DB& db) {
  return addColumn(db, "artifacts", "source",
                   "ALTER TABLE artifacts ADD COLUMN source TEXT NOT NULL DEFAULT 'upstream'",
                   "checking column source", "adding column source to artifacts");
}

base::Status migrateAddArtifactManifest(DB& db) {
  return addColumn(db, "artifacts", "manifest", "ALTER TABLE artifacts ADD COLUMN manifest TEXT",
                   "checking column manifest", "adding column manifest to artifacts");
}

base::Status migrateAddMetadataLastAccessed(DB& db) {
  const Spelling& s = spelling(db);
  if (auto st = addColumn(db, "metadata_cache", "last_accessed_at",
                          fmt::format("ALTER TABLE metadata_cache ADD COLUMN last_accessed_at {}", s.ts),
                          "checking column last_accessed_at", "adding column last_accessed_at to metadata_cache");
      !st) {
    return st;
  }
  for (const std::string& idx : {std::string(kMetadataStoragePathIndex), metadataLastUsedIndex(s),
                                 artifactsLastUsedIndex(s)}) {
    if (auto st = execWrapped(db, idx, "indexing metadata_cache"); !st) return st;
  }
  return base::Ok();
}

base::Status migrateAddJobRuns(DB& db) {
  return execWrapped(db, jobRunsTable(spelling(db)), "creating job_runs table");
}

base::Status migrateAddFetchLeases(DB& db) {
  return execWrapped(db, fetchLeasesTable(spelling(db)), "creating fetch_leases table");
}

base::Status migrateAddArtifactContentHashIndex(DB& db) {
  return execWrapped(db, "CREATE INDEX IF NOT EXISTS idx_artifacts_content_hash ON artifacts(content_hash)",
                     "creating artifacts content_hash index");
}

base::Status migrateAddUpstreamHolds(DB& db) {
  return execWrapped(db, upstreamHoldsTable(spelling(db)), "creating upstream_holds table");
}

base::Status migrateAddArtifactFilenameIndex(DB& db) {
  return execWrapped(db, "CREATE INDEX IF NOT EXISTS idx_artifacts_filename ON artifacts(filename)",
                     "creating artifacts filename index");
}

// The dashboard's newest cached files: the first entries of an index
// rather than a sort of every file on each view.
base::Status migrateAddArtifactFetchedAtIndex(DB& db) {
  return execWrapped(db, "CREATE INDEX IF NOT EXISTS idx_artifacts_fetched_at ON artifacts(fetched_at)",
                     "creating artifacts fetched_at index");
}

// The UNIQUE constraints on packages.purl and versions.purl already keep an
// index each, which serves every lookup by purl and is the conflict target
// of the upserts. A second unique index on the same column only doubles the
// pages each new package or version writes. One is dropped only where
// another unique index on exactly that column remains (a table made without
// the constraint keeps its own), so uniqueness and the upserts never depend
// on the order the two were made in.
base::Status dropDuplicatePURLIndexes(DB& db) {
  for (auto [table, index] : {std::pair{"packages", "idx_packages_purl"}, std::pair{"versions", "idx_versions_purl"}}) {
    auto others = db.IsPostgres()
                      ? db.Get("SELECT COUNT(*) FROM pg_index i JOIN pg_class t ON t.oid = i.indrelid "
                               "JOIN pg_class x ON x.oid = i.indexrelid "
                               "JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = i.indkey[0] "
                               "WHERE t.relname = ? AND pg_table_is_visible(t.oid) AND x.relname <> ? "
                               "AND i.indisunique AND i.indnatts = 1 AND i.indpred IS NULL "
                               "AND i.indexprs IS NULL AND a.attname = 'purl'",
                               {table, index})
                      : db.Get("SELECT COUNT(*) FROM pragma_index_list(?) l WHERE l.\"unique\" AND l.name <> ? "
                               "AND l.partial = 0 AND (SELECT COUNT(*) FROM pragma_index_info(l.name)) = 1 "
                               "AND (SELECT name FROM pragma_index_info(l.name)) = 'purl'",
                               {table, index});
    if (!others) return base::Fail(others.error(), fmt::format("checking unique indexes of {}", table));
    if (others->FirstInt().value_or(0) == 0) continue;
    if (auto st = execWrapped(db, fmt::format("DROP INDEX IF EXISTS {}", index), fmt::format("dropping {}", index));
        !st) {
      return st;
    }
  }
  return base::Ok();
}

// An existing database gets the totals with their first values, all in one
// transaction so that no recording slips in between the fill and the
// triggers that keep them.
base::Status fillPackageTotals(DB& db, const std::string& text) {
  auto tx = db.Begin(base::Context());
  if (!tx) return base::Fail(tx.error(), "adding package totals");
  std::string script = text + "DELETE FROM package_totals;\n" + packageTotalsInsert("");
  if (auto st = tx->ExecScript(script); !st) return base::Fail(st.error(), "adding package totals");
  if (auto st = tx->Commit(); !st) return base::Fail(st.error(), "adding package totals");
  return base::Ok();
}

base::Status addPackageTotals(DB& db) {
  if (db.IsPostgres()) return base::Ok();
  return fillPackageTotals(db, packageTotalsText());
}

// PostgreSQL's totals came later than SQLite's (see the schema above).
base::Status addPostgresPackageTotals(DB& db) {
  if (!db.IsPostgres()) return base::Ok();
  return fillPackageTotals(db, postgresPackageTotalsText());
}

base::Status addPackageTotalsSortIndexes(DB& db) {
  if (auto st = db.ExecScript(packageTotalsSortIndexes()); !st) {
    return base::Fail(st.error(), "creating package totals sort indexes");
  }
  return base::Ok();
}

struct Migration {
  const char* name;
  base::Status (*fn)(DB&);
};

// The names are stored in the migrations table: never rename one.
constexpr Migration kMigrations[] = {
    {"001_add_packages_enrichment_columns", migrateAddPackagesEnrichmentColumns},
    {"002_add_versions_enrichment_columns", migrateAddVersionsEnrichmentColumns},
    {"003_ensure_artifacts_table", migrateEnsureArtifactsTable},
    {"004_ensure_vulnerabilities_table", migrateEnsureVulnerabilitiesTable},
    {"005_ensure_metadata_cache_table", migrateEnsureMetadataCacheTable},
    {"006_add_metadata_content_digest", migrateAddMetadataContentDigest},
    {"007_add_metadata_link", migrateAddMetadataLink},
    {"008_add_metadata_content_encoding", migrateAddMetadataContentEncoding},
    {"009_add_pending_deletes", migrateAddPendingDeletes},
    {"010_add_pending_deletes_queued_at_index", migrateAddPendingDeletesQueuedAtIndex},
    {"011_add_metadata_dates", migrateAddMetadataDates},
    {"012_add_artifact_source", migrateAddArtifactSource},
    {"013_add_artifact_manifest", migrateAddArtifactManifest},
    {"014_add_metadata_last_accessed", migrateAddMetadataLastAccessed},
    {"015_add_job_runs", migrateAddJobRuns},
    {"016_add_fetch_leases", migrateAddFetchLeases},
    {"017_add_artifact_content_hash_index", migrateAddArtifactContentHashIndex},
    {"018_add_upstream_holds", migrateAddUpstreamHolds},
    {"019_add_artifact_filename_index", migrateAddArtifactFilenameIndex},
    {"020_add_package_name_trigram_index", addPackageNameTrigramIndex},
    {"021_drop_duplicate_purl_indexes", dropDuplicatePURLIndexes},
    {"022_add_package_totals", addPackageTotals},
    {"023_add_artifact_fetched_at_index", migrateAddArtifactFetchedAtIndex},
    {"024_add_postgres_package_totals", addPostgresPackageTotals},
    {"025_add_package_totals_sort_indexes", addPackageTotalsSortIndexes},
};

base::Status recordMigration(Execer& db, const char* name, base::Time at) {
  if (auto r = db.Exec("INSERT INTO migrations (name, applied_at) VALUES (?, ?)", {name, at}); !r) {
    return base::Fail(r.error(), fmt::format("recording migration {}", name));
  }
  return base::Ok();
}

bool missingTable(const base::Error& err) {
  const std::string& m = err.Message();
  return m.find("no such table") != std::string::npos || m.find("does not exist") != std::string::npos;
}

}  // namespace

// Exposed for tests: the names in order.
std::vector<std::string> MigrationNames() {
  std::vector<std::string> out;
  for (const Migration& m : kMigrations) out.emplace_back(m.name);
  return out;
}

base::Result<int64_t> DB::SchemaVersion(const base::Context& ctx) {
  auto row = GetContext(ctx, "SELECT version FROM schema_info LIMIT 1");
  if (!row) return base::Fail(row.error());
  return row->FirstInt().value_or(0);
}

base::Result<bool> DB::HasTable(std::string_view table) {
  auto row = IsPostgres()
                 ? Get("SELECT EXISTS (SELECT FROM information_schema.tables WHERE table_name = $1)", {table})
                 : Get("SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type='table' AND name=?)", {table});
  if (!row) return base::Fail(row.error());
  return row->FirstInt().value_or(0) != 0;
}

base::Result<bool> DB::HasColumn(std::string_view table, std::string_view column) {
  auto row = IsPostgres() ? Get("SELECT EXISTS (SELECT FROM information_schema.columns WHERE table_name = $1 AND "
                                "column_name = $2)",
                                {table, column})
                          : Get("SELECT COUNT(*) > 0 FROM pragma_table_info(?) WHERE name = ?", {table, column});
  if (!row) return base::Fail(row.error());
  return row->FirstInt().value_or(0) != 0;
}

base::Status DB::EnsureArtifactsTable() {
  if (auto st = ExecScript(artifactsText(spelling(*this))); !st) {
    return base::Fail(st.error(), "creating artifacts table");
  }
  return base::Ok();
}

base::Status DB::EnsureMetadataCacheTable() {
  auto has = HasTable("metadata_cache");
  if (!has) return base::Fail(has.error(), "checking metadata_cache table");
  if (*has) return base::Ok();
  const Spelling& s = spelling(*this);
  std::string text = fmt::format(R"(CREATE TABLE metadata_cache (
  {0},
  ecosystem TEXT NOT NULL,
  name TEXT NOT NULL,
  storage_path TEXT NOT NULL,
  etag TEXT,
  link TEXT,
  content_type TEXT,
  content_encoding TEXT,
  content_digest TEXT,
  size {2},
  last_modified {1},
  fetched_at {1},
  created_at {1},
  updated_at {1}
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_metadata_eco_name ON metadata_cache(ecosystem, name);
)",
                                 s.id, s.ts, s.big);
  if (auto st = ExecScript(text); !st) return base::Fail(st.error(), "creating metadata_cache table");
  return base::Ok();
}

// The schema, its version and the record of every migration as applied.
base::Status writeSchema(Execer& db, base::Time at) {
  if (auto r = db.Exec("INSERT INTO schema_info (version) VALUES (?)", {1}); !r) {
    return base::Fail(r.error(), "setting schema version");
  }
  for (const Migration& m : kMigrations) {
    if (auto st = recordMigration(db, m.name, at); !st) return base::Fail(st.error(), "recording migrations");
  }
  return base::Ok();
}

base::Status DB::CreateSchema() {
  if (IsPostgres()) {
    if (auto st = ExecScript(schemaText(spelling(*this)) + postgresPackageTotalsText()); !st) {
      return base::Fail(st.error(), "executing schema");
    }
    if (auto st = addPackageNameTrigramIndex(*this); !st) return st;
    return writeSchema(*this, now());
  }
  // One transaction: in WAL mode each statement alone is a commit of its
  // own, rewriting the schema page some forty times. Together they are one
  // write at the writer's usual durability, with no need to turn syncing
  // off, and the tables, the version and the migration records appear
  // together or not at all.
  auto tx = Begin(base::Context());
  if (!tx) return base::Fail(tx.error(), "executing schema");
  if (auto st = tx->ExecScript(schemaText(spelling(*this)) + packageTotalsText()); !st) {
    return base::Fail(st.error(), "executing schema");
  }
  if (auto st = writeSchema(*tx, now()); !st) return st;
  if (auto st = tx->Commit(); !st) return base::Fail(st.error(), "committing schema");
  return base::Ok();
}

base::Status DB::MigrateSchema() {
  return withoutStatementBound([this] { return migrateSchema(); });
}

base::Status DB::migrateSchema() {
  return WithLock(base::Context(), "schema", [this]() -> base::Status {
    std::set<std::string> applied;
    auto rows = Select("SELECT name FROM migrations");
    if (!rows) {
      if (!missingTable(rows.error())) return base::Fail(rows.error(), "loading applied migrations");
      if (auto r = Exec(migrationsTable(spelling(*this))); !r) {
        return base::Fail(r.error(), "creating migrations table");
      }
    } else {
      for (const Row& row : *rows) applied.insert(row.TextOr("name"));
    }
    for (const Migration& m : kMigrations) {
      if (applied.contains(m.name)) continue;
      if (auto st = m.fn(*this); !st) return base::Fail(st.error(), fmt::format("migration {}", m.name));
      if (auto st = recordMigration(*this, m.name, now()); !st) return st;
    }
    return base::Ok();
  });
}

namespace {

// An opened database given the whole schema; closed again when that fails.
base::Result<DBPtr> withNewSchema(base::Result<DBPtr> db) {
  if (!db) return db;
  if (auto st = (*db)->CreateSchema(); !st) {
    (void)(*db)->Close();
    return base::Fail(st.error(), "creating schema");
  }
  return db;
}

}  // namespace

base::Result<DBPtr> Create(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    std::filesystem::remove(path, ec);
    if (ec) return base::Fail(base::Error::New(ec.message()), "removing existing database");
  }
  return withNewSchema(Open(path));
}

base::Result<DBPtr> OpenOrCreate(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::status(path, ec).type() == std::filesystem::file_type::not_found || ec) return Create(path);
  auto db = Open(path);
  if (!db) return db;
  // A file that holds no table yet (made by `touch`, or left by a crash
  // before the schema was written) is a new database: the migrations only
  // know how to extend a schema, not how to start one.
  auto tables = (*db)->Get("SELECT count(*) FROM sqlite_master WHERE type = 'table'");
  if (!tables) {
    (void)(*db)->Close();
    return base::Fail(tables.error(), "checking schema");
  }
  if (tables->FirstInt().value_or(0) != 0) return db;
  return withNewSchema(std::move(db));
}

base::Result<DBPtr> OpenPostgresOrCreate(const std::string& url, const PostgresLimits& limits) {
  auto db = OpenPostgres(url, limits);
  if (!db) return db;
  DB& d = **db;
  auto st = d.withoutStatementBound([&d] {
    return d.WithLock(base::Context(), "schema", [&d]() -> base::Status {
      auto row = d.Get("SELECT EXISTS (SELECT FROM information_schema.tables WHERE table_name = 'schema_info')");
      if (!row) return base::Fail(row.error(), "checking schema");
      if (row->FirstInt().value_or(0) != 0) return base::Ok();
      if (auto st = d.CreateSchema(); !st) return base::Fail(st.error(), "creating schema");
      return base::Ok();
    });
  });
  if (!st) {
    (void)d.Close();
    return base::Fail(st.error());
  }
  return db;
}

}  // namespace tarnwick::database
