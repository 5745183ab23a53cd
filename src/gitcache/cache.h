#pragma once
// The Git cache: bare mirrors of upstream repositories under one directory
// that this process owns, kept within a size budget by evicting the least
// recently used, and changed only by running the git executable. The
// operations below the public face are those the other files of the cache
// (runner, relay, refresh, serving) share; they are not for other modules.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/io.h"
#include "base/log.h"
#include "base/process.h"
#include "base/result.h"
#include "base/sync.h"
#include "net/client.h"

namespace tarnwick::net {
struct Request;
}

namespace tarnwick::gitcache {

class Lease;
struct OpenOptions;
class Request;

inline const base::Error errLockedByAnotherProcess = base::Error::New("locked by another process");
inline const base::Error errRepoTooLarge =
    base::Error::New("repository is larger than git.max_repo_size or git.max_size");
inline const base::Error errCacheFull = base::Error::New("git cache is full");
inline const base::Error errCacheClosed = base::Error::New("git cache is closed");

struct Options {
  std::string CacheDir;           // made absolute against the working directory
  int64_t MaxSize = 0;            // whole cache; 0 or less: no budget
  int64_t MaxRepoSize = 0;        // one mirror; 0 or less: no limit
  base::Duration RefreshWait{};   // how long a request waits for a running refresh
  base::Duration StaleMaxAge{};   // a copy checked longer ago than this is not served
  net::Client Client;             // outbound upstream client (required)
  base::Logger Logger;            // may be empty
  std::map<std::string, std::string> Upstreams;  // upstream name -> UpstreamDir

  base::Duration refCheckTimeout{};
  // When set, its end ends a request's wait for a refresh instead of the
  // RefreshWait timer.
  std::optional<base::Context> refreshWaitOver;
  int lowSpeedTime = 0;
  int64_t maxRequestBody = 0;
  int maxUploadPacks = 0;
  int maxRefListings = 0;
  // The wall clock; tests move it instead of waiting.
  std::function<base::Time()> now;
  // Starts the bound on a fetch's wait for budget room: a Context that ends
  // once d has passed. Tests hand out Contexts they cancel themselves.
  std::function<std::pair<base::Context, base::CancelFunc>(base::Duration d)> after;
};

// A counting semaphore whose waits also end with a Context.
class semaphore {
 public:
  explicit semaphore(int n) : free_(n) {}
  base::Status acquire(const base::Context& ctx);
  bool tryAcquire();
  void release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

struct refreshCall;

// One mirror known to the cache.
struct repo {
  std::string key;  // "<upstream dir>/<path>.git", relative to the cache directory
  std::string dir;  // absolute directory of the bare mirror
  int users = 0;                            // guarded by the cache lock
  std::shared_ptr<refreshCall> refreshing;  // guarded by the cache lock
  std::atomic<int64_t> size{0};
  std::atomic<int64_t> lastUsed{0};     // Unix nanoseconds
  std::atomic<int64_t> lastChecked{0};  // Unix nanoseconds
  std::atomic<int64_t> usedWritten{0};  // Unix nanoseconds

  bool exists() const;
  // The mirror's write lock: held by fetches that change it, never by
  // serving. Fails with the Context's error when that ends first.
  base::Result<std::function<void()>> lockWrites(const base::Context& ctx);

 private:
  std::mutex wmu_;
  std::condition_variable wcv_;
  bool writing_ = false;
};

class relay;
class Cache;

// Keeps the first max bytes written and drops the rest, while telling the
// writer everything went through, so a chatty child never blocks or fails
// on its error output.
class limitedBuffer : public base::Writer {
 public:
  explicit limitedBuffer(size_t max) : max_(max) {}
  base::IOResult Write(std::string_view data) override {
    if (buf.size() < max_) buf.append(data.substr(0, max_ - buf.size()));
    return {data.size(), {}};
  }
  std::string buf;

