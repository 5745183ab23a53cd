/*
 * Turns package rules that name a Swift source repository into the registry identities that stored
 * packages use. A resolver built on the Swift handler asks the registry. ConfigureDenylist checks
 * the configured list, resolves it within a 60-second deadline and installs a new policy on the
 * proxy. For retention, swiftRetentionResolver maps each returned identity to a registry key, and
 * resolveRetentionSources moves rules it can resolve out of pending into the rule set, leaving
 * failures for a later call. retentionResolvers registers that path under the key "swift".
 */
#include "server/rule_sources.h"

#include <fmt/format.h>

#include "base/text.h"
#include "config/config.h"
#include "config/denylist.h"
#include "core/proxy.h"
#include "handlers/swift/handler.h"
#include "identity/purl/purl.h"

#include "server/server.h"

namespace tarnwick::server {
namespace {

constexpr base::Duration kDenylistResolveLimit = std::chrono::seconds(60);

}  // namespace

std::string swiftSourceRepository(const purl::PURL& p) {
  std::string url = handler::SwiftSourcePURL(p);
  std::string_view repo = url;
  base::CutPrefix(repo, "https://");
  return std::string(repo);
}

base::Result<std::vector<std::string>> resolveDenylistSources(const base::Context& ctx,
                                                              const sourcePURLResolver& swift,
                                                              const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const std::string& entry : entries) {
    auto p = purl::Parse(entry);
    // Entries that do not parse, or that name no source repository, pass unchanged;
    // ConfigureDenylist has already rejected invalid entries.
    if (!p || swiftSourceRepository(*p).empty()) {
      out.push_back(entry);
      continue;
    }
    // With no resolver, a source entry fails the whole list.
    auto resolved = swift ? swift(ctx, *p) : base::Result<std::vector<std::string>>(
                                                 base::Fail("no Swift registry to resolve it"));
    // The first failure aborts the whole list, and nothing resolved so far is returned.
    if (!resolved) return base::Fail(base::Errorf("resolving denylist package {}: {}", base::Quote(entry), resolved.error()));
    out.insert(out.end(), resolved->begin(), resolved->end());
  }
  return out;
}

base::Status ConfigureDenylist(const config::Config& cfg, handler::Proxy& proxy, const sourcePURLResolver& swift) {
  const std::vector<std::string>& entries = cfg.Denylist.Packages;
  if (entries.empty()) {
    // An empty list removes any policy set before.
    proxy.Denylist = nullptr;
    return base::Ok();
  }
  // Invalid entries are reported before any registry is asked.
  if (auto p = denylist::Policy::New(entries); !p) return base::Fail(p.error(), "configuring denylist");
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kDenylistResolveLimit);
  auto resolved = resolveDenylistSources(ctx, swift, entries);
  // Cancelled right after resolving, which releases the deadline.
  cancel();
  if (!resolved) return base::Fail(resolved.error(), "configuring denylist");
  auto policy = denylist::Policy::New(*resolved);
  if (!policy) return base::Fail(policy.error(), "configuring denylist");
  // The proxy gets a shared, immutable policy, and only once the resolved list has passed
  // validation.
  proxy.Denylist = std::make_shared<const denylist::Policy>(std::move(*policy));
  return base::Ok();
}

sourceResolver swiftRetentionResolver(sourcePURLResolver swift, const retention::Registry& registry) {
  // The registry is captured by reference, so it must outlive the returned resolver.
  return [swift = std::move(swift), &registry](const base::Context& ctx,
                                               const purl::PURL& rule) -> base::Result<std::vector<std::string>> {
    auto resolved = swift(ctx, rule);
    if (!resolved) return base::Fail(resolved.error());
    std::vector<std::string> keys;
    for (const std::string& text : *resolved) {
      auto p = purl::Parse(text);
      std::optional<std::string> key = p ? registry.Canonical(*p) : std::nullopt;
      // One identity that maps to no stored key fails the whole rule.
      if (!key) return base::Failf("{} resolved to {}, which names no stored package", rule.ToString(), text);
      keys.push_back(*key);
    }
    return keys;
  };
}

void resolveRetentionSources(const base::Context& ctx, const base::Logger& logger, const sourceResolvers& resolvers,
                             retention::Rules& rules) {
  // Copied first: a resolution erases from the table being walked.
  auto pending = *rules.Sources;
  for (const auto& [key, byRule] : pending) {
    auto resolver = resolvers.find(key);
    for (const auto& [rule, period] : byRule) {
      if (resolver == resolvers.end()) {
        // A rule without a resolver stays pending, and this error is logged on every call.
        logger.Error("retention: no way to resolve package rule, not sweeping " + key, {{"package", rule}});
        continue;
      }
      auto p = purl::Parse(rule);
      // A rule that does not parse is skipped without a log and stays pending.
      if (!p) continue;
      auto keys = resolver->second(ctx, *p);
      // A resolver error is turned into a status, so both kinds of failure share the warning
      // below.
      base::Status st = keys ? rules.Resolve(key, rule, *keys) : base::Status(base::Fail(keys.error()));
      if (!st) {
        logger.Warn("retention: could not resolve package rule, not sweeping " + key + " until it is",
                    {{"package", rule}, {"error", st.error()}});
        continue;
      }
      logger.Info("retention: resolved package rule", {{"package", rule}, {"stored", fmt::format("{}", fmt::join(*keys, ", "))}});
    }
  }
}

sourcePURLResolver swiftSourceResolver(const config::Config& cfg, const std::shared_ptr<handler::Proxy>& proxy) {
  auto swift = handler::NewSwiftHandler(proxy, cfg.BaseURL, cfg.Upstream.Swift);
  // The handler's shared pointer is captured by value, which keeps it alive for as long as the
  // resolver exists.
  return [swift](const base::Context& ctx, const purl::PURL& p) { return swift->ResolveSourcePURL(ctx, p); };
}

sourceResolvers Server::retentionResolvers() {
  // Retention rules naming a Swift source repository wait until the
  // registry has named the identities that publish it.
  return {{"swift", swiftRetentionResolver(swiftSourceResolver(cfg_, proxy_), retention::DefaultRegistry())}};
}

}  // namespace tarnwick::server
