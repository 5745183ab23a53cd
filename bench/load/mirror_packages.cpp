// A mirror run of many npm tarballs from a loopback registry into a fresh
// SQLite database and file store, through the proxy core as the mirror
// command runs it. The registry in this process makes each tarball's bytes
// on the fly from its name (pseudo-random, so nothing compresses or
// deduplicates them away). Prints items per second and bytes per second.
//
//   tw_bench_mirror_packages [ITEMS] [KIB_PER_ITEM] [WORKERS] [WORK_DIR]
//
// The two figures the mirror is held to:
//   tw_bench_mirror_packages 2000 16 16     (>= 500 items/s)
//   tw_bench_mirror_packages 100 10240 16   (>= 250 MB/s)
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "core/fetch/fetcher.h"
#include "core/fetch/resolver.h"
#include "core/proxy.h"
#include "mirror/mirror.h"
#include "mirror/sources.h"
#include "net/client.h"
#include "net/router.h"
#include "net/server.h"
#include "store/database/db.h"
#include "store/storage/storage.h"

namespace tw = tarnwick;
namespace fs = std::filesystem;

namespace {

// Serves npm-style tarballs from a loopback HTTP registry in this process and times a Mirror run
// over that many package URLs. The proxy's resolver points npm at that registry, and each
// tarball's bytes come from a generator seeded by the package name. Bodies are written in pieces
// of at most kChunk, so no tarball is held whole. Wall time and process CPU are taken around Run
// only, and the CPU figure includes the registry thread.
constexpr size_t kChunk = 256 * 1024;

// Fills buf with the bytes of one stream, continuing from state.
void fill(std::string& buf, uint64_t& state) {
  auto* p = reinterpret_cast<uint64_t*>(buf.data());
  // Performs one xorshift step per 64-bit word. The state carries over between calls, so
  // successive chunks of one tarball differ. A zero state would stay zero.
  for (size_t i = 0; i < buf.size() / 8; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    p[i] = state;
  }
}

// Adds user and system CPU for the whole process; for example, 2.5 s user and 0.7 s system give
// 3.2 s.
double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t items = argc > 1 ? std::stoul(argv[1]) : 2000;
  const size_t kib = argc > 2 ? std::stoul(argv[2]) : 16;
  const int workers = argc > 3 ? std::stoi(argv[3]) : 16;
  const fs::path work =
      argc > 4 ? fs::path(argv[4]) : fs::temp_directory_path() / fmt::format("tw-mirror-packages-{}", ::getpid());
  fs::create_directories(work / "store");
  const size_t size = kib * 1024;

  tw::net::Router router;
  router.Get("/{name}/-/{file}", [size](tw::net::ResponseWriter& w, tw::net::Request& r) {
    const std::string name(r.PathValue("name"));
    // The seed comes from the name alone, so every request for one package yields the same bytes.
    // Setting the low bit keeps the state nonzero.
    uint64_t state = std::hash<std::string>{}(name) | 1;
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Header().Set("Content-Length", std::to_string(size));
    w.WriteHeader(200);
    if (r.Method == "HEAD") return;
    // The buffer is capped at kChunk, so a 10,240 KiB item goes out in 40 writes of 256 KiB while
    // a 16 KiB item takes one.
    std::string buf(std::min(size, kChunk), '\0');
    for (size_t left = size; left > 0;) {
      fill(buf, state);
      const size_t n = std::min(left, buf.size());
      if (w.Write(std::string_view(buf.data(), n)).err) return;
      left -= n;
    }
  });
  tw::net::Server srv(router.AsHandler());
  if (auto s = srv.Listen("127.0.0.1:0"); !s) {
    std::fprintf(stderr, "%s\n", s.error().Message().c_str());
    return 1;
  }
  std::thread serving([&] { (void)srv.Serve(); });
  const std::string registryURL = "http://" + srv.Addr();

  auto db = tw::database::OpenOrCreate((work / "cache.db").string());
  // The schema is migrated before anything is mirrored into the new database.
  if (!db || !(*db)->MigrateSchema()) {
    std::fprintf(stderr, "database failed\n");
    return 1;
  }
  auto store = tw::storage::OpenBucket(tw::base::Context(), "file://" + (work / "store").string());
  if (!store) {
    std::fprintf(stderr, "storage: %s\n", store.error().Message().c_str());
    return 1;
  }
  tw::net::Client client;
  // Points the npm ecosystem at the loopback registry, so the package URLs below are fetched from
  // it.
  auto resolver = std::make_shared<tw::fetch::Resolver>(
      tw::fetch::NewResolver({tw::fetch::WithBaseURLs({{"npm", registryURL}})}));
  tw::base::Logger quiet(tw::base::NewDiscardHandler());
  auto proxy = tw::handler::NewProxy(db->get(), store->get(), tw::fetch::NewFetcher({tw::fetch::WithHTTPClient(client)}),
                                     resolver, quiet);
  auto m = tw::mirror::Mirror::New(proxy, db->get(), store->get(), quiet, workers);

  tw::mirror::PURLSource source;
  for (size_t i = 0; i < items; ++i) source.PURLs.push_back(fmt::format("pkg:npm/bench-{}@1.0.0", i));

  const double cpuBefore = cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  auto p = m->Run(tw::base::Context(), source);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpuSeconds() - cpuBefore;
  if (!p) {
    std::fprintf(stderr, "run failed: %s\n", p.error().Message().c_str());
    return 1;
  }
  // Failures are reported with the first error, but the figures still print. The exit status
  // reflects the failures at the end.
  if (p->Failed > 0) {
    std::fprintf(stderr, "%lld items failed, first: %s\n", static_cast<long long>(p->Failed),
                 p->Errors.empty() ? "" : p->Errors[0].Error.c_str());
  }
  double load[3] = {0, 0, 0};
  (void)::getloadavg(load, 3);
  // For example, 2000 completed in 3.2 s print 625 items/s.
  std::printf("mirrored %lld of %zu items x %zu KiB with %d workers in %.2f s: %.0f items/s, %.0f MB/s\n",
              static_cast<long long>(p->Completed), items, kib, workers, secs, static_cast<double>(p->Completed) / secs,
              static_cast<double>(p->Bytes) / secs / 1e6);
  // CPU over wall time as a percentage: 6.4 s of CPU in 3.2 s is 200%, two cores busy on average.
  std::printf("process CPU (mirror and the registry together): %.2f s, %.0f%% of one core; load average %.1f\n", cpu,
              100 * cpu / secs, load[0]);

  // The server is stopped and joined before the mirror and proxy are released, and those are
  // released before the store and database close.
  srv.Close();
  serving.join();
  m.reset();
  proxy.reset();
  (void)(*store)->Close();
  (void)(*db)->Close();
  if (argc <= 4) fs::remove_all(work);
  return p->Failed > 0 ? 1 : 0;
}
