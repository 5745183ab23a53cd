// Rewriting a pub package document of 1 MB (archive URLs pointed at
// the proxy, members sorted at every level, the newest version cooling and
// "latest" moved). The rewrite runs on every request, uncached, so this is
// the per-request cost.
#include <benchmark/benchmark.h>

#include <string>

#include "base/log.h"
#include "base/time.h"
#include "core/proxy.h"
#include "handlers/pub/handler.h"

namespace {

using namespace tarnwick;

// Now is fixed at 1,700,000,000 seconds with a 72-hour window: IsAllowed holds only when published
// + 72 h <= now, For reports 72 hours, and Evaluate returns a default decision.
struct fixedCooldown final : handler::CooldownPolicy {
  base::Time now{std::chrono::seconds(1'700'000'000)};
  bool Enabled() const override { return true; }
  cooldown::Decision Evaluate(std::string_view, std::string_view, base::Time, base::Time) const override { return {}; }
  base::Duration For(std::string_view, std::string_view) const override { return base::Hour * 72; }
  bool IsAllowed(std::string_view, std::string_view, base::Time published) const override {
    return published + base::Hour * 72 <= now;
  }
};

const std::string& document() {
  static const std::string doc = [] {
    std::string versions, latest;
    for (int i = 0; i < 1800; ++i) {
      // Version i is 1.(i / 20).(i % 20), so 1,800 versions run from 1.0.0 to 1.89.19.
      const std::string v = "1." + std::to_string(i / 20) + "." + std::to_string(i % 20);
      // Only i = 1799 is recent: 2023-11-14T22:00Z is about 13 minutes before the fixed now
      // (22:13:20Z), well inside 72 hours, so it alone is still cooling.
      const std::string published = i == 1799 ? "2023-11-14T22:00:00.000Z" : "2021-03-01T12:00:00.123456Z";
      std::string el = R"({"version":")" + v + R"(","pubspec":{"name":"http","version":")" + v +
                       R"(","description":"A composable, multi-platform, Future-based API for HTTP requests.",)"
                       R"("homepage":"https://github.com/dart-lang/http","environment":{"sdk":">=2.19.0 <4.0.0"},)"
                       R"("dependencies":{"async":"^2.5.0","http_parser":"^4.0.0","meta":"^1.3.0"},)"
                       R"("dev_dependencies":{"lints":"^2.0.0","test":"^1.21.2"}},)"
                       R"("archive_url":"https://pub.dev/api/archives/http-)" + v + R"(.tar.gz",)"
                       R"("archive_sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
                       R"("published":")" + published + R"("})";
      if (!versions.empty()) versions += ",";
      versions += el;
      // Once the loop ends, "latest" holds the last element, the cooling version, so the rewrite
      // has to move it.
      latest = el;
    }
    return R"({"name":"http","latest":)" + latest + R"(,"versions":[)" + versions + "]}";
  }();
  return doc;
}

void BM_PubRewriteOneMegabyte(benchmark::State& state) {
  // The proxy is built with null collaborators and a logger that discards; Cooldown is set before
  // the handler takes the proxy.
  auto proxy = handler::NewProxy(nullptr, nullptr, nullptr, nullptr, base::Logger(base::NewDiscardHandler()));
  proxy->Cooldown = std::make_shared<fixedCooldown>();
  auto h = handler::NewPubHandler(proxy, "http://proxy.example");
  (void)document();  // built before the clock starts
  for (auto _ : state) {
    auto out = h->rewriteMetadata("http", document());
    if (!out) state.SkipWithError("rewrite failed");
    benchmark::DoNotOptimize(out);
  }
  // Bytes are counted as the input document's size per iteration.
  state.SetBytesProcessed(state.iterations() * int64_t(document().size()));
  state.counters["doc_bytes"] = double(document().size());
}
BENCHMARK(BM_PubRewriteOneMegabyte)->Unit(benchmark::kMillisecond);

}  // namespace
