#pragma once
// The read-only cookbook-site API under /chef, for Berkshelf and Policyfiles
// given the proxy as their Supermarket: the universe, cookbook and version
// documents (cached, rewritten so every location and download link points
// here) and the cookbook tarballs (cached).
//
// Cached documents and tarballs are keyed by a digest of the upstream URL,
// so a changed upstream never serves what the previous one sent. Versions
// may be written with "_" for "."; both spellings share one document and
// one tarball.
//
// One handler serves every request at once and keeps no state of its own.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace tarnwick::handler {

class Proxy;

inline const base::Error errUnexpectedChefDocument = base::Error::New("unexpected Chef Supermarket document");

class ChefHandler {
 public:
  // Both URLs lose one trailing "/".
  ChefHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL, std::string_view upstreamURL);

  net::Handler Routes();

  const std::string& proxyURL() const { return proxyURL_; }
  const std::string& upstreamURL() const { return upstreamURL_; }
  const std::string& upstreamKey() const { return upstreamKey_; }

  void handleUniverse(net::ResponseWriter& w, net::Request& r);
  void handleCookbook(net::ResponseWriter& w, net::Request& r);
  void handleVersion(net::ResponseWriter& w, net::Request& r);
  void handleDownload(net::ResponseWriter& w, net::Request& r);

  base::Result<std::string> rewriteUniverse(std::string_view doc) const;
  base::Result<std::string> rewriteCookbook(std::string_view name, std::string_view doc) const;
  base::Result<std::string> rewriteVersion(std::string_view name, std::string_view version,
                                           std::string_view doc) const;

  std::string versionURL(std::string_view name, std::string_view version) const;
  std::string upstreamVersionURL(std::string_view name, std::string_view version) const;

 private:
  using rewriteFn = std::function<base::Result<std::string>(std::string_view)>;
  void serveDocument(net::ResponseWriter& w, net::Request& r, const std::string& documentKey,
                     const std::string& upstreamURL, const rewriteFn& rewrite);
  // One raw JSON value: a URL ending in a version becomes this proxy's
  // link to that version of name; anything else is kept.
  std::string rewriteVersionURL(std::string_view name, std::string_view raw) const;
  std::string apiBase() const { return proxyURL_ + "/chef/api/v1"; }

  std::shared_ptr<Proxy> proxy_;
  std::string proxyURL_;
  std::string upstreamURL_;
  std::string upstreamKey_;
};

std::shared_ptr<ChefHandler> NewChefHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL,
                                            std::string_view upstreamURL);

// "1_2_3" and "1.2.3" both give "1.2.3"; none unless two or three
// dot-separated numbers.
std::optional<std::string> normalizeChefVersion(std::string_view version);

}  // namespace tarnwick::handler
