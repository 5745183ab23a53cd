/*
 * Serves the JSON API: package and version details, vulnerability lists, an outdated check and a
 * bulk lookup through the enrichment service, and search and paged listing through a DBSearcher.
 * registerAPIRoutes binds each route to one const method of a shared APIHandler; every handler
 * reads its input from the path, the query string or a body of at most 1 MiB, answers bad input
 * with writeError before any lookup, and renders its answer as boost::json objects. The put
 * helpers leave empty text out, so clients must treat a missing member as empty. The only state
 * kept between requests is the handler's enrichment service, optional metadata client and
 * searcher.
 */
#include "web/api.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <array>

#include "base/io.h"
#include "base/json_decode.h"
#include "base/time.h"
#include "base/url.h"
#include "identity/purl/ecosystem.h"
#include "identity/purl/purl.h"
#include "server/json_response.h"
#include "server/package_path.h"
#include "store/database/db.h"
#include "web/ui/pages.h"

namespace tarnwick::web {
namespace {

using boost::json::array;
using boost::json::object;
using server::writeError;
using server::writeJSON;

// 1 << 20 is 1,048,576 bytes, the limit handed to ReadAll in requestBody.
constexpr int64_t kMaxRequestBody = 1 << 20;
// One page for both search and listing; HandlePackagesList also reports it as per_page.
constexpr int kPageSize = 50;
// The most packages one outdated check may name: each costs registry
// lookups, and a 1 MiB body holds tens of thousands.
constexpr size_t kMaxOutdatedPackages = 1000;
// The only sort values HandlePackagesList passes to the database; anything else is refused with
// 400 before a query runs.
constexpr std::array<std::string_view, 6> kSortKeys = {"hits", "name", "size", "cached_at", "ecosystem", "vulns"};

// A member left out when its text is empty.
void putText(object& o, std::string_view key, std::string_view value) {
  if (!value.empty()) o[key] = value;
}
// An absent value and an empty one are both left out.
void putOptional(object& o, std::string_view key, const std::optional<std::string>& value) {
  if (value) putText(o, key, *value);
}

// Ecosystem and name are always written; license_category is computed from the license text even
// when that text is empty, and is left out only if the category comes back empty.
object packageResponse(const enrichment::PackageInfo& p) {
  object o;
  o["ecosystem"] = p.Ecosystem;
  o["name"] = p.Name;
  putText(o, "latest_version", p.LatestVersion);
  putText(o, "license", p.License);
  putText(o, "license_category", enrichment::CategorizeLicense(p.License));
  putText(o, "description", p.Description);
  putText(o, "homepage", p.Homepage);
  putText(o, "repository", p.Repository);
  putText(o, "registry_url", p.RegistryURL);
  return o;
}

object vulnResponse(const enrichment::VulnInfo& v) {
  object o;
  o["id"] = v.ID;
  putText(o, "summary", v.Summary);
  putText(o, "severity", v.Severity);
  // A score of zero is treated as no score and left out.
  if (v.CVSSScore != 0) o["cvss_score"] = v.CVSSScore;
  putText(o, "fixed_version", v.FixedVersion);
  if (!v.References.empty()) {
    array refs;
    for (const std::string& ref : v.References) refs.emplace_back(ref);
    o["references"] = std::move(refs);
  }
  return o;
}

// The version object takes ecosystem and name from the request, not from the package record, and
// carries is_outdated as well as the top level; yanked is written whenever a version is known.
object enrichmentResponse(std::string_view ecosystem, std::string_view name, const enrichment::EnrichmentResult& e) {
  object o;
  if (e.Package) o["package"] = packageResponse(*e.Package);
  if (e.Version) {
    const enrichment::VersionInfo& v = *e.Version;
    object ver;
    ver["ecosystem"] = ecosystem;
    ver["name"] = name;
    ver["version"] = v.Number;
    putText(ver, "license", v.License);
    // The zero time stands for an unknown publication date and leaves the member out.
    if (!v.PublishedAt.IsZero()) ver["published_at"] = base::FormatRFC3339(v.PublishedAt);
    putText(ver, "integrity", v.Integrity);
    ver["yanked"] = v.Yanked;
    ver["is_outdated"] = e.IsOutdated;
    o["version"] = std::move(ver);
  }
  if (!e.Vulnerabilities.empty()) {
    array vulns;
    for (const enrichment::VulnInfo& v : e.Vulnerabilities) vulns.emplace_back(vulnResponse(v));
    o["vulnerabilities"] = std::move(vulns);
  }
  o["is_outdated"] = e.IsOutdated;
  o["license_category"] = e.LicenseCategory;
  return o;
}

object searchResult(const database::SearchResult& s) {
  object o;
  o["ecosystem"] = s.Ecosystem;
  o["name"] = s.Name;
  putOptional(o, "latest_version", s.LatestVersion);
  putOptional(o, "license", s.License);
  o["hits"] = s.Hits;
  o["size"] = s.Size;
  putOptional(o, "cached_at", s.CachedAt);
  return o;
}

object packageListResult(const database::PackageListItem& p) {
  object o;
  o["ecosystem"] = p.Ecosystem;
  o["name"] = p.Name;
  putOptional(o, "latest_version", p.LatestVersion);
  putOptional(o, "license", p.License);
  putText(o, "license_category",
          p.License ? enrichment::CategorizeLicense(*p.License) : enrichment::LicenseUnknown);
  o["hits"] = p.Hits;
  o["size"] = p.Size;
  putOptional(o, "cached_at", p.CachedAt);
  o["vuln_count"] = p.VulnCount;
  return o;
}

// Joins the first n segments with slashes; {"@scope", "pkg", "1.0"} with n = 2 gives @scope/pkg,
// and n = 0 gives an empty string.
std::string joined(const std::vector<std::string>& segs, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) {
    if (i > 0) out += '/';
    out += segs[i];
  }
  return out;
}

// The segments of the path after the ecosystem, or none after answering
// the request's fault.
std::optional<std::vector<std::string>> pathSegments(net::ResponseWriter& w, const net::Request& r) {
  // A path the helper rejects is answered with its own message; an empty ecosystem or an empty
  // segment list is a 400 too.
  auto segs = server::packagePathSegments(r);
  if (!segs) {
    writeError(w, 400, "BAD_REQUEST", segs.error().Message());
    return std::nullopt;
  }
  if (r.PathValue("ecosystem").empty() || segs->empty()) {
    writeError(w, 400, "BAD_REQUEST", "ecosystem and name are required");
    return std::nullopt;
  }
  return std::move(*segs);
}

// The request body, or none after answering 400: over 1 MiB counts as
// unreadable.
std::optional<std::string> requestBody(net::ResponseWriter& w, net::Request& r) {
  std::string body;
  if (r.Body != nullptr) {
    auto read = base::ReadAll(*r.Body, kMaxRequestBody);
    if (!read) {
      writeError(w, 400, "BAD_REQUEST", "invalid request body");
      return std::nullopt;
    }
    body = std::move(*read);
  }
  return body;
}

// The request records, read with the house JSON rules: member names match
// their fields regardless of case, unknown members are skipped, a value of
// the wrong type fails the whole body.
constexpr base::json::Field kOutdatedPackageFields[] = {
    {"ecosystem", base::json::Type::String}, {"name", base::json::Type::String}, {"version", base::json::Type::String}};
// Record and field objects are matched by address in the visitors below, so each must be this one
// constant and not a copy.
constexpr base::json::Record kOutdatedPackage{kOutdatedPackageFields};
constexpr base::json::Field kOutdatedRequestFields[] = {{"packages", base::json::Type::Array, &kOutdatedPackage}};
constexpr base::json::Record kOutdatedRequest{kOutdatedRequestFields};
constexpr base::json::Field kBulkRequestFields[] = {{"purls", base::json::Type::Array, nullptr, base::json::Type::String}};
constexpr base::json::Record kBulkRequest{kBulkRequestFields};

struct outdatedPackage {
  std::string ecosystem, name, version;
};

class outdatedReader : public base::json::Visitor {
 public:
  std::vector<outdatedPackage> packages;
  // Each object met inside the packages array of the top record starts a new, empty entry that the
  // string callbacks then fill.
  void BeginObject(const base::json::Record& rec, int, const base::json::Record& obj) override {
    if (&rec == &kOutdatedRequest && &obj == &kOutdatedPackage) packages.emplace_back();
  }
  void String(const base::json::Record& rec, int field, std::string_view v) override {
    // Strings outside a package object, or before any has begun, are ignored.
    if (&rec != &kOutdatedPackage || packages.empty()) return;
    outdatedPackage& p = packages.back();
    (field == 0 ? p.ecosystem : field == 1 ? p.name : p.version) = v;
  }
  void Null(const base::json::Record& rec, int field) override {
    // "packages": null clears the list, so the request is then refused as having no packages.
    if (&rec == &kOutdatedRequest && field == 0) packages.clear();
  }
};

class bulkReader : public base::json::Visitor {
 public:
  std::vector<std::string> purls;
  void String(const base::json::Record& rec, int, std::string_view v) override {
    // Each string of the purls array is kept in order, duplicates included.
    if (&rec == &kBulkRequest) purls.emplace_back(v);
  }
  void Null(const base::json::Record& rec, int) override {
    if (&rec == &kBulkRequest) purls.clear();
  }
};

bool validSortKey(std::string_view key) {
  for (std::string_view k : kSortKeys) {
    if (k == key) return true;
  }
  return false;
}

// Forwards every call unchanged to the database, which it holds by reference and must therefore
// outlive it.
class dbSearcher final : public DBSearcher {
 public:
  explicit dbSearcher(database::DB& db) : db_(db) {}
  base::Result<int64_t> CountCachedPackages(std::string_view ecosystem) override {
    return db_.CountCachedPackages(ecosystem);
  }
  base::Result<int64_t> CountSearchResults(std::string_view query, std::string_view ecosystem) override {
    return db_.CountSearchResults(query, ecosystem);
  }
  base::Result<std::vector<database::PackageListItem>> ListCachedPackages(std::string_view ecosystem,
                                                                          std::string_view sortKey, int limit,
                                                                          int64_t offset) override {
    return db_.ListCachedPackages(ecosystem, sortKey, limit, offset);
  }
  base::Result<std::vector<database::SearchResult>> SearchPackages(std::string_view query,
                                                                   std::string_view ecosystem, int limit,
                                                                   int64_t offset) override {
    return db_.SearchPackages(query, ecosystem, limit, offset);
  }

