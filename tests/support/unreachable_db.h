#pragma once
// A database handle in an outage: a fresh database, with its schema, on
// the test PostgreSQL server, reached through a loopback relay that is then
// cut (and dropped afterwards), so every call on the handle
// fails at once with database::ErrUnavailable (connection refused), as
// while the server is down. A real handle, so the errors are the ones the
// pool and the connections make.
#include <memory>
#include <string>

#include "store/database/db.h"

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

}  // namespace testsupport
