/*
 * Turns counts, byte sizes and ages into the short display strings declared in the header; each
 * call builds its text in one pass and no state is kept between calls.
 */
#include "server/format.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include "base/time.h"

namespace tarnwick::server {

std::string formatCount(int64_t n) {
  std::string digits = std::to_string(n);
  // The sign is copied through and the grouping counts digits only: for -1234567, len is 7 and
  // commas go before i = 1 and i = 4, giving "-1,234,567".
  size_t start = digits[0] == '-' ? 1 : 0;
  std::string out(digits, 0, start);
  size_t len = digits.size() - start;
  for (size_t i = 0; i < len; ++i) {
    if (i > 0 && (len - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[start + i]);
  }
  return out;
}

std::string formatSize(int64_t bytes) {
  constexpr int64_t unit = 1024;
  if (bytes < unit) return fmt::format("{} B", bytes);
  int64_t div = unit;
  int exp = 0;
  // Each further division that stays at or above 1024 moves one unit up the "KMGTPE" letters: for
  // 1536 the quotient 1 never enters the loop, so div is 1024 and the text is "1.5 KB".
  for (int64_t n = bytes / unit; n >= unit; n /= unit) {
    div *= unit;
    ++exp;
  }
  return fmt::format(FMT_COMPILE("{:.1f} {}B"), static_cast<double>(bytes) / static_cast<double>(div), "KMGTPE"[exp]);
}

std::string formatTimeAgo(base::Time t, base::Time now) {
  if (t.IsZero()) return {};
  base::Duration age = now - t;
  if (age < base::Minute) return "just now";
  if (age < base::Hour) {
    int64_t m = age / base::Minute;
    return m == 1 ? "1 min ago" : fmt::format("{} mins ago", m);
  }
  if (age < 24 * base::Hour) {
    int64_t h = age / base::Hour;
    return h == 1 ? "1 hour ago" : fmt::format("{} hours ago", h);
  }
  if (age < 7 * 24 * base::Hour) {
    int64_t d = age / base::Hour / 24;
    return d == 1 ? "1 day ago" : fmt::format("{} days ago", d);
  }
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  base::CivilTime c = base::ToCivil(t);
  return fmt::format("{} {}", months[c.month - 1], c.day);
}

}  // namespace tarnwick::server
