#pragma once
// Scanners read a staged blob back through a signed, expiring URL.
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::handler {

// The signature of a scan-fetch URL: lower-case hex HMAC-SHA256 under key
// of "<path>|<exp>", path unescaped and exp in seconds since 1970.
std::string hmacHex(std::string_view key, std::string_view path, int64_t exp);

}  // namespace tarnwick::handler
