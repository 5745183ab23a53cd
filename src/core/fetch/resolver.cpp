/*
 * Turns an ecosystem, package name and version into the download URL and file name of an artifact.
 * When a registry client is registered for the ecosystem's package-URL type, that client is asked;
 * otherwise a fixed per-ecosystem URL template is filled in over a base URL. NewResolver starts
 * from the default base URLs, applies the options, and only then builds the address checker, so
 * the checker sees addrPolicy as the options left it. Every result passes the same file-name and
 * integrity filters, and URLs read from version metadata must pass checkURL before they are
 * returned.
 */
#include "core/fetch/resolver.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "base/url.h"
#include "core/fetch/fetcher.h"
#include "core/requests/go_path.h"
#include "identity/purl/ecosystem.h"
#include "net/curl_transport.h"
#include "net/ip.h"

namespace tarnwick::fetch {
namespace {

// A text member of a record's metadata; other kinds of value never count.
std::string_view metadataText(const core::Metadata& m, std::string_view key) {
  // A missing key and a non-string value both give an empty view, and callers treat empty as
  // absent.
  auto it = m.find(key);
  if (it == m.end() || !it->second.is_string()) return {};
  return it->second.get_string();
}

// Built once on first use and copied into each resolver by NewResolver. The keys are package-URL
// types, and std::less<> lets string_view keys be looked up without building a std::string.
const std::map<std::string, std::string, std::less<>>& defaultBaseURLs() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"npm", "https://registry.npmjs.org"},
      {"cargo", "https://static.crates.io/crates"},
      {"gem", "https://rubygems.org"},
      {"golang", "https://proxy.golang.org"},
      {"hex", "https://repo.hex.pm"},
      {"pub", "https://pub.dev"},
      {"maven", "https://repo1.maven.org/maven2"},
      {"nuget", "https://api.nuget.org"},
  };
  return m;
}

// "@types/node" gives "node", a name without a slash is returned whole, and a trailing slash gives
// an empty view.
std::string_view afterLastSlash(std::string_view s) {
  size_t i = s.rfind('/');
  return i == std::string_view::npos ? s : s.substr(i + 1);
}

// Splits want on whitespace and looks for an exact match, so "sha512-A  sha1-B" lists "sha1-B" on
// its second token. The j > 0 test means an empty have never matches. A want of only spaces is
// consumed in one pass and ends the loop.
bool integrityListed(std::string_view want, std::string_view have) {
  while (!want.empty()) {
    size_t i = 0;
    while (i < want.size() && base::IsSpace(static_cast<unsigned char>(want[i]))) ++i;
    want.remove_prefix(i);
    size_t j = 0;
    while (j < want.size() && !base::IsSpace(static_cast<unsigned char>(want[j]))) ++j;
    if (j > 0 && want.substr(0, j) == have) return true;
    want.remove_prefix(j);
  }
  return false;
}

// Errors pass through unchanged. The integrity filter applies only when both sides are non-empty,
// so a template result, whose integrity is empty, passes any requested integrity. The artifact
// loop in fromRegistry is stricter than this.
base::Result<ArtifactInfo> applyMatch(base::Result<ArtifactInfo> candidate, const ResolveOptions& opts) {
  if (!candidate) return candidate;
  if (!opts.Filename.empty() && opts.Filename != candidate->Filename) return base::Fail(ErrNoArtifactMatch);
  if (!opts.Integrity.empty() && !candidate->Integrity.empty() &&
      !integrityListed(opts.Integrity, candidate->Integrity)) {
    return base::Fail(ErrNoArtifactMatch);
  }
  return candidate;
}

