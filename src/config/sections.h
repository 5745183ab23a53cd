#pragma once
// The sections of the configuration that carry more than plain texts: the
// Git cache, hosted packages, scheduled image mirroring and pre-cache
// scanning. Each keeps the operator's texts and, once validated, the parsed
// values the running server reads back without parsing again.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace tarnwick::config {

struct GitConfig {
  std::string CacheDir;      // cache_dir
  std::string MaxSize;       // max_size
  std::string MaxRepoSize;   // max_repo_size
  std::string RefreshWait;   // refresh_wait
  std::string StaleMaxAge;   // stale_max_age

  // Filled by Validate; 0 until then.
  int64_t MaxSizeBytes() const { return maxSize_; }
  int64_t MaxRepoSizeBytes() const { return maxRepoSize_; }
  base::Duration RefreshWaitDuration() const { return refreshWait_; }
  base::Duration StaleMaxAgeDuration() const { return staleMaxAge_; }

  // Fills the defaults ("./cache/git", "5GB", "5s", "24h") and keeps the
  // parsed limits.
  base::Status Validate();

 private:
  int64_t maxSize_ = 0;
  int64_t maxRepoSize_ = 0;
  base::Duration refreshWait_{};
  base::Duration staleMaxAge_{};
};

struct HostedConfig {
  bool Enabled = false;                  // enabled
  std::string Token;                     // token (environment-expanded when read)
  std::string MaxUploadSize;             // max_upload_size
  std::vector<std::string> NpmScopes;    // npm_scopes
  std::vector<std::string> ComposerVendors;  // composer_vendors

  // The bearer token with $NAME and ${NAME} expanded from the environment.
  std::string TokenExpanded() const;
  // Filled by Validate; 0 until then.
  int64_t MaxUploadBytes() const { return maxUpload_; }

  base::Status Validate();

 private:
  int64_t maxUpload_ = 0;
};

struct MirrorSchedule {
  std::vector<std::string> Images;     // images
  std::string Interval;                // interval
  std::vector<std::string> Platforms;  // platforms

  // Filled by validation; 0 until then.
  base::Duration IntervalDuration() const { return interval_; }

 private:
  friend struct MirrorConfig;
  base::Status validate(const std::string& field);
  base::Duration interval_{};
};

struct MirrorConfig {
  std::vector<MirrorSchedule> Schedules;  // schedules
  base::Status Validate();
};

struct ScannerConfig {
  std::string Name;                            // name
  std::string URL;                             // url
  std::string Mode;                            // mode: "block" or "monitor"
  std::vector<std::string> Ecosystems;         // ecosystems
  std::map<std::string, std::string> Headers;  // headers (values environment-expanded when read)

  // The headers with every value expanded from the environment; empty when
  // the scanner has none.
  std::map<std::string, std::string> HeadersExpanded() const;
  base::Status Validate();
};

struct ScanningConfig {
  bool Enabled = false;                // enabled
  bool FailOpen = false;               // fail_open
  std::string Timeout;                 // timeout
  std::string SigningKey;              // signing_key (environment-expanded when read)
  std::string FetchBaseURL;            // fetch_base_url
  std::vector<ScannerConfig> Scanners;  // scanners

  std::string SigningKeyExpanded() const;
  base::Status Validate();
};

// validateScheduledImage and validatePlatform check one entry of a mirror
// schedule; exposed for the tests beside the schedule checks.
base::Status validateScheduledImage(std::string_view image);
base::Status validatePlatform(std::string_view platform);

}  // namespace tarnwick::config
