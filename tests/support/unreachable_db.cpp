/*
 * Builds fixtures for a database outage. UnreachableDB creates a uniquely named database on the
 * test PostgreSQL server, opens it through a TCPRelay and then cuts the relay; a failing step
 * records why_ and returns, leaving the later members unset. OutageLog captures the default
 * logger's text through LogText, and DatabaseDown adds a file storage.
 */
#include "support/unreachable_db.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

#include <fmt/format.h>

#include "base/context.h"
#include "base/url.h"
#include "store/database/db_fixture.h"
#include "store/outage.h"
#include "support/tcp_relay.h"

namespace testsupport {

UnreachableDB::UnreachableDB() {
  why_ = tarnwick::database::testing::PostgresUnavailable();
  if (!why_.empty()) return;
  admin_ = tarnwick::database::testing::PostgresServerURL();
  auto u = tarnwick::base::ParseURL(admin_);
  if (!u) {
    why_ = "cannot parse " + admin_;
    ADD_FAILURE() << why_;
    return;
  }
  static std::atomic<int> n{0};
  // Process id plus a counter keeps names apart across parallel processes and between fixtures in
  // one process: tw_unreachable_4242_0, then tw_unreachable_4242_1.
  const std::string name = fmt::format("tw_unreachable_{}_{}", ::getpid(), n++);
  if (auto admin = tarnwick::database::OpenPostgres(admin_); !admin || !(*admin)->Exec("CREATE DATABASE " + name)) {
    why_ = "cannot create a database on " + admin_;
    ADD_FAILURE() << why_;
    return;
  } else {
    (void)(*admin)->Close();
  }
  name_ = name;
  relay_ = std::make_unique<TCPRelay>(static_cast<uint16_t>(std::stoi(u->Port().empty() ? "5432" : u->Port())));
  u->Host = u->Hostname() + ":" + std::to_string(relay_->Port());
  u->Path = "/" + name;
  u->RawPath.clear();
  const std::string through = u->String();
  auto db = tarnwick::database::OpenPostgresOrCreate(through);
  if (!db) {
    why_ = "cannot open " + through + ": " + db.error().Message();
    ADD_FAILURE() << why_;
    return;
  }
  db_ = std::move(*db);
  // Cut only after the open succeeded, so the handle exists and every later call on it meets the
  // cut relay.
  relay_->Cut();
}

UnreachableDB::~UnreachableDB() {
  if (db_) (void)db_->Close();
  // name_ is set only after CREATE DATABASE succeeded, so only a database this fixture made is
  // dropped.
  if (name_.empty()) return;
  if (auto admin = tarnwick::database::OpenPostgres(admin_)) {
    (void)(*admin)->Exec(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name_));
    (void)(*admin)->Close();
  }
}

void UnreachableDB::Restore() { relay_->Restore(); }

tarnwick::base::Logger LogText::logger() const {
  return tarnwick::base::Logger(tarnwick::base::NewTextHandler(
      [mu = mu_, text = text_](std::string_view l) {
        std::lock_guard g(*mu);
        *text += l;
      }));
}

std::string LogText::str() const {
  std::lock_guard g(*mu_);
  return *text_;
}

int LogText::count(std::string_view what) const {
  const std::string text = str();
  int n = 0;
  // The search resumes after each match, so overlapping matches count once: "aa" in "aaa" gives 1.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

OutageLog::OutageLog() {
  tarnwick::outage::Database().Reset();
  tarnwick::outage::Storage().Reset();
  tarnwick::base::SetDefaultLogger(logger());
}

OutageLog::~OutageLog() {
  tarnwick::outage::Database().Reset();
  tarnwick::outage::Storage().Reset();
  tarnwick::base::SetDefaultLogger(tarnwick::base::Logger());
}

DatabaseDown::DatabaseDown() {
  if (!down.why().empty()) return;
  auto st = tarnwick::storage::OpenBucket(tarnwick::base::Context(), "file://" + (dir.path() / "blobs").string());
  if (!st) {
    why_ = "cannot open the storage: " + st.error().Message();
    ADD_FAILURE() << why_;
    return;
  }
  store = std::move(*st);
}

DatabaseDown::~DatabaseDown() {
  if (store) (void)store->Close();
}

}  // namespace testsupport
