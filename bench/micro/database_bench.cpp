// The metadata database on a SQLite file: recording fetched files (from one
// thread, and from 8 at once as concurrent fetches record them) and looking
// stored files up by key from many threads, over 10,000 artifacts.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "store/database/db.h"

namespace {

using namespace tarnwick;

constexpr int kArtifacts = 10'000;

std::string packagePURL(int i) { return fmt::format("pkg:npm/bench-{}", i); }
std::string versionPURL(int i) { return fmt::format("pkg:npm/bench-{}@1.0.{}", i, i % 7); }
std::string fileName(int i) { return fmt::format("bench-{}-1.0.{}.tgz", i, i % 7); }

base::Status record(database::DB& db, int i) {
  database::Package p;
  p.PURL = packagePURL(i);
  p.Ecosystem = "npm";
  p.Name = fmt::format("bench-{}", i);
  p.RegistryURL = "https://registry.example/" + fileName(i);
  p.EnrichedAt = base::Now();
  database::Version v;
  v.PURL = versionPURL(i);
  v.PackagePURL = p.PURL;
  v.Integrity = "sha512-x";
  v.EnrichedAt = base::Now();
  database::Artifact a;
  a.VersionPURL = v.PURL;
  a.Filename = fileName(i);
  a.UpstreamURL = *p.RegistryURL;
  a.StoragePath = fmt::format("npm/{}", i);
  a.ContentHash = fmt::format("{:064x}", i);
  a.Size = 4096;
  a.ContentType = "application/octet-stream";
  a.FetchedAt = base::Now();
  return db.RecordCachedArtifact(p, v, a);
}

struct Fixture {
  std::string dir;
  database::DBPtr db;
  std::atomic<int> next{0};  // the next artifact number to record
};

Fixture& fixture() {
  static Fixture f;
  static std::once_flag once;
  std::call_once(once, [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tw-db-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    f.dir = tmpl;
    auto db = database::OpenOrCreate(f.dir + "/proxy.db");
    if (!db || !(*db)->MigrateSchema()) std::abort();
    f.db = std::move(*db);
    std::atexit([] {
      (void)f.db->Close();
      std::filesystem::remove_all(f.dir);
    });
  });
  return f;
}

// Recorded artifacts per second in real time (a recording waits for its
// commit, so the time it spends off the CPU counts); the first 10,000 are
// the set the lookups use.
void BM_RecordCachedArtifact(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    if (!record(*f.db, f.next++)) state.SkipWithError("recording failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordCachedArtifact)->Iterations(kArtifacts)->UseRealTime()->Unit(benchmark::kMicrosecond);

// 8 recording threads, 10,000 artifacts in all: recordings that queue for
// the writer share commits.
void BM_RecordCachedArtifactConcurrently(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    if (!record(*f.db, f.next++)) state.SkipWithError("recording failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordCachedArtifactConcurrently)
    ->Threads(8)
    ->Iterations(kArtifacts / 8)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Lookups of a stored file by key, from 1 and 8 threads.
void BM_GetCachedArtifact(benchmark::State& state) {
  Fixture& f = fixture();
  if (state.thread_index() == 0) {
    while (f.next < kArtifacts) (void)record(*f.db, f.next++);
  }
  int i = state.thread_index() * 977;
  for (auto _ : state) {
    int k = i++ % kArtifacts;
    auto got = f.db->GetCachedArtifact(packagePURL(k), versionPURL(k), fileName(k));
    if (!got || !*got) state.SkipWithError("lookup failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetCachedArtifact)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
