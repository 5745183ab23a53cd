/*
 * Sorts each repository path under one upstream root into one of three routes. Paths ending in
 * ".rpm" become cached artifacts named by the package fields parsed from the file name. Paths
 * containing "/repodata/" become cached metadata documents keyed by a hash of the upstream URL and
 * the path. Anything else is relayed to the upstream uncached. Routes captures shared_from_this,
 * so the handler must be owned by a shared_ptr before Routes is called. The "rpm" retention spec
 * is registered during static initialisation.
 */
#include "handlers/rpm/handler.h"

#include <re2/re2.h>

#include "base/text.h"
#include "config/retention.h"
#include "core/artifacts/cache_key.h"
#include "core/proxy.h"
#include "core/requests/request_paths.h"
#include "handlers/system/repositories.h"

namespace tarnwick::handler {
namespace {

constexpr std::string_view kEcosystem = "rpm";

// The predicate given to systemRetentionKey accepts a namespace only when it contains no "/".
[[maybe_unused]] const bool registered = [] {
  retention::DefaultRegistry().MustRegister(retention::Spec{
      .Key = "rpm",
      .ExtraDBEcosystems = {},
      .CanonicalPackage =
          systemRetentionKey("rpm", "rpm", [](std::string_view ns) { return ns.find('/') == std::string_view::npos; })});
  return true;
}();

const RE2& rpmFilePattern() {
  // The name is greedy and version and release are single dash-free fields, so the last two dashes
  // split the name. For "foo-bar-1.2-3.el9.x86_64.rpm" the captures are name "foo-bar", version
  // "1.2", release "3.el9" and arch "x86_64".
  static const RE2 re(R"(^(.+)-([^-]+)-([^-]+)\.([^.]+)\.rpm$)");
  return re;
}
const RE2& contentAddressedPattern() {
  // Digest lengths of 40, 56, 64, 96 or 128 lower-case hex digits, then "-" and a non-empty name.
  // Upper-case hex, or a digest not followed by "-", does not match.
  static const RE2 re(R"(^(?:[0-9a-f]{40}|[0-9a-f]{56}|[0-9a-f]{64}|[0-9a-f]{96}|[0-9a-f]{128})-[^/]+$)");
  return re;
}

// Drops every trailing "/", where the proxy URL loses at most one, so "a/b//" becomes "a/b".
std::string trimAllSlashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

}  // namespace

rpmPackage parseRPMPath(std::string_view path) {
  rpmPackage out;
  std::string version, release;
  // Only the last path element is matched. On a miss the default struct comes back, and callers
  // test its empty name.
  if (!RE2::FullMatch(lastPathElement(path), rpmFilePattern(), &out.name, &version, &release, &out.arch)) return {};
  // Version and release are rejoined, so the example above yields version "1.2-3.el9".
  out.version = version + "-" + release;
  return out;
}

bool rpmContentAddressed(std::string_view path) {
  return RE2::FullMatch(lastPathElement(path), contentAddressedPattern());
}

RPMHandler::RPMHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL, std::string_view upstreamURL)
    : proxy_(std::move(proxy)),
      upstreamURL_(trimAllSlashes(base::TrimSpace(upstreamURL).empty() ? kDefaultRPMUpstream : upstreamURL)),
      proxyURL_(trimOneSlash(baseURL)) {}

std::shared_ptr<RPMHandler> NewRPMHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL) {
  return std::make_shared<RPMHandler>(std::move(proxy), baseURL, kDefaultRPMUpstream);
}

std::shared_ptr<RPMHandler> NewRPMHandlerWithUpstream(std::shared_ptr<Proxy> proxy, std::string_view baseURL,
                                                      std::string_view upstreamURL) {
  return std::make_shared<RPMHandler>(std::move(proxy), baseURL, upstreamURL);
}

net::Handler RPMHandler::Routes() {
  std::shared_ptr<RPMHandler> self = shared_from_this();
  // The lambda holds self, which keeps the handler alive as long as the returned net::Handler.
  return rejectQueryChars([self](net::ResponseWriter& w, net::Request& r) { self->dispatch(w, r); });
}

void RPMHandler::dispatch(net::ResponseWriter& w, net::Request& r) {
  // When openRepositoryRequest has no path to give, the request has already been answered and
  // nothing more is written.
  auto path = openRepositoryRequest(w, r);
  if (!path) return;
  // The ".rpm" test runs first, so a package file stored under a repodata folder is still served
  // as an artifact.
  if (path->ends_with(".rpm")) return handlePackageDownload(w, r, *path);
  // A "/" before "repodata/" is required: repodata at the upstream root is
  // not a repository this handler caches.
  if (path->find("/repodata/") != std::string_view::npos) return handleMetadata(w, r, *path);
  proxyFile(w, r, *path);
}

// Both the upstream root and the path go into the key, so the same path under another upstream is
// cached apart.
std::string RPMHandler::metadataCacheKey(std::string_view path) const { return hashedCacheKey({upstreamURL_, path}); }

void RPMHandler::handleMetadata(net::ResponseWriter& w, net::Request& r, std::string_view path) {
  const std::string url = repositoryFileURL(upstreamURL_, path);
  const std::string key = metadataCacheKey(path);
  // Digest-named files cannot change, so they take the immutable path. Other metadata is cached
  // with the identity encoding asked of the upstream.
  if (rpmContentAddressed(path)) return proxy_->proxyImmutable(w, r, url, kEcosystem, key, "*/*");
  proxy_->proxyCachedWithEncoding(w, r, url, kEcosystem, key, "identity", "*/*");
}

void RPMHandler::handlePackageDownload(net::ResponseWriter& w, net::Request& r, std::string_view path) {
  rpmPackage pkg = parseRPMPath(path);
  // A file name that does not parse is relayed without caching.
  if (pkg.name.empty()) return proxyFile(w, r, path);
  std::string_view file = lastPathElement(path);
  proxy_->log().Info("rpm package download",
                     {{"name", pkg.name}, {"version", pkg.version}, {"arch", pkg.arch}, {"filename", file}});
  serveRepositoryPackage(*proxy_, w, r,
                         {kEcosystem, pkg.name, pkg.version, file, repositoryFileURL(upstreamURL_, path),
                          "application/x-rpm"});
}

void RPMHandler::proxyFile(net::ResponseWriter& w, net::Request& r, std::string_view path) {
  proxy_->ProxyFile(w, r, repositoryFileURL(upstreamURL_, path));
}

}  // namespace tarnwick::handler
