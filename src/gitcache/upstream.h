#pragma once
// Asking an upstream Git server for its branches, tags and HEAD over smart
// HTTP, protocol v2 (ls-refs) or the older advertisement, so that an
// unchanged mirror costs one small exchange and no git process.
#include <map>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "gitcache/pktline.h"
#include "net/client.h"

namespace tarnwick::gitcache {

inline const base::Error errNotFoundUpstream = base::Error::New("repository not found upstream");
inline const base::Error errUpstreamRefused = base::Error::New("upstream refused the request");

struct upstreamRefs {
  std::map<std::string, std::string> refs;  // "refs/heads/..." or "refs/tags/..." -> object id
  std::string head;                         // HEAD's target, or empty
};

base::Result<upstreamRefs> listUpstreamRefs(const net::Client& client, const base::Context& ctx,
                                            const std::string& repoURL);
base::Result<upstreamRefs> lsRefs(const net::Client& client, const base::Context& ctx, const std::string& repoURL);
// The readers of the two answers, on a reader the caller limits and buffers.
// readAdvertisement reads an info/refs answer: the service line and its
// flush when present, a "version 1" line, then the refs; a server that
// announces protocol v2 is only marked, its capabilities left unread.
struct advertisement {
  bool v2 = false;
  upstreamRefs refs;  // empty for v2
};
base::Result<advertisement> readAdvertisement(pktReader& r);
base::Result<upstreamRefs> parseV0Advertisement(pktReader& r, pktLine first);
base::Result<upstreamRefs> readLsRefs(pktReader& r);
// True unless local holds exactly the refs of upstream with the same ids.
bool refsDiffer(const std::map<std::string, std::string>& local, const std::map<std::string, std::string>& upstream);
std::string symrefTarget(std::string_view caps, std::string_view name);
base::Result<net::Response> upstreamRequest(const net::Client& client, const base::Context& ctx,
                                            std::string_view method, const std::string& url, std::string body);
base::Error upstreamStatusError(int status);

// The ls-refs request the cache sends.
std::string lsRefsRequestBody();

}  // namespace tarnwick::gitcache
