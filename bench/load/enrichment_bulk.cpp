// Bulk registry lookups of the enrichment against a slow registry: a
// loopback npm registry in this process answers every packument after
// 20 ms, and RegistriesClient::BulkLookup asks it for 1,000 packages. With
// 15 lookups at a time the floor is ceil(1000 / 15) x 20 ms = 1.34 s; the
// target is at most 1.5 s over at most 15 connections, reused. Prints, per
// run, the wall time, the most requests the registry saw at once and the
// connections it saw, then the median, the client's CPU time and the
// machine's load average.
//
//   tw_bench_enrichment_bulk [PACKAGES] [RUNS]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "enrichment/registries.h"
#include "identity/purl/purl.h"
#include "net/server.h"

namespace tw = tarnwick;

namespace {

constexpr auto kDelay = std::chrono::milliseconds(20);

struct registry {
  std::mutex mu;
  std::set<std::string> peers;     // one per connection, this run
  std::set<std::string> allPeers;  // over every run
  int inFlight = 0;
  int maxInFlight = 0;
  std::atomic<int> requests{0};

  void reset() {
    std::lock_guard lock(mu);
    peers.clear();
    maxInFlight = 0;
    requests = 0;
  }

  void serve(tw::net::ResponseWriter& w, tw::net::Request& r) {
    {
      std::lock_guard lock(mu);
      peers.insert(r.RemoteAddr);
      allPeers.insert(r.RemoteAddr);
      maxInFlight = std::max(maxInFlight, ++inFlight);
    }
    ++requests;
    std::this_thread::sleep_for(kDelay);
    const std::string name = r.Path.substr(1);
    const std::string body = fmt::format(
        R"({{"_id":"{0}","name":"{0}","description":"package {0}","dist-tags":{{"latest":"1.0.0"}},)"
        R"("versions":{{"1.0.0":{{"name":"{0}","version":"1.0.0","license":"MIT",)"
        R"("dist":{{"tarball":"https://registry.example/{0}/-/{0}-1.0.0.tgz"}}}}}},)"
        R"("time":{{"1.0.0":"2024-01-01T00:00:00.000Z"}}}})",
        name);
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(body);
    std::lock_guard lock(mu);
    --inFlight;
  }
};

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  const int packages = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;

  registry reg;
  tw::net::Server srv([&](tw::net::ResponseWriter& w, tw::net::Request& r) { reg.serve(w, r); });
  if (auto st = srv.Listen("127.0.0.1:0"); !st) {
    std::fprintf(stderr, "listen: %s\n", st.error().Message().c_str());
    return 1;
  }
  if (auto st = srv.Start(); !st) {
    std::fprintf(stderr, "serve: %s\n", st.error().Message().c_str());
    return 1;
  }
  const std::string base = "http://" + srv.Addr();

  std::vector<std::string> purls;
  for (int i = 0; i < packages; ++i) {
    purls.push_back(tw::purl::New("npm", "", fmt::format("pkg-{}", i), "", {{"repository_url", base}}).ToString());
  }

  // One client for every run, as the server keeps one service: its
  // connections stay pooled from run to run.
  const auto client = tw::enrichment::NewRegistriesClient("enrichment", {.AllowLoopback = true});
  const double floor = std::ceil(packages / 15.0) * std::chrono::duration<double>(kDelay).count();
  std::printf("BulkLookup of %d npm packages, registry answering each after %lld ms; floor %.2f s at 15 at a time\n",
              packages, static_cast<long long>(kDelay.count()), floor);
  std::vector<double> walls;
  const double cpu0 = cpuSeconds();
  for (int run = 0; run < runs; ++run) {
    reg.reset();
    const auto t0 = std::chrono::steady_clock::now();
    auto got = client.BulkLookup(tw::base::Context(), purls);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    walls.push_back(wall);
    std::lock_guard lock(reg.mu);
    std::printf("run %d: %.3f s, %zu packages found, %d requests, at most %d in flight, %zu connections\n", run + 1,
                wall, got.size(), reg.requests.load(), reg.maxInFlight, reg.peers.size());
  }
  const double cpu = cpuSeconds() - cpu0;
  std::sort(walls.begin(), walls.end());
  std::printf("median %.3f s (target <= 1.50 s, floor %.2f s); client and registry CPU %.2f s over %d runs\n",
              walls[walls.size() / 2], floor, cpu, runs);
  std::printf("%zu connections over all runs (reused from run to run when it stays at most 15)\n", reg.allPeers.size());
  std::printf("load average %s on %u cores\n", loadAverage().c_str(), std::thread::hardware_concurrency());
  srv.Close();
  return 0;
}
