#include "core/membudget/membudget.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <list>
#include <mutex>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace tarnwick::membudget {
namespace {

// After this much has been released since the allocator last gave pages
// back, the budget falling idle asks it to again. Smaller releases are
// not worth the walk over every arena.
constexpr int64_t kTrimAfter = 64 << 20;

void giveBackFreePages() {
#ifdef __GLIBC__
  // Large buffers freed by many threads stay in their arenas' free lists;
  // this returns every whole free page of every arena to the system.
  malloc_trim(0);
#endif
}

// The control group's memory.max (v2) or limit_in_bytes (v1); 0 when none.
int64_t cgroupLimit() {
  for (const char* path : {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
    std::ifstream in(path);
    std::string text;
    if (!(in >> text) || text == "max") continue;
    try {
      int64_t n = std::stoll(text);
      if (n > 0) return n;
    } catch (...) {
    }
  }
  return 0;
}

}  // namespace

// One queued reservation; granted (or given up) under the budget's lock.
struct waiter {
  int64_t bytes;
  bool granted = false;
};

struct Budget::state {
  mutable std::mutex mu;
  std::condition_variable cv;
  int64_t inUse = 0;
  int64_t holders = 0;
  int64_t releasedSinceTrim = 0;
  std::list<waiter*> queue;  // oldest first

  // Grants from the head of the queue while each fits, or while nothing is
  // held at all. With mu held; true when any was granted.
  bool grant(int64_t limit) {
    bool any = false;
    while (!queue.empty()) {
      waiter* w = queue.front();
      if (inUse + w->bytes > limit && holders > 0) break;
      queue.pop_front();
      w->granted = true;
      inUse += w->bytes;
      ++holders;
      any = true;
    }
    return any;
  }
};

Budget::Budget(int64_t limit, base::Duration maxWait)
    : limit_(limit), maxWait_(maxWait), s_(std::make_unique<state>()) {}

Budget::~Budget() = default;

std::shared_ptr<Budget> Budget::New(int64_t limit, base::Duration maxWait) {
  return std::shared_ptr<Budget>(new Budget(limit, maxWait));
}

int64_t Budget::InUse() const {
  std::lock_guard lk(s_->mu);
  return s_->inUse;
}

int64_t Budget::Waiting() const {
  std::lock_guard lk(s_->mu);
  return static_cast<int64_t>(s_->queue.size());
}

base::Result<Hold> Budget::Reserve(const base::Context& ctx, int64_t bytes) {
  bytes = std::max<int64_t>(bytes, 0);
  if (auto err = ctx.Err()) return base::Fail(err);
  base::MonoTime until = base::MonoNow() + maxWait_;
  if (auto d = ctx.Deadline(); d && *d < until) until = *d;
  // Registered before the lock is taken: a context that ends meanwhile runs
  // the callback at once, on this thread.
  auto wake = ctx.OnCancel([s = s_.get()] {
    std::lock_guard inner(s->mu);
    s->cv.notify_all();
  });

  waiter w{bytes};
  std::unique_lock lk(s_->mu);
  s_->queue.push_back(&w);
  s_->grant(limit_);
  while (!w.granted && !ctx.IsDone()) {
    if (s_->cv.wait_until(lk, until) == std::cv_status::timeout) break;
  }
  if (!w.granted) {
    s_->queue.remove(&w);
    // It may have been the head that held the others back.
    if (s_->grant(limit_)) s_->cv.notify_all();
    lk.unlock();
    if (auto err = ctx.Err()) return base::Fail(err);
    return base::Fail(ErrBusy);
  }
  lk.unlock();
  return Hold(shared_from_this(), bytes);
}

Hold Budget::Charge(int64_t bytes) {
  bytes = std::max<int64_t>(bytes, 0);
  add(bytes, 1);
  return Hold(shared_from_this(), bytes);
}

void Budget::add(int64_t delta, int64_t holders) {
  bool trim = false;
  {
    std::lock_guard lk(s_->mu);
    s_->inUse += delta;
    s_->holders += holders;
    if (delta < 0) s_->releasedSinceTrim -= delta;
    if (s_->grant(limit_)) s_->cv.notify_all();
    if (s_->holders == 0 && s_->releasedSinceTrim >= kTrimAfter) {
      s_->releasedSinceTrim = 0;
      trim = true;
    }
  }
  if (trim) giveBackFreePages();
}

// ---- holds ----

Hold::Hold(Hold&& o) noexcept : budget_(std::move(o.budget_)), bytes_(o.bytes_) { o.bytes_ = 0; }

Hold& Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    release();
    budget_ = std::move(o.budget_);
    bytes_ = o.bytes_;
    o.bytes_ = 0;
  }
  return *this;
}

Hold::~Hold() { release(); }

void Hold::release() {
  if (!budget_) return;
  std::shared_ptr<Budget> b = std::move(budget_);
  b->add(-bytes_, -1);
  bytes_ = 0;
}

void Hold::Resize(int64_t bytes) {
  bytes = std::max<int64_t>(bytes, 0);
  if (!budget_ || bytes == bytes_) return;
  const int64_t delta = bytes - bytes_;
  bytes_ = bytes;
  budget_->add(delta, 0);
}

// ---- the process's budget ----

int64_t DefaultLimit(int64_t memory) { return memory / 4; }

std::shared_ptr<Budget> Process() {
  static const std::shared_ptr<Budget> budget = [] {
    int64_t memory = static_cast<int64_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<int64_t>(::sysconf(_SC_PAGESIZE));
    if (int64_t cg = cgroupLimit(); cg > 0 && (memory <= 0 || cg < memory)) memory = cg;
    if (memory <= 0) memory = int64_t{4} << 30;
    return Budget::New(DefaultLimit(memory));
  }();
  return budget;
}

std::shared_ptr<const std::string> HeldBytes(std::string bytes, Hold hold) {
  auto h = std::make_shared<Hold>(std::move(hold));
  return std::shared_ptr<const std::string>(new std::string(std::move(bytes)),
                                            [h](const std::string* p) mutable {
                                              delete p;
                                              h.reset();  // released after the bytes are freed
                                            });
}

bool SetRetryAfter(net::Header& h, const base::Error& err) {
  if (!base::Is(err, ErrBusy)) return false;
  h.Set("Retry-After", std::to_string(kRetryAfterSeconds));
  return true;
}

}  // namespace tarnwick::membudget
