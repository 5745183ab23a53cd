/*
 * Routes requests through a tree of path-segment nodes, each with exact-text children, one
 * parameter child, endpoints ending there and endpoints for a trailing rest pattern. Registration
 * grows the tree in State::add. Serving goes through chain: the root's middlewares wrapped around
 * State::route, which runs a backtracking search, copies captured values into the request and
 * calls the handler, or answers 405 or 404. Routers made by Group share the State and wrap only
 * their own handlers, while Route builds a separate router and mounts it.
 */
#include "net/router.h"

#include "base/log.h"
#include "base/url.h"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>

#include "net/status.h"

namespace tarnwick::net {

namespace {

// Decodes one escaped path segment; false on a malformed escape.
bool unescapeSegment(std::string_view in, std::string& out) {
  auto decoded = base::PathUnescape(in);
  if (!decoded) return false;
  out = std::move(*decoded);
  return true;
}

// Each escape turns three characters into one byte: "b%20c" counts 3. Every '%' is taken to start
// a well-formed escape.
size_t decodedSize(std::string_view seg) {
  return seg.size() - 2 * static_cast<size_t>(std::count(seg.begin(), seg.end(), '%'));
}

// The segments of a path: a usual one fits on the stack, so routing a
// request allocates nothing for them.
using Segments = boost::container::small_vector<std::string_view, 16>;

// "/a/b" gives {"a","b"}, "/" and "" give {""}, and "/a/" gives {"a",""}, so a trailing slash is a
// segment of its own.
Segments splitPath(std::string_view path) {
  Segments out;
  if (path.empty()) path = "/";
  if (path.front() == '/') path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

struct Endpoint {
  std::vector<std::string> names;  // parameter names, in segment order
  Handler h;
};

struct Endpoints {
  std::map<std::string, Endpoint, std::less<>> by_method;
  std::optional<Endpoint> any;
  bool empty() const { return by_method.empty() && !any; }

  // An exact method wins, HEAD falls back to GET, and the method-less endpoint takes the rest.
  const Endpoint* find(std::string_view method) const {
    if (auto it = by_method.find(method); it != by_method.end()) return &it->second;
    if (method == "HEAD") {
      if (auto it = by_method.find("GET"); it != by_method.end()) return &it->second;
    }
    if (any) return &*any;
    return nullptr;
  }
  // HEAD is listed after GET because find serves HEAD with it; the method-less endpoint is not
  // listed since find would have taken it.
  void allowed(std::vector<std::string>& out) const {
    for (const auto& [m, e] : by_method) {
      out.push_back(m);
      if (m == "GET") out.emplace_back("HEAD");
    }
  }
};

// All parameters at one position share the param child; names live in each Endpoint, so "/u/{id}"
// and "/u/{name}/x" share a node.
struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  Endpoints here;
  Endpoints rest;
};

// values grows and shrinks with the search so that on success it lines up with the endpoint's
// names.
struct Match {
  const Endpoint* ep = nullptr;
  // Decoded parameter values, in order; a route has a few, kept on the stack.
  boost::container::small_vector<std::string, 4> values;
  std::vector<std::string> allowed;
  bool path_matched = false;
};

}  // namespace

struct Router::State {
  Node root;
  std::vector<Middleware> mws;
  Handler chain;
  Handler not_found;
  Handler not_allowed;

  void rebuild(const std::shared_ptr<State>& self) {
    // A raw pointer is captured because State owns chain; capturing the shared_ptr would make
    // State own itself.
    Handler h = [st = self.get()](ResponseWriter& w, Request& r) { st->route(w, r); };
    // Wrapping runs from the last middleware back, so the first given to Use is outermost: A then
    // B gives A(B(route)).
    for (auto it = mws.rbegin(); it != mws.rend(); ++it) h = (*it)(std::move(h));
    chain = std::move(h);
  }

  void add(std::string_view method, std::string_view pattern, Handler h, bool mount = false) {
    if (pattern.empty() || pattern.front() != '/') {
      throw std::invalid_argument("router: pattern must begin with '/': " + std::string(pattern));
    }
    auto segs = splitPath(pattern);
    Node* n = &root;
    Endpoint ep;
    ep.h = std::move(h);
    Endpoints* target = nullptr;
    for (size_t i = 0; i < segs.size(); ++i) {
      std::string_view s = segs[i];
      bool last = i + 1 == segs.size();
      // A rest segment is "*" or "{name...}" with a non-empty name: "{p...}" gives "p".
      if (s == "*" || (s.size() > 5 && s.front() == '{' && s.ends_with("...}"))) {
        if (!last) throw std::invalid_argument("router: rest pattern must be last: " + std::string(pattern));
        // A mount's rest is the stripped path itself, not a parameter.
        if (!mount) ep.names.emplace_back(s == "*" ? std::string("*") : std::string(s.substr(1, s.size() - 5)));
        target = &n->rest;
        break;
      }
      if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
        ep.names.emplace_back(s.substr(1, s.size() - 2));
        if (!n->param) n->param = std::make_unique<Node>();
        n = n->param.get();
      } else {
        auto it = n->statics.find(s);
        if (it == n->statics.end()) it = n->statics.emplace(std::string(s), std::make_unique<Node>()).first;
        n = it->second.get();
      }
    }
    if (!target) target = &n->here;
    // Registering the same pattern and method again replaces the earlier endpoint.
    if (method.empty()) target->any = std::move(ep);
    else target->by_method[std::string(method)] = std::move(ep);
  }

