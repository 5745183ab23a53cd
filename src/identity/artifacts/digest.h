#pragma once
// Content digests in the OCI form "algorithm:encoded", limited to the
// algorithms the proxy verifies: sha256, sha384 and sha512 with lower-case
// hexadecimal encodings of 64, 96 and 128 digits.
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace tarnwick::artifacts {

inline const base::Error ErrDigestUnsupported = base::Error::New("unsupported digest algorithm");
inline const base::Error ErrDigestInvalidFormat = base::Error::New("invalid checksum digest format");
inline const base::Error ErrDigestInvalidLength = base::Error::New("invalid checksum digest length");

// Fails with one of the three sentinels above.
base::Status ValidateDigest(std::string_view digest);

}  // namespace tarnwick::artifacts