base::Result<ArtifactInfo> fromTemplate(std::string_view type, std::string_view base, std::string_view name,
                                        std::string_view version) {
  ArtifactInfo a;
  std::string_view shortName = afterLastSlash(name);
  if (type == "npm") {
    a.URL = fmt::format("{}/{}/-/{}-{}.tgz", base, name, shortName, version);
    a.Filename = fmt::format("{}-{}.tgz", shortName, version);
  } else if (type == "pub") {
    a.URL = fmt::format("{}/packages/{}/versions/{}.tar.gz", base, name, version);
    a.Filename = fmt::format("{}-{}.tar.gz", name, version);
  } else if (type == "gem") {
    a.URL = fmt::format("{}/downloads/{}-{}.gem", base, name, version);
    a.Filename = fmt::format("{}-{}.gem", name, version);
  } else if (type == "hex") {
    a.URL = fmt::format("{}/tarballs/{}-{}.tar", base, name, version);
    a.Filename = fmt::format("{}-{}.tar", name, version);
  } else if (type == "cargo") {
    a.URL = fmt::format("{}/{}/{}-{}.crate", base, name, name, version);
    a.Filename = fmt::format("{}-{}.crate", name, version);
  } else if (type == "maven") {
    // The name is split at its first colon only, so "org.slf4j:slf4j-api" at "2.0.9" becomes group
    // path "org/slf4j" and the URL base/org/slf4j/slf4j-api/2.0.9/slf4j-api-2.0.9.jar.
    size_t colon = name.find(':');
    if (colon == std::string_view::npos) return base::Fail("invalid maven name format, expected group:artifact");
    std::string group(name.substr(0, colon));
    std::string_view artifact = name.substr(colon + 1);
    std::replace(group.begin(), group.end(), '.', '/');
    a.URL = fmt::format("{}/{}/{}/{}/{}-{}.jar", base, group, artifact, version, artifact, version);
    a.Filename = fmt::format("{}-{}.jar", artifact, version);
  } else if (type == "nuget") {
    // The package id is lower-cased in both the URL and the file name; the version is used as
    // given.
    std::string lower = base::ToLower(name);
    a.URL = fmt::format("{}/v3-flatcontainer/{}/{}/{}.{}.nupkg", base, lower, version, lower, version);
    a.Filename = fmt::format("{}.{}.nupkg", lower, version);
  } else if (type == "golang") {
    a.URL = fmt::format("{}/{}/@v/{}.zip", base, handler::goCaseEncode(name), version);
    a.Filename = fmt::format("{}@{}.zip", shortName, version);
  } else {
    return base::Failf("{}: {}", ErrUnsupportedEcosystem, type);
  }
  return a;
}

}  // namespace

// The lambda keeps its own copy of urls. Keys are ecosystem names turned into package-URL types,
// so two names that map to the same type overwrite each other in map order.
ResolverOption WithBaseURLs(const std::map<std::string, std::string>& urls) {
  return [urls](Resolver& r) {
    for (const auto& [eco, url] : urls) {
      if (url.empty()) continue;
      std::string_view u = url;
      while (u.ends_with('/')) u.remove_suffix(1);
      r.baseURLs.insert_or_assign(purl::EcosystemToPURLType(eco), std::string(u));
    }
  };
}

// The checker is built after the options run, so any change an option makes to addrPolicy takes
// effect in it.
Resolver NewResolver(std::vector<ResolverOption> opts) {
  Resolver r;
  r.baseURLs = defaultBaseURLs();
  for (auto& opt : opts) opt(r);
  r.ipChecker = safehttp::NewHostIPChecker(r.addrPolicy);
  return r;
}

std::string Resolver::BaseURL(std::string_view type) const {
  auto it = baseURLs.find(type);
  return it == baseURLs.end() ? std::string() : it->second;
}

// Keyed by the same ecosystem-to-type conversion that ResolveWithOptions uses for lookups, so a
// client registered under any alias of an ecosystem is found.
void Resolver::RegisterRegistry(std::shared_ptr<Registry> r) {
  std::string type = purl::EcosystemToPURLType(r->Ecosystem());
  registries.insert_or_assign(std::move(type), std::move(r));
}

base::Result<ArtifactInfo> Resolver::Resolve(const base::Context& ctx, std::string_view ecosystem,
                                             std::string_view name, std::string_view version) const {
  return ResolveWithOptions(ctx, ecosystem, name, version, {});
}

base::Result<ArtifactInfo> Resolver::ResolveWithOptions(const base::Context& ctx, std::string_view ecosystem,
                                                        std::string_view name, std::string_view version,
                                                        const ResolveOptions& opts) const {
  // A registered client takes precedence over the template, even for the eight template
  // ecosystems.
  std::string type = purl::EcosystemToPURLType(ecosystem);
  if (auto it = registries.find(type); it != registries.end()) {
    return fromRegistry(ctx, *it->second, name, version, opts);
  }
  return applyMatch(fromTemplate(type, BaseURL(type), name, version), opts);
}

