/*
 * Builds the server-wide middleware and route guards as net::Middleware values: each wraps the
 * next handler, acts on the request or response, then calls next or answers itself. Request ids
 * pass through two context keys: requestIDLayer stores the client's or a generated id under a
 * private key, and RequestIDMiddleware copies it to the access log's key and the response header.
 * loggerMiddleware and GetRequestID read the id from the access log's key, so the copy must run
 * before them. loggerMiddleware wraps the writer to learn the final status and byte count, and
 * reports once per request whether the handler returns or throws. The guards refuse paths with
 * query characters or dot segments, set sandbox or framing headers, and refuse Hosts that do not
 * name the server.
 */
#include "server/middleware.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <climits>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "base/url.h"
#include "config/accesslog.h"
#include "config/config.h"
#include "config/upstream.h"
#include "core/metrics/metrics.h"
#include "core/requests/request_marks.h"
#include "net/ip.h"
#include "net/status.h"
#include "server/json_response.h"
#include "server/sources.h"

namespace tarnwick::server {
namespace {

// Only requestIDLayer writes this key and only RequestIDMiddleware reads it; if the layer has not
// run, the copied id is "".
const base::ContextKey<std::string> routerRequestIDKey;

// "<host>/<ten random characters>", made once: ids of one process share it
// and differ by their counter, so ids from a fleet never collide.
std::string requestIDPrefix() {
  // The buffer is zero-filled and one byte longer than HOST_NAME_MAX, so the name stays terminated
  // even when gethostname truncates it.
  char host[HOST_NAME_MAX + 1] = {};
  std::string h = ::gethostname(host, sizeof host) == 0 ? std::string(host) : std::string();
  if (h.empty()) h = "localhost";
  std::string tail;
  // Twelve random bytes give sixteen Base64 characters, but dropping '+' and '/' can leave fewer
  // than ten, hence the loop. If RandomBytes fails, the loop stops and the padding below fills the
  // tail with '0'.
  while (tail.size() < 10) {
    auto raw = base::RandomBytes(12);
    if (!raw) break;
    for (char c : base::Base64Std.Encode(*raw)) {
      if (c != '+' && c != '/') tail += c;
    }
  }
  if (tail.size() < 10) tail.append(10 - tail.size(), '0');
  return h + "/" + tail.substr(0, 10);
}

std::string nextRequestID() {
  static const std::string prefix = requestIDPrefix();
  static std::atomic<uint64_t> seq{0};
  // Relaxed ordering is enough because only the uniqueness of each number matters. The first call
  // gets 1, giving "<prefix>-000001".
  const uint64_t n = seq.fetch_add(1, std::memory_order_relaxed) + 1;
  // "<prefix>-" and the number in at least six digits, without a format
  // call: formatting took more than the rest of a request's id work.
  char digits[20];
  // A uint64_t has at most 20 decimal digits, so to_chars always fits. For n = 42, len is 2 and
  // four zeros are added ("000042"); n = 1234567 keeps all seven digits.
  const auto len = static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, n).ptr - digits);
  std::string id;
  id.reserve(prefix.size() + 1 + std::max<size_t>(len, 6));
  id.append(prefix).push_back('-');
  if (len < 6) id.append(6 - len, '0');
  id.append(digits, len);
  return id;
}

// Records the status and body bytes a handler produces; the last status
// given wins, as the log should show what the chain finally decided.
class loggingWriter final : public net::ResponseWriterWrapper {
 public:
  using ResponseWriterWrapper::ResponseWriterWrapper;
  // status starts at 200, so a handler that writes a body without calling WriteHeader is logged as
  // 200.
  void WriteHeader(int code) override {
    status = code;
    inner_.WriteHeader(code);
  }
  // The returned count is added even when the write fails partway, so bytes counts what the inner
  // writer accepted.
  base::IOResult Write(std::string_view data) override {
    base::IOResult r = inner_.Write(data);
    bytes += static_cast<int64_t>(r.n);
    return r;
  }
  base::Status SendFile(int fd, int64_t offset, int64_t count) override {
    base::Status st = inner_.SendFile(fd, offset, count);
    // The whole count is added only when the send succeeds; a failed send adds nothing.
    if (st) bytes += count;
    return st;
  }
  // A reply given up on (bytes that failed their checks, a body cut short)
  // reached the client as a reset, whatever status it had begun with.
  void Abort() override {
    aborted = true;
    inner_.Abort();
  }
  int status = 200;
  int64_t bytes = 0;
  bool aborted = false;
};

bool hasQueryChar(std::string_view path) { return path.find_first_of("?#;") != std::string_view::npos; }

}  // namespace

net::Middleware requestIDLayer() {
  return [](net::Handler next) -> net::Handler {
    return [next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
      // A client's non-empty X-Request-Id is kept as given; only an absent or empty one gets a
      // generated id.
      std::string id(r.Header.Get("X-Request-Id"));
      if (id.empty()) id = nextRequestID();
      r.SetContext(base::WithValue(r.Context(), routerRequestIDKey, std::move(id)));
      next(w, r);
    };
  };
}

