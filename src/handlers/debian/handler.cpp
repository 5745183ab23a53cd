/*
 * Answers every request under the Debian mount by its path. A leading configured repository name
 * switches to that repository's upstream; then "dists/" paths go through the metadata cache,
 * "pool/" .deb files become cached artifacts and anything else is relayed. Cache keys and artifact
 * file names carry the repository name, so a named archive never shares entries with the default
 * one. Routes hands the router a shared_ptr to the handler, so the handler must be owned by one.
 */
#include "handlers/debian/handler.h"

#include <re2/re2.h>

#include "base/text.h"
#include "config/retention.h"
#include "core/artifacts/cache_key.h"
#include "core/proxy.h"
#include "core/requests/request_paths.h"
#include "net/status.h"

namespace tarnwick::handler {
namespace {

// Documents and packages are stored under two names: "debian" for the
// archive's documents, "deb" for packages, as package URLs spell them.
constexpr std::string_view kMetadataEcosystem = "debian";
constexpr std::string_view kPackageEcosystem = "deb";

[[maybe_unused]] const bool registered = [] {
  retention::DefaultRegistry().MustRegister(retention::Spec{
      .Key = "deb",
      .ExtraDBEcosystems = {},
      // Any distribution's namespace: packages are stored without one.
      .CanonicalPackage =
          systemRetentionKey("deb", "deb", [](std::string_view ns) { return ns.find('/') == std::string_view::npos; })});
  return true;
}();

const RE2& poolFilePattern() {
  // The name is greedy while version and arch hold no '_', so the cut falls at the last two
  // underscores: "libc6_2.36-9_amd64.deb" gives ("libc6", "2.36-9", "amd64"), and "a_b_1_all.deb"
  // gives name "a_b".
  static const RE2 re(R"(^(.+)_([^_]+)_([^_]+)\.deb$)");
  return re;
}

}  // namespace

std::string debianMetadataCacheKey(std::string_view repository, std::string_view upstreamURL, std::string_view path) {
  if (repository.empty()) return hashedCacheKey({upstreamURL, path});
  return namedRepositoryKey(repository, upstreamURL, path);
}

debianPackage parsePoolPath(std::string_view path) {
  debianPackage out;
  // Only the last path element is matched; on no match a fresh empty struct is returned.
  if (!RE2::FullMatch(lastPathElement(path), poolFilePattern(), &out.name, &out.version, &out.arch)) return {};
  return out;
}

std::string debianArtifactCacheFilename(std::string_view repository, std::string_view path) {
  std::string_view file = lastPathElement(path);
  // Example: "pool/main/c/curl/curl_7.88_amd64.deb" gives "curl_7.88_amd64.deb" for the default
  // archive and "extra/curl_7.88_amd64.deb" for a repository named "extra".
  if (repository.empty()) return std::string(file);
  return std::string(repository) + "/" + std::string(file);
}

DebianHandler::DebianHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL, std::string_view upstreamURL,
                             const std::map<std::string, std::string>& repositories)
    : proxy_(std::move(proxy)),
      upstreamURL_(trimOneSlash(base::TrimSpace(upstreamURL).empty() ? kDefaultDebianUpstream : upstreamURL)),
      proxyURL_(trimOneSlash(baseURL)) {
  for (const auto& [name, url] : repositories) repositories_.emplace(name, trimOneSlash(url));
}

std::shared_ptr<DebianHandler> NewDebianHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL,
                                                std::string_view upstreamURL,
                                                const std::map<std::string, std::string>& repositories) {
  return std::make_shared<DebianHandler>(std::move(proxy), baseURL, upstreamURL, repositories);
}

net::Handler DebianHandler::Routes() {
  // shared_from_this needs an owning shared_ptr, as NewDebianHandler makes; the lambda's copy
  // keeps the handler alive as long as the route.
  std::shared_ptr<DebianHandler> self = shared_from_this();
  return rejectQueryChars([self](net::ResponseWriter& w, net::Request& r) { self->dispatch(w, r); });
}