// The URL must parse, use https and name a host. An IP literal is checked directly; a name is
// looked up through the shared DNS cache, and every address it returns must pass, so one refused
// address rejects the whole URL.
base::Status Resolver::checkURL(std::string_view raw) const {
  auto u = base::ParseURL(raw);
  if (!u) return base::Failf("{}: {}", ErrUnsafeDownloadURL, u.error());
  if (u->Scheme != "https") return base::Failf("{}: scheme {}", ErrUnsafeDownloadURL, base::Quote(u->Scheme));
  std::string host = u->Hostname();
  if (host.empty()) return base::Failf("{}: empty host", ErrUnsafeDownloadURL);
  std::vector<net::IPAddr> addrs;
  // A name is waited for no longer than a connection would wait for it.
  auto [lookupCtx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  if (auto ip = net::ParseIP(host)) {
    addrs.push_back(*ip);
  } else if (auto looked = net::SharedDNSCache()->Lookup(lookupCtx, host)) {
    for (const std::string& a : *looked) {
      if (auto ip = net::ParseIP(a)) addrs.push_back(*ip);
    }
  }
  // A name that does not resolve leaves nothing to check: the fetch itself
  // will fail, and its dial is guarded again.
  for (const net::IPAddr& ip : addrs) {
    if (auto st = ipChecker.Check(host, ip); !st) {
      return base::Failf("{}: host {}: {}", ErrUnsafeDownloadURL, base::Quote(host), st.error().Message());
    }
  }
  return base::Ok();
}

base::Result<ArtifactInfo> Resolver::fromRegistry(const base::Context& ctx, Registry& reg, std::string_view name,
                                                  std::string_view version, const ResolveOptions& opts) const {
  // These four qualifier keys are compared against an artifact's text metadata of the same name.
  static constexpr std::string_view kSelectors[] = {"arch", "distro", "subdir", "build"};
  auto qualifier = [&](std::string_view k) -> std::string_view {
    auto it = opts.Qualifiers.find(std::string(k));
    return it == opts.Qualifiers.end() ? std::string_view() : std::string_view(it->second);
  };
  bool selecting = false;
  // Selection is on when any of the four qualifiers is non-empty.
  for (auto k : kSelectors) selecting = selecting || !qualifier(k).empty();

  // Without selectors, the builder's direct link avoids fetching the version list. An empty link
  // falls through to the metadata search. Integrity is empty here, so applyMatch checks only the
  // file name.
  if (!selecting) {
    std::string url = reg.URLs().Download(name, version);
    if (!url.empty()) {
      return applyMatch(ArtifactInfo{url, std::string(afterLastSlash(url)), "", 0}, opts);
    }
  }

  auto versions = reg.FetchVersions(ctx, name);
  if (!versions) return base::Fail(versions.error(), "fetching versions");
  const RegistryVersion* v = nullptr;
  // The version must match exactly as a string; the first matching entry wins.
  for (const auto& candidate : *versions) {
    if (candidate.Number == version) {
      v = &candidate;
      break;
    }
  }
  if (!v) return base::Fail(ErrArtifactNotFound);

  // The first artifact that passes every filter wins, so the order of the registry list decides
  // ties. A requested integrity rejects an artifact that has none.
  if (!v->Artifacts.empty()) {
    for (const RegistryArtifact& a : v->Artifacts) {
      std::string filename = a.Filename.empty() ? std::string(afterLastSlash(a.URL)) : a.Filename;
      if (!opts.Filename.empty() && opts.Filename != filename) continue;
      if (!opts.Integrity.empty() && (a.Integrity.empty() || !integrityListed(opts.Integrity, a.Integrity))) {
        continue;
      }
      // A selector rules an artifact out only when the artifact has a non-empty text value that
      // differs. With arch=x86_64, an artifact with arch "aarch64" is skipped, while one with no
      // arch key is accepted.
      bool differs = false;
      for (auto k : kSelectors) {
        std::string_view want = qualifier(k);
        if (want.empty()) continue;
        std::string_view have = metadataText(a.Metadata, k);
        if (!have.empty() && have != want) differs = true;
      }
      if (differs) continue;
      // An unsafe URL on the first match fails the whole resolution; later artifacts are not
      // tried.
      if (auto st = checkURL(a.URL); !st) return base::Fail(st.error());
      return ArtifactInfo{a.URL, filename, a.Integrity, a.Size};
    }
    return base::Fail(ErrNoArtifactMatch);
  }

  std::string url;
  // A version without artifacts falls back to "download_url" in its metadata, then to "tarball".
  for (const char* key : {"download_url", "tarball"}) {
    if (std::string_view u = metadataText(v->Metadata, key); !u.empty()) {
      url = u;
      break;
    }
  }
  if (url.empty()) return base::Fail(ErrNoDownloadURL);
  if (auto st = checkURL(url); !st) return base::Fail(st.error());
  // Size is unknown on this path and stays 0; the version's own integrity is carried and filtered
  // by applyMatch.
  return applyMatch(ArtifactInfo{url, std::string(afterLastSlash(url)), v->Integrity, 0}, opts);
}

}  // namespace tarnwick::fetch
