#pragma once
// The web UI under /ui and the API document at /openapi.json. Every answer
// under /ui forbids framing; the static files come from the program
// itself, so the UI needs no outside network.
#include <memory>

#include "net/router.h"
#include "server/server.h"
#include "web/ui/layout.h"
#include "web/ui/templates.h"

namespace tarnwick::web {

// What the page handlers share: the server's services and the one
// template set, loaded at the first page rendered. Route handlers hold the
// UI through shared_from_this, so it lives as long as the router.
class UI : public std::enable_shared_from_this<UI> {
 public:
  explicit UI(server::uiServices deps);

  // The /ui sub-router's contents, in order: denyFraming around
  // everything, the static files at /static, the pages.
  void Routes(net::Router& r);

  Layout layoutFor(const net::Request& r) const { return web::layoutFor(deps_, r); }
  Templates& templates() { return templates_; }
  const server::uiServices& deps() const { return deps_; }

 private:
  server::uiServices deps_;
  Templates templates_;
};

// The server's hook: /ui with its routes and GET /openapi.json.
void MountUI(net::Router& root, const server::uiServices& deps);

// DELETE /api/cache/{ecosystem}/*, at the top level and below /ui.
net::Handler cacheDeleteRoute(const server::uiServices& deps);

// The API document, the same bytes on every request.
void handleOpenAPIJSON(net::ResponseWriter& w, net::Request& r);

}  // namespace tarnwick::web
