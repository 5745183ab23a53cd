#pragma once
// The release cooldown: a version becomes available only once a configured
// time has passed since it was published. The answer for a package comes
// from its exact entry, else the most literal matching pattern, else its
// ecosystem's entry, else the default.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace tarnwick::cooldown {

// Why a version is or is not available.
using Reason = std::string_view;
inline constexpr Reason ReasonUnknownPublicationTime = "unknown-publication-time";
inline constexpr Reason ReasonDisabled = "disabled";
inline constexpr Reason ReasonWaiting = "waiting";
inline constexpr Reason ReasonElapsed = "elapsed";

struct Decision {
  bool Allowed = true;
  base::Duration Cooldown{};
  base::Time AvailableAt;  // the zero time when the publication time is unknown
  cooldown::Reason Reason = ReasonDisabled;
};

// A duration with an optional day form: "" and "0" are zero, "1.5d" is 36
// hours, anything else is a standard duration such as "72h" or "1h30m".
base::Result<base::Duration> ParseDuration(std::string_view text);

// One set of cooldown texts and their parsed forms. The texts are parsed on
// first use; a text that does not parse counts as no cooldown. A Config
// shared between threads must be used once (Enabled) before it is shared.
class Config {
 public:
  std::string Default;
  std::map<std::string, std::string, std::less<>> Ecosystems;
  std::map<std::string, std::string, std::less<>> Packages;

  base::Duration For(std::string_view ecosystem, std::string_view packageKey) const;
  Decision Evaluate(std::string_view ecosystem, std::string_view packageKey, base::Time published,
                    base::Time now) const;
  bool IsAllowed(std::string_view ecosystem, std::string_view packageKey, base::Time published) const;
  bool Enabled() const;

 private:
  void ensureParsed() const;
  mutable bool parsed_ = false;
  mutable base::Duration default_{};
  mutable std::map<std::string, base::Duration, std::less<>> ecosystems_;
  mutable std::map<std::string, base::Duration, std::less<>> packages_;
};

// The policy the server builds once and every request task reads.
class Policy {
 public:
  // base may be null (no entries); patterns map glob texts over package
  // keys to durations.
  static base::Result<Policy> NewPolicy(std::shared_ptr<const Config> base,
                                        const std::map<std::string, std::string>& patterns);

  base::Duration For(std::string_view ecosystem, std::string_view packageKey) const;
  Decision Evaluate(std::string_view ecosystem, std::string_view packageKey, base::Time published,
                    base::Time now) const;
  // Evaluate at the present time.
  bool IsAllowed(std::string_view ecosystem, std::string_view packageKey, base::Time published) const;
  bool Enabled() const { return enabled_; }

 private:
  struct Pattern {
    std::string written;  // as configured
    std::string glob;     // "@" written as "%40"
    base::Duration duration{};
    Config record;
    // Literal text before the first and after the last wildcard: most keys
    // are turned away by these two compares before the glob is walked.
    std::string prefix, suffix;
  };
  const Config& configFor(std::string_view packageKey) const;

  std::shared_ptr<const Config> base_;
  std::vector<Pattern> patterns_;
  bool enabled_ = false;
};

}  // namespace tarnwick::cooldown
