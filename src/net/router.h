#pragma once
// The request router: patterns with path parameters, rest patterns, method
// routing, mounted sub-handlers and middleware.
//
// Patterns are split at "/" into segments. A segment is a literal, a
// parameter "{name}" (one non-empty segment), or — last only — a rest
// parameter "{name...}" or "*" (everything after it, possibly empty; read a
// star with PathValue("*")). Matching works on the path as sent, segment by
// segment, so an escaped slash ("%2F") stays inside its parameter; literals
// are compared with the decoded segment and parameter values are decoded.
// Where several patterns match, the more specific wins: literal before
// parameter before rest, segment by segment from the left. "/a/" and "/a"
// are different patterns; nothing is redirected.
//
// A pattern registered for GET also answers HEAD. A path that matches only
// patterns of other methods gets 405 with an Allow header; no match at all
// gets the plain-text "404 page not found".
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "net/request.h"
#include "net/response_writer.h"

namespace tarnwick::net {

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;
  Router(Router&&) noexcept;

  // On a router: wraps everything it serves (404 and 405 included); the
  // first added is the outermost. On a group: wraps the routes registered on
  // the group after the call.
  void Use(Middleware mw);

  // h for every method.
  void Handle(std::string_view pattern, Handler h);
  void Method(std::string_view method, std::string_view pattern, Handler h);
  void Get(std::string_view pattern, Handler h) { Method("GET", pattern, std::move(h)); }
  void Head(std::string_view pattern, Handler h) { Method("HEAD", pattern, std::move(h)); }
  void Post(std::string_view pattern, Handler h) { Method("POST", pattern, std::move(h)); }
  void Put(std::string_view pattern, Handler h) { Method("PUT", pattern, std::move(h)); }
  void Delete(std::string_view pattern, Handler h) { Method("DELETE", pattern, std::move(h)); }

  // Serves prefix and everything below it, every method, with the prefix
  // removed from the decoded and the escaped path: "/npm/x" reaches h as
  // "/x", "/npm" itself as "".
  void Mount(std::string_view prefix, Handler h);
  // A new router filled by fn and mounted at prefix.
  void Route(std::string_view prefix, const std::function<void(Router&)>& fn);
  // Routes registered inside fn share this router's table but get the
  // group's own middleware (added with Use on the group) around them.
  void Group(const std::function<void(Router&)>& fn);

  void NotFound(Handler h);
  void MethodNotAllowed(Handler h);

  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // A handler sharing this router's table (stays valid after the Router is gone).
  Handler AsHandler() const;

  struct State;

 private:
  Router(std::shared_ptr<State> st, std::vector<Middleware> inherited);
  Handler wrapInline(Handler h) const;

  std::shared_ptr<State> st_;
  bool group_ = false;
  std::vector<Middleware> inline_;
};

// Removes the first n segments from r.Path and r.RawPath ("/a/b/c" with n=1
// gives "/b/c"); what a mount does with its prefix.
void StripPathSegments(Request& r, size_t n);

// A recovery point: an exception escaping the handler is reported (by
// default to the default logger, level ERROR) and answered with 500 when nothing was written
// yet, otherwise the response is aborted. AbortResponse passes through
// unreported so the server drops the connection.
Middleware Recoverer(std::function<void(Request&, std::exception_ptr)> report = {});

}  // namespace tarnwick::net
