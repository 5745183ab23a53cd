/*
 * Relays one file straight from the upstream without storing it, after the same denylist checks a
 * fetch makes; it refuses instead when a blocking scanner covers the ecosystem, and logs a warning
 * for every relay it makes.
 */
#include "core/artifacts/unverified_relay.h"

#include "core/policy/denylist.h"
#include "core/proxy.h"
#include "core/artifacts/cache_key.h"
#include "core/fetch/fetcher.h"

namespace tarnwick::handler {

base::Result<CacheResult> relayUnverifiedArtifact(Proxy& proxy, const base::Context& ctx,
                                                  std::string_view ecosystem, std::string_view name,
                                                  std::string_view version, std::string_view filename,
                                                  std::string_view upstreamURL) {
  auto ids = packagePURLStrings(ecosystem, name, version);
  if (!ids) return base::Fail(ids.error());
  if (versionDenied(proxy.Denylist.get(), ecosystem, name, version) || proxy.denied(ids->Version)) {
    return base::Failf("{}: {}", ErrVersionDenied, ids->Version);
  }
  // Such a scanner must judge the bytes before they go out, which a relay that never stores them
  // cannot allow, so the request fails here.
  if (proxy.scanBlocksStreaming(ecosystem)) {
    return base::Failf("no digest to verify {} against, and it cannot be scanned unstored", filename);
  }
  proxy.log().Warn("no digest for artifact, relaying it unstored",
                   {{"ecosystem", ecosystem}, {"purl", ids->Version}, {"filename", filename}, {"url", upstreamURL}});
  const std::string url(upstreamURL);
  // The fetch lambda holds proxy and url by reference, so it must not run after this call has
  // returned.
  return proxy.streamFromUpstream(ctx, ecosystem, name, version, filename, ids->Version, url, "", "",
                                  [&proxy, &url](const base::Context& c) { return proxy.fetchUpstream(c, url, nullptr); });
}

}  // namespace tarnwick::handler
