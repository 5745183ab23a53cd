// A Cargo sparse-index file of 10,000 versions (about 3 MB, every line with
// its dependencies, checksum and publish time) filtered under a seven-day
// cooldown, as every index request under a cooldown does. The figure to
// read is bytes per second of input on one core.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/log.h"
#include "base/time.h"
#include "config/cooldown.h"
#include "handlers/cargo/handler.h"
#include "identity/purl/ecosystem.h"

namespace {

namespace tw = tarnwick;

constexpr int kVersions = 10'000;

const std::string& indexFile() {
  static const std::string body = [] {
    std::string b;
    const tw::base::Time now = tw::base::Now();
    for (int i = 0; i < kVersions; ++i) {
      // The newest tenth lies inside the cooldown.
      const tw::base::Time published = now - tw::base::Hour * (kVersions - i) / 10;
      b += R"({"name":"serde","vers":"1.)" + std::to_string(i) +
           R"(.0","deps":[{"name":"serde_derive","req":"=1.0.)" + std::to_string(i) +
           R"(","features":[],"optional":true,"default_features":true,"target":null,"kind":"normal"},)"
           R"({"name":"serde_json","req":"^1.0","features":[],"optional":false,"default_features":true,)"
           R"("target":null,"kind":"dev"}],"cksum":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
           R"("features":{"alloc":[],"default":["std"],"derive":["serde_derive"],"std":[]},"yanked":false,)"
           R"("links":null,"v":2,"pubtime":")" +
           tw::base::FormatRFC3339(published) + "\"}\n";
    }
    return b;
  }();
  return body;
}

void BM_CargoIndexUnderCooldown(benchmark::State& state) {
  auto cfg = std::make_shared<tw::cooldown::Config>();
  cfg->Ecosystems["cargo"] = "7d";
  auto policy = tw::cooldown::Policy::NewPolicy(cfg, {});
  if (!policy) {
    state.SkipWithError("cooldown policy");
    return;
  }
  const tw::base::Logger quiet(tw::base::NewDiscardHandler());
  const std::string pkg = tw::purl::MakePURLString("cargo", "serde", "");
  const std::string& body = indexFile();
  size_t kept = 0;
  for (auto _ : state) {
    std::string out;
    tw::handler::filterCargoIndex(
        body,
        [&](std::string_view, tw::base::Time published) {
          return !published.IsZero() && !policy->IsAllowed("cargo", pkg, published);
        },
        out, quiet);
    kept = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
  state.counters["kept_bytes"] = static_cast<double>(kept);
}
BENCHMARK(BM_CargoIndexUnderCooldown)->Unit(benchmark::kMillisecond);

}  // namespace
