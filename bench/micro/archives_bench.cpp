// Archive reading over a generated package of 10,000 source files (100 MB
// uncompressed, compressed at each tool's default level): opening and listing each compressed form, zip listing and
// single-member extraction, the browser's forward passes over a gzip tar
// read from a non-seekable reader, and zip extraction from many threads.
// The targets sit near the decompressors' own single-core rates.
#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "archives/archives.h"
#include "archives/browser.h"
#include "archives/builders.h"  // the test suite's archive writers
#include "source_tree.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::archives::testing;

constexpr int kFiles = 10000;
constexpr size_t kFileSize = 10000;

// Sizes vary like a real tree's around the mean; the member the single
// extraction reads is exactly kFileSize.
size_t fileSize(int i) { return i == kFiles / 2 ? kFileSize : bench::sourcetree::SourceFileSize(size_t(i), kFileSize); }
constexpr size_t kMaxFileSize = 6 * kFileSize;

std::string filePath(int i) { return "package/src/dir" + std::to_string(i / 100) + "/file" + std::to_string(i) + ".js"; }

struct Corpus {
  std::string tar, tgz, tzst, txz, tbz2, zip;
};

// Preset 6, as the xz tool makes by default. Blocks are cut at a fixed size
// whatever the thread count, so the bytes are the same on every machine;
// the threads only shorten the setup.
std::string xzCompress(const std::string& in) {
  lzma_mt mt{};
  mt.threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  mt.preset = 6;
  mt.check = LZMA_CHECK_CRC64;
  lzma_stream z = LZMA_STREAM_INIT;
  if (lzma_stream_encoder_mt(&z, &mt) != LZMA_OK) return {};
  std::string out(lzma_stream_buffer_bound(in.size()), '\0');
  z.next_in = reinterpret_cast<const uint8_t*>(in.data());
  z.avail_in = in.size();
  z.next_out = reinterpret_cast<uint8_t*>(out.data());
  z.avail_out = out.size();
  while (lzma_code(&z, LZMA_FINISH) == LZMA_OK) {
  }
  out.resize(z.total_out);
  lzma_end(&z);
  return out;
}

const Corpus& corpus() {
  static const Corpus* c = [] {
    auto* c = new Corpus;
    std::vector<ZipMember> members;
    for (int i = 0; i < kFiles; i++) {
      std::string text = bench::sourcetree::SourceFile(size_t(i), fileSize(i));
      c->tar += TarEntry(filePath(i), text);
      members.push_back({filePath(i), std::move(text)});
    }
    c->tar += TarEnd();
    c->tgz = Gzip(c->tar);
    c->tzst = Zstd(c->tar);
    c->zip = Zip(members);
    return c;
  }();
  return *c;
}

const std::string& compressed(const std::string& format) {
  static std::mutex mu;
  static Corpus* slow = new Corpus;
  std::lock_guard lock(mu);
  const Corpus& c = corpus();
  if (format == ".tar") return c.tar;
  if (format == ".tar.gz") return c.tgz;
  if (format == ".tar.zst") return c.tzst;
  if (format == ".tar.xz") {
    if (slow->txz.empty()) slow->txz = xzCompress(c.tar);
    return slow->txz;
  }
  if (slow->tbz2.empty()) slow->tbz2 = Bzip2(c.tar);
  return slow->tbz2;
}

long rssKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string_view(key).size()));
  }
  return -1;
}

