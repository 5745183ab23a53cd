#pragma once
// What the handlers of operating-system package repositories (apk, pacman,
// APT, pkg, dnf) share. A client points its mirror URL at the proxy and
// asks for exactly the files it would ask the mirror for; each handler
// sorts them by file name into repository indexes (cached documents),
// package files (cached artifacts) and everything else (relayed uncached).
// Nothing is rewritten and no release cooldown applies: the indexes are
// signed, and a changed byte would break the client's verification.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config/retention.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace tarnwick::handler {

class Proxy;

// Upstream base URLs by repository name, in byte order of the names.
using repositoryTable = std::map<std::string, std::string, std::less<>>;

// One trailing "/" removed.
std::string trimOneSlash(std::string_view url);

// The configured repositories with one trailing "/" cut from each URL, or,
// when none are configured, the one default repository.
repositoryTable makeRepositoryTable(const std::map<std::string, std::string>& configured,
                                    std::string_view defaultName, std::string_view defaultURL);

// The text behind the last "/" (the whole path when it has none).
std::string_view lastPathElement(std::string_view path);
// The directory of the last element: the element before it, empty when
// the path has a single element.
std::string_view parentPathElement(std::string_view path);

// Whether a request path (prefix and leading "/" removed) must be refused
// before anything is looked up: a ".." segment as sent or decoded once
// more, control bytes, or a segment too long for any repository file.
bool refusedRepositoryPath(std::string_view path);

// The request path with one leading "/" removed.
std::string_view repositoryRequestPath(const net::Request& r);

// The opening every system repository request shares: GET and HEAD only
// (405 "method not allowed"), then the path guard and "?"/"#" (400 "invalid
// path"). The path behind the prefix, or none when the reply is written.
std::optional<std::string_view> openRepositoryRequest(net::ResponseWriter& w, const net::Request& r);

// A path behind a named repository: the repository's name and URL and the
// rest of the path.
struct repositoryPath {
  std::string_view repository;
  std::string_view upstreamURL;
  std::string_view rest;
};
// Cuts path at its first "/" and looks the first segment up; none when
// there is no "/", the rest is empty or the name is not configured.
std::optional<repositoryPath> selectRepository(const repositoryTable& table, std::string_view path);

// The cache key of a document of a named repository: the hex SHA-256 of
// the repository name, its URL and the path, NUL between each two, so a
// repository whose URL changes starts a new set of documents.
std::string namedRepositoryKey(std::string_view repository, std::string_view upstreamURL, std::string_view path);

// The upstream URL of a file: the repository URL, "/" and the path, each
// segment escaped.
std::string repositoryFileURL(std::string_view upstreamURL, std::string_view path);

// Answers a repository index through the metadata cache: revalidated once
// older than the metadata TTL, served stale while the mirror fails, relayed
// when metadata caching is off.
void serveRepositoryDocument(Proxy& proxy, net::ResponseWriter& w, net::Request& r, std::string_view ecosystem,
                             const repositoryPath& at);

// The retention key function of a system repository: package URLs of type
// purlType whose name has no "/" and whose namespace namespaceOK accepts
// are keyed by MakePURLString(ecosystem, name) without a version.
retention::CanonicalFunc systemRetentionKey(std::string_view purlType, std::string_view ecosystem,
                                           std::function<bool(std::string_view ns)> namespaceOK);

// The plain-text 404 of a path no route takes.
void repositoryNotFoundPage(net::ResponseWriter& w);

// Fetches (once, through the artifact cache) and serves one package file.
// mediaType is answered when the stored record names none.
struct repositoryPackage {
  std::string_view ecosystem, name, version, cacheFilename, upstreamURL, mediaType;
};
void serveRepositoryPackage(Proxy& proxy, net::ResponseWriter& w, net::Request& r, const repositoryPackage& pkg);

}  // namespace tarnwick::handler
