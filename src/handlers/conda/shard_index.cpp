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

ZSTD_DCtx* threadDCtx() {
  thread_local std::unique_ptr<ZSTD_DCtx, dctxFree> ctx(ZSTD_createDCtx());
  return ctx.get();
}
ZSTD_CCtx* threadCCtx() {
  thread_local std::unique_ptr<ZSTD_CCtx, cctxFree> ctx(ZSTD_createCCtx());
  return ctx.get();
}

base::Error zstdError(size_t rc) { return base::Error::New(std::string("zstd: ") + ZSTD_getErrorName(rc)); }

const msgpackEntry* firstEntry(const std::vector<msgpackEntry>& entries, std::string_view key) {
  for (const msgpackEntry& e : entries) {
    if (e.key == key) return &e;
  }
  return nullptr;
}

// The value of an unsupported version as it reads: a number or a text,
// else its bytes in hex.
std::string versionText(std::string_view raw) {
  if (auto n = msgpackInt(raw)) return std::to_string(*n);
  if (auto d = msgpackNumber(raw)) return fmt::format("{}", *d);
  if (auto s = msgpackString(raw)) return *s;
  return "0x" + base::HexEncode(raw);
}

// Resolves a base URL of the index's info against the index URL; none
// when it is absolute, has a host or an absolute path.
std::optional<std::string> resolveRelative(const base::URL& index, std::string_view ref) {
  if (ref.empty()) return index.ResolveReference(*base::ParseURL("./")).String();
  auto u = base::ParseURL(ref);
  if (!u || !u->Scheme.empty() || !u->Host.empty() || u->User || u->Path.starts_with("/")) return std::nullopt;
  return index.ResolveReference(*u).String();
}

}  // namespace

base::Result<std::string> decompressCondaShard(std::string_view compressed, size_t limit) {
  ZSTD_DCtx* ctx = threadDCtx();
  if (ctx == nullptr) return base::Fail("zstd: cannot create a decoder");
  ZSTD_DCtx_reset(ctx, ZSTD_reset_session_only);
  const unsigned long long declared = ZSTD_getFrameContentSize(compressed.data(), compressed.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR && declared > limit) {
    return base::Fail(errZstdTooLarge);
  }
  std::string out;
  size_t cap = declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR
                   ? static_cast<size_t>(declared)
                   : std::min(limit, compressed.size() * 4 + 1024);
  out.resize(std::max<size_t>(cap, 64));
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  size_t written = 0;
  // Done when a frame has just ended with no input left: asked again,
  // the decoder would wait for another frame instead.
  for (;;) {
    size_t rc;
    if (written == out.size()) {
      if (out.size() >= limit) {
        // Full at the limit: one more byte means the document is too big.
        char probe;
        ZSTD_outBuffer pb{&probe, 1, 0};
        rc = ZSTD_decompressStream(ctx, &pb, &in);
        if (ZSTD_isError(rc)) return base::Fail(zstdError(rc));
        if (pb.pos > 0) return base::Fail(errZstdTooLarge);
        if (rc == 0 && in.pos == in.size) break;
        if (in.pos == in.size) return base::Fail("zstd: unexpected end of data");
        continue;
      }
      out.resize(std::min(limit, out.size() * 2));
    }
    ZSTD_outBuffer ob{out.data(), out.size(), written};
    rc = ZSTD_decompressStream(ctx, &ob, &in);
    written = ob.pos;
    if (ZSTD_isError(rc)) return base::Fail(zstdError(rc));
    if (rc == 0 && in.pos == in.size) break;
    if (in.pos == in.size && written < out.size()) return base::Fail("zstd: unexpected end of data");
  }
  out.resize(written);
  return out;
}

base::Result<std::string> compressCondaShard(std::string_view plain) {
  ZSTD_CCtx* ctx = threadCCtx();
  if (ctx == nullptr) return base::Fail("zstd: cannot create an encoder");
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  const size_t n = ZSTD_compressCCtx(ctx, out.data(), out.size(), plain.data(), plain.size(), ZSTD_CLEVEL_DEFAULT);
  if (ZSTD_isError(n)) return base::Fail(zstdError(n));
  out.resize(n);
  return out;
}

base::Result<condaShardIndex> decodeCondaShardIndex(std::string_view compressed) {
  auto plain = decompressCondaShard(compressed);
  if (!plain) return base::Fail(plain.error());
  condaShardIndex idx;
  idx.plain = std::make_unique<std::string>(std::move(*plain));
  auto top = decodeMsgpackMap(*idx.plain);
  if (!top) return base::Fail(top.error());
  idx.top = std::move(*top);
  const msgpackEntry* version = firstEntry(idx.top, "version");
  if (version == nullptr) return base::Fail(errShardIndexNoVersion);
  if (auto v = msgpackInt(version->value()); !v || *v != 1) {
    return base::Fail(base::Error::New("unsupported sharded index version " + versionText(version->value())));
  }
  const msgpackEntry* info = firstEntry(idx.top, "info");
  if (info == nullptr) return base::Fail(errShardIndexNoInfo);
  auto infoMap = decodeMsgpackMap(info->value());
  if (!infoMap) return base::Fail(infoMap.error());
  idx.info = std::move(*infoMap);
  return idx;
}

