// The install page: for every client, the lines that point it at this
// proxy, with the configured public address written into them.
#include <initializer_list>

#include "base/text.h"
#include "web/ui/escape.h"
#include "web/ui/pages.h"
#include "web/ui/ui.h"

namespace tarnwick::web {
namespace {

// Builds one entry's markup: notes (markup of our own) and code blocks
// whose lines are escaped, so a hostile base URL stays text.
class instructions {
 public:
  // Appends the markup verbatim and unescaped, so every caller passes only literal text from this
  // file, never the base URL.
  instructions& note(std::string_view markup) {
    out_ += "<p class=\"config-note\">";
    out_ += markup;
    out_ += "</p>\n";
    return *this;
  }
  // Each line goes through EscapeHTML, and lines are joined by single newlines with none after the
  // last. An empty string gives a blank line inside the block, which the examples use to separate
  // alternatives.
  instructions& code(std::initializer_list<std::string> lines) {
    out_ += "<pre><code>";
    bool first = true;
    for (const std::string& l : lines) {
      if (!first) out_ += '\n';
      first = false;
      out_ += EscapeHTML(l);
    }
    out_ += "</code></pre>\n";
    return *this;
  }
  // Hands the collected markup over by move. The same builder is then filled again for the next
  // registry, so each note/code chain is followed by exactly one add.
  std::string take() { return std::move(out_); }

