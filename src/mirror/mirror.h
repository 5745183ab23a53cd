#pragma once
// The mirror pre-fills the cache: every item of a source is fetched through
// the same Proxy that serves clients, under the identity its ecosystem's
// handler serves it by, so that a later client request for it is a hit.
// A run collects the whole item list first, then fetches on a bounded pool
// of workers; one item failing never stops the others.
//
// A Mirror holds no per-run state: several runs may share one at a time.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "core/client/client.h"
#include "base/result.h"
#include "core/artifacts/artifacts.h"
#include "core/fetch/registry_records.h"
#include "handlers/oci/mirror.h"
#include "registries/core/registry.h"

namespace tarnwick::database {
class DB;
}
namespace tarnwick::storage {
class Storage;
}
namespace tarnwick::handler {
class Proxy;
}

namespace tarnwick::mirror {

// One item to mirror.
struct PackageVersion {
  std::string Ecosystem;
  // With a namespace: namespace "/" name (conda channel, Helm repository,
  // Swift scope or source repository, image repository path).
  std::string Name;
  std::string Version;  // may be empty for images
  // The package-URL qualifiers a route reads; absent when there are none.
  std::optional<std::map<std::string, std::string>> Qualifiers;
  // Image platform filters: "os/architecture[/variant]", or several of them
  // joined by ",".
  std::vector<std::string> Platforms;

  // "pkg:<ecosystem>/<name>@<version>"
  std::string String() const;
  // The qualifier's value, "" when absent.
  std::string Qualifier(std::string_view key) const;
  bool operator==(const PackageVersion&) const = default;
};

// Hands items to a run, in the source's own order. An error from yield ends
// the enumeration and is returned unchanged.
using Yield = std::function<base::Status(PackageVersion)>;
class Source {
 public:
  virtual ~Source() = default;
  virtual base::Status Enumerate(const base::Context& ctx, const Yield& yield) = 0;
};

// ---- the seams; their implementations live with the handlers and in
// RegistryVersions ----

class ImageMirrorer {
 public:
  virtual ~ImageMirrorer() = default;
  // The result counts what was fetched also beside an error.
  virtual std::pair<handler::ImageResult, base::Error> MirrorImage(const base::Context& ctx,
                                                                   const handler::ImageRef& ref,
                                                                   const std::vector<handler::Platform>& platforms) = 0;
};

class ChartMirrorer {
 public:
  virtual ~ChartMirrorer() = default;
  virtual base::Result<handler::CacheResult> MirrorChart(const base::Context& ctx, std::string_view repository,
                                                         std::string_view chart, std::string_view version) = 0;
};

class BottleResolver {
 public:
  virtual ~BottleResolver() = default;
  virtual base::Result<handler::ImageRef> BottleImage(const base::Context& ctx, std::string_view name,
                                                      std::string_view version) = 0;
};

class VersionLister {
 public:
  virtual ~VersionLister() = default;
  virtual base::Result<std::vector<std::string>> ListVersions(const base::Context& ctx, std::string_view ecosystem,
                                                              std::string_view name) const = 0;
};

class VersionFinder {
 public:
  virtual ~VersionFinder() = default;
  virtual base::Result<core::Version> FindVersion(const base::Context& ctx, std::string_view ecosystem,
                                                  std::string_view name, std::string_view version) const = 0;
};

class PackageFinder {
 public:
  virtual ~PackageFinder() = default;
  // No value when the registry answers without a package.
  virtual base::Result<std::optional<core::Package>> FindPackage(const base::Context& ctx,
                                                                 std::string_view ecosystem,
                                                                 std::string_view name) const = 0;
};

class LatestFinder {
 public:
  virtual ~LatestFinder() = default;
  // "" (and no error) when the registry names no latest version.
  virtual base::Result<std::string> LatestVersion(const base::Context& ctx, std::string_view ecosystem,
                                                  std::string_view name) const = 0;
};

// The handlers already have these operations; these adapters let the mirror
// hold them through its seams without the handlers knowing of the mirror.
template <class H>
class imagesOf final : public ImageMirrorer {
 public:
  explicit imagesOf(std::shared_ptr<H> h) : h_(std::move(h)) {}
  std::pair<handler::ImageResult, base::Error> MirrorImage(const base::Context& ctx, const handler::ImageRef& ref,
                                                           const std::vector<handler::Platform>& platforms) override {
    return h_->MirrorImage(ctx, ref, platforms);
  }