 private:
  database::DB& db_;
};

}  // namespace

std::unique_ptr<DBSearcher> databaseSearcher(database::DB& db) { return std::make_unique<dbSearcher>(db); }

APIHandler::APIHandler(enrichment::Service enrichment,
                       std::optional<enrichment::MetadataServiceClient> metadataService,
                       std::shared_ptr<DBSearcher> db)
    : enrichment_(std::move(enrichment)), metadataService_(std::move(metadataService)), db_(std::move(db)) {}

// A client that cannot be built leaves metadataService_ empty, and HandleBulkLookup then resolves
// package URLs through the enrichment service instead.
std::shared_ptr<APIHandler> NewAPIHandler(enrichment::Service enrichment, std::shared_ptr<DBSearcher> db,
                                          enrichment::MetadataServiceOptions opts) {
  std::optional<enrichment::MetadataServiceClient> client;
  if (auto c = enrichment::NewMetadataServiceClient("enrichment", "", "", 0, std::move(opts))) client = std::move(*c);
  return std::make_shared<APIHandler>(std::move(enrichment), std::move(client), std::move(db));
}

void APIHandler::HandlePackagePath(net::ResponseWriter& w, net::Request& r) const {
  auto segs = pathSegments(w, r);
  if (!segs) return;
  const std::string ecosystem(r.PathValue("ecosystem"));
  const base::Context& ctx = r.Context();
  if (segs->size() >= 2) {
    // A scoped or slash-separated name is recognised before a version is
    // split off: the whole path is first asked for as a package, unless it
    // cannot be a name there (the registry could still answer it, as npm
    // answers /lodash/4.17.21 with a version document).
    const std::string wholeName = joined(*segs, segs->size());
    if (purl::MayBePackageName(ecosystem, wholeName)) {
      auto whole = enrichment_.EnrichPackage(ctx, ecosystem, wholeName);
      // Only a lookup that both succeeded and found a package answers here; an error is not
      // reported but falls through to the version split.
      if (whole && *whole) return writeJSON(w, packageResponse(**whole));
    }
    const std::string name = joined(*segs, segs->size() - 1);
    auto full = enrichment_.EnrichFull(ctx, ecosystem, name, segs->back());
    if (!full) {
      // Only the unsupported-identity error is the client's fault; every other failure is reported
      // as the upstream's.
      if (base::Is(full.error(), enrichment::ErrUnsupportedPackageIdentity)) {
        return writeError(w, 400, "BAD_REQUEST", "package identity is not supported for vulnerability lookups");
      }
      return writeError(w, 502, "UPSTREAM_ERROR", "failed to enrich version");
    }
    return writeJSON(w, enrichmentResponse(ecosystem, name, *full));
  }
  auto pkg = enrichment_.EnrichPackage(ctx, ecosystem, segs->front());
  if (!pkg) return writeError(w, 502, "UPSTREAM_ERROR", "failed to enrich package");
  // Success with no package is a 404, distinct from a failed lookup's 502.
  if (!*pkg) return writeError(w, 404, "NOT_FOUND", "package not found");
  writeJSON(w, packageResponse(**pkg));
}