void DebianHandler::dispatch(net::ResponseWriter& w, net::Request& r) {
  auto opened = openRepositoryRequest(w, r);
  // With no path, nothing more is done here.
  if (!opened) return;
  std::string_view path = *opened;
  std::string_view repository;
  std::string_view upstream = upstreamURL_;
  // Paths of the default archive begin with its own trees, so a named
  // archive called "pool" or "dists" can never shadow them.
  if (!path.starts_with("pool/") && !path.starts_with("dists/")) {
    // Only a first segment followed by more path can name a repository: "extra/dists/x" is split,
    // "extra" or "extra/" is not.
    size_t slash = path.find('/');
    if (slash != std::string_view::npos && slash + 1 < path.size()) {
      std::string_view first = path.substr(0, slash);
      std::string_view rest = path.substr(slash + 1);
      // Example: with "security" configured, "security/dists/bookworm/Release" continues as
      // repository "security" with path "dists/bookworm/Release".
      if (auto it = repositories_.find(first); it != repositories_.end()) {
        repository = it->first;
        upstream = it->second;
        path = rest;
      } else if (rest.starts_with("dists/") || rest.starts_with("pool/")) {
        return repositoryNotFound(w, first);
      }
    }
  }
  if (path.starts_with("pool/")) return handlePackageDownload(w, r, repository, upstream, path);
  if (path.starts_with("dists/")) return handleMetadata(w, r, repository, upstream, path);
  proxyFile(w, r, upstream, path);
}

void DebianHandler::repositoryNotFound(net::ResponseWriter& w, std::string_view name) const {
  std::string msg = "unknown debian repository " + base::Quote(name) + ": ";
  // The message names every configured repository, or says that none are.
  if (repositories_.empty()) {
    msg += "none are configured";
  } else {
    std::string names;
    for (const auto& [configured, url] : repositories_) {
      if (!names.empty()) names += ", ";
      names += configured;
    }
    msg += "configured repositories are " + names;
  }
  net::Error(w, msg, net::StatusNotFound);
}

void DebianHandler::handleMetadata(net::ResponseWriter& w, net::Request& r, std::string_view repository,
                                   std::string_view upstreamURL, std::string_view path) {
  // The cache key includes the repository and upstream, so one path in two archives never shares
  // an entry.
  proxy_->proxyCachedWithEncoding(w, r, repositoryFileURL(upstreamURL, path), kMetadataEcosystem,
                                  debianMetadataCacheKey(repository, upstreamURL, path), "identity", "*/*");
}

void DebianHandler::handlePackageDownload(net::ResponseWriter& w, net::Request& r, std::string_view repository,
                                          std::string_view upstreamURL, std::string_view path) {
  debianPackage pkg = parsePoolPath(path);
  // A pool file that is not name_version_arch.deb is relayed uncached.
  if (pkg.name.empty()) return proxyFile(w, r, upstreamURL, path);
  const std::string cacheFile = debianArtifactCacheFilename(repository, path);
  proxy_->log().Info("debian package download", {{"repository", repository},
                                                 {"name", pkg.name},
                                                 {"version", pkg.version},
                                                 {"arch", pkg.arch},
                                                 {"filename", lastPathElement(path)}});
  // Stored under the "deb" ecosystem with the repository-qualified file name.
  serveRepositoryPackage(*proxy_, w, r,
                         {kPackageEcosystem, pkg.name, pkg.version, cacheFile, repositoryFileURL(upstreamURL, path),
                          "application/vnd.debian.binary-package"});
}

void DebianHandler::proxyFile(net::ResponseWriter& w, net::Request& r, std::string_view upstreamURL,
                              std::string_view path) {
  proxy_->ProxyFile(w, r, repositoryFileURL(upstreamURL, path));
}

}  // namespace tarnwick::handler
