/*
 * Turns digests into their text forms and back, checking every digest against the algorithm table.
 * FromBytes is the one road to a filled Digest: ParseHex decodes into a stack buffer and hands the
 * bytes to it, and ParseChecksum splits off the name and hands the rest to ParseHex. Hex, SRI and
 * Checksum only format the held bytes.
 */
#include "core/integrity/digest.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "core/integrity/algorithm_internal.h"

namespace tarnwick::integrity {

base::Result<Digest> Digest::FromBytes(integrity::Algorithm algorithm, std::string_view bytes) {
  size_t size = algorithm.Size();
  // A size of 0 marks a code outside the table.
  if (size == 0) return base::Fail(detail::unsupported(algorithm));
  if (bytes.size() != size) {
    return base::Fail(fmt::format("{} digest has {} bytes, want {}", algorithm.String(), bytes.size(), size));
  }
  static_assert(kMaxSize <= UINT8_MAX);
  // The check keeps the private constructor from copying past the inline array.
  if (size > kMaxSize) return base::Fail(detail::unsupported(algorithm));
  return Digest(algorithm, bytes);
}

std::string Digest::Hex() const { return base::HexEncode(View()); }

std::string Digest::SRI() const {
  const auto* info = detail::lookup(algorithm_);
  if (info == nullptr || !info->sri) return {};
  std::string out(info->name);
  out += '-';
  base::Base64Std.AppendEncode(out, View());
  return out;
}

std::string Digest::Checksum() const {
  std::string out = algorithm_.String();
  out += '-';
  base::AppendHex(out, View());
  return out;
}

bool Digest::Equal(const Digest& other) const {
  if (algorithm_ != other.algorithm_) return false;
  size_t size = algorithm_.Size();
  // A default Digest has size_ 0, so it equals nothing, not even another empty digest.
  if (size == 0 || size_ != size || other.size_ != size) return false;
  return base::ConstantTimeEqual(View(), other.View());
}

base::Result<Digest> ParseHex(Algorithm algorithm, std::string_view text) {
  std::string name = algorithm.String();
  size_t size = algorithm.Size();
  if (size == 0) return base::Fail(detail::unsupported(algorithm), fmt::format("parse {} hex digest", name));
  // For sha256 (32 bytes) exactly 64 characters are wanted. The length is checked before decoding,
  // so at most 128 digits reach the 64-byte buffer.
  if (text.size() != 2 * size) {
    return base::Fail(fmt::format("parse {} hex digest: encoding has {} bytes, want {}", name, text.size(), 2 * size));
  }
  char buf[Digest::kMaxSize];
  auto n = base::HexDecodeInto(buf, text);
  if (!n) return base::Fail(n.error(), fmt::format("parse {} hex digest", name));
  return Digest::FromBytes(algorithm, {buf, *n});
}

base::Result<Digest> ParseChecksum(std::string_view text) {
  text = base::TrimSpace(text);
  // The first '-' or ':' ends the name, so "SHA256:ab…" yields the name "SHA256" and the hex after
  // the colon.
  size_t sep = text.find_first_of("-:");
  if (sep == std::string_view::npos) return base::Fail("parse checksum: missing algorithm prefix");
  auto algorithm = detail::parseAlgorithm(text.substr(0, sep));
  if (!algorithm) return base::Fail(algorithm.error(), "parse checksum");
  auto digest = ParseHex(*algorithm, text.substr(sep + 1));
  if (!digest) return base::Fail(digest.error(), "parse checksum");
  return digest;
}

}  // namespace tarnwick::integrity
