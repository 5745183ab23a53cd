#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <utility>

#include "base/encoding.h"

namespace tarnwick::base {
namespace {

// Each implementation is fetched once: handing OpenSSL 3 the legacy
// EVP_sha256() and friends makes every init look the implementation up again
// under a lock, which shows up when every served byte is hashed.
const EVP_MD* fetchMD(const char* name, const EVP_MD* legacy) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md ? md : legacy;
}

const EVP_MD* mdOf(HashAlgorithm a) {
  static const EVP_MD* md5 = fetchMD("MD5", EVP_md5());
  static const EVP_MD* sha1 = fetchMD("SHA1", EVP_sha1());
  static const EVP_MD* sha256 = fetchMD("SHA256", EVP_sha256());
  static const EVP_MD* sha384 = fetchMD("SHA384", EVP_sha384());
  static const EVP_MD* sha512 = fetchMD("SHA512", EVP_sha512());
  switch (a) {
    case HashAlgorithm::MD5: return md5;
    case HashAlgorithm::SHA1: return sha1;
    case HashAlgorithm::SHA256: return sha256;
    case HashAlgorithm::SHA384: return sha384;
    case HashAlgorithm::SHA512: return sha512;
  }
  return sha256;
}

// A digest context that cannot be set up means the process has no working
// crypto library at all; nothing sensible can continue.
[[noreturn]] void cryptoUnavailable() {
  std::fputs("fatal: OpenSSL digest unavailable\n", stderr);
  std::abort();
}

}  // namespace

std::string_view HashName(HashAlgorithm a) {
  switch (a) {
    case HashAlgorithm::MD5: return "md5";
    case HashAlgorithm::SHA1: return "sha1";
    case HashAlgorithm::SHA256: return "sha256";
    case HashAlgorithm::SHA384: return "sha384";
    case HashAlgorithm::SHA512: return "sha512";
  }
  return "";
}

size_t HashSize(HashAlgorithm a) {
  switch (a) {
    case HashAlgorithm::MD5: return 16;
    case HashAlgorithm::SHA1: return 20;
    case HashAlgorithm::SHA256: return 32;
    case HashAlgorithm::SHA384: return 48;
    case HashAlgorithm::SHA512: return 64;
  }
  return 0;
}

Hasher::Hasher(Hasher&& o) noexcept : algorithm_(o.algorithm_), ctx_(std::exchange(o.ctx_, nullptr)) {}

Hasher& Hasher::operator=(Hasher&& o) noexcept {
  if (this != &o) {
    EVP_MD_CTX_free(ctx_);
    algorithm_ = o.algorithm_;
    ctx_ = std::exchange(o.ctx_, nullptr);
  }
  return *this;
}

Hasher::~Hasher() { EVP_MD_CTX_free(ctx_); }

Hasher Hasher::New(HashAlgorithm algorithm) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, mdOf(algorithm), nullptr) != 1) cryptoUnavailable();
  return Hasher(algorithm, ctx);
}

void Hasher::Update(const void* data, size_t n) {
  if (n == 0) return;
  EVP_DigestUpdate(ctx_, data, n);
}

void Hasher::Update(std::string_view data) { Update(data.data(), data.size()); }

std::string Hasher::Sum() const {
  // Finalising consumes a context, so finish a copy and keep ours running.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, ctx_) != 1) cryptoUnavailable();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(copy, out, &n);
  EVP_MD_CTX_free(copy);
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string Hasher::Finish() {
  char out[EVP_MAX_MD_SIZE];
  return std::string(out, FinishInto(out));
}

size_t Hasher::FinishInto(std::span<char> out) {
  if (out.size() < Size()) {
    // A caller's mistake, not the library's: say so.
    std::fputs("fatal: digest output buffer too small\n", stderr);
    std::abort();
  }
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx_, reinterpret_cast<unsigned char*>(out.data()), &n) != 1) cryptoUnavailable();
  return n;
}

void Hasher::Reset() {
  if (EVP_DigestInit_ex(ctx_, mdOf(algorithm_), nullptr) != 1) cryptoUnavailable();
}

std::string Digest(HashAlgorithm a, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, mdOf(a), nullptr) != 1) cryptoUnavailable();
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string DigestHex(HashAlgorithm a, std::string_view data) { return HexEncode(Digest(a, data)); }

std::string HMAC(HashAlgorithm a, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // OpenSSL treats a null key pointer as "no key"; an empty key must still
  // be a key, so point at a byte.
  static const unsigned char empty = 0;
  const void* k = key.empty() ? static_cast<const void*>(&empty) : key.data();
  if (::HMAC(mdOf(a), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
             data.size(), out, &n) == nullptr) {
    cryptoUnavailable();
  }
  return std::string(reinterpret_cast<const char*>(out), n);
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    size_t chunk = std::min<size_t>(n - done, 1 << 30);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(chunk)) != 1) {
      return Fail("reading random bytes failed");
    }
    done += chunk;
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

uint64_t FNV1a64(std::string_view data) {
  uint64_t h = 14695981039346656037ULL;
  for (char c : data) {
    h ^= static_cast<uint8_t>(c);
    h *= 1099511628211ULL;
  }
  return h;
}

}  // namespace tarnwick::base
