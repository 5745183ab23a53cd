#include "core/integrity/integrity_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/hashed_reader.h"
#include "core/integrity/reader.h"

namespace tarnwick::handler {
namespace {

// Compares a complete result with every expected digest, telling fail the
// text of each comparison that did not hold.
template <typename Fail>
void compareDigests(const integrityChecks& checks, const integrity::Result& result, Fail fail) {
  if (!result.Complete) return;
  if (!checks.contentHash.empty()) {
    if (auto s = result.Verify(checks.contentHash); !s) fail("content_hash: ", s.error());
  }
  if (!checks.native.empty()) {
    if (auto s = result.Verify(checks.native); !s) fail("integrity: ", s.error());
  }
  if (checks.hasChecksum) {
    if (auto s = result.VerifyDigest(checks.checksum); !s) fail("integrity: ", s.error());
  }
}

// The checks and the hook of one verifying reader, which the verifiers it
// hands out share: kept in one block, they cost one allocation.
struct checksAndHook {
  integrityChecks checks;
  mismatchFunc onMismatch;
};

class verifyingReader final : public base::ReadCloser, public verifiedSource, public base::HashedReader {
 public:
  verifyingReader(base::ReadCloserPtr source, integrityChecks checks, mismatchFunc onMismatch, bool failOnMismatch)
      : verifyingReader(std::move(source),
                        std::make_shared<const checksAndHook>(checksAndHook{std::move(checks), std::move(onMismatch)}),
                        failOnMismatch) {}
  verifyingReader(base::ReadCloserPtr source, std::shared_ptr<const checksAndHook> shared, bool failOnMismatch)
      : source_(std::move(source)),
        checks_(shared, &shared->checks),
        onMismatch_(shared, &shared->onMismatch),
        failOnMismatch_(failOnMismatch) {}

  base::IOResult Read(std::span<char> p) override {
    touched_ = true;
    // The hashes are set up on the first read: a cached file sent straight
    // from disk never reads through here and takes a verifier instead.
    if (auto st = start(); !st) return {0, st.error()};
    if (failOnMismatch_) return readHoldingBack(p);
    base::IOResult r = reader_->Read(p);
    if (r.err.SameAs(base::ErrEOF)) verify();
    return r;
  }

  base::Status Close() override { return source_->Close(); }

  bool verified() const { return verified_; }

  // Sets up the hashes before the first read, for a caller that asks for
  // them (RunningHash) before reading.
  base::Status start() {
    if (reader_) return base::Ok();
    auto r = integrity::NewReader(source_.get(), checks_->algorithms);
    if (!r) return base::Fail(r.error());
    reader_.emplace(std::move(*r));
    return base::Ok();
  }

  // Held-back bytes have been hashed but not handed out yet, so only a
  // reader that passes everything at once offers its hashes.
  const base::Hasher* RunningHash(base::HashAlgorithm a) const override {
    return reader_ && !failOnMismatch_ ? reader_->Digests().RunningHash(a) : nullptr;
  }
  int64_t BytesHashed() const override { return reader_ ? reader_->Digests().Bytes() : 0; }

  base::Reader* unreadSource() override { return touched_ ? nullptr : source_.get(); }
  base::Result<digestVerifier> newDigestVerifier() const override {
    return integrityChecks::newDigestVerifier(checks_, onMismatch_);
  }

