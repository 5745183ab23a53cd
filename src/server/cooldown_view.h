#pragma once
// What the UI shows about the release cooldown: a summary of the
// configuration for the dashboard, and for one package the cooldown that
// applies and which rule it came from. Built once at start from the
// configuration and the live policy; read-only afterwards.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "config/config.h"
#include "config/cooldown.h"

namespace tarnwick::server {

struct CooldownOverride {
  std::string Ecosystem;  // as written
  std::string Duration;
  bool Unsupported = false;  // the ecosystem's handlers apply no cooldown
};

struct CooldownSummary {
  bool Enabled = false;
  std::string Default;
  std::vector<CooldownOverride> Ecosystems;  // by ecosystem key
  int PackageOverrides = 0;
  int PackagePatterns = 0;
};

struct PackageCooldown {
  std::string Duration;
  std::string Rule;  // "package override", "package pattern", "ecosystem override" or "default"
};

class cooldownView {
 public:
  bool enabled() const;
  CooldownSummary summary() const;
  std::optional<PackageCooldown> forPackage(std::string_view ecosystem, std::string_view name) const;

 private:
  friend base::Result<std::shared_ptr<const cooldownView>> newCooldownView(
      const config::CooldownConfig& cfg, std::shared_ptr<const cooldown::Policy> policy);
  config::CooldownConfig cfg_;
  std::shared_ptr<const cooldown::Policy> policy_;
  std::map<std::string, std::string> packages_;
  // Every pattern with a placeholder duration: answers only whether some
  // pattern matches a package.
  std::optional<cooldown::Policy> patterns_;
};

base::Result<std::shared_ptr<const cooldownView>> newCooldownView(const config::CooldownConfig& cfg,
                                                                  std::shared_ptr<const cooldown::Policy> policy);

// Display texts: "off", whole days "3d", hours "12h", minutes "30m", else
// the general duration text. A configured text that does not parse is shown
// as written.
std::string formatCooldown(base::Duration d);
std::string formatConfigDuration(std::string_view text);

}  // namespace tarnwick::server
