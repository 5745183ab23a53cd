#include "core/fetch/observation.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/hashed_reader.h"

namespace tarnwick::fetch {
namespace {

// Offers its running hashes, so a layer above that needs a digest of the
// same bytes (storage's SHA-256, an integrity check) does not hash them again.
class observedBody final : public base::ReadCloser, public base::HashedReader {
 public:
  observedBody(base::ReadCloserPtr body, std::shared_ptr<FetchObservation> obs)
      : body_(std::move(body)),
        observation_(std::move(obs)),
        sha256_(base::Hasher::New(base::HashAlgorithm::SHA256)),
        sha512_(base::Hasher::New(base::HashAlgorithm::SHA512)) {}

  base::IOResult Read(std::span<char> buf) override {
    base::IOResult r = body_->Read(buf);
    if (r.n > 0) {
      byteCount_ += static_cast<int64_t>(r.n);
      sha256_.Update(buf.data(), r.n);
      sha512_.Update(buf.data(), r.n);
    }
    // Only a clean end completes the observation: an error that merely
    // wraps EOF (a cut-off body, a refused size) leaves it incomplete.
    if (r.err.SameAs(base::ErrEOF) && !observation_->Complete) {
      observation_->ByteCount = byteCount_;
      observation_->Digests = {{"sha256", base::HexEncode(sha256_.Sum())},
                               {"sha512", base::HexEncode(sha512_.Sum())}};
      observation_->Complete = true;
    }
    return r;
  }

  base::Status Close() override { return body_->Close(); }

  const base::Hasher* RunningHash(base::HashAlgorithm a) const override {
    if (a == base::HashAlgorithm::SHA256) return &sha256_;
    if (a == base::HashAlgorithm::SHA512) return &sha512_;
    return nullptr;
  }
  int64_t BytesHashed() const override { return byteCount_; }

 private:
  base::ReadCloserPtr body_;
  std::shared_ptr<FetchObservation> observation_;
  base::Hasher sha256_;
  base::Hasher sha512_;
  int64_t byteCount_ = 0;
};

}  // namespace

net::Header ObservedHeaders(const net::Header& h) {
  net::Header out;
  for (std::string_view name : kObservedHeaders) {
    for (std::string_view v : h.Values(name)) out.Add(name, v);
  }
  return out;
}

base::ReadCloserPtr NewObservedBody(base::ReadCloserPtr body, std::shared_ptr<FetchObservation> obs) {
  return std::make_unique<observedBody>(std::move(body), std::move(obs));
}

base::Result<artifacts::Artifact> FetchObservation::Artifact(std::string_view purl,
                                                             std::string_view filename) const {
  if (!Complete) return base::Fail("fetch observation: incomplete");
  auto it = Digests.find("sha256");
  if (it == Digests.end() || it->second.empty()) return base::Fail("fetch observation: missing SHA-256 digest");
  auto a = artifacts::New(purl, "sha256:" + it->second, ByteCount, filename, MediaType);
  if (!a) return base::Fail(a.error(), "fetch observation");
  return a;
}

}  // namespace tarnwick::fetch
