// Sorting large version lists: the shape of latest-version selection and of
// range checks over whole packuments. Reports comparisons per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "identity/vers/version.h"

namespace {

using tarnwick::vers::compareFuncFor;

// Each corpus holds this many versions, so one iteration of a sort makes roughly n log n
// comparisons over the same 100000 strings.
constexpr size_t kVersions = 100000;

// The fixed seed makes the corpus identical on every run. Of the ten kinds, 0 and 1 add a named
// pre-release, as in 3.12.45-rc.7. Kind 2 adds a numeric pre-release with an x part, 3 adds build
// metadata, and the other six leave the version plain.
std::vector<std::string> semverCorpus() {
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> major(0, 30), minor(0, 60), patch(0, 200), kind(0, 9), n(0, 20);
  const char* pre[] = {"alpha", "beta", "rc", "next", "canary"};
  std::vector<std::string> out;
  out.reserve(kVersions);
  for (size_t i = 0; i < kVersions; ++i) {
    std::string v = std::to_string(major(rng)) + "." + std::to_string(minor(rng)) + "." +
                    std::to_string(patch(rng));
    int k = kind(rng);
    if (k < 2) v += std::string("-") + pre[n(rng) % 5] + "." + std::to_string(n(rng));
    if (k == 2) v += "-" + std::to_string(n(rng)) + ".x" + std::to_string(n(rng));
    if (k == 3) v += "+build." + std::to_string(n(rng));
    out.push_back(std::move(v));
  }
  return out;
}

// kind is drawn twice. The first draw keeps a patch part when it is below 8, two times in three.
// The second picks a qualifier for 0 to 7 and adds none for 8 to 11, giving forms like 2.14-RC3 or
// 2.14.5.Final.
std::vector<std::string> mavenCorpus() {
  std::mt19937 rng(2);
  std::uniform_int_distribution<int> major(0, 10), minor(0, 40), patch(0, 30), kind(0, 11), n(1, 12);
  std::vector<std::string> out;
  out.reserve(kVersions);
  for (size_t i = 0; i < kVersions; ++i) {
    std::string v = std::to_string(major(rng)) + "." + std::to_string(minor(rng));
    if (kind(rng) < 8) v += "." + std::to_string(patch(rng));
    switch (kind(rng)) {
      case 0: v += "-SNAPSHOT"; break;
      case 1: v += "-alpha-" + std::to_string(n(rng)); break;
      case 2: v += "-beta" + std::to_string(n(rng)); break;
      case 3: v += "-RC" + std::to_string(n(rng)); break;
      case 4: v += ".RELEASE"; break;
      case 5: v += ".Final"; break;
      case 6: v += "-M" + std::to_string(n(rng)); break;
      case 7: v += "-jre"; break;
      default: break;
    }
    out.push_back(std::move(v));
  }
  return out;
}

// Three independent kind draws shape each version. A first draw of 0 adds an epoch of 0, 1 or 2. A
// second draw of 0 to 2 adds an upstream suffix. The revision is left off only when the third draw
// is 3, as in 1:4.20.3~rc2-1ubuntu3.
std::vector<std::string> debianCorpus() {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> major(0, 12), minor(0, 40), patch(0, 60), kind(0, 9), n(0, 9);
  std::vector<std::string> out;
  out.reserve(kVersions);
  for (size_t i = 0; i < kVersions; ++i) {
    std::string v;
    if (kind(rng) == 0) v += std::to_string(n(rng) % 3) + ":";
    v += std::to_string(major(rng)) + "." + std::to_string(minor(rng)) + "." + std::to_string(patch(rng));
    switch (kind(rng)) {
      case 0: v += "~rc" + std::to_string(n(rng)); break;
      case 1: v += "+dfsg"; break;
      case 2: v += "+ds1"; break;
      default: break;
    }
    switch (kind(rng)) {
      case 0: v += "-" + std::to_string(n(rng)) + "ubuntu" + std::to_string(n(rng)); break;
      case 1: v += "-" + std::to_string(n(rng)) + "+deb12u" + std::to_string(n(rng)); break;
      case 2: v += "-" + std::to_string(n(rng)) + "~bpo11+1"; break;
      case 3: break;
      default: v += "-" + std::to_string(n(rng)); break;
    }
    out.push_back(std::move(v));
  }
  return out;
}

// The views point into corpus, which each caller keeps in a static, so they stay valid across
// runs.
void sortVersions(benchmark::State& state, std::string_view scheme, const std::vector<std::string>& corpus) {
  auto cmp = compareFuncFor(scheme);
  std::vector<std::string_view> input(corpus.begin(), corpus.end());
  std::vector<std::string_view> work;
  int64_t comparisons = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // This restores the unsorted order outside the timed region; without it, every later iteration
    // would time a sort of already sorted input.
    work = input;
    state.ResumeTiming();
    std::sort(work.begin(), work.end(), [&](std::string_view a, std::string_view b) {
      ++comparisons;
      return cmp(a, b) < 0;
    });
    benchmark::DoNotOptimize(work.data());
  }
  // comparisons adds up over all iterations, so items per second and the rate counter both read as
  // comparisons per second.
  state.SetItemsProcessed(comparisons);
  state.counters["comparisons/s"] = benchmark::Counter(double(comparisons), benchmark::Counter::kIsRate);
}

void BM_SortSemver(benchmark::State& state) {
  // The corpus is built once per process and shared by repeated runs, outside any timing.
  static const auto corpus = semverCorpus();
  sortVersions(state, "semver", corpus);
}
void BM_SortMaven(benchmark::State& state) {
  static const auto corpus = mavenCorpus();
  sortVersions(state, "maven", corpus);
}
void BM_SortDebian(benchmark::State& state) {
  static const auto corpus = debianCorpus();
  sortVersions(state, "deb", corpus);
}
// The generic order reads non-semver texts through the shared parse cache.
void BM_SortGenericFourPart(benchmark::State& state) {
  static const auto corpus = [] {
    auto c = mavenCorpus();
    // This keeps the first 5000 versions, and the suffix turns, for example, 2.14.5 into 2.14.5.1.
    c.resize(5000);  // fits the parse cache: the warm path
    for (auto& v : c) v += ".1";
    return c;
  }();
  sortVersions(state, "", corpus);
}

BENCHMARK(BM_SortSemver)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortMaven)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortDebian)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortGenericFourPart)->Unit(benchmark::kMillisecond);

}  // namespace
