#pragma once
// An R package repository under /cran: the package indexes of the source
// and pre-built trees through the metadata cache, unchanged; source
// packages (current and archived) and pre-built packages cached as
// artifacts; any other file of those directories relayed uncached.
//
// A source file is one artifact whether it is asked for under src/contrib/
// or under src/contrib/Archive/<name>/, so a package that moved to the
// archive is still served from the copy cached before. A pre-built
// package's version carries its platform and R version, since the same
// release is built once per platform and R version.
//
// One handler serves every request at once and keeps no state of its own.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "net/request.h"
#include "net/response_writer.h"

namespace tarnwick::handler {

class Proxy;

// The public mirror, asked when none is configured.
inline constexpr std::string_view kDefaultCRANUpstream = "https://cloud.r-project.org";

class CRANHandler {
 public:
  // baseURL loses one trailing "/", the upstream all of its; an empty
  // upstream selects the public mirror.
  CRANHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL, std::string_view upstreamURL);

  net::Handler Routes();

  const std::string& proxyURL() const { return proxyURL_; }
  const std::string& upstreamURL() const { return upstreamURL_; }

  void handleSourceDownload(net::ResponseWriter& w, net::Request& r);
  void handleBinaryDownload(net::ResponseWriter& w, net::Request& r);
  void proxyCached(net::ResponseWriter& w, net::Request& r);
  void proxyUpstream(net::ResponseWriter& w, net::Request& r);

  std::string metadataCacheKey(std::string_view path) const;

 private:
  std::string upstreamFor(std::string_view path) const;
  void serveArtifact(net::ResponseWriter& w, net::Request& r, const std::string& name, const std::string& version,
                     std::string_view filename);

  std::shared_ptr<Proxy> proxy_;
  std::string proxyURL_;  // kept for symmetry with the other handlers: nothing here is rewritten
  std::string upstreamURL_;
};

std::shared_ptr<CRANHandler> NewCRANHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL);
std::shared_ptr<CRANHandler> NewCRANHandlerWithUpstream(std::shared_ptr<Proxy> proxy, std::string_view baseURL,
                                                        std::string_view upstreamURL);

// "ggplot2_3.5.1.tar.gz" → ("ggplot2", "3.5.1"): one ".tar.gz" removed, the
// rest cut at its last "_"; both empty when there is no "_".
std::pair<std::string, std::string> parseSourceFilename(std::string_view filename);
// "foo_1.0-2.zip" or "foo_1.0-2.tgz" → ("foo", "1.0-2"), cut as above.
std::pair<std::string, std::string> parseBinaryFilename(std::string_view filename);
bool isBinaryPackage(std::string_view filename);

}  // namespace tarnwick::handler
