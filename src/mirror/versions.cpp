/*
 * Lists and looks up versions through the registry clients. RegistryVersions builds a core
 * registry from the package-URL type, an optional base URL from the URL callback, and the
 * configured or default client. ListVersions, FindVersion and LatestVersion go through
 * registryFor, which rewrites helm and swift names into what those registries expect. FindPackage
 * passes the name unchanged. swiftIdentity turns a Swift package's source URL into its registry
 * scope.name.
 */
#include "mirror/versions.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/url.h"
#include "core/client/errors.h"
#include "handlers/swift/handler.h"
#include "identity/purl/ecosystem.h"
#include "mirror/registry.h"
#include "registries/core/lookup.h"

namespace tarnwick::mirror {

base::Result<std::string> swiftIdentity(const base::Context& ctx, const client::Client& c, std::string_view baseURL,
                                        std::string_view name) {
  std::string repo = handler::SwiftSourceURL(name);
  // When no source URL can be derived, the name itself is split into scope and name and joined as
  // "scope.name", without a network call.
  if (repo.empty()) {
    auto sn = swiftScopeAndName(name);
    if (!sn) return base::Fail(sn.error());
    return sn->first + "." + sn->second;
  }
  std::string base(baseURL.empty() ? handler::kDefaultSwiftRegistry : baseURL);
  // Dropping a trailing slash avoids a doubled slash before "/identifiers".
  if (base.ends_with('/')) base.pop_back();
  net::Header accept;
  accept.Set("Accept", "application/vnd.swift.registry.v1+json");
  boost::json::value doc;
  auto got = c.GetJSONWithHeaders(ctx, base + "/identifiers?url=" + base::QueryEscape(repo), accept, doc);
  if (got.Err) {
    // A 404 becomes a message naming the repository; any other failure is passed on unchanged.
    if (const auto* h = base::As<client::HTTPError>(got.Err); h && h->IsNotFound()) {
      return base::Failf("the Swift registry has no package for {}", repo);
    }
    return base::Fail(got.Err);
  }
  // The parsed reply is serialised back to text because SwiftIdentityOf takes a JSON string.
  auto id = handler::SwiftIdentityOf(boost::json::serialize(doc), repo);
  if (!id) return base::Fail(id.error());
  return id->Scope + "." + id->Name;
}

std::shared_ptr<const client::Client> RegistryVersions::client() const {
  if (Client) return Client;
  // Without a configured Client, each call builds a new default client.
  return std::make_shared<const client::Client>(client::DefaultClient());
}

base::Result<std::unique_ptr<core::Registry>> RegistryVersions::registry(std::string_view ecosystem,
                                                                         std::string_view name) const {
  std::string type = purl::EcosystemToPURLType(ecosystem);
  std::string base;
  // The callback receives the package-URL type, not the ecosystem name.
  if (URL) {
    auto u = URL(type, name);
    if (!u) return base::Fail(u.error());
    base = std::move(*u);
  }
  return core::New(type, base, client());
}

base::Result<RegistryVersions::resolved> RegistryVersions::registryFor(const base::Context& ctx,
                                                                        std::string_view ecosystem,
                                                                        std::string_view name) const {
  auto reg = registry(ecosystem, name);
  if (!reg) return base::Fail(reg.error());
  std::string type = purl::EcosystemToPURLType(ecosystem);
  resolved out{std::move(*reg), std::string(name)};
  // Only the part after the first slash is sent to helm: "bitnami/nginx" gives "nginx", and a name
  // without a slash gives an empty name.
  if (type == "helm") {
    size_t slash = name.find('/');
    out.name = slash == std::string_view::npos ? std::string() : std::string(name.substr(slash + 1));
  } else if (type == "swift") {
    std::string base;
    if (URL) {
      // The base URL is asked for again under "swift" so the identifier lookup uses the same
      // registry as the versions.
      auto u = URL("swift", name);
      if (!u) return base::Fail(u.error());
      base = std::move(*u);
    }
    auto id = swiftIdentity(ctx, *client(), base, name);
    if (!id) return base::Fail(id.error());
    out.name = std::move(*id);
  }
  return out;
}

base::Result<std::vector<core::Version>> RegistryVersions::fetchVersions(const base::Context& ctx,
                                                                         std::string_view ecosystem,
                                                                         std::string_view name) const {
  auto r = registryFor(ctx, ecosystem, name);
  if (!r) return base::Fail(r.error());
  return r->registry->FetchVersions(ctx, r->name);
}

base::Result<std::vector<std::string>> RegistryVersions::ListVersions(const base::Context& ctx,
                                                                      std::string_view ecosystem,
                                                                      std::string_view name) const {
  auto versions = fetchVersions(ctx, ecosystem, name);
  if (!versions) return base::Fail(versions.error());
  std::vector<std::string> out;
  out.reserve(versions->size());
  for (core::Version& v : *versions) out.push_back(std::move(v.Number));
  return out;
}

base::Result<core::Version> RegistryVersions::FindVersion(const base::Context& ctx, std::string_view ecosystem,
                                                          std::string_view name, std::string_view version) const {
  auto versions = fetchVersions(ctx, ecosystem, name);
  if (!versions) return base::Fail(versions.error());
  for (core::Version& v : *versions) {
    // The first exact string match is returned; if none matches, the error carries
    // core::ErrNotFound and the ecosystem, name and version.
    if (v.Number == version) return std::move(v);
  }
  return base::Failf("{}: {} {}@{}", core::ErrNotFound, ecosystem, name, version);
}

base::Result<std::string> RegistryVersions::LatestVersion(const base::Context& ctx, std::string_view ecosystem,
                                                          std::string_view name) const {
  auto r = registryFor(ctx, ecosystem, name);
  if (!r) return base::Fail(r.error());
  auto latest = core::FetchLatestVersion(ctx, *r->registry, r->name);
  if (!latest) return base::Fail(latest.error());
  // No latest version gives an empty string, which PURLSource::listVersions turns into an empty
  // list.
  if (!*latest) return std::string();
  return (*latest)->Number;
}

base::Result<std::optional<core::Package>> RegistryVersions::FindPackage(const base::Context& ctx,
                                                                         std::string_view ecosystem,
                                                                         std::string_view name) const {
  auto reg = registry(ecosystem, name);
  if (!reg) return base::Fail(reg.error());
  // Unlike the other lookups, this one skips registryFor, so helm and swift names reach the
  // registry unchanged.
  return (*reg)->FetchPackage(ctx, name);
}

}  // namespace tarnwick::mirror
