// The loopback relay on a mirror fetch's hot path: a 1 GiB upstream answer
// streamed through a route with a repository limit and the cache budget on,
// beside the same answer read straight from the upstream.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "base/io.h"
#include "gitcache/cache.h"
#include "gitcache/relay.h"
#include "net/client.h"
#include "net/server.h"

namespace {

using namespace tarnwick;

constexpr int64_t kAnswer = int64_t{1} << 30;

// A fresh mkdtemp directory under TW_TEST_TMP or the system temp directory, removed with its
// contents when the object is destroyed.
struct Dir {
  std::string path;
  Dir() {
    const char* base = getenv("TW_TEST_TMP");
    path = std::string(base && *base ? base : std::filesystem::temp_directory_path().c_str()) + "/relaybench-XXXXXX";
    if (!mkdtemp(path.data())) abort();
  }
  ~Dir() { std::filesystem::remove_all(path); }
};

// An upstream that answers every request with kAnswer bytes.
struct BigUpstream {
  // 1 GiB in 256 KiB writes is 4,096 writes per answer; the loop stops early once a write fails,
  // as when the client goes away.
  std::string chunk = std::string(256 << 10, 'p');
  net::Server srv{[this](net::ResponseWriter& w, net::Request&) {
    w.Header().Set("Content-Type", "application/x-git-upload-pack-advertisement");
    w.Header().Set("Content-Length", std::to_string(kAnswer));
    w.WriteHeader(200);
    for (int64_t sent = 0; sent < kAnswer; sent += static_cast<int64_t>(chunk.size())) {
      if (w.Write(chunk).err) return;
    }
  }};
  BigUpstream() {
    // Port 0 lets the system pick a free port; url() reads the bound address back from Addr.
    if (!srv.Listen("127.0.0.1:0") || !srv.Start()) abort();
  }
  std::string url() const { return "http://" + srv.Addr(); }
};

// Returns the bytes read before the body reports any error, end of stream included, or -1 when the
// request itself fails; the thread_local buffer avoids a 256 KiB allocation per call.
int64_t drain(const std::string& url) {
  net::Client client;
  auto resp = client.Get(base::Context(), url);
  if (!resp) return -1;
  static thread_local std::string buf(256 << 10, '\0');
  int64_t n = 0;
  for (;;) {
    auto r = resp->Body->Read(buf);
    n += static_cast<int64_t>(r.n);
    if (r.err) break;
  }
  return n;
}

void BM_Relay1GiBWithLimitAndBudget(benchmark::State& state) {
  BigUpstream up;
  Dir d;
  gitcache::Options o;
  o.CacheDir = d.path;
  // An 8 GiB cache and the 2 GiB route limit below both lie above the 1 GiB answer, so the answer
  // fits within each.
  o.MaxSize = int64_t{8} << 30;
  auto cache = gitcache::Cache::New(o);
  if (!cache) return state.SkipWithError(cache.error().Message().c_str());
  for (auto _ : state) {
    gitcache::reservation budget(**cache);
    auto reg = (*cache)->gitRelay().registerRoute(up.url() + "/org/app.git", int64_t{2} << 30, &budget);
    const int64_t n = drain(reg.url + "/info/refs?service=git-upload-pack");
    if (n != kAnswer) state.SkipWithError("short answer through the relay");
    // Releasing the budget and removing the route on each pass lets the next pass start from the
    // same state.
    budget.release();
    reg.remove();
  }
  state.SetBytesProcessed(state.iterations() * kAnswer);
}
// Real time is measured because the bytes move on server threads as well as on this one; each run
// is one 1 GiB iteration, repeated three times.
BENCHMARK(BM_Relay1GiBWithLimitAndBudget)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Direct1GiB(benchmark::State& state) {
  BigUpstream up;
  for (auto _ : state) {
    if (drain(up.url() + "/org/app.git/info/refs?service=git-upload-pack") != kAnswer)
      state.SkipWithError("short answer");
  }
  state.SetBytesProcessed(state.iterations() * kAnswer);
}
BENCHMARK(BM_Direct1GiB)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
