#pragma once
// The Server carries the running proxy. New opens what must exist before
// anything can be served (access log, database, storage) and fails early
// when one of them is unusable; Start builds the outbound stack, the Proxy,
// the routes and the background tasks, then serves until Shutdown, which
// stops everything in order and closes the database last so pending hit
// counts are flushed.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "base/sync.h"
#include "config/config.h"
#include "net/router.h"
#include "server/jobs.h"
#include "server/rule_sources.h"
#include "server/sources.h"
#include "server/stats.h"
#include "store/database/stats.h"

namespace tarnwick::accesslog {
class Logger;
}
namespace tarnwick::database {
class DB;
struct PostgresLimits;
}
namespace tarnwick::storage {
class Storage;
}
namespace tarnwick::net {
class Server;
}
namespace tarnwick::httpclient {
class SharedRateLimitGate;
}
namespace tarnwick::gitcache {
class Cache;
}
namespace tarnwick::handler {
class Proxy;
class ContainerHandler;
}

namespace tarnwick::server {

// Who this instance is to the others sharing its database, the same across
// its restarts: the configured instance name, else the host name and the
// listen address.
std::string instanceIdentity(const config::Config& cfg);

// The database section's bounds on waiting for PostgreSQL.
database::PostgresLimits postgresLimits(const config::Config& cfg);

class healthCache;
class breakerMonitor;
class cooldownView;
class JobStore;
class Scheduler;

struct BuildInfo {
  std::string Version;
  std::string Commit;
};

// A protocol handler and the prefix it is mounted under.
struct protocolMount {
  std::string prefix;
  net::Handler handler;
};

// Mounts every handler under its prefix in one group guarded by the
// sandbox headers and the path checks; each handler sees its path with the
// prefix stripped.
void mountProtocolHandlers(net::Router& router, const std::vector<protocolMount>& mounts);
// Starts a task of a handler that outlives its request in the server's
// background group: its context ends at shutdown, which waits for it.
using backgroundStarter = std::function<void(std::function<void(const base::Context&)>)>;
// Every protocol handler built from the configuration over the one Proxy.
std::vector<protocolMount> protocolHandlers(const config::Config& cfg, const std::shared_ptr<handler::Proxy>& proxy,
                                            const backgroundStarter& background);
// The container registry handler over the Proxy: the default and named
// registries of the configuration, then the registries they mirror.
std::shared_ptr<handler::ContainerHandler> newContainerHandler(const config::Config& cfg,
                                                               const std::shared_ptr<handler::Proxy>& proxy);

class Server;

// What the web UI reads of the running server: the settings, the database
// and storage, the build, the cooldown view, the statistics caches and the
// request sources. Everything pointed to lives as long as the server.
struct uiServices {
  const config::Config* cfg = nullptr;
  database::DB* db = nullptr;
  storage::Storage* storage = nullptr;
  base::Logger logger;
  BuildInfo buildInfo;
  std::shared_ptr<const cooldownView> cooldown;
  statsCache<database::EcosystemStats>* ecoStats = nullptr;
  statsCache<database::MetadataCacheStats>* metaStats = nullptr;
  sourceTracker* sources = nullptr;
};
// Mounts the web UI and the API document on the server's router. The UI
// sits above the server, so the program hands the server this hook; a
// server without one serves no UI.
using uiMounter = std::function<void(net::Router&, const uiServices&)>;

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> New(config::Config cfg, base::Logger logger, std::string version,
                                                   std::string commit);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Builds everything and serves on cfg.listen until Shutdown; then returns
  // net::ErrServerClosed. A failed build step or listener returns its error.
  base::Status Start();
  // Stops in order: background context, HTTP (waiting for requests in
  // flight until ctx ends), background tasks (at most 30 s), storage,
  // access log, database. Every step runs; the first error is returned.
  base::Status Shutdown(const base::Context& ctx = base::Context());

  // Before Start: the hook that mounts /ui and /openapi.json.
  void SetUI(uiMounter mount) { ui_ = std::move(mount); }

