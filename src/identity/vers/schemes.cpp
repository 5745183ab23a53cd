// Maven, NuGet, datetime and lexicographic order. Each call parses both texts
// afresh in one pass into inline storage: no allocation for ASCII versions of
// ordinary length.
#include <cstdint>
#include <string>
#include <string_view>

#include "identity/vers/comparators.h"
#include "identity/vers/numeric.h"
#include "identity/vers/semver.h"

namespace tarnwick::vers::detail {

namespace {

// ---- Maven ----

// Qualifier ranks; the empty qualifier (6) is the release level that a
// missing item is measured against.
constexpr int kMavenReleaseRank = 6;
// Qualifiers outside the table rank above sp and the release level, and two of them are told apart
// by case-folded bytes.
constexpr int kMavenUnknownRank = 8;

// Plain aggregates without member initialisers, so the inline lists below
// leave their unused slots untouched.
struct mavenToken {
  std::string_view text;
  bool afterDash;
};

struct mavenComponent {
  std::string_view text;  // the digits, or the qualifier (compared ASCII-case-insensitively)
  int rank;               // qualifier rank; unused for numbers
  bool isNumeric;
  bool isZero;            // a number equal to zero
  bool afterDash;
};

using mavenTokens = InlineList<mavenToken, 12>;
using mavenComponents = InlineList<mavenComponent, 12>;

// The size test comes first, so the folded comparison only has to decide case.
bool eqFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && cmpBytesFoldASCII(a, b) == 0;
}

// Switching on the length spares most string comparisons. Ranks run alpha 1, beta 2, milestone 3,
// rc 4, snapshot 5, sp 7 and unknown 8, with release at 6.
int mavenRank(std::string_view q) {
  switch (q.size()) {
    case 2:
      if (eqFold(q, "rc")) return 4;
      if (eqFold(q, "sp")) return 7;
      break;
    case 4:
      if (eqFold(q, "beta")) return 2;
      break;
    case 5:
      if (eqFold(q, "alpha")) return 1;
      break;
    case 8:
      if (eqFold(q, "snapshot")) return 5;
      break;
    case 9:
      if (eqFold(q, "milestone")) return 3;
      break;
    default:
      break;
  }
  return kMavenUnknownRank;
}

// Splits at "." and "-" and at every switch between digits and non-digits;
// the last separator before a token (a switch counting as "-") sets its flag.
// Bytes are walked one by one: multi-byte UTF-8 sequences hold no ASCII
// bytes, so separators and digits are found exactly as per code point.
void splitMavenVersionWithSeparators(std::string_view v, mavenTokens& out) {
  size_t start = 0;  // start of the current token
  bool flag = false;
  bool atStart = true;
  bool prevDigit = false;
  // For example, "1.0-RC1" gives 1, 0, RC (flagged by its dash) and 1 (flagged by the switch from
  // letter to digit).
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '.' || c == '-') {
      // Empty tokens, as from ".." or a leading dot, are skipped, but the separator still sets the
      // flag.
      if (i > start) out.push_back({v.substr(start, i - start), flag});
      flag = c == '-';
      atStart = true;
      start = i + 1;
      continue;
    }
    bool digit = isDigit(c);
    // atStart keeps a fresh token from splitting on its own first character.
    if (!atStart && digit != prevDigit) {
      out.push_back({v.substr(start, i - start), flag});
      flag = true;
      start = i;
    }
    atStart = false;
    prevDigit = digit;
  }
  if (start < v.size()) out.push_back({v.substr(start), flag});
}

void parseMavenVersion(std::string_view v, mavenComponents& items) {
  mavenTokens tokens;
  splitMavenVersionWithSeparators(v, tokens);
  for (size_t i = 0; i < tokens.size(); ++i) {
    std::string_view t = tokens[i].text;
    bool afterDash = tokens[i].afterDash;
    // Tokens never mix digits and non-digits, so the first byte decides.
    if (isDigit(t[0])) {
      bool zero = true;
      // A number is zero when every digit is '0', so "00" counts as zero.
      for (char c : t) zero = zero && c == '0';
      items.push_back({t, 0, true, zero, afterDash});
      continue;
    }
    // A single a, b or m right before a number is short for its qualifier: "1a1" reads as 1,
    // alpha, 1.
    if (t.size() == 1 && i + 1 < tokens.size() && isDigit(tokens[i + 1].text[0])) {
      char c = asciiLower(t[0]);
      if (c == 'a') t = "alpha";
      else if (c == 'b') t = "beta";
      else if (c == 'm') t = "milestone";
    }
    if (t.size() == 2 && eqFold(t, "cr")) {
      t = "rc";
    } else if (eqFold(t, "ga") || eqFold(t, "final") || eqFold(t, "release")) {
      // ga, final and release are dropped outright, so "1.0-final" and "1.0" both reduce to 1 and
      // compare equal.
      continue;
    }
    items.push_back({t, mavenRank(t), false, false, afterDash});
  }
}

