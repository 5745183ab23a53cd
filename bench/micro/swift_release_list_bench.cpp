// Re-encoding a Swift release list of 200 releases with every release URL
// pointed at the proxy and members sorted: done on every hit of the list,
// so its cost sets the hit rate.
#include <benchmark/benchmark.h>

#include <string>

#include "handlers/swift/handler.h"

namespace {

using namespace tarnwick;

const std::string& releaseList() {
  static const std::string doc = [] {
    std::string d = "{\n  \"releases\": {";
    for (int i = 199; i >= 0; --i) {
      const std::string v = "1." + std::to_string(i) + ".0";
      d += std::string(i == 199 ? "" : ",") + "\n    \"" + v +
           "\": {\"url\": \"https://registry.example/api/mona/linkedlist/" + v + "\"}";
    }
    return d + "\n  }\n}\n";
  }();
  return doc;
}

void BM_SwiftRewriteReleaseList200(benchmark::State& state) {
  handler::SwiftHandler h(nullptr, "http://proxy.example", "https://registry.example/api");
  for (auto _ : state) {
    auto out = h.rewriteReleaseURLs("mona", "linkedlist", releaseList());
    if (!out) state.SkipWithError("rewrite failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * int64_t(releaseList().size()));
}
BENCHMARK(BM_SwiftRewriteReleaseList200)->Unit(benchmark::kMicrosecond);

}  // namespace
