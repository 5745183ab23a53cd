/*
 * Runs the Git cache's lifetime, its per-mirror bookkeeping and its eviction. New finds git, makes
 * the cache directory absolute and takes an exclusive lock file so that only one process uses it.
 * It fills in defaults and calls load. load clears the temporary directory, moves away caches of
 * repointed upstreams and records every "*.git" mirror on disk with its size and time stamps.
 * Callers pair acquire and release around each use of a repo, and release may start an eviction.
 * Eviction renames mirrors into fresh holding directories while mu_ is held and deletes them with
 * removeEvicted after the lock is dropped.
 */
#include "gitcache/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <re2/re2.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "core/metrics/metrics.h"
#include "gitcache/relay.h"

namespace tarnwick::gitcache {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLockName = ".gitcache-lock";
// load wipes this directory each time it runs, so the holding directories made under it never
// outlive the next start.
constexpr const char* kTmpName = ".gitcache-tmp";

// A zero time maps to 0, the same value stampTime gives for a missing stamp file.
int64_t nanos(base::Time t) { return t.IsZero() ? 0 : t.UnixNano(); }

bool notExist(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

// A fresh directory "<prefix><random>" with mode 0700 inside parent.
base::Result<std::string> makeHolding(const std::string& parent, std::string_view prefix) {
  // mkdir creates the directory atomically, so two callers never get the same one. On EEXIST it
  // retries with a new random name of 16 hex characters, up to ten attempts.
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto rnd = base::RandomBytes(8);
    if (!rnd) return base::Fail(rnd.error());
    std::string path = parent + "/" + std::string(prefix) + base::HexEncode(*rnd);
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return base::Fail(base::Error::New(fmt::format("mkdir {}: {}", path, std::strerror(errno))));
  }
  return base::Fail("no unused directory name found");
}

}  // namespace

// ---- semaphore ----

