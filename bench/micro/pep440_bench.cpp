// PEP 440 comparison speed: sorting a large list of versions of mixed shapes,
// and comparing pairs one by one. Both report comparisons per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "identity/vers/schemes/pypi.h"

namespace {

using tarnwick::vers::detail::comparePyPI;

// Versions of the shapes PyPI indexes hold: plain releases, pre-releases,
// post- and dev-releases, epochs and local labels, in the spellings people use.
std::vector<std::string> makeVersions(size_t n) {
  std::mt19937 rng(440);
  auto num = [&](unsigned max) { return std::to_string(rng() % max); };
  const char* preWords[] = {"a", "b", "rc", "alpha", "beta", ".dev", "c"};
  std::vector<std::string> out;
  out.reserve(n);
  while (out.size() < n) {
    std::string v;
    if (rng() % 50 == 0) v += num(3) + "!";
    v += num(30) + "." + num(40);
    if (rng() % 2) v += "." + num(20);
    switch (rng() % 8) {
      case 0: v += std::string(preWords[rng() % 7]) + num(5); break;
      case 1: v += ".post" + num(4); break;
      case 2: v += ".dev" + num(100); break;
      case 3: v += "rc" + num(3) + ".dev" + num(3); break;
      case 4: v += "+local." + num(9); break;
      default: break;
    }
    out.push_back(std::move(v));
  }
  return out;
}

void BM_PEP440Sort100k(benchmark::State& state) {
  const std::vector<std::string> base = makeVersions(100000);
  int64_t comparisons = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> v = base;
    state.ResumeTiming();
    std::sort(v.begin(), v.end(), [&](const std::string& a, const std::string& b) {
      ++comparisons;
      return comparePyPI(a, b) < 0;
    });
    benchmark::DoNotOptimize(v.data());
  }
  state.counters["comparisons/s"] = benchmark::Counter(static_cast<double>(comparisons), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PEP440Sort100k)->Unit(benchmark::kMillisecond);

void BM_PEP440ComparePairs(benchmark::State& state) {
  const std::vector<std::string> v = makeVersions(4096);
  size_t i = 0;
  int64_t comparisons = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(comparePyPI(v[i & 4095], v[(i * 7 + 1) & 4095]));
    ++i;
    ++comparisons;
  }
  state.counters["comparisons/s"] = benchmark::Counter(static_cast<double>(comparisons), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PEP440ComparePairs);

}  // namespace