// Splits the path as HandlePackagePath does, but uses the package lookup only as a probe: a failed
// or empty lookup means the last segment is taken as the version.
void APIHandler::HandleVulnsPath(net::ResponseWriter& w, net::Request& r) const {
  auto segs = pathSegments(w, r);
  if (!segs) return;
  const std::string ecosystem(r.PathValue("ecosystem"));
  const base::Context& ctx = r.Context();
  // "0" stands for no version: every record of the package.
  std::string name = joined(*segs, segs->size()), version = "0";
  if (segs->size() >= 2) {
    bool isName = false;
    if (purl::MayBePackageName(ecosystem, name)) {
      auto whole = enrichment_.EnrichPackage(ctx, ecosystem, name);
      isName = whole && whole->has_value();
    }
    if (!isName) {
      name = joined(*segs, segs->size() - 1);
      version = segs->back();
    }
  }
  auto vulns = enrichment_.Vulnerabilities().Check(ctx, ecosystem, name, version);
  if (!vulns) {
    if (base::Is(vulns.error(), enrichment::ErrUnsupportedPackageIdentity)) {
      return writeError(w, 400, "BAD_REQUEST", "package identity is not supported for vulnerability lookups");
    }
    return writeError(w, 502, "UPSTREAM_ERROR", "failed to check vulnerabilities");
  }
  object o;
  o["ecosystem"] = ecosystem;
  o["name"] = name;
  // The version is always written, since "0" is not empty: a request without a version answers
  // with version 0.
  putText(o, "version", version);
  if (vulns->empty()) {
    // No vulnerabilities is written as null rather than an empty array; count is then 0.
    o["vulnerabilities"] = nullptr;
  } else {
    array list;
    for (const enrichment::VulnInfo& v : *vulns) list.emplace_back(vulnResponse(v));
    o["vulnerabilities"] = std::move(list);
  }
  o["count"] = vulns->size();
  writeJSON(w, o);
}

