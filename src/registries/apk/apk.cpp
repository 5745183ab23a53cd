/*
 * Answers package, version, dependency and maintainer queries for a package repository from its
 * single index file. The Registry constructor splits the base URL into a directory URL and, when
 * given, an explicit index URL. index() fetches the index through fetchIndex, parses it and builds
 * the lookup structure once, caching it under mu_. lookup() resolves a requested name to its
 * records, and each Fetch method turns those records into core types. URLs builds download links
 * and package URLs from the same directory URL.
 */
#include "registries/apk/apk.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <map>

#include "base/encoding.h"
#include "base/text.h"
#include "base/url.h"

namespace tarnwick::apk {

namespace {

// A base URL ending in either of these names is taken as the index itself, and its parent as the
// directory.
constexpr std::string_view kIndexFile = "APKINDEX.tar.gz";
constexpr std::string_view kV3IndexFile = "Packages.adb";

// A requested name is "namespace/package"; only the last segment names the
// package in the index.
std::pair<std::string_view, std::string_view> splitName(std::string_view name) {
  // The last slash splits the name, so "a/b/c" gives namespace "a/b" and package "c". A name
  // without a slash has an empty namespace.
  const size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) return {{}, name};
  return {name.substr(0, slash), name.substr(slash + 1)};
}

// The package file's name, when name and version cannot lead anywhere but
// to a file of the repository directory.
std::optional<std::string> packageFilename(std::string_view name, std::string_view version) {
  // Name "curl" and version "8.5.0-r0" give "curl-8.5.0-r0.apk". A slash or backslash would leave
  // the directory, and "?", "#" or "%" would change the URL's meaning, so either one yields no
  // file.
  if (name.empty() || version.empty()) return std::nullopt;
  std::string file = fmt::format("{}-{}", name, version);
  if (file.find_first_of("/\\?#%") != std::string::npos) return std::nullopt;
  return file + ".apk";
}

struct checksum {
  std::string algorithm, hex;
};

// An empty string passes. The only caller checks the length first.
bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// "Q1" and base64 is a SHA-1 of the package's control section; 32 hex
// digits is an MD5 of the whole file, as older indexes wrote it.
std::optional<checksum> decodeChecksum(std::string_view text) {
  // A "Q1" text whose base64 fails or does not decode to 20 bytes yields nothing; it is not tried
  // as MD5.
  if (text.starts_with("Q1")) {
    auto raw = base::Base64Std.Decode(text.substr(2));
    if (raw && raw->size() == 20) return checksum{"sha1", base::HexEncode(*raw)};
    return std::nullopt;
  }
  // The MD5 digits are kept as written, in their original case.
  if (text.size() == 32 && isHex(text)) return checksum{"md5", std::string(text)};
  return std::nullopt;
}

// An address is split off only from text that ends with '>'. The part after the last '<' must be
// non-empty, hold an '@', and contain no '<', '>' or space. Otherwise the whole trimmed text
// becomes the name and Email stays empty.
core::Maintainer parseMaintainer(std::string_view text) {
  core::Maintainer m;
  const size_t lt = text.rfind('<');
  if (lt != std::string_view::npos && text.ends_with('>')) {
    std::string_view addr = text.substr(lt + 1, text.size() - lt - 2);
    if (!addr.empty() && addr.find('@') != std::string_view::npos && addr.find_first_of("<> ") == std::string_view::npos) {
      m.Name = base::TrimSpace(text.substr(0, lt));
      m.Email = addr;
      return m;
    }
  }
  m.Name = base::TrimSpace(text);
  return m;
}

// An empty list gives an empty JSON array, never null, so every version carries all four list
// fields.
boost::json::value texts(const std::vector<std::string>& v) {
  boost::json::array a;
  a.reserve(v.size());
  for (const std::string& s : v) a.emplace_back(s);
  return a;
}

// A record's dependencies: conflicts ("!name") left out, names provided by
// another package turned into that package, and an entry repeated with the
// same requirement (or none) folded into the first.
std::vector<core::Dependency> dependencies(const repoIndex& idx, const record& r) {
  std::vector<core::Dependency> out;
  // The record's own name is seeded with this mark, so a package that depends on itself is
  // dropped.
  constexpr size_t self = static_cast<size_t>(-1);
  std::map<std::string, size_t, std::less<>> seen{{r.name, self}};
  for (const std::string& entry : r.depends) {
    if (entry.starts_with('!')) continue;
    std::string name = entry, req;
    // The search starts at index 1, so the first character always stays in the name.
    // "python3>=3.11" gives name "python3" and requirement ">=3.11".
    if (const size_t op = entry.find_first_of("<>=~", 1); op != std::string::npos) {
      name = entry.substr(0, op);
      req = entry.substr(op);
    }
    // Only a name that is not itself a package is mapped to its provider. The requirement is
    // cleared because it constrained the provided name, not the provider's version.
    if (!idx.packages.contains(name)) {
      if (auto p = idx.providers.find(name); p != idx.providers.end()) {
        name = p->second;
        req.clear();
      }
    }
    // A repeat with no requirement, or the same one, is folded into the earlier entry. An earlier
    // entry without a requirement takes on the repeat's. A repeat with a different requirement
    // becomes a second entry, and later repeats compare against that one.
    if (auto it = seen.find(name); it != seen.end()) {
      if (it->second == self) continue;
      core::Dependency& prev = out[it->second];
      if (prev.Requirements.empty()) prev.Requirements = req;
      if (req.empty() || req == prev.Requirements) continue;
    }
    seen[name] = out.size();
    out.push_back({name, req, std::string(core::Scope::Runtime), false});
  }
  return out;
}

}  // namespace

