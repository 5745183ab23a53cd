// The service's package records read into PackageInfo, apart from the
// transport so that they can be fed arbitrary answers on their own.
#include <boost/json.hpp>

#include <cmath>
#include <limits>

#include "base/text.h"
#include "enrichment/metadata_service.h"

namespace tarnwick::enrichment {

namespace json = boost::json;

namespace {

// Bounds nesting during parsing, so an answer nested deeper than this gets a parse error instead
// of a built document.
constexpr unsigned kMaxDepth = 256;

// The service's records may hold null, a value, or (from a broken or
// hostile service) a value of another kind: all but the expected kind read
// as empty.
std::string text(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_string()) return {};
  return std::string(v->get_string());
}

// Returns null when key is absent or holds anything but an object, so callers can chain lookups
// without checks of their own.
const json::object* object(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v ? v->if_object() : nullptr;
}

const json::array* array(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v ? v->if_array() : nullptr;
}

// Keeps only non-empty strings; numbers, nulls and nested arrays are skipped, not failed on. For
// example, ["a", 3, ""] gives {"a"}.
std::vector<std::string> texts(const json::object& o, std::string_view key) {
  std::vector<std::string> out;
  if (const json::array* a = array(o, key)) {
    for (const json::value& e : *a) {
      if (const json::string* s = e.if_string(); s && !s->empty()) out.emplace_back(*s);
    }
  }
  return out;
}

// Accepts whichever numeric kind the parser chose and clamps it into int64. A uint64 above the
// int64 maximum becomes that maximum, and a double is truncated toward zero. NaN and infinities
// give 0, as do strings, booleans and absent keys.
int64_t integer(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<int64_t>(std::min<uint64_t>(v->get_uint64(), std::numeric_limits<int64_t>::max()));
  if (v->is_double()) {
    double d = v->get_double();
    if (!std::isfinite(d)) return 0;
    // The cut at 9.2e18 sits just under 2^63 ≈ 9.223e18, so every double that reaches the cast
    // fits; 1e19, for example, gives the maximum.
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return 0;
}

// Any JSON number, integral or not, becomes a float. A non-number gives 0, which cannot be told
// apart from a real score of 0.
float number(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_number()) return 0;
  return static_cast<float>(v->to_number<double>());
}

// Drops elements that are not objects. Each field of a kept one defaults separately to empty or 0,
// so a partly malformed entry still yields an Advisory.
std::vector<Advisory> convertAdvisories(const json::object& rec) {
  std::vector<Advisory> out;
  const json::array* list = array(rec, "advisories");
  if (!list) return out;
  for (const json::value& e : *list) {
    const json::object* a = e.if_object();
    if (!a) continue;
    // The braces fill Advisory in declaration order: Title, Severity, CVSSScore, URL, Identifiers.
    out.push_back({text(*a, "title"), text(*a, "severity"), number(*a, "cvss_score"), text(*a, "url"),
                   texts(*a, "identifiers")});
  }
  return out;
}

std::vector<Maintainer> convertMaintainers(const json::object& rec) {
  std::vector<Maintainer> out;
  const json::array* list = array(rec, "maintainers");
  if (!list) return out;
  for (const json::value& e : *list) {
    const json::object* m = e.if_object();
    if (!m) continue;
    // Fills Login, Name, Email, URL and Role in that order, so the service's html_url lands in
    // URL.
    out.push_back({text(*m, "login"), text(*m, "name"), text(*m, "email"), text(*m, "html_url"), text(*m, "role")});
  }
  return out;
}

// Reports a parent only when fork is the boolean true (the string "true" does not count) and
// source_name is a non-empty string. Host fields stay empty when host is missing or not an object.
std::optional<RepositoryParent> extractRepositoryParent(const json::object* repo) {
  if (!repo) return std::nullopt;
  const json::value* fork = repo->if_contains("fork");
  if (!fork || !fork->is_bool() || !fork->get_bool()) return std::nullopt;
  std::string source = text(*repo, "source_name");
  if (source.empty()) return std::nullopt;
  RepositoryParent p;
  p.FullName = std::move(source);
  p.Evidence = "declared_fork";
  if (const json::object* host = object(*repo, "host")) {
    p.HostName = text(*host, "name");
    p.HostKind = text(*host, "kind");
    p.HostURL = text(*host, "url");
  }
  return p;
}

// Follows repo_metadata.metadata.files.changelog; any missing or wrongly typed level gives an
// empty name.
std::string changelogFilename(const json::object* repo) {
  if (!repo) return {};
  const json::object* meta = object(*repo, "metadata");
  const json::object* files = meta ? object(*meta, "files") : nullptr;
  return files ? text(*files, "changelog") : std::string();
}

PackageInfo convertRecord(const json::object& rec) {
  PackageInfo info;
  info.Ecosystem = text(rec, "ecosystem");
  info.Name = text(rec, "name");
  info.LatestVersion = text(rec, "latest_release_number");
  // Prefers the first entry of a non-empty normalized_licenses. If that entry is not a string,
  // License stays empty; licenses is read only when the array is absent or empty.
  if (const json::array* normalized = array(rec, "normalized_licenses"); normalized && !normalized->empty()) {
    if (const json::string* s = normalized->front().if_string()) info.License = std::string(*s);
  } else {
    info.License = text(rec, "licenses");
  }
  info.Description = text(rec, "description");
  info.Homepage = text(rec, "homepage");
  info.Repository = text(rec, "repository_url");
  const json::object* repo = object(rec, "repo_metadata");
  info.ChangelogFilename = changelogFilename(repo);
  info.Source = "metadata_service";
  info.Downloads = integer(rec, "downloads");
  info.DownloadsPeriod = text(rec, "downloads_period");
  info.DependentPackagesCount = integer(rec, "dependent_packages_count");
  info.DependentReposCount = integer(rec, "dependent_repos_count");
  info.Advisories = convertAdvisories(rec);
  info.FundingLinks = texts(rec, "funding_links");
  info.Maintainers = convertMaintainers(rec);
  info.RepositoryParent = extractRepositoryParent(repo);
  return info;
}

}  // namespace

// A parse error, or a top level that is neither an array nor null, fails the whole answer, while
// null means no records. Non-object elements and records without a string purl are skipped. When
// two records share a purl, insert_or_assign lets the later one win.
base::Result<std::map<std::string, PackageInfo>> DecodeBulkLookupResponse(std::string_view body) {
  json::parse_options opts;
  opts.max_depth = kMaxDepth;
  json::error_code ec;
  json::value doc = json::parse(body, ec, {}, opts);
  if (ec) return base::Fail(ec.message());
  std::map<std::string, PackageInfo> out;
  if (doc.is_null()) return out;
  const json::array* records = doc.if_array();
  if (!records) return base::Fail("bulk lookup response is not a JSON array");
  for (const json::value& r : *records) {
    const json::object* rec = r.if_object();
    if (!rec) continue;
    std::string key = text(*rec, "purl");
    if (key.empty()) continue;
    out.insert_or_assign(std::move(key), convertRecord(*rec));
  }
  return out;
}

}  // namespace tarnwick::enrichment