net::Middleware RequestIDMiddleware() {
  return [](net::Handler next) -> net::Handler {
    return [next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
      // Without requestIDLayer before this layer, id is null and the header is set to "".
      const std::string* id = r.Context().Value(routerRequestIDKey);
      std::string v = id ? *id : std::string();
      w.Header().Set("X-Request-ID", v);
      r.SetContext(base::WithValue(r.Context(), accesslog::kRequestIDKey, std::move(v)));
      next(w, r);
    };
  };
}

std::string GetRequestID(const base::Context& ctx) {
  const std::string* id = ctx.Value(accesslog::kRequestIDKey);
  return id ? *id : std::string();
}

net::Middleware loggerMiddleware(requestLogging deps) {
  return [deps = std::move(deps)](net::Handler next) -> net::Handler {
    return [deps, next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
      auto start = std::chrono::steady_clock::now();
      // The id is read where the context keeps it, and this copy of the
      // context keeps it alive whatever the handlers do to the request's.
      const base::Context idCtx = r.Context();
      // idValue points into idCtx, so the id stays readable until finish runs.
      const std::string* idValue = idCtx.Value(accesslog::kRequestIDKey);
      const std::string_view id = idValue ? std::string_view(*idValue) : std::string_view();
      loggingWriter lw(w);
      // The path as the client sent it: mounts below strip their prefix
      // from r, and the log must show the whole request.
      std::string path = r.Path;
      std::string rawPath;
      // RawPath is used when set, otherwise Path. It is copied only when an access log is
      // configured, because nothing else reads it.
      if (deps.accessLog) rawPath = r.RawPath.empty() ? r.Path : r.RawPath;
      // finish captures by reference and runs exactly once: after a normal return, or in one of
      // the catch blocks before the rethrow.
      auto finish = [&] {
        base::Duration d = std::chrono::steady_clock::now() - start;
        const std::string_view ua = r.Header.Get("User-Agent");
        std::string client = clientName(ua);
        std::string ip = clientAddr(r, deps.trustForwardedFor);
        std::string eco = requestEcosystem(path);
        base::Logger log = deps.logger ? deps.logger : base::DefaultLogger();
        // Built only for a log that keeps it: most run above this level.
        if (log.Enabled(base::Level::Info)) {
          // The error attribute comes last, so first(9) drops it for a completed reply and
          // first(10) keeps it for an aborted one.
          const base::Attr attrs[] = {{"request_id", id},
                                      {"method", r.Method},
                                      {"path", path},
                                      {"status", lw.status},
                                      {"duration", d},
                                      {"bytes", lw.bytes},
                                      {"client", client},
                                      {"remote", r.RemoteAddr},
                                      {"remote_ip", ip},
                                      {"error", net::ErrAborted}};
          log.Log(base::Level::Info, "request", std::span<const base::Attr>(attrs).first(lw.aborted ? 10 : 9));
        }
        // The path copied before the handler ran decides this. Scrapes of /metrics are still
        // logged, but are kept out of the request metrics and the sources table.
        if (path != "/metrics") {
          metrics::RecordRequest(eco, lw.status, d);
          metrics::RecordResponse(eco, client, lw.bytes);
          if (deps.sources) deps.sources->Record(ip, client, lw.bytes);
        }
        if (deps.accessLog) {
          accesslog::Entry e;
          e.Event = "request";
          e.RequestID = std::string(id);
          e.Method = r.Method;
          e.Path = rawPath;
          e.StatusCode = lw.status;
          e.DurationMS = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
          e.RemoteAddr = r.RemoteAddr;
          e.RemoteIP = ip;
          e.UserAgent = std::string(ua);
          e.Client = client;
          e.Ecosystem = eco;
          e.Bytes = lw.bytes;
          if (lw.aborted) e.Error = net::ErrAborted.Message();
          // A failed access-log write only produces an error log; the response is already sent and
          // is not affected.
          if (auto st = deps.accessLog->Write(std::move(e)); !st) {
            log.Error("failed to write access log", {{"error", st.error()}});
          }
        }
      };
      try {
        next(lw, r);
      } catch (const net::AbortResponse&) {
        lw.aborted = true;
        finish();
        throw;
      } catch (...) {
        finish();
        throw;
      }
      finish();
    };
  };
}

net::Middleware activeRequests() {
  return [](net::Handler next) -> net::Handler {
    return [next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
      // A /metrics request returns here, before the gauge is incremented, so it is never counted.
      if (r.Path == "/metrics") return next(w, r);
      metrics::IncrementActiveRequests();
      // The decrement sits in a destructor, so the gauge also drops when next throws.
      struct release {
        ~release() { metrics::DecrementActiveRequests(); }
      } guard;
      next(w, r);
    };
  };
}

