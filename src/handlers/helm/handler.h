#pragma once
// Helm chart repositories under /helm/<repository>/: the repository's
// index.yaml with every chart URL pointed here and releases still in the
// cooldown left out, and the chart archives, fetched only for a (digest,
// file) the current index lists and verified against that digest.
//
// A chart is cached as ecosystem "helm", the repository name as package,
// the digest as version and the archive's file name, so a cached archive
// is served without reading the index again, and a mirrored one is found
// by the chart route.
//
// Releases published as OCI references are pointed at this proxy's /v2
// routes when the container handler serves their registry.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "core/proxy.h"
#include "core/metadata/metadata.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace tarnwick::handler {

class Proxy;

// A chart archive URL of one release.
struct helmLookupDownload {
  std::string url;
  std::string filename;
  bool oci = false;
};

struct helmChartEntry {
  std::string name;
  base::Time created{};
  std::vector<helmLookupDownload> downloads;  // HTTP(S) only
};

struct helmReleaseDownload {
  std::string digest;
  base::Time created{};
  helmLookupDownload first;
};

// The parsed form of one index document, for chart requests and mirroring.
struct helmChartLookup {
  std::string indexDigest;
  std::unordered_map<std::string, std::vector<helmChartEntry>> byDigest;
  std::map<std::pair<std::string, std::string>, helmReleaseDownload> byRelease;  // (chart, version)
};

struct helmOCIRegistry {
  std::string host;
  std::string prefix;
};

inline const base::Error errHelmChartNotFound = base::Error::New("chart not found in Helm index");

class HelmHandler {
 public:
  HelmHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL,
              const std::map<std::string, std::string>& repositories);

  net::Handler Routes();

  void handleIndex(net::ResponseWriter& w, net::Request& r);
  void handleChart(net::ResponseWriter& w, net::Request& r);

  // Caches one release of a configured repository, as the chart route
  // would; the caller closes the result's reader.
  base::Result<CacheResult> MirrorChart(const base::Context& ctx, std::string_view repository,
                                        std::string_view chart, std::string_view version);

  void addOCIRegistry(std::string_view registryURL, std::string prefix);
  std::string ociChartProxyURL(std::string_view reference) const;

  std::string indexCacheKey(std::string_view repository, std::string_view repositoryURL) const;
  std::string chartProxyURL(std::string_view repository, std::string_view digest, std::string_view filename) const;
  base::Result<Proxy::rewriteOutput> rewriteIndex(std::string_view repository, std::string_view repositoryURL,
                                                  std::string_view body);
  base::Result<std::shared_ptr<const helmChartLookup>> chartLookup(std::string_view repository,
                                                                   std::string_view repositoryURL,
                                                                   std::string_view body, std::string_view digest);
  bool chartOnCooldown(std::string_view chart, base::Time created);

  const std::string& proxyURL() const { return proxyURL_; }

 private:
  struct repositoryRef {
    std::string name;
    std::string url;
  };
  std::optional<repositoryRef> repositoryForRequest(const net::Request& r) const;
  metadataResult fetchIndex(const base::Context& ctx, std::string_view repository, std::string_view repositoryURL);
  base::Result<std::string> findChartDownload(std::string_view repository, std::string_view repositoryURL,
                                              std::string_view digest, std::string_view filename,
                                              const metadataResult& index);
  // The index bytes a result holds, decoded when stored compressed.
  base::Result<std::string_view> indexBody(const metadataResult& index, std::string& decoded);
  void serveIndexError(net::ResponseWriter& w, const base::Error& err);
  void serveChart(net::ResponseWriter& w, net::Request& r, std::string_view repository, std::string_view digest,
                  CacheResult result, std::string_view filename);
  base::Error unknownRepositoryError(std::string_view repository) const;

  std::shared_ptr<Proxy> proxy_;
  std::string proxyURL_;
  std::map<std::string, std::string> repositories_;
  std::vector<helmOCIRegistry> ociRegistries_;
  std::mutex lookupMu_;
  std::unordered_map<std::string, std::shared_ptr<const helmChartLookup>> lookups_;
};

std::shared_ptr<HelmHandler> NewHelmHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL,
                                            const std::map<std::string, std::string>& repositories);
// The /helm mount's handler: OCI references on the default registry or a
// named one of the container handler are pointed through /v2.
std::shared_ptr<HelmHandler> NewHelmHandlerWithOCIRegistries(
    std::shared_ptr<Proxy> proxy, std::string_view baseURL, const std::map<std::string, std::string>& repositories,
    std::string_view defaultRegistry, const std::map<std::string, std::string>& namedRegistries);

// "pkg:oci/<name>@<version>?repository_url=<reference>" for an OCI chart.
std::string ociChartPURL(std::string_view reference, std::string_view version);

}  // namespace tarnwick::handler
