// The cooldown decision as a metadata filter makes it: one package, every
// one of its versions judged in turn, under a policy with many patterns.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "base/clock.h"
#include "config/cooldown.h"

namespace {

using namespace std::chrono_literals;
using tarnwick::base::Duration;
using tarnwick::base::Time;
namespace cooldown = tarnwick::cooldown;

cooldown::Policy makePolicy() {
  auto base = std::make_shared<cooldown::Config>();
  base->Default = "3d";
  base->Ecosystems = {{"npm", "7d"}, {"pypi", "2d"}, {"cargo", "1d"}};
  for (int i = 0; i < 20; ++i) base->Packages[fmt::format("pkg:npm/pinned-{}", i)] = "14d";
  std::map<std::string, std::string> patterns;
  for (int i = 0; i < 50; ++i) {
    switch (i % 5) {
      case 0: patterns[fmt::format("pkg:npm/@scope{}/*", i)] = "10d"; break;
      case 1: patterns[fmt::format("pkg:npm/prefix{}-*", i)] = "5d"; break;
      case 2: patterns[fmt::format("pkg:pypi/django-{}*", i)] = "4d"; break;
      case 3: patterns[fmt::format("pkg:npm/*-plugin{}", i)] = "6d"; break;
      default: patterns[fmt::format("pkg:cargo/tokio-?{}", i)] = "2d"; break;
    }
  }
  auto p = cooldown::Policy::NewPolicy(base, patterns);
  if (!p) std::abort();
  return *p;
}

// 2,000 versions of one package; the key is matched by none of the patterns
// so every pattern is tried, the slowest path for a decision.
void BM_CooldownDecision(benchmark::State& state, std::string key) {
  cooldown::Policy policy = makePolicy();
  const Time now = Time(Duration(1797256800000000000));
  std::vector<Time> published;
  for (int i = 0; i < 2000; ++i) published.push_back(now - std::chrono::hours(i * 3));
  int64_t allowed = 0;
  for (auto _ : state) {
    for (Time t : published) allowed += policy.Evaluate("npm", key, t, now).Allowed;
  }
  benchmark::DoNotOptimize(allowed);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(published.size()));
}

BENCHMARK_CAPTURE(BM_CooldownDecision, no_pattern_matches, std::string("pkg:npm/express"));
BENCHMARK_CAPTURE(BM_CooldownDecision, scoped_pattern_matches, std::string("pkg:npm/%40scope45/utils"));

}  // namespace
