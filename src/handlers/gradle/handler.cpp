/*
 * Serves and stores Gradle build-cache entries as objects in blob storage. Routes checks the
 * method, turns the path into a key with parseGradleCacheKey, and passes GET or HEAD to
 * handleGetOrHead and PUT to handlePut. It refuses PUT when the cache is read-only. Reads answer
 * from storage alone and count hits and misses. Writes stream the body through limitedBody, so an
 * entry over the configured limit is refused with 413.
 */
#include "handlers/gradle/handler.h"

#include "base/clock.h"
#include "base/io.h"
#include "core/artifacts/serve.h"
#include "core/metrics/metrics.h"
#include "core/proxy.h"
#include "core/requests/request_paths.h"
#include "core/requests/upstream_held.h"
#include "net/status.h"
#include "store/storage/storage.h"

namespace tarnwick::handler {
namespace {

// handlePut matches this sentinel with base::Is to answer 413 instead of logging a storage error.
const base::Error errEntryTooLarge = base::Error::New("cache entry too large");

// Passes the body on and fails once more than limit bytes came through, so
// an oversized upload is refused without being held anywhere whole.
class limitedBody final : public base::Reader {
 public:
  limitedBody(base::Reader& body, int64_t limit) : body_(body), left_(limit) {}
  // Each read asks for at most left_+1 bytes, so one byte past the limit is enough to go negative.
  // With limit 10, a 4096-byte buffer shrinks to 11; if 11 bytes arrive, left_ ends at -1 and the
  // read fails, while exactly 10 bytes pass.
  base::IOResult Read(std::span<char> buf) override {
    if (static_cast<int64_t>(buf.size()) > left_ + 1) buf = buf.first(static_cast<size_t>(left_ + 1));
    base::IOResult r = body_.Read(buf);
    left_ -= static_cast<int64_t>(r.n);
    if (left_ < 0) return {r.n, errEntryTooLarge};
    return r;
  }

 private:
  base::Reader& body_;
  int64_t left_;
};

// Plain-text error replies replace any content type set before.
void fail(net::ResponseWriter& w, std::string_view msg, int code) {
  // GET and HEAD set the artifact content type before they can fail, so it is removed here to keep
  // it off the error reply.
  w.Header().Del("Content-Type");
  net::Error(w, msg, code);
}

bool keyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

}  // namespace

// Strips one leading slash, and tests for traversal before testing for a slash, so a traversal
// answers 400 rather than 404. Examples: "/abc-1" gives ("abc-1", 200), "/a/b" gives 404, and
// "/.x" and "/a+b" give 400.
std::pair<std::string, int> parseGradleCacheKey(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) return {"", net::StatusNotFound};
  if (containsPathTraversal(path)) return {"", net::StatusBadRequest};
  if (path.find('/') != std::string_view::npos) return {"", net::StatusNotFound};
  const char first = path.front();
  if (first == '.' || first == '_' || first == '-') return {"", net::StatusBadRequest};
  for (char c : path) {
    if (!keyChar(c)) return {"", net::StatusBadRequest};
  }
  return {std::string(path), net::StatusOK};
}

// Keys from parseGradleCacheKey need no escaping before they are appended.
std::string gradleCachePath(std::string_view key) {
  return std::string(kGradleBuildCachePrefix) + std::string(key);
}

net::Handler GradleBuildCacheHandler::Routes() {
  return [this](net::ResponseWriter& w, net::Request& r) {
    if (r.Method != "GET" && r.Method != "HEAD" && r.Method != "PUT") {
      return fail(w, "method not allowed", net::StatusMethodNotAllowed);
    }
    auto [key, status] = parseGradleCacheKey(r.Path);
    if (status == net::StatusNotFound) return fail(w, "404 page not found", status);
    // Any status other than 200 or 404 is reported as 400.
    if (status != net::StatusOK) return fail(w, "invalid cache key", net::StatusBadRequest);
    if (r.Method == "PUT") {
      if (proxy_->GradleReadOnly) return fail(w, "gradle build cache is read-only", net::StatusMethodNotAllowed);
      return handlePut(w, r, key);
    }
    handleGetOrHead(w, r, key);
  };
}

