// Simple-page rewrites on a project page the size of a busy project's
// (800 releases of five files each, about 1 MB of HTML or JSON): the HTML
// passes with one release dropped, the href pass alone, and the JSON form.
// Results are cached per page and drop set, so these run once per change
// upstream; the figures say what a cache miss costs.
#include <benchmark/benchmark.h>

#include <string>

#include "handlers/pypi/simple_rewrite.h"

namespace {

using tarnwick::pypi::DropSet;
using tarnwick::pypi::SimplePageRewriter;

constexpr int kReleases = 800;
const char* const kForms[] = {".tar.gz", "-py3-none-any.whl", "-py3-none-any.whl.metadata",
                              "-cp312-cp312-manylinux_2_17_x86_64.whl", ".zip"};

std::string file(int release, const char* form) { return "pkg-1." + std::to_string(release) + form; }

const std::string& htmlPage() {
  static const std::string page = [] {
    std::string p = "<!DOCTYPE html>\n<html><head><title>Links for pkg</title></head><body><h1>Links for pkg</h1>\n";
    for (int r = 0; r < kReleases; ++r) {
      for (const char* f : kForms) {
        p += "<a href=\"https://files.example/packages/4e/2f/0123456789abcdef0123456789abcdef/" + file(r, f) +
             "#sha256=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\" "
             "data-requires-python=\"&gt;=3.8\">" +
             file(r, f) + "</a><br />\n";
      }
    }
    return p + "</body></html>\n";
  }();
  return page;
}

const std::string& jsonPage() {
  static const std::string page = [] {
    std::string p = R"({"meta":{"api-version":"1.1"},"name":"pkg","versions":[],"files":[)";
    for (int r = 0; r < kReleases; ++r) {
      for (const char* f : kForms) {
        if (p.back() != '[') p += ',';
        p += R"({"filename":")" + file(r, f) + R"(","url":"https://files.example/packages/4e/2f/0123456789abcdef/)" +
             file(r, f) + R"(","hashes":{"sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},)"
             R"("requires-python":">=3.8","size":123456,"upload-time":"2024-01-01T00:00:00.000000Z","yanked":false})";
      }
    }
    return p + "]}";
  }();
  return page;
}

const SimplePageRewriter& rewriter() {
  static const SimplePageRewriter rw("https://files.example", "http://proxy.example");
  return rw;
}

void BM_SimpleHTMLDropOneRelease(benchmark::State& state) {
  const DropSet drop{"1.400"};
  for (auto _ : state) {
    std::string out = rewriter().rewriteSimpleHTML(SimplePageRewriter::filterSimpleHTMLLinks(htmlPage(), drop), drop);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * htmlPage().size()));
}
BENCHMARK(BM_SimpleHTMLDropOneRelease);

void BM_SimpleHTMLLinksOnly(benchmark::State& state) {
  for (auto _ : state) {
    std::string out = rewriter().rewriteSimpleHTML(htmlPage(), {});
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * htmlPage().size()));
}
BENCHMARK(BM_SimpleHTMLLinksOnly);

void BM_SimpleJSONDropOneRelease(benchmark::State& state) {
  const DropSet drop{"1.400"};
  for (auto _ : state) {
    auto out = rewriter().rewriteSimpleJSON(jsonPage(), drop);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * jsonPage().size()));
}
BENCHMARK(BM_SimpleJSONDropOneRelease);

}  // namespace
