// Rewriting a generated 20 MB Helm index (2,000 charts of 20 releases, in
// the layout repositories publish): every chart URL pointed at the proxy,
// every other byte passed through. Beside it, libyaml's parser alone over
// the same bytes, the floor any event-based rewrite stands on. Rewrites are
// cached per upstream change; the figure says what a cache miss costs.
// "peak_over_index" is the process's peak resident size grown while
// rewriting, over the index's size, plus one for the index itself.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <yaml.h>

#include <string>

#include "base/log.h"
#include "core/proxy.h"
#include "handlers/helm/handler.h"

namespace {

using namespace tarnwick;

const std::string& helmIndex() {
  static const std::string doc = [] {
    std::string y = "apiVersion: v1\nentries:\n";
    for (int c = 0; c < 2000; ++c) {
      const std::string name = "chart-" + std::to_string(c);
      y += "  " + name + ":\n";
      for (int v = 0; v < 20; ++v) {
        const std::string ver = std::to_string(v / 5) + "." + std::to_string(v % 5) + ".0";
        y += "  - annotations:\n      category: Infrastructure\n      licenses: Apache-2.0\n"
             "    apiVersion: v2\n    appVersion: " + ver + "\n    created: \"2024-0" + std::to_string(1 + v % 9) +
             "-12T10:21:33.123456789Z\"\n    dependencies:\n    - name: common\n      repository: "
             "oci://registry-1.docker.io/bitnamicharts\n      tags:\n      - bitnami-common\n      version: 2.x.x\n"
             "    digest: " + std::string(60, 'a') + std::to_string(1000 + v) +
             "\n    home: https://example.com/charts/" + name + "\n    name: " + name + "\n    sources:\n    - https://github.com/example/" +
             name + "\n    urls:\n    - https://charts.example.com/" + name + "-" + ver + ".tgz\n    version: " + ver + "\n";
      }
    }
    return y + "generated: \"2024-06-01T00:00:00Z\"\n";
  }();
  return doc;
}

long maxRSSKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_HelmRewriteIndex20MB(benchmark::State& state) {
  auto proxy = handler::NewProxy(nullptr, nullptr, nullptr, nullptr, base::Logger(base::NewDiscardHandler()));
  auto h = handler::NewHelmHandler(proxy, "http://proxy.example", {{"stable", "https://charts.example.com"}});
  const std::string& in = helmIndex();  // built before the clock starts
  const long before = maxRSSKiB();
  for (auto _ : state) {
    auto out = h->rewriteIndex("stable", "https://charts.example.com", in);
    if (!out || out->kept.size() != 40000) state.SkipWithError("rewrite failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * int64_t(in.size()));
  state.counters["index_MB"] = double(in.size()) / (1 << 20);
  state.counters["peak_over_index"] = 1.0 + double(maxRSSKiB() - before) * 1024 / double(in.size());
}
BENCHMARK(BM_HelmRewriteIndex20MB)->Unit(benchmark::kMillisecond);

void BM_HelmLibyamlEventsOnly(benchmark::State& state) {
  const std::string& in = helmIndex();
  for (auto _ : state) {
    yaml_parser_t p;
    yaml_parser_initialize(&p);
    yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(in.data()), in.size());
    yaml_event_t e;
    bool done = false;
    while (!done && yaml_parser_parse(&p, &e)) {
      done = e.type == YAML_STREAM_END_EVENT;
      yaml_event_delete(&e);
    }
    yaml_parser_delete(&p);
    if (!done) state.SkipWithError("parse failed");
  }
  state.SetBytesProcessed(state.iterations() * int64_t(in.size()));
}
BENCHMARK(BM_HelmLibyamlEventsOnly)->Unit(benchmark::kMillisecond);

}  // namespace
