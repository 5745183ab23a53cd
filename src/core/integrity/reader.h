#pragma once
// A reader that computes digests of everything read through it, in the one
// pass of its caller's reads, and checks them against expected digests once
// the stream has ended.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/io.h"
#include "base/result.h"
#include "core/integrity/sri.h"

namespace tarnwick::integrity {

// The payload type of the error returned when a verification is asked of a
// stream that was not read to its end ("integrity verification requires a
// complete stream"); recognise it with base::As<ErrIncomplete>(err).
struct ErrIncomplete {};

struct Result {
  std::vector<Digest> Digests;  // one per distinct algorithm, in the reader's order
  int64_t Bytes = 0;
  bool Complete = false;

  // Compares at the strongest algorithm the expected list names; digests of
  // weaker algorithms in the list are not looked at.
  base::Status Verify(const SRI& expected) const;
  // Compares against one expected digest of any algorithm.
  base::Status VerifyDigest(const Digest& expected) const;
};

// The running digests of a stream handed over piece by piece, for a caller
// that holds the bytes already (a mapped file) and has no reader to pass
// them through. A digester made over a source that already hashes what it
// hands out (base::HashedReader) takes those hashes instead of running its
// own; it is then fed nothing but what that source returns.
class Digester {
 public:
  Digester(Digester&&) noexcept = default;
  Digester& operator=(Digester&&) noexcept = default;

  void Update(std::string_view data);
  // The digests so far; complete says the whole stream was handed over.
  // Asking does not disturb the running hashes.
  integrity::Result Result(bool complete) const;
  // As Result, for the last look: the hashes are finished in place, and the
  // digester takes no more bytes.
  integrity::Result Finish(bool complete);
  // The running hash of a, its own or its source's; nullptr when it
  // computes no such digest.
  const base::Hasher* RunningHash(base::HashAlgorithm a) const;
  int64_t Bytes() const { return bytes_; }

 private:
  struct hashState {
    integrity::Algorithm algorithm;
    std::optional<base::Hasher> own;  // none: taken from the source
    const base::Hasher* given = nullptr;
    const base::Hasher& running() const { return own ? *own : *given; }
  };
  explicit Digester(std::vector<hashState> hashes) : hashes_(std::move(hashes)) {}

  std::vector<hashState> hashes_;
  int64_t bytes_ = 0;

  friend base::Result<Digester> NewDigester(std::span<const Algorithm> algorithms, const base::Reader* source);
};

// Fails as NewDigester and NewReader do for an algorithm they cannot hash,
// without setting up any hash: for a caller that sets them up later.
base::Status CheckAlgorithms(std::span<const Algorithm> algorithms);

// One running hash per distinct algorithm, in the order first named; with
// none the digester only counts. Hashes that source offers over the whole
// of its stream are borrowed from it, not computed again.
base::Result<Digester> NewDigester(std::span<const Algorithm> algorithms, const base::Reader* source = nullptr);

class Reader : public base::Reader {
 public:
  Reader(Reader&&) noexcept = default;
  Reader& operator=(Reader&&) noexcept = default;

  // Reads are passed through unchanged: count and error as the source gave
  // them. Once the source has reported EOF nothing more is read from it.
  base::IOResult Read(std::span<char> buf) override;
  // The digests so far; asking does not disturb the running hashes.
  integrity::Result Result() const { return digests_.Result(complete_); }
  const Digester& Digests() const { return digests_; }

 private:
  Reader(base::Reader* source, Digester digests) : source_(source), digests_(std::move(digests)) {}

  base::Reader* source_;
  Digester digests_;
  bool complete_ = false;

  friend base::Result<Reader> NewReader(base::Reader* source, std::span<const Algorithm> algorithms);
};

// A reader computing the digests of NewDigester over what is read through
// it, borrowing the hashes the source already runs. The source is borrowed:
// closing it stays with whoever opened it.
base::Result<Reader> NewReader(base::Reader* source, std::span<const Algorithm> algorithms);

}  // namespace tarnwick::integrity