void normalizeMavenComponents(mavenComponents& items) {
  size_t firstDash = items.size();
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].afterDash) {
      firstDash = i;
      break;
    }
  }
  if (firstDash == items.size()) {
    while (!items.empty() && items.back().isZero) items.pop_back();
    return;
  }
  if (firstDash == 0) return;
  size_t from = firstDash;
  while (from > 1 && items[from - 1].isZero) --from;
  items.erase(from, firstDash);
}

int compareMavenQualifierToNull(const mavenComponent& c) {
  // A missing item stands at the release level: alpha through snapshot sort below it, while sp and
  // unknown qualifiers sort above it.
  return c.rank < kMavenReleaseRank ? -1 : (c.rank > kMavenReleaseRank ? 1 : 0);
}

int compareMavenToNull(const mavenComponent& c) {
  // Against a missing item, a zero number ties and any other number wins: "1.1" beats "1".
  if (c.isNumeric) return c.isZero ? 0 : 1;
  return compareMavenQualifierToNull(c);
}

int compareMavenSameLevel(const mavenComponent& x, const mavenComponent& y) {
  // At one level, numbers outrank qualifiers, and only unknown qualifiers of equal rank fall back
  // to folded text.
  if (x.isNumeric && y.isNumeric) return cmpNumStr(x.text, y.text);
  if (x.isNumeric) return 1;
  if (y.isNumeric) return -1;
  if (x.rank != y.rank) return x.rank < y.rank ? -1 : 1;
  if (x.rank != kMavenUnknownRank) return 0;
  return cmpBytesFoldASCII(x.text, y.text);
}

int compareMavenComponentsNew(const mavenComponent* x, const mavenComponent* y) {
  if (!x && !y) return 0;
  if (!x) return -compareMavenToNull(*y);
  if (!y) return compareMavenToNull(*x);
  if (x->afterDash != y->afterDash) {
    // When a plain item meets a dashed one, a plain number wins and a plain qualifier loses, so
    // "1.1" sorts above "1-1".
    if (!x->afterDash) return x->isNumeric ? 1 : -1;
    return y->isNumeric ? -1 : 1;
  }
  return compareMavenSameLevel(*x, *y);
}

// ---- NuGet ----

struct nugetVersion {
  // Up to four release numbers are kept; a part that is not all digits leaves its slot empty.
  std::string_view numbers[4];
  std::string_view prerelease;
};

nugetVersion parseNuGetVersion(std::string_view v) {
  nugetVersion out;
  // Build metadata after "+" is dropped before the first "-" splits off the prerelease.
  v = v.substr(0, v.find('+'));
  if (size_t dash = v.find('-'); dash != std::string_view::npos) {
    out.prerelease = v.substr(dash + 1);
    v = v.substr(0, dash);
  }
  for (int i = 0; i < 4; ++i) {
    dotPart p = nextDotPart(v);
    if (allDigits(p.part)) out.numbers[i] = p.part;
    if (!p.found) break;
    v = p.rest;
  }
  return out;
}

int compareNuGetPrerelease(std::string_view a, std::string_view b) {
  // Prerelease labels compare case-insensitively: Unicode lower-casing is used when either label
  // has non-ASCII bytes, ASCII folding otherwise.
  if (hasNonASCII(a) || hasNonASCII(b)) {
    return compareSemverPrereleaseStrings(toLowerUnicode(a), toLowerUnicode(b));
  }
  return compareSemverPrereleaseFoldASCII(a, b);
}

// ---- RFC 3339 timestamps ----

struct instant {
  // Seconds since 1970-01-01T00:00:00Z, with the fraction held in nanoseconds.
  int64_t seconds = 0;
  int32_t nanos = 0;
};

