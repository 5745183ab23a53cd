#pragma once
// Pre-filling the cache with container images: what the mirror asks for
// (an image by tags and digests, optionally some platforms) and what it is
// told back. The work itself is ContainerHandler::MirrorImage, which goes
// through the same /v2 dispatch a client pull does, so a later pull finds
// exactly the entries it would have made itself.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarnwick::handler {

// What to mirror. An empty Registry lets the container handler choose the
// upstream by the name alone.
struct ImageRef {
  std::string Registry;
  std::string Name;
  std::vector<std::string> References;  // tags and "sha256:" digests, in order
};

// What one MirrorImage call did; meaningful also beside an error.
struct ImageResult {
  int Fetched = 0;    // manifests newly cached and blobs fetched from upstream
  int64_t Bytes = 0;  // bytes of the blobs fetched (manifests not counted)
  std::vector<std::string> Warnings;
};

// An empty OS or Architecture matches any.
struct Platform {
  std::string OS;
  std::string Architecture;
  std::string Variant;
};

// Every failure that means upstream could not be reached, or answered 429
// or 5xx, wraps this.
inline const base::Error errImageUpstreamUnavailable = base::Error::New("upstream unavailable");

// "sha256:" and 64 lower-case hex digits: the only digests mirrored.
bool isImageDigest(std::string_view s);

// "os/architecture[/variant]", read as written: no case folding, no trimming.
base::Result<Platform> ParsePlatform(std::string_view text);

struct normalizedImageRef {
  std::string registry;
  std::string name;
  std::vector<std::string> references;
};
// Docker Hub host names become its canonical one, Docker Hub names without
// a "/" get "library/", and the name and references are checked.
base::Result<normalizedImageRef> normalizeImageRef(std::string_view registry, std::string_view name,
                                                   const std::vector<std::string>& references,
                                                   std::string_view defaultRegistryURL);

// ---- the OCI documents as the mirror reads them ----

struct ociPlatform {
  std::string OS;
  std::string Architecture;
  std::string Variant;
};

struct ociDescriptor {
  std::string MediaType;
  std::string Digest;
  std::vector<std::string> URLs;
  std::optional<ociPlatform> Platform;
  std::map<std::string, std::string> Annotations;
};

struct ociManifest {
  int64_t SchemaVersion = 0;
  std::string MediaType;
  // Present (even empty) only in an index.
  std::optional<std::vector<ociDescriptor>> Manifests;
  std::optional<ociDescriptor> Config;
  std::vector<ociDescriptor> Layers;
};

// Upstream bytes into the record; members of the wrong type fail, unknown
// ones are ignored, null leaves a member unset.
base::Result<ociManifest> decodeOCIManifest(std::string_view body);

}  // namespace tarnwick::handler
