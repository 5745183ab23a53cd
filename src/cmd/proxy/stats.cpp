// The stats command: cache totals, packages per ecosystem, the most popular
// packages and the most recently cached versions of an existing database,
// as a text report or JSON. It never creates or migrates a database.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/flags.h"
#include "base/text.h"
#include "base/time.h"
#include "cmd/proxy/commands.h"
#include "store/database/db.h"

namespace tarnwick::cmd {
namespace {

// Both helpers write the bytes unchanged, adding no newline; out goes to stdout and errOut to
// stderr.
void out(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }
void errOut(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); }

// The environment beats the flag when it is set to a non-empty text.
void fromEnv(const char* name, std::string& value) {
  const char* v = std::getenv(name);
  if (v != nullptr && *v != '\0') value = v;
}

// Cache times are stored in UTC, so UTC is the time's own zone.
std::string cacheTime(base::Time t, bool seconds) {
  base::CivilTime c = base::ToCivil(t, 0);
  // Produces zero-padded "YYYY-MM-DD HH:MM". The ":SS" part is added only when seconds is set,
  // which the JSON report does and the text report does not.
  std::string s = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute);
  if (seconds) s += fmt::format(":{:02}", c.second);
  return s;
}

std::string json(std::string_view s) { return base::JSONString(s, true); }

// The three query results, filled by query in the order they are declared here.
struct Report {
  database::CacheStats stats;
  std::vector<database::PopularPackage> popular;
  std::vector<database::RecentPackage> recent;
};

// Builds the JSON by hand with two-space indentation and a fixed member order. Text values go
// through json() and numbers are written raw.
std::string jsonReport(const Report& r) {
  std::string s = "{\n";
  s += fmt::format("  \"packages\": {},\n  \"versions\": {},\n  \"artifacts\": {},\n", r.stats.TotalPackages,
                   r.stats.TotalVersions, r.stats.TotalArtifacts);
  s += fmt::format("  \"total_size_bytes\": {},\n  \"total_hits\": {},\n", r.stats.TotalSize, r.stats.TotalHits);
  if (r.stats.EcosystemCounts.empty()) {
    s += "  \"ecosystems\": {},\n";
  } else {
    s += "  \"ecosystems\": {\n";
    size_t i = 0;
    for (const auto& [eco, n] : r.stats.EcosystemCounts) {
      // i counts the members already written, so every member except the last gets a comma. With
      // three ecosystems, i reaches 1 and 2 with a comma and 3 without.
      s += fmt::format("    {}: {}{}\n", json(eco), n, ++i < r.stats.EcosystemCounts.size() ? "," : "");
    }
    s += "  },\n";
  }
  // A list of objects, one member per line; "[]" when empty.
  auto list = [&s](std::string_view name, size_t n, auto&& member, bool last) {
    if (n == 0) {
      s += fmt::format("  \"{}\": []{}\n", name, last ? "" : ",");
      return;
    }
    s += fmt::format("  \"{}\": [\n", name);
    for (size_t i = 0; i < n; ++i) {
      s += "    {\n";
      s += member(i);
      s += i + 1 < n ? "    },\n" : "    }\n";
    }
    s += last ? "  ]\n" : "  ],\n";
  };
  list("popular", r.popular.size(), [&](size_t i) {
    const auto& p = r.popular[i];
    return fmt::format("      \"ecosystem\": {},\n      \"name\": {},\n      \"hits\": {},\n      \"size_bytes\": {}\n",
                       json(p.Ecosystem), json(p.Name), p.Hits, p.Size);
  }, false);
  list("recent", r.recent.size(), [&](size_t i) {
    const auto& p = r.recent[i];
    return fmt::format(
        "      \"ecosystem\": {},\n      \"name\": {},\n      \"version\": {},\n      \"cached_at\": {},\n"
        "      \"size_bytes\": {}\n",
        json(p.Ecosystem), json(p.Name), json(p.Version), json(cacheTime(p.CachedAt, true)), p.Size);
  }, true);
  s += "}\n";
  return s;
}

// The five totals are always printed. The ecosystem, popular and recent sections are left out when
// they have no rows.
std::string textReport(const Report& r) {
  std::string s = "Cache Statistics\n================\n\n";
  s += fmt::format("Packages:   {}\nVersions:   {}\nArtifacts:  {}\nTotal size: {}\nTotal hits: {}\n",
                   r.stats.TotalPackages, r.stats.TotalVersions, r.stats.TotalArtifacts,
                   formatSize(r.stats.TotalSize), r.stats.TotalHits);
  if (!r.stats.EcosystemCounts.empty()) {
    s += "\nPackages by ecosystem:\n";
    // Ecosystem names are left-aligned in a 10-character column; a longer name pushes its count to
    // the right.
    for (const auto& [eco, n] : r.stats.EcosystemCounts) s += fmt::format("  {:<10} {}\n", eco, n);
  }
  if (!r.popular.empty()) {
    s += "\nMost popular packages:\n";
    int i = 0;
    for (const auto& p : r.popular) {
      // Ranks start at 1 and are right-aligned to width 2, so "  1." and " 10." line up.
      s += fmt::format("  {:>2}. {}/{} ({} hits, {})\n", ++i, p.Ecosystem, p.Name, p.Hits, formatSize(p.Size));
    }
  }
  if (!r.recent.empty()) {
    s += "\nRecently cached:\n";
    for (const auto& p : r.recent) {
      s += fmt::format("  {}/{}@{} ({}, {})\n", p.Ecosystem, p.Name, p.Version, cacheTime(p.CachedAt, false),
                       formatSize(p.Size));
    }
  }
  return s;
}

