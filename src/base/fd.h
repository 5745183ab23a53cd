#pragma once
// The one owner of an open descriptor. A descriptor number is reused by the
// next open, socket or accept of any thread as soon as it is closed, so a
// second close of it may close another thread's file or socket, and bytes
// meant for one may land in the other. Whatever takes a descriptor takes it
// as a UniqueFd, by move: the giver is left holding nothing it could close.
#include <utility>

namespace tarnwick::base {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    Reset(o.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  // The descriptor, still owned here; -1 for none.
  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  [[nodiscard]] int Release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and holds fd instead.
  void Reset(int fd = -1) noexcept;
  // Closes the descriptor held now: 0, or the errno of a failed close (a
  // file's close may be the first to report that its writes failed).
  int Close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace tarnwick::base
