// A RubyGems compact index info file of 5,000 versions (dependencies,
// checksum and Ruby requirement on every line, about 1 MB) filtered under a
// three-day cooldown with publish times from the versions API, as every
// /info request under a cooldown does once per change upstream. The figure
// to read is bytes per second of input on one core.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/log.h"
#include "base/time.h"
#include "config/cooldown.h"
#include "core/metadata/cooldown_hooks.h"
#include "handlers/rubygems/handler.h"
#include "identity/purl/ecosystem.h"

namespace {

namespace tw = tarnwick;

constexpr int kVersions = 5'000;

std::string version(int i) { return std::to_string(i / 100) + "." + std::to_string(i % 100) + ".0"; }

const std::string& infoFile() {
  static const std::string body = [] {
    std::string b = "---\n";
    for (int i = 0; i < kVersions; ++i) {
      b += version(i) +
           " actionpack:= " + version(i) + ",activesupport:= " + version(i) +
           ",railties:>= 6.0,rack:~> 2.2|checksum:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef,"
           "ruby:>= 2.7.0\n";
    }
    return b;
  }();
  return body;
}

const tw::handler::publishTimes& times() {
  static const tw::handler::publishTimes t = [] {
    tw::handler::publishTimes out;
    const tw::base::Time now = tw::base::Now();
    // One release every two minutes: the newest 2,160 lie inside the cooldown.
    for (int i = 0; i < kVersions; ++i) out[version(i)] = now - tw::base::Hour * (kVersions - i) / 30;
    return out;
  }();
  return t;
}

void BM_GemInfoUnderCooldown(benchmark::State& state) {
  auto cfg = std::make_shared<tw::cooldown::Config>();
  cfg->Ecosystems["gem"] = "3d";
  auto policy = tw::cooldown::Policy::NewPolicy(cfg, {});
  if (!policy) {
    state.SkipWithError("cooldown policy");
    return;
  }
  const tw::base::Logger quiet(tw::base::NewDiscardHandler());
  const std::string pkg = tw::purl::MakePURLString("gem", "rails", "");
  const std::string& body = infoFile();
  const tw::handler::publishTimes& published = times();
  size_t kept = 0;
  for (auto _ : state) {
    std::string out;
    auto versions = tw::handler::filterGemInfo(
        body, "rails",
        [&](std::string_view v) {
          auto it = published.find(std::string(v));
          return it != published.end() && !it->second.IsZero() && !policy->IsAllowed("gem", pkg, it->second);
        },
        out, quiet);
    kept = versions.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
  state.counters["kept_versions"] = static_cast<double>(kept);
}
BENCHMARK(BM_GemInfoUnderCooldown)->Unit(benchmark::kMillisecond);

}  // namespace
