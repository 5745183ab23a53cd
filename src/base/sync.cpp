#include "base/sync.h"

#include <map>
#include <thread>

namespace tarnwick::base {

// ---- Event ----

void Event::Set() {
  std::lock_guard lk(mu_);
  if (set_) return;
  set_ = true;
  cv_.notify_all();
}

bool Event::IsSet() const {
  std::lock_guard lk(mu_);
  return set_;
}

void Event::Wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return set_; });
}

bool Event::WaitFor(Duration d) const { return WaitUntil(MonoNow() + d); }

bool Event::WaitUntil(MonoTime t) const {
  std::unique_lock lk(mu_);
  return cv_.wait_until(lk, t, [&] { return set_; });
}

bool Event::Wait(const Context& ctx) const {
  auto reg = ctx.OnCancel([this] {
    std::lock_guard g(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return set_ || ctx.IsDone(); });
  return set_;
}

// ---- WaitGroup ----

void WaitGroup::Add(int n) {
  std::lock_guard lk(mu_);
  count_ += n;
  if (count_ < 0) std::abort();  // more Done() than Add(): a programming error, as in Go
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return count_ == 0; });
}

bool WaitGroup::WaitFor(Duration d) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return count_ == 0; });
}

// ---- timers ----

namespace {

// One thread runs every timer of the process in deadline order. It starts on
// first use and lives as long as the process.
class TimerService {
 public:
  static TimerService& Get() {
    static TimerService* s = new TimerService();  // never destroyed: timers may fire during exit
    return *s;
  }

  uint64_t Schedule(MonoTime when, std::function<void()> fn) {
    std::lock_guard lk(mu_);
    uint64_t id = ++next_id_;
    auto it = queue_.emplace(std::make_pair(when, id), std::move(fn));
    by_id_.emplace(id, it.first->first);
    if (queue_.begin() == it.first) cv_.notify_one();
    return id;
  }

  bool Cancel(uint64_t id) {
    std::unique_lock lk(mu_);
    auto it = by_id_.find(id);
    if (it != by_id_.end()) {
      queue_.erase(it->second);
      by_id_.erase(it);
      return true;
    }
    // Not queued: it has fired or is firing. Wait for a running callback to
    // finish unless we are inside it.
    if (running_ == id && std::this_thread::get_id() != loop_thread_) {
      done_cv_.wait(lk, [&] { return running_ != id; });
    }
    return false;
  }

 private:
  TimerService() { std::thread([this] { loop(); }).detach(); }

  void loop() {
    std::unique_lock lk(mu_);
    loop_thread_ = std::this_thread::get_id();
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = queue_.begin();
      // Copied: a Stop on another thread may erase the entry while we wait.
      MonoTime when = first->first.first;
      if (MonoNow() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      uint64_t id = first->first.second;
      std::function<void()> fn = std::move(first->second);
      by_id_.erase(id);
      queue_.erase(first);
      running_ = id;
      lk.unlock();
      try {
        fn();
      } catch (...) {
        // A timer callback has nobody to report to; it must not take the
        // timer thread down with it.
      }
      fn = nullptr;
      lk.lock();
      running_ = 0;
      done_cv_.notify_all();
    }
  }

  using Key = std::pair<MonoTime, uint64_t>;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::map<Key, std::function<void()>> queue_;
  std::map<uint64_t, Key> by_id_;
  uint64_t next_id_ = 0;
  uint64_t running_ = 0;
  std::thread::id loop_thread_;
};

}  // namespace

Timer& Timer::operator=(Timer&& o) noexcept {
  if (this != &o) {
    Stop();
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

bool Timer::Stop() {
  if (id_ == 0) return false;
  uint64_t id = id_;
  id_ = 0;
  return TimerService::Get().Cancel(id);
}

Timer AfterFunc(Duration d, std::function<void()> fn) { return AtFunc(MonoNow() + d, std::move(fn)); }

Timer AtFunc(MonoTime when, std::function<void()> fn) {
  return Timer(TimerService::Get().Schedule(when, std::move(fn)));
}

}  // namespace tarnwick::base
