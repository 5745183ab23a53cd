#pragma once
// The digests expected of an artifact or cached document, and readers that
// verify a stream against them while it is read.
//
// Two modes. Hold-back mode, used wherever bytes go to a client, keeps the
// last chunk read from the source until the end of the stream has been seen
// and every comparison passed, so a body that fails never reaches its reader
// complete: the reader gets errDigestMismatch instead of the final bytes.
// Record-only mode, used while a body is written to storage, passes every
// byte at once and only records a mismatch for the storing caller to ask
// about afterwards.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "core/integrity/reader.h"
#include "core/integrity/sri.h"

namespace tarnwick::handler {

inline const base::Error errDigestMismatch = base::Error::New("artifact digest mismatch");

// Told the text of each failed comparison ("content_hash: …", "integrity: …").
using mismatchFunc = std::function<void(std::string_view)>;

class digestVerifier;

struct integrityChecks {
  integrity::SRI contentHash;  // the SHA-256 recorded at store time; zero or one entry
  integrity::SRI native;       // the declared integrity, when it is SRI text
  integrity::Digest checksum;  // the declared integrity, when it is only a checksum
  bool hasChecksum = false;
  // What the reader must compute: SHA-256 for contentHash, then each SRI
  // entry's algorithm in text order, or the checksum's. Empty: nothing to verify.
  std::vector<integrity::Algorithm> algorithms;

  // Verifies source, in hold-back mode when failOnMismatch. With nothing to
  // verify the source itself comes back. A source that can seek comes back
  // as a reader that can seek too; once a seek has succeeded its reads are
  // no longer verified, since a repositioned stream cannot be checked whole.
  // The reader keeps its own copy of the checks; from a temporary they move.
  base::Result<base::ReadCloserPtr> wrapSeekable(base::ReadCloserPtr source, mismatchFunc onMismatch,
                                                 bool failOnMismatch) const&;
  base::Result<base::ReadCloserPtr> wrapSeekable(base::ReadCloserPtr source, mismatchFunc onMismatch,
                                                 bool failOnMismatch) &&;
  // As wrapSeekable, but the result never seeks.
  base::Result<base::ReadCloserPtr> newVerifyingReader(base::ReadCloserPtr source, mismatchFunc onMismatch,
                                                       bool failOnMismatch) const;
  // Checks bytes the caller hands over itself, against the same digests.
  base::Result<digestVerifier> newDigestVerifier(mismatchFunc onMismatch) const;
  // The same, for checks and a hook that the caller shares with the verifier.
  static base::Result<digestVerifier> newDigestVerifier(std::shared_ptr<const integrityChecks> checks,
                                                        std::shared_ptr<const mismatchFunc> onMismatch);
  // A stored blob is checked against the SHA-256 recorded when it was stored,
  // and against the registry's declared integrity only when none was.
  integrityChecks forStoredObject() const&;
  integrityChecks forStoredObject() &&;
};

// Verifies a body handed over piece by piece, in order, for a caller that
// holds the bytes already (read for sending) and sends them by a road no
// reader sees.
class digestVerifier {
 public:
  void update(std::string_view data) { digests_.Update(data); }
  // After the last bytes, once: no error, or an error wrapping
  // errDigestMismatch once the hook has been told of every failed
  // comparison. The verifier takes no more bytes afterwards.
  base::Status finish();

 private:
  // The checks and the hook are shared with the verifying reader that made
  // this verifier, rather than copied once per body.
  digestVerifier(std::shared_ptr<const integrityChecks> checks, integrity::Digester digests,
                 std::shared_ptr<const mismatchFunc> onMismatch)
      : checks_(std::move(checks)), digests_(std::move(digests)), onMismatch_(std::move(onMismatch)) {}
  std::shared_ptr<const integrityChecks> checks_;
  integrity::Digester digests_;
  std::shared_ptr<const mismatchFunc> onMismatch_;
  friend struct integrityChecks;
};

// Offered by the verifying readers of wrapSeekable and newVerifyingReader:
// their source, when nothing has been read from it yet, and a verifier of
// the same checks reporting to the same hook, so a caller may send the
// source's bytes by another road (straight from a local file) and still
// refuse to finish a body that fails.
class verifiedSource {
 public:
  virtual ~verifiedSource() = default;
  // nullptr once a read or a seek went through the verifying reader.
  virtual base::Reader* unreadSource() = 0;
  virtual base::Result<digestVerifier> newDigestVerifier() const = 0;
};

// contentHash is a bare 64-digit hex SHA-256 (no "sha256:" prefix);
// integrity is SRI text or a checksum. Either may be empty.
base::Result<integrityChecks> newIntegrityChecks(std::string_view contentHash, std::string_view integrity);

struct verifiedBody {
  // Read it to its end; it borrows the body, which the caller closes.
  std::unique_ptr<base::Reader> stream;
  // Afterwards: no error, or an error wrapping errDigestMismatch, also when
  // the stream was not read to its end.
  std::function<base::Status()> check;
};

// Record-only verification of a body on its way into storage.
base::Result<verifiedBody> verifyIntegrity(base::Reader& body, std::string_view integrity);

// "sha1-<lower-case hex>", or "" when hex is not a 40-digit SHA-1.
std::string sha1Checksum(std::string_view hex);

}  // namespace tarnwick::handler
