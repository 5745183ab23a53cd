#include "server/server.h"

#include <unistd.h>

#include <optional>

#include <boost/json.hpp>

#include "base/task.h"
#include "config/accesslog.h"
#include "core/client/ratelimit.h"
#include "core/httpclient/shared_holds.h"
#include "core/fetch/circuit_breaker.h"
#include "core/fetch/fetcher.h"
#include "core/fetch/resolver.h"
#include "core/metrics/metrics.h"
#include "core/proxy.h"
#include "core/scanner/group.h"
#include "gitcache/cache.h"
#include "handlers/git/handler.h"
#include "net/server.h"
#include "net/status.h"
#include "server/cooldown_view.h"
#include "server/health.h"
#include "server/hosted_api.h"
#include "server/json_response.h"
#include "server/format.h"
#include "server/middleware.h"
#include "server/mirror_api.h"
#include "server/mirror_schedule.h"
#include "server/mirror_versions.h"
#include "server/outage_watch.h"
#include "server/reclaim.h"
#include "server/upstream.h"
#include "store/database/db.h"
#include "store/outage.h"
#include "store/storage/storage.h"

namespace tarnwick::server {
namespace {

constexpr base::Duration kShutdownWait = std::chrono::seconds(30);
constexpr base::Duration kStatsInterval = std::chrono::seconds(60);
// How long /health waits for the database: well inside the few seconds a
// load balancer gives a health check.
constexpr base::Duration kHealthDatabaseTimeout = std::chrono::seconds(2);

}  // namespace

std::string instanceIdentity(const config::Config& cfg) {
  if (!cfg.InstanceName.empty()) return cfg.InstanceName;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return fmt::format("{}/{}", host, cfg.Listen);
}

void mountProtocolHandlers(net::Router& router, const std::vector<protocolMount>& mounts) {
  router.Group([&](net::Router& g) {
    g.Use(sandboxUpstreamContent());
    g.Use(rejectQueryInPath());
    g.Use(rejectDotSegments());
    for (const protocolMount& m : mounts) g.Mount(m.prefix, m.handler);
  });
}

Server::Server()
    : ecoStats_([](database::DB& db) { return db.GetEcosystemStats(); }),
      metaStats_([](database::DB& db) { return db.GetMetadataCacheStats(); }) {}

Server::~Server() = default;

database::PostgresLimits postgresLimits(const config::Config& cfg) {
  return database::PostgresLimits{.Connect = cfg.ParseDatabaseConnectTimeout(),
                                  .Statement = cfg.ParseDatabaseStatementTimeout(),
                                  .PoolWait = cfg.ParseDatabasePoolWait()};
}

base::Result<std::unique_ptr<Server>> Server::New(config::Config cfg, base::Logger logger, std::string version,
                                                  std::string commit) {
  std::unique_ptr<Server> s(new Server());
  s->logger_ = std::move(logger);
  // Validate fills it; a caller that skipped it still links clients here.
  if (cfg.BaseURL.empty()) cfg.BaseURL = config::BaseURLFromListen(cfg.Listen);
  s->buildInfo_ = BuildInfo{std::move(version), std::move(commit)};
  // Each failing step closes what the earlier ones opened, newest first.
  auto closeAll = [&s] {
    if (s->storage_) (void)s->storage_->Close();
    if (s->db_) (void)s->db_->Close();
    if (s->accessLog_) (void)s->accessLog_->Close();
  };
  if (!cfg.AccessLog.Path.empty()) {
    auto al = accesslog::Logger::Open(cfg.AccessLog.Path);
    if (!al) return base::Fail(al.error(), "initializing access log");
    s->accessLog_ = std::move(*al);
  }
  auto db = cfg.Database.Driver == "postgres" ? database::OpenPostgresOrCreate(cfg.Database.URL, postgresLimits(cfg))
                                              : database::OpenOrCreate(cfg.Database.Path);
  if (!db) {
    closeAll();
    return base::Fail(db.error(), "opening database");
  }
  s->db_ = std::move(*db);
  // Instances starting together on one PostgreSQL database migrate one at a
  // time: MigrateSchema takes the schema lock itself. Taking it here as well
  // would wait, on a second connection, for the lock this one already holds.
  if (auto st = s->db_->MigrateSchema(); !st) {
    closeAll();
    return base::Fail(st.error(), "migrating database schema");
  }
  // A SQLite file is this process's alone while it runs: a fetch lease left
  // in it by an earlier process guards a fetch nobody is making.
  if (!s->db_->IsPostgres()) {
    if (auto st = s->db_->VoidFetchLeases(); !st) s->logger_.Warn("failed to void old fetch leases", {{"error", st.error()}});
  }
  s->db_->BatchHits(cfg.ParseHitFlushInterval(), s->logger_);
  std::string url = cfg.Storage.URL.empty() ? "file://" + cfg.Storage.Path : cfg.Storage.URL;
  auto st = storage::OpenBucket(base::Context(), url);
  if (!st) {
    closeAll();
    return base::Fail(st.error(), "initializing storage");
  }
  s->storage_ = std::move(*st);
  // Only an error counts: the key need not exist, the call must get through.
  if (auto probe = s->storage_->Exists(base::Context(), ".health-check"); !probe) {
    closeAll();
    return base::Fail(probe.error(), "verifying storage connectivity");
  }
  auto hc = newHealthCache(s->storage_.get(), cfg.Health.StorageProbeInterval, s->logger_);
  if (!hc) {
    closeAll();
    return base::Fail(hc.error(), "initializing health cache");
  }
  s->healthCache_ = std::move(*hc);
  s->healthCache_->SetFreeSpaceFloor([db = s->db_.get()] {
    return freeSpaceFloor(db->LargestRecentArtifactSize().value_or(0));
  });
  s->cfg_ = std::move(cfg);
  return s;
}

net::Middleware Server::LoggerMiddleware() {
  return loggerMiddleware(requestLogging{logger_, &sources_, accessLog_.get(), cfg_.TrustForwardedFor});
}

base::Result<net::Router> Server::buildRouter(const base::Context& background) {
  net::Router r;
  r.Use(requestIDLayer());
  r.Use(RequestIDMiddleware());
  r.Use(LoggerMiddleware());
  r.Use(net::Recoverer());
  r.Use(activeRequests());
  r.Use(markRequestContext());

  auto mounts = protocolHandlers(cfg_, proxy_, [this, background](auto task) {
    startBackground(background, std::move(task));
  });
  // Git is served only from a cache: without Git upstreams nothing is
  // mounted at /git.
  if (gitCache_) {
    auto git = handler::NewGitHandler(proxy_, gitCache_, cfg_.Upstream);
    git->WithBaseURL(cfg_.BaseURL);
    mounts.push_back({"/git", [git](net::ResponseWriter& w, net::Request& req) { git->serve(w, req); }});
  }
  mountProtocolHandlers(r, mounts);

  if (cfg_.Hosted.Enabled) {
    registerHostedRoutes(
        r, std::make_shared<HostedAPIHandler>(proxy_, cfg_.Hosted.MaxUploadBytes(), logger_),
        cfg_.Hosted.TokenExpanded());
  }
  // Jobs run under the background context: shutdown cancels them, then
  // waits for their runs within its wait for background tasks.
  if (cfg_.MirrorAPI) {
    mirrorJobs_ = JobStore::New(newMirror(cfg_, proxy_, db_.get(), storage_.get(), logger_, 4), background);
    registerMirrorRoutes(r, std::make_shared<MirrorAPIHandler>(mirrorJobs_), requireOwnHost(cfg_, logger_));
    startBackground(background, [jobs = mirrorJobs_](const base::Context& ctx) { jobs->StartCleanup(ctx); });
    startBackground(background, [jobs = mirrorJobs_](const base::Context& ctx) {
      ctx.Wait();
      jobs->Wait();
    });
  }
  startMirrorSchedules(background, proxy_);
  // Scanners read staged artifacts back through signed links; without a
  // scanner or a key there is nothing to sign, so the route does not exist.
  if (proxy_->Scanners && proxy_->Scanners->Enabled() && !proxy_->ScanSigningKey.empty()) {
    r.Get("/_internal/scan-fetch",
          [proxy = proxy_](net::ResponseWriter& w, net::Request& req) { proxy->ServeScanFetch(w, req); });
  }
  r.Get("/health", [this](net::ResponseWriter& w, net::Request& req) { handleHealth(w, req); });
  r.Get("/stats", [this](net::ResponseWriter& w, net::Request& req) { handleStats(w, req); });
  net::Handler exposition = metrics::Handler();
  r.Get("/metrics", [exposition](net::ResponseWriter& w, net::Request& req) { exposition(w, req); });
  if (ui_) {
    ui_(r, uiServices{&cfg_, db_.get(), storage_.get(), logger_, buildInfo_, cooldown_, &ecoStats_, &metaStats_,
                      &sources_});
  }
  r.Get("/", [](net::ResponseWriter& w, net::Request&) {
    w.Header().Set("Location", "/ui/");
    w.WriteHeader(net::StatusFound);
  });
  return r;
}

base::Status Server::Start() { return serve(); }

base::Status Server::serve() {
  upstreamClients clients =
      newUpstreamClients(cfg_, upstreamDeps{logger_, accessLog_.get(), db_.get()}, cfg_.ParseArtifactTimeout());
  rateLimits_ = clients.gate;

  auto fetcher = fetch::NewFetcher(
      {fetch::WithHTTPClient(clients.artifact), fetch::WithMaxArtifactSize(cfg_.ParseArtifactMaxSize())});
  auto breaking = fetch::NewCircuitBreakerFetcher(fetcher);
  // The breakers hold the monitor to report to, the monitor reads them back
  // without owning them.
  breakers_ = std::make_shared<breakerMonitor>(
      [weak = std::weak_ptr(breaking)] {
        auto b = weak.lock();
        return b ? b->GetBreakerState() : std::map<std::string, std::string>{};
      },
      logger_ ? logger_ : base::DefaultLogger());
  breaking->SetTransitionObserver(
      [monitor = breakers_](const std::string& key, fetch::Breaker::Transition t) { monitor->transition(key, t); });

  auto cd = std::make_shared<cooldown::Config>();
  cd->Default = cfg_.Cooldown.Default;
  for (const auto& [k, v] : cfg_.Cooldown.Ecosystems) cd->Ecosystems[k] = v;
  for (const auto& [k, v] : cfg_.Cooldown.NormalizedPackages()) cd->Packages[k] = v;

  auto proxy = handler::NewProxy(db_.get(), storage_.get(), breaking, nullptr, logger_);
  configureMirrorResolvers(*proxy, cfg_.Upstream);
  // Metadata and the other upstream requests share the artifact fetches'
  // breakers: a host that fails or hangs is counted whichever it failed, and
  // while its breaker is open stored copies are served without waiting on it.
  net::Client metadata = clients.metadata;
  metadata.Transport = fetch::NewBreakerTransport(breaking, metadata.Transport);
  proxy->HTTPClient = std::make_shared<net::Client>(std::move(metadata));
  proxy->RateLimits = clients.holds;

  auto policy = cooldown::Policy::NewPolicy(cd, cfg_.Cooldown.PackagePatterns);
  if (!policy) return base::Fail(policy.error(), "configuring cooldown policy");
  auto live = std::make_shared<const cooldown::Policy>(std::move(*policy));
  proxy->Cooldown = handler::NewCooldownPolicy(live);
  proxy->ShortestCooldown = cfg_.Cooldown.Shortest();
  auto view = newCooldownView(cfg_.Cooldown, live);
  if (!view) return base::Fail(view.error());
  cooldown_ = std::move(*view);
  if (auto group = configureScanning(*proxy, cfg_.BaseURL, logger_, cfg_.Scanning); !group)
    return base::Fail(group.error(), "configuring scanners");

  proxy->CacheMetadata = cfg_.CacheMetadata;
  proxy->MetadataTTL = cfg_.ParseMetadataTTL();
  // Long enough for a registry that is merely slow, short enough that an
  // install served from stored copies while the registry hangs still moves.
  proxy->MetadataStaleWait = std::chrono::seconds(3);
  proxy->MetadataMaxSize = cfg_.ParseMetadataMaxSize();
  proxy->SetMetadataRewriteCacheSize(cfg_.ParseMetadataRewriteCacheSize());
  proxy->GradleReadOnly = cfg_.Gradle.BuildCache.ReadOnly;
  proxy->HostedEnabled = cfg_.Hosted.Enabled;
  proxy->HostedNPMScopes = cfg_.Hosted.NpmScopes;
  proxy->HostedComposerVendors = cfg_.Hosted.ComposerVendors;
  proxy->NPMFullMetadata = cfg_.Upstream.NpmFullMetadata;
  proxy->GradleMaxUploadSize = cfg_.ParseGradleBuildCacheMaxUploadSize();
  proxy->DirectServe = cfg_.Storage.DirectServe;
  proxy->DirectServeTTL = cfg_.ParseDirectServeTTL();
  proxy->DirectServeBaseURL = cfg_.Storage.DirectServeBaseURL;
  proxy->StreamArtifacts = !cfg_.Storage.CacheArtifacts;
  proxy->Instance = instanceIdentity(cfg_);
  // Denylist entries naming a Swift source repository are turned into the
  // registry identities that publish it before the first request.
  if (auto st = ConfigureDenylist(cfg_, *proxy, swiftSourceResolver(cfg_, proxy)); !st) return st;
  proxy_ = proxy;

  // The Git cache exists only when Git upstreams are configured: it takes a
  // directory and a relay of its own.
  if (!cfg_.Upstream.Git.empty()) {
    gitcache::Options go;
    go.CacheDir = cfg_.Git.CacheDir;
    go.MaxSize = cfg_.Git.MaxSizeBytes();
    go.MaxRepoSize = cfg_.Git.MaxRepoSizeBytes();
    go.RefreshWait = cfg_.Git.RefreshWaitDuration();
    go.StaleMaxAge = cfg_.Git.StaleMaxAgeDuration();
    go.Client = clients.artifact;
    go.Logger = logger_;
    for (const auto& [name, up] : cfg_.Upstream.Git) go.Upstreams[name] = gitcache::UpstreamDir(name, up.URL);
    auto cache = gitcache::Cache::New(std::move(go));
    if (!cache) return base::Fail(cache.error(), "configuring git cache");
    gitCache_ = std::move(*cache);
  }

  // Handlers start background work of their own too, so the context comes
  // before the routes.
  auto [bgCtx, bgCancel] = base::WithCancel(base::Context());
  auto router = buildRouter(bgCtx);
  if (!router) {
    bgCancel();
    return base::Fail(router.error());
  }
  net::ServerOptions opts;
  opts.ReadTimeout = std::chrono::seconds(30);
  opts.WriteTimeout = cfg_.ParseWriteTimeout();
  opts.IdleTimeout = std::chrono::seconds(60);
  auto http = std::make_shared<net::Server>(router->AsHandler(), opts);
  {
    std::lock_guard lock(stateMu_);
    // A shutdown that came while we were building must not be followed by
    // a server that nobody will stop.
    if (shuttingDown_) {
      bgCancel();
      return base::Fail(net::ErrServerClosed);
    }
    cancel_ = bgCancel;
    http_ = http;
  }

  logger_.Info("starting server", {{"listen", cfg_.Listen},
                                   {"base_url", cfg_.BaseURL},
                                   {"ui_url", cfg_.UIBaseURL},
                                   {"storage", storage_->URL()},
                                   {"database", cfg_.Database.String()}});
  for (const std::string& w : cfg_.EnvWarnings()) logger_.Warn(w);
  for (const std::string& k : cfg_.UnknownKeys()) logger_.Warn("ignoring unknown configuration key", {{"key", k}});

  // Before the first request, so a store starts without what a crash left.
  sweepTempFiles(bgCtx);
  startGradleBuildCacheEviction(bgCtx);
  startBackground(bgCtx, [this](const base::Context& ctx) { updateCacheStatsMetrics(ctx); });
  // A look at an outage reads as a request does, within a request's bound,
  // so that the database's handling of a stalled server applies to it as it
  // does to requests.
  startBackground(bgCtx, [this](const base::Context& ctx) { watchDatabaseOutages(ctx, *db_); }, true);
  // Background maintenance: eviction, reclaim of freed blobs, the one-time
  // metadata access backfill and retention sweeps.
  startBackground(bgCtx, [this](const base::Context& ctx) { startEvictionLoop(ctx); });
  startBackground(bgCtx, [this](const base::Context& ctx) { startReclaimLoop(ctx); });
  startBackground(bgCtx, [this](const base::Context& ctx) { backfillMetadataAccess(ctx, *db_, logger_, 1000); });
  startBackground(bgCtx, [this, resolvers = retentionResolvers()](const base::Context& ctx) {
    startRetentionLoop(ctx, resolvers);
  });

  if (auto st = http->Listen(cfg_.Listen); !st) return st;
  serving_.Set();
  return http->Serve();
}

void Server::startBackground(const base::Context& ctx, std::function<void(const base::Context&)> task,
                             bool requestBound) {
  background_->Add(1);
  auto wg = background_;
  if (!base::TryRunDetached([task = std::move(task), wg, ctx, requestBound] {
        // Its statements are no request's: they may take the longer bound.
        std::optional<database::BackgroundStatements> longer;
        if (!requestBound) longer.emplace();
        task(ctx);
        wg->Done();
      })) {
    wg->Done();
    logger_.Error("failed to start background task");
  }
}

std::string Server::Addr() const {
  std::lock_guard lock(stateMu_);
  return http_ && serving_.IsSet() ? http_->Addr() : std::string();
}

bool Server::WaitServing(base::Duration d) const { return serving_.WaitFor(d); }

void Server::updateCacheStatsMetrics(const base::Context& ctx) {
  do {
    updateCacheStats();
    updateMetadataCacheStats();
  } while (!ctx.WaitFor(kStatsInterval));
}

void Server::updateCacheStats() {
  auto stats = db_->GetCacheStats();
  if (!stats) {
    if (!outage::Noted(stats.error(), outage::Cost::PassSkipped)) {
      logger_.Warn("failed to get cache stats for metrics", {{"error", stats.error()}});
    }
    return;
  }
  metrics::UpdateCacheStats(stats->TotalSize, stats->TotalArtifacts);
  auto [list, st] = ecoStats_.Refresh(*db_);
  if (!st) {
    if (!outage::Noted(st.error(), outage::Cost::PassSkipped)) {
      logger_.Warn("failed to get ecosystem stats for metrics", {{"error", st.error()}});
    }
    return;
  }
  std::vector<metrics::EcosystemStats> out;
  for (const auto& e : list) {
    out.push_back({e.Ecosystem, e.Packages, e.Versions, e.Artifacts, e.CacheSize, e.Downloads, e.DownloadedBytes});
  }
  metrics::UpdateEcosystemStats(out);
}

void Server::updateMetadataCacheStats() {
  auto [list, st] = metaStats_.Refresh(*db_);
  if (!st) {
    if (!outage::Noted(st.error(), outage::Cost::PassSkipped)) {
      logger_.Warn("failed to get metadata cache stats for metrics", {{"error", st.error()}});
    }
    return;
  }
  std::vector<metrics::MetadataCacheStats> out;
  for (const auto& e : list) out.push_back({e.Ecosystem, e.Entries, e.Size});
  metrics::UpdateMetadataCacheStats(out);
}

void Server::handleHealth(net::ResponseWriter& w, net::Request&) {
  w.Header().Set("Content-Type", "application/json");
  std::map<std::string, std::string> breakers = breakers_ ? breakers_->snapshot() : std::map<std::string, std::string>{};

  boost::json::object body;
  boost::json::object checks;
  int status = net::StatusOK;
  // A database that stops answering must not hold the answer up: a load
  // balancer waiting on it learns nothing, and its own time-out says less
  // than "database". Every read of it here shares the one bound, the
  // other instances' holds included.
  auto [dbCtx, cancelDB] = base::WithTimeout(base::Context(), kHealthDatabaseTimeout);
  std::map<std::string, std::string> holds =
      rateLimits_ ? formatHolds(rateLimits_->Holds(dbCtx)) : std::map<std::string, std::string>{};
  auto version = db_->SchemaVersion(dbCtx);
  if (!version) {
    body["status"] = "error";
    cancelDB();
    checks["database"] = {{"status", "error"}, {"error", version.error().Message()}};
    checks["storage"] = {{"status", "skipped"}};
    status = net::StatusServiceUnavailable;
  } else {
    // Reads answer, so cached files are served; writes that fail leave
    // what is fetched meanwhile unrecorded.
    base::Status writes = db_->CheckWrites(dbCtx);
    cancelDB();
    if (writes) {
      outage::Database().Back();
      checks["database"] = {{"status", "ok"}};
    } else {
      checks["database"] = {{"status", "degraded"}, {"error", writes.error().Message()}};
    }
    if (auto st = healthCache_->Check(); !st) {
      boost::json::object s{{"status", "error"}, {"error", st.error().Message()}};
      if (const probeError* pe = base::As<probeError>(st.error())) s["step"] = pe->step;
      checks["storage"] = std::move(s);
      body["status"] = "error";
      status = net::StatusServiceUnavailable;
    } else if (std::string short_ = healthCache_->Degraded(); !short_.empty()) {
      // Still serving what it holds, so still 200: only new misses may
      // not be stored.
      checks["storage"] = {{"status", "degraded"}, {"error", short_}};
      body["status"] = "degraded";
    } else {
      checks["storage"] = {{"status", "ok"}};
      body["status"] = writes ? "ok" : "degraded";
    }
  }
  body["checks"] = std::move(checks);
  auto table = [](const std::map<std::string, std::string>& m) {
    boost::json::object o;
    for (const auto& [k, v] : m) o[k] = v;
    return o;
  };
  if (!breakers.empty()) body["circuit_breakers"] = table(breakers);
  if (!holds.empty()) body["upstream_holds"] = table(holds);
  if (status == net::StatusServiceUnavailable) {
    w.Header().Set("Retry-After", std::to_string(outage::kRetryAfterSeconds));
  }
  writeJSON(w, body, status);
}

void Server::handleStats(net::ResponseWriter& w, net::Request&) {
  auto count = db_->GetCachedArtifactCount();
  if (!count) {
    if (writeUnavailable(w, count.error())) return;
    return writeError(w, net::StatusInternalServerError, "INTERNAL_ERROR", "failed to get artifact count");
  }
  auto size = db_->GetTotalCacheSize();
  if (!size) {
    if (writeUnavailable(w, size.error())) return;
    return writeError(w, net::StatusInternalServerError, "INTERNAL_ERROR", "failed to get cache size");
  }
  auto [list, st] = ecoStats_.Get(*db_);
  if (!st && !outage::Noted(st.error(), outage::Cost::Degraded)) {
    logger_.Error("failed to get ecosystem stats for /stats", {{"error", st.error()}});
  }

  int64_t downloadedBytes = 0, downloads = 0;
  boost::json::array ecosystems;
  for (const auto& e : list) {
    downloadedBytes += e.DownloadedBytes;
    downloads += e.Downloads;
    ecosystems.push_back(boost::json::object{{"ecosystem", e.Ecosystem},
                                             {"downloaded_bytes", e.DownloadedBytes},
                                             {"downloaded", formatSize(e.DownloadedBytes)},
                                             {"downloads", e.Downloads},
                                             {"cache_size_bytes", e.CacheSize},
                                             {"cached_artifacts", e.Artifacts},
                                             {"packages", e.Packages},
                                             {"versions", e.Versions}});
  }
  boost::json::object body{{"cached_artifacts", *count},
                           {"total_size_bytes", *size},
                           {"total_size", formatSize(*size)},
                           {"storage_url", storage_->URL()},
                           {"database_path", cfg_.Database.String()},
                           {"downloaded_bytes", downloadedBytes},
                           {"downloaded", formatSize(downloadedBytes)},
                           {"downloads", downloads},
                           {"ecosystems", std::move(ecosystems)}};
  if (!st && list.empty()) body["stats_unavailable"] = true;
  writeJSON(w, body, net::StatusOK);
}

void Server::waitForBackground(const base::Context& ctx) {
  if (!waitAtMost(ctx, kShutdownWait, [wg = background_] { wg->Wait(); })) {
    logger_.Warn("background jobs still running at shutdown");
  }
}

base::Status Server::Shutdown(const base::Context& ctx) {
  logger_.Info("shutting down server");
  std::shared_ptr<net::Server> http;
  {
    std::lock_guard lock(stateMu_);
    shuttingDown_ = true;
    if (cancel_) (*cancel_)();
    http = http_;
  }
  base::Status first;
  auto keep = [&first](base::Status st, std::string_view what) {
    if (!st && first) first = base::Fail(st.error(), what);
  };
  if (http) keep(http->Shutdown(ctx), "http shutdown");
  // A registry that hangs holds its background metadata fetches for up to
  // http_timeout: they are cut short, and end before the database closes.
  if (proxy_) proxy_->StopBackgroundFetches();
  if (gitCache_) keep(gitCache_->Close(), "git cache close");
  waitForMirrorSchedules(ctx);
  waitForBackground(ctx);
  if (storage_) keep(storage_->Close(), "storage close");
  if (accessLog_) keep(accessLog_->Close(), "access log close");
  if (db_) keep(db_->Close(), "database close");
  return first;
}

}  // namespace tarnwick::server
