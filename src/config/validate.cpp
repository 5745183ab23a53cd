// Validation: the one gate between loading the configuration and using it.
// Checks run in a fixed order and the first failure is reported; derived
// settings are filled on the way, only where they are still empty, so a
// second run over a valid record changes nothing.
#include <charconv>
#include <cstdint>
#include <limits>

#include "base/text.h"
#include "base/time.h"
#include "config/config.h"
#include "config/denylist.h"
#include "config/fields.h"
#include "config/parse.h"
#include "config/retention.h"

namespace tarnwick::config {
namespace {

// "0" counts as unset, just like the empty string. "0s" or "0ms" are not caught here and go on to
// the parser.
bool zeroOrEmpty(const std::string& s) { return s.empty() || s == "0"; }

// When artifacts are not cached, each feature that needs stored artifacts is refused. They are
// checked in this order and only the first conflict is reported.
base::Status validateCacheArtifacts(const Config& c) {
  if (c.Storage.CacheArtifacts) return base::Ok();
  constexpr std::string_view kPrefix = "storage.cache_artifacts: false cannot be combined with ";
  if (c.Scanning.Enabled) return base::Fail(fmt::format("{}scanning.enabled: scanning needs stored artifacts", kPrefix));
  if (c.Storage.DirectServe) {
    return base::Fail(fmt::format("{}storage.direct_serve: no artifacts are stored to redirect to", kPrefix));
  }
  if (c.MirrorAPI) return base::Fail(fmt::format("{}mirror_api: mirrored artifacts would never be served", kPrefix));
  if (!c.Mirror.Schedules.empty()) {
    return base::Fail(fmt::format("{}mirror.schedules: mirrored artifacts would never be served", kPrefix));
  }
  if (c.Hosted.Enabled) return base::Fail(fmt::format("{}hosted.enabled: pushed packages would never be served", kPrefix));
  return base::Ok();
}

base::Status validateMetadataMaxSize(const std::string& text) {
  if (text.empty()) return base::Ok();
  auto n = ParseSize(text);
  if (!n) return base::Failf("invalid metadata_max_size: {}", n.error());
  // Zero is refused here, while artifact_max_size below accepts it.
  if (*n <= 0) return base::Failf("invalid metadata_max_size {}: must be positive", base::Quote(text));
  return base::Ok();
}

base::Status validateArtifactMaxSize(const std::string& text) {
  if (text.empty()) return base::Ok();
  auto n = ParseSize(text);
  if (!n) return base::Failf("invalid artifact_max_size: {}", n.error());
  if (*n < 0) return base::Failf("invalid artifact_max_size {}: must not be negative", base::Quote(text));
  return base::Ok();
}

// A duration that may be empty or "0", and must not be negative.
base::Status validateNonNegativeDuration(std::string_view key, const std::string& text) {
  // Empty and "0" skip parsing altogether.
  if (zeroOrEmpty(text)) return base::Ok();
  auto d = base::ParseDuration(text);
  if (!d) return base::Failf("invalid {} {}: {}", key, base::Quote(text), d.error());
  if (d->count() < 0) return base::Failf("invalid {} {}: must be non-negative", key, base::Quote(text));
  return base::Ok();
}

// PostgreSQL keeps statement_timeout in whole milliseconds in an int: a
// larger value makes the SET fail, and with it every statement after it; a
// value under a millisecond reads as 0, no bound at all.
base::Status validateStatementTimeout(std::string_view key, const std::string& text) {
  // Returns early both when the general check fails and when the value is empty or "0". So the
  // ParseDuration below only ever sees text that has already parsed.
  if (auto st = validateNonNegativeDuration(key, text); !st || zeroOrEmpty(text)) return st;
  const base::Duration d = *base::ParseDuration(text);
  // About 24.8 days. A duration of 30 days is 2,592,000,000 ms, which is above 2,147,483,647 and
  // fails.
  constexpr base::Duration kMost = std::chrono::milliseconds(std::numeric_limits<int32_t>::max());
  if (d > kMost) {
    return base::Failf("invalid {} {}: must be at most {} (PostgreSQL's limit)", key, base::Quote(text),
                       base::FormatDuration(kMost));
  }
  // A positive value under 1ms, such as 500 microseconds, fails. An explicit zero such as "0s"
  // passes, since d is not above zero.
  if (d > base::Duration::zero() && d < std::chrono::milliseconds(1)) {
    return base::Failf("invalid {} {}: must be 0 or at least 1ms", key, base::Quote(text));
  }
  return base::Ok();
}

// Request timeouts have no bound beyond being non-negative.
base::Status validateRequestTimeout(std::string_view key, const std::string& text) {
  return validateNonNegativeDuration(key, text);
}

base::Status validateMetadataRewriteCacheSize(const std::string& text) {
  // "0" is skipped like the empty string, and a negative size is refused.
  if (zeroOrEmpty(text)) return base::Ok();
  auto n = ParseSize(text);
  if (!n) return base::Failf("invalid metadata_rewrite_cache_size: {}", n.error());
  if (*n < 0) return base::Failf("invalid metadata_rewrite_cache_size {}: must not be negative", base::Quote(text));
  return base::Ok();
}

// The single-URL keys of the upstream section (upstream.npm, upstream.pypi,
// ...): an empty one means the built-in registry, anything else must be an
// http or https URL, or every request of that ecosystem would fail.
struct upstreamURLCheck {
  // st is sticky: once a check fails, later fields are skipped, so the failure reported is the
  // first one.
  base::Status st = base::Ok();
  // For std::string fields the non-template overload wins over the template, so only string fields
  // are checked. A failure names the key as "upstream.<key>".
  void operator()(std::string_view key, const std::string& url) {
    if (st && !url.empty()) st = validateUpstreamURL(fmt::format("upstream.{}", key), url);
  }
  template <class F>
  void operator()(std::string_view, const F&) {}
};

base::Status validateUpstreamURLs(UpstreamConfig& u) {
  upstreamURLCheck v;
  // fields calls v with each member of the upstream section and its key. Members that are not
  // strings land in the catch-all template and are ignored.
  fields(v, u);
  return v.st;
}

base::Status validateUpstream(Config& c) {
  // The single URLs are checked first, then the maps and lists in UpstreamConfig::Validate.
  if (auto st = validateUpstreamURLs(c.Upstream); !st) return st;
  if (auto st = c.Upstream.Validate(); !st) return st;
  // Offline sum databases are refused unless cache_metadata is also set.
  if (c.Upstream.GoSumDBsOffline && !c.CacheMetadata) {
    return base::Fail("upstream.go_sumdbs_offline requires cache_metadata");
  }
  return base::Ok();
}

// "host:port" with a decimal port the listener can bind; the empty host
// means every address.
base::Status validateListen(const std::string& addr) {
  std::string_view host, port;
  if (!splitHostPort(addr, host, port)) {
    return base::Failf("invalid listen {}: must be host:port", base::Quote(addr));
  }
  int n = 0;
  // from_chars accepts no sign or spaces: "+80" fails, "-1" parses and is refused by n < 0, and
  // "80x" fails the end check. A value too large for int comes back with an error code and fails.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n < 0 || n > 65535) {
    return base::Failf("invalid listen {}: port must be a number from 0 to 65535", base::Quote(addr));
  }
  return base::Ok();
}

// A cooldown that does not parse would count as none and let every fresh
// release through, so each one is checked here with the form the policy
// reads (a day count or a duration).
base::Status validateCooldownDuration(std::string_view field, const std::string& text) {
  // The text is parsed in the same day-count-or-duration form that the cooldown policy reads.
  auto d = parseDayDuration(text);
  if (!d) return base::Failf("invalid {} {}: {}", field, base::Quote(text), d.error());
  // A negative period would read as none and let every fresh release through.
  if (d->count() < 0) return base::Failf("invalid {} {}: must not be negative", field, base::Quote(text));
  return base::Ok();
}

base::Status validateCooldown(const CooldownConfig& c) {
  if (auto st = validateCooldownDuration("cooldown.default", c.Default); !st) return st;
  // Each map entry is reported with its key, as in "cooldown.packages.<name>".
  for (const auto& [field, entries] : {std::pair{"cooldown.ecosystems", &c.Ecosystems},
                                       std::pair{"cooldown.packages", &c.Packages},
                                       std::pair{"cooldown.package_patterns", &c.PackagePatterns}}) {
    for (const auto& [key, text] : *entries) {
      if (auto st = validateCooldownDuration(fmt::format("{}.{}", field, key), text); !st) return st;
    }
  }
  return base::Ok();
}

}  // namespace

