/*
 * Routes each request by its first path segment: "hosted" goes to pushed files, a configured
 * repository name goes to its upstream base URL, and anything else gets a 404. The constructor
 * trims one trailing "/" from each base URL and compiles the artifact patterns. Configured
 * patterns come first, then a built-in one when the trimmed base URL exactly equals a known
 * download site. parseArtifact tries those patterns in order before the release-asset form. A path
 * that yields a name, version and file is fetched as an artifact keyed by a hash of repository,
 * base URL, path and query; any other path is proxied as a cached document under the same hash.
 */
#include "handlers/generic/handler.h"

#include <re2/re2.h>

#include "base/crypto.h"
#include "config/retention.h"
#include "config/upstream.h"
#include "core/artifacts/cache_key.h"
#include "core/artifacts/serve.h"
#include "core/proxy.h"
#include "core/requests/request_paths.h"
#include "store/database/db.h"

namespace tarnwick::handler {
namespace {

// Runs the lambda once during static initialisation so the "generic" retention spec is registered;
// the bool only exists to host that call.
[[maybe_unused]] const bool registered = [] {
  retention::DefaultRegistry().MustRegister(retention::Spec{
      .Key = "generic", .ExtraDBEcosystems = {}, .CanonicalPackage = retention::DefaultCanonical("generic")});
  return true;
}();

// Download sites whose layout is known, by base URL exactly as configured
// (after one trailing "/" is removed).
const std::map<std::string, std::string, std::less<>>& builtinPatterns() {
  // Keys are compared with the trimmed base URL, so a configured URL with another scheme or an
  // extra sub-path gets no built-in pattern. Under the nodejs entry,
  // "dist/v1.2.3/node-v1.2.3.tar.gz" gives version "v1.2.3" and file "node-v1.2.3.tar.gz", and the
  // name falls back to the repository.
  static const std::map<std::string, std::string, std::less<>> patterns = {
      {"https://archive.apache.org",
       R"(dist/(?P<name>.+?)/(?P<version>[0-9][^/]*)/(?:binaries/)?(?P<file>[^/]+))"},
      {"https://nodejs.org", R"(dist/(?P<version>v[0-9][^/]*)/(?P<file>[^/]+))"},
      {"https://dl.google.com/go",
       R"((?P<file>go(?P<version>[0-9][^/]*?)\.[a-z0-9]+-[a-z0-9]+\.(?:tar\.gz|zip)(?:\.sha256)?))"},
  };
  return patterns;
}

const re2::RE2& releaseAssetPattern() {
  // Fully anchored, with no "/" inside any of the four captured segments:
  // "o/p/releases/download/v1/a.zip" matches, while a path with a segment before the owner or
  // after the asset does not.
  static const re2::RE2 re("^([^/]+)/([^/]+)/releases/download/([^/]+)/([^/]+)$");
  return re;
}

}  // namespace

GenericHandler::GenericHandler(std::shared_ptr<Proxy> proxy, const std::map<std::string, std::string>& repositories,
                               const std::map<std::string, std::vector<std::string>>* patterns)
    : proxy_(std::move(proxy)) {
  for (const auto& [name, url] : repositories) {
    std::string_view u = url;
    if (u.ends_with('/')) u.remove_suffix(1);
    repositories_[name] = std::string(u);
  }
  // Configured patterns are appended before built-in ones, so for a repository that has both,
  // parseArtifact tries the configured ones first.
  if (patterns) {
    for (const auto& [repo, list] : *patterns) addArtifactPatterns(repo, list);
  }
  for (const auto& [name, url] : repositories_) {
    if (auto it = builtinPatterns().find(url); it != builtinPatterns().end()) addArtifactPatterns(name, {it->second});
  }
}

std::shared_ptr<GenericHandler> NewGenericHandler(std::shared_ptr<Proxy> proxy,
                                                  const std::map<std::string, std::string>& repositories,
                                                  const std::map<std::string, std::vector<std::string>>* patterns) {
  return std::make_shared<GenericHandler>(std::move(proxy), repositories, patterns);
}

GenericHandler& GenericHandler::WithPaths(std::map<std::string, std::vector<std::string>> paths) {
  // Replaces the whole allow-list map, not one repository's entry, and returns *this so it can be
  // chained after construction.
  paths_ = std::move(paths);
  return *this;
}

void GenericHandler::addArtifactPatterns(const std::string& repository, const std::vector<std::string>& patterns) {
  for (const std::string& text : patterns) {
    // A pattern that fails to compile is skipped; the warning is logged only when a proxy is
    // present, and the remaining patterns in the list are still compiled.
    auto re = config::CompileGenericArtifactPattern(text);
    if (!re) {
      if (proxy_) {
        proxy_->log().Warn("skipping generic artifact pattern",
                           {{"repository", repository}, {"pattern", text}, {"error", re.error()}});
      }
      continue;
    }
    artifactPatterns_[repository].push_back(std::move(*re));
  }
}

net::Handler GenericHandler::Routes() {
  // The route captures the raw this pointer, so the handler must outlive the returned function.
  return [this](net::ResponseWriter& w, net::Request& r) { serve(w, r); };
}

std::string GenericHandler::cacheKey(std::string_view repository, std::string_view baseURL, std::string_view rest,
                                     std::string_view rawQuery) const {
  std::string in;
  for (std::string_view part : {repository, baseURL, rest}) {
    in.append(part);
    in.push_back('\0');
  }
  in.append(rawQuery);
  return base::SHA256Hex(in);
}

std::optional<genericArtifact> matchArtifactPattern(const re2::RE2& pattern, std::string_view repository,
                                                    std::string_view rest) {
  const int n = pattern.NumberOfCapturingGroups();
  // RE2::Match needs one slot for the whole match (group 0) plus one per capturing group, hence
  // n+1.
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n) + 1);
  // Unanchored, so a pattern matches anywhere inside rest unless it carries its own ^ or $.
  if (!pattern.Match(re2::StringPiece(rest.data(), rest.size()), 0, rest.size(), re2::RE2::UNANCHORED,
                     groups.data(), n + 1)) {
    return std::nullopt;
  }
  const auto& names = pattern.NamedCapturingGroups();
  auto group = [&](const char* name) -> std::string {
    auto it = names.find(name);
    // A group name the pattern lacks and a group that took no part in the match (null data) both
    // give an empty string.
    if (it == names.end() || groups[it->second].data() == nullptr) return {};
    return std::string(groups[it->second].data(), groups[it->second].size());
  };
  genericArtifact a{group("name"), group("version"), group("file")};
  // Only the name has a default; an empty version or file rejects the match. The name may contain
  // "/", as release-asset names do.
  if (a.name.empty()) a.name = std::string(repository);
  // A "/" inside version or file means the match spanned segments, so the whole match is refused
  // rather than trimmed.
  if (a.version.empty() || a.filename.empty() || a.version.find('/') != std::string::npos ||
      a.filename.find('/') != std::string::npos) {
    return std::nullopt;
  }
  return a;
}

