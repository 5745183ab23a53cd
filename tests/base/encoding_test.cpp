/*
 * Checks the base64, base32 and hex codecs: encoded text for fixed inputs under each variant
 * (padded or raw, standard or URL alphabet), the exact error text and blamed byte offset for
 * malformed input, round trips over many lengths, and the Into forms that decode into
 * caller-supplied buffers. Error messages are compared as whole strings, so changing their wording
 * or the byte they blame fails these tests. RandomBytes from the crypto header supplies the
 * round-trip input.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include <initializer_list>

#include "base/crypto.h"

namespace tarnwick::base {
namespace {

TEST(Base64, RFC4648Vectors) {
  struct Case { std::string_view in, std, raw, url, rawurl; };
  // Raw forms drop '=' padding; standard and URL forms differ only in the last row, whose output
  // uses the two alphabet characters where they differ.
  for (const Case& c : std::initializer_list<Case>{
           {"", "", "", "", ""},
           {"f", "Zg==", "Zg", "Zg==", "Zg"},
           {"fo", "Zm8=", "Zm8", "Zm8=", "Zm8"},
           {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
           {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg==", "Zm9vYg"},
           {"fooba", "Zm9vYmE=", "Zm9vYmE", "Zm9vYmE=", "Zm9vYmE"},
           {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
           {"\xfb\xff", "+/8=", "+/8", "-_8=", "-_8"},
       }) {
    EXPECT_EQ(Base64Std.Encode(c.in), c.std);
    EXPECT_EQ(Base64RawStd.Encode(c.in), c.raw);
    EXPECT_EQ(Base64URL.Encode(c.in), c.url);
    EXPECT_EQ(Base64RawURL.Encode(c.in), c.rawurl);
    EXPECT_EQ(*Base64Std.Decode(c.std), c.in);
    EXPECT_EQ(*Base64RawStd.Decode(c.raw), c.in);
    EXPECT_EQ(*Base64URL.Decode(c.url), c.in);
    EXPECT_EQ(*Base64RawURL.Decode(c.rawurl), c.in);
  }
}

TEST(Base64, DecodeErrorsAtGoOffsets) {
  // want: decoded text, or "!" followed by the error text.
  struct Case { std::string_view in, std, raw, strict; };
  // The padded decoders skip newline bytes while raw ones reject them; raw rejects '=' where
  // padding begins (byte 6 of "Zm9vYg=="); and Strict refuses "Zm9vYh==", whose unused trailing
  // bits are not zero, where the lenient decoder still yields "foob".
  for (const Case& c : std::initializer_list<Case>{
           {"Zm9vYg==", "foob", "!illegal base64 data at input byte 6", "foob"},
           {"Zm9vYg=", "!illegal base64 data at input byte 7", "!illegal base64 data at input byte 6",
            "!illegal base64 data at input byte 7"},
           {"Zm9vYg", "!illegal base64 data at input byte 4", "foob", "!illegal base64 data at input byte 4"},
           {"Zm9vY", "!illegal base64 data at input byte 4", "!illegal base64 data at input byte 4",
            "!illegal base64 data at input byte 4"},
           {"Zm9v\nYmFy", "foobar", "foobar", "foobar"},
           {"Zg==\r\n", "f", "!illegal base64 data at input byte 2", "f"},
           {"Zm9vYg==x", "!illegal base64 data at input byte 8", "!illegal base64 data at input byte 6",
            "!illegal base64 data at input byte 8"},
           {"Zm9vYh==", "foob", "!illegal base64 data at input byte 6", "!illegal base64 data at input byte 6"},
           {"Z===", "!illegal base64 data at input byte 1", "!illegal base64 data at input byte 1",
            "!illegal base64 data at input byte 1"},
           {"====", "!illegal base64 data at input byte 0", "!illegal base64 data at input byte 0",
            "!illegal base64 data at input byte 0"},
           {"Zm9v!", "!illegal base64 data at input byte 4", "!illegal base64 data at input byte 4",
            "!illegal base64 data at input byte 4"},
           {"Zm=vYg==", "!illegal base64 data at input byte 2", "!illegal base64 data at input byte 2",
            "!illegal base64 data at input byte 2"},
           {"-_-_", "!illegal base64 data at input byte 0", "!illegal base64 data at input byte 0",
            "!illegal base64 data at input byte 0"},
       }) {
    // ASSERT inside the lambda returns from the lambda only, so a failure in one variant still
    // lets the other two be checked.
    auto check = [&](const Base64Encoding& enc, std::string_view want, const char* which) {
      auto got = enc.Decode(c.in);
      if (want.starts_with('!')) {
        ASSERT_FALSE(got.has_value()) << which << " " << c.in;
        EXPECT_EQ(got.error().Message(), want.substr(1)) << which << " " << c.in;
      } else {
        ASSERT_TRUE(got.has_value()) << which << " " << c.in << ": " << got.error().Message();
        EXPECT_EQ(*got, want) << which << " " << c.in;
      }
    };
    check(Base64Std, c.std, "std");
    check(Base64RawStd, c.raw, "raw");
    // Strict() yields a variant of the standard decoder; only the "Zm9vYh==" row separates its
    // results from Base64Std's.
    check(Base64Std.Strict(), c.strict, "strict");
  }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  auto data = RandomBytes(300);
  ASSERT_TRUE(data.has_value());
  // n runs 0, 7, ..., 294; since 7 leaves remainder 1 mod 3, lengths cycle through every remainder
  // mod 3 and thus every padding case.
  for (size_t n = 0; n <= data->size(); n += 7) {
    std::string_view s(data->data(), n);
    for (const Base64Encoding* enc : {&Base64Std, &Base64RawStd, &Base64URL, &Base64RawURL}) {
      std::string e = enc->Encode(s);
      // EncodedLen must predict the exact output length for each variant.
      EXPECT_EQ(e.size(), enc->EncodedLen(n));
      auto d = enc->Decode(e);
      ASSERT_TRUE(d.has_value()) << n;
      EXPECT_EQ(*d, s);
    }
  }
}

TEST(Base32, RFC4648VectorsAndErrors) {
  struct Case { std::string_view in, padded, raw; };
  // Base32 turns 5 bytes into 8 characters; "foobar" is 5 + 1 bytes, so 8 + 2 characters raw and
  // 16 once padded.
  for (const Case& c : std::initializer_list<Case>{
           {"", "", ""},
           {"f", "MY======", "MY"},
           {"fo", "MZXQ====", "MZXQ"},
           {"foo", "MZXW6===", "MZXW6"},
           {"foob", "MZXW6YQ=", "MZXW6YQ"},
           {"fooba", "MZXW6YTB", "MZXW6YTB"},
           {"foobar", "MZXW6YTBOI======", "MZXW6YTBOI"},
       }) {
    EXPECT_EQ(Base32Std.Encode(c.in), c.padded);
    EXPECT_EQ(Base32RawStd.Encode(c.in), c.raw);
    EXPECT_EQ(*Base32Std.Decode(c.padded), c.in);
    EXPECT_EQ(*Base32RawStd.Decode(c.raw), c.in);
  }
  // A newline inside padded input is skipped, as in base64.
  EXPECT_EQ(*Base32Std.Decode("MZXW\n6YQ="), "foob");
  struct Err { std::string_view in; bool padded; std::string_view want; };
  // Lower-case input fails at byte 0, so the alphabet is upper case only; "MZXW6Y" carries 30
  // bits, 24 of them three whole bytes, leaving 6 bits that make no byte.
  for (const Err& e : std::initializer_list<Err>{
           {"MZXW6YQ", true, "illegal base32 data at input byte 0"},
           {"M=======", true, "illegal base32 data at input byte 1"},
           {"MZX=====", true, "illegal base32 data at input byte 3"},
           {"MZXW6Y==", true, "illegal base32 data at input byte 6"},
           {"mzxw6yq=", true, "illegal base32 data at input byte 0"},
           {"MZXW6YQ=x", true, "illegal base32 data at input byte 8"},  // nothing may follow padding
           {"MZXW6YQ=", false, "illegal base32 data at input byte 7"},
           {"MZXW6YTBOI======", false, "illegal base32 data at input byte 10"},
           {"MZXW6Y", false, "illegal base32 data at input byte 5"},  // no whole byte in the tail
       }) {
    auto got = (e.padded ? Base32Std : Base32RawStd).Decode(e.in);
    ASSERT_FALSE(got.has_value()) << e.in;
    EXPECT_EQ(got.error().Message(), e.want) << e.in;
  }
}

TEST(Hex, EncodeLowerDecodeEitherCase) {
  // Encoding emits lower case, while decoding takes upper case too.
  EXPECT_EQ(HexEncode(std::string_view("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(*HexDecode("ABCDEF"), "\xab\xcd\xef");
  EXPECT_EQ(*HexDecode(""), "");
  struct Case { std::string_view in, want; };
  // Errors name the byte as a code point; "abz" blames 'z' rather than its odd length, so a bad
  // byte is reported before the length; U+0080 gets no quoted character while U+00E9 does.
  for (const Case& c : std::initializer_list<Case>{
           {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
           {"abc", "encoding/hex: odd length hex string"},
           {"ab\x80", "encoding/hex: invalid byte: U+0080"},
           {"zz1", "encoding/hex: invalid byte: U+007A 'z'"},
           {"abz", "encoding/hex: invalid byte: U+007A 'z'"},
           {"ab\xe9" "0", "encoding/hex: invalid byte: U+00E9 '\xC3\xA9'"},
       }) {
    auto got = HexDecode(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// The Into forms write into the caller's room: the same bytes and errors as
// the allocating forms, nothing past what they report, and a refusal of
// room too small rather than a write past it.
TEST(DecodeInto, MatchesDecodeWithinTheCallersRoom) {
  for (std::string_view in : {"", "Zm9vYg==", "Zm9vYmFy", "Zm9v\nYmFy", "Zm9vYg=", "Zm9vYh=="}) {
    // Room for 16 input characters plus one sentinel, more than any input here needs;
    // MaxDecodedLen must be usable at compile time for this array bound.
    char buf[Base64Encoding::MaxDecodedLen(16) + 1];
    std::fill(std::begin(buf), std::end(buf), '!');
    // The room given is exactly MaxDecodedLen of the input, so the byte after it must keep its
    // '!'.
    auto n = Base64Std.DecodeInto({buf, Base64Encoding::MaxDecodedLen(in.size())}, in);
    auto want = Base64Std.Decode(in);
    ASSERT_EQ(n.has_value(), want.has_value()) << in;
    if (want) {
      EXPECT_EQ(std::string_view(buf, *n), *want) << in;
    } else {
      EXPECT_EQ(n.error().Message(), want.error().Message()) << in;
    }
    EXPECT_EQ(buf[Base64Encoding::MaxDecodedLen(in.size())], '!') << in;
  }
  for (std::string_view in : {"", "00ff10", "ABCDEF", "0g", "abc"}) {
    char buf[4] = {'!', '!', '!', '!'};
    // The room is half the input length; "abc" gets one byte and still reports the odd-length
    // error.
    auto n = HexDecodeInto({buf, in.size() / 2}, in);
    auto want = HexDecode(in);
    ASSERT_EQ(n.has_value(), want.has_value()) << in;
    if (want) {
      EXPECT_EQ(std::string_view(buf, *n), *want) << in;
    } else {
      EXPECT_EQ(n.error().Message(), want.error().Message()) << in;
    }
    EXPECT_EQ(buf[in.size() / 2], '!') << in;
  }
  // Both inputs need three bytes; with two bytes of room the call refuses instead of writing a
  // shortened result.
  char small[2];
  EXPECT_FALSE(HexDecodeInto(small, "00ff10"));
  EXPECT_FALSE(Base64Std.DecodeInto(small, "Zm9v"));
}

}  // namespace
}  // namespace tarnwick::base
