#include "core/integrity/sri.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/encoding.h"
#include "base/text.h"
#include "core/integrity/algorithm_internal.h"

namespace tarnwick::integrity {
namespace {

base::Result<Digest> parseEntry(std::string_view entry) {
  entry = entry.substr(0, entry.find('?'));
  size_t dash = entry.find('-');
  if (dash == std::string_view::npos) return base::Fail("missing algorithm prefix");
  auto algorithm = detail::parseAlgorithm(entry.substr(0, dash));
  if (!algorithm) return base::Fail(algorithm.error());
  if (!detail::lookup(*algorithm)->sri) {
    return base::Fail(fmt::format("{} is not a Subresource Integrity algorithm", algorithm->String()));
  }
  std::string_view encoded = entry.substr(dash + 1);
  size_t size = algorithm->Size();
  size_t padded = base::Base64Std.EncodedLen(size);
  if (encoded.size() != padded && encoded.size() != base::Base64RawStd.EncodedLen(size)) {
    return base::Fail(fmt::format("{} digest encoding has {} bytes, incompatible with {}-byte digest",
                                  algorithm->String(), encoded.size(), size));
  }
  // Read URL-safe base64 too, as some registries write it.
  std::string standard;
  // (One pass: find_first_of would search the set once per character.)
  if (std::any_of(encoded.begin(), encoded.end(), [](char c) { return c == '-' || c == '_'; })) {
    standard = encoded;
    std::replace(standard.begin(), standard.end(), '-', '+');
    std::replace(standard.begin(), standard.end(), '_', '/');
    encoded = standard;
  }
  // The length was checked above, so the digest's own size bounds the room.
  char buf[base::Base64Encoding::MaxDecodedLen(4 * ((Digest::kMaxSize + 2) / 3))];
  auto n = encoded.size() == padded ? base::Base64Std.DecodeInto(buf, encoded)
                                    : base::Base64RawStd.DecodeInto(buf, encoded);
  if (!n) return base::Fail(n.error());
  return Digest::FromBytes(*algorithm, {buf, *n});
}

}  // namespace

base::Result<SRI> ParseSRI(std::string_view text) {
  // A text has one entry, or a few: those are split on the stack.
  std::string_view few[4];
  std::vector<std::string_view> many;
  // FieldsInto counts every field, also those past the room it was given.
  const size_t n = base::FieldsInto(text, few);
  std::span<const std::string_view> entries(few, std::min(n, std::size(few)));
  if (n > std::size(few)) {
    many = base::Fields(text);
    entries = many;
  }
  if (entries.empty()) return base::Fail("parse SRI: empty metadata");
  SRI out;
  out.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    auto digest = parseEntry(entries[i]);
    if (!digest) return base::Fail(digest.error(), fmt::format("parse SRI entry {}", i + 1));
    out.push_back(std::move(*digest));
  }
  return out;
}

std::string FormatSRI(std::span<const Digest> digests) {
  std::string out;
  for (const Digest& d : digests) {
    std::string sri = d.SRI();
    if (sri.empty()) continue;
    if (!out.empty()) out += ' ';
    out += sri;
  }
  return out;
}

}  // namespace tarnwick::integrity
