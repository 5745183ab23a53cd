/*
 * Checks the parsing of a declared content hash (bare SHA-256 hex) and an integrity text (SRI
 * entries, or "algorithm:hex" and "ALGORITHM-hex" checksums) into the hashes to compute, and the
 * readers built from them. In hold-back mode a reader keeps back its latest source read until it
 * knows whether that read held the end, and hands out the final bytes only after the digests
 * match. Record-only mode passes every read through and just reports mismatches. wrapSeekable adds
 * seeking that switches verification off. verifyIntegrity returns a stream plus a check that still
 * works after the stream is gone. forStoredObject narrows the checks to the recorded hash.
 * Scripted sources count their reads and closes.
 */
#include "core/integrity/integrity_checks.h"

#include <gtest/gtest.h>

#include <initializer_list>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/hashed_reader.h"
#include "core/fetch/observation.h"
#include "support/scripted_reader.h"

namespace tarnwick::handler {
namespace {

using testing::ScriptedReader;

// Sixteen bytes, so Chunks(kBody, 4) gives exactly four source reads.
const std::string kBody = "0123456789abcdef";  // four 4-byte chunks

// Hashes the body with the base library and renders it as SRI text. The FromBytes result is
// dereferenced, so the two algorithm arguments must agree in digest size.
std::string sriOf(integrity::Algorithm a, base::HashAlgorithm h, std::string_view body) {
  return integrity::Digest::FromBytes(a, base::Digest(h, body))->SRI();
}
std::string sha512SRI(std::string_view body) { return sriOf(integrity::SHA512, base::HashAlgorithm::SHA512, body); }
std::string sha256SRI(std::string_view body) { return sriOf(integrity::SHA256, base::HashAlgorithm::SHA256, body); }
// The body with its last byte changed: a forgery that differs only at the end.
std::string lastByteFlipped(std::string body) {
  // Flipping the lowest bit keeps the length and changes only the final character, e.g. 'f'
  // becomes 'g'.
  body.back() ^= 1;
  return body;
}

// "<ok>" stands for no error, so tables can compare one string per case.
std::string errorText(const base::Error& e) { return e ? e.Message() : "<ok>"; }

struct Recorded {
  std::vector<std::string> texts;
  mismatchFunc func() {
    // The callback captures this, so a Recorded must outlive every reader given its func().
    return [this](std::string_view t) { texts.emplace_back(t); };
  }
};

// Everything a reader hands out before its first error, and that error.
struct Drained {
  std::string bytes;
  base::Error err;
};
// Bytes are appended even on the read that carries the error, because a reader may return data
// together with its error. The 10000-read guard turns a reader that never ends into a test failure
// instead of a hang.
Drained drain(base::Reader& r, size_t bufSize) {
  Drained out;
  std::string buf(bufSize, '\0');
  for (int guard = 0; guard < 10000; ++guard) {
    auto res = r.Read(buf);
    out.bytes.append(buf.data(), res.n);
    if (res.err) {
      out.err = res.err;
      return out;
    }
  }
  ADD_FAILURE() << "reader never ended";
  return out;
}

TEST(NewIntegrityChecks, ChoosesTheAlgorithmsToCompute) {
  using integrity::SHA1;
  using integrity::SHA256;
  using integrity::SHA512;
  const std::string hex = base::SHA256Hex(kBody);
  struct Case {
    std::string contentHash, integrity;
    std::vector<integrity::Algorithm> algorithms;
    size_t native;
    bool hasChecksum;
  };
  // Case by case: the content hash adds SHA-256 first, then each SRI entry follows in order with
  // repeats kept, so SHA-256, SHA-512, SHA-256. native counts the SRI entries. Hex checksum forms,
  // with either prefix style and surrounding whitespace trimmed, set hasChecksum instead.
  for (const Case& c : std::initializer_list<Case>{
           {"", "", {}, 0, false},
           {hex, "", {SHA256}, 0, false},
           {"", sha512SRI(kBody), {SHA512}, 1, false},
           {hex, sha512SRI(kBody) + " " + sha256SRI(kBody), {SHA256, SHA512, SHA256}, 2, false},
           {"", "sha256:" + hex, {SHA256}, 0, true},
           {"", "SHA1-" + base::SHA1Hex(kBody), {SHA1}, 0, true},
           {"", "  md5:" + base::MD5Hex(kBody) + "\n", {integrity::MD5}, 0, true},
       }) {
    auto checks = newIntegrityChecks(c.contentHash, c.integrity);
    ASSERT_TRUE(checks) << c.integrity << ": " << checks.error().Message();
    EXPECT_EQ(checks->algorithms, c.algorithms) << c.integrity;
    EXPECT_EQ(checks->native.size(), c.native) << c.integrity;
    EXPECT_EQ(checks->hasChecksum, c.hasChecksum) << c.integrity;
    EXPECT_EQ(checks->contentHash.size(), c.contentHash.empty() ? 0u : 1u);
  }
}

TEST(NewIntegrityChecks, ErrorTexts) {
  const std::string hex = base::SHA256Hex(kBody);
  struct Case { std::string contentHash, integrity; std::string want; };
  // The content hash must be exactly 64 hex characters: 63, 65, a "sha256:" prefix (71) or a
  // non-hex 'z' are each refused. SRI entries are numbered from 1.
  for (const Case& c : std::initializer_list<Case>{
           {hex.substr(1), "", "parse content_hash: parse sha256 hex digest: encoding has 63 bytes, want 64"},
           {hex + "0", "", "parse content_hash: parse sha256 hex digest: encoding has 65 bytes, want 64"},
           {"z" + hex.substr(1), "",
            "parse content_hash: parse sha256 hex digest: encoding/hex: invalid byte: U+007A 'z'"},
           {"sha256:" + hex, "", "parse content_hash: parse sha256 hex digest: encoding has 71 bytes, want 64"},
           // One bad entry spoils the whole SRI text, and the SRI error is the one reported.
           {"", sha512SRI(kBody) + " sha256-short",
            "parse integrity: parse SRI entry 2: sha256 digest encoding has 5 bytes, incompatible with 32-byte digest"},
           {"", " \t ", "parse integrity: parse SRI: empty metadata"},
           {"", hex, "parse integrity: parse SRI entry 1: missing algorithm prefix"},
       }) {
    auto checks = newIntegrityChecks(c.contentHash, c.integrity);
    ASSERT_FALSE(checks) << c.want;
    EXPECT_EQ(checks.error().Message(), c.want);
  }
}

TEST(IntegrityChecks, NothingToVerifyWrapsNothing) {
  auto checks = *newIntegrityChecks("", "");
  for (bool seekable : {false, true}) {
    auto src = std::make_unique<ScriptedReader>(ScriptedReader::Chunks(kBody, 4));
    base::ReadCloser* raw = src.get();
    Recorded rec;
    auto r = seekable ? checks.wrapSeekable(std::move(src), rec.func(), true)
                      : checks.newVerifyingReader(std::move(src), rec.func(), true);
    ASSERT_TRUE(r);
    // With nothing to verify, both wrappers hand back the very source object, not a wrapper around
    // it.
    EXPECT_EQ(r->get(), raw);
  }
  ScriptedReader body(ScriptedReader::Chunks(kBody, 4));
  auto v = verifyIntegrity(body, "");
  ASSERT_TRUE(v);
  EXPECT_EQ(drain(*v->stream, 3).bytes, kBody);
  EXPECT_TRUE(v->check());
}

// Hold-back mode over many shapes of source and caller reads: a matching
// body arrives whole, then EOF; a body whose very last byte is forged never
// hands out its final source chunk and ends in errDigestMismatch, for good.
TEST(HoldBack, DeliversOnlyVerifiedFinalChunks) {
  const std::string body = "the quick brown fox jumps over the lazy dog";
  struct Case { size_t chunk, buf; };
  // The sizes cover one byte at a time, source chunks smaller and larger than the caller's buffer,
  // sizes that do not divide the 43-byte body, and a chunk holding the whole body.
  for (const Case& c : std::initializer_list<Case>{{1, 1}, {4, 4}, {4, 1}, {1, 4}, {7, 3}, {3, 7}, {64, 64},
                                                   {64, 5}, {43, 43}}) {
    for (bool forged : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "chunk " << c.chunk << " buf " << c.buf << " forged " << forged);
      auto checks = *newIntegrityChecks("", sha512SRI(forged ? lastByteFlipped(body) : body));
      Recorded rec;
      auto r = checks.newVerifyingReader(std::make_unique<ScriptedReader>(ScriptedReader::Chunks(body, c.chunk)),
                                         rec.func(), true);
      ASSERT_TRUE(r);
      Drained d = drain(**r, c.buf);
      if (!forged) {
        EXPECT_EQ(d.bytes, body);
        EXPECT_TRUE(d.err.SameAs(base::ErrEOF)) << errorText(d.err);
        EXPECT_TRUE(rec.texts.empty());
        continue;
      }
      // The final source read holds the last byte; none of its bytes went out.
      size_t lastRead = std::min(c.chunk, c.buf);
      // Worked: chunk 7 with buffer 3 gives lastRead 3 and lastStart 42/3*3 = 42. Chunk 4 with
      // buffer 4 gives 40. With chunk 43 or 64, lastStart is 0, so nothing at all may come out.
      size_t lastStart = (body.size() - 1) / lastRead * lastRead;
      EXPECT_LE(d.bytes.size(), lastStart);
      EXPECT_EQ(d.bytes, body.substr(0, d.bytes.size()));
      EXPECT_TRUE(d.err.SameAs(errDigestMismatch)) << errorText(d.err);
      ASSERT_EQ(rec.texts.size(), 1u);
      EXPECT_EQ(rec.texts[0], "integrity: integrity mismatch: expected " + sha512SRI(lastByteFlipped(body)) +
                                  ", calculated " + sha512SRI(body));
      char more[8];
      // Later reads keep returning the same mismatch with no bytes, and the callback is not run
      // again.
      for (int i = 0; i < 2; ++i) {
        auto again = (*r)->Read(more);
        EXPECT_EQ(again.n, 0u);
        EXPECT_TRUE(again.err.SameAs(errDigestMismatch));
      }
      EXPECT_EQ(rec.texts.size(), 1u);
    }
  }
}

// Only the content hash is declared here, and it matches.
TEST(HoldBack, FirstCallReadsTwiceBeforeDelivering) {
  auto checks = *newIntegrityChecks(base::SHA256Hex(kBody), "");
  auto src = std::make_unique<ScriptedReader>(ScriptedReader::Chunks(kBody, 4));
  ScriptedReader* raw = src.get();
  Recorded rec;
  auto r = *checks.newVerifyingReader(std::move(src), rec.func(), true);
  char buf[4];
  auto first = r->Read(buf);
  EXPECT_EQ(std::string_view(buf, first.n), "0123");
  EXPECT_FALSE(first.err);
  // The reader reads one source chunk ahead so that it can tell whether the chunk it hands out is
  // the last one.
  EXPECT_EQ(raw->reads, 2);
  EXPECT_EQ(drain(*r, 4).bytes, "456789abcdef");
}

TEST(HoldBack, MismatchInOneReadDeliversNothing) {
  auto checks = *newIntegrityChecks("", sha256SRI(lastByteFlipped(kBody)));
  // The whole body comes in one source read, with EOF attached or not. Either way that read holds
  // the last byte, so none of it is released before the mismatch.
  for (base::Error withBytes : {base::Error(), base::ErrEOF}) {
    Recorded rec;
    auto r = *checks.newVerifyingReader(std::make_unique<ScriptedReader>(std::vector<ScriptedReader::Step>{
                                            {kBody, withBytes}}),
                                        rec.func(), true);
    Drained d = drain(*r, 1024);
    EXPECT_EQ(d.bytes, "");
    EXPECT_TRUE(d.err.SameAs(errDigestMismatch));
  }
}

TEST(HoldBack, BytesArrivingWithEOFGoOutAfterVerification) {
  for (bool forged : {false, true}) {
    auto checks = *newIntegrityChecks("", sha256SRI(forged ? lastByteFlipped(kBody) : kBody));
    // The second source read brings the last twelve bytes together with EOF.
    auto src = std::make_unique<ScriptedReader>(
        std::vector<ScriptedReader::Step>{{"0123", {}}, {"456789abcdef", base::ErrEOF}});
    ScriptedReader* raw = src.get();
    Recorded rec;
    auto r = *checks.newVerifyingReader(std::move(src), rec.func(), true);
    char buf[16];
    // The end arrived with the second read, so the verdict is in before
    // anything goes out: all of it, or none of it.
    auto first = r->Read(buf);
    EXPECT_EQ(raw->reads, 2);
    EXPECT_EQ(rec.texts.size(), forged ? 1u : 0u);
    EXPECT_EQ(std::string_view(buf, first.n), forged ? "" : kBody) << forged;
    EXPECT_TRUE(first.err.SameAs(forged ? errDigestMismatch : base::Error())) << errorText(first.err);
    auto next = r->Read(buf);
    EXPECT_EQ(next.n, 0u);
    EXPECT_TRUE(next.err.SameAs(forged ? errDigestMismatch : base::ErrEOF));
    // After the verdict, no further source read is made.
    EXPECT_EQ(raw->reads, 2);
  }
}

TEST(HoldBack, SourceErrorDropsHeldBytes) {
  // The first eight bytes are held while the next read is awaited. When that read fails, they are
  // dropped, and the source's error is returned as it came, not as a mismatch.
  base::Error boom = base::Error::New("connection reset");
  auto checks = *newIntegrityChecks("", sha256SRI(kBody));
  Recorded rec;
  auto r = *checks.newVerifyingReader(
      std::make_unique<ScriptedReader>(std::vector<ScriptedReader::Step>{{"01234567", {}}, {"89abcdef", boom}}),
      rec.func(), true);
  Drained d = drain(*r, 8);
  EXPECT_EQ(d.bytes, "");
  EXPECT_TRUE(d.err.SameAs(boom));
  EXPECT_TRUE(rec.texts.empty());
}

TEST(HoldBack, EmptyBufferAndEmptySourceReads) {
  auto checks = *newIntegrityChecks("", sha256SRI(kBody));
  auto src = std::make_unique<ScriptedReader>(std::vector<ScriptedReader::Step>{{"", {}}, {kBody, {}}});
  ScriptedReader* raw = src.get();
  Recorded rec;
  auto r = *checks.newVerifyingReader(std::move(src), rec.func(), true);
  // A zero-length buffer returns at once, without touching the source.
  auto none = r->Read({});
  EXPECT_EQ(none.n, 0u);
  EXPECT_FALSE(none.err);
  EXPECT_EQ(raw->reads, 0);
  char buf[4];
  auto empty = r->Read(buf);  // the source's empty read is passed on
  EXPECT_EQ(empty.n, 0u);
  EXPECT_FALSE(empty.err);
  Drained d = drain(*r, 4);
  EXPECT_EQ(d.bytes, kBody);
  EXPECT_TRUE(d.err.SameAs(base::ErrEOF));
}

TEST(Verification, EveryFailedComparisonIsReportedInOrder) {
  const std::string wrong = lastByteFlipped(kBody);
  // Both declarations are for the forged body, so both comparisons fail.
  auto checks = *newIntegrityChecks(base::SHA256Hex(wrong), sha512SRI(wrong));
  Recorded rec;
  auto r = *checks.newVerifyingReader(base::NewStringReader(kBody), rec.func(), true);
  EXPECT_TRUE(drain(*r, 4).err.SameAs(errDigestMismatch));
  // Both failures are reported: content_hash first, then integrity, each naming its declaration.
  // The calculated value is always written as SRI.
  ASSERT_EQ(rec.texts.size(), 2u);
  EXPECT_EQ(rec.texts[0], "content_hash: integrity mismatch: expected " + sha256SRI(wrong) + ", calculated " +
                              sha256SRI(kBody));
  EXPECT_EQ(rec.texts[1], "integrity: integrity mismatch: expected " + sha512SRI(wrong) + ", calculated " +
                              sha512SRI(kBody));

  // A checksum declared as "sha1:hex" is reported in "sha1-hex" form.
  auto sum = *newIntegrityChecks("", "sha1:" + base::SHA1Hex(wrong));
  Recorded rec2;
  auto r2 = *sum.newVerifyingReader(base::NewStringReader(kBody), rec2.func(), true);
  drain(*r2, 4);
  ASSERT_EQ(rec2.texts.size(), 1u);
  EXPECT_EQ(rec2.texts[0], "integrity: integrity mismatch: expected sha1-" + base::SHA1Hex(wrong) +
                               ", calculated sha1-" + base::SHA1Hex(kBody));
}

TEST(RecordOnly, PassesEveryReadThroughAndRecords) {
  auto checks = *newIntegrityChecks("", sha256SRI(lastByteFlipped(kBody)));
  auto src = std::make_unique<ScriptedReader>(ScriptedReader::Chunks(kBody, 4));
  ScriptedReader* raw = src.get();
  Recorded rec;
  // false selects record-only mode: no read-ahead, every byte goes out, and the stream ends in
  // plain EOF even though the digest differs. The mismatch is still recorded once.
  auto r = *checks.newVerifyingReader(std::move(src), rec.func(), false);
  char buf[16];
  auto first = r->Read(buf);
  EXPECT_EQ(std::string_view(buf, first.n), "0123");
  EXPECT_EQ(raw->reads, 1);
  Drained d = drain(*r, 16);
  EXPECT_EQ(d.bytes, "456789abcdef");
  EXPECT_TRUE(d.err.SameAs(base::ErrEOF));
  EXPECT_EQ(rec.texts.size(), 1u);
}

TEST(VerifyIntegrity, CheckTellsMatchMismatchAndUnfinished) {
  struct Case { std::string integrity; bool readAll; std::string want; };
  const std::string forged = lastByteFlipped(kBody);
  for (const Case& c : std::initializer_list<Case>{
           {sha512SRI(kBody), true, "<ok>"},
           {"sha1-" + base::SHA1Hex(kBody), true, "<ok>"},
           {sha512SRI(forged), true,
            "artifact digest mismatch: integrity: integrity mismatch: expected " + sha512SRI(forged) +
                ", calculated " + sha512SRI(kBody)},
           {sha512SRI(kBody), false, "artifact digest mismatch: body was not read to its end"},
       }) {
    ScriptedReader body(ScriptedReader::Chunks(kBody, 4));
    auto v = verifyIntegrity(body, c.integrity);
    ASSERT_TRUE(v) << c.integrity;
    if (c.readAll) {
      EXPECT_EQ(drain(*v->stream, 3).bytes, kBody);
    } else {
      char buf[8];
      v->stream->Read(buf);
    }
    // The check is taken only after the stream is destroyed.
    v->stream.reset();  // the check outlives the stream
    auto err = base::ErrorOf(v->check());
    EXPECT_EQ(errorText(err), c.want) << c.integrity;
    if (err) {
      EXPECT_TRUE(base::Is(err, errDigestMismatch));
    }
    // verifyIntegrity takes the body by reference and never closes it.
    EXPECT_EQ(body.closes, 0);  // the body stays the caller's to close
  }
  ScriptedReader body({});
  // A bare algorithm name with no digest counts as an entry without a prefix.
  EXPECT_EQ(errorText(verifyIntegrity(body, "sha256").error()),
            "parse integrity: parse SRI entry 1: missing algorithm prefix");
}

// A fetched body already hashes SHA-256 and SHA-512 for its observation;
// the check on its way into storage takes those hashes, and still tells a
// forged declaration from the bytes that came, and hands storage the
// SHA-256 of exactly those bytes.
TEST(VerifyIntegrity, TakesTheHashesOfAnObservedBody) {
  struct Case { std::string integrity; bool match; };
  const std::string forged = lastByteFlipped(kBody);
  for (const Case& c : std::initializer_list<Case>{{sha256SRI(kBody), true},
                                                   {sha256SRI(forged), false},
                                                   {sha512SRI(kBody), true},
                                                   {sha512SRI(forged), false},
                                                   {"sha1-" + base::SHA1Hex(kBody), true},
                                                   {"sha1-" + base::SHA1Hex(forged), false}}) {
    SCOPED_TRACE(c.integrity);
    auto body = fetch::NewObservedBody(std::make_unique<ScriptedReader>(ScriptedReader::Chunks(kBody, 4)),
                                       std::make_shared<fetch::FetchObservation>());
    auto v = verifyIntegrity(*body, c.integrity);
    ASSERT_TRUE(v);
    // The hasher is looked up before any bytes are read, and its sum afterwards covers every byte
    // the stream handed out.
    const base::Hasher* sha256 = base::WholeStreamHash(*v->stream, base::HashAlgorithm::SHA256);
    ASSERT_NE(sha256, nullptr);
    EXPECT_EQ(drain(*v->stream, 3).bytes, kBody);
    EXPECT_EQ(base::HexEncode(sha256->Sum()), base::SHA256Hex(kBody));
    auto err = base::ErrorOf(v->check());
    EXPECT_EQ(!err, c.match) << errorText(err);
  }
}

TEST(Seekable, ASuccessfulSeekEndsVerificationForGood) {
  // The declared hash is for the forged body, so reading the whole stream without seeking ends in
  // a mismatch.
  auto checks = *newIntegrityChecks(base::SHA256Hex(lastByteFlipped(kBody)), "");
  struct Case { int64_t offset; base::Whence whence; std::string want; };
  for (const Case& c : std::initializer_list<Case>{{0, base::Whence::Start, kBody},
                                                   {10, base::Whence::Start, "abcdef"},
                                                   {-2, base::Whence::End, "ef"}}) {
    Recorded rec;
    auto r = *checks.wrapSeekable(base::NewStringReader(kBody), rec.func(), true);
    auto* seeker = dynamic_cast<base::Seeker*>(r.get());
    ASSERT_NE(seeker, nullptr);
    // Seeking before the start fails and must leave verification running.
    EXPECT_FALSE(seeker->Seek(-1, base::Whence::Start));  // a failed seek keeps verification on
    char buf[4];
    ASSERT_EQ(r->Read(buf).n, 4u);  // held back: the first call read the source twice
    ASSERT_TRUE(seeker->Seek(c.offset, c.whence));
    Drained d = drain(*r, 4);
    // After a successful seek, reads run from the new position, e.g. offset 10 gives "abcdef" and
    // End minus 2 gives "ef", and no mismatch is reported.
    EXPECT_EQ(d.bytes, c.want);
    EXPECT_TRUE(d.err.SameAs(base::ErrEOF));
    EXPECT_TRUE(rec.texts.empty());
  }
  // Without a seek, the same reader verifies.
  Recorded rec;
  auto r = *checks.wrapSeekable(base::NewStringReader(kBody), rec.func(), true);
  EXPECT_TRUE(drain(*r, 4).err.SameAs(errDigestMismatch));
  EXPECT_EQ(rec.texts.size(), 1u);
  // newVerifyingReader never offers seeking.
  auto plain = *checks.newVerifyingReader(base::NewStringReader(kBody), rec.func(), true);
  EXPECT_EQ(dynamic_cast<base::Seeker*>(plain.get()), nullptr);
}

TEST(VerifyingReader, CloseClosesTheSource) {
  auto checks = *newIntegrityChecks(base::SHA256Hex(kBody), "");
  auto src = std::make_unique<ScriptedReader>(ScriptedReader::Chunks(kBody, 4));
  ScriptedReader* raw = src.get();
  Recorded rec;
  auto r = *checks.wrapSeekable(std::move(src), rec.func(), true);
  // Closing the wrapper closes the source exactly once.
  EXPECT_TRUE(r->Close());
  EXPECT_EQ(raw->closes, 1);
}

TEST(IntegrityChecks, StoredObjectsAreCheckedAgainstTheRecordedHashFirst) {
  const std::string hex = base::SHA256Hex(kBody);
  // When a content hash is recorded, only it is kept: the SHA-1 checksum and any SRI entries are
  // dropped.
  auto both = newIntegrityChecks(hex, "sha1-" + base::SHA1Hex(kBody))->forStoredObject();
  EXPECT_EQ(both.algorithms, std::vector<integrity::Algorithm>{integrity::SHA256});
  EXPECT_FALSE(both.hasChecksum);
  EXPECT_TRUE(both.native.empty());
  ASSERT_EQ(both.contentHash.size(), 1u);
  EXPECT_EQ(both.contentHash[0].Hex(), hex);

  // Without a content hash, the declared SRI entry stays the check.
  auto declaredOnly = newIntegrityChecks("", sha512SRI(kBody))->forStoredObject();
  EXPECT_EQ(declaredOnly.algorithms, std::vector<integrity::Algorithm>{integrity::SHA512});
  EXPECT_EQ(declaredOnly.native.size(), 1u);
}

TEST(Sha1Checksum, NormalisesOrRefuses) {
  const std::string hex = base::SHA1Hex(kBody);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case { std::string in, want; };
  // Forty hex characters in either case give the lowercase "sha1-" form. A wrong length, a non-hex
  // character or empty input gives an empty string.
  for (const Case& c : std::initializer_list<Case>{{hex, "sha1-" + hex},
                                                   {upper, "sha1-" + hex},
                                                   {hex.substr(1), ""},
                                                   {hex + "0", ""},
                                                   {"g" + hex.substr(1), ""},
                                                   {"", ""}}) {
    EXPECT_EQ(sha1Checksum(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace tarnwick::handler
