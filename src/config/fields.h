/*
 * Names each field of the configuration records with the key the configuration file uses, one
 * overload per record type. Each overload calls the visitor once per field with the key and a
 * reference to the field, in the order the record declares them. A nested section is handed over
 * whole as its record, so the visitor must accept every field type used here, from strings and
 * bools to maps, vectors and section records, and decides itself how to descend. A field left out
 * of its overload cannot be set from a file nor reached by the validator's walk.
 */
#pragma once
// The configuration record's fields as the file names them, listed once:
// fields(v, record) calls v(key, field) for every field in record order.
// The file readers lay a document onto the record with it, and the
// validator walks it to reach every field of one kind (every upstream URL).
#include "config/config.h"

namespace tarnwick::config {

// The key strings are the file's spellings, so changing one renames that setting for every
// configuration file.
template <class V> void fields(V& v, RetentionConfig& c) {
  v("default", c.Default);
  v("ecosystems", c.Ecosystems);
  v("packages", c.Packages);
  v("sweep_interval", c.SweepInterval);
}
// The retention key nests RetentionConfig inside storage, so its settings live under
// storage.retention.
template <class V> void fields(V& v, StorageConfig& c) {
  v("url", c.URL);
  v("path", c.Path);
  v("max_size", c.MaxSize);
  v("direct_serve", c.DirectServe);
  v("direct_serve_ttl", c.DirectServeTTL);
  v("direct_serve_base_url", c.DirectServeBaseURL);
  v("cache_artifacts", c.CacheArtifacts);
  v("retention", c.Retention);
}
// The three PostgreSQL timeouts are handed over as their raw texts; the Config accessors parse
// them and apply their defaults later.
template <class V> void fields(V& v, DatabaseConfig& c) {
  v("driver", c.Driver);
  v("path", c.Path);
  v("url", c.URL);
  v("hit_flush_interval", c.HitFlushInterval);
  v("connect_timeout", c.ConnectTimeout);
  v("statement_timeout", c.StatementTimeout);
  v("pool_wait", c.PoolWait);
}
template <class V> void fields(V& v, LogConfig& c) {
  v("level", c.Level);
  v("format", c.Format);
}
template <class V> void fields(V& v, AccessLogConfig& c) { v("path", c.Path); }
// Every key is offered whatever type holds; nothing here ties the keys to one another or checks
// their values.
template <class V> void fields(V& v, AuthConfig& c) {
  v("type", c.Type);
  v("token", c.Token);
  v("username", c.Username);
  v("password", c.Password);
  v("header_name", c.HeaderName);
  v("header_value", c.HeaderValue);
  v("region", c.Region);
}
template <class V> void fields(V& v, GitUpstream& c) {
  v("url", c.URL);
  v("repos", c.Repos);
}
// Each upstream and each of its companion lists and maps is its own key; an upstream field not
// listed here is invisible to the walk over upstream URLs.
template <class V> void fields(V& v, UpstreamConfig& c) {
  v("allow_private_hosts", c.AllowPrivateHosts);
  v("allow_loopback", c.AllowLoopback);
  v("npm", c.Npm);
  v("npm_full_metadata", c.NpmFullMetadata);
  v("npm_routes", c.NpmRoutes);
  v("cargo", c.Cargo);
  v("cargo_download", c.CargoDownload);
  v("gem", c.Gem);
  v("go", c.Go);
  v("go_sumdbs", c.GoSumDBs);
  v("go_sumdbs_offline", c.GoSumDBsOffline);
  v("go_vulndb", c.GoVulnDB);
  v("hex", c.Hex);
  v("hex_api", c.HexAPI);
  v("pub", c.Pub);
  v("pypi", c.PyPI);
  v("pypi_download", c.PyPIDownload);
  v("maven", c.Maven);
  v("maven_repositories", c.MavenRepositories);
  v("maven_without_checksums", c.MavenWithoutChecksums);
  v("gradle_plugin_portal", c.GradlePluginPortal);
  v("nuget", c.NuGet);
  v("nuget_search", c.NuGetSearch);
  v("composer", c.Composer);
  v("composer_repository", c.ComposerRepository);
  v("composer_routes", c.ComposerRoutes);
  v("conan", c.Conan);
  v("chef", c.Chef);
  v("conda", c.Conda);
  v("cran", c.CRAN);
  v("julia", c.Julia);
  v("oci_default", c.OCIDefault);
  v("swift", c.Swift);
  v("debian", c.Debian);
  v("debian_repositories", c.DebianRepositories);
  v("rpm", c.RPM);
  v("homebrew_api", c.HomebrewAPI);
  v("homebrew_artifact", c.HomebrewArtifact);
  v("helm", c.Helm);
  v("apk", c.APK);
  v("arch", c.Arch);
  v("freebsd", c.FreeBSD);
  v("oci", c.OCI);
  v("oci_mirrors", c.OCIMirrors);
  v("generic", c.Generic);
  v("generic_artifacts", c.GenericArtifacts);
  v("generic_paths", c.GenericPaths);
  v("git", c.Git);
  v("auth", c.Auth);
}
// package_patterns sits beside packages under cooldown; all four are handed over as the texts the
// operator wrote.
template <class V> void fields(V& v, CooldownConfig& c) {
  v("default", c.Default);
  v("ecosystems", c.Ecosystems);
  v("packages", c.Packages);
  v("package_patterns", c.PackagePatterns);
}
template <class V> void fields(V& v, DenylistConfig& c) { v("packages", c.Packages); }
// One scanner entry; scanners in ScanningConfig hands the visitor the whole list of these.
template <class V> void fields(V& v, ScannerConfig& c) {
  v("name", c.Name);
  v("url", c.URL);
  v("mode", c.Mode);
  v("ecosystems", c.Ecosystems);
  v("headers", c.Headers);
}
template <class V> void fields(V& v, ScanningConfig& c) {
  v("enabled", c.Enabled);
  v("fail_open", c.FailOpen);
  v("timeout", c.Timeout);
  v("signing_key", c.SigningKey);
  v("fetch_base_url", c.FetchBaseURL);
  v("scanners", c.Scanners);
}
template <class V> void fields(V& v, MirrorSchedule& c) {
  v("images", c.Images);
  v("interval", c.Interval);
  v("platforms", c.Platforms);
}
template <class V> void fields(V& v, MirrorConfig& c) { v("schedules", c.Schedules); }
template <class V> void fields(V& v, HostedConfig& c) {
  v("enabled", c.Enabled);
  v("token", c.Token);
  v("max_upload_size", c.MaxUploadSize);
  v("npm_scopes", c.NpmScopes);
  v("composer_vendors", c.ComposerVendors);
}
// The defaults such as 168h for max_age live in the struct itself; this list only names the keys.
template <class V> void fields(V& v, GradleBuildCacheConfig& c) {
  v("read_only", c.ReadOnly);
  v("max_upload_size", c.MaxUploadSize);
  v("max_age", c.MaxAge);
  v("max_size", c.MaxSize);
  v("sweep_interval", c.SweepInterval);
}
template <class V> void fields(V& v, GradleConfig& c) { v("build_cache", c.BuildCache); }
template <class V> void fields(V& v, HealthConfig& c) { v("storage_probe_interval", c.StorageProbeInterval); }
template <class V> void fields(V& v, GitConfig& c) {
  v("cache_dir", c.CacheDir);
  v("max_size", c.MaxSize);
  v("max_repo_size", c.MaxRepoSize);
  v("refresh_wait", c.RefreshWait);
  v("stale_max_age", c.StaleMaxAge);
}
template <class V> void fields(V& v, Config& c) {
  v("listen", c.Listen);
  v("base_url", c.BaseURL);
  v("ui_base_url", c.UIBaseURL);
  v("trust_forwarded_for", c.TrustForwardedFor);
  v("instance_name", c.InstanceName);
  v("ui_request_sources", c.UIRequestSources);
  v("ui_failure_details", c.UIFailureDetails);
  v("storage", c.Storage);
  v("database", c.Database);
  v("log", c.Log);
  v("access_log", c.AccessLog);
  v("upstream", c.Upstream);
  v("cooldown", c.Cooldown);
  v("denylist", c.Denylist);
  v("scanning", c.Scanning);
  v("cache_metadata", c.CacheMetadata);
  v("metadata_ttl", c.MetadataTTL);
  v("metadata_max_size", c.MetadataMaxSize);
  v("artifact_max_size", c.ArtifactMaxSize);
  v("metadata_rewrite_cache_size", c.MetadataRewriteCacheSize);
  v("http_timeout", c.HTTPTimeout);
  v("write_timeout", c.WriteTimeout);
  v("artifact_timeout", c.ArtifactTimeout);
  v("mirror_api", c.MirrorAPI);
  v("mirror", c.Mirror);
  v("cache_delete", c.CacheDelete);
  v("hosted", c.Hosted);
  v("gradle", c.Gradle);
  v("health", c.Health);
  v("git", c.Git);
}

}  // namespace tarnwick::config