std::optional<releaseAsset> parseGitHubReleaseAsset(std::string_view path) {
  releaseAsset a;
  if (!re2::RE2::FullMatch(re2::StringPiece(path.data(), path.size()), releaseAssetPattern(), &a.owner, &a.project,
                           &a.tag, &a.asset)) {
    return std::nullopt;
  }
  return a;
}

std::optional<genericArtifact> GenericHandler::parseArtifact(std::string_view repository,
                                                             std::string_view rest) const {
  // The repository's patterns are tried in insertion order and the first acceptable match wins; a
  // pattern whose match is refused falls through to the next.
  if (auto it = artifactPatterns_.find(std::string(repository)); it != artifactPatterns_.end()) {
    for (const auto& re : it->second) {
      if (auto a = matchArtifactPattern(*re, repository, rest)) return a;
    }
  }
  // Tried for every repository after its own patterns: "o/p/releases/download/v1/a.zip" becomes
  // name "o/p", version "v1", file "a.zip".
  if (auto asset = parseGitHubReleaseAsset(rest)) {
    return genericArtifact{asset->owner + "/" + asset->project, asset->tag, asset->asset};
  }
  return std::nullopt;
}

void GenericHandler::serve(net::ResponseWriter& w, net::Request& r) {
  // The method is refused before any path parsing.
  if (r.Method != "GET" && r.Method != "HEAD") return net::Error(w, "method not allowed", 405);
  std::string_view path = r.Path;
  // Only one leading "/" is removed.
  if (path.starts_with('/')) path.remove_prefix(1);
  // An escaped "/" would reach the upstream as a real one, in another place
  // of its tree than the path the artifact patterns and cache keys judged.
  if (containsPathTraversal(path) || hasEncodedSlash(r.RawPath)) return net::Error(w, "invalid path", 400);
  // The first segment names the repository; with no "/" the whole path is the name and rest stays
  // empty.
  const size_t slash = path.find('/');
  const std::string repository(path.substr(0, slash));
  const std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  // "hosted" is checked before the repository table, so while hosting is enabled a configured
  // repository with that name is never reached here.
  if (repository == "hosted" && proxy_->HostedEnabled) return handleHosted(w, r, rest);
  auto repo = repositories_.find(repository);
  // A bare name, a trailing "/" with nothing after it, and an unknown name all get the same 404.
  if (slash == std::string_view::npos || rest.empty() || repo == repositories_.end()) {
    return net::Error(w, "404 page not found", 404);
  }
  // Only repositories with an allow-list entry are filtered; a refused path looks exactly like an
  // unknown one.
  if (auto p = paths_.find(repository); p != paths_.end() && !config::GenericPathAllowed(p->second, rest)) {
    return net::Error(w, "404 page not found", 404);
  }
  if (auto a = parseArtifact(repository, rest)) return handleArtifact(w, r, repository, repo->second, rest, *a);
  handleMetadata(w, r, repository, repo->second, rest);
}