 private:
  // Keeps the bytes of the most recent source read back until the next read
  // shows they were not the last, or the end has been seen and verified.
  //
  // buf_ = [ held_ .......... | free ]
  //          ^ releasable_ bytes may go out now; the rest wait
  base::IOResult readHoldingBack(std::span<char> p) {
    const size_t L = p.size();
    if (L == 0) return {0, {}};
    while (releasable_ == 0 && !eof_) {
      // Move what is held to the front so the next read lands right after it.
      if (cap_ < L + heldLen_) {
        auto bigger = std::make_unique_for_overwrite<char[]>(L + heldLen_);
        if (heldLen_ > 0) std::memcpy(bigger.get(), buf_.get() + heldOff_, heldLen_);
        buf_ = std::move(bigger);
        cap_ = L + heldLen_;
      } else if (heldOff_ != 0 && heldLen_ > 0) {
        std::memmove(buf_.get(), buf_.get() + heldOff_, heldLen_);
      }
      heldOff_ = 0;
      const size_t H = heldLen_;
      base::IOResult r = reader_->Read({buf_.get() + H, L});
      heldLen_ = H + r.n;
      if (r.n > 0) releasable_ = H;
      if (r.err.SameAs(base::ErrEOF)) {
        verify();
        eof_ = true;
      } else if (r.err) {
        heldLen_ = 0;
        releasable_ = 0;
        return {0, r.err};
      } else if (r.n == 0) {
        return {0, {}};
      }
    }
    if (eof_) {
      if (mismatched_) {
        heldLen_ = 0;
        releasable_ = 0;
        return {0, errDigestMismatch};
      }
      releasable_ = heldLen_;
      if (heldLen_ == 0) return {0, base::ErrEOF};
    }
    const size_t n = std::min(releasable_, L);
    std::memcpy(p.data(), buf_.get() + heldOff_, n);
    heldOff_ += n;
    heldLen_ -= n;
    releasable_ -= n;
    return {n, {}};
  }

  void verify() {
    if (verified_) return;
    verified_ = true;
    compareDigests(*checks_, reader_->Result(), [this](std::string_view what, const base::Error& err) {
      mismatched_ = true;
      (*onMismatch_)(fmt::format("{}{}", what, err.Message()));
    });
  }

  base::ReadCloserPtr source_;
  std::optional<integrity::Reader> reader_;  // from the first read on
  std::shared_ptr<const integrityChecks> checks_;
  std::shared_ptr<const mismatchFunc> onMismatch_;
  bool verified_ = false;
  bool failOnMismatch_;
  bool mismatched_ = false;
  bool touched_ = false;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t heldOff_ = 0;  // held_ is buf_[heldOff_, heldOff_ + heldLen_)
  size_t heldLen_ = 0;
  size_t releasable_ = 0;
  bool eof_ = false;
};

// Holds its verifying reader in place rather than behind a pointer of its
// own: one allocation per wrapped stream, not two.
class seekableVerifyingReader final : public base::ReadCloser, public base::Seeker, public verifiedSource {
 public:
  seekableVerifyingReader(base::ReadCloserPtr source, base::Seeker* seeker, integrityChecks checks,
                          mismatchFunc onMismatch, bool failOnMismatch)
      : source_(source.get()),
        verified_(std::move(source), std::move(checks), std::move(onMismatch), failOnMismatch),
        seeker_(seeker) {}

  base::IOResult Read(std::span<char> p) override { return bypass_ ? source_->Read(p) : verified_.Read(p); }

  base::Result<int64_t> Seek(int64_t offset, base::Whence whence) override {
    auto pos = seeker_->Seek(offset, whence);
    if (pos) bypass_ = true;
    return pos;
  }

  base::Status Close() override { return verified_.Close(); }

  base::Reader* unreadSource() override { return bypass_ ? nullptr : verified_.unreadSource(); }
  base::Result<digestVerifier> newDigestVerifier() const override { return verified_.newDigestVerifier(); }

