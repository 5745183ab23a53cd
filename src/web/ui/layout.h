#pragma once
// The record every page carries first, for the layout templates: the
// build, the public address of the UI and this page's path, and whether
// cache deletion is on.
#include <string>
#include <string_view>

#include "net/request.h"
#include "server/server.h"
#include "web/ui/view.h"

namespace tarnwick::web {

struct Layout {
  server::BuildInfo BuildInfo;
  std::string UIBaseURL;      // may be empty
  std::string CanonicalPath;  // the request's path as sent
  bool CacheDelete = false;
};

// The layout of a page answering r.
Layout layoutFor(const server::uiServices& deps, const net::Request& r);

// A page's view with its Layout member filled; the page adds its own
// members to it.
View pageView(const Layout& layout);

// The badge of one ecosystem: class and label ("ecosystem_badge").
View ecosystemBadge(std::string_view ecosystem);

}  // namespace tarnwick::web
