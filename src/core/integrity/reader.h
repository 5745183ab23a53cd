#pragma once
// A reader that computes digests of everything read through it, in the one
// pass of its caller's reads, and checks them against expected digests once
// the stream has ended.
#include <cstdint>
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
// them through.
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

 private:
  struct hashState {
    integrity::Algorithm algorithm;
    base::Hasher hash;
  };
  explicit Digester(std::vector<hashState> hashes) : hashes_(std::move(hashes)) {}

  std::vector<hashState> hashes_;
  int64_t bytes_ = 0;

  friend base::Result<Digester> NewDigester(std::span<const Algorithm> algorithms);
};

// Fails as NewDigester and NewReader do for an algorithm they cannot hash,
// without setting up any hash: for a caller that sets them up later.
base::Status CheckAlgorithms(std::span<const Algorithm> algorithms);

// One running hash per distinct algorithm, in the order first named; with
// none the digester only counts.
base::Result<Digester> NewDigester(std::span<const Algorithm> algorithms);

class Reader : public base::Reader {
 public:
  Reader(Reader&&) noexcept = default;
  Reader& operator=(Reader&&) noexcept = default;

  // Reads are passed through unchanged: count and error as the source gave
  // them. Once the source has reported EOF nothing more is read from it.
  base::IOResult Read(std::span<char> buf) override;
  // The digests so far; asking does not disturb the running hashes.
  integrity::Result Result() const { return digests_.Result(complete_); }

 private:
  Reader(base::Reader* source, Digester digests) : source_(source), digests_(std::move(digests)) {}

  base::Reader* source_;
  Digester digests_;
  bool complete_ = false;

  friend base::Result<Reader> NewReader(base::Reader* source, std::span<const Algorithm> algorithms);
};

// A reader computing the digests of NewDigester over what is read through
// it. The source is borrowed: closing it stays with whoever opened it.
base::Result<Reader> NewReader(base::Reader* source, std::span<const Algorithm> algorithms);

}  // namespace tarnwick::integrity
