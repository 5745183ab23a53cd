#include "core/requests/request_paths.h"

#include "base/text.h"
#include "base/url.h"

namespace tarnwick::handler {

bool hasDotDotSegment(std::string_view path) {
  size_t start = 0;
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
  if (!decoded || *decoded == path) return false;
  return hasDotDotSegment(*decoded);
}

bool ifNoneMatchHits(std::string_view header, std::string_view etag) {
  if (header.empty() || etag.empty()) return false;
  if (header == "*") return true;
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
    if (r.Path.find_first_of("?#") != std::string::npos) {
      net::Error(w, "invalid path", 400);
      return;
    }
    next(w, r);
  };
}

}  // namespace tarnwick::handler
