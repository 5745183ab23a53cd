/*
 * Reads size and duration texts and expands environment references in settings. parseFloat feeds
 * ParseSize, which turns suffixed or plain byte counts into signed 64-bit values. The duration
 * readers wrap cooldown::ParseDuration or base::ParseDuration with range and sign checks, and
 * prefix errors with the field name. ExpandEnv scans for '$', uses shellName to find each variable
 * name and how many bytes it spans, and splices in the getenv value.
 */
#include "config/parse.h"

#include <cmath>
#include <charconv>
#include <cstdlib>

#include "base/text.h"
#include "base/time.h"
#include "config/cooldown.h"

namespace tarnwick::config {

namespace detail {

bool parseFloat(std::string_view s, double& out) {
  if (s.empty()) return false;
  bool neg = false;
  std::string_view body = s;
  // The sign is handled here so the inf and nan words can carry one too.
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // A second sign, as in "--1" or "+-1", is refused. Otherwise from_chars would accept the
  // remaining '-' and flip the value twice.
  if (body.empty() || body[0] == '+' || body[0] == '-') return false;
  std::string lower = base::ToLowerASCII(body);
  if (lower == "inf" || lower == "infinity") {
    out = neg ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  if (lower == "nan") {
    // Any sign given before "nan" is ignored.
    out = std::nan("");
    return true;
  }
  double v = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // Trailing text such as "1.5x" fails the end check, and out-of-range values fail through ec.
  if (ec != std::errc() || p != body.data() + body.size()) return false;
  out = neg ? -v : v;
  return true;
}

}  // namespace detail

namespace {

bool parseInt64(std::string_view s, int64_t& out) {
  // One '+' is removed because from_chars rejects a leading '+', while a leading '-' is left for
  // it to read. Overflow fails through ec.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

struct SizeSuffix {
  std::string_view text;
  int64_t multiplier;
};

// Two-letter suffixes first, so "TB" is found before "B".
constexpr SizeSuffix kSizeSuffixes[] = {
    {"TB", int64_t{1} << 40}, {"GB", int64_t{1} << 30}, {"MB", int64_t{1} << 20}, {"KB", int64_t{1} << 10},
    {"T", int64_t{1} << 40},  {"G", int64_t{1} << 30},  {"M", int64_t{1} << 20},  {"K", int64_t{1} << 10},
    {"B", 1},
};

}  // namespace

base::Result<int64_t> ParseSize(std::string_view text) {
  // Uppercasing before trimming lets suffixes match in either case.
  std::string upper = base::ToUpperASCII(text);
  std::string_view s = base::TrimSpace(upper);
  // An empty or blank text counts as zero bytes.
  if (s.empty() || s == "0") return 0;
  for (const SizeSuffix& suf : kSizeSuffixes) {
    if (!s.ends_with(suf.text)) continue;
    // For "1.5k" the text becomes "1.5K", the "K" suffix is found, and 1.5 × 1024 gives 1536. For
    // "1KB", "KB" is tried before "B".
    std::string_view num = s.substr(0, s.size() - suf.text.size());
    double v = 0;
    if (!detail::parseFloat(num, v)) return base::Failf("invalid number {}", base::Quote(num));
    // The value is truncated toward zero, so "0.5B" gives 0 and "-1.5K" gives -1536.
    double bytes = std::trunc(v * static_cast<double>(suf.multiplier));
    // A count that does not fit a signed 64-bit byte count is refused here
    // rather than wrapped into a value a sign check might let through.
    if (!std::isfinite(bytes) || bytes >= 9223372036854775808.0 || bytes < -9223372036854775808.0) {
      // An infinite input such as "infB" also ends here.
      return base::Failf("invalid size {}", base::Quote(s));
    }
    return static_cast<int64_t>(bytes);
  }
  int64_t n = 0;
  // Without a suffix only an integer is taken, so "1.5" is refused while "-3" gives -3.
  if (!parseInt64(s, n)) return base::Failf("invalid size {}", base::Quote(s));
  return n;
}

base::Result<base::Duration> parseDayDuration(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  // The range check applies only when the text ends in 'd' and the part before it parses as a
  // number. Every text that passes, in range or not checked, is read by cooldown::ParseDuration,
  // which also receives the untrimmed text.
  if (s.ends_with('d')) {
    double days = 0;
    if (detail::parseFloat(s.substr(0, s.size() - 1), days) &&
        (std::isnan(days) || std::isinf(days) || std::fabs(days) > 36500)) {
      return base::Failf("invalid duration {}: day count out of range", base::Quote(text));
    }
  }
  return cooldown::ParseDuration(text);
}

base::Result<base::Duration> parseRetentionDuration(std::string_view field, std::string_view text) {
  auto d = parseDayDuration(text);
  if (!d) return base::Failf("invalid {}: {}", field, d.error());
  // A negative result is refused after parsing, so the field name appears in both kinds of error.
  if (d->count() < 0) return base::Failf("invalid {} {}: must not be negative", field, base::Quote(text));
  return *d;
}

base::Result<int64_t> parseNonNegativeSize(std::string_view field, std::string_view text) {
  auto n = ParseSize(text);
  if (!n) return base::Failf("invalid {}: {}", field, n.error());
  if (*n < 0) return base::Failf("invalid {} {}: must not be negative", field, base::Quote(text));
  return *n;
}

base::Result<base::Duration> parseNonNegativeDuration(std::string_view field, std::string_view text) {
  // base::ParseDuration is used here, not the day-aware reader.
  auto d = base::ParseDuration(text);
  if (!d) return base::Failf("invalid {} {}: {}", field, base::Quote(text), d.error());
  if (d->count() < 0) return base::Failf("invalid {} {}: must not be negative", field, base::Quote(text));
  return *d;
}

base::Duration parseRequestTimeout(std::string_view text, base::Duration fallback) {
  // Unlike the readers above, this never reports an error. An empty, unreadable or negative text
  // gives the fallback, while zero is kept.
  if (text.empty()) return fallback;
  auto d = base::ParseDuration(text);
  if (!d || d->count() < 0) return fallback;
  return *d;
}

namespace {

bool isShellSpecial(char c) {
  switch (c) {
    // These are read as one-character names even without braces, so "$1x" expands "$1" and leaves
    // "x".
    case '*': case '#': case '$': case '@': case '!': case '?': case '-':
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
      return true;
    default:
      return false;
  }
}

bool isNameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The variable name after a "$" and how many bytes it spans. An empty name
// with a non-zero width is bad syntax that is dropped ("${}", "${").
std::pair<std::string_view, size_t> shellName(std::string_view s) {
  if (s[0] == '{') {
    // Braced single specials such as "${#}" or "${1}" span three bytes, while "${12}" falls
    // through to the scan below.
    if (s.size() > 2 && isShellSpecial(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        // "${}" spans two bytes and gives an empty name, so it is dropped.
        if (i == 1) return {{}, 2};
        return {s.substr(1, i - 1), i + 1};
      }
    }
    // With no closing brace only the '{' is dropped. For "x${abc", ExpandEnv then copies "abc"
    // literally and returns "xabc".
    return {{}, 1};
  }
  if (isShellSpecial(s[0])) return {s.substr(0, 1), 1};
  size_t i = 0;
  while (i < s.size() && isNameChar(s[i])) ++i;
  // A character that cannot start a name, as in "$.", gives width 0, and the caller keeps the '$'.
  return {s.substr(0, i), i};
}

}  // namespace

std::string ExpandEnv(std::string_view s) {
  std::string out;
  // i marks the first byte of s not yet copied to out.
  size_t i = 0;
  for (size_t j = 0; j < s.size(); ++j) {
    // A '$' that is the last character is copied later by the final append.
    if (s[j] != '$' || j + 1 >= s.size()) continue;
    out.append(s.substr(i, j - i));
    auto [name, width] = shellName(s.substr(j + 1));
    if (name.empty() && width > 0) {
      // bad syntax: dropped
    } else if (name.empty()) {
      out.push_back('$');
    } else if (const char* v = std::getenv(std::string(name).c_str())) {
      out.append(v);
    }
    // After this the loop's increment steps past the name. For "a$HOME/b" with HOME set to "/h", j
    // moves to the 'E', i to '/', and the result is "a/h/b".
    j += width;
    i = j + 1;
  }
  out.append(s.substr(std::min(i, s.size())));
  return out;
}

}  // namespace tarnwick::config
