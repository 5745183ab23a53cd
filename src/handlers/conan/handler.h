#pragma once
// A Conan remote (the revisions protocol) under /conan: the ping answered
// here, the recipe and package archives cached as artifacts, and every
// other GET (conanfiles, manifests, revision lists, search results) passed
// through the metadata cache unchanged, keyed with its query.
//
// An archive's cached file name carries the user and channel, the recipe
// revision and, for a package, its reference and revision, so the same
// archive name of different revisions or configurations of one version
// never share an entry.
//
// One handler serves every request at once and keeps no state of its own.
#include <memory>
#include <string>
#include <string_view>

#include "net/request.h"
#include "net/response_writer.h"

namespace tarnwick::handler {

class Proxy;

// The public remote, asked when none is configured.
inline constexpr std::string_view kDefaultConanUpstream = "https://center2.conan.io";

class ConanHandler {
 public:
  // baseURL loses one trailing "/", the upstream all of its; an empty
  // upstream selects the public remote.
  ConanHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL, std::string_view upstreamURL);

  net::Handler Routes();

  const std::string& proxyURL() const { return proxyURL_; }
  const std::string& upstreamURL() const { return upstreamURL_; }

  void handlePing(net::ResponseWriter& w, net::Request& r);
  void handleRecipeFile(net::ResponseWriter& w, net::Request& r);
  void handlePackageFile(net::ResponseWriter& w, net::Request& r);
  void proxyCached(net::ResponseWriter& w, net::Request& r);

 private:
  void serveArchive(net::ResponseWriter& w, net::Request& r, std::string_view filename);

  std::shared_ptr<Proxy> proxy_;
  std::string proxyURL_;  // kept for symmetry with the other handlers: nothing here is rewritten
  std::string upstreamURL_;
};

std::shared_ptr<ConanHandler> NewConanHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL);
std::shared_ptr<ConanHandler> NewConanHandlerWithUpstream(std::shared_ptr<Proxy> proxy, std::string_view baseURL,
                                                          std::string_view upstreamURL);

// Whether the file is one of the nine recipe and package archives (exact
// names, case-sensitive).
bool shouldCacheFile(std::string_view filename);
// "demo@stable_" + name, or name alone for a recipe without user and
// channel (both "_").
std::string conanStorageFilename(std::string_view user, std::string_view channel, std::string_view name);

}  // namespace tarnwick::handler
