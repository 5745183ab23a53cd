// The protocol-buffer walk over Hex package documents, on payloads built
// byte by byte.
#include "handlers/hex/registry.h"

#include <gtest/gtest.h>

#include "archives/builders.h"
#include "core/metadata/metadata.h"
#include "support/hex_repo.h"

namespace tarnwick::hex {
namespace {

using testsupport::PBBytes;
using testsupport::PBVarint;
using testsupport::PBVarintField;

// Wraps a version as field 1 of a release message, with any extra raw fields after it, and wraps
// that release as field 1 of the package. For example, release("1.0.0") gives PBBytes(1,
// PBBytes(1, "1.0.0")).
std::string release(std::string_view version, std::string_view rest = "") {
  return PBBytes(1, PBBytes(1, version) + std::string(rest));
}

// The size limit, 1<<20 = 1048576 bytes, passed to signedPayload, filterSignedPackage and
// gunzipBytes; the test documents stay well under it.
constexpr int64_t kLimit = 1 << 20;

TEST(HexRegistryWalk, KeptFieldsStayByteForByteInOrder) {
  // The name before the releases, an unknown varint between them, a
  // release whose version is not its first field, and a length written
  // with a redundant continuation byte: all must come out as they came.
  const std::string name = PBBytes(2, "foo");
  // The key is field 1 with wire type 2, but the length is not written in its shortest form. The
  // walk must copy a kept release's raw bytes rather than re-encode it, or the output would be one
  // byte shorter.
  const std::string oddLength = PBVarint(1 << 3 | 2) + std::string("\x87\x00", 2) + PBBytes(1, "2.0.0");  // 7 in two bytes
  // Field 2 comes before the version here, so the version lookup has to scan the release for field
  // 1 rather than read its first field.
  const std::string late = PBBytes(1, PBBytes(2, "checksum") + PBBytes(1, "3.0.0"));
  // The value 300 takes two varint bytes, so the walk must follow continuation bits. This field
  // sits outside any release and is kept in every case.
  const std::string unknown = PBVarintField(9, 300);
  const std::string payload =
      name + release("1.0.0") + unknown + oddLength + release("1.1.0", PBBytes(5, std::string(32, 'x'))) + late +
      PBBytes(3, "hexpm");

  // withheld names the versions to drop; want is the exact byte string the filter must return.
  struct Case {
    std::set<std::string> withheld;
    std::string want;
  } cases[] = {
      {{}, payload},
      {{"1.1.0"}, name + release("1.0.0") + unknown + oddLength + late + PBBytes(3, "hexpm")},
      {{"2.0.0", "3.0.0"}, name + release("1.0.0") + unknown + release("1.1.0", PBBytes(5, std::string(32, 'x'))) +
                               PBBytes(3, "hexpm")},
      // Every release withheld: name and repository stay.
      {{"1.0.0", "1.1.0", "2.0.0", "3.0.0"}, name + unknown + PBBytes(3, "hexpm")},
  };
  for (const Case& c : cases) {
    std::vector<std::string> seen;
    auto out = filterPackageReleases(payload, c.withheld, [&](std::string_view v) { seen.emplace_back(v); });
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(*out, c.want);
    EXPECT_EQ(seen, (std::vector<std::string>{"1.0.0", "2.0.0", "1.1.0", "3.0.0"}));
  }
  // The same payload gives 4 versions, one for each release field.
  auto versions = packageReleaseVersions(payload);
  ASSERT_TRUE(versions);
  EXPECT_EQ(versions->size(), 4u);
}

TEST(HexRegistryWalk, MalformedPayloadsGiveTheirErrors) {
  const std::string huge = PBVarint(1 << 3 | 2) + "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01";  // 2^64 - 1
  // A length close enough to 2^64 that a bound computed as offset plus length would wrap around;
  // it must still be refused.
  const std::string nearMax = PBVarint(2 << 3 | 2) + "\xf6\xff\xff\xff\xff\xff\xff\xff\xff\x01" + "abc";
  struct Case {
    std::string name, payload, filterErr, extractErr;
  } cases[] = {
      {"wire type 1", PBVarint(2 << 3 | 1) + std::string(8, 'a'), "unexpected wire type 1",
       "unexpected wire type 1"},
      {"wire type 5", PBVarint(2 << 3 | 5) + std::string(4, 'a'), "unexpected wire type 5",
       "unexpected wire type 5"},
      {"truncated key", "\x8a", "invalid protobuf tag", "invalid protobuf tag"},
      {"field zero", PBBytes(0, "x"), "invalid protobuf tag", "invalid protobuf tag"},
      {"key past 64 bits", std::string(10, '\xff') + "\x01", "invalid protobuf tag", "invalid protobuf tag"},
      {"truncated varint", PBVarint(9 << 3) + "\x80\x80", "invalid protobuf varint", "invalid protobuf varint"},
      {"varint past 64 bits", PBVarint(9 << 3) + std::string(9, '\xff') + "\x02", "invalid protobuf varint",
       "invalid protobuf varint"},
      {"truncated length", PBVarint(1 << 3 | 2) + "\x80", "invalid protobuf bytes field", "invalid protobuf bytes"},
      {"length past the end", PBVarint(1 << 3 | 2) + "\x05" + "abc", "invalid protobuf bytes field",
       "invalid protobuf bytes"},
      {"length 2^64-1", huge, "invalid protobuf bytes field", "invalid protobuf bytes"},
      {"length near 2^64", nearMax, "invalid protobuf bytes field", "invalid protobuf bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Version 1.0.0 is withheld, so the walk first consumes that release and then meets the bad
    // bytes, which must still fail. A null callback is accepted. The two functions word the bytes
    // error differently, as the table shows.
    auto out = filterPackageReleases(release("1.0.0") + c.payload, {"1.0.0"}, nullptr);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), c.filterErr);
    // No case contains field 7, so the search has to walk over every field and hit each malformed
    // one.
    auto field = extractProtobufBytes(c.payload, 7);
    ASSERT_FALSE(field);
    EXPECT_EQ(field.error().Message(), c.extractErr);
  }
}

TEST(HexRegistryWalk, FieldAndVersionExtraction) {
  // A varint field with the wanted number is skipped; a missing field is named.
  const std::string msg = PBVarintField(1, 7) + PBBytes(2, "sig") + PBBytes(1, "payload") + PBBytes(1, "second");
  // The varint field 1 is skipped, and the first bytes field 1 wins over the later "second".
  EXPECT_EQ(*extractProtobufBytes(msg, 1), "payload");
  EXPECT_EQ(*extractProtobufBytes(msg, 2), "sig");
  EXPECT_EQ(extractProtobufBytes(msg, 3).error().Message(), "field 3 not found");

  struct Case {
    std::string release, want;
  } cases[] = {
      {PBBytes(1, "1.0.0"), "1.0.0"},
      {PBVarintField(1, 3) + PBBytes(2, "x") + PBBytes(1, "2.0.0") + PBBytes(1, "9.9.9"), "2.0.0"},
      {PBBytes(2, "x"), ""},                                        // none
      {PBVarint(1 << 3 | 5) + "abcd" + PBBytes(1, "1.0.0"), ""},    // wire type 5 stops the walk
      {PBVarint(1 << 3 | 2) + "\x09" + "1.0", ""},                  // cut short
  };
  // extractReleaseVersion reports no version, a wire type it does not skip, and a truncated field
  // alike, as an empty string rather than an error.
  for (const Case& c : cases) EXPECT_EQ(extractReleaseVersion(c.release), c.want);
}

TEST(HexRegistryWalk, SignedDocuments) {
  const std::string sum(32, '\xab');
  const std::string payload = release("1.0.0") + release("2.0.0", PBBytes(5, sum)) + PBBytes(2, "foo");
  // The signed wrapper puts the payload in field 1 and a 256-byte signature in field 2, all
  // gzipped.
  const std::string doc =
      archives::testing::Gzip(PBBytes(1, payload) + PBBytes(2, std::string(256, 's')));

  auto got = signedPayload(doc, kLimit);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, payload);
  std::string hexSum;
  // The expected value is 64 lowercase hex characters: "ab" for each of the 32 bytes of field 5.
  // Release 1.0.0 has no field 5 and 3.0.0 does not exist, so both give nullopt.
  for (int i = 0; i < 32; ++i) hexSum += "ab";
  EXPECT_EQ(releaseOuterChecksum(*got, "2.0.0"), hexSum);
  EXPECT_EQ(releaseOuterChecksum(*got, "1.0.0"), std::nullopt);
  EXPECT_EQ(releaseOuterChecksum(*got, "3.0.0"), std::nullopt);

