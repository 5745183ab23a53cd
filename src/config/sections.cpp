/*
 * Validates the Git, hosted, mirror-schedule and scanning sections. Each Validate first writes
 * defaults into empty texts, then checks the operator's texts and keeps the parsed values in
 * private fields that the header's accessors return. It stops at the first failure, with a message
 * naming the field. Schedules and scanners are checked only through their parent's Validate, which
 * adds the entry's index to the field path. Because defaults are written into the texts
 * themselves, a second Validate finds those texts already set.
 */
#include "config/sections.h"

#include "base/text.h"
#include "base/time.h"
#include "config/parse.h"
#include "config/upstream.h"
#include "identity/purl/purl.h"

namespace tarnwick::config {

using namespace std::chrono_literals;

// ---- Git ----

base::Status GitConfig::Validate() {
  // Defaults go into the texts before parsing, so the accessors report the default limits too.
  if (CacheDir.empty()) CacheDir = "./cache/git";
  if (MaxRepoSize.empty()) MaxRepoSize = "5GB";
  if (RefreshWait.empty()) RefreshWait = "5s";
  if (StaleMaxAge.empty()) StaleMaxAge = "24h";
  // Each value is kept even when parsing fails (as 0), so the accessors
  // never read a stale value from an earlier run.
  auto maxSize = parseNonNegativeSize("git.max_size", MaxSize);
  maxSize_ = maxSize.value_or(0);
  if (!maxSize) return base::Fail(maxSize.error());
  auto maxRepo = parseNonNegativeSize("git.max_repo_size", MaxRepoSize);
  maxRepoSize_ = maxRepo.value_or(0);
  if (!maxRepo) return base::Fail(maxRepo.error());
  auto wait = parseNonNegativeDuration("git.refresh_wait", RefreshWait);
  refreshWait_ = wait.value_or(base::Duration{});
  if (!wait) return base::Fail(wait.error());
  auto stale = parseNonNegativeDuration("git.stale_max_age", StaleMaxAge);
  staleMaxAge_ = stale.value_or(base::Duration{});
  if (!stale) return base::Fail(stale.error());
  return base::Ok();
}

// ---- hosted ----

std::string HostedConfig::TokenExpanded() const { return ExpandEnv(Token); }

base::Status HostedConfig::Validate() {
  // The default is 100MB. Unlike the Git sizes, 0 is refused here because uploads need a positive
  // limit.
  if (MaxUploadSize.empty()) MaxUploadSize = "100MB";
  auto n = ParseSize(MaxUploadSize);
  if (!n) return base::Failf("invalid hosted.max_upload_size: {}", n.error());
  if (*n <= 0) return base::Failf("invalid hosted.max_upload_size {}: must be > 0", base::Quote(MaxUploadSize));
  maxUpload_ = *n;
  // The expanded value is checked, so a token that expands to empty text counts as missing when
  // hosting is enabled.
  if (Enabled && TokenExpanded().empty()) return base::Fail("hosted.token is required when hosted.enabled is true");
  for (const std::string& scope : NpmScopes) {
    // "@acme" passes. "@", "acme" and "@acme/pkg" fail: no name after "@", no "@", or a slash.
    if (scope.size() <= 1 || scope[0] != '@' || scope.find('/') != std::string::npos) {
      return base::Failf("invalid hosted.npm_scopes entry {}: must be a scope such as \"@acme\"", base::Quote(scope));
    }
  }
  for (const std::string& vendor : ComposerVendors) {
    // A vendor must be non-empty and hold no slash, so "acme" passes and "acme/pkg" fails.
    if (vendor.empty() || vendor.find('/') != std::string::npos) {
      return base::Failf("invalid hosted.composer_vendors entry {}: must be a vendor such as \"acme\"",
                         base::Quote(vendor));
    }
  }
  return base::Ok();
}

// ---- mirror schedules ----

base::Status validateScheduledImage(std::string_view image) {
  // Checks run in order: parse, type, tag present, repository_url for oci, then the digest rule.
  // The first failure is returned.
  auto p = purl::Parse(image);
  if (!p) return base::Fail(p.error());
  if (p->Type != "docker" && p->Type != "oci") return base::Fail("only pkg:docker and pkg:oci images can be scheduled");
  if (p->Version.empty()) return base::Fail("a tag is required");
  if (p->Type == "oci" && p->Qualifier("repository_url").empty()) {
    return base::Fail("pkg:oci needs a repository_url qualifier");
  }
  // A docker digest version is always refused. An oci digest passes only with a tag qualifier, as
  // in "pkg:oci/app@sha256:…?repository_url=…&tag=v1".
  if (p->Version.starts_with("sha256:") && (p->Type == "docker" || p->Qualifier("tag").empty())) {
    return base::Fail("a digest never moves, so there is nothing to refresh; use a tag");
  }
  return base::Ok();
}

base::Status validatePlatform(std::string_view platform) {
  // Splits at the first two slashes: "linux/arm64/v8" gives os linux, arch arm64 and variant v8.
  // "linux" has no slash, "linux/arm/v7/x" leaves a slash in the variant, and commas are refused
  // anywhere.
  size_t first = platform.find('/');
  bool ok = first != std::string_view::npos && platform.find(',') == std::string_view::npos;
  if (ok) {
    std::string_view os = platform.substr(0, first);
    std::string_view rest = platform.substr(first + 1);
    size_t second = rest.find('/');
    std::string_view arch = rest.substr(0, second);
    // With no second slash the variant is empty, so "linux/amd64" passes.
    std::string_view variant = second == std::string_view::npos ? std::string_view() : rest.substr(second + 1);
    ok = !os.empty() && !arch.empty() && variant.find('/') == std::string_view::npos;
  }
  if (!ok) return base::Fail("want os/architecture[/variant]");
  return base::Ok();
}

// The interval must be at least one minute. interval_ is set before the images are checked, so it
// stays set even when an image entry fails.
base::Status MirrorSchedule::validate(const std::string& field) {
  auto d = base::ParseDuration(Interval);
  if (!d) return base::Failf("invalid {}.interval {}: {}", field, base::Quote(Interval), d.error());
  if (*d < base::Duration(1min)) {
    return base::Failf("invalid {}.interval {}: must be at least {}", field, base::Quote(Interval),
                       base::FormatDuration(1min));
  }
  interval_ = *d;
  if (Images.empty()) return base::Failf("{}.images must not be empty", field);
  for (const std::string& image : Images) {
    if (auto st = validateScheduledImage(image); !st) {
      return base::Failf("invalid {}.images entry {}: {}", field, base::Quote(image), st.error());
    }
  }
  for (const std::string& platform : Platforms) {
    if (auto st = validatePlatform(platform); !st) {
      return base::Failf("invalid {}.platforms entry {}: {}", field, base::Quote(platform), st.error());
    }
  }
  return base::Ok();
}

base::Status MirrorConfig::Validate() {
  for (size_t i = 0; i < Schedules.size(); ++i) {
    // Each schedule gets its own field path, such as "mirror.schedules[2]", for its messages.
    if (auto st = Schedules[i].validate(fmt::format("mirror.schedules[{}]", i)); !st) return st;
  }
  return base::Ok();
}

// ---- scanning ----

std::map<std::string, std::string> ScannerConfig::HeadersExpanded() const {
  // Values are expanded afresh on each call, so a change to the environment shows up in the next
  // call. Header names stay as written.
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : Headers) out.emplace(name, ExpandEnv(value));
  return out;
}