// Each open after the first decodes into the memory the one before it gave
// back, as a server's successive opens of large archives do.
void BM_OpenBytesList(benchmark::State& state, std::string format) {
  const std::string& data = compressed(format);
  for (auto _ : state) {
    auto r = archives::OpenBytes("pkg" + format, data);
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize((*r)->List());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(corpus().tar.size()));
  state.counters["ratio"] = double(corpus().tar.size()) / double(data.size());
}
BENCHMARK_CAPTURE(BM_OpenBytesList, tar, std::string(".tar"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenBytesList, tar_gz, std::string(".tar.gz"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenBytesList, tar_zst, std::string(".tar.zst"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenBytesList, tar_xz, std::string(".tar.xz"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenBytesList, tar_bz2, std::string(".tar.bz2"))->Unit(benchmark::kMillisecond);

// The decompressors alone, on the same bytes, into a reused 64 KiB buffer:
// the ceiling each form above is measured against.
void rawInflate(const std::string& in, std::string& out) {
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    rc = inflate(&z, Z_NO_FLUSH);
  }
  inflateEnd(&z);
}

void rawZstd(const std::string& in, std::string& out) {
  static ZSTD_DCtx* d = ZSTD_createDCtx();
  ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  size_t rc = 1;
  while (rc != 0 && !ZSTD_isError(rc)) {
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    rc = ZSTD_decompressStream(d, &ob, &ib);
  }
}

void rawXz(const std::string& in, std::string& out) {
  lzma_stream z = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&z, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK) return;
  z.next_in = reinterpret_cast<const uint8_t*>(in.data());
  z.avail_in = in.size();
  lzma_ret rc = LZMA_OK;
  while (rc == LZMA_OK) {
    z.next_out = reinterpret_cast<uint8_t*>(out.data());
    z.avail_out = out.size();
    rc = lzma_code(&z, LZMA_FINISH);
  }
  lzma_end(&z);
}

void rawBzip2(const std::string& in, std::string& out) {
  bz_stream z{};
  BZ2_bzDecompressInit(&z, 0, 0);
  z.next_in = const_cast<char*>(in.data());
  z.avail_in = unsigned(in.size());
  int rc = BZ_OK;
  while (rc == BZ_OK) {
    z.next_out = out.data();
    z.avail_out = unsigned(out.size());
    rc = BZ2_bzDecompress(&z);
  }
  BZ2_bzDecompressEnd(&z);
}

using RawFunc = void (*)(const std::string&, std::string&);

void BM_Raw(benchmark::State& state, std::string format, RawFunc raw) {
  const std::string& in = compressed(format);
  std::string out(64 << 10, '\0');
  for (auto _ : state) raw(in, out);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(corpus().tar.size()));
}
BENCHMARK_CAPTURE(BM_Raw, Inflate, std::string(".tar.gz"), rawInflate)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Raw, Zstd, std::string(".tar.zst"), rawZstd)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Raw, Xz, std::string(".tar.xz"), rawXz)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Raw, Bzip2, std::string(".tar.bz2"), rawBzip2)->Unit(benchmark::kMillisecond);

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// OpenBytes+List and the bare decompressor run alternately on the same
// bytes; ours_over_bare is the median ratio of their CPU times, which a
// loaded machine moves far less than either rate.
void BM_OursOverBare(benchmark::State& state, std::string format, RawFunc raw) {
  const std::string& in = compressed(format);
  std::string out(64 << 10, '\0');
  std::vector<double> ratios;
  for (auto _ : state) {
    double t0 = cpuSeconds();
    auto r = archives::OpenBytes("pkg" + format, in);
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize((*r)->List());
    r->reset();
    double t1 = cpuSeconds();
    raw(in, out);
    ratios.push_back((t1 - t0) / (cpuSeconds() - t1));
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["ours_over_bare"] = ratios[ratios.size() / 2];
  state.counters["spread"] = ratios.back() - ratios.front();
}
BENCHMARK_CAPTURE(BM_OursOverBare, tar_gz, std::string(".tar.gz"), rawInflate)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OursOverBare, tar_zst, std::string(".tar.zst"), rawZstd)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OursOverBare, tar_xz, std::string(".tar.xz"), rawXz)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OursOverBare, tar_bz2, std::string(".tar.bz2"), rawBzip2)->Unit(benchmark::kMillisecond);

void BM_ZipOpenList(benchmark::State& state) {
  const std::string& zip = corpus().zip;
  for (auto _ : state) {
    auto r = archives::OpenBytes("pkg.zip", zip);
    benchmark::DoNotOptimize((*r)->List());
  }
}
BENCHMARK(BM_ZipOpenList)->Unit(benchmark::kMillisecond);

void BM_ZipExtractOne(benchmark::State& state) {
  auto r = archives::OpenBytes("pkg.zip", corpus().zip);
  std::string buf(kFileSize + 1, '\0');
  for (auto _ : state) {
    auto x = (*r)->Extract(filePath(kFiles / 2));
    benchmark::DoNotOptimize(base::ReadFull(**x, buf));
    (void)(*x)->Close();
  }
}
BENCHMARK(BM_ZipExtractOne)->Unit(benchmark::kMicrosecond);

// Every thread extracts every member; items per second should grow with
// the threads, since members share nothing but the inflate-state pool.
void BM_ZipExtractAll(benchmark::State& state) {
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> v;
    for (int i = 0; i < kFiles; i++) v.push_back(filePath(i));
    return v;
  }();
  // Readers are used by one task at a time: each thread opens its own.
  auto own = archives::OpenBytes("pkg.zip", corpus().zip);
  std::vector<char> buf(kMaxFileSize + 1);
  for (auto _ : state) {
    for (const std::string& p : paths) {
      auto x = (*own)->Extract(p);
      benchmark::DoNotOptimize(base::ReadFull(**x, buf));
      (void)(*x)->Close();
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kFiles);
}
BENCHMARK(BM_ZipExtractAll)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);

archives::ReopenFunc reopen(const std::string& data) {
  return [&data]() -> base::Result<base::ReadCloserPtr> { return base::NewStringReader(data); };
}

void BM_BrowserListDirRoot(benchmark::State& state) {
  const std::string& data = corpus().tgz;
  long before = rssKiB("VmRSS:"), peak = 0;
  for (auto _ : state) {
    auto first = base::NewStringReader(data);  // not seekable as far as the browser knows
    auto b = archives::OpenBrowserContext(base::Context::Background(), "pkg.tgz", *first, reopen(data), {});
    auto list = (*b)->ListDir("");
    if (!list) state.SkipWithError(list.error().Message().c_str());
    peak = std::max(peak, rssKiB("VmRSS:") - before);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(corpus().tar.size()));
  state.counters["rss_growth_MiB"] = double(peak) / 1024;
}
BENCHMARK(BM_BrowserListDirRoot)->Unit(benchmark::kMillisecond);

void BM_BrowserExtractLast(benchmark::State& state) {
  const std::string& data = corpus().tgz;
  std::string buf(kMaxFileSize + 1, '\0');
  for (auto _ : state) {
    auto first = base::NewStringReader(data);
    auto b = archives::OpenBrowserContext(base::Context::Background(), "pkg.tgz", *first, reopen(data), {});
    auto x = (*b)->Extract(filePath(kFiles - 1));
    if (!x) state.SkipWithError(x.error().Message().c_str());
    benchmark::DoNotOptimize(base::ReadFull(**x, buf));
    (void)(*x)->Close();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(corpus().tar.size()));
}
BENCHMARK(BM_BrowserExtractLast)->Unit(benchmark::kMillisecond);

}  // namespace
