/*
 * Tests the integrity package, which parses expected digests from checksum text ("algorithm-hex")
 * and Subresource Integrity metadata, prints them back in canonical form, hashes a stream through
 * a Reader and checks the Result against expected digests. The cases compare exact error messages,
 * so any change to the package's wording breaks them. Reader tests feed a ScriptedReader into
 * NewReader and pull data with drain, one byte per call. helloResult builds a complete Result over
 * "hello" with sha256 and sha512, and the Verify tests check that Result against the constants
 * declared at the top.
 */
#include <gtest/gtest.h>

#include <initializer_list>

#include "base/crypto.h"
#include "core/integrity/reader.h"
#include "support/scripted_reader.h"

namespace tarnwick::integrity {
namespace {

using testing::ScriptedReader;

// Digests of "hello".
constexpr std::string_view kSHA256Hex = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
// The SRI form is the algorithm, a dash, and padded standard base64: 32 bytes need 11
// four-character groups, so 44 characters ending in one '='.
constexpr std::string_view kSHA256SRI = "sha256-LPJNul+wow4m6DsqxbninhsWHlwfp0JecwQzYpOLmCQ=";
// 48 bytes divide evenly into three-byte groups, so this form is 64 characters with no padding.
constexpr std::string_view kSHA384SRI =
    "sha384-WeF0h3dEjGnea4ANejO7+5/xtGPkQ1TDVTvNucZm+pASWjx5+QOXvfX2oT3oKGhP";
// 64 bytes leave one byte over, so this form is 88 characters ending in "==".
constexpr std::string_view kSHA512SRI =
    "sha512-m3HSJL1i83hdltRq0+o9czGb+8KJDKra4t/3JRlnPKcjI8PZm6XBHXx6zG4UuMXaDEZjR1wuXDre9G9zvN7AQw==";
// sha1 and md5 appear here only in hex because neither has an SRI form.
constexpr std::string_view kSHA1Hex = "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d";
constexpr std::string_view kMD5Hex = "5d41402abc4b2a76b9719d911017c592";

std::string upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps bytes above 0x7f from reaching toupper as negative values,
  // which is undefined behaviour.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A set error converts to true, so a success prints as "<ok>" and every case can compare plain
// strings.
std::string errorText(const base::Error& e) { return e ? e.Message() : "<ok>"; }

TEST(Algorithm, NamesAndSizes) {
  struct Case { Algorithm a; std::string_view name; size_t size; };
  // Codes 5 and 255 stand for any code outside the known set: they print as "Algorithm(n)" and
  // report size 0.
  for (const Case& c : std::initializer_list<Case>{
           {SHA256, "sha256", 32}, {SHA384, "sha384", 48}, {SHA512, "sha512", 64},
           {MD5, "md5", 16}, {SHA1, "sha1", 20}, {Algorithm(5), "Algorithm(5)", 0},
           {Algorithm(255), "Algorithm(255)", 0}}) {
    EXPECT_EQ(c.a.String(), c.name);
    EXPECT_EQ(c.a.Size(), c.size) << c.name;
  }
}

// The prefix and the hex may use any case, the separator may be '-' or ':', and surrounding white
// space, U+00A0 included, is trimmed; Checksum always prints lowercase with '-'.
TEST(ParseChecksum, AcceptsEitherSeparatorAndCaseAndPrintsCanonically) {
  struct Case { std::string text; std::string_view want; };
  const std::string sha256 = "sha256-" + std::string(kSHA256Hex);
  for (const Case& c : std::initializer_list<Case>{
           {sha256, sha256},
           {"SHA256:" + upper(kSHA256Hex), sha256},
           {"Sha256-" + upper(kSHA256Hex).substr(0, 10) + std::string(kSHA256Hex.substr(10)), sha256},
           {" \t\n" + sha256 + "\r\n\u00a0", sha256},
           {"sha1-" + std::string(kSHA1Hex), "sha1-aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d"},
           {"md5:" + std::string(kMD5Hex), "md5-5d41402abc4b2a76b9719d911017c592"},
       }) {
    auto d = ParseChecksum(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().Message();
    EXPECT_EQ(d->Checksum(), c.want) << c.text;
  }
  // Equal compares the parsed algorithm and bytes, so two spellings of one digest are equal.
  auto a = ParseChecksum(sha256);
  auto b = ParseChecksum("SHA256:" + upper(kSHA256Hex));
  EXPECT_TRUE(a->Equal(*b));
}

// In these cases a prefix that begins with a known name but runs on ("sha2566") is reported
// without a quoted name. Other prefixes are quoted, the empty one included, with any inner quote
// escaped. Length errors count hex characters against twice the digest size.
TEST(ParseChecksum, ErrorTexts) {
  struct Case { std::string text; std::string_view want; };
  const std::string hex(kSHA256Hex);
  for (const Case& c : std::initializer_list<Case>{
           {hex, "parse checksum: missing algorithm prefix"},
           {"", "parse checksum: missing algorithm prefix"},
           {"sha2566-" + hex, "parse checksum: unsupported algorithm"},
           {"-" + hex, "parse checksum: unsupported algorithm \"\""},
           {"Sha3\"x-" + hex, "parse checksum: unsupported algorithm \"Sha3\\\"x\""},
           {"sha256-" + hex.substr(1), "parse checksum: parse sha256 hex digest: encoding has 63 bytes, want 64"},
           {"sha256-" + hex + "0", "parse checksum: parse sha256 hex digest: encoding has 65 bytes, want 64"},
           {"sha256-g" + hex.substr(1),
            "parse checksum: parse sha256 hex digest: encoding/hex: invalid byte: U+0067 'g'"},
           // The separator is the first '-' or ':', so a second one belongs to the digest.
           {"sha1:-" + std::string(kSHA1Hex).substr(1),
            "parse checksum: parse sha1 hex digest: encoding/hex: invalid byte: U+002D '-'"},
       }) {
    auto d = ParseChecksum(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().Message(), c.want) << c.text;
  }
}

// ParseHex wants exactly twice the digest size in hex characters, so 128 for sha512. With an
// unknown code it reports the algorithm even when the text is short.
TEST(ParseHex, ErrorTexts) {
  struct Case { Algorithm a; std::string text; std::string_view want; };
  for (const Case& c : std::initializer_list<Case>{
           {SHA256, std::string(63, 'a'), "parse sha256 hex digest: encoding has 63 bytes, want 64"},
           {SHA512, std::string(64, 'a'), "parse sha512 hex digest: encoding has 64 bytes, want 128"},
           {Algorithm(7), "ab", "parse Algorithm(7) hex digest: unsupported algorithm \"Algorithm(7)\""},
       }) {
    auto d = ParseHex(c.a, c.text);
    ASSERT_FALSE(d) << c.want;
    EXPECT_EQ(d.error().Message(), c.want);
  }
  // Uppercase hex is accepted and Hex prints lowercase.
  auto d = ParseHex(MD5, upper(kMD5Hex));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Hex(), kMD5Hex);
}

TEST(Digest, FromBytesRefusesWrongSizesAndUnknownCodes) {
  // FromBytes checks the byte count against Size, here 31 against 32. With an unknown code it
  // reports the algorithm whatever the input.
  EXPECT_EQ(errorText(Digest::FromBytes(SHA256, std::string(31, 'x')).error()), "sha256 digest has 31 bytes, want 32");
  EXPECT_EQ(errorText(Digest::FromBytes(Algorithm(9), "").error()), "unsupported algorithm \"Algorithm(9)\"");
  auto d = Digest::FromBytes(SHA1, std::string(20, '\x01'));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Bytes(), std::string(20, '\x01'));
}

TEST(Digest, TextForms) {
  struct Case { Algorithm a; std::string_view sri; std::string_view checksumPrefix; };
  for (const Case& c : std::initializer_list<Case>{
           {SHA256, kSHA256SRI, "sha256-"}, {SHA384, kSHA384SRI, "sha384-"}, {SHA512, kSHA512SRI, "sha512-"},
           {SHA1, "", "sha1-"}, {MD5, "", "md5-"}}) {
    // The table is indexed by Code(), so its order must match the Algorithm codes: SHA256, SHA384,
    // SHA512, MD5 and SHA1 are 0 to 4.
    static const base::HashAlgorithm hashOf[] = {base::HashAlgorithm::SHA256, base::HashAlgorithm::SHA384,
                                                 base::HashAlgorithm::SHA512, base::HashAlgorithm::MD5,
                                                 base::HashAlgorithm::SHA1};
    auto d = Digest::FromBytes(c.a, base::Digest(hashOf[c.a.Code()], "hello"));
    ASSERT_TRUE(d);
    // sha1 and md5 have no SRI form, so SRI() is empty for them while Checksum still works.
    EXPECT_EQ(d->SRI(), c.sri) << c.a.String();
    EXPECT_EQ(d->Checksum(), std::string(c.checksumPrefix) + d->Hex());
    EXPECT_EQ(d->Hex(), base::DigestHex(hashOf[c.a.Code()], "hello"));
  }
}

TEST(Digest, EqualNeedsSameAlgorithmAndFullSize) {
  std::string bytes48(48, '\x07');
  auto sha384 = *Digest::FromBytes(SHA384, bytes48);
  // The sha256 digest repeats the first 32 bytes of the sha384 one, so the two differ only in
  // algorithm and length.
  auto sha256 = *Digest::FromBytes(SHA256, bytes48.substr(0, 32));
  auto sha256b = *Digest::FromBytes(SHA256, bytes48.substr(0, 32));
  // Only the final byte differs, so Equal must compare the whole digest rather than a prefix.
  auto lastDiffers = *Digest::FromBytes(SHA256, bytes48.substr(0, 31) + "\x08");
  EXPECT_TRUE(sha256.Equal(sha256b));
  EXPECT_FALSE(sha256.Equal(sha384));
  EXPECT_FALSE(sha384.Equal(sha256));
  EXPECT_FALSE(sha256.Equal(lastDiffers));
  EXPECT_FALSE(Digest().Equal(Digest()));  // no bytes: equal to nothing, not even itself
}

TEST(ParseSRI, ReadsEveryBase64FormAndIgnoresOptions) {
  const std::string sha512(kSHA512SRI);
  // substr(7) drops the "sha512-" prefix and keeps the 88-character base64.
  const std::string b64 = sha512.substr(7);
  // 86 characters is the same encoding with its two '=' removed; the loop below turns it into the
  // URL-safe alphabet.
  std::string urlSafe = b64.substr(0, 86);
  for (char& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  // The forms cover padded, unpadded, URL-safe with and without padding, '?' options (dropped) and
  // surrounding white space. Each form must print back in standard padded form.
  for (const std::string& text : {sha512, "sha512-" + b64.substr(0, 86), "SHA512-" + urlSafe,
                                  "sha512-" + urlSafe + "==", sha512 + "?foo=bar?baz", "\t\n " + sha512 + "  "}) {
    auto sri = ParseSRI(text);
    ASSERT_TRUE(sri) << text << ": " << sri.error().Message();
    ASSERT_EQ(sri->size(), 1u) << text;
    EXPECT_EQ((*sri)[0].SRI(), kSHA512SRI) << text;
  }
  // sha384 has no padding, so both lengths are 64.
  auto sha384 = ParseSRI(kSHA384SRI);
  ASSERT_TRUE(sha384);
  EXPECT_EQ((*sha384)[0].SRI(), kSHA384SRI);
}

TEST(ParseSRI, KeepsEntriesInTextOrderWithDuplicates) {
  // Entries split on any run of white space, and options after '?' are dropped; FormatSRI rejoins
  // them with single spaces, keeping both sha512 entries.
  std::string text = std::string(kSHA512SRI) + " \n" + std::string(kSHA256SRI) + "?x\t" + std::string(kSHA512SRI);
  auto sri = ParseSRI(text);
  ASSERT_TRUE(sri) << sri.error().Message();
  ASSERT_EQ(sri->size(), 3u);
  EXPECT_EQ(FormatSRI(*sri), std::string(kSHA512SRI) + " " + std::string(kSHA256SRI) + " " + std::string(kSHA512SRI));
  // A few entries are split on the stack, more than that on the heap: both
  // keep every entry in order.
  const std::string_view cycle[] = {kSHA256SRI, kSHA384SRI, kSHA512SRI};
  // Entries alternate between sha256, sha384 and sha512 and between tab and two-space separators.
  // Counts 4, 5 and 9 fall on both sides of the stack/heap split.
  for (size_t count : {4u, 5u, 9u}) {
    std::string many, want;
    for (size_t i = 0; i < count; ++i) {
      many += std::string(cycle[i % 3]) + (i % 2 ? "\t" : "  ");
      want += (i ? " " : "") + std::string(cycle[i % 3]);
    }
    auto got = ParseSRI(many);
    ASSERT_TRUE(got) << count << ": " << got.error().Message();
    EXPECT_EQ(got->size(), count);
    EXPECT_EQ(FormatSRI(*got), want) << count;
  }
}

// Entry numbers count from 1 among white-space-separated entries. The prefix ends at the first
// '-', so "sha3-256" reports "sha3". Length errors count base64 characters (42 and 45), neither of
// which decodes to 32 bytes. The byte offset is counted within the base64 text: the '*' follows 16
// valid characters.
TEST(ParseSRI, ErrorTexts) {
  struct Case { std::string text; std::string_view want; };
  const std::string good(kSHA256SRI);
  for (const Case& c : std::initializer_list<Case>{
           {"", "parse SRI: empty metadata"},
           {" \t\r\n", "parse SRI: empty metadata"},
           {"md5-XUFAKrxLKna5cZ2REBfFkg==", "parse SRI entry 1: md5 is not a Subresource Integrity algorithm"},
           {"SHA1-qvTGHdzF6KLavt4PO0gs2a6pQ00=", "parse SRI entry 1: sha1 is not a Subresource Integrity algorithm"},
           {good + " sha256:abc " + good, "parse SRI entry 2: missing algorithm prefix"},
           {good + " ?sha256-x", "parse SRI entry 2: missing algorithm prefix"},
           {good + " " + good + " " + good + " " + good + " " + good + " sha256:abc",
            "parse SRI entry 6: missing algorithm prefix"},
           {"blake3-AAAA", "parse SRI entry 1: unsupported algorithm \"blake3\""},
           {"sha3-256-AAAA", "parse SRI entry 1: unsupported algorithm \"sha3\""},
           {"sha256512-AAAA", "parse SRI entry 1: unsupported algorithm"},
           {good.substr(0, good.size() - 2),
            "parse SRI entry 1: sha256 digest encoding has 42 bytes, incompatible with 32-byte digest"},
           {good + "A", "parse SRI entry 1: sha256 digest encoding has 45 bytes, incompatible with 32-byte digest"},
           {"sha256-LPJNul+wow4m6Dsq*bninhsWHlwfp0JecwQzYpOLmCQ=",
            "parse SRI entry 1: illegal base64 data at input byte 16"},
       }) {
    auto sri = ParseSRI(c.text);
    ASSERT_FALSE(sri) << c.text;
    EXPECT_EQ(sri.error().Message(), c.want) << c.text;
  }
}

TEST(FormatSRI, SkipsDigestsWithoutAnSRIForm) {
  auto sha1 = *ParseHex(SHA1, kSHA1Hex);
  auto md5 = *ParseHex(MD5, kMD5Hex);
  auto sha256 = *ParseHex(SHA256, kSHA256Hex);
  // Digests without an SRI form are skipped, not rejected, so sha1 and md5 alone print as an empty
  // string and duplicate sha256 entries both stay.
  EXPECT_EQ(FormatSRI(std::vector<Digest>{sha1, md5}), "");
  EXPECT_EQ(FormatSRI(std::vector<Digest>{sha1, sha256, md5, sha256}),
            std::string(kSHA256SRI) + " " + std::string(kSHA256SRI));
}

// Reads r to its end, a byte at a time so every short read is exercised.
std::string drain(base::Reader& r) {
  std::string out;
  char c;
  for (;;) {
    auto res = r.Read({&c, 1});
    // Bytes are appended before the error is checked, because a read may return data together with
    // its error.
    out.append(&c, res.n);
    if (res.err) return out;
  }
}

TEST(Reader, ComputesEachAlgorithmOnceInFirstRequestedOrder) {
  ScriptedReader src(ScriptedReader::Chunks("hello", 2));
  // The repeated SHA256 is computed once, and digests follow the order in which each algorithm was
  // first requested.
  const Algorithm algs[] = {SHA256, SHA512, SHA256};
  auto r = NewReader(&src, algs);
  ASSERT_TRUE(r);
  // Result is not Complete until the source has reported EOF.
  EXPECT_FALSE(r->Result().Complete);
  EXPECT_EQ(drain(*r), "hello");
  auto res = r->Result();
  EXPECT_TRUE(res.Complete);
  EXPECT_EQ(res.Bytes, 5);
  ASSERT_EQ(res.Digests.size(), 2u);
  EXPECT_EQ(res.Digests[0].SRI(), kSHA256SRI);
  EXPECT_EQ(res.Digests[1].SRI(), kSHA512SRI);
  // Once complete, the source is never read again.
  int reads = src.reads;
  char buf[8];
  auto again = r->Read(buf);
  EXPECT_EQ(again.n, 0u);
  EXPECT_TRUE(again.err.SameAs(base::ErrEOF));
  EXPECT_EQ(src.reads, reads);
}

TEST(Reader, PassesBytesAndErrorsThroughUnchanged) {
  base::Error boom = base::Error::New("boom");
  // The source returns "llo" together with boom; both must reach the caller, and the error must be
  // the same object.
  ScriptedReader src({{"he", {}}, {"llo", boom}});
  // With no algorithms the Reader still counts bytes and returns no digests.
  auto r = NewReader(&src, {});
  ASSERT_TRUE(r);
  char buf[16];
  EXPECT_EQ(r->Read(buf).n, 2u);
  auto last = r->Read(buf);
  EXPECT_EQ(std::string_view(buf, last.n), "llo");
  EXPECT_TRUE(last.err.SameAs(boom));
  EXPECT_EQ(r->Result().Bytes, 5);
  EXPECT_TRUE(r->Result().Digests.empty());
  // Only the plain EOF completes a stream; a wrapped one is a failure.
  ScriptedReader wrapped({{"x", base::Wrap(base::ErrEOF, "truncated")}});
  // Only a bare ErrEOF marks the stream complete; an error that wraps EOF leaves Complete false.
  auto w = NewReader(&wrapped, std::vector<Algorithm>{SHA256});
  w->Read(buf);
  EXPECT_FALSE(w->Result().Complete);
}

TEST(Reader, ConstructionErrors) {
  EXPECT_EQ(errorText(NewReader(nullptr, {}).error()), "new integrity reader: nil source");
  ScriptedReader src({});
  // Validation covers every entry, so the unknown code is found even after a valid one.
  const Algorithm algs[] = {SHA256, Algorithm(6)};
  EXPECT_EQ(errorText(NewReader(&src, algs).error()), "new integrity reader: unsupported algorithm \"Algorithm(6)\"");
}

// A complete result over "hello" with sha256 and sha512 computed.
Result helloResult() {
  ScriptedReader src(ScriptedReader::Chunks("hello", 5));
  const Algorithm algs[] = {SHA256, SHA512};
  auto r = NewReader(&src, algs);
  // drain's text is not needed here; only the finished Result is returned.
  drain(*r);
  return r->Result();
}

TEST(Verify, ComparesOnlyTheStrongestExpectedAlgorithm) {
  // 43 'A's plus '=' is a well-formed 44-character sha256 encoding that does not match "hello".
  const std::string wrong256 = "sha256-" + std::string(43, 'A') + "=";
  const std::string wrong512 = "sha512-" + std::string(86, 'A') + "==";
  struct Case { std::string expected; std::string want; };
  // Verify compares only the strongest algorithm among the expected entries and passes if any
  // entry of that algorithm matches. A wrong sha256 is ignored next to a good sha512, while a good
  // sha256 cannot save a wrong sha512. An expected sha384 that was not computed is a mismatch.
  for (const Case& c : std::initializer_list<Case>{
           {std::string(kSHA512SRI), "<ok>"},
           {wrong256 + " " + std::string(kSHA512SRI), "<ok>"},
           {wrong512 + " " + std::string(kSHA512SRI), "<ok>"},
           {std::string(kSHA256SRI) + " " + wrong512,
            "integrity mismatch: expected " + wrong512 + ", calculated " + std::string(kSHA512SRI)},
           {std::string(kSHA256SRI) + " " + std::string(kSHA384SRI),
            "integrity mismatch: expected " + std::string(kSHA384SRI) + ", calculated no sha384 digest"},
       }) {
    auto sri = ParseSRI(c.expected);
    ASSERT_TRUE(sri) << c.expected;
    EXPECT_EQ(errorText(base::ErrorOf(helloResult().Verify(*sri))), c.want) << c.expected;
  }
  // An empty list is an error rather than a vacuous pass.
  EXPECT_EQ(errorText(base::ErrorOf(helloResult().Verify({}))), "verify integrity: no expected digests");
  // An SRI list built by hand can hold a sha1 digest, so Verify must reject it itself.
  SRI withSHA1{*ParseHex(SHA1, kSHA1Hex)};
  EXPECT_EQ(errorText(base::ErrorOf(helloResult().Verify(withSHA1))),
            "verify integrity: sha1 is not a Subresource Integrity algorithm");
}

TEST(Verify, DigestComparison) {
  auto right = *ParseHex(SHA256, kSHA256Hex);
  // Only the last hex character changes, so the mismatch is in the final byte.
  auto wrong = *ParseHex(SHA256, std::string(kSHA256Hex.substr(0, 63)) + "5");
  auto md5 = *ParseHex(MD5, kMD5Hex);
  Result r = helloResult();
  EXPECT_TRUE(r.VerifyDigest(right));
  EXPECT_EQ(errorText(base::ErrorOf(r.VerifyDigest(wrong))),
            "integrity mismatch: expected " + wrong.Checksum() + ", calculated " + right.Checksum());
  // VerifyDigest accepts algorithms without an SRI form, but fails when the Result has no digest
  // for that algorithm.
  EXPECT_EQ(errorText(base::ErrorOf(r.VerifyDigest(md5))),
            "integrity mismatch: expected md5-" + std::string(kMD5Hex) + ", calculated no md5 digest");
  EXPECT_EQ(errorText(base::ErrorOf(r.VerifyDigest(Digest()))), "verify digest: no expected digest");
}

TEST(Verify, AnIncompleteStreamIsNeverCompared) {
  Result r = helloResult();
  // Clearing Complete by hand is enough to make every comparison refuse to run.
  r.Complete = false;
  auto sri = *ParseSRI(kSHA512SRI);
  for (const base::Error& err :
       {base::ErrorOf(r.Verify(sri)), base::ErrorOf(r.VerifyDigest(*ParseHex(SHA256, kSHA256Hex))),
        base::ErrorOf(r.Verify({}))}) {
    EXPECT_EQ(errorText(err), "integrity verification requires a complete stream");
    EXPECT_NE(base::As<ErrIncomplete>(err), nullptr);
  }
}

}  // namespace
}  // namespace tarnwick::integrity