base::Status ScannerConfig::Validate() {
  // These messages carry no section prefix; ScanningConfig::Validate adds "scanning.scanners[i]:
  // ".
  if (Name.empty()) return base::Fail("name is required");
  if (auto st = validateAbsoluteURL("url", URL); !st) return st;
  if (Mode.empty()) Mode = "block";
  if (Mode != "block" && Mode != "monitor") {
    return base::Failf("invalid mode {} (must be block or monitor)", base::Quote(Mode));
  }
  return base::Ok();
}

std::string ScanningConfig::SigningKeyExpanded() const { return ExpandEnv(SigningKey); }

base::Status ScanningConfig::Validate() {
  // With scanning disabled, nothing is checked and Timeout is not defaulted.
  if (!Enabled) return base::Ok();
  if (SigningKeyExpanded().empty()) return base::Fail("scanning.signing_key is required when scanning.enabled is true");
  if (Scanners.empty()) return base::Fail("scanning.scanners must not be empty when scanning.enabled is true");
  if (!FetchBaseURL.empty()) {
    if (auto st = validateAbsoluteURL("scanning.fetch_base_url", FetchBaseURL); !st) return st;
  }
  // The default is 30s; "0s" parses but is refused by the check that follows.
  if (Timeout.empty()) Timeout = "30s";
  auto d = base::ParseDuration(Timeout);
  if (!d) return base::Failf("invalid scanning.timeout {}: {}", base::Quote(Timeout), d.error());
  if (d->count() <= 0) return base::Failf("invalid scanning.timeout {}: must be > 0", base::Quote(Timeout));
  // Scanners are checked last, so section-wide errors are reported before any per-scanner error.
  for (size_t i = 0; i < Scanners.size(); ++i) {
    if (auto st = Scanners[i].Validate(); !st) return base::Failf("scanning.scanners[{}]: {}", i, st.error());
  }
  return base::Ok();
}

}  // namespace tarnwick::config
