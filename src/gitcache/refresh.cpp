/*
 * Keeps each cached bare mirror in step with its upstream. A refresh lists the upstream refs under
 * refCheckTimeout. A missing mirror is then cloned into a temporary directory that is renamed into
 * place; an existing one is fetched only when its heads or tags differ. Each fetch goes through a
 * relay route, so counted bytes can stop it at the repository limit or the cache budget.
 * startRefresh runs one detached task per repository behind a shared refreshCall, and ensureFresh
 * waits on that call's checked and done signals for as long as the copy's age requires.
 */
#include "gitcache/refresh.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <optional>

#include "base/task.h"
#include "base/text.h"
#include "core/metrics/metrics.h"
#include "gitcache/relay.h"
#include "gitcache/wants.h"

namespace tarnwick::gitcache {

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kMirrorOptions = {"--prune", "--atomic"};
const std::vector<std::string> kMirrorRefspecs = {"+refs/heads/*:refs/heads/*", "+refs/tags/*:refs/tags/*"};

base::Status setHead(Cache& c, const base::Context& ctx, const std::string& dir, const upstreamRefs& up,
                     const std::string& current) {
  // HEAD is changed only when upstream names a default branch that differs from the current one
  // and is among the refs upstream lists.
  if (up.head.empty() || up.head == current || !up.refs.contains(up.head)) return {};
  auto out = c.run(ctx, dir, {"symbolic-ref", "HEAD", up.head});
  if (!out) return base::Fail(out.error());
  return {};
}

// Builds the clone in a new directory under tmpDir and renames it into r->dir, so a failed or
// oversized clone never shows at the repository's path; the reservation is released on every
// return.
base::Status cloneRepo(Cache& c, const base::Context& ctx, const std::shared_ptr<repo>& r, const std::string& url,
                       const upstreamRefs& up) {
  reservation budget(c);
  struct releaseOnExit {
    reservation& b;
    ~releaseOnExit() { b.release(); }
  } rel{budget};
  std::string tmp = c.tmpDir() + "/clone-XXXXXX";
  if (::mkdtemp(tmp.data()) == nullptr) return base::Failf("mkdir {}: {}", tmp, std::strerror(errno));
  struct removeOnExit {
    std::string p;
    ~removeOnExit() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{tmp};
  if (auto out = c.run(ctx, tmp, {"init", "--quiet", "--bare"}); !out) return base::Fail(out.error());
  const int64_t maxRepo = c.options().MaxRepoSize;
  if (auto st = fetch(c, ctx, tmp, url, maxRepo, &budget, kMirrorOptions, kMirrorRefspecs); !st) return st;
  if (auto st = setHead(c, ctx, tmp, up, ""); !st) return st;
  const int64_t size = dirSize(tmp);
  // The finished directory is measured again, because the relay limit counts bytes received, not
  // what the repository occupies on disk.
  if (maxRepo > 0 && size > maxRepo) return base::Fail(errRepoTooLarge);
  std::error_code ec;
  fs::create_directories(fs::path(r->dir).parent_path(), ec);
  if (::rename(tmp.c_str(), r->dir.c_str()) != 0)
    return base::Fail(base::Errorf("moving clone into place: {}", base::Error::New(std::strerror(errno))));
  budget.settle(*r, size);
  c.logger().Info("git cache: cloned repository", {{"repository", r->key}, {"size", size}});
  return {};
}

// The write lock is held across the comparison, the fetch and the HEAD update; markChecked tells
// waiting requests whether a fetch follows.
base::Status updateRepo(Cache& c, const base::Context& ctx, const std::shared_ptr<repo>& r, const std::string& url,
                        const upstreamRefs& up, refreshCall& call) {
  auto unlock = r->lockWrites(ctx);
  if (!unlock) return base::Fail(unlock.error());
  struct unlockOnExit {
    std::function<void()> f;
    ~unlockOnExit() { f(); }
  } u{*unlock};
  auto local = localRefs(c, ctx, r->dir);
  if (!local) return base::Fail(local.error());
  const bool changed = refsDiffer(local->refs, up.refs);
  call.markChecked(changed);
  if (changed) {
    const int64_t maxRepo = c.options().MaxRepoSize;
    int64_t limit = 0;
    if (maxRepo > 0) {
      // The fetch gets only the room left under MaxRepoSize: a 100 MB limit and a 70 MB mirror
      // leave 30 MB, and a mirror already at the limit fails without fetching.
      limit = maxRepo - r->size.load();
      if (limit <= 0) return base::Fail(errRepoTooLarge);
    }
    reservation budget(c);
    auto st = fetch(c, ctx, r->dir, url, limit, &budget, kMirrorOptions, kMirrorRefspecs);
    // Settled before the status is checked, so whatever a failed fetch left on disk is still
    // counted.
    budget.settle(*r, dirSize(r->dir));
    if (!st) return st;
  }
  if (auto st = pruneWanted(c, ctx, r->dir, local->wanted, changed); !st) {
    c.logger().Warn("git cache: pruning wanted refs failed", {{"repository", r->key}, {"error", st.error()}});
  }
  auto cur = c.run(ctx, r->dir, {"symbolic-ref", "--quiet", "HEAD"});
  const std::string current = cur ? std::string(base::TrimSpace(*cur)) : std::string();
  return setHead(c, ctx, r->dir, up, current);
}

base::Time fromNanos(int64_t ns) { return base::Time(base::Duration(ns)); }

}  // namespace

// Only the first call counts, so the task's closing markChecked(false) never overwrites
// updateRepo's result; it just releases waiters when no comparison ran, as for a clone or an early
// failure.
void refreshCall::markChecked(bool f) {
  std::lock_guard g(mu);
  if (checked) return;
  fetching = f;
  checked = true;
  cv.notify_all();
}

void refreshCall::finish(base::Error e) {
  std::lock_guard g(mu);
  err = std::move(e);
  done = true;
  cv.notify_all();
}

bool servesStale(const base::Error& err) {
  return !base::Is(err, errNotFoundUpstream) && !base::Is(err, errUpstreamRefused);
}

std::string_view errorType(const base::Error& err) {
  if (base::Is(err, errNotFoundUpstream)) return "not_found";
  if (base::Is(err, errUpstreamRefused)) return "refused";
  if (base::Is(err, errRepoTooLarge)) return "too_large";
  if (base::Is(err, errCacheFull)) return "cache_full";
  return "fetch_failed";
}

// A too-large mark refuses the repository for an hour without asking upstream; an expired entry is
// erased here, so the next refresh tries again.
bool isTooLarge(Cache& c, const std::string& key) {
  std::lock_guard g(c.mu());
  auto it = c.tooLarge.find(key);
  if (it == c.tooLarge.end()) return false;
  if (c.now() - it->second >= base::Hour) {
    c.tooLarge.erase(it);
    return false;
  }
  return true;
}

void markTooLarge(Cache& c, const std::string& key) {
  std::lock_guard g(c.mu());
  c.tooLarge[key] = c.now();
}

// Each line is "<id> <name>": "abc refs/heads/main" gives refs["refs/heads/main"] = "abc", wanted
// refs go to the list instead, and lines without a space are skipped.
localRefList parseLocalRefs(std::string_view out) {
  localRefList l;
  std::string_view rest = out;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    std::string name(line.substr(sp + 1));
    if (name.starts_with("refs/proxy/wanted/")) l.wanted.push_back(std::move(name));
    // for-each-ref lists in name order, so the end is the place to insert.
    else l.refs.insert_or_assign(l.refs.end(), std::move(name), std::string(line.substr(0, sp)));
  }
  return l;
}

