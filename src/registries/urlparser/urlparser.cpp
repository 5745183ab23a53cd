#include "registries/urlparser/urlparser.h"

#include <array>
#include <optional>
#include <utility>
#include <unordered_map>

#include "base/text.h"

namespace tarnwick::urlparser {

namespace {

struct site {
  std::string_view host;
  std::string_view base;
};

// Hosts of the code-hosting sites we know, each with its canonical base.
constexpr std::array<site, 10> knownHosts{{
    {"github.com", "https://github.com"},
    {"github.io", "https://github.com"},
    {"github.org", "https://github.com"},
    {"githubusercontent.com", "https://github.com"},
    {"gitlab.com", "https://gitlab.com"},
    {"bitbucket.org", "https://bitbucket.org"},
    {"bitbucket.com", "https://bitbucket.org"},
    {"codeberg.org", "https://codeberg.org"},
    {"gitea.com", "https://gitea.com"},
    {"sr.ht", "https://sr.ht"},
}};

// Each label is joined with each known host in subdomains(). Other prefixes such as "gist." fall
// to Parse's suffix match instead.
constexpr std::array<std::string_view, 6> subdomainLabels{"www", "ssh", "raw", "git", "wiki", "svn"};

// Tried in order, case ignored; the first match goes.
constexpr std::array<std::string_view, 18> schemePrefixes{
    "git+https://", "git+https:", "git+ssh://", "git+ssh:", "https://", "https:", "http://", "http:", "git://",
    "git:",         "ssh://",     "ssh:",       "svn://",   "svn:",     "hg://",  "hg:",    "scm://",  "scm:"};

// Takes an already-lowercased host and needs an exact match; an empty result means unknown.
std::string_view baseOf(std::string_view lowerHost) {
  for (const site& s : knownHosts) {
    if (s.host == lowerHost) return s.base;
  }
  return {};
}

// "www.github.com" -> "github.com" and so on for every known host and label.
const std::unordered_map<std::string, std::string_view>& subdomains() {
  // Built once, on the first call, since a function-local static is initialised once even under
  // concurrent calls. Six labels times ten hosts gives 60 keys.
  static const auto m = [] {
    std::unordered_map<std::string, std::string_view> out;
    for (const site& s : knownHosts) {
      for (std::string_view l : subdomainLabels) out.emplace(std::string(l) + "." + std::string(s.host), s.host);
    }
    return out;
  }();
  return m;
}

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

bool hasSuffixFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && base::EqualFoldASCII(s.substr(s.size() - suffix.size()), suffix);
}

// Collapses every run of slashes to one, so "a//b///c" becomes "a/b/c".
void replaceDoubleSlashes(std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  s = std::move(out);
}

bool ownerByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

// A GitHub Pages address at the start of a cleaned text: "owner.github.io"
// (or .com, .org) followed by the end or a "/".
struct pagesMatch {
  std::string_view owner;
  std::string_view tld;
  size_t length = 0;  // of the whole match, the "/" included
};

std::optional<pagesMatch> matchPages(std::string_view s) {
  // The owner's bytes include "." and the site's name, so the longest run of
  // them must end exactly at the site's top-level label.
  size_t k = 0;
  while (k < s.size() && ownerByte(s[k])) ++k;
  // A run that ends on any byte other than "/", such as ":", is no match.
  if (k < s.size() && s[k] != '/') return std::nullopt;
  std::string_view run = s.substr(0, k);
  for (std::string_view tld : {"io", "com", "org"}) {
    const size_t suffix = std::string_view(".github.").size() + tld.size();
    // The owner must be non-empty, so a bare "github.io" does not match.
    if (run.size() <= suffix) continue;
    std::string_view tail = run.substr(run.size() - suffix);
    if (!base::EqualFoldASCII(tail.substr(0, 8), ".github.") || !base::EqualFoldASCII(tail.substr(8), tld)) continue;
    // For "alice.github.io/blog" the run is 15 bytes and the suffix ".github.io" is 10, giving
    // owner "alice", tld "io" and length 16, the slash included.
    return pagesMatch{run.substr(0, run.size() - suffix), tail.substr(8), k < s.size() ? k + 1 : k};
  }
  return std::nullopt;
}

constexpr std::pair<std::string_view, std::string_view> shorthands[] = {
    {"github:", "github.com"}, {"gitlab:", "gitlab.com"}, {"bitbucket:", "bitbucket.org"}};

// These are dropped wherever they occur, inside the text as well as at its ends.
constexpr std::string_view removedChars = " \t\n\r\"'><()[]";

}  // namespace

