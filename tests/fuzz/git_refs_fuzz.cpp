// libFuzzer target: the readers of an upstream's ref listings, the info/refs
// advertisement and the ls-refs answer, must never crash, and whatever they
// accept holds only branches and tags, never a peeled entry, each with an
// id taken from the input.
//   scripts/fuzz git_refs [SECONDS]
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gitcache/replay.h"
#include "gitcache/upstream.h"

namespace {

using namespace tarnwick;

void check(const std::string& in, const gitcache::upstreamRefs& got) {
  for (const auto& [name, id] : got.refs) {
    if (!name.starts_with("refs/heads/") && !name.starts_with("refs/tags/")) std::abort();
    if (name.ends_with("^{}")) std::abort();
    if (in.find(id + " " + name) == std::string::npos) std::abort();
  }
}

template <typename Read>
void readWith(const std::string& in, Read read) {
  auto r = base::NewStringReader(in);
  gitcache::bufferedReader br(*r);
  gitcache::pktReader pr(br);
  read(pr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  readWith(in, [&](gitcache::pktReader& pr) {
    auto adv = gitcache::readAdvertisement(pr);
    if (!adv) return;
    if (adv->v2 && !adv->refs.refs.empty()) std::abort();
    check(in, adv->refs);
  });
  readWith(in, [&](gitcache::pktReader& pr) {
    auto refs = gitcache::readLsRefs(pr);
    if (!refs) return;
    check(in, *refs);
    if (refs->head.find(' ') != std::string::npos) std::abort();
  });
  return 0;
}