  // Depth first, most specific branch first; stops at the first endpoint
  // that serves the method and remembers the methods of the others.
  static bool find(const Node& n, const Segments& segs, size_t i, std::string_view method,
                   Match& m) {
    if (i == segs.size()) {
      if (n.here.empty()) return false;
      m.path_matched = true;
      if (const Endpoint* e = n.here.find(method)) {
        m.ep = e;
        return true;
      }
      n.here.allowed(m.allowed);
      return false;
    }
    std::string_view raw = segs[i];
    std::string decoded;
    bool escaped = raw.find('%') != std::string_view::npos;
    // A segment with a malformed escape cannot match a static or parameter node but can still fall
    // into a rest endpoint.
    bool ok = !escaped || unescapeSegment(raw, decoded);
    if (!n.statics.empty() && ok) {
      // Static keys are compared with the decoded segment, so "/a%20b" matches the pattern "/a b".
      auto it = n.statics.find(escaped ? std::string_view(decoded) : raw);
      if (it != n.statics.end() && find(*it->second, segs, i + 1, method, m)) return true;
    }
    // A parameter never matches an empty segment, so "/u/" does not match "/u/{id}".
    if (n.param && !raw.empty() && ok) {
      m.values.emplace_back(escaped ? decoded : std::string(raw));
      if (find(*n.param, segs, i + 1, method, m)) return true;
      // The value is removed when the branch below fails, keeping values aligned with names.
      m.values.pop_back();
    }
    if (!n.rest.empty()) {
      m.path_matched = true;
      if (const Endpoint* e = n.rest.find(method)) {
        std::string rest;
        size_t size = 0;
        for (size_t k = i; k < segs.size(); ++k) size += segs[k].size() + 1;
        rest.reserve(size);
        std::string seg;
        for (size_t k = i; k < segs.size(); ++k) {
          if (k > i) rest.push_back('/');
          // A segment with no escape decodes to itself.
          if (segs[k].find('%') != std::string_view::npos && unescapeSegment(segs[k], seg)) rest.append(seg);
          else rest.append(segs[k]);
        }
        // Segments are decoded one by one and joined with '/': "a%20b" and "c" give "a b/c".
        m.values.push_back(std::move(rest));
        m.ep = e;
        return true;
      }
      n.rest.allowed(m.allowed);
    }
    return false;
  }

  void route(ResponseWriter& w, Request& r) const {
    // RawPath is preferred so an escaped slash ("%2F") stays inside its segment instead of
    // splitting it.
    std::string_view path = r.RawPath.empty() ? std::string_view(r.Path) : std::string_view(r.RawPath);
    auto segs = splitPath(path);
    Match m;
    if (find(root, segs, 0, r.Method, m)) {
      // Mount endpoints name no rest, so its extra value is dropped by the bound on names.
      for (size_t k = 0; k < m.ep->names.size() && k < m.values.size(); ++k) {
        r.SetPathValue(m.ep->names[k], std::move(m.values[k]));
      }
      m.ep->h(w, r);
      return;
    }
    if (m.path_matched && !m.allowed.empty()) {
      if (not_allowed) {
        not_allowed(w, r);
        return;
      }
      // Several branches may list the same methods; GET and POST yield "GET, HEAD, POST".
      std::sort(m.allowed.begin(), m.allowed.end());
      m.allowed.erase(std::unique(m.allowed.begin(), m.allowed.end()), m.allowed.end());
      std::string allow;
      for (const auto& a : m.allowed) {
        if (!allow.empty()) allow.append(", ");
        allow.append(a);
      }
      w.Header().Set("Allow", allow);
      Error(w, StatusText(StatusMethodNotAllowed), StatusMethodNotAllowed);
      return;
    }
    if (not_found) not_found(w, r);
    else net::NotFound(w, r);
  }
};

// The chain is built at once so a router without middleware can serve.
Router::Router() : st_(std::make_shared<State>()) { st_->rebuild(st_); }
Router::Router(std::shared_ptr<State> st, std::vector<Middleware> inherited)
    : st_(std::move(st)), group_(true), inline_(std::move(inherited)) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;

