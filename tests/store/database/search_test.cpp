// The search and the package listing against the plain joins they must
// agree with, on a cache that is changed in every way recording, hit
// counting, eviction, re-keying and deletion change it. Both engines answer
// from per-package totals kept by triggers, so a trigger that misses a
// change shows up here as a row, a figure or an order that differs from the
// joins.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include <fmt/format.h>

#include "store/database/db_fixture.h"

namespace tarnwick::database::testing {
namespace {

// The joins, written out once as the definition of each answer. Ties are
// listed in the order SQLite's grouped joins produce them (package id for
// the search, purl for the listing); PostgreSQL's tie order is its own, so
// the comparison there is made on ties sorted by name.
constexpr std::string_view kColumns =
    "p.ecosystem, p.name, p.latest_version, p.license, COALESCE(SUM(a.hit_count), 0) as hits, "
    "COALESCE(SUM(a.size), 0) as size, MAX(a.fetched_at) as cached_at";
constexpr std::string_view kGroup = "GROUP BY p.id, p.purl, p.ecosystem, p.name, p.latest_version, p.license";

std::string orderBy(std::string_view key, std::string_view tie) {
  if (key == "name") return fmt::format("p.name ASC, {}", tie);
  if (key == "size") return fmt::format("size DESC, {}", tie);
  if (key == "vulns") return fmt::format("vuln_count DESC, p.name ASC, {}", tie);
  if (key == "cached_at") return fmt::format("cached_at DESC, {}", tie);
  if (key == "ecosystem") return fmt::format("p.ecosystem ASC, p.name ASC, {}", tie);
  return fmt::format("hits DESC, {}", tie);
}

// One row of either answer as text, every member included.
std::string line(const Row& r) {
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", r.TextOr("ecosystem"), r.TextOr("name"),
                     r.Text("latest_version").value_or("-"), r.Text("license").value_or("-"), r.Int("hits").value_or(0),
                     r.Int("size").value_or(0), r.Text("cached_at").value_or("-"), r.Int("vuln_count").value_or(0));
}
std::string line(const SearchResult& s, int64_t vulns = 0) {
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", s.Ecosystem, s.Name, s.LatestVersion.value_or("-"),
                     s.License.value_or("-"), s.Hits, s.Size, s.CachedAt.value_or("-"), vulns);
}

// The pattern of names holding q as it is written: "%", "_" and "\" in q
// match only themselves.
std::string literally(std::string_view q) {
  std::string out = "%";
  for (char c : q) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out + "%";
}