  // The address the listener is bound to, once serving; "" before.
  std::string Addr() const;
  // Blocks until the listener is open or d passes; false then.
  bool WaitServing(base::Duration d) const;

  // Exposed for the handlers and tests of this package.
  void handleHealth(net::ResponseWriter& w, net::Request& r);
  void handleStats(net::ResponseWriter& w, net::Request& r);
  void updateCacheStats();
  void updateMetadataCacheStats();
  net::Middleware LoggerMiddleware();
  statsCache<database::EcosystemStats>& ecosystemStats() { return ecoStats_; }

  // Background maintenance. Every pass runs under its job lock, so a fleet
  // sharing one PostgreSQL database runs each pass on one instance at a time.
  void runExclusive(const base::Context& ctx, std::string_view name, const std::function<void()>& pass);
  void startEvictionLoop(const base::Context& ctx);
  void runEviction(const base::Context& ctx, int64_t maxSize);
  void startReclaimLoop(const base::Context& ctx);
  // Removes what writes cut short by a crash left behind; at start, and on
  // every reclaim pass.
  void sweepTempFiles(const base::Context& ctx);
  void startRetentionLoop(const base::Context& ctx, const sourceResolvers& resolvers);
  void sweepRetention(const base::Context& ctx, const retention::Rules& rules, base::Time now);
  // Runs the first sweep before returning, then sweeps in a task of its own.
  void startGradleBuildCacheEviction(const base::Context& ctx);
  sourceResolvers retentionResolvers();
  // With mirror schedules configured: a one-worker mirror and a task per
  // schedule under ctx. Without any, nothing.
  void startMirrorSchedules(const base::Context& ctx, const std::shared_ptr<handler::Proxy>& proxy);
  // After the background context is cancelled: waits for the schedule tasks,
  // at most 30 s or until ctx ends.
  void waitForMirrorSchedules(const base::Context& ctx);

 private:
  Server();
  base::Status serve();
  base::Result<net::Router> buildRouter(const base::Context& background);
  // Statements of a background task take the longer bound of work apart
  // from requests, unless requestBound.
  void startBackground(const base::Context& ctx, std::function<void(const base::Context&)> task,
                       bool requestBound = false);
  void updateCacheStatsMetrics(const base::Context& ctx);
  void waitForBackground(const base::Context& ctx);

  config::Config cfg_;
  std::unique_ptr<database::DB> db_;
  std::unique_ptr<storage::Storage> storage_;
  base::Logger logger_;
  BuildInfo buildInfo_;
  std::unique_ptr<healthCache> healthCache_;
  std::unique_ptr<accesslog::Logger> accessLog_;
  std::shared_ptr<breakerMonitor> breakers_;
  std::shared_ptr<httpclient::SharedRateLimitGate> rateLimits_;
  std::shared_ptr<const cooldownView> cooldown_;
  std::shared_ptr<handler::Proxy> proxy_;
  std::shared_ptr<gitcache::Cache> gitCache_;
  statsCache<database::EcosystemStats> ecoStats_;
  statsCache<database::MetadataCacheStats> metaStats_;
  sourceTracker sources_;
  uiMounter ui_;
  std::shared_ptr<base::WaitGroup> background_ = std::make_shared<base::WaitGroup>();
  std::shared_ptr<JobStore> mirrorJobs_;
  std::shared_ptr<Scheduler> schedules_;

  // Written by serve, read by Shutdown from another thread.
  mutable std::mutex stateMu_;
  std::shared_ptr<net::Server> http_;
  std::optional<base::CancelFunc> cancel_;
  bool shuttingDown_ = false;
  base::Event serving_;
  Clock clock_ = base::Now;
  // Bytes of temporary files of writes still under way, as the last sweep
  // found them (reclaim.cpp); eviction counts them.
  std::atomic<int64_t> tempBytes_{0};
};

}  // namespace tarnwick::server
