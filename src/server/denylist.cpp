/*
 * Builds the denylist policy from the configured package entries and sets it on the proxy, or null
 * when the policy is empty.
 */
#include "server/denylist.h"

#include "config/config.h"
#include "config/denylist.h"
#include "core/proxy.h"

namespace tarnwick::server {

base::Status ConfigureDenylist(const config::Config& cfg, handler::Proxy& proxy) {
  auto policy = denylist::Policy::New(cfg.Denylist.Packages);
  if (!policy) return base::Fail(policy.error(), "configuring denylist");
  proxy.Denylist = policy->Empty() ? nullptr : std::make_shared<const denylist::Policy>(std::move(*policy));
  return {};
}

}  // namespace tarnwick::server
