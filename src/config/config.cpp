/*
 * Builds the proxy's settings in layers. Default fills in the upstream registry base URLs, and
 * LoadFromEnv then overwrites any field whose variable is set to non-empty text. The environment
 * is read through three tables of variable name, file key and field accessor (text, boolean, comma
 * list), plus one strict boolean for the Gradle build cache's read-only flag. EnvSettings lists
 * the same tables so the settings reference can be checked against them. The Parse accessors turn
 * the stored text into sizes and durations, and fall back to a default when the text is empty or
 * unreadable. The cooldown helpers normalize package keys and find the shortest configured
 * cooldown.
 */
#include "config/config.h"

#include <cstdlib>

#include "base/text.h"
#include "base/time.h"
#include "config/cooldown.h"
#include "config/parse.h"
#include "identity/packageurl/keys.h"
#include "identity/purl/purl.h"

namespace tarnwick::config {

using namespace std::chrono_literals;

// Sets only the upstream base URLs. Every other field keeps the value given by Config's own
// initializers until LoadFromEnv or a config file changes it.
Config Default() {
  Config c;
  UpstreamConfig& u = c.Upstream;
  u.Npm = "https://registry.npmjs.org";
  u.Cargo = "https://index.crates.io";
  u.CargoDownload = "https://static.crates.io/crates";
  u.Gem = "https://rubygems.org";
  u.Go = "https://proxy.golang.org";
  u.GoVulnDB = "https://vuln.go.dev";
  u.Hex = "https://repo.hex.pm";
  u.HexAPI = "https://hex.pm/api";
  u.Pub = "https://pub.dev";
  u.PyPI = "https://pypi.org";
  u.PyPIDownload = "https://files.pythonhosted.org";
  u.Maven = "https://repo1.maven.org/maven2";
  u.GradlePluginPortal = "https://plugins.gradle.org/m2";
  u.NuGet = "https://api.nuget.org";
  u.NuGetSearch = "https://azuresearch-usnc.nuget.org";
  u.Composer = "https://packagist.org";
  u.ComposerRepository = "https://repo.packagist.org";
  u.Conan = "https://center2.conan.io";
  u.Chef = "https://supermarket.chef.io";
  u.Conda = "https://conda.anaconda.org";
  u.CRAN = "https://cloud.r-project.org";
  u.Julia = "https://pkg.julialang.org";
  u.OCIDefault = "https://registry-1.docker.io";
  u.Swift = "https://swiftpackageindex.com/api/registry/swift";
  u.Debian = "http://deb.debian.org/debian";
  u.RPM = "https://dl.fedoraproject.org/pub/fedora/linux";
  u.HomebrewAPI = "https://formulae.brew.sh/api";
  u.HomebrewArtifact = "https://ghcr.io";
  return c;
}

// ---- environment ----

namespace {

using Lookup = std::function<std::optional<std::string>(std::string_view)>;

// One row of the text table. LoadFromEnv uses name and field; key is read only by EnvSettings.
struct TextVar {
  std::string_view name;
  std::string_view key;  // the file's dotted key of the same field
  // An accessor that returns a reference into whichever Config it is given, so one static table
  // can write into any instance.
  std::string& (*field)(Config&) = nullptr;
};

// A captureless lambda converts to the plain function pointer a row stores. expr is a member path
// relative to Config, such as Storage.URL.
#define TW_FIELD(expr) [](Config& c) -> std::string& { return c.expr; }

// Each text key's variable and the key itself: the variable is "PROXY_" and
// the key's dotted path in upper case, "." turned into "_" (ui_base_url is
// read from PROXY_UI_URL). The keys are listed so that the settings
// reference can be checked against what is read here.
const TextVar kTextVars[] = {
    {"PROXY_LISTEN", "listen", TW_FIELD(Listen)},
    {"PROXY_BASE_URL", "base_url", TW_FIELD(BaseURL)},
    {"PROXY_UI_URL", "ui_base_url", TW_FIELD(UIBaseURL)},
    {"PROXY_INSTANCE_NAME", "instance_name", TW_FIELD(InstanceName)},
    {"PROXY_STORAGE_URL", "storage.url", TW_FIELD(Storage.URL)},
    {"PROXY_STORAGE_PATH", "storage.path", TW_FIELD(Storage.Path)},
    {"PROXY_STORAGE_MAX_SIZE", "storage.max_size", TW_FIELD(Storage.MaxSize)},
    {"PROXY_STORAGE_DIRECT_SERVE_TTL", "storage.direct_serve_ttl", TW_FIELD(Storage.DirectServeTTL)},
    {"PROXY_STORAGE_DIRECT_SERVE_BASE_URL", "storage.direct_serve_base_url", TW_FIELD(Storage.DirectServeBaseURL)},
    {"PROXY_STORAGE_RETENTION_DEFAULT", "storage.retention.default", TW_FIELD(Storage.Retention.Default)},
    {"PROXY_STORAGE_RETENTION_SWEEP_INTERVAL", "storage.retention.sweep_interval", TW_FIELD(Storage.Retention.SweepInterval)},
    {"PROXY_DATABASE_DRIVER", "database.driver", TW_FIELD(Database.Driver)},
    {"PROXY_DATABASE_PATH", "database.path", TW_FIELD(Database.Path)},
    {"PROXY_DATABASE_URL", "database.url", TW_FIELD(Database.URL)},
    {"PROXY_DATABASE_HIT_FLUSH_INTERVAL", "database.hit_flush_interval", TW_FIELD(Database.HitFlushInterval)},
    {"PROXY_DATABASE_CONNECT_TIMEOUT", "database.connect_timeout", TW_FIELD(Database.ConnectTimeout)},
    {"PROXY_DATABASE_STATEMENT_TIMEOUT", "database.statement_timeout", TW_FIELD(Database.StatementTimeout)},
    {"PROXY_DATABASE_POOL_WAIT", "database.pool_wait", TW_FIELD(Database.PoolWait)},
    {"PROXY_LOG_LEVEL", "log.level", TW_FIELD(Log.Level)},
    {"PROXY_LOG_FORMAT", "log.format", TW_FIELD(Log.Format)},
    {"PROXY_ACCESS_LOG_PATH", "access_log.path", TW_FIELD(AccessLog.Path)},
    {"PROXY_UPSTREAM_NPM", "upstream.npm", TW_FIELD(Upstream.Npm)},
    {"PROXY_UPSTREAM_CARGO", "upstream.cargo", TW_FIELD(Upstream.Cargo)},
    {"PROXY_UPSTREAM_CARGO_DOWNLOAD", "upstream.cargo_download", TW_FIELD(Upstream.CargoDownload)},
    {"PROXY_UPSTREAM_GEM", "upstream.gem", TW_FIELD(Upstream.Gem)},
    {"PROXY_UPSTREAM_GO", "upstream.go", TW_FIELD(Upstream.Go)},
    {"PROXY_UPSTREAM_GO_VULNDB", "upstream.go_vulndb", TW_FIELD(Upstream.GoVulnDB)},
    {"PROXY_UPSTREAM_HEX", "upstream.hex", TW_FIELD(Upstream.Hex)},
    {"PROXY_UPSTREAM_HEX_API", "upstream.hex_api", TW_FIELD(Upstream.HexAPI)},
    {"PROXY_UPSTREAM_PUB", "upstream.pub", TW_FIELD(Upstream.Pub)},
    {"PROXY_UPSTREAM_PYPI", "upstream.pypi", TW_FIELD(Upstream.PyPI)},
    {"PROXY_UPSTREAM_PYPI_DOWNLOAD", "upstream.pypi_download", TW_FIELD(Upstream.PyPIDownload)},
    {"PROXY_UPSTREAM_MAVEN", "upstream.maven", TW_FIELD(Upstream.Maven)},
    {"PROXY_UPSTREAM_GRADLE_PLUGIN_PORTAL", "upstream.gradle_plugin_portal", TW_FIELD(Upstream.GradlePluginPortal)},
    {"PROXY_UPSTREAM_NUGET", "upstream.nuget", TW_FIELD(Upstream.NuGet)},
    {"PROXY_UPSTREAM_NUGET_SEARCH", "upstream.nuget_search", TW_FIELD(Upstream.NuGetSearch)},
    {"PROXY_UPSTREAM_COMPOSER", "upstream.composer", TW_FIELD(Upstream.Composer)},
    {"PROXY_UPSTREAM_COMPOSER_REPOSITORY", "upstream.composer_repository", TW_FIELD(Upstream.ComposerRepository)},
    {"PROXY_UPSTREAM_CONAN", "upstream.conan", TW_FIELD(Upstream.Conan)},
    {"PROXY_UPSTREAM_CHEF", "upstream.chef", TW_FIELD(Upstream.Chef)},
    {"PROXY_UPSTREAM_CONDA", "upstream.conda", TW_FIELD(Upstream.Conda)},
    {"PROXY_UPSTREAM_CRAN", "upstream.cran", TW_FIELD(Upstream.CRAN)},
    {"PROXY_UPSTREAM_JULIA", "upstream.julia", TW_FIELD(Upstream.Julia)},
    {"PROXY_UPSTREAM_OCI_DEFAULT", "upstream.oci_default", TW_FIELD(Upstream.OCIDefault)},
    {"PROXY_UPSTREAM_SWIFT", "upstream.swift", TW_FIELD(Upstream.Swift)},
    {"PROXY_UPSTREAM_DEBIAN", "upstream.debian", TW_FIELD(Upstream.Debian)},
    {"PROXY_UPSTREAM_RPM", "upstream.rpm", TW_FIELD(Upstream.RPM)},
    {"PROXY_UPSTREAM_HOMEBREW_API", "upstream.homebrew_api", TW_FIELD(Upstream.HomebrewAPI)},
    {"PROXY_UPSTREAM_HOMEBREW_ARTIFACT", "upstream.homebrew_artifact", TW_FIELD(Upstream.HomebrewArtifact)},
    {"PROXY_COOLDOWN_DEFAULT", "cooldown.default", TW_FIELD(Cooldown.Default)},
    {"PROXY_SCANNING_TIMEOUT", "scanning.timeout", TW_FIELD(Scanning.Timeout)},
    {"PROXY_SCANNING_SIGNING_KEY", "scanning.signing_key", TW_FIELD(Scanning.SigningKey)},
    {"PROXY_SCANNING_FETCH_BASE_URL", "scanning.fetch_base_url", TW_FIELD(Scanning.FetchBaseURL)},
    {"PROXY_METADATA_TTL", "metadata_ttl", TW_FIELD(MetadataTTL)},
    {"PROXY_METADATA_MAX_SIZE", "metadata_max_size", TW_FIELD(MetadataMaxSize)},
    {"PROXY_ARTIFACT_MAX_SIZE", "artifact_max_size", TW_FIELD(ArtifactMaxSize)},
    {"PROXY_METADATA_REWRITE_CACHE_SIZE", "metadata_rewrite_cache_size", TW_FIELD(MetadataRewriteCacheSize)},
    {"PROXY_HTTP_TIMEOUT", "http_timeout", TW_FIELD(HTTPTimeout)},
    {"PROXY_WRITE_TIMEOUT", "write_timeout", TW_FIELD(WriteTimeout)},
    {"PROXY_ARTIFACT_TIMEOUT", "artifact_timeout", TW_FIELD(ArtifactTimeout)},
    {"PROXY_HOSTED_TOKEN", "hosted.token", TW_FIELD(Hosted.Token)},
    {"PROXY_HOSTED_MAX_UPLOAD_SIZE", "hosted.max_upload_size", TW_FIELD(Hosted.MaxUploadSize)},
    {"PROXY_GRADLE_BUILD_CACHE_MAX_UPLOAD_SIZE", "gradle.build_cache.max_upload_size", TW_FIELD(Gradle.BuildCache.MaxUploadSize)},
    {"PROXY_GRADLE_BUILD_CACHE_MAX_AGE", "gradle.build_cache.max_age", TW_FIELD(Gradle.BuildCache.MaxAge)},
    {"PROXY_GRADLE_BUILD_CACHE_MAX_SIZE", "gradle.build_cache.max_size", TW_FIELD(Gradle.BuildCache.MaxSize)},
    {"PROXY_GRADLE_BUILD_CACHE_SWEEP_INTERVAL", "gradle.build_cache.sweep_interval", TW_FIELD(Gradle.BuildCache.SweepInterval)},
    {"PROXY_HEALTH_STORAGE_PROBE_INTERVAL", "health.storage_probe_interval", TW_FIELD(Health.StorageProbeInterval)},
    {"PROXY_GIT_CACHE_DIR", "git.cache_dir", TW_FIELD(Git.CacheDir)},
    {"PROXY_GIT_MAX_SIZE", "git.max_size", TW_FIELD(Git.MaxSize)},
    {"PROXY_GIT_MAX_REPO_SIZE", "git.max_repo_size", TW_FIELD(Git.MaxRepoSize)},
    {"PROXY_GIT_REFRESH_WAIT", "git.refresh_wait", TW_FIELD(Git.RefreshWait)},
    {"PROXY_GIT_STALE_MAX_AGE", "git.stale_max_age", TW_FIELD(Git.StaleMaxAge)},
};
#undef TW_FIELD

// Same shape as TextVar, for fields that LoadFromEnv sets from "true" or "1".
struct BoolVar {
  std::string_view name;
  std::string_view key;
  bool& (*field)(Config&);
};

// The macro is redefined for each table so that the lambda returns the field type that table
// needs.
#define TW_FIELD(expr) [](Config& c) -> bool& { return c.expr; }
const BoolVar kBoolVars[] = {
    {"PROXY_TRUST_FORWARDED_FOR", "trust_forwarded_for", TW_FIELD(TrustForwardedFor)},
    {"PROXY_UI_REQUEST_SOURCES", "ui_request_sources", TW_FIELD(UIRequestSources)},
    {"PROXY_UI_FAILURE_DETAILS", "ui_failure_details", TW_FIELD(UIFailureDetails)},
    {"PROXY_STORAGE_DIRECT_SERVE", "storage.direct_serve", TW_FIELD(Storage.DirectServe)},
    {"PROXY_STORAGE_CACHE_ARTIFACTS", "storage.cache_artifacts", TW_FIELD(Storage.CacheArtifacts)},
    {"PROXY_UPSTREAM_ALLOW_LOOPBACK", "upstream.allow_loopback", TW_FIELD(Upstream.AllowLoopback)},
    {"PROXY_UPSTREAM_NPM_FULL_METADATA", "upstream.npm_full_metadata", TW_FIELD(Upstream.NpmFullMetadata)},
    {"PROXY_UPSTREAM_GO_SUMDBS_OFFLINE", "upstream.go_sumdbs_offline", TW_FIELD(Upstream.GoSumDBsOffline)},
    {"PROXY_SCANNING_ENABLED", "scanning.enabled", TW_FIELD(Scanning.Enabled)},
    {"PROXY_SCANNING_FAIL_OPEN", "scanning.fail_open", TW_FIELD(Scanning.FailOpen)},
    {"PROXY_CACHE_METADATA", "cache_metadata", TW_FIELD(CacheMetadata)},
    {"PROXY_MIRROR_API", "mirror_api", TW_FIELD(MirrorAPI)},
    {"PROXY_CACHE_DELETE", "cache_delete", TW_FIELD(CacheDelete)},
    {"PROXY_HOSTED_ENABLED", "hosted.enabled", TW_FIELD(Hosted.Enabled)},
};
#undef TW_FIELD

// Same shape again, for fields that hold a comma-separated list.
struct ListVar {
  std::string_view name;
  std::string_view key;
  std::vector<std::string>& (*field)(Config&);
};

#define TW_FIELD(expr) [](Config& c) -> std::vector<std::string>& { return c.expr; }
const ListVar kListVars[] = {
    {"PROXY_UPSTREAM_ALLOW_PRIVATE_HOSTS", "upstream.allow_private_hosts", TW_FIELD(Upstream.AllowPrivateHosts)},
    {"PROXY_HOSTED_NPM_SCOPES", "hosted.npm_scopes", TW_FIELD(Hosted.NpmScopes)},
    {"PROXY_HOSTED_COMPOSER_VENDORS", "hosted.composer_vendors", TW_FIELD(Hosted.ComposerVendors)},
};
#undef TW_FIELD

// Read apart from the other booleans: a value it cannot read keeps the cache
// closed to uploads and is reported.
constexpr EnvSetting kReadOnlyVar = {"PROXY_GRADLE_BUILD_CACHE_READ_ONLY", "gradle.build_cache.read_only"};

// strconv.ParseBool's spellings.
std::optional<bool> parseStrictBool(std::string_view s) {
  // Matching is exact and case-sensitive against these spellings. "TrUe", "yes" or " true" give
  // nullopt, so the caller trims spaces first.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

}  // namespace

void Config::LoadFromEnv() {
  // An unset variable gives nullopt. A variable set to empty text gives "", which get treats
  // exactly like unset.
  LoadFromEnv([](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

// Fields are overwritten in table order: text, then booleans, then lists, then the read-only flag.
// A field with no non-empty variable keeps the value it had before.
void Config::LoadFromEnv(const Lookup& lookup) {
  // Collapses unset and empty into "". As a result, an empty variable can never clear a field.
  auto get = [&](std::string_view name) -> std::string {
    std::optional<std::string> v = lookup(name);
    return v ? *v : std::string();
  };
  for (const TextVar& v : kTextVars) {
    // Text values are stored exactly as given, without trimming.
    if (std::string s = get(v.name); !s.empty()) v.field(*this) = std::move(s);
  }
  for (const BoolVar& v : kBoolVars) {
    // Any non-empty value other than exactly "true" or "1" sets the field to false. For example,
    // "TRUE" or "yes" gives false.
    if (std::string s = get(v.name); !s.empty()) v.field(*this) = s == "true" || s == "1";
  }
  for (const ListVar& v : kListVars) {
    std::string s = get(v.name);
    if (s.empty()) continue;
    std::vector<std::string> parts;
    std::string_view rest = s;
    // Splits on commas, trims each piece and drops empty ones. For example, "a, ,b," gives [a, b].
    while (true) {
      size_t comma = rest.find(',');
      std::string_view part = base::TrimSpace(rest.substr(0, comma));
      if (!part.empty()) parts.emplace_back(part);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    // A value made only of commas and spaces, such as ",,", leaves the field as it was instead of
    // emptying it.
    if (!parts.empty()) v.field(*this) = std::move(parts);
  }
  constexpr std::string_view kReadOnly = kReadOnlyVar.Variable;
  if (std::string s = get(kReadOnly); !s.empty()) {
    // Surrounding spaces are trimmed before the strict parse, so " false " is read as false.
    if (std::optional<bool> b = parseStrictBool(base::TrimSpace(s))) {
      Gradle.BuildCache.ReadOnly = *b;
    } else {
      // A value we cannot read must never open the cache to uploads.
      Gradle.BuildCache.ReadOnly = true;
      // The warning is kept on the Config rather than printed here.
      envWarnings_.push_back(fmt::format("ignoring {}={}: not a boolean, keeping the Gradle build cache read-only",
                                         kReadOnly, base::Quote(s)));
    }
  }
}

// Rows come in table order (text, booleans, lists), followed by the read-only variable.
std::vector<EnvSetting> EnvSettings() {
  std::vector<EnvSetting> out;
  for (const TextVar& v : kTextVars) out.push_back({v.name, v.key});
  for (const BoolVar& v : kBoolVars) out.push_back({v.name, v.key});
  for (const ListVar& v : kListVars) out.push_back({v.name, v.key});
  out.push_back(kReadOnlyVar);
  return out;
}

// ---- accessors ----

namespace {

// Falls back only when ParseSize rejects the text; a parsed value is returned unchanged.
int64_t sizeOr(std::string_view text, int64_t fallback) {
  auto n = ParseSize(text);
  return n ? *n : fallback;
}

}  // namespace

// Empty or unreadable text gives 0.
int64_t Config::ParseMaxSize() const {
  if (Storage.MaxSize.empty()) return 0;
  return sizeOr(Storage.MaxSize, 0);
}

int64_t Config::ParseMetadataRewriteCacheSize() const {
  // 256 << 20 is 268,435,456 bytes. Empty, unreadable or negative text gives this default, while
  // an explicit 0 is kept.
  constexpr int64_t kDefault = 256 << 20;
  if (MetadataRewriteCacheSize.empty()) return kDefault;
  auto n = ParseSize(MetadataRewriteCacheSize);
  if (!n || *n < 0) return kDefault;
  return *n;
}

int64_t Config::ParseMetadataMaxSize() const {
  // 100 << 20 is 104,857,600 bytes. Unlike the rewrite cache, a value of zero or below also falls
  // back to this default.
  constexpr int64_t kDefault = 100 << 20;
  auto n = ParseSize(MetadataMaxSize);
  if (MetadataMaxSize.empty() || !n || *n <= 0) return kDefault;
  return *n;
}

int64_t Config::ParseArtifactMaxSize() const {
  // Text that ParseSize rejects, or a negative size, gives 0.
  auto n = ParseSize(ArtifactMaxSize);
  if (!n || *n < 0) return 0;
  return *n;
}

// The fallbacks handed to parseRequestTimeout are 30 seconds for HTTP and five minutes for writes
// and artifacts.
base::Duration Config::ParseHTTPTimeout() const { return parseRequestTimeout(HTTPTimeout, 30s); }
base::Duration Config::ParseWriteTimeout() const { return parseRequestTimeout(WriteTimeout, 5min); }
base::Duration Config::ParseArtifactTimeout() const { return parseRequestTimeout(ArtifactTimeout, 5min); }

base::Duration Config::ParseHitFlushInterval() const {
  // Empty, unreadable or negative text gives one second; an explicit zero is kept.
  if (Database.HitFlushInterval.empty()) return 1s;
  auto d = base::ParseDuration(Database.HitFlushInterval);
  if (!d || d->count() < 0) return 1s;
  return *d;
}

base::Duration Config::ParseDatabaseConnectTimeout() const {
  return parseRequestTimeout(Database.ConnectTimeout, 5s);
}
base::Duration Config::ParseDatabaseStatementTimeout() const {
  return parseRequestTimeout(Database.StatementTimeout, 5s);
}
base::Duration Config::ParseDatabasePoolWait() const { return parseRequestTimeout(Database.PoolWait, 10s); }

base::Duration Config::ParseMetadataTTL() const {
  // Any parsed duration is returned as is, including zero or a negative one. Only empty or
  // unreadable text gives five minutes.
  if (MetadataTTL.empty()) return 5min;
  auto d = base::ParseDuration(MetadataTTL);
  return d ? *d : base::Duration(5min);
}

base::Duration Config::ParseDirectServeTTL() const {
  // Same rule as the metadata TTL, with a 15-minute fallback.
  if (Storage.DirectServeTTL.empty()) return 15min;
  auto d = base::ParseDuration(Storage.DirectServeTTL);
  return d ? *d : base::Duration(15min);
}

int64_t Config::ParseGradleBuildCacheMaxUploadSize() const {
  // The same 104,857,600-byte default as the metadata limit; a value of zero or below falls back
  // to it.
  constexpr int64_t kDefault = 100 << 20;
  auto n = ParseSize(Gradle.BuildCache.MaxUploadSize);
  if (!n || *n <= 0) return kDefault;
  return *n;
}

base::Duration Config::ParseGradleBuildCacheMaxAge() const {
  // Unreadable text or a negative duration gives a zero duration.
  auto d = parseDayDuration(Gradle.BuildCache.MaxAge);
  if (!d || d->count() < 0) return base::Duration{};
  return *d;
}

int64_t Config::ParseGradleBuildCacheMaxSize() const {
  // Text that ParseSize rejects, or a negative size, gives 0.
  auto n = ParseSize(Gradle.BuildCache.MaxSize);
  if (!n || *n < 0) return 0;
  return *n;
}

base::Duration Config::ParseGradleBuildCacheSweepInterval() const {
  // Only a positive parsed interval is kept; everything else gives ten minutes.
  auto d = base::ParseDuration(Gradle.BuildCache.SweepInterval);
  if (Gradle.BuildCache.SweepInterval.empty() || !d || d->count() <= 0) return 10min;
  return *d;
}

base::Duration Config::ParseRetentionSweepInterval() const {
  // An interval under one minute gives ten minutes. A parsed 30 seconds becomes ten minutes, while
  // exactly one minute is kept.
  auto d = parseDayDuration(Storage.Retention.SweepInterval);
  if (Storage.Retention.SweepInterval.empty() || !d || *d < base::Duration(1min)) return 10min;
  return *d;
}

std::string DatabaseConfig::String() const {
  // Any driver other than "postgres" shows the SQLite path. A postgres URL that does not parse or
  // has no host shows just "postgres"; otherwise the URL is shown in redacted form.
  if (Driver != "postgres") return Path;
  auto u = base::ParseURL(URL);
  if (!u || u->Host.empty()) return "postgres";
  return u->Redacted();
}

// ---- cooldown section ----

std::map<std::string, std::string> CooldownConfig::NormalizedPackages() const {
  // Keys that parse as package URLs are rewritten to their policy key, and keys that do not parse
  // are kept verbatim. When several keys collapse to one normalized key, a key already in
  // normalized form always wins; otherwise the first one met in iteration order wins.
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : Packages) {
    std::string normalized = key;
    if (auto p = purl::Parse(key)) normalized = packageurl::PolicyPackageKey(p->ToString());
    if (!out.contains(normalized) || normalized == key) out[normalized] = value;
  }
  return out;
}

base::Duration CooldownConfig::Shortest() const {
  // A zero result means no cooldown applies. Only positive parsed durations count, and unreadable
  // texts are skipped. For example, a three-day default and a one-day package entry give one day.
  base::Duration best{};
  auto take = [&best](std::string_view text) {
    auto d = cooldown::ParseDuration(text);
    if (d && d->count() > 0 && (best.count() == 0 || *d < best)) best = *d;
  };
  take(Default);
  for (const auto& [k, v] : Ecosystems) take(v);
  for (const auto& [k, v] : Packages) take(v);
  for (const auto& [k, v] : PackagePatterns) take(v);
  return best;
}

}  // namespace tarnwick::config
