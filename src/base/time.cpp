/*
 * Parses and formats durations, RFC 3339 time stamps and HTTP dates so that the accepted inputs,
 * the output text and the error texts follow Go's time package. Every parse of a date ends in
 * parseLayout or parseRFC3339Common, which call makeTime to turn civil fields and a UTC offset
 * into a Time counted in nanoseconds from 1970. Every format goes the other way through ToCivil,
 * which splits an instant into civil fields that the append helpers write as digits. DaysFromCivil
 * and CivilFromUnixSeconds are the calendar arithmetic both directions rest on. ParseDuration and
 * AppendDuration work alone on the nanosecond count of a Duration.
 */
#include "base/time.h"

#include <array>
#include <optional>

#include "base/encoding.h"

namespace tarnwick::base {
namespace {

// quote is the time package's own quoting for error texts: printable ASCII
// as is (with \" and \\), every other byte of a non-ASCII or control rune as
// \xNN. It differs from strconv.Quote on purpose, so errors match Go's.
std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<uint8_t>(ch);
    // Each byte is judged alone, so a two-byte UTF-8 rune becomes two \xNN escapes; the high
    // nibble is written first.
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out.push_back(kLowerHexDigits[c >> 4]);
      out.push_back(kLowerHexDigits[c & 0xF]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// ---- durations ----

constexpr uint64_t maxUint63 = uint64_t{1} << 63;

// ok is false only on overflow; rem is the text after the digits, or all of s when ok is false.
struct leadingIntResult {
  uint64_t x = 0;
  std::string_view rem;
  bool ok = true;
};

// No digits at all gives x 0, rem s and ok true; callers decide whether that is an error. The
// check before the multiply keeps x * 10 from wrapping a uint64, and the check after it bounds the
// value at 1 << 63.
leadingIntResult leadingInt(std::string_view s) {
  size_t i = 0;
  uint64_t x = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    if (x > maxUint63 / 10) return {0, s, false};
    x = x * 10 + static_cast<uint64_t>(c - '0');
    if (x > maxUint63) return {0, s, false};
  }
  return {x, s.substr(i), true};
}

// x holds the kept digits and scale is 10 raised to their count, so x / scale is the fraction's
// value.
struct leadingFractionResult {
  uint64_t x = 0;
  double scale = 1;
  std::string_view rem;
};

// Never fails: once a digit would not fit, later digits are still consumed but ignored, and scale
// stops growing with x. For "5h", x is 5, scale 10 and rem "h".
leadingFractionResult leadingFraction(std::string_view s) {
  size_t i = 0;
  uint64_t x = 0;
  double scale = 1;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    if (overflow) continue;
    if (x > (maxUint63 - 1) / 10) {
      // Digits beyond what int64 can hold cannot change the result.
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(c - '0');
    if (y > maxUint63) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  return {x, scale, s.substr(i)};
}

// Returns 0 for an unknown unit, which ParseDuration turns into its unknown-unit error; no unit is
// larger than an hour.
uint64_t unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;  // also µ (micro sign) and μ (mu)
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ULL * 1000000000;
  if (u == "h") return 3600ULL * 1000000000;
  return 0;
}

// fmtFrac writes v's low prec digits as a fraction (trailing zeros and a
// lone dot omitted) right to left ending at w; returns the new start.
size_t fmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  // print turns on at the first non-zero digit from the right, so trailing zeros are dropped. For
  // v 1500000 and prec 6, only "5" and the dot are written and v is left as 1 for fmtInt, giving
  // "1.5".
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

// Writes v's decimal digits right to left ending at w and returns the new start; zero writes a
// single "0".
size_t fmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// ---- calendar ----

// 0001-01-01T00:00:00Z, the zero time, in seconds since 1970.
constexpr int64_t zeroUnixSeconds = -62135596800;

constexpr std::array<std::string_view, 7> shortDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> longDayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                          "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> shortMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Proleptic Gregorian rule; % also gives 0 for negative multiples, so year -4 is leap.
bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// month must be 1 to 12, since it indexes days directly.
int daysIn(int month, int64_t year) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeap(year)) return 29;
  return days[month - 1];
}

