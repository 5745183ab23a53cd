#pragma once
// The Hex package repository under /hex: the registry resources ("names",
// "versions" and one signed document per package under "packages/"), the
// repository's public key, and the package tarballs (cached, verified
// against the checksum the package document declares).
//
// While a release cooldown applies to a package its document is rebuilt
// without the releases still cooling, whose publish times come from the
// Hex HTTP API. A rebuilt document cannot carry the repository's
// signature, so clients must not verify signatures of this repository
// while a cooldown is configured; a document with nothing withheld is
// served as the repository signed it.
//
// One handler serves every request at once and keeps no per-request state.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "core/metadata/cooldown_hooks.h"
#include "core/metadata/metadata.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace tarnwick::handler {

class Proxy;

// The public repository and HTTP API, asked when none is configured.
inline constexpr std::string_view kDefaultHexRepository = "https://repo.hex.pm";
inline constexpr std::string_view kDefaultHexAPI = "https://hex.pm";

class HexHandler {
 public:
  // baseURL loses one trailing "/", the upstreams all of theirs; empty
  // upstreams select the public services.
  HexHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL, std::string_view upstreamURL,
             std::string_view apiURL);

  net::Handler Routes();

  const std::string& upstreamURL() const { return upstreamURL_; }
  const std::string& apiURL() const { return apiURL_; }
  const std::string& proxyURL() const { return proxyURL_; }

  void handleDownload(net::ResponseWriter& w, net::Request& r);
  void handlePackages(net::ResponseWriter& w, net::Request& r);
  void proxyCached(net::ResponseWriter& w, net::Request& r);
  void proxyUpstream(net::ResponseWriter& w, net::Request& r);

  // The timed request of a package's document and its publish times.
  timedMetadata timedPackage(std::string_view name) const;

 private:
  void serveHexPackage(net::ResponseWriter& w, const net::Request& r, const rewrittenMetadata& m);

  std::shared_ptr<Proxy> proxy_;
  std::string upstreamURL_;
  std::string apiURL_;
  std::string proxyURL_;
};

std::shared_ptr<HexHandler> NewHexHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL);
std::shared_ptr<HexHandler> NewHexHandlerWithUpstreams(std::shared_ptr<Proxy> proxy, std::string_view baseURL,
                                                       std::string_view upstreamURL, std::string_view apiURL);

// (name, version) of a tarball file name: one ".tar" removed, the rest cut
// at its first "-"; both empty when either part would be.
std::pair<std::string, std::string> parseTarballFilename(std::string_view filename);

// The release publish times of an HTTP API package document; a time that
// does not parse is the zero time (never withheld).
base::Result<publishTimes> parseHexReleases(std::string_view body);

}  // namespace tarnwick::handler
