#pragma once
// Package routes send chosen npm and Composer packages to other upstream
// registries, picked by glob patterns over package names, and keep what is
// cached for a routed package apart from same-named packages of the default
// upstream. Also the few process-wide values the core and its handlers share.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/fetch/fetcher.h"

namespace tarnwick::handler {

// Upstream said the document or file does not exist; still matches the
// fetcher's ErrArtifactNotFound.
inline const base::Error errUpstreamNotFound = base::Wrap(fetch::ErrArtifactNotFound, "upstream");
// Upstream answered 304 for a document whose stored copy has vanished.
inline const base::Error errCachedMetadataMissing =
    base::Error::New("upstream returned 304 but cached file is missing");

struct packageRoute {
  std::string pattern;  // lower-cased glob
  std::string url;      // one trailing "/" removed
  std::string id;       // routeID(url)

  // The metadata cache key of a routed package.
  std::string cacheKey(std::string_view name) const;
};

struct routeMatch {
  std::string pattern, url, id;
};

class packageRoutes {
 public:
  // The first route, longest pattern first, whose pattern matches the
  // lower-cased name; none when no route does.
  std::optional<routeMatch> match(std::string_view name) const;
  const packageRoute* find(std::string_view name) const;
  // "<route id>/<file name>" for a routed package; the file name otherwise.
  std::string cacheFilename(std::string_view name, std::string_view filename) const;
  // The same name, built in buf only for a routed package; otherwise the
  // file name itself. The view lives as long as filename and buf.
  std::string_view cacheFilename(std::string_view name, std::string_view filename, std::string& buf) const;
  const std::vector<packageRoute>& routes() const { return routes_; }

 private:
  friend packageRoutes newPackageRoutes(const std::map<std::string, std::string>& table);
  std::vector<packageRoute> routes_;
};

// Builds the table from pattern -> upstream URL.
packageRoutes newPackageRoutes(const std::map<std::string, std::string>& table);
// The first 16 hex characters of the SHA-256 of the URL, one trailing "/" removed.
std::string routeID(std::string_view url);
// routeID(url) and "/": the file-name prefix of artifacts fetched for a route.
std::string RoutedFilenamePrefix(std::string_view url);
// The upstream URL of the route that matches the package, if any.
std::optional<std::string> RoutedPackageURL(const std::map<std::string, std::string>& table,
                                            std::string_view name);

// Whether the ecosystem's handlers apply the release cooldown (exact key).
bool CooldownSupported(std::string_view ecosystem);

// 26 random base32 characters drawn once per process; salts the ETags of
// filtered metadata so they never carry over from one process to the next.
const std::string& keptVersionsETagSalt();

}  // namespace tarnwick::handler
