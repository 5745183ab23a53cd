#pragma once
// The validated description of one downloadable file: its package version's
// canonical package URL, its content digest, size, file name and media type.
// Built only through New, so a held Artifact always passed the checks.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarnwick::artifacts {

struct Artifact {
  std::string PURL;    // canonical formatter text, subpath canonical
  std::string Digest;  // "sha256:<64 hex>" and the like
  int64_t Size = 0;
  std::string Filename;   // as served; not checked
  std::string MediaType;  // not checked

  // The checks of New, and the stored PURL must already be canonical.
  base::Status Validate() const;

  bool operator==(const Artifact&) const = default;
};

// Parses and canonicalises the package URL, checks the digest and the size.
// Errors: "PURL: <parse error>", "PURL subpath: ...", "digest: <digest
// error>", "size: must be zero or greater".
base::Result<Artifact> New(std::string_view purl, std::string_view digest, int64_t size, std::string_view filename,
                           std::string_view mediaType);

}  // namespace tarnwick::artifacts
