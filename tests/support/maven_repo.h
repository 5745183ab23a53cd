#pragma once
// A loopback Maven repository that answers as the public ones do: files by
// path with Last-Modified and a strong ETag, 304 for a matching
// If-None-Match or an If-Modified-Since not before the file's time, HEAD
// without a body, 404 for anything absent, and .sha1 and .md5 files beside
// every file put with its checksums.
//
//   testsupport::MavenRepo repo;
//   repo.Put("org/ex/lib/1.0/lib-1.0.jar", bytes, when);
//   EXPECT_EQ(repo.Gets("org/ex/lib/1.0/lib-1.0.jar"), 1);
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "support/upstream.h"

namespace testsupport {

class MavenRepo {
 public:
  MavenRepo();

  // "http://127.0.0.1:port" (the repository's root).
  std::string URL() const { return up_.URL(); }
  // A file and its .sha1 and .md5 beside it (path without a leading "/").
  void Put(std::string_view path, std::string bytes, tarnwick::base::Time modified);
  // A file alone: no checksum files are made for it.
  void PutRaw(std::string_view path, std::string bytes, tarnwick::base::Time modified);
  // The path answers this status (and no body) until put again.
  void PutStatus(std::string_view path, int status);
  // Whether to send Last-Modified at all.
  void SendLastModified(bool on);
  void Remove(std::string_view path);
  // GET requests that reached the path, HEAD requests likewise.
  int Gets(std::string_view path) const;
  int Heads(std::string_view path) const;
  Upstream& upstream() { return up_; }

 private:
  struct file {
    std::string bytes;
    tarnwick::base::Time modified;
    int status = 200;
  };
  struct state {
    mutable std::mutex mu;
    std::map<std::string, file, std::less<>> files;
    std::map<std::string, int, std::less<>> gets, heads;
    bool lastModified = true;
  };
  std::shared_ptr<state> st_;
  Upstream up_;
};

}  // namespace testsupport
