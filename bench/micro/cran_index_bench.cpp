// Reading a CRAN repository's index as the mirror does: a generated
// PACKAGES.gz of 20,000 packages, gunzipped under the index limit and read
// into the tarball-to-MD5 map, beside zlib alone inflating the same bytes
// and the reader alone.
// Target: 250 MB/s of index text on one core.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <string>

#include "core/metadata/metadata.h"
#include "mirror/cran.h"
#include "source_tree.h"

namespace {

using namespace tarnwick;

// Records shaped as tools::write_PACKAGES writes them: the fields every
// package has, dependency lists of a few names, continuation lines where a
// list runs long, a blank line between records.
struct generated {
  std::string text, gz;
};

const generated& corpus() {
  static const generated g = [] {
    bench::sourcetree::Rng rng(105);
    std::string text;
    constexpr size_t kPackages = 20000;
    auto name = [&](size_t i) { return "pkg" + std::to_string(i) + (i % 7 == 0 ? ".utils" : ""); };
    auto deps = [&](size_t n) {
      std::string out;
      for (size_t k = 0; k < n; ++k) {
        if (k) out += k % 4 == 0 ? ",\n        " : ", ";
        out += name(rng.below(kPackages));
        if (rng.chance(30)) out += " (>= " + std::to_string(rng.below(5)) + "." + std::to_string(rng.below(20)) + ")";
      }
      return out;
    };
    for (size_t i = 0; i < kPackages; ++i) {
      text += "Package: " + name(i) + "\n";
      text += "Version: " + std::to_string(rng.below(10)) + "." + std::to_string(rng.below(30)) + "-" +
              std::to_string(rng.below(9)) + "\n";
      text += "Depends: R (>= 3.5.0)" + std::string(rng.chance(50) ? ", " + deps(1 + rng.below(3)) : "") + "\n";
      if (rng.chance(70)) text += "Imports: " + deps(1 + rng.below(10)) + "\n";
      if (rng.chance(20)) text += "LinkingTo: Rcpp, " + deps(1 + rng.below(2)) + "\n";
      if (rng.chance(60)) text += "Suggests: testthat (>= 3.0.0), knitr, " + deps(rng.below(8)) + "\n";
      text += std::string("License: ") + (rng.chance(50) ? "GPL (>= 2)" : "MIT + file LICENSE") + "\n";
      text += "MD5sum: " + bench::sourcetree::hexDigits(rng, 32) + "\n";
      text += std::string("NeedsCompilation: ") + (rng.chance(30) ? "yes" : "no") + "\n\n";
    }
    auto gz = handler::gzipBytes(text);
    return generated{text, gz ? std::move(*gz) : std::string()};
  }();
  return g;
}

void BM_CRANIndexRead(benchmark::State& state) {
  const generated& g = corpus();
  for (auto _ : state) {
    auto text = mirror::gunzipLimited(g.gz);
    auto index = mirror::parseCRANPackages(*text);
    if (!index || index->size() != 20000) state.SkipWithError("the index did not read whole");
    benchmark::DoNotOptimize(index);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g.text.size()));
  state.counters["index_MB"] = double(g.text.size()) / 1e6;
  state.counters["gz_MB"] = double(g.gz.size()) / 1e6;
}
BENCHMARK(BM_CRANIndexRead)->Unit(benchmark::kMillisecond);

// The inflate alone: the part of the read no parser can take away.
void BM_CRANIndexInflateOnly(benchmark::State& state) {
  const generated& g = corpus();
  std::string out(g.text.size(), '\0');
  for (auto _ : state) {
    z_stream z{};
    inflateInit2(&z, 31);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(g.gz.data()));
    z.avail_in = uInt(g.gz.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    if (inflate(&z, Z_FINISH) != Z_STREAM_END) state.SkipWithError("inflate");
    inflateEnd(&z);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g.text.size()));
}
BENCHMARK(BM_CRANIndexInflateOnly)->Unit(benchmark::kMillisecond);

// The reader alone, over the text already inflated.
void BM_CRANIndexParseOnly(benchmark::State& state) {
  const generated& g = corpus();
  for (auto _ : state) {
    auto index = mirror::parseCRANPackages(g.text);
    benchmark::DoNotOptimize(index);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g.text.size()));
}
BENCHMARK(BM_CRANIndexParseOnly)->Unit(benchmark::kMillisecond);

}  // namespace
