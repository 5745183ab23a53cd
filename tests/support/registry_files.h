#pragma once
// Static registry files served the way the public package registries serve
// them, for fake upstreams: a strong ETag and a Last-Modified on every file,
// 304 for a matching If-None-Match (or an unchanged If-Modified-Since), gzip
// for a client that asks for it, a 404 for a path that is not there, and,
// when enabled, byte ranges ("bytes=N-") and the digest headers of the
// RubyGems compact index (an ETag that is the MD5 of the body, Repr-Digest
// and Digest with its SHA-256).
//
//   testsupport::RegistryFiles files;
//   files.Put("/3/a/abc", "{...}\n", "text/plain");
//   upstream.Route("GET", "/*", files.Handler());
//
// Files may be replaced or removed while the server runs.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "net/response_writer.h"

namespace testsupport {

class RegistryFiles {
 public:
  struct Options {
    bool md5ETag = false;      // ETag "<md5 hex>" instead of "<sha256 hex>"
    bool digestHeaders = false;  // Repr-Digest and Digest with the SHA-256
    bool ranges = false;         // honour Range: bytes=N- with 206 (416 past the end)
    std::string prefix;          // removed from the request path before the lookup
  };
  RegistryFiles();
  explicit RegistryFiles(Options opts);

  void Put(std::string_view path, std::string body, std::string_view contentType = "text/plain",
           tarnwick::base::Time modified = {});
  void Remove(std::string_view path);
  // The handler to route; it shares the files with this object.
  tarnwick::net::Handler Handler() const;

  struct File {
    std::string body, contentType;
    tarnwick::base::Time modified{};
  };
  struct State {
    Options opts;
    std::mutex mu;
    std::map<std::string, File, std::less<>> files;
  };

 private:
  std::shared_ptr<State> st_;
};

}  // namespace testsupport
