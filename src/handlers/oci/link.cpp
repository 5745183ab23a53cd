// The next-page Link of tag and referrers lists names the upstream
// registry; the client must keep paging through this proxy instead.
#include <re2/re2.h>

#include "base/url.h"
#include "handlers/oci/handler.h"

namespace tarnwick::handler {

std::string rewriteTagsLink(std::string_view link, std::string_view registryURL, std::string_view proxyURL,
                            std::string_view requestPath, std::string_view ns) {
  if (link.empty()) return {};
  auto upstream = base::ParseURL(registryURL);
  auto self = base::ParseURL(proxyURL);
  if (!upstream || !self) return std::string(link);
  static const RE2 bracketed("<([^>]*)>");
  std::string out;
  re2::StringPiece input(link.data(), link.size());
  re2::StringPiece match[2];
  size_t pos = 0;
  while (pos <= link.size() &&
         bracketed.Match(input, pos, link.size(), RE2::UNANCHORED, match, 2)) {
    const size_t start = match[0].data() - link.data();
    out.append(link.substr(pos, start - pos));
    pos = start + match[0].size();
    const std::string_view inner(match[1].data(), match[1].size());
    auto u = base::ParseURL(inner);
    bool keep = !u;
    if (u && !u->Scheme.empty()) {
      keep = !(u->Scheme == upstream->Scheme && u->Host == upstream->Host);
    } else if (u) {
      keep = !u->Host.empty() || (!u->Path.empty() && !u->Path.starts_with("/v2/"));
    }
    if (keep) {
      out.append(match[0].data(), match[0].size());
      continue;
    }
    u->Scheme = self->Scheme;
    u->Host = self->Host;
    u->User = self->User;
    std::string base = self->Path;
    if (base.ends_with('/')) base.pop_back();
    u->Path = base + "/v2" + (requestPath.starts_with('/') ? "" : "/") + std::string(requestPath);
    u->RawPath.clear();
    if (!ns.empty()) {
      base::Values q = u->Query();
      q.Set("ns", ns);
      u->RawQuery = q.Encode();
    }
    out += '<';
    out += u->String();
    out += '>';
  }
  out.append(link.substr(std::min(pos, link.size())));
  return out;
}

}  // namespace tarnwick::handler
