/*
 * Serves the HTML pages under a package path. routePackagePath splits the URL segments into a
 * package, version, source-browse or compare page, and handlePackagePath dispatches to the
 * matching show function. The package and version pages read package, version, artifact and
 * vulnerability rows, fill a View for the page frame and a Record for the long table, and
 * renderPage splices the separately rendered table into the frame at a marker. An error that
 * writeUnavailablePage answers ends the request; other lookup failures are logged and give a 404
 * or an empty section. The browse and compare pages only echo path values into their templates.
 */
#include "web/package_pages.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/time.h"
#include "enrichment/records.h"
#include "identity/packageurl/keys.h"
#include "identity/purl/ecosystem.h"
#include "identity/vers/version.h"
#include "server/cooldown_view.h"
#include "server/package_path.h"
#include "store/database/db.h"
#include "store/outage.h"
#include "web/ui/escape.h"
#include "web/ui/layout.h"
#include "web/ui/pages.h"
#include "web/ui/record.h"
#include "web/ui/ui.h"

namespace tarnwick::web {
namespace {

// Separates the two versions in a compare path, e.g. "1.0...2.0".
constexpr std::string_view kVersionsSeparator = "...";

// Joins the range with "/"; an empty range gives "".
std::string joinSegments(std::vector<std::string>::const_iterator begin, std::vector<std::string>::const_iterator end) {
  std::string out;
  for (auto it = begin; it != end; ++it) {
    if (it != begin) out += '/';
    out += *it;
  }
  return out;
}

// Zero-padded civil date, YYYY-MM-DD; the minute and second forms below extend the same pattern.
std::string formatDate(base::Time t) {
  base::CivilTime c = base::ToCivil(t);
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

std::string formatMinute(base::Time t) {
  base::CivilTime c = base::ToCivil(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute);
}

std::string formatSecond(base::Time t) {
  base::CivilTime c = base::ToCivil(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// Maps severity to a palette colour; a missing value and any other value, such as "low", give
// blue.
std::string_view severityColor(const std::optional<std::string>& severity) {
  if (!severity) return "blue";
  if (*severity == "critical") return "red";
  if (*severity == "high") return "orange";
  if (*severity == "medium") return "yellow";
  return "blue";
}

// ASCII-only upper-casing; every other byte is left unchanged.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return out;
}

// One View per vulnerability. The colour feeds both classes: "high" gives border-orange-500 and
// "text-orange-600 dark:text-orange-400".
std::vector<View> vulnerabilityViews(const std::vector<database::Vulnerability>& vulns) {
  std::vector<View> out;
  out.reserve(vulns.size());
  for (const database::Vulnerability& v : vulns) {
    View row;
    std::string_view color = severityColor(v.Severity);
    row.Attr("BorderClass", fmt::format("border-{}-500", color));
    row.Attr("SeverityClass", fmt::format("text-{0}-600 dark:text-{0}-400", color));
    row.Text("ID", v.VulnID);
    // Each optional sets a flag plus a text, empty when absent, so the template always finds both
    // keys.
    row.Flag("HasSummary", v.Summary.has_value()).Text("Summary", v.Summary.value_or(""));
    row.Flag("HasSeverity", v.Severity.has_value()).Text("Severity", upper(v.Severity.value_or("")));
    row.Flag("HasFixed", v.FixedVersion.has_value()).Text("Fixed", v.FixedVersion.value_or(""));
    out.push_back(std::move(row));
  }
  return out;
}

void setVulnerabilities(View& page, const std::vector<database::Vulnerability>& vulns) {
  // The count is set even when the list is empty.
  page.Flag("HasVulnerabilities", !vulns.empty()).Text("VulnerabilityCount", std::to_string(vulns.size()));
  page.List("Vulnerabilities", vulnerabilityViews(vulns));
}

// A package name in a link: each of its segments escaped, the slashes
// between them kept, so the link resolves to the same stored name.
std::string namePath(std::string_view name) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    // Example: "@scope/pkg" gives the escaped "@scope", a "/", then the escaped "pkg"; "a//b"
    // keeps its empty middle segment.
    out += EscapePathSegment(name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    out += '/';
    start = slash + 1;
  }
}

// Members shared by the package and version pages.
void setPackageMembers(View& page, const database::Package& pkg) {
  page.Text("Ecosystem", pkg.Ecosystem).Segment("EcosystemSegment", pkg.Ecosystem);
  page.Text("Name", pkg.Name).Markup("NamePath", namePath(pkg.Name));
  page.Set("Badge", ecosystemBadge(pkg.Ecosystem));
  page.Flag("HasDescription", pkg.Description.has_value()).Text("Description", pkg.Description.value_or(""));
  page.Flag("HasLatest", pkg.LatestVersion.has_value()).Text("LatestVersion", pkg.LatestVersion.value_or(""));
}

// The failed lookup's message, and the error under the key "error".
void logLookupFailure(const UI& ui, std::string_view msg, std::string_view err, std::string_view ecosystem,
                      std::string_view name) {
  ui.deps().logger.Error(msg, {{"error", err}, {"ecosystem", ecosystem}, {"name", name}});
}

// The package's vulnerabilities; none when they cannot be read, which is
// logged, but a database that cannot be used now fails the page.
base::Result<std::vector<database::Vulnerability>> vulnerabilitiesOf(const UI& ui, std::string_view ecosystem,
                                                                     std::string_view name) {
  auto vulns = ui.deps().db->GetVulnerabilitiesForPackage(ecosystem, name);
  if (!vulns) {
    // A non-null result from outage::Unavailable means the database itself is down; that error is
    // returned so that the caller answers the unavailable page.
    if (outage::Unavailable(vulns.error()) != nullptr) return base::Fail(vulns.error());
    logLookupFailure(ui, "failed to get vulnerabilities", vulns.error().Message(), ecosystem, name);
    return std::vector<database::Vulnerability>{};
  }
  return std::move(*vulns);
}

// Where a page's long list goes. Every outside text in a page is escaped,
// so no value can spell a tag: the mark can only be the template's own.
constexpr std::string_view kRowsMark = "<tw-rows></tw-rows>";

// The page with its long list (rendered through the list's compiled block)
// put in place of the mark: the template library copies a large value
// once per line, so the list never passes through it. A page that cannot
// be rendered is logged and answered 500; nothing has been sent then.
void renderPage(UI& ui, net::ResponseWriter& w, std::string_view page, View& data, std::string_view block,
                const Record& rows, std::string_view failure) {
  // The frame template outputs this value where the list belongs; it is inserted as markup so it
  // stays a literal tag.
  data.Markup("Rows", std::string(kRowsMark));
  // Pages run to hundreds of kilobytes: each thread keeps its buffers, so a
  // page is written into memory already touched rather than grown afresh.
  thread_local std::string frame, list;
  // clear keeps each buffer's capacity from the previous page on this thread.
  frame.clear();
  list.clear();
  auto st = ui.templates().RenderTo(frame, page, data);
  // The block is rendered only if the frame succeeded; either failure leaves st holding the error.
  if (st) st = ui.templates().RenderBlock(list, block, rows);
  if (!st) {
    ui.deps().logger.Error(failure, {{"error", st.error().Message()}});
    net::Error(w, "internal server error", 500);
    return;
  }
  // A page with nothing to list shows no list, and has no mark.
  std::string_view head = frame, tail;
  // The frame is split at the first mark; the rendered list goes between the two halves.
  if (size_t at = frame.find(kRowsMark); at != std::string::npos) {
    head = std::string_view(frame).substr(0, at);
    tail = std::string_view(frame).substr(at + kRowsMark.size());
  } else {
    // With no mark, the list is dropped so that no rows follow the page.
    list.clear();
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  // The length is the sum of the three parts written below, e.g. 40000 + 300000 + 2000 = 342000
  // bytes.
  w.Header().Set("Content-Length", std::to_string(head.size() + list.size() + tail.size()));
  w.WriteHeader(200);
  (void)w.Write(head);
  (void)w.Write(list);
  (void)w.Write(tail);
}

// Each version's place in its ecosystem's version order, 0 the oldest (the
// package-URL type names the version scheme). The list shows versions as
// they were recorded, newest first; the compare script reads these places
// so that the older of two ticked versions is always the source. Versions
// the scheme holds equal keep the order they were recorded in.
std::vector<size_t> versionOrder(std::string_view ecosystem, const std::vector<database::Version>& versions) {
  const std::string scheme = purl::EcosystemToPURLType(ecosystem);
  const size_t n = versions.size();
  std::vector<std::string> texts;
  texts.reserve(n);
  for (const database::Version& v : versions) texts.push_back(v.VersionString());
  std::vector<size_t> oldestFirst(n);
  // Indices start reversed because the list is newest first: with n = 3 this gives [2,1,0].
  for (size_t i = 0; i < n; i++) oldestFirst[i] = n - 1 - i;
  // Compares the version texts under the ecosystem's scheme; a negative result means a is older.
  auto older = [&](size_t a, size_t b) { return vers::CompareWithScheme(texts[a], texts[b], scheme) < 0; };
  // Versions are mostly recorded in their own order: one pass finds that,
  // for a tenth of the comparisons a sort spends.
  if (!std::is_sorted(oldestFirst.begin(), oldestFirst.end(), older)) {
    std::stable_sort(oldestFirst.begin(), oldestFirst.end(), older);
  }
  std::vector<size_t> place(n);
  // Inverts the permutation. With texts ["2.0","1.0","1.5"], [2,1,0] sorts to [1,2,0], so "1.0"
  // gets place 0, "1.5" gets 1 and "2.0" gets 2.
  for (size_t i = 0; i < n; i++) place[oldestFirst[i]] = i;
  return place;
}

void showPackage(UI& ui, net::ResponseWriter& w, net::Request& r, std::string_view ecosystem, std::string_view name) {
  database::DB& db = *ui.deps().db;
  auto found = db.GetPackageByEcosystemName(ecosystem, name);
  if (!found && writeUnavailablePage(ui, w, r, found.error())) return;
  // Any other lookup error is logged and then answered the same 404 as a missing package.
  if (!found) logLookupFailure(ui, "failed to get package", found.error().Message(), ecosystem, name);
  // An empty optional means no such package.
  if (!found || !*found) {
    net::Error(w, "package not found", 404);
    return;
  }
  const database::Package& pkg = **found;
  std::vector<database::Version> versions;
  // A failure to list versions that is not an outage is logged, and the page shows no versions.
  if (auto got = db.GetVersionsByPackagePURL(pkg.PURL)) {
    versions = std::move(*got);
  } else {
    if (writeUnavailablePage(ui, w, r, got.error())) return;
    logLookupFailure(ui, "failed to get versions", got.error().Message(), ecosystem, name);
  }
  auto gotVulns = vulnerabilitiesOf(ui, ecosystem, name);
  if (!gotVulns) {
    // vulnerabilitiesOf fails only for an outage, so the unavailable page is the answer and the
    // handler stops here regardless.
    writeUnavailablePage(ui, w, r, gotVulns.error());
    return;
  }
  const std::vector<database::Vulnerability>& vulns = *gotVulns;

  View page = pageView(ui.layoutFor(r));
  setPackageMembers(page, pkg);
  // A missing licence is categorised as LicenseUnknown.
  std::string category = pkg.License ? enrichment::CategorizeLicense(*pkg.License) : enrichment::LicenseUnknown;
  page.Flag("HasLicense", pkg.License.has_value()).Text("License", pkg.License.value_or(""));
  page.Attr("LicenseClass", licenseBadgeClasses(category));
  page.Flag("HasHomepage", pkg.Homepage.has_value()).URL("Homepage", pkg.Homepage.value_or(""));
  page.Text("HomepageText", pkg.Homepage.value_or(""));
  page.Flag("HasRepository", pkg.RepositoryURL.has_value()).URL("Repository", pkg.RepositoryURL.value_or(""));
  page.Text("RepositoryText", pkg.RepositoryURL.value_or(""));
  std::optional<server::PackageCooldown> cooldown;
  // Cooldown information is looked up only when a cooldown source is configured.
  if (ui.deps().cooldown) cooldown = ui.deps().cooldown->forPackage(pkg.Ecosystem, pkg.Name);
  page.Flag("HasCooldown", cooldown.has_value());
  if (cooldown) page.Text("CooldownDuration", cooldown->Duration).Text("CooldownRule", cooldown->Rule);
  setVulnerabilities(page, vulns);

  // At least two versions are needed before the compare control is offered.
  page.Flag("HasVersions", !versions.empty()).Flag("CanCompare", versions.size() >= 2);
  page.Text("VersionCount", std::to_string(versions.size()));
  // The list is most of the page: rendered through its compiled block.
  Record list;
  // The block renders from this Record alone, so the link parts it needs are repeated here.
  list.Segment("EcosystemSegment", pkg.Ecosystem).Markup("NamePath", namePath(pkg.Name));
  std::vector<Record> rows;
  rows.reserve(versions.size());
  // order[i] is the place of versions[i] in the oldest-first order.
  const std::vector<size_t> order = versionOrder(pkg.Ecosystem, versions);
  for (size_t i = 0; i < versions.size(); i++) {
    const database::Version& v = versions[i];
    Record row;
    // EscapedVersion is one path segment already: safe in any attribute.
    row.Markup("Escaped", v.EscapedVersion());
    // A plain decimal number, so it is inserted unescaped.
    row.Markup("Order", std::to_string(order[i]));
    row.Text("Display", v.DisplayPURL());
    row.Flag("Yanked", v.Yanked);
    row.Flag("HasPublished", v.PublishedAt.has_value());
    if (v.PublishedAt) row.Text("Published", formatDate(*v.PublishedAt));
    rows.push_back(std::move(row));
  }
  list.List("Versions", std::move(rows));
  renderPage(ui, w, "package_show", page, "package_version_rows", list, "failed to render package show");
}

void showVersion(UI& ui, net::ResponseWriter& w, net::Request& r, std::string_view ecosystem, std::string_view name,
                 std::string_view version) {
  database::DB& db = *ui.deps().db;
  auto found = db.GetPackageByEcosystemName(ecosystem, name);
  if (!found && writeUnavailablePage(ui, w, r, found.error())) return;
  // Unlike showPackage, a missing package is logged here too, with "package not found" as its
  // error.
  if (!found || !*found) {
    logLookupFailure(ui, "failed to get package", found ? "package not found" : found.error().Message(), ecosystem,
                     name);
    net::Error(w, "package not found", 404);
    return;
  }
  const database::Package& pkg = **found;
  // The version's URL is the package URL with the path's version attached, exactly as the path
  // gave it.
  std::string versionPURL = packageurl::WithVersionString(pkg.PURL, version);
  auto ver = db.GetVersionByPURL(versionPURL);
  if (!ver && writeUnavailablePage(ui, w, r, ver.error())) return;
  if (!ver || !*ver) {
    ui.deps().logger.Error("failed to get version", {{"error", ver ? "version not found" : ver.error().Message()},
                                                     {"purl", versionPURL}});
    net::Error(w, "version not found", 404);
    return;
  }
  const database::Version& v = **ver;
  std::vector<database::Artifact> artifacts;
  if (auto got = db.GetArtifactsByVersionPURL(versionPURL)) {
    artifacts = std::move(*got);
  } else {
    if (writeUnavailablePage(ui, w, r, got.error())) return;
    ui.deps().logger.Error("failed to get artifacts", {{"error", got.error().Message()}, {"purl", versionPURL}});
  }
  auto gotVulns = vulnerabilitiesOf(ui, ecosystem, name);
  if (!gotVulns) {
    writeUnavailablePage(ui, w, r, gotVulns.error());
    return;
  }
  const std::vector<database::Vulnerability>& vulns = *gotVulns;

  const Layout layout = ui.layoutFor(r);
  View page = pageView(layout);
  setPackageMembers(page, pkg);
  page.Text("Display", v.DisplayPURL()).Markup("Escaped", v.EscapedVersion());
  // Exact string comparison with the recorded latest version; a package with no latest version is
  // never outdated.
  page.Flag("IsOutdated", pkg.LatestVersion && *pkg.LatestVersion != version);
  page.Flag("Yanked", v.Yanked);
  std::string category = v.License ? enrichment::CategorizeLicense(*v.License) : enrichment::LicenseUnknown;
  page.Flag("HasLicense", v.License.has_value()).Text("License", v.License.value_or(""));
  page.Attr("LicenseClass", licenseBadgeClasses(category));
  page.Flag("HasPublished", v.PublishedAt.has_value());
  if (v.PublishedAt) page.Text("Published", formatSecond(*v.PublishedAt));
  page.Flag("HasIntegrity", v.Integrity.has_value()).Text("Integrity", v.Integrity.value_or(""));
  setVulnerabilities(page, vulns);

  bool hasCached = false, hasDeletable = false;
  Record list;
  std::vector<Record> rows;
  rows.reserve(artifacts.size());
  for (const database::Artifact& a : artifacts) {
    const bool stored = a.StoragePath.has_value();
    // Stored ".metadata" files do not count as cached artifacts for this flag.
    hasCached = hasCached || (stored && !a.Filename.ends_with(".metadata"));
    // Counts stored upstream copies whatever the configuration; each row's Deletable flag below
    // also requires layout.CacheDelete.
    hasDeletable = hasDeletable || (stored && a.Source != "local");
    Record row;
    row.Text("Filename", a.Filename).Attr("FilenameAttr", a.Filename);
    // An absent size renders as "0", but it is hidden by the false HasSize flag.
    row.Flag("HasSize", a.Size.has_value()).Text("Size", std::to_string(a.Size.value_or(0)));
    row.Flag("HasHits", a.HitCount > 0).Text("Hits", std::to_string(a.HitCount));
    row.Flag("Deletable", layout.CacheDelete && stored && a.Source != "local");
    row.Flag("HasHash", a.ContentHash.has_value()).Text("Hash", a.ContentHash.value_or(""));
    row.Flag("Cached", stored);
    // A fetch time is shown only while a stored copy exists.
    row.Flag("HasFetched", stored && a.FetchedAt.has_value());
    if (stored && a.FetchedAt) row.Text("Fetched", formatMinute(*a.FetchedAt));
    rows.push_back(std::move(row));
  }
  list.List("Artifacts", std::move(rows));
  page.Flag("HasCachedArtifact", hasCached).Flag("HasDeletableArtifact", hasDeletable);
  page.Flag("HasArtifacts", !artifacts.empty()).Text("ArtifactCount", std::to_string(artifacts.size()));
  renderPage(ui, w, "version_show", page, "version_artifact_rows", list, "failed to render version show");
}

// The browse and compare pages fetch their content themselves: nothing is
// looked up here, and a failed render is still answerable.
void renderEntryPage(UI& ui, net::ResponseWriter& w, std::string_view page, const View& data,
                     std::string_view failure) {
  // A single render into a local string, with no list splicing.
  std::string out;
  if (auto st = ui.templates().RenderTo(out, page, data); !st) {
    ui.deps().logger.Error(failure, {{"error", st.error().Message()}});
    net::Error(w, "internal server error", 500);
    return;
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Content-Length", std::to_string(out.size()));
  w.WriteHeader(200);
  w.Write(out);
}

void showBrowseSource(UI& ui, net::ResponseWriter& w, net::Request& r, std::string_view ecosystem,
                      std::string_view name, std::string_view version) {
  View page = pageView(ui.layoutFor(r));
  page.Text("Ecosystem", ecosystem).Text("PackageName", name).Text("Version", version);
  page.Segment("EscapedVersion", version);
  page.Markup("NamePath", namePath(name)).Segment("EcosystemSegment", ecosystem);
  renderEntryPage(ui, w, "browse_source", page, "failed to render browse source page");
}

void showComparePage(UI& ui, net::ResponseWriter& w, net::Request& r, std::string_view ecosystem,
                     std::string_view name, std::string_view versions) {
  // The separator must occur exactly once: "1.0...2.0" passes, while "1.0" and "a...b...c" are
  // answered 400.
  size_t sep = versions.find(kVersionsSeparator);
  if (sep == std::string_view::npos ||
      versions.find(kVersionsSeparator, sep + kVersionsSeparator.size()) != std::string_view::npos) {
    net::Error(w, "invalid version format, use: version1...version2", 400);
    return;
  }
  // Either side may be empty: "...2.0" gives an empty from version.
  std::string_view from = versions.substr(0, sep), to = versions.substr(sep + kVersionsSeparator.size());
  View page = pageView(ui.layoutFor(r));
  page.Text("Ecosystem", ecosystem).Text("PackageName", name);
  page.Text("FromVersion", from).Text("ToVersion", to);
  page.Segment("EscapedFromVersion", from).Segment("EscapedToVersion", to);
  page.Markup("NamePath", namePath(name)).Segment("EcosystemSegment", ecosystem);
  renderEntryPage(ui, w, "compare_versions", page, "failed to render compare page");
}

}  // namespace

PackageRoute routePackagePath(const std::vector<std::string>& segments, const packageResolver& resolve) {
  // "compare" as the first segment is a name and as the last a version.
  for (size_t i = 1; i + 1 < segments.size(); i++) {
    if (segments[i] == "compare") {
      return {PackagePage::Compare, joinSegments(segments.begin(), segments.begin() + static_cast<long>(i)),
              joinSegments(segments.begin() + static_cast<long>(i) + 1, segments.end())};
    }
  }
  std::vector<std::string> rest = segments;
  bool browse = false;
  // A trailing "browse" counts only after at least one other segment, so a lone "browse" is a
  // package name.
  if (rest.size() >= 2 && rest.back() == "browse") {
    rest.pop_back();
    browse = true;
  }
  // resolve answers the stored name and the segments after it, or an empty name when no prefix is
  // stored.
  auto [name, remaining] = resolve(rest);
  if (name.empty()) {
    // Nothing stored under any prefix: one segment is a package name (so a
    // browse of it answers the package page's 404); more end in a version.
    if (rest.size() == 1) return {PackagePage::Package, rest[0], ""};
    // Example: ["foo","bar","1.0"] gives name "foo/bar" and remaining ["1.0"].
    name = joinSegments(rest.begin(), rest.end() - 1);
    remaining = {rest.back()};
  }
  // A browse with no version, and two or more remaining segments, both fall through to the
  // default-constructed route.
  if (remaining.empty() && !browse) return {PackagePage::Package, std::move(name), ""};
  if (remaining.size() == 1) {
    return {browse ? PackagePage::Browse : PackagePage::Version, std::move(name), std::move(remaining[0])};
  }
  return {};
}

// Answers an empty string when no package matches; database errors are passed through unchanged.
base::Result<std::string> cachedVersionPURL(database::DB& db, std::string_view ecosystem, std::string_view name,
                                            std::string_view version) {
  auto pkg = db.GetPackageByEcosystemName(ecosystem, name);
  if (!pkg) return base::Fail(pkg.error());
  if (!*pkg) return std::string();
  return packageurl::WithVersionString((*pkg)->PURL, version);
}

void handlePackagePath(UI& ui, net::ResponseWriter& w, net::Request& r) {
  auto segments = server::packagePathSegments(r);
  if (!segments) {
    net::Error(w, segments.error().Message(), 400);
    return;
  }
  std::string ecosystem(r.PathValue("ecosystem"));
  // Either value missing is answered 400 before any lookup.
  if (ecosystem.empty() || segments->empty()) {
    net::Error(w, "ecosystem and package name required", 400);
    return;
  }
  database::DB& db = *ui.deps().db;
  // The resolver captures db and ecosystem by reference; routePackagePath calls it before it
  // returns.
  PackageRoute route = routePackagePath(*segments, [&](const std::vector<std::string>& s) {
    return server::resolvePackageName(db, ecosystem, s);
  });
  switch (route.page) {
    case PackagePage::Package:
      return showPackage(ui, w, r, ecosystem, route.name);
    case PackagePage::Version:
      return showVersion(ui, w, r, ecosystem, route.name, route.version);
    case PackagePage::Browse:
      return showBrowseSource(ui, w, r, ecosystem, route.name, route.version);
    case PackagePage::Compare:
      return showComparePage(ui, w, r, ecosystem, route.name, route.version);
    case PackagePage::NotFound:
      break;
  }
  // NotFound and any unlisted page value end in this 404.
  net::Error(w, "not found", 404);
}

}  // namespace tarnwick::web
