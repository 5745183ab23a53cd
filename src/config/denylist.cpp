/*
 * Builds the denylist from exact versioned package URLs and checks requested package URLs against
 * it. New parses each entry, requires a single version, reduces it through identify to a policy
 * key plus, for Conda, a channel, and files the version under that key or under the key joined
 * with its channel. Denied and Versions reduce the request the same way and consult both the plain
 * and the channel bucket, so an entry without a channel covers every channel.
 */
#include "config/denylist.h"

#include <optional>

#include "base/text.h"
#include "identity/packageurl/keys.h"
#include "identity/purl/purl.h"

namespace tarnwick::denylist {
namespace {

struct Identity {
  std::string key;      // the policy key of the package, no version
  std::string channel;  // the Conda channel, or empty
  std::string version;
  std::string type;
};

Identity identify(const purl::PURL& parsed) {
  purl::PURL p = parsed;
  // The generic registry form of a Swift package names the same package as
  // the swift type does.
  if (p.Type == "generic" && base::EqualFoldASCII(p.Namespace, "swift-registry")) {
    // Splits at the first dot only when both sides are non-empty: "apple.swift-nio" becomes
    // namespace "apple", name "swift-nio".
    size_t dot = p.Name.find('.');
    if (dot != std::string::npos && dot > 0 && dot + 1 < p.Name.size()) {
      p = purl::New("swift", p.Name.substr(0, dot), p.Name.substr(dot + 1), p.Version);
    }
  }
  purl::PURL cmp = p.ComparisonForm();
  Identity id;
  id.type = cmp.Type;
  if (cmp.Type == "conda") id.channel = cmp.Qualifier("channel");
  // Built from a versionless URL so every version of the package shares one bucket.
  id.key = packageurl::PolicyPackageKey(purl::New(cmp.Type, cmp.Namespace, cmp.Name, "").ToString());
  id.version = cmp.Version;
  return id;
}

// Wildcards, range brackets, comparison operators and whitespace would let one entry stand for
// many versions.
bool hasForbiddenChar(std::string_view s) { return s.find_first_of("*?[]<>=| \t\r\n") != std::string_view::npos; }

// A version is required, a subpath refused, and the only qualifier let through is channel on a
// conda URL.
bool exact(const purl::PURL& p) {
  if (p.Version.empty() || !p.Subpath.empty()) return false;
  for (const purl::Qualifier& q : p.Qualifiers) {
    if (!(p.Type == "conda" && q.Key == "channel")) return false;
  }
  return !hasForbiddenChar(p.Namespace) && !hasForbiddenChar(p.Name) && !hasForbiddenChar(p.Version);
}

std::string channelKey(const Identity& id) { return id.key + "?channel=" + id.channel; }

}  // namespace

base::Result<Policy> Policy::New(const std::vector<std::string>& packages) {
  Policy policy;
  for (const std::string& entry : packages) {
    auto parsed = purl::Parse(entry);
    if (!parsed) return base::Failf("invalid denylist package {}: {}", base::Quote(entry), parsed.error());
    if (!exact(*parsed)) {
      return base::Failf("invalid denylist package {}: expected an exact versioned PURL without qualifiers or subpath",
                         base::Quote(entry));
    }
    Identity id = identify(*parsed);
    // A channel entry lands only in its channel bucket, so it denies that channel alone.
    policy.keys_[id.channel.empty() ? id.key : channelKey(id)].insert(id.version);
  }
  return policy;
}

bool Policy::Denied(std::string_view text) const {
  if (keys_.empty()) return false;
  auto parsed = purl::Parse(text);
  if (!parsed) return false;
  Identity id = identify(*parsed);
  std::string candidates[2] = {id.version, {}};
  size_t n = 1;
  // A denied RubyGems version also covers its platform builds ("1.2.3-java").
  if (id.type == "gem") {
    size_t dash = id.version.find('-');
    if (dash != std::string::npos && dash > 0) candidates[n++] = id.version.substr(0, dash);
  }
  auto byKey = keys_.find(id.key);
  auto byChannel = id.channel.empty() ? keys_.end() : keys_.find(channelKey(id));
  for (size_t i = 0; i < n; ++i) {
    if (byKey != keys_.end() && byKey->second.contains(candidates[i])) return true;
    if (byChannel != keys_.end() && byChannel->second.contains(candidates[i])) return true;
  }
  return false;
}

// The union of the plain and channel buckets; the URL's version is never read.
std::set<std::string> Policy::Versions(std::string_view text) const {
  std::set<std::string> out;
  if (keys_.empty()) return out;
  auto parsed = purl::Parse(text);
  if (!parsed) return out;
  Identity id = identify(*parsed);
  if (auto it = keys_.find(id.key); it != keys_.end()) out.insert(it->second.begin(), it->second.end());
  if (!id.channel.empty()) {
    if (auto it = keys_.find(channelKey(id)); it != keys_.end()) out.insert(it->second.begin(), it->second.end());
  }
  return out;
}

}  // namespace tarnwick::denylist
