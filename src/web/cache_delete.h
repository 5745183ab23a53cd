#pragma once
// Making the proxy forget its stored copy of a version's files, so that the
// next client request fetches them from upstream again (after a
// re-publication upstream, or a damaged blob). Only rows change here: each
// cleared file keeps its row with the stored facts emptied, and its blob is
// queued for the reclaim loop, which deletes it once nothing references it.
// Pushed archives are never touched; the hosted API removes those.
//
// There is no authentication on this endpoint: it exists only when the
// configuration key cache_delete is on.
#include "net/request.h"
#include "net/response_writer.h"
#include "net/router.h"

namespace tarnwick::database {
class DB;
}
namespace tarnwick::base {
class Logger;
}

namespace tarnwick::web {

// DELETE .../api/cache/{ecosystem}/{name...}/{version}[?filename=<file>]:
// every stored file of the version, or only the named one. Answers the
// version's package URL and the cleared file names, in file-name order.
void handleCacheDelete(database::DB& db, const base::Logger& logger, net::ResponseWriter& w, net::Request& r);

}  // namespace tarnwick::web
