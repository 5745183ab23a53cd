#include "support/unreachable_db.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

#include <fmt/format.h>

#include "base/url.h"
#include "store/database/db_fixture.h"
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
  relay_->Cut();
}

UnreachableDB::~UnreachableDB() {
  if (db_) (void)db_->Close();
  if (name_.empty()) return;
  if (auto admin = tarnwick::database::OpenPostgres(admin_)) {
    (void)(*admin)->Exec(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name_));
    (void)(*admin)->Close();
  }
}

void UnreachableDB::Restore() { relay_->Restore(); }

}  // namespace testsupport
