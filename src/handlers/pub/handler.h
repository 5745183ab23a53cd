#pragma once
// The Dart pub repository under /pub: package documents of the package API
// with every archive URL pointed here, and the version archives, cached and
// verified against the SHA-256 the package document declares.
//
// While a release cooldown is on, versions published too recently are left
// out of the package document and its "latest" moves to an allowed version.
// The document is rewritten on every request from the cached upstream copy.
//
// One handler serves every request at once and keeps no per-request state.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace tarnwick::handler {

class Proxy;
class withheldVersions;

// The public repository, asked when none is configured.
inline constexpr std::string_view kDefaultPubUpstream = "https://pub.dev";

class PubHandler {
 public:
  // baseURL loses one trailing "/", the upstream all of its; an empty
  // upstream selects the public repository.
  PubHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL, std::string_view upstreamURL);

  net::Handler Routes();

  const std::string& upstreamURL() const { return upstreamURL_; }
  const std::string& proxyURL() const { return proxyURL_; }

  void handlePackageMetadata(net::ResponseWriter& w, net::Request& r);
  void handleDownload(net::ResponseWriter& w, net::Request& r);

  // The package document with archive URLs pointed here and, under a
  // cooldown, the cooling versions left out; compact, members sorted at
  // every level, other values as upstream wrote them.
  base::Result<std::string> rewriteMetadata(std::string_view name, std::string_view body);

 private:
  bool shouldFilterVersion(std::string_view packagePURL, std::string_view name, std::string_view version,
                           std::string_view published, withheldVersions& cooled);
  // Drops a cached archive that was fetched from a URL without the archive
  // suffix, so the next fetch stores the real one.
  void discardVersionPage(std::string_view name, std::string_view version, std::string_view filename);
  std::string archiveURL(std::string_view name, std::string_view version) const;

  std::shared_ptr<Proxy> proxy_;
  std::string upstreamURL_;
  std::string proxyURL_;
};

std::shared_ptr<PubHandler> NewPubHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL);
std::shared_ptr<PubHandler> NewPubHandlerWithUpstream(std::shared_ptr<Proxy> proxy, std::string_view baseURL,
                                                      std::string_view upstreamURL);

// The "archive_sha256" a package document declares for version, as
// "sha256:<hex>"; empty when it declares none.
std::string pubArchiveDigest(std::string_view document, std::string_view version);

}  // namespace tarnwick::handler
