#pragma once
// Guards and tests on request paths and validators that the core and the
// protocol handlers share.
#include <cstddef>
#include <string>
#include <string_view>

#include "net/response_writer.h"

namespace tarnwick::handler {

// Whether the path has a ".." segment, as sent or after one round of
// percent-decoding (so "%2e%2e" is caught). A path with a malformed escape
// is judged as sent only.
bool containsPathTraversal(std::string_view path);
// Whether a piece between slashes (backslashes count as slashes) is exactly "..".
bool hasDotDotSegment(std::string_view path);

// ---- what a client sends, on its way to an upstream ----
//
// Every protocol handler follows the same three rules with these helpers:
//  1. Decode once. r.Path and the router's path values arrive decoded
//     exactly once; a handler never decodes them again, so "%2500" stays
//     the three characters "%00" and never becomes a NUL.
//  2. Refuse, before anything is looked up, fetched or stored, a name,
//     version or file name for which clientInputProblem answers: 400 in the
//     protocol's own error form. A request refused here never reaches the
//     fetcher, so it can never count against an upstream's breaker.
//  3. Build every upstream URL from escaped pieces: escapeUpstreamSegment
//     for one name, escapeUpstreamPath for a path of several segments.

// Why a name, version or path taken from a request cannot be used, or
// empty when it can: a control byte (CR and LF would split log lines and
// headers; NUL cuts file names short), or a "." or ".." segment that would
// climb out of an upstream's path, or bytes that are not UTF-8 (overlong
// forms included): no registry names a package so, and such a name would
// reach database text and file names raw, or be mangled on its way upstream.
std::string_view clientInputProblem(std::string_view text);
// Whether text holds a byte below 0x20 or 0x7f. They never occur inside a
// multi-byte UTF-8 sequence, so a byte test suffices.
bool hasControlBytes(std::string_view text);
// One path segment for an upstream URL: every byte that is not plain in a
// segment is percent-encoded, "/" included.
std::string escapeUpstreamSegment(std::string_view segment);
// A "/"-separated path for an upstream URL: each segment escaped on its
// own, the slashes kept.
std::string escapeUpstreamPath(std::string_view path);

// A configured upstream base URL: the default when none is configured, and
// every trailing "/" removed, so request paths append to it as they are.
std::string configuredUpstreamURL(std::string_view configured, std::string_view defaultURL);

// Whether the If-None-Match header names the entity tag; weak and strong
// forms of one tag match each other, and "*" matches any tag.
bool ifNoneMatchHits(std::string_view header, std::string_view etag);

// Wraps a protocol router so that a decoded path holding "?" or "#" (they
// can only arrive percent-encoded) is answered 400 "invalid path" before a
// handler could take them for a query or a fragment.
net::Handler rejectQueryChars(net::Handler next);

// Whether a segment of the path as sent holds an escaped "/" ("%2F"). It
// decodes to a separator that the upstream would receive as a real one, in
// a different place of its tree than the client named.
bool hasEncodedSlash(std::string_view rawPath);
// Wraps the router of a protocol whose names and file names never hold a
// "/", so that a path with an escaped one is answered 400 "invalid path".
net::Handler rejectEncodedSlashes(net::Handler next);

// The longest name, version or file name a request may carry in one segment.
inline constexpr size_t kMaxRequestSegment = 255;
// Whether one segment taken from a request (a name, a version, a file name)
// may be used: not empty, at most kMaxRequestSegment bytes, no "/" or "\",
// and nothing clientInputProblem objects to.
bool validRequestSegment(std::string_view segment);
// Why a whole request path (its segments naming directories and files that
// are passed on to an upstream) cannot be used, or empty when it can: what
// clientInputProblem objects to, or a segment holding "\\" or longer than
// kMaxRequestSegment. A leading "/" is allowed.
std::string_view requestPathProblem(std::string_view path);
// Wraps the router of a protocol whose request paths go upstream as they
// stand (escaped), so that a path requestPathProblem objects to is answered
// 400 "invalid path" before anything is looked up or fetched.
net::Handler rejectUnusablePaths(net::Handler next);

}  // namespace tarnwick::handler