 private:
  base::Reader* source_;  // owned by verified_
  verifyingReader verified_;
  base::Seeker* seeker_;
  bool bypass_ = false;
};

// Refuses what no verifying reader could be made of, before setting up anything.
base::Status checkVerifiable(const integrityChecks& checks, const base::ReadCloserPtr& source) {
  if (source == nullptr) {
    // Refused with the integrity reader's own words.
    return base::Fail(integrity::NewReader(nullptr, checks.algorithms).error(), "create integrity reader");
  }
  if (auto st = integrity::CheckAlgorithms(checks.algorithms); !st) {
    return base::Fail(st.error(), "create integrity reader");
  }
  return base::Ok();
}

base::Result<std::unique_ptr<verifyingReader>> makeVerifying(integrityChecks checks, base::ReadCloserPtr source,
                                                             mismatchFunc onMismatch, bool failOnMismatch) {
  if (auto st = checkVerifiable(checks, source); !st) return base::Fail(st.error());
  return std::make_unique<verifyingReader>(std::move(source), std::move(checks), std::move(onMismatch),
                                           failOnMismatch);
}

base::Result<base::ReadCloserPtr> wrapSeekableChecks(integrityChecks checks, base::ReadCloserPtr source,
                                                     mismatchFunc onMismatch, bool failOnMismatch) {
  auto* seeker = dynamic_cast<base::Seeker*>(source.get());
  if (seeker == nullptr) {
    auto v = makeVerifying(std::move(checks), std::move(source), std::move(onMismatch), failOnMismatch);
    if (!v) return base::Fail(v.error());
    return base::ReadCloserPtr(std::move(*v));
  }
  if (auto st = checkVerifiable(checks, source); !st) return base::Fail(st.error());
  return base::ReadCloserPtr(std::make_unique<seekableVerifyingReader>(std::move(source), seeker, std::move(checks),
                                                                       std::move(onMismatch), failOnMismatch));
}

// The stream verifyIntegrity hands out; the check function keeps the
// verifying reader alive to ask it afterwards whether its comparisons ran.
class sharedReader final : public base::Reader, public base::HashedReader {
 public:
  explicit sharedReader(std::shared_ptr<verifyingReader> r) : r_(std::move(r)) {}
  base::IOResult Read(std::span<char> p) override { return r_->Read(p); }
  const base::Hasher* RunningHash(base::HashAlgorithm a) const override { return r_->RunningHash(a); }
  int64_t BytesHashed() const override { return r_->BytesHashed(); }

