#include "core/integrity/digest.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "core/integrity/algorithm_internal.h"

namespace tarnwick::integrity {

base::Result<Digest> Digest::FromBytes(integrity::Algorithm algorithm, std::string_view bytes) {
  return FromOwnedBytes(algorithm, std::string(bytes));
}

base::Result<Digest> Digest::FromOwnedBytes(integrity::Algorithm algorithm, std::string bytes) {
  size_t size = algorithm.Size();
  if (size == 0) return base::Fail(detail::unsupported(algorithm));
  if (bytes.size() != size) {
    return base::Fail(fmt::format("{} digest has {} bytes, want {}", algorithm.String(), bytes.size(), size));
  }
  return Digest(algorithm, std::move(bytes));
}

std::string Digest::Hex() const { return base::HexEncode(bytes_); }

std::string Digest::SRI() const {
  const auto* info = detail::lookup(algorithm_);
  if (info == nullptr || !info->sri) return {};
  std::string out(info->name);
  out += '-';
  base::Base64Std.AppendEncode(out, bytes_);
  return out;
}

std::string Digest::Checksum() const {
  std::string out = algorithm_.String();
  out += '-';
  base::AppendHex(out, bytes_);
  return out;
}

bool Digest::Equal(const Digest& other) const {
  if (algorithm_ != other.algorithm_) return false;
  size_t size = algorithm_.Size();
  if (size == 0 || bytes_.size() != size || other.bytes_.size() != size) return false;
  return base::ConstantTimeEqual(bytes_, other.bytes_);
}

base::Result<Digest> ParseHex(Algorithm algorithm, std::string_view text) {
  std::string name = algorithm.String();
  size_t size = algorithm.Size();
  if (size == 0) return base::Fail(detail::unsupported(algorithm), fmt::format("parse {} hex digest", name));
  if (text.size() != 2 * size) {
    return base::Fail(fmt::format("parse {} hex digest: encoding has {} bytes, want {}", name, text.size(), 2 * size));
  }
  auto bytes = base::HexDecode(text);
  if (!bytes) return base::Fail(bytes.error(), fmt::format("parse {} hex digest", name));
  return Digest::FromOwnedBytes(algorithm, std::move(*bytes));
}

base::Result<Digest> ParseChecksum(std::string_view text) {
  text = base::TrimSpace(text);
  size_t sep = text.find_first_of("-:");
  if (sep == std::string_view::npos) return base::Fail("parse checksum: missing algorithm prefix");
  auto algorithm = detail::parseAlgorithm(text.substr(0, sep));
  if (!algorithm) return base::Fail(algorithm.error(), "parse checksum");
  auto digest = ParseHex(*algorithm, text.substr(sep + 1));
  if (!digest) return base::Fail(digest.error(), "parse checksum");
  return digest;
}

}  // namespace tarnwick::integrity
