#pragma once
// NuGet registration documents as generic JSON trees: an index lists pages,
// a page lists leaves, a leaf carries its catalog entry (inlined, or a link
// beside a top-level "published"). These functions need no upstream: they
// judge, prune and re-point a tree the handler has already read, so a
// benchmark or a test can run them on any document.
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "base/url.h"

namespace tarnwick::handler::nuget {

// Versions compare without build metadata and without case: "1.0.0+build.5"
// and "1.0.0" are one version.
std::string nugetVersionKey(std::string_view version);

// The node's "catalogEntry" when it is an object, otherwise the node itself.
const boost::json::object& nugetCatalogEntry(const boost::json::object& node);

// Whether a leaf (a node without an "items" list) may be shown.
using leafPredicate = std::function<bool(const boost::json::object& leaf)>;

// Prunes the node in place: leaves refused by allowed go, nodes left
// without items go, "count" follows what is kept and "lower"/"upper" (where
// the node has "lower") become the first and last kept versions. Whether
// anything is left.
bool filterNuGetRegistration(boost::json::object& node, const leafPredicate& allowed);

// The version keys of every leaf below node (itself included) that allowed
// refuses.
void collectNuGetBlockedVersions(const boost::json::object& node, const leafPredicate& allowed,
                                 std::set<std::string>& blocked);

// Points registration and flat-container links at the proxy.
class linkRewriter {
 public:
  // upstreamURL and proxyURL without their trailing "/".
  linkRewriter(std::string_view upstreamURL, std::string proxyURL);

  // The proxy's URL for a link below one of the registration bases or the
  // flat container (on the upstream or any host); any other link unchanged.
  std::string nugetProxyLink(std::string_view link) const;
  // Every text under "@id", "parent", "registration" and "packageContent",
  // anywhere in the tree.
  void rewriteNuGetRegistrationLinks(boost::json::value& v) const;

 private:
  std::string slowProxyLink(std::string_view link) const;

  bool upstreamParsed_ = false;
  base::URL upstream_;
  std::string proxyURL_;
  // A registration holds thousands of links, nearly all on the upstream
  // and of plain characters. Those are re-pointed by swapping this prefix
  // for that one, which is what parsing and printing them would give;
  // fastFrom_ is empty when the upstream's URL cannot be matched that way.
  std::string fastFrom_, fastTo_;
};

// The path prefixes a proxied registration or package link may have.
inline constexpr std::string_view kNuGetLinkPrefixes[] = {
    "/v3-flatcontainer/",
    "/v3/registration5-semver1/",
    "/v3/registration5-gz-semver1/",
    "/v3/registration5-gz-semver2/",
};

}  // namespace tarnwick::handler::nuget
