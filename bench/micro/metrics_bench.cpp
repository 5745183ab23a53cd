// The per-request recording path: every request records its status and
// duration, its response bytes and usually a cache hit, so these run on
// every request of every worker thread.
#include <benchmark/benchmark.h>

#include "core/metrics/metrics.h"

namespace {

using namespace tarnwick;

void BM_RecordRequestAndResponse(benchmark::State& state) {
  for (auto _ : state) {
    metrics::RecordRequest("npm", 200, 3 * base::Millisecond);
    metrics::RecordResponse("npm", "npm", 4096);
    metrics::RecordArtifactCacheHit("npm");
  }
}
BENCHMARK(BM_RecordRequestAndResponse)->Threads(1)->Threads(4)->Threads(8);

void BM_ScrapeExposition(benchmark::State& state) {
  for (int i = 0; i < 20; ++i) {
    metrics::RecordRequest("eco" + std::to_string(i), 200 + i, base::Millisecond);
  }
  for (auto _ : state) {
    auto families = metrics::DefaultRegistry().Gather();
    benchmark::DoNotOptimize(metrics::WriteText(*families));
  }
}
BENCHMARK(BM_ScrapeExposition);

}  // namespace
