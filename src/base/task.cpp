/*
 * Runs work in the background on a cache of detached pthreads and layers two kinds of task groups
 * on top. RunDetached hands a function to ThreadCache, which either queues it for a parked thread
 * or starts a new one. Each thread runs its first task, then loops taking queued work. It exits
 * after kIdleLinger without work, or when kMaxIdle threads are already parked. TaskGroup adds a
 * cancellable context and a WaitGroup. BoundedGroup blocks Go until one of its limited slots is
 * free, and runs fn on the caller's thread when no thread can start.
 */
#include "base/task.h"

#include "base/bounded_group.h"

#include <pthread.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>

#include "base/log.h"

namespace tarnwick::base {

namespace {

// Stacks stay small in resident memory (only touched pages count), but a
// modest reservation keeps thousands of parked connection threads cheap in
// address space too.
constexpr size_t kStackSize = 1 << 20;
// A parked thread that receives no work within this time exits and leaves the cache.
constexpr auto kIdleLinger = std::chrono::seconds(30);
// A thread that finds the queue empty while this many threads are already parked exits instead of
// parking.
constexpr size_t kMaxIdle = 256;

// fn is taken by reference so that it can be reset on the running thread. Its captures are then
// destroyed here and not later by whoever owns the function object.
void runTask(std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    DefaultLogger().Error("background task failed", {{"error", std::string(e.what())}});
  } catch (...) {
    DefaultLogger().Error("background task failed", {{"error", std::string("unknown exception")}});
  }
  fn = nullptr;  // release captures on this thread, before parking
}

class ThreadCache {
 public:
  static ThreadCache& Get() {
    static ThreadCache* c = new ThreadCache();  // outlives static destruction
    return *c;
  }

  // 0, or the error number of a thread that could not be started (fn is
  // then left in place, not run).
  int Run(std::function<void()>& fn) {
    std::unique_lock lk(mu_);
    // A task is queued only when parked threads outnumber queued items, so each queued item has a
    // waiter to take it. With 2 idle and 1 queued the task is pushed; with 1 idle and 1 queued a
    // new thread is started.
    if (idle_ > work_.size()) {
      work_.push_back(std::move(fn));
      cv_.notify_one();
      return 0;
    }
    // Counted before unlocking so that Size includes a thread still being created; the count is
    // undone if creation fails.
    ++threads_;
    lk.unlock();
    // The new thread receives only a void*, so the task goes on the heap; entry takes ownership
    // and frees it.
    auto* first = new std::function<void()>(std::move(fn));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackSize);
    // Nobody joins these threads; a thread's exit shows only as the decrement of threads_ in loop.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    int rc = pthread_create(&t, &attr, &ThreadCache::entry, first);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      lk.lock();
      --threads_;
      lk.unlock();
      // The task is moved back into the caller's fn so that it can decide what to do with work
      // that never ran.
      fn = std::move(*first);
      delete first;
      return rc;
    }
    return 0;
  }

  size_t Size() {
    std::lock_guard lk(mu_);
    return threads_;
  }

 private:
  static void* entry(void* arg) {
    auto* first = static_cast<std::function<void()>*>(arg);
    runOne(*first);
    delete first;
    Get().loop();
    return nullptr;
  }

  static void runOne(std::function<void()>& fn) { runTask(fn); }

  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (work_.empty()) {
        if (idle_ >= kMaxIdle) break;
        ++idle_;
        // The predicate form returns false only when the timeout passed with the queue still
        // empty; a spurious wakeup just waits again.
        bool got = cv_.wait_for(lk, kIdleLinger, [&] { return !work_.empty(); });
        --idle_;
        if (!got) break;
      }
      std::function<void()> fn = std::move(work_.front());
      work_.pop_front();
      // The lock is dropped while the task runs so that Run and other threads can use the queue
      // meanwhile.
      lk.unlock();
      runOne(fn);
      lk.lock();
    }
    --threads_;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_;
  size_t idle_ = 0;
  size_t threads_ = 0;
};

}  // namespace

Status RunDetached(std::function<void()> fn) {
  // Run takes fn by reference; on failure fn still holds the task, and it is destroyed when this
  // function returns.
  if (int rc = ThreadCache::Get().Run(fn); rc != 0) return Failf("{}: {}", ErrNoThread, std::strerror(rc));
  return Ok();
}

size_t ThreadCacheSize() { return ThreadCache::Get().Size(); }

TaskGroup::TaskGroup(const Context& parent) {
  auto [c, cancel] = WithCancel(parent);
  ctx_ = c;
  cancel_ = cancel;
}

TaskGroup::~TaskGroup() {
  Cancel();
  Wait();
}

Status TaskGroup::Go(std::function<void(const Context&)> fn) {
  // Counted before the task can start, so a Wait that begins now cannot return before this task is
  // done.
  wg_->Add(1);
  // The lambda holds its own shared copy of the WaitGroup, so Done can finish even if the group is
  // destroyed as soon as Wait returns.
  Status started = RunDetached([wg = wg_, ctx = ctx_, fn = std::move(fn)]() mutable {
    // A task that throws is reported before the group hears it is done, so
    // that whoever waits for the group also sees the report.
    std::function<void()> call = [&fn, &ctx] { fn(ctx); };
    runTask(call);
    fn = nullptr;
    wg->Done();
  });
  // The Add above is undone, matching the header's promise that a task that never started is not
  // waited for.
  if (!started) wg_->Done();
  return started;
}

void TaskGroup::Cancel() { cancel_(); }

void TaskGroup::Wait() const { wg_->Wait(); }

bool TaskGroup::WaitFor(Duration d) const { return wg_->WaitFor(d); }

struct BoundedGroup::slots {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};

BoundedGroup::BoundedGroup(const Context& parent, int limit)
    : limit_(limit < 1 ? 1 : limit), slots_(std::make_shared<slots>()) {
  auto [c, cancel] = WithCancel(parent);
  ctx_ = c;
  cancel_ = cancel;
}

BoundedGroup::~BoundedGroup() { Wait(); }

void BoundedGroup::Go(std::function<void(const Context&)> fn) {
  {
    std::unique_lock lock(slots_->mu);
    // Go blocks the caller until fewer than limit_ tasks are running.
    slots_->cv.wait(lock, [&] { return slots_->running < limit_; });
    ++slots_->running;
  }
  auto release = [s = slots_] {
    std::lock_guard lock(s->mu);
    --s->running;
    s->cv.notify_all();
  };
  // fn is held by shared_ptr so that the fallback below can still call it after RunDetached has
  // consumed its own argument.
  auto shared = std::make_shared<std::function<void(const Context&)>>(std::move(fn));
  Status started = RunDetached([shared, ctx = ctx_, release]() mutable {
    std::function<void()> call = [&shared, &ctx] { (*shared)(ctx); };
    runTask(call);
    shared.reset();
    release();
  });
  // With no thread available, fn runs on the caller's thread, and Go returns only when it
  // finishes.
  if (!started) {
    std::function<void()> call = [&shared, this] { (*shared)(ctx_); };
    runTask(call);
    release();
  }
}

void BoundedGroup::Wait() {
  {
    std::unique_lock lock(slots_->mu);
    slots_->cv.wait(lock, [&] { return slots_->running == 0; });
  }
  // The context is cancelled only after every running task has finished. Tasks started after Wait
  // get a context that is already done.
  cancel_();
}

}  // namespace tarnwick::base
