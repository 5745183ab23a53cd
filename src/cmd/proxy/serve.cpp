// The serve command: configuration from defaults, file, environment and
// flags (in that order of precedence, lowest first), validation, the
// logger, the server, and an ordered shutdown on SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/flags.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/text.h"
#include "cmd/proxy/commands.h"
#include "config/config.h"
#include "server/server.h"
#include "web/ui/ui.h"

namespace tarnwick::cmd {
namespace {

void errOut(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); }

// Raises the soft limit on open descriptors to the hard limit, as servers
// do: the soft limit a service inherits (1024 under systemd, runuser and
// many containers) is a compatibility default for programs that use
// select(2), and a cache server that keeps files open and serves many
// connections runs out of it long before the machine does. Both limits are
// logged, so an operator sees what the process may use.
void raiseOpenFileLimit(const base::Logger& logger) {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  const rlim_t was = lim.rlim_cur;
  if (lim.rlim_cur != lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) lim.rlim_cur = was;
  }
  auto text = [](rlim_t v) { return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v); };
  logger.Info("open file limit", {{"soft", text(lim.rlim_cur)}, {"hard", text(lim.rlim_max)}, {"soft_at_start", text(was)}});
}

constexpr std::string_view kServeEnvHelp =
    "\nEnvironment Variables:\n"
    "  PROXY_LISTEN           Listen address\n"
    "  PROXY_BASE_URL         Public URL\n"
    "  PROXY_STORAGE_URL      Storage URL (file://, s3://, gs:// or azblob://)\n"
    "  PROXY_STORAGE_PATH     Storage directory (deprecated)\n"
    "  PROXY_DATABASE_DRIVER  Database driver (sqlite or postgres)\n"
    "  PROXY_DATABASE_PATH    SQLite database file\n"
    "  PROXY_DATABASE_URL     PostgreSQL connection URL\n"
    "  PROXY_LOG_LEVEL        Log level\n"
    "  PROXY_LOG_FORMAT       Log format\n"
    "  PROXY_ACCESS_LOG_PATH  JSONL access log path\n"
    "  PROXY_UPSTREAM_ALLOW_PRIVATE_HOSTS  Comma-separated private upstream hosts\n"
    "  PROXY_UPSTREAM_ALLOW_LOOPBACK       Permit loopback upstreams and redirects\n"
    "  PROXY_UPSTREAM_NPM                  npm registry upstream URL\n"
    "  PROXY_UPSTREAM_CARGO                Cargo index upstream URL\n"
    "  PROXY_UPSTREAM_CARGO_DOWNLOAD       Cargo download upstream URL\n"
    "  PROXY_UPSTREAM_GEM                  RubyGems upstream URL\n"
    "  PROXY_UPSTREAM_GO                   Go module proxy upstream URL\n"
    "  PROXY_UPSTREAM_GO_VULNDB            Go vulnerability database URL\n"
    "  PROXY_UPSTREAM_HEX                  Hex repository upstream URL\n"
    "  PROXY_UPSTREAM_HEX_API              Hex API upstream URL\n"
    "  PROXY_UPSTREAM_PUB                  pub registry upstream URL\n"
    "  PROXY_UPSTREAM_PYPI                 PyPI index and API upstream URL\n"
    "  PROXY_UPSTREAM_PYPI_DOWNLOAD        PyPI download upstream URL\n"
    "  PROXY_UPSTREAM_MAVEN                Maven repository upstream URL\n"
    "  PROXY_UPSTREAM_GRADLE_PLUGIN_PORTAL Gradle Plugin Portal upstream URL\n"
    "  PROXY_UPSTREAM_NUGET                NuGet API upstream URL\n"
    "  PROXY_UPSTREAM_NUGET_SEARCH         NuGet search upstream URL\n"
    "  PROXY_UPSTREAM_COMPOSER             Packagist API upstream URL\n"
    "  PROXY_UPSTREAM_COMPOSER_REPOSITORY  Packagist repository upstream URL\n"
    "  PROXY_UPSTREAM_CONAN                Conan registry upstream URL\n"
    "  PROXY_UPSTREAM_CHEF                 Chef Supermarket upstream URL\n"
    "  PROXY_UPSTREAM_CONDA                Conda channel upstream URL\n"
    "  PROXY_UPSTREAM_CRAN                 CRAN mirror upstream URL\n"
    "  PROXY_UPSTREAM_JULIA                Julia package server upstream URL\n"
    "  PROXY_UPSTREAM_SWIFT                Swift Package Registry upstream URL\n"
    "  PROXY_UPSTREAM_OCI_DEFAULT          Default OCI registry upstream URL\n"
    "  PROXY_UPSTREAM_DEBIAN               Debian repository upstream URL\n"
    "  PROXY_UPSTREAM_RPM                  RPM repository upstream URL\n"
    "  PROXY_GRADLE_BUILD_CACHE_READ_ONLY        Set false to allow Gradle PUT uploads (default true)\n"
    "  PROXY_GRADLE_BUILD_CACHE_MAX_UPLOAD_SIZE  Max Gradle PUT request body size\n"
    "  PROXY_GRADLE_BUILD_CACHE_MAX_AGE          Gradle cache max age eviction\n"
    "  PROXY_GRADLE_BUILD_CACHE_MAX_SIZE         Gradle cache max total size\n"
    "  PROXY_GRADLE_BUILD_CACHE_SWEEP_INTERVAL   Gradle cache eviction sweep interval\n"
    "  PROXY_HEALTH_STORAGE_PROBE_INTERVAL       Storage health probe cache interval\n"
    "\nThese are some of the variables. docs/configuration.md, in the source tree,\n"
    "lists every setting with its file key, variable, flag, type and default.\n";

}  // namespace