 private:
  // The markup built since the last take.
  std::string out_;
};

}  // namespace

// Returns one entry per client, 23 in all, in the order the install page lists them. The base is
// pasted into every line exactly as given, with nothing added or trimmed.
std::vector<RegistryConfig> getRegistryConfigs(std::string_view baseURL) {
  const std::string base(baseURL);
  // Swift refuses a plain-HTTP registry unless told so; the scheme is
  // matched in any case, as URLs allow.
  const std::string insecure = base::ToLowerASCII(base).starts_with("http://") ? "--allow-insecure-http " : "";
  std::string_view hostView = baseURL;
  if (hostView.starts_with("https://")) hostView.remove_prefix(8);
  if (hostView.starts_with("http://")) hostView.remove_prefix(7);
  const std::string host(hostView);

  std::vector<RegistryConfig> out;
  // Moves the four strings into a new RegistryConfig and fills its Instructions with the builder's
  // markup through take.
  auto add = [&out](std::string id, std::string name, std::string language, std::string endpoint, instructions& i) {
    out.push_back({std::move(id), std::move(name), std::move(language), std::move(endpoint), i.take()});
  };
  // One builder is shared by every entry below, and each block ends at the add that takes its
  // markup.
  instructions i;

  // Each block below is a chain of note and code calls ending in one add, and only the code lines
  // contain the base.
  i.note("Configure npm to use the proxy:")
      .code({"# In ~/.npmrc or project .npmrc", "registry=" + base + "/npm/", "", "# Or via environment variable",
             "npm_config_registry=" + base + "/npm/ npm install"});
  // The endpoint is only the path shown on the page and does not include the base URL.
  add("npm", "npm", "JavaScript", "/npm/", i);

  i.note("Configure Cargo to use the proxy (sparse index protocol):")
      .code({"# In ~/.cargo/config.toml or project .cargo/config.toml", "[source.crates-io]",
             "replace-with = \"proxy\"", "", "[source.proxy]", "registry = \"sparse+" + base + "/cargo/\""});
  add("cargo", "Cargo", "Rust", "/cargo/", i);

  i.note("Configure Bundler/RubyGems to use the proxy:")
      .code({"# In Gemfile", "source \"" + base + "/gem\"", "", "# Or configure globally",
             "gem sources --add " + base + "/gem/", "bundle config mirror.https://rubygems.org " + base + "/gem"});
  add("gem", "RubyGems", "Ruby", "/gem/", i);

  i.note("Set the GOPROXY environment variable:")
      .code({"export GOPROXY=" + base + "/go,direct", "", "# Add to your shell profile for persistence"});
  // The id here is "go", not "golang" as in the footer list, so the badge uses the "go" colour row
  // and the label "go".
  add("go", "Go Modules", "Go", "/go/", i);

  i.note("Configure Hex to use the proxy:")
      .code({"# In ~/.hex/hex.config", "{default_url, <<\"" + base + "/hex\">>}.", "",
             "# Or via environment variable", "export HEX_MIRROR=" + base + "/hex"});
  add("hex", "Hex", "Elixir", "/hex/", i);

  i.note("Set the PUB_HOSTED_URL environment variable:").code({"export PUB_HOSTED_URL=" + base + "/pub"});
  add("pub", "pub.dev", "Dart/Flutter", "/pub/", i);

  i.note("Configure pip to use the proxy:")
      .code({"# Via command line", "pip install --index-url " + base + "/pypi/simple/ package_name", "",
             "# In ~/.pip/pip.conf", "[global]", "index-url = " + base + "/pypi/simple/"});
  add("pypi", "PyPI", "Python", "/pypi/", i);

  i.note("Configure Maven to use the proxy:")
      .code({"<!-- In ~/.m2/settings.xml -->", "<settings>", "  <mirrors>", "    <mirror>", "      <id>proxy</id>",
             "      <mirrorOf>central</mirrorOf>", "      <url>" + base + "/maven/</url>", "    </mirror>",
             "  </mirrors>", "</settings>"});
  add("maven", "Maven", "Java", "/maven/", i);

  i.note("Configure Gradle to use the proxy for HttpBuildCache:")
      .code({"// In settings.gradle.kts", "buildCache {", "    remote<HttpBuildCache> {",
             "        url = uri(\"" + base + "/gradle/\")", "        isPush = System.getenv(\"CI\") != null", "    }",
             "}"})
      .note("Uploads need <code>gradle.build_cache.read_only: false</code> on the proxy.");
  // The colour table has no "gradle" row, so this entry's badge gets the gray classes and the
  // label "gradle".
  add("gradle", "Gradle Build Cache", "Java/Kotlin", "/gradle/", i);

  i.note("Configure NuGet to use the proxy:")
      .code({"<!-- In nuget.config -->", "<configuration>", "  <packageSources>", "    <clear />",
             "    <add key=\"proxy\" value=\"" + base + "/nuget/v3/index.json\" />", "  </packageSources>",
             "</configuration>", "", "# Or via CLI", "dotnet nuget add source " + base + "/nuget/v3/index.json -n proxy"});
  add("nuget", "NuGet", ".NET", "/nuget/", i);

  i.note("Configure Composer to use the proxy:")
      .code({"// In composer.json", "{", "    \"repositories\": [", "        {", "            \"type\": \"composer\",",
             "            \"url\": \"" + base + "/composer\"", "        }", "    ]", "}", "", "# Or globally",
             "composer config -g repositories.proxy composer " + base + "/composer"});
  add("composer", "Composer", "PHP", "/composer/", i);

  i.note("Configure Conan to use the proxy:")
      .code({"conan remote add proxy " + base + "/conan", "conan remote disable conancenter"});
  add("conan", "Conan", "C/C++", "/conan/", i);

  // Note text such as the <code> element stays markup, while the Berksfile and Policyfile lines
  // that contain the base are escaped as code.
  i.note("Point Berkshelf at the proxy in your <code>Berksfile</code>:")
      .code({"source \"" + base + "/chef\""})
      .note("Or in a Policyfile:")
      .code({"default_source :supermarket, \"" + base + "/chef\""});
  add("chef", "Chef Supermarket", "Chef", "/chef/", i);

  i.note("Configure Conda to use the proxy:")
      .code({"# In ~/.condarc", "channels:", "  - " + base + "/conda/main", "  - " + base + "/conda/conda-forge",
             "default_channels:", "  - " + base + "/conda/main", "", "# Or via command",
             "conda config --add channels " + base + "/conda/main"});
  add("conda", "Conda", "Python/R", "/conda/", i);

  i.note("Configure R to use the proxy:")
      .code({"# In R session", "options(repos = c(CRAN = \"" + base + "/cran\"))", "",
             "# In ~/.Rprofile for persistence", "local({", "  r <- getOption(\"repos\")",
             "  r[\"CRAN\"] <- \"" + base + "/cran\"", "  options(repos = r)", "})"});
  add("cran", "CRAN", "R", "/cran/", i);

  i.note("Set the Pkg server before starting Julia:")
      .code({"export JULIA_PKG_SERVER=" + base + "/julia"})
      .note("Or inside a running session:")
      .code({"ENV[\"JULIA_PKG_SERVER\"] = \"" + base + "/julia\"", "using Pkg; Pkg.update()"});
  add("julia", "Julia", "Julia", "/julia/", i);

  // This is the only line that uses the insecure flag. With an http base it reads "swift
  // package-registry set --allow-insecure-http " followed by the base.
  i.note("Configure SwiftPM to use the proxy for this project:")
      .code({"swift package-registry set " + insecure + base + "/swift"})
      .note("Use scoped package identifiers in Package.swift, for example <code>apple.swift-argument-parser</code>.");
  add("swift", "Swift Package Registry", "Swift", "/swift/", i);

  // The mirror setting takes the bare base, while the pull line takes the host form without a
  // scheme, since an image reference names a host rather than a URL.
  i.note("Configure Docker to use the proxy as a mirror:")
      .code({"# In /etc/docker/daemon.json", "{", "  \"registry-mirrors\": [\"" + base + "\"]", "}", "",
             "# Then restart Docker", "sudo systemctl restart docker", "", "# Or pull directly",
             "docker pull " + host + "/library/nginx:latest"});
  // The container registry's endpoint is "/v2/" rather than a path named after the ecosystem.
  add("oci", "Container Registry", "Docker/OCI", "/v2/", i);

  i.note("Configure APT to use the proxy:")
      .code({"# In /etc/apt/sources.list or /etc/apt/sources.list.d/proxy.list",
             "deb " + base + "/debian stable main contrib", "",
             "# Replace your existing sources.list entries with the proxy URL", "# Then run:", "sudo apt update"});
  add("deb", "Debian/APT", "Debian/Ubuntu", "/debian/", i);

  i.note("Configure yum/dnf to use the proxy:")
      .code({"# In /etc/yum.repos.d/proxy.repo", "[proxy-fedora]", "name=Fedora via Proxy",
             "baseurl=" + base + "/rpm/releases/$releasever/Everything/$basearch/os/", "enabled=1", "gpgcheck=1", "",
             "# Then run:", "sudo dnf clean all", "sudo dnf update"});
  add("rpm", "RPM/Yum", "Fedora/RHEL", "/rpm/", i);

  i.note("Configure apk to use the proxy:")
      .code({"# In /etc/apk/repositories", base + "/apk/alpine/v3.22/main", base + "/apk/alpine/v3.22/community", "",
             "# Then run:", "apk update"});
  // The id "apk" has no row in the colour table (that row is "alpine"), so this badge is gray and
  // labelled "apk".
  add("apk", "Alpine APK", "Alpine Linux", "/apk/", i);

  i.note("Configure pacman to use the proxy:")
      .code({"# In /etc/pacman.d/mirrorlist, above any other Server line",
             "Server = " + base + "/arch/archlinux/$repo/os/$arch", "", "# Then run:", "pacman -Syu"});
  add("arch", "Arch Linux pacman", "Arch Linux", "/arch/", i);

  // The note is one string made of two adjacent literals joined by the language's literal
  // concatenation.
  i.note("Configure pkg to use the proxy. On FreeBSD 15, do the same for FreeBSD-ports-kmods and FreeBSD-base, "
         "keeping their paths; FreeBSD 14 calls the ports repository FreeBSD.")
      .code({"# /usr/local/etc/pkg/repos/FreeBSD.conf", "FreeBSD-ports: {",
             "  url: \"" + base + "/freebsd/freebsd/${ABI}/quarterly\",", "  mirror_type: \"none\"", "}", "",
             "# Then run:", "pkg update"});
  add("freebsd", "FreeBSD pkg", "FreeBSD", "/freebsd/", i);
  return out;
}

// Renders the install page. A missing configuration gives an empty base, so every instruction line
// then starts with the bare path, for example "registry=/npm/".
void handleInstall(UI& ui, net::ResponseWriter& w, net::Request& r) {
  const config::Config* cfg = ui.deps().cfg;
  std::string base = cfg != nullptr ? cfg->BaseURL : std::string();
  Layout layout = ui.layoutFor(r);
  // pageView fills the shared Layout member first, and the page's own members are added on top of
  // it.
  View v = pageView(layout);
  v.Text("BaseURL", base);
  // The UI may sit behind another address than the one clients fetch from.
  v.Flag("DifferentBase", !layout.UIBaseURL.empty() && !base.empty() && layout.UIBaseURL != base);
  v.Text("UIBaseURL", layout.UIBaseURL);
  std::vector<View> rows;
  // getRegistryConfigs returns a temporary vector that lives until the loop ends, so moving each
  // entry's Instructions out of it is allowed.
  for (RegistryConfig& c : getRegistryConfigs(base)) {
    View e;
    e.Set("Badge", ecosystemBadge(c.ID));
    e.Attr("ID", c.ID).Text("Name", c.Name).Text("Language", c.Language).Text("Endpoint", c.Endpoint);
    // Set as markup: its code lines were escaped when built and its notes are literals from this
    // file.
    e.Markup("Instructions", std::move(c.Instructions));
    rows.push_back(std::move(e));
  }
  v.List("Registries", std::move(rows));
  // A render failure is only logged; nothing else is written here.
  if (auto st = ui.templates().Render(w, "install", v); !st) {
    ui.deps().logger.Error("failed to render install page", {{"error", st.error()}});
  }
}

}  // namespace tarnwick::web