// Checks run in order: body read, decode, non-empty list, size cap, and only then one bulk
// registry lookup; results keep the request's order, one per entry, duplicates included.
void APIHandler::HandleOutdated(net::ResponseWriter& w, net::Request& r) const {
  auto body = requestBody(w, r);
  if (!body) return;
  outdatedReader req;
  if (!base::json::Decode(*body, kOutdatedRequest, req)) {
    return writeError(w, 400, "BAD_REQUEST", "invalid request body");
  }
  if (req.packages.empty()) return writeError(w, 400, "BAD_REQUEST", "packages list is required");
  if (req.packages.size() > kMaxOutdatedPackages) {
    return writeError(w, 400, "BAD_REQUEST",
                      fmt::format("too many packages: at most {} in one request", kMaxOutdatedPackages));
  }
  // One bulk lookup asks the registries as many at a time as any bulk
  // lookup does, rather than one package after another; its keys are the
  // package URLs it builds from ecosystem and name.
  std::vector<enrichment::PackageRef> refs;
  refs.reserve(req.packages.size());
  for (const outdatedPackage& p : req.packages) refs.push_back({p.ecosystem, p.name});
  const std::map<std::string, enrichment::PackageInfo> found = enrichment_.BulkEnrichPackages(r.Context(), refs);
  array results;
  for (const outdatedPackage& p : req.packages) {
    object o;
    o["ecosystem"] = p.ecosystem;
    o["name"] = p.name;
    o["version"] = p.version;
    bool outdated = false;
    // The key is built the same way BulkEnrichPackages keys its map, with an empty version; a
    // package not found, or found without a latest version, is reported as not outdated and
    // without latest_version.
    auto it = found.find(purl::MakePURLString(p.ecosystem, p.name, ""));
    if (it != found.end() && !it->second.LatestVersion.empty()) {
      o["latest_version"] = it->second.LatestVersion;
      outdated = enrichment::IsOutdated(p.version, it->second.LatestVersion);
    }
    o["is_outdated"] = outdated;
    results.emplace_back(std::move(o));
  }
  object out;
  out["results"] = std::move(results);
  writeJSON(w, out);
}

