/*
 * Turns cooldown texts into durations and decides, for one package version, whether its cooldown
 * has passed. A Config parses its own texts once into mutable caches and answers by package entry,
 * then ecosystem, then default. Policy wraps a shared base Config with glob patterns: NewPolicy
 * checks, rewrites and sorts them once, and every query goes through configFor, which returns
 * either the base or a matched pattern's own Config, whose Default is that pattern's duration,
 * before Config::Evaluate builds the Decision.
 */
#include "config/cooldown.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "base/time.h"
#include "config/glob.h"
#include "config/parse.h"

namespace tarnwick::cooldown {

// A trailing 'd' is a decimal day count scaled to nanoseconds: "1.5d" gives 1.5 × 86400e9 =
// 129600e9 ns, which is 36h. The product is truncated and must lie within ±2^63 before the int64
// cast; all other text goes to base::ParseDuration.
base::Result<base::Duration> ParseDuration(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.empty() || s == "0") return base::Duration{};
  if (s.ends_with('d')) {
    std::string_view num = s.substr(0, s.size() - 1);
    double days = 0;
    if (!config::detail::parseFloat(num, days)) {
      return base::Failf("invalid duration {}: invalid number {}", base::Quote(s), base::Quote(num));
    }
    double ns = std::trunc(days * 86400e9);
    if (!std::isfinite(ns) || ns >= 9223372036854775808.0 || ns < -9223372036854775808.0) {
      return base::Failf("invalid duration {}: out of range", base::Quote(s));
    }
    return base::Duration(static_cast<int64_t>(ns));
  }
  auto d = base::ParseDuration(s);
  if (!d) return base::Failf("invalid duration {}: {}", base::Quote(s), d.error());
  return *d;
}

namespace {

// Text that fails to parse yields zero, so a bad entry turns that cooldown off rather than failing
// the lookup.
base::Duration parseOrZero(std::string_view text) {
  auto d = ParseDuration(text);
  return d ? *d : base::Duration{};
}

// "*" spans characters other than "/", "?" one character other than "/";
// everything else is literal. Backtracks only to the latest "*": an earlier
// star could not reach past the "/" that stopped the later one either.
bool globMatch(std::string_view glob, std::string_view key) {
  // starG stays npos until a star is seen; starK is where that star began absorbing key bytes.
  size_t g = 0, k = 0;
  size_t starG = std::string_view::npos, starK = 0;
  while (k < key.size()) {
    if (g < glob.size() && glob[g] == '*') {
      starG = g++;
      starK = k;
      continue;
    }
    if (g < glob.size() && glob[g] == '?' && key[k] != '/') {
      ++g;
      // A '?' consumes one whole UTF-8 character, and at least one byte, so k always moves
      // forward.
      k += std::max(1, base::DecodeRune(key.substr(k)).size);
      continue;
    }
    if (g < glob.size() && glob[g] != '?' && glob[g] == key[k]) {
      ++g;
      ++k;
      continue;
    }
    // The latest star takes one more key byte and the rest of the glob is retried, but never
    // across '/': "a*z" against "ab/z" widens past 'b', then meets '/' and fails.
    if (starG != std::string_view::npos && key[starK] != '/') {
      g = starG + 1;
      k = ++starK;
      continue;
    }
    return false;
  }
  while (g < glob.size() && glob[g] == '*') ++g;
  return g == glob.size();
}

size_t literalLength(std::string_view glob) {
  return glob.size() - static_cast<size_t>(std::count_if(glob.begin(), glob.end(), [](char c) {
           return c == '*' || c == '?';
         }));
}

}  // namespace

// Fills the caches without locking, which is why a Config must be used once before it is shared.
void Config::ensureParsed() const {
  if (parsed_) return;
  default_ = parseOrZero(Default);
  ecosystems_.clear();
  for (const auto& [k, v] : Ecosystems) ecosystems_.emplace(k, parseOrZero(v));
  packages_.clear();
  for (const auto& [k, v] : Packages) packages_.emplace(k, parseOrZero(v));
  parsed_ = true;
}

base::Duration Config::For(std::string_view ecosystem, std::string_view packageKey) const {
  ensureParsed();
  if (auto it = packages_.find(packageKey); it != packages_.end()) return it->second;
  if (auto it = ecosystems_.find(ecosystem); it != ecosystems_.end()) return it->second;
  return default_;
}

// A zero publication time allows the version outright. Otherwise, published at 10:00 with a 72h
// cooldown, a query at 09:59 three days later is waiting and one at 10:00 is elapsed, since the
// compare is strict.
Decision Config::Evaluate(std::string_view ecosystem, std::string_view packageKey, base::Time published,
                          base::Time now) const {
  Decision d;
  d.Cooldown = For(ecosystem, packageKey);
  if (published.IsZero()) {
    d.Allowed = true;
    d.Reason = ReasonUnknownPublicationTime;
    d.AvailableAt = base::Time{};
    return d;
  }
  d.AvailableAt = published + d.Cooldown;
  if (d.Cooldown.count() == 0) {
    d.Allowed = true;
    d.Reason = ReasonDisabled;
  } else if (now < d.AvailableAt) {
    d.Allowed = false;
    d.Reason = ReasonWaiting;
  } else {
    d.Allowed = true;
    d.Reason = ReasonElapsed;
  }
  return d;
}

