// Parse-and-contains throughput of native ranges: each iteration parses one
// range text and tests one version against it, the work a package-URL
// rewrite or a policy check does per constraint.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "identity/vers/parser.h"

namespace {

using tarnwick::vers::ParseNative;

struct Probe {
  std::string range, version;
};

void runParseContains(benchmark::State& state, const char* scheme, const std::vector<Probe>& probes) {
  size_t i = 0, inside = 0;
  for (auto _ : state) {
    const Probe& p = probes[i++ % probes.size()];
    auto r = ParseNative(p.range, scheme);
    if (r && r->Contains(p.version)) inside++;
    benchmark::DoNotOptimize(inside);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RangeNpmParseContains(benchmark::State& state) {
  static const std::vector<Probe> probes = {
      {"^1.2.3", "1.4.0"},
      {"~1.2.3", "1.2.9"},
      {">=1.2.3 <2.0.0", "1.9.0"},
      {"1.x || >=2.5.0", "2.6.1"},
      {"1.2.3 - 2.3.4", "2.0.0-beta.1"},
      {"^0.2.3 || ^1.0.0", "0.2.7"},
      {"*", "3.1.4"},
      {">1.2 <=1.9", "1.5.0"},
  };
  runParseContains(state, "npm", probes);
}
BENCHMARK(BM_RangeNpmParseContains);

void BM_RangePypiParseContains(benchmark::State& state) {
  static const std::vector<Probe> probes = {
      {">=1.0,<2.0", "1.5"},
      {"~=1.4.5", "1.4.9"},
      {"==1.2.*", "1.2.5"},
      {">=2.0,!=2.1.0,<3", "2.1.0"},
      {"<2.0", "2.0rc1"},
      {">1.0", "1.0.post1"},
      {"==1.0", "1.0+local"},
      {"!=1.2.*", "1.3"},
  };
  runParseContains(state, "pypi", probes);
}
BENCHMARK(BM_RangePypiParseContains);

// Containment alone, the range parsed once: what a caller that keeps ranges pays.
void BM_RangeNpmContainsOnly(benchmark::State& state) {
  auto r = ParseNative(">=1.2.3 <2.0.0 || ^3.1.0", "npm");
  const std::vector<std::string> versions = {"1.5.0", "2.5.0", "3.2.0-beta.1", "3.9.9"};
  size_t i = 0, inside = 0;
  for (auto _ : state) {
    if (r->Contains(versions[i++ % versions.size()])) inside++;
    benchmark::DoNotOptimize(inside);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RangeNpmContainsOnly);

// The slowest shape a text within the term limit can take: an OR list of
// single versions, each step of which re-merges what came before.
void BM_RangeComposerOrAtTermLimit(benchmark::State& state) {
  std::string text;
  for (size_t i = 0; i < tarnwick::vers::kMaxRangeTerms; i++) text += fmt::format("{}{}.{}.0", i ? " || " : "", i / 10, i);
  for (auto _ : state) {
    auto r = ParseNative(text, "composer");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RangeComposerOrAtTermLimit)->Unit(benchmark::kMillisecond);

}  // namespace
