/*
 * Each Algorithm code is an index into kAlgorithms, which gives its name, digest size in bytes and
 * hash. parseAlgorithm maps a name case-insensitively back to that index. Codes past the table
 * have no entry: String prints them as "Algorithm(n)" and Size returns 0.
 */
#include "core/integrity/algorithm.h"

#include <fmt/format.h>

#include <array>

#include "base/text.h"
#include "core/integrity/algorithm_internal.h"

namespace tarnwick::integrity {
namespace detail {
namespace {

// The position is the code: sha256 is 0, sha1 is 4, so reordering entries changes every stored
// code.
constexpr std::array<algorithmInfo, 5> kAlgorithms{{
    {"sha256", 32, true, 3, base::HashAlgorithm::SHA256},
    {"sha384", 48, true, 4, base::HashAlgorithm::SHA384},
    {"sha512", 64, true, 5, base::HashAlgorithm::SHA512},
    {"md5", 16, false, 1, base::HashAlgorithm::MD5},
    {"sha1", 20, false, 2, base::HashAlgorithm::SHA1},
}};

// No known name is longer; anything longer is refused before it is copied
// and lower-cased, so a hostile text costs nothing.
constexpr size_t kMaxNameLen = 6;

}  // namespace

const algorithmInfo* lookup(Algorithm a) {
  return a.Code() < kAlgorithms.size() ? &kAlgorithms[a.Code()] : nullptr;
}

base::Result<Algorithm> parseAlgorithm(std::string_view name) {
  // "SHA-256" has 7 characters and is refused here, without its name in the message.
  if (name.size() > kMaxNameLen) return base::Fail("unsupported algorithm");
  std::string lower = base::ToLowerASCII(name);
  for (size_t i = 0; i < kAlgorithms.size(); ++i) {
    // "SHA512" lowers to "sha512" and returns code 2.
    if (kAlgorithms[i].name == lower) return Algorithm(static_cast<uint8_t>(i));
  }
  return base::Fail(fmt::format("unsupported algorithm {}", base::Quote(name)));
}

base::Error unsupported(Algorithm a) {
  return base::Error::New(fmt::format("unsupported algorithm {}", base::Quote(a.String())));
}

}  // namespace detail

std::string Algorithm::String() const {
  if (const auto* info = detail::lookup(*this)) return std::string(info->name);
  // code_ prints as a number, as in "Algorithm(7)".
  return fmt::format("Algorithm({})", code_);
}

size_t Algorithm::Size() const {
  const auto* info = detail::lookup(*this);
  return info ? info->size : 0;
}

}  // namespace tarnwick::integrity
