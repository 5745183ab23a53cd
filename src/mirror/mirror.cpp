/*
 * Runs one mirror pass. Run gathers every item from the source, then hands each to a bounded
 * worker group. Each worker calls guarded, which wraps mirrorOne. mirrorOne checks the item and
 * sends it by ecosystem to a route: images, bottles, the file-ecosystem table, a per-ecosystem
 * route or the proxy's generic fetch. Every route ends in recordFailure, recordResult or its own
 * counter update on the shared progressTracker. The tracker's atomics and locked error list are
 * the only state the workers and the progress ticker share.
 */
#include "mirror/mirror.h"

#include <exception>

#include <fmt/format.h>

#include "base/bounded_group.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/text.h"
#include "core/proxy.h"
#include "mirror/registry.h"
#include "store/outage.h"

namespace tarnwick::mirror {
namespace {

// The only texts setPhase accepts. phase_ stores these literal pointers, which live for the whole
// program, so a reader never holds a dangling phase.
constexpr const char* kResolving = "resolving";
constexpr const char* kDownloading = "downloading";
constexpr const char* kComplete = "complete";

constexpr base::Duration kProgressInterval = std::chrono::milliseconds(500);

// The yield of a run: every item into one list.
Yield collectInto(std::vector<PackageVersion>& items) {
  // The lambda holds items by reference, so the list must outlive the enumeration. It never
  // returns an error, so only the source itself can end the enumeration early.
  return [&items](PackageVersion item) -> base::Status {
    items.push_back(std::move(item));
    return base::Ok();
  };
}

// Names and versions come from package URLs written outside (an SBOM, a job
// request) and end up in upstream request paths and storage keys: a "." or
// ".." segment, a control character or a "/" in a version would point the
// request somewhere else, so such an item is refused before anything is
// asked of upstream.
base::Status checkItem(const PackageVersion& item) {
  auto control = [](std::string_view s) {
    for (unsigned char c : s) {
      // Bytes below 0x20 and DEL are refused. Bytes of 0x80 and above pass, so UTF-8 names are
      // accepted.
      if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
  };
  if (control(item.Name)) return base::Failf("invalid package name {}: control character", base::Quote(item.Name));
  if (control(item.Version)) {
    return base::Failf("invalid package version {}: control character", base::Quote(item.Version));
  }
  // Each "/"-separated segment of the name is checked whole. "a/../b" fails at its second segment,
  // while "a..b" and an empty segment as in "a//b" pass.
  std::string_view rest = item.Name;
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg == "." || seg == "..") {
      return base::Failf("invalid package name {}: dot segment", base::Quote(item.Name));
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Any "/" or "\" in the version is refused, not only dot segments. An empty version passes, as
  // image items may have none.
  if (item.Version == "." || item.Version == ".." || item.Version.find('/') != std::string::npos ||
      item.Version.find('\\') != std::string::npos) {
    return base::Failf("invalid package version {}", base::Quote(item.Version));
  }
  return base::Ok();
}

}  // namespace

std::string PackageVersion::String() const { return fmt::format("pkg:{}/{}@{}", Ecosystem, Name, Version); }

// Returns a copy. A missing map and a missing key both give "", so a qualifier given with an empty
// value reads the same as an absent one.
std::string PackageVersion::Qualifier(std::string_view key) const {
  if (!Qualifiers) return {};
  auto it = Qualifiers->find(std::string(key));
  return it == Qualifiers->end() ? std::string() : it->second;
}

progressTracker::progressTracker(base::Time started) : started_(started), phase_(kResolving) {}

void progressTracker::addError(std::string_view ecosystem, std::string_view name, std::string_view version,
                               std::string_view text) {
  std::lock_guard lock(mu_);
  // Errors after the thousandth are dropped. Callers bump failed on their own, so Failed can
  // exceed the length of Errors.
  if (errors_.size() >= kMaxMirrorErrors) return;
  errors_.push_back(
      MirrorError{std::string(ecosystem), std::string(name), std::string(version), std::string(text)});
}

void progressTracker::setPhase(std::string_view phase) {
  // An unknown text leaves the phase unchanged. The stored pointer is the matching constant, never
  // the argument's own data, which may not outlive the call.
  for (const char* p : {kResolving, kDownloading, kComplete}) {
    if (phase == p) phase_.store(p);
  }
}

// The counters are loaded one at a time, so a snapshot taken mid-run need not be consistent across
// them. The error list is copied under the lock.
Progress progressTracker::snapshot() const {
  Progress p;
  p.Total = total.load();
  p.Completed = completed.load();
  p.Skipped = skipped.load();
  p.Failed = failed.load();
  p.Bytes = bytes.load();
  {
    std::lock_guard lock(mu_);
    p.Errors = errors_;
  }
  p.StartedAt = started_;
  const char* phase = phase_.load();
  p.Phase = phase ? phase : "";
  return p;
}

std::shared_ptr<Mirror> Mirror::New(std::shared_ptr<handler::Proxy> proxy, database::DB* db,
                                    storage::Storage* storage, base::Logger logger, int workers) {
  // The constructor is private, which is why std::make_shared can't be used here.
  std::shared_ptr<Mirror> m(new Mirror());
  m->proxy_ = std::move(proxy);
  m->db_ = db;
  m->storage_ = storage;
  m->logger_ = logger ? std::move(logger) : base::DefaultLogger();
  // A worker count of 0 or less becomes 1.
  m->workers_ = workers < 1 ? 1 : workers;
  return m;
}

base::Result<Progress> Mirror::Run(const base::Context& ctx, Source& source, ProgressFunc progress) {
  // Shared with the ticker, which may still be in a periodic call when this
  // returns.
  auto t = std::make_shared<progressTracker>(base::Now());
  // Enumeration finishes before any fetch starts, so Total is final before the phase turns to
  // downloading.
  std::vector<PackageVersion> items;
  // On an enumeration error the callback is never called and no fetch happens.
  if (auto st = source.Enumerate(ctx, collectInto(items)); !st) {
    return base::Fail(base::Errorf("enumerating packages: {}", st.error()));
  }
  t->total.store(static_cast<int64_t>(items.size()));
  t->setPhase(kDownloading);

  auto stop = std::make_shared<base::Event>();
  if (progress) {
    // The start report is made synchronously, before the ticker thread exists.
    progress(t->snapshot());
    // Without a thread for the ticker the callback still hears start and end.
    (void)base::TryRunDetached([stop, t, progress] {
      while (!stop->WaitFor(kProgressInterval)) progress(t->snapshot());
    });
  }

  {
    base::BoundedGroup group(ctx, workers_);
    for (const PackageVersion& item : items) {
      // Each task holds item by reference. This relies on the Wait below, which finishes inside
      // this scope, before items is destroyed.
      group.Go([this, t, &item](const base::Context& gctx) { guarded(gctx, *t, item); });
    }
    group.Wait();
  }
  // Stop is signalled only after every worker has finished. A tick already in progress can still
  // overlap the final call below.
  stop->Set();
  t->setPhase(kComplete);
  Progress final = t->snapshot();
  if (progress) progress(final);
  return final;
}

// An exception that escapes a route is this item's failure, not the run's.
void Mirror::guarded(const base::Context& ctx, progressTracker& t, const PackageVersion& item) {
  // Exceptions that escape are counted and listed like any failure. They get a "panic: " prefix,
  // are always logged at error level and bypass the outage check in recordFailure.
  std::string what;
  try {
    mirrorOne(ctx, t, item);
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  logger_.Error("panic in mirror worker",
                {{"recover", what}, {"ecosystem", item.Ecosystem}, {"name", item.Name}, {"version", item.Version}});
  t.failed.fetch_add(1);
  t.addError(item.Ecosystem, item.Name, item.Version, "panic: " + what);
}

// Uses no tracker and fetches nothing. The status is turned into the error half of the pair,
// alongside whatever was yielded before it.
std::pair<std::vector<PackageVersion>, base::Error> Mirror::RunDryRun(const base::Context& ctx, Source& source) {
  std::vector<PackageVersion> items;
  base::Status st = source.Enumerate(ctx, collectInto(items));
  return {std::move(items), base::ErrorOf(st)};
}

void Mirror::refuse(progressTracker& t, const PackageVersion& item) {
  t.failed.fetch_add(1);
  t.addError(item.Ecosystem, item.Name, item.Version, RefusePackages);
  logger_.Warn("mirror refused", {{"ecosystem", item.Ecosystem},
                                  {"name", item.Name},
                                  {"version", item.Version},
                                  {"reason", RefusePackages}});
}

void Mirror::mirrorOne(const base::Context& ctx, progressTracker& t, const PackageVersion& item) {
  // Every item passes checkItem before any route, so no route sees a malformed name or version.
  if (auto st = checkItem(item); !st) return recordFailure(t, st.error(), item);
  // Image items go to the image route only while Images is set. Otherwise they fall through to the
  // refusal or to the generic fetch below.
  if (isImageEcosystem(item.Ecosystem) && Images) return mirrorImage(ctx, t, item);
  // Bottles are routed before the RefusePackages check, so they are never refused by it.
  if (item.Ecosystem == "brew") return mirrorBrew(ctx, t, item);
  if (!RefusePackages.empty()) return refuse(t, item);
  if (const fileEcosystem* row = fileEcosystemFor(item.Ecosystem)) return mirrorFiles(ctx, t, item, *row);
  if (item.Ecosystem == "composer") return mirrorComposer(ctx, t, item);
  if (item.Ecosystem == "helm") return mirrorHelm(ctx, t, item);
  if (item.Ecosystem == "julia") return mirrorJulia(ctx, t, item);
  if (item.Ecosystem == "swift") return mirrorSwift(ctx, t, item);
  if (item.Ecosystem == "cran") return mirrorCRAN(ctx, t, item);
  // The generic route for any other ecosystem, fetched by ecosystem, name and version alone.
  auto result = proxy_->GetOrFetchArtifact(ctx, item.Ecosystem, item.Name, item.Version, "");
  if (!result) return recordFailure(t, result.error(), item);
  recordResult(t, *result, item);
}

void Mirror::recordFailure(progressTracker& t, const base::Error& err, const PackageVersion& item) {
  t.failed.fetch_add(1);
  t.addError(item.Ecosystem, item.Name, item.Version, err.Message());
  // The job's own record keeps the error; the log says an outage once.
  if (outage::Noted(err, outage::Cost::PassSkipped)) return;
  logger_.Warn("mirror failed",
               {{"ecosystem", item.Ecosystem}, {"name", item.Name}, {"version", item.Version}, {"error", err}});
}

void Mirror::recordResult(progressTracker& t, handler::CacheResult& result, const PackageVersion& item) {
  // The mirror only needs the cache filled, so the reader is closed and dropped. An error from
  // Close is ignored.
  if (result.Reader) {
    (void)result.Reader->Close();
    result.Reader.reset();
  }
  // A cache hit adds no bytes. A fresh fetch adds the artifact's recorded size.
  if (result.Cached) {
    t.skipped.fetch_add(1);
    logger_.Debug("already cached", {{"ecosystem", item.Ecosystem}, {"name", item.Name}, {"version", item.Version}});
    return;
  }
  t.completed.fetch_add(1);
  t.bytes.fetch_add(result.Artifact.Size);
  logger_.Info("mirrored", {{"ecosystem", item.Ecosystem},
                            {"name", item.Name},
                            {"version", item.Version},
                            {"size", result.Artifact.Size}});
}

}  // namespace tarnwick::mirror
