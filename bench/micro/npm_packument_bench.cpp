// Packument scanning and rewriting on a large generated document shaped
// like the registry's (5,000 versions of about 4 KiB each): the member scan
// alone, and a whole rewrite pass with and without cooldown and denylist.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/time.h"
#include "core/jsonscan/jsonscan.h"
#include "handlers/npm/metadata.h"

namespace {

using namespace tarnwick;

// Builds the document on the first call only, in a function-local static, so its generation stays
// out of every timed loop and all three benchmarks share one copy.
const std::string& packument() {
  static const std::string doc = [] {
    constexpr int kVersions = 5000;
    std::string versions, time;
    // The 2,600-byte filler in each description is what brings each version object up to its
    // intended size.
    std::string filler(2600, 'x');
    for (int i = 0; i < kVersions; ++i) {
      // The index gives a distinct version: major i / 1000, minor (i / 10) % 100, patch i % 10, so
      // i = 1023 gives "1.2.3" and i = 4999 gives "4.99.9", the "latest" dist-tag below.
      std::string v = fmt::format("{}.{}.{}", i / 1000, (i / 10) % 100, i % 10);
      // The description holds escaped quotes, braces and brackets inside a JSON string, which a
      // scan has to pass over as string content, not as structure; the separating comma comes only
      // from the second entry on.
      versions += fmt::format(
          R"({}"{}":{{"name":"big-package","version":"{}","description":"A package \"quoted\" {{not}} [json] {}",)"
          R"("main":"index.js","scripts":{{"test":"mocha","build":"tsc -p ."}},)"
          R"("dependencies":{{"left-pad":"^1.3.0","@types/node":"^20.0.0","lodash":"~4.17.21"}},)"
          R"("maintainers":[{{"name":"someone","email":"someone@example.com"}}],"_npmUser":{{"name":"someone"}},)"
          R"("dist":{{"integrity":"sha512-{}","shasum":"0123456789abcdef0123456789abcdef01234567",)"
          R"("tarball":"https://registry.npmjs.org/big-package/-/big-package-{}.tgz","fileCount":42,"unpackedSize":123456,)"
          R"("signatures":[{{"keyid":"SHA256:abc","sig":"MEUCIQ"}}]}},"_hasShrinkwrap":false}})",
          i ? "," : "", v, v, filler, std::string(86, 'A'), v);
      // Each entry begins with a comma so it can follow "modified". The year is 2010 + i / 400, so
      // i = 4400..4799 fall in 2021 and are not before Cutoff's instant, and i from 4400 to 4999
      // are 600 versions it withholds.
      time += fmt::format(R"(,"{}":"20{:02}-0{}-1{}T12:00:00.000Z")", v, 10 + i / 400, 1 + i % 9, i % 10);
    }
    return fmt::format(
        R"({{"_id":"big-package","name":"big-package","dist-tags":{{"latest":"4.99.9","next":"4.99.8"}},)"
        R"("versions":{{{}}},"time":{{"created":"2010-01-01T00:00:00.000Z","modified":"2024-01-01T00:00:00.000Z"{}}},)"
        R"("readme":"# big-package","license":"MIT"}})",
        versions, time);
  }();
  return doc;
}

// Withholds everything published after 2021.
class Cutoff : public npm::CooldownPolicy {
 public:
  bool Enabled() const override { return true; }
  // Name, version and the current time are ignored; a version is allowed only when published
  // strictly before the cutoff.
  cooldown::Decision Evaluate(std::string_view, std::string_view, base::Time published, base::Time) const override {
    cooldown::Decision d;
    d.Allowed = published < cutoff_;
    return d;
  }

 private:
  base::Time cutoff_ = *base::ParseRFC3339("2021-01-01T00:00:00Z");
};

// Every member of the top level and of every version object.
void BM_PackumentMemberScan(benchmark::State& state) {
  const std::string& doc = packument();
  for (auto _ : state) {
    size_t members = 0;
    // The outer walk visits each version key and the inner walk counts the members of that
    // version's object; nothing else is read.
    auto versions = jsonscan::Lookup(doc, {"versions"});
    (void)jsonscan::EachMember(*versions, [&](const jsonscan::Member& m) -> base::Status {
      std::string_view v = m.Value(*versions);
      return jsonscan::EachMember(v, [&](const jsonscan::Member&) {
        ++members;
        return base::Ok();
      });
    });
    benchmark::DoNotOptimize(members);
  }
  // Throughput is charged for the whole document each iteration, though only the "versions" object
  // is walked.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.counters["doc_MB"] = static_cast<double>(doc.size()) / 1e6;
}
BENCHMARK(BM_PackumentMemberScan)->Unit(benchmark::kMillisecond);

// With policies false, Cooldown and DeniedVersions are left at their defaults, so the two
// benchmarks differ only in those options.
void rewrite(benchmark::State& state, bool policies) {
  const std::string& doc = packument();
  Cutoff cd;
  npm::RewriteOptions o;
  o.ProxyURL = "https://proxy.example";
  // A fixed Now keeps each run's result the same.
  o.Now = *base::ParseRFC3339("2024-06-01T00:00:00Z");
  if (policies) {
    o.Cooldown = &cd;
    // Both denied versions exist in the generated set: "0.0.1" is i = 1 and "1.2.3" is i = 1023.
    o.DeniedVersions = {"0.0.1", "1.2.3"};
  }
  size_t out = 0;
  for (auto _ : state) {
    auto r = npm::Rewrite("big-package", doc, o);
    if (!r) state.SkipWithError(r.error().Message().c_str());
    // Only the last iteration's output size survives, for the out_MB counter.
    out = r->Document.size();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.counters["out_MB"] = static_cast<double>(out) / 1e6;
}

void BM_PackumentRewrite(benchmark::State& state) { rewrite(state, false); }
void BM_PackumentRewriteCooldownDenylist(benchmark::State& state) { rewrite(state, true); }
BENCHMARK(BM_PackumentRewrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackumentRewriteCooldownDenylist)->Unit(benchmark::kMillisecond);

}  // namespace
