#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "config/config.h"
#include "support/temp_dir.h"

namespace tarnwick::config {
namespace {

using testing::TempDir;

TEST(Default, EveryKeyAtItsDefault) {
  Config c = Default();
  EXPECT_EQ(c.Listen, ":8080");
  EXPECT_EQ(c.BaseURL, "");  // derived from listen by Validate
  EXPECT_EQ(c.UIBaseURL, "");
  EXPECT_EQ(c.Storage.Path, "./cache/artifacts");
  EXPECT_TRUE(c.Storage.CacheArtifacts);
  EXPECT_EQ(c.Storage.Retention.SweepInterval, "10m");
  EXPECT_EQ(c.Database.Driver, "sqlite");
  EXPECT_EQ(c.Database.Path, "./cache/proxy.db");
  EXPECT_EQ(c.Log.Level, "info");
  EXPECT_EQ(c.Log.Format, "text");
  EXPECT_TRUE(c.Gradle.BuildCache.ReadOnly);
  EXPECT_EQ(c.Gradle.BuildCache.MaxUploadSize, "100MB");
  EXPECT_EQ(c.Gradle.BuildCache.MaxAge, "168h");
  EXPECT_EQ(c.Gradle.BuildCache.SweepInterval, "10m");
  EXPECT_TRUE(c.EnvWarnings().empty());
  // Every upstream default is an HTTPS service, the Debian archive excepted.
  for (const std::string* url : {&c.Upstream.Npm, &c.Upstream.Cargo, &c.Upstream.CargoDownload, &c.Upstream.Gem,
                                 &c.Upstream.Go, &c.Upstream.GoVulnDB, &c.Upstream.Hex, &c.Upstream.HexAPI,
                                 &c.Upstream.Pub, &c.Upstream.PyPI, &c.Upstream.PyPIDownload, &c.Upstream.Maven,
                                 &c.Upstream.GradlePluginPortal, &c.Upstream.NuGet, &c.Upstream.NuGetSearch,
                                 &c.Upstream.Composer, &c.Upstream.ComposerRepository, &c.Upstream.Conan,
                                 &c.Upstream.Chef, &c.Upstream.Conda, &c.Upstream.CRAN, &c.Upstream.Julia,
                                 &c.Upstream.OCIDefault, &c.Upstream.Swift, &c.Upstream.RPM,
                                 &c.Upstream.HomebrewAPI, &c.Upstream.HomebrewArtifact}) {
    EXPECT_TRUE(url->starts_with("https://")) << *url;
  }
  EXPECT_TRUE(c.Upstream.Debian.starts_with("http://")) << c.Upstream.Debian;
  EXPECT_TRUE(c.Upstream.Debian.ends_with("/debian"));
  EXPECT_TRUE(c.Upstream.Maven.ends_with("/maven2"));
  EXPECT_TRUE(c.Upstream.GradlePluginPortal.ends_with("/m2"));
  EXPECT_TRUE(c.Upstream.CargoDownload.ends_with("/crates"));
  EXPECT_TRUE(c.Upstream.Swift.ends_with("/api/registry/swift"));
  EXPECT_TRUE(c.Upstream.RPM.ends_with("/pub/fedora/linux"));
  EXPECT_TRUE(c.Upstream.HomebrewAPI.ends_with("/api"));
}

TEST(Load, ReaderChosenByExtension) {
  TempDir dir;
  // A document that only YAML reads, and one that only JSON reads (a tab
  // before a key is not allowed in YAML block indentation).
  const std::string yamlOnly = "listen: \":9000\"\n";
  const std::string jsonOnly = "{\n\t\"listen\": \":9000\"\n}";
  struct Case {
    std::string name, content;
    std::string wantErrPrefix;  // empty: loads with listen :9000
  };
  for (const Case& c : std::initializer_list<Case>{
           {"a.yaml", yamlOnly, ""},
           {"a.YML", yamlOnly, ""},
           {"a.json", jsonOnly, ""},
           {"b.json", yamlOnly, "parsing JSON config: "},
           {"a.conf", yamlOnly, ""},
           {"b.conf", jsonOnly, ""},
           {"noext", jsonOnly, ""},
           {"dir.d/noext", yamlOnly, ""},
           {"c.conf", "listen: [", "parsing config (tried YAML and JSON): "},
           {"bad.yaml", "listen: [", "parsing YAML config: "},
           {"empty.json", "", "parsing JSON config: "},
       }) {
    auto cfg = Load(dir.Write(c.name, c.content));
    if (c.wantErrPrefix.empty()) {
      ASSERT_TRUE(cfg) << c.name << ": " << cfg.error().Message();
      EXPECT_EQ(cfg->Listen, ":9000") << c.name;
    } else {
      ASSERT_FALSE(cfg) << c.name;
      EXPECT_TRUE(cfg.error().Message().starts_with(c.wantErrPrefix)) << c.name << ": " << cfg.error().Message();
      EXPECT_GT(cfg.error().Message().size(), c.wantErrPrefix.size()) << "cause missing for " << c.name;
    }
  }
}

TEST(Load, EmptyYAMLAndPartialFilesKeepDefaults) {
  TempDir dir;
  auto empty = Load(dir.Write("empty.yaml", ""));
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(empty->Listen, ":8080");

  auto partial = Load(dir.Write("npm.yaml", "upstream:\n  npm: https://npm.example.com\nunknown_key: 1\n"));
  ASSERT_TRUE(partial) << partial.error().Message();
  Config want = Default();
  EXPECT_EQ(partial->Upstream.Npm, "https://npm.example.com");
  EXPECT_EQ(partial->Upstream.PyPI, want.Upstream.PyPI);
  EXPECT_EQ(partial->Database.Driver, "sqlite");
  EXPECT_EQ(partial->Database.Path, "./cache/proxy.db");
  EXPECT_TRUE(partial->Storage.CacheArtifacts);
  EXPECT_TRUE(partial->Gradle.BuildCache.ReadOnly);
}

TEST(Load, EveryKindOfValueInBothFormats) {
  TempDir dir;
  const std::string yaml = R"(
listen: ":9000"
cache_metadata: yes
metadata_ttl: 10m
storage:
  cache_artifacts: false
  retention:
    default: 30d
    ecosystems: {npm: 7d}
upstream:
  allow_private_hosts: [a.internal, b.internal]
  helm:
    stable: https://charts.example.com
  oci_mirrors:
    hub: [mirror.example.com]
  git:
    plain: https://git.example.com
    fenced:
      url: https://git.example.com/org
      repos: ["org/**"]
  auth:
    "https://npm.example.com":
      type: bearer
      token: ${NPM_TOKEN}
scanning:
  scanners:
    - name: av
      url: https://scan.example.com
      headers: {X-Key: $SCAN_KEY}
mirror:
  schedules:
    - images: [pkg:docker/library/alpine@3]
      interval: 1h
gradle:
  build_cache:
    read_only: false
)";
  const std::string json = R"({
"listen": ":9000", "cache_metadata": true, "metadata_ttl": "10m",
"storage": {"cache_artifacts": false, "retention": {"default": "30d", "ecosystems": {"npm": "7d"}}},
"upstream": {"allow_private_hosts": ["a.internal", "b.internal"],
  "helm": {"stable": "https://charts.example.com"},
  "oci_mirrors": {"hub": ["mirror.example.com"]},
  "git": {"plain": "https://git.example.com", "fenced": {"url": "https://git.example.com/org", "repos": ["org/**"]}},
  "auth": {"https://npm.example.com": {"type": "bearer", "token": "${NPM_TOKEN}"}}},
"scanning": {"scanners": [{"name": "av", "url": "https://scan.example.com", "headers": {"X-Key": "$SCAN_KEY"}}]},
"mirror": {"schedules": [{"images": ["pkg:docker/library/alpine@3"], "interval": "1h"}]},
"gradle": {"build_cache": {"read_only": false}}
})";
  for (const auto& [name, content] : {std::pair{"all.yaml", yaml}, std::pair{"all.json", json}}) {
    auto c = Load(dir.Write(name, content));
    ASSERT_TRUE(c) << name << ": " << c.error().Message();
    EXPECT_EQ(c->Listen, ":9000") << name;
    EXPECT_TRUE(c->CacheMetadata) << name;
    EXPECT_EQ(c->MetadataTTL, "10m") << name;
    EXPECT_FALSE(c->Storage.CacheArtifacts) << name;
    EXPECT_EQ(c->Storage.Path, "./cache/artifacts") << name;
    EXPECT_EQ(c->Storage.Retention.Default, "30d") << name;
    EXPECT_EQ(c->Storage.Retention.SweepInterval, "10m") << name;
    EXPECT_EQ(c->Storage.Retention.Ecosystems, (std::map<std::string, std::string>{{"npm", "7d"}})) << name;
    EXPECT_EQ(c->Upstream.AllowPrivateHosts, (std::vector<std::string>{"a.internal", "b.internal"})) << name;
    EXPECT_EQ(c->Upstream.Helm.at("stable"), "https://charts.example.com") << name;
    EXPECT_EQ(c->Upstream.OCIMirrors.at("hub"), std::vector<std::string>{"mirror.example.com"}) << name;
    EXPECT_EQ(c->Upstream.Git.at("plain").URL, "https://git.example.com") << name;
    EXPECT_TRUE(c->Upstream.Git.at("plain").Repos.empty()) << name;
    EXPECT_EQ(c->Upstream.Git.at("fenced").Repos, std::vector<std::string>{"org/**"}) << name;
    EXPECT_EQ(c->Upstream.Auth.at("https://npm.example.com").Token, "${NPM_TOKEN}") << name;
    ASSERT_EQ(c->Scanning.Scanners.size(), 1u) << name;
    EXPECT_EQ(c->Scanning.Scanners[0].Headers.at("X-Key"), "$SCAN_KEY") << name;
    ASSERT_EQ(c->Mirror.Schedules.size(), 1u) << name;
    EXPECT_EQ(c->Mirror.Schedules[0].Interval, "1h") << name;
    EXPECT_FALSE(c->Gradle.BuildCache.ReadOnly) << name;
    EXPECT_EQ(c->Gradle.BuildCache.MaxAge, "168h") << name;
  }
}

