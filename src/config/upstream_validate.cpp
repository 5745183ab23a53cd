// Checks of the upstream section: names that work as one URL path segment,
// well-formed patterns, absolute URLs, names that would hide other content,
// references to upstreams that exist, and credentials that a restricting
// list of paths or repositories must fence in.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <unordered_set>

#include "base/text.h"
#include "config/glob.h"
#include "config/upstream.h"

namespace tarnwick::config {

// The embedded list of reserved group roots, one name per line.
extern const std::string_view kMavenReservedGroupsText;

namespace {

// Builds the set once, on first call, and keeps it for the life of the process. It holds a fixed
// list of top-level group roots plus every non-blank line of kMavenReservedGroupsText that does
// not start with '#', each trimmed of surrounding space.
const std::unordered_set<std::string>& reservedMavenNames() {
  static const std::unordered_set<std::string> names = [] {
    std::unordered_set<std::string> out = {"app", "biz", "cloud", "com", "dev", "edu", "gov", "info", "int",
                                           "io",  "mil", "name",  "net", "org", "pro", "tech", "xyz"};
    std::string_view rest = kMavenReservedGroupsText;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = base::TrimSpace(rest.substr(0, nl));
      if (!line.empty() && line[0] != '#') out.emplace(line);
      // The last line may have no newline after it. Without this break, remove_prefix(npos + 1)
      // would wrap round to zero and the loop would never end.
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    return out;
  }();
  return names;
}

bool isAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// ^[A-Za-z0-9][A-Za-z0-9._-]*$
bool validMavenName(std::string_view name) {
  // Same rule as the pattern above: "my-repo.v2" passes, "-repo" and "" fail on the first
  // character, and "a/b" fails on the '/'.
  if (name.empty() || !isAlnum(name[0])) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [](char c) { return isAlnum(c) || c == '.' || c == '_' || c == '-'; });
}

base::Status validateNamedUpstreams(std::string_view field, const std::map<std::string, std::string>& m) {
  for (const auto& [name, url] : m) {
    // A name must be a single path segment. Empty, "." and ".." would resolve to another
    // directory, and '/' or '\\' would split the name into several segments.
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) {
      return base::Failf("invalid {} name {}", field, base::Quote(name));
    }
    // Failures name the entry as "<field>.<name>", for example "upstream.helm.stable".
    if (auto st = validateUpstreamURL(fmt::format("{}.{}", field, name), url); !st) return st;
  }
  return base::Ok();
}

base::Status validatePackageRoutes(std::string_view field, const std::map<std::string, std::string>& m) {
  for (const auto& [pattern, url] : m) {
    // Keys here are path globs rather than names, but the URL each one routes to is checked the
    // same way a named upstream's URL is.
    if (pattern.empty() || !ValidPathGlob(pattern)) {
      return base::Failf("invalid {} pattern {}", field, base::Quote(pattern));
    }
    if (auto st = validateUpstreamURL(fmt::format("{}.{}", field, pattern), url); !st) return st;
  }
  return base::Ok();
}

base::Status validateOCIMirrors(const std::map<std::string, std::vector<std::string>>& mirrors,
                                const std::map<std::string, std::string>& oci) {
  // Maps each normalized host key to the first upstream.oci name that listed it, so one mirror
  // host cannot be claimed by two registries.
  std::map<std::string, std::string> claimed;  // host key -> name
  for (const auto& [name, hosts] : mirrors) {  // sorted by name
    if (!oci.contains(name)) {
      return base::Failf("invalid upstream.oci_mirrors name {}: no upstream.oci entry of that name", base::Quote(name));
    }
    for (const std::string& host : hosts) {
      // The host text must come back unchanged as the host of an https URL built from it. So only
      // a bare host, with an optional port, passes.
      auto u = base::ParseURL("https://" + host);
      if (host.empty() || !u || u->Host != host) {
        return base::Failf(
            "invalid upstream.oci_mirrors.{} host {}: must be a registry host such as mirror.gcr.io or "
            "registry.example.com:5000",
            name, base::Quote(host));
      }
      // Keys ignore case and drop ":443", so "Mirror.Example.com:443" and "mirror.example.com"
      // collide.
      std::string key = ociMirrorHostKey(host);
      auto [it, inserted] = claimed.emplace(key, name);
      // The same host listed twice under one name is tolerated; under a second name it fails.
      // Names are visited in sorted order, so the error names the alphabetically later one.
      if (!inserted && it->second != name) {
        return base::Failf("invalid upstream.oci_mirrors.{} host {}: already listed for {}", name, base::Quote(host),
                           it->second);
      }
    }
  }
  return base::Ok();
}