namespace {

// The decoded path goes out escaped segment by segment, so a space or a
// control byte never reaches the transport raw.
std::string upstreamURL(std::string_view baseURL, std::string_view rest, std::string_view rawQuery) {
  // The stored base URL has no trailing "/", so the join adds exactly one; the query is appended
  // as received.
  std::string url = std::string(baseURL) + "/" + escapeUpstreamPath(rest);
  if (!rawQuery.empty()) url += "?" + std::string(rawQuery);
  return url;
}

}  // namespace

void GenericHandler::handleArtifact(net::ResponseWriter& w, net::Request& r, const std::string& repository,
                                    const std::string& baseURL, std::string_view rest, const genericArtifact& a) {
  const std::string url = upstreamURL(baseURL, rest, r.RawQuery);
  const std::string filename = repository + "/" + cacheKey(repository, baseURL, rest, r.RawQuery) + "/" + a.filename;
  proxy_->log().Info("generic artifact download",
                     {{"repository", repository}, {"name", a.name}, {"version", a.version}, {"filename", a.filename}});
  // The result has three outcomes: an error fails the request, a value is served as is, and an
  // empty optional means a normal fetch.
  auto legacy = legacyArtifact(r.Context(), repository, url, a);
  // The placeholder is overwritten in every branch below.
  base::Result<CacheResult> res = base::Fail(base::Error::New("no result"));
  if (!legacy) {
    res = base::Fail(legacy.error());
  } else if (*legacy) {
    res = std::move(**legacy);
  } else {
    res = proxy_->getOrFetchArtifactFromURL(r.Context(), "generic", a.name, a.version, filename, url, {}, "", "");
  }
  if (!res) return proxy_->serveArtifactError(w, res.error(), "failed to fetch artifact");
  // Entries stored without a media type are served as octet-stream.
  if (res->Artifact.MediaType.empty()) res->Artifact.MediaType = "application/octet-stream";
  ServeArtifactRequest(w, &r, std::move(*res));
}

base::Result<std::optional<CacheResult>> GenericHandler::legacyArtifact(const base::Context& ctx,
                                                                        std::string_view repository,
                                                                        std::string_view upstreamURL,
                                                                        const genericArtifact& a) {
  auto ids = packagePURLStrings("generic", a.name, a.version);
  // Failing to build the identifiers fails the request instead of falling through to a fetch.
  if (!ids) return base::Fail(ids.error());
  // The legacy name lacks the hash part used by handleArtifact: "nodejs/node.tgz" rather than
  // "nodejs/<hash>/node.tgz".
  const std::string legacyName = std::string(repository) + "/" + a.filename;
  auto row = proxy_->DB->GetArtifact(ids->Version, legacyName);
  // A database error also fails the request rather than triggering a fresh download.
  if (!row) return base::Fail(base::Errorf("checking artifact cache: {}", row.error()));
  // Only for the very URL it was fetched from: the same file reached by
  // another path or query is another download.
  if (!*row || (*row)->UpstreamURL != upstreamURL) return std::optional<CacheResult>();
  return proxy_->checkCache(ctx, ids->Package, ids->Version, legacyName);
}

void GenericHandler::handleMetadata(net::ResponseWriter& w, net::Request& r, const std::string& repository,
                                    const std::string& baseURL, std::string_view rest) {
  // Keyed by the same hash as artifacts, so each distinct repository, base URL, path and query
  // pair gets its own cached document.
  proxy_->proxyCachedWithEncoding(w, r, upstreamURL(baseURL, rest, r.RawQuery), "generic",
                                  cacheKey(repository, baseURL, rest, r.RawQuery), "identity", "*/*");
}

void GenericHandler::handleHosted(net::ResponseWriter& w, net::Request& r, std::string_view rest) {
  std::vector<std::string_view> parts;
  // Splits on every "/" and keeps empty pieces: "a/b/c" gives three parts, while "a//c" gives
  // three parts with an empty middle one, and "a/b/c/" gives four.
  for (size_t start = 0;;) {
    const size_t slash = rest.find('/', start);
    parts.push_back(rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Exactly three parts, passed to HostedTargetFor in order; any other count is a 404.
  if (parts.size() != 3) return net::Error(w, "404 page not found", 404);
  auto target = HostedTargetFor("generic", parts[0], parts[1], parts[2]);
  if (!target) return net::Error(w, "404 page not found", 404);
  // A read error becomes an error reply, and a miss is a plain 404; hosted files are never fetched
  // upstream.
  auto local = proxy_->GetLocalArtifact(r.Context(), "generic", target->Name, target->Version, target->Filename);
  if (!local) return proxy_->serveArtifactError(w, local.error(), "failed to read pushed file");
  if (!*local) return net::Error(w, "404 page not found", 404);
  CacheResult res = std::move(**local);
  if (res.Artifact.MediaType.empty()) res.Artifact.MediaType = "application/octet-stream";
  ServeArtifactRequest(w, &r, std::move(res));
}

}  // namespace tarnwick::handler