base::Status HealthConfig::Validate() const {
  // Empty or "0" leaves the probe interval unset; otherwise it must parse and not be negative.
  return validateNonNegativeDuration("health.storage_probe_interval", StorageProbeInterval);
}

base::Status GradleBuildCacheConfig::Validate() {
  // The default is filled in place, so after Validate the field holds the size actually used and a
  // second run leaves it alone.
  if (MaxUploadSize.empty()) MaxUploadSize = "100MB";
  auto upload = ParseSize(MaxUploadSize);
  if (!upload) return base::Failf("invalid gradle.build_cache.max_upload_size: {}", upload.error());
  if (*upload <= 0) {
    return base::Failf("invalid gradle.build_cache.max_upload_size {}: must be > 0", base::Quote(MaxUploadSize));
  }
  // max_age uses the day-count form, like cooldowns, and "0" skips the check.
  if (!zeroOrEmpty(MaxAge)) {
    if (auto d = parseDayDuration(MaxAge); !d) {
      return base::Failf("invalid gradle.build_cache.max_age {}: {}", base::Quote(MaxAge), d.error());
    }
  }
  // max_size is only parsed; no sign or zero rule applies to it.
  if (!MaxSize.empty()) {
    if (auto n = ParseSize(MaxSize); !n) return base::Failf("invalid gradle.build_cache.max_size: {}", n.error());
  }
  // Unlike the other durations here, "0" is not treated as unset: it parses and then fails the
  // positive check. Only an empty value skips.
  if (!SweepInterval.empty()) {
    auto d = base::ParseDuration(SweepInterval);
    if (!d) return base::Failf("invalid gradle.build_cache.sweep_interval {}: {}", base::Quote(SweepInterval), d.error());
    if (d->count() <= 0) {
      return base::Failf("invalid gradle.build_cache.sweep_interval {}: must be > 0", base::Quote(SweepInterval));
    }
  }
  return base::Ok();
}

