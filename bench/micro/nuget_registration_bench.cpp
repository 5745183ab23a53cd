// A NuGet registration index under the cooldown: 3,000 versions with their
// leaves inlined, about 30 MB, as a package with a long history and many
// target frameworks has. Each request that lists such a package checks
// the cached index, drops the versions still cooling, recomputes counts and
// bounds, points every link at the proxy and writes it out again; this is
// that work, per byte of the index read. The newest tenth of the versions
// is withheld.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "base/time.h"
#include "handlers/nuget/handler.h"
#include "handlers/nuget/registration.h"

namespace {

using namespace tarnwick;

// 3,000 versions in pages of 64 make 47 pages, the last holding 3000 - 46 * 64 = 56 leaves.
constexpr int kVersions = 3000;
constexpr int kPageSize = 64;
constexpr std::string_view kUp = "https://api.nuget.example";
const char* const kFrameworks[] = {"net462", "netstandard2.0", "net6.0", "net8.0"};

// Index to version: i = 0 gives "1.0.0" and i = 2999 gives "3.99.9", so versions rise with the
// index.
std::string version(int i) { return fmt::format("{}.{}.{}", 1 + i / 1000, (i / 10) % 100, i % 10); }
// Version i is published i days after a fixed second, so publication order is index order and a
// cutoff in days splits the list at an index.
std::string published(int i) {
  return base::FormatRFC3339(base::Time(std::chrono::seconds(1'500'000'000 + int64_t(i) * 86'400)));
}

// One leaf: a catalog entry with four framework groups of eight dependencies each, 32 in all, and
// a 1,200-character description as padding.
std::string leaf(int i) {
  const std::string v = version(i);
  // Every @id, registration and content link starts with the upstream base, so the link rewriter
  // has work on each of them.
  const std::string reg = std::string(kUp) + "/v3/registration5-gz-semver2/";
  std::string groups;
  for (const char* fw : kFrameworks) {
    std::string deps;
    for (int d = 0; d < 8; ++d) {
      if (!deps.empty()) deps += ',';
      deps += fmt::format(
          R"({{"@id":"{0}tw.pkg/{1}.json#dependencygroup/{2}/tw.dependency.number{3}","@type":"PackageDependency",)"
          R"j("id":"Tw.Dependency.Number{3}","range":"[{4}, )","registration":"{0}tw.dependency.number{3}/index.json"}})j",
          reg, v, fw, d, version(d * 7));
    }
    if (!groups.empty()) groups += ',';
    groups += fmt::format(
        R"({{"@id":"{0}tw.pkg/{1}.json#dependencygroup/{2}","@type":"PackageDependencyGroup","dependencies":[{3}],"targetFramework":"{2}"}})",
        reg, v, fw, deps);
  }
  return fmt::format(
      R"({{"@id":"{0}tw.pkg/{1}.json","@type":"Package","commitId":"6fdd4a79-0f73-4f0b-9b2e-7c5e4f1f0b1e",)"
      R"("commitTimeStamp":"{2}","catalogEntry":{{"@id":"{3}/v3/catalog0/data/2024.01.01.00.00.00/tw.pkg.{1}.json",)"
      R"("@type":"PackageDetails","authors":"The Tw Authors","dependencyGroups":[{4}],)"
      R"("description":"{5}","iconUrl":"","id":"Tw.Pkg","language":"","licenseExpression":"MIT","listed":true,)"
      R"("minClientVersion":"2.12","packageContent":"{3}/v3-flatcontainer/tw.pkg/{1}/tw.pkg.{1}.nupkg",)"
      R"("projectUrl":"https://example.org/tw","published":"{2}","requireLicenseAcceptance":false,)"
      R"("summary":"","tags":["tw","test","registration","benchmark"],"title":"Tw.Pkg","version":"{1}"}},)"
      R"("packageContent":"{3}/v3-flatcontainer/tw.pkg/{1}/tw.pkg.{1}.nupkg","registration":"{0}tw.pkg/index.json"}})",
      reg, v, published(i), kUp, groups, std::string(1200, 'd'));
}

const std::string& index() {
  static const std::string doc = [] {
    const std::string reg = std::string(kUp) + "/v3/registration5-gz-semver2/tw.pkg/";
    std::string pages;
    for (int from = 0; from < kVersions; from += kPageSize) {
      // Clamps the last page, so from = 2944 gives to = 3000.
      const int to = std::min(kVersions, from + kPageSize);
      std::string items;
      for (int i = from; i < to; ++i) {
        if (!items.empty()) items += ',';
        items += leaf(i);
      }
      if (!pages.empty()) pages += ',';
      pages += fmt::format(
          R"({{"@id":"{0}index.json#page/{1}/{2}","@type":"catalog:CatalogPage","commitId":"x","commitTimeStamp":"y",)"
          R"("count":{3},"items":[{4}],"parent":"{0}index.json","lower":"{1}","upper":"{2}"}})",
          reg, version(from), version(to - 1), to - from, items);
    }
    return fmt::format(R"({{"@id":"{0}index.json","@type":["catalog:CatalogRoot","PackageRegistration"],)"
                       R"("commitId":"x","commitTimeStamp":"y","count":{1},"items":[{2}]}})",
                       reg, (kVersions + kPageSize - 1) / kPageSize, pages);
  }();
  return doc;
}

void BM_NuGetRegistrationCooldownFilter(benchmark::State& state) {
  const std::string& doc = index();
  const handler::nuget::linkRewriter links(kUp, "http://proxy.example");
  // Everything published after this is still cooling: the newest tenth.
  const base::Time cutoff = base::Time(std::chrono::seconds(1'500'000'000 + int64_t(kVersions * 9 / 10) * 86'400));
  // Reads "published" from the leaf's catalog entry; a missing member or an unparsable time keeps
  // the leaf, and only times strictly before the cutoff pass, so i = 2699 is kept and i = 2700 is
  // dropped.
  const handler::nuget::leafPredicate allowed = [&](const handler::nuget::Document& d,
                                                    handler::nuget::Document::Value leaf) {
    auto p = handler::nuget::nugetMemberText(d, handler::nuget::nugetCatalogEntry(d, leaf), "published");
    if (!p) return true;
    auto t = base::ParseRFC3339(*p);
    return !t || *t < cutoff;
  };
  size_t outSize = 0;
  for (auto _ : state) {
    // A new registration each iteration, so that decoding and writing are both timed.
    handler::nuget::registration reg;
    auto parsed = handler::decodeNuGetRegistration(doc, int64_t(1) << 30);
    // A failed decode or write ends the benchmark with its message instead of timing a partial
    // pass.
    if (!parsed) {
      state.SkipWithError(parsed.error().Message().c_str());
      return;
    }
    reg.main = std::move(*parsed);
    auto out = handler::nuget::writeNuGetRegistration(reg, &allowed, links);
    if (!out) {
      state.SkipWithError(out.error().Message().c_str());
      return;
    }
    outSize = out->text.size();
    benchmark::DoNotOptimize(out);
  }
  // Throughput is per byte of the index read, not of the smaller text written.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.counters["input_MB"] = double(doc.size()) / 1e6;
  state.counters["output_MB"] = double(outSize) / 1e6;
}
// Each iteration handles about 30 MB, so a two-second minimum gives enough iterations to measure.
BENCHMARK(BM_NuGetRegistrationCooldownFilter)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
