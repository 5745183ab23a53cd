/*
 * Serves Helm queries from a chart repository's index. fetchIndex downloads and decodes the index,
 * resolves every entry's download URLs against the index URL, and hands them to the URL builder.
 * fetchChart then narrows the index to one chart's entries, which the four public queries reshape.
 * The helpers choose the entry that stands for the package, turn entry fields into JSON metadata,
 * and write digests in integrity form. The download table is the only state carried from one call
 * to the next.
 */
#include "registries/helm/helm.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <mutex>

#include "base/url.h"
#include "identity/vers/version.h"
#include "registries/urlparser/urlparser.h"

namespace tarnwick::helm {

namespace {

// File name appended to base URLs that do not already end in it.
constexpr std::string_view kIndexFile = "index.yaml";

// The last element of a URL path, trailing "/" ignored.
std::string_view lastElement(std::string_view path) {
  // Examples: "" gives ".", "/a/b/" is cut to "/a/b" and gives "b", and "index.yaml" has no slash
  // and is returned whole.
  if (path.empty()) return ".";
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  // A path made only of slashes has been cut down to one slash, which is its own last element.
  if (path == "/") return path;
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Download URLs relative to the index resolve against it: "charts/x.tgz"
// sits beside the index, "/charts/x.tgz" keeps only its scheme and host.
// Entries that are empty or do not parse are left out.
base::Result<std::vector<std::string>> resolveChartURLs(std::string_view indexURL, const std::vector<std::string>& urls) {
  // Only an index URL that fails to parse fails the whole call; bad entries are skipped.
  auto base = base::ParseURL(indexURL);
  if (!base) return base::Fail(base.error());
  std::vector<std::string> out;
  out.reserve(urls.size());
  for (const std::string& u : urls) {
    if (u.empty()) continue;
    auto ref = base::ParseURL(u);
    if (!ref) continue;
    out.push_back(base->ResolveReference(*ref).String());
  }
  return out;
}

// The newest entry that is neither deprecated nor removed; failing that the
// first entry, with no latest version.
std::pair<const chartVersion*, std::string> packageEntry(const std::vector<chartVersion>& entries) {
  // Callers must pass a non-empty list, as fetchChart ensures, because front() relies on it. Only
  // a strictly greater version replaces best, so ties keep the earlier entry.
  const chartVersion* best = nullptr;
  for (const chartVersion& e : entries) {
    // Entries with no version text cannot be compared and are never chosen.
    if (e.Deprecated || e.Removed || e.Version.empty()) continue;
    if (!best || vers::CompareVersions(e.Version, best->Version) > 0) best = &e;
  }
  if (!best) return {&entries.front(), {}};
  return {best, best->Version};
}

// Copies the strings into a JSON array, keeping their order.
boost::json::array texts(const std::vector<std::string>& v) {
  boost::json::array a;
  a.reserve(v.size());
  for (const std::string& s : v) a.emplace_back(s);
  return a;
}

boost::json::array dependencyList(const std::vector<dependencyInfo>& deps) {
  boost::json::array a;
  a.reserve(deps.size());
  for (const dependencyInfo& d : deps) a.emplace_back(toJSON(d));
  return a;
}

core::Metadata packageMetadata(const chartVersion& e) {
  core::Metadata m;
  // Only fields with content are written, so an absent value and an empty value look the same in
  // the metadata.
  if (!e.Sources.empty()) m["sources"] = texts(e.Sources);
  if (!e.Maintainers.empty()) {
    boost::json::array a;
    for (const maintainerInfo& mi : e.Maintainers) a.emplace_back(toJSON(mi));
    m["maintainers"] = std::move(a);
  }
  // The plain text fields go through one table of key and field pointer pairs, and each is written
  // only when it is non-empty.
  for (const auto& [key, value] : {std::pair<std::string_view, const std::string*>{"icon", &e.Icon},
                                   {"apiVersion", &e.APIVersion},
                                   {"condition", &e.Condition},
                                   {"tags", &e.Tags},
                                   {"appVersion", &e.AppVersion},
                                   {"kubeVersion", &e.KubeVersion},
                                   {"type", &e.Type}}) {
    if (!value->empty()) m[std::string(key)] = *value;
  }
  // Only a true flag is recorded; false leaves the key out.
  if (e.Deprecated) m["deprecated"] = true;
  if (!e.Annotations.empty()) {
    boost::json::object o;
    for (const auto& [k, v] : e.Annotations) o[k] = v;
    m["annotations"] = std::move(o);
  }
  if (!e.Dependencies.empty()) m["dependencies"] = dependencyList(e.Dependencies);
  return m;
}

bool isHex64(std::string_view s) {
  // Exactly 64 hex digits of either case, the length of a SHA-256 digest written in hex.
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string formatIntegrity(std::string_view digest) {
  // A "sha256:" prefix becomes "sha256-" and the rest is kept. A bare 64-digit hex digest gains
  // that prefix. Anything else, including an empty digest, is returned unchanged.
  if (digest.starts_with("sha256:")) return fmt::format("sha256-{}", digest.substr(7));
  if (isHex64(digest)) return fmt::format("sha256-{}", digest);
  return std::string(digest);
}

}  // namespace

std::string buildIndexURL(std::string_view baseURL) {
  // A base that does not parse is still joined to the file name with one slash, after at most one
  // trailing slash is stripped.
  auto u = base::ParseURL(baseURL);
  if (!u) {
    std::string_view b = baseURL;
    if (b.ends_with('/')) b.remove_suffix(1);
    return fmt::format("{}/{}", b, kIndexFile);
  }
  if (lastElement(u->Path) == kIndexFile) return u->String();
  std::string_view path = u->Path;
  if (path.ends_with('/')) path.remove_suffix(1);
  u->Path = fmt::format("{}/{}", path, kIndexFile);
  // RawPath described the old path, so it is cleared and the new Path is what gets written.
  u->RawPath.clear();
  return u->String();
}

// ---- URLs ----

std::string URLs::Registry(std::string_view, std::string_view) const { return indexURL_; }

// Index entries carry no documentation link, so there is none to give.
std::string URLs::Documentation(std::string_view, std::string_view) const { return {}; }

std::string URLs::Download(std::string_view name, std::string_view version) const {
  // The shared lock lets lookups run together, while setDownloads takes the lock exclusively to
  // swap the table.
  std::shared_lock lock(mu_);
  auto chart = downloads_.find(name);
  // An unknown chart or version gives an empty string.
  if (chart == downloads_.end()) return {};
  auto v = chart->second.find(version);
  return v == chart->second.end() ? std::string() : v->second;
}

std::string URLs::PURL(std::string_view name, std::string_view version) const {
  return core::FormatPURL("helm", name, version);
}

// Const because the queries that call it are const. The whole table is replaced, so charts missing
// from the latest index disappear from lookups.
void URLs::setDownloads(downloadTable table) const {
  std::unique_lock lock(mu_);
  downloads_ = std::move(table);
}

// ---- Registry ----

Registry::Registry(std::string_view baseURL, std::shared_ptr<const client::Client> c)
    : indexURL_(buildIndexURL(baseURL)),
      client_(c ? std::move(c) : std::make_shared<const client::Client>(client::DefaultClient())),
      urls_(indexURL_) {}

base::Result<indexFile> Registry::fetchIndex(const base::Context& ctx) const {
  // The index is fetched again on every call. Nothing from an earlier read is reused apart from
  // the download table.
  auto body = client_->GetBody(ctx, indexURL_);
  if (!body) return base::Fail(body.error());
  auto idx = decodeIndex(*body);
  if (!idx) return base::Fail(base::Wrap(idx.error(), "parsing Helm index"));
  // An empty document decodes to a default index and is rejected here for its missing apiVersion.
  if (idx->APIVersion.empty()) return base::Fail("parsing Helm index: missing apiVersion");
  // hasEntries is false when the key is missing or null. "entries: {}" passes and yields no
  // charts.
  if (!idx->hasEntries) return base::Fail("parsing Helm index: missing entries");
  URLs::downloadTable downloads;
  for (auto& [chart, entries] : idx->Entries) {
    auto& table = downloads[chart];
    for (chartVersion& e : entries) {
      // Resolving fails only when indexURL_ itself does not parse, and that fails the whole read.
      auto resolved = resolveChartURLs(indexURL_, e.URLs);
      if (!resolved) {
        return base::Fail(base::Errorf("resolving Helm chart URLs for {} {}: {}", chart, e.Version, resolved.error()));
      }
      // The resolved list is kept on the entry, so the queries see absolute URLs.
      e.resolvedURLs = std::move(*resolved);
      // Of two entries with one version, the first keeps its URL.
      if (!e.resolvedURLs.empty()) table.try_emplace(e.Version, e.resolvedURLs.front());
    }
  }
  // Published only after every entry has resolved, so a failed read leaves the previous table in
  // place.
  urls_.setDownloads(std::move(downloads));
  return idx;
}

base::Result<std::vector<chartVersion>> Registry::fetchChart(const base::Context& ctx, std::string_view name) const {
  auto idx = fetchIndex(ctx);
  if (!idx) return base::Fail(idx.error());
  auto it = idx->Entries.find(name);
  // A chart with an empty version list also counts as missing, which is what lets packageEntry
  // call front().
  if (it == idx->Entries.end() || it->second.empty()) {
    return base::Fail(client::NewNotFoundError(std::string(kEcosystem), std::string(name)));
  }
  // The list is moved out of the local index, which is discarded afterwards.
  return std::move(it->second);
}

base::Result<std::optional<core::Package>> Registry::FetchPackage(const base::Context& ctx, std::string_view name) const {
  auto entries = fetchChart(ctx, name);
  if (!entries) return base::Fail(entries.error());
  // When every entry is deprecated, removed or unversioned, the first entry still supplies the
  // fields, but latest is empty.
  auto [e, latest] = packageEntry(*entries);
  core::Package p;
  // Falls back to the requested name when the entry has none.
  p.Name = e->Name.empty() ? std::string(name) : e->Name;
  p.Description = e->Description;
  p.Homepage = e->Home;
  for (const std::string& s : e->Sources) {
    // The first source that urlparser::Parse recognises becomes the repository; later sources are
    // ignored.
    if (std::string repo = urlparser::Parse(s); !repo.empty()) {
      p.Repository = std::move(repo);
      break;
    }
  }
  p.Keywords = e->Keywords;
  p.LatestVersion = std::move(latest);
  p.Metadata = packageMetadata(*e);
  return p;
}

base::Result<std::vector<core::Version>> Registry::FetchVersions(const base::Context& ctx, std::string_view name) const {
  auto entries = fetchChart(ctx, name);
  if (!entries) return base::Fail(entries.error());
  std::vector<core::Version> out;
  out.reserve(entries->size());
  // Versions come out in index order, unsorted.
  for (const chartVersion& e : *entries) {
    core::Version v;
    v.Number = e.Version;
    v.PublishedAt = e.Created;
    v.Integrity = formatIntegrity(e.Digest);
    // Removed outranks deprecated, so an entry flagged both ways is reported as yanked.
    if (e.Removed) {
      v.Status = core::VersionStatus::Yanked;
    } else if (e.Deprecated) {
      v.Status = core::VersionStatus::Deprecated;
    }
    // urls is always written; it is an empty array when no URL resolved.
    v.Metadata["urls"] = texts(e.resolvedURLs);
    if (!e.resolvedURLs.empty()) v.Metadata["download_url"] = e.resolvedURLs.front();
    if (!e.Dependencies.empty()) v.Metadata["dependencies"] = dependencyList(e.Dependencies);
    out.push_back(std::move(v));
  }
  return out;
}

base::Result<std::vector<core::Dependency>> Registry::FetchDependencies(const base::Context& ctx, std::string_view name,
                                                                        std::string_view version) const {
  auto entries = fetchChart(ctx, name);
  if (!entries) return base::Fail(entries.error());
  // The first entry whose version text equals the request answers. Its dependencies keep index
  // order, and each one has runtime scope.
  for (const chartVersion& e : *entries) {
    if (e.Version != version) continue;
    std::vector<core::Dependency> out;
    for (const dependencyInfo& d : e.Dependencies) out.push_back({d.Name, d.Version, std::string(core::Scope::Runtime), false});
    return out;
  }
  // Reached only when no entry has that exact version text.
  return base::Fail(client::NewNotFoundError(std::string(kEcosystem), std::string(name), std::string(version)));
}

base::Result<std::vector<core::Maintainer>> Registry::FetchMaintainers(const base::Context& ctx,
                                                                       std::string_view name) const {
  auto entries = fetchChart(ctx, name);
  if (!entries) return base::Fail(entries.error());
  std::vector<core::Maintainer> out;
  // Uses the same entry FetchPackage describes, so the two agree on which version they read.
  for (const maintainerInfo& m : packageEntry(*entries).first->Maintainers) {
    out.push_back({.Name = m.Name, .Email = m.Email, .URL = m.URL});
  }
  return out;
}

// Registered with no default base URL, so every client needs a repository named by the caller.
core::Registration Registration() { return core::RegistrationOf<Registry>(kEcosystem, {}); }

}  // namespace tarnwick::helm
