#pragma once
// The licence and exception identifier registry shared by the parser, the
// name normaliser and the lax rewrite. Internal to the spdx folder.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/text.h"
#include "enrichment/spdx/expression.h"

namespace tarnwick::spdx {

// 64-bit FNV-1a over the bytes with ASCII upper-case letters folded to lower
// case; foldHashParts continues one hash over several texts in turn.
uint64_t foldHash(std::string_view s, uint64_t h = 14695981039346656037ull);
inline uint64_t foldHashParts(std::string_view a, std::string_view b) { return foldHash(b, foldHash(a)); }

// Canonical identifier for a text written in any case, or empty. The views
// point into data that lives as long as the process.
std::string_view lookupLicense(std::string_view s);
std::string_view lookupException(std::string_view s);
// The identifier equal, ignoring case, to base followed by suffix, found
// without joining the two.
std::string_view lookupLicenseWithSuffix(std::string_view base, std::string_view suffix);

// upgradeGPL rewrites the deprecated GNU identifiers to their -only and
// -or-later forms; any other text comes back unchanged.
std::string upgradeGPL(std::string_view id);

bool validIdentifier(std::string_view s);

// White space as the lexers see it: the length of the Unicode white-space
// character that starts at s[i], or 0. Characters are decoded from UTF-8, so
// a byte of a longer sequence never counts alone (0xA0 ends the encoding of
// U+00A0 but also of many letters); an invalid byte is no white space.
inline size_t spaceAt(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || c == 0x20 ? 1 : 0;
  base::DecodedRune r = base::DecodeRune(s.substr(i));
  return base::IsSpace(r.rune) ? size_t(r.size) : 0;
}
inline bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
bool hasPrefixFold(std::string_view s, std::string_view prefix);
bool hasNonASCII(std::string_view s);

// failLicense fails with a LicenseError of err and the licence text.
std::unexpected<base::Error> failLicense(std::string license, const base::Error& err);

// The strict parse of an already trimmed text: grammar, then the GPL
// upgrade, no lax rewrite.
base::Result<ExpressionPtr> parseStrict(std::string_view text);

// The lax rewrite of text that the strict parser rejected.
base::Result<std::string> normalizeExpressionString(std::string_view text);

// One token of the lax rewrite: a word (all flags false), an operator
// ("AND", "OR", "WITH"), a parenthesis or a plus sign.
struct tokenForNorm {
  std::string_view value;
  bool isOp = false;
  bool isParen = false;
  bool isPlus = false;
};
std::vector<tokenForNorm> tokenizeForNormalization(std::string_view s);

// normalizeName maps one licence name, written as the lax rewrite hands its
// runs of words over (single blanks, a plus sign joined to its word), to an
// identifier on the licence list (or that and "+"), or fails with
// ErrInvalidLicense. It is the one rule behind Normalize and the lax rewrite.
base::Result<std::string> normalizeName(std::string_view name);

}  // namespace tarnwick::spdx
