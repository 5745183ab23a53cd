/*
 * Serves a table of in-memory files over HTTP the way static registry hosts do. Put and Remove
 * change a shared map under a mutex while the server runs. The closure from Handler holds the same
 * State, so it keeps serving after this object is gone. Each request strips the optional prefix
 * and looks the path up. It then answers 404, 304, 416, a 206 range, or a full body that is
 * gzipped when the client accepts it.
 */
#include "support/registry_files.h"

#include <charconv>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/time.h"
#include "core/metadata/metadata.h"
#include "net/request.h"

namespace testsupport {

namespace tw = tarnwick;

RegistryFiles::RegistryFiles() : RegistryFiles(Options{}) {}

RegistryFiles::RegistryFiles(Options opts) : st_(std::make_shared<State>()) { st_->opts = std::move(opts); }

void RegistryFiles::Put(std::string_view path, std::string body, std::string_view contentType,
                        tw::base::Time modified) {
  // A file put without a time gets one fixed default, so its Last-Modified, and any
  // If-Modified-Since test against it, stays the same from run to run.
  if (modified.IsZero()) modified = tw::base::Time(std::chrono::seconds(1'700'000'000));
  std::lock_guard lk(st_->mu);
  // Putting an existing path replaces its body, type and time.
  st_->files[std::string(path)] = File{std::move(body), std::string(contentType), modified};
}

void RegistryFiles::Remove(std::string_view path) {
  std::lock_guard lk(st_->mu);
  st_->files.erase(std::string(path));
}

tw::net::Handler RegistryFiles::Handler() const {
  // The closure owns its own reference to State, so routing it keeps the files alive and shared
  // with later Put and Remove calls.
  std::shared_ptr<State> st = st_;
  return [st](tw::net::ResponseWriter& w, tw::net::Request& r) {
    std::string_view path = r.Path;
    // The prefix is removed only when the path starts with it; any other path is looked up
    // unchanged.
    if (!st->opts.prefix.empty() && path.starts_with(st->opts.prefix)) path.remove_prefix(st->opts.prefix.size());
    File f;
    {
      std::lock_guard lk(st->mu);
      // The map's transparent comparator lets the string_view be looked up without building a
      // std::string.
      auto it = st->files.find(path);
      if (it == st->files.end()) {
        w.Header().Set("Content-Type", "text/plain; charset=utf-8");
        w.WriteHeader(404);
        (void)w.Write("Not Found\n");
        return;
      }
      // The file is copied while the lock is held, so a concurrent Put or Remove cannot change
      // what this request sends.
      f = it->second;
    }
    const std::string etag =
        "\"" + (st->opts.md5ETag ? tw::base::MD5Hex(f.body) : tw::base::SHA256Hex(f.body)) + "\"";
    w.Header().Set("ETag", etag);
    w.Header().Set("Last-Modified", tw::base::FormatHTTPDate(f.modified));
    w.Header().Set("Accept-Ranges", "bytes");
    if (st->opts.digestHeaders) {
      const std::string sha = tw::base::Base64Std.Encode(tw::base::Digest(tw::base::HashAlgorithm::SHA256, f.body));
      w.Header().Set("Repr-Digest", "sha-256=:" + sha + ":");
      w.Header().Set("Digest", "sha-256=" + sha);
    }
    std::string_view inm = r.Header.Get("If-None-Match");
    // A matching If-None-Match wins, and If-Modified-Since is consulted only when If-None-Match is
    // absent. A date that fails to parse never yields 304, and a file modified exactly at the
    // given time does.
    bool notModified = !inm.empty() && (inm == etag || inm == "W/" + etag || inm == "*");
    if (inm.empty()) {
      if (auto ims = r.Header.Get("If-Modified-Since"); !ims.empty()) {
        auto t = tw::base::ParseHTTPDate(ims);
        notModified = t && !(f.modified > *t);
      }
    }
    if (notModified) {
      w.WriteHeader(304);
      return;
    }
    w.Header().Set("Content-Type", f.contentType);
    std::string_view range = r.Header.Get("Range");
    if (st->opts.ranges && range.starts_with("bytes=") && range.ends_with('-')) {
      // The slice drops the six characters of "bytes=" and the trailing "-": "bytes=4-" gives "4".
      // A bare "bytes=-" gives an empty string, which from_chars rejects, so the full body is
      // sent.
      std::string_view digits = range.substr(6, range.size() - 7);
      size_t from = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), from);
      if (ec == std::errc() && end == digits.data() + digits.size()) {
        if (from >= f.body.size()) {
          w.Header().Set("Content-Range", "bytes */" + std::to_string(f.body.size()));
          w.WriteHeader(416);
          return;
        }
        w.Header().Set("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(f.body.size() - 1) +
                                            "/" + std::to_string(f.body.size()));
        w.WriteHeader(206);
        if (r.Method != "HEAD") (void)w.Write(std::string_view(f.body).substr(from));
        return;
      }
    }
    std::string body = std::move(f.body);
    // A range answer is never gzipped. If gzipBytes yields nothing, the body goes out uncompressed
    // without Content-Encoding.
    if (r.Header.Get("Accept-Encoding").find("gzip") != std::string_view::npos) {
      if (auto gz = tw::handler::gzipBytes(body)) {
        body = std::move(*gz);
        w.Header().Set("Content-Encoding", "gzip");
        w.Header().Set("Vary", "Accept-Encoding");
      }
    }
    w.WriteHeader(200);
    if (r.Method != "HEAD") (void)w.Write(body);
  };
}

}  // namespace testsupport