// Entries are resolved all at once; the answer maps each key to a package and is an empty object
// when nothing resolved.
void APIHandler::HandleBulkLookup(net::ResponseWriter& w, net::Request& r) const {
  auto body = requestBody(w, r);
  if (!body) return;
  bulkReader req;
  if (!base::json::Decode(*body, kBulkRequest, req)) {
    return writeError(w, 400, "BAD_REQUEST", "invalid request body");
  }
  if (req.purls.empty()) return writeError(w, 400, "BAD_REQUEST", "purls list is required");
  object packages;
  if (metadataService_) {
    // Keyed as the service writes each package URL, which need not be the
    // text asked for; a failed lookup answers nothing rather than an error.
    if (auto found = metadataService_->BulkLookup(r.Context(), req.purls)) {
      for (const auto& [key, info] : *found) packages[key] = packageResponse(info);
    }
  } else {
    std::vector<enrichment::PackageRef> refs;
    for (const std::string& text : req.purls) {
      auto p = purl::Parse(text);
      // Text that does not parse as a package URL is dropped without error, so the answer may hold
      // fewer packages than were asked for.
      if (!p) continue;
      refs.push_back({purl::PURLTypeToEcosystem(p->Type), p->FullName()});
    }
    for (const auto& [key, info] : enrichment_.BulkEnrichPackages(r.Context(), refs)) {
      packages[key] = packageResponse(info);
    }
  }
  object out;
  out["packages"] = std::move(packages);
  writeJSON(w, out);
}

