#include "base/fd.h"

#include <unistd.h>

#include <cerrno>

#include "base/log.h"

namespace tarnwick::base {

namespace {

int closeOwned(int fd) {
  if (::close(fd) == 0) return 0;
  const int e = errno;
  // Not open: some other code closed it behind its owner's back. Had the
  // number been reused meanwhile, this close would have taken another
  // owner's file instead, so the fault is reported where it shows.
  if (e == EBADF) DefaultLogger().Error("close of a descriptor that is not open", {{"fd", fd}});
  return e;
}

}  // namespace

void UniqueFd::Reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd);
  if (old >= 0) (void)closeOwned(old);
}

int UniqueFd::Close() noexcept {
  const int old = Release();
  return old >= 0 ? closeOwned(old) : 0;
}

}  // namespace tarnwick::base
