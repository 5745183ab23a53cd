#include "config/upstream.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/encoding.h"
#include "base/text.h"
#include "config/glob.h"
#include "config/parse.h"

namespace tarnwick::config {

// ---- credentials ----

std::pair<std::string, std::string> AuthConfig::Header() const {
  // Type is compared in lowercase. "ecr" and unknown types fall through to an empty pair, meaning
  // no header.
  std::string type = base::ToLowerASCII(Type);
  if (type == "basic") {
    std::string user = ExpandEnv(Username);
    // With an empty username there is no header, even when a password is set. For "u" and "p" the
    // header value is "Basic dTpw".
    if (user.empty()) return {};
    return {"Authorization", "Basic " + base::Base64Std.Encode(user + ":" + ExpandEnv(Password))};
  }
  if (type == "bearer") {
    std::string token = ExpandEnv(Token);
    if (token.empty()) return {};
    return {"Authorization", "Bearer " + token};
  }
  if (type == "header") {
    // A header credential needs a name; its value may expand to empty text and is still sent.
    if (HeaderName.empty()) return {};
    return {HeaderName, ExpandEnv(HeaderValue)};
  }
  return {};
}

base::Result<base::URL> parseAuthURL(std::string_view text) {
  auto u = base::ParseURL(text);
  // A URL without a scheme or host, or with an opaque part, is refused with the same
  // ErrInvalidAuthURL.
  if (!u || u->Scheme.empty() || u->Hostname().empty() || !u->Opaque.empty()) return base::Fail(ErrInvalidAuthURL);
  return u;
}

std::string authURLPort(const base::URL& u) {
  if (std::string port = u.Port(); !port.empty()) return port;
  if (base::EqualFoldASCII(u.Scheme, "https")) return "443";
  if (base::EqualFoldASCII(u.Scheme, "http")) return "80";
  return {};
}

bool HasDotSegment(std::string_view path) {
  // A backslash ends a segment as a slash does. Every request passes here,
  // so the path is looked at in place rather than copied.
  auto check = [](std::string_view p) {
    size_t start = 0;
    for (;;) {
      size_t end = start;
      while (end < p.size() && p[end] != '/' && p[end] != '\\') ++end;
      std::string_view seg = p.substr(start, end - start);
      // Text after ";" is ignored, so "..;x" counts as "..".
      seg = seg.substr(0, seg.find(';'));
      if (seg == "." || seg == "..") return true;
      // The last segment ends at the path's end; an empty path is one empty segment, which is no
      // dot segment.
      if (end == p.size()) return false;
      start = end + 1;
    }
  };
  if (check(path)) return true;
  // Without a percent sign the decoded path is the same text.
  if (path.find('%') == std::string_view::npos) return false;
  // "%2e%2E" decodes to ".." and is caught here. A path that does not decode returns false.
  auto decoded = base::PathUnescape(path);
  return decoded && check(*decoded);
}

bool authURLMatches(const base::URL& prefix, const base::URL& request) {
  // A dot segment in the request refuses the match before scheme or host are compared.
  if (HasDotSegment(request.Path)) return false;
  if (!base::EqualFoldASCII(prefix.Scheme, request.Scheme)) return false;
  if (!base::EqualFoldASCII(prefix.Hostname(), request.Hostname())) return false;
  if (authURLPort(prefix) != authURLPort(request)) return false;
  // A prefix with a query matches only that exact query; a prefix without one matches any query.
  if (!prefix.RawQuery.empty() && prefix.RawQuery != request.RawQuery) return false;
  std::string pp = prefix.EscapedPath();
  std::string rp = request.EscapedPath();
  // Trailing slashes are trimmed on both sides. So prefix "/a/" matches "/a" and "/a/b" but not
  // "/ab", and a root prefix matches every path on the host.
  if (pp.ends_with('/')) pp.pop_back();
  if (rp.ends_with('/')) rp.pop_back();
  if (pp.empty()) return true;
  return rp == pp || (rp.size() > pp.size() && rp.starts_with(pp) && rp[pp.size()] == '/');
}

std::optional<AuthConfig> UpstreamConfig::AuthForURL(std::string_view requestURL) const {
  if (Auth.empty()) return std::nullopt;
  auto req = parseAuthURL(requestURL);
  if (!req) return std::nullopt;
  // best points into Auth. Only a strictly longer prefix text as written replaces it, so among
  // equal lengths the first in map order stays.
  const std::pair<const std::string, AuthConfig>* best = nullptr;
  for (const auto& entry : Auth) {
    auto prefix = parseAuthURL(entry.first);
    if (!prefix || !authURLMatches(*prefix, *req)) continue;
    if (!best || entry.first.size() > best->first.size()) best = &entry;
  }
  if (!best) return std::nullopt;
  return best->second;
}

bool UpstreamConfig::HasAuthWithin(std::string_view url) const {
  auto u = parseAuthURL(url);
  if (!u) return false;
  for (const auto& [key, auth] : Auth) {
    auto prefix = parseAuthURL(key);
    if (prefix && (authURLMatches(*prefix, *u) || authURLMatches(*u, *prefix))) return true;
  }
  return false;
}

// ---- path patterns ----

bool matchRepoPattern(std::string_view pattern, std::string_view text) {
  std::string_view prefix = pattern;
  if (!base::CutSuffix(prefix, "/**")) {
    auto m = PathMatch(pattern, text);
    return m && *m;
  }
  size_t k = static_cast<size_t>(std::count(prefix.begin(), prefix.end(), '/'));
  // The first k+1 segments must match the prefix and at least one more
  // segment (possibly empty) must follow.
  size_t pos = 0;
  for (size_t i = 0; i <= k; ++i) {
    size_t slash = text.find('/', pos);
    if (slash == std::string_view::npos) return false;
    pos = slash + 1;
  }
  auto m = PathMatch(prefix, text.substr(0, pos - 1));
  return m && *m;
}

bool GenericPathAllowed(const std::vector<std::string>& patterns, std::string_view path) {
  if (patterns.empty()) return true;
  // When there are patterns, any path holding "%", "?", "#" or "\" is refused before matching.
  if (path.find_first_of("%?#\\") != std::string_view::npos) return false;
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return matchRepoPattern(p, path); });
}

