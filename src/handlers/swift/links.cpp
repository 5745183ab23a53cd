// Link headers: the registry's links rewritten to come back through the
// proxy, and the queries of the pages and manifests they name.
#include "base/text.h"
#include "base/url.h"
#include "handlers/swift/handler.h"

namespace tarnwick::handler {

std::string rewriteSwiftLinkHeader(std::string_view value, std::string_view baseURL, std::string_view upstreamURL,
                                   std::string_view proxyURL) {
  std::string out;
  out.reserve(value.size() + 32);
  size_t pos = 0;
  while (pos < value.size()) {
    const size_t open = value.find('<', pos);
    if (open == std::string_view::npos) break;
    const size_t close = value.find('>', open + 1);
    if (close == std::string_view::npos) break;
    out.append(value.substr(pos, open + 1 - pos));
    out.append(rewriteSwiftRegistryURL(value.substr(open + 1, close - open - 1), baseURL, upstreamURL, proxyURL));
    out.push_back('>');
    pos = close + 1;
  }
  out.append(value.substr(pos));
  return out;
}

std::string rewriteSwiftRegistryURL(std::string_view target, std::string_view baseURL, std::string_view upstreamURL,
                                    std::string_view proxyURL) {
  auto upstream = base::ParseURL(upstreamURL);
  auto base = base::ParseURL(baseURL);
  auto ref = base::ParseURL(target);
  if (!upstream || !base || !ref) return std::string(target);
  base::URL resolved = base->ResolveReference(*ref);
  if (!base::EqualFoldASCII(resolved.Scheme, upstream->Scheme) || !base::EqualFoldASCII(resolved.Host, upstream->Host)) {
    return std::string(target);
  }
  std::string p = upstream->EscapedPath();
  if (p.ends_with('/')) p.pop_back();
  const std::string q = resolved.EscapedPath();
  if (!(q == p || (q.starts_with(p) && q.size() > p.size() && q[p.size()] == '/'))) return std::string(target);
  std::string out = std::string(proxyURL) + "/swift" + q.substr(p.size());
  if (!resolved.RawQuery.empty()) out += "?" + resolved.RawQuery;
  if (!resolved.Fragment.empty()) out += "#" + resolved.EscapedFragment();
  return out;
}

bool swiftLinkHasRel(std::string_view params, std::string_view rel) {
  while (true) {
    const size_t semi = params.find(';');
    std::string_view param = base::TrimSpace(params.substr(0, semi));
    const size_t eq = param.find('=');
    if (eq != std::string_view::npos && base::EqualFoldASCII(base::TrimSpace(param.substr(0, eq)), "rel")) {
      std::string_view value = base::TrimSpace(param.substr(eq + 1));
      while (value.starts_with('"')) value.remove_prefix(1);
      while (value.ends_with('"')) value.remove_suffix(1);
      for (std::string_view word : base::Fields(value)) {
        if (base::EqualFoldASCII(word, rel)) return true;
      }
    }
    if (semi == std::string_view::npos) return false;
    params.remove_prefix(semi + 1);
  }
}

std::vector<std::string> swiftLinkQueries(std::string_view link, std::string_view rel, std::string_view baseURL) {
  std::vector<std::string> out;
  auto base = base::ParseURL(baseURL);
  if (!base) return out;
  const std::string basePath = base->EscapedPath();
  while (!link.empty()) {
    const size_t comma = link.find(',');
    std::string_view element = base::TrimSpace(link.substr(0, comma));
    link = comma == std::string_view::npos ? std::string_view() : link.substr(comma + 1);
    const size_t semi = element.find(';');
    if (semi == std::string_view::npos) continue;
    std::string_view target = element.substr(0, semi);
    if (!target.starts_with('<') || !target.ends_with('>') || target.size() < 2) continue;
    if (!swiftLinkHasRel(element.substr(semi + 1), rel)) continue;
    auto ref = base::ParseURL(base::TrimSpace(target.substr(1, target.size() - 2)));
    if (!ref) continue;
    base::URL resolved = base->ResolveReference(*ref);
    if (resolved.Host != base->Host || resolved.EscapedPath() != basePath || resolved.RawQuery.empty()) continue;
    out.push_back(resolved.RawQuery);
  }
  return out;
}

}  // namespace tarnwick::handler
