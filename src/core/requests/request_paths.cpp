/*
 * Checks and shapes request paths and client-supplied names before they reach an upstream. The
 * segment scanners split on both "/" and "\" and run one index past the end, so the last segment
 * is checked too. containsPathTraversal repeats the ".." test after one round of decoding. The
 * three reject wrappers answer 400 "invalid path" when their test fails and otherwise call next.
 * The escape helpers build upstream URLs, and ifNoneMatchHits compares validators.
 */
#include "core/requests/request_paths.h"

#include "base/text.h"
#include "base/url.h"

namespace tarnwick::handler {

bool hasDotDotSegment(std::string_view path) {
  size_t start = 0;
  // Because i reaches path.size(), a final segment with no separator after it is compared. For
  // "a/..", at i=4 the piece is "..", so the result is true.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (path.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

bool containsPathTraversal(std::string_view path) {
  if (hasDotDotSegment(path)) return true;
  // One round only: a doubly encoded dot reaches the handler still encoded,
  // and nothing downstream decodes it again.
  auto decoded = base::PathUnescape(path);
  // Decoding that fails or changes nothing needs no second test. "%2e%2e/x" decodes to "../x" and
  // is caught.
  if (!decoded || *decoded == path) return false;
  return hasDotDotSegment(*decoded);
}

bool hasControlBytes(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string_view clientInputProblem(std::string_view text) {
  if (hasControlBytes(text)) return "contains a control character";
  if (!base::ValidUTF8(text)) return "is not valid UTF-8";
  // Same scan as hasDotDotSegment, but "." is refused as well.
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/' || text[i] == '\\') {
      std::string_view seg = text.substr(start, i - start);
      if (seg == "." || seg == "..") return "contains a relative path segment";
      start = i + 1;
    }
  }
  return {};
}

std::string escapeUpstreamSegment(std::string_view segment) { return base::PathEscape(segment); }

std::string escapeUpstreamPath(std::string_view path) {
  std::string out;
  // An eighth of extra room covers a few escapes; append grows the string if more are needed.
  out.reserve(path.size() + path.size() / 8);
  // Empty pieces are kept, so "a//b" keeps both slashes. "a b/c" becomes the escape of "a b", then
  // "/", then "c".
  for (;;) {
    size_t slash = path.find('/');
    out.append(base::PathEscape(path.substr(0, slash)));
    if (slash == std::string_view::npos) return out;
    out.push_back('/');
    path.remove_prefix(slash + 1);
  }
}

bool ifNoneMatchHits(std::string_view header, std::string_view etag) {
  if (header.empty() || etag.empty()) return false;
  if (header == "*") return true;
  // "W/" is stripped from both sides, so W/"v1" and "v1" match. For the header `W/"v1", "v2"` and
  // the etag `"v1"`, the first entry hits.
  base::CutPrefix(etag, "W/");
  while (true) {
    size_t comma = header.find(',');
    std::string_view entry = base::TrimSpace(header.substr(0, comma));
    base::CutPrefix(entry, "W/");
    if (entry == etag) return true;
    if (comma == std::string_view::npos) return false;
    header.remove_prefix(comma + 1);
  }
}

net::Handler rejectQueryChars(net::Handler next) {
  return [next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    // r.Path is already decoded, so a "?" or "#" in it was sent percent-encoded.
    if (r.Path.find_first_of("?#") != std::string::npos) {
      net::Error(w, "invalid path", 400);
      return;
    }
    next(w, r);
  };
}

bool hasEncodedSlash(std::string_view rawPath) {
  // at + 2 < size guarantees both hex digits exist. "a%2Fb" hits at index 1; a trailing "%2" is
  // too short and does not.
  for (size_t at = rawPath.find('%'); at != std::string_view::npos; at = rawPath.find('%', at + 1)) {
    if (at + 2 < rawPath.size() && rawPath[at + 1] == '2' && (rawPath[at + 2] == 'F' || rawPath[at + 2] == 'f')) {
      return true;
    }
  }
  return false;
}

net::Handler rejectEncodedSlashes(net::Handler next) {
  return [next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    if (hasEncodedSlash(r.RawPath)) return net::Error(w, "invalid path", 400);
    next(w, r);
  };
}

bool validRequestSegment(std::string_view segment) {
  return !segment.empty() && segment.size() <= kMaxRequestSegment &&
         segment.find_first_of("/\\") == std::string_view::npos && clientInputProblem(segment).empty();
}

std::string_view requestPathProblem(std::string_view path) {
  // Empty segments pass here; only length and backslashes are tested, since clientInputProblem
  // already refused "." and "..".
  if (path.starts_with('/')) path.remove_prefix(1);
  if (std::string_view why = clientInputProblem(path); !why.empty()) return why;
  for (size_t start = 0;;) {
    const size_t slash = path.find('/', start);
    const std::string_view seg = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (seg.size() > kMaxRequestSegment || seg.find('\\') != std::string_view::npos) return "has an unusable segment";
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

net::Handler rejectUnusablePaths(net::Handler next) {
  return [next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    if (!requestPathProblem(r.Path).empty()) return net::Error(w, "invalid path", 400);
    next(w, r);
  };
}

std::string configuredUpstreamURL(std::string_view configured, std::string_view defaultURL) {
  std::string_view url = configured.empty() ? defaultURL : configured;
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

}  // namespace tarnwick::handler
