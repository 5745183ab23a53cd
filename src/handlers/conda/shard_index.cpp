/*
 * Encodes and decodes sharded repodata buffers with zstd and rewrites them for the cooldown.
 * decompressInto grows one output buffer under a size limit, using a decoder kept per thread.
 * decodeIndexMaps splits the decoded MessagePack into top-level and info entries that point into
 * that buffer, so the buffer must outlive them. rewriteCondaShardIndex chains these steps with
 * shardsLayout, replaces shards_base_url, writes the top map again with shard hashes XOR-masked by
 * condaShardMask, and compresses the result, keeping its buffers per thread. filterCondaShard
 * decodes a shard, asks the caller's test about each package record, and encodes it again.
 */
#include "handlers/conda/shard_index.h"

#include <zstd.h>

#include <cstring>
#include <optional>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "base/url.h"

namespace tarnwick::conda {
namespace {

// Mixed into every mask, so our masks are our own; 36 bytes.
constexpr std::string_view kShardMaskLabel = "tarnwick-proxy conda cooldown shards";
static_assert(kShardMaskLabel.size() == 36);

constexpr std::string_view kShardSuffix = ".msgpack.zst";

// Contexts are reused per thread: making one costs more than decoding a
// small shard.
struct dctxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};
struct cctxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// Created on a thread's first call and freed when the thread exits. Creation can fail and return
// null, which both callers check.
ZSTD_DCtx* threadDCtx() {
  thread_local std::unique_ptr<ZSTD_DCtx, dctxFree> ctx(ZSTD_createDCtx());
  return ctx.get();
}
ZSTD_CCtx* threadCCtx() {
  thread_local std::unique_ptr<ZSTD_CCtx, cctxFree> ctx(ZSTD_createCCtx());
  return ctx.get();
}

base::Error zstdError(size_t rc) { return base::Error::New(std::string("zstd: ") + ZSTD_getErrorName(rc)); }

// A linear scan; with duplicate keys the first one wins.
const msgpackEntry* firstEntry(const std::vector<msgpackEntry>& entries, std::string_view key) {
  for (const msgpackEntry& e : entries) {
    if (e.key == key) return &e;
  }
  return nullptr;
}

// The value of an unsupported version as it reads: a number or a text,
// else its bytes in hex.
std::string versionText(std::string_view raw) {
  // Tries an integer first, then a float, then text. Anything else, such as a map, comes out as
  // hex of its raw bytes.
  if (auto n = msgpackInt(raw)) return std::to_string(*n);
  if (auto d = msgpackNumber(raw)) return fmt::format("{}", *d);
  if (auto s = msgpackString(raw)) return *s;
  return "0x" + base::HexEncode(raw);
}

// Resolves a base URL of the index's info against the index URL; none
// when it is absolute, has a host or an absolute path.
std::optional<std::string> resolveRelative(const base::URL& index, std::string_view ref) {
  // An empty ref means the index's own directory: .../linux-64/repodata_shards.msgpack.zst gives
  // .../linux-64/.
  if (ref.empty()) return index.ResolveReference(*base::ParseURL("./")).String();
  auto u = base::ParseURL(ref);
  // A relative path such as shards/ or ../x still resolves; whether the result stays inside the
  // directory is left to the caller.
  if (!u || !u->Scheme.empty() || !u->Host.empty() || u->User || u->Path.starts_with("/")) return std::nullopt;
  return index.ResolveReference(*u).String();
}

}  // namespace