// ---- URLs ----

std::string URLs::Registry(std::string_view, std::string_view) const { return {}; }

// Like Registry, the repository has no page to link to, so this is empty.
std::string URLs::Documentation(std::string_view, std::string_view) const { return {}; }

// Only the package segment names the file. A rejected name or version gives an empty URL.
std::string URLs::Download(std::string_view name, std::string_view version) const {
  auto file = packageFilename(splitName(name).second, version);
  if (!file) return {};
  return dirURL_ + "/" + *file;
}

std::string URLs::PURL(std::string_view name, std::string_view version) const {
  auto [ns, pkg] = splitName(name);
  std::string out = "pkg:apk/";
  if (!ns.empty()) fmt::format_to(std::back_inserter(out), "{}/", ns);
  out += pkg;
  if (!version.empty()) fmt::format_to(std::back_inserter(out), "@{}", version);
  if (!dirURL_.empty()) out += "?repository_url=" + base::QueryEscape(dirURL_);
  return out;
}

// ---- Registry ----

Registry::Registry(std::string_view baseURL, std::shared_ptr<const client::Client> c)
    : client_(c ? std::move(c) : std::make_shared<const client::Client>(client::DefaultClient())), urls_({}) {
  // urls_ is built with an empty directory first and replaced at the end, once dirURL_ is known.
  std::string base = core::TrimBaseURL(baseURL, {});
  if (base.ends_with(fmt::format("/{}", kIndexFile)) || base.ends_with(fmt::format("/{}", kV3IndexFile))) {
    indexURL_ = base;
    dirURL_ = base.substr(0, base.rfind('/'));
  } else {
    dirURL_ = std::move(base);
  }
  urls_ = apk::URLs(dirURL_);
}

base::Result<std::string> Registry::fetchIndex(const base::Context& ctx) const {
  // An explicit v3 index fails before any request is made.
  if (indexURL_.ends_with(kV3IndexFile)) return base::Fail(base::Errorf("{}: {}", ErrUnsupportedV3Index, indexURL_));
  if (!indexURL_.empty()) return client_->GetBody(ctx, indexURL_);
  // A v3 repository may still carry an old index beside its new one; the
  // probe keeps us from reading what its tools no longer maintain.
  const std::string probe = fmt::format("{}/{}", dirURL_, kV3IndexFile);
  // A 2xx reply to the probe means the repository is v3, and a 5xx is reported as an HTTP error.
  // Any other status, such as 404, falls through to fetching the old index.
  auto status = client_->Head(ctx, probe);
  if (!status) return base::Fail(status.error());
  if (*status >= 200 && *status <= 299) return base::Fail(base::Errorf("{}: {}", ErrUnsupportedV3Index, probe));
  if (*status >= 500) return base::Fail(client::NewHTTPError(*status, probe, {}));
  return client_->GetBody(ctx, fmt::format("{}/{}", dirURL_, kIndexFile));
}

base::Result<const repoIndex*> Registry::index(const base::Context& ctx) const {
  // The lock is held across the download, so concurrent first callers wait for a single fetch. A
  // failure is not cached, and the next call tries again.
  std::lock_guard lock(mu_);
  if (idx_) return &*idx_;
  auto body = fetchIndex(ctx);
  if (!body) return base::Fail(body.error());
  auto records = parseIndexArchive(*body);
  if (!records) return base::Fail(records.error());
  idx_ = buildIndex(std::move(*records));
  return &*idx_;
}

