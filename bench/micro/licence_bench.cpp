// Licence expressions and names are normalised for every package and
// version the enrichment reports, and every vulnerability is scored.
#include <benchmark/benchmark.h>

#include <array>
#include <string_view>

#include "enrichment/spdx/expression.h"
#include "enrichment/vulns/cvss_score.h"

namespace {

using namespace tarnwick;

// What package metadata mostly carries: plain identifiers and small
// expressions, in canonical or any case.
constexpr std::array<std::string_view, 8> kExpressions = {
    "MIT", "Apache-2.0", "MIT OR Apache-2.0", "BSD-3-Clause", "ISC", "(MIT OR Apache-2.0) AND BSD-3-Clause",
    "GPL-2.0-or-later WITH Classpath-exception-2.0", "apache-2.0 or mit",
};

// Free-form names of the kind the name rules exist for.
constexpr std::array<std::string_view, 10> kNames = {
    "Apache License 2.0", "GPLv3", "BSD 3", "MIT License", "Apache License, Version 2.0",
    "GNU General Public License V2.0", "Simplified BSD License", "Eclipse Public License 2.0", "Public Domain",
    "Python Software Foundation License",
};

// Calls f on the inputs in turn.
template <size_t N, typename F>
void cycle(benchmark::State& state, const std::array<std::string_view, N>& inputs, F f) {
  size_t i = 0;
  for (auto _ : state) {
    auto r = f(inputs[i++ % N]);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SPDXParse(benchmark::State& state) { cycle(state, kExpressions, spdx::Parse); }
BENCHMARK(BM_SPDXParse);

void BM_SPDXNormalize(benchmark::State& state) { cycle(state, kNames, spdx::Normalize); }
BENCHMARK(BM_SPDXNormalize);

void BM_CVSS31(benchmark::State& state) {
  constexpr std::array<std::string_view, 4> kVectors = {
      "CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:H/I:H/A:H", "CVSS:3.1/AV:N/AC:L/PR:N/UI:R/S:C/C:L/I:L/A:N",
      "CVSS:3.1/AV:L/AC:L/PR:L/UI:N/S:U/C:H/I:H/A:H", "CVSS:3.1/AV:P/AC:H/PR:H/UI:R/S:U/C:L/I:N/A:N"};
  cycle(state, kVectors, vulns::ScoreCVSS31);
}
BENCHMARK(BM_CVSS31);

void BM_CVSS40(benchmark::State& state) {
  constexpr std::array<std::string_view, 4> kVectors = {
      "CVSS:4.0/AV:N/AC:L/AT:N/PR:N/UI:N/VC:H/VI:H/VA:H/SC:N/SI:N/SA:N",
      "CVSS:4.0/AV:N/AC:L/AT:N/PR:N/UI:P/VC:H/VI:L/VA:N/SC:H/SI:H/SA:H",
      "CVSS:4.0/AV:L/AC:L/AT:N/PR:L/UI:N/VC:H/VI:H/VA:H/SC:N/SI:N/SA:N/E:U",
      "CVSS:4.0/AV:P/AC:H/AT:P/PR:H/UI:A/VC:L/VI:N/VA:N/SC:N/SI:N/SA:N"};
  cycle(state, kVectors, vulns::ScoreCVSS40);
}
BENCHMARK(BM_CVSS40);

}  // namespace
