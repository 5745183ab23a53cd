/*
 * Parses a Retry-After value into a positive wait from now, capping it at 2147483647 seconds.
 */
#include "core/client/retry_after.h"

#include "base/text.h"
#include "base/time.h"

namespace tarnwick::client {

namespace {
constexpr int64_t kMaxSeconds = 2147483647;
}

std::optional<base::Duration> parseRetryAfter(std::string_view text, base::Time now) {
  std::string_view s = base::TrimSpace(text);
  if (s.empty()) return std::nullopt;
  bool digits = true;
  for (char c : s) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    int64_t n = 0;
    for (char c : s) {
      n = n * 10 + (c - '0');
      // The cap is checked after every digit, so a long digit string stops at the cap and never
      // overflows.
      if (n > kMaxSeconds) {
        n = kMaxSeconds;
        break;
      }
    }
    // A value of "0" or "000" asks for no wait.
    if (n == 0) return std::nullopt;
    return std::chrono::seconds(n);
  }
  // Any text holding a non-digit, such as "-5" or "1.5", is tried as a date.
  auto at = base::ParseHTTPDate(s);
  if (!at || !(*at > now)) return std::nullopt;
  return std::min<base::Duration>(*at - now, std::chrono::seconds(kMaxSeconds));
}

}  // namespace tarnwick::client
