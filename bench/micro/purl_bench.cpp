// Identity keys are built on every request path (package and version keys),
// and package URLs from configuration and documents are parsed often.
#include <benchmark/benchmark.h>

#include <array>
#include <string_view>

#include "identity/purl/ecosystem.h"
#include "identity/purl/purl.h"

namespace {

using tarnwick::purl::MakePURLString;

// string_view members let the inputs table be constexpr over literals.
struct Input {
  std::string_view eco, name, version;
};

// A mix of the request-path shapes: scoped npm names, folded names, Go
// module paths, escaped versions.
constexpr std::array<Input, 8> kInputs = {{
    {"npm", "@babel/core", "7.24.0"},
    {"npm", "lodash", "4.17.21"},
    {"pypi", "Django_REST.framework", "3.15.1"},
    {"maven", "org.apache.commons:commons-lang3", "3.14.0"},
    {"go", "codehost/Acme/Widgets/client", "v0.11.29"},
    {"cargo", "serde", "1.0.197+build.1"},
    {"composer", "monolog/monolog", "3.5.0"},
    {"alpine", "curl", "8.5.0-r0"},
}};

void BM_MakePURLString_Mix(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    // i++ & 7 cycles through all eight inputs, which works because the table's size is a power of
    // two.
    const Input& in = kInputs[i++ & 7];
    benchmark::DoNotOptimize(MakePURLString(in.eco, in.name, in.version));
  }
  // One key is built per iteration, so items equal iterations.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MakePURLString_Mix);

void BM_MakePURLString_NpmScoped(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(MakePURLString("npm", "@babel/core", "7.24.0"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MakePURLString_NpmScoped);

void BM_MakePURLString_PyPIFolded(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(MakePURLString("pypi", "Django_REST.framework", "3.15.1"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MakePURLString_PyPIFolded);

void BM_PURLParse(benchmark::State& state) {
  // Covers a percent-encoded npm scope, a Go path with mixed case, a Maven coordinate with
  // qualifiers, and a PyPI name.
  constexpr std::array<std::string_view, 4> kTexts = {
      "pkg:npm/%40babel/core@7.24.0",
      "pkg:golang/codehost/Acme/Widgets@v1.2.3",
      "pkg:maven/org.apache.commons/commons-lang3@3.14.0?type=jar&classifier=sources",
      "pkg:pypi/django-rest-framework@3.15.1",
  };
  size_t i = 0;
  for (auto _ : state) {
    // The parse result is not checked, so a failed parse counts as an item like any other.
    auto p = tarnwick::purl::Parse(kTexts[i++ & 3]);
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PURLParse);

}  // namespace
