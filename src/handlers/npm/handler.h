#pragma once
// The npm registry protocol under /npm: packuments and version documents
// (rewritten so every link points back here, filtered by the release
// cooldown and the denylist), tarballs (served from the cache, or fetched
// once and checked against the integrity the packument declares), the audit
// endpoints passed straight through, attestations kept forever once
// fetched, and dist-tags cut out of the very packument "/" + name serves.
//
// One handler serves every request at once and keeps no per-request state;
// fetching, coalescing and caching belong to the shared Proxy.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "core/artifacts/cache_key.h"
#include "core/hosted/hosted.h"
#include "core/metadata/recent_metadata.h"
#include "core/policy/package_routes.h"
#include "handlers/npm/metadata.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace tarnwick::handler {

class Proxy;
struct metadataResult;

inline const base::Error errPackageNotFound = base::Error::New("package not found");
inline const base::Error errVersionNotFound = base::Error::New("version not found");
inline const base::Error errAbbreviatedPackument =
    base::Error::New("abbreviated packument where full metadata is required");
inline const base::Error errAttestationsNotFound = base::Error::New("attestations not found");

// The registry asked when upstream.npm is blank.
inline constexpr std::string_view kDefaultNPMRegistry = "https://registry.npmjs.org";

class NPMHandler : public std::enable_shared_from_this<NPMHandler> {
 public:
  NPMHandler(std::shared_ptr<Proxy> proxy, std::string upstreamURL, std::string proxyURL);

  // Installs the package routes; called once, before the first request.
  NPMHandler& WithPackageRoutes(packageRoutes routes);
  // The dispatcher of every request below the mount prefix.
  net::Handler Routes();

  const std::string& upstreamURL() const { return upstreamURL_; }
  const std::string& proxyURL() const { return proxyURL_; }

  // The registry a package is fetched from and the name it is cached under.
  std::pair<std::string, std::string> sourceFor(std::string_view pkg) const;
  // The Accept header of packument fetches: the full document whenever a
  // filter needs its "time" member.
  std::string packumentAccept() const;
  // The test of fetched and cached packuments: the full document is
  // required exactly when it is asked for. With the install Accept the
  // registry may answer either form, and both carry what a tarball needs.
  std::function<base::Status(std::string_view)> packumentValidator() const;
  npm::RewriteOptions npmRewriteOptions(std::string_view pkg, std::vector<npm::LocalVersion> local) const;
  // With a sink, the document is handed to it in pieces (RewriteOptions::Sink).
  base::Result<npm::Rewritten> rewriteMetadataWithLocal(
      std::string_view pkg, std::string_view body, std::vector<npm::LocalVersion> local,
      std::function<base::Status(std::string&)> sink = nullptr) const;
  base::Result<std::string> rewriteNPMVersionFromPackument(std::string_view pkg, std::string_view versionOrTag,
                                                           std::string_view body) const;
  bool npmVersionMetadataUsesFilteredPackument(std::string_view pkg) const;
  base::Result<std::vector<npm::LocalVersion>> npmLocalEntries(std::string_view pkg) const;

  // Whether the version is withheld by the cooldown; reads the packument
  // through source only when the database holds no publish time.
  class packumentSource;
  base::Result<bool> versionInCooldown(std::string_view pkg, std::string_view version, packumentSource& src) const;
  // The same, for a caller that holds the package's URLs already.
  base::Result<bool> versionInCooldown(std::string_view pkg, std::string_view version, const packagePURLs& ids,
                                       packumentSource& src) const;

  struct served {
    std::string body;
    bool stale = false;
  };
  // The packument "/" + name answers with, filters and pushed versions applied.
  base::Result<served> servedPackument(const base::Context& ctx, std::string_view name) const;

  void handlePackageMetadata(net::ResponseWriter& w, net::Request& r);
  void handleDownload(net::ResponseWriter& w, net::Request& r);
  void handleSecurity(net::ResponseWriter& w, net::Request& r);
  void handleAttestations(net::ResponseWriter& w, net::Request& r);
  void handleDistTags(net::ResponseWriter& w, net::Request& r);

