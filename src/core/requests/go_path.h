#pragma once
// Go module paths as module proxies name them. Module paths are
// case-sensitive but proxies serve them from case-insensitive file systems,
// so each capital letter is written as "!" and its lower case. The one
// encoder for every place that builds a module proxy URL.
#include <string>
#include <string_view>

namespace tarnwick::handler {

// Every "A" to "Z" becomes "!" and the lower-case letter; every other
// character is written unchanged (a byte that is not valid UTF-8 as U+FFFD).
// Versions are never encoded.
std::string goCaseEncode(std::string_view modulePath);

// A case-encoded path (a module path, or a file under it) for an upstream
// URL: each segment escaped, except "!", which module proxies expect as
// written.
std::string escapeGoUpstreamPath(std::string_view path);

}  // namespace tarnwick::handler