// Rounds toward negative infinity where / truncates toward zero: floorDiv(-1, 86400) is -1, not 0.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// v must be 0 to 99; it is always written as two digits.
void append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Pads to at least four digits after the sign: 33 gives "0033" and -5 gives "-0005".
void appendYear(std::string& out, int64_t y) {
  if (y < 0) {
    out.push_back('-');
    y = -y;
  }
  std::string digits = std::to_string(y);
  if (digits.size() < 4) out.append(4 - digits.size(), '0');
  out += digits;
}

// Seconds in the offset are dropped. For -19800, zone is -330, written as "-05:30"; offset 0 is
// written as "Z".
void appendZone(std::string& out, int offset_seconds) {
  if (offset_seconds == 0) {
    out.push_back('Z');
    return;
  }
  int zone = offset_seconds / 60;
  if (zone < 0) {
    out.push_back('-');
    zone = -zone;
  } else {
    out.push_back('+');
  }
  append2(out, zone / 60);
  out.push_back(':');
  append2(out, zone % 60);
}

// "15:04:05"
void appendClock(std::string& out, const CivilTime& c) {
  append2(out, c.hour);
  out.push_back(':');
  append2(out, c.minute);
  out.push_back(':');
  append2(out, c.second);
}

// Writes "2006-01-02T15:04:05" with neither a fraction nor a zone; callers add those.
void appendDateTime(std::string& out, const CivilTime& c) {
  appendYear(out, c.year);
  out.push_back('-');
  append2(out, c.month);
  out.push_back('-');
  append2(out, c.day);
  out.push_back('T');
  appendClock(out, c);
}

// Builds the instant of a civil time at a UTC offset, failing instead of
// wrapping when it lies outside what Time holds.
bool makeTime(int64_t year, int month, int day, int hour, int min, int sec, int nsec, int64_t offset, Time& out) {
  // The year bound keeps days * 86400 inside int64 before the checked arithmetic below runs.
  if (year < -1000000 || year > 1000000) return false;
  int64_t days = DaysFromCivil(year, month, day);
  int64_t secs = days * 86400 + hour * 3600 + min * 60 + sec - offset;
  // The zero instant maps to a default Time{}, which ToCivil recognises with IsZero.
  if (secs == zeroUnixSeconds && nsec == 0) {
    out = Time{};
    return true;
  }
  int64_t ns;
  // Negative instants are built from the next second down so that the
  // earliest one (its whole seconds alone are below the range) still fits.
  if (secs < 0 && nsec > 0) {
    // For secs -1 and nsec 500000000 this gives 0 and then -500000000, the same instant as -1 s
    // plus 0.5 s.
    if (__builtin_mul_overflow(secs + 1, int64_t{1000000000}, &ns)) return false;
    if (__builtin_add_overflow(ns, int64_t{nsec} - 1000000000, &ns)) return false;
  } else {
    if (__builtin_mul_overflow(secs, int64_t{1000000000}, &ns)) return false;
    if (__builtin_add_overflow(ns, int64_t{nsec}, &ns)) return false;
  }
  out = Time(Duration(ns));
  return true;
}

// ---- layout-driven parsing, the subset of Go's time.Parse these formats use ----

enum class chunk {
  // none means the layout holds no further element; only literal text is left.
  none,
  longYear,     // 2006
  year,         // 06
  zeroMonth,    // 01
  month,        // Jan
  zeroDay,      // 02
  underDay,     // _2
  weekDay,      // Mon
  longWeekDay,  // Monday
  hour,         // 15
  zeroMinute,   // 04
  zeroSecond,   // 05
  tz,           // MST
  isoColonTZ,   // Z07:00
};

// prefix is the literal text before the element, stdstr the element's own layout text used in
// error messages, and suffix the rest of the layout.
struct stdChunk {
  std::string_view prefix;
  chunk std = chunk::none;
  std::string_view stdstr;
  std::string_view suffix;
};

