// Loading the Julia name map from a General registry snapshot of 12,000
// packages whose Registry.toml comes after 30 MB of package files (the
// order a snapshot may well have), beside zlib alone inflating the same
// bytes: reading the tar stream and the TOML should add little to the
// inflate that cannot be avoided. Target: 150 ms on one core.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <string>

#include "archives/builders.h"
#include "base/io.h"
#include "handlers/julia/registry.h"
#include "source_tree.h"

namespace {

using namespace tarnwick;

std::string uuid(bench::sourcetree::Rng& rng) {
  std::string u = bench::sourcetree::hexDigits(rng, 32);
  return u.substr(0, 8) + "-" + u.substr(8, 4) + "-" + u.substr(12, 4) + "-" + u.substr(16, 4) + "-" + u.substr(20);
}

struct generated {
  std::string registryToml, snapshot;
};

// Package.toml, Versions.toml (a tree hash per release: the bytes that do
// not compress) and Deps.toml per package, until 30 MB; then Registry.toml.
const generated& corpus() {
  static const generated g = [] {
    bench::sourcetree::Rng rng(120);
    std::string tar, registry = "name = \"General\"\nuuid = \"23338594-aafe-5451-b93e-139f81909106\"\n\n[packages]\n";
    constexpr size_t kPackages = 12000, kOtherBytes = 30u << 20;
    size_t other = 0;
    for (size_t i = 0; i < kPackages; ++i) {
      const std::string name = "Package" + std::to_string(i), id = uuid(rng);
      const std::string dir = std::string(1, name[0]) + "/" + name + "/";
      registry += id + " = { name = \"" + name + "\", path = \"" + dir.substr(0, dir.size() - 1) + "\" }\n";
      if (other >= kOtherBytes) continue;
      std::string versions;
      const size_t releases = 4 + rng.below(40);
      for (size_t v = 0; v < releases; ++v) {
        versions += "[\"" + std::to_string(v / 10) + "." + std::to_string(v % 10) + ".0\"]\ngit-tree-sha1 = \"" +
                    bench::sourcetree::hexDigits(rng, 40) + "\"\n\n";
      }
      const std::string pkg = "name = \"" + name + "\"\nuuid = \"" + id + "\"\nrepo = \"https://github.com/example/" +
                              name + ".jl.git\"\n";
      const std::string deps = "[0]\nLinearAlgebra = \"37e2e46d-f89d-539d-b4ee-838fcccc9c8e\"\nRandom = "
                               "\"9a3f8284-a2c9-5f02-9a11-845980a1fd5c\"\n";
      tar += archives::testing::TarEntry(dir + "Package.toml", pkg);
      tar += archives::testing::TarEntry(dir + "Versions.toml", versions);
      tar += archives::testing::TarEntry(dir + "Deps.toml", deps);
      other += pkg.size() + versions.size() + deps.size();
    }
    tar += archives::testing::TarEntry("Registry.toml", registry);
    tar += archives::testing::TarEnd();
    return generated{registry, archives::testing::Gzip(tar)};
  }();
  return g;
}
const std::string& snapshot() { return corpus().snapshot; }

void BM_JuliaNameMapFromSnapshot(benchmark::State& state) {
  (void)snapshot();  // built before the clock starts
  for (auto _ : state) {
    auto r = base::NewStringReader(snapshot());
    auto names = handler::extractRegistryNames(*r);
    if (!names || names->size() != 12000) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(names);
  }
  state.SetBytesProcessed(state.iterations() * int64_t(snapshot().size()));
}
BENCHMARK(BM_JuliaNameMapFromSnapshot)->Unit(benchmark::kMillisecond);

// The TOML share of the load: Registry.toml alone.
void BM_JuliaRegistryTomlParse(benchmark::State& state) {
  const std::string& toml = corpus().registryToml;
  for (auto _ : state) {
    auto names = handler::parseRegistryToml(toml);
    if (!names || names->size() != 12000) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(names);
  }
  state.SetBytesProcessed(state.iterations() * int64_t(toml.size()));
}
BENCHMARK(BM_JuliaRegistryTomlParse)->Unit(benchmark::kMillisecond);

void BM_JuliaSnapshotZlibInflateAlone(benchmark::State& state) {
  (void)snapshot();
  std::string out(1 << 16, '\0');
  for (auto _ : state) {
    z_stream z{};
    inflateInit2(&z, 15 + 16);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(snapshot().data()));
    z.avail_in = uInt(snapshot().size());
    int rc = Z_OK;
    while (rc == Z_OK) {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = uInt(out.size());
      rc = inflate(&z, Z_NO_FLUSH);
    }
    if (rc != Z_STREAM_END) state.SkipWithError("inflate failed");
    inflateEnd(&z);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * int64_t(snapshot().size()));
}
BENCHMARK(BM_JuliaSnapshotZlibInflateAlone)->Unit(benchmark::kMillisecond);

}  // namespace
