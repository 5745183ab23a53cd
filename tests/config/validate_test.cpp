/*
 * Tests for `Config::Validate`, which checks a configuration and fills in derived settings. Most
 * tests hand `runCases` a list of named mutations, each applied to a fresh `Default()` config,
 * together with the exact error message expected, or an empty string when validation must pass.
 * Because whole messages are compared, the tests pin both each message's wording and which check
 * runs first when several fields are wrong. Other tests call `Validate` directly to check the
 * values it fills in, and check that credentials never show up in error text.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "config/config.h"

namespace tarnwick::config {
namespace {

using namespace std::chrono_literals;
using Mut = std::function<void(Config&)>;

// One table row: `name` labels failure output, `mutate` edits a default config, and `want` is the
// exact expected message.
struct Case {
  std::string name;
  Mut mutate;
  std::string want;  // empty: valid
};

// Builds a `MirrorSchedule` from its parts; `platforms` defaults to empty, so most schedule cases
// can leave it out.
MirrorSchedule makeSchedule(std::vector<std::string> images, std::string interval,
                            std::vector<std::string> platforms = {}) {
  MirrorSchedule s;
  s.Images = std::move(images);
  s.Interval = std::move(interval);
  s.Platforms = std::move(platforms);
  return s;
}

// Each case gets its own `Default()` config, so one case's mutation never leaks into the next. A
// passing case checks only that the status is truthy, and a failing case must match `want`
// character for character.
void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Config cfg = Default();
    c.mutate(cfg);
    auto st = cfg.Validate();
    if (c.want.empty()) {
      // gtest builds the streamed message only when the expectation fails, so `error()` is read
      // only on a failed status.
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      // `ASSERT_FALSE` returns from `runCases` on failure, which skips the remaining cases and
      // stops `error()` from being read on a success.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.want) << c.name;
    }
  }
}

// `Validate` on the defaults must succeed and fill derived fields. `UIBaseURL` copies `BaseURL`,
// and size strings turn into byte counts: "100MB" is 100 << 20 = 104,857,600. "5GB" is 5 << 30 =
// 5,368,709,120, which is past the 32-bit range, so the expected value is built as `int64_t`.
TEST(Validate, DefaultsAreValidAndFillDerivedSettings) {
  Config c = Default();
  ASSERT_TRUE(c.Validate());
  EXPECT_EQ(c.UIBaseURL, c.BaseURL);
  EXPECT_EQ(c.Gradle.BuildCache.MaxUploadSize, "100MB");
  EXPECT_EQ(c.Hosted.MaxUploadSize, "100MB");
  EXPECT_EQ(c.Hosted.MaxUploadBytes(), 100 << 20);
  EXPECT_EQ(c.Git.CacheDir, "./cache/git");
  EXPECT_EQ(c.Git.MaxRepoSize, "5GB");
  EXPECT_EQ(c.Git.MaxRepoSizeBytes(), int64_t{5} << 30);
  // `Git.MaxSize` is separate from `MaxRepoSize`; when left at its default it reads as 0 bytes.
  EXPECT_EQ(c.Git.MaxSizeBytes(), 0);
  EXPECT_EQ(c.Git.RefreshWaitDuration(), 5s);
  EXPECT_EQ(c.Git.StaleMaxAgeDuration(), 24h);
  // The trailing comment is matched by `KeptValuesAndFilledDefaults`, where enabling scanning
  // yields "30s".
  EXPECT_EQ(c.Scanning.Timeout, "");  // only filled when scanning is on

  // Validating an already validated copy must also pass and keep the filled `UIBaseURL`, so
  // `Validate` can run again on its own output.
  Config again = c;
  ASSERT_TRUE(again.Validate());
  EXPECT_EQ(again.UIBaseURL, c.UIBaseURL);
}

// Each row breaks one field, except the last, which breaks two. `base_url` takes any form, while
// `ui_base_url` must be absolute. Log level matching ignores case ("DEBUG" passes), but the driver
// name does not ("SQLite" fails). Bad sizes are echoed upper-cased ("lots" becomes "LOTS"). A
// negative `direct_serve_ttl` passes, but a negative `max_size` does not. The last row shows the
// driver is checked before the log level.
TEST(Validate, TopLevelAndStorageChecksInOrder) {
  runCases({
      {"listen", [](Config& c) { c.Listen = ""; }, "listen address is required"},
      {"base_url any form", [](Config& c) { c.BaseURL = "word"; }, ""},
      {"ui_base_url", [](Config& c) { c.UIBaseURL = "ui.example.com"; },
       "invalid ui_base_url \"ui.example.com\": must be an absolute URL"},
      {"storage", [](Config& c) { c.Storage.Path = ""; }, "storage.url or storage.path is required"},
      {"storage url only", [](Config& c) { c.Storage = {}; c.Storage.URL = "s3://b"; }, ""},
      {"sqlite path", [](Config& c) { c.Database.Path = ""; }, "database.path is required for sqlite driver"},
      {"postgres url", [](Config& c) { c.Database.Driver = "postgres"; }, "database.url is required for postgres driver"},
      {"driver case", [](Config& c) { c.Database.Driver = "SQLite"; },
       "invalid database.driver \"SQLite\" (must be sqlite or postgres)"},
      {"driver empty", [](Config& c) { c.Database.Driver = ""; }, "invalid database.driver \"\" (must be sqlite or postgres)"},
      {"level case", [](Config& c) { c.Log.Level = "DEBUG"; }, ""},
      {"level", [](Config& c) { c.Log.Level = "Verbose"; },
       "invalid log level \"Verbose\" (must be debug, info, warn, or error)"},
      {"format", [](Config& c) { c.Log.Format = "xml"; }, "invalid log format \"xml\" (must be text or json)"},
      {"max_size", [](Config& c) { c.Storage.MaxSize = "lots"; }, "invalid storage.max_size: invalid size \"LOTS\""},
      {"max_size negative", [](Config& c) { c.Storage.MaxSize = "-1GB"; },
       "invalid storage.max_size \"-1GB\": must not be negative"},
      {"max_size zero", [](Config& c) { c.Storage.MaxSize = "0"; }, ""},
      {"ttl", [](Config& c) { c.Storage.DirectServeTTL = "5"; },
       "invalid storage.direct_serve_ttl \"5\": time: missing unit in duration \"5\""},
      {"ttl negative", [](Config& c) { c.Storage.DirectServeTTL = "-5m"; }, ""},
      {"direct base", [](Config& c) { c.Storage.DirectServeBaseURL = "/x"; },
       "invalid storage.direct_serve_base_url \"/x\": must be an absolute URL"},
      {"driver before level", [](Config& c) { c.Database.Driver = "x"; c.Log.Level = "x"; },
       "invalid database.driver \"x\" (must be sqlite or postgres)"},
  });
}

// Listen must be host:port with a numeric port from 0 to 65535. An empty host (":8080") and
// bracketed IPv6 pass. Port 99999, -1, a service name, or an empty port get the port message. No
// colon, or an unbracketed IPv6 address, gets the host:port message.
TEST(Validate, ListenAddressMustBeBindable) {
  // Shared suffix for every port-range failure, appended to the quoted listen value.
  const std::string port = ": port must be a number from 0 to 65535";
  runCases({
      {"any address", [](Config& c) { c.Listen = ":8080"; }, ""},
      {"highest port", [](Config& c) { c.Listen = "127.0.0.1:65535"; }, ""},
      {"any port", [](Config& c) { c.Listen = "localhost:0"; }, ""},
      {"v6", [](Config& c) { c.Listen = "[::1]:8080"; }, ""},
      {"port too large", [](Config& c) { c.Listen = "127.0.0.1:99999"; }, "invalid listen \"127.0.0.1:99999\"" + port},
      {"port negative", [](Config& c) { c.Listen = ":-1"; }, "invalid listen \":-1\"" + port},
      {"service name", [](Config& c) { c.Listen = ":http"; }, "invalid listen \":http\"" + port},
      {"no port", [](Config& c) { c.Listen = "127.0.0.1:"; }, "invalid listen \"127.0.0.1:\"" + port},
      {"no colon", [](Config& c) { c.Listen = "8080"; }, "invalid listen \"8080\": must be host:port"},
      {"bare v6", [](Config& c) { c.Listen = "::1:8080"; }, "invalid listen \"::1:8080\": must be host:port"},
  });
}

// A cooldown that does not parse used to count as none, silently.
TEST(Validate, CooldownDurationsMustParse) {
  // Cooldowns take a day unit "d", fractions ("1.5d") and surrounding spaces. A bare "0" passes,
  // but a bare "3" fails for missing a unit. "-0d" passes because zero is not negative. A wrapped
  // message names the map and key, such as `cooldown.ecosystems.npm`.
  runCases({
      {"days and hours", [](Config& c) {
         // All four cooldown maps are set in one row, so every form listed here must pass
         // together.
         c.Cooldown.Default = "7d";
         c.Cooldown.Ecosystems["npm"] = "72h";
         c.Cooldown.Packages["pkg:npm/a"] = "0";
         c.Cooldown.PackagePatterns["pkg:npm/@s/*"] = " 1.5d ";
       }, ""},
      {"words", [](Config& c) { c.Cooldown.Default = "10000 days"; },
       "invalid cooldown.default \"10000 days\": invalid duration \"10000 days\": time: unknown unit \" days\" in "
       "duration \"10000 days\""},
      {"ecosystem", [](Config& c) { c.Cooldown.Ecosystems["npm"] = "banana"; },
       "invalid cooldown.ecosystems.npm \"banana\": invalid duration \"banana\": time: invalid duration \"banana\""},
      {"package", [](Config& c) { c.Cooldown.Packages["pkg:npm/a"] = "3"; },
       "invalid cooldown.packages.pkg:npm/a \"3\": invalid duration \"3\": time: missing unit in duration \"3\""},
      {"pattern day count", [](Config& c) { c.Cooldown.PackagePatterns["pkg:npm/*"] = "infd"; },
       "invalid cooldown.package_patterns.pkg:npm/* \"infd\": invalid duration \"infd\": day count out of range"},
      // A negative period read as none and let every fresh release through.
      {"negative days", [](Config& c) { c.Cooldown.Default = "-5d"; },
       "invalid cooldown.default \"-5d\": must not be negative"},
      {"negative duration", [](Config& c) { c.Cooldown.Ecosystems["npm"] = "-1h"; },
       "invalid cooldown.ecosystems.npm \"-1h\": must not be negative"},
      {"negative zero", [](Config& c) { c.Cooldown.Default = "-0d"; }, ""},
  });
}

// Without base_url, rewritten links point at the port the server listens
// on; they once pointed at :8080 whatever listen said.
TEST(Validate, BaseURLComesFromListenWhenNotSet) {
  // This local `Case` hides the file-level one. It holds the listen address, the configured base
  // URL, and the value both `BaseURL` and `UIBaseURL` must hold afterwards.
  struct Case {
    std::string listen, baseURL, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {":8080", "", "http://localhost:8080"},
           {"127.0.0.1:18090", "", "http://127.0.0.1:18090"},
           {"0.0.0.0:9000", "", "http://localhost:9000"},
           {"[::]:9000", "", "http://localhost:9000"},
           {"[::1]:9001", "", "http://[::1]:9001"},
           {"proxy.internal:80", "", "http://proxy.internal:80"},
           {"127.0.0.1:18090", "https://proxy.example.com", "https://proxy.example.com"},
       }) {
    Config cfg = Default();
    cfg.Listen = c.listen;
    cfg.BaseURL = c.baseURL;
    // Streaming `c.listen` names the row that failed, since rows have no name field.
    ASSERT_TRUE(cfg.Validate()) << c.listen;
    EXPECT_EQ(cfg.BaseURL, c.want) << c.listen;
    // `UIBaseURL` must follow the derived `BaseURL`, not only one that is set explicitly.
    EXPECT_EQ(cfg.UIBaseURL, c.want) << c.listen;
  }
}

TEST(Validate, UpstreamURLsAreAbsoluteHTTP) {
  const std::string only = ": only http and https are supported";
  runCases({
      {"empty means the default", [](Config& c) { c.Upstream.Npm = ""; }, ""},
      {"scheme case", [](Config& c) { c.Upstream.PyPI = "HTTPS://pypi.example.com/simple"; }, ""},
      {"not a url", [](Config& c) { c.Upstream.Npm = "not a url"; },
       "invalid upstream.npm \"not a url\": must be an absolute URL"},
      {"ftp", [](Config& c) { c.Upstream.Npm = "ftp://x"; }, "invalid upstream.npm \"ftp://x\"" + only},
      {"file", [](Config& c) { c.Upstream.Debian = "file:///srv/debian"; },
       "invalid upstream.debian \"file:///srv/debian\": must be an absolute URL"},
      {"named", [](Config& c) { c.Upstream.Helm["stable"] = "ftp://charts"; },
       "invalid upstream.helm.stable \"ftp://charts\"" + only},
      {"route", [](Config& c) { c.Upstream.NpmRoutes["@corp/*"] = "gopher://r"; },
       "invalid upstream.npm_routes.@corp/* \"gopher://r\"" + only},
  });
}

// Turning `cache_artifacts` off conflicts with features that need stored artifacts, and each
// conflict has its own reason text after the shared prefix `p`.
TEST(Validate, CacheArtifactsConflicts) {
  const std::string p = "storage.cache_artifacts: false cannot be combined with ";
  // Wraps a mutation so `CacheArtifacts` is set to false first and then `m` runs. `m` is captured
  // by value, so the returned `Mut` stays valid after the argument is gone.
  auto off = [](Mut m) {
    return Mut([m](Config& c) {
      c.Storage.CacheArtifacts = false;
      m(c);
    });
  };
  // The "scanning and hosted" row enables both and expects the scanning reason, so scanning is
  // checked before hosted here. The "hosted" row has no token yet gets the conflict message, so
  // this conflict check comes before the hosted token check.
  runCases({
      {"alone", off([](Config&) {}), ""},
      {"scanning and hosted", off([](Config& c) { c.Scanning.Enabled = c.Hosted.Enabled = true; }),
       p + "scanning.enabled: scanning needs stored artifacts"},
      {"direct", off([](Config& c) { c.Storage.DirectServe = true; }),
       p + "storage.direct_serve: no artifacts are stored to redirect to"},
      {"mirror api", off([](Config& c) { c.MirrorAPI = true; }), p + "mirror_api: mirrored artifacts would never be served"},
      {"schedules", off([](Config& c) { c.Mirror.Schedules.resize(1); }),
       p + "mirror.schedules: mirrored artifacts would never be served"},
      {"hosted", off([](Config& c) { c.Hosted.Enabled = true; }), p + "hosted.enabled: pushed packages would never be served"},
  });
}

// Rules differ per field, and each exact wording is pinned. `metadata_ttl` accepts zero and
// negative values. `metadata_max_size` must be positive. "1 KB" fails as the number "1 ", keeping
// the space before the unit. `artifact_max_size` and the timeouts allow zero but not negatives.
// The Gradle upload size and sweep interval must be > 0, though an empty sweep interval passes,
// and a negative Gradle max age passes.
TEST(Validate, SizesAndTimeouts) {
  runCases({
      {"metadata_ttl zero", [](Config& c) { c.MetadataTTL = "0"; }, ""},
      {"metadata_ttl negative", [](Config& c) { c.MetadataTTL = "-1m"; }, ""},
      {"metadata_ttl", [](Config& c) { c.MetadataTTL = "soon"; },
       "invalid metadata_ttl \"soon\": time: invalid duration \"soon\""},
      {"metadata_max_size zero", [](Config& c) { c.MetadataMaxSize = "0"; }, "invalid metadata_max_size \"0\": must be positive"},
      {"metadata_max_size", [](Config& c) { c.MetadataMaxSize = "1 KB"; }, "invalid metadata_max_size: invalid number \"1 \""},
      {"artifact_max_size zero", [](Config& c) { c.ArtifactMaxSize = "0"; }, ""},
      {"artifact_max_size negative", [](Config& c) { c.ArtifactMaxSize = "-1"; },
       "invalid artifact_max_size \"-1\": must not be negative"},
      {"timeouts zero", [](Config& c) { c.HTTPTimeout = c.WriteTimeout = c.ArtifactTimeout = "0"; }, ""},
      {"http negative", [](Config& c) { c.HTTPTimeout = "-5s"; }, "invalid http_timeout \"-5s\": must be non-negative"},
      {"write no unit", [](Config& c) { c.WriteTimeout = "5"; },
       "invalid write_timeout \"5\": time: missing unit in duration \"5\""},
      {"artifact timeout", [](Config& c) { c.ArtifactTimeout = "x"; },
       "invalid artifact_timeout \"x\": time: invalid duration \"x\""},
      {"hit flush zero", [](Config& c) { c.Database.HitFlushInterval = "0"; }, ""},
      {"hit flush negative", [](Config& c) { c.Database.HitFlushInterval = "-1s"; },
       "invalid database.hit_flush_interval \"-1s\": must be non-negative"},
      {"database waits zero",
       [](Config& c) { c.Database.ConnectTimeout = c.Database.StatementTimeout = c.Database.PoolWait = "0"; }, ""},
      {"connect timeout negative", [](Config& c) { c.Database.ConnectTimeout = "-1s"; },
       "invalid database.connect_timeout \"-1s\": must be non-negative"},
      {"statement timeout", [](Config& c) { c.Database.StatementTimeout = "30"; },
       "invalid database.statement_timeout \"30\": time: missing unit in duration \"30\""},
      {"statement timeout at PostgreSQL's limit", [](Config& c) { c.Database.StatementTimeout = "2147483647ms"; }, ""},
      {"statement timeout past PostgreSQL's limit", [](Config& c) { c.Database.StatementTimeout = "2147483648ms"; },
       "invalid database.statement_timeout \"2147483648ms\": must be at most 596h31m23.647s (PostgreSQL's limit)"},
      {"statement timeout of a millisecond", [](Config& c) { c.Database.StatementTimeout = "1ms"; }, ""},
      {"statement timeout under a millisecond", [](Config& c) { c.Database.StatementTimeout = "999us"; },
       "invalid database.statement_timeout \"999us\": must be 0 or at least 1ms"},
      {"statement timeout negative", [](Config& c) { c.Database.StatementTimeout = "-1ms"; },
       "invalid database.statement_timeout \"-1ms\": must be non-negative"},
      {"pool wait", [](Config& c) { c.Database.PoolWait = "soon"; },
       "invalid database.pool_wait \"soon\": time: invalid duration \"soon\""},
      {"rewrite cache zero", [](Config& c) { c.MetadataRewriteCacheSize = "0"; }, ""},
      {"rewrite cache negative", [](Config& c) { c.MetadataRewriteCacheSize = "-1MB"; },
       "invalid metadata_rewrite_cache_size \"-1MB\": must not be negative"},
      {"probe", [](Config& c) { c.Health.StorageProbeInterval = "-1s"; },
       "invalid health.storage_probe_interval \"-1s\": must be non-negative"},
      {"gradle upload zero", [](Config& c) { c.Gradle.BuildCache.MaxUploadSize = "0"; },
       "invalid gradle.build_cache.max_upload_size \"0\": must be > 0"},
      {"gradle age", [](Config& c) { c.Gradle.BuildCache.MaxAge = "7"; },
       "invalid gradle.build_cache.max_age \"7\": invalid duration \"7\": time: missing unit in duration \"7\""},
      {"gradle age negative", [](Config& c) { c.Gradle.BuildCache.MaxAge = "-7d"; }, ""},
      {"gradle size", [](Config& c) { c.Gradle.BuildCache.MaxSize = "x"; },
       "invalid gradle.build_cache.max_size: invalid size \"X\""},
      {"gradle sweep zero", [](Config& c) { c.Gradle.BuildCache.SweepInterval = "0"; },
       "invalid gradle.build_cache.sweep_interval \"0\": must be > 0"},
      {"gradle sweep empty", [](Config& c) { c.Gradle.BuildCache.SweepInterval = ""; }, ""},
  });
}

// Check order across components: the retention error wins over a bad denylist entry, and the
// upstream error wins over a bad health interval. `go_sumdbs_offline` needs `cache_metadata`. The
// generic upstream name "hosted" is reserved only while hosted is enabled.
TEST(Validate, ComponentsInOrder) {
  runCases({
      {"denylist", [](Config& c) { c.Denylist.Packages = {"pkg:npm/left-pad"}; },
       "invalid denylist package \"pkg:npm/left-pad\": expected an exact versioned PURL without qualifiers or subpath"},
      {"retention before denylist",
       [](Config& c) {
         c.Denylist.Packages = {"pkg:npm/left-pad"};
         // Both this and the denylist entry are invalid, and the retention message is expected.
         c.Storage.Retention.Default = "-1d";
       },
       "invalid storage.retention.default \"-1d\": must not be negative"},
      {"sumdbs offline", [](Config& c) { c.Upstream.GoSumDBsOffline = true; },
       "upstream.go_sumdbs_offline requires cache_metadata"},
      {"sumdbs offline with cache", [](Config& c) { c.Upstream.GoSumDBsOffline = c.CacheMetadata = true; }, ""},
      {"upstream before health",
       [](Config& c) {
         // An empty map key is rejected as an upstream name, and its message is quoted empty.
         c.Upstream.APK[""] = "https://a.example.com";
         c.Health.StorageProbeInterval = "x";
       },
       "invalid upstream.apk name \"\""},
      {"generic hosted", [](Config& c) {
         c.Hosted.Enabled = true;
         // A token is set so that the hosted token requirement passes and the reserved-name check
         // is reached.
         c.Hosted.Token = "t";
         c.Upstream.Generic["hosted"] = "https://files.example.com";
       },
       "invalid upstream.generic name \"hosted\": reserved for pushed files at /generic/hosted/ when hosted.enabled is set"},
      {"generic hosted while off", [](Config& c) { c.Upstream.Generic["hosted"] = "https://files.example.com"; }, ""},
  });
}

TEST(Validate, ScanningHostedMirrorGit) {
  // Applies a minimal scanning setup that passes validation and then runs `m`, so each row breaks
  // exactly one thing.
  auto scanning = [](Mut m) {
    return Mut([m](Config& c) {
      c.Scanning.Enabled = true;
      c.Scanning.SigningKey = "k";
      // Mode is not set here; row 369 shows it filled as "block".
      c.Scanning.Scanners = {ScannerConfig{"av", "https://scan.example.com"}};
      m(c);
    });
  };
  // Captures by copy (`[=]`), so the image and platform vectors live inside the returned mutation.
  auto schedule = [](std::vector<std::string> images, std::string interval, std::vector<std::string> platforms = {}) {
    return Mut([=](Config& c) { c.Mirror.Schedules = {makeSchedule(images, interval, platforms)}; });
  };
  const std::string alpine = "pkg:docker/library/alpine@3.19";
  // Shared reason for any docker or oci image pinned by digest and no tag.
  const std::string digest = "a digest never moves, so there is nothing to refresh; use a tag";
  // Points pinned below: `$NAME` signing keys read the environment, so an unset variable counts as
  // missing. The scanner index in messages is its position, so the pushed empty scanner is `[1]`.
  // Mode matching is case-sensitive. Intervals must be at least 1m. An oci digest passes once a
  // `tag` qualifier gives it something to refresh. Platforms need os/architecture with an optional
  // variant; a trailing empty variant passes, but an empty os, a fourth part, or a comma list
  // fails.
  runCases({
      {"scanning off", [](Config& c) { c.Scanning.Scanners.clear(); }, ""},
      {"scanning valid", scanning([](Config&) {}), ""},
      {"key from unset env", scanning([](Config& c) { c.Scanning.SigningKey = "$TW_CFG_UNSET_KEY"; }),
       "scanning.signing_key is required when scanning.enabled is true"},
      {"no scanners", scanning([](Config& c) { c.Scanning.Scanners.clear(); }),
       "scanning.scanners must not be empty when scanning.enabled is true"},
      {"fetch base", scanning([](Config& c) { c.Scanning.FetchBaseURL = "fetch"; }),
       "invalid scanning.fetch_base_url \"fetch\": must be an absolute URL"},
      {"timeout zero", scanning([](Config& c) { c.Scanning.Timeout = "0"; }), "invalid scanning.timeout \"0\": must be > 0"},
      {"scanner name", scanning([](Config& c) { c.Scanning.Scanners.push_back({}); }), "scanning.scanners[1]: name is required"},
      {"scanner url", scanning([](Config& c) { c.Scanning.Scanners[0].URL = "scan"; }),
       "scanning.scanners[0]: invalid url \"scan\": must be an absolute URL"},
      {"scanner mode", scanning([](Config& c) { c.Scanning.Scanners[0].Mode = "Block"; }),
       "scanning.scanners[0]: invalid mode \"Block\" (must be block or monitor)"},
      {"hosted token", [](Config& c) { c.Hosted.Enabled = true; }, "hosted.token is required when hosted.enabled is true"},
      {"hosted upload zero", [](Config& c) { c.Hosted.MaxUploadSize = "0"; }, "invalid hosted.max_upload_size \"0\": must be > 0"},
      {"hosted upload", [](Config& c) { c.Hosted.MaxUploadSize = "lots"; }, "invalid hosted.max_upload_size: invalid size \"LOTS\""},
      {"npm scope", [](Config& c) { c.Hosted.NpmScopes = {"acme"}; },
       "invalid hosted.npm_scopes entry \"acme\": must be a scope such as \"@acme\""},
      {"npm scope at", [](Config& c) { c.Hosted.NpmScopes = {"@"}; },
       "invalid hosted.npm_scopes entry \"@\": must be a scope such as \"@acme\""},
      {"npm scope slash", [](Config& c) { c.Hosted.NpmScopes = {"@a/b"}; },
       "invalid hosted.npm_scopes entry \"@a/b\": must be a scope such as \"@acme\""},
      {"vendor", [](Config& c) { c.Hosted.ComposerVendors = {""}; },
       "invalid hosted.composer_vendors entry \"\": must be a vendor such as \"acme\""},
      {"schedule ok", schedule({alpine}, "1h", {"linux/amd64", "linux/arm64/v8", "linux/arm/"}), ""},
      {"interval short", schedule({alpine}, "30s"), "invalid mirror.schedules[0].interval \"30s\": must be at least 1m0s"},
      {"interval empty", schedule({alpine}, ""),
       "invalid mirror.schedules[0].interval \"\": time: invalid duration \"\""},
      {"no images", schedule({}, "1h"), "mirror.schedules[0].images must not be empty"},
      {"image type", schedule({"pkg:npm/x@1"}, "1h"),
       "invalid mirror.schedules[0].images entry \"pkg:npm/x@1\": only pkg:docker and pkg:oci images can be scheduled"},
      {"image tag", schedule({"pkg:docker/library/alpine"}, "1h"),
       "invalid mirror.schedules[0].images entry \"pkg:docker/library/alpine\": a tag is required"},
      {"docker digest", schedule({"pkg:docker/library/alpine@sha256:abc"}, "1h"),
       "invalid mirror.schedules[0].images entry \"pkg:docker/library/alpine@sha256:abc\": " + digest},
      {"oci repo", schedule({"pkg:oci/app@1"}, "1h"),
       "invalid mirror.schedules[0].images entry \"pkg:oci/app@1\": pkg:oci needs a repository_url qualifier"},
      {"oci digest with tag", schedule({"pkg:oci/app@sha256:abc?repository_url=r.example.com/app&tag=v1"}, "1h"), ""},
      {"oci digest", schedule({"pkg:oci/app@sha256:abc?repository_url=r.example.com/app"}, "1h"),
       "invalid mirror.schedules[0].images entry \"pkg:oci/app@sha256:abc?repository_url=r.example.com/app\": " + digest},
      {"platform os", schedule({alpine}, "1h", {"linux"}),
       "invalid mirror.schedules[0].platforms entry \"linux\": want os/architecture[/variant]"},
      {"platform empty os", schedule({alpine}, "1h", {"/amd64"}),
       "invalid mirror.schedules[0].platforms entry \"/amd64\": want os/architecture[/variant]"},
      {"platform deep", schedule({alpine}, "1h", {"linux/arm/v7/x"}),
       "invalid mirror.schedules[0].platforms entry \"linux/arm/v7/x\": want os/architecture[/variant]"},
      {"platform list", schedule({alpine}, "1h", {"linux/amd64,linux/arm64"}),
       "invalid mirror.schedules[0].platforms entry \"linux/amd64,linux/arm64\": want os/architecture[/variant]"},
      {"git repo size", [](Config& c) { c.Git.MaxRepoSize = "-1GB"; },
       "invalid git.max_repo_size \"-1GB\": must not be negative"},
      {"git refresh", [](Config& c) { c.Git.RefreshWait = "5"; },
       "invalid git.refresh_wait \"5\": time: missing unit in duration \"5\""},
      {"scanning before hosted", scanning([](Config& c) {
         // Scanning with no scanners and hosted with no token are both invalid, and the scanners
         // message is expected.
         c.Scanning.Scanners.clear();
         c.Hosted.Enabled = true;
       }),
       "scanning.scanners must not be empty when scanning.enabled is true"},
  });
}

// Checks which values `Validate` keeps and which it fills. An enabled scanner gets timeout "30s"
// and mode "block". "90m" parses to 90 minutes. `Git.MaxSize` "1GB" is 1 << 30 bytes.
// `hosted.max_upload_size` "2MB" is 2 << 20 = 2,097,152 bytes.
TEST(Validate, KeptValuesAndFilledDefaults) {
  Config c = Default();
  c.Scanning.Enabled = true;
  c.Scanning.SigningKey = "k";
  c.Scanning.Scanners = {ScannerConfig{"av", "https://scan.example.com"}};
  c.Mirror.Schedules = {makeSchedule({"pkg:docker/library/alpine@3"}, "90m")};
  c.Git.MaxSize = "1GB";
  c.Hosted.MaxUploadSize = "2MB";
  ASSERT_TRUE(c.Validate());
  EXPECT_EQ(c.Scanning.Timeout, "30s");
  EXPECT_EQ(c.Scanning.Scanners[0].Mode, "block");
  EXPECT_EQ(c.Mirror.Schedules[0].IntervalDuration(), 90min);
  EXPECT_EQ(c.Git.MaxSizeBytes(), int64_t{1} << 30);
  EXPECT_EQ(c.Hosted.MaxUploadBytes(), 2 << 20);
}

// Each broken config carries the marker "SECRET" in a credential, and its error message must not
// contain it. The credential comes either directly, through the environment (`$TW_CFG_SECRET`
// reads "env-SECRET"), in a scanner header, or in upstream auth.
TEST(Validate, SecretsNeverInMessages) {
  // The third argument, 1, overwrites any existing value, so the token resolves to the marker
  // text.
  ASSERT_EQ(::setenv("TW_CFG_SECRET", "env-SECRET", 1), 0);
  // Each mutation sets a credential next to a field that makes validation fail: a zero upload
  // size, the scope "x" missing its "@", or the scanner mode "Block". The fourth only pairs
  // upstream auth with a git upstream.
  std::vector<Mut> broken = {
      [](Config& c) {
        c.Hosted.Token = "tok-SECRET";
        c.Hosted.MaxUploadSize = "0";
      },
      [](Config& c) {
        c.Hosted.Token = "$TW_CFG_SECRET";
        c.Hosted.NpmScopes = {"x"};
      },
      [](Config& c) {
        c.Scanning.Enabled = true;
        c.Scanning.SigningKey = "key-SECRET";
        // Only the header value carries the marker here; the mode "Block" is what fails
        // validation.
        c.Scanning.Scanners = {ScannerConfig{"av", "https://s.example.com", "Block", {}, {{"X-Key", "hdr-SECRET"}}}};
      },
      [](Config& c) {
        // The auth entry is keyed by the upstream URL, and the marker sits in both the user and
        // the password.
        c.Upstream.Auth["https://g.example.com"] = {"basic", "", "u-SECRET", "p-SECRET"};
        c.Upstream.Git["g"] = {"https://g.example.com/x", {}};
      },
  };
  // The index is streamed because these mutations have no names.
  for (size_t i = 0; i < broken.size(); ++i) {
    Config c = Default();
    broken[i](c);
    auto st = c.Validate();
    ASSERT_FALSE(st) << i;
    // `find` returns `npos` only when the marker appears nowhere, so an echo of any token,
    // environment value, header or password fails the test.
    EXPECT_EQ(st.error().Message().find("SECRET"), std::string::npos) << st.error().Message();
  }
  ::unsetenv("TW_CFG_SECRET");
}

}  // namespace
}  // namespace tarnwick::config