base::Status semaphore::acquire(const base::Context& ctx) {
  // The cancel callback takes mu_ before notifying, so the wakeup cannot land between a waiter's
  // predicate check and its sleep. Every waiter then rechecks ctx.IsDone().
  auto reg = ctx.OnCancel([this] {
    std::lock_guard g(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return free_ > 0 || ctx.IsDone(); });
  // A free unit is taken even when ctx ended at the same moment.
  if (free_ > 0) {
    --free_;
    return {};
  }
  return base::Fail(ctx.Err());
}

bool semaphore::tryAcquire() {
  std::lock_guard g(mu_);
  if (free_ <= 0) return false;
  --free_;
  return true;
}

void semaphore::release() {
  std::lock_guard g(mu_);
  ++free_;
  // One release frees one unit, so waking one waiter is enough.
  cv_.notify_one();
}

// ---- repo ----

bool repo::exists() const {
  struct stat sb{};
  return ::stat(dir.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

// Waits until no other holder writes, or until ctx ends. The returned function is the only way to
// clear writing_, and it wakes all waiters.
base::Result<std::function<void()>> repo::lockWrites(const base::Context& ctx) {
  auto reg = ctx.OnCancel([this] {
    std::lock_guard g(wmu_);
    wcv_.notify_all();
  });
  std::unique_lock lk(wmu_);
  wcv_.wait(lk, [&] { return !writing_ || ctx.IsDone(); });
  if (writing_) return base::Fail(ctx.Err());
  writing_ = true;
  return std::function<void()>([this] {
    std::lock_guard g(wmu_);
    writing_ = false;
    wcv_.notify_all();
  });
}

// ---- helpers ----

std::string UpstreamDir(std::string_view name, std::string_view url) {
  if (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(name) + "-" + base::SHA256Hex(url).substr(0, 8);
}

int64_t dirSize(const std::string& dir) {
  int64_t total = 0;
  std::error_code ec;
  // A read error ends the walk and returns the total counted so far; directories that cannot be
  // read are skipped.
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    struct stat sb{};
    // lstat: a symbolic link counts nothing, whatever it points at.
    if (::lstat(it->path().c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) total += sb.st_size;
  }
  return total;
}

// Returns the file's modification time in Unix nanoseconds, or 0 when the file cannot be stat'ed.
int64_t stampTime(const std::string& dir, std::string_view name) {
  struct stat sb{};
  std::string p = dir + "/" + std::string(name);
  if (::stat(p.c_str(), &sb) != 0) return 0;
  return static_cast<int64_t>(sb.st_mtim.tv_sec) * 1'000'000'000 + sb.st_mtim.tv_nsec;
}

// Sets both the access and modification times. If the file is missing, it creates it empty and
// sets the times again; any other failure leaves the stamp unchanged.
void touch(const std::string& dir, std::string_view name, base::Time t) {
  std::string p = dir + "/" + std::string(name);
  int64_t ns = nanos(t);
  struct timespec ts[2];
  // For example, ns 1500000000 gives tv_sec 1 and tv_nsec 500000000.
  ts[0].tv_sec = ts[1].tv_sec = ns / 1'000'000'000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1'000'000'000;
  if (::utimensat(AT_FDCWD, p.c_str(), ts, 0) == 0) return;
  if (errno != ENOENT) return;
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  ::close(fd);
  (void)::utimensat(AT_FDCWD, p.c_str(), ts, 0);
}

// ---- Cache ----

std::string Cache::tmpDir() const { return dir_ + "/" + kTmpName; }

base::Time Cache::now() const { return opts_.now ? opts_.now() : base::Now(); }

base::Result<std::shared_ptr<Cache>> Cache::New(Options opts) {
  auto git = base::LookPath("git");
  if (!git) return base::Fail(git.error(), "upstream.git needs git installed");
  std::error_code ec;
  // An empty CacheDir means the working directory.
  fs::path abs = fs::absolute(opts.CacheDir.empty() ? fs::path(".") : fs::path(opts.CacheDir), ec);
  if (ec) return base::Fail(base::Error::New(ec.message()));
  std::string dir = abs.lexically_normal().string();
  // The slash is kept when dir is just "/".
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  fs::create_directories(dir, ec);
  if (ec) return base::Fail(base::Error::New(fmt::format("mkdir {}: {}", dir, ec.message())));
  ::chmod(dir.c_str(), 0750);

  // The descriptor stays open in lockFd_ so that the lock lasts until Close.
  auto fd = lockFile(dir + "/" + kLockName);
  if (!fd) {
    if (base::Is(fd.error(), errLockedByAnotherProcess))
      return base::Failf("git.cache_dir {} is in use by another process; each needs its own", dir);
    return base::Fail(base::Errorf("locking git.cache_dir {}: {}", dir, fd.error()));
  }

  std::shared_ptr<Cache> c(new Cache());
  c->gitPath_ = *git;
  c->dir_ = dir;
  c->lockFd_ = *fd;
  c->logger_ = opts.Logger ? opts.Logger : base::Logger(base::NewDiscardHandler());
  // The per-mirror limit never exceeds the budget. For example, with MaxSize 10 GiB, a MaxRepoSize
  // of 0 or 20 GiB becomes 10 GiB.
  if (opts.MaxSize > 0 && (opts.MaxRepoSize <= 0 || opts.MaxRepoSize > opts.MaxSize)) opts.MaxRepoSize = opts.MaxSize;
  c->client_ = opts.Client;
  c->client_.Timeout = {};
  c->client_.CheckRedirect = nullptr;  // a redirect comes back to the caller
  // hardware_concurrency may return 0, so at least 1 is used. On 8 cores the defaults are 16
  // upload-packs and 32 ref listings.
  const int procs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  c->uploadPacks = std::make_unique<semaphore>(opts.maxUploadPacks > 0 ? opts.maxUploadPacks : 2 * procs);
  c->refListings = std::make_unique<semaphore>(opts.maxRefListings > 0 ? opts.maxRefListings : 4 * procs);
  // Options of zero or less keep the defaults declared in the class.
  if (opts.refCheckTimeout > base::Duration::zero()) c->refCheckTimeout = opts.refCheckTimeout;
  if (opts.lowSpeedTime > 0) c->lowSpeedTime = opts.lowSpeedTime;
  if (opts.maxRequestBody > 0) c->maxRequestBody = opts.maxRequestBody;
  c->opts_ = std::move(opts);

  // lockFd_ is reset so that the destructor's Close does not close the descriptor a second time.
  if (auto st = c->load(); !st) {
    ::close(c->lockFd_);
    c->lockFd_ = -1;
    return base::Fail(st.error());
  }
  auto r = relay::start(c->client_, c->logger_);
  if (!r) {
    ::close(c->lockFd_);
    c->lockFd_ = -1;
    return base::Fail(r.error(), "starting git relay");
  }
  c->relay_ = std::move(*r);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  c->ctx_ = ctx;
  c->cancel_.emplace(std::move(cancel));
  // Brings the mirrors found on disk within the budget before any request arrives.
  c->evict();
  return c;
}

Cache::~Cache() { (void)Close(); }

// Close only acts on its first call and returns success on later calls. Refreshes are cancelled
// and waited for before the relay and the lock file are closed.
base::Status Cache::Close() {
  {
    std::lock_guard g(mu_);
    if (closed) return {};
    closed = true;
  }
  if (cancel_) (*cancel_)();
  refreshes_.Wait();
  std::vector<base::Error> errs;
  if (relay_) {
    if (auto st = relay_->close(); !st) errs.push_back(st.error());
  }
  if (lockFd_ >= 0 && ::close(lockFd_) != 0) errs.push_back(base::Error::New(std::strerror(errno)));
  lockFd_ = -1;
  if (auto err = base::Join(errs)) return base::Fail(err);
  return {};
}

base::Status Cache::load() {
  std::error_code ec;
  const std::string tmp = tmpDir();
  fs::remove_all(tmp, ec);
  if (ec) return base::Fail(base::Error::New(fmt::format("clearing {}: {}", tmp, ec.message())));
  // The temporary directory has to exist before removeRepointed, because makeHolding creates
  // holding directories inside it.
  if (::mkdir(tmp.c_str(), 0750) != 0)
    return base::Fail(base::Error::New(fmt::format("mkdir {}: {}", tmp, std::strerror(errno))));
  removeRepointed();

  for (const auto& [name, upDir] : opts_.Upstreams) {
    const fs::path root = fs::path(dir_) / upDir;
    // An upstream whose directory does not exist yet has no mirrors and is skipped.
    fs::recursive_directory_iterator it(root, ec), end;
    if (ec) {
      if (notExist(ec)) continue;
      return base::Fail(base::Error::New(fmt::format("walking {}: {}", root.string(), ec.message())));
    }
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code sec;
      if (!it->is_directory(sec) || it->is_symlink(sec)) continue;
      const fs::path& p = it->path();
      // A directory whose name ends in ".git" is a mirror, and the walk does not descend into it.
      // For example, its key could be "core-0011aabb/org/proj.git".
      if (p.filename().string().ends_with(".git")) {
        auto r = std::make_shared<repo>();
        r->dir = p.string();
        r->key = p.lexically_relative(dir_).string();
        r->size = dirSize(r->dir);
        r->lastChecked = stampTime(r->dir, "proxy-checked");
        r->lastUsed = stampTime(r->dir, "proxy-used");
        // Starting from the stamp on disk spares release a rewrite within its first minute.
        r->usedWritten = r->lastUsed.load();
        repos[r->key] = std::move(r);
        it.disable_recursion_pending();
      }
    }
    if (ec && !notExist(ec))
      return base::Fail(base::Error::New(fmt::format("walking {}: {}", root.string(), ec.message())));
  }
  return {};
}

// An entry of the form "<name>-<8 hex>" whose name is a configured upstream but which is not that
// upstream's directory is moved away and deleted. For example, with "core" configured as
// "core-0011aabb", "core-ffee2233" is removed. An entry like "old-0011aabb" with no upstream "old"
// is only logged.
void Cache::removeRepointed() {
  static const re2::RE2 upstreamDirPattern("^(.+)-[0-9a-f]{8}$");
  std::error_code ec;
  fs::directory_iterator it(dir_, ec), end;
  if (ec) {
    logger_.Warn("git cache: cannot list the cache directory", {{"error", base::Error::New(ec.message())}});
    return;
  }
  std::map<std::string, bool> configured;  // directory names in use
  for (const auto& [name, upDir] : opts_.Upstreams) configured[upDir] = true;
  std::vector<std::string> leftovers;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    if (!it->is_directory(sec) || it->is_symlink(sec)) continue;
    const std::string entry = it->path().filename().string();
    std::string name;
    if (!re2::RE2::FullMatch(entry, upstreamDirPattern, &name) || configured.contains(entry)) continue;
    if (!opts_.Upstreams.contains(name)) {
      leftovers.push_back(entry);
      continue;
    }
    auto holding = makeHolding(tmpDir(), "repointed-");
    // The rename makes the directory vanish from the cache in one step, and deletion happens
    // afterwards. Any holding directory left behind is cleared by the next load.
    if (holding && ::rename(it->path().c_str(), (*holding + "/" + entry).c_str()) != 0) {
      holding = base::Fail(base::Error::New(std::strerror(errno)));
    }
    if (!holding) {
      logger_.Warn("git cache: failed to remove the cache of a repointed upstream",
                   {{"directory", entry}, {"error", holding.error()}});
      continue;
    }
    logger_.Info("git cache: removed the cache of a repointed upstream", {{"directory", entry}});
    fs::remove_all(*holding, sec);
    if (sec) {
      logger_.Warn("git cache: failed to delete a removed cache",
                   {{"path", *holding}, {"error", base::Error::New(sec.message())}});
    }
  }
  if (!leftovers.empty()) {
    std::sort(leftovers.begin(), leftovers.end());
    std::string list;
    for (const auto& l : leftovers) list += (list.empty() ? "" : ",") + l;
    logger_.Info(
        "git cache: leaving directories that look like caches of upstreams no longer configured; delete them if "
        "they are",
        {{"directories", list}});
  }
}

// An unknown key gets a new entry with size 0. A nonzero users count keeps the entry out of
// eviction candidates.
std::shared_ptr<repo> Cache::acquire(const std::string& key) {
  std::lock_guard g(mu_);
  auto& slot = repos[key];
  if (!slot) {
    slot = std::make_shared<repo>();
    slot->key = key;
    slot->dir = dir_ + "/" + key;
  }
  ++slot->users;
  return slot;
}

// lastUsed is updated in memory on every release, but the proxy-used stamp is written only for a
// mirror that exists.
void Cache::release(const std::shared_ptr<repo>& r) {
  const base::Time t = now();
  const int64_t ns = nanos(t);
  r->lastUsed = ns;
  const bool exists = r->exists();
  // Writes the stamp at most once every 60 seconds. Releases 10 s and 50 s after the last write
  // skip it; one at 70 s writes it.
  if (exists && ns - r->usedWritten.load() >= 60'000'000'000LL) {
    r->usedWritten = ns;
    touch(r->dir, "proxy-used", t);
  }
  bool last = false, pressure = false;
  {
    std::lock_guard g(mu_);
    --r->users;
    auto it = repos.find(r->key);
    // Only the object still held in repos counts; an entry recreated under the same key is left
    // alone.
    last = r->users == 0 && it != repos.end() && it->second == r;
    // An entry whose mirror never appeared on disk is dropped when its last user leaves.
    if (last && !exists) repos.erase(it);
    pressure = tooLarge.contains(r->key) || overBudget;
  }
  if (last && exists && pressure) evict();
}

void Cache::evict() {
  std::vector<std::string> paths;
  {
    std::lock_guard g(mu_);
    paths = evictLocked(0).first;
  }
  removeEvicted(paths);
}

// total counts the reservations plus every mirror. Idle mirrors are tried oldest lastUsed first,
// and each is evicted while it is marked too large or while remaining + need exceeds maxSize.
// Example: maxSize 100, a busy mirror of 40, idle mirrors of 30 (older) and 50, extra 20. Then
// total is 120, both idle mirrors go, and 40 is returned.
std::pair<std::vector<std::string>, int64_t> Cache::evictLocked(int64_t extra) {
  const int64_t maxSize = opts_.MaxSize;
  int64_t total = reserved, idle = 0;
  std::vector<std::shared_ptr<repo>> candidates;
  for (const auto& [key, r] : repos) {
    total += r->size.load();
    if (r->users == 0) {
      candidates.push_back(r);
      idle += r->size.load();
    }
  }
  // When even every idle mirror cannot make room for the extra bytes, evict
  // only down to the budget itself.
  int64_t need = extra;
  // Example: maxSize 100, busy 90, idle 5, extra 20. Since 110 > 100, need becomes 0, and 95 stays
  // as it is.
  if (maxSize < total + extra - idle) need = 0;
  std::sort(candidates.begin(), candidates.end(),
            [](const auto& a, const auto& b) { return a->lastUsed.load() < b->lastUsed.load(); });

  std::vector<std::string> out;
  int64_t remaining = total;
  for (const auto& r : candidates) {
    const bool marked = tooLarge.contains(r->key) && r->exists();
    // With no budget, only mirrors marked too large are evicted.
    if (!marked && !(maxSize > 0 && remaining + need > maxSize)) continue;
    auto holding = makeHolding(tmpDir(), "evicted-");
    base::Error err;
    if (!holding) {
      err = holding.error();
    } else if (::rename(r->dir.c_str(), (*holding + "/repo").c_str()) != 0 && errno != ENOENT) {
      err = base::Error::New(std::strerror(errno));
      ::rmdir(holding->c_str());
    }
    if (err) {
      logger_.Warn("git cache: failed to evict repository", {{"repository", r->key}, {"error", err}});
      continue;
    }
    repos.erase(r->key);
    out.push_back(*holding);
    std::string_view reason = "lru";
    if (marked) {
      reason = "too_large";
      tooLarge.erase(r->key);
    }
    metrics::RecordArtifactEvicted(reason, "git");
    const int64_t size = r->size.load();
    logger_.Info("git cache: evicted repository", {{"repository", r->key}, {"size", size}, {"reason", reason}});
    remaining -= size;
  }
  // release reads this flag to start another pass once a busy mirror becomes idle.
  overBudget = maxSize > 0 && remaining > maxSize;
  return {std::move(out), remaining};
}

void Cache::removeEvicted(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    std::error_code ec;
    fs::remove_all(p, ec);
    if (ec)
      logger_.Warn("git cache: failed to delete evicted repository",
                   {{"path", p}, {"error", base::Error::New(ec.message())}});
  }
}

// Waiters hold the old event and see it set, while later waiters wait on the new one.
void Cache::fireFreedLocked() {
  freed->Set();
  freed = std::make_shared<base::Event>();
}

}  // namespace tarnwick::gitcache
