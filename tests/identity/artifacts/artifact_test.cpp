/*
 * Tests the artifact record: ValidateDigest checks "algorithm:hex" text against the digest
 * grammar, New builds a record from a package URL, digest, size, file name and media type, and
 * Validate checks a record already built. New canonicalises the package URL, then checks the
 * digest, then the size, and stops at the first failure. Each error names the failing part in a
 * prefix and wraps a sentinel error that base::Is can match.
 */
#include "identity/artifacts/artifact.h"

#include <gtest/gtest.h>

#include "identity/artifacts/digest.h"

namespace tarnwick::artifacts {
namespace {

// 64 hex digits is the length sha256 needs; under sha512 the same text is the wrong length.
const std::string kHex64(64, 'a');
const std::string kSHA256 = "sha256:" + kHex64;

TEST(ValidateDigest, OCIGrammarWithThreeAlgorithms) {
  struct Case {
    std::string digest;
    const base::Error* want;  // nullptr: valid
  };
  // The cases separate three failures: a known algorithm with the wrong hex length, text outside
  // the grammar (upper-case hex or algorithm, bad separators, empty parts), and well-formed text
  // whose algorithm is not sha256, sha384 or sha512. "sha1+x.y_z-w:ABC=_-" is grammatical, so the
  // grammar accepts upper case in the encoded part of an unknown algorithm even though sha256 hex
  // must be lower case.
  for (const Case& c : std::initializer_list<Case>{
           {kSHA256, nullptr},
           {"sha384:" + std::string(96, '0'), nullptr},
           {"sha512:" + std::string(128, 'f'), nullptr},
           {"sha256:" + std::string(63, 'a'), &ErrDigestInvalidLength},
           {"sha256:" + std::string(65, 'a'), &ErrDigestInvalidLength},
           {"sha512:" + kHex64, &ErrDigestInvalidLength},
           {"sha256:" + std::string(64, 'A'), &ErrDigestInvalidFormat},
           {"sha256:" + std::string(63, 'a') + "g", &ErrDigestInvalidFormat},
           {"md5:" + std::string(32, 'a'), &ErrDigestUnsupported},
           {"sha1+x.y_z-w:ABC=_-", &ErrDigestUnsupported},
           {"MD5:" + std::string(32, 'a'), &ErrDigestInvalidFormat},
           {"md5:abc/def", &ErrDigestInvalidFormat},
           {"sha1..x:abc", &ErrDigestInvalidFormat},
           {"sha256", &ErrDigestInvalidFormat},
           {":" + kHex64, &ErrDigestInvalidFormat},
           {"sha256:", &ErrDigestInvalidFormat},
           {"", &ErrDigestInvalidFormat},
       }) {
    auto st = ValidateDigest(c.digest);
    if (!c.want) {
      EXPECT_TRUE(st) << c.digest;
      continue;
    }
    ASSERT_FALSE(st) << c.digest;
    // Matching against the sentinel checks the kind of failure rather than its wording.
    EXPECT_TRUE(base::Is(st.error(), *c.want)) << c.digest << ": " << st.error().Message();
  }
}

TEST(New, BuildsTheCanonicalRecord) {
  // The query qualifiers come back sorted by key (b=2&a=1 becomes a=1&b=2) and the type is
  // lower-cased; a size of zero is accepted.
  auto a = New("pkg:NPM/foo@1.0.0?b=2&a=1", kSHA256, 0, "foo-1.0.0.tgz", "application/gzip");
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(*a, (Artifact{"pkg:npm/foo@1.0.0?a=1&b=2", kSHA256, 0, "foo-1.0.0.tgz", "application/gzip"}));
  // Validate accepts what New returns because it requires the stored PURL to be canonical already.
  EXPECT_TRUE(a->Validate());

  // A subpath after "#" that is already canonical is kept unchanged, and an empty file name and
  // media type are accepted.
  auto sub = New("pkg:npm/foo@1#a/b", kSHA256, 10, "", "");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->PURL, "pkg:npm/foo@1#a/b");
}

TEST(New, ChecksInOrderWithTheirTexts) {
  struct Case {
    std::string purl, digest;
    int64_t size;
    std::string want;
  };
  // Each case fails at a single check. The earlier cases also carry a bad digest and size, which
  // shows the PURL check runs first. "%252E%252E" is a doubly escaped ".." that the subpath check
  // decodes before rejecting it.
  for (const Case& c : std::initializer_list<Case>{
           {"npm/foo", "bad", -1, "PURL: purl scheme is not \"pkg\": \"\""},
           {"pkg:npm/foo#a/%252E%252E", "bad", -1, "PURL subpath: segment \"..\" is not allowed"},
           {"pkg:npm/foo#%252E", kSHA256, 0, "PURL subpath: segment \".\" is not allowed"},
           {"pkg:npm/foo#a/%252F", kSHA256, 0, "PURL subpath: segment \"/\" contains a slash"},
           {"pkg:npm/foo#a/%25zz", kSHA256, 0, "PURL subpath: invalid URL escape \"%zz\""},
           {"pkg:npm/foo@1", "sha256:" + std::string(63, 'a'), -1, "digest: invalid checksum digest length"},
           {"pkg:npm/foo@1", "sha256:" + std::string(64, 'A'), 0, "digest: invalid checksum digest format"},
           {"pkg:npm/foo@1", "md5:" + std::string(32, 'a'), 0, "digest: unsupported digest algorithm"},
           {"pkg:npm/foo@1", kSHA256, -1, "size: must be zero or greater"},
       }) {
    auto a = New(c.purl, c.digest, c.size, "f", "m");
    ASSERT_FALSE(a) << c.purl;
    EXPECT_EQ(a.error().Message(), c.want) << c.purl;
  }
  // The "digest:" prefix wraps the sentinel, and base::Is still finds it.
  auto digestErr = New("pkg:npm/foo@1", "md5:" + std::string(32, 'a'), 0, "", "");
  ASSERT_FALSE(digestErr);
  EXPECT_TRUE(base::Is(digestErr.error(), ErrDigestUnsupported));
}

TEST(New, DecodesDoublyEscapedSubpaths) {
  auto a = New("pkg:npm/foo@1#dir/%2541", kSHA256, 1, "", "");
  ASSERT_TRUE(a) << a.error().Message();
  // The stored subpath is decoded once more, then escaped by the formatter.
  EXPECT_EQ(a->PURL, "pkg:npm/foo@1#dir/A");
}

TEST(Validate, RequiresCanonicalText) {
  // Validate never rewrites the record; it reports the canonical text it wants.
  Artifact a{"pkg:npm/foo@1.0.0?b=2&a=1", kSHA256, 5, "", ""};
  auto st = a.Validate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "PURL: is not canonical, want \"pkg:npm/foo@1.0.0?a=1&b=2\"");

  // The formatter escapes "!" in a version, so the stored epoch form is not canonical.
  Artifact bang{"pkg:pypi/foo@1!2.0", kSHA256, 5, "", ""};
  EXPECT_EQ(bang.Validate().error().Message(), "PURL: is not canonical, want \"pkg:pypi/foo@1%212.0\"");

  // Once the PURL is canonical the size check is reached, and a negative value fails it.
  Artifact badSize{"pkg:npm/foo@1.0.0", kSHA256, -5, "", ""};
  EXPECT_EQ(badSize.Validate().error().Message(), "size: must be zero or greater");

  Artifact ok{"pkg:npm/foo@1.0.0", kSHA256, 5, "", ""};
  EXPECT_TRUE(ok.Validate());
}

}  // namespace
}  // namespace tarnwick::artifacts
