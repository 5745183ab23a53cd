#pragma once
// What the server gives the mirror: the registry lookups over its upstream
// configuration, the mirror's seams filled from it, and, for the mirror
// command, a Proxy and container handler over a database and storage the
// command opened itself.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "base/result.h"
#include "config/config.h"
#include "net/client.h"

namespace tarnwick::database {
class DB;
}
namespace tarnwick::storage {
class Storage;
}
namespace tarnwick::handler {
class Proxy;
class ContainerHandler;
}  // namespace tarnwick::handler
namespace tarnwick::mirror {
class Mirror;
class VersionLister;
}  // namespace tarnwick::mirror

namespace tarnwick::server {

// Registry lookups through client, each package looked up in the registry
// the upstream section names for it (a copy of up is kept).
std::shared_ptr<mirror::VersionLister> NewMirrorVersions(const net::Client& client, const config::UpstreamConfig& up);

// The registry base URL to list a package's versions from; "" means the
// registry client's own default.
base::Result<std::string> mirrorVersionsURL(std::string_view type, std::string_view name,
                                            const config::UpstreamConfig& up);
// "" when the configured URL is the default one; refused otherwise, since
// that registry's listing API exists only on the public service.
base::Result<std::string> publicOnly(std::string_view key, std::string_view configured, std::string_view def);

// A Proxy over db and storage with the server's upstream clients and
// resolvers, and the container handler over it; nothing is started. It has
// no cooldown policy, no scanners and no circuit breakers.
std::pair<std::shared_ptr<handler::Proxy>, std::shared_ptr<handler::ContainerHandler>> NewMirrorProxy(
    const config::Config& cfg, database::DB* db, storage::Storage* storage, const base::Logger& logger);

// The mirror's lookups and the Julia package server from the configuration.
void UseMirrorUpstreams(mirror::Mirror& m, const config::Config& cfg, const handler::Proxy& proxy);

// A Mirror over the proxy with every seam filled from the configuration;
// images go through the given container handler, or a new one.
std::shared_ptr<mirror::Mirror> newMirror(const config::Config& cfg, const std::shared_ptr<handler::Proxy>& proxy,
                                          database::DB* db, storage::Storage* storage, const base::Logger& logger,
                                          int workers,
                                          std::shared_ptr<handler::ContainerHandler> images = nullptr);

}  // namespace tarnwick::server