// A group's middleware wraps only handlers it registers afterwards; the root's is rebuilt into
// chain and covers every route, earlier ones too.
void Router::Use(Middleware mw) {
  if (group_) {
    inline_.push_back(std::move(mw));
    return;
  }
  st_->mws.push_back(std::move(mw));
  st_->rebuild(st_);
}

Handler Router::wrapInline(Handler h) const {
  for (auto it = inline_.rbegin(); it != inline_.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

void Router::Handle(std::string_view pattern, Handler h) { st_->add("", pattern, wrapInline(std::move(h))); }

void Router::Method(std::string_view method, std::string_view pattern, Handler h) {
  st_->add(method, pattern, wrapInline(std::move(h)));
}

// Removes n segments from RawPath and as many decoded bytes from Path, keeping the remainder's
// leading slash: RawPath "/a%20b/c" with n 1 becomes "/c", and Path "/a b/c" loses 4 bytes to
// "/c".
void StripPathSegments(Request& r, size_t n) {
  if (n == 0) return;
  bool has_raw = !r.RawPath.empty();
  std::string_view raw = has_raw ? std::string_view(r.RawPath) : std::string_view(r.Path);
  size_t pos = 0;
  size_t decoded = 0;
  for (size_t k = 0; k < n && pos < raw.size(); ++k) {
    size_t next = raw.find('/', pos + 1);
    if (next == std::string_view::npos) next = raw.size();
    std::string_view seg = raw.substr(pos + 1, next - pos - 1);
    decoded += 1 + (has_raw ? decodedSize(seg) : seg.size());
    pos = next;
  }
  if (has_raw) r.RawPath.erase(0, pos);
  r.Path.erase(0, std::min(decoded, r.Path.size()));
}

void Router::Mount(std::string_view prefix, Handler h) {
  while (prefix.size() > 1 && prefix.back() == '/') prefix.remove_suffix(1);
  if (prefix == "/") prefix = "";
  size_t nseg = prefix.empty() ? 0 : splitPath(prefix).size();
  Handler strip = [nseg, h = std::move(h)](ResponseWriter& w, Request& r) {
    StripPathSegments(r, nseg);
    h(w, r);
  };
  Handler wrapped = wrapInline(std::move(strip));
  if (!prefix.empty()) st_->add("", prefix, wrapped);
  st_->add("", std::string(prefix) + "/*", std::move(wrapped), true);
}

// The sub-router has its own State, middleware and not-found handlers; the mounted handler shares
// that State, so it outlives sub.
void Router::Route(std::string_view prefix, const std::function<void(Router&)>& fn) {
  Router sub;
  fn(sub);
  Mount(prefix, sub.AsHandler());
}

// g lives only during fn, but its routes stay in the shared tree.
void Router::Group(const std::function<void(Router&)>& fn) {
  Router g(st_, inline_);
  fn(g);
}

// Set on the shared State, so a group sets these for the whole router.
void Router::NotFound(Handler h) { st_->not_found = std::move(h); }
void Router::MethodNotAllowed(Handler h) { st_->not_allowed = std::move(h); }

void Router::ServeHTTP(ResponseWriter& w, Request& r) const { st_->chain(w, r); }

// The lambda holds the shared_ptr, keeping the routes alive after this Router is gone.
Handler Router::AsHandler() const {
  return [st = st_](ResponseWriter& w, Request& r) { st->chain(w, r); };
}

// AbortResponse passes through to the server. Any other exception goes to report, or is logged
// with its what() text when report is empty. Then an unsent reply gets status 500 and a started
// one is aborted.
Middleware Recoverer(std::function<void(Request&, std::exception_ptr)> report) {
  return [report = std::move(report)](Handler next) -> Handler {
    return [report, next = std::move(next)](ResponseWriter& w, Request& r) {
      try {
        next(w, r);
      } catch (const AbortResponse&) {
        throw;
      } catch (...) {
        auto ep = std::current_exception();
        if (report) {
          report(r, ep);
        } else {
          std::string what = "unknown exception";
          try {
            std::rethrow_exception(ep);
          } catch (const std::exception& e) {
            what = e.what();
          } catch (...) {
          }
          base::DefaultLogger().Error("panic recovered",
                                      {{"method", r.Method}, {"path", r.Path}, {"error", std::move(what)}});
        }
        // A request whose Connection value is exactly "Upgrade" gets nothing written after the
        // failure.
        if (r.Header.Get("Connection") == "Upgrade") return;
        if (!w.WroteHeader()) w.WriteHeader(StatusInternalServerError);
        else w.Abort();
      }
    };
  };
}

}  // namespace tarnwick::net
