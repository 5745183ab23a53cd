#include "net/idle_conns.h"

#include "net/conn.h"
#include "net/worker_pool.h"

namespace tarnwick::net {

void IdleConns::Add(Conn& c) {
  {
    std::lock_guard lk(mu_);
    if (c.idle_listed_.load(std::memory_order_relaxed)) return;
    c.idle_prev_ = newest_;
    c.idle_next_ = nullptr;
    if (newest_) newest_->idle_next_ = &c;
    else oldest_ = &c;
    newest_ = &c;
    ++size_;
    c.idle_listed_.store(true, std::memory_order_relaxed);
  }
  // After the list changed, under whose lock the waiter looked at it: it
  // either saw this connection or set waiting before that look.
  if (waiting_.load() && on_add_) on_add_();
}

void IdleConns::Remove(Conn& c) {
  // Only the owner lists a connection, and a claim that takes it off owns
  // it, so the owner's look without the lock sees the truth.
  if (!c.idle_listed_.load(std::memory_order_relaxed)) return;
  std::lock_guard lk(mu_);
  if (c.idle_listed_.load(std::memory_order_relaxed)) unlinkLocked(c);
}

void IdleConns::unlinkLocked(Conn& c) {
  if (c.idle_prev_) c.idle_prev_->idle_next_ = c.idle_next_;
  else oldest_ = c.idle_next_;
  if (c.idle_next_) c.idle_next_->idle_prev_ = c.idle_prev_;
  else newest_ = c.idle_prev_;
  c.idle_prev_ = c.idle_next_ = nullptr;
  --size_;
  c.idle_listed_.store(false, std::memory_order_relaxed);
}

IdleConns::Claimed IdleConns::ClaimOldest(size_t n) {
  Claimed out;
  std::lock_guard lk(mu_);
  for (Conn* c = oldest_; c != nullptr && out.conns.size() < n;) {
    Conn* next = c->idle_next_;
    if (WorkerPool::Claim(*c)) {
      unlinkLocked(*c);
      out.conns.push_back(std::static_pointer_cast<Conn>(c->shared_from_this()));
    } else {
      ++out.passed;
    }
    c = next;
  }
  return out;
}

size_t IdleConns::Size() const {
  std::lock_guard lk(mu_);
  return size_;
}

}  // namespace tarnwick::net
