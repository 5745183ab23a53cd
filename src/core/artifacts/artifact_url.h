#pragma once
// Artifact requests by upstream URL: the digests a registry declares, the
// pre-signed downloads whose secret query must never become the artifact's
// identity, and the upstream Last-Modified a handler may ask to learn.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"

namespace tarnwick::handler {

inline const base::Error errUnsupportedDigest = base::Error::New("unsupported digest");
inline const base::Error errDownloadSize = base::Error::New("download size mismatch");

// A pre-signed download registered for the fetches of one request.
struct signedDownload {
  std::string signed_;   // fetched
  std::string recorded;  // the identity: the URL without user information, query and fragment
  int64_t size = -1;     // exact length the body must have; negative: unchecked
};
inline const base::ContextKey<signedDownload> signedDownloadKey;

// Registers a signed download; the caller hands the returned URL to the core
// in place of the signed one. An unparsable URL is returned unchanged and
// registers nothing.
std::pair<base::Context, std::string> withSignedDownload(const base::Context& ctx, std::string_view signedURL,
                                                         int64_t size);

// Told the upstream Last-Modified of the file fetched under the context.
using lastModifiedFunc = std::function<void(base::Time)>;
inline const base::ContextKey<lastModifiedFunc> upstreamLastModifiedKey;
inline base::Context WithUpstreamLastModified(const base::Context& ctx, lastModifiedFunc f) {
  return base::WithValue(ctx, upstreamLastModifiedKey, std::move(f));
}

// What an OCI digest expects: a SHA-256 hex, or an integrity text.
struct expectedDigests {
  std::string sha256;
  std::string integrity;
};
base::Result<expectedDigests> digestChecks(std::string_view digest);
// Whether data has exactly this OCI digest.
base::Status verifyDigest(std::string_view digest, std::string_view data);

}  // namespace tarnwick::handler
