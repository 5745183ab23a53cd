#pragma once
// Objects a client wants that the mirror lacks (commits no branch or tag
// reaches) are fetched by id into hidden refs under refs/proxy/wanted/,
// pruned when old or once a branch or tag reaches them. Failures are
// remembered briefly so a client asking again does not fetch again.
#include <string>
#include <vector>

#include "base/io.h"
#include "gitcache/cache.h"

namespace tarnwick::gitcache {

// Hidden from clients' advertisements; mirror fetches never touch it.
inline constexpr std::string_view kWantedPrefix = "refs/proxy/wanted/";

struct readWantsResult {
  std::vector<std::string> wants;  // valid ids, request order
  base::ReadCloserPtr replay;      // exactly the body's bytes
};
// Reads the wants of an upload-pack request from its first 1 MiB; owns body.
readWantsResult readWants(base::ReadCloserPtr body);

bool validObjectID(std::string_view id);
std::string wantedRef(std::string_view id, base::Time t);

base::Status fetchMissingWants(Cache& c, const base::Context& ctx, const std::shared_ptr<repo>& r,
                               const std::string& url, const std::vector<std::string>& wants);
base::Status fetchWants(Cache& c, const base::Context& ctx, const std::shared_ptr<repo>& r, const std::string& url,
                        const std::vector<std::string>& ids);
base::Result<std::vector<std::string>> missingObjects(Cache& c, const base::Context& ctx, const std::string& dir,
                                                      const std::vector<std::string>& ids);
base::Status pruneWanted(Cache& c, const base::Context& ctx, const std::string& dir,
                         const std::vector<std::string>& wanted, bool checkReachability);
std::vector<std::string> withoutFailedWants(Cache& c, const std::string& key, std::vector<std::string> ids);
void recordFailedWants(Cache& c, const std::string& key, const std::vector<std::string>& ids,
                       const base::Error& failure);

}  // namespace tarnwick::gitcache