base::Result<std::string> condaShardIndex::infoString(std::string_view key) const {
  const msgpackEntry* e = firstEntry(info, key);
  if (e == nullptr) return std::string();
  return msgpackString(e->value());
}

base::Result<std::string> condaShardIndex::shardsLayout(std::string_view indexURL) const {
  auto index = base::ParseURL(indexURL);
  if (!index) return base::Fail(index.error());
  const std::string dir = index->ResolveReference(*base::ParseURL("./")).String();

  auto baseURL = infoString("base_url");
  if (!baseURL) return base::Fail(baseURL.error());
  if (resolveRelative(*index, *baseURL) != dir) {
    return base::Fail(base::Errorf("{}: base_url {}", errUnsupportedShardLayout, base::Quote(*baseURL)));
  }
  auto shardsBase = infoString("shards_base_url");
  if (!shardsBase) return base::Fail(shardsBase.error());
  if (auto resolved = resolveRelative(*index, *shardsBase); resolved && resolved->starts_with(dir)) {
    std::string rest = resolved->substr(dir.size());
    if (rest.empty() || rest == "shards/") return rest;
  }
  return base::Fail(base::Errorf("{}: shards_base_url {}", errUnsupportedShardLayout, base::Quote(*shardsBase)));
}

bool isCondaShardFile(std::string_view name) {
  if (name.size() != 64 + kShardSuffix.size() || !name.ends_with(kShardSuffix)) return false;
  for (char c : name.substr(0, 64)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string condaHourBucket(int64_t unixSeconds) {
  // Floor, so an instant before 1970 still lands in the hour it belongs to.
  int64_t hour = unixSeconds / 3600;
  if (unixSeconds % 3600 < 0) --hour;
  return std::to_string(hour);
}

shardMask condaShardMask(std::string_view channel, std::string_view arch, std::string_view bucket) {
  base::Hasher h = base::Hasher::New(base::HashAlgorithm::SHA256);
  h.Update(kShardMaskLabel);
  h.Update(channel);
  h.Update(std::string_view("\0", 1));
  h.Update(arch);
  h.Update(std::string_view("\0", 1));
  h.Update(bucket);
  const std::string sum = h.Finish();
  shardMask m{};
  std::memcpy(m.data(), sum.data(), m.size());
  return m;
}

std::string applyShardMask(std::string_view hash32, const shardMask& mask) {
  std::string out(hash32);
  for (size_t i = 0; i < out.size() && i < mask.size(); ++i) out[i] = static_cast<char>(out[i] ^ mask[i]);
  return out;
}

base::Result<std::string> rewriteCondaShardIndex(std::string_view compressed, std::string_view indexURL,
                                                 std::string_view bucket, const shardMask& mask) {
  auto idx = decodeCondaShardIndex(compressed);
  if (!idx) return base::Fail(idx.error());
  auto layout = idx->shardsLayout(indexURL);
  if (!layout) return base::Fail(layout.error());

  std::string newBase;
  appendMsgpackString(newBase, "./cooldown-shards/" + std::string(bucket) + "/" + *layout);
  bool replaced = false;
  for (msgpackEntry& e : idx->info) {
    if (e.key == "shards_base_url") {
      e.setValue(newBase);
      replaced = true;
    }
  }
  if (!replaced) {
    msgpackEntry e;
    e.key = "shards_base_url";
    e.setValue(std::move(newBase));
    idx->info.push_back(std::move(e));
  }
  auto info = encodeMsgpackMap(idx->info);
  if (!info) return base::Fail(info.error());

  msgpackEntry* shards = nullptr;
  for (msgpackEntry& e : idx->top) {
    if (e.key == "info") e.setValue(*info);
    if (e.key == "shards" && shards == nullptr) shards = &e;
  }
  if (shards == nullptr) return base::Fail(errShardIndexNoShards);
  auto shardMap = decodeMsgpackMap(shards->value());
  if (!shardMap) return base::Fail(shardMap.error());
  // Each hash is re-encoded in place of the old one: the map grows by
  // nothing but a header, so it is written straight out.
  std::string masked;
  masked.reserve(shards->value().size() + 8);
  appendMsgpackMapHeader(masked, static_cast<uint32_t>(shardMap->size()));
  for (const msgpackEntry& e : *shardMap) {
    auto hash = msgpackBytes(e.value());
    if (!hash || hash->size() != 32) {
      return base::Fail(base::Error::New("shard hash for " + base::Quote(e.key) + " is not a sha256"));
    }
    masked.append(e.rawKey);
    appendMsgpackBytes(masked, applyShardMask(*hash, mask));
  }
  shards->setValue(std::move(masked));
  auto top = encodeMsgpackMap(idx->top);
  if (!top) return base::Fail(top.error());
  return compressCondaShard(*top);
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
              timestamp = msgpackNumber(f.value()).value_or(0);
            }
          }
        }
        if (err) return base::Fail(base::Errorf("record {}: {}", base::Quote(rec.key), err));
      }
      if (!withhold(rec.key, name, version, timestamp)) kept.push_back(std::move(rec));
    }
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
