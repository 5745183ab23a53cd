/*
 * Serves a Maven-style file tree from an Upstream. The files live in a map in shared state,
 * guarded by a mutex and captured by the handler, so tests can add, replace or remove files while
 * the server runs. Each request is counted per path. It is then answered with a 404, a scripted
 * error status or a 304, or with the bytes, an ETag made from their SHA-1 and, when enabled, a
 * Last-Modified header.
 */
#include "support/maven_repo.h"

#include "base/crypto.h"
#include "base/time.h"
#include "core/requests/request_paths.h"
#include "net/status.h"

namespace testsupport {

namespace base = tarnwick::base;
namespace net = tarnwick::net;

MavenRepo::MavenRepo() : st_(std::make_shared<state>()) {
  up_.Route("GET", "/*", [st = st_](net::ResponseWriter& w, net::Request& r) {
    std::string_view path = r.Path;
    // Files are keyed without the leading slash: Put("a/b.pom") is served at /a/b.pom.
    if (path.starts_with('/')) path.remove_prefix(1);
    file f;
    bool lastModified = true;
    {
      std::lock_guard lk(st->mu);
      (r.Method == "HEAD" ? st->heads : st->gets)[std::string(path)]++;
      auto it = st->files.find(path);
      if (it == st->files.end()) return net::Error(w, "404 page not found", net::StatusNotFound);
      // The file is copied under the lock and served after the lock is released.
      f = it->second;
      lastModified = st->lastModified;
    }
    if (f.status != net::StatusOK) return net::Error(w, "upstream trouble", f.status);
    const std::string etag = "\"" + base::SHA1Hex(f.bytes) + "\"";
    w.Header().Set("ETag", etag);
    if (lastModified) w.Header().Set("Last-Modified", base::FormatHTTPDate(f.modified));
    w.Header().Set("Content-Type", path.ends_with(".xml") || path.ends_with(".pom") ? "text/xml"
                                                                                      : "application/octet-stream");
    // If-None-Match takes precedence. If-Modified-Since is consulted only when If-None-Match is
    // absent and Last-Modified is being sent, and a file not newer than that time, an equal time
    // included, is answered with 304.
    if (std::string_view inm = r.Header.Get("If-None-Match"); !inm.empty()) {
      if (tarnwick::handler::ifNoneMatchHits(inm, etag)) return w.WriteHeader(net::StatusNotModified);
    } else if (auto since = base::ParseHTTPDate(r.Header.Get("If-Modified-Since")); since && lastModified) {
      if (!(f.modified > *since)) return w.WriteHeader(net::StatusNotModified);
    }
    w.Header().Set("Content-Length", std::to_string(f.bytes.size()));
    w.WriteHeader(net::StatusOK);
    // HEAD gets the same headers and Content-Length, but no body.
    if (r.Method != "HEAD") (void)w.Write(f.bytes);
  });
}

void MavenRepo::Put(std::string_view path, std::string bytes, base::Time modified) {
  // Every file stored this way gets .sha1 and .md5 companions holding the hex digest of its bytes.
  PutRaw(std::string(path) + ".sha1", base::SHA1Hex(bytes), modified);
  PutRaw(std::string(path) + ".md5", base::MD5Hex(bytes), modified);
  PutRaw(path, std::move(bytes), modified);
}

void MavenRepo::PutRaw(std::string_view path, std::string bytes, base::Time modified) {
  std::lock_guard lk(st_->mu);
  st_->files[std::string(path)] = file{std::move(bytes), modified};
}

void MavenRepo::PutStatus(std::string_view path, int status) {
  std::lock_guard lk(st_->mu);
  st_->files[std::string(path)] = file{"", {}, status};
}

void MavenRepo::SendLastModified(bool on) {
  std::lock_guard lk(st_->mu);
  st_->lastModified = on;
}

void MavenRepo::Remove(std::string_view path) {
  std::lock_guard lk(st_->mu);
  st_->files.erase(std::string(path));
}

int MavenRepo::Gets(std::string_view path) const {
  std::lock_guard lk(st_->mu);
  auto it = st_->gets.find(path);
  return it == st_->gets.end() ? 0 : it->second;
}

int MavenRepo::Heads(std::string_view path) const {
  std::lock_guard lk(st_->mu);
  auto it = st_->heads.find(path);
  return it == st_->heads.end() ? 0 : it->second;
}

}  // namespace testsupport