std::string Clean(std::string_view raw) {
  std::string_view trimmed = base::TrimSpace(raw);
  if (trimmed.empty()) return {};
  std::string s;
  s.reserve(trimmed.size());
  for (char c : trimmed) {
    if (removedChars.find(c) == std::string_view::npos) s.push_back(c);
  }
  // Everything from the first '#' is dropped, then everything from the first '?'.
  if (size_t i = s.find('#'); i != std::string::npos) s.resize(i);
  if (size_t i = s.find('?'); i != std::string::npos) s.resize(i);

  // User information: "user[:password]@" before the host.
  size_t start = s.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  std::string_view part = std::string_view(s).substr(start);
  if (size_t at = part.rfind('@'); at != std::string_view::npos) {
    size_t slash = part.find('/');
    if (slash == std::string_view::npos || at < slash) {
      std::string_view after = part.substr(at + 1);
      size_t colon = after.find(':');
      size_t afterSlash = after.find('/');
      if (after.find('.') != std::string_view::npos ||
          (colon != std::string_view::npos && (afterSlash == std::string_view::npos || colon < afterSlash))) {
        s = s.substr(0, start) + std::string(after);
      }
    }
  }
  if (s.starts_with('=')) s.erase(0, 1);

  // The site shorthands package manifests use ("github:owner/repo") name
  // the site, not a host called "github".
  for (const auto& [prefix, host] : shorthands) {
    if (hasPrefixFold(s, prefix) && !std::string_view(s).substr(prefix.size()).starts_with('/')) {
      s = std::string(host) + "/" + s.substr(prefix.size());
      break;
    }
  }

  for (bool changed = true; changed;) {
    const std::string before = s;
    if (hasPrefixFold(s, "scm:git:") || hasPrefixFold(s, "scm:svn:")) {
      s.erase(0, 8);
    } else if (hasPrefixFold(s, "scm:hg:")) {
      s.erase(0, 7);
    }
    for (std::string_view p : schemePrefixes) {
      if (hasPrefixFold(s, p)) {
        s.erase(0, p.size());
        break;
      }
    }
    if (hasPrefixFold(s, "git//")) s.erase(0, 5);
    s.erase(0, s.find_first_not_of('/') == std::string::npos ? s.size() : s.find_first_not_of('/'));
    changed = s != before;
  }

  if (s.find('.') != std::string::npos) {
    // npos is the largest size_t, so the min picks whichever of "/" and ":" comes first; end falls
    // back to the whole text when neither occurs.
    size_t end = std::min(s.find('/'), s.find(':'));
    if (end == std::string::npos) end = s.size();
    auto it = subdomains().find(base::ToLower(std::string_view(s).substr(0, end)));
    // Only known labels on known hosts are folded, with case ignored; the rest of the text keeps
    // its case.
    if (it != subdomains().end()) s = std::string(it->second) + s.substr(end);
  }

  if (s.size() > 3 && hasSuffixFold(s, ".git")) {
    s.resize(s.size() - 4);
  } else if (s.size() > 4 && hasSuffixFold(s, ".git/")) {
    s.resize(s.size() - 5);
  }
  if (s.ends_with('/')) s.pop_back();

  // "host:owner/repo" -> "host/owner/repo"; a port or "://" keeps its colon.
  if (size_t c = s.find(':'); c != std::string::npos) {
    // A digit after the colon marks a port, so the colon stays: "host:8080/x" is unchanged, while
    // "github.com:owner/repo" becomes "github.com/owner/repo". A trailing colon also becomes "/".
    if (c + 1 == s.size() || (s[c + 1] != '/' && !(s[c + 1] >= '0' && s[c + 1] <= '9'))) s[c] = '/';
  }
  replaceDoubleSlashes(s);
  return s;
}

