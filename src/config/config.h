#pragma once
// Config is the whole configuration of the proxy: built once at start from
// the defaults, an optional YAML or JSON file, PROXY_ environment variables
// and flags, validated once, then shared read-only by everything the server
// builds. Sizes and durations stay the text the operator wrote and are read
// through accessors that apply their defaults and never fail.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "config/sections.h"
#include "config/upstream.h"

namespace tarnwick::retention {
class Registry;
struct Rules;
}  // namespace tarnwick::retention

namespace tarnwick::config {

struct RetentionConfig {
  std::string Default;                            // default
  std::map<std::string, std::string> Ecosystems;  // ecosystems
  std::map<std::string, std::string> Packages;    // packages
  std::string SweepInterval = "10m";              // sweep_interval
};

struct StorageConfig {
  std::string URL;                     // url
  std::string Path = "./cache/artifacts";  // path
  std::string MaxSize;                 // max_size
  bool DirectServe = false;            // direct_serve
  std::string DirectServeTTL;          // direct_serve_ttl
  std::string DirectServeBaseURL;      // direct_serve_base_url
  bool CacheArtifacts = true;          // cache_artifacts
  RetentionConfig Retention;           // retention
};

struct DatabaseConfig {
  std::string Driver = "sqlite";          // driver
  std::string Path = "./cache/proxy.db";  // path
  std::string URL;                        // url
  std::string HitFlushInterval;           // hit_flush_interval
  // PostgreSQL only: how long the proxy waits on the server before it
  // answers "database unavailable" instead ("0": no bound).
  std::string ConnectTimeout;    // connect_timeout: opening a session, 5s
  std::string StatementTimeout;  // statement_timeout: one statement, 5s
  std::string PoolWait;          // pool_wait: a free pooled connection, 10s

  // The printable database target: the path, or for PostgreSQL the URL with
  // its password replaced by "xxxxx" ("postgres" when the URL has no host).
  std::string String() const;
};

struct LogConfig {
  std::string Level = "info";   // level
  std::string Format = "text";  // format
};

struct AccessLogConfig {
  std::string Path;  // path
};

struct CooldownConfig {
  std::string Default;                                  // default
  std::map<std::string, std::string> Ecosystems;        // ecosystems
  std::map<std::string, std::string> Packages;          // packages
  std::map<std::string, std::string> PackagePatterns;   // package_patterns

  // The package entries re-keyed by their policy package key; a key already
  // written in that form wins over other spellings of the same package.
  std::map<std::string, std::string> NormalizedPackages() const;
  // The smallest positive cooldown configured anywhere in the section, or 0.
  base::Duration Shortest() const;
};

struct DenylistConfig {
  std::vector<std::string> Packages;  // packages
};

struct GradleBuildCacheConfig {
  bool ReadOnly = true;                   // read_only
  std::string MaxUploadSize = "100MB";    // max_upload_size
  std::string MaxAge = "168h";            // max_age
  std::string MaxSize;                    // max_size
  std::string SweepInterval = "10m";      // sweep_interval

  base::Status Validate();
};

struct GradleConfig {
  GradleBuildCacheConfig BuildCache;  // build_cache
};

struct HealthConfig {
  std::string StorageProbeInterval;  // storage_probe_interval
  base::Status Validate() const;
};

struct Config {
  std::string Listen = ":8080";                   // listen
  std::string BaseURL;                            // base_url: from listen when empty
  std::string UIBaseURL;                          // ui_base_url
  bool TrustForwardedFor = false;                 // trust_forwarded_for
  // instance_name: who this instance is to the others sharing its database,
  // across restarts; host name and listen address when empty.
  std::string InstanceName;
  bool UIRequestSources = false;                  // ui_request_sources
  bool UIFailureDetails = false;                  // ui_failure_details
  StorageConfig Storage;                          // storage
  DatabaseConfig Database;                        // database
  LogConfig Log;                                  // log
  AccessLogConfig AccessLog;                      // access_log
  UpstreamConfig Upstream;                        // upstream
  CooldownConfig Cooldown;                        // cooldown
  DenylistConfig Denylist;                        // denylist
  ScanningConfig Scanning;                        // scanning
  bool CacheMetadata = false;                     // cache_metadata
  std::string MetadataTTL;                        // metadata_ttl
  std::string MetadataMaxSize;                    // metadata_max_size
  std::string ArtifactMaxSize;                    // artifact_max_size
  std::string MetadataRewriteCacheSize;           // metadata_rewrite_cache_size
  std::string HTTPTimeout;                        // http_timeout
  std::string WriteTimeout;                       // write_timeout
  std::string ArtifactTimeout;                    // artifact_timeout
  bool MirrorAPI = false;                         // mirror_api
  MirrorConfig Mirror;                            // mirror
  bool CacheDelete = false;                       // cache_delete
  HostedConfig Hosted;                            // hosted
  GradleConfig Gradle;                            // gradle
  HealthConfig Health;                            // health
  GitConfig Git;                                  // git

