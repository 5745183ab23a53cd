#pragma once
// Guards and tests on request paths and validators that the core and the
// protocol handlers share.
#include <string_view>

#include "net/response_writer.h"

namespace tarnwick::handler {

// Whether the path has a ".." segment, as sent or after one round of
// percent-decoding (so "%2e%2e" is caught). A path with a malformed escape
// is judged as sent only.
bool containsPathTraversal(std::string_view path);
// Whether a piece between slashes (backslashes count as slashes) is exactly "..".
bool hasDotDotSegment(std::string_view path);

// Whether the If-None-Match header names the entity tag; weak and strong
// forms of one tag match each other, and "*" matches any tag.
bool ifNoneMatchHits(std::string_view header, std::string_view etag);

// Wraps a protocol router so that a decoded path holding "?" or "#" (they
// can only arrive percent-encoded) is answered 400 "invalid path" before a
// handler could take them for a query or a fragment.
net::Handler rejectQueryChars(net::Handler next);

}  // namespace tarnwick::handler
