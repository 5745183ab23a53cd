#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/sync.h"
#include "base/task.h"

namespace tarnwick::base {

namespace detail {

struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable callback_done;
  Error err;
  std::atomic<bool> done{false};
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 0;
  uint64_t running = 0;  // id of the callback being run by the cancelling thread
  std::thread::id canceller;
  std::optional<MonoTime> deadline;
  CancelRegistration parent_link;  // our registration in the parent
  Timer timer;
  bool holds_link_or_timer = false;  // parent_link or timer was installed

  // Marks the context done; false when it already was. Callbacks stay
  // registered until runCallbacks takes them, so an unregister before then
  // still keeps its callback from running. left, when given, tells whether
  // runCallbacks has anything to do: callbacks, or a parent link or timer
  // to let go of.
  bool markDone(const Error& e, bool* left = nullptr) {
    std::lock_guard lk(mu);
    if (done.load(std::memory_order_relaxed)) return false;
    err = e;
    done.store(true, std::memory_order_release);
    cv.notify_all();
    if (left) *left = !callbacks.empty() || holds_link_or_timer;
    return true;
  }

  void runCallbacks() {
    std::unique_lock lk(mu);
    canceller = std::this_thread::get_id();
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      running = it->first;
      std::function<void()> fn = std::move(it->second);
      callbacks.erase(it);
      lk.unlock();
      try {
        fn();
      } catch (...) {
        // Cancellation callbacks only wake or interrupt; a throwing one must
        // not stop the others.
      }
      fn = nullptr;
      lk.lock();
      running = 0;
      callback_done.notify_all();
    }
    // A cancelled child no longer needs to hear from its parent, and its
    // deadline timer has nothing left to do. Both are taken under the lock
    // (WithCancel and WithDeadline install them under it) and let go outside
    // it, since letting go may wait for a callback that takes the lock.
    CancelRegistration link = std::move(parent_link);
    Timer t = std::move(timer);
    lk.unlock();
  }

  void cancel(const Error& e) {
    // Most contexts end with nobody registered and no parent or timer to
    // let go of: one trip through the lock is then the whole cancel.
    bool left = false;
    if (markDone(e, &left) && left) runCallbacks();
  }

  // A deadline fires on the one timer thread every timer of the process
  // shares. The context is done at once, but its callbacks (and through
  // them the whole subtree's) run on a thread of their own, so a slow one,
  // such as reaping a killed child process, delays no other deadline.
  void expire() {
    if (!markDone(ErrDeadlineExceeded)) return;
    auto self = shared_from_this();
    if (!RunDetached([self] { self->runCallbacks(); })) {
      // No thread to be had: late is still better than never.
      runCallbacks();
    }
  }

  void unregister(uint64_t id) {
    std::unique_lock lk(mu);
    if (callbacks.erase(id) > 0) return;
    if (running == id && canceller != std::this_thread::get_id()) {
      callback_done.wait(lk, [&] { return running != id; });
    }
  }
};

}  // namespace detail

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void CancelRegistration::Reset() {
  if (state_ && id_ != 0) state_->unregister(id_);
  state_.reset();
  id_ = 0;
}

void CancelFunc::operator()() const {
  if (state_) state_->cancel(ErrCanceled);
}

void CancelFunc::Cancel(const Error& cause) const {
  if (state_) state_->cancel(cause ? cause : ErrCanceled);
}

Error Context::Err() const {
  if (!cancel_ || !cancel_->done.load(std::memory_order_acquire)) return {};
  std::lock_guard lk(cancel_->mu);
  return cancel_->err;
}

bool Context::IsDone() const { return cancel_ && cancel_->done.load(std::memory_order_acquire); }

std::optional<MonoTime> Context::Deadline() const {
  if (!cancel_) return std::nullopt;
  return cancel_->deadline;
}

void Context::Wait() const {
  if (!cancel_) {
    // Never cancelled: waiting on it blocks for good, as in Go.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    cv.wait(lk, [] { return false; });
  }
  std::unique_lock lk(cancel_->mu);
  cancel_->cv.wait(lk, [&] { return cancel_->done.load(); });
}

bool Context::WaitFor(Duration d) const { return WaitUntil(MonoNow() + d); }

bool Context::WaitUntil(MonoTime t) const {
  if (!cancel_) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock lk(cancel_->mu);
  return cancel_->cv.wait_until(lk, t, [&] { return cancel_->done.load(); });
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  if (!cancel_) return {};
  {
    std::lock_guard lk(cancel_->mu);
    if (!cancel_->done.load(std::memory_order_relaxed)) {
      uint64_t id = ++cancel_->next_id;
      cancel_->callbacks.emplace(id, std::move(fn));
      return CancelRegistration(cancel_, id);
    }
  }
  fn();
  return {};
}

Context Context::Detached() const {
  Context c;
  c.values_ = values_;
  return c;
}

const void* Context::findValue(const void* key) const {
  for (const detail::ValueNode* n = values_.get(); n; n = n->parent.get()) {
    if (n->key == key) return n->value;
  }
  return nullptr;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto st = std::make_shared<detail::CancelState>();
  if (parent.cancel_) st->deadline = parent.cancel_->deadline;
  Context c;
  c.values_ = parent.values_;
  c.cancel_ = st;
  // A parent that can never be cancelled needs no link: the common case of
  // a request under a server's background context costs one allocation.
  if (!parent.cancel_) return {c, CancelFunc(st)};
  // The parent holds only a weak reference, so a forgotten child context is
  // freed when its last user lets go.
  std::weak_ptr<detail::CancelState> weak = st;
  std::weak_ptr<detail::CancelState> parent_weak = parent.cancel_;
  auto link = parent.OnCancel([weak, parent_weak] {
    auto s = weak.lock();
    if (!s) return;
    // The parent's error is fixed once it is done, which it is while its
    // callbacks run.
    auto p = parent_weak.lock();
    s->cancel(p && p->done.load(std::memory_order_acquire) ? p->err : ErrCanceled);
  });
  {
    // done is tested under the lock: a parent cancelling on another thread
    // may be running our callback right now, and the cancel it causes
    // takes parent_link under this lock.
    std::lock_guard lk(st->mu);
    if (!st->done.load(std::memory_order_relaxed)) {
      st->parent_link = std::move(link);
      st->holds_link_or_timer = true;
    }
  }
  // An unused link is let go here, outside the lock.
  return {c, CancelFunc(st)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline) {
  if (auto pd = parent.Deadline(); pd && *pd <= deadline) return WithCancel(parent);
  auto [c, cancel] = WithCancel(parent);
  auto& st = c.cancel_;
  st->deadline = deadline;
  if (deadline <= MonoNow()) {
    st->cancel(ErrDeadlineExceeded);
    return {c, cancel};
  }
  std::weak_ptr<detail::CancelState> weak = st;
  Timer t = AtFunc(deadline, [weak] {
    if (auto s = weak.lock()) s->expire();
  });
  {
    std::lock_guard lk(st->mu);
    if (!st->done.load(std::memory_order_relaxed)) {
      st->timer = std::move(t);
      st->holds_link_or_timer = true;
    }
  }
  // An unused timer is stopped here, outside the lock.
  return {c, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, MonoNow() + timeout);
}

}  // namespace tarnwick::base