base::Status validateGenericArtifacts(const UpstreamConfig& u) {
  for (const auto& [name, patterns] : u.GenericArtifacts) {
    if (!u.Generic.contains(name)) {
      return base::Failf("invalid upstream.generic_artifacts name {}: no upstream.generic entry", base::Quote(name));
    }
    for (const std::string& p : patterns) {
      // Each pattern must compile, and the compiler's own error text is passed through in the
      // message.
      if (auto re = CompileGenericArtifactPattern(p); !re) {
        return base::Failf("invalid upstream.generic_artifacts.{} pattern {}: {}", name, base::Quote(p), re.error());
      }
    }
  }
  return base::Ok();
}

bool validTrailingGlob(std::string_view pattern) {
  if (pattern.empty()) return false;
  base::CutSuffix(pattern, "/**");
  return ValidPathGlob(pattern);
}

base::Status validateGenericPaths(const UpstreamConfig& u) {
  for (const auto& [name, patterns] : u.GenericPaths) {
    if (!u.Generic.contains(name)) {
      return base::Failf("invalid upstream.generic_paths name {}: no upstream.generic entry", base::Quote(name));
    }
    for (const std::string& p : patterns) {
      if (!validTrailingGlob(p)) return base::Failf("invalid upstream.generic_paths.{} pattern {}", name, base::Quote(p));
    }
  }
  // A generic upstream whose URL falls under an upstream.auth entry must be fenced by a non-empty
  // path list. An absent list and an empty one both count as unfenced.
  for (const auto& [name, url] : u.Generic) {
    auto paths = u.GenericPaths.find(name);
    bool fenced = paths != u.GenericPaths.end() && !paths->second.empty();
    if (!fenced && u.HasAuthWithin(url)) {
      return base::Failf(
          "upstream.generic.{} needs upstream.generic_paths.{}: upstream.auth has credentials for {}, and everyone "
          "who can reach the proxy could send any request with them",
          name, name, url);
    }
  }
  return base::Ok();
}

base::Status validateGitUpstreams(const UpstreamConfig& u) {
  for (const auto& [name, git] : u.Git) {
    // Stricter than validateNamedUpstreams: any name that starts with '.' is refused, not only "."
    // and "..".
    if (name.empty() || name[0] == '.' || name.find_first_of("/\\") != std::string::npos) {
      return base::Failf("invalid upstream.git name {}", base::Quote(name));
    }
    std::string field = "upstream.git." + name;
    if (auto st = validateUpstreamURL(field, git.URL); !st) return st;
    for (const std::string& p : git.Repos) {
      if (!validTrailingGlob(p)) return base::Failf("invalid {}.repos pattern {}", field, base::Quote(p));
    }
    // When upstream.auth holds credentials for the URL, at least one repos pattern is required.
    if (git.Repos.empty() && u.HasAuthWithin(git.URL)) {
      return base::Failf(
          "{} needs repos: upstream.auth has credentials for {}, and everyone who can reach the proxy could read "
          "every repository they allow",
          field, git.URL);
    }
  }
  return base::Ok();
}

}  // namespace

// Splits "host:port" at the last colon, and an IPv6 host must be bracketed. "[::1]:8080" gives
// "::1" and "8080", and ":8080" gives an empty host. "::1:8080", "a:b:c" and text with no colon
// return false. The port may come back empty, as it does for "host:".
bool splitHostPort(std::string_view hostport, std::string_view& host, std::string_view& port) {
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return false;
  size_t j = 0, k = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return false;
    // The closing bracket must sit directly before the port's colon, so "[::1]x:80" fails.
    if (end + 1 != i) return false;
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return false;
  }
  // Apart from the one opening bracket (which j skips), no '[' may appear, and no ']' may appear
  // after the closing one.
  if (hostport.substr(j).find('[') != std::string_view::npos) return false;
  if (hostport.substr(k).find(']') != std::string_view::npos) return false;
  port = hostport.substr(i + 1);
  return true;
}


