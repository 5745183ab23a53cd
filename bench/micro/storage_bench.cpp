// The file store on the hot path of a cache hit: a 1 MiB blob opened and
// read through a SHA-256 check, and the store that put it there.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/encoding.h"
#include "store/storage/storage.h"

namespace {

using namespace tarnwick;

constexpr int64_t kObject = 1 << 20;
constexpr int kObjects = 64;

struct Dir {
  std::string path;
  Dir() {
    const char* base = getenv("TW_TEST_TMP");
    path = std::string(base && *base ? base : std::filesystem::temp_directory_path().c_str()) + "/storagebench-XXXXXX";
    if (!mkdtemp(path.data())) abort();
  }
  ~Dir() { std::filesystem::remove_all(path); }
};

std::string payload() {
  std::string s(kObject, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 131 + 7);
  return s;
}

void BM_FileStore1MiB(benchmark::State& state) {
  Dir d;
  auto s = storage::OpenBucket({}, "file://" + d.path);
  std::string data = payload();
  int i = 0;
  for (auto _ : state) {
    auto r = base::NewStringReader(data);
    auto res = (*s)->Store({}, "npm/x/1.0.0/" + std::to_string(i++ % kObjects) + "/x.tgz", *r);
    if (!res) state.SkipWithError(res.error().Message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * kObject);
}
BENCHMARK(BM_FileStore1MiB)->UseRealTime();

// Every read is verified against the digest Store reported, as a cache hit is.
void BM_FileReadVerified1MiB(benchmark::State& state) {
  Dir d;
  auto s = storage::OpenBucket({}, "file://" + d.path);
  std::string data = payload();
  std::vector<std::string> digests;
  for (int i = 0; i < kObjects; i++) {
    auto r = base::NewStringReader(data);
    digests.push_back((*s)->Store({}, "npm/x/1.0.0/" + std::to_string(i) + "/x.tgz", *r)->SHA256);
  }
  int i = 0;
  for (auto _ : state) {
    int k = i++ % kObjects;
    auto r = (*s)->Open({}, "npm/x/1.0.0/" + std::to_string(k) + "/x.tgz");
    auto h = base::Hasher::New(base::HashAlgorithm::SHA256);
    auto n = base::Copy(h, **r);
    (void)(*r)->Close();
    if (!n || *n != kObject || base::HexEncode(h.Sum()) != digests[static_cast<size_t>(k)]) {
      state.SkipWithError("read back wrong bytes");
    }
  }
  state.SetBytesProcessed(state.iterations() * kObject);
}
BENCHMARK(BM_FileReadVerified1MiB)->UseRealTime()->Threads(1)->Threads(2);

}  // namespace
