#pragma once
// The licence and exception identifier registry shared by the parser, the
// name normaliser and the lax rewrite. Internal to the spdx folder.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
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

// White space as the lexers see it: the bytes for which the Unicode white
// space test holds when the byte is taken as a code point.
inline bool isSpaceByte(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0; }
bool hasPrefixFold(std::string_view s, std::string_view prefix);
bool hasNonASCII(std::string_view s);

// failLicense fails with a LicenseError of err and the licence text.
std::unexpected<base::Error> failLicense(std::string license, const base::Error& err);

// The strict parse of an already trimmed text: grammar, then the GPL
// upgrade, no lax rewrite.
base::Result<ExpressionPtr> parseStrict(std::string_view text);

// The lax rewrite of text that the strict parser rejected.
base::Result<std::string> normalizeExpressionString(std::string_view text);

}  // namespace tarnwick::spdx
