// The mirror command: package URLs from the arguments or from an SBOM file,
// resolved into package versions and fetched through the same proxy core
// the server uses, into the database and storage the server will serve
// from. It prints a summary and exits 1 when any item failed.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/file.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/task.h"
#include "cmd/proxy/commands.h"
#include "config/config.h"
#include "core/proxy.h"
#include "handlers/oci/handler.h"
#include "mirror/mirror.h"
#include "mirror/sources.h"
#include "server/mirror_versions.h"
#include "server/rule_sources.h"
#include "server/server.h"
#include "store/database/db.h"
#include "store/storage/storage.h"

namespace tarnwick::cmd {
namespace {

void out(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }
void errOut(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); }

constexpr std::string_view kImagesRefused =
    "container images cannot be mirrored by this command while scanning is enabled; use the mirror API of the "
    "running server";
constexpr std::string_view kPackagesRefused =
    "packages cannot be mirrored by this command while scanning is enabled; use the mirror API of the running "
    "server";

// On a terminal the run is one line redrawn in place; elsewhere (a log, a
// CI job) every item is its own log line and this prints nothing. The
// callback may be called from two threads at once, and the last periodic
// call may come after the final one: once the final line is out, nothing
// more is drawn.
class terminalProgress {
 public:
  void operator()(const mirror::Progress& p) {
    std::lock_guard lock(mu_);
    if (finished_) return;
    const int64_t done = p.Completed + p.Skipped + p.Failed;
    const double secs = std::chrono::duration<double>(base::Now() - p.StartedAt).count();
    const double rate = secs > 0 ? static_cast<double>(p.Bytes) / secs : 0;
    std::string line = fmt::format("\r\033[KMirroring: {}/{} done, {} failed, {}, {}/s", done, p.Total, p.Failed,
                                   formatSize(p.Bytes), formatSize(static_cast<int64_t>(rate)));
    if (p.Phase == "complete") {
      line += "\n";
      finished_ = true;
    }
    errOut(line);
    std::fflush(stderr);
  }

 private:
  std::mutex mu_;
  bool finished_ = false;
};

}  // namespace

