// RubyGems, Debian, RPM, integer-dot and OpenSSL order. The comparators walk
// both texts in place; RubyGems segments go to inline storage.
#include <string_view>
#include <vector>

#include "identity/vers/comparators.h"
#include "identity/vers/numeric.h"
#include "identity/vers/semver.h"
#include "identity/vers/version.h"

namespace tarnwick::vers::detail {

namespace {

// ---- RubyGems ----

using gemSegments = InlineList<gemSegment, 8>;

// Splits the trimmed text into digit runs (numbers) and letter runs (words), turns each "-" into
// the word "pre" and skips every other byte. So "1.0-rc1" becomes 1, 0, pre, rc, 1. It is a
// template so it can fill both the inline list and a std::vector.
template <typename List>
void appendGemSegments(std::string_view v, List& out) {
  v = trimSpace(v);
  size_t i = 0;
  while (i < v.size()) {
    char c = v[i];
    if (c == '-') {
      out.push_back({"pre", false});
      ++i;
    } else if (isDigit(c)) {
      size_t j = i;
      while (j < v.size() && isDigit(v[j])) ++j;
      out.push_back({v.substr(i, j - i), true});
      i = j;
    } else if (isAlpha(c)) {
      size_t j = i;
      while (j < v.size() && isAlpha(v[j])) ++j;
      out.push_back({v.substr(i, j - i), false});
      i = j;
    } else {
      ++i;
    }
  }
}

bool isZeroSegment(const gemSegment& s) { return s.num && cmpNumStr(s.value, "0") == 0; }

// Drops the zero numbers just before the first word, then every trailing zero. So "1.0.0.a" gives
// the same list as "1.a", and "1.0.0" the same as "1". A word at the front leaves firstWord at 0,
// so nothing before it is touched.
void parseGemSegments(std::string_view v, gemSegments& out) {
  appendGemSegments(v, out);
  size_t firstWord = out.size();
  for (size_t i = 0; i < out.size(); ++i) {
    if (!out[i].num) {
      firstWord = i;
      break;
    }
  }
  if (firstWord > 0 && firstWord < out.size()) {
    size_t from = firstWord;
    while (from > 0 && isZeroSegment(out[from - 1])) --from;
    out.erase(from, firstWord);
  }
  while (!out.empty() && isZeroSegment(out.back())) out.pop_back();
}

// The surplus segments of the longer list decide: a word makes it a
// pre-release (lower), a non-zero number makes it higher.
int compareMissingGemSegments(const gemSegments& longer, size_t from) {
  // Zeros are skipped; after parseGemSegments they can only stand before a later non-zero number
  // or word. "1.a" against "1" meets "a" first and returns -1.
  for (size_t i = from; i < longer.size(); ++i) {
    if (!longer[i].num) return -1;
    if (!isZeroSegment(longer[i])) return 1;
  }
  return 0;
}

// Compares position by position: two numbers by value, a number above a word, two words by bytes.
// When one list is a prefix of the other, the surplus decides.
int compareGemSegments(const gemSegments& x, const gemSegments& y) {
  size_t n = std::min(x.size(), y.size());
  for (size_t i = 0; i < n; ++i) {
    const gemSegment &a = x[i], &b = y[i];
    int c;
    if (a.num && b.num) {
      c = cmpNumStr(a.value, b.value);
    } else if (a.num != b.num) {
      c = a.num ? 1 : -1;
    } else {
      c = cmpBytes(a.value, b.value);
    }
    if (c != 0) return c;
  }
  if (x.size() == y.size()) return 0;
  if (x.size() > y.size()) return compareMissingGemSegments(x, n);
  return -compareMissingGemSegments(y, n);
}

// ---- Debian ----

struct threeParts {
  std::string_view epoch, main, tail;
};

// Epoch before the first ":" (empty when none); the rest split at its last
// "-" into the main part and the tail, which is noTail when there is no "-".
threeParts splitEpochMainTail(std::string_view v, std::string_view noTail) {
  // The "-" is searched only after the epoch is cut off. "2:1.0-3" gives epoch "2", main "1.0" and
  // tail "3"; "1.0-beta-2" gives main "1.0-beta".
  threeParts p;
  if (size_t colon = v.find(':'); colon != std::string_view::npos) {
    p.epoch = v.substr(0, colon);
    v.remove_prefix(colon + 1);
  }
  if (size_t dash = v.rfind('-'); dash != std::string_view::npos) {
    p.main = v.substr(0, dash);
    p.tail = v.substr(dash + 1);
  } else {
    p.main = v;
    p.tail = noTail;
  }
  return p;
}

// Epochs by number (empty counts as 0), then the main parts, then the tails.
template <typename PartCmp>
int compareThreeParts(const threeParts& x, const threeParts& y, PartCmp&& part) {
  if (int c = cmpNumStr(x.epoch, y.epoch)) return c;
  if (int c = part(x.main, y.main)) return c;
  return part(x.tail, y.tail);
}

// A Debian version without a revision has the revision "0".
threeParts splitDebianVersion(std::string_view v) { return splitEpochMainTail(v, "0"); }

// The position of a non-digit byte in Debian order: "~" before the end,
// the end before letters, letters before everything else.
int debianOrder(std::string_view s, size_t i) {
  // A digit counts as the end because the non-digit run stops there. Letters keep their byte (at
  // most 122), "~" is -1, and other bytes get 256 added, so "." (302) is above every letter.
  if (i >= s.size() || isDigit(s[i])) return 0;
  auto c = static_cast<unsigned char>(s[i]);
  if (isAlpha(s[i])) return c;
  if (c == '~') return -1;
  return c + 256;
}

// Alternates a non-digit run, compared byte by byte with debianOrder, with a digit run, compared
// by value. For "1.0~rc1" against "1.0", once the equal "1.0" is behind, the first text has "~"
// (-1) where the second has ended (0), so it is lower.
int compareDebianPart(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    while ((i < a.size() && !isDigit(a[i])) || (j < b.size() && !isDigit(b[j]))) {
      int x = debianOrder(a, i), y = debianOrder(b, j);
      if (x != y) return x < y ? -1 : 1;
      ++i;
      ++j;
    }
    while (i < a.size() && a[i] == '0') ++i;
    while (j < b.size() && b[j] == '0') ++j;
    size_t ei = i, ej = j;
    while (ei < a.size() && isDigit(a[ei])) ++ei;
    while (ej < b.size() && isDigit(b[ej])) ++ej;
    // Leading zeros are gone, so the longer run is the larger number.
    if (ei - i != ej - j) return ei - i < ej - j ? -1 : 1;
    // Digit runs of the same length order by bytes exactly as by value; two empty runs, which is
    // what two zeros become, are equal.
    if (int c = cmpBytes(a.substr(i, ei - i), b.substr(j, ej - j))) return c;
    i = ei;
    j = ej;
  }
  return 0;
}

// ---- RPM ----

// An RPM version without a release has the empty release (not "0").
threeParts splitRPMVersion(std::string_view v) { return splitEpochMainTail(v, {}); }

bool rpmSignificant(char c) { return isAlnum(c) || c == '~' || c == '^'; }

// Separator bytes never count, and a pair of "~" or a pair of "^" is consumed together. A second
// "~" therefore sorts below the first: "1.0~~a" is below "1.0~b".
int compareRPMPart(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (true) {
    if (i >= a.size() && j >= b.size()) return 0;
    while (i < a.size() && !rpmSignificant(a[i])) ++i;
    while (j < b.size() && !rpmSignificant(b[j])) ++j;
    bool endA = i >= a.size(), endB = j >= b.size();
    bool tildeA = !endA && a[i] == '~', tildeB = !endB && b[j] == '~';
    if (tildeA || tildeB) {
      if (!tildeA) return 1;
      if (!tildeB) return -1;
      ++i;
      ++j;
      continue;
    }
    bool caretA = !endA && a[i] == '^', caretB = !endB && b[j] == '^';
    if (caretA || caretB) {
      if (endA) return -1;
      if (endB) return 1;
      if (!caretA) return 1;
      if (!caretB) return -1;
      ++i;
      ++j;
      continue;
    }
    if (endA || endB) return endA == endB ? 0 : (endA ? -1 : 1);
    bool digitA = isDigit(a[i]), digitB = isDigit(b[j]);
    if (digitA != digitB) return digitA ? 1 : -1;
    size_t ei = i, ej = j;
    auto sameClass = [digitA](char c) { return digitA ? isDigit(c) : isAlpha(c); };
    while (ei < a.size() && sameClass(a[ei])) ++ei;
    while (ej < b.size() && sameClass(b[ej])) ++ej;
    std::string_view ra = a.substr(i, ei - i), rb = b.substr(j, ej - j);
    if (int c = digitA ? cmpNumStr(ra, rb) : cmpBytes(ra, rb)) return c;
    i = ei;
    j = ej;
  }
}

// True for the empty text; otherwise each byte must pass isAlnum or appear in extra.
bool onlyChars(std::string_view s, std::string_view extra) {
  for (char c : s) {
    if (!isAlnum(c) && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// ---- OpenSSL ----

struct openSSLVersion {
  std::string_view major, minor, patch, suffix;
};

// Needs two all-digit dot parts and a third part that starts with digits; the rest of that part,
// dots included, becomes the suffix. "1.1.1w" gives patch "1" and suffix "w"; "1.0.2-beta1" gives
// patch "2" and suffix "-beta1".
bool parseOpenSSLVersion(std::string_view v, openSSLVersion& out) {
  dotPart p0 = nextDotPart(v);
  if (!p0.found) return false;
  dotPart p1 = nextDotPart(p0.rest);
  if (!p1.found) return false;
  std::string_view third = p1.rest;  // keeps any further dots
  if (!allDigits(p0.part) || !allDigits(p1.part)) return false;
  size_t n = 0;
  while (n < third.size() && isDigit(third[n])) ++n;
  if (n == 0) return false;
  out = {p0.part, p1.part, third.substr(0, n), third.substr(n)};
  return true;
}

bool openSSLPrerelease(std::string_view suffix) {
  return suffix.starts_with("-alpha") || suffix.starts_with("-beta");
}

}  // namespace

std::vector<gemSegment> parseGemRawSegments(std::string_view v) {
  std::vector<gemSegment> out;
  appendGemSegments(v, out);
  return out;
}

// [0-9]+(\.[0-9A-Za-z]+)*(-[0-9A-Za-z][0-9A-Za-z.-]*)?
bool validGemVersion(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isDigit(s[i])) ++i;
  if (i == 0) return false;
  while (i < s.size() && s[i] == '.') {
    size_t j = i + 1;
    while (j < s.size() && isAlnum(s[j])) ++j;
    // An empty segment is rejected, as in "1..2" or a trailing ".".
    if (j == i + 1) return false;
    i = j;
  }
  if (i == s.size()) return true;
  // The "-" must be followed by a letter or digit; after that, dots and dashes may appear freely.
  if (s[i] != '-' || i + 1 >= s.size() || !isAlnum(s[i + 1])) return false;
  for (i += 2; i < s.size(); ++i) {
    if (!isAlnum(s[i]) && s[i] != '.' && s[i] != '-') return false;
  }
  return true;
}

int compareGem(std::string_view a, std::string_view b) {
  gemSegments x, y;
  parseGemSegments(a, x);
  parseGemSegments(b, y);
  return compareGemSegments(x, y);
}

// A missing revision reads as "0", so "1.0" equals "1.0-0".
int compareDebian(std::string_view a, std::string_view b) {
  return compareThreeParts(splitDebianVersion(a), splitDebianVersion(b), compareDebianPart);
}

bool validDebianVersion(std::string_view v) {
  threeParts p = splitDebianVersion(v);
  if (!p.epoch.empty() && !allDigits(p.epoch)) return false;
  // The upstream part must start with a digit and may hold "-", since only the last "-" splits off
  // the revision; the revision itself may not hold one.
  if (p.main.empty() || !isDigit(p.main.front()) || !onlyChars(p.main, ".+-~")) return false;
  if (p.tail.empty()) return false;
  return onlyChars(p.tail, ".+~");
}

int compareRPM(std::string_view a, std::string_view b) {
  return compareThreeParts(splitRPMVersion(a), splitRPMVersion(b), compareRPMPart);
}

bool validRPMVersion(std::string_view v) {
  if (v.ends_with('-')) return false;
  threeParts p = splitRPMVersion(v);
  if (!p.epoch.empty() && !allDigits(p.epoch)) return false;
  if (p.main.empty()) return false;
  return onlyChars(p.main, "._+~^") && onlyChars(p.tail, "._+~^");
}

int compareIntDot(std::string_view a, std::string_view b) {
  // Cuts each text before its first byte that is neither a digit nor a dot, so "1.2rc3" compares
  // as "1.2".
  auto cut = [](std::string_view s) {
    size_t n = 0;
    while (n < s.size() && (isDigit(s[n]) || s[n] == '.')) ++n;
    return s.substr(0, n);
  };
  a = cut(a);
  b = cut(b);
  // A missing part reads as empty, which counts as 0.
  return compareDotListsPadded(a, b, cmpNumStr);
}

// [0-9]+(\.[0-9]+)*
bool validIntDotVersion(std::string_view s) {
  while (true) {
    dotPart p = nextDotPart(s);
    if (!allDigits(p.part)) return false;
    if (!p.found) return true;
    s = p.rest;
  }
}

bool validOpenSSLVersion(std::string_view v) {
  openSSLVersion ov;
  return parseOpenSSLVersion(v, ov);
}

// Texts that do not parse fall back to the generic order, and when both majors are 3 or more the
// semantic-version order applies. Otherwise the three numbers decide first. Then a "-alpha" or
// "-beta" suffix is below any other suffix, the empty one included, and other suffixes compare by
// bytes: "1.1.1" < "1.1.1a" < "1.1.1w".
int compareOpenSSL(std::string_view a, std::string_view b) {
  openSSLVersion x, y;
  if (!parseOpenSSLVersion(a, x) || !parseOpenSSLVersion(b, y)) return CompareVersions(a, b);
  if (cmpNumStr(x.major, "3") >= 0 && cmpNumStr(y.major, "3") >= 0) return compareSemver(a, b);
  if (int c = cmpNumStr(x.major, y.major)) return c;
  if (int c = cmpNumStr(x.minor, y.minor)) return c;
  if (int c = cmpNumStr(x.patch, y.patch)) return c;
  bool px = openSSLPrerelease(x.suffix), py = openSSLPrerelease(y.suffix);
  if (px == py) return cmpBytes(x.suffix, y.suffix);
  return px ? -1 : 1;
}

}  // namespace tarnwick::vers::detail