namespace {

// Decodes into out, whose capacity is reused: a buffer kept by the caller
// across calls costs no fresh pages, which on a large index are most of
// what decoding costs.
base::Status decompressInto(std::string& out, std::string_view compressed, size_t limit) {
  ZSTD_DCtx* ctx = threadDCtx();
  if (ctx == nullptr) return base::Fail("zstd: cannot create a decoder");
  // Clears the session state that an earlier call, possibly a failed one, left in the thread's
  // decoder.
  ZSTD_DCtx_reset(ctx, ZSTD_reset_session_only);
  const unsigned long long declared = ZSTD_getFrameContentSize(compressed.data(), compressed.size());
  const bool known = declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR;
  // A frame that declares a size above the limit is refused before any decoding.
  if (known && declared > limit) return base::Fail(errZstdTooLarge);
  // Starts from the declared size, or else a guess of four times the input plus 1024, at least 64
  // and at most the limit. Example: 10,000 compressed bytes with no declared size and a 256 MiB
  // limit start at 41,024, then 82,048, doubling up to the limit.
  size_t cap = std::max<size_t>(64, known ? static_cast<size_t>(declared) : std::min(limit, compressed.size() * 4 + 1024));
  cap = std::min(cap, std::max<size_t>(limit, 1));

  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  size_t written = 0;
  bool done = false;
  base::Error err;
  out.clear();
  // Done when a frame has just ended with no input left: asked again, the
  // decoder would wait for another frame instead. The buffer grows without
  // being cleared first; only decoded bytes are ever kept in it.
  while (!done && !err) {
    // resize_and_overwrite keeps the bytes written in earlier passes and takes written as the new
    // size, so decoding resumes where it stopped.
    out.resize_and_overwrite(cap, [&](char* p, size_t n) {
      while (written < n) {
        ZSTD_outBuffer ob{p, n, written};
        const size_t rc = ZSTD_decompressStream(ctx, &ob, &in);
        written = ob.pos;
        if (ZSTD_isError(rc)) {
          err = zstdError(rc);
          break;
        }
        // rc 0 means the frame is complete.
        if (rc == 0 && in.pos == in.size) {
          done = true;
          break;
        }
        // Input used up, frame unfinished and room still left means the data is truncated. When
        // the output is full instead, the pass just ends and the buffer grows.
        if (in.pos == in.size && written < n) {
          err = base::Error::New("zstd: unexpected end of data");
          break;
        }
      }
      return written;
    });
    if (done || err) break;
    if (cap < limit) {
      cap = std::min(limit, cap * 2);
      continue;
    }
    // Full at the limit: one more byte means the document is too big.
    while (!done && !err) {
      char probe;
      ZSTD_outBuffer pb{&probe, 1, 0};
      const size_t rc = ZSTD_decompressStream(ctx, &pb, &in);
      if (ZSTD_isError(rc)) {
        err = zstdError(rc);
      } else if (pb.pos > 0) {
        err = errZstdTooLarge;
      } else if (rc == 0 && in.pos == in.size) {
        done = true;
      } else if (in.pos == in.size) {
        err = base::Error::New("zstd: unexpected end of data");
      }
    }
  }
  if (err) return base::Fail(err);
  return base::Ok();
}

// The top-level entries of a decoded index and those of its "info" map,
// with its version checked.
base::Status decodeIndexMaps(std::string_view plain, std::vector<msgpackEntry>& top, std::vector<msgpackEntry>& info);

// Large buffers kept by a thread between rewrites are let go past this.
constexpr size_t kKeptScratch = 16 << 20;

}  // namespace

// A fresh string on each call, so none of decompressInto's buffer reuse applies here.
base::Result<std::string> decompressCondaShard(std::string_view compressed, size_t limit) {
  std::string out;
  if (auto st = decompressInto(out, compressed, limit); !st) return base::Fail(st.error());
  return out;
}

base::Result<std::string> compressCondaShard(std::string_view plain) {
  ZSTD_CCtx* ctx = threadCCtx();
  if (ctx == nullptr) return base::Fail("zstd: cannot create an encoder");
  size_t rc = 0;
  std::string out;
  // Sized to zstd's worst case so that one call suffices. The lambda shrinks the string to the
  // compressed length, or to empty on error.
  out.resize_and_overwrite(ZSTD_compressBound(plain.size()), [&](char* p, size_t n) {
    rc = ZSTD_compressCCtx(ctx, p, n, plain.data(), plain.size(), ZSTD_CLEVEL_DEFAULT);
    return ZSTD_isError(rc) ? 0 : rc;
  });
  if (ZSTD_isError(rc)) return base::Fail(zstdError(rc));
  return out;
}

