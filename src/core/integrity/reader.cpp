/*
 * Computes the digests of a stream and compares them with expected ones. NewDigester keeps one
 * hash per distinct algorithm. Each hash is either its own or one borrowed from a source that
 * already hashes its whole stream. Reader feeds each read into its Digester and marks the stream
 * complete at a plain end of stream. The Digester's Result or Finish then yields an
 * integrity::Result, whose Verify and VerifyDigest refuse anything not read to its end.
 */
#include "core/integrity/reader.h"

#include <fmt/format.h>

#include "base/hashed_reader.h"
#include "base/text.h"

#include "core/integrity/algorithm_internal.h"

namespace tarnwick::integrity {
namespace {

base::Error incomplete() {
  return base::Error::WithPayload("integrity verification requires a complete stream", ErrIncomplete{});
}

const Digest* firstOf(const std::vector<Digest>& digests, Algorithm a) {
  for (const Digest& d : digests) {
    if (d.Algorithm() == a) return &d;
  }
  return nullptr;
}

}  // namespace

// The first code outside the table fails the whole list.
base::Status CheckAlgorithms(std::span<const Algorithm> algorithms) {
  for (Algorithm a : algorithms) {
    if (detail::lookup(a) == nullptr) {
      return base::Fail(fmt::format("new integrity reader: unsupported algorithm {}", base::Quote(a.String())));
    }
  }
  return base::Ok();
}

base::Result<Digester> NewDigester(std::span<const Algorithm> algorithms, const base::Reader* source) {
  if (auto st = CheckAlgorithms(algorithms); !st) return base::Fail(st.error());
  std::vector<Digester::hashState> hashes;
  hashes.reserve(algorithms.size());
  for (Algorithm a : algorithms) {
    bool seen = false;
    // A repeated algorithm is hashed once. For {SHA256, SHA512, SHA256} there are two hashes, and
    // the digests come out in first-seen order.
    for (const auto& h : hashes) seen = seen || h.algorithm == a;
    if (seen) continue;
    const base::HashAlgorithm hash = detail::lookup(a)->hash;
    // A borrowed hash is never updated here, because Update only feeds hashes it owns. The source
    // hashes those bytes itself.
    if (const base::Hasher* given = source ? base::WholeStreamHash(*source, hash) : nullptr) {
      hashes.push_back({a, std::nullopt, given});
    } else {
      hashes.push_back({a, base::Hasher::New(hash)});
    }
  }
  return Digester(std::move(hashes));
}

void Digester::Update(std::string_view data) {
  // The byte count grows even when every hash is borrowed.
  bytes_ += static_cast<int64_t>(data.size());
  for (auto& h : hashes_) {
    if (h.own) h.own->Update(data);
  }
}

const base::Hasher* Digester::RunningHash(base::HashAlgorithm a) const {
  for (const auto& h : hashes_) {
    // The first state whose hash matches is returned, owned or borrowed.
    if (detail::lookup(h.algorithm)->hash == a) return &h.running();
  }
  return nullptr;
}

namespace {

// The digests of every hash, each taken by sum (a peek or the finish).
template <typename States, typename Sum>
integrity::Result collectDigests(States& hashes, int64_t bytes, bool complete, Sum sum) {
  integrity::Result out;
  out.Digests.reserve(hashes.size());
  for (auto& h : hashes) {
    out.Digests.push_back(sum(h));
  }
  out.Bytes = bytes;
  out.Complete = complete;
  return out;
}

}  // namespace

integrity::Result Digester::Result(bool complete) const {
  // A hash's own size always matches its algorithm.
  return collectDigests(hashes_, bytes_, complete,
                        [](const hashState& h) { return *Digest::FromBytes(h.algorithm, h.running().Sum()); });
}

integrity::Result Digester::Finish(bool complete) {
  return collectDigests(hashes_, bytes_, complete, [](hashState& h) {
    // A borrowed hash is the source's to finish, never ours.
    if (!h.own) return *Digest::FromBytes(h.algorithm, h.given->Sum());
    // FinishInto's return is the digest length, which slices the buffer for FromBytes.
    char buf[Digest::kMaxSize];
    return *Digest::FromBytes(h.algorithm, {buf, h.own->FinishInto(buf)});
  });
}

base::Result<Reader> NewReader(base::Reader* source, std::span<const Algorithm> algorithms) {
  if (source == nullptr) return base::Fail("new integrity reader: nil source");
  auto digests = NewDigester(algorithms, source);
  if (!digests) return base::Fail(digests.error());
  return Reader(source, std::move(*digests));
}

base::IOResult Reader::Read(std::span<char> buf) {
  // Once the end has been seen, the source is not read again.
  if (complete_) return {0, base::ErrEOF};
  base::IOResult r = source_->Read(buf);
  // The bytes are hashed before the error is looked at, since a read may return bytes together
  // with an error.
  if (r.n > 0) digests_.Update({buf.data(), r.n});
  // Only the plain end of stream counts: a wrapped EOF is some failure.
  if (r.err.SameAs(base::ErrEOF)) complete_ = true;
  return r;
}

base::Status Result::Verify(const SRI& expected) const {
  if (!Complete) return base::Fail(incomplete());
  if (expected.empty()) return base::Fail("verify integrity: no expected digests");
  const detail::algorithmInfo* strongest = nullptr;
  Algorithm chosen;
  for (const Digest& d : expected) {
    const auto* info = detail::lookup(d.Algorithm());
    if (info == nullptr || !info->sri) {
      return base::Fail(
          fmt::format("verify integrity: {} is not a Subresource Integrity algorithm", d.Algorithm().String()));
    }
    // The strictly greater test keeps the first entry among equals. Given sha256 and sha512
    // entries, sha512 (strength 5) is chosen and the sha256 entries are ignored.
    if (strongest == nullptr || info->strength > strongest->strength) {
      strongest = info;
      chosen = d.Algorithm();
    }
  }
  const Digest* computed = firstOf(Digests, chosen);
  if (computed != nullptr) {
    bool match = false;
    // Any expected entry of the chosen algorithm may match, as SRI allows several digests per
    // algorithm.
    for (const Digest& d : expected) match = (d.Algorithm() == chosen && computed->Equal(d)) || match;
    if (match) return base::Ok();
  }
  // Only a failure needs the expected digests apart, for its message.
  SRI kept;
  for (const Digest& d : expected) {
    if (d.Algorithm() == chosen) kept.push_back(d);
  }
  // This happens when the digester was never given the chosen algorithm.
  if (computed == nullptr) {
    return base::Fail(fmt::format("integrity mismatch: expected {}, calculated no {} digest", FormatSRI(kept),
                                  chosen.String()));
  }
  return base::Fail(fmt::format("integrity mismatch: expected {}, calculated {}", FormatSRI(kept), computed->SRI()));
}

base::Status Result::VerifyDigest(const Digest& expected) const {
  if (!Complete) return base::Fail(incomplete());
  // A default Digest has no bytes, so an unset expected checksum is refused here rather than
  // reported as a mismatch.
  if (detail::lookup(expected.Algorithm()) == nullptr || expected.Bytes().empty()) {
    return base::Fail("verify digest: no expected digest");
  }
  const Digest* computed = firstOf(Digests, expected.Algorithm());
  if (computed == nullptr) {
    return base::Fail(fmt::format("integrity mismatch: expected {}, calculated no {} digest", expected.Checksum(),
                                  expected.Algorithm().String()));
  }
  if (computed->Equal(expected)) return base::Ok();
  return base::Fail(fmt::format("integrity mismatch: expected {}, calculated {}", expected.Checksum(),
                                computed->Checksum()));
}

}  // namespace tarnwick::integrity