void APIHandler::HandleSearch(net::ResponseWriter& w, net::Request& r) const {
  // Only the first page, up to kPageSize results, is fetched; there is no page parameter.
  base::Values query = base::ParseQuery(r.RawQuery).values;
  const std::string q = query.Get("q"), ecosystem = query.Get("ecosystem");
  if (q.empty()) return writeError(w, 400, "BAD_REQUEST", "query parameter 'q' is required");
  // Both the query and the ecosystem must pass searchableText, or the request is refused with
  // kNULInQuery.
  if (!searchableText(q) || !searchableText(ecosystem)) return writeError(w, 400, "BAD_REQUEST", kNULInQuery);
  auto found = db_->SearchPackages(q, ecosystem, kPageSize, 0);
  if (!found) {
    // writeUnavailable answers the request itself when it recognises the error; only otherwise is
    // a 500 written.
    if (server::writeUnavailable(w, found.error())) return;
    return writeError(w, 500, "INTERNAL_ERROR", "search failed");
  }
  // The count of every match, not only of the page; a failed count shows 0.
  int64_t count = db_->CountSearchResults(q, ecosystem).value_or(0);
  array results;
  for (const database::SearchResult& s : *found) results.emplace_back(searchResult(s));
  object out;
  out["results"] = std::move(results);
  out["query"] = q;
  out["count"] = count;
  writeJSON(w, out);
}

void APIHandler::HandlePackagesList(net::ResponseWriter& w, net::Request& r) const {
  base::Values query = base::ParseQuery(r.RawQuery).values;
  const std::string ecosystem = query.Get("ecosystem");
  std::string sort = query.Get("sort");
  if (sort.empty()) sort = "hits";
  if (!validSortKey(sort)) return writeError(w, 400, "BAD_REQUEST", "invalid sort parameter");
  // The page number from the query string is turned into a row offset by pageOffset, and the same
  // number is echoed back as page.
  const int64_t page = pageNumber(query.Get("page"));
  auto items = db_->ListCachedPackages(ecosystem, sort, kPageSize, pageOffset(page));
  if (!items) {
    if (server::writeUnavailable(w, items.error())) return;
    return writeError(w, 500, "INTERNAL_ERROR", "failed to list packages");
  }
  // total is every cached package of the ecosystem while count is only the rows of this page; a
  // failed total shows 0 instead of failing the request.
  int64_t total = db_->CountCachedPackages(ecosystem).value_or(0);
  array results;
  for (const database::PackageListItem& p : *items) results.emplace_back(packageListResult(p));
  object out;
  out["results"] = std::move(results);
  out["count"] = items->size();
  out["total"] = total;
  putText(out, "ecosystem", ecosystem);
  out["sort_by"] = sort;
  out["page"] = page;
  out["per_page"] = kPageSize;
  writeJSON(w, out);
}

void registerAPIRoutes(net::Router& router, std::shared_ptr<const APIHandler> api) {
  // Each route copies the shared pointer, so the handler lives as long as any registered route,
  // and calls the given member function on it.
  auto route = [api](void (APIHandler::*op)(net::ResponseWriter&, net::Request&) const) {
    return [api, op](net::ResponseWriter& w, net::Request& r) { (api.get()->*op)(w, r); };
  };
  // The trailing wildcard takes the rest of the path, which pathSegments splits into the name and
  // version segments.
  router.Get("/api/package/{ecosystem}/*", route(&APIHandler::HandlePackagePath));
  router.Get("/api/vulns/{ecosystem}/*", route(&APIHandler::HandleVulnsPath));
  router.Post("/api/outdated", route(&APIHandler::HandleOutdated));
  router.Post("/api/bulk", route(&APIHandler::HandleBulkLookup));
  router.Get("/api/search", route(&APIHandler::HandleSearch));
  router.Get("/api/packages", route(&APIHandler::HandlePackagesList));
}

}  // namespace tarnwick::web