base::Result<localRefList> localRefs(Cache& c, const base::Context& ctx, const std::string& dir) {
  auto out = c.run(ctx, dir,
                   {"for-each-ref", "--format=%(objectname) %(refname)", "refs/heads/", "refs/tags/", "refs/proxy/wanted/"});
  if (!out) return base::Fail(out.error());
  return parseLocalRefs(*out);
}

// The fetches semaphore caps concurrent fetches. Git is given the relay route's URL instead of
// url, so every answer byte is counted against limit and budget. onExit removes the route and
// frees the slot on each return.
base::Status fetch(Cache& c, const base::Context& ctx, const std::string& dir, const std::string& url, int64_t limit,
                   reservation* budget, const std::vector<std::string>& options,
                   const std::vector<std::string>& refspecs) {
  if (auto st = c.fetches.acquire(ctx); !st) return st;
  auto reg = c.gitRelay().registerRoute(url, limit, budget);
  struct onExit {
    Cache& c;
    std::function<void()> remove;
    ~onExit() {
      remove();
      c.fetches.release();
    }
  } ex{c, reg.remove};
  std::vector<std::string> args{"fetch", "--quiet", "--no-write-fetch-head"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(reg.url);
  args.insert(args.end(), refspecs.begin(), refspecs.end());
  auto out = c.run(ctx, dir, std::move(args));
  if (!out) {
    std::error_code ec;
    for (fs::directory_iterator it(fs::path(dir) / "objects" / "pack", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().starts_with("tmp_")) fs::remove(it->path(), ec);
    }
  }
  // A stop by the relay wins over git's own error, so the caller sees errRepoTooLarge or
  // errCacheFull.
  if (reg.route->exceeded) return base::Fail(errRepoTooLarge);
  if (reg.route->full) return base::Fail(errCacheFull);
  if (!out && !reg.route->answered) return base::Fail(base::Errorf("{}: {}", errNoFetchAnswer, out.error()));
  if (!out) return base::Fail(out.error());
  return {};
}

// Only the ref listing runs under refCheckTimeout, while clone or update use ctx. A too-large
// failure is remembered, and only success stamps lastChecked and the proxy-checked file.
base::Status refresh(Cache& c, const base::Context& ctx, const std::shared_ptr<repo>& r, const std::string& url,
                     refreshCall& call) {
  if (isTooLarge(c, r->key)) return base::Fail(errRepoTooLarge);
  base::Result<upstreamRefs> up = [&] {
    auto [checkCtx, cancel] = base::WithTimeout(ctx, c.refCheckTimeout);
    auto res = listUpstreamRefs(c.client(), checkCtx, url);
    cancel();
    return res;
  }();
  if (!up) return base::Fail(up.error());
  base::Status st = r->exists() ? updateRepo(c, ctx, r, url, *up, call) : cloneRepo(c, ctx, r, url, *up);
  if (!st) {
    if (base::Is(st.error(), errRepoTooLarge)) markTooLarge(c, r->key);
    return st;
  }
  const base::Time now = c.now();
  r->lastChecked = now.UnixNano();
  touch(r->dir, "proxy-checked", now);
  return {};
}

// Under the cache mutex, a running call is returned as is, so concurrent requests share one
// refresh. Otherwise the repository gains a user and refreshes gains a task, and the task undoes
// both when it ends. A closed cache, or no free thread, returns a call that is already done with
// its error.
std::shared_ptr<refreshCall> startRefresh(Cache& c, const std::shared_ptr<repo>& r, const std::string& url) {
  std::lock_guard g(c.mu());
  if (r->refreshing) return r->refreshing;
  auto call = std::make_shared<refreshCall>();
  if (c.closed) {
    call->err = errCacheClosed;
    call->done = true;
    return call;
  }
  r->refreshing = call;
  ++r->users;
  c.refreshes().Add();
  Cache* cp = &c;
  auto task = [cp, r, url, call] {
    Cache& c = *cp;
    // The task uses the cache's context with an hour's limit, not a requester's, so a client
    // leaving does not stop it.
    auto [ctx, cancel] = base::WithTimeout(c.ctx(), base::Hour);
    const base::MonoTime start = base::MonoNow();
    base::Error err;
    if (auto st = refresh(c, ctx, r, url, *call); !st) err = st.error();
    call->markChecked(false);
    cancel();
    metrics::RecordUpstreamFetch("git", base::MonoNow() - start);
    if (err && !c.ctx().IsDone()) {
      metrics::RecordUpstreamError("git", errorType(err), "", "", url, "", err);
      c.logger().Warn("git cache: refresh failed", {{"repository", r->key}, {"error", err}});
    }
    {
      std::lock_guard g(c.mu());
      // refreshing is cleared before finish, so a request arriving from here on starts a new
      // refresh rather than joining this one.
      r->refreshing.reset();
    }
    c.release(r);
    call->finish(err);
    if (!err) c.evict();
    c.refreshes().Done();
  };
  if (!base::TryRunDetached(task)) {
    r->refreshing.reset();
    --r->users;
    c.refreshes().Done();
    call->err = base::ErrNoThread;
    call->done = true;
  }
  return call;
}

// A request with no copy, or whose last check is older than StaleMaxAge, waits for the whole
// refresh. Otherwise it waits at most RefreshWait, or until refreshWaitOver is cancelled, unless
// the check reports a fetch.
base::Status ensureFresh(Cache& c, const base::Context& ctx, const std::shared_ptr<repo>& r, const std::string& url) {
  auto call = startRefresh(c, r, url);
  const int64_t checkedNs = r->lastChecked.load();
  const base::Duration age = c.now() - base::Time(base::Duration(checkedNs));
  const bool mustWait = !r->exists() || age > c.options().StaleMaxAge;

  // Notifying under call->mu keeps a wake-up from slipping between a waiter's predicate check and
  // its sleep.
  auto wake = [call] {
    std::lock_guard g(call->mu);
    call->cv.notify_all();
  };
  auto onCancel = ctx.OnCancel(wake);
  std::unique_lock lk(call->mu);
  if (mustWait) {
    call->cv.wait(lk, [&] { return call->done || ctx.IsDone(); });
    if (!call->done) return base::Fail(ctx.Err());
    if (call->err) return base::Fail(call->err);
    return {};
  }

  // The wait for a fresh-enough copy is bounded by RefreshWait, unless the
  // check has already found changes: then the request waits for the fetch.
  auto timerFired = std::make_shared<std::atomic<bool>>(false);
  auto fire = [call, timerFired] {
    std::lock_guard g(call->mu);
    *timerFired = true;
    call->cv.notify_all();
  };
  std::optional<base::Timer> timer;
  std::optional<base::CancelRegistration> overReg;
  lk.unlock();
  if (c.options().refreshWaitOver) overReg.emplace(c.options().refreshWaitOver->OnCancel(fire));
  else timer.emplace(base::AfterFunc(c.options().RefreshWait, fire));
  lk.lock();
  // armed means the timer still counts; sawChecked means the checked signal was handled, so the
  // wait predicate stops returning true on it.
  bool armed = true, sawChecked = false;
  for (;;) {
    call->cv.wait(lk, [&] {
      return call->done || ctx.IsDone() || (call->checked && !sawChecked) || (armed && timerFired->load());
    });
    if (call->done) break;
    if (ctx.IsDone()) {
      lk.unlock();
      if (timer) timer->Stop();
      return base::Fail(ctx.Err());
    }
    if (call->checked && !sawChecked) {
      sawChecked = true;
      // A fetch under way disarms the timer, and the request waits for the fetch to finish.
      if (call->fetching) armed = false;
      continue;
    }
    if (armed && timerFired->load()) {
      armed = false;
      if (call->checked && call->fetching) continue;
      lk.unlock();
      // The timer fired with no fetch under way, so the cached copy is served while the refresh
      // continues.
      c.logger().Info("git cache: upstream check still running, serving cached copy",
                      {{"repository", r->key}, {"checked", fromNanos(checkedNs)}});
      return {};
    }
  }
  base::Error err = call->err;
  lk.unlock();
  if (timer) timer->Stop();
  if (!err) return {};
  if (servesStale(err)) {
    c.logger().Warn("git cache: refresh failed, serving cached copy",
                    {{"repository", r->key}, {"checked", fromNanos(checkedNs)}, {"error", err}});
    return {};
  }
  return base::Fail(err);
}

}  // namespace tarnwick::gitcache
