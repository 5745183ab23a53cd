// The dashboard, the search results and the paged package list.
#include "web/ui/pages.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "base/url.h"
#include "enrichment/records.h"
#include "net/status.h"
#include "server/cooldown_view.h"
#include "server/format.h"
#include "store/database/db.h"
#include "store/database/sql.h"
#include "store/outage.h"
#include "web/ui/ecosystems.h"
#include "web/ui/escape.h"
#include "web/ui/ui.h"

namespace tarnwick::web {

using server::formatCount;
using server::formatSize;
using server::formatTimeAgo;

// Copies the counts one to one and derives HasVulns from the total alone, so a zero total shows
// the empty state whatever the per-severity fields hold.
EnrichmentStatsView enrichmentStatsView(const database::EnrichmentStats& s) {
  return {.EnrichedPackages = s.EnrichedPackages,
          .VulnSyncedPackages = s.VulnSyncedPackages,
          .TotalVulnerabilities = s.TotalVulnerabilities,
          .CriticalVulns = s.CriticalVulns,
          .HighVulns = s.HighVulns,
          .MediumVulns = s.MediumVulns,
          .LowVulns = s.LowVulns,
          .HasVulns = s.TotalVulnerabilities > 0};
}

// Every count is formatted with formatCount, and Synced carries VulnSyncedPackages.
View securityOverviewView(const EnrichmentStatsView& s) {
  View v;
  v.Flag("HasVulns", s.HasVulns);
  v.Text("Critical", formatCount(s.CriticalVulns)).Text("High", formatCount(s.HighVulns));
  v.Text("Medium", formatCount(s.MediumVulns)).Text("Low", formatCount(s.LowVulns));
  v.Text("Total", formatCount(s.TotalVulnerabilities)).Text("Synced", formatCount(s.VulnSyncedPackages));
  return v;
}

// Builds the filter pills in two passes: first the known ecosystems in the order of
// supportedEcosystems, then every other name in the map's key order, each only with a count above
// zero. For example {"apk": 3, "npm": 5, "pypi": 0} gives npm 5, then apk 3, and pypi is left out.
std::vector<EcosystemFilter> buildEcosystemFilters(const std::map<std::string, int64_t>& counts) {
  std::vector<EcosystemFilter> out;
  auto known = supportedEcosystems();
  for (std::string_view e : known) {
    auto it = counts.find(std::string(e));
    if (it != counts.end() && it->second > 0) out.push_back({it->first, it->second});
  }
  // The map is in byte order already.
  for (const auto& [e, n] : counts) {
    // std::find runs over the 22 known names for each map key, skipping the names the first pass
    // already took.
    if (n > 0 && std::find(known.begin(), known.end(), e) == known.end()) out.push_back({e, n});
  }
  return out;
}

// Reads the page query parameter. Anything that is not a whole decimal number gives 1, and the
// result always lies in 1..kMaxPage: "3" gives 3; "0", "-2", "", "3x" and "+3" give 1; a positive
// number too large for int64 gives kMaxPage.
int64_t pageNumber(std::string_view text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first non-digit, so trailing text leaves end short of the text's end.
  // Empty text passes this test and is caught by the ec check below.
  if (end != text.data() + text.size()) return 1;
  // An out-of-range number still consumes all its digits, so the sign tells an overly negative
  // number (page 1) from an overly large one (the last allowed page).
  if (ec == std::errc::result_out_of_range) return text.starts_with('-') ? 1 : kMaxPage;
  if (ec != std::errc() || n < 1) return 1;
  return std::min(n, kMaxPage);
}

// Ceiling division: kPerPage items make 1 page and kPerPage + 1 make 2. A zero or negative total
// makes 0 pages, which hides the pager.
int64_t totalPages(int64_t total) { return total <= 0 ? 0 : (total + kPerPage - 1) / kPerPage; }

// Any category other than "permissive" or "copyleft", the empty one included, gets gray.
std::string_view licenseBadgeClasses(std::string_view category) {
  if (category == "permissive") return "bg-green-100 text-green-700 dark:bg-green-900 dark:text-green-300";
  if (category == "copyleft") return "bg-pink-100 text-pink-700 dark:bg-pink-900 dark:text-pink-300";
  return "bg-gray-100 text-gray-700 dark:bg-gray-900 dark:text-gray-300";
}

namespace {

// The package page of a name; a name with slashes (scoped npm packages, Go
// modules) keeps them as path separators, every part escaped on its own.
std::string packageHref(std::string_view ecosystem, std::string_view name) {
  // Each slash-separated part is escaped alone, so "@scope/pkg" under npm becomes
  // "/ui/package/npm/%40scope/pkg". Empty parts survive: a name containing "//" keeps both slashes
  // with an empty segment between them.
  std::string out = "/ui/package/" + EscapePathSegment(ecosystem) + "/";
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    // When no further slash is found, npos as the length takes the rest of the name.
    out += EscapePathSegment(name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

// The fields every row of every page shares.
View rowBase(std::string_view ecosystem, std::string_view name, std::string_view license, std::string_view category,
             int64_t vulns) {
  // HasLicense and HasVulns let the template hide the empty fields, while their text is set in
  // every case.
  View v;
  v.Set("Badge", ecosystemBadge(ecosystem));
  v.Text("Name", name).URL("Href", packageHref(ecosystem, name));
  v.Flag("HasLicense", !license.empty()).Text("License", license).Attr("LicenseClass", licenseBadgeClasses(category));
  v.Flag("HasVulns", vulns > 0).Text("VulnCount", formatCount(vulns));
  return v;
}

// Size and CachedAt are already formatted strings in PackageInfo; only Hits is formatted here.
View dashboardRow(const PackageInfo& p) {
  View v = rowBase(p.Ecosystem, p.Name, p.License, p.LicenseCategory, p.VulnCount);
  v.Flag("HasVersion", !p.Version.empty()).Text("Version", p.Version);
  v.Text("Size", p.Size).Text("Hits", formatCount(p.Hits)).Text("CachedAt", p.CachedAt);
  // fillRow sets IsOutdated only for the recent list.
  v.Flag("IsOutdated", p.IsOutdated).Text("LatestVersion", p.LatestVersion);
  return v;
}

// Search and list rows show the latest version as their version, and a cached time only when one
// was known.
View resultRow(const SearchResultItem& s) {
  View v = rowBase(s.Ecosystem, s.Name, s.License, s.LicenseCategory, s.VulnCount);
  v.Flag("HasVersion", !s.LatestVersion.empty()).Text("Version", s.LatestVersion);
  v.Text("Hits", formatCount(s.Hits)).Text("Size", s.SizeFormatted);
  v.Flag("HasCachedAt", !s.CachedAt.empty()).Text("CachedAt", s.CachedAt);
  return v;
}

// The override and pattern totals are written with std::to_string rather than formatCount, and
// each is flagged only when non-zero.
View cooldownBox(const server::CooldownSummary& s) {
  View v;
  v.Flag("Enabled", s.Enabled).Text("Default", s.Default);
  std::vector<View> ecos;
  for (const auto& o : s.Ecosystems) {
    View e;
    e.Text("Ecosystem", o.Ecosystem).Text("Duration", o.Duration).Flag("Unsupported", o.Unsupported);
    ecos.push_back(std::move(e));
  }
  v.List("Ecosystems", std::move(ecos));
  v.Flag("HasPackageOverrides", s.PackageOverrides != 0).Text("PackageOverrides", std::to_string(s.PackageOverrides));
  v.Flag("HasPackagePatterns", s.PackagePatterns != 0).Text("PackagePatterns", std::to_string(s.PackagePatterns));
  return v;
}

// A pager's link: the page's own parameters with "page" set.
std::string pageHref(std::string_view path, base::Values params, int64_t page) {
  // params is a copy, so each link sets its own page without touching the caller's values, and Set
  // replaces any page already present.
  params.Set("page", std::to_string(page));
  return std::string(path) + "?" + params.Encode();
}

// Prev and next links are built even when their flags are off, so on page 1 PrevHref names page 0
// and only HasPrev hides it. With 3 pages, page 1 gives HasPrev false and HasNext true; with 0 or
// 1 page, Show is false.
View pager(std::string_view path, const base::Values& params, int64_t page, int64_t pages) {
  View v;
  v.Flag("Show", pages > 1);
  v.Flag("HasPrev", page > 1).URL("PrevHref", pageHref(path, params, page - 1));
  v.Flag("HasNext", page < pages).URL("NextHref", pageHref(path, params, page + 1));
  v.Text("Page", std::to_string(page)).Text("TotalPages", std::to_string(pages));
  return v;
}

// Whether the page goes on without the part a lookup failed to read: not
// when the database cannot be used now (err kept in unavailable, nothing
// logged); any other failure is logged and the page goes on.
bool goOnWithout(const base::Logger& log, std::string_view msg, const base::Error& err, base::Error& unavailable) {
  if (outage::Unavailable(err) != nullptr) {
    // Only the first outage error is kept.
    if (!unavailable) unavailable = err;
    return false;
  }
  log.Error(msg, {{"error", err}});
  return true;
}

// Completes one dashboard row with its licence, latest version and vulnerability count. It returns
// false only when a lookup meets an outage, which it records in unavailable; a package that is not
// found leaves the row as it was.
bool fillRow(database::DB& db, const base::Logger& log, PackageInfo& row, bool compareVersion,
             base::Error& unavailable) {
  auto pkg = db.GetPackageByEcosystemName(row.Ecosystem, row.Name);
  if (!pkg) {
    if (!goOnWithout(log, "failed to get package", pkg.error(), unavailable)) return false;
  } else if (*pkg) {
    const database::Package& p = **pkg;
    // An empty licence string counts as none, so the row keeps an empty licence and no category.
    if (p.License && !p.License->empty()) {
      row.License = *p.License;
      row.LicenseCategory = enrichment::CategorizeLicense(row.License);
    }
    if (p.LatestVersion) row.LatestVersion = *p.LatestVersion;
    // Any difference at all: the dashboard has no ordering of versions.
    if (compareVersion) row.IsOutdated = !row.Version.empty() && !row.LatestVersion.empty() && row.Version != row.LatestVersion;
  }
  // A failed count that is not an outage is neither logged nor stored, and VulnCount keeps its
  // earlier value.
  auto n = db.GetVulnCountForPackage(row.Ecosystem, row.Name);
  if (n) {
    row.VulnCount = *n;
  } else if (outage::Unavailable(n.error()) != nullptr) {
    if (!unavailable) unavailable = n.error();
    return false;
  }
  return true;
}

}  // namespace

// Without a cache the database is asked directly. With one, the first element of the cached list
// is the statistics, and an empty list gives all-zero statistics.
base::Result<database::EnrichmentStats> readEnrichmentStats(database::DB& db,
                                                            server::statsCache<database::EnrichmentStats>* cache) {
  if (cache == nullptr) return db.GetEnrichmentStats();
  auto [got, st] = cache->Get(db);
  if (!st) return base::Fail(st.error());
  return got.empty() ? database::EnrichmentStats{} : got.front();
}

// Runs the dashboard lookups in a fixed order: popular packages, totals, enrichment statistics,
// recent packages, then each row's details. The first outage stops the work and returns what was
// gathered with Unavailable set, which handleRoot turns into the unavailable page. Other failures
// are logged and leave their part empty.
DashboardData dashboardData(const server::uiServices& deps, base::Time now,
                            server::statsCache<database::EnrichmentStats>* enrichment) {
  const base::Logger& log = deps.logger;
  database::DB& db = *deps.db;
  DashboardData d;
  // Once the database is found out, the page is not shown: the lookups
  // left would each meet the same outage.
  if (auto got = db.GetMostPopularPackages(10); !got) {
    if (!goOnWithout(log, "failed to get popular packages", got.error(), d.Unavailable)) return d;
  } else {
    for (const auto& p : *got) {
      // Popular rows get no version, so fillRow is told not to compare versions for them.
      d.PopularPackages.push_back({.Ecosystem = p.Ecosystem, .Name = p.Name, .Size = formatSize(p.Size), .Hits = p.Hits});
    }
  }
  if (deps.ecoStats != nullptr) {
    // The same totals, summed from the per-ecosystem statistics the server
    // keeps for a minute: counting every version and cached file on each
    // view costs seconds on a large cache. A snapshot older than the rows
    // listed below it (fewer packages than the popular list shows) is read
    // again: on a new cache the first installs showed beside zero totals
    // for up to a minute. A large cache never meets the rule.
    auto [stats, st] = deps.ecoStats->Get(db);
    // The sum is computed even when Get failed, but it is only used when st is good.
    int64_t packages = 0;
    for (const auto& e : stats) packages += e.Packages;
    // Example: the popular list shows 10 rows but the snapshot sums to 0 packages, so Refresh
    // reads the statistics again before they are used.
    if (st && packages < static_cast<int64_t>(d.PopularPackages.size())) {
      std::tie(stats, st) = deps.ecoStats->Refresh(db);
    }
    if (!st) {
      if (!goOnWithout(log, "failed to get cache stats", st.error(), d.Unavailable)) return d;
    } else {
      int64_t size = 0;
      for (const auto& e : stats) {
        d.Stats.CachedArtifacts += e.Artifacts;
        d.Stats.TotalPackages += e.Packages;
        d.Stats.TotalVersions += e.Versions;
        size += e.CacheSize;
      }
      d.Stats.TotalSize = formatSize(size);
    }
  } else if (auto s = db.GetCacheStats(); !s) {
    if (!goOnWithout(log, "failed to get cache stats", s.error(), d.Unavailable)) return d;
  } else {
    // Without per-ecosystem statistics the totals come from one GetCacheStats call, with the four
    // values in the order of the Stats fields.
    d.Stats = {s->TotalArtifacts, formatSize(s->TotalSize), s->TotalPackages, s->TotalVersions};
  }
  if (auto s = readEnrichmentStats(db, enrichment); !s) {
    if (!goOnWithout(log, "failed to get enrichment stats", s.error(), d.Unavailable)) return d;
  } else {
    d.EnrichmentStats = enrichmentStatsView(*s);
  }
  if (auto got = db.GetRecentlyCachedPackages(10); !got) {
    if (!goOnWithout(log, "failed to get recent packages", got.error(), d.Unavailable)) return d;
  } else {
    for (const auto& p : *got) {
      d.RecentPackages.push_back({.Ecosystem = p.Ecosystem,
                                  .Name = p.Name,
                                  .Version = p.Version,
                                  .Size = formatSize(p.Size),
                                  .CachedAt = formatTimeAgo(p.CachedAt, now)});
    }
  }
  // Row details come last, after every list is read. An outage on one row returns at once and
  // leaves the later rows unfilled.
  for (PackageInfo& p : d.PopularPackages) {
    if (!fillRow(db, log, p, false, d.Unavailable)) return d;
  }
  for (PackageInfo& p : d.RecentPackages) {
    if (!fillRow(db, log, p, true, d.Unavailable)) return d;
  }
  return d;
}

// Returns false and writes nothing when err is not an outage, so the caller can write its own
// error. Otherwise it records the turned-away request, asks clients to retry after
// outage::kRetryAfterSeconds and answers 503.
bool writeUnavailablePage(UI& ui, net::ResponseWriter& w, const net::Request& r, const base::Error& err) {
  const base::Error* which = outage::Unavailable(err);
  if (which == nullptr) return false;
  outage::Noted(err, outage::Cost::TurnedAway);
  w.Header().Set("Retry-After", std::to_string(outage::kRetryAfterSeconds));
  // The page names the database only for database::ErrUnavailable, compared by address; any other
  // outage is shown as storage.
  const bool database = which == &database::ErrUnavailable;
  std::string heading = which->Message();
  // The outage's message, with its first letter upper-cased, becomes the heading.
  heading[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(heading[0])));
  View v = pageView(ui.layoutFor(r));
  v.Text("Heading", heading).Text("Service", database ? "database" : "storage");
  std::string page;
  // The page is rendered into a string first, so a template failure can still produce a plain 503
  // error before any header is sent.
  if (auto st = ui.templates().RenderTo(page, "unavailable", v); !st) {
    ui.deps().logger.Error("failed to render the unavailable page", {{"error", st.error()}});
    net::Error(w, which->Message(), net::StatusServiceUnavailable);
    return true;
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  // Content-Length matches the rendered page, and the write's result is ignored because the status
  // has already been sent.
  w.Header().Set("Content-Length", std::to_string(page.size()));
  w.WriteHeader(net::StatusServiceUnavailable);
  (void)w.Write(page);
  return true;
}

void handleRoot(UI& ui, net::ResponseWriter& w, net::Request& r) {
  const auto& deps = ui.deps();
  DashboardData d = dashboardData(deps, base::Now(), &ui.enrichmentStats());
  // On an outage the unavailable page replaces the whole dashboard.
  if (writeUnavailablePage(ui, w, r, d.Unavailable)) return;
  View v = pageView(ui.layoutFor(r));
  View s;
  s.Text("CachedArtifacts", formatCount(d.Stats.CachedArtifacts)).Text("TotalSize", d.Stats.TotalSize);
  s.Text("TotalPackages", formatCount(d.Stats.TotalPackages)).Text("TotalVersions", formatCount(d.Stats.TotalVersions));
  v.Set("Stats", std::move(s));
  v.Set("EnrichmentStats", securityOverviewView(d.EnrichmentStats));
  // Without a cooldown service, the box gets a default-constructed summary.
  v.Set("Cooldown", cooldownBox(deps.cooldown ? deps.cooldown->summary() : server::CooldownSummary{}));
  v.Flag("HasPopular", !d.PopularPackages.empty()).Flag("HasRecent", !d.RecentPackages.empty());
  std::vector<View> rows;
  for (const PackageInfo& p : d.PopularPackages) rows.push_back(dashboardRow(p));
  v.List("PopularPackages", std::move(rows));
  rows.clear();
  for (const PackageInfo& p : d.RecentPackages) rows.push_back(dashboardRow(p));
  v.List("RecentPackages", std::move(rows));
  if (auto st = ui.templates().Render(w, "dashboard", v); !st) {
    deps.logger.Error("failed to render dashboard", {{"error", st.error()}});
  }
}

// Searches one page, then counts all matches. An outage error is passed on unchanged so the
// handler can show the unavailable page. Any other search failure is logged and replaced by the
// fixed text "search failed", which is what the 500 response shows.
base::Result<SearchPageData> searchPageData(const server::uiServices& deps, std::string query, std::string ecosystem,
                                            int64_t page) {
  auto found = deps.db->SearchPackages(query, ecosystem, kPerPage, pageOffset(page));
  if (!found) {
    if (outage::Unavailable(found.error()) != nullptr) return base::Fail(found.error());
    deps.logger.Error("search failed", {{"error", found.error()}});
    return base::Fail("search failed");
  }
  // query and ecosystem are moved into the data only after SearchPackages has used them, and the
  // count then reads the moved copies.
  SearchPageData d{.Query = std::move(query), .Ecosystem = std::move(ecosystem), .Page = page, .PerPage = kPerPage};
  // A failed count that is not an outage is logged and leaves Count at 0, so TotalPages is 0 and
  // the pager is hidden while the results still show.
  if (auto n = deps.db->CountSearchResults(d.Query, d.Ecosystem); !n) {
    if (outage::Unavailable(n.error()) != nullptr) return base::Fail(n.error());
    deps.logger.Error("failed to count search results", {{"error", n.error()}});
  } else {
    d.Count = *n;
  }
  d.TotalPages = totalPages(d.Count);
  for (const auto& s : *found) {
    d.Results.push_back({.Ecosystem = s.Ecosystem,
                         .Name = s.Name,
                         .LatestVersion = s.LatestVersion.value_or(""),
                         .License = s.License.value_or(""),
                         .Hits = s.Hits,
                         .Size = s.Size,
                         .SizeFormatted = formatSize(s.Size)});
  }
  return d;
}

void handleSearch(UI& ui, net::ResponseWriter& w, net::Request& r) {
  const auto& deps = ui.deps();
  base::Values q = base::ParseQuery(r.RawQuery).values;
  // An empty query redirects with 303 to the dashboard instead of searching.
  if (q.Get("q").empty()) {
    w.Header().Set("Location", "/ui/");
    w.WriteHeader(303);
    return;
  }
  // Both values are checked with searchableText before reaching the database; a refused value gets
  // 400 with kNULInQuery.
  if (!searchableText(q.Get("q")) || !searchableText(q.Get("ecosystem"))) {
    net::Error(w, std::string(kNULInQuery), 400);
    return;
  }
  auto data = searchPageData(deps, q.Get("q"), q.Get("ecosystem"), pageNumber(q.Get("page")));
  if (!data) {
    // Outage errors get the unavailable page. Others get a 500 with their message, which
    // searchPageData has already made generic.
    if (writeUnavailablePage(ui, w, r, data.error())) return;
    net::Error(w, data.error().Message(), 500);
    return;
  }
  const SearchPageData& d = *data;
  View v = pageView(ui.layoutFor(r));
  v.Text("Query", d.Query).Text("Ecosystem", d.Ecosystem).Flag("Filtered", !d.Ecosystem.empty());
  // With no filter the label is the empty string, since ecosystemBadgeLabel returns its argument.
  v.Text("EcosystemLabel", ecosystemBadgeLabel(d.Ecosystem));
  v.Text("Count", formatCount(d.Count));
  std::vector<View> rows;
  for (const SearchResultItem& item : d.Results) rows.push_back(resultRow(item));
  v.List("Results", std::move(rows));
  std::vector<View> options;
  for (std::string_view e : supportedEcosystems()) {
    View o;
    o.Attr("Value", e).Text("Label", ecosystemBadgeLabel(e)).Flag("Selected", e == d.Ecosystem);
    options.push_back(std::move(o));
  }
  v.List("EcosystemOptions", std::move(options));
  // Pager links keep the query and any filter, and pageHref adds the page.
  base::Values keep;
  keep.Set("q", d.Query);
  if (!d.Ecosystem.empty()) keep.Set("ecosystem", d.Ecosystem);
  v.Set("Pager", pager("/ui/search", keep, d.Page, d.TotalPages));
  if (auto st = ui.templates().Render(w, "search", v); !st) {
    deps.logger.Error("failed to render search page", {{"error", st.error()}});
  }
}

namespace {

// The counts from the cache when there is one, else the database. Counts
// older than the rows just listed (fewer than the page shows) are read
// again, so a page never claims fewer packages than it lists.
base::Result<PackageCounts> readPackageCounts(database::DB& db, server::statsCache<PackageCounts>* cache,
                                              std::string_view ecosystem, int64_t shown) {
  // shown is how many packages the current page reaches, that is, the offset plus the rows listed.
  // The counts are read again when the cached list is empty or when their sum, over all ecosystems
  // or only the filtered one, is below shown. Example: a filter on npm with 45 rows reached and a
  // cached npm count of 40 forces a Refresh.
  if (cache == nullptr) return db.CountCachedPackagesByEcosystem();
  auto [got, st] = cache->Get(db);
  if (!st) return base::Fail(st.error());
  auto covers = [&](const PackageCounts& c) {
    int64_t n = 0;
    // An empty ecosystem sums every count; otherwise only the matching key adds to the sum.
    for (const auto& [eco, count] : c) n += ecosystem.empty() || eco == ecosystem ? count : 0;
    return n >= shown;
  };
  if (got.empty() || !covers(got.front())) {
    std::tie(got, st) = cache->Refresh(db);
    if (!st) return base::Fail(st.error());
  }
  // An empty list even after Refresh gives empty counts.
  return got.empty() ? PackageCounts{} : got.front();
}

}  // namespace

base::Result<PackagesListPageData> packagesListData(const server::uiServices& deps, std::string ecosystem,
                                                    std::string sortBy, int64_t page, base::Time now,
                                                    server::statsCache<PackageCounts>* countsCache) {
  // An empty sort key means "hits", so the pager and filter links always carry a sort.
  if (sortBy.empty()) sortBy = "hits";
  const int64_t offset = pageOffset(page);
  auto items = deps.db->ListCachedPackages(ecosystem, sortBy, kPerPage, offset);
  if (!items) {
    if (outage::Unavailable(items.error()) != nullptr) return base::Fail(items.error());
    deps.logger.Error("failed to list packages", {{"error", items.error()}});
    return base::Fail("failed to list packages");
  }
  auto counts = readPackageCounts(*deps.db, countsCache, ecosystem,
                                  items->empty() ? 0 : offset + static_cast<int64_t>(items->size()));
  if (!counts) {
    if (outage::Unavailable(counts.error()) != nullptr) return base::Fail(counts.error());
    deps.logger.Error("failed to count packages", {{"error", counts.error()}});
    return base::Fail("failed to count packages");
  }
  PackagesListPageData d{.Ecosystem = std::move(ecosystem), .SortBy = std::move(sortBy), .Page = page, .PerPage = kPerPage};
  // TotalPackages sums all ecosystems for the "all" pill. Count is that sum or, when filtered, the
  // one ecosystem's count, which is 0 if the counts have no such key.
  for (const auto& [_, n] : *counts) d.TotalPackages += n;
  d.Count = d.TotalPackages;
  if (!d.Ecosystem.empty()) {
    auto it = counts->find(d.Ecosystem);
    d.Count = it == counts->end() ? 0 : it->second;
  }
  d.TotalPages = totalPages(d.Count);
  // The filters come from the counts, not from the listed rows.
  d.EcosystemFilters = buildEcosystemFilters(*counts);
  for (const auto& p : *items) {
    SearchResultItem item{.Ecosystem = p.Ecosystem,
                          .Name = p.Name,
                          .LatestVersion = p.LatestVersion.value_or(""),
                          .License = p.License.value_or(""),
                          .LicenseCategory = enrichment::CategorizeLicense(p.License.value_or("")),
                          .Hits = p.Hits,
                          .Size = p.Size,
                          .SizeFormatted = formatSize(p.Size),
                          .VulnCount = p.VulnCount};
    // The newest fetch time comes back as each engine writes a timestamp;
    // the database layer's reader takes every form either engine gives.
    if (p.CachedAt) {
      // A timestamp that ParseDBTime cannot read leaves CachedAt empty, and the row then shows no
      // cached time.
      if (auto t = database::ParseDBTime(*p.CachedAt)) item.CachedAt = formatTimeAgo(*t, now);
    }
    d.Results.push_back(std::move(item));
  }
  return d;
}

void handlePackagesList(UI& ui, net::ResponseWriter& w, net::Request& r) {
  const auto& deps = ui.deps();
  base::Values q = base::ParseQuery(r.RawQuery).values;
  // sort is passed on as given, and the sort options below mark none as selected when it matches
  // no key.
  auto data = packagesListData(deps, q.Get("ecosystem"), q.Get("sort"), pageNumber(q.Get("page")), base::Now(),
                               &ui.packageCounts());
  if (!data) {
    if (writeUnavailablePage(ui, w, r, data.error())) return;
    net::Error(w, data.error().Message(), 500);
    return;
  }
  const PackagesListPageData& d = *data;
  View v = pageView(ui.layoutFor(r));
  v.Text("Ecosystem", d.Ecosystem).Flag("Filtered", !d.Ecosystem.empty());
  v.Text("EcosystemLabel", ecosystemBadgeLabel(d.Ecosystem));
  v.Text("SortBy", d.SortBy).Text("Count", formatCount(d.Count)).Text("TotalPackages", formatCount(d.TotalPackages));
  std::vector<View> rows;
  for (const SearchResultItem& item : d.Results) rows.push_back(resultRow(item));
  v.List("Results", std::move(rows));

  // Filter links keep the sort key; the page starts again at 1.
  auto filterHref = [&d](std::string_view eco) {
    base::Values p;
    if (!eco.empty()) p.Set("ecosystem", eco);
    p.Set("sort", d.SortBy);
    return "/ui/packages?" + p.Encode();
  };
  View all;
  // The "all" pill counts every ecosystem and is current only when no filter is set.
  all.URL("Href", filterHref("")).Text("Count", formatCount(d.TotalPackages)).Flag("Current", d.Ecosystem.empty());
  v.Set("AllFilter", std::move(all));
  std::vector<View> pills;
  for (const EcosystemFilter& f : d.EcosystemFilters) {
    View p;
    p.URL("Href", filterHref(f.Ecosystem)).Text("Label", ecosystemBadgeLabel(f.Ecosystem));
    p.Text("Count", formatCount(f.Count)).Attr("Class", ecosystemPillClasses(f.Ecosystem));
    // An exact match to the filter marks the current pill, and a filter with no cached packages
    // has no pill at all.
    p.Flag("Current", f.Ecosystem == d.Ecosystem);
    pills.push_back(std::move(p));
  }
  v.List("EcosystemFilters", std::move(pills));
  struct sortOption {
    std::string_view key, label;
  };
  std::vector<View> sorts;
  // These six keys are the ones offered, and their order is the order of the sort options.
  for (const sortOption& o : {sortOption{"hits", "Cache hits"}, sortOption{"name", "Name"}, sortOption{"size", "Size"},
                              sortOption{"cached_at", "Recently cached"}, sortOption{"ecosystem", "Ecosystem"},
                              sortOption{"vulns", "Vulnerabilities"}}) {
    View s;
    s.Attr("Value", o.key).Text("Label", o.label).Flag("Selected", o.key == d.SortBy);
    sorts.push_back(std::move(s));
  }
  v.List("SortOptions", std::move(sorts));
  base::Values keep;
  if (!d.Ecosystem.empty()) keep.Set("ecosystem", d.Ecosystem);
  // Pager links always keep the sort, and keep the ecosystem only when one is set.
  keep.Set("sort", d.SortBy);
  v.Set("Pager", pager("/ui/packages", keep, d.Page, d.TotalPages));
  if (auto st = ui.templates().Render(w, "packages_list", v); !st) {
    deps.logger.Error("failed to render packages list page", {{"error", st.error()}});
  }
}

}  // namespace tarnwick::web
