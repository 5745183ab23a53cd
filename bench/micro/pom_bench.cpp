// The POM reader over every POM of Debian's maven-repo (installed with
// maven by scripts/setup), looped, in bytes per second on one core; and the
// effective-model resolver over a five-level parent chain with one BOM
// import, every POM already in the fetcher's cache, so the figure is the
// merge, interpolation and classification alone.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "registries/pom/resolver.h"

namespace {

using namespace tarnwick;

// Reads every file once into a static. The error_code form of the iterator yields an empty range,
// not an exception, when the directory is absent, and the benchmark then reports the skip.
const std::vector<std::string>& debianPOMs() {
  static const std::vector<std::string> poms = [] {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator("/usr/share/maven-repo", ec)) {
      // Only regular files ending in ".pom" are read.
      if (!e.is_regular_file() || e.path().extension() != ".pom") continue;
      std::ifstream in(e.path(), std::ios::binary);
      out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
  }();
  return poms;
}

void BM_ParsePOM_Debian(benchmark::State& state) {
  const auto& poms = debianPOMs();
  if (poms.empty()) {
    state.SkipWithError("no POMs under /usr/share/maven-repo");
    return;
  }
  int64_t bytes = 0;
  for (auto _ : state) {
    // Each iteration parses every POM; bytes add up over all iterations, failed parses included,
    // since results are not checked.
    for (const std::string& p : poms) {
      auto r = pom::ParsePOM(p);
      benchmark::DoNotOptimize(r);
      bytes += static_cast<int64_t>(p.size());
    }
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ParsePOM_Debian);

// Parsed POMs by coordinate, handed out as they are.
class parsedRepo final : public pom::Fetcher {
 public:
  // Wraps the inner XML in a project element carrying the coordinates, parses it and stores it as
  // a shared const pointer; a second Put of the same coordinate replaces the first.
  void Put(const pom::GAV& g, std::string_view inner) {
    auto p = pom::ParsePOM(fmt::format(
        "<project><groupId>{}</groupId><artifactId>{}</artifactId><version>{}</version>{}</project>", g.GroupID,
        g.ArtifactID, g.Version, inner));
    poms_[g] = std::make_shared<const pom::POM>(std::move(*p));
  }
  // The context is ignored; an unknown coordinate yields a "missing" failure.
  base::Result<pom::POMPtr> Fetch(const base::Context&, const pom::GAV& g) override {
    auto it = poms_.find(g);
    if (it == poms_.end()) return base::Fail("missing");
    return it->second;
  }

 private:
  std::map<pom::GAV, pom::POMPtr> poms_;
};

// deps("l1", 8, true) gives org.l1:l1-0 through l1-7, each with version "${l1.version}" (the
// doubled braces are literal braces); with versions false no version element is written.
std::string deps(std::string_view prefix, int n, bool versions) {
  std::string out = "<dependencies>";
  for (int i = 0; i < n; ++i) {
    out += fmt::format("<dependency><groupId>org.{0}</groupId><artifactId>{0}-{1}</artifactId>{2}</dependency>", prefix,
                       i, versions ? fmt::format("<version>${{{}.version}}</version>", prefix) : "");
  }
  return out + "</dependencies>";
}

void BM_ResolvePOM_FiveLevelsOneBOM(benchmark::State& state) {
  auto repo = std::make_shared<parsedRepo>();
  // The BOM manages org.l4:l4-0..19 at versions 2.0..2.19; level 4's dependencies have no version
  // of their own, so theirs must come through the BOM that level 2 imports.
  const pom::GAV bom{"org.bom", "bom", "1"};
  {
    std::string mgmt = "<dependencyManagement><dependencies>";
    for (int i = 0; i < 20; ++i) {
      mgmt += fmt::format("<dependency><groupId>org.l4</groupId><artifactId>l4-{}</artifactId><version>2.{}</version>"
                          "</dependency>", i, i);
    }
    repo->Put(bom, mgmt + "</dependencies></dependencyManagement>");
  }
  pom::GAV parent{};
  // Level 0 is the root and each later level names the one before as its parent; after the loop
  // parent holds level 4, the leaf.
  for (int level = 0; level < 5; ++level) {
    const pom::GAV g{"org.chain", fmt::format("level{}", level), "1.0"};
    std::string inner;
    if (level > 0) {
      inner += fmt::format("<parent><groupId>{}</groupId><artifactId>{}</artifactId><version>{}</version></parent>",
                           parent.GroupID, parent.ArtifactID, parent.Version);
    }
    // Each level defines l<level>.version as 1.<level>, plus a property that refers to
    // project.version, giving the resolver interpolation to do.
    inner += fmt::format("<properties><l{0}.version>1.{0}</l{0}.version><name.l{0}>n${{project.version}}</name.l{0}>"
                         "</properties>", level);
    if (level == 2) {
      inner += "<dependencyManagement><dependencies><dependency><groupId>org.bom</groupId><artifactId>bom</artifactId>"
               "<version>1</version><type>pom</type><scope>import</scope></dependency></dependencies></dependencyManagement>";
    }
    inner += deps(fmt::format("l{}", level), 8, level != 4);
    inner += "<profiles><profile><id>ci</id><properties><ci>1</ci></properties></profile></profiles>";
    repo->Put(g, inner);
    parent = g;
  }
  // The leaf is fetched once through the caching fetcher before timing, and the resolver fetches
  // the chain through the same cache.
  auto cached = std::make_shared<pom::CachingFetcher>(repo);
  auto leaf = cached->Fetch({}, parent);
  for (auto _ : state) {
    // A fresh resolver each time: its model cache would answer otherwise.
    pom::Resolver r(cached);
    auto m = r.ResolvePOM({}, **leaf);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_ResolvePOM_FiveLevelsOneBOM)->Unit(benchmark::kMicrosecond);

}  // namespace
