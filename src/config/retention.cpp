/*
 * Keeps the retention specs per ecosystem and the rules that pick a retention period for each
 * package. Register checks each spec's key against kKeys, refuses duplicates and refuses any
 * database ecosystem spelling already claimed by another spec. It does this under a unique lock,
 * while the lookups take shared locks. Canonical and Source ask each registered spec's handler in
 * the order Keys lists them. Rules turns source-named rules into package periods through Resolve,
 * and For then chooses a package, ecosystem or default period.
 */
#include "config/retention.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/text.h"
#include "identity/packageurl/keys.h"
#include "identity/purl/ecosystem.h"
#include "identity/purl/purl.h"

namespace tarnwick::retention {

bool IsKey(std::string_view key) { return std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys); }

// Collects the key, its PURL type, the ecosystem that type maps back to, and the extra spellings.
// Sorting and deduplicating them keeps one spec's repeated spelling from counting as a clash with
// itself.
std::vector<std::string> dbEcosystems(const Spec& spec) {
  std::vector<std::string> out;
  out.push_back(spec.Key);
  std::string type = purl::EcosystemToPURLType(spec.Key);
  out.push_back(type);
  out.push_back(purl::PURLTypeToEcosystem(type));
  out.insert(out.end(), spec.ExtraDBEcosystems.begin(), spec.ExtraDBEcosystems.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

base::Status Registry::Register(Spec spec) {
  // The write lock covers both the checks and the inserts, so two concurrent registrations cannot
  // both pass the clash check.
  std::unique_lock lock(mu_);
  if (!IsKey(spec.Key)) return base::Failf("retention: unknown ecosystem key {}", base::Quote(spec.Key));
  if (specs_.contains(spec.Key)) return base::Failf("retention: ecosystem {} registered twice", base::Quote(spec.Key));
  std::vector<std::string> spellings = dbEcosystems(spec);
  // Every spelling is checked before any is inserted, so a refused spec leaves no entries in
  // spellings_.
  for (const std::string& s : spellings) {
    if (auto it = spellings_.find(s); it != spellings_.end()) {
      return base::Failf("retention: ecosystem value {} claimed by both {} and {}", base::Quote(s),
                         base::Quote(it->second), base::Quote(spec.Key));
    }
  }
  for (const std::string& s : spellings) spellings_.emplace(s, spec.Key);
  // The key is copied out first, so the map's key does not come from spec while spec itself is
  // being moved in.
  std::string key = spec.Key;
  specs_.emplace(std::move(key), std::move(spec));
  return base::Ok();
}

void Registry::MustRegister(Spec spec) {
  // A failed registration prints its message and aborts the process.
  if (auto st = Register(std::move(spec)); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    std::abort();
  }
}

std::optional<Spec> Registry::Lookup(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = specs_.find(key);
  if (it == specs_.end()) return std::nullopt;
  // The spec is returned as a copy, so the caller can use it after the lock is released.
  return it->second;
}

std::vector<std::string> Registry::Keys() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [k, s] : specs_) out.push_back(k);
  return out;
}

std::optional<std::string> Registry::KeyForDBEcosystem(std::string_view spelling) const {
  std::shared_lock lock(mu_);
  auto it = spellings_.find(spelling);
  if (it == spellings_.end()) return std::nullopt;
  return it->second;
}

// The registry's lock is held only for each lookup; the handlers' functions
// run outside it.
std::optional<std::string> Registry::Canonical(const purl::PURL& p) const {
  // Keys and Lookup each take the lock briefly. The first handler that gives an answer decides the
  // result.
  for (const std::string& key : Keys()) {
    std::optional<Spec> spec = Lookup(key);
    if (!spec || !spec->CanonicalPackage) continue;
    if (auto k = spec->CanonicalPackage(p)) return k;
  }
  return std::nullopt;
}

std::optional<std::string> Registry::Source(const purl::PURL& p) const {
  for (const std::string& key : Keys()) {
    std::optional<Spec> spec = Lookup(key);
    if (!spec || !spec->SourcePackage) continue;
    // The result is the key of the first spec whose SourcePackage accepts the PURL.
    if (spec->SourcePackage(p)) return key;
  }
  return std::nullopt;
}

Registry& DefaultRegistry() {
  // A function-local static is initialised once, even when first used from several threads.
  static Registry r;
  return r;
}

CanonicalFunc DefaultCanonical(std::string_view key) {
  std::string ecosystem(key);
  std::string type = purl::EcosystemToPURLType(key);
  // Handles only PURLs of this ecosystem's type. It answers with the string built from the
  // ecosystem name only when that string equals the PURL rebuilt from its own type, namespace and
  // name without a version, so it does not claim PURLs whose spelling would change.
  return [ecosystem, type](const purl::PURL& p) -> std::optional<std::string> {
    if (p.Type != type) return std::nullopt;
    std::string own = purl::MakePURLString(ecosystem, p.FullName(), "");
    if (own.empty()) return std::nullopt;
    if (own != purl::New(p.Type, p.Namespace, p.Name, "").ToString()) return std::nullopt;
    return own;
  };
}

bool Rules::Pending(std::string_view key) const {
  auto it = Sources->find(key);
  // A key is pending while it still has source rules that Resolve has not removed.
  return it != Sources->end() && !it->second.empty();
}

base::Status Rules::Resolve(std::string_view key, std::string_view rule, const std::vector<std::string>& packageKeys) {
  auto src = Sources->find(key);
  // An unknown key or rule is not an error, because there is nothing to resolve.
  if (src == Sources->end()) return base::Ok();
  auto r = src->second.find(std::string(rule));
  if (r == src->second.end()) return base::Ok();
  if (packageKeys.empty()) return base::Failf("{} resolves to no stored package", rule);
  base::Duration period = r->second;
  // Every package key is checked before any is written, so a refusal leaves Packages unchanged. A
  // package that already has the same period is accepted.
  for (const std::string& pk : packageKeys) {
    if (auto it = Packages->find(pk); it != Packages->end() && it->second != period) {
      return base::Failf("{} resolves to {}, which another rule sets differently", rule, pk);
    }
  }
  for (const std::string& pk : packageKeys) (*Packages)[pk] = period;
  // Removing the resolved rule lets Pending become false once all of a key's rules are resolved.
  src->second.erase(r);
  return base::Ok();
}

base::Duration Rules::For(std::string_view key, std::string_view packageURL) const {
  // Precedence runs from a package rule to the ecosystem rule to the generic exception to Default.
  if (auto it = Packages->find(packageurl::PolicyPackageKey(packageURL)); it != Packages->end()) return it->second;
  if (auto it = Ecosystems->find(key); it != Ecosystems->end()) return it->second;
  // Generic files are kept unless a rule names them: the default is meant
  // for registry packages.
  if (key == "generic") return base::Duration{};
  return Default;
}

base::Duration Rules::MinPositive() const {
  // The result is the smallest positive period among Default, the ecosystem and package rules, and
  // the still-unresolved source rules, or zero when none is positive. For example, with Default 0,
  // npm at 30d and one package at 7d, the result is 7d.
  base::Duration best = Default.count() > 0 ? Default : base::Duration{};
  auto take = [&best](base::Duration d) {
    if (d.count() > 0 && (best.count() == 0 || d < best)) best = d;
  };
  for (const auto& [k, d] : *Ecosystems) take(d);
  for (const auto& [k, d] : *Packages) take(d);
  for (const auto& [k, rules] : *Sources) {
    for (const auto& [r, d] : rules) take(d);
  }
  return best;
}

}  // namespace tarnwick::retention
