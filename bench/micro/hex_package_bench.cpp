// Rebuilding a Hex package document of 1,000 releases without one of them
// (gunzip, walk, drop, gzip), beside zlib alone inflating and deflating the
// same document: the rebuild should cost little more than the compression
// it cannot avoid. Rebuilds are cached per upstream change; the figures say
// what a cache miss costs.
#include <benchmark/benchmark.h>

#include <string>

#include "archives/builders.h"
#include "core/metadata/metadata.h"
#include "handlers/hex/registry.h"

namespace {

std::string varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
std::string field(uint64_t n, std::string_view b) { return varint(n << 3 | 2) + varint(b.size()) + std::string(b); }

// Releases with their checksums and a few dependencies, as busy packages have.
const std::string& document() {
  static const std::string doc = [] {
    std::string payload;
    for (int i = 0; i < 1000; ++i) {
      std::string rel = field(1, "1." + std::to_string(i / 10) + "." + std::to_string(i % 10));
      std::string sum(32, '\0');
      for (int j = 0; j < 32; ++j) sum[j] = static_cast<char>((i * 131 + j * 17) & 0xff);
      rel += field(2, sum);
      for (int d = 0; d < 3; ++d) {
        rel += field(3, field(1, "dep_" + std::to_string(d)) + field(2, "~> " + std::to_string(d) + ".0") +
                            field(4, "dep_" + std::to_string(d)));
      }
      sum[0] ^= 0x5a;
      rel += field(5, sum);
      payload += field(1, rel);
    }
    payload += field(2, "busy_package") + field(3, "hexpm");
    return tarnwick::archives::testing::Gzip(field(1, payload) + field(2, std::string(512, 's')));
  }();
  return doc;
}

void BM_HexRebuildWithoutOneRelease(benchmark::State& state) {
  const std::set<std::string> withheld{"1.99.9"};
  (void)document();  // built before the clock starts
  for (auto _ : state) {
    auto out = tarnwick::hex::filterSignedPackage(document(), withheld, 1 << 26);
    if (!out) state.SkipWithError("rebuild failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * int64_t(document().size()));
}
BENCHMARK(BM_HexRebuildWithoutOneRelease)->Unit(benchmark::kMicrosecond);

void BM_HexZlibInflateDeflateAlone(benchmark::State& state) {
  (void)document();
  for (auto _ : state) {
    auto plain = tarnwick::handler::gunzipBytes(document(), 1 << 26);
    auto out = tarnwick::handler::gzipBytes(*plain);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * int64_t(document().size()));
}
BENCHMARK(BM_HexZlibInflateDeflateAlone)->Unit(benchmark::kMicrosecond);

}  // namespace