base::Result<config::Config> loadConfig(const std::string& path) {
  if (path.empty()) return config::Default();
  return config::Load(path);
}

base::Logger setupLogger(std::string_view level, std::string_view format) {
  base::HandlerOptions opts;
  std::string l = base::ToLowerASCII(level);
  if (l == "debug") opts.level = base::Level::Debug;
  else if (l == "warn") opts.level = base::Level::Warn;
  else if (l == "error") opts.level = base::Level::Error;
  else opts.level = base::Level::Info;
  auto sink = base::FdSink(2);
  if (base::ToLowerASCII(format) == "json") return base::Logger(base::NewJSONHandler(sink, opts));
  return base::Logger(base::NewTextHandler(sink, opts));
}

int runServe(const std::vector<std::string>& args) {
  base::FlagSet fs("serve");
  std::string* configPath = fs.String("config", "", "Path to configuration file (YAML or JSON)");
  struct Override {
    std::string* flag;
    std::string* key;
  };
  std::string* listen = fs.String("listen", "", "Address to listen on");
  std::string* baseURL = fs.String("base-url", "", "Public URL of this proxy");
  std::string* storageURL = fs.String("storage-url", "", kStorageURLHelp);
  std::string* storagePath =
      fs.String("storage-path", "", "Path to artifact storage directory (deprecated, use -storage-url)");
  std::string* dbDriver = fs.String("database-driver", "", "Database driver: sqlite or postgres");
  std::string* dbPath = fs.String("database-path", "", "Path to SQLite database file");
  std::string* dbURL = fs.String("database-url", "", "PostgreSQL connection URL");
  std::string* logLevel = fs.String("log-level", "", "Log level: debug, info, warn, error");
  std::string* logFormat = fs.String("log-format", "", "Log format: text, json");
  std::string* accessLog = fs.String("access-log", "", "Path to the JSONL access log");
  bool* version = fs.Bool("version", false, "Print version and exit");
  fs.SetUsage([&fs] {
    errOut("tarnwick proxy - Package registry caching proxy\n\nUsage: proxy serve [flags]\n\nFlags:\n");
    errOut(fs.Defaults());
    errOut(kServeEnvHelp);
  });
  if (auto st = fs.Parse(args); !st) return base::Is(st.error(), base::ErrHelp) ? 0 : 2;
  if (*version) {
    std::fputs(versionLine().c_str(), stdout);
    return 0;
  }
  // Parsing stops at the first word that is not a flag; what follows it
  // would be dropped unseen ("proxy serve help", "-listen :9000 8080").
  if (fs.NArg() > 0) {
    errOut(fmt::format("proxy serve: unexpected argument {}\n", base::Quote(fs.Args().front())));
    fs.Usage();
    return 2;
  }

  auto loaded = loadConfig(*configPath);
  if (!loaded) {
    const bool refused = base::As<config::RefusedDocument>(loaded.error()) != nullptr;
    errOut(fmt::format("{}: {}\n", refused ? "invalid configuration" : "error loading config",
                       loaded.error().Message()));
    return 1;
  }
  config::Config cfg = std::move(*loaded);
  cfg.LoadFromEnv();
  for (const Override& o : {Override{listen, &cfg.Listen}, Override{baseURL, &cfg.BaseURL},
                            Override{storageURL, &cfg.Storage.URL}, Override{storagePath, &cfg.Storage.Path},
                            Override{dbDriver, &cfg.Database.Driver}, Override{dbPath, &cfg.Database.Path},
                            Override{dbURL, &cfg.Database.URL}, Override{logLevel, &cfg.Log.Level},
                            Override{logFormat, &cfg.Log.Format}, Override{accessLog, &cfg.AccessLog.Path}}) {
    if (!o.flag->empty()) *o.key = *o.flag;
  }
  const bool derivedBaseURL = cfg.BaseURL.empty();
  if (auto st = cfg.Validate(); !st) {
    errOut(fmt::format("invalid configuration: {}\n", st.error().Message()));
    return 1;
  }
  base::Logger logger = setupLogger(cfg.Log.Level, cfg.Log.Format);
  base::SetDefaultLogger(logger);
  // Before the storage is opened: its kept files are sized from the limit.
  raiseOpenFileLimit(logger);
  // Every rewritten download link points under it, so a value the operator
  // did not write is said once.
  if (derivedBaseURL) {
    logger.Info("base_url not set, derived from the listen address", {{"base_url", cfg.BaseURL}, {"listen", cfg.Listen}});
  }

  // Signals are taken by one thread with sigwait: block them before any
  // other thread exists, so every thread inherits the mask and none of
  // them ends the process on a second signal during shutdown.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto srv = server::Server::New(std::move(cfg), logger, kVersion, kCommit);
  if (!srv) {
    logger.Error("failed to create server", {{"error", srv.error()}});
    return 1;
  }
  server::Server& s = **srv;
  s.SetUI(web::MountUI);

  // Whichever comes first wins: a signal, or the server ending by itself.
  // The state is shared with the signal thread, which may outlive this call.
  struct outcome {
    std::mutex mu;
    std::condition_variable cv;
    bool signalled = false, served = false;
    base::Status result;
  };
  auto out = std::make_shared<outcome>();
  std::thread([out, set, logger]() mutable {
    int sig = 0;
    sigwait(&set, &sig);
    logger.Info("received shutdown signal");
    std::lock_guard lock(out->mu);
    out->signalled = true;
    out->cv.notify_all();
  }).detach();
  std::thread serving([out, &s] {
    base::Status st = s.Start();
    std::lock_guard lock(out->mu);
    out->served = true;
    out->result = std::move(st);
    out->cv.notify_all();
  });

  std::unique_lock lock(out->mu);
  out->cv.wait(lock, [&] { return out->signalled || out->served; });
  if (out->served) {
    lock.unlock();
    serving.join();
    if (!out->result) {
      logger.Error("server error", {{"error", out->result.error()}});
      std::fflush(stderr);
      std::_Exit(1);
    }
    return 0;
  }
  lock.unlock();
  if (auto st = s.Shutdown(); !st) logger.Error("shutdown error", {{"error", st.error()}});
  serving.join();
  return 0;
}

}  // namespace tarnwick::cmd
