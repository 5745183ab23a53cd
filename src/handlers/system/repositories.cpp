/*
 * Shared steps for the operating-system repository handlers. openRepositoryRequest screens each
 * request first, and selectRepository then splits the path it returns against a table that
 * makeRepositoryTable builds. The resulting repositoryPath borrows its views from that table and
 * from the request, so both must outlive it. serveRepositoryDocument derives the upstream URL and
 * the cache key from the same three pieces. serveRepositoryPackage goes through the artifact cache
 * instead.
 */
#include "handlers/system/repositories.h"

#include "base/crypto.h"
#include "core/artifacts/serve.h"
#include "core/proxy.h"
#include "core/requests/request_paths.h"
#include "identity/purl/ecosystem.h"
#include "identity/purl/purl.h"
#include "net/status.h"

namespace tarnwick::handler {

std::string trimOneSlash(std::string_view url) {
  if (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

repositoryTable makeRepositoryTable(const std::map<std::string, std::string>& configured,
                                    std::string_view defaultName, std::string_view defaultURL) {
  repositoryTable table;
  for (const auto& [name, url] : configured) table.emplace(name, trimOneSlash(url));
  // Names are map keys, so each appears once. The default entry is added only when nothing is
  // configured, never alongside configured entries.
  if (table.empty()) table.emplace(std::string(defaultName), std::string(defaultURL));
  return table;
}

std::string_view lastPathElement(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// For "a/b/c" the prefix before the last "/" is "a/b", which yields "b". For "c" there is no "/",
// so the result is empty.
std::string_view parentPathElement(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return lastPathElement(path.substr(0, slash));
}

bool refusedRepositoryPath(std::string_view path) {
  if (containsPathTraversal(path) || hasControlBytes(path)) return true;
  // No repository names a file or directory this long; such a path is a
  // probe, not a client, and never reaches an upstream.
  for (;;) {
    // Each pass measures the text up to the next "/", or all that remains when there is none, so
    // the last segment is checked too. An empty segment, as in "a//b", passes this test.
    size_t slash = path.find('/');
    if (path.substr(0, slash).size() > kMaxRequestSegment) return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

std::string_view repositoryRequestPath(const net::Request& r) {
  std::string_view path = r.Path;
  if (path.starts_with('/')) path.remove_prefix(1);
  return path;
}

std::optional<std::string_view> openRepositoryRequest(net::ResponseWriter& w, const net::Request& r) {
  // The method is checked before the path, so a POST with a bad path gets 405, not 400.
  if (r.Method != "GET" && r.Method != "HEAD") {
    net::Error(w, "method not allowed", net::StatusMethodNotAllowed);
    return std::nullopt;
  }
  std::string_view path = repositoryRequestPath(r);
  if (refusedRepositoryPath(path) || path.find_first_of("?#") != std::string_view::npos) {
    net::Error(w, "invalid path", net::StatusBadRequest);
    return std::nullopt;
  }
  return path;
}

std::optional<repositoryPath> selectRepository(const repositoryTable& table, std::string_view path) {
  size_t slash = path.find('/');
  // Both "main" (no "/") and "main/" (empty rest) give none.
  if (slash == std::string_view::npos || slash + 1 == path.size()) return std::nullopt;
  // The table's transparent comparator lets the string_view prefix be looked up without building a
  // std::string.
  auto it = table.find(path.substr(0, slash));
  if (it == table.end()) return std::nullopt;
  // The name and URL point into the table entry and rest points into path, so the table must stay
  // unchanged while the result is used.
  return repositoryPath{it->first, it->second, path.substr(slash + 1)};
}

std::string namedRepositoryKey(std::string_view repository, std::string_view upstreamURL, std::string_view path) {
  std::string joined;
  joined.reserve(repository.size() + upstreamURL.size() + path.size() + 2);
  joined.append(repository);
  // The NUL separators keep ("ab", "c") and ("a", "bc") from joining into the same text and
  // therefore the same hash.
  joined.push_back('\0');
  joined.append(upstreamURL);
  joined.push_back('\0');
  joined.append(path);
  return base::SHA256Hex(joined);
}

std::string repositoryFileURL(std::string_view upstreamURL, std::string_view path) {
  std::string url(upstreamURL);
  url.push_back('/');
  url.append(escapeUpstreamPath(path));
  return url;
}

void serveRepositoryDocument(Proxy& proxy, net::ResponseWriter& w, net::Request& r, std::string_view ecosystem,
                             const repositoryPath& at) {
  // The fetch uses the escaped URL, while the cache key is built from the unescaped rest together
  // with the repository name and URL.
  proxy.proxyCachedWithEncoding(w, r, repositoryFileURL(at.upstreamURL, at.rest), ecosystem,
                                namedRepositoryKey(at.repository, at.upstreamURL, at.rest), "identity", "*/*");
}

retention::CanonicalFunc systemRetentionKey(std::string_view purlType, std::string_view ecosystem,
                                           std::function<bool(std::string_view ns)> namespaceOK) {
  // The type and ecosystem are copied into the closure, because the returned function outlives the
  // views passed in.
  return [type = std::string(purlType), eco = std::string(ecosystem),
          namespaceOK = std::move(namespaceOK)](const purl::PURL& p) -> std::optional<std::string> {
    // For a matching PURL named "curl", the key is MakePURLString(ecosystem, "curl", ""), with no
    // version. An empty result is turned into none.
    if (p.Type != type || p.Name.find('/') != std::string::npos || !namespaceOK(p.Namespace)) return std::nullopt;
    std::string key = purl::MakePURLString(eco, p.Name, "");
    if (key.empty()) return std::nullopt;
    return key;
  };
}

void repositoryNotFoundPage(net::ResponseWriter& w) { net::Error(w, "404 page not found", net::StatusNotFound); }

void serveRepositoryPackage(Proxy& proxy, net::ResponseWriter& w, net::Request& r, const repositoryPackage& pkg) {
  auto res = proxy.getOrFetchArtifactFromURL(r.Context(), pkg.ecosystem, pkg.name, pkg.version, pkg.cacheFilename,
                                             pkg.upstreamURL, {}, "", "");
  if (!res) return proxy.serveArtifactError(w, res.error(), "failed to fetch package");
  // A media type already in the stored record wins. pkg.mediaType fills in only when the record
  // has none.
  if (res->Artifact.MediaType.empty()) res->Artifact.MediaType = std::string(pkg.mediaType);
  ServeArtifactRequest(w, &r, std::move(*res));
}

}  // namespace tarnwick::handler