  // The rebuilt document: field 1 alone, the signature gone.
  auto rebuilt = filterSignedPackage(doc, {"2.0.0"}, kLimit);
  ASSERT_TRUE(rebuilt) << rebuilt.error().Message();
  auto plain = handler::gunzipBytes(*rebuilt, kLimit);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, PBBytes(1, release("1.0.0") + PBBytes(2, "foo")));

  // Not gzip, over the limit, no payload, a broken payload.
  EXPECT_FALSE(signedPayload("not gzip", kLimit));
  // A 16-byte limit is smaller than the unpacked document, so unpacking fails with
  // errMetadataTooLarge, which base::Is recognises in the returned error.
  auto big = signedPayload(doc, 16);
  ASSERT_FALSE(big);
  EXPECT_TRUE(base::Is(big.error(), handler::errMetadataTooLarge));
  auto unsignedDoc = signedPayload(archives::testing::Gzip(PBBytes(2, "sig")), kLimit);
  ASSERT_FALSE(unsignedDoc);
  // The field lookup's own message comes back prefixed with the step that failed.
  EXPECT_EQ(unsignedDoc.error().Message(), "extracting payload: field 1 not found");
  // A payload the release walk cannot parse surfaces the walk's error under the "filtering
  // releases:" prefix.
  auto broken = filterSignedPackage(archives::testing::Gzip(PBBytes(1, "\x0a\x7f")), {"1.0.0"}, kLimit);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "filtering releases: invalid protobuf bytes field");
}

}  // namespace
}  // namespace tarnwick::hex