namespace {

// Only the integer 1 is accepted as the version; any other, such as 2, fails with the version
// named. A missing version or info fails with its own error.
base::Status decodeIndexMaps(std::string_view plain, std::vector<msgpackEntry>& top, std::vector<msgpackEntry>& info) {
  auto topMap = decodeMsgpackMap(plain);
  if (!topMap) return base::Fail(topMap.error());
  top = std::move(*topMap);
  const msgpackEntry* version = firstEntry(top, "version");
  if (version == nullptr) return base::Fail(errShardIndexNoVersion);
  if (auto v = msgpackInt(version->value()); !v || *v != 1) {
    return base::Fail(base::Error::New("unsupported sharded index version " + versionText(version->value())));
  }
  const msgpackEntry* infoEntry = firstEntry(top, "info");
  if (infoEntry == nullptr) return base::Fail(errShardIndexNoInfo);
  auto infoMap = decodeMsgpackMap(infoEntry->value());
  if (!infoMap) return base::Fail(infoMap.error());
  info = std::move(*infoMap);
  return base::Ok();
}

}  // namespace

base::Result<condaShardIndex> decodeCondaShardIndex(std::string_view compressed) {
  auto plain = decompressCondaShard(compressed);
  if (!plain) return base::Fail(plain.error());
  condaShardIndex idx;
  // Held by pointer so that the bytes the entries point into stay in place when the index is
  // moved; a short string that is moved can change address.
  idx.plain = std::make_unique<std::string>(std::move(*plain));
  if (auto st = decodeIndexMaps(*idx.plain, idx.top, idx.info); !st) return base::Fail(st.error());
  return idx;
}

base::Result<std::string> condaShardIndex::infoString(std::string_view key) const {
  const msgpackEntry* e = firstEntry(info, key);
  // A missing key gives empty text; a present value that is not a string fails.
  if (e == nullptr) return std::string();
  return msgpackString(e->value());
}

base::Result<std::string> condaShardIndex::shardsLayout(std::string_view indexURL) const {
  auto index = base::ParseURL(indexURL);
  if (!index) return base::Fail(index.error());
  // The index's directory: its URL with the last path segment dropped.
  const std::string dir = index->ResolveReference(*base::ParseURL("./")).String();

  auto baseURL = infoString("base_url");
  if (!baseURL) return base::Fail(baseURL.error());
  // base_url must lead to that same directory; a missing one counts as empty and passes.
  if (resolveRelative(*index, *baseURL) != dir) {
    return base::Fail(base::Errorf("{}: base_url {}", errUnsupportedShardLayout, base::Quote(*baseURL)));
  }
  auto shardsBase = infoString("shards_base_url");
  if (!shardsBase) return base::Fail(shardsBase.error());
  // Example: shards_base_url "shards/" gives rest "shards/", while "shards" without the slash or
  // "../other/" is refused.
  if (auto resolved = resolveRelative(*index, *shardsBase); resolved && resolved->starts_with(dir)) {
    std::string rest = resolved->substr(dir.size());
    if (rest.empty() || rest == "shards/") return rest;
  }
  return base::Fail(base::Errorf("{}: shards_base_url {}", errUnsupportedShardLayout, base::Quote(*shardsBase)));
}