int runMirror(const std::vector<std::string>& args) {
  base::FlagSet fs("mirror");
  std::string* configPath = fs.String("config", "", "Path to configuration file");
  std::string* storageURL = fs.String("storage-url", "", kStorageURLHelp);
  std::string* dbDriver = fs.String("database-driver", "", "Database driver: sqlite or postgres");
  std::string* dbPath = fs.String("database-path", "", "Path to SQLite database file");
  std::string* dbURL = fs.String("database-url", "", "PostgreSQL connection URL");
  std::string* sbomPath = fs.String("sbom", "", "Path to CycloneDX or SPDX SBOM file");
  int* concurrency = fs.Int("concurrency", 4, "Number of parallel downloads");
  bool* dryRun = fs.Bool("dry-run", false, "Show what would be mirrored without downloading");
  std::string* platform = fs.String(
      "platform", "",
      "Comma-separated os/arch[/variant] list limiting which platforms of container images are mirrored");
  bool* latest = fs.Bool("latest", false, "Mirror only the newest version of PURLs without a version");
  auto usage = [&fs] {
    errOut(
        "tarnwick proxy - Pre-populate cache\n\n"
        "Usage: proxy mirror [flags] [purl...]\n\n"
        "Examples:\n"
        "  proxy mirror pkg:npm/lodash@4.17.21\n"
        "  proxy mirror --sbom sbom.cdx.json\n"
        "  proxy mirror pkg:npm/lodash  # all versions\n"
        "  proxy mirror --latest pkg:npm/lodash  # newest version\n"
        "  proxy mirror --platform linux/amd64 pkg:docker/library/alpine@3.20\n"
        "\n"
        "Flags:\n");
    errOut(fs.Defaults());
  };
  fs.SetUsage(usage);
  if (auto st = fs.Parse(args); !st) return base::Is(st.error(), base::ErrHelp) ? 0 : 2;

  std::vector<std::string> platforms;
  if (!platform->empty()) platforms.push_back(*platform);
  if (auto st = mirror::ParsePlatforms(platforms); !st) {
    errOut(fmt::format("error: {}\n", st.error().Message()));
    return 1;
  }

  std::unique_ptr<mirror::SBOMSource> sbomSource;
  std::unique_ptr<mirror::PURLSource> purlSource;
  if (!sbomPath->empty()) {
    auto data = base::ReadFile(*sbomPath);
    if (!data) {
      errOut(fmt::format("error reading SBOM {}: {}\n", *sbomPath, data.error().Message()));
      return 1;
    }
    sbomSource = std::make_unique<mirror::SBOMSource>();
    sbomSource->Data = std::move(*data);
    sbomSource->Name = *sbomPath;
    sbomSource->Latest = *latest;
    sbomSource->Platforms = platforms;
  } else if (fs.Args().empty()) {
    errOut("error: provide PURLs or --sbom\n");
    usage();
    return 1;
  } else {
    purlSource = std::make_unique<mirror::PURLSource>();
    purlSource->PURLs = fs.Args();
    purlSource->Latest = *latest;
    purlSource->Platforms = platforms;
  }

  auto loaded = loadConfig(*configPath);
  if (!loaded) {
    errOut(fmt::format("error loading config: {}\n", loaded.error().Message()));
    return 1;
  }
  config::Config cfg = std::move(*loaded);
  cfg.LoadFromEnv();
  for (auto [flag, key] : {std::pair{storageURL, &cfg.Storage.URL}, std::pair{dbDriver, &cfg.Database.Driver},
                           std::pair{dbPath, &cfg.Database.Path}, std::pair{dbURL, &cfg.Database.URL}}) {
    if (!flag->empty()) *key = *flag;
  }
  if (auto st = cfg.Validate(); !st) {
    errOut(fmt::format("invalid configuration: {}\n", st.error().Message()));
    return 1;
  }
  if (!cfg.Storage.CacheArtifacts) {
    errOut(
        "error: mirror is not available with storage.cache_artifacts: false: mirrored artifacts would never be "
        "served\n");
    return 1;
  }

  // On a terminal the progress line stands for the per-item lines.
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  base::Logger logger = setupLogger(terminal ? "error" : "info", "text");
  base::SetDefaultLogger(logger);

  auto opened = cfg.Database.Driver == "postgres"
                    ? database::OpenPostgresOrCreate(cfg.Database.URL, server::postgresLimits(cfg))
                    : database::OpenOrCreate(cfg.Database.Path);
  if (!opened) {
    errOut(fmt::format("error opening database: {}\n", opened.error().Message()));
    return 1;
  }
  std::unique_ptr<database::DB> db = std::move(*opened);
  // MigrateSchema takes the schema lock itself.
  if (auto st = db->MigrateSchema(); !st) {
    (void)db->Close();
    errOut(fmt::format("error migrating schema: {}\n", st.error().Message()));
    return 1;
  }
  std::string url = cfg.Storage.URL.empty() ? "file://" + cfg.Storage.Path : cfg.Storage.URL;
  auto bucket = storage::OpenBucket(base::Context(), url);
  if (!bucket) {
    (void)db->Close();
    errOut(fmt::format("error opening storage: {}\n", bucket.error().Message()));
    return 1;
  }
  std::unique_ptr<storage::Storage> store = std::move(*bucket);

  auto [proxy, containers] = server::NewMirrorProxy(cfg, db.get(), store.get(), logger);
  // Mirrored metadata is what later installs read first, whatever the
  // server's own cache_metadata says.
  proxy->CacheMetadata = true;
  proxy->MetadataTTL = cfg.ParseMetadataTTL();
  proxy->MetadataMaxSize = cfg.ParseMetadataMaxSize();
  if (auto st = server::ConfigureDenylist(cfg, *proxy, server::swiftSourceResolver(cfg, proxy)); !st) {
    (void)db->Close();
    errOut(fmt::format("error: {}\n", st.error().Message()));
    return 1;
  }

  auto m = server::newMirror(cfg, proxy, db.get(), store.get(), logger, *concurrency, containers);
  // This command's proxy has no scanners: with scanning on, what it stored
  // would bypass them, so it stores nothing and points at the server.
  if (cfg.Scanning.Enabled) {
    m->Images = std::make_shared<mirror::UnavailableImages>(std::string(kImagesRefused));
    m->RefusePackages = std::string(kPackagesRefused);
  }
  mirror::Source* source = nullptr;
  if (sbomSource) {
    sbomSource->Versions = m->Versions;
    source = sbomSource.get();
  } else {
    purlSource->Versions = m->Versions;
    source = purlSource.get();
  }

  // Signals are taken by one thread with sigwait: blocked before the run
  // starts threads, so every thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread([set, cancel]() {
    int sig = 0;
    sigwait(&set, &sig);
    cancel();
  }).detach();

  if (*dryRun) {
    auto [items, err] = m->RunDryRun(ctx, *source);
    if (err) {
      errOut(fmt::format("error: {}\n", err.Message()));
      return 1;
    }
    std::string text = fmt::format("Would mirror {} package versions:\n", items.size());
    for (const mirror::PackageVersion& item : items) text += fmt::format("  {}\n", item.String());
    out(text);
    (void)store->Close();
    (void)db->Close();
    return 0;
  }

  mirror::ProgressFunc progress;
  if (terminal) {
    auto line = std::make_shared<terminalProgress>();
    progress = [line](mirror::Progress p) { (*line)(p); };
  }
  auto result = m->Run(ctx, *source, progress);
  if (!result) {
    errOut(fmt::format("error: {}\n", result.error().Message()));
    return 1;
  }
  out(fmt::format("Mirror complete: {} downloaded, {} skipped (cached), {} failed, {} total\n", result->Completed,
                  result->Skipped, result->Failed, formatSize(result->Bytes)));
  std::fflush(stdout);
  if (!result->Errors.empty()) {
    std::string text = "\nErrors:\n";
    for (const mirror::MirrorError& e : result->Errors) {
      text += fmt::format("  {}/{}@{}: {}\n", e.Ecosystem, e.Name, e.Version, e.Error);
    }
    errOut(text);
  }
  (void)store->Close();
  (void)db->Close();
  return result->Failed > 0 ? 1 : 0;
}

}  // namespace tarnwick::cmd
