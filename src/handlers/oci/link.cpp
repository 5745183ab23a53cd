// The next-page Link of tag and referrers lists names the upstream
// registry; the client must keep paging through this proxy instead.
#include "base/url.h"
#include "handlers/oci/handler.h"
#include "net/link.h"

namespace tarnwick::handler {

// Rewrites only the link targets and copies every other character of the header as it is. An empty
// header gives an empty string, and if either base URL fails to parse, the header is returned
// unchanged.
std::string rewriteTagsLink(std::string_view link, std::string_view registryURL, std::string_view proxyURL,
                            std::string_view requestPath, std::string_view ns) {
  if (link.empty()) return {};
  auto upstream = base::ParseURL(registryURL);
  auto self = base::ParseURL(proxyURL);
  if (!upstream || !self) return std::string(link);
  std::string out;
  size_t pos = 0;
  for (const net::Link& l : net::ParseLinks(link)) {
    // Copies the text between targets, such as angle brackets and rel parameters, by slicing from
    // the end of the previous target.
    out.append(link.substr(pos, l.TargetStart - pos));
    pos = l.TargetStart + l.Target.size();
    auto u = base::ParseURL(l.Target);
    bool keep = !u;
    if (u && !u->Scheme.empty()) {
      keep = !(u->Scheme == upstream->Scheme && u->Host == upstream->Host);
    } else if (u) {
      // A target without a scheme is rewritten only when it has no host and its path is empty or
      // under /v2/, so a bare query such as ?last=x also points back at this proxy.
      keep = !u->Host.empty() || (!u->Path.empty() && !u->Path.starts_with("/v2/"));
    }
    if (keep) {
      out.append(l.Target);
      continue;
    }
    u->Scheme = self->Scheme;
    u->Host = self->Host;
    u->User = self->User;
    std::string base = self->Path;
    if (base.ends_with('/')) base.pop_back();
    // Example: a proxy path of /p/ and a requestPath of library/tags/list give
    // /p/v2/library/tags/list.
    u->Path = base + "/v2" + (requestPath.starts_with('/') ? "" : "/") + std::string(requestPath);
    u->RawPath.clear();
    if (!ns.empty()) {
      base::Values q = u->Query();
      q.Set("ns", ns);
      // The upstream's own query parameters stay, so paging continues where upstream left off.
      u->RawQuery = q.Encode();
    }
    out += u->String();
  }
  out.append(link.substr(pos));
  return out;
}

}  // namespace tarnwick::handler