net::Middleware markRequestContext() {
  return [](net::Handler next) -> net::Handler {
    return [next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
      // A GET that carries a Range header does not get streamCacheMiss.
      r.SetContext(handler::WithRequestMarks(
          r.Context(), {.detachUpstreamFetch = true,
                        .servingHead = r.Method == "HEAD",
                        .streamCacheMiss = r.Method == "GET" && r.Header.Get("Range").empty()}));
      next(w, r);
    };
  };
}

net::Middleware sandboxUpstreamContent() {
  return [](net::Handler next) -> net::Handler {
    return [next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
      // Upstream bytes are served from our origin; a browser must never run
      // them as our pages.
      w.Header().Set("X-Content-Type-Options", "nosniff");
      w.Header().Set("Content-Security-Policy", "sandbox");
      next(w, r);
    };
  };
}

net::Middleware rejectQueryInPath() {
  return [](net::Handler next) -> net::Handler {
    return [next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
      // Composer file names carry ";" legitimately (vendor/pkg;v1.zip).
      if (hasQueryChar(r.Path) && !r.Path.starts_with("/composer/files/")) {
        return net::Error(w, "invalid path", net::StatusBadRequest);
      }
      next(w, r);
    };
  };
}

net::Middleware rejectDotSegments() {
  return [](net::Handler next) -> net::Handler {
    return [next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
      if (config::HasDotSegment(r.Path)) return net::Error(w, "invalid path", net::StatusBadRequest);
      next(w, r);
    };
  };
}

net::Middleware denyFraming() {
  return [](net::Handler next) -> net::Handler {
    return [next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
      w.Header().Set("X-Frame-Options", "DENY");
      w.Header().Set("Content-Security-Policy", "frame-ancestors 'none'");
      next(w, r);
    };
  };
}

namespace {

// The header value is placed in a URL's Host so that Hostname() yields the host part. The result
// is then lower-cased and stripped of trailing dots, so "Example.COM." becomes "example.com".
std::string hostOf(std::string_view hostPort) {
  base::URL u;
  u.Host = std::string(hostPort);
  std::string host = base::ToLower(u.Hostname());
  while (host.ends_with('.')) host.pop_back();
  return host;
}

}  // namespace

bool isOwnHost(std::string_view host, const std::vector<std::string>& names) {
  // A request without a Host came from no browser.
  if (host.empty()) return true;
  const std::string name = hostOf(host);
  // Any IP literal passes, whichever address it names.
  if (name == "localhost" || net::ParseIP(name)) return true;
  return std::find(names.begin(), names.end(), name) != names.end();
}

net::Middleware requireOwnHost(const config::Config& cfg, base::Logger logger) {
  std::vector<std::string> names;
  // A URL that fails to parse or has no host adds no name; duplicate names do no harm to the
  // lookup.
  for (const std::string& u : {cfg.BaseURL, cfg.UIBaseURL}) {
    if (auto parsed = base::ParseURL(u); parsed && !parsed->Host.empty()) names.push_back(hostOf(parsed->Host));
  }
  // A listen address with no host, such as ":8080", gives "" and is skipped.
  if (std::string listen = hostOf(cfg.Listen); !listen.empty()) names.push_back(listen);
  return [names = std::move(names), logger = std::move(logger)](net::Handler next) -> net::Handler {
    return [names, logger, next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
      // Each handler holds its own copy of names, built once when the middleware is made.
      if (isOwnHost(r.Host, names)) return next(w, r);
      logger.Warn("refused a request naming another host",
                  {{"host", r.Host}, {"method", r.Method}, {"path", r.Path}});
      writeError(w, net::StatusForbidden, "FORBIDDEN", "host not allowed");
    };
  };
}

std::string requestEcosystem(std::string_view path) {
  // Only the first segment decides the label. "/composer/files/x" gives "composer" and so
  // "packagist"; "/npm" has no second slash, so find returns npos and the whole "npm" is kept; "/"
  // gives "" and so "other".
  if (path.starts_with('/')) path.remove_prefix(1);
  std::string_view seg = path.substr(0, path.find('/'));
  if (seg == "go") return "golang";
  if (seg == "gem") return "rubygems";
  if (seg == "composer") return "packagist";
  if (seg == "v2") return "oci";
  if (seg == "apk") return "alpine";
  static constexpr std::string_view kSame[] = {
      "npm",  "pypi",  "cargo", "hex",   "pub",   "maven",    "gradle", "nuget", "conan",   "chef",    "conda",
      "cran", "julia", "swift", "homebrew", "helm", "arch", "freebsd", "debian", "rpm", "generic", "git"};
  for (std::string_view s : kSame) {
    if (seg == s) return std::string(seg);
  }
  return "other";
}

}  // namespace tarnwick::server
