#pragma once
// Digests, HMAC, random bytes and constant-time comparison over OpenSSL,
// kept behind plain types so that no OpenSSL header leaks out of base.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/result.h"

// OpenSSL's digest context, named without its headers.
struct evp_md_ctx_st;

namespace tarnwick::base {

enum class HashAlgorithm { MD5, SHA1, SHA256, SHA384, SHA512 };

// The lower-case name ("md5", "sha1", "sha256", "sha384", "sha512").
std::string_view HashName(HashAlgorithm a);
// Digest length in bytes.
size_t HashSize(HashAlgorithm a);

// Hasher is a streaming digest. It is movable, not copyable; Sum may be
// called at any time and does not disturb the running state. As a Writer it
// takes its bytes from Copy, a TeeReader or a MultiWriter, so digests are
// computed while a stream goes where it is going.
class Hasher : public Writer {
 public:
  static Hasher New(HashAlgorithm algorithm);

  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  ~Hasher() override;

  IOResult Write(std::string_view data) override {
    Update(data);
    return {data.size(), {}};
  }
  void Update(std::string_view data);
  void Update(const void* data, size_t n);
  // The raw digest of everything written so far.
  std::string Sum() const;
  // The raw digest, finishing the running state instead of a copy of it:
  // for the last look at a hash. Only Reset makes the Hasher usable again.
  std::string Finish();
  // As Finish, written to out, which holds at least Size() bytes; returns
  // the digest's length.
  size_t FinishInto(std::span<char> out);
  // Starts over as if freshly created.
  void Reset();
  HashAlgorithm Algorithm() const { return algorithm_; }
  size_t Size() const { return HashSize(algorithm_); }

 private:
  Hasher(HashAlgorithm a, evp_md_ctx_st* ctx) : algorithm_(a), ctx_(ctx) {}
  HashAlgorithm algorithm_;
  // Held directly rather than behind a wrapper of our own: a verified
  // response sets up a hash per request, and that saves an allocation.
  evp_md_ctx_st* ctx_ = nullptr;
};

// One-shot raw digests and their lower-case hex forms.
std::string Digest(HashAlgorithm a, std::string_view data);
std::string DigestHex(HashAlgorithm a, std::string_view data);
inline std::string MD5Hex(std::string_view data) { return DigestHex(HashAlgorithm::MD5, data); }
inline std::string SHA1Hex(std::string_view data) { return DigestHex(HashAlgorithm::SHA1, data); }
inline std::string SHA256Hex(std::string_view data) { return DigestHex(HashAlgorithm::SHA256, data); }
inline std::string SHA512Hex(std::string_view data) { return DigestHex(HashAlgorithm::SHA512, data); }

// Raw HMAC of data under key.
std::string HMAC(HashAlgorithm a, std::string_view key, std::string_view data);
inline std::string HMACSHA256(std::string_view key, std::string_view data) {
  return HMAC(HashAlgorithm::SHA256, key, data);
}

// n bytes from the system's cryptographic random generator.
Result<std::string> RandomBytes(size_t n);

// Equal contents compared in time independent of where they differ (the
// length itself is not secret).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// 64-bit FNV-1a.
uint64_t FNV1a64(std::string_view data);

}  // namespace tarnwick::base