TEST(Load, BadFilesFailWithTheirCause) {
  TempDir dir;
  struct Case {
    std::string name, content, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"bool.yaml", "cache_metadata: maybe\n", "parsing YAML config: line 1: cache_metadata: cannot read a text as a boolean"},
           {"section.yaml", "storage: [a]\n", "parsing YAML config: line 1: storage: cannot read a list as a mapping"},
           {"list.yaml", "upstream:\n  allow_private_hosts: a\n",
            "parsing YAML config: line 2: upstream.allow_private_hosts: cannot read a text as a list"},
           {"top.yaml", "hello\n", "parsing YAML config: line 1: document: cannot read a text as a mapping"},
           {"num.json", R"({"log": {"level": 3}})", "parsing JSON config: log.level: cannot read a number as text"},
           {"bool.json", R"({"cache_metadata": "true"})", "parsing JSON config: cache_metadata: cannot read a text as a boolean"},
       }) {
    auto cfg = Load(dir.Write(c.name, c.content));
    ASSERT_FALSE(cfg) << c.name;
    EXPECT_EQ(cfg.error().Message(), c.want) << c.name;
  }

  auto missing = Load((dir.path() / "nope.yaml").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "reading config file: open " + (dir.path() / "nope.yaml").string() + ": No such file or directory");

  auto directory = Load(dir.path().string());
  ASSERT_FALSE(directory);
  EXPECT_TRUE(directory.error().Message().starts_with("reading config file: read ")) << directory.error().Message();
}

