// Search and listing over 100,000 cached packages on a SQLite file, as the
// UI's search page and package list ask for them: one page of 20.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "store/database/db.h"

namespace {

using namespace tarnwick;

// The names are spread over the five ecosystems in turn, so each ecosystem holds 20,000 packages;
// one in 997 is named leftpad (i = 0, 997, ..., 99,709), which makes 101.
constexpr int kPackages = 100'000;
constexpr const char* kEcosystems[] = {"npm", "pypi", "cargo", "gem", "maven"};

// Shared by every benchmark in the file; dir is the mkdtemp directory that holds proxy.db and is
// removed at exit.
struct Fixture {
  std::string dir;
  database::DBPtr db;
};

// Rows are written directly in one transaction: building the set is not
// what is measured.
Fixture& fixture() {
  // call_once builds the database only on the first call, whichever benchmark makes it, and every
  // later caller shares it.
  static Fixture f;
  static std::once_flag once;
  std::call_once(once, [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tw-search-bench-XXXXXX";
    // mkdtemp fills in the XXXXXX in place; any setup failure aborts, because no benchmark could
    // run on a partial set.
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    f.dir = tmpl;
    auto db = database::OpenOrCreate(f.dir + "/proxy.db");
    if (!db) std::abort();
    f.db = std::move(*db);
    auto tx = f.db->Begin();
    if (!tx) std::abort();
    base::Time t0 = base::Now();
    for (int i = 0; i < kPackages; ++i) {
      std::string eco = kEcosystems[i % 5];
      std::string name = fmt::format("pkg-{}-{}", i % 997 == 0 ? "leftpad" : "lib", i);
      std::string purl = fmt::format("pkg:{}/{}", eco, name), ver = purl + "@1.0.0";
      // Each package gets one version and one artifact, with a size from 1000 to 5999, a hit count
      // from 0 to 999 and a fetch time i seconds before t0, so the sorts have varied values to
      // order.
      bool ok = tx->Exec("INSERT INTO packages (purl, ecosystem, name, latest_version) VALUES (?, ?, ?, '1.0.0')",
                         {purl, eco, name}) &&
                tx->Exec("INSERT INTO versions (purl, package_purl) VALUES (?, ?)", {ver, purl}) &&
                tx->Exec("INSERT INTO artifacts (version_purl, filename, upstream_url, storage_path, size, hit_count, "
                         "fetched_at) VALUES (?, 'f.tgz', '', ?, ?, ?, ?)",
                         {ver, fmt::format("s/{}", i), 1000 + i % 5000, i % 1000, t0 - base::Second * i});
      if (!ok) std::abort();
    }
    if (!tx->Commit()) std::abort();
    // Registered inside call_once, so it runs once; it closes the database before deleting the
    // directory that holds its file.
    std::atexit([] {
      (void)f.db->Close();
      std::filesystem::remove_all(f.dir);
    });
  });
  return f;
}

// A search that matches 1 package in 997, and one that matches every name.
void BM_SearchPackages(benchmark::State& state) {
  Fixture& f = fixture();
  const char* query = state.range(0) == 0 ? "leftpad" : "lib";
  for (auto _ : state) {
    auto r = f.db->SearchPackages(query, "", 20, 0);
    if (!r || r->empty()) state.SkipWithError("search failed");
  }
}
BENCHMARK(BM_SearchPackages)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_CountSearchResults(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto r = f.db->CountSearchResults("leftpad", "");
    if (!r) state.SkipWithError("count failed");
  }
}
BENCHMARK(BM_CountSearchResults)->Unit(benchmark::kMillisecond);

void BM_SearchPackagesInEcosystem(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // The npm filter keeps the packages with i % 5 == 0, which is 20,000 of them.
    auto r = f.db->SearchPackages("lib", "npm", 20, 0);
    if (!r || r->empty()) state.SkipWithError("search failed");
  }
}
BENCHMARK(BM_SearchPackagesInEcosystem)->Unit(benchmark::kMillisecond);

void BM_ListCachedPackages(benchmark::State& state) {
  Fixture& f = fixture();
  static const char* kSorts[] = {"hits", "name", "size", "vulns", "cached_at", "ecosystem"};
  // DenseRange(0, 5) below passes indices 0 to 5, one for each entry of kSorts; the label names
  // the sort in the results.
  const char* sort = kSorts[state.range(0)];
  state.SetLabel(sort);
  for (auto _ : state) {
    auto r = f.db->ListCachedPackages("", sort, 20, 40);
    if (!r || r->empty()) state.SkipWithError("listing failed");
  }
}
BENCHMARK(BM_ListCachedPackages)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

void BM_CountCachedPackages(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto r = f.db->CountCachedPackages("");
    if (!r) state.SkipWithError("count failed");
  }
}
BENCHMARK(BM_CountCachedPackages)->Unit(benchmark::kMillisecond);

}  // namespace
