// Seeds the SQLite database of the package-pages load figure: npm package
// "big" with 500 versions (the package page's list) and its 1.0.0 with 50
// cached files (the version page's artifacts), plus a few vulnerabilities.
//
//   tw_bench_package_pages_seed DB_PATH
#include <fmt/format.h>

#include <cstdio>

#include "store/database/db.h"

using namespace tarnwick;

// Creates a new SQLite database at the given path and fills it in one transaction. It adds one npm
// package with 500 versions, 50 artifacts under its 1.0.0 and 5 vulnerabilities. The exit status
// is 2 on wrong usage and 1 on any failure.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DB_PATH\n", argv[0]);
    return 2;
  }
  auto db = database::Create(argv[1]);
  if (!db) {
    std::fprintf(stderr, "create: %s\n", db.error().Message().c_str());
    return 1;
  }
  auto tx = (*db)->Begin();
  if (!tx) return 1;
  // A fixed base time, so every run seeds the same timestamps.
  const base::Time t0(std::chrono::seconds(1'700'000'000));
  bool ok = tx->Exec("INSERT INTO packages (purl, ecosystem, name, latest_version, license, description, homepage, "
                     "repository_url) VALUES ('pkg:npm/big', 'npm', 'big', '500.0.0', 'MIT', 'A package of many "
                     "versions', 'https://big.example', 'https://github.com/big/big')")
                .has_value();
  // Checking ok in each loop condition stops inserting at the first failure. Version i is
  // published and created i hours after t0, so 500.0.0 falls at t0 plus 500 hours.
  for (int i = 1; ok && i <= 500; i++) {
    std::string v = fmt::format("{}.0.0", i);
    ok = tx->Exec("INSERT INTO versions (purl, package_purl, license, published_at, integrity, created_at) "
                  "VALUES (?, 'pkg:npm/big', 'MIT', ?, 'sha512-x', ?)",
                  {"pkg:npm/big@" + v, t0 + base::Duration(std::chrono::hours(i)),
                   t0 + base::Duration(std::chrono::hours(i))})
             .has_value();
  }
  for (int i = 0; ok && i < 50; i++) {
    // The two-digit width names the files part00 to part49. Sizes run from 1000 to 1049 and hit
    // counts from 0 to 49.
    std::string file = fmt::format("big-1.0.0-part{:02}.tgz", i);
    ok = tx->Exec("INSERT INTO artifacts (version_purl, filename, upstream_url, storage_path, content_hash, size, "
                  "fetched_at, hit_count, source) VALUES ('pkg:npm/big@1.0.0', ?, ?, ?, ?, ?, ?, ?, 'upstream')",
                  {file, "https://registry.example/" + file, "npm/ab/" + file, std::string(64, 'a'),
                   int64_t(1000 + i), t0, int64_t(i)})
             .has_value();
  }
  // CVSS scores run from 7.0 to 7.4 in steps of 0.1.
  for (int i = 0; ok && i < 5; i++) {
    ok = tx->Exec("INSERT INTO vulnerabilities (vuln_id, ecosystem, package_name, severity, summary, fixed_version, "
                  "cvss_score) VALUES (?, 'npm', 'big', 'high', 'A flaw', '2.0.0', ?)",
                  {fmt::format("GHSA-big-{}", i), 7.0 + i * 0.1})
             .has_value();
  }
  // Nothing is committed unless every insert succeeded.
  if (!ok || !tx->Commit()) {
    std::fprintf(stderr, "seeding failed\n");
    return 1;
  }
  (void)(*db)->Close();
  return 0;
}
