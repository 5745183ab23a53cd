#pragma once
// The web UI under /ui and the API document at /openapi.json. Every answer
// under /ui forbids framing; the static files come from the program
// itself, so the UI needs no outside network.
#include <memory>

#include "net/router.h"
#include "server/server.h"
#include "server/stats.h"
#include "store/database/db.h"
#include "web/ui/layout.h"
#include "web/ui/pages.h"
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
  // The enrichment counts for the dashboard and the analytics page, read
  // at most once a minute: each is a count over every package.
  server::statsCache<database::EnrichmentStats>& enrichmentStats() { return enrichment_; }
  // The package list's per-ecosystem counts, read at most once a minute
  // like the other statistics: each groups every package with a cached file.
  server::statsCache<PackageCounts>& packageCounts() { return packageCounts_; }
  const server::uiServices& deps() const { return deps_; }

 private:
  server::uiServices deps_;
  Templates templates_;
  server::statsCache<database::EnrichmentStats> enrichment_{
      [](database::DB& db) -> base::Result<std::vector<database::EnrichmentStats>> {
        auto s = db.GetEnrichmentStats();
        if (!s) return base::Fail(s.error());
        return std::vector<database::EnrichmentStats>{*s};
      }};
  server::statsCache<PackageCounts> packageCounts_{
      [](database::DB& db) -> base::Result<std::vector<PackageCounts>> {
        auto s = db.CountCachedPackagesByEcosystem();
        if (!s) return base::Fail(s.error());
        return std::vector<PackageCounts>{std::move(*s)};
      }};
};

// The server's hook: /ui with its routes and GET /openapi.json.
void MountUI(net::Router& root, const server::uiServices& deps);

// DELETE /api/cache/{ecosystem}/*, at the top level and below /ui.
net::Handler cacheDeleteRoute(const server::uiServices& deps);

// The API document, the same bytes on every request.
void handleOpenAPIJSON(net::ResponseWriter& w, net::Request& r);

}  // namespace tarnwick::web
