// The MessagePack map codec, the zstd codecs and the sharded index and
// shard transforms, on bytes written by the tests.
#include "handlers/conda/shard_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/encoding.h"
#include "handlers/conda/msgpack.h"
#include "handlers/conda/msgpack_fixture.h"

namespace tarnwick::conda {
namespace {

using namespace testing;

// ---- the map codec ----

TEST(MsgpackMap, KeepsEveryValueAsItsRawBytes) {
  // One value of every kind, the nested ones included, each in a width the
  // shortest form would not choose.
  const std::vector<kv> entries = {
      {fixstr("pos"), code(0x05)},
      {fixstr("neg"), code(0xf0)},
      {fixstr("u64"), u64(7)},
      {fixstr("i16"), i16(-300)},
      {fixstr("f32"), f32(1.5f)},
      {fixstr("f64"), f64(2.5)},
      {fixstr("nil"), nil()},
      {fixstr("t"), code(0xc3)},
      {str8("str8 key"), str16("wide text")},
      {fixstr("bin"), bin32("\x00\x01")},
      {fixstr("ext"), code(0xc7) + be(2, 1) + "\x05" + "ab"},
      {fixstr("fixext4"), code(0xd6) + "\x01" + "abcd"},
      {fixstr("arr"), code(0xdc) + be(2, 2) + fixstr("a") + fixmap({{fixstr("k"), nil()}})},
      {fixstr("map"), fixmap({{fixstr("inner"), code(0x91) + code(0x90)}})},
  };
  // Fourteen entries under a map16 header, a width their count alone would not need.
  const std::string doc = map16(entries);
  // decodeMsgpackMap keeps entries in order, each with its raw key bytes, its decoded key text,
  // and its value as the exact bytes read, nested ones included.
  auto got = decodeMsgpackMap(doc);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    // The value must be the bytes as written, so i16(-300) stays three bytes and the array keeps
    // its array16 header.
    EXPECT_EQ((*got)[i].value(), entries[i].second) << i;
    EXPECT_EQ((*got)[i].rawKey, entries[i].first) << i;
  }
  // The key text is decoded past the str8 header, while rawKey keeps that header.
  EXPECT_EQ((*got)[8].key, "str8 key");
  // Sixteen entries or more keep their map16 header; fewer would shrink it.
  auto again = encodeMsgpackMap(*got);
  ASSERT_TRUE(again);
  EXPECT_EQ(decodeMsgpackMap(*again)->size(), entries.size());
  // Fourteen entries re-encode under a one-byte fixmap header instead of the three-byte map16 one,
  // so skipping one and three bytes lines the entries up byte for byte.
  EXPECT_EQ(again->substr(1), doc.substr(3));
  // A one-entry fixmap comes back unchanged, and u8(1) is not narrowed to a fixint, since values
  // are written back as their raw bytes.
  EXPECT_EQ(*encodeMsgpackMap(*decodeMsgpackMap(fixmap({{fixstr("a"), u8(1)}}))), fixmap({{fixstr("a"), u8(1)}}));
}

TEST(MsgpackMap, RefusesWhatIsNotAWholeMap) {
  struct Case {
    std::string name, doc, want;
  };
  // Counts and lengths reaching past the bytes present, up to 0xffffffff, give the same
  // end-of-data message as empty input. Keys must be string or binary, and the reserved code 0xc1
  // is refused as a value.
  const std::vector<Case> cases = {
      {"nil map", nil(), "expected a msgpack map"},
      {"array", code(0x90), "expected a msgpack map"},
      {"empty", "", "msgpack: unexpected end of data"},
      {"count past the data", code(0xdf) + be(0xffffffff, 4), "msgpack: unexpected end of data"},
      {"string past the data", fixmap({{fixstr("k"), code(0xdb) + be(1u << 30, 4) + "x"}}), "msgpack: unexpected end of data"},
      {"array count past the data", fixmap({{fixstr("k"), code(0xdd) + be(0xfffffff0, 4)}}), "msgpack: unexpected end of data"},
      {"bin length past the data", fixmap({{fixstr("k"), code(0xc6) + be(0x7fffffff, 4)}}), "msgpack: unexpected end of data"},
      {"cut in a fixed width", fixmap({{fixstr("k"), code(0xcf) + "\x01"}}), "msgpack: unexpected end of data"},
      {"key not text", fixmap({{u8(1), nil()}}), "msgpack: invalid code=cc decoding string/bytes length"},
      {"reserved code", fixmap({{fixstr("k"), code(0xc1)}}), "msgpack: invalid code=c1 decoding value"},
  };
  for (const Case& c : cases) {
    auto got = decodeMsgpackMap(c.doc);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
}

TEST(MsgpackNumber, ReadsEveryIntegerAndFloatWidth) {
  struct Case {
    std::string name, raw;
    std::optional<double> want;
  };
  const std::vector<Case> cases = {
      {"positive fixint", code(0x7f), 127},
      {"negative fixint", code(0xff), -1},
      {"uint8", u8(200), 200},
      {"uint16", u16(65000), 65000},
      {"uint32", u32(4000000000u), 4000000000.0},
      {"uint64 past int64", u64(0xffffffffffffffffull), 18446744073709551615.0},
      {"int8", i8(-100), -100},
      {"int16", i16(-30000), -30000},
      {"int32", i32(-2000000000), -2000000000},
      {"int64", i64(1'700'000'000'123), 1'700'000'000'123},
      {"float32", f32(0.5f), 0.5},
      {"float64", f64(1.25e12), 1.25e12},
      {"text", fixstr("12"), std::nullopt},
      {"nil", nil(), std::nullopt},
      {"true", code(0xc3), std::nullopt},
  };
  // Every integer and float width reads to a double; the largest uint64 rounds to 2^64, as its
  // literal does, so the two compare equal. Text, nil and booleans give no number.
  for (const Case& c : cases) EXPECT_EQ(msgpackNumber(c.raw), c.want) << c.name;
}

// ---- zstd ----

TEST(CondaShardCodec, RefusesDocumentsOverTheDecodedLimit) {
  // A frame that declares 300 MiB is refused from its header alone.
  {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    // The pledged size goes into the frame header as its declared content size, 300 MiB here.
    ASSERT_EQ(ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(cctx, 300ull << 20)), 0u);
    std::string frame(1 << 20, '\0');
    std::string zeros(1 << 20, '\0');
    ZSTD_outBuffer out{frame.data(), frame.size(), 0};
    // Feeds 300 one-MiB chunks to match the pledge exactly, ending the frame with the last one.
    for (int i = 0; i < 300; ++i) {
      ZSTD_inBuffer in{zeros.data(), zeros.size(), 0};
      while (in.pos < in.size) ZSTD_compressStream2(cctx, &out, &in, i == 299 ? ZSTD_e_end : ZSTD_e_continue);
    }
    ZSTD_inBuffer none{nullptr, 0, 0};
    // Flushes until compressStream2 reports nothing left to write.
    while (ZSTD_compressStream2(cctx, &out, &none, ZSTD_e_end) != 0) {
    }
    ZSTD_freeCCtx(cctx);
    frame.resize(out.pos);
    // Uses the default limit, which this test needs to be below 300 MiB.
    auto got = decompressCondaShard(frame);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), errZstdTooLarge));
  }
  // A frame without a declared size is cut off when it outgrows the limit,
  // and one exactly at the limit passes.
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // Leaves the content size out of the header, so the decoder must count bytes while decoding.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  auto undeclared = [&](size_t n) {
    std::string plain(n, 'x');
    // The bound plus slack lets one ZSTD_e_end pass finish the frame, and out.pos is then the
    // frame's length.
    std::string frame(ZSTD_compressBound(n) + 64, '\0');
    ZSTD_outBuffer out{frame.data(), frame.size(), 0};
    ZSTD_inBuffer in{plain.data(), plain.size(), 0};
    while (ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end) != 0) {
    }
    frame.resize(out.pos);
    return frame;
  };
  // Against a limit of 4096, 5000 bytes are over and exactly 4096 pass, so the limit is inclusive.
  // The context is reused, since a finished frame leaves it ready for the next.
  const std::string over = undeclared(5000), exact = undeclared(4096);
  ZSTD_freeCCtx(cctx);
  EXPECT_EQ(ZSTD_getFrameContentSize(over.data(), over.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  auto big = decompressCondaShard(over, 4096);
  ASSERT_FALSE(big);
  EXPECT_TRUE(base::Is(big.error(), errZstdTooLarge));
  auto fits = decompressCondaShard(exact, 4096);
  ASSERT_TRUE(fits) << fits.error().Message();
  EXPECT_EQ(*fits, std::string(4096, 'x'));

  // Two frames read as one; a frame cut short or garbage fails.
  EXPECT_EQ(*decompressCondaShard(zstd("ab") + zstd("cd")), "abcd");
  const std::string frame = zstd(std::string(1000, 'q'));
  // Dropping the last three bytes leaves an incomplete frame, which fails rather than giving
  // partial output.
  EXPECT_FALSE(decompressCondaShard(frame.substr(0, frame.size() - 3)));
  EXPECT_FALSE(decompressCondaShard("not zstd at all"));
}

// ---- the index ----

TEST(CondaShardIndex, DecodesOnlyVersionOne) {
  struct Case {
    std::string name, doc, want;
  };
  // The version must be the integer 1; text "1" is refused although its message prints the same
  // digit. A missing version and a missing info each have their own message, while a nil info
  // fails as a non-map.
  const std::vector<Case> cases = {
      {"version 2", shardIndex({}, {}, code(0x02)), "unsupported sharded index version 2"},
      {"version as text", shardIndex({}, {}, fixstr("1")), "unsupported sharded index version 1"},
      {"no version", fixmap({{fixstr("info"), fixmap({})}}), "sharded index has no version"},
      {"no info", fixmap({{fixstr("version"), code(0x01)}}), "sharded index has no info"},
      {"nil info", fixmap({{fixstr("version"), code(0x01)}, {fixstr("info"), nil()}}), "expected a msgpack map"},
      {"nil top", nil(), "expected a msgpack map"},
  };
  for (const Case& c : cases) {
    auto got = decodeCondaShardIndex(zstd(c.doc));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
  // Any integer width may hold the version; u64(1) passes.
  auto ok = decodeCondaShardIndex(zstd(shardIndex({{fixstr("base_url"), fixstr("./")}}, {}, u64(1))));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok->infoString("base_url"), "./");
  // A key missing from info reads as the empty string, not an error.
  EXPECT_EQ(*ok->infoString("shards_base_url"), "");
}

TEST(CondaShardIndex, FollowsOnlyLayoutsBesideTheIndex) {
  const std::string url = "https://channel.test/conda-forge/linux-64/repodata_shards.msgpack.zst";
  struct Case {
    std::string base, shards;
    bool absent;  // leave both out
    std::string want;  // layout, or "!" for unsupported
  };
  // shardsLayout yields the shards' path relative to the index directory, "" when they sit beside
  // it. base_url may be empty, "./" or a path like "../linux-64/" that leads back to the same
  // directory. The shard base must be empty, "./" or "shards/" with its trailing slash. Absolute
  // URLs, rooted or scheme-relative paths, other directories, and a base_url that is an absolute
  // URL, even of the same directory, give errUnsupportedShardLayout.
  const std::vector<Case> cases = {
      {"./", "./shards/", false, "shards/"},
      {"", "shards/", false, "shards/"},
      {"", "", false, ""},
      {"", "", true, ""},
      {"./", "./", false, ""},
      {"../linux-64/", "shards/", false, "shards/"},
      {"", "https://cdn.test/shards/", false, "!"},
      {"", "/conda-forge/linux-64/shards/", false, "!"},
      {"", "//cdn.test/shards/", false, "!"},
      {"", "./shards", false, "!"},
      {"", "other/", false, "!"},
      {"https://channel.test/conda-forge/linux-64/", "", false, "!"},
      {"../", "", false, "!"},
  };
  for (const Case& c : cases) {
    std::vector<kv> info;
    // Both keys are written as str8, so an empty value is present rather than absent; the absent
    // case leaves info empty.
    if (!c.absent) info = {{fixstr("base_url"), str8(c.base)}, {fixstr("shards_base_url"), str8(c.shards)}};
    auto idx = decodeCondaShardIndex(zstd(shardIndex(info, {})));
    ASSERT_TRUE(idx) << c.base << " " << c.shards << ": " << idx.error().Message();
    auto got = idx->shardsLayout(url);
    if (c.want == "!") {
      ASSERT_FALSE(got) << c.base << " " << c.shards;
      EXPECT_TRUE(base::Is(got.error(), errUnsupportedShardLayout));
    } else {
      ASSERT_TRUE(got) << c.base << " " << c.shards << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.base << " " << c.shards;
    }
  }
  // A base_url that is not text still decodes, and the failure shows only when the layout is asked
  // for.
  auto bad = decodeCondaShardIndex(zstd(shardIndex({{fixstr("base_url"), u8(1)}}, {})));
  EXPECT_FALSE(bad->shardsLayout(url));
}

TEST(CondaShardIndex, RewriteChangesOnlyTheShardBaseAndTheHashes) {
  const std::string url = "https://channel.test/conda-forge/noarch/repodata_shards.msgpack.zst";
  const shardMask mask = condaShardMask("conda-forge", "noarch", "472222");
  const std::string upstream = fixmap({
      {fixstr("version"), code(0x01)},
      {fixstr("info"), fixmap({{fixstr("base_url"), fixstr("./")},
                               {fixstr("shards_base_url"), fixstr("./shards/")},
                               {fixstr("created_at"), u32(12345)}})},
      {fixstr("shards"), map16({{fixstr("numpy"), bin8(hash32('\x11'))}, {fixstr("zlib"), bin8(hash32('\xee'))}})},
      {fixstr("extra"), fixstr("kept")},
  });
  // The rewrite keeps every member in its order and passes each shard hash through the mask.
  // shards_base_url becomes cooldown-shards/<bucket>/ followed by the upstream layout.
  auto out = rewriteCondaShardIndex(zstd(upstream), url, "472222", mask);
  ASSERT_TRUE(out) << out.error().Message();
  const std::string plain = unzstd(*out);
  // "./cooldown-shards/472222/shards/" is 32 bytes, one past the fixstr limit, so it is written as
  // str8.
  const std::string wantInfo = fixmap({{fixstr("base_url"), fixstr("./")},
                                       {fixstr("shards_base_url"), str8("./cooldown-shards/472222/shards/")},
                                       {fixstr("created_at"), u32(12345)}});
  // The two-entry shard table comes back under a fixmap header, although upstream used map16.
  const std::string want = fixmap({
      {fixstr("version"), code(0x01)},
      {fixstr("info"), wantInfo},
      {fixstr("shards"), fixmap({{fixstr("numpy"), bin8(applyShardMask(hash32('\x11'), mask))},
                                 {fixstr("zlib"), bin8(applyShardMask(hash32('\xee'), mask))}})},
      {fixstr("extra"), fixstr("kept")},
  });
  // Hex encoding makes a mismatch readable in the failure message.
  EXPECT_EQ(base::HexEncode(plain), base::HexEncode(want));
  EXPECT_EQ(applyShardMask(applyShardMask(hash32('\x11'), mask), mask), hash32('\x11'));
  EXPECT_NE(applyShardMask(hash32('\x11'), mask), hash32('\x11'));

  // Without a shard base one is added, for shards beside the index.
  auto beside = rewriteCondaShardIndex(zstd(shardIndex({}, {{"a", hash32('a')}})), url, "9", mask);
  ASSERT_TRUE(beside);
  auto idx = decodeCondaShardIndex(*beside);
  EXPECT_EQ(*idx->infoString("shards_base_url"), "./cooldown-shards/9/");

  struct Case {
    std::string name, doc, want;
  };
  // A missing or nil shard table fails, and each hash must be 32 bytes held as binary. A 31-byte
  // hash or a text value fails with the shard's name quoted.
  const std::vector<Case> cases = {
      {"no shards", fixmap({{fixstr("version"), code(0x01)}, {fixstr("info"), fixmap({})}}), "sharded index has no shards"},
      {"short hash", shardIndex({}, {{"numpy", std::string(31, 'x')}}), "shard hash for \"numpy\" is not a sha256"},
      {"hash as text",
       fixmap({{fixstr("version"), code(0x01)}, {fixstr("info"), fixmap({})}, {fixstr("shards"), fixmap({{fixstr("x"), str8(hash32('a'))}})}}),
       "shard hash for \"x\" is not a sha256"},
      {"nil shards", fixmap({{fixstr("version"), code(0x01)}, {fixstr("info"), fixmap({})}, {fixstr("shards"), nil()}}),
       "expected a msgpack map"},
  };
  for (const Case& c : cases) {
    auto got = rewriteCondaShardIndex(zstd(c.doc), url, "1", mask);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
}

TEST(CondaShardIndex, NamesMasksAndBuckets) {
  const std::string hex64(64, 'a');
  struct Case {
    std::string name;
    bool want;
  };
  // A shard file is exactly 64 lowercase hex digits then ".msgpack.zst". An uppercase or non-hex
  // digit, a 65th digit, or another suffix all fail.
  for (const Case& c : std::vector<Case>{{hex64 + ".msgpack.zst", true},
                                         {std::string(63, 'a') + "A.msgpack.zst", false},
                                         {std::string(63, 'a') + "g.msgpack.zst", false},
                                         {hex64 + "0.msgpack.zst", false},
                                         {hex64 + ".msgpack.zstd", false},
                                         {hex64 + ".json", false}}) {
    EXPECT_EQ(isCondaShardFile(c.name), c.want) << c.name;
  }
  // The bucket is whole hours since the epoch in decimal: 1'700'000'000 / 3600 = 472222.2, cut to
  // "472222", and 3599 falls in hour 0.
  EXPECT_EQ(condaHourBucket(1'700'000'000), "472222");
  EXPECT_EQ(condaHourBucket(3599), "0");
  EXPECT_EQ(condaHourBucket(3600), "1");
  // Each of channel, subdirectory and bucket changes the mask, and the
  // separators keep "ab"+"c" apart from "a"+"bc".
  const shardMask m = condaShardMask("conda-forge", "noarch", "1");
  EXPECT_NE(m, condaShardMask("conda-forge", "noarch", "2"));
  EXPECT_NE(m, condaShardMask("conda-forge", "linux-64", "1"));
  EXPECT_NE(m, condaShardMask("bioconda", "noarch", "1"));
  EXPECT_NE(condaShardMask("ab", "c", "1"), condaShardMask("a", "bc", "1"));
}

// ---- shards ----

TEST(CondaShardFilter, RemovesOnlyWithheldRecordsWhateverTheTimestampWidth) {
  const double young = 1'700'000'000'000.0;  // the one time the test withholds
  struct Case {
    std::string name, timestamp;  // encoded, or empty for none
    bool removed;
  };
  // Only the 64-bit integer and float forms hold the withheld value 1.7e12; the smaller widths
  // hold other values and stay, as do text, nil and a missing timestamp.
  const std::vector<Case> cases = {
      {"uint64", u64(1'700'000'000'000), true},
      {"int64", i64(1'700'000'000'000), true},
      {"float64", f64(young), true},
      {"uint32 seconds-sized", u32(1'700'000'000), false},
      {"uint8", u8(5), false},
      {"int8", i8(-5), false},
      {"uint16", u16(60000), false},
      {"int16", i16(-2), false},
      {"int32", i32(7), false},
      {"float32", f32(3.0f), false},
      {"text", fixstr("1700000000000"), false},
      {"nil", nil(), false},
      {"missing", "", false},
  };
  std::vector<std::pair<std::string, double>> seen;
  // Each call gets file name, record name, version and the timestamp as a double; true removes the
  // record, and seen logs every call.
  auto withhold = [&](std::string_view file, std::string_view name, std::string_view version, double ts) {
    seen.emplace_back(std::string(file), ts);
    return name == "numpy" && ts == young;
  };
  for (const Case& c : cases) {
    std::vector<kv> rec = {{fixstr("name"), fixstr("numpy")}, {fixstr("version"), fixstr("1.0")}};
    if (!c.timestamp.empty()) rec.push_back({fixstr("timestamp"), c.timestamp});
    rec.push_back({fixstr("depends"), code(0x91) + fixstr("python")});
    const std::string kept = fixmap({{fixstr("name"), fixstr("numpy")}, {fixstr("version"), fixstr("0.9")}});
    const std::string shard = fixmap({
        {fixstr("info"), fixmap({{fixstr("subdir"), fixstr("noarch")}})},
        {fixstr("packages"), fixmap({{str8("numpy-0.9-0.tar.bz2"), kept}})},
        {fixstr("packages.conda"), fixmap({{str8("numpy-0.9-0.conda"), kept}, {str8("numpy-1.0-0.conda"), fixmap(rec)}})},
    });
    seen.clear();
    // filterCondaShard decompresses the shard, drops withheld records from both tables and returns
    // a zstd frame; everything else keeps its bytes.
    auto out = filterCondaShard(zstd(shard), withhold);
    ASSERT_TRUE(out) << c.name << ": " << out.error().Message();
    const std::string want =
        c.removed ? fixmap({
                        {fixstr("info"), fixmap({{fixstr("subdir"), fixstr("noarch")}})},
                        {fixstr("packages"), fixmap({{str8("numpy-0.9-0.tar.bz2"), kept}})},
                        {fixstr("packages.conda"), fixmap({{str8("numpy-0.9-0.conda"), kept}})},
                    })
                  : shard;
    EXPECT_EQ(base::HexEncode(unzstd(*out)), base::HexEncode(want)) << c.name;
    // All three records are offered, "packages" before "packages.conda", with the one under test
    // last.
    ASSERT_EQ(seen.size(), 3u) << c.name;
    EXPECT_EQ(seen[2].first, "numpy-1.0-0.conda");
  }

  struct Bad {
    std::string name, shard, want;
  };
  // Failures inside a record are prefixed with its file name, while a table or shard that is not a
  // map fails without one.
  const std::vector<Bad> bad = {
      {"record not a map", fixmap({{fixstr("packages"), fixmap({{fixstr("f.conda"), code(0x90)}})}}),
       "record \"f.conda\": expected a msgpack map"},
      {"name not text", fixmap({{fixstr("packages"), fixmap({{fixstr("f.conda"), fixmap({{fixstr("name"), u8(1)}})}})}}),
       "record \"f.conda\": msgpack: invalid code=cc decoding string/bytes length"},
      {"packages not a map", fixmap({{fixstr("packages.conda"), fixstr("x")}}), "expected a msgpack map"},
      {"shard not a map", nil(), "expected a msgpack map"},
  };
  for (const Bad& b : bad) {
    auto got = filterCondaShard(zstd(b.shard), withhold);
    ASSERT_FALSE(got) << b.name;
    EXPECT_EQ(got.error().Message(), b.want) << b.name;
  }
  // A nil record carries nothing to judge and stays; a nil table of
  // records is not one.
  const std::string nilRecord = fixmap({{fixstr("packages.conda"), fixmap({{fixstr("f"), nil()}})}});
  auto kept = filterCondaShard(zstd(nilRecord), withhold);
  ASSERT_TRUE(kept);
  // The shard with a nil record comes back byte for byte unchanged.
  EXPECT_EQ(unzstd(*kept), nilRecord);
  auto nilTable = filterCondaShard(zstd(fixmap({{fixstr("packages"), nil()}})), withhold);
  ASSERT_FALSE(nilTable);
  EXPECT_EQ(nilTable.error().Message(), "expected a msgpack map");
}

}  // namespace
}  // namespace tarnwick::conda
