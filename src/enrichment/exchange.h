#pragma once
// One request to an outside JSON service (the OSV API, the package-metadata
// service) with the body read under bounds: those services are not ours,
// and a broken or hostile answer must cost an error, never unbounded memory.
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "net/client.h"

namespace tarnwick::enrichment::detail {

// An error answer is only quoted in the error text; its first 64 KiB say
// what went wrong.
inline constexpr int64_t maxErrorBody = 64 << 10;
// A successful answer, after decompression.
inline constexpr int64_t maxResponseBody = 64 << 20;

struct Answer {
  int StatusCode = 0;
  net::Header Header;
  // A 200's whole body (gunzipped when so encoded), or the first
  // maxErrorBody bytes of any other status's body.
  std::string Body;
  // Why a 200's body could not be read whole: a broken transfer, a body
  // over the limit, a gzip stream that does not decode.
  base::Error BodyErr;
};

// Sends req, asking for gzip, and reads the answer. Fails only when no
// answer arrived (the transport's error).
base::Result<Answer> Exchange(const net::Client& c, net::ClientRequest& req);

}  // namespace tarnwick::enrichment::detail
