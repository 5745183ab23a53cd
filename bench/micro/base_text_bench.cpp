// Hot helpers of base: digests are hex-encoded and base64-encoded for
// every served artifact, and every log line goes through the quoting and
// JSON escaping.
#include <benchmark/benchmark.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "base/time.h"
#include "base/url.h"

namespace {

using namespace tarnwick::base;

// Times base's hex and base64 coding, JSON escaping, quoting, SHA-256, URL parsing and RFC 3339
// formatting on fixed inputs. payload builds the byte inputs the sized cases share, and each sized
// case reports its throughput in bytes of the input it was given.
std::string payload(size_t n) {
  std::string s(n, '\0');
  // The multiplier is odd, so each 256-byte run holds every byte value, zero and non-ASCII
  // included. For example, i = 2 gives 269, stored as 13.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + 7);
  return s;
}

void BM_HexEncode(benchmark::State& state) {
  std::string in = payload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(HexEncode(in));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// 32 bytes is the size of a SHA-256 digest, and 64 KiB is a bulk case.
BENCHMARK(BM_HexEncode)->Arg(32)->Arg(64 << 10);

void BM_Base64Encode(benchmark::State& state) {
  std::string in = payload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Base64Std.Encode(in));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(64)->Arg(64 << 10);

void BM_Base64Decode(benchmark::State& state) {
  std::string in = Base64Std.Encode(payload(static_cast<size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(Base64Std.Decode(in));
  // Throughput counts the encoded text, the input Decode actually reads.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_Base64Decode)->Arg(64)->Arg(64 << 10);

void BM_JSONString(benchmark::State& state) {
  // Ends in a UTF-8 two-byte sequence, so non-ASCII input is part of the measured string.
  std::string in = "a typical log message with a path /npm/@scope/pkg/-/pkg-1.2.3.tgz and caf\xC3\xA9";
  for (auto _ : state) benchmark::DoNotOptimize(JSONString(in, true));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_JSONString);

void BM_Quote(benchmark::State& state) {
  // Holds double quotes, a newline and UTF-8 bytes, the characters quoting has to deal with.
  std::string in = "version \"1.2.3\" of caf\xC3\xA9\n";
  for (auto _ : state) benchmark::DoNotOptimize(Quote(in));
}
BENCHMARK(BM_Quote);

void BM_SHA256Hex(benchmark::State& state) {
  std::string in = payload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(SHA256Hex(in));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SHA256Hex)->Arg(1 << 20);

void BM_ParseURL(benchmark::State& state) {
  for (auto _ : state) {
    // The URL carries a percent-encoded slash and a query string.
    benchmark::DoNotOptimize(ParseURL("https://registry.npmjs.org/@scope%2Fpkg/-/pkg-1.2.3.tgz?x=1"));
  }
}
BENCHMARK(BM_ParseURL);

void BM_FormatRFC3339Nano(benchmark::State& state) {
  Time t = Now();
  for (auto _ : state) benchmark::DoNotOptimize(FormatRFC3339Nano(t));
}
BENCHMARK(BM_FormatRFC3339Nano);

}  // namespace
