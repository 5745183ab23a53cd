/*
 * Checks the hashing helpers against fixed digests: one-shot Digest and DigestHex for five
 * algorithms, the streaming Hasher through Update, Sum, Reset, Finish, FinishInto and moves,
 * HMACSHA256 with short, long and empty keys, and the RandomBytes, ConstantTimeEqual and FNV1a64
 * helpers. Expected digests are lower-case hex text, so raw results pass through DigestHex or
 * HexEncode from the encoding header before comparison.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <initializer_list>

#include "base/encoding.h"

namespace tarnwick::base {
namespace {

TEST(Digest, KnownVectors) {
  struct Case { HashAlgorithm a; std::string_view in, want; };
  for (const Case& c : std::initializer_list<Case>{
           {HashAlgorithm::MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
           {HashAlgorithm::MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
           {HashAlgorithm::SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
           {HashAlgorithm::SHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
           {HashAlgorithm::SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
           {HashAlgorithm::SHA384, "abc",
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
           {HashAlgorithm::SHA512, "abc",
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
            "454d4423643ce80e2a9ac94fa54ca49f"},
       }) {
    EXPECT_EQ(DigestHex(c.a, c.in), c.want) << HashName(c.a);
    // The raw digest's length must match what HashSize reports for the algorithm.
    EXPECT_EQ(Digest(c.a, c.in).size(), HashSize(c.a));
  }
  // The SHA256Hex shorthand must agree with the SHA256 row above.
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Hasher, StreamingEqualsOneShotAndSumDoesNotDisturb) {
  std::string data;
  // Since 31 is odd, i * 31 cycles through all 256 byte values, and 100000 bytes span many hash
  // blocks.
  for (int i = 0; i < 100000; ++i) data.push_back(static_cast<char>(i * 31));
  for (HashAlgorithm a : {HashAlgorithm::MD5, HashAlgorithm::SHA1, HashAlgorithm::SHA256, HashAlgorithm::SHA384,
                          HashAlgorithm::SHA512}) {
    Hasher h = Hasher::New(a);
    h.Update(std::string_view(data).substr(0, 1000));
    // Sum reports the digest so far without ending the stream: the later Update must continue from
    // the first 1000 bytes.
    std::string partial = h.Sum();
    EXPECT_EQ(partial, Digest(a, std::string_view(data).substr(0, 1000)));
    h.Update(std::string_view(data).substr(1000));
    EXPECT_EQ(h.Sum(), Digest(a, data)) << HashName(a);
    // After Reset, Sum gives the digest of empty input.
    h.Reset();
    EXPECT_EQ(h.Sum(), Digest(a, ""));
    // A moved-to hasher carries on from the reset state it took over.
    Hasher moved = std::move(h);
    moved.Update("abc");
    EXPECT_EQ(moved.Sum(), Digest(a, "abc"));
    // Finishing gives the same digest; Reset starts the hasher over.
    EXPECT_EQ(moved.Finish(), Digest(a, "abc")) << HashName(a);
    moved.Reset();
    moved.Update("xyz");
    EXPECT_EQ(moved.Finish(), Digest(a, "xyz")) << HashName(a);
  }
}

TEST(Hasher, FinishIntoWritesTheDigestAndMovesKeepOneOwner) {
  for (HashAlgorithm a : {HashAlgorithm::MD5, HashAlgorithm::SHA1, HashAlgorithm::SHA256, HashAlgorithm::SHA384,
                          HashAlgorithm::SHA512}) {
    Hasher h = Hasher::New(a);
    h.Update("abc");
    char buf[64 + 1];
    // 64 is the SHA-512 digest size, the largest of the five, so one extra byte serves as a
    // sentinel after every digest.
    buf[HashSize(a)] = '!';  // nothing past the digest is written
    // FinishInto returns the count of bytes it wrote, which equals HashSize for a buffer of
    // exactly that size.
    ASSERT_EQ(h.FinishInto({buf, HashSize(a)}), HashSize(a)) << HashName(a);
    EXPECT_EQ(std::string_view(buf, HashSize(a)), Digest(a, "abc")) << HashName(a);
    EXPECT_EQ(buf[HashSize(a)], '!') << HashName(a);

    // Assigning over a live hasher lets its state go and takes the other's;
    // the moved-from one is only destroyed.
    Hasher other = Hasher::New(a);
    other.Update("xyz");
    // Move assignment drops h's finished state; the result is other's digest of "xyz".
    h = std::move(other);
    EXPECT_EQ(h.Finish(), Digest(a, "xyz")) << HashName(a);
  }
}

TEST(HMACSHA256, RFC4231Vectors) {
  struct Case { std::string key, data; std::string_view want; };
  for (const Case& c : std::initializer_list<Case>{
           {std::string(20, '\x0b'), "Hi There",
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
           {"Jefe", "what do ya want for nothing?",
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
           {std::string(20, '\xaa'), std::string(50, '\xdd'),
            "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
           {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
       }) {
    // HMACSHA256 returns raw bytes; the 131-byte key is longer than a SHA-256 block, taking the
    // path that hashes the key first.
    EXPECT_EQ(HexEncode(HMACSHA256(c.key, c.data)), c.want);
  }
  // An empty key is a key of zero bytes, not "no key".
  EXPECT_EQ(HexEncode(HMACSHA256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Random, ConstantTimeAndFNV) {
  auto a = RandomBytes(32), b = RandomBytes(32);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 32u);
  // Two independent 32-byte draws colliding is vanishingly unlikely, so equality is treated as a
  // failure.
  EXPECT_NE(*a, *b);
  // A zero-length request succeeds with an empty result rather than failing.
  EXPECT_EQ(RandomBytes(0)->size(), 0u);
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  // Inputs of different lengths compare unequal even when one is a prefix of the other.
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret!"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_EQ(FNV1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(FNV1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(FNV1a64("foobar"), 0x85944171f73967e8ULL);
}

}  // namespace
}  // namespace tarnwick::base
