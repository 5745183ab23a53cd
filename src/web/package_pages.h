#pragma once
// The pages of one cached package under /ui/package/{ecosystem}/...: the
// package page, a version page, and the entries to browsing a version's
// source and comparing two versions. Which page is meant is read from the
// path alone; a name that holds slashes (npm scopes, module paths) is told
// apart from a trailing version by asking the database which prefix of the
// path is a stored package. The pages show what the database holds and never
// ask upstream.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace tarnwick::database {
class DB;
}

namespace tarnwick::web {

class UI;

enum class PackagePage {
  Package,   // name
  Version,   // name, version
  Browse,    // name, version
  Compare,   // name, version holds the versions text ("a...b")
  NotFound,  // answered 404 "not found"
};

struct PackageRoute {
  PackagePage page = PackagePage::NotFound;
  std::string name;
  std::string version;
  bool operator==(const PackageRoute&) const = default;
};

// The longest prefix of segments that is a stored package name (joined by
// "/"), and the segments after it; an empty name when none is stored.
using packageResolver =
    std::function<std::pair<std::string, std::vector<std::string>>(const std::vector<std::string>& segments)>;

// The page a non-empty list of path segments names. A comparison
// ("<name>/compare/<a>...<b>", "compare" neither first nor last) is decided
// without asking resolve; every other path asks it once.
PackageRoute routePackagePath(const std::vector<std::string>& segments, const packageResolver& resolve);

// The package URL of a stored package re-targeted to version; empty when
// the package is not stored or its stored package URL does not parse. A
// failed lookup fails, so that a database outage is not taken for a
// package that is not there.
base::Result<std::string> cachedVersionPURL(database::DB& db, std::string_view ecosystem, std::string_view name,
                              std::string_view version);

// GET /ui/package/{ecosystem}/*. Errors are plain text.
void handlePackagePath(UI& ui, net::ResponseWriter& w, net::Request& r);

}  // namespace tarnwick::web