std::string ExtractPath(std::string_view raw) {
  std::string c = Clean(raw);
  if (c.empty()) return {};
  // GitHub Pages hosts carry the owner in the host: "alice.github.io/blog" gives "alice/blog", and
  // a bare "alice.github.io" gives nothing.
  if (auto m = matchPages(c)) {
    std::string_view rest = std::string_view(c).substr(m->length);
    if (rest.empty()) return {};
    return std::string(m->owner) + "/" + std::string(rest);
  }
  size_t slash = c.find('/');
  // Otherwise the path is everything after the first "/". No slash, or nothing after it, gives an
  // empty result.
  if (slash == std::string::npos || slash + 1 == c.size()) return {};
  std::string out = c.substr(slash + 1);
  replaceDoubleSlashes(out);
  return out;
}

std::string ExtractOwnerRepo(std::string_view raw) {
  std::string path = ExtractPath(raw);
  size_t slash = path.find('/');
  // Rejects an empty owner or repo. Deeper segments are dropped, so "owner/repo/tree/main" gives
  // "owner/repo".
  if (slash == std::string::npos || slash == 0 || slash + 1 == path.size()) return {};
  std::string_view repo = std::string_view(path).substr(slash + 1);
  repo = repo.substr(0, repo.find('/'));
  if (repo.empty()) return {};
  return path.substr(0, slash) + "/" + std::string(repo);
}

std::string ExtractHost(std::string_view raw) {
  std::string c = Clean(raw);
  if (c.empty()) return {};
  // A Pages host reports the site rather than the owner's subdomain: "alice.github.io/blog" gives
  // "github.io", which baseOf maps to the GitHub base.
  if (auto m = matchPages(c)) return "github." + std::string(m->tld);
  return c.substr(0, c.find('/'));
}

std::string Parse(std::string_view raw) {
  std::string ownerRepo = ExtractOwnerRepo(raw);
  if (ownerRepo.empty()) return {};
  // Each helper cleans raw on its own, so Clean runs twice per call.
  std::string host = ExtractHost(raw);
  if (host.empty()) return {};
  std::string lower = base::ToLower(host);
  std::string_view base = baseOf(lower);
  if (base.empty()) {
    // Any deeper subdomain of a known site belongs to it.
    for (const site& s : knownHosts) {
      // The "." check keeps "notgithub.com" from matching "github.com", while "gist.github.com"
      // maps to the GitHub base.
      if (lower.size() > s.host.size() && lower.ends_with(s.host) && lower[lower.size() - s.host.size() - 1] == '.') {
        base = s.base;
        break;
      }
    }
  }
  // Unknown hosts keep the case they were written in; only the lookup used the lowered copy.
  if (base.empty()) return "https://" + host + "/" + ownerRepo;
  return std::string(base) + "/" + ownerRepo;
}

bool IsKnownHost(std::string_view raw) {
  std::string c = Clean(raw);
  if (c.empty()) return false;
  std::string host = base::ToLower(std::string_view(c).substr(0, c.find('/')));
  // Unlike Parse, only exact known hosts and GitHub Pages hosts count here, so "gist.github.com"
  // is not known.
  return !baseOf(host).empty() || host.ends_with(".github.io");
}

// Text on other hosts gives an empty string, even when Parse could build a URL from it.
std::string CanonicalURL(std::string_view raw) { return IsKnownHost(raw) ? Parse(raw) : std::string(); }

// The first entry that parses wins and empty entries are skipped; an empty result means no entry
// parsed.
std::string FirstRepoURL(std::span<const std::string> raws) {
  for (const std::string& r : raws) {
    if (r.empty()) continue;
    if (std::string p = Parse(r); !p.empty()) return p;
  }
  return {};
}

}  // namespace tarnwick::urlparser