 private:
  std::shared_ptr<H> h_;
};
template <class H>
class chartsOf final : public ChartMirrorer {
 public:
  explicit chartsOf(std::shared_ptr<H> h) : h_(std::move(h)) {}
  base::Result<handler::CacheResult> MirrorChart(const base::Context& ctx, std::string_view repository,
                                                 std::string_view chart, std::string_view version) override {
    return h_->MirrorChart(ctx, repository, chart, version);
  }

 private:
  std::shared_ptr<H> h_;
};
template <class H>
class bottlesOf final : public BottleResolver {
 public:
  explicit bottlesOf(std::shared_ptr<H> h) : h_(std::move(h)) {}
  base::Result<handler::ImageRef> BottleImage(const base::Context& ctx, std::string_view name,
                                              std::string_view version) override {
    return h_->BottleImage(ctx, name, version);
  }

 private:
  std::shared_ptr<H> h_;
};
template <class H>
std::shared_ptr<ImageMirrorer> ImagesOf(std::shared_ptr<H> h) {
  return std::make_shared<imagesOf<H>>(std::move(h));
}
template <class H>
std::shared_ptr<ChartMirrorer> ChartsOf(std::shared_ptr<H> h) {
  return std::make_shared<chartsOf<H>>(std::move(h));
}
template <class H>
std::shared_ptr<BottleResolver> BottlesOf(std::shared_ptr<H> h) {
  return std::make_shared<bottlesOf<H>>(std::move(h));
}

// ---- a run's counters ----

struct MirrorError {
  std::string Ecosystem;
  std::string Name;
  std::string Version;
  std::string Error;
  bool operator==(const MirrorError&) const = default;
};

// Only the first this many failures are listed; the counter counts them all.
inline constexpr size_t kMaxMirrorErrors = 1000;

// A snapshot of a run; also the "progress" of a mirror job.
struct Progress {
  int64_t Total = 0;      // items enumerated
  int64_t Completed = 0;  // items for which something was fetched
  int64_t Skipped = 0;    // items that were cached already
  int64_t Failed = 0;     // items that failed or were refused
  int64_t Bytes = 0;      // bytes fetched
  std::vector<MirrorError> Errors;
  base::Time StartedAt{};
  std::string Phase;  // "resolving", "downloading" or "complete"
};

// May be called from two threads at once: the last periodic call can
// overlap the final one.
using ProgressFunc = std::function<void(Progress)>;

class progressTracker;
struct fileEcosystem;
class cranMD5s;

class Mirror : public std::enable_shared_from_this<Mirror> {
 public:
  // A worker count below 1 becomes 1. The builder sets the public fields
  // afterwards, before the first run.
  static std::shared_ptr<Mirror> New(std::shared_ptr<handler::Proxy> proxy, database::DB* db,
                                     storage::Storage* storage, base::Logger logger, int workers);

  std::shared_ptr<ImageMirrorer> Images;
  std::shared_ptr<ChartMirrorer> Charts;
  std::shared_ptr<BottleResolver> Bottles;
  // The routes also ask it for FindVersion and FindPackage when it offers them.
  std::shared_ptr<VersionLister> Versions;
  std::string JuliaUpstream;
  // When set, every item that is not a container image (with Images set) or
  // a Homebrew bottle is refused with this text.
  std::string RefusePackages;

  // Enumerates the source, then mirrors every item. Fails only when the
  // source does ("enumerating packages: ..."): items that fail are counted.
  // With a callback: once at the start, every 500 ms, and with the result.
  base::Result<Progress> Run(const base::Context& ctx, Source& source, ProgressFunc progress = {});
  // Only enumerates; after an error the list holds the items yielded before it.
  std::pair<std::vector<PackageVersion>, base::Error> RunDryRun(const base::Context& ctx, Source& source);

  int workers() const { return workers_; }
  const std::shared_ptr<handler::Proxy>& proxy() const { return proxy_; }

  // The per-item dispatch a worker runs; for tests of single routes.
  void mirrorOne(const base::Context& ctx, progressTracker& t, const PackageVersion& item);
  void recordFailure(progressTracker& t, const base::Error& err, const PackageVersion& item);
  void recordResult(progressTracker& t, handler::CacheResult& result, const PackageVersion& item);

