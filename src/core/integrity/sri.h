#pragma once
// Subresource Integrity texts: white-space separated "<name>-<base64>"
// entries, each optionally followed by "?options", which are ignored.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/integrity/digest.h"

namespace tarnwick::integrity {

// The digests of one text, in text order; duplicates and several
// algorithms may occur.
using SRI = std::vector<Digest>;

// Every entry must parse; the first bad one fails the whole text, naming
// the entry by its 1-based position. Padded, unpadded and URL-safe base64
// are all read.
base::Result<SRI> ParseSRI(std::string_view text);
// The SRI forms of the digests that have one, joined with one blank.
std::string FormatSRI(std::span<const Digest> digests);

}  // namespace tarnwick::integrity