bool Config::IsAllowed(std::string_view ecosystem, std::string_view packageKey, base::Time published) const {
  return Evaluate(ecosystem, packageKey, published, base::Now()).Allowed;
}

// Negative and unparsable texts do not count as enabling.
bool Config::Enabled() const {
  ensureParsed();
  if (default_.count() > 0) return true;
  for (const auto& [k, d] : ecosystems_) {
    if (d.count() > 0) return true;
  }
  for (const auto& [k, d] : packages_) {
    if (d.count() > 0) return true;
  }
  return false;
}

// The base sets enabled_ first; a pattern with a positive duration can turn it on, never off.
base::Result<Policy> Policy::NewPolicy(std::shared_ptr<const Config> base,
                                       const std::map<std::string, std::string>& patterns) {
  Policy p;
  p.base_ = base ? std::move(base) : std::make_shared<const Config>();
  p.enabled_ = p.base_->Enabled();
  // std::map iterates its keys in ascending byte order already.
  for (const auto& [written, durationText] : patterns) {
    if (written.find_first_of("[\\") != std::string::npos) {
      return base::Failf("invalid cooldown package pattern {}: character classes and escapes are not supported",
                         base::Quote(written));
    }
    std::string glob;
    for (char c : written) {
      if (c == '@') {
        glob += "%40";
      } else {
        glob += c;
      }
    }
    // Matching an empty key only checks the glob's syntax; the match result is ignored.
    if (auto ok = config::PathMatch(glob, ""); !ok) {
      return base::Failf("invalid cooldown package pattern {}: {}", base::Quote(written), ok.error());
    }
    auto d = ParseDuration(durationText);
    if (!d) {
      return base::Failf("invalid cooldown duration for package pattern {}: {}", base::Quote(written), d.error());
    }
    auto earlier = std::find_if(p.patterns_.begin(), p.patterns_.end(),
                                [&](const Pattern& e) { return e.glob == glob; });
    if (earlier != p.patterns_.end()) {
      if (earlier->duration == *d) continue;
      return base::Failf("conflicting cooldown package patterns {} and {}", base::Quote(earlier->written),
                         base::Quote(written));
    }
    Pattern e;
    e.written = written;
    e.glob = glob;
    e.duration = *d;
    e.record.Default = durationText;
    // Parsing now means the records configFor returns are never written once NewPolicy returns.
    e.record.Enabled();  // parse now, before the policy is shared
    // Without wildcards prefix is the whole glob; "*-plugin" gives an empty prefix and suffix
    // "-plugin".
    size_t first = glob.find_first_of("*?");
    size_t last = glob.find_last_of("*?");
    e.prefix = glob.substr(0, first);
    e.suffix = first == std::string::npos ? std::string() : glob.substr(last + 1);
    if (*d > base::Duration{}) p.enabled_ = true;
    p.patterns_.push_back(std::move(e));
  }
  // More literal bytes first, then glob text, so configFor's first hit is the most literal
  // pattern.
  std::sort(p.patterns_.begin(), p.patterns_.end(), [](const Pattern& a, const Pattern& b) {
    size_t la = literalLength(a.glob), lb = literalLength(b.glob);
    if (la != lb) return la > lb;
    return a.glob < b.glob;
  });
  return p;
}

// An exact package entry in the base beats every pattern; a matched pattern's record replaces the
// base's ecosystem entries and default for that package.
const Config& Policy::configFor(std::string_view packageKey) const {
  if (base_->Packages.find(packageKey) != base_->Packages.end()) return *base_;
  for (const Pattern& e : patterns_) {
    if (!packageKey.starts_with(e.prefix) || !packageKey.ends_with(e.suffix)) continue;
    // A glob with no wildcard is compared whole, without walking it.
    if (e.prefix.size() == e.glob.size() ? packageKey == e.glob : globMatch(e.glob, packageKey)) return e.record;
  }
  return *base_;
}

base::Duration Policy::For(std::string_view ecosystem, std::string_view packageKey) const {
  return configFor(packageKey).For(ecosystem, packageKey);
}

Decision Policy::Evaluate(std::string_view ecosystem, std::string_view packageKey, base::Time published,
                          base::Time now) const {
  return configFor(packageKey).Evaluate(ecosystem, packageKey, published, now);
}

bool Policy::IsAllowed(std::string_view ecosystem, std::string_view packageKey, base::Time published) const {
  return configFor(packageKey).IsAllowed(ecosystem, packageKey, published);
}

}  // namespace tarnwick::cooldown