 private:
  Mirror() = default;
  void mirrorImage(const base::Context& ctx, progressTracker& t, const PackageVersion& item);
  void mirrorBrew(const base::Context& ctx, progressTracker& t, const PackageVersion& item);
  void mirrorImageRef(const base::Context& ctx, progressTracker& t, const PackageVersion& item,
                      const handler::ImageRef& ref, const std::vector<handler::Platform>& platforms,
                      const base::Error& prepared);
  void refuse(progressTracker& t, const PackageVersion& item);
  // Routes that ask the registry (or a handler) where an item's files lie
  // before fetching them under the identity their handler serves.
  void mirrorFiles(const base::Context& ctx, progressTracker& t, const PackageVersion& item,
                   const fileEcosystem& row);
  void mirrorComposer(const base::Context& ctx, progressTracker& t, const PackageVersion& item);
  void mirrorHelm(const base::Context& ctx, progressTracker& t, const PackageVersion& item);
  void mirrorJulia(const base::Context& ctx, progressTracker& t, const PackageVersion& item);
  void mirrorSwift(const base::Context& ctx, progressTracker& t, const PackageVersion& item);
  void mirrorCRAN(const base::Context& ctx, progressTracker& t, const PackageVersion& item);
  std::shared_ptr<const VersionFinder> versionFinder() const;
  std::shared_ptr<const PackageFinder> packageFinder() const;
  base::Result<std::string> registryURL(std::string_view ecosystem, std::string_view name) const;
  struct cranRepo {
    std::string baseURL;
    std::shared_ptr<const client::Client> client;
  };
  base::Result<cranRepo> cranRepository(std::string_view name) const;
  base::Result<std::shared_ptr<const cranMD5s>> cranCurrentMD5s(
      const base::Context& ctx, const std::string& baseURL, const client::Client& c);
  void guarded(const base::Context& ctx, progressTracker& t, const PackageVersion& item);

  std::shared_ptr<handler::Proxy> proxy_;
  database::DB* db_ = nullptr;
  storage::Storage* storage_ = nullptr;
  base::Logger logger_;
  int workers_ = 1;

  // The current CRAN index of one repository, kept for five minutes; its
  // lock is held across a fetch, so concurrent items wait for one fetch
  // rather than each making their own.
  struct cranIndex {
    std::mutex mu;
    std::string baseURL;
    base::Time fetched;
    // tarball file name -> MD5 hex ("" when the index gives none); null
    // until the first fetch. Replaced whole, never changed in place.
    std::shared_ptr<const cranMD5s> md5s;
  } cran_;

 public:
  // The clock the CRAN index's age is read by; tests turn it.
  std::function<base::Time()> now = base::Now;
};

// The counters of one run: atomics read one after another, the error list
// under its own lock.
class progressTracker {
 public:
  explicit progressTracker(base::Time started);

  std::atomic<int64_t> total{0}, completed{0}, skipped{0}, failed{0}, bytes{0};
  void addError(std::string_view ecosystem, std::string_view name, std::string_view version, std::string_view text);
  void setPhase(std::string_view phase);
  Progress snapshot() const;

 private:
  mutable std::mutex mu_;
  std::vector<MirrorError> errors_;
  base::Time started_;
  // One of three constant texts, so a pointer stores atomically.
  std::atomic<const char*> phase_;
};

// The image platforms of texts split at ","; blanks trimmed, empty parts
// skipped. Nothing given means every platform.
base::Result<std::vector<handler::Platform>> ParsePlatforms(const std::vector<std::string>& texts);

// An image mirrorer that fetches nothing and fails every image with Reason.
struct UnavailableImages final : ImageMirrorer {
  std::string Reason;
  explicit UnavailableImages(std::string reason) : Reason(std::move(reason)) {}
  std::pair<handler::ImageResult, base::Error> MirrorImage(const base::Context&, const handler::ImageRef&,
                                                           const std::vector<handler::Platform>&) override {
    return {handler::ImageResult{}, base::Error::New(Reason)};
  }
};

// The image reference and platforms of a "docker" or "oci" item.
base::Result<std::pair<handler::ImageRef, std::vector<handler::Platform>>> imageRef(const PackageVersion& item);
bool isImageEcosystem(std::string_view ecosystem);

}  // namespace tarnwick::mirror
