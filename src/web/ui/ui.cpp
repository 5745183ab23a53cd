#include "web/ui/ui.h"

#include "server/middleware.h"
#include "web/api.h"
#include "web/browse/browse.h"
#include "web/cache_delete.h"
#include "web/package_pages.h"
#include "web/ui/analytics.h"
#include "web/ui/embedded.h"
#include "web/ui/pages.h"
#include "web/ui/static_files.h"

namespace tarnwick::web {

UI::UI(server::uiServices deps) : deps_(std::move(deps)) {}

void UI::Routes(net::Router& r) {
  r.Use(server::denyFraming());
  r.Mount("/static", staticHandler());
  auto page = [self = shared_from_this()](void (*h)(UI&, net::ResponseWriter&, net::Request&)) {
    return [self, h](net::ResponseWriter& w, net::Request& req) { h(*self, w, req); };
  };
  r.Get("/", page(handleRoot));
  r.Get("/analytics", page(handleAnalytics));
  r.Get("/install", page(handleInstall));
  r.Get("/search", page(handleSearch));
  r.Get("/packages", page(handlePackagesList));
  // The pages register here as they are built: GET "/" (dashboard),
  // "/analytics", "/install", "/search", "/packages", "/package/{ecosystem}/*",
  // "/api/browse/{ecosystem}/*", "/api/compare/{ecosystem}/*", and DELETE
  // "/api/cache/{ecosystem}/*" when cache deletion is on.
  auto self = shared_from_this();
  r.Get("/package/{ecosystem}/*", [self](net::ResponseWriter& w, net::Request& req) { handlePackagePath(*self, w, req); });
  if (deps_.db && deps_.storage) {
    std::make_shared<ArchiveEndpoints>(*deps_.db, *deps_.storage, deps_.logger)->Routes(r);
  }
  if (deps_.cfg != nullptr && deps_.cfg->CacheDelete) r.Delete("/api/cache/{ecosystem}/*", cacheDeleteRoute(deps_));
}

net::Handler cacheDeleteRoute(const server::uiServices& deps) {
  // Only mounted with a configuration (cache_delete is its key).
  return server::requireOwnHost(*deps.cfg, deps.logger)(
      [db = deps.db, logger = deps.logger](net::ResponseWriter& w, net::Request& r) {
        handleCacheDelete(*db, logger, w, r);
      });
}

void MountUI(net::Router& root, const server::uiServices& deps) {
  root.Get("/openapi.json", handleOpenAPIJSON);
  // Browsers ask for /favicon.ico on their own, before (or without) a page
  // naming an icon: it is the UI's icon, validated and kept as the static
  // tree's files are. Browsers read the type, not the name.
  root.Get("/favicon.ico", [files = staticHandler()](net::ResponseWriter& w, net::Request& r) {
    r.Path = "/vendor/favicon.svg";
    files(w, r);
  });
  if (deps.db != nullptr) {
    registerAPIRoutes(root, NewAPIHandler(enrichment::New(deps.logger), databaseSearcher(*deps.db)));
    if (deps.cfg != nullptr && deps.cfg->CacheDelete) root.Delete("/api/cache/{ecosystem}/*", cacheDeleteRoute(deps));
  }
  auto ui = std::make_shared<UI>(deps);
  root.Route("/ui", [&ui](net::Router& r) { ui->Routes(r); });
}

void handleOpenAPIJSON(net::ResponseWriter& w, net::Request& r) {
  std::string_view doc = embedded::OpenAPIDocument();
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Content-Length", std::to_string(doc.size()));
  w.WriteHeader(200);
  if (r.Method != "HEAD") w.Write(doc);
}

}  // namespace tarnwick::web
