// The npm registry client over a generated 20 MB packument of 3,000 versions
// served from memory by a transport of its own, so the figures are the
// client's: the token walk, the skipping and the version decoding. Each
// benchmark reports bytes per second of packument read on one core.
//
// FetchVersion also reports the peak heap it held above what it started
// with (sampled at every read of the body), beside the peak of a walk that
// keeps the header alone and the sizes of one version object and of the
// document: it keeps the header and one version, never the document.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>

#include "net/client.h"
#include "registries/npm/npm.h"

namespace {

using namespace tarnwick;

constexpr int kVersions = 3000;

std::string versionNumber(int i) { return fmt::format("{}.{}.{}", i / 1000, (i / 10) % 100, i % 10); }

// One version object of about 6.9 KB, shaped like the registry's.
std::string versionObject(int i) {
  const std::string v = versionNumber(i);
  return fmt::format(
      R"({{"name":"big-package","version":"{0}","description":"A package \"quoted\" {{not}} [json] {1}",)"
      R"("keywords":["big","package","bench"],"license":"MIT","homepage":"https://big.example",)"
      R"("repository":{{"type":"git","url":"git+https://github.com/big/package.git"}},)"
      R"("main":"index.js","scripts":{{"test":"mocha","build":"tsc -p ."}},"engines":{{"node":">=18"}},)"
      R"("dependencies":{{"left-pad":"^1.3.0","@types/node":"^20.0.0","lodash":"~4.17.21"}},)"
      R"("devDependencies":{{"mocha":"^10.0.0","typescript":"^5.0.0"}},)"
      R"("maintainers":[{{"name":"someone","email":"someone@example.com"}}],"_npmUser":{{"name":"someone","email":"someone@example.com"}},)"
      R"("dist":{{"integrity":"sha512-{2}","shasum":"0123456789abcdef0123456789abcdef01234567",)"
      R"("tarball":"https://registry.npmjs.org/big-package/-/big-package-{0}.tgz","fileCount":42,"unpackedSize":123456,)"
      R"("signatures":[{{"keyid":"SHA256:abc","sig":"MEUCIQ"}}]}},"readme":"{3}","_hasShrinkwrap":false}})",
      v, std::string(1200, 'x'), std::string(86, 'A'), std::string(4500, 'r'));
}

// tagsFirst: "dist-tags" before "versions", as the registry writes it.
std::string packument(bool tagsFirst) {
  std::string versions, time;
  for (int i = 0; i < kVersions; ++i) {
    versions += fmt::format(R"({}"{}":{})", i ? "," : "", versionNumber(i), versionObject(i));
    time += fmt::format(R"(,"{}":"20{:02}-0{}-1{}T12:00:00.000Z")", versionNumber(i), 10 + i / 400, 1 + i % 9, i % 10);
  }
  const std::string tags = fmt::format(R"("dist-tags":{{"latest":"{}","next":"0.0.1"}})", versionNumber(kVersions - 1));
  return fmt::format(R"({{"_id":"big-package","name":"big-package",{}"versions":{{{}}},{}"time":{{"created":"2010-01-01T00:00:00.000Z"{}}},"readme":"# big","license":"MIT"}})",
                     tagsFirst ? tags + "," : "", versions, tagsFirst ? "" : tags + ",", time);
}

const std::string& doc(bool tagsFirst) {
  static const std::string first = packument(true), last = packument(false);
  return tagsFirst ? first : last;
}

size_t heapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Hands out a document in the reads the decoder asks for; optionally
// samples the heap at each one.
class memBody final : public base::ReadCloser {
 public:
  memBody(std::string_view s, size_t* peak) : s_(s), peak_(peak) {}
  base::IOResult Read(std::span<char> buf) override {
    if (peak_) *peak_ = std::max(*peak_, heapInUse());
    if (s_.empty()) return {0, base::ErrEOF};
    size_t n = std::min(buf.size(), s_.size());
    s_.copy(buf.data(), n);
    s_.remove_prefix(n);
    return {n, {}};
  }
  base::Status Close() override { return base::Ok(); }

 private:
  std::string_view s_;
  size_t* peak_;
};

class memTransport final : public net::RoundTripper {
 public:
  std::string_view body;
  size_t* peak = nullptr;
  base::Result<net::Response> RoundTrip(net::ClientRequest& req) override {
    net::Response r;
    r.StatusCode = 200;
    r.Status = "200 OK";
    r.Header.Set("Content-Type", "application/json");
    r.Body = std::make_unique<memBody>(body, peak);
    r.ContentLength = static_cast<int64_t>(body.size());
    return r;
  }
};

struct bench {
  std::shared_ptr<memTransport> t = std::make_shared<memTransport>();
  npm::Registry npm;
  explicit bench(bool tagsFirst) : npm("https://registry.example", client(tagsFirst)) {}
  std::shared_ptr<const client::Client> client(bool tagsFirst) {
    t->body = doc(tagsFirst);
    auto c = std::make_shared<client::Client>(client::DefaultClient());
    c->HTTPClient.Transport = t;
    return c;
  }
};

void BM_NpmFetchPackage(benchmark::State& state) {
  bench b(state.range(0) != 0);
  for (auto _ : state) {
    auto p = b.npm.FetchPackage({}, "big-package");
    if (!p || !*p || (*p)->Licenses != "MIT") state.SkipWithError("FetchPackage failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(b.t->body.size()));
  state.SetLabel(state.range(0) ? "dist-tags first" : "dist-tags last");
}
BENCHMARK(BM_NpmFetchPackage)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_NpmFetchVersions(benchmark::State& state) {
  bench b(true);
  for (auto _ : state) {
    auto v = b.npm.FetchVersions({}, "big-package");
    if (!v || v->size() != kVersions) state.SkipWithError("FetchVersions failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(b.t->body.size()));
}
BENCHMARK(BM_NpmFetchVersions)->Unit(benchmark::kMillisecond);

void BM_NpmFetchVersion(benchmark::State& state) {
  bench b(true);
  const std::string want = versionNumber(kVersions / 2);
  for (auto _ : state) {
    auto v = b.npm.FetchVersion({}, "big-package", want);
    if (!v) state.SkipWithError("FetchVersion failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(b.t->body.size()));

  // Runs sampling the heap at every read of the body: FetchMaintainers
  // keeps the header alone, so the difference is what FetchVersion holds
  // of the versions.
  auto peakOf = [&](auto&& run) {
    size_t peak = 0;
    b.t->peak = &peak;
    const size_t before = heapInUse();
    run();
    b.t->peak = nullptr;
    return static_cast<double>(peak > before ? peak - before : 0) / 1024;
  };
  state.counters["peak_heap_KiB"] = peakOf([&] { (void)b.npm.FetchVersion({}, "big-package", want); });
  state.counters["header_only_peak_KiB"] = peakOf([&] { (void)b.npm.FetchMaintainers({}, "big-package"); });
  state.counters["version_KiB"] = static_cast<double>(versionObject(kVersions / 2).size()) / 1024;
  state.counters["document_KiB"] = static_cast<double>(b.t->body.size()) / 1024;
}
BENCHMARK(BM_NpmFetchVersion)->Unit(benchmark::kMillisecond);

}  // namespace