class SearchTest : public DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    db = OpenWithSchema();
    ASSERT_TRUE(db);
  }

  std::vector<std::string> want(const std::string& sql, const Args& args) {
    auto rows = db->Select(sql, args);
    EXPECT_TRUE(rows) << sql << ": " << rows.error().Message();
    std::vector<std::string> out;
    if (rows) {
      for (const Row& r : *rows) out.push_back(line(r));
    }
    return out;
  }
  int64_t wantCount(const std::string& sql, const Args& args) {
    auto rows = db->Select(sql, args);
    EXPECT_TRUE(rows) << sql << ": " << rows.error().Message();
    return rows && !rows->empty() ? rows->front().FirstInt().value_or(-1) : -1;
  }

  // PostgreSQL lists ties in an order of its own: compare its pages as
  // sets. (Pages cut through a tie may differ there, so only whole answers
  // are compared on it.)
  void same(std::vector<std::string> got, std::vector<std::string> w, const std::string& what) {
    if (postgres()) {
      std::sort(got.begin(), got.end());
      std::sort(w.begin(), w.end());
    }
    EXPECT_EQ(got, w) << what;
  }

  std::pair<std::string, Args> filter(std::string_view eco) {
    if (eco.empty()) return {"", {}};
    auto [cond, args] = ecosystemFilter(eco);
    return {" AND " + cond, args};
  }

  void checkAll(const std::string& stage) {
    struct Page {
      int limit, offset;
    };
    std::vector<Page> pages = {{1000, 0}};
    if (!postgres()) pages.insert(pages.end(), {{7, 0}, {7, 7}, {5, 33}, {10, 1000}});
    for (std::string_view eco : {"", "npm", "packagist", "golang"}) {
      auto [cond, ecoArgs] = filter(eco);
      for (std::string_view q : {"", "a", "B", "_b", "a%c", "lib", "zz", "\\"}) {
        for (Page pg : pages) {
          Args args{literally(q)};
          args.insert(args.end(), ecoArgs.begin(), ecoArgs.end());
          Args counted = args;
          args.emplace_back(pg.limit);
          args.emplace_back(pg.offset);
          auto got = db->SearchPackages(q, eco, pg.limit, pg.offset);
          ASSERT_TRUE(got) << got.error().Message();
          std::vector<std::string> lines;
          for (const auto& s : *got) lines.push_back(line(s));
          same(lines,
               want(fmt::format("SELECT {} FROM packages p LEFT JOIN versions v ON v.package_purl = p.purl "
                                "LEFT JOIN artifacts a ON a.version_purl = v.purl WHERE p.name LIKE ? ESCAPE '\\'{} "
                                "AND a.storage_path IS NOT NULL {} ORDER BY {} LIMIT ? OFFSET ?",
                                kColumns, cond, kGroup, orderBy("hits", "p.id")),
                    args),
               fmt::format("{}: search '{}' in '{}' limit {} offset {}", stage, q, eco, pg.limit, pg.offset));
          if (pg.offset != 0) continue;
          EXPECT_EQ(db->CountSearchResults(q, eco).value_or(-1),
                    wantCount(fmt::format("SELECT COUNT(DISTINCT p.purl) FROM packages p LEFT JOIN versions v ON "
                                          "v.package_purl = p.purl LEFT JOIN artifacts a ON a.version_purl = v.purl "
                                          "WHERE p.name LIKE ? ESCAPE '\\'{} AND a.storage_path IS NOT NULL",
                                          cond),
                              counted))
              << stage << ": count " << q << " in " << eco;
        }
      }
      for (std::string_view key : {"hits", "name", "size", "vulns", "cached_at", "ecosystem", "Name"}) {
        for (Page pg : pages) {
          Args args = ecoArgs;
          args.emplace_back(pg.limit);
          args.emplace_back(pg.offset);
          auto got = db->ListCachedPackages(eco, key, pg.limit, pg.offset);
          ASSERT_TRUE(got) << got.error().Message();
          std::vector<std::string> lines;
          for (const auto& item : *got) lines.push_back(line(item, item.VulnCount));
          same(lines,
               want(fmt::format("SELECT {}, COALESCE(v.vuln_count, 0) as vuln_count FROM packages p "
                                "JOIN versions v2 ON v2.package_purl = p.purl JOIN artifacts a ON a.version_purl = "
                                "v2.purl LEFT JOIN (SELECT ecosystem, package_name, COUNT(*) as vuln_count FROM "
                                "vulnerabilities GROUP BY ecosystem, package_name) v ON v.ecosystem = p.ecosystem "
                                "AND v.package_name = p.name WHERE a.storage_path IS NOT NULL{} {}, v.vuln_count "
                                "ORDER BY {} LIMIT ? OFFSET ?",
                                kColumns, cond, kGroup, orderBy(key, "p.purl")),
                    args),
               fmt::format("{}: list by '{}' in '{}' limit {} offset {}", stage, key, eco, pg.limit, pg.offset));
        }
      }
      EXPECT_EQ(db->CountCachedPackages(eco).value_or(-1),
                wantCount(fmt::format("SELECT COUNT(DISTINCT p.purl) FROM packages p JOIN versions v ON "
                                      "v.package_purl = p.purl JOIN artifacts a ON a.version_purl = v.purl "
                                      "WHERE a.storage_path IS NOT NULL{}",
                                      cond),
                          ecoArgs))
          << stage << ": count cached in " << eco;
    }
  }

  void exec(const std::string& sql, const Args& args = {}) { ASSERT_TRUE(db->Exec(sql, args)) << sql; }

  DBPtr db;
};
TW_DIALECTS(SearchTest);

