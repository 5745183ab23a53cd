/*
 * Case-encodes Go module paths for module proxy URLs, and escapes such paths for upstream requests
 * while keeping the "!" markers the encoding adds.
 */
#include "core/requests/go_path.h"

#include "base/text.h"
#include "core/requests/request_paths.h"

namespace tarnwick::handler {

std::string goCaseEncode(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 4);
  while (!path.empty()) {
    base::DecodedRune d = base::DecodeRune(path);
    // Only ASCII capitals get the "!" prefix, so "Azure" becomes "!azure".
    if (d.rune >= 'A' && d.rune <= 'Z') {
      out.push_back('!');
      out.push_back(static_cast<char>(d.rune - 'A' + 'a'));
    } else {
      base::AppendRune(out, d.rune);
    }
    path.remove_prefix(static_cast<size_t>(d.size));
  }
  return out;
}

std::string escapeGoUpstreamPath(std::string_view path) {
  std::string out = escapeUpstreamPath(path);
  // Each "%21" in the escaped result turns back into "!", rescanning from the start.
  for (size_t at; (at = out.find("%21")) != std::string::npos;) out.replace(at, 3, "!");
  return out;
}

}  // namespace tarnwick::handler