 private:
  std::shared_ptr<verifyingReader> r_;
};

}  // namespace

base::Result<integrityChecks> newIntegrityChecks(std::string_view contentHash, std::string_view integrityText) {
  integrityChecks checks;
  std::optional<integrity::Digest> content;
  if (!contentHash.empty()) {
    auto digest = integrity::ParseHex(integrity::SHA256, contentHash);
    if (!digest) return base::Fail(digest.error(), "parse content_hash");
    content = *digest;
  }
  if (!integrityText.empty()) {
    if (auto sri = integrity::ParseSRI(integrityText)) {
      checks.native = std::move(*sri);
    } else if (auto sum = integrity::ParseChecksum(integrityText)) {
      checks.checksum = *sum;
      checks.hasChecksum = true;
    } else {
      // The SRI error says more about a malformed text than the checksum's.
      return base::Fail(sri.error(), "parse integrity");
    }
  }
  // Sized once, now that every entry is known.
  checks.algorithms.reserve((content ? 1 : 0) + checks.native.size() + (checks.hasChecksum ? 1 : 0));
  if (content) {
    checks.contentHash.assign(1, *content);
    checks.algorithms.push_back(integrity::SHA256);
  }
  for (const auto& d : checks.native) checks.algorithms.push_back(d.Algorithm());
  if (checks.hasChecksum) checks.algorithms.push_back(checks.checksum.Algorithm());
  return checks;
}

base::Result<base::ReadCloserPtr> integrityChecks::newVerifyingReader(base::ReadCloserPtr source,
                                                                      mismatchFunc onMismatch,
                                                                      bool failOnMismatch) const {
  if (algorithms.empty()) return source;
  auto v = makeVerifying(*this, std::move(source), std::move(onMismatch), failOnMismatch);
  if (!v) return base::Fail(v.error());
  return base::ReadCloserPtr(std::move(*v));
}

base::Result<base::ReadCloserPtr> integrityChecks::wrapSeekable(base::ReadCloserPtr source, mismatchFunc onMismatch,
                                                                bool failOnMismatch) const& {
  if (algorithms.empty()) return source;
  return wrapSeekableChecks(*this, std::move(source), std::move(onMismatch), failOnMismatch);
}

base::Result<base::ReadCloserPtr> integrityChecks::wrapSeekable(base::ReadCloserPtr source, mismatchFunc onMismatch,
                                                                bool failOnMismatch) && {
  if (algorithms.empty()) return source;
  return wrapSeekableChecks(std::move(*this), std::move(source), std::move(onMismatch), failOnMismatch);
}

base::Result<digestVerifier> integrityChecks::newDigestVerifier(mismatchFunc onMismatch) const {
  return newDigestVerifier(std::make_shared<const integrityChecks>(*this),
                           std::make_shared<const mismatchFunc>(std::move(onMismatch)));
}

base::Result<digestVerifier> integrityChecks::newDigestVerifier(std::shared_ptr<const integrityChecks> checks,
                                                                std::shared_ptr<const mismatchFunc> onMismatch) {
  auto digests = integrity::NewDigester(checks->algorithms);
  if (!digests) return base::Fail(digests.error(), "create integrity reader");
  return digestVerifier(std::move(checks), std::move(*digests), std::move(onMismatch));
}

base::Status digestVerifier::finish() {
  std::string first;
  compareDigests(*checks_, digests_.Finish(true), [&](std::string_view what, const base::Error& err) {
    std::string text = fmt::format("{}{}", what, err.Message());
    (*onMismatch_)(text);
    if (first.empty()) first = std::move(text);
  });
  if (first.empty()) return base::Ok();
  return base::Failf("{}: {}", errDigestMismatch, first);
}

integrityChecks integrityChecks::forStoredObject() const& { return integrityChecks(*this).forStoredObject(); }

integrityChecks integrityChecks::forStoredObject() && {
  if (contentHash.empty()) return std::move(*this);
  integrityChecks out;
  out.contentHash = std::move(contentHash);
  // The list's room is reused: it held at least the one entry.
  out.algorithms = std::move(algorithms);
  out.algorithms.assign(1, integrity::SHA256);
  return out;
}

base::Result<verifiedBody> verifyIntegrity(base::Reader& body, std::string_view integrityText) {
  if (integrityText.empty()) return verifiedBody{base::NopCloser(body), [] { return base::Ok(); }};
  auto checks = newIntegrityChecks("", integrityText);
  if (!checks) return base::Fail(checks.error());
  // Storage records the SHA-256 of what it stores: computed here in the
  // same pass, or taken from the body when it runs one, it is not computed
  // a second time there.
  if (std::ranges::find(checks->algorithms, integrity::SHA256) == checks->algorithms.end()) {
    checks->algorithms.push_back(integrity::SHA256);
  }
  // The last failed comparison is the one reported.
  auto mismatch = std::make_shared<std::string>();
  auto v = makeVerifying(
      std::move(*checks), base::NopCloser(body), [mismatch](std::string_view text) { *mismatch = text; },
      /*failOnMismatch=*/false);
  if (!v) return base::Fail(v.error());
  std::shared_ptr<verifyingReader> reader = std::move(*v);
  if (auto st = reader->start(); !st) return base::Fail(st.error());
  auto check = [reader, mismatch]() -> base::Status {
    if (!reader->verified()) return base::Failf("{}: body was not read to its end", errDigestMismatch);
    if (mismatch->empty()) return base::Ok();
    return base::Failf("{}: {}", errDigestMismatch, *mismatch);
  };
  return verifiedBody{std::make_unique<sharedReader>(reader), std::move(check)};
}

std::string sha1Checksum(std::string_view hex) {
  if (hex.empty()) return {};
  auto digest = integrity::ParseHex(integrity::SHA1, hex);
  return digest ? digest->Checksum() : std::string();
}

}  // namespace tarnwick::handler
