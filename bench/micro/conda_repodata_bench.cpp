// Conda indexes under the cooldown. A subdirectory's repodata.json runs to
// gigabytes, so the filter streams it; here a generated 1 GiB document of
// 600,000 records (1% of them withheld) goes through the filter from a
// generating reader, so the only memory the pass takes is the filter's
// own, which is reported as the growth of peak RSS. The same document
// gzip-compressed goes through the decoding the handler does for a stored
// gzip copy, beside zlib inflating it alone. The sharded index of 30,000
// packages is rewritten beside zstd compressing the same bytes at its
// default level, which is most of what a rewrite costs.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/crypto.h"
#include "handlers/conda/msgpack.h"
#include "handlers/conda/repodata_filter.h"
#include "handlers/conda/shard_index.h"

namespace {

using namespace tarnwick;

constexpr int64_t kRecords = 600'000;
constexpr int64_t kTargetBytes = int64_t{1} << 30;

// One record in the shape a conda-forge record has: dependencies, the
// package's hashes, its size, licence and upload time, the dependency list
// long enough to bring the document to its size. Hashes are real digests,
// so the gzip copy compresses as a channel's does, not better.
std::string record(int64_t i, int64_t recordBytes) {
  std::string rec = fmt::format(
      R"({{"build": "py312h{0:08x}_0", "build_number": {1}, "constrains": ["pkg-extra >={2}"], )"
      R"("license": "BSD-3-Clause", "license_family": "BSD", "md5": "{3}", "name": "pkg{4}", )"
      R"("sha256": "{5}", "size": {6}, "subdir": "linux-64", "timestamp": {7}, "version": "{8}.{9}.0", "depends": [)",
      i, i % 3, i % 7, base::MD5Hex(std::to_string(i)), i % 40'000, base::SHA256Hex(std::to_string(i)),
      100'000 + (i * 7919) % 900'000,
      // One in a hundred uploaded a minute before the filter's clock.
      i % 100 == 7 ? int64_t{1'700'000'000'000} - 60'000 : int64_t{1'600'000'000'000} + i * 997, 1 + i % 30, i % 100);
  for (int d = 0; static_cast<int64_t>(rec.size()) < recordBytes - 40; ++d) {
    rec += fmt::format("{}\"lib{}-{} >={}.{},<{}\"", d ? ", " : "", (i * 31 + d * 17) % 4999, d % 9, d % 5, i % 10, 1 + d % 5);
  }
  return rec + "]}";
}

// The document written out as it is read: header, records, trailer. The
// records come from a pool made beforehand, so the pass measures the
// filter and not the making of its input, and the pool's memory is taken
// before the filter's is measured.
class repodataGenerator : public base::Reader {
 public:
  repodataGenerator() { pending_ = R"({"info": {"subdir": "linux-64"}, "packages": {)"; }
  base::IOResult Read(std::span<char> buf) override {
    size_t n = 0;
    while (n < buf.size()) {
      if (off_ == pending_.size()) {
        if (!next()) break;
      }
      const size_t take = std::min(buf.size() - n, pending_.size() - off_);
      std::memcpy(buf.data() + n, pending_.data() + off_, take);
      off_ += take;
      n += take;
    }
    total += n;
    if (n == 0) return {0, base::ErrEOF};
    return {n, {}};
  }
  int64_t total = 0;

 private:
  static constexpr int64_t kPool = 6'000;
  static const std::vector<std::string>& pool() {
    static const std::vector<std::string> p = [] {
      std::vector<std::string> out;
      for (int64_t i = 0; i < kPool; ++i) out.push_back(record(i, kTargetBytes / kRecords - 64));
      return out;
    }();
    return p;
  }
  bool next() {
    if (done_) return false;
    off_ = 0;
    if (i_ == kRecords) {
      pending_ = R"(}, "removed": [], "repodata_version": 1})";
      done_ = true;
      return true;
    }
    // Half the records in each table, as a channel with both formats has.
    pending_.clear();
    if (i_ == kRecords / 2) {
      pending_ = R"(}, "packages.conda": {)";
    } else if (i_ > 0) {
      pending_ = ", ";
    }
    pending_ += fmt::format("\"pkg{}-{}.{}.0-py312h{:08x}_0.{}\": ", i_ % 40'000, 1 + i_ % 30, i_ % 100, i_,
                            i_ < kRecords / 2 ? "tar.bz2" : "conda");
    pending_ += pool()[i_ % kPool];
    ++i_;
    return true;
  }

 public:
  static void warm() { (void)pool(); }

 private:
  int64_t i_ = 0;
  std::string pending_;
  size_t off_ = 0;
  bool done_ = false;
};

class discard : public base::Writer {
 public:
  base::IOResult Write(std::string_view d) override {
    n += d.size();
    return {d.size(), {}};
  }
  int64_t n = 0;
};

// The test the handler's pass makes, without a database: decode the
// record, judge its upload time against a one-day cooldown.
struct dayCooldown {
  base::Time now = base::Time(std::chrono::seconds(1'700'000'000));
  int64_t withheld = 0;
  bool operator()(std::string_view, std::string_view raw) {
    auto e = conda::decodeRepodataEntry(raw);
    if (!e || e->Name.empty()) return false;
    auto published = conda::condaPublishTime(e->Timestamp);
    if (!published || *published + base::Hour * 24 <= now) return false;
    ++withheld;
    return true;
  }
};

class fileReader : public base::Reader {
 public:
  explicit fileReader(const std::string& path) : f_(std::fopen(path.c_str(), "rb")) {}
  ~fileReader() override {
    if (f_) std::fclose(f_);
  }
  base::IOResult Read(std::span<char> buf) override {
    const size_t n = f_ ? std::fread(buf.data(), 1, buf.size(), f_) : 0;
    if (n == 0) return {0, base::ErrEOF};
    return {n, {}};
  }

 private:
  std::FILE* f_;
};

int64_t peakRSS() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss * 1024;
}

double seconds(base::MonoTime from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

void BM_CondaRepodataFilter1GiB(benchmark::State& state) {
  repodataGenerator::warm();
  for (auto _ : state) {
    const int64_t before = peakRSS();
    repodataGenerator gen;
    discard out;
    conda::bufferedWriter buffered(out, 65536);
    dayCooldown test;
    auto st = conda::filterRepodataWith(gen, buffered, std::ref(test));
    if (st) st = buffered.Flush();
    if (!st) state.SkipWithError(st.error().Message().c_str());
    state.SetBytesProcessed(state.bytes_processed() + gen.total);
    state.counters["withheld"] = static_cast<double>(test.withheld);
    state.counters["rss_growth_MiB"] = static_cast<double>(peakRSS() - before) / (1 << 20);
  }
}
BENCHMARK(BM_CondaRepodataFilter1GiB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The gzip copy is written to a file at zlib's fastest level when a run
// needs it, and removed after the run.
const std::string& gzipCopy() {
  static const std::string path =
      (std::filesystem::temp_directory_path() / fmt::format("tw-conda-bench-{}.json.gz", getpid())).string();
  if (std::filesystem::exists(path)) return path;
  gzFile gz = gzopen(path.c_str(), "wb1");
  repodataGenerator gen;
  std::string buf(1 << 20, '\0');
  for (;;) {
    auto [n, err] = gen.Read(buf);
    if (n > 0) gzwrite(gz, buf.data(), static_cast<unsigned>(n));
    if (err) break;
  }
  gzclose(gz);
  return path;
}

void BM_CondaRepodataFilterGzip1GiB(benchmark::State& state) {
  const std::string& path = gzipCopy();
  for (auto _ : state) {
    // zlib alone, to nowhere.
    auto started = std::chrono::steady_clock::now();
    int64_t plain = 0;
    {
      gzFile gz = gzopen(path.c_str(), "rb");
      gzbuffer(gz, 1 << 17);
      std::string buf(1 << 16, '\0');
      for (int n; (n = gzread(gz, buf.data(), static_cast<unsigned>(buf.size()))) > 0;) plain += n;
      gzclose(gz);
    }
    const double zlibSeconds = seconds(started);

    started = std::chrono::steady_clock::now();
    fileReader file(path);
    auto decoded = conda::decodedRepodata(file, "gzip");
    if (!decoded) {
      state.SkipWithError(decoded.error().Message().c_str());
      return;
    }
    discard out;
    conda::bufferedWriter buffered(out, 65536);
    dayCooldown test;
    auto st = conda::filterRepodataWith(**decoded, buffered, std::ref(test));
    if (st) st = buffered.Flush();
    (void)(*decoded)->Close();
    if (!st) state.SkipWithError(st.error().Message().c_str());
    const double filterSeconds = seconds(started);

    state.SetBytesProcessed(state.bytes_processed() + plain);
    state.counters["gzip_MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
    state.counters["zlib_MBps"] = plain / zlibSeconds / 1e6;
    state.counters["filter_MBps"] = plain / filterSeconds / 1e6;
    state.counters["ratio_to_zlib"] = zlibSeconds / filterSeconds;
  }
}
// The copy is 300 MB: gone once the runs are done.
void removeGzipCopy(const benchmark::State&) { std::filesystem::remove(gzipCopy()); }
BENCHMARK(BM_CondaRepodataFilterGzip1GiB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime()
    ->Teardown(removeGzipCopy);

void BM_CondaShardIndexRewrite30k(benchmark::State& state) {
  std::string shards;
  conda::appendMsgpackMapHeader(shards, 30'000);
  for (int i = 0; i < 30'000; ++i) {
    conda::appendMsgpackString(shards, fmt::format("package-{}", i));
    conda::appendMsgpackBytes(shards, base::Digest(base::HashAlgorithm::SHA256, std::to_string(i)));
  }
  std::string info;
  conda::appendMsgpackMapHeader(info, 2);
  conda::appendMsgpackString(info, "base_url");
  conda::appendMsgpackString(info, "./");
  conda::appendMsgpackString(info, "shards_base_url");
  conda::appendMsgpackString(info, "./shards/");
  std::string plain;
  conda::appendMsgpackMapHeader(plain, 3);
  conda::appendMsgpackString(plain, "version");
  plain.push_back(1);
  conda::appendMsgpackString(plain, "info");
  plain += info;
  conda::appendMsgpackString(plain, "shards");
  plain += shards;
  const std::string compressed = *conda::compressCondaShard(plain);
  const conda::shardMask mask = conda::condaShardMask("conda-forge", "linux-64", "472222");
  const std::string url = "https://conda.example/conda-forge/linux-64/repodata_shards.msgpack.zst";

  double rewriteSeconds = 0, zstdSeconds = 0;
  int64_t rounds = 0;
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    auto rewritten = conda::rewriteCondaShardIndex(compressed, url, "472222", mask);
    rewriteSeconds += seconds(started);
    if (!rewritten) state.SkipWithError(rewritten.error().Message().c_str());
    benchmark::DoNotOptimize(rewritten);
    started = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(
        ZSTD_compressCCtx(cctx, out.data(), out.size(), plain.data(), plain.size(), ZSTD_CLEVEL_DEFAULT));
    zstdSeconds += seconds(started);
    ++rounds;
  }
  ZSTD_freeCCtx(cctx);
  state.counters["index_MB"] = plain.size() / 1e6;
  state.counters["rewrite_ms"] = rewriteSeconds / rounds * 1e3;
  state.counters["zstd_ms"] = zstdSeconds / rounds * 1e3;
  state.counters["zstd_MBps"] = plain.size() * rounds / zstdSeconds / 1e6;
  state.counters["ratio_to_zstd"] = rewriteSeconds / zstdSeconds;
}
BENCHMARK(BM_CondaShardIndexRewrite30k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