  // Overlays the PROXY_ variables of the process environment. Never fails;
  // a malformed Gradle read-only value only records a warning.
  void LoadFromEnv();
  // The same with a given lookup (a variable that is unset gives none).
  void LoadFromEnv(const std::function<std::optional<std::string>(std::string_view)>& lookup);
  // The warnings LoadFromEnv recorded, in order.
  const std::vector<std::string>& EnvWarnings() const { return envWarnings_; }
  // The keys of the file that no setting has, as dotted paths, each once;
  // the server warns of each when it starts.
  const std::vector<std::string>& UnknownKeys() const { return unknownKeys_; }

  // Checks every section in a fixed order and reports the first problem;
  // fills the derived settings (ui_base_url, section defaults, kept values).
  base::Status Validate();

  // The retention periods of storage.retention, checked against the
  // registered ecosystems.
  base::Result<retention::Rules> RetentionRules(const retention::Registry& registry) const;

  // Parsed sizes (bytes) and durations with their fallbacks; never fail.
  int64_t ParseMaxSize() const;
  int64_t ParseMetadataRewriteCacheSize() const;
  int64_t ParseMetadataMaxSize() const;
  int64_t ParseArtifactMaxSize() const;
  base::Duration ParseHTTPTimeout() const;
  base::Duration ParseWriteTimeout() const;
  base::Duration ParseArtifactTimeout() const;
  base::Duration ParseHitFlushInterval() const;
  base::Duration ParseDatabaseConnectTimeout() const;
  base::Duration ParseDatabaseStatementTimeout() const;
  base::Duration ParseDatabasePoolWait() const;
  base::Duration ParseMetadataTTL() const;
  base::Duration ParseDirectServeTTL() const;
  int64_t ParseGradleBuildCacheMaxUploadSize() const;
  base::Duration ParseGradleBuildCacheMaxAge() const;
  int64_t ParseGradleBuildCacheMaxSize() const;
  base::Duration ParseGradleBuildCacheSweepInterval() const;
  base::Duration ParseRetentionSweepInterval() const;

 private:
  std::vector<std::string> envWarnings_;
  std::vector<std::string> unknownKeys_;
  friend base::Result<Config> Load(const std::string& path);
};

// One setting the environment overrides: the variable and the dotted key
// the configuration file gives the same setting.
struct EnvSetting {
  std::string_view Variable;
  std::string_view Key;
};

// Every variable LoadFromEnv reads, in the order it reads them.
std::vector<EnvSetting> EnvSettings();

// Every key at its default; no lists, maps or warnings.
Config Default();

// The defaults overlaid by a YAML (.yml, .yaml) or JSON (.json) file; any
// other name is tried as YAML, then JSON. The environment is not read.
base::Result<Config> Load(const std::string& path);

// The payload of a Load error for a file that reads fine but is refused for
// what it asks (aliases past their bounds), so the caller can report it as
// an invalid configuration rather than an unreadable file.
struct RefusedDocument {};

// The URL a server listening on listen is reached at when base_url is not
// set: its port, on localhost when it listens on every address.
std::string BaseURLFromListen(std::string_view listen);

}  // namespace tarnwick::config
