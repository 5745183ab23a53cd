// Rewriting a generated 30 MB cookbook universe (every version's location
// and download links pointed at the proxy, members sorted, dependencies
// copied as written). Rewrites are cached per upstream change; the figure
// says what a cache miss costs.
#include <benchmark/benchmark.h>

#include <string>

#include "base/log.h"
#include "core/proxy.h"
#include "handlers/chef/handler.h"

namespace {

using namespace tarnwick;

const std::string& universe() {
  static const std::string doc = [] {
    std::string u = "{";
    const std::string site = "https://supermarket.chef.io/api/v1";
    for (int c = 0; u.size() < 30u << 20; ++c) {
      const std::string name = "cookbook_" + std::to_string(c);
      if (c) u += ",";
      u += "\"" + name + "\":{";
      for (int v = 0; v < 25; ++v) {
        const std::string ver = std::to_string(v / 5) + "." + std::to_string(v % 5) + ".0";
        if (v) u += ",";
        u += "\"" + ver + R"(":{"location_type":"opscode","location_path":")" + site +
             R"(","download_url":")" + site + "/cookbooks/" + name + "/versions/" + ver +
             R"(/download","dependencies":{"apt":">= 0.0.0","yum":"~> 3.0","build-essential":">= 2.0.0"}})";
      }
      u += "}";
    }
    return u + "}";
  }();
  return doc;
}

void BM_ChefRewriteUniverse30MB(benchmark::State& state) {
  auto proxy = handler::NewProxy(nullptr, nullptr, nullptr, nullptr, base::Logger(base::NewDiscardHandler()));
  auto h = handler::NewChefHandler(proxy, "http://proxy.example", "https://supermarket.chef.io");
  (void)universe();  // built before the clock starts
  for (auto _ : state) {
    auto out = h->rewriteUniverse(universe());
    if (!out) state.SkipWithError("rewrite failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * int64_t(universe().size()));
}
BENCHMARK(BM_ChefRewriteUniverse30MB)->Unit(benchmark::kMillisecond);

}  // namespace