// Levels of nine aliases each, up to last, whose list names the level
// below lastCount times: the defaults name 9^9 copies of one short list.
std::string aliasBomb(char last = 'i', int lastCount = 9) {
  std::string doc = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  for (char level = 'b'; level <= last; ++level) {
    std::string prev(1, static_cast<char>(level - 1));
    const int n = level == last ? lastCount : 9;
    std::string items;
    for (int i = 0; i < n; ++i) items += (i ? ",*" : "*") + prev;
    doc += fmt::format("{0}: &{0} [{1}]\n", level, items);
  }
  return doc;
}

TEST(Load, AliasExpansionIsBounded) {
  TempDir dir;
  struct Case {
    std::string name, content, want;  // want empty: loads
  };
  for (const Case& c : std::initializer_list<Case>{
           {"shared.yaml",
            "x-headers: &h {X-Team: build}\nscanning:\n  scanners:\n    - {name: a, headers: *h}\n"
            "    - {name: b, headers: *h}\n",
            ""},
           {"bomb.yaml", aliasBomb(),
            "parsing YAML config: aliases expand the configuration to more than 16 MiB (the limit)"},
           // A few hundred bytes that named 3.5 million nodes, just under the
           // bound that counted nodes rather than what they take: about a
           // gigabyte once loaded.
           {"near.yaml", aliasBomb('g', 6),
            "parsing YAML config: aliases expand the configuration to more than 16 MiB (the limit)"},
           {"long.yaml", "x-list:\n" + [] {
              std::string items;
              for (int i = 0; i < 200'000; ++i) items += "  - a\n";
              return items;
            }(),
            "parsing YAML config: the configuration takes more than 16 MiB once loaded (the limit)"},
           {"deep.yaml", "x: " + std::string(600, '[') + std::string(600, ']') + "\n",
            "parsing YAML config: line 1: nested more than 500 levels deep"},
           {"cycle.yaml", "a: &a [1, *a]\n", "parsing YAML config: an alias refers to the node that contains it"},
           {"bomb.conf", aliasBomb(), "parsing config (tried YAML and JSON): "},
       }) {
    auto cfg = Load(dir.Write(c.name, c.content));
    if (c.want.empty()) {
      ASSERT_TRUE(cfg) << c.name << ": " << cfg.error().Message();
      ASSERT_EQ(cfg->Scanning.Scanners.size(), 2u);
      EXPECT_EQ(cfg->Scanning.Scanners[1].Headers.at("X-Team"), "build");
      continue;
    }
    ASSERT_FALSE(cfg) << c.name;
    EXPECT_TRUE(cfg.error().Message().starts_with(c.want)) << c.name << ": " << cfg.error().Message();
  }
}

TEST(Load, UnknownKeysAreListedOnce) {
  TempDir dir;
  for (const auto& [name, content] : std::initializer_list<std::pair<std::string, std::string>>{
           {"u.yaml",
            "denylist:\n  pacakges: [pkg:npm/a@1.0.0]\nlisten: \":9000\"\nx-anchors: {}\n"
            "upstream:\n  auth:\n    https://h.example.com: {tokn: t}\n  npm_routes: {\"@a/*\": \"https://r\"}\n"
            "denylist:\n  pacakges: []\n"},
           {"u.json",
            R"({"denylist": {"pacakges": ["pkg:npm/a@1.0.0"]}, "listen": ":9000", "x-anchors": {},)"
            R"( "upstream": {"auth": {"https://h.example.com": {"tokn": "t"}}, "npm_routes": {"@a/*": "https://r"}}})"},
       }) {
    auto cfg = Load(dir.Write(name, content));
    ASSERT_TRUE(cfg) << name << ": " << cfg.error().Message();
    EXPECT_EQ(cfg->Listen, ":9000") << name;
    EXPECT_TRUE(cfg->Denylist.Packages.empty()) << name;
    // Map keys (credential prefixes, route patterns) are the operator's own.
    std::vector<std::string> unknown = cfg->UnknownKeys();
    std::sort(unknown.begin(), unknown.end());
    EXPECT_EQ(unknown,
              (std::vector<std::string>{"denylist.pacakges", "upstream.auth.https://h.example.com.tokn", "x-anchors"}))
        << name;
  }
  auto plain = Load(dir.Write("plain.yaml", "listen: \":9000\"\n"));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->UnknownKeys().empty());
}

TEST(Load, SecretsNeverReachErrors) {
  TempDir dir;
  const std::string secret = "s3cr3t-V4LUE";
  for (const auto& [name, content] : std::initializer_list<std::pair<std::string, std::string>>{
           {"a.yaml", "hosted:\n  token: " + secret + "\n  enabled: [x]\n"},
           {"b.yaml", "upstream:\n  auth:\n    https://h.example.com: {password: " + secret + ", token: [1]}\n"},
           {"c.yaml", "scanning:\n  signing_key: " + secret + "\n  scanners: {a: 1}\n"},
           {"d.json", R"({"hosted": {"token": ")" + secret + R"(", "enabled": "x"}})"},
           {"e.yaml", "hosted:\n  token: " + secret + "\n  enabled: x\n  : [\n"},
           {"f.json", R"({"upstream": {"auth": {"https://h": {"password": ")" + secret + R"(", }}}})"},
       }) {
    auto cfg = Load(dir.Write(name, content));
    ASSERT_FALSE(cfg) << name;
    EXPECT_EQ(cfg.error().Message().find(secret), std::string::npos) << name << ": " << cfg.error().Message();
  }
}

using Env = std::map<std::string, std::string>;

Config withEnv(Config c, const Env& env) {
  c.LoadFromEnv([&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  return c;
}

TEST(LoadFromEnv, TextBooleanAndListRules) {
  Config file = Default();
  file.CacheMetadata = true;
  file.Hosted.NpmScopes = {"@file"};

  Config c = withEnv(file, {{"PROXY_LISTEN", ""},
                            {"PROXY_BASE_URL", " https://proxy.example.com "},
                            {"PROXY_UI_URL", "https://ui.example.com"},
                            {"PROXY_STORAGE_RETENTION_SWEEP_INTERVAL", "1h"},
                            {"PROXY_GRADLE_BUILD_CACHE_MAX_AGE", "2d"},
                            {"PROXY_GIT_STALE_MAX_AGE", "1h"},
                            {"PROXY_CACHE_METADATA", "yes"},
                            {"PROXY_MIRROR_API", "1"},
                            {"PROXY_CACHE_DELETE", "TRUE"},
                            {"PROXY_HOSTED_ENABLED", "true"},
                            {"PROXY_STORAGE_CACHE_ARTIFACTS", "0"},
                            {"PROXY_HOSTED_NPM_SCOPES", " , ,"},
                            {"PROXY_HOSTED_COMPOSER_VENDORS", "acme, ,  beta"},
                            {"PROXY_UPSTREAM_ALLOW_PRIVATE_HOSTS", "a.internal"}});
  EXPECT_EQ(c.Listen, ":8080");                              // empty changes nothing
  EXPECT_EQ(c.BaseURL, " https://proxy.example.com ");       // not trimmed
  EXPECT_EQ(c.UIBaseURL, "https://ui.example.com");
  EXPECT_EQ(c.Storage.Retention.SweepInterval, "1h");
  EXPECT_EQ(c.Gradle.BuildCache.MaxAge, "2d");
  EXPECT_EQ(c.Git.StaleMaxAge, "1h");
  EXPECT_FALSE(c.CacheMetadata);  // "yes" is not true, even over the file's true
  EXPECT_TRUE(c.MirrorAPI);
  EXPECT_FALSE(c.CacheDelete);
  EXPECT_TRUE(c.Hosted.Enabled);
  EXPECT_FALSE(c.Storage.CacheArtifacts);
  EXPECT_EQ(c.Hosted.NpmScopes, std::vector<std::string>{"@file"});
  EXPECT_EQ(c.Hosted.ComposerVendors, (std::vector<std::string>{"acme", "beta"}));
  EXPECT_EQ(c.Upstream.AllowPrivateHosts, std::vector<std::string>{"a.internal"});
  EXPECT_TRUE(c.EnvWarnings().empty());
}

TEST(LoadFromEnv, GradleReadOnlyIsStrict) {
  struct Case {
    std::optional<std::string> value;
    bool fileReadOnly, want;
    std::string warning;
  };
  for (const Case& c : std::initializer_list<Case>{
           {std::nullopt, false, false, ""},
           {"", false, false, ""},
           {"  false ", true, false, ""},
           {"F", true, false, ""},
           {"True", false, true, ""},
           {"no", false, true,
            "ignoring PROXY_GRADLE_BUILD_CACHE_READ_ONLY=\"no\": not a boolean, keeping the Gradle build cache read-only"},
           {" yes\t", false, true,
            "ignoring PROXY_GRADLE_BUILD_CACHE_READ_ONLY=\" yes\\t\": not a boolean, keeping the Gradle build cache read-only"},
       }) {
    Config file = Default();
    file.Gradle.BuildCache.ReadOnly = c.fileReadOnly;
    Env env;
    if (c.value) env["PROXY_GRADLE_BUILD_CACHE_READ_ONLY"] = *c.value;
    Config got = withEnv(file, env);
    EXPECT_EQ(got.Gradle.BuildCache.ReadOnly, c.want) << c.value.value_or("<unset>");
    if (c.warning.empty()) {
      EXPECT_TRUE(got.EnvWarnings().empty()) << c.value.value_or("<unset>");
    } else {
      EXPECT_EQ(got.EnvWarnings(), std::vector<std::string>{c.warning});
    }
  }
}

TEST(LoadFromEnv, ReadsTheProcessEnvironment) {
  ASSERT_EQ(::setenv("PROXY_HOSTED_TOKEN", "from-env", 1), 0);
  Config c = Default();
  c.LoadFromEnv();
  ::unsetenv("PROXY_HOSTED_TOKEN");
  EXPECT_EQ(c.Hosted.Token, "from-env");
}

}  // namespace
}  // namespace tarnwick::config
