// Link headers: the registry's links rewritten to come back through the
// proxy, and the queries of the pages and manifests they name.
#include <algorithm>

#include "base/text.h"
#include "base/url.h"
#include "handlers/swift/handler.h"
#include "net/link.h"

namespace tarnwick::handler {

std::string rewriteSwiftLinkHeader(std::string_view value, std::string_view baseURL, std::string_view upstreamURL,
                                   std::string_view proxyURL) {
  std::string out;
  out.reserve(value.size() + 32);
  size_t pos = 0;
  for (const net::Link& l : net::ParseLinks(value)) {
    out.append(value.substr(pos, l.TargetStart - pos));
    out.append(rewriteSwiftRegistryURL(l.Target, baseURL, upstreamURL, proxyURL));
    pos = l.TargetStart + l.Target.size();
  }
  out.append(value.substr(pos));
  return out;
}

std::string rewriteSwiftRegistryURL(std::string_view target, std::string_view baseURL, std::string_view upstreamURL,
                                    std::string_view proxyURL) {
  auto upstream = base::ParseURL(upstreamURL);
  auto base = base::ParseURL(baseURL);
  auto ref = base::ParseURL(target);
  // If any of the three URLs fails to parse, the target is returned untouched.
  if (!upstream || !base || !ref) return std::string(target);
  base::URL resolved = base->ResolveReference(*ref);
  if (!base::EqualFoldASCII(resolved.Scheme, upstream->Scheme) || !base::EqualFoldASCII(resolved.Host, upstream->Host)) {
    return std::string(target);
  }
  std::string p = upstream->EscapedPath();
  if (p.ends_with('/')) p.pop_back();
  const std::string q = resolved.EscapedPath();
  // The resolved path must equal the upstream path or continue it after a "/". With the trailing
  // "/" already removed, upstream "/api" matches "/api/a/b" but not "/apiv2/a".
  if (!(q == p || (q.starts_with(p) && q.size() > p.size() && q[p.size()] == '/'))) return std::string(target);
  std::string out = std::string(proxyURL) + "/swift" + q.substr(p.size());
  if (!resolved.RawQuery.empty()) out += "?" + resolved.RawQuery;
  if (!resolved.Fragment.empty()) out += "#" + resolved.EscapedFragment();
  return out;
}

std::vector<std::string> swiftLinkQueries(std::string_view link, std::string_view rel, std::string_view baseURL) {
  std::vector<std::string> out;
  auto base = base::ParseURL(baseURL);
  if (!base) return out;
  const std::string basePath = base->EscapedPath();
  for (const net::Link& l : net::ParseLinks(link)) {
    const std::vector<std::string> rels = net::LinkRelations(l.Params);
    // Relation names compare without case, and a link carrying several relations matches when any
    // one of them is rel.
    if (std::none_of(rels.begin(), rels.end(), [&](const std::string& r) { return base::EqualFoldASCII(r, rel); })) continue;
    auto ref = base::ParseURL(base::TrimSpace(l.Target));
    if (!ref) continue;
    base::URL resolved = base->ResolveReference(*ref);
    // Only links that resolve to the base URL's own path with a non-empty query count. Here the
    // host compares exactly and the scheme is not checked, unlike rewriteSwiftRegistryURL.
    if (resolved.Host != base->Host || resolved.EscapedPath() != basePath || resolved.RawQuery.empty()) continue;
    out.push_back(resolved.RawQuery);
  }
  return out;
}

}  // namespace tarnwick::handler
