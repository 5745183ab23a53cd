// A Composer p2 document of a package with a long history: 2,000 versions,
// newest first, in the repository's minified form (each version lists only
// what changed since the one before). Each cache miss for such a package
// rewrites the document: every dist URL pointed here, the versions still in
// the cooldown (the newest tenth, so the head of the list) hidden, and the
// list minified again relative to what was written. The same work on the
// expanded form, where every version is written in full, runs beside it.
// Figures are per byte of the upstream document read.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "base/time.h"
#include "handlers/composer/handler.h"

namespace {

using namespace tarnwick;

constexpr int kVersions = 2000;
constexpr std::string_view kName = "acme/widget";
const int64_t kEpoch = 1'400'000'000;

std::string version(int i) { return fmt::format("{}.{}.{}", 1 + i / 400, (i / 20) % 20, i % 20); }
std::string published(int i) {
  return base::FormatRFC3339(base::Time(std::chrono::seconds(kEpoch + int64_t(i) * 43'200)));
}
std::string sha1ish(int i, char salt) { return fmt::format("{:0>38}{}{}", i, salt, salt); }

// The members of one version as the repository lists them, in its order.
// Versions change their references, time and, now and then, requirements.
std::vector<std::pair<std::string, std::string>> members(int i) {
  const std::string v = version(i);
  std::vector<std::pair<std::string, std::string>> m = {
      {"name", fmt::format("\"{}\"", kName)},
      {"description", "\"Widgets for every occasion, with adapters for the common frameworks\""},
      {"keywords", R"(["widget","ui","components","framework"])"},
      {"homepage", "\"https://widget.example.org\""},
      {"version", fmt::format("\"{}\"", v)},
      {"version_normalized", fmt::format("\"{}.0\"", v)},
      {"license", R"(["MIT"])"},
      {"authors", R"([{"name":"Ada Example","email":"ada@example.org","homepage":"https://ada.example.org"}])"},
      {"source", fmt::format(R"({{"url":"https://github.com/acme/widget.git","type":"git","reference":"{}"}})",
                             sha1ish(i, 's'))},
      {"dist", fmt::format(R"({{"url":"https://api.github.com/repos/acme/widget/zipball/{0}","type":"zip",)"
                           R"("shasum":"","reference":"{0}"}})",
                           sha1ish(i, 's'))},
      {"type", "\"library\""},
      {"support", R"({"issues":"https://github.com/acme/widget/issues","source":"https://github.com/acme/widget"})"},
      {"funding", R"([{"url":"https://github.com/sponsors/acme","type":"github"}])"},
      {"time", fmt::format("\"{}\"", published(i))},
      {"autoload", R"({"psr-4":{"Acme\\Widget\\":"src/"}})"},
      {"require", fmt::format(R"({{"php":">=8.{}","psr/log":"^{}.0","symfony/polyfill-mbstring":"^1.{}"}})", i / 700,
                              1 + i / 1000, 20 + i / 100)},
      {"require-dev", R"({"phpunit/phpunit":"^10.5","phpstan/phpstan":"^1.10"})"},
  };
  if (i % 50 == 7) m.push_back({"suggest", R"({"ext-intl":"For locale-aware widgets"})"});
  return m;
}

// Newest first; minified: members equal to the previous version's are left
// out and members it had that this one lacks are "__unset".
std::string document(bool minified) {
  std::string list;
  std::vector<std::pair<std::string, std::string>> prev;
  for (int i = kVersions - 1; i >= 0; --i) {
    auto cur = members(i);
    std::string obj;
    auto add = [&](const std::string& k, const std::string& v) {
      obj += obj.empty() ? "{" : ",";
      obj += "\"" + k + "\":" + v;
    };
    for (const auto& [k, v] : cur) {
      bool same = false;
      if (minified) {
        for (const auto& [pk, pv] : prev) same = same || (pk == k && pv == v);
      }
      if (!same) add(k, v);
    }
    if (minified) {
      for (const auto& [pk, pv] : prev) {
        bool kept = false;
        for (const auto& [k, v] : cur) kept = kept || k == pk;
        if (!kept) add(pk, "\"__unset\"");
      }
    }
    list += list.empty() ? "" : ",";
    list += obj.empty() ? "{}" : obj + "}";
    prev = std::move(cur);
  }
  return fmt::format(R"({{"packages":{{"{}":[{}]}}{}}})", kName, list,
                     minified ? R"(,"minified":"composer/2.0")" : "");
}

void rewrite(benchmark::State& state, bool minified) {
  const std::string doc = document(minified);
  handler::composer::rewriter rw;
  rw.proxyURL = "http://proxy.example";
  rw.routed = [](std::string_view) { return false; };
  // The newest tenth is still cooling.
  const base::Time cutoff(std::chrono::seconds(kEpoch + int64_t(kVersions * 9 / 10) * 43'200));
  rw.filter = [&](std::string_view, std::string_view, std::string_view, std::string_view raw) {
    auto t = handler::composer::composerPublishTime(raw);
    return t && *t >= cutoff;
  };
  size_t outSize = 0, kept = 0;
  for (auto _ : state) {
    auto out = rw.rewrite(doc, "", {});
    if (!out) {
      state.SkipWithError(out.error().Message().c_str());
      return;
    }
    outSize = out->body.size();
    kept = out->kept.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.counters["input_MB"] = double(doc.size()) / 1e6;
  state.counters["output_MB"] = double(outSize) / 1e6;
  state.counters["kept"] = double(kept);
}

void BM_ComposerP2RewriteMinified(benchmark::State& state) { rewrite(state, true); }
void BM_ComposerP2RewriteExpanded(benchmark::State& state) { rewrite(state, false); }
BENCHMARK(BM_ComposerP2RewriteMinified)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_ComposerP2RewriteExpanded)->Unit(benchmark::kMillisecond)->MinTime(1);

}  // namespace