bool isCondaShardFile(std::string_view name) {
  // 64 + 12 = 76 characters; upper-case hex is refused.
  if (name.size() != 64 + kShardSuffix.size() || !name.ends_with(kShardSuffix)) return false;
  for (char c : name.substr(0, 64)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string condaHourBucket(int64_t unixSeconds) {
  // Floor, so an instant before 1970 still lands in the hour it belongs to.
  int64_t hour = unixSeconds / 3600;
  // Example: -1 truncates to hour 0, and the floor makes it -1; 7199 gives 1 and 7200 gives 2.
  if (unixSeconds % 3600 < 0) --hour;
  return std::to_string(hour);
}

shardMask condaShardMask(std::string_view channel, std::string_view arch, std::string_view bucket) {
  base::Hasher h = base::Hasher::New(base::HashAlgorithm::SHA256);
  h.Update(kShardMaskLabel);
  h.Update(channel);
  // A zero byte between the parts keeps ("ab", "c") and ("a", "bc") apart.
  h.Update(std::string_view("\0", 1));
  h.Update(arch);
  h.Update(std::string_view("\0", 1));
  h.Update(bucket);
  const std::string sum = h.Finish();
  shardMask m{};
  // SHA-256 gives 32 bytes, which fill the whole mask.
  std::memcpy(m.data(), sum.data(), m.size());
  return m;
}

std::string applyShardMask(std::string_view hash32, const shardMask& mask) {
  std::string out(hash32);
  // Only the first 32 bytes change, and applying the same mask twice gives back the input.
  for (size_t i = 0; i < out.size() && i < mask.size(); ++i) out[i] = static_cast<char>(out[i] ^ mask[i]);
  return out;
}

base::Result<std::string> rewriteCondaShardIndex(std::string_view compressed, std::string_view indexURL,
                                                 std::string_view bucket, const shardMask& mask) {
  // Both working buffers are the thread's own and kept between requests.
  thread_local std::string plainScratch, outScratch;
  // Runs on every return, after the result is built, and lets go of buffers past 16 MiB so that
  // one large index does not stay held by the thread.
  struct release {
    ~release() {
      if (plainScratch.capacity() > kKeptScratch) std::string().swap(plainScratch);
      if (outScratch.capacity() > kKeptScratch) std::string().swap(outScratch);
    }
  } releaseLarge;
  // plainScratch outlives this call, so the entries decoded from it stay valid until the thread's
  // next call overwrites it.
  if (auto st = decompressInto(plainScratch, compressed, kMaxShardDecodedSize); !st) return base::Fail(st.error());
  condaShardIndex view;
  // view does not own its bytes: plain stays empty, and the entries point into plainScratch.
  condaShardIndex* idx = &view;
  if (auto st = decodeIndexMaps(plainScratch, view.top, view.info); !st) return base::Fail(st.error());
  auto layout = idx->shardsLayout(indexURL);
  if (!layout) return base::Fail(layout.error());

  std::string newBase;
  // Example: bucket 472000 and layout "shards/" give "./cooldown-shards/472000/shards/" as a
  // MessagePack string.
  appendMsgpackString(newBase, "./cooldown-shards/" + std::string(bucket) + "/" + *layout);
  bool replaced = false;
  // Every shards_base_url entry is replaced, duplicates included.
  for (msgpackEntry& e : idx->info) {
    if (e.key == "shards_base_url") {
      e.setValue(newBase);
      replaced = true;
    }
  }
  // Added when info has none, which shardsLayout allowed as empty.
  if (!replaced) {
    msgpackEntry e;
    e.key = "shards_base_url";
    e.setValue(std::move(newBase));
    idx->info.push_back(std::move(e));
  }
  auto info = encodeMsgpackMap(idx->info);
  if (!info) return base::Fail(info.error());

  // The top-level map is written straight out: every entry as it came but
  // "info" and the first "shards", whose hashes are masked on the way.
  std::string& out = outScratch;
  out.clear();
  out.reserve(plainScratch.size() + info->size() + 64);
  // Each top entry is written exactly once, so the count is unchanged.
  appendMsgpackMapHeader(out, static_cast<uint32_t>(idx->top.size()));
  bool sawShards = false;
  for (const msgpackEntry& e : idx->top) {
    // Keys keep their original bytes.
    out.append(e.rawKey);
    if (e.key == "info") {
      out.append(*info);
    } else if (e.key == "shards" && !sawShards) {
      sawShards = true;
      uint32_t n = 0;
      size_t headerAt = out.size();
      auto st = eachMsgpackEntry(e.value(), &n, [&](std::string_view rawKey, std::string_view key,
                                                    std::string_view value) -> base::Status {
        // The count in n is used once the first entry arrives; headerAt serves only as a flag that
        // the header is not yet written.
        if (headerAt != std::string::npos) {
          appendMsgpackMapHeader(out, n);
          headerAt = std::string::npos;
        }
        // Each hash must decode as bytes of length 32; anything else fails the whole rewrite.
        auto hash = msgpackBytes(value);
        if (!hash || hash->size() != 32) {
          return base::Fail(base::Error::New("shard hash for " + base::Quote(key) + " is not a sha256"));
        }
        out.append(rawKey);
        // A 32-byte string is always a bin 8: two header bytes, then the bytes.
        out.push_back(static_cast<char>(0xc4));
        out.push_back(static_cast<char>(32));
        for (size_t i = 0; i < 32; ++i) out.push_back(static_cast<char>((*hash)[i] ^ mask[i]));
        return base::Ok();
      });
      if (!st) return base::Fail(st.error());
      // An empty shards map never calls back, so its zero-length header is written here.
      if (headerAt != std::string::npos) appendMsgpackMapHeader(out, 0);
    } else {
      out.append(e.value());
    }
  }
  if (!sawShards) return base::Fail(errShardIndexNoShards);
  return compressCondaShard(out);
}

base::Result<std::string> filterCondaShard(std::string_view compressed, const shardRecordTest& withhold) {
  auto plain = decompressCondaShard(compressed);
  if (!plain) return base::Fail(plain.error());
  auto top = decodeMsgpackMap(*plain);
  if (!top) return base::Fail(top.error());
  for (msgpackEntry& section : *top) {
    if (section.key != "packages" && section.key != "packages.conda") continue;
    auto records = decodeMsgpackMap(section.value());
    if (!records) return base::Fail(records.error());
    std::vector<msgpackEntry> kept;
    kept.reserve(records->size());
    for (msgpackEntry& rec : *records) {
      std::string name, version;
      double timestamp = 0;
      // A nil record is still tested, with empty name and version and timestamp 0.
      if (!msgpackIsNil(rec.value())) {
        auto fields = decodeMsgpackMap(rec.value());
        base::Error err = fields ? base::Error() : fields.error();
        if (fields) {
          for (const msgpackEntry& f : *fields) {
            if (f.key == "name" || f.key == "version") {
              auto text = msgpackString(f.value());
              if (!text) {
                err = text.error();
                break;
              }
              (f.key == "name" ? name : version) = std::move(*text);
            } else if (f.key == "timestamp") {
              // A timestamp that is not a number counts as 0 and fails nothing, while a name or
              // version that is not text fails the whole shard.
              timestamp = msgpackNumber(f.value()).value_or(0);
            }
          }
        }
        // The error names the record by its file-name key.
        if (err) return base::Fail(base::Errorf("record {}: {}", base::Quote(rec.key), err));
      }
      if (!withhold(rec.key, name, version, timestamp)) kept.push_back(std::move(rec));
    }
    // A section is given a new value only when a record was dropped.
    if (kept.size() != records->size()) {
      auto encoded = encodeMsgpackMap(kept);
      if (!encoded) return base::Fail(encoded.error());
      section.setValue(std::move(*encoded));
    }
  }
  auto out = encodeMsgpackMap(*top);
  if (!out) return base::Fail(out.error());
  return compressCondaShard(*out);
}

}  // namespace tarnwick::conda
