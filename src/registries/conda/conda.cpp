/*
 * Reads Anaconda-style package documents, one per channel and package, into packages, versions
 * with per-file artifacts, dependencies and an owner. A name "channel/pkg" picks its own channel;
 * any other name uses the registry's channel, which is conda-forge unless WithChannel chose
 * another. The URL builders and get apply the same split through parsePackageName. Each fetch is a
 * single request for the same document. FetchVersions groups file entries by their version text,
 * and FetchDependencies reads the "depends" list of the version's first file.
 */
#include "registries/conda/conda.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "base/time.h"
#include "registries/core/document.h"
#include "registries/urlparser/urlparser.h"

namespace tarnwick::conda {

namespace {

// Package and documentation pages are built on this site rather than on the API base URL.
constexpr std::string_view kPublicSite = "https://anaconda.org";

// The file's digest as the API writes it, the stronger one first.
std::string fileIntegrity(const core::Fields& file) {
  // Example: sha256 "ab12" gives "sha256-ab12"; md5 is used only when sha256 is empty, and a file
  // with neither gives "".
  if (std::string sum = file.Text("sha256"); !sum.empty()) return "sha256-" + sum;
  if (std::string sum = file.Text("md5"); !sum.empty()) return "md5-" + sum;
  return {};
}

// The last element of a path: trailing slashes ignored, "." for nothing,
// "/" for slashes alone.
std::string baseName(std::string_view path) {
  // Examples: "" gives ".", "a/b//" gives "b", "///" gives "/", and "linux-64/x.tar.bz2" gives
  // "x.tar.bz2".
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  if (size_t slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::optional<core::Artifact> fileArtifact(std::string integrity, const core::Fields& file) {
  std::string url = file.Text("download_url");
  // A file without a download link adds no artifact, though FetchVersions may still have used it
  // for its version's fields.
  if (url.empty()) return std::nullopt;
  // The API links its files scheme-relative.
  if (url.starts_with("//")) url = "https:" + url;
  core::Fields attrs = file.Object("attrs");
  core::Artifact a;
  a.URL = std::move(url);
  a.Filename = baseName(file.Text("basename"));
  a.Integrity = std::move(integrity);
  // Zero when the file has no size.
  a.Size = file.Int("size");
  a.Metadata["subdir"] = attrs.Text("subdir");
  a.Metadata["build"] = attrs.Text("build");
  a.Metadata["build_number"] = attrs.Int("build_number");
  a.Metadata["arch"] = attrs.Text("arch");
  a.Metadata["platform"] = attrs.Text("platform");
  return a;
}

}  // namespace

// Both results are views into name or fallback, so those must outlive the pair; for example
// "numpy" with fallback "conda-forge" gives ("conda-forge", "numpy").
std::pair<std::string_view, std::string_view> parsePackageName(std::string_view name, std::string_view fallback) {
  size_t slash = name.find('/');
  if (slash == std::string_view::npos) return {fallback, name};
  return {name.substr(0, slash), name.substr(slash + 1)};
}

std::pair<std::string_view, std::string_view> parseDependency(std::string_view entry) {
  entry = base::TrimSpace(entry);
  // Example: "python >=3.8,<4.0a0" gives "python" and ">=3.8,<4.0a0"; "numpy 1.21 py39_0" gives
  // "numpy" and "1.21 py39_0".
  size_t blank = entry.find(' ');
  if (blank == std::string_view::npos) return {entry, {}};
  return {entry.substr(0, blank), base::TrimSpace(entry.substr(blank + 1))};
}

base::Time parseUploadTime(std::string_view text) {
  // A date, one blank, a time of day and a numeric offset with a colon: the
  // same fields as RFC 3339 once the blank is its "T".
  constexpr size_t kDate = 10, kOffset = 6;
  // The shortest accepted text is 25 characters, 10 + 1 + 8 + 6, as in "2024-03-01
  // 12:30:45+00:00".
  if (text.size() < kDate + 1 + 8 + kOffset || text[kDate] != ' ') return {};
  std::string_view zone = text.substr(text.size() - kOffset);
  // In "+00:00" the colon sits at index 3; a "Z" suffix or a missing offset fails here and yields
  // the zero time.
  if ((zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return {};
  std::string rfc(text);
  rfc[kDate] = 'T';
  auto t = base::ParseRFC3339(rfc);
  // A text that passes the shape checks but does not parse also yields the zero time.
  return t ? *t : base::Time{};
}

// ---- URLs ----

std::string URLs::Registry(std::string_view name, std::string_view version) const {
  // Example: "numpy" with version "1.26.0" and the default channel gives the public site, then
  // "/conda-forge/numpy/1.26.0".
  auto [channel, pkg] = parsePackageName(name, channel_);
  if (version.empty()) return fmt::format("{}/{}/{}", kPublicSite, channel, pkg);
  return fmt::format("{}/{}/{}/{}", kPublicSite, channel, pkg, version);
}

std::string URLs::Download(std::string_view, std::string_view) const { return {}; }

std::string URLs::Documentation(std::string_view name, std::string_view) const {
  auto [channel, pkg] = parsePackageName(name, channel_);
  return fmt::format("{}/{}/{}", kPublicSite, channel, pkg);
}

std::string URLs::PURL(std::string_view name, std::string_view version) const {
  auto [channel, pkg] = parsePackageName(name, channel_);
  return core::FormatPURL("conda", fmt::format("{}/{}", channel, pkg), version);
}

// ---- Registry ----

Registry::Registry(std::string_view baseURL, std::shared_ptr<const client::Client> c)
    : Registry(core::TrimBaseURL(baseURL, kDefaultURL), std::string(kDefaultChannel), std::move(c)) {}

// Takes a base URL that is already trimmed; urls_ is built from baseURL_ and channel_, which are
// declared and so set before it.
Registry::Registry(std::string baseURL, std::string channel, std::shared_ptr<const client::Client> c)
    : baseURL_(std::move(baseURL)), channel_(std::move(channel)), client_(std::move(c)), urls_(baseURL_, channel_) {}

// The copy shares the client and keeps the base URL; only the fallback channel changes.
Registry Registry::WithChannel(std::string channel) const { return Registry(baseURL_, std::move(channel), client_); }

base::Status Registry::get(const base::Context& ctx, std::string_view name, std::string_view version,
                           boost::json::value& dst) const {
  auto [channel, pkg] = parsePackageName(name, channel_);
  // The path is filled with channel and package and is the same for every version; the full name
  // and version go along to GetDocument.
  return core::GetDocument(*client_, ctx, "{}/package/{}/{}", baseURL_, {channel, pkg}, kEcosystem, name, version, dst);
}

base::Result<std::optional<core::Package>> Registry::FetchPackage(const base::Context& ctx, std::string_view name) const {
  boost::json::value body;
  if (auto st = get(ctx, name, {}, body); !st) return base::Fail(st.error());
  core::Document doc(body);
  core::Fields d = doc.Root();
  // The namespace is the channel from the name, or the registry's own channel, never one read from
  // the document.
  const std::string_view channel = parsePackageName(name, channel_).first;
  core::Package p;
  p.Name = d.Text("name");
  p.Description = d.Text("summary");
  if (p.Description.empty()) p.Description = d.Text("description");
  p.Homepage = d.Text("home");
  p.Licenses = d.Text("license");
  p.Namespace = std::string(channel);
  p.LatestVersion = d.Text("latest_version");
  // dev_url is preferred; source_url is tried when dev_url parses to nothing.
  p.Repository = urlparser::Parse(d.Text("dev_url"));
  if (p.Repository.empty()) p.Repository = urlparser::Parse(d.Text("source_url"));
  p.Metadata["channel"] = channel;
  p.Metadata["owner"] = d.Object("owner").Text("login");
  p.Metadata["doc_url"] = d.Text("doc_url");
  p.Metadata["license_url"] = d.Text("license_url");
  if (!doc.Ok()) return base::Fail(doc.Err());
  return p;
}

base::Result<std::vector<core::Version>> Registry::FetchVersions(const base::Context& ctx, std::string_view name) const {
  boost::json::value body;
  if (auto st = get(ctx, name, {}, body); !st) return base::Fail(st.error());
  core::Document doc(body);
  core::Fields d = doc.Root();
  const std::string license = d.Text("license");
  // The map is keyed by version text; std::less<> lets find take the number without building a
  // key.
  std::map<std::string, core::Version, std::less<>> byNumber;
  for (const core::Fields& file : d.Objects("files")) {
    std::string number = file.Text("version");
    std::string integrity = fileIntegrity(file);
    // The first file seen for a version sets its number, time, digest, licence and downloads;
    // later files only add artifacts. With files "1.0" for linux-64 then osx-64, the upload time
    // is the one from linux-64.
    auto [it, first] = byNumber.try_emplace(number);
    core::Version& v = it->second;
    if (first) {
      v.Number = number;
      v.PublishedAt = parseUploadTime(file.Text("upload_time"));
      v.Integrity = integrity;
      // The package's one licence is applied to every version.
      v.Licenses = license;
      v.Metadata["downloads"] = file.Int("ndownloads");
    }
    if (auto a = fileArtifact(std::move(integrity), file)) v.Artifacts.push_back(std::move(*a));
  }
  std::vector<core::Version> out;
  // Order comes from "versions". A listed number without files gets only its number, and files
  // whose version is not listed are left out.
  for (std::string& number : d.Texts("versions")) {
    if (auto it = byNumber.find(number); it != byNumber.end()) {
      out.push_back(it->second);
    } else {
      out.push_back({.Number = std::move(number)});
    }
  }
  if (!doc.Ok()) return base::Fail(doc.Err());
  return out;
}

base::Result<std::vector<core::Dependency>> Registry::FetchDependencies(const base::Context& ctx, std::string_view name,
                                                                        std::string_view version) const {
  boost::json::value body;
  if (auto st = get(ctx, name, version, body); !st) return base::Fail(st.error());
  core::Document doc(body);
  std::vector<core::Dependency> out;
  for (const core::Fields& file : doc.Root().Objects("files")) {
    // The first file of that version decides; the break below skips files for other builds.
    if (file.Text("version") != version) continue;
    for (const std::string& entry : file.Object("attrs").Texts("depends")) {
      auto [dep, req] = parseDependency(entry);
      // An entry that is blank after trimming names no dependency.
      if (dep.empty()) continue;
      bool seen = false;
      for (const core::Dependency& d : out) seen = seen || d.Name == dep;
      // A name already taken keeps its first requirement; later entries for it are ignored.
      if (!seen) out.push_back({std::string(dep), std::string(req), std::string(core::Scope::Runtime), false});
    }
    break;
  }
  if (!doc.Ok()) return base::Fail(doc.Err());
  return out;
}

base::Result<std::vector<core::Maintainer>> Registry::FetchMaintainers(const base::Context& ctx,
                                                                       std::string_view name) const {
  boost::json::value body;
  if (auto st = get(ctx, name, {}, body); !st) return base::Fail(st.error());
  core::Document doc(body);
  core::Fields owner = doc.Root().Object("owner");
  std::vector<core::Maintainer> out;
  // No login means an empty list rather than a failure.
  if (std::string login = owner.Text("login"); !login.empty()) {
    out.push_back({.Login = std::move(login), .Name = owner.Text("name")});
  }
  if (!doc.Ok()) return base::Fail(doc.Err());
  return out;
}

core::Registration Registration() { return core::RegistrationOf<Registry>(kEcosystem, std::string(kDefaultURL)); }

}  // namespace tarnwick::conda
