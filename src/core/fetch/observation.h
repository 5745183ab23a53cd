#pragma once
// What an observed fetch saw of its response. The headers, timing and
// status are known when the fetch returns; the byte count and digests only
// once the body has been read to its end, by whoever reads it.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/io.h"
#include "base/result.h"
#include "identity/artifacts/artifact.h"
#include "net/header.h"

namespace tarnwick::fetch {

struct FetchObservation {
  std::string RequestedURL;
  std::string FinalURL;  // the URL that produced the response
  base::Duration ResponseTime{};
  int StatusCode = 0;
  net::Header Headers;  // the observed names present in the response
  int64_t DeclaredSize = -1;
  std::string MediaType;
  int64_t ByteCount = 0;                      // meaningful when Complete
  std::map<std::string, std::string> Digests;  // "sha256", "sha512" -> hex; when Complete
  bool Complete = false;

  // The validated artifact record of the bytes seen: "sha256:" and the
  // observed digest, ByteCount and MediaType.
  base::Result<artifacts::Artifact> Artifact(std::string_view purl, std::string_view filename) const;
};

// The response headers an observation copies, in this order.
inline constexpr std::string_view kObservedHeaders[] = {
    "Accept-Ranges", "Cache-Control", "Content-Disposition", "Content-Encoding", "Content-Length",
    "Content-Range", "Digest",        "ETag",                "Expires",          "Last-Modified",
};

// Copies the observed headers of h, every value of each, canonical names.
net::Header ObservedHeaders(const net::Header& h);

// Wraps body so every byte read is counted and hashed into obs; the first
// clean end of stream completes obs. Owns and closes body.
base::ReadCloserPtr NewObservedBody(base::ReadCloserPtr body, std::shared_ptr<FetchObservation> obs);

}  // namespace tarnwick::fetch
