#pragma once
// Answering an artifact request from a CacheResult: a signed redirect, or
// the bytes with an entity tag, one byte range and HEAD; and the small
// replies the protocol handlers share.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/io.h"
#include "core/proxy.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace tarnwick::handler {

// Serves the result for r's method and closes its reader before returning.
// Without a request it serves as a GET without range handling.
void ServeArtifactRequest(net::ResponseWriter& w, const net::Request* r, CacheResult result);
void serveArtifactResponse(net::ResponseWriter& w, std::string_view method, const net::Request* r,
                           CacheResult& result);
// False: the request is to be answered with the whole body instead.
bool serveArtifactRange(net::ResponseWriter& w, const net::Request& r, CacheResult& result, base::Seeker& seeker);

// Reads a stored blob whole through its verifying reader before a range of
// it is served, unless result.verified knows this version of it verified;
// a blob that verifies is remembered there. An error wrapping
// errDigestMismatch for a damaged blob (its record is dropped by then).
base::Status verifyWholeForRange(CacheResult& result);

// Whether a GET or HEAD may be answered 304: If-None-Match names the
// artifact's tag (weakly, or "*"), or, without If-None-Match, the artifact
// was stored no later than If-Modified-Since (storedAt zero: never).
bool artifactNotModified(const net::Request& r, std::string_view etag, base::Time storedAt);

// The entity tag of an artifact digest ("sha256:<hex>" gives "\"<hex>\""); ""
// for a digest without one.
std::string artifactETag(std::string_view digest);

// The If-Range precondition: only a strong entity tag equal to etag holds.
bool ifRangeMatches(const net::Request& r, std::string_view etag);

struct byteRange {
  int64_t start = 0;
  int64_t end = 0;  // inclusive
  bool recognised = false;
  bool satisfiable = false;
};
// One Range header value against an artifact of size bytes.
byteRange parseByteRange(std::string_view value, int64_t size);
// A non-negative decimal of at most 63 bits, digits only.
std::optional<int64_t> parseRangeNumber(std::string_view s);

// What a body copy to a client came to: the bytes written and, when it
// failed, why (a read or write error, or a body shorter or longer than its
// length).
struct bodyCopy {
  int64_t written = 0;
  base::Error err;
};
// Copies reader to the client without aborting. With limited, exactly length
// bytes are sent; otherwise the whole reader, which must come to exactly
// length bytes when length is above zero. Bytes past the length are never
// sent. A body of unknown length (below zero) is flushed as it arrives.
bodyCopy copyBody(net::ResponseWriter& w, base::Reader& reader, int64_t length, bool limited);
// copyBody, aborting the response when the copy failed, so a client never
// takes a short body for a complete one. False when it aborted.
bool copyArtifactBody(net::ResponseWriter& w, base::Reader& reader, int64_t length, bool limited);

// Sends a whole body of length bytes straight from the local file under
// reader, when it has one and nothing was read from it yet; a verifying
// reader's checks are applied to the file, and a body that fails them, or
// whose file is not length bytes long, is aborted before its final chunk.
// nullopt: not such a reader, nothing was sent, copy through the reader.
// Otherwise whether the body went out whole (false: the reply was aborted).
std::optional<bool> sendStoredFile(net::ResponseWriter& w, base::Reader& reader, int64_t length);

// A body that went past the length announced for it.
inline const base::Error errBodyTooLong = base::Error::New("body longer than its announced length");

// {"error":"<message, quoted>"} as application/json, without a newline.
void JSONError(net::ResponseWriter& w, int status, std::string_view message);

}  // namespace tarnwick::handler