 private:
  size_t max_;
};

// Bytes a running fetch holds of the cache budget.
class reservation {
 public:
  explicit reservation(Cache& c) : c_(c) {}
  // Makes sure total bytes are covered, growing the reservation in steps.
  base::Status cover(const base::Context& ctx, int64_t total);
  // Replaces what is reserved with the mirror's measured size.
  void settle(repo& r, int64_t size);
  void release();
  int64_t reservedBytes() const { return reserved_.load(); }

 private:
  friend class Cache;
  void releaseLocked();
  Cache& c_;
  std::atomic<int64_t> reserved_{0};
  bool cut_ = false;  // guarded by the cache lock
};

// The directory name of an upstream: its name and the start of the hash of
// its URL, so a repointed upstream gets a fresh directory.
std::string UpstreamDir(std::string_view name, std::string_view url);

class Cache {
 public:
  static base::Result<std::shared_ptr<Cache>> New(Options opts);
  ~Cache();
  base::Status Close();

  // Serving clients (serve.cpp): a request's hold on the mirror of key,
  // refreshed first when asked or missing, and an upload-pack body read
  // whole before the mirror is opened.
  base::Result<Lease> Open(const base::Context& ctx, const std::string& key, const std::string& url,
                           const OpenOptions& opts);
  base::Result<Request> ReadRequest(net::Request& r);

  const Options& options() const { return opts_; }
  const base::Logger& logger() const { return logger_; }
  const std::string& dir() const { return dir_; }
  std::string tmpDir() const;
  base::Time now() const;

  std::shared_ptr<repo> acquire(const std::string& key);
  void release(const std::shared_ptr<repo>& r);
  void evict();
  // One eviction pass; mu() must be held. Returns the holding directories
  // to delete and the bytes still in use.
  std::pair<std::vector<std::string>, int64_t> evictLocked(int64_t extra);
  void removeEvicted(const std::vector<std::string>& paths);

  // Runner: the child description for `git args...`, and running one on a
  // directory to its end, giving its standard output.
  base::Command command(const base::Context& ctx, std::vector<std::string> extraEnv,
                        std::vector<std::string> args) const;
  base::Result<std::string> run(const base::Context& ctx, const std::string& dir,
                                std::vector<std::string> args) const;

  relay& gitRelay() { return *relay_; }

  std::mutex& mu() { return mu_; }
  // Guarded by mu().
  std::map<std::string, std::shared_ptr<repo>> repos;
  std::map<std::string, base::Time> tooLarge;
  std::map<std::string, base::Time> failedWants;  // "<key> <id>" -> remembered until
  bool overBudget = false;
  int64_t reserved = 0;
  int cutPending = 0;
  std::shared_ptr<base::Event> freed = std::make_shared<base::Event>();
  bool closed = false;

  semaphore fetches{16};
  std::unique_ptr<semaphore> uploadPacks;
  std::unique_ptr<semaphore> refListings;
  base::Duration refCheckTimeout = std::chrono::seconds(120);
  int lowSpeedTime = 600;
  int64_t maxRequestBody = 104857600;
  const std::string& gitPath() const { return gitPath_; }
  base::Context ctx() const { return ctx_; }
  base::WaitGroup& refreshes() { return refreshes_; }
  const net::Client& client() const { return client_; }

  // Passes of budget reservations under the lock, for tests and metrics.
  std::atomic<int64_t> budgetPasses{0};

  // Fires the current freed signal and replaces it; mu() must be held.
  void fireFreedLocked();

 private:
  Cache() = default;
  base::Status load();
  void removeRepointed();

  Options opts_;
  net::Client client_;
  base::Logger logger_;
  std::string gitPath_;
  std::string dir_;
  int lockFd_ = -1;
  std::unique_ptr<relay> relay_;
  base::Context ctx_;
  std::optional<base::CancelFunc> cancel_;
  base::WaitGroup refreshes_;
  std::mutex mu_;
};

// Helpers on mirror directories.
int64_t dirSize(const std::string& dir);
int64_t stampTime(const std::string& dir, std::string_view name);
void touch(const std::string& dir, std::string_view name, base::Time t);
// Opens path and takes an exclusive lock on it without waiting; the lock
// lasts until the descriptor is closed.
base::Result<int> lockFile(const std::string& path);

}  // namespace tarnwick::gitcache
