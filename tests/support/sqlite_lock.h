#pragma once
// Another process holding a SQLite file's write lock, as an operator's
// `sqlite3 proxy.db "BEGIN EXCLUSIVE; ..."` session or a backup tool does:
// a child process with a connection of its own, so the lock is a real file
// lock of another process, not one this process's connections could share.
#include <sys/types.h>

#include <chrono>
#include <string>

namespace testsupport {

class SQLiteWriteLock {
 public:
  SQLiteWriteLock() = default;
  SQLiteWriteLock(const SQLiteWriteLock&) = delete;
  SQLiteWriteLock& operator=(const SQLiteWriteLock&) = delete;
  ~SQLiteWriteLock() { Release(); }

  // Runs BEGIN EXCLUSIVE on path in a child process; true once it holds the
  // lock. The child lets go by itself after longest, should the test never
  // call Release.
  bool Hold(const std::string& path, std::chrono::milliseconds longest = std::chrono::seconds(120));
  // Ends the child's transaction and waits for it to exit.
  void Release();

 private:
  pid_t pid_ = -1;
  int release_ = -1;  // the write end the child waits on
};

}  // namespace testsupport