void GradleBuildCacheHandler::handleGetOrHead(net::ResponseWriter& w, net::Request& r, const std::string& key) {
  const std::string path = gradleCachePath(key);
  storage::Storage& store = *proxy_->Storage;
  w.Header().Set("Content-Type", kGradleBuildCacheContentType);
  if (r.Method == "HEAD") {
    base::MonoTime start = base::MonoNow();
    auto exists = store.Exists(r.Context(), path);
    metrics::RecordStorageOperation("read", base::MonoNow() - start);
    if (!exists) {
      metrics::RecordStorageError("read", "", "", "", path, exists.error());
      if (writeUpstreamHeld(w, exists.error())) return;
      proxy_->log().Error("failed to check gradle build cache entry", {{"key", key}, {"error", exists.error()}});
      return fail(w, "failed to read cache entry", net::StatusInternalServerError);
    }
    // A failed or negative size still answers 200, only without Content-Length.
    if (*exists) {
      metrics::RecordArtifactCacheHit("gradle");
      start = base::MonoNow();
      auto size = store.Size(r.Context(), path);
      metrics::RecordStorageOperation("read", base::MonoNow() - start);
      if (!size) {
        metrics::RecordStorageError("read", "", "", "", path, size.error());
      } else if (*size >= 0) {
        w.Header().Set("Content-Length", std::to_string(*size));
      }
      w.WriteHeader(net::StatusOK);
      return;
    }
  } else {
    base::MonoTime start = base::MonoNow();
    auto opened = store.Open(r.Context(), path);
    metrics::RecordStorageOperation("read", base::MonoNow() - start);
    if (opened) {
      metrics::RecordArtifactCacheHit("gradle");
      // The status goes out before the copy, so a failed copy cannot change it; the copy's and
      // Close's errors are ignored.
      w.WriteHeader(net::StatusOK);
      (void)copyArtifactBody(w, **opened, -1, false);
      (void)(*opened)->Close();
      return;
    }
    // A missing blob falls through to the shared miss below; other errors answer 500 unless
    // writeUpstreamHeld takes them.
    if (!base::Is(opened.error(), storage::ErrBlobNotFound)) {
      metrics::RecordStorageError("read", "", "", "", path, opened.error());
      if (writeUpstreamHeld(w, opened.error())) return;
      proxy_->log().Error("failed to open gradle build cache entry", {{"key", key}, {"error", opened.error()}});
      return fail(w, "failed to read cache entry", net::StatusInternalServerError);
    }
  }
  metrics::RecordArtifactCacheMiss("gradle");
  fail(w, "404 page not found", net::StatusNotFound);
}

void GradleBuildCacheHandler::handlePut(net::ResponseWriter& w, net::Request& r, const std::string& key) {
  const std::string path = gradleCachePath(key);
  // A configured limit of zero or less means kDefaultGradleMaxUpload.
  const int64_t limit = proxy_->GradleMaxUploadSize > 0 ? proxy_->GradleMaxUploadSize : kDefaultGradleMaxUpload;
  base::ReadCloserPtr none = base::NewStringReader("");
  // A request with no body reads as empty.
  base::Reader& source = r.Body != nullptr ? static_cast<base::Reader&>(*r.Body) : *none;
  limitedBody body(source, limit);
  base::MonoTime start = base::MonoNow();
  auto stored = proxy_->Storage->Store(r.Context(), path, body);
  metrics::RecordStorageOperation("write", base::MonoNow() - start);
  if (!stored) {
    // This is checked before the metrics and the log, so oversized uploads are not counted as
    // storage errors.
    if (base::Is(stored.error(), errEntryTooLarge)) return fail(w, "cache entry too large", 413);
    metrics::RecordStorageError("write", "", "", "", path, stored.error());
    if (writeUpstreamHeld(w, stored.error())) return;
    proxy_->log().Error("failed to store gradle build cache entry", {{"key", key}, {"error", stored.error()}});
    return fail(w, "failed to write cache entry", net::StatusInternalServerError);
  }
  w.Header().Set("Content-Length", "0");
  // The ETag is the stored object's SHA256 in quotes.
  w.Header().Set("ETag", "\"" + stored->SHA256 + "\"");
  w.WriteHeader(net::StatusCreated);
}

}  // namespace tarnwick::handler
