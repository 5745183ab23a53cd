#include "web/ui/layout.h"

#include "base/url.h"
#include "web/ui/ecosystems.h"
#include "web/ui/static_files.h"

namespace tarnwick::web {

Layout layoutFor(const server::uiServices& deps, const net::Request& r) {
  Layout l;
  l.BuildInfo = deps.buildInfo;
  if (deps.cfg != nullptr) {
    l.UIBaseURL = deps.cfg->UIBaseURL;
    l.CacheDelete = deps.cfg->CacheDelete;
  }
  // The path as the client sent it (mounts strip their prefix from Path),
  // so a canonical link names exactly this page.
  std::string_view target = r.RequestURI;
  if (size_t q = target.find_first_of("?#"); q != std::string_view::npos) target = target.substr(0, q);
  l.CanonicalPath = target.starts_with('/') ? std::string(target) : base::EscapePath(r.Path);
  return l;
}

View ecosystemBadge(std::string_view ecosystem) {
  View v;
  v.Attr("BadgeClass", ecosystemBadgeClasses(ecosystem)).Text("Label", ecosystemBadgeLabel(ecosystem));
  return v;
}

View pageView(const Layout& layout) {
  View l;
  l.Text("Version", layout.BuildInfo.Version).Flag("HasVersion", !layout.BuildInfo.Version.empty());
  l.Text("Commit", layout.BuildInfo.Commit).Flag("HasCommit", !layout.BuildInfo.Commit.empty());
  l.Flag("Canonical", !layout.UIBaseURL.empty());
  l.URL("CanonicalURL", layout.UIBaseURL.empty() ? "" : layout.UIBaseURL + layout.CanonicalPath);
  l.Flag("CacheDelete", layout.CacheDelete);
  // Versioned links to the static files, which browsers then keep.
  l.Text("StaticVersion", std::string(staticVersion()));
  std::vector<View> ecosystems;
  for (std::string_view e : supportedEcosystems()) ecosystems.push_back(ecosystemBadge(e));
  l.List("Ecosystems", std::move(ecosystems));
  View page;
  page.Set("Layout", std::move(l));
  return page;
}

}  // namespace tarnwick::web
