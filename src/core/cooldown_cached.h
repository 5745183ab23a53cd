#pragma once
// The download reply of a handler that could not learn a release's publish
// time: a file already cached is still served, since withholding it would
// only punish clients for an upstream outage, unless the denylist names it.
#include <string_view>

#include "base/error.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace tarnwick::handler {

class Proxy;

// Serves the cached copy and returns true when the version is not denied
// and the file is cached; otherwise writes nothing and returns false.
bool serveCachedDespiteCooldownError(Proxy& p, net::ResponseWriter& w, net::Request& r, std::string_view ecosystem,
                                     std::string_view name, std::string_view version, std::string_view filename,
                                     const base::Error& err);

}  // namespace tarnwick::handler
