// The install page: every client's lines, exactly, for plain and secure
// bases and a scheme written in capitals; lines that stay text whatever the
// configured address holds; the notice when the UI has another address.
#include <gtest/gtest.h>

#include "support/install_page.h"
#include "support/response_recorder.h"
#include "web/ui/pages.h"
#include "web/ui/ui.h"

namespace tarnwick::web {
namespace install_test {

// One client's expected install entry, compared by position with the page's configurations.
struct entry {
  // Compared as exact strings against the configuration's ID, Name, Language and Endpoint.
  std::string_view id, name, language, endpoint;
  // Compared with their markup in place, so a <code> element here must appear verbatim on the
  // page.
  std::vector<std::string_view> notes;   // markup
  std::vector<std::string_view> blocks;  // code, {b} the base, {f} the insecure flag, {h} the host form
};

// Every entry in page order.
const std::vector<entry> kEntries = {
    {"npm", "npm", "JavaScript", "/npm/", {"Configure npm to use the proxy:"},
     {R"(# In ~/.npmrc or project .npmrc
registry={b}/npm/

# Or via environment variable
npm_config_registry={b}/npm/ npm install)"}},
    {"cargo", "Cargo", "Rust", "/cargo/", {"Configure Cargo to use the proxy (sparse index protocol):"},
     {R"(# In ~/.cargo/config.toml or project .cargo/config.toml
[source.crates-io]
replace-with = "proxy"

[source.proxy]
registry = "sparse+{b}/cargo/")"}},
    {"gem", "RubyGems", "Ruby", "/gem/", {"Configure Bundler/RubyGems to use the proxy:"},
     {R"(# In Gemfile
source "{b}/gem"

# Or configure globally
gem sources --add {b}/gem/
bundle config mirror.https://rubygems.org {b}/gem)"}},
    {"go", "Go Modules", "Go", "/go/", {"Set the GOPROXY environment variable:"},
     {R"(export GOPROXY={b}/go,direct

# Add to your shell profile for persistence)"}},
    {"hex", "Hex", "Elixir", "/hex/", {"Configure Hex to use the proxy:"},
     {R"(# In ~/.hex/hex.config
{default_url, <<"{b}/hex">>}.

# Or via environment variable
export HEX_MIRROR={b}/hex)"}},
    {"pub", "pub.dev", "Dart/Flutter", "/pub/", {"Set the PUB_HOSTED_URL environment variable:"},
     {"export PUB_HOSTED_URL={b}/pub"}},
    {"pypi", "PyPI", "Python", "/pypi/", {"Configure pip to use the proxy:"},
     {R"(# Via command line
pip install --index-url {b}/pypi/simple/ package_name

# In ~/.pip/pip.conf
[global]
index-url = {b}/pypi/simple/)"}},
    {"maven", "Maven", "Java", "/maven/", {"Configure Maven to use the proxy:"},
     {R"(<!-- In ~/.m2/settings.xml -->
<settings>
  <mirrors>
    <mirror>
      <id>proxy</id>
      <mirrorOf>central</mirrorOf>
      <url>{b}/maven/</url>
    </mirror>
  </mirrors>
</settings>)"}},
    {"gradle", "Gradle Build Cache", "Java/Kotlin", "/gradle/",
     {"Configure Gradle to use the proxy for HttpBuildCache:",
      "Uploads need <code>gradle.build_cache.read_only: false</code> on the proxy."},
     {R"(// In settings.gradle.kts
buildCache {
    remote<HttpBuildCache> {
        url = uri("{b}/gradle/")
        isPush = System.getenv("CI") != null
    }
})"}},
    {"nuget", "NuGet", ".NET", "/nuget/", {"Configure NuGet to use the proxy:"},
     {R"(<!-- In nuget.config -->
<configuration>
  <packageSources>
    <clear />
    <add key="proxy" value="{b}/nuget/v3/index.json" />
  </packageSources>
</configuration>

# Or via CLI
dotnet nuget add source {b}/nuget/v3/index.json -n proxy)"}},
    {"composer", "Composer", "PHP", "/composer/", {"Configure Composer to use the proxy:"},
     {R"(// In composer.json
{
    "repositories": [
        {
            "type": "composer",
            "url": "{b}/composer"
        }
    ]
}

# Or globally
composer config -g repositories.proxy composer {b}/composer)"}},
    {"conan", "Conan", "C/C++", "/conan/", {"Configure Conan to use the proxy:"},
     {"conan remote add proxy {b}/conan\nconan remote disable conancenter"}},
    {"chef", "Chef Supermarket", "Chef", "/chef/",
     {"Point Berkshelf at the proxy in your <code>Berksfile</code>:", "Or in a Policyfile:"},
     {R"(source "{b}/chef")", R"(default_source :supermarket, "{b}/chef")"}},
    {"conda", "Conda", "Python/R", "/conda/", {"Configure Conda to use the proxy:"},
     {R"(# In ~/.condarc
channels:
  - {b}/conda/main
  - {b}/conda/conda-forge
default_channels:
  - {b}/conda/main

# Or via command
conda config --add channels {b}/conda/main)"}},
    {"cran", "CRAN", "R", "/cran/", {"Configure R to use the proxy:"},
     {R"(# In R session
options(repos = c(CRAN = "{b}/cran"))

# In ~/.Rprofile for persistence
local({
  r <- getOption("repos")
  r["CRAN"] <- "{b}/cran"
  options(repos = r)
}))"}},
    {"julia", "Julia", "Julia", "/julia/", {"Set the Pkg server before starting Julia:", "Or inside a running session:"},
     {"export JULIA_PKG_SERVER={b}/julia", "ENV[\"JULIA_PKG_SERVER\"] = \"{b}/julia\"\nusing Pkg; Pkg.update()"}},
    {"swift", "Swift Package Registry", "Swift", "/swift/",
     {"Configure SwiftPM to use the proxy for this project:",
      "Use scoped package identifiers in Package.swift, for example <code>apple.swift-argument-parser</code>."},
     {"swift package-registry set {f}{b}/swift"}},
    {"oci", "Container Registry", "Docker/OCI", "/v2/", {"Configure Docker to use the proxy as a mirror:"},
     {R"(# In /etc/docker/daemon.json
{
  "registry-mirrors": ["{b}"]
}

# Then restart Docker
sudo systemctl restart docker

# Or pull directly
docker pull {h}/library/nginx:latest)"}},
    {"deb", "Debian/APT", "Debian/Ubuntu", "/debian/", {"Configure APT to use the proxy:"},
     {R"(# In /etc/apt/sources.list or /etc/apt/sources.list.d/proxy.list
deb {b}/debian stable main contrib

# Replace your existing sources.list entries with the proxy URL
# Then run:
sudo apt update)"}},
    {"rpm", "RPM/Yum", "Fedora/RHEL", "/rpm/", {"Configure yum/dnf to use the proxy:"},
     {R"(# In /etc/yum.repos.d/proxy.repo
[proxy-fedora]
name=Fedora via Proxy
baseurl={b}/rpm/releases/$releasever/Everything/$basearch/os/
enabled=1
gpgcheck=1

# Then run:
sudo dnf clean all
sudo dnf update)"}},
    {"apk", "Alpine APK", "Alpine Linux", "/apk/", {"Configure apk to use the proxy:"},
     {R"(# In /etc/apk/repositories
{b}/apk/alpine/v3.22/main
{b}/apk/alpine/v3.22/community

# Then run:
apk update)"}},
    {"arch", "Arch Linux pacman", "Arch Linux", "/arch/", {"Configure pacman to use the proxy:"},
     {R"(# In /etc/pacman.d/mirrorlist, above any other Server line
Server = {b}/arch/archlinux/$repo/os/$arch

# Then run:
pacman -Syu)"}},
    {"freebsd", "FreeBSD pkg", "FreeBSD", "/freebsd/",
     {"Configure pkg to use the proxy. On FreeBSD 15, do the same for FreeBSD-ports-kmods and FreeBSD-base, keeping "
      "their paths; FreeBSD 14 calls the ports repository FreeBSD."},
     {R"(# /usr/local/etc/pkg/repos/FreeBSD.conf
FreeBSD-ports: {
  url: "{b}/freebsd/freebsd/${ABI}/quarterly",
  mirror_type: "none"
}

# Then run:
pkg update)"}},
};

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// The pieces of markup between open and close, in order.
std::vector<std::string> between(std::string_view markup, std::string_view open, std::string_view close) {
  // Finds open, takes the text up to the next close and resumes the search at that close. An open
  // with no close ends the scan, dropping the unfinished piece.
  std::vector<std::string> out;
  for (size_t at = markup.find(open); at != std::string_view::npos; at = markup.find(open, at)) {
    at += open.size();
    size_t end = markup.find(close, at);
    if (end == std::string_view::npos) break;
    out.emplace_back(markup.substr(at, end - at));
    at = end;
  }
  return out;
}

TEST(InstallPage, EveryEntryEveryLine) {
  struct base {
    std::string_view url, flag, host;
  };
  for (const base& b : std::initializer_list<base>{
           {"https://p.example", "", "p.example"},
           {"http://127.0.0.1:8080", "--allow-insecure-http ", "127.0.0.1:8080"},
           // The flag follows the scheme in any case; the host form removes
           // only the lower-case spellings.
           {"HTTP://P.EXAMPLE:8080", "--allow-insecure-http ", "HTTP://P.EXAMPLE:8080"},
       }) {
    std::vector<RegistryConfig> got = getRegistryConfigs(b.url);
    // Equal counts matter because entries are matched by position, so the page must list them in
    // kEntries order.
    ASSERT_EQ(got.size(), kEntries.size()) << b.url;
    for (size_t i = 0; i < got.size(); ++i) {
      const entry& want = kEntries[i];
      const RegistryConfig& c = got[i];
      // Names the base and the entry in any failure inside this iteration.
      SCOPED_TRACE(std::string(b.url) + " " + std::string(want.id));
      EXPECT_EQ(c.ID, want.id);
      EXPECT_EQ(c.Name, want.name);
      EXPECT_EQ(c.Language, want.language);
      EXPECT_EQ(c.Endpoint, want.endpoint);
      EXPECT_EQ(between(c.Instructions, "<p class=\"config-note\">", "</p>"),
                std::vector<std::string>(want.notes.begin(), want.notes.end()));
      // Each code block must equal the substituted text exactly, blank lines and comment lines
      // included.
      std::vector<std::string> blocks = testsupport::CodeBlocks(c.Instructions);
      std::vector<std::string> wantBlocks;
      for (std::string_view w : want.blocks) {
        // None of these URLs contains a placeholder, so the order of the three replacements does
        // not change the result.
        wantBlocks.push_back(replaceAll(replaceAll(replaceAll(std::string(w), "{b}", b.url), "{f}", b.flag), "{h}", b.host));
      }
      EXPECT_EQ(blocks, wantBlocks);
    }
  }
}

// A base holding markup and an entity must appear in every entry only escaped. "<" becomes &lt;
// and "&" becomes &amp;, so "&amp;" reads "&amp;amp;" and no raw tag or comment opener survives.
TEST(InstallPage, CodeLinesStayText) {
  const std::string hostile = "https://x.example/\"><script>alert(1)</script><!--&amp;";
  for (const RegistryConfig& c : getRegistryConfigs(hostile)) {
    EXPECT_EQ(c.Instructions.find("<script>"), std::string::npos) << c.ID;
    EXPECT_EQ(c.Instructions.find("<!--&amp;"), std::string::npos) << c.ID;
    // Every entry uses {b} or {h}, and the host form of this https base still carries the markup,
    // so each entry must hold the escaped run.
    EXPECT_NE(c.Instructions.find("&lt;script&gt;alert(1)&lt;/script&gt;&lt;!--&amp;amp;"), std::string::npos) << c.ID;
  }
}

// The notice appears only when both UIBaseURL and BaseURL are set and differ; an empty value on
// either side suppresses it.
TEST(InstallPage, NoticeWhenTheUIHasAnotherAddress) {
  struct Case {
    std::string_view ui, base;
    bool notice;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"https://ui.example", "https://p.example", true},
           {"https://p.example", "https://p.example", false},
           {"", "https://p.example", false},
           {"https://ui.example", "", false},
       }) {
    config::Config cfg;
    cfg.UIBaseURL = c.ui;
    cfg.BaseURL = c.base;
    server::uiServices deps;
    deps.cfg = &cfg;
    // Only the configuration is wired into deps for this page.
    auto ui = std::make_shared<UI>(deps);
    net::Request r;
    r.Method = "GET";
    r.RequestURI = r.Path = "/ui/install";
    testsupport::Recorder w;
    handleInstall(*ui, w, r);
    EXPECT_EQ(w.code, 200);
    // Checks both ways: the notice must appear exactly when c.notice is true.
    EXPECT_EQ(w.body.find("id=\"base-notice\"") != std::string::npos, c.notice) << c.ui << " " << c.base;
    if (c.notice) {
      // The notice shows the UI address in a code element.
      EXPECT_NE(w.body.find("<code class=\"break-all\">https://ui.example</code>"), std::string::npos);
    }
    // The title and the last entry's section render whether or not the notice does.
    EXPECT_NE(w.body.find("<title>Configure Package Managers - tarnwick proxy</title>"), std::string::npos);
    EXPECT_NE(w.body.find("id=\"install-freebsd\""), std::string::npos);
  }
  // A script-scheme UI address and a base URL holding markup must leave no raw script tag and no
  // javascript href anywhere on the page.
  config::Config cfg;
  cfg.UIBaseURL = "javascript:alert(1)";
  cfg.BaseURL = "https://p.example/<script>alert(1)</script>";
  server::uiServices deps;
  deps.cfg = &cfg;
  auto ui = std::make_shared<UI>(deps);
  net::Request r;
  r.Method = "GET";
  r.RequestURI = r.Path = "/ui/install";
  testsupport::Recorder w;
  handleInstall(*ui, w, r);
  EXPECT_EQ(w.body.find("<script>alert(1)"), std::string::npos);
  EXPECT_EQ(w.body.find("href=\"javascript:"), std::string::npos);
}

}  // namespace install_test
}  // namespace tarnwick::web