base::Result<const std::vector<record>*> Registry::lookup(const base::Context& ctx, std::string_view name) const {
  auto idx = index(ctx);
  if (!idx) return base::Fail(idx.error());
  // The namespace plays no part in the lookup; only the package segment is searched.
  auto it = (*idx)->packages.find(splitName(name).second);
  if (it == (*idx)->packages.end()) return base::Fail(client::NewNotFoundError(std::string(kEcosystem), std::string(name)));
  return &it->second;
}

base::Result<std::optional<core::Package>> Registry::FetchPackage(const base::Context& ctx, std::string_view name) const {
  auto records = lookup(ctx, name);
  if (!records) return base::Fail(records.error());
  // The first record stands for the package, and its version is reported as the latest.
  const record& r = (*records)->front();
  core::Package p;
  p.Name = r.name;
  p.Description = r.description;
  p.Homepage = r.url;
  p.Licenses = r.license;
  p.LatestVersion = r.version;
  p.Namespace = splitName(name).first;
  p.Metadata["origin"] = r.origin;
  p.Metadata["arch"] = r.arch;
  return p;
}

base::Result<std::vector<core::Version>> Registry::FetchVersions(const base::Context& ctx, std::string_view name) const {
  auto records = lookup(ctx, name);
  if (!records) return base::Fail(records.error());
  std::vector<core::Version> out;
  out.reserve((*records)->size());
  for (const record& r : **records) {
    core::Version v;
    v.Number = r.version;
    v.PublishedAt = r.buildTime;
    v.Licenses = r.license;
    core::Metadata& m = v.Metadata;
    m["arch"] = r.arch;
    m["description"] = r.description;
    m["url"] = r.url;
    m["maintainer"] = r.maintainer;
    m["origin"] = r.origin;
    m["commit"] = r.commit;
    m["size"] = r.size;
    m["installed_size"] = r.installedSize;
    m["depends"] = texts(r.depends);
    m["provides"] = texts(r.provides);
    m["replaces"] = texts(r.replaces);
    m["install_if"] = texts(r.installIf);
    // A zero priority and an empty checksum are left out rather than stored.
    if (r.providerPriority != 0) m["provider_priority"] = r.providerPriority;
    if (!r.checksum.empty()) m["checksum"] = r.checksum;
    if (auto sum = decodeChecksum(r.checksum)) {
      m["checksum_algorithm"] = sum->algorithm;
      m["checksum_hex"] = sum->hex;
      // The SHA-1 covers the package's control section, not the file.
      if (sum->algorithm == "sha1") m["checksum_covers"] = "control";
    }
    // A version whose name or version is rejected for a file name gets no artifact.
    if (auto file = packageFilename(r.name, r.version)) {
      core::Artifact a;
      a.URL = dirURL_ + "/" + *file;
      a.Filename = *file;
      a.Size = r.size;
      a.Metadata["arch"] = r.arch;
      v.Artifacts.push_back(std::move(a));
    }
    out.push_back(std::move(v));
  }
  return out;
}

base::Result<std::vector<core::Dependency>> Registry::FetchDependencies(const base::Context& ctx, std::string_view name,
                                                                        std::string_view version) const {
  auto records = lookup(ctx, name);
  if (!records) return base::Fail(records.error());
  for (const record& r : **records) {
    // lookup has just built the index, so this returns the cached one without fetching.
    if (r.version == version) return dependencies(**index(ctx), r);
  }
  return base::Fail(client::NewNotFoundError(std::string(kEcosystem), std::string(name), std::string(version)));
}

base::Result<std::vector<core::Maintainer>> Registry::FetchMaintainers(const base::Context& ctx,
                                                                       std::string_view name) const {
  auto records = lookup(ctx, name);
  if (!records) return base::Fail(records.error());
  const record& r = (*records)->front();
  // An empty maintainer field gives an empty list rather than one nameless maintainer.
  if (r.maintainer.empty()) return std::vector<core::Maintainer>{};
  return std::vector<core::Maintainer>{parseMaintainer(r.maintainer)};
}

core::Registration Registration() { return core::RegistrationOf<Registry>(kEcosystem, {}); }

}  // namespace tarnwick::apk
