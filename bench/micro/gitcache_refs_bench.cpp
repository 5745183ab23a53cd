// A refresh's check of an unchanged mirror: reading an upstream's refs
// (100,000 of them, in the advertisement and in the ls-refs form) and
// comparing them with the mirror's own listing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/io.h"
#include "gitcache/refresh.h"
#include "gitcache/replay.h"
#include "gitcache/upstream.h"

namespace {

using namespace tarnwick;

constexpr int kRefs = 100'000;

// Frames a pkt-line as four hex digits giving the whole length, then the payload and a newline; a
// 30-byte payload is written as 0023, its 30 bytes and a newline, 35 in all.
void pkt(std::string& out, std::string_view payload) {
  out += fmt::format("{:04x}", payload.size() + 5);
  out += payload;
  out += '\n';
}

// Multiplying by an odd 64-bit constant wraps modulo 2^64 and maps distinct i to distinct values,
// so every ref and peeled entry gets its own id, zero-padded to 40 hex digits.
std::string objectID(int i) { return fmt::format("{:040x}", static_cast<uint64_t>(i) * 0x9e3779b97f4a7c15ULL); }

// Branches, tags with their peeled entries, and pull-request refs the
// mirror leaves out, as a busy forge lists them.
std::string refName(int i) {
  // A quarter of the refs are tags, a quarter are pull requests, and the half with i % 4 of 2 or 3
  // are branches; since i is below 100,000, the three tag parts fix i, so no two tags share a
  // name.
  switch (i % 4) {
    case 0: return fmt::format("refs/tags/v{}.{}.{}", i / 10000, (i / 100) % 100, i % 100);
    case 1: return fmt::format("refs/pull/{}/head", i);
    default: return fmt::format("refs/heads/feature/branch-{:06d}", i);
  }
}

struct Fixture {
  std::string v0, lsrefs, forEachRef;
  Fixture() {
    pkt(v0, "# service=git-upload-pack");
    v0 += "0000";
    // Length of the first ref line: 4 for the prefix, 45 for the 40-digit id and " HEAD", 1 for
    // the NUL, and 80 for the capabilities padded to 79 plus the newline.
    v0 += fmt::format("{:04x}", 4 + 45 + 1 + 80);
    v0 += objectID(0) + " HEAD";
    v0 += '\0';
    v0 += fmt::format("{:<79}\n", "multi_ack thin-pack side-band-64k symref=HEAD:refs/heads/main agent=git/2.39.5");
    pkt(lsrefs, objectID(0) + " HEAD symref-target:refs/heads/main");
    // Servers and for-each-ref list refs in name order.
    std::vector<std::pair<std::string, int>> names;
    for (int i = 0; i < kRefs; ++i) names.emplace_back(refName(i), i);
    // Pairs sort by name first; each name is unique, so the index only rides along to derive the
    // ids.
    std::sort(names.begin(), names.end());
    for (const auto& [name, i] : names) {
      const std::string id = objectID(i);
      pkt(v0, id + " " + name);
      pkt(lsrefs, id + " " + name);
      // Peeled tag entries take their ids from i + kRefs, so they never equal a ref's own id; they
      // appear only in the advertisement.
      if (name.starts_with("refs/tags/")) pkt(v0, objectID(i + kRefs) + " " + name + "^{}");
      // The mirror's listing holds no pull-request refs, yet the compare benchmark expects
      // refsDiffer to find no difference against an upstream that lists them.
      if (!name.starts_with("refs/pull/")) forEachRef += id + " " + name + "\n";
    }
    v0 += "0000";
    lsrefs += "0000";
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

template <typename Read>
void readRefs(benchmark::State& state, const std::string& answer, Read read) {
  size_t n = 0;
  for (auto _ : state) {
    // The reader and pkt-line layers are rebuilt on each pass, so their setup is timed along with
    // the parsing.
    auto r = base::NewStringReader(answer);
    gitcache::bufferedReader br(*r);
    gitcache::pktReader pr(br);
    auto refs = read(pr);
    if (!refs) return state.SkipWithError(refs.error().Message().c_str());
    // Kept from the last pass for the refs_kept counter.
    n = refs->size();
    benchmark::DoNotOptimize(refs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
  state.counters["refs_kept"] = static_cast<double>(n);
}

void BM_ReadAdvertisement100kRefs(benchmark::State& state) {
  readRefs(state, fixture().v0, [](gitcache::pktReader& pr) -> base::Result<std::map<std::string, std::string>> {
    auto adv = gitcache::readAdvertisement(pr);
    if (!adv) return base::Fail(adv.error());
    return std::move(adv->refs.refs);
  });
}
BENCHMARK(BM_ReadAdvertisement100kRefs)->Unit(benchmark::kMillisecond);

void BM_ReadLsRefs100kRefs(benchmark::State& state) {
  readRefs(state, fixture().lsrefs, [](gitcache::pktReader& pr) -> base::Result<std::map<std::string, std::string>> {
    auto refs = gitcache::readLsRefs(pr);
    if (!refs) return base::Fail(refs.error());
    return std::move(refs->refs);
  });
}
BENCHMARK(BM_ReadLsRefs100kRefs)->Unit(benchmark::kMillisecond);

// The mirror's listing read and compared with the upstream's refs; an
// unchanged mirror is the worst case, every ref being looked at.
void BM_CompareWithMirrorRefs100k(benchmark::State& state) {
  auto r = base::NewStringReader(fixture().lsrefs);
  gitcache::bufferedReader br(*r);
  gitcache::pktReader pr(br);
  auto up = gitcache::readLsRefs(pr);
  if (!up) return state.SkipWithError(up.error().Message().c_str());
  // Argument 0 times the comparison alone, on a listing parsed once; argument 1 also parses the
  // for-each-ref text on each pass.
  const bool listing = state.range(0) != 0;
  const auto local = gitcache::parseLocalRefs(fixture().forEachRef);
  for (auto _ : state) {
    if (listing) {
      auto fresh = gitcache::parseLocalRefs(fixture().forEachRef);
      if (gitcache::refsDiffer(fresh.refs, up->refs)) return state.SkipWithError("an unchanged mirror differs");
    } else if (gitcache::refsDiffer(local.refs, up->refs)) {
      return state.SkipWithError("an unchanged mirror differs");
    }
  }
  state.SetLabel(listing ? "listing read and compared" : "compared");
}
BENCHMARK(BM_CompareWithMirrorRefs100k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
