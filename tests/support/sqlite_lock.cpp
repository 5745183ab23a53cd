/*
 * Holds a SQLite write lock from a forked child with its own connection. The child reports through
 * the ready pipe whether BEGIN EXCLUSIVE succeeded. It then waits on the release pipe until the
 * parent closes it or the timeout passes, rolls back, and exits.
 */
#include "support/sqlite_lock.h"

#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

bool SQLiteWriteLock::Hold(const std::string& path, std::chrono::milliseconds longest) {
  // Ending any earlier child first keeps a second Hold from leaving the first lock held.
  Release();
  int ready[2], release[2];
  if (::pipe(ready) != 0) return false;
  if (::pipe(release) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return false;
  }
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // A test that crashes never calls Release: the lock must not outlive it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, in which case the death signal would
    // never come.
    if (::getppid() != parent) ::_exit(127);
    ::close(ready[0]);
    ::close(release[1]);
    sqlite3* db = nullptr;
    char ok = 0;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      // The server may be half-way through a write of its own.
      sqlite3_busy_timeout(db, 10'000);
      ok = sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK ? 1 : 0;
    }
    (void)!::write(ready[1], &ok, 1);
    if (ok) {
      // poll returns when the parent closes the write end (EOF) or after longest, whichever comes
      // first.
      pollfd p{release[0], POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(longest.count()));
      (void)sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
    ::_exit(ok ? 0 : 1);
  }
  ::close(ready[1]);
  ::close(release[0]);
  if (pid_ < 0) {
    ::close(ready[0]);
    ::close(release[1]);
    return false;
  }
  release_ = release[1];
  char ok = 0;
  // A child that fails to open or lock writes 0, and a child that dies writes nothing; both count
  // as not held.
  const bool held = ::read(ready[0], &ok, 1) == 1 && ok == 1;
  ::close(ready[0]);
  // Release here reaps the child that failed, so no zombie is left behind.
  if (!held) Release();
  return held;
}

void SQLiteWriteLock::Release() {
  if (release_ >= 0) {
    // Closing the pipe wakes the child's poll.
    ::close(release_);
    release_ = -1;
  }
  if (pid_ > 0) {
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

}  // namespace testsupport
