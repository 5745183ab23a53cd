#pragma once
// An incoming HTTP request as a handler sees it, shaped like Go's
// http.Request: the method, the path in decoded and in escaped form, the raw
// query, headers, a body to read, and a Context that is cancelled when the
// client goes away or the server closes. Middleware attaches values by
// replacing the Context with a derived one (base::WithValue).
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "net/header.h"

namespace tarnwick::net {

// Where a request's context comes from until a handler sets one: the server
// makes it the first time it is asked for, so a request whose handler never
// looks at it costs no context, no cancellation and no lock.
class RequestContextSource {
 public:
  virtual const base::Context& RequestContext() = 0;

 protected:
  ~RequestContextSource() = default;
};

struct Request {
  std::string Method;      // "GET", exactly as sent
  std::string RequestURI;  // the request target as sent on the request line
  std::string Path;        // decoded path ("/a/b c"); routers strip mount prefixes from it
  std::string RawPath;     // the same path as sent, percent-encoding kept ("/a/b%20c")
  std::string RawQuery;    // the query without '?', still encoded
  std::string Proto = "HTTP/1.1";
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  net::Header Header;
  // Trailer fields of a chunked request body; filled once the body is read to its end.
  net::Header Trailer;
  // Never null. Owned by the server, valid for the duration of the handler.
  // Reading after the handler returned is not allowed.
  base::ReadCloser* Body = nullptr;
  // The declared body length; -1 when unknown (chunked), 0 without a body.
  int64_t ContentLength = 0;
  std::string Host;        // the Host header (or the authority of an absolute target)
  std::string RemoteAddr;  // "ip:port" of the peer

  const base::Context& Context() const { return ctx_.get(); }
  // Replaces the request's context, normally with one derived from Context()
  // so that cancellation still reaches it.
  void SetContext(base::Context ctx) { ctx_.set(std::move(ctx)); }
  // For a server: Context() asks source until SetContext replaces it. The
  // source lives as long as the handler runs; a copy of the request takes
  // the context itself, so it may outlive the source.
  void SetContextSource(RequestContextSource* source) { ctx_.src = source; }

  // The value of a path parameter matched by the router ("{name}",
  // "{name...}", or "*" for a trailing star), unescaped; "" when absent.
  std::string_view PathValue(std::string_view name) const {
    for (auto it = params_.rbegin(); it != params_.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    return {};
  }
  void SetPathValue(std::string_view name, std::string value) { params_.emplace_back(std::string(name), std::move(value)); }
  const std::vector<std::pair<std::string, std::string>>& PathValues() const { return params_; }

  bool ProtoAtLeast(int major, int minor) const {
    return ProtoMajor > major || (ProtoMajor == major && ProtoMinor >= minor);
  }

  // A fresh request again, for a server that reads its next request into
  // the same object: the memory the strings and lists hold is kept.
  void Reset() {
    Method.clear();
    RequestURI.clear();
    Path.clear();
    RawPath.clear();
    RawQuery.clear();
    Proto = "HTTP/1.1";
    ProtoMajor = 1;
    ProtoMinor = 1;
    Header.clear();
    Trailer.clear();
    Body = nullptr;
    ContentLength = 0;
    Host.clear();
    RemoteAddr.clear();
    ctx_.set(base::Context());
    params_.clear();
  }

 private:
  struct LazyContext {
    base::Context ctx;
    RequestContextSource* src = nullptr;

    LazyContext() = default;
    // Copied or moved, it becomes the context itself: the source ends with
    // the handler, the copy need not.
    LazyContext(const LazyContext& o) : ctx(o.get()) {}
    LazyContext& operator=(const LazyContext& o) {
      if (this != &o) set(o.get());
      return *this;
    }
    const base::Context& get() const { return src ? src->RequestContext() : ctx; }
    void set(base::Context c) {
      ctx = std::move(c);
      src = nullptr;
    }
  };
  LazyContext ctx_;
  std::vector<std::pair<std::string, std::string>> params_;
};

}  // namespace tarnwick::net
