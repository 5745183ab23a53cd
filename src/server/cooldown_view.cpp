/*
 * Builds and answers the read-only cooldown view. newCooldownView copies the configuration, keeps
 * the live policy and builds a second policy from the package patterns alone. summary turns the
 * configuration into display texts. forPackage reports the duration the live policy applies and
 * the rule it came from. All durations are shown through formatCooldown, which picks the largest
 * whole unit.
 */
#include "server/cooldown_view.h"

#include <fmt/format.h>

#include "base/time.h"
#include "core/policy/package_routes.h"
#include "identity/purl/ecosystem.h"

namespace tarnwick::server {

base::Result<std::shared_ptr<const cooldownView>> newCooldownView(const config::CooldownConfig& cfg,
                                                                  std::shared_ptr<const cooldown::Policy> policy) {
  // Every pattern gets the same nonzero placeholder, so this policy only tells whether a pattern
  // matched; real durations come from policy_.
  std::map<std::string, std::string> placeholders;
  for (const auto& [pattern, _] : cfg.PackagePatterns) placeholders[pattern] = "1h";
  auto patterns = cooldown::Policy::NewPolicy(nullptr, placeholders);
  // A pattern the policy rejects fails the whole view.
  if (!patterns) return base::Fail(patterns.error(), "configuring cooldown package patterns");
  auto v = std::make_shared<cooldownView>();
  v->cfg_ = cfg;
  v->policy_ = std::move(policy);
  v->packages_ = cfg.NormalizedPackages();
  v->patterns_ = std::move(*patterns);
  return std::shared_ptr<const cooldownView>(std::move(v));
}

bool cooldownView::enabled() const { return policy_ && policy_->Enabled(); }

CooldownSummary cooldownView::summary() const {
  CooldownSummary s;
  // A disabled view gives the default summary: Enabled false and empty texts.
  if (!enabled()) return s;
  s.Enabled = true;
  s.Default = formatConfigDuration(cfg_.Default);
  for (const auto& [eco, text] : cfg_.Ecosystems) {  // a std::map: already in byte order
    s.Ecosystems.push_back({eco, formatConfigDuration(text), !handler::CooldownSupported(eco)});
  }
  s.PackageOverrides = static_cast<int>(cfg_.Packages.size());
  s.PackagePatterns = static_cast<int>(cfg_.PackagePatterns.size());
  return s;
}

std::optional<PackageCooldown> cooldownView::forPackage(std::string_view ecosystem, std::string_view name) const {
  // Ecosystems whose handlers apply no cooldown get no answer, even with an ecosystem override
  // configured.
  if (!enabled() || !handler::CooldownSupported(ecosystem)) return std::nullopt;
  // The key carries no version, so it names the package as a whole.
  std::string key = purl::MakePURLString(ecosystem, name, "");
  // The same precedence the policy applies, so the rule names where the
  // duration came from.
  std::string rule = "default";
  // Checked from most to least specific; the first match names the rule. Example: a listed package
  // that also matches a pattern reports "package override".
  if (packages_.contains(key)) {
    rule = "package override";
  } else if (patterns_ && patterns_->For(ecosystem, key) != base::Duration::zero()) {
    rule = "package pattern";
  } else if (cfg_.Ecosystems.contains(std::string(ecosystem))) {
    rule = "ecosystem override";
  }
  return PackageCooldown{formatCooldown(policy_->For(ecosystem, key)), rule};
}

std::string formatCooldown(base::Duration d) {
  using namespace std::chrono;
  // Example: 72h gives "3d", 36h "36h", 90 minutes "90m", and 90 seconds falls through to
  // base::FormatDuration.
  if (d <= base::Duration::zero()) return "off";
  if (d % hours(24) == base::Duration::zero()) return fmt::format("{}d", d / hours(24));
  if (d % hours(1) == base::Duration::zero()) return fmt::format("{}h", d / hours(1));
  if (d % minutes(1) == base::Duration::zero()) return fmt::format("{}m", d / minutes(1));
  return base::FormatDuration(d);
}

std::string formatConfigDuration(std::string_view text) {
  auto d = cooldown::ParseDuration(text);
  if (!d) return std::string(text);
  return formatCooldown(*d);
}

}  // namespace tarnwick::server