// Produces a form for comparing mirror hosts: lower case, IPv6 hosts re-bracketed, and a port of
// 443 or no port dropped. "[::1]" alone fails the split, is unbracketed to "::1" and comes back as
// "[::1]". "[::1]:5000" gives "[::1]:5000".
std::string ociMirrorHostKey(std::string_view text) {
  std::string_view host, port;
  if (!splitHostPort(text, host, port)) {
    host = text;
    port = {};
    base::CutPrefix(host, "[");
    base::CutSuffix(host, "]");
  }
  std::string h = base::ToLower(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  if (port.empty() || port == "443") return h;
  return h + ":" + std::string(port);
}

static bool namesMavenRepository(const UpstreamConfig& c, std::string_view url) {
  auto trimmed = [](std::string_view u) {
    while (u.ends_with('/')) u.remove_suffix(1);
    return u;
  };
  if (trimmed(url).empty()) return false;
  if (trimmed(url) == trimmed(c.Maven)) return true;
  for (const auto& [name, repo] : c.MavenRepositories) {
    if (trimmed(url) == trimmed(repo)) return true;
  }
  return false;
}

base::Status validateMavenRepositoryName(std::string_view name) {
  if (!validMavenName(name)) {
    return base::Failf(
        "invalid upstream.maven_repositories name {}: use letters, digits, '.', '_' and '-', starting with a letter "
        "or digit, so the name works as a URL path segment",
        base::Quote(name));
  }
  // This runs after the character rule, so "io" fails here as too short. The reserved list
  // therefore only decides for names of three or more characters.
  if (name.size() <= 2) {
    return base::Failf(
        "invalid upstream.maven_repositories name {}: names of two characters or less could hide country-code "
        "group IDs in the default repository",
        base::Quote(name));
  }
  if (reservedMavenNames().contains(std::string(name))) {
    return base::Failf(
        "invalid upstream.maven_repositories name {}: it would hide group IDs starting with {} in the default "
        "repository; use a name such as \"{}-repo\"",
        base::Quote(name), base::Quote(name), name);
  }
  return base::Ok();
}

// Checks run in a fixed order and the first failure is returned. The auth keys are parsed before
// any section is looked at.
base::Status UpstreamConfig::Validate() const {
  for (const auto& [key, auth] : Auth) {
    if (auto u = parseAuthURL(key); !u) return base::Failf("invalid upstream.auth URL {}: {}", base::Quote(key), u.error());
  }
  if (auto st = validateNamedUpstreams("upstream.helm", Helm); !st) return st;
  if (auto st = validatePackageRoutes("upstream.composer_routes", ComposerRoutes); !st) return st;
  if (auto st = validatePackageRoutes("upstream.npm_routes", NpmRoutes); !st) return st;
  for (const auto& [field, m] : std::initializer_list<std::pair<std::string_view, const std::map<std::string, std::string>*>>{
           {"upstream.apk", &APK},
           {"upstream.arch", &Arch},
           {"upstream.freebsd", &FreeBSD},
           {"upstream.go_sumdbs", &GoSumDBs},
           {"upstream.oci", &OCI},
       }) {
    if (auto st = validateNamedUpstreams(field, *m); !st) return st;
  }
  // Mirror names are checked after the upstream.oci entries themselves, so a mirror can only refer
  // to an entry that has already passed.
  if (auto st = validateOCIMirrors(OCIMirrors, OCI); !st) return st;
  if (auto st = validateNamedUpstreams("upstream.generic", Generic); !st) return st;
  if (auto st = validateGenericArtifacts(*this); !st) return st;
  if (auto st = validateGenericPaths(*this); !st) return st;
  if (auto st = validateGitUpstreams(*this); !st) return st;
  // Repository names pass the general name check first and then the narrower Maven one, whose
  // error message is more specific.
  if (auto st = validateNamedUpstreams("upstream.maven_repositories", MavenRepositories); !st) return st;
  for (const auto& [name, url] : MavenRepositories) {
    if (auto st = validateMavenRepositoryName(name); !st) return st;
  }
  for (const std::string& url : MavenWithoutChecksums) {
    if (!namesMavenRepository(*this, url)) {
      return base::Failf(
          "invalid upstream.maven_without_checksums entry {}: not the URL of upstream.maven or of an "
          "upstream.maven_repositories entry",
          base::Quote(url));
    }
  }
  if (auto st = validateNamedUpstreams("upstream.debian_repositories", DebianRepositories); !st) return st;
  // These two names are refused as repository names, as the message says, because they are
  // reserved for the upstream.debian archive.
  for (std::string_view reserved : {"pool", "dists"}) {
    if (DebianRepositories.contains(std::string(reserved))) {
      return base::Failf("invalid upstream.debian_repositories name {}: reserved for the upstream.debian archive",
                         base::Quote(reserved));
    }
  }
  return base::Ok();
}

}  // namespace tarnwick::config
