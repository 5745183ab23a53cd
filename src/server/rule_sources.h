#pragma once
// Package rules that name a source repository instead of a stored package.
// An operator may name a Swift package by its repository (a Swift package
// URL whose namespace starts with a host name), while Swift packages are
// stored under their registry identities; these helpers ask the registry
// for those identities, once at start for the denylist and before every
// retention sweep for pending retention rules.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "config/retention.h"

namespace tarnwick::purl {
struct PURL;
}
namespace tarnwick::config {
struct Config;
}
namespace tarnwick::handler {
class Proxy;
}

namespace tarnwick::server {

// A package URL's registry identities as package URLs in text form, each
// with the given URL's version.
using sourcePURLResolver =
    std::function<base::Result<std::vector<std::string>>(const base::Context&, const purl::PURL&)>;
// A retention rule's package URL to the keys its packages are stored under.
using sourceResolver = sourcePURLResolver;
using sourceResolvers = std::map<std::string, sourceResolver, std::less<>>;

// The repository URL a Swift source package URL names ("github.com/o/r"),
// or "" for any other package URL.
std::string swiftSourceRepository(const purl::PURL& p);

// Replaces every Swift source entry with the registry identities it
// resolves to; any other entry passes unchanged. One unresolvable entry
// fails the whole list.
base::Result<std::vector<std::string>> resolveDenylistSources(const base::Context& ctx,
                                                              const sourcePURLResolver& swift,
                                                              const std::vector<std::string>& entries);

// Checks denylist.packages, resolves its Swift source entries within 60 s
// and sets the Proxy's denylist (none when the list is empty).
base::Status ConfigureDenylist(const config::Config& cfg, handler::Proxy& proxy, const sourcePURLResolver& swift);

// Resolves Swift source package URLs through the registry the
// configuration names.
sourcePURLResolver swiftSourceResolver(const config::Config& cfg, const std::shared_ptr<handler::Proxy>& proxy);

sourceResolver swiftRetentionResolver(sourcePURLResolver swift, const retention::Registry& registry);

// Moves every pending rule it can resolve into the package rules; the rest
// stay pending (and keep their ecosystem unswept) until a later call.
void resolveRetentionSources(const base::Context& ctx, const base::Logger& logger, const sourceResolvers& resolvers,
                             retention::Rules& rules);

}  // namespace tarnwick::server
