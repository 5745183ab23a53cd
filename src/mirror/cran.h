#pragma once
// A CRAN repository's index of current source packages, as the mirror reads
// it: which tarballs are current, and the MD5 sum each should have.
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarnwick::mirror {

// The decompressed index may hold at most this many bytes.
inline constexpr int64_t kMaxCRANIndex = 64 << 20;

// Gzip data decompressed under kMaxCRANIndex; anything else (an index
// served uncompressed) unchanged.
base::Result<std::string> gunzipLimited(std::string_view data);

// "<Package>_<Version>.tar.gz" of every record that names both, mapped to
// its "MD5sum" ("" when it has none). Lines may be at most 1 MiB long.
base::Result<std::map<std::string, std::string>> parseCRANPackages(std::string_view data);

}  // namespace tarnwick::mirror
