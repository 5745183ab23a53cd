/*
 * Checks the database layer's helpers and handle behaviour: placeholder rewriting, ecosystem
 * spellings, reader pool sizing, time parsing and formatting, and version text taken from package
 * URLs. OpenTest works in its own temporary directory and opens SQLite paths directly, covering
 * directory creation, in-memory databases, error prefixes and writes under another process's write
 * lock. StatementTest runs on both dialects and covers statement binding, TakeText and the
 * prepared-statement cache.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "store/database/db_fixture.h"
#include "support/sqlite_lock.h"

namespace tarnwick::database::testing {
namespace {

TEST(Rebind, NumbersPlaceholdersOnPostgresOnly) {
  auto sqlite = OpenOrCreate(":memory:");
  ASSERT_TRUE(sqlite);
  const char* stmt = "SELECT a FROM t WHERE b = ? AND c = ?";
  EXPECT_EQ((*sqlite)->Rebind(stmt), stmt);
  // The SQLite check runs first, so it still counts when the test is skipped for lack of a server.
  if (std::string why = PostgresUnavailable(); !why.empty()) GTEST_SKIP() << why;
  auto url = PostgresServerURL();
  ASSERT_FALSE(url.empty());
  auto pg = OpenPostgres(url);
  ASSERT_TRUE(pg) << pg.error().Message();
  // Placeholders are numbered in the order they appear.
  EXPECT_EQ((*pg)->Rebind(stmt), "SELECT a FROM t WHERE b = $1 AND c = $2");
}

TEST(EcosystemFilter, CoversEverySpelling) {
  struct Case {
    std::string_view eco;
    std::vector<std::string> want;
  };
  // In every case the given spelling comes first and its aliases follow, with the case of the
  // input kept.
  for (const Case& c : std::initializer_list<Case>{
           {"npm", {"npm"}},
           {"rubygems", {"rubygems", "gem"}},
           {"gem", {"gem", "rubygems"}},
           {"go", {"go", "golang"}},
           {"Alpine", {"Alpine", "apk", "alpine"}},
       }) {
    EXPECT_EQ(ecosystemSpellings(c.eco), c.want) << c.eco;
  }
  // There is one placeholder per spelling, and the arguments follow the spellings' order, so
  // args[1] is the second spelling, "gem".
  auto [cond, args] = ecosystemFilter("rubygems");
  EXPECT_EQ(cond, "p.ecosystem IN (?, ?)");
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(std::get<std::string>(args[1].rep()), "gem");
  EXPECT_EQ(ecosystemFilter("npm").first, "p.ecosystem IN (?)");
}

TEST(ReaderPool, SizedToProcessorsBetweenTwoAndEight) {
  // The pool is clamped: one processor still gets two readers, and sixteen get only eight.
  EXPECT_EQ(readerPoolSize(1), 2);
  EXPECT_EQ(readerPoolSize(4), 4);
  EXPECT_EQ(readerPoolSize(16), 8);
}

TEST(DBTime, ReadsEveryStoredForm) {
  base::Time t = base::Time(std::chrono::seconds(1'700'000'000)) + base::Duration(500'000'000);  // 2023-11-14 22:13:20.5 UTC
  base::Time whole = base::Time(std::chrono::seconds(1'700'000'000));
  base::Time minute = base::Time(std::chrono::seconds(1'700'000'000 - 20));
  base::Time day = base::Time(std::chrono::seconds(1'699'920'000));
  struct Case {
    std::string_view text;
    std::optional<base::Time> want;
  };
  // Offsets are applied, so 23:13:20.5 at +0100 and 17:13:20.5 at -05:00 are the same instant as
  // 22:13:20.5 UTC. A trailing "m=+..." is ignored, text with no zone reads as UTC, and missing
  // seconds or a missing time read as zero: minute is 20 s earlier and day is 80000 s (22 h 13 min
  // 20 s) earlier.
  for (const Case& c : std::initializer_list<Case>{
           {"2023-11-14 22:13:20.5 +0000 UTC", t},
           {"2023-11-14 23:13:20.5 +0100 CET", t},
           {"2023-11-14 23:13:20.5 +0100 CET m=+0.000012", t},
           {"2023-11-14 22:13:20.5+00:00", t},
           {"2023-11-14T17:13:20.5-05:00", t},
           {"2023-11-14T22:13:20.5Z", t},
           {"2023-11-14 22:13:20.500000", t},
           {"2023-11-14T22:13:20", whole},
           {"2023-11-14 22:13", minute},
           {"2023-11-14", day},
           {"yesterday", std::nullopt},
           {"2023-11-14 22:13:20 +01", whole - base::Hour},
       }) {
    EXPECT_EQ(ParseDBTime(c.text), c.want) << c.text;
  }
  // Fractions keep their leading zeros and lose their trailing ones; every
  // field is zero-padded to its width.
  for (const auto& [at, want] : std::initializer_list<std::pair<base::Time, std::string_view>>{
           {t, "2023-11-14 22:13:20.5 +0000 UTC"},
           {whole, "2023-11-14 22:13:20 +0000 UTC"},
           {whole + base::Duration(1), "2023-11-14 22:13:20.000000001 +0000 UTC"},
           {whole + base::Duration(123'456'780), "2023-11-14 22:13:20.12345678 +0000 UTC"},
           {base::Time(std::chrono::seconds(981'173'106)), "2001-02-03 04:05:06 +0000 UTC"},
       }) {
    EXPECT_EQ(FormatSQLiteTime(at, false), want);
  }
  // The PostgreSQL form writes the offset as "+00:00" with no zone name; 50 ms shows as ".05".
  EXPECT_EQ(FormatPostgresTime(whole + base::Duration(50'000'000), false), "2023-11-14 22:13:20.05+00:00");
  // With true as the second argument, both forms still parse back to the exact instant.
  EXPECT_EQ(ParseDBTime(FormatSQLiteTime(t, true)), t);
  EXPECT_EQ(ParseDBTime(FormatPostgresTime(t, true)), t);
}

TEST(VersionText, DecodesAndEscapes) {
  std::string purl = "pkg:npm/%40scope/pkg@1.0.0%2Bbuild?repository_url=https://r.example/%40x";
  // The version is the text after '@', percent-decoded, ending at the qualifiers' '?'.
  EXPECT_EQ(VersionFromPURL(purl), "1.0.0+build");
  EXPECT_EQ(VersionFromPURL("pkg:npm/left-pad"), "");
  // A malformed escape is left as it stands rather than failing.
  EXPECT_EQ(VersionFromPURL("pkg:npm/x@%zz"), "%zz");
  Version v;
  v.PURL = purl;
  // Name and version are decoded, while the qualifier's "%40x" stays escaped.
  EXPECT_EQ(v.DisplayPURL(), "pkg:npm/@scope/pkg@1.0.0+build?repository_url=https://r.example/%40x");
  v.PURL = "pkg:golang/example.com/m@v1.0.0%2Fx+y:z@w";
  // The version is taken after the last '@', so the earlier "%2Fx+y:z" belongs to the name.
  EXPECT_EQ(v.VersionString(), "w");
  v.PURL = "pkg:generic/x@a%2Fb+c:d%40e%20f";
  // Here only the escaped '@' is decoded; "%2F" and "%20" stay.
  EXPECT_EQ(v.EscapedVersion(), "a%2Fb+c:d@e%20f");
}

class OpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TW_TEST_TMP");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/open-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
};

TEST_F(OpenTest, CreatesMissingDirectories) {
  auto db = Open(dir + "/a/b/proxy.db");
  ASSERT_TRUE(db) << db.error().Message();
  for (const char* sub : {"/a", "/a/b"}) {
    struct stat st{};
    ASSERT_EQ(stat((dir + sub).c_str(), &st), 0) << sub;
    // New directories get mode 0755.
    EXPECT_EQ(st.st_mode & 0777, 0755u) << sub;
  }
}

TEST_F(OpenTest, InMemoryDatabaseReadsThroughTheWriter) {
  // Both an empty path and ":memory:" give an in-memory database that already has schema version
  // 1, and migrating it again succeeds.
  for (const char* path : {":memory:", ""}) {
    auto db = OpenOrCreate(path);
    ASSERT_TRUE(db) << path;
    EXPECT_EQ((*db)->SchemaVersion().value_or(-1), 1) << path;
    ASSERT_TRUE((*db)->MigrateSchema());
  }
}

TEST_F(OpenTest, ReportsWhatCannotBeOpened) {
  // 4096 bytes of 'x' are not a SQLite header, so opening fails at the database stage rather than
  // at the directory stage.
  std::ofstream(dir + "/junk.db") << std::string(4096, 'x');
  auto bad = Open(dir + "/junk.db");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("opening database: ")) << bad.error().Message();

  std::ofstream(dir + "/file") << "x";
  // "file" is a regular file, so the directories beneath it cannot be created.
  auto nodir = Open(dir + "/file/sub/proxy.db");
  ASSERT_FALSE(nodir);
  EXPECT_TRUE(nodir.error().Message().starts_with("creating database directory: ")) << nodir.error().Message();

  // Port 1 has no listener; connect_timeout bounds the wait, and the prefix shows connecting is
  // the stage that failed.
  auto unreachable = OpenPostgres("postgres://nobody@127.0.0.1:1/none?sslmode=disable&connect_timeout=5");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().Message().starts_with("connecting to postgres: "))
      << unreachable.error().Message();
  // An unknown parameter is rejected before any connection is tried, hence the different prefix.
  auto invalid = OpenPostgres("postgres://h/db?nonsense=1");
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().Message().starts_with("opening postgres database: ")) << invalid.error().Message();
}

// Another process holding the file's write lock: the first write to find it
// waits the busy time-out, later ones wait only briefly rather than the whole
// time-out again, reads go on, and the handle says writes fail until one
// succeeds.
TEST_F(OpenTest, WhileAnotherProcessHoldsTheWriteLockOnlyTheFirstWriteWaits) {
  const std::string path = dir + "/proxy.db";
  auto db = OpenOrCreate(path);
  ASSERT_TRUE(db) << db.error().Message();
  int n = 0;
  auto write = [&] {
    // ++n gives each inserted row a distinct name.
    return (*db)->Exec("INSERT INTO job_runs (name, started_at) VALUES (?, ?)", {std::to_string(++n), base::Now()});
  };
  // A statement the database refuses is no sign of a lock.
  ASSERT_FALSE((*db)->Exec("INSERT INTO no_such_table VALUES (1)"));
  // CheckWrites stays good because only a lock, not a refused statement, marks writes as failing.
  EXPECT_TRUE((*db)->CheckWrites());

  testsupport::SQLiteWriteLock lock;
  ASSERT_TRUE(lock.Hold(path));
  auto t0 = std::chrono::steady_clock::now();
  auto first = write();
  ASSERT_FALSE(first);
  EXPECT_TRUE(base::Is(first.error(), ErrUnavailable)) << first.error().Message();
  // The first blocked write waits out the busy time-out, so at least four seconds pass.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4)) << "waited for the lock";
  // The writes that follow, of either kind, answer at once (the fault was
  // five seconds each); reads are not held up.
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(write());
    auto tx = (*db)->Begin();
    ASSERT_FALSE(tx);
    EXPECT_TRUE(base::Is(tx.error(), ErrUnavailable)) << tx.error().Message();
  }
  // Six attempts, three inserts and three Begins, together take under two seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  // Reads still answer while the write lock is held.
  EXPECT_EQ((*db)->SchemaVersion().value_or(-1), 1);
  base::Status failing = (*db)->CheckWrites();
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().Message(), "writing: database unavailable: database is locked");

  // Another process's short transactions (a mirror run sharing the file)
  // are still waited out while writes fail, so writes slip between them.
  lock.Release();
  // A lock held for only 20 ms is waited out, even though writes are marked as failing.
  ASSERT_TRUE(lock.Hold(path, std::chrono::milliseconds(20)));
  EXPECT_TRUE(write()) << "waits out a brief lock while writes fail";
  lock.Release();
  // The successful write clears the failing state.
  EXPECT_TRUE((*db)->CheckWrites());
  EXPECT_TRUE(write());
  // Waiting again: a lock taken now is waited for, not failed at once.
  ASSERT_TRUE(lock.Hold(path, std::chrono::seconds(1)));
  // The value is 1 for the single inserted row, showing the write waited out the one-second lock.
  EXPECT_EQ(write().value_or(0), 1) << "waits out a lock shorter than the busy time-out";
}

// Picks up the per-test database from DBTest; TW_DIALECTS below runs it on both dialects.
class StatementTest : public DBTest {};

// Borrowed text reaches the engine as the copied kind does: the same rows
// match, and an empty view is the empty text, never NULL.
TEST_P(StatementTest, BorrowedTextMatchesCopiedText) {
  DBPtr db = OpenWithSchema();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE bind_probe (k TEXT, n INTEGER)"));
  const std::string longKey(100, 'k');
  struct Case {
    std::string_view k;
    int64_t n;
  };
  // The cases cover short text, 100-character text and a default string_view, whose data pointer
  // is null; that last one must bind as '' and not as NULL.
  for (const Case& c : std::initializer_list<Case>{{"short", 1}, {longKey, 2}, {std::string_view(), 3}}) {
    ASSERT_TRUE(db->Exec("INSERT INTO bind_probe (k, n) VALUES (?, ?)", {Arg::Borrowed(c.k), c.n}));
  }
  for (const Case& c : std::initializer_list<Case>{{"short", 1}, {longKey, 2}, {std::string_view(), 3}}) {
    EXPECT_EQ(Int(*db, "SELECT n FROM bind_probe WHERE k = ?", {Arg::Borrowed(c.k)}), c.n) << c.k;
    EXPECT_EQ(Int(*db, "SELECT n FROM bind_probe WHERE k = ?", {std::string(c.k)}), c.n) << c.k;
  }
  // No row holds NULL, so the empty view was bound as empty text.
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM bind_probe WHERE k IS NULL"), 0);
}

// TakeText reads as Text does, text moved out and other kinds converted.
TEST_P(StatementTest, TakeTextReadsAsText) {
  DBPtr db = OpenWithSchema();
  ASSERT_TRUE(db);
  auto row = db->Get("SELECT 'some text that is long enough to be kept apart' AS t, 42 AS n, NULL AS z");
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_EQ(row->TakeText("t"), "some text that is long enough to be kept apart");
  EXPECT_EQ(row->TakeText("n"), "42");
  // NULL and an unknown column both give nullopt, while the integer 42 is converted to text.
  EXPECT_EQ(row->TakeText("z"), std::nullopt);
  EXPECT_EQ(row->TakeText("missing"), std::nullopt);
}

// Prepared statements are kept per text: texts of one length that differ
// only between their first and last words are still different statements.
TEST_P(StatementTest, TextsAlikeAtBothEndsStayApart) {
  DBPtr db = OpenWithSchema();
  ASSERT_TRUE(db);
  // head and tail are the same in every text, and each middle is 13 characters long, so the three
  // texts share length, start and end; a cache keyed on those alone would return the wrong
  // statement.
  const std::string head = "SELECT /* a comment long enough to fill the first words */ ";
  const std::string tail = " AS v FROM (SELECT 1) AS one /* and another long one to fill the last words */";
  // The second round runs the statements the first round cached.
  for (int round = 0; round < 2; ++round) {
    for (std::string_view middle : {"'first-value'", "'other-value'", "'third-value'"}) {
      // The expected value is the middle without its quotes.
      EXPECT_EQ(Text(*db, head + std::string(middle) + tail), middle.substr(1, middle.size() - 2)) << middle;
    }
  }
}

TW_DIALECTS(StatementTest);

}  // namespace
}  // namespace tarnwick::database::testing
