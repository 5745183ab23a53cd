#pragma once
// The pages operators open first: the dashboard, the install instructions,
// the search results and the paged package list. They read the database
// and the configuration only; nothing is asked of an upstream registry.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "net/request.h"
#include "store/database/stats.h"
#include "net/response_writer.h"
#include "web/ui/view.h"

namespace tarnwick::database {
class DB;
}
namespace tarnwick::server {
struct uiServices;
template <typename T>
class statsCache;
}

namespace tarnwick::web {

class UI;

// Rows the search and list pages show 50 at a time.
inline constexpr int kPerPage = 50;

struct DashboardStats {
  int64_t CachedArtifacts = 0;
  std::string TotalSize = "0 B";
  int64_t TotalPackages = 0;
  int64_t TotalVersions = 0;
};

struct EnrichmentStatsView {
  int64_t EnrichedPackages = 0;
  int64_t VulnSyncedPackages = 0;
  int64_t TotalVulnerabilities = 0;
  int64_t CriticalVulns = 0;
  int64_t HighVulns = 0;
  int64_t MediumVulns = 0;
  int64_t LowVulns = 0;
  bool HasVulns = false;
};
EnrichmentStatsView enrichmentStatsView(const database::EnrichmentStats& s);
// The record the "security_overview" component is rendered over.
View securityOverviewView(const EnrichmentStatsView& s);

// One dashboard row.
struct PackageInfo {
  std::string Ecosystem;
  std::string Name;
  std::string Version;
  std::string Size;
  int64_t Hits = 0;
  std::string CachedAt;
  std::string License;
  std::string LicenseCategory;
  int64_t VulnCount = 0;
  std::string LatestVersion;
  bool IsOutdated = false;
};

// One row of the search and list pages.
struct SearchResultItem {
  std::string Ecosystem;
  std::string Name;
  std::string LatestVersion;
  std::string License;
  std::string LicenseCategory;
  int64_t Hits = 0;
  int64_t Size = 0;
  std::string SizeFormatted;
  std::string CachedAt;
  int64_t VulnCount = 0;
};

struct EcosystemFilter {
  std::string Ecosystem;
  int64_t Count = 0;
};

struct DashboardData {
  DashboardStats Stats;
  EnrichmentStatsView EnrichmentStats;
  std::vector<PackageInfo> RecentPackages;
  std::vector<PackageInfo> PopularPackages;
  // The failure that showed the database cannot be used now: the lookups
  // stop there and the page is not shown (writeUnavailablePage).
  base::Error Unavailable;
};

struct SearchPageData {
  std::string Query;
  std::string Ecosystem;
  std::vector<SearchResultItem> Results;
  int64_t Count = 0;
  int64_t Page = 1;
  int PerPage = 50;
  int64_t TotalPages = 0;
};

struct PackagesListPageData {
  std::string Ecosystem;
  std::string SortBy;
  std::vector<SearchResultItem> Results;
  int64_t Count = 0;
  int64_t TotalPackages = 0;
  std::vector<EcosystemFilter> EcosystemFilters;
  int64_t Page = 1;
  int PerPage = 50;
  int64_t TotalPages = 0;
};

// One entry of the install page. Instructions is markup built here from
// escaped parts; the page inserts it as it is.
struct RegistryConfig {
  std::string ID;
  std::string Name;
  std::string Language;
  std::string Endpoint;
  std::string Instructions;
};

// How each client is pointed at base, the configured public address as
// written, in the order the page lists them.
std::vector<RegistryConfig> getRegistryConfigs(std::string_view base);

// The filter pills: the known ecosystems in their fixed order, then any
// other in byte order; only those with a count above 0.
std::vector<EcosystemFilter> buildEcosystemFilters(const std::map<std::string, int64_t>& counts);

// "page" read as a number; absent, unreadable or below 1 is 1, and a number
// too large for any list is kMaxPage, a page past every end.
int64_t pageNumber(std::string_view text);
// Whether text may be searched for: a NUL cannot be in any name, and no
// database takes it inside a text.
inline bool searchableText(std::string_view text) { return text.find('\0') == std::string_view::npos; }
inline constexpr std::string_view kNULInQuery = "query must not contain a NUL character";
// The last page number whose first row's offset, and the number after it,
// fit in 64 bits.
inline constexpr int64_t kMaxPage = INT64_MAX / kPerPage;
// Pages of kPerPage rows that hold total rows.
int64_t totalPages(int64_t total);
// The offset of page's first row.
inline int64_t pageOffset(int64_t page) { return (page - 1) * kPerPage; }

// A licence badge's colours by category.
std::string_view licenseBadgeClasses(std::string_view category);

// The pages' records. A failed secondary lookup is logged and leaves its
// part empty; the search and the list fail, with the message the page
// answers, only when their rows or counts cannot be read. A lookup that
// finds the database unavailable is not logged: the search and the list
// fail with its error, the dashboard keeps it in Unavailable.
// enrichment, when given, is read instead of the database's own counts.
DashboardData dashboardData(const server::uiServices& deps, base::Time now = base::Now(),
                            server::statsCache<database::EnrichmentStats>* enrichment = nullptr);
// The enrichment counts from the cache when there is one, else the database.
base::Result<database::EnrichmentStats> readEnrichmentStats(
    database::DB& db, server::statsCache<database::EnrichmentStats>* cache);
base::Result<SearchPageData> searchPageData(const server::uiServices& deps, std::string query, std::string ecosystem,
                                            int64_t page);
// Packages with a cached file, per ecosystem as stored.
using PackageCounts = std::map<std::string, int64_t>;
// counts, when given, is read instead of counting on every view.
base::Result<PackagesListPageData> packagesListData(const server::uiServices& deps, std::string ecosystem,
                                                    std::string sortBy, int64_t page, base::Time now = base::Now(),
                                                    server::statsCache<PackageCounts>* counts = nullptr);

// When err says the database or the storage cannot be used now: the page
// that says so, 503 with Retry-After, the request counted against the
// outage (store/outage.h) rather than logged; true. Otherwise nothing is
// written and false.
bool writeUnavailablePage(UI& ui, net::ResponseWriter& w, const net::Request& r, const base::Error& err);

void handleRoot(UI& ui, net::ResponseWriter& w, net::Request& r);
void handleInstall(UI& ui, net::ResponseWriter& w, net::Request& r);
void handleSearch(UI& ui, net::ResponseWriter& w, net::Request& r);
void handlePackagesList(UI& ui, net::ResponseWriter& w, net::Request& r);

}  // namespace tarnwick::web