bool GitUpstream::AllowsRepo(std::string_view repo) const {
  // With no repository patterns every repository is allowed.
  if (Repos.empty()) return true;
  return std::any_of(Repos.begin(), Repos.end(), [&](const std::string& p) { return matchRepoPattern(p, repo); });
}

base::Result<std::shared_ptr<const re2::RE2>> CompileGenericArtifactPattern(std::string_view pattern) {
  RE2::Options opts;
  // Compile errors are not logged; they come back as the error result.
  opts.set_log_errors(false);
  // The group makes the anchors cover every alternative: "a|b" becomes "^(?:a|b)$", so "ab" does
  // not match.
  auto re = std::make_shared<const RE2>("^(?:" + std::string(pattern) + ")$", opts);
  if (!re->ok()) return base::Fail(re->error());
  const auto& groups = re->NamedCapturingGroups();
  for (const char* name : {"version", "file"}) {
    if (!groups.contains(name)) return base::Failf("missing (?P<{}>...) group", name);
  }
  return std::shared_ptr<const re2::RE2>(std::move(re));
}

base::Status validateAbsoluteURL(std::string_view field, std::string_view text) {
  auto u = base::ParseURL(text);
  // Host is required here (the host with any port), not just the hostname.
  if (!u || u->Scheme.empty() || u->Host.empty()) {
    return base::Failf("invalid {} {}: must be an absolute URL", field, base::Quote(text));
  }
  return base::Ok();
}

base::Status validateUpstreamURL(std::string_view field, std::string_view text) {
  if (auto st = validateAbsoluteURL(field, text); !st) return st;
  std::string_view scheme = text.substr(0, text.find("://"));
  if (!base::EqualFoldASCII(scheme, "http") && !base::EqualFoldASCII(scheme, "https")) {
    return base::Failf("invalid {} {}: only http and https are supported", field, base::Quote(text));
  }
  return base::Ok();
}

}  // namespace tarnwick::config