// Runs the three queries in order and stops at the first failure. It returns only that error, with
// context added, and drops anything already fetched. popular and recent are passed through as the
// row limits.
base::Result<Report> query(database::DB& db, int popular, int recent) {
  Report r;
  auto stats = db.GetCacheStats();
  if (!stats) return base::Fail(stats.error(), "error getting stats");
  r.stats = std::move(*stats);
  auto pop = db.GetMostPopularPackages(popular);
  if (!pop) return base::Fail(pop.error(), "error getting popular packages");
  r.popular = std::move(*pop);
  auto rec = db.GetRecentlyCachedPackages(recent);
  if (!rec) return base::Fail(rec.error(), "error getting recent packages");
  r.recent = std::move(*rec);
  return r;
}

}  // namespace

// The thresholds are 1024 to the fourth, third and second power. For example, 1023 gives "1023 B",
// 1536 gives "1.5 KB" and 1048576 gives "1.0 MB".
std::string formatSize(int64_t n) {
  constexpr double kKB = 1024.0;
  if (n >= 1'099'511'627'776) return fmt::format("{:.1f} TB", static_cast<double>(n) / (kKB * kKB * kKB * kKB));
  if (n >= 1'073'741'824) return fmt::format("{:.1f} GB", static_cast<double>(n) / (kKB * kKB * kKB));
  if (n >= 1'048'576) return fmt::format("{:.1f} MB", static_cast<double>(n) / (kKB * kKB));
  // Because the larger units are checked first, only 1024 to 1048575 reaches the KB line. Negative
  // input prints as bytes.
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{:.1f} KB", static_cast<double>(n) / kKB);
}

// Exit codes: 0 for success or -h, 1 for open or query failures, and 2 for flag errors.
int runStats(const std::vector<std::string>& args) {
  base::FlagSet fs("stats");
  std::string* driver = fs.String("database-driver", "sqlite", "Database driver: sqlite or postgres");
  std::string* path = fs.String("database-path", "./cache/proxy.db", "Path to SQLite database file");
  std::string* url = fs.String("database-url", "", "PostgreSQL connection URL");
  bool* asJSON = fs.Bool("json", false, "Output as JSON");
  int* popular = fs.Int("popular", 10, "Show top N most popular packages");
  int* recent = fs.Int("recent", 10, "Show N recently cached packages");
  fs.SetUsage([&fs] {
    errOut("tarnwick proxy - Show cache statistics\n\nUsage: proxy stats [flags]\n\nFlags:\n");
    errOut(fs.Defaults());
  });
  if (auto st = fs.Parse(args); !st) return base::Is(st.error(), base::ErrHelp) ? 0 : 2;
  // These run after Parse, which is what lets a non-empty variable override a flag.
  fromEnv("PROXY_DATABASE_DRIVER", *driver);
  fromEnv("PROXY_DATABASE_PATH", *path);
  fromEnv("PROXY_DATABASE_URL", *url);

  // A placeholder error value. Each branch below either assigns the result of an open or returns
  // early.
  base::Result<database::DBPtr> db = base::Fail("no database");
  // Any driver text other than exactly "postgres" takes the SQLite path.
  if (*driver == "postgres") {
    if (url->empty()) {
      errOut("database-url is required for postgres driver\n");
      return 1;
    }
    db = database::OpenPostgres(*url);
  } else {
    // Opening a SQLite path that does not exist would create an empty
    // database there; this command only reads one.
    struct stat st;
    // Only a path that does not exist stops the command here. Other stat failures, such as a
    // permission error, go on to Open, which reports its own error.
    if (::stat(path->c_str(), &st) != 0 && errno == ENOENT) {
      errOut(fmt::format("database not found: {}\n", *path));
      errOut("run 'proxy serve' first to create the database\n");
      return 1;
    }
    db = database::Open(*path);
  }
  if (!db) {
    errOut(fmt::format("error opening database: {}\n", db.error().Message()));
    return 1;
  }
  // An operator's report over every table, not a request: it may take the
  // longer bound of background work.
  database::BackgroundStatements longer;
  // longer lives until the function returns, so both the queries and the output fall under it.
  auto report = query(**db, *popular, *recent);
  if (!report) {
    (void)(*db)->Close();
    // The database is closed before the error is printed, and the result of Close is ignored.
    errOut(fmt::format("{}\n", report.error().Message()));
    return 1;
  }
  // The whole report is built in memory and written in one call before the database is closed.
  out(*asJSON ? jsonReport(*report) : textReport(*report));
  (void)(*db)->Close();
  return 0;
}

}  // namespace tarnwick::cmd
