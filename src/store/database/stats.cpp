// Read-only reports on the cache: totals, per-ecosystem figures with the
// spellings of one ecosystem merged, popular and recent packages, the paged
// name search and package listing, and vulnerability rows. Every query runs
// on the read pool; values, search text included, are bound parameters.
#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "identity/purl/ecosystem.h"
#include "store/database/db.h"
#include "store/database/scan.h"

namespace tarnwick::database {
namespace {

// Columns of the grouped joins that the Postgres search uses. The sums run over every joined
// artifact of every version of a package, and COALESCE turns the empty sum into 0 instead of NULL.
// cached_at is the latest fetch time among those artifacts. The aliases hits, size and cached_at
// are the names scanResult reads.
constexpr std::string_view kResultColumns =
    "p.ecosystem, p.name, p.latest_version, p.license, COALESCE(SUM(a.hit_count), 0) as hits, "
    "COALESCE(SUM(a.size), 0) as size, MAX(a.fetched_at) as cached_at";
// Every plain column of kResultColumns appears here, as a grouped query needs, with the purl first
// so that each package forms one group.
constexpr std::string_view kPackageGroup = "GROUP BY p.purl, p.ecosystem, p.name, p.latest_version, p.license";

// Reads by column name only, so one scanner serves both the grouped-join columns and the totals
// columns. The two lists produce the same names. A NULL or missing sum reads as 0.
void scanResult(const Row& r, SearchResult& s) {
  s.Ecosystem = r.TextOr("ecosystem");
  s.Name = r.TextOr("name");
  s.LatestVersion = r.Text("latest_version");
  s.License = r.Text("license");
  s.Hits = r.Int("hits").value_or(0);
  s.Size = r.Int("size").value_or(0);
  s.CachedAt = r.Text("cached_at");
}

// The optional ecosystem condition, with its arguments appended to args.
std::string ecosystemCondition(std::string_view ecosystem, std::string_view joiner, Args& args,
                               std::string_view column = "p.ecosystem") {
  // No ecosystem means no condition and no arguments, so the placeholders and args stay aligned.
  if (ecosystem.empty()) return {};
  // The spellings fill the condition's placeholders. They go after whatever args already holds, so
  // callers must format the SQL in the same order as they fill args.
  auto [cond, spellings] = ecosystemFilter(ecosystem, column);
  args.insert(args.end(), spellings.begin(), spellings.end());
  return fmt::format("{}{}", joiner, cond);
}

// The listing (and on SQLite the search) read the per-package totals that
// triggers keep (see the schema): one narrow row per package with a cached
// artifact, instead of summing every version and artifact of every
// matching package before a page can be cut. The rows and their values are
// exactly those of the joins. Ties are broken by package id, the order in
// which SQLite's grouped joins hand them out.
constexpr std::string_view kTotalsColumns =
    "t.ecosystem, t.name, p.latest_version, p.license, t.hits, t.size, t.cached_at";
// The join to packages supplies latest_version and license, which the totals row does not carry.
constexpr std::string_view kTotalsFrom = "FROM package_totals t JOIN packages p ON p.id = t.package_id";

// The search's condition on the totals t, arguments appended to args.
// The LIKE pattern of names that hold query as it stands: its wildcards and
// the escape character itself match only themselves (with kLikeEscape).
std::string containsPattern(std::string_view query) {
  // Example: the query a_b% gives %a\_b\%%, so each wildcard is matched literally and the outer %
  // signs allow any text on either side. An empty query gives %%, which matches every non-NULL
  // name.
  std::string out = "%";
  for (char c : query) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}
// The C++ literal holds a single backslash, so SQL sees ESCAPE with one backslash, the same
// character containsPattern puts before wildcards.
constexpr std::string_view kLikeEscape = " ESCAPE '\\'";

// The pattern is pushed before the ecosystem spellings because LIKE ? comes before the ecosystem
// condition in the text. Rows without a package_id are left out.
std::string totalsSearchCondition(std::string_view query, std::string_view ecosystem, Args& args) {
  args.emplace_back(containsPattern(query));
  return fmt::format("t.package_id IS NOT NULL AND t.name LIKE ?{}{}", kLikeEscape,
                     ecosystemCondition(ecosystem, " AND ", args, "t.ecosystem"));
}

// scanResult fills the search fields through the base part of item. vuln_count is the alias the
// listing's outer query gives its count.
PackageListItem scanListItem(const Row& r) {
  PackageListItem item;
  scanResult(r, item);
  item.VulnCount = r.Int("vuln_count").value_or(0);
  return item;
}

// The listing's ordering over the totals, ties broken by package purl, the
// order in which SQLite's grouped joins hand them out; unknown keys sort by
// hits. Each is the order of one of the totals' indexes.
std::string_view totalsListOrdering(std::string_view key) {
  if (key == "name") return "ORDER BY t.name ASC, t.package_purl";
  if (key == "size") return "ORDER BY t.size DESC, t.package_purl";
  if (key == "cached_at") return "ORDER BY t.cached_at DESC, t.package_purl";
  // Within one ecosystem, packages follow by name before the purl breaks ties.
  if (key == "ecosystem") return "ORDER BY t.ecosystem ASC, t.name ASC, t.package_purl";
  // Covers "hits" and any key not named above.
  return "ORDER BY t.hits DESC, t.package_purl";
}

// Runs a query whose rows start with a text key and calls fn with each row.
base::Status eachRow(DB& db, std::string_view sql, const std::function<void(const std::string&, const Row&)>& fn) {
  // Runs without arguments. A first column that is not text, NULL included, passes an empty key,
  // so all such rows land on the same "" entry in the callers' maps.
  auto rows = db.Select(sql);
  if (!rows) return base::Fail(rows.error());
  for (const Row& r : *rows) {
    const auto* key = std::get_if<std::string>(&r.First());
    fn(key ? *key : std::string(), r);
  }
  return base::Ok();
}

}  // namespace

// Each figure is its own query, and the first failure returns without a partial result.
base::Result<CacheStats> DB::GetCacheStats() {
  CacheStats s;
  auto packages = getInt(*this, "SELECT COUNT(*) FROM packages");
  if (!packages) return base::Fail(packages.error());
  s.TotalPackages = *packages;
  auto versions = getInt(*this, "SELECT COUNT(*) FROM versions");
  if (!versions) return base::Fail(versions.error());
  s.TotalVersions = *versions;
  // Without an artifacts table, the artifact totals keep the values CacheStats starts with.
  auto has = HasTable("artifacts");
  if (!has) return base::Fail(has.error());
  if (*has) {
    // Only artifacts with a stored file count toward the number and the size.
    auto row = Get("SELECT COUNT(*) AS n, COALESCE(SUM(size), 0) AS total FROM artifacts WHERE storage_path IS NOT NULL");
    if (!row) return base::Fail(row.error());
    s.TotalArtifacts = row->Int("n").value_or(0);
    s.TotalSize = row->Int("total").value_or(0);
    // Unlike the count above, hits are summed over every artifact row, stored or not.
    auto hits = getInt(*this, "SELECT SUM(hit_count) FROM artifacts");
    if (!hits) return base::Fail(hits.error());
    s.TotalHits = *hits;
  }
  // Counts per spelling as stored. Unlike GetEcosystemStats, spellings of one ecosystem are not
  // merged here.
  if (auto st = eachRow(*this, "SELECT ecosystem, COUNT(*) AS n FROM packages GROUP BY ecosystem",
                        [&](const std::string& eco, const Row& r) { s.EcosystemCounts[eco] = r.Int("n").value_or(0); });
      !st) {
    return base::Fail(st.error());
  }
  return s;
}

base::Result<std::vector<PopularPackage>> DB::GetMostPopularPackages(int limit) {
  auto has = HasTable("artifacts");
  if (!has) return base::Fail(has.error());
  // A store without artifacts reports no popular packages rather than an error.
  if (!*has) return std::vector<PopularPackage>{};
  // The per-package totals hold the same sums over cached files, in an
  // index by hits: the first rows of it, not a sum over every file.
  return getAll<PopularPackage>(
      *this,
      "SELECT t.ecosystem, t.name, t.hits, t.size FROM package_totals t WHERE t.package_id IS NOT NULL "
      "ORDER BY t.hits DESC, t.package_id LIMIT ?",
      {limit}, [](const Row& r) {
        return PopularPackage{r.TextOr("ecosystem"), r.TextOr("name"), r.Int("hits").value_or(0),
                              r.Int("size").value_or(0)};
      });
}

base::Result<std::vector<RecentPackage>> DB::GetRecentlyCachedPackages(int limit) {
  auto has = HasTable("artifacts");
  if (!has) return base::Fail(has.error());
  if (!*has) return std::vector<RecentPackage>{};
  // One row per stored artifact, so a package with several recent files can appear more than once.
  // Inner joins leave out artifacts whose version or package row is missing.
  return getAll<RecentPackage>(
      *this,
      "SELECT p.ecosystem, p.name, a.version_purl, a.fetched_at, COALESCE(a.size, 0) as size "
      "FROM artifacts a JOIN versions v ON v.purl = a.version_purl JOIN packages p ON p.purl = v.package_purl "
      "WHERE a.storage_path IS NOT NULL AND a.fetched_at IS NOT NULL ORDER BY a.fetched_at DESC LIMIT ?",
      {limit}, [](const Row& r) {
        RecentPackage p{.Ecosystem = r.TextOr("ecosystem"),
                        .Name = r.TextOr("name"),
                        .VersionPURL = r.TextOr("version_purl"),
                        .CachedAt = timeOr(r, "fetched_at"),
                        .Size = r.Int("size").value_or(0)};
        // The version is derived from the version purl text after the row is read.
        p.Version = VersionFromPURL(p.VersionPURL);
        return p;
      });
}

base::Result<std::vector<SearchResult>> DB::SearchPackages(std::string_view query, std::string_view ecosystem,
                                                           int limit, int64_t offset) {
  auto has = HasTable("artifacts");
  if (!has) return base::Fail(has.error());
  if (!*has) return std::vector<SearchResult>{};
  Args args;
  std::string sql;
  // Argument order follows the placeholders: the pattern, then any ecosystem spellings, then LIMIT
  // and OFFSET, which are added below for both plans.
  if (IsPostgres()) {
    args.emplace_back(containsPattern(query));
    sql = fmt::format("SELECT {} FROM packages p LEFT JOIN versions v ON v.package_purl = p.purl "
                      "LEFT JOIN artifacts a ON a.version_purl = v.purl WHERE p.name LIKE ?{}{} "
                      "AND a.storage_path IS NOT NULL {} ORDER BY hits DESC LIMIT ? OFFSET ?",
                      kResultColumns, kLikeEscape, ecosystemCondition(ecosystem, " AND ", args), kPackageGroup);
  } else {
    // Walks the totals in hits order, testing names in the index, and stops
    // once the page is full.
    std::string cond = totalsSearchCondition(query, ecosystem, args);
    // package_id breaks ties in hits, which keeps pages from overlapping.
    sql = fmt::format("SELECT {} {} WHERE {} ORDER BY t.hits DESC, t.package_id LIMIT ? OFFSET ?", kTotalsColumns,
                      kTotalsFrom, cond);
  }
  // Appended last in both plans, because LIMIT ? OFFSET ? ends both texts.
  args.emplace_back(limit);
  args.emplace_back(offset);
  return getAll<SearchResult>(
      *this, sql, args, [](const Row& r) {
        SearchResult s;
        scanResult(r, s);
        return s;
      });
}

// Counts with the same conditions as SearchPackages in each plan, so the number of pages agrees
// with the pages served.
base::Result<int64_t> DB::CountSearchResults(std::string_view query, std::string_view ecosystem) {
  auto has = HasTable("artifacts");
  if (!has) return base::Fail(has.error());
  if (!*has) return 0;
  Args args;
  if (!IsPostgres()) {
    std::string cond = totalsSearchCondition(query, ecosystem, args);
    return getInt(*this, fmt::format("SELECT COUNT(*) FROM package_totals t WHERE {}", cond), args);
  }
  // The join yields one row per artifact, so packages are counted with DISTINCT purl.
  args.emplace_back(containsPattern(query));
  std::string filter = ecosystemCondition(ecosystem, " AND ", args);
  return getInt(*this,
                fmt::format("SELECT COUNT(DISTINCT p.purl) FROM packages p LEFT JOIN versions v ON v.package_purl = "
                            "p.purl LEFT JOIN artifacts a ON a.version_purl = v.purl WHERE p.name LIKE ?{}{} "
                            "AND a.storage_path IS NOT NULL",
                            kLikeEscape, filter),
                args);
}

base::Result<std::vector<PackageListItem>> DB::ListCachedPackages(std::string_view ecosystem,
                                                                  std::string_view sortKey, int limit, int64_t offset) {
  auto has = HasTable("artifacts");
  if (!has) return base::Fail(has.error());
  if (!*has) return std::vector<PackageListItem>{};
  // Without a vulnerabilities table the count column becomes the literal 0, and the vulns sort
  // falls back to name order.
  auto vulns = HasTable("vulnerabilities");
  if (!vulns) return base::Fail(vulns.error());
  // A page is cut from the totals alone, in the order of one of their
  // indexes; only its rows then read their package rows and count their
  // vulnerabilities. The ordering ends in the unique purl, so sorting the
  // page again outside gives the same order.
  const std::string vulnCount = *vulns ? "(SELECT COUNT(*) FROM vulnerabilities x WHERE x.ecosystem = t.ecosystem "
                                         "AND x.package_name = t.name)"
                                       : "0";
  // ecosystemCondition runs while the inner text is formatted, so its spellings enter args before
  // lim and off, matching the order of the placeholders. vulnCount holds no placeholders. The
  // outer ordering sorts again after the joins, because they need not keep the subquery's order.
  auto cut = [&](std::string_view from, std::string_view condition, std::string_view ordering,
                 std::string_view outerOrdering, int64_t lim, int64_t off) -> base::Result<std::vector<PackageListItem>> {
    // The cut reads only the purls, which the sort indexes hold: a deep
    // page walks its offset in the index without reading the rows.
    Args args;
    // condition is appended after the ecosystem filter, so it must begin with its own " AND ".
    std::string inner = fmt::format("SELECT t.package_purl {} WHERE t.package_id IS NOT NULL{}{} {} LIMIT ? OFFSET ?",
                                    from, ecosystemCondition(ecosystem, " AND ", args, "t.ecosystem"), condition,
                                    ordering);
    args.emplace_back(lim);
    args.emplace_back(off);
    // Joins only the page's purls back to the totals and packages, and counts vulnerabilities per
    // row of the page.
    return getAll<PackageListItem>(*this,
                                   fmt::format("SELECT {}, {} as vuln_count FROM ({}) k JOIN package_totals t ON "
                                               "t.package_purl = k.package_purl JOIN packages p ON p.id = "
                                               "t.package_id {}",
                                               kTotalsColumns, vulnCount, inner, outerOrdering),
                                   args, scanListItem);
  };
  constexpr std::string_view kTotals = "FROM package_totals t";
  constexpr std::string_view kByName = "ORDER BY t.name ASC, t.package_purl";
  // Any key other than "vulns" goes through totalsListOrdering, with unknown keys falling back to
  // hits.
  if (sortKey != "vulns") {
    std::string_view ordering = totalsListOrdering(sortKey);
    return cut(kTotals, "", ordering, ordering, limit, offset);
  }
  if (!*vulns) return cut(kTotals, "", kByName, kByName, limit, offset);

  // By vulnerabilities: the few packages that have any come first, read
  // through the vulnerability rows; every other package has none and
  // follows in the name index's order. The two parts join at the first
  // package without a vulnerability.
  constexpr std::string_view kVulnerable =
      "FROM (SELECT ecosystem, package_name, COUNT(*) as vuln_count FROM vulnerabilities GROUP BY ecosystem, "
      "package_name) v JOIN package_totals t ON t.ecosystem = v.ecosystem AND t.name = v.package_name";
  // Where the vulnerable part ends is not known in advance, so it reads the first limit+offset
  // vulnerable packages from offset 0. Example: with limit 20 and offset 30 it asks for 50. If 35
  // come back, rows 30 to 34 go to the page, and the rest supplies 15 rows from offset 0. If only
  // 10 come back, none are kept, and the rest supplies 20 rows from offset 20.
  auto first = cut(kVulnerable, "", "ORDER BY v.vuln_count DESC, t.name ASC, t.package_purl",
                   "ORDER BY vuln_count DESC, t.name ASC, t.package_purl", limit + offset, 0);
  if (!first) return first;
  std::vector<PackageListItem> out;
  // Skips the first offset vulnerable rows, which belong to earlier pages.
  for (size_t i = static_cast<size_t>(offset); i < first->size(); ++i) out.push_back(std::move((*first)[i]));
  const int64_t vulnerable = static_cast<int64_t>(first->size());
  // Enough vulnerable packages to fill the page, so the rest is never read.
  if (vulnerable >= limit + offset) return out;
  // NOT EXISTS leaves out the packages the first part already listed. The offset shrinks by the
  // number of vulnerable packages, and the limit by the rows already on the page.
  auto rest = cut(kTotals,
                  " AND NOT EXISTS (SELECT 1 FROM vulnerabilities x WHERE x.ecosystem = t.ecosystem AND "
                  "x.package_name = t.name)",
                  kByName, kByName, limit - static_cast<int64_t>(out.size()), std::max<int64_t>(0, offset - vulnerable));
  if (!rest) return rest;
  for (PackageListItem& item : *rest) out.push_back(std::move(item));
  return out;
}

base::Result<int64_t> DB::CountCachedPackages(std::string_view ecosystem) {
  auto has = HasTable("artifacts");
  if (!has) return base::Fail(has.error());
  if (!*has) return 0;
  Args args;
  std::string filter = ecosystemCondition(ecosystem, " AND ", args, "t.ecosystem");
  // Same filter as the listing, so its count matches the pages ListCachedPackages serves.
  return getInt(*this, "SELECT COUNT(*) FROM package_totals t WHERE t.package_id IS NOT NULL" + filter, args);
}

// Keys are ecosystems as stored, not normalized.
base::Result<std::map<std::string, int64_t>> DB::CountCachedPackagesByEcosystem() {
  std::map<std::string, int64_t> out;
  auto has = HasTable("artifacts");
  if (!has) return base::Fail(has.error());
  if (!*has) return out;
  // One row per package with a cached file is kept already.
  auto st = eachRow(*this,
                    "SELECT t.ecosystem, COUNT(*) AS n FROM package_totals t WHERE t.package_id IS NOT NULL "
                    "GROUP BY t.ecosystem",
                    [&](const std::string& eco, const Row& r) { out[eco] = r.Int("n").value_or(0); });
  if (!st) return base::Fail(st.error());
  return out;
}

// Merges entries whose ecosystems normalize alike and keeps groups in order of first appearance. A
// group takes the spelling with the largest single cache size, with ties going to the smaller
// string. Example: npm with 100 bytes and NPM with 300 give one entry named NPM with 400 bytes.
std::vector<EcosystemStats> mergeAliasedEcosystems(const std::vector<EcosystemStats>& in) {
  struct Group {
    EcosystemStats stats;
    int64_t best = 0;  // the largest single entry's cache size
  };
  std::vector<Group> groups;
  std::unordered_map<std::string, size_t> index;
  for (const EcosystemStats& e : in) {
    auto [it, fresh] = index.try_emplace(purl::NormalizeEcosystem(e.Ecosystem), groups.size());
    if (fresh) {
      // The first entry of a group seeds both its figures and its best size.
      groups.push_back(Group{e, e.CacheSize});
      continue;
    }
    Group& g = groups[it->second];
    // Only the name follows the best entry; the counts below add up every entry.
    if (e.CacheSize > g.best || (e.CacheSize == g.best && e.Ecosystem < g.stats.Ecosystem)) {
      g.stats.Ecosystem = e.Ecosystem;
      g.best = e.CacheSize;
    }
    g.stats.Packages += e.Packages;
    g.stats.Versions += e.Versions;
    g.stats.Artifacts += e.Artifacts;
    g.stats.CacheSize += e.CacheSize;
    g.stats.Downloads += e.Downloads;
    g.stats.DownloadedBytes += e.DownloadedBytes;
  }
  std::vector<EcosystemStats> out;
  out.reserve(groups.size());
  for (Group& g : groups) out.push_back(std::move(g.stats));
  return out;
}

// Three passes fill one entry per raw spelling. byName gives a spelling the same entry in each
// pass, and its map order feeds the merge alphabetically.
base::Result<std::vector<EcosystemStats>> DB::GetEcosystemStats() {
  std::map<std::string, EcosystemStats> byName;
  auto entry = [&](const std::string& eco) -> EcosystemStats& {
    auto [it, fresh] = byName.try_emplace(eco);
    if (fresh) it->second.Ecosystem = eco;
    return it->second;
  };
  if (auto st = eachRow(*this, "SELECT ecosystem, COUNT(*) AS n FROM packages GROUP BY ecosystem",
                        [&](const std::string& eco, const Row& r) { entry(eco).Packages = r.Int("n").value_or(0); });
      !st) {
    return base::Fail(st.error());
  }
  // Versions whose package row is missing are counted under 'unattributed'.
  if (auto st = eachRow(*this,
                        "SELECT COALESCE(p.ecosystem, 'unattributed') AS eco, COUNT(*) AS n FROM versions v "
                        "LEFT JOIN packages p ON p.purl = v.package_purl GROUP BY COALESCE(p.ecosystem, 'unattributed')",
                        [&](const std::string& eco, const Row& r) { entry(eco).Versions = r.Int("n").value_or(0); });
      !st) {
    return base::Fail(st.error());
  }
  auto has = HasTable("artifacts");
  if (!has) return base::Fail(has.error());
  if (*has) {
    // DownloadedBytes sums hit_count times size per stored artifact, an estimate of bytes served.
    auto st = eachRow(*this,
                      "SELECT COALESCE(p.ecosystem, 'unattributed') AS eco, COUNT(*) AS n, "
                      "COALESCE(SUM(a.size), 0) AS size, COALESCE(SUM(a.hit_count), 0) AS hits, "
                      "COALESCE(SUM(a.hit_count * a.size), 0) AS bytes FROM artifacts a "
                      "LEFT JOIN versions v ON v.purl = a.version_purl LEFT JOIN packages p ON p.purl = v.package_purl "
                      "WHERE a.storage_path IS NOT NULL GROUP BY COALESCE(p.ecosystem, 'unattributed')",
                      [&](const std::string& eco, const Row& r) {
                        EcosystemStats& e = entry(eco);
                        e.Artifacts = r.Int("n").value_or(0);
                        e.CacheSize = r.Int("size").value_or(0);
                        e.Downloads = r.Int("hits").value_or(0);
                        e.DownloadedBytes = r.Int("bytes").value_or(0);
                      });
    if (!st) return base::Fail(st.error());
  }
  std::vector<EcosystemStats> all;
  all.reserve(byName.size());
  for (auto& [name, e] : byName) all.push_back(std::move(e));
  std::vector<EcosystemStats> merged = mergeAliasedEcosystems(all);
  // Sorts by bytes served, then cache size, both largest first, then by name.
  std::sort(merged.begin(), merged.end(), [](const EcosystemStats& a, const EcosystemStats& b) {
    if (a.DownloadedBytes != b.DownloadedBytes) return a.DownloadedBytes > b.DownloadedBytes;
    if (a.CacheSize != b.CacheSize) return a.CacheSize > b.CacheSize;
    return a.Ecosystem < b.Ecosystem;
  });
  return merged;
}

// Normalizes while scanning, so several spellings add into one entry named by the normalized form.
base::Result<std::vector<MetadataCacheStats>> DB::GetMetadataCacheStats() {
  auto has = HasTable("metadata_cache");
  if (!has) return base::Fail(has.error());
  std::vector<MetadataCacheStats> out;
  if (!*has) return out;
  std::map<std::string, MetadataCacheStats> byName;
  auto st = eachRow(*this,
                    "SELECT ecosystem, COUNT(*) AS n, COALESCE(SUM(size), 0) AS size FROM metadata_cache "
                    "GROUP BY ecosystem",
                    [&](const std::string& eco, const Row& r) {
                      // Unlike GetEcosystemStats, the normalized name itself becomes the label.
                      std::string name = purl::NormalizeEcosystem(eco);
                      MetadataCacheStats& m = byName[name];
                      m.Ecosystem = name;
                      m.Entries += r.Int("n").value_or(0);
                      m.Size += r.Int("size").value_or(0);
                    });
  if (!st) return base::Fail(st.error());
  for (auto& [name, m] : byName) out.push_back(std::move(m));
  std::sort(out.begin(), out.end(), [](const MetadataCacheStats& a, const MetadataCacheStats& b) {
    if (a.Size != b.Size) return a.Size > b.Size;
    return a.Ecosystem < b.Ecosystem;
  });
  return out;
}

base::Result<EnrichmentStats> DB::GetEnrichmentStats() {
  EnrichmentStats s;
  struct Count {
    std::string_view sql;
    int64_t* into;
  };
  // Runs the counts in order and stops at the first failure. The caller then discards the partly
  // filled s.
  auto run = [&](std::initializer_list<Count> counts) -> base::Status {
    for (const Count& c : counts) {
      auto n = getInt(*this, c.sql);
      if (!n) return base::Fail(n.error());
      *c.into = *n;
    }
    return base::Ok();
  };
  if (auto st = run({{"SELECT COUNT(*) FROM packages", &s.TotalPackages},
                     {"SELECT COUNT(*) FROM packages WHERE enriched_at IS NOT NULL", &s.EnrichedPackages},
                     {"SELECT COUNT(*) FROM packages WHERE vulns_synced_at IS NOT NULL", &s.VulnSyncedPackages}});
      !st) {
    return base::Fail(st.error());
  }
  auto has = HasTable("vulnerabilities");
  if (!has) return base::Fail(has.error());
  // Without a vulnerabilities table, the vulnerability counts keep their starting values.
  if (!*has) return s;
  // Severities match exact lowercase text. Rows with any other value count only toward the total.
  if (auto st = run({{"SELECT COUNT(*) FROM vulnerabilities", &s.TotalVulnerabilities},
                     {"SELECT COUNT(*) FROM vulnerabilities WHERE severity = 'critical'", &s.CriticalVulns},
                     {"SELECT COUNT(*) FROM vulnerabilities WHERE severity = 'high'", &s.HighVulns},
                     {"SELECT COUNT(*) FROM vulnerabilities WHERE severity = 'medium'", &s.MediumVulns},
                     {"SELECT COUNT(*) FROM vulnerabilities WHERE severity = 'low'", &s.LowVulns}});
      !st) {
    return base::Fail(st.error());
  }
  return s;
}

base::Result<std::vector<Vulnerability>> DB::GetVulnerabilitiesForPackage(std::string_view ecosystem,
                                                                         std::string_view name) {
  // references is quoted because REFERENCES is an SQL keyword. The highest scores come first, and
  // rows without a score go last.
  return getAll<Vulnerability>(
      *this,
      "SELECT id, vuln_id, ecosystem, package_name, severity, summary, fixed_version, cvss_score, \"references\", "
      "fetched_at, created_at, updated_at FROM vulnerabilities WHERE ecosystem = ? AND package_name = ? "
      "ORDER BY cvss_score DESC NULLS LAST",
      {ecosystem, name}, [](const Row& r) {
        return Vulnerability{.ID = r.Int("id").value_or(0),
                             .VulnID = r.TextOr("vuln_id"),
                             .Ecosystem = r.TextOr("ecosystem"),
                             .PackageName = r.TextOr("package_name"),
                             .Severity = r.Text("severity"),
                             .Summary = r.Text("summary"),
                             .FixedVersion = r.Text("fixed_version"),
                             .CVSSScore = r.Double("cvss_score"),
                             .References = r.Text("references"),
                             .FetchedAt = r.Time("fetched_at"),
                             .CreatedAt = timeOr(r, "created_at"),
                             .UpdatedAt = timeOr(r, "updated_at")};
      });
}

base::Result<int64_t> DB::GetVulnCountForPackage(std::string_view ecosystem, std::string_view name) {
  // Ecosystem and name must match the stored values exactly; the ecosystem is not normalized here.
  return getInt(*this, "SELECT COUNT(*) FROM vulnerabilities WHERE ecosystem = ? AND package_name = ?",
                {ecosystem, name});
}

}  // namespace tarnwick::database