// Finds the leftmost position where any pattern starts; at one position the table order decides,
// so "Monday" must come before "Mon" or it would be read as Mon plus the literal "day". For "Mon,
// 02 Jan" the result is prefix "", weekDay, suffix ", 02 Jan".
stdChunk nextStdChunk(std::string_view layout) {
  struct pattern {
    std::string_view text;
    chunk std;
  };
  static constexpr pattern patterns[] = {
      {"Monday", chunk::longWeekDay}, {"Mon", chunk::weekDay},   {"MST", chunk::tz},
      {"Jan", chunk::month},          {"2006", chunk::longYear}, {"01", chunk::zeroMonth},
      {"02", chunk::zeroDay},         {"04", chunk::zeroMinute}, {"05", chunk::zeroSecond},
      {"06", chunk::year},            {"15", chunk::hour},       {"_2", chunk::underDay},
      {"Z07:00", chunk::isoColonTZ},
  };
  for (size_t i = 0; i < layout.size(); ++i) {
    std::string_view rest = layout.substr(i);
    for (const pattern& p : patterns) {
      if (rest.starts_with(p.text)) {
        return {layout.substr(0, i), p.std, p.text, rest.substr(p.text.size())};
      }
    }
  }
  return {layout, chunk::none, {}, {}};
}

