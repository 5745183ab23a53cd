#pragma once
// A database handle in an outage: a fresh database, with its schema, on
// the test PostgreSQL server, reached through a loopback relay that is then
// cut (and dropped afterwards), so every call on the handle
// fails at once with database::ErrUnavailable (connection refused), as
// while the server is down. A real handle, so the errors are the ones the
// pool and the connections make.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/log.h"
#include "store/database/db.h"
#include "store/storage/storage.h"
#include "support/temp_dir.h"

namespace testsupport {

class TCPRelay;

class UnreachableDB {
 public:
  UnreachableDB();
  ~UnreachableDB();
  UnreachableDB(const UnreachableDB&) = delete;
  UnreachableDB& operator=(const UnreachableDB&) = delete;

  // Why there is no handle (no test server): tests skip with it.
  const std::string& why() const { return why_; }
  tarnwick::database::DB& db() { return *db_; }
  // Lets connections through again, as the server coming back.
  void Restore();

 private:
  std::string why_, admin_, name_;
  std::unique_ptr<TCPRelay> relay_;
  tarnwick::database::DBPtr db_;
};

// The text a logger wrote, for a test to read and count lines in.
class LogText {
 public:
  tarnwick::base::Logger logger() const;
  std::string str() const;
  // Lines holding what, e.g. "level=WARN".
  int count(std::string_view what) const;

 private:
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::string> text_ = std::make_shared<std::string>();
};

// Where an outage is said: the process's default logger, captured while
// this lives, with the database's and the storage's outages forgotten
// before and after, so each test starts from a quiet service and leaves
// one behind.
class OutageLog : public LogText {
 public:
  OutageLog();
  ~OutageLog();
  OutageLog(const OutageLog&) = delete;
  OutageLog& operator=(const OutageLog&) = delete;

  static constexpr std::string_view kBegan =
      "msg=\"database unavailable, answering requests with 503 until it is back\"";
};

// What a test of any layer during an outage starts from: the database out,
// a file storage that works, in a directory of the test's own, and the log
// the outage is said in.
struct DatabaseDown {
  DatabaseDown();
  ~DatabaseDown();
  DatabaseDown(const DatabaseDown&) = delete;
  DatabaseDown& operator=(const DatabaseDown&) = delete;

  // Why there is nothing to test with: tests skip with it.
  const std::string& why() const { return why_.empty() ? down.why() : why_; }

  UnreachableDB down;
  tarnwick::testing::TempDir dir;
  std::unique_ptr<tarnwick::storage::Storage> store;
  OutageLog said;

 private:
  std::string why_;
};

}  // namespace testsupport
