/*
 * Supplies each dialect-parameterised test with its own database and removes it afterwards. SetUp
 * makes a temporary directory and, when the PostgreSQL server is missing, skips the test and marks
 * it so postgres() is false. FreshLocation then hands out either a numbered SQLite path under that
 * directory or a newly created server database, whose name it records so TearDown can drop it.
 * Location caches the first of these, so OpenWithSchema and OpenBare reach the same database.
 * Failures are reported as non-fatal test failures paired with empty or sentinel results.
 */
#include "store/database/db_fixture.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

namespace tarnwick::database::testing {
namespace {

std::string tempDir() {
  const char* base = std::getenv("TW_TEST_TMP");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/db-XXXXXX";
  // mkdtemp overwrites the XXXXXX in the buffer in place, so on success tmpl already holds the new
  // directory's name; an empty result makes SetUp's assertion fail.
  if (mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

// The server URL with its database name replaced.
std::string withDatabase(const std::string& url, const std::string& name) {
  // Only the part before '?' is searched for the path, so query parameters are carried over
  // unchanged.
  size_t q = url.find('?');
  std::string head = url.substr(0, q);
  std::string tail = q == std::string::npos ? "" : url.substr(q);
  size_t slash = head.find('/', head.find("://") + 3);
  return (slash == std::string::npos ? head : head.substr(0, slash)) + "/" + name + tail;
}

}  // namespace

std::string PostgresServerURL() {
  const char* url = std::getenv("TW_TEST_POSTGRES_URL");
  if (url == nullptr || *url == '\0') {
    ADD_FAILURE() << "TW_TEST_POSTGRES_URL is not set: run the tests through scripts/test, which starts PostgreSQL";
    return {};
  }
  return url;
}

std::string PostgresUnavailable() {
  const char* url = std::getenv("TW_TEST_POSTGRES_URL");
  // A configured URL wins, so TW_TEST_POSTGRES_UNAVAILABLE is consulted only when there is no
  // server.
  if (url != nullptr && *url != '\0') return {};
  const char* why = std::getenv("TW_TEST_POSTGRES_UNAVAILABLE");
  if (why != nullptr && *why != '\0') return why;
  return "TW_TEST_POSTGRES_URL is not set: run the tests through scripts/test, which starts PostgreSQL";
}

void DBTest::SetUp() {
  dir_ = tempDir();
  ASSERT_FALSE(dir_.empty());
  if (GetParam() == "postgres") {
    if (std::string why = PostgresUnavailable(); !why.empty()) {
      // The fixtures built on this one go on setting up, on SQLite, for a
      // test that will not run.
      noServer_ = true;
      GTEST_SKIP() << why;
    }
  }
}

void DBTest::TearDown() {
  if (!databases_.empty()) {
    // WITH (FORCE) ends other sessions still connected to the database, so leftover handles do not
    // block the drop; IF EXISTS and the ignored result cover names whose CREATE failed.
    if (auto admin = OpenPostgres(PostgresServerURL())) {
      for (const auto& name : databases_) (void)(*admin)->Exec(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name));
    }
  }
  std::error_code ec;
  // The error_code overload reports errors instead of throwing, so a failed cleanup never fails
  // the test.
  std::filesystem::remove_all(dir_, ec);
}

std::string DBTest::FreshLocation() {
  // The counter is shared by every test in the process, so no two locations repeat; the process id
  // in the server name keeps concurrent test processes on one server apart.
  static std::atomic<int> counter{0};
  int n = counter++;
  // The dbN subdirectory is not created here; Open creates missing directories.
  if (!postgres()) return fmt::format("{}/db{}/proxy.db", dir_, n);
  std::string name = fmt::format("tw_test_{}_{}", getpid(), n);
  auto admin = OpenPostgres(PostgresServerURL());
  if (!admin) {
    ADD_FAILURE() << admin.error().Message();
    return {};
  }
  auto r = (*admin)->Exec(fmt::format("CREATE DATABASE {}", name));
  if (!r) ADD_FAILURE() << r.error().Message();
  // The name is recorded even when CREATE failed, which TearDown's IF EXISTS tolerates.
  databases_.push_back(name);
  return withDatabase(PostgresServerURL(), name);
}

const std::string& DBTest::Location() {
  if (location_.empty()) location_ = FreshLocation();
  return location_;
}

DBPtr DBTest::OpenWithSchema() {
  auto db = postgres() ? OpenPostgresOrCreate(Location()) : OpenOrCreate(Location());
  if (!db) {
    ADD_FAILURE() << db.error().Message();
    return nullptr;
  }
  return std::move(*db);
}

DBPtr DBTest::OpenBare() {
  auto db = postgres() ? OpenPostgres(Location()) : Open(Location());
  if (!db) {
    ADD_FAILURE() << db.error().Message();
    return nullptr;
  }
  return std::move(*db);
}

std::string Text(DB& db, const std::string& sql, const Args& args) {
  auto row = db.Get(sql, args);
  if (!row) {
    ADD_FAILURE() << sql << ": " << row.error().Message();
    return {};
  }
  auto cell = row->First();
  if (const auto* s = std::get_if<std::string>(&cell)) return *s;
  // Integers come back as decimal text; any other kind, such as NULL, yields the empty string.
  if (const auto* i = std::get_if<int64_t>(&cell)) return std::to_string(*i);
  return {};
}

int64_t Int(DB& db, const std::string& sql, const Args& args) {
  auto row = db.Get(sql, args);
  if (!row) {
    ADD_FAILURE() << sql << ": " << row.error().Message();
    return -1;
  }
  // -1 stands for a failed query or a first column that is not an integer, so it never equals an
  // expected count.
  return row->FirstInt().value_or(-1);
}

}  // namespace tarnwick::database::testing