std::string BaseURLFromListen(std::string_view listen) {
  std::string_view host, port;
  if (!splitHostPort(listen, host, port)) return "http://localhost:8080";
  if (host.empty() || host == "0.0.0.0" || host == "::") return fmt::format("http://localhost:{}", port);
  if (host.find(':') != std::string_view::npos) return fmt::format("http://[{}]:{}", host, port);
  return fmt::format("http://{}:{}", host, port);
}

base::Status Config::Validate() {
  if (Listen.empty()) return base::Fail("listen address is required");
  if (auto st = validateListen(Listen); !st) return st;
  // Derived only after Listen has passed validateListen, and only when empty, so an explicit
  // base_url is kept.
  if (BaseURL.empty()) BaseURL = BaseURLFromListen(Listen);
  if (!UIBaseURL.empty()) {
    if (auto st = validateAbsoluteURL("ui_base_url", UIBaseURL); !st) return st;
  } else {
    // UIBaseURL follows BaseURL, which by this point is set, whether derived or explicit.
    UIBaseURL = BaseURL;
  }
  if (Storage.URL.empty() && Storage.Path.empty()) return base::Fail("storage.url or storage.path is required");
  // "sqlite" and "postgres" are matched exactly, not case-folded as the log settings below are.
  if (Database.Driver == "sqlite") {
    if (Database.Path.empty()) return base::Fail("database.path is required for sqlite driver");
  } else if (Database.Driver == "postgres") {
    if (Database.URL.empty()) return base::Fail("database.url is required for postgres driver");
  } else {
    return base::Failf("invalid database.driver {} (must be sqlite or postgres)", base::Quote(Database.Driver));
  }
  // Compared in lower case, so "INFO" passes, but the message quotes the text as it was written.
  if (std::string level = base::ToLower(Log.Level);
      level != "debug" && level != "info" && level != "warn" && level != "error") {
    return base::Failf("invalid log level {} (must be debug, info, warn, or error)", base::Quote(Log.Level));
  }
  if (std::string format = base::ToLower(Log.Format); format != "text" && format != "json") {
    return base::Failf("invalid log format {} (must be text or json)", base::Quote(Log.Format));
  }
  if (!Storage.MaxSize.empty()) {
    auto n = ParseSize(Storage.MaxSize);
    if (!n) return base::Failf("invalid storage.max_size: {}", n.error());
    // A negative limit would read as none and switch eviction off.
    if (*n < 0) return base::Failf("invalid storage.max_size {}: must not be negative", base::Quote(Storage.MaxSize));
  }
  if (!Storage.DirectServeTTL.empty()) {
    if (auto d = base::ParseDuration(Storage.DirectServeTTL); !d) {
      return base::Failf("invalid storage.direct_serve_ttl {}: {}", base::Quote(Storage.DirectServeTTL), d.error());
    }
  }
  if (!Storage.DirectServeBaseURL.empty()) {
    if (auto st = validateAbsoluteURL("storage.direct_serve_base_url", Storage.DirectServeBaseURL); !st) return st;
  }
  // Runs after the storage keys above and before the feature sections whose settings it compares
  // against.
  if (auto st = validateCacheArtifacts(*this); !st) return st;
  if (!zeroOrEmpty(MetadataTTL)) {
    if (auto d = base::ParseDuration(MetadataTTL); !d) {
      return base::Failf("invalid metadata_ttl {}: {}", base::Quote(MetadataTTL), d.error());
    }
  }
  // validateDownloadSizeLimits
  if (auto st = validateMetadataMaxSize(MetadataMaxSize); !st) return st;
  if (auto st = validateArtifactMaxSize(ArtifactMaxSize); !st) return st;
  // validateRequestTimeouts
  if (auto st = validateRequestTimeout("http_timeout", HTTPTimeout); !st) return st;
  if (auto st = validateRequestTimeout("write_timeout", WriteTimeout); !st) return st;
  if (auto st = validateRequestTimeout("artifact_timeout", ArtifactTimeout); !st) return st;
  if (auto st = validateNonNegativeDuration("database.hit_flush_interval", Database.HitFlushInterval); !st) return st;
  if (auto st = validateNonNegativeDuration("database.connect_timeout", Database.ConnectTimeout); !st) return st;
  if (auto st = validateStatementTimeout("database.statement_timeout", Database.StatementTimeout); !st) return st;
  if (auto st = validateNonNegativeDuration("database.pool_wait", Database.PoolWait); !st) return st;

  // validateComponents
  if (auto st = validateMetadataRewriteCacheSize(MetadataRewriteCacheSize); !st) return st;
  // Built only to prove they can be; the server builds its own later.
  if (auto rules = RetentionRules(retention::DefaultRegistry()); !rules) return base::Fail(rules.error());
  // The denylist policy is likewise built only so that its error surfaces here.
  if (auto deny = denylist::Policy::New(Denylist.Packages); !deny) return base::Fail(deny.error());
  if (auto st = validateCooldown(Cooldown); !st) return st;
  if (auto st = validateUpstream(*this); !st) return st;
  if (auto st = Health.Validate(); !st) return st;
  if (auto st = Scanning.Validate(); !st) return st;
  if (auto st = Hosted.Validate(); !st) return st;
  // Checked here rather than in upstream validation because it needs both sections: the name only
  // conflicts when hosted is enabled.
  if (Hosted.Enabled && Upstream.Generic.contains("hosted")) {
    return base::Failf(
        "invalid upstream.generic name {}: reserved for pushed files at /generic/{}/ when hosted.enabled is set",
        base::Quote("hosted"), "hosted");
  }
  if (auto st = Mirror.Validate(); !st) return st;
  if (auto st = Git.Validate(); !st) return st;
  // This Validate is non-const and may fill in the default upload size.
  if (auto st = Gradle.BuildCache.Validate(); !st) return st;
  return base::Ok();
}

}  // namespace tarnwick::config
