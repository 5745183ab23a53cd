// RFC 3339 timestamps ordered as instants; texts that are not timestamps
// compare byte-wise.
#include <cstdint>
#include <string_view>

#include "identity/vers/comparators.h"
#include "identity/vers/numeric.h"

namespace tarnwick::vers::detail {

namespace {

// Seconds since 1970-01-01 in UTC plus the nanoseconds within that second. The zone offset is
// already subtracted, so equal instants written in different zones compare equal.
struct instant {
  int64_t seconds = 0;
  int32_t nanos = 0;
};

// Reads exactly n digits at `at` as a number. It fails if the text is too short or any byte is not
// a digit, so callers may test positions before checking the length.
bool readDigits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (!isDigit(s[i])) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Counts January and February as months of the year before, so the leap day falls at the end of
  // the counted year.
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Traced for 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080. The sum 584388 +
  // 135080 equals the subtracted constant, so the result is 0.
  return era * 146097 + doe - 719468;
}

// YYYY-MM-DDTHH:MM:SS[.fraction of 1-9 digits](Z|+HH:MM|-HH:MM)
bool parseRFC3339(std::string_view s, instant& out) {
  int year, month, day, hour, minute, second;
  if (!readDigits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !readDigits(s, 5, 2, month) ||
      s[7] != '-' || !readDigits(s, 8, 2, day) || s[10] != 'T' || !readDigits(s, 11, 2, hour) ||
      s[13] != ':' || !readDigits(s, 14, 2, minute) || s[16] != ':' ||
      !readDigits(s, 17, 2, second)) {
    return false;
  }
  // Checks the day against the month's real length, leap years included. A second of 60 is
  // rejected.
  if (month < 1 || month > 12 || day < 1 || day > daysIn(month, year) || hour > 23 ||
      minute > 59 || second > 59) {
    return false;
  }
  size_t i = 19;
  int32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    size_t j = i + 1;
    while (j < s.size() && isDigit(s[j])) ++j;
    size_t n = j - i - 1;
    if (n < 1 || n > 9) return false;
    // Pads the fraction on the right to nine digits: ".5" becomes 500000000 and ".123" becomes
    // 123000000.
    for (size_t k = 0; k < 9; ++k) nanos = nanos * 10 + (k < n ? s[i + 1 + k] - '0' : 0);
    i = j;
  }
  int64_t offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    // The zone must be exactly "+HH:MM" or "-HH:MM". A lowercase "z" or any other byte fails.
    if (!readDigits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !readDigits(s, i + 4, 2, om) || oh > 23 || om > 59) {
      return false;
    }
    // "+02:00" gives 7200, which is subtracted below, so 12:00+02:00 equals 10:00Z.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return false;
  }
  if (i != s.size()) return false;
  out.seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  out.nanos = nanos;
  return true;
}

}  // namespace

int compareDatetime(std::string_view a, std::string_view b) {
  instant x, y;
  // If either side is not a timestamp, both sides compare as raw bytes.
  if (!parseRFC3339(a, x) || !parseRFC3339(b, y)) return cmpBytes(a, b);
  if (x.seconds != y.seconds) return x.seconds < y.seconds ? -1 : 1;
  if (x.nanos != y.nanos) return x.nanos < y.nanos ? -1 : 1;
  return 0;
}

}  // namespace tarnwick::vers::detail