// A cache with ties in every sort key, names that exercise LIKE (case, _,
// % and \ in names), several versions and files per package, files never
// cached or evicted, versions without a package row and files without a
// version row. Packages are recorded in an order unlike their purls', so id
// and purl order differ.
TEST_P(SearchTest, AnswersEqualTheJoinsThroughEveryKindOfChange) {
  std::mt19937 rng(12);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* ecos[] = {"npm", "NPM", "composer", "packagist", "go", "pypi"};
  const char* stems[] = {"ab", "Abc", "a_b", "axb", "lib", "a%c", "b\\x", "zed", "AB"};
  const base::Time t0 = base::Time(std::chrono::seconds(1'700'000'000));
  std::vector<int> order(60);
  for (int i = 0; i < 60; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  int file = 0;
  for (int i : order) {
    std::string eco = ecos[i % 6], name = fmt::format("{}{}", stems[i % 9], i / 9);
    std::string purl = fmt::format("pkg:{}/{}", eco, name);
    if (i % 10 != 9) {  // every tenth has no package row
      exec("INSERT INTO packages (purl, ecosystem, name, latest_version, license) VALUES (?, ?, ?, ?, ?)",
           {purl, eco, name, i % 4 ? Arg(fmt::format("{}.0", i % 3)) : Arg(), i % 3 ? Arg("MIT") : Arg()});
    }
    for (int v = 0; v < 1 + pick(3); ++v) {
      std::string ver = fmt::format("{}@{}", purl, v);
      if (pick(8) != 0) exec("INSERT INTO versions (purl, package_purl) VALUES (?, ?)", {ver, purl});
      for (int f = 0; f < pick(4); ++f) {
        exec("INSERT INTO artifacts (version_purl, filename, upstream_url, storage_path, size, hit_count, "
             "fetched_at) VALUES (?, ?, '', ?, ?, ?, ?)",
             {ver, fmt::format("f{}", file), pick(5) ? Arg(fmt::format("s/{}", file)) : Arg(),
              pick(6) ? Arg(int64_t{10 * pick(4)}) : Arg(), int64_t{pick(3)},
              pick(7) ? Arg(t0 + base::Hour * pick(3)) : Arg()});
        ++file;
      }
    }
  }
  exec("INSERT INTO vulnerabilities (vuln_id, ecosystem, package_name) VALUES ('V1', 'npm', 'ab0'), "
       "('V2', 'npm', 'ab0'), ('V3', 'pypi', 'Abc1'), ('V4', 'packagist', 'lib0')");
  checkAll("recorded");

  // Downloads counted alone, then with other columns in the same change.
  exec("UPDATE artifacts SET hit_count = hit_count + 3, last_accessed_at = ? WHERE id % 3 = 0", {t0});
  exec("UPDATE artifacts SET hit_count = NULL WHERE id % 29 = 0");
  exec("UPDATE artifacts SET hit_count = hit_count + 1, size = COALESCE(size, 0) + 1 WHERE id % 5 = 0");
  ASSERT_TRUE(db->RecordArtifactHit("pkg:npm/ab0@0", "f0"));
  checkAll("counted");

  // Eviction, caching again, a later fetch, re-keying and deletion.
  exec("UPDATE artifacts SET storage_path = NULL, size = NULL WHERE id % 7 = 0");
  exec("UPDATE artifacts SET storage_path = 'again/' || id WHERE id % 14 = 0 OR storage_path IS NULL AND id % 4 = 1");
  exec("UPDATE artifacts SET fetched_at = ? WHERE id % 6 = 0", {t0 + base::Hour * 5});
  exec("UPDATE artifacts SET version_purl = (SELECT MIN(purl) FROM versions) WHERE id % 11 = 0");
  exec("DELETE FROM artifacts WHERE id % 13 = 0");
  checkAll("evicted, re-keyed and deleted");

  // Versions arriving after their files, moving and going; packages going,
  // coming back after their files, and renamed.
  exec(fmt::format("INSERT INTO versions (purl, package_purl) SELECT DISTINCT a.version_purl, "
                   "substr(a.version_purl, 1, {}(a.version_purl, '@') - 1) FROM artifacts a "
                   "WHERE NOT EXISTS (SELECT 1 FROM versions v WHERE v.purl = a.version_purl)",
                   postgres() ? "strpos" : "instr"));
  exec("UPDATE versions SET package_purl = (SELECT MAX(purl) FROM packages) WHERE id % 17 = 0");
  exec("DELETE FROM versions WHERE id % 19 = 0");
  exec("DELETE FROM packages WHERE id % 8 = 0");
  exec("INSERT INTO packages (purl, ecosystem, name) SELECT v.package_purl, 'npm', 'late' || MIN(v.id) "
       "FROM versions v WHERE NOT EXISTS (SELECT 1 FROM packages p WHERE p.purl = v.package_purl) "
       "GROUP BY v.package_purl");
  exec("UPDATE packages SET name = name || 'B', ecosystem = 'golang' WHERE id % 5 = 0");
  exec("UPDATE packages SET purl = purl || '-moved' WHERE id % 9 = 0");
  checkAll("versions and packages changed");
}

// Writers of one package at the same moment: new files, downloads counted,
// files evicted and the package row replaced, a few changes to a
// transaction. On PostgreSQL they really overlap, and a recount that read a
// snapshot missing another writer's change would leave the totals off.
TEST_P(SearchTest, OverlappingWritersOfOnePackageLeaveItsTotalsExact) {
  exec("INSERT INTO packages (purl, ecosystem, name) VALUES ('pkg:npm/hot', 'npm', 'hot')");
  exec("INSERT INTO versions (purl, package_purl) VALUES ('pkg:npm/hot@0', 'pkg:npm/hot')");
  exec("INSERT INTO artifacts (version_purl, filename, upstream_url, storage_path, size, hit_count) "
       "VALUES ('pkg:npm/hot@0', 'seed', '', 's', 1, 0)");
  std::vector<std::thread> writers;
  std::vector<std::string> failures(4);
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([this, w, &failures] {
      for (int i = 0; i < 25 && failures[w].empty(); ++i) {
        std::string ver = fmt::format("pkg:npm/hot@{}.{}", w, i);
        std::vector<std::pair<std::string, Args>> steps = {
            {"INSERT INTO versions (purl, package_purl) VALUES (?, 'pkg:npm/hot')", {ver}},
            {"INSERT INTO artifacts (version_purl, filename, upstream_url, storage_path, size, hit_count) "
             "VALUES (?, 'f', '', ?, ?, 1)",
             {ver, fmt::format("s/{}/{}", w, i), int64_t{10 + i}}},
            {"UPDATE artifacts SET hit_count = hit_count + 1 WHERE version_purl = 'pkg:npm/hot@0'", {}},
        };
        if (i % 5 == 4) steps.push_back({"UPDATE artifacts SET storage_path = NULL WHERE version_purl = ?", {ver}});
        if (w == 0 && i % 8 == 7) {
          steps.push_back({"DELETE FROM packages WHERE purl = 'pkg:npm/hot'", {}});
          steps.push_back({"INSERT INTO packages (purl, ecosystem, name) VALUES ('pkg:npm/hot', 'npm', 'hot')", {}});
        }
        auto tx = db->Begin();
        if (!tx) {
          failures[w] = tx.error().Message();
          break;
        }
        for (const auto& [sql, args] : steps) {
          if (auto r = tx->Exec(sql, args); !r) {
            failures[w] = sql + ": " + r.error().Message();
            break;
          }
        }
        if (auto st = tx->Commit(); !st && failures[w].empty()) failures[w] = st.error().Message();
      }
    });
  }
  for (std::thread& t : writers) t.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  checkAll("written at once");
  auto top = db->ListCachedPackages("", "hits", 1, 0);
  ASSERT_TRUE(top && top->size() == 1);
  // The seed counted 100 times, and one download for each of the 80 new
  // files still cached.
  EXPECT_EQ(top->front().Hits, 100 + 80);
}

// A database made before the totals existed gets them filled from what it
// already holds.
TEST_P(SearchTest, AnExistingCacheIsCountedWhenTheTotalsArrive) {
  exec("INSERT INTO packages (purl, ecosystem, name) VALUES ('pkg:npm/old', 'npm', 'old'), ('pkg:npm/new', 'npm', 'new')");
  exec("INSERT INTO versions (purl, package_purl) VALUES ('pkg:npm/old@1', 'pkg:npm/old'), ('pkg:npm/new@1', 'pkg:npm/new')");
  exec("INSERT INTO artifacts (version_purl, filename, upstream_url, storage_path, size, hit_count) VALUES "
       "('pkg:npm/old@1', 'a', '', 'x', 5, 7), ('pkg:npm/old@1', 'b', '', 'y', 6, 1), "
       "('pkg:npm/new@1', 'c', '', 'z', 1, 2)");
  // As an older database: no totals, and the migration not yet applied.
  if (postgres()) {
    for (const char* sql : {"DROP FUNCTION package_totals_refresh, package_totals_artifacts, package_totals_versions, "
                            "package_totals_packages CASCADE",
                            "DROP TABLE package_totals",
                            "DELETE FROM migrations WHERE name = '024_add_postgres_package_totals'"}) {
      exec(sql);
    }
  } else {
    for (const char* sql : {"DROP TABLE package_totals", "DELETE FROM migrations WHERE name = '022_add_package_totals'"}) {
      exec(sql);
    }
    auto rows = db->Select("SELECT name FROM sqlite_master WHERE type = 'trigger'");
    ASSERT_TRUE(rows);
    for (const Row& r : *rows) exec(fmt::format("DROP TRIGGER {}", r.TextOr("name")));
  }
  ASSERT_TRUE(db->MigrateSchema());
  checkAll("migrated");
  auto top = db->SearchPackages("", "", 1, 0);
  ASSERT_TRUE(top && top->size() == 1);
  EXPECT_EQ(line(top->front()), "npm|old|-|-|8|11|-|0");
}

// A page far past the end (its offset beyond 32 bits) lists nothing.
TEST_P(SearchTest, DeepPagesAreEmpty) {
  exec("INSERT INTO packages (purl, ecosystem, name) VALUES ('pkg:npm/a', 'npm', 'a')");
  exec("INSERT INTO versions (purl, package_purl) VALUES ('pkg:npm/a@1', 'pkg:npm/a')");
  exec("INSERT INTO artifacts (version_purl, filename, upstream_url, storage_path, size, hit_count) "
       "VALUES ('pkg:npm/a@1', 'f', '', 's', 1, 1)");
  exec("INSERT INTO vulnerabilities (vuln_id, ecosystem, package_name) VALUES ('V1', 'npm', 'a')");
  for (int64_t offset : {int64_t{1}, int64_t{2'147'483'600}, int64_t{4'294'967'300}, int64_t{1} << 62}) {
    EXPECT_TRUE(db->SearchPackages("", "", 50, offset).value_or(std::vector<SearchResult>{1}).empty()) << offset;
    for (std::string_view key : {"hits", "vulns"}) {
      auto page = db->ListCachedPackages("", key, 50, offset);
      ASSERT_TRUE(page) << page.error().Message();
      EXPECT_TRUE(page->empty()) << key << " " << offset;
    }
  }
}

}  // namespace
}  // namespace tarnwick::database::testing
