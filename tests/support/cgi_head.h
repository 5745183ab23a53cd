#pragma once
// The head of a CGI program's output (git http-backend's): a "Status" line
// and headers up to a blank line, with CRLF or bare LF line ends.
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "net/response_writer.h"

namespace testsupport {

// Where the head of out ends: the offset of its blank line and the length of
// that separator, or npos when the head is not complete yet.
inline std::pair<size_t, size_t> cgiHeadEnd(std::string_view out) {
  size_t end = out.find("\r\n\r\n"), skip = 4;
  if (size_t alt = out.find("\n\n"); alt != std::string_view::npos && (end == std::string_view::npos || alt < end)) {
    end = alt;
    skip = 2;
  }
  return {end, skip};
}

// Copies the head's headers to w and returns its status (200 without one).
inline int applyCGIHead(tarnwick::net::ResponseWriter& w, std::string_view head) {
  int status = 200;
  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view k = line.substr(0, colon), v = tarnwick::base::TrimSpace(line.substr(colon + 1));
    if (k == "Status") status = std::atoi(std::string(v.substr(0, 3)).c_str());
    else w.Header().Add(k, v);
  }
  return status;
}

}  // namespace testsupport
