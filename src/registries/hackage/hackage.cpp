/*
 * Hackage client built on the preferred-versions document, which decides whether a package exists
 * and which versions are listed, newest first. Package facts come from the .cabal file of the
 * newest preferred version. Versions get dates from one upload-time request each, and dependencies
 * come from the requested version's .cabal. Maintainers come from the maintainer field that
 * FetchPackage stores.
 */
#include "registries/hackage/hackage.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/text.h"
#include "registries/hackage/cabal.h"
#include "registries/urlparser/urlparser.h"

namespace tarnwick::hackage {

// ---- URLs ----

std::string URLs::Registry(std::string_view name, std::string_view version) const {
  // "<base>/package/aeson" without a version, "<base>/package/aeson-2.1.0" with one.
  if (version.empty()) return fmt::format("{}/package/{}", baseURL_, name);
  return fmt::format("{}/package/{}-{}", baseURL_, name, version);
}

std::string URLs::Download(std::string_view name, std::string_view version) const {
  if (version.empty()) return {};
  // With no version there is no tarball; otherwise the result looks like
  // "<base>/package/aeson-2.1.0/aeson-2.1.0.tar.gz".
  return fmt::format("{}/package/{}-{}/{}-{}.tar.gz", baseURL_, name, version, name, version);
}

std::string URLs::Documentation(std::string_view name, std::string_view version) const {
  if (version.empty()) return fmt::format("{}/package/{}/docs", baseURL_, name);
  return fmt::format("{}/package/{}-{}/docs", baseURL_, name, version);
}

std::string URLs::PURL(std::string_view name, std::string_view version) const {
  return core::FormatPURL("hackage", name, version);
}

// ---- Registry ----

Registry::Registry(std::string_view baseURL, std::shared_ptr<const client::Client> c)
    : baseURL_(core::TrimBaseURL(baseURL, kDefaultURL)), client_(std::move(c)), urls_(baseURL_) {}

// The URL is built by core::RequestURL from the format, baseURL_ and parts. If that fails, no
// request is made.
base::Result<std::string> Registry::body(const base::Context& ctx, std::string_view format,
                                         std::initializer_list<std::string_view> parts) const {
  auto url = core::RequestURL(format, baseURL_, parts);
  if (!url) return base::Fail(url.error());
  return client_->GetBody(ctx, *url);
}

// A fetch failure is reported as not found, and so is an empty parse result, which lets callers
// take front().
base::Result<std::vector<std::string>> Registry::preferred(const base::Context& ctx, std::string_view name) const {
  auto doc = body(ctx, "{}/package/{}/preferred", {name});
  if (!doc) return base::Fail(core::NotFound(doc.error(), kEcosystem, name));
  std::vector<std::string> versions = parsePreferred(*doc);
  // A package whose versions are all deprecated has nothing to offer.
  if (versions.empty()) return base::Fail(client::NewNotFoundError(std::string(kEcosystem), std::string(name), ""));
  return versions;
}

base::Result<std::optional<core::Package>> Registry::FetchPackage(const base::Context& ctx, std::string_view name) const {
  auto versions = preferred(ctx, name);
  if (!versions) return base::Fail(versions.error());
  auto cabal = body(ctx, "{}/package/{}-{}/{}.cabal", {name, versions->front(), name});
  // When the newest version's .cabal cannot be fetched, the unversioned path is tried, and only
  // that second error is returned.
  if (!cabal) cabal = body(ctx, "{}/package/{}/{}.cabal", {name, name});
  if (!cabal) return base::Fail(cabal.error());
  cabalFields f = parseCabal(*cabal);
  core::Package p;
  p.Name = std::string(name);
  p.Description = f.synopsis;
  p.Homepage = f.homepage;
  p.Repository = urlparser::Parse(f.location);
  p.Licenses = f.license;
  // "Data, JSON" becomes the keywords "Data" and "JSON".
  if (!f.category.empty()) {
    for (std::string_view rest = f.category;;) {
      size_t comma = rest.find(',');
      p.Keywords.emplace_back(base::TrimSpace(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // Both keys are always set, even to empty text, because FetchMaintainers reads the maintainer
  // entry with at().
  p.Metadata["author"] = f.author;
  p.Metadata["maintainer"] = f.maintainer;
  return p;
}

base::Result<std::vector<core::Version>> Registry::FetchVersions(const base::Context& ctx, std::string_view name) const {
  auto versions = preferred(ctx, name);
  if (!versions) return base::Fail(versions.error());
  std::vector<core::Version> out;
  for (std::string& number : *versions) {
    core::Version v;
    // A failed upload-time request leaves that version undated instead of failing the listing.
    if (auto uploaded = body(ctx, "{}/package/{}-{}/upload-time", {name, number})) {
      v.PublishedAt = core::PublishedTime(base::TrimSpace(*uploaded));
    }
    v.Number = std::move(number);
    out.push_back(std::move(v));
  }
  return out;
}

base::Result<std::vector<core::Dependency>> Registry::FetchDependencies(const base::Context& ctx, std::string_view name,
                                                                        std::string_view version) const {
  auto cabal = body(ctx, "{}/package/{}-{}/{}.cabal", {name, version, name});
  // The preferred versions are not consulted. A failed fetch is reported as not found for this
  // name and version.
  if (!cabal) return base::Fail(core::NotFound(cabal.error(), kEcosystem, name, version));
  return parseBuildDepends(*cabal);
}

base::Result<std::vector<core::Maintainer>> Registry::FetchMaintainers(const base::Context& ctx,
                                                                       std::string_view name) const {
  // Costs a full FetchPackage, including its preferred-versions and .cabal requests.
  auto pkg = FetchPackage(ctx, name);
  if (!pkg) return base::Fail(pkg.error());
  std::vector<core::Maintainer> out;
  const std::string field((*pkg)->Metadata.at("maintainer").get_string());
  if (field.empty()) return out;
  // Not anchored, so it always matches: the leading name, and an address
  // after it in angle brackets when there is one.
  static const RE2 nameAndAddress(R"(([^<]+)?<?([^>]+@[^>]+)?>?)");
  std::string who, address;
  // "Some Name <who@host>" gives the name "Some Name" and the address "who@host". A bare
  // "who@host" without brackets is taken whole as the name, leaving the address empty.
  RE2::PartialMatch(field, nameAndAddress, &who, &address);
  out.push_back({.Name = std::string(base::TrimSpace(who)), .Email = std::string(base::TrimSpace(address))});
  return out;
}

core::Registration Registration() { return core::RegistrationOf<Registry>(kEcosystem, std::string(kDefaultURL)); }

}  // namespace tarnwick::hackage
