#pragma once
// Gradle's HTTP build cache under /gradle: GET and HEAD read an entry by its
// key, PUT stores one when the cache is writable. Entries are only what
// clients upload: plain objects in blob storage under one prefix, with no
// database record and no upstream, expired by the server's build-cache
// eviction.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "net/request.h"
#include "net/response_writer.h"

namespace tarnwick::handler {

class Proxy;

// Every entry is an object under this prefix; eviction lists it.
inline constexpr std::string_view kGradleBuildCachePrefix = "_gradle/http-build-cache/";
inline constexpr std::string_view kGradleBuildCacheContentType = "application/vnd.gradle.build-cache-artifact.v2";
// Uploads may be this large when no limit is configured (100 MiB).
inline constexpr int64_t kDefaultGradleMaxUpload = 104'857'600;

class GradleBuildCacheHandler {
 public:
  explicit GradleBuildCacheHandler(std::shared_ptr<Proxy> proxy) : proxy_(std::move(proxy)) {}

  // One dispatcher for every request below the mount prefix.
  net::Handler Routes();

  void handleGetOrHead(net::ResponseWriter& w, net::Request& r, const std::string& key);
  void handlePut(net::ResponseWriter& w, net::Request& r, const std::string& key);

 private:
  std::shared_ptr<Proxy> proxy_;
};

// The key a path names, and 200; or 404 (no key, or a path with "/") or
// 400 (a traversal, or a key outside [A-Za-z0-9][A-Za-z0-9._-]*).
std::pair<std::string, int> parseGradleCacheKey(std::string_view path);
// The storage object of a key.
std::string gradleCachePath(std::string_view key);

}  // namespace tarnwick::handler
