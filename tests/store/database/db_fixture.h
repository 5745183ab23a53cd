#pragma once
// Databases for the tests: a SQLite file in a fresh temporary directory, or
// a fresh database on the PostgreSQL server named by TW_TEST_POSTGRES_URL
// (scripts/test starts one). Every test that takes the dialect as its
// parameter runs on both.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/database/db.h"

namespace tarnwick::database::testing {

// The URL of a database on the test server; empty (with a test failure)
// when no server was given.
std::string PostgresServerURL();
// Why there is no test server (empty when there is one): scripts/test says
// why it could not start one. Tests that need the server skip with it.
std::string PostgresUnavailable();

class DBTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override;
  void TearDown() override;

  bool postgres() const { return GetParam() == "postgres" && !noServer_; }
  // A new, empty database: a SQLite path or a PostgreSQL URL.
  std::string FreshLocation();
  // The location of the test's first database (made on first use).
  const std::string& Location();
  // Opens the test's database with its schema (OpenOrCreate or
  // OpenPostgresOrCreate), or without creating anything.
  DBPtr OpenWithSchema();
  DBPtr OpenBare();

  std::string dir_;

 private:
  std::string location_;
  std::vector<std::string> databases_;
  bool noServer_ = false;
};

// A column of one row as text, for checks that read rows directly.
std::string Text(DB& db, const std::string& sql, const Args& args = {});
int64_t Int(DB& db, const std::string& sql, const Args& args = {});

#define TW_DIALECTS(Suite) \
  INSTANTIATE_TEST_SUITE_P(, Suite, ::testing::Values("sqlite", "postgres"), \
                           [](const auto& info) { return info.param; })

}  // namespace tarnwick::database::testing