// Bounds-checked, so callers may probe past the end of s.
bool isDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// getnum reads one or two digits (exactly two when fixed).
bool getnum(std::string_view& s, bool fixed, int& out) {
  // On failure neither s nor out changes. Unfixed "7:" reads 7; fixed "7:" fails.
  if (!isDigit(s, 0)) return false;
  if (!isDigit(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// After an optional sign the rest must be digits only, and at most 1 << 63.
bool atoi(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  leadingIntResult r = leadingInt(s);
  if (!r.ok || !r.rem.empty()) return false;
  out = static_cast<int64_t>(r.x);
  if (neg) out = -out;
  return true;
}

// A space in the layout matches a run of one or more spaces in the value, or the end of the value.
// For prefix ", " and value ",  02" the comma matches, both space runs are cut, and value becomes
// "02".
bool skip(std::string_view& value, std::string_view prefix) {
  auto cutspace = [](std::string_view s) {
    while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
    return s;
  };
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      if (!value.empty() && value[0] != ' ') return false;
      prefix = cutspace(prefix);
      value = cutspace(value);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// a and b must have the same length. Only ASCII letters compare case-insensitively: setting bit
// 0x20 folds upper to lower case, and the range check keeps '@' and '`', which differ only in that
// bit, from matching.
bool matchFold(std::string_view a, std::string_view b) {
  for (size_t i = 0; i < a.size(); ++i) {
    char c1 = a[i], c2 = b[i];
    if (c1 != c2) {
      c1 |= 'a' - 'A';
      c2 |= 'a' - 'A';
      if (c1 != c2 || c1 < 'a' || c1 > 'z') return false;
    }
  }
  return true;
}

// The first name that matches the start of val case-insensitively is consumed and its index
// returned; -1 leaves val as it was.
template <size_t N>
int lookup(const std::array<std::string_view, N>& tab, std::string_view& val) {
  for (size_t i = 0; i < N; ++i) {
    if (val.size() >= tab[i].size() && matchFold(val.substr(0, tab[i].size()), tab[i])) {
      val.remove_prefix(tab[i].size());
      return static_cast<int>(i);
    }
  }
  return -1;
}

// With a message, it follows the quoted value directly, so every message starts with ": ".
Error parseError(std::string_view layout, std::string_view value, std::string_view layout_elem,
                 std::string_view value_elem, std::string_view message) {
  if (message.empty()) {
    return Error::New("parsing time " + quote(value) + " as " + quote(layout) + ": cannot parse " +
                      quote(value_elem) + " as " + quote(layout_elem));
  }
  return Error::New("parsing time " + quote(value) + std::string(message));
}

Result<ZonedTime> parseLayout(std::string_view layout, std::string_view value) {
  // alayout and avalue keep the full inputs for error texts while layout and value are consumed.
  const std::string_view alayout = layout, avalue = value;
  int64_t year = 0;
  // month and day at -1 mean not yet parsed; they default to 1 after the loop.
  int month = -1, day = -1, hour = 0, min = 0, sec = 0, nsec = 0;
  bool utc = false;
  int zone_offset = -1;
  bool offset_set = false;

  for (;;) {
    stdChunk c = nextStdChunk(layout);
    // A literal mismatch is reported as "cannot parse" with the value as it stands at that point.
    if (!skip(value, c.prefix)) return Fail(parseError(alayout, avalue, c.prefix, value, ""));
    if (c.std == chunk::none) {
      if (!value.empty()) return Fail(parseError(alayout, avalue, "", value, ": extra text: " + quote(value)));
      break;
    }
    // The layout advances before the element is read, so the next pass starts after this element.
    layout = c.suffix;
    bool ok = true;
    std::string_view range_err;
    switch (c.std) {
      case chunk::longYear:
        if (value.size() < 4 || !isDigit(value, 0)) {
          ok = false;
          break;
        }
        // The year takes exactly four bytes; its first-digit check keeps a sign from being read as
        // part of the year.
        ok = atoi(value.substr(0, 4), year);
        value.remove_prefix(4);
        break;
      case chunk::year: {
        if (value.size() < 2) {
          ok = false;
          break;
        }
        int64_t y = 0;
        ok = atoi(value.substr(0, 2), y);
        if (!ok) break;
        value.remove_prefix(2);
        // Two-digit years 69 to 99 mean 1969 to 1999 and 00 to 68 mean 2000 to 2068: "94" gives
        // 1994 and "05" gives 2005.
        year = y >= 69 ? y + 1900 : y + 2000;
        break;
      }
      case chunk::zeroMonth:
        ok = getnum(value, true, month);
        // A range error is reported before a plain failure, with its own message.
        if (ok && (month <= 0 || month > 12)) range_err = "month";
        break;
      case chunk::month: {
        int m = lookup(shortMonthNames, value);
        ok = m >= 0;
        // On failure m is -1 and month 0, but ok is false so the loop returns before month is
        // used.
        month = m + 1;
        break;
      }
      case chunk::zeroDay:
      case chunk::underDay:
        // "_2" takes a space-padded single digit, so " 7" and "17" both give a day; "02" needs two
        // digits.
        if (c.std == chunk::underDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        ok = getnum(value, c.std == chunk::zeroDay, day);
        break;
      case chunk::weekDay:
        ok = lookup(shortDayNames, value) >= 0;
        break;
      case chunk::longWeekDay:
        ok = lookup(longDayNames, value) >= 0;
        break;
      case chunk::hour:
        ok = getnum(value, false, hour);
        if (hour < 0 || hour >= 24) range_err = "hour";
        break;
      case chunk::zeroMinute:
        ok = getnum(value, true, min);
        if (min < 0 || min >= 60) range_err = "minute";
        break;
      case chunk::zeroSecond: {
        ok = getnum(value, true, sec);
        if (!ok) break;
        if (sec < 0 || sec >= 60) {
          range_err = "second";
          break;
        }
        // A fraction after the seconds is accepted although the layout has none.
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && isDigit(value, 1)) {
          // n counts the separator and the digits; nbytes caps it at the separator plus nine
          // digits, and extra digits are consumed but dropped. For ".5", ns is 5 scaled eight
          // times to 500000000.
          size_t n = 2;
          while (n < value.size() && isDigit(value, n)) ++n;
          size_t nbytes = n > 10 ? 10 : n;
          int64_t ns = 0;
          atoi(value.substr(1, nbytes - 1), ns);
          for (size_t i = 0; i < 10 - nbytes; ++i) ns *= 10;
          nsec = static_cast<int>(ns);
          value.remove_prefix(n);
        }
        break;
      }
      case chunk::tz:
        // HTTP dates are always in GMT; UTC is accepted as Go accepts it.
        if (value.starts_with("UTC") || value.starts_with("GMT")) {
          value.remove_prefix(3);
          utc = true;
        } else {
          ok = false;
        }
        break;
      case chunk::isoColonTZ: {
        if (!value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          utc = true;
          break;
        }
        // A numeric offset must be exactly sign, two digits, colon, two digits.
        if (value.size() < 6 || value[3] != ':') {
          ok = false;
          break;
        }
        char sign = value[0];
        std::string_view hh = value.substr(1, 2), mm = value.substr(4, 2);
        value.remove_prefix(6);
        int hr = 0, mi = 0;
        ok = getnum(hh, true, hr) && getnum(mm, true, mi);
        // An hour of 24 and a minute of 60 still pass; when both are too large the minute message
        // is reported.
        if (hr > 24) range_err = "time zone offset hour";
        if (mi > 60) range_err = "time zone offset minute";
        zone_offset = (hr * 60 + mi) * 60;
        if (sign == '-') {
          zone_offset = -zone_offset;
        } else if (sign != '+') {
          ok = false;
        }
        offset_set = true;
        break;
      }
      case chunk::none:
        break;
    }
    if (!range_err.empty()) {
      return Fail(parseError(alayout, avalue, c.stdstr, value, ": " + std::string(range_err) + " out of range"));
    }
    // Go reports the value as it stands after the failed element.
    if (!ok) return Fail(parseError(alayout, avalue, c.stdstr, value, ""));
  }

  // A layout without a month or day gives 1, as Go's time.Parse does.
  if (month < 0) month = 1;
  if (day < 0) day = 1;
  // The day is checked against the month and year: day 29 of month 2 in year 2023 gives "day out
  // of range".
  if (day < 1 || day > daysIn(month, year)) return Fail(parseError(alayout, avalue, "", value, ": day out of range"));
  // A "Z" or a GMT name gives offset 0 even where an offset was also read.
  int offset = (offset_set && !utc) ? zone_offset : 0;
  ZonedTime zt;
  zt.offset_seconds = offset;
  if (!makeTime(year, month, day, hour, min, sec, nsec, offset, zt.time)) {
    // Wrapping ErrTimeOutOfRange lets ParseHTTPDate find this case with Is.
    return Fail(Errorf("parsing time {}: {}", quote(avalue), ErrTimeOutOfRange));
  }
  return zt;
}

// The form registries write nearly every time stamp in ("2006-01-02T15:04:05Z",
// an optional fraction of up to nine digits, "Z" or a "+07:00" offset), read
// without walking the layout: metadata documents hold thousands of them.
// Anything else, and every value out of range, is left to the layout walk,
// so that what is accepted and the error texts stay the same.
std::optional<ZonedTime> parseRFC3339Common(std::string_view s) {
  // num reads n digits from position at; the size check and the offset length test keep every read
  // inside s.
  auto num = [&](size_t at, size_t n, int& out) {
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int year = 0, month = 0, day = 0, hour = 0, min = 0, sec = 0;
  if (s.size() < 20 || !num(0, 4, year) || s[4] != '-' || !num(5, 2, month) || s[7] != '-' || !num(8, 2, day) ||
      s[10] != 'T' || !num(11, 2, hour) || s[13] != ':' || !num(14, 2, min) || s[16] != ':' || !num(17, 2, sec)) {
    return std::nullopt;
  }
  size_t i = 19;
  int nsec = 0;
  // One to nine fraction digits; a tenth digit sends the input to the layout walk. ".25" gives 25,
  // then seven times 10, so 250000000.
  if (s[i] == '.') {
    const size_t from = ++i;
    while (i < s.size() && i - from < 9 && s[i] >= '0' && s[i] <= '9') nsec = nsec * 10 + (s[i++] - '0');
    if (i == from || (i < s.size() && s[i] >= '0' && s[i] <= '9')) return std::nullopt;
    for (size_t n = i - from; n < 9; ++n) nsec *= 10;
  }
  int offset = 0;
  // The string must end right after "Z" or after a six-byte "±hh:mm" offset.
  if (i + 1 == s.size() && s[i] == 'Z') {
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh = 0, om = 0;
    // Offsets past 23:59 are left to the layout walk, which has its own bounds.
    if (!num(i + 1, 2, oh) || !num(i + 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // Out-of-range fields return nullopt so that the layout walk produces Go's error text for them.
  if (month < 1 || month > 12 || day < 1 || day > daysIn(month, year) || hour > 23 || min > 59 || sec > 59) {
    return std::nullopt;
  }
  ZonedTime zt;
  zt.offset_seconds = offset;
  if (!makeTime(year, month, day, hour, min, sec, nsec, offset, zt.time)) return std::nullopt;
  return zt;
}

// Each layout is walked by parseLayout; the element texts in them are the ones nextStdChunk knows.
constexpr std::string_view layoutRFC3339 = "2006-01-02T15:04:05Z07:00";
constexpr std::string_view layoutHTTP = "Mon, 02 Jan 2006 15:04:05 GMT";
constexpr std::string_view layoutRFC850 = "Monday, 02-Jan-06 15:04:05 MST";
constexpr std::string_view layoutANSIC = "Mon Jan _2 15:04:05 2006";

}  // namespace

// Reads an optional sign and then number-unit pairs, summing nanoseconds in a uint64 bounded by 1
// << 63: "1h30m" gives 5400000000000. A bare "0" is the only number allowed without a unit.
Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return Fail("time: invalid duration " + quote(orig)); };
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  while (!s.empty()) {
    // Each component must start with a digit or a dot.
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t pl = s.size();
    leadingIntResult li = leadingInt(s);
    if (!li.ok) return invalid();
    uint64_t v = li.x;
    s = li.rem;
    // pre and post record digits before and after the dot: "1.s" and ".5s" pass, while ".s" fails
    // below.
    bool pre = pl != s.size();
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t fl = s.size();
      leadingFractionResult lf = leadingFraction(s);
      f = lf.x;
      scale = lf.scale;
      s = lf.rem;
      post = fl != s.size();
    }
    if (!pre && !post) return invalid();
    // The unit is everything up to the next digit or dot, so "1h30m" splits into "h" and then "m".
    size_t i = 0;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (i == 0) return Fail("time: missing unit in duration " + quote(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = unitNanos(u);
    if (unit == 0) return Fail("time: unknown unit " + quote(u) + " in duration " + quote(orig));
    // Checked before the multiply so that v * unit cannot wrap.
    if (v > maxUint63 / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // A double is exact enough here: the fraction contributes at most
      // one hour's worth of nanoseconds.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > maxUint63) return invalid();
    }
    d += v;
    if (d > maxUint63) return invalid();
  }
  // A negative sum may reach 1 << 63; unsigned negation then yields the lowest int64, while a
  // positive sum must stay at or below the highest.
  if (neg) return Duration(static_cast<int64_t>(-d));
  if (d > maxUint63 - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

void AppendDuration(std::string& out, Duration dur) {
  // Filled from the end; 32 bytes hold the longest text, 25 bytes for the lowest int64.
  char buf[32];
  size_t w = sizeof buf;
  int64_t d = dur.count();
  uint64_t u = static_cast<uint64_t>(d);
  bool neg = d < 0;
  // Unsigned negation also handles the lowest int64, giving 1 << 63.
  if (neg) u = -u;
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    // Leaves the slot for the unit letter written in each branch below.
    --w;
    if (u == 0) {
      buf[w] = '0';
      out.append(buf + w, sizeof buf - w);
      return;
    } else if (u < 1000ULL) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // The micro sign is two bytes, so w moves back once more. For 1500 ns, fmtFrac writes "5"
      // and the dot, leaving 1 for fmtInt, giving "1.5µs".
      --w;  // "µ" is two bytes
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    // For 3723.5 s the seconds give "3.5s", the minutes "2m" and the hours "1h", making
    // "1h2m3.5s"; zero hours or minutes are left out.
    buf[--w] = 's';
    w = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  out.append(buf + w, sizeof buf - w);
}

std::string FormatDuration(Duration d) {
  std::string out;
  AppendDuration(out, d);
  return out;
}

// Counts days from 1970-01-01 in the proleptic Gregorian calendar with years starting in March, so
// a leap day falls at the end of a year. mp is 0 for March and 11 for February, and 146097 is the
// number of days in 400 years. For 1970-01-01: y is 1969, era 4, yoe 369, doy 306, doe 135080, and
// 4 * 146097 + 135080 - 719468 is 0.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t mp = (m + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil. Day 0 gets weekday index 4, "Thu" in shortDayNames; adding 7 and
// taking % again keeps the index non-negative for days before 1970.
CivilTime CivilFromUnixSeconds(int64_t seconds) {
  CivilTime c;
  int64_t days = floorDiv(seconds, 86400);
  int64_t sod = seconds - days * 86400;
  c.hour = static_cast<int>(sod / 3600);
  c.minute = static_cast<int>(sod / 60 % 60);
  c.second = static_cast<int>(sod % 60);
  c.weekday = static_cast<int>(((days + 4) % 7 + 7) % 7);
  int64_t z = days + 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the year after the March-based one.
  c.year = yoe + era * 400 + (c.month <= 2);
  return c;
}

CivilTime ToCivil(Time t, int offset_seconds) {
  // The zero Time is shown as the start of year 1 shifted by the offset, the instant makeTime maps
  // to Time{}.
  if (t.IsZero()) return CivilFromUnixSeconds(zeroUnixSeconds + offset_seconds);
  int64_t ns = t.UnixNano();
  int64_t secs = floorDiv(ns, 1000000000);
  // The remainder directly: secs * 1e9 overflows for the earliest instants.
  int64_t rem = ns % 1000000000;
  // Before 1970 the remainder is negative: ns -1 gives secs -1 and nsec 999999999.
  int nsec = static_cast<int>(rem < 0 ? rem + 1000000000 : rem);
  CivilTime c = CivilFromUnixSeconds(secs + offset_seconds);
  c.nanosecond = nsec;
  return c;
}

// Whole seconds only; any fraction is dropped.
std::string FormatRFC3339(Time t, int offset_seconds) {
  std::string out;
  out.reserve(25);
  appendDateTime(out, ToCivil(t, offset_seconds));
  appendZone(out, offset_seconds);
  return out;
}

void AppendRFC3339Nano(std::string& out, Time t, int offset_seconds) {
  CivilTime c = ToCivil(t, offset_seconds);
  appendDateTime(out, c);
  // Trailing zeros are trimmed: 120000000 ns is written as ".12".
  if (c.nanosecond != 0) {
    char frac[10];
    int v = c.nanosecond;
    for (int i = 9; i >= 1; --i) {
      frac[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    frac[0] = '.';
    size_t n = 10;
    while (frac[n - 1] == '0') --n;
    out.append(frac, n);
  }
  appendZone(out, offset_seconds);
}

std::string FormatRFC3339Nano(Time t, int offset_seconds) {
  std::string out;
  out.reserve(35);
  AppendRFC3339Nano(out, t, offset_seconds);
  return out;
}

void AppendRFC3339Millis(std::string& out, Time t, int offset_seconds) {
  CivilTime c = ToCivil(t, offset_seconds);
  appendDateTime(out, c);
  // Always three digits: 7 ms is written as ".007".
  int ms = c.nanosecond / 1000000;
  out.push_back('.');
  out.push_back(static_cast<char>('0' + ms / 100));
  append2(out, ms % 100);
  appendZone(out, offset_seconds);
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto r = ParseRFC3339Zoned(s);
  if (!r) return Fail(r.error());
  return r->time;
}

Result<ZonedTime> ParseRFC3339Zoned(std::string_view s) {
  // The fast path covers the common form; anything it rejects is walked so that errors match.
  if (auto common = parseRFC3339Common(s)) return *common;
  return parseLayout(layoutRFC3339, s);
}

// Always written at offset 0 and labelled GMT.
std::string FormatHTTPDate(Time t) {
  CivilTime c = ToCivil(t, 0);
  std::string out;
  out.reserve(29);
  out += shortDayNames[static_cast<size_t>(c.weekday)];
  out += ", ";
  append2(out, c.day);
  out.push_back(' ');
  out += shortMonthNames[static_cast<size_t>(c.month - 1)];
  out.push_back(' ');
  appendYear(out, c.year);
  out.push_back(' ');
  appendClock(out, c);
  out += " GMT";
  return out;
}

Result<Time> ParseHTTPDate(std::string_view s) {
  Error last;
  Error out_of_range;
  // The three forms are tried in order and the first success wins; otherwise an out-of-range error
  // is preferred over the last form's error.
  for (std::string_view layout : {layoutHTTP, layoutRFC850, layoutANSIC}) {
    auto r = parseLayout(layout, s);
    if (r) return r->time;
    // A date that matched a form but lies outside what Time holds is
    // reported as such, not as the unrelated complaint of a later form.
    if (!out_of_range && Is(r.error(), ErrTimeOutOfRange)) out_of_range = r.error();
    last = r.error();
  }
  return Fail(out_of_range ? out_of_range : last);
}

}  // namespace tarnwick::base