 private:
  void handleFilteredNPMVersionMetadata(net::ResponseWriter& w, net::Request& r, std::string_view pkg,
                                        std::string_view versionOrTag, std::string_view accept,
                                        std::string_view sourceURL, std::string_view cacheName,
                                        std::string_view key);
  bool serveLocalMetadata(net::ResponseWriter& w, net::Request& r, std::string_view pkg,
                          std::string_view versionOrTag, bool versionDoc, std::string_view upstreamURL,
                          std::string_view accept, std::string_view key);
  void serveMetadataWithLocal(net::ResponseWriter& w, net::Request& r, std::string_view pkg,
                              std::string_view upstreamURL, std::string_view accept, std::string_view key,
                              std::vector<npm::LocalVersion> entries);
  void serveHostedOnlyMetadata(net::ResponseWriter& w, net::Request& r, std::string_view pkg,
                               std::string_view versionOrTag, bool versionDoc, std::string_view key,
                               const std::vector<npm::LocalVersion>& entries);

  std::shared_ptr<Proxy> proxy_;
  std::string upstreamURL_;
  std::string proxyURL_;
  packageRoutes routes_;
  std::shared_ptr<const npm::CooldownPolicy> cooldown_;  // the proxy's, as the transform asks it
  // Packuments upstream sent while metadata is not cached, by cache key:
  // a tarball miss reads its digest there rather than fetching again.
  mutable recentMetadata recentPackuments_;
  // Keeps a packument fetched from upstream while metadata is not cached.
  void rememberPackument(std::string_view key, const metadataResult& res) const;
};

// The handler for the registry at upstreamURL (blank: the public one),
// linking back to baseURL; one trailing "/" is cut from both.
std::shared_ptr<NPMHandler> NewNPMHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL,
                                          std::string_view upstreamURL);

// ---- paths and names ----

// Whether HEAD is answered for the path: packuments and version documents.
bool isPackumentPath(std::string_view path);
// The name part of a metadata path: before "/-/", decoded once more.
std::string extractPackageName(std::string_view path);
// The package a name is about and its path at the registry.
std::pair<std::string, std::string> npmMetadataPath(std::string_view name);
std::string npmMetadataCacheKey(std::string_view cacheName, std::string_view name, std::string_view pkg);
// Package name and file of a tarball path; both empty without "/-/".
std::pair<std::string, std::string> parseDownloadPath(std::string_view path);
// The tarball path of a package at the registry: a scope keeps its "/".
std::string escapeNPMDownloadPackage(std::string_view name);
bool validNPMPackageName(std::string_view name);
struct attestationPath {
  std::string name, version;
};
std::optional<attestationPath> parseNPMAttestationsPath(std::string_view text);

// ---- documents ----

// The integrity a tarball must have: the packument's SRI, else its SHA-1
// shasum, else none.
std::string npmVersionIntegrity(std::string_view packument, std::string_view version);
// A link from a packument, accepted only when it stays inside the registry
// it came from; re-serialised.
base::Result<std::string> validateRegistryURL(std::string_view kind, std::string_view url,
                                              std::string_view sourceURL);
// Fails abbreviated install documents where the full packument is needed.
base::Status requireFullPackument(std::string_view body);

// ---- pushed versions ----

base::Result<std::vector<npm::LocalVersion>> npmLocalEntriesFrom(std::string_view proxyURL, std::string_view pkg,
                                                                 const std::vector<localVersion>& pushed);
base::Result<std::string> localNPMPackument(std::string_view pkg, const std::vector<npm::LocalVersion>& entries);
std::string latestNPMVersion(const std::vector<npm::LocalVersion>& entries);
const npm::LocalVersion* findNPMLocalEntry(const std::vector<npm::LocalVersion>& entries, std::string_view version);

}  // namespace tarnwick::handler

namespace tarnwick::handler {

// The package's packument, read at most once per request: the first use
// fetches (or finds it cached), later uses share the outcome. Given the
// version the request is about, a packument fetched for a client moments
// before stands in for a fetch while it lists that version.
class NPMHandler::packumentSource {
 public:
  packumentSource(const NPMHandler& h, const base::Context& ctx, std::string pkg, std::string version = {})
      : h_(h), ctx_(ctx), pkg_(std::move(pkg)), version_(std::move(version)) {}
  const base::Result<std::string>& get();

 private:
  const NPMHandler& h_;
  const base::Context& ctx_;
  std::string pkg_;
  std::string version_;
  std::optional<base::Result<std::string>> res_;
};

}  // namespace tarnwick::handler
