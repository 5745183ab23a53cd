#pragma once
// Files that no digest vouches for. A registry that publishes digests, but
// whose digest for one file cannot be read right now (its document is
// missing, broken or slow), still gets the file to the client: straight from
// the upstream, never stored. Stored, it would be served for good as if it
// had been checked.
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "core/artifacts/artifacts.h"

namespace tarnwick::handler {

class Proxy;

// The upstream's bytes for one file, unstored. The denylist applies as on
// any fetch; with a scanner that may refuse the ecosystem's files nothing
// unscanned is handed out, so the request fails instead.
base::Result<CacheResult> relayUnverifiedArtifact(Proxy& proxy, const base::Context& ctx,
                                                  std::string_view ecosystem, std::string_view name,
                                                  std::string_view version, std::string_view filename,
                                                  std::string_view upstreamURL);

}  // namespace tarnwick::handler
