// What a range request adds to a cache hit once its blob verified whole: one
// lookup in the memo of verified blobs, beside the 4 KiB hit it rides on (a
// blob opened and read through its SHA-256 check). And what sorting a failed
// upstream call into "host unwell" or not adds to the breaker.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "core/client/errors.h"
#include "core/fetch/circuit_breaker.h"
#include "core/artifacts/verified_blobs.h"
#include "store/storage/storage.h"

namespace {

using namespace tarnwick;

constexpr int kObjects = 64;

struct Dir {
  std::string path;
  Dir() {
    const char* base = getenv("TW_TEST_TMP");
    path = std::string(base && *base ? base : std::filesystem::temp_directory_path().c_str()) + "/memobench-XXXXXX";
    if (!mkdtemp(path.data())) abort();
  }
  ~Dir() { std::filesystem::remove_all(path); }
};

std::string key(int i) { return fmt::format("pypi/pkg/1.0/{:016x}/pkg-1.0-py3-none-any.whl", i * 7919); }

// The hit: a 4 KiB blob opened, read whole through SHA-256 and compared.
void BM_Hit4KiBVerifiedRead(benchmark::State& state) {
  Dir d;
  auto s = storage::OpenBucket({}, "file://" + d.path);
  std::string data(4096, 'x');
  std::vector<std::string> digests;
  for (int i = 0; i < kObjects; i++) {
    auto r = base::NewStringReader(data);
    digests.push_back((*s)->Store({}, key(i), *r)->SHA256);
  }
  int i = 0;
  for (auto _ : state) {
    int k = i++ % kObjects;
    auto r = (*s)->Open({}, key(k));
    auto h = base::Hasher::New(base::HashAlgorithm::SHA256);
    auto n = base::Copy(h, **r);
    (void)(*r)->Close();
    if (!n || base::HexEncode(h.Sum()) != digests[static_cast<size_t>(k)]) state.SkipWithError("wrong bytes");
  }
}
BENCHMARK(BM_Hit4KiBVerifiedRead);

// The memo's share of a later range: one lookup in a full memo.
void BM_VerifiedBlobsLookup(benchmark::State& state) {
  handler::verifiedBlobs memo;
  std::vector<std::string> keys;
  for (size_t i = 0; i < handler::verifiedBlobs::kDefaultMaxEntries; i++) {
    keys.push_back(key(static_cast<int>(i)));
    memo.remember(keys.back(), storage::ObjectVersion{4096, static_cast<int64_t>(i), i});
  }
  size_t i = 0, found = 0;
  for (auto _ : state) {
    size_t k = (i++ * 613) % keys.size();
    found += memo.verified(keys[k], storage::ObjectVersion{4096, static_cast<int64_t>(k), k});
  }
  if (found != static_cast<size_t>(state.iterations())) state.SkipWithError("memo lost an entry");
}
BENCHMARK(BM_VerifiedBlobsLookup)->Threads(1)->Threads(4);

// The breaker's sorting of a failure, over the errors a fetch returns.
void BM_BreakerClassifyFailure(benchmark::State& state) {
  const std::vector<base::Error> errs{
      base::Error::WithPayload("unexpected status 403: AccessDenied", fetch::UnexpectedStatus{403}),
      fetch::ErrArtifactNotFound,
      base::Errorf("{}: upstream declared 9 bytes, limit is 1", fetch::ErrArtifactTooLarge),
      fetch::ErrUpstreamUnavailable,
      client::NewHeldError("files.example", base::Now(), base::Minute),
      base::Errorf("fetching artifact: {}", base::Error::New("connection refused")),
  };
  size_t i = 0, counted = 0;
  for (auto _ : state) counted += fetch::CountsAgainstHost(errs[i++ % errs.size()], false);
  benchmark::DoNotOptimize(counted);
}
BENCHMARK(BM_BreakerClassifyFailure);

}  // namespace
