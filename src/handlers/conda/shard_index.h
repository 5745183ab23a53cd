#pragma once
// Sharded repodata: a zstd-compressed MessagePack index naming one shard
// per package by the SHA-256 of its file, and the shards, each holding one
// package's records. While the release cooldown is on, the index is served
// with every shard hash masked by a per-hour mask and its shard base
// pointed at our cooldown-shards route, so that a client can only fetch
// shards through the filter; unmasking is the same XOR, so a name handed
// out in any hour keeps resolving.
//
// Everything here works on whole buffers and knows nothing of HTTP.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "handlers/conda/msgpack.h"

namespace tarnwick::conda {

inline const base::Error errUnsupportedShardLayout = base::Error::New("unsupported sharded repodata layout");
inline const base::Error errShardIndexNoVersion = base::Error::New("sharded index has no version");
inline const base::Error errShardIndexNoInfo = base::Error::New("sharded index has no info");
inline const base::Error errShardIndexNoShards = base::Error::New("sharded index has no shards");
inline const base::Error errZstdTooLarge = base::Error::New("zstd: decoded size exceeds the limit");

// Decoded documents larger than this are refused: 256 MiB.
inline constexpr size_t kMaxShardDecodedSize = 268'435'456;

using shardMask = std::array<unsigned char, 32>;

// Whole-buffer zstd with contexts reused per thread. Decoding is bounded by
// limit (kMaxShardDecodedSize unless a test asks for less).
base::Result<std::string> decompressCondaShard(std::string_view compressed, size_t limit = kMaxShardDecodedSize);
base::Result<std::string> compressCondaShard(std::string_view plain);

// The decoded index: the top-level entries and those of its "info" map.
// The entries point into plain, which the index owns.
struct condaShardIndex {
  std::unique_ptr<std::string> plain;
  std::vector<msgpackEntry> top;
  std::vector<msgpackEntry> info;

  // The "info" entry key as text; empty when missing.
  base::Result<std::string> infoString(std::string_view key) const;
  // Where the shards lie relative to the index's directory: "" beside it,
  // or "shards/". Anything else is refused with errUnsupportedShardLayout.
  base::Result<std::string> shardsLayout(std::string_view indexURL) const;
};

base::Result<condaShardIndex> decodeCondaShardIndex(std::string_view compressed);

// Whether name is a shard file: 64 lower-case hex digits and ".msgpack.zst".
bool isCondaShardFile(std::string_view name);

// The decimal hour since the Unix epoch of a time in Unix seconds.
std::string condaHourBucket(int64_t unixSeconds);
// The mask of one subdirectory in one hour bucket.
shardMask condaShardMask(std::string_view channel, std::string_view arch, std::string_view bucket);
// XORs the 32 bytes with the mask: masking and unmasking alike.
std::string applyShardMask(std::string_view hash32, const shardMask& mask);

// The index with its shard base at "./cooldown-shards/<bucket>/<layout>"
// and every shard hash masked, compressed again.
base::Result<std::string> rewriteCondaShardIndex(std::string_view compressed, std::string_view indexURL,
                                                 std::string_view bucket, const shardMask& mask);

// Whether a shard record is to be removed: file name, package name,
// version and upload time in milliseconds (0 when none is given).
using shardRecordTest = std::function<bool(std::string_view filename, std::string_view name,
                                           std::string_view version, double timestamp)>;
// The shard with the records the test removes taken out of "packages" and
// "packages.conda"; every other byte as it was, compressed again.
base::Result<std::string> filterCondaShard(std::string_view compressed, const shardRecordTest& withhold);

}  // namespace tarnwick::conda
