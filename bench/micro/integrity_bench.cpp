// Verifying reads of a served artifact against the bare digest they must
// compute anyway: every cache hit goes through one, so the reader's own work
// (hold-back copies, wrapping, the final comparison) must stay small beside
// the hash itself.
#include <benchmark/benchmark.h>

#include "base/crypto.h"
#include "base/io.h"
#include "core/integrity/integrity_checks.h"

namespace {

using namespace tarnwick;

std::shared_ptr<const std::string> payload(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + 7);
  return std::make_shared<const std::string>(std::move(s));
}

base::HashAlgorithm hashOf(int64_t sha512) {
  return sha512 ? base::HashAlgorithm::SHA512 : base::HashAlgorithm::SHA256;
}

// The ceiling: the same bytes hashed in the same 32 KiB steps, no reader.
void BM_HashOnly(benchmark::State& state) {
  auto body = payload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto h = base::Hasher::New(hashOf(state.range(1)));
    for (size_t off = 0; off < body->size(); off += 32 << 10) {
      h.Update(std::string_view(*body).substr(off, 32 << 10));
    }
    benchmark::DoNotOptimize(h.Sum());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// A whole verifying read with a 32 KiB copy buffer, wrapping included.
void verifyingRead(benchmark::State& state, bool holdBack) {
  auto body = payload(static_cast<size_t>(state.range(0)));
  auto h = hashOf(state.range(1));
  std::string integrity = std::string(base::HashName(h)) + "-" + base::DigestHex(h, *body);
  auto checks = *handler::newIntegrityChecks("", integrity);
  auto lease = base::CopyBuffers().Get();
  for (auto _ : state) {
    auto r = *checks.newVerifyingReader(base::NewSharedReader(body), [](std::string_view) {}, holdBack);
    for (;;) {
      auto res = r->Read(lease.span());
      if (res.err) {
        if (!res.err.SameAs(base::ErrEOF)) state.SkipWithError("verification failed");
        break;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
void BM_VerifyingReadHoldBack(benchmark::State& state) { verifyingRead(state, true); }
void BM_VerifyingReadRecordOnly(benchmark::State& state) { verifyingRead(state, false); }

// Args: body size, 0 for SHA-256 or 1 for SHA-512.
#define SIZES ArgsProduct({{4 << 10, 1 << 20}, {0, 1}})
BENCHMARK(BM_HashOnly)->SIZES;
BENCHMARK(BM_VerifyingReadHoldBack)->SIZES;
BENCHMARK(BM_VerifyingReadRecordOnly)->SIZES;

}  // namespace
