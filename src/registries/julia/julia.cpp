/*
 * Implements the Julia registry client on top of the package-file parsers: each fetch reads one
 * file from the package's folder under the base URL and turns the parsed text into core records.
 * FetchPackage reads Package.toml, FetchVersions reads Versions.toml, and FetchDependencies keeps
 * the Deps.toml sections whose range covers the requested version. The private get method builds
 * every request and maps fetch failures to not-found errors. Registry and documentation pages
 * always point at the public hub site, whatever base URL was given.
 */
#include "registries/julia/julia.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/text.h"
#include "registries/julia/package_files.h"
#include "registries/urlparser/urlparser.h"

namespace tarnwick::julia {

namespace {

constexpr std::string_view kHubSite = "https://juliahub.com";

// The name as a package URL keeps: letters, decimal digits, "-", "." and "_".
std::string cleanName(std::string_view name) {
  // The class matches one code point that is a Unicode letter, a decimal digit, '.', '_' or '-'.
  // It is static, so it is compiled once per process.
  static const RE2 kept(R"([\p{L}\p{Nd}._-])");
  std::string out;
  while (!name.empty()) {
    // The name is walked one decoded UTF-8 rune at a time. A rune that fails to decode is dropped.
    // For example, "Foo jl" becomes "Foojl".
    base::DecodedRune r = base::DecodeRune(name);
    std::string_view one = name.substr(0, static_cast<size_t>(r.size));
    if (r.rune != base::RuneError && RE2::FullMatch(one, kept)) out += one;
    name.remove_prefix(static_cast<size_t>(r.size));
  }
  return out;
}

}  // namespace

std::string getPackagePath(std::string_view name) {
  if (name.empty()) return {};
  std::string out;
  // Only the first byte is upper-cased. The cast keeps bytes above 0x7F from turning negative. For
  // example, "example" gives "E/example".
  base::AppendRune(out, base::ToUpperRune(static_cast<unsigned char>(name[0])));
  out += "/";
  out += name;
  return out;
}

// ---- URLs ----

std::string URLs::Registry(std::string_view name, std::string_view version) const {
  // "Example" with "1.2.0" gives ".../ui/Packages/General/Example/1.2.0". Without a version it
  // gives the package page.
  if (version.empty()) return fmt::format("{}/ui/Packages/General/{}", kHubSite, name);
  return fmt::format("{}/ui/Packages/General/{}/{}", kHubSite, name, version);
}

// Always empty, for every name and version.
std::string URLs::Download(std::string_view, std::string_view) const { return {}; }

std::string URLs::Documentation(std::string_view name, std::string_view) const {
  return fmt::format("{}/docs/General/{}", kHubSite, name);
}

std::string URLs::PURL(std::string_view name, std::string_view version) const {
  // Only the name is cleaned; the version goes to the PURL as written.
  return core::FormatPURL("julia", cleanName(name), version);
}

// ---- Registry ----

Registry::Registry(std::string_view baseURL, std::shared_ptr<const client::Client> c)
    : baseURL_(core::TrimBaseURL(baseURL, kDefaultURL)), client_(std::move(c)), urls_(baseURL_) {}

base::Result<std::string> Registry::get(const base::Context& ctx, std::string_view name, std::string_view file) const {
  // For "Example" and "Versions.toml", the path part is "E/Example/Versions.toml". A formatting
  // failure is returned unchanged.
  auto url = core::RequestURL("{}/{}/{}", baseURL_, {getPackagePath(name), file});
  if (!url) return base::Fail(url.error());
  auto body = client_->GetBody(ctx, *url);
  // Every body failure goes through core::NotFound with the ecosystem and the name.
  // FetchDependencies relies on this when it tests for core::ErrNotFound.
  if (!body) return base::Fail(core::NotFound(body.error(), kEcosystem, name));
  return body;
}

base::Result<std::optional<core::Package>> Registry::FetchPackage(const base::Context& ctx, std::string_view name) const {
  auto body = get(ctx, name, "Package.toml");
  if (!body) return base::Fail(body.error());
  // The parser never fails. Keys missing from the file leave empty strings, so a package is still
  // returned.
  packageFile f = parsePackageToml(*body);
  core::Package p;
  p.Name = f.name;
  p.Repository = urlparser::Parse(f.repo);
  // Both metadata keys are always set, even when they are empty.
  p.Metadata["uuid"] = f.uuid;
  p.Metadata["subdir"] = f.subdir;
  return p;
}

base::Result<std::vector<core::Version>> Registry::FetchVersions(const base::Context& ctx, std::string_view name) const {
  auto body = get(ctx, name, "Versions.toml");
  if (!body) return base::Fail(body.error());
  std::vector<core::Version> out;
  // The map iterates in ascending string order, so "1.10.0" comes before "1.9.0". The reverse
  // below makes the order descending by text.
  for (auto& [number, tree] : parseVersionsToml(*body)) {
    core::Version v;
    v.Number = number;
    // The integrity value is set only when the section names a tree hash. The metadata entry is
    // stored even when it is empty.
    if (!tree.empty()) v.Integrity = "sha1-" + tree;
    v.Metadata["git-tree-sha1"] = tree;
    out.push_back(std::move(v));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

base::Result<std::vector<core::Dependency>> Registry::FetchDependencies(const base::Context& ctx, std::string_view name,
                                                                        std::string_view version) const {
  std::vector<core::Dependency> out;
  auto body = get(ctx, name, "Deps.toml");
  if (!body) {
    // A package without dependencies has no dependencies file.
    if (base::Is(body.error(), core::ErrNotFound)) return out;
    return base::Fail(body.error());
  }
  // Sections are version ranges; a version gathers the dependencies of
  // every range that covers it.
  std::set<std::string, std::less<>> names;
  for (const auto& [range, deps] : parseDepsToml(*body)) {
    if (!rangeCovers(range, version)) continue;
    for (const auto& kv : deps) names.insert(kv.first);
  }
  // Deps.toml gives only names and UUIDs, so the constraint stays empty. Every dependency is
  // runtime and not optional.
  for (const std::string& dep : names) out.push_back({dep, {}, std::string(core::Scope::Runtime), false});
  return out;
}

base::Result<std::vector<core::Maintainer>> Registry::FetchMaintainers(const base::Context&, std::string_view) const {
  return std::vector<core::Maintainer>{};
}

// Registers the ecosystem with its default raw-file URL.
core::Registration Registration() { return core::RegistrationOf<Registry>(kEcosystem, std::string(kDefaultURL)); }

}  // namespace tarnwick::julia
