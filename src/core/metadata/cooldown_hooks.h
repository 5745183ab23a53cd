#pragma once
// The release cooldown as protocol handlers see it. Handlers ask it through
// the recording cooldown, which also notes when each version it withholds
// will be released; a cached rewrite watches those notes to expire exactly
// when its first withheld version becomes available. Registries whose
// version list and publish times are two documents are read here too, both
// at once, with versions of unknown age withheld when the times could only
// be served stale.
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "config/cooldown.h"
#include "core/metadata/metadata.h"

namespace tarnwick::handler {

class Proxy;

// The release cooldown as the core asks about it.
class CooldownPolicy {
 public:
  virtual ~CooldownPolicy() = default;
  virtual bool Enabled() const = 0;
  virtual cooldown::Decision Evaluate(std::string_view ecosystem, std::string_view name, base::Time published,
                                      base::Time now) const = 0;
  virtual base::Duration For(std::string_view ecosystem, std::string_view name) const = 0;
  virtual bool IsAllowed(std::string_view ecosystem, std::string_view name, base::Time published) const = 0;
};

// The configured cooldown policy seen through CooldownPolicy.
std::shared_ptr<CooldownPolicy> NewCooldownPolicy(std::shared_ptr<const cooldown::Policy> policy);

// One cached rewrite's view of the release times withheld while it ran.
// Its fields are guarded by the Proxy's cooldownWatch.mu.
class cooldownRecorder {
 public:
  base::Time earliest{};  // zero: none recorded yet
  bool unknown = false;   // a withheld version had no computable release time
};

// The rewrites running now, each recording what it withholds.
struct cooldownWatch {
  std::mutex mu;
  std::set<cooldownRecorder*> active;
};

// Version text -> publish time. A version present with the zero time
// counts as known and is never withheld.
using publishTimes = std::unordered_map<std::string, base::Time>;

// A handler's description of a document and its publish-times document.
struct timedMetadata {
  std::string ecosystem;
  std::string docKey, docURL;
  std::string timesKey, timesURL, timesAccept;
  std::function<base::Result<publishTimes>(std::string_view body)> parseTimes;
};

struct timedDocuments {
  metadataResult doc, times;
  publishTimes published;
  bool withholdUnknown = false;

  // Changes with either document and with the fail-closed state, so a
  // rewrite made under one never answers for the other.
  std::string rewriteDigest() const;
  // Asked only while a cooldown policy is set.
  bool withheld(Proxy& p, std::string_view ecosystem, std::string_view packageKey, std::string_view version) const;
};

}  // namespace tarnwick::handler
