/*
 * Maps each package type to the registry base URL that its version listing uses, taking the
 * configured value first and the built-in default otherwise, and wires those lookups, the upstream
 * HTTP clients and the image, bottle and chart handlers into a Mirror. NewMirrorVersions wraps
 * mirrorVersionsURL in a RegistryVersions over a copy of the upstream section. UseMirrorUpstreams
 * installs that lister on a Mirror using the proxy's metadata client, and newMirror builds the
 * Mirror and calls UseMirrorUpstreams last. NewMirrorProxy builds the Proxy the mirror command
 * runs over, with the same upstream clients and resolvers as the server.
 */
#include "server/mirror_versions.h"

#include <fmt/format.h>

#include "base/text.h"
#include "core/client/client.h"
#include "core/fetch/fetcher.h"
#include "core/policy/package_routes.h"
#include "core/proxy.h"
#include "handlers/helm/handler.h"
#include "handlers/homebrew/handler.h"
#include "handlers/oci/handler.h"
#include "mirror/mirror.h"
#include "mirror/versions.h"
#include "server/server.h"
#include "server/upstream.h"

namespace tarnwick::server {
namespace {

// Only one trailing slash goes: "a//" becomes "a/".
std::string cutSlash(std::string_view s) {
  if (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

// The configured value, or the default configuration's when empty; one
// trailing "/" cut.
std::string configuredOrDefault(const std::string& configured, const std::string& def) {
  return cutSlash(configured.empty() ? def : configured);
}

}  // namespace

// Both sides lose one trailing slash before they are compared, so "x/" configured against a
// default of "x" counts as the default and gives "", leaving the registry client to use its own
// URL.
base::Result<std::string> publicOnly(std::string_view key, std::string_view configured, std::string_view def) {
  std::string c = cutSlash(configured.empty() ? def : configured);
  if (c == cutSlash(def)) return std::string();
  return base::Failf("listing versions from a custom {} isn't supported; give a version", key);
}

base::Result<std::string> mirrorVersionsURL(std::string_view type, std::string_view name,
                                            const config::UpstreamConfig& up) {
  // This is built once, on the first call, and shared by every later call.
  static const config::UpstreamConfig def = config::Default().Upstream;
  if (type == "npm") {
    // A name matched by an npm package route lists from that route's registry before the general
    // setting is looked at.
    if (auto routed = handler::RoutedPackageURL(up.NpmRoutes, name)) return *routed;
    return configuredOrDefault(up.Npm, def.Npm);
  }
  if (type == "pub") return configuredOrDefault(up.Pub, def.Pub);
  if (type == "gem") return configuredOrDefault(up.Gem, def.Gem);
  if (type == "hex") return configuredOrDefault(up.HexAPI, def.HexAPI);
  if (type == "helm") {
    // The first path segment is the repository: "stable/nginx" looks up "stable" in upstream.helm,
    // and a name with no slash at all is refused.
    size_t slash = name.find('/');
    if (slash == std::string_view::npos) {
      return base::Fail(
          "helm charts need the upstream.helm repository as the namespace, such as pkg:helm/{repository}/{chart}");
    }
    std::string repo(name.substr(0, slash));
    auto it = up.Helm.find(repo);
    if (it == up.Helm.end()) {
      return base::Failf("unknown Helm repository {}: it isn't in upstream.helm", base::Quote(repo));
    }
    return cutSlash(it->second);
  }
  if (type == "pypi") return configuredOrDefault(up.PyPI, def.PyPI);
  if (type == "brew") {
    std::string u = configuredOrDefault(up.HomebrewAPI, def.HomebrewAPI);
    // A Homebrew API base ending in "/api/" loses its slash in configuredOrDefault and then "/api"
    // here, leaving the host's root.
    if (u.ends_with("/api")) u.resize(u.size() - 4);
    return u;
  }
  if (type == "cran") return configuredOrDefault(up.CRAN, def.CRAN);
  if (type == "cargo") return publicOnly("upstream.cargo", up.Cargo, def.Cargo);
  if (type == "conda") {
    // Conda lists only from the default channel, giving "" for the registry client's default; any
    // other configured URL is refused.
    if (configuredOrDefault(up.Conda, def.Conda) == cutSlash(def.Conda)) return std::string();
    return base::Fail("mirroring conda packages from a custom upstream.conda isn't supported");
  }
  // Julia always lists from the registry client's default; UseMirrorUpstreams sets the Julia
  // package server on the Mirror separately.
  if (type == "julia") return std::string();
  if (type == "maven") return configuredOrDefault(up.Maven, def.Maven);
  // "/v3" is appended after the trailing slash is cut, so no double slash forms.
  if (type == "nuget") return configuredOrDefault(up.NuGet, def.NuGet) + "/v3";
  if (type == "swift") return configuredOrDefault(up.Swift, def.Swift);
  if (type == "golang") return configuredOrDefault(up.Go, def.Go);
  if (type == "composer") {
    // Composer names under a package route are refused rather than listed from the general
    // repository.
    if (handler::RoutedPackageURL(up.ComposerRoutes, name)) {
      return base::Fail("mirroring packages in upstream.composer_routes isn't supported");
    }
    return configuredOrDefault(up.Composer, def.Composer);
  }
  // Every type not matched above, including an empty one, is refused.
  return base::Failf("listing {} versions isn't supported; give a version", type);
}

std::shared_ptr<mirror::VersionLister> NewMirrorVersions(const net::Client& client, const config::UpstreamConfig& up) {
  // The lambda below holds this copy, so the lister stays valid after the caller's configuration
  // goes away.
  auto copy = std::make_shared<const config::UpstreamConfig>(up);
  auto v = std::make_shared<mirror::RegistryVersions>();
  v->Client = std::make_shared<const client::Client>(client::NewClient({client::WithHTTPClient(client)}));
  v->URL = [copy](std::string_view type, std::string_view name) { return mirrorVersionsURL(type, name, *copy); };
  return v;
}

std::pair<std::shared_ptr<handler::Proxy>, std::shared_ptr<handler::ContainerHandler>> NewMirrorProxy(
    const config::Config& cfg, database::DB* db, storage::Storage* storage, const base::Logger& logger) {
  // No artifact time-out: a large image layer may take as long as it takes.
  upstreamClients clients = newUpstreamClients(cfg, upstreamDeps{logger, nullptr, db}, base::Duration{});
  auto fetcher = fetch::NewFetcher(
      {fetch::WithHTTPClient(clients.artifact), fetch::WithMaxArtifactSize(cfg.ParseArtifactMaxSize())});
  auto proxy = handler::NewProxy(db, storage, fetcher, nullptr, logger);
  configureMirrorResolvers(*proxy, cfg.Upstream);
  // Metadata requests use a different client from artifact downloads; UseMirrorUpstreams later
  // reads this one for version lookups.
  proxy->HTTPClient = std::make_shared<net::Client>(clients.metadata);
  proxy->RateLimits = clients.holds;
  // Both come from the same proxy, so image fetches share its clients, database and storage.
  return {proxy, newContainerHandler(cfg, proxy)};
}

void UseMirrorUpstreams(mirror::Mirror& m, const config::Config& cfg, const handler::Proxy& proxy) {
  // A proxy without a metadata client falls back to a default-constructed client.
  net::Client c = proxy.HTTPClient ? *proxy.HTTPClient : net::Client{};
  m.Versions = NewMirrorVersions(c, cfg.Upstream);
  m.JuliaUpstream = cfg.Upstream.Julia;
}

std::shared_ptr<mirror::Mirror> newMirror(const config::Config& cfg, const std::shared_ptr<handler::Proxy>& proxy,
                                          database::DB* db, storage::Storage* storage, const base::Logger& logger,
                                          int workers, std::shared_ptr<handler::ContainerHandler> images) {
  auto m = mirror::Mirror::New(proxy, db, storage, logger, workers);
  // With no handler given, a new one is built the same way the server's /v2 mount builds its own.
  m->Images = mirror::ImagesOf(images ? std::move(images) : newContainerHandler(cfg, proxy));
  m->Bottles = mirror::BottlesOf(handler::NewHomebrewHandler(proxy, cutSlash(cfg.Upstream.HomebrewAPI)));
  m->Charts = mirror::ChartsOf(handler::NewHelmHandler(proxy, cfg.BaseURL, cfg.Upstream.Helm));
  // This runs last; it reads the proxy's metadata client for the version lister.
  UseMirrorUpstreams(*m, cfg, *proxy);
  return m;
}

}  // namespace tarnwick::server
