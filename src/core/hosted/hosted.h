#pragma once
// Hosted packages: files pushed to the proxy for npm, Composer and generic
// downloads, stored like cached artifacts but recorded with the source
// "local" and served in place of anything upstream for the same slot.
//
// The free functions here validate push targets; the Proxy's own hosted
// operations (push, list, delete, lookup) are declared in proxy.h.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/io.h"
#include "base/result.h"

namespace tarnwick::handler {

inline const base::Error ErrPushUnsupported =
    base::Error::New("pushing packages is not supported for this ecosystem");
inline const base::Error errInvalidHostedPath = base::Error::New("invalid package name or version");
// Each piece of a push path names a directory or a file in storage, which no
// file system lets grow past 255 bytes.
inline const base::Error errHostedSegmentTooLong =
    base::Error::New("invalid package name, version or file name: a path segment is longer than 255 bytes");
inline const base::Error ErrAlreadyPushed =
    base::Error::New("this file was already pushed; delete it first to push it again");
inline const base::Error ErrPushedDigestMismatch = base::Error::New("pushed bytes don't match the expected sha256");
inline const base::Error ErrNoPushedVersion = base::Error::New("no pushed artifacts for this version");
inline const base::Error ErrNoPushedFile = base::Error::New("no pushed file of this name for this version");

inline const base::Error ErrUnreadableManifest = base::Error::New("archive has no readable package manifest");
inline const base::Error ErrManifestMismatch =
    base::Error::New("package manifest does not match the pushed name and version");

// The largest manifest kept from a pushed archive.
inline constexpr int64_t kMaxManifestBytes = 1048576;

struct HostedTarget {
  std::string Name;
  std::string Version;
  std::string Filename;
};

// A pushed file as the hosted API lists and returns it.
struct HostedArtifact {
  std::string Version;
  std::string Filename;
  std::string SHA256;
  int64_t Size = 0;
  base::Time PushedAt{};  // UTC
};

// A pushed version as the npm and Composer handlers merge it into metadata.
struct localVersion {
  std::string Version;
  std::string Filename;
  std::string SHA256;
  std::string Integrity;
  std::string Manifest;  // compact JSON recorded at push time
  base::Time PushedAt{};
};

bool HostedSupported(std::string_view ecosystem);
// Whether a push path of the ecosystem ends in a client-chosen file name
// (generic) rather than at the version (npm, Composer derive the name).
bool HostedFileInPath(std::string_view ecosystem);
base::Status ValidateHostedPath(std::string_view ecosystem, std::string_view name, std::string_view version,
                                std::string_view filename);
base::Result<HostedTarget> HostedTargetFor(std::string_view ecosystem, std::string_view name,
                                           std::string_view version, std::string_view filename);

// ---- manifests inside pushed archives ----

// The compact manifest of a pushed archive, or none for an ecosystem whose
// files carry no manifest.
base::Result<std::optional<std::string>> readHostedManifest(std::string_view ecosystem, base::Reader& r,
                                                            const HostedTarget& target);
base::Result<std::string> readNPMManifest(base::Reader& r, const HostedTarget& target);
base::Result<std::string> readComposerManifest(base::Reader& r, const HostedTarget& target);
struct archiveEntry {
  std::string name;  // as stored
  bool dir = false;
};
// The index of the composer.json to read among a zip's entries.
base::Result<size_t> composerManifestEntry(const std::vector<archiveEntry>& entries);
bool isTopLevelManifest(std::string_view entryName, std::string_view manifestName);

struct decodedManifest {
  std::string compact;
  std::string name;
  std::string version;
};
base::Result<decodedManifest> decodeManifest(base::Reader& r);

}  // namespace tarnwick::handler