bool readDigits(std::string_view s, size_t at, size_t n, int& out) {
  // Exactly n digits must fit inside s; a short text or a non-digit fails.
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
  // February gets 29 days in leap years: 2000 is one, 1900 is not.
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March so that the leap day ends the year, and an era is 400 years of
  // 146097 days. Check with 1970-01-01: y is 1969, era 4, yoe 369, doy 306, doe 135080, and 584388
  // + 135080 - 719468 = 0.
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// YYYY-MM-DDTHH:MM:SS[.fraction of 1-9 digits](Z|+HH:MM|-HH:MM)
bool parseRFC3339(std::string_view s, instant& out) {
  int year, month, day, hour, minute, second;
  // Reading the four year digits proves s has at least four bytes, and the size test comes before
  // any access to s[4] through s[18], so a short text fails without reading past its end.
  if (!readDigits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !readDigits(s, 5, 2, month) ||
      s[7] != '-' || !readDigits(s, 8, 2, day) || s[10] != 'T' || !readDigits(s, 11, 2, hour) ||
      s[13] != ':' || !readDigits(s, 14, 2, minute) || s[16] != ':' ||
      !readDigits(s, 17, 2, second)) {
    return false;
  }
  // Seconds stop at 59, so a leap second of 60 is rejected.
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
    // The fraction is padded on the right to nine digits: ".5" gives 500000000 and ".123" gives
    // 123000000.
    for (size_t k = 0; k < 9; ++k) nanos = nanos * 10 + (k < n ? s[i + 1 + k] - '0' : 0);
    i = j;
  }
  int64_t offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    // The bounds test guards s[i + 3], and readDigits guards the digit reads.
    if (!readDigits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !readDigits(s, i + 4, 2, om) || oh > 23 || om > 59) {
      return false;
    }
    // The offset is subtracted to reach UTC: "12:00:00+02:00" has offset 7200 and lands on
    // 10:00:00Z.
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

size_t digitRun(std::string_view s, size_t i) {
  size_t j = i;
  while (j < s.size() && isDigit(s[j])) ++j;
  return j - i;
}

}  // namespace

// [0-9]+(\.[0-9]+){0,3}(-ids)?(\+ids)?
bool validNuGetVersion(std::string_view s) {
  size_t i = 0;
  // Up to four dotted numbers are read; a dot with no digits after it fails, as in "1.".
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') break;
      ++i;
    }
    size_t n = digitRun(s, i);
    if (n == 0) return false;
    i += n;
  }
  std::string_view rest = s.substr(i);
  if (rest.empty()) return true;
  size_t plus = rest.find('+');
  std::string_view pre = rest.substr(0, plus);
  if (!pre.empty()) {
    // After the numbers, only "-" (prerelease) or "+" (build) may follow, so "1.0beta" and a fifth
    // number as in "1.2.3.4.5" both fail.
    if (pre.front() != '-' || !validDotIdentifiers(pre.substr(1))) return false;
  }
  if (plus == std::string_view::npos) return true;
  return validDotIdentifiers(rest.substr(plus + 1));
}

int compareMaven(std::string_view a, std::string_view b) {
  // Non-ASCII text is lower-cased up front; ASCII letters are folded while
  // comparing, which spares the copy for ordinary versions.
  std::string lowerA, lowerB;
  // The lowered copy is held in lowerA, which outlives every view into it for the rest of the
  // call.
  if (hasNonASCII(a)) a = lowerA = toLowerUnicode(a);
  if (hasNonASCII(b)) b = lowerB = toLowerUnicode(b);
  mavenComponents x, y;
  parseMavenVersion(a, x);
  parseMavenVersion(b, y);
  normalizeMavenComponents(x);
  normalizeMavenComponents(y);
  // The shorter list is padded with missing items, which compareMavenToNull measures.
  size_t n = std::max(x.size(), y.size());
  for (size_t i = 0; i < n; ++i) {
    const mavenComponent* cx = i < x.size() ? &x[i] : nullptr;
    const mavenComponent* cy = i < y.size() ? &y[i] : nullptr;
    if (int c = compareMavenComponentsNew(cx, cy)) return c;
  }
  return 0;
}

int compareNuGet(std::string_view a, std::string_view b) {
  nugetVersion x = parseNuGetVersion(a), y = parseNuGetVersion(b);
  for (int i = 0; i < 4; ++i) {
    if (int c = cmpNumStr(x.numbers[i], y.numbers[i])) return c;
  }
  // When the numbers are equal, the prerelease decides: a release sorts above any prerelease of
  // it, as "1.0" sorts above "1.0-beta".
  if (x.prerelease.empty() && y.prerelease.empty()) return 0;
  if (x.prerelease.empty()) return 1;
  if (y.prerelease.empty()) return -1;
  return compareNuGetPrerelease(x.prerelease, y.prerelease);
}

int compareDatetime(std::string_view a, std::string_view b) {
  instant x, y;
  // If either text is not a valid timestamp, both are compared as raw bytes.
  if (!parseRFC3339(a, x) || !parseRFC3339(b, y)) return cmpBytes(a, b);
  if (x.seconds != y.seconds) return x.seconds < y.seconds ? -1 : 1;
  if (x.nanos != y.nanos) return x.nanos < y.nanos ? -1 : 1;
  return 0;
}

int cmpString(std::string_view a, std::string_view b) { return cmpBytes(a, b); }

}  // namespace tarnwick::vers::detail
