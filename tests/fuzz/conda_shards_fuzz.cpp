// Feeds arbitrary bytes, as the decompressed MessagePack of a shard and of
// a sharded index, to the shard filter and the index rewrite. Beyond never
// crashing or reading out of bounds:
//  - a filter that withholds nothing keeps every entry of the shard;
//  - a filter that withholds everything leaves no record in "packages" or
//    "packages.conda";
//  - a rewritten index decodes, points its shard base at our route, and
//    unmasks to exactly the upstream hashes, in their order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/conda/msgpack.h"
#include "handlers/conda/shard_index.h"

namespace {

using namespace tarnwick::conda;

void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::string> hashes(const std::vector<msgpackEntry>& top) {
  std::vector<std::string> out;
  for (const auto& e : top) {
    if (e.key != "shards") continue;
    auto m = decodeMsgpackMap(e.value());
    if (!m) return {};
    for (const auto& s : *m) {
      auto b = msgpackBytes(s.value());
      if (b) out.emplace_back(*b);
    }
    break;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view plain(reinterpret_cast<const char*>(data), size);
  auto compressed = compressCondaShard(plain);
  check(compressed.has_value());

  auto none = filterCondaShard(*compressed, [](auto, auto, auto, double) { return false; });
  if (none) {
    auto before = decodeMsgpackMap(plain);
    auto afterPlain = decompressCondaShard(*none);
    check(before.has_value() && afterPlain.has_value());
    auto after = decodeMsgpackMap(*afterPlain);
    check(after.has_value() && after->size() == before->size());
    for (size_t i = 0; i < after->size(); ++i) check((*after)[i].value() == (*before)[i].value());
  }
  auto all = filterCondaShard(*compressed, [](auto, auto, auto, double) { return true; });
  check(all.has_value() == none.has_value());
  if (all) {
    auto afterPlain = decompressCondaShard(*all);
    auto after = decodeMsgpackMap(*afterPlain);
    check(after.has_value());
    for (const auto& e : *after) {
      if (e.key == "packages" || e.key == "packages.conda") check(decodeMsgpackMap(e.value())->empty());
    }
  }

  const shardMask mask = condaShardMask("conda-forge", "noarch", "1");
  auto rewritten = rewriteCondaShardIndex(*compressed, "https://c.test/conda-forge/noarch/repodata_shards.msgpack.zst", "1", mask);
  if (rewritten) {
    auto idx = decodeCondaShardIndex(*rewritten);
    check(idx.has_value());
    auto base = idx->infoString("shards_base_url");
    check(base.has_value() && (*base == "./cooldown-shards/1/" || *base == "./cooldown-shards/1/shards/"));
    auto up = decodeMsgpackMap(plain);
    check(up.has_value());
    std::vector<std::string> want = hashes(*up), got = hashes(idx->top);
    check(want.size() == got.size());
    for (size_t i = 0; i < got.size(); ++i) check(applyShardMask(got[i], mask) == want[i]);
  }
  return 0;
}
