// Building the retention rules from storage.retention, checked against the
// ecosystems the protocol handlers registered.
#include <fmt/format.h>

#include "base/text.h"
#include "base/time.h"
#include "config/config.h"
#include "config/parse.h"
#include "config/retention.h"
#include "identity/purl/ecosystem.h"
#include "identity/purl/purl.h"

namespace tarnwick::config {

using namespace std::chrono_literals;

namespace {

// A package key, or the retention key of a rule that stays pending until the
// stored packages can be searched.
struct PackageRuleKey {
  std::string key;
  // True when key is a retention key whose rule must wait in Rules::Sources; false when key is
  // already the stored package key.
  bool pending = false;
};

// Tries the registry in a fixed order: a canonical stored form first, then a rule that can only be
// matched later. When neither answers, the rest only chooses the error message.
base::Result<PackageRuleKey> retentionPackageKey(const retention::Registry& registry, std::string_view text) {
  // Compares the first ten characters of the raw text, lowercased, so "PKG:Julia/x" is refused
  // before parsing. A text shorter than ten characters is compared whole and never matches.
  if (base::ToLowerASCII(text.substr(0, std::min<size_t>(text.size(), 10))) == "pkg:julia/") {
    return base::Fail("package rules are not supported for julia");
  }
  auto p = purl::Parse(text);
  if (!p) return base::Failf("not a valid package PURL: {}", p.error());
  if (!p->Version.empty()) return base::Fail("package PURL must not carry a version");
  if (!p->Qualifiers.empty() || !p->Subpath.empty()) {
    return base::Fail("package PURL must not carry qualifiers or a subpath");
  }
  // A canonical answer wins, so Source is asked only when no registered key claims the URL as its
  // stored form.
  if (auto key = registry.Canonical(*p)) return PackageRuleKey{*key, false};
  if (auto key = registry.Source(*p)) return PackageRuleKey{*key, true};
  // The URL type's ecosystem word finds the registration only to pick a message. If that ecosystem
  // has a CanonicalPackage function, the URL is in the wrong form. If it has none, the ecosystem
  // offers no package rules.
  if (auto key = registry.KeyForDBEcosystem(purl::PURLTypeToEcosystem(p->Type))) {
    std::optional<retention::Spec> spec = registry.Lookup(*key);
    if (spec && spec->CanonicalPackage) {
      return base::Failf(
          "does not match how {} packages are stored; see the package rule forms in docs/configuration.md", *key);
    }
    return base::Failf("package rules are not supported for {}; use storage.retention.ecosystems.{}", *key, *key);
  }
  // No registration claims this spelling of the type, so the ecosystem has no retention at all.
  return base::Failf("retention is not supported for {} packages in this version", p->Type);
}

}  // namespace

// Checks each part in turn: the default, the sweep interval, ecosystem periods, then package
// rules. It returns at the first invalid field.
base::Result<retention::Rules> Config::RetentionRules(const retention::Registry& registry) const {
  const RetentionConfig& rc = Storage.Retention;
  retention::Rules rules;
  auto def = parseRetentionDuration("storage.retention.default", rc.Default);
  if (!def) return base::Fail(def.error());
  rules.Default = *def;

  // The sweep interval is only checked here; the Rules returned do not carry it.
  if (!rc.SweepInterval.empty()) {
    auto d = parseDayDuration(rc.SweepInterval);
    if (!d) return base::Failf("invalid storage.retention.sweep_interval: {}", d.error());
    if (*d < base::Duration(1min)) {
      return base::Failf("invalid storage.retention.sweep_interval {}: must be at least {}",
                         base::Quote(rc.SweepInterval), base::FormatDuration(1min));
    }
  }

  for (const auto& [key, text] : rc.Ecosystems) {
    std::string field = "storage.retention.ecosystems." + key;
    // The key list is checked before the registry. An unknown word gets the list of valid keys,
    // while a known key whose handler never registered gets a different message.
    if (!retention::IsKey(key)) {
      return base::Failf("invalid {}: unknown ecosystem {} (valid: {})", field, base::Quote(key),
                         fmt::join(retention::kKeys, ", "));
    }
    if (!registry.Lookup(key)) {
      return base::Failf("invalid {}: retention is not supported for {} in this version", field, base::Quote(key));
    }
    auto d = parseRetentionDuration(field, text);
    if (!d) return base::Fail(d.error());
    (*rules.Ecosystems)[key] = *d;
  }

  for (const auto& [key, text] : rc.Packages) {
    std::string field = fmt::format("storage.retention.packages[{}]", base::Quote(key));
    auto target = retentionPackageKey(registry, key);
    if (!target) return base::Failf("invalid {}: {}", field, target.error());
    auto d = parseRetentionDuration(field, text);
    if (!d) return base::Fail(d.error());
    // A pending rule is filed under its retention key and its rule text as written, so several
    // texts for one ecosystem wait side by side.
    if (target->pending) {
      (*rules.Sources)[target->key][key] = *d;
      continue;
    }
    // emplace keeps the first period for a stored key. Two rule texts that map to the same key
    // pass with 30d and 30d, but fail with 30d and 7d.
    auto [it, inserted] = rules.Packages->emplace(target->key, *d);
    if (!inserted && it->second != *d) {
      return base::Failf("invalid {}: conflicts with another key for package {}", field, target->key);
    }
  }
  return rules;
}

}  // namespace tarnwick::config
