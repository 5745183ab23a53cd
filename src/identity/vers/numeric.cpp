// Digit texts and the small text helpers every comparator shares.
#include "identity/vers/numeric.h"
#include "base/text.h"

#include "identity/vers/comparators.h"
#include "identity/vers/semver.h"

namespace tarnwick::vers::detail {

namespace {

// Keeps the last digit, so "000" becomes "0" and "007" becomes "7". An empty text reads as "0".
std::string_view stripZeros(std::string_view s) {
  size_t i = 0;
  while (i + 1 < s.size() && s[i] == '0') ++i;
  s.remove_prefix(i);
  return s.empty() ? std::string_view("0") : s;
}

}  // namespace

// Compares any length without converting: shorter stripped text is smaller, and equal lengths
// compare byte-wise. "010" versus "9" compares "10" with "9" and returns 1.
int cmpNumStr(std::string_view a, std::string_view b) {
  a = stripZeros(a);
  b = stripZeros(b);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return cmpBytes(a, b);
}

// Carries from the right: "199" gives "200". An all-nines text grows a digit ("99" gives "100").
// Leading zeros drop ("09" gives "10"), and "" gives "1".
std::string incNumStr(std::string_view n) {
  std::string s(stripZeros(n));
  for (size_t i = s.size(); i-- > 0;) {
    if (s[i] < '9') {
      ++s[i];
      return s;
    }
    s[i] = '0';
  }
  s.insert(s.begin(), '1');
  return s;
}

// "1.2.3" gives {"1", "2.3", true}. Without a dot, the whole text comes back with false.
dotPart nextDotPart(std::string_view s) {
  size_t dot = s.find('.');
  if (dot == std::string_view::npos) return {s, {}, false};
  return {s.substr(0, dot), s.substr(dot + 1), true};
}

// When one text is a prefix of the other, the shorter one sorts first.
int cmpBytesFoldASCII(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    auto x = static_cast<unsigned char>(asciiLower(a[i]));
    auto y = static_cast<unsigned char>(asciiLower(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::string_view trimSpace(std::string_view s) { return base::TrimSpace(s); }

std::string toLowerUnicode(std::string_view s) { return base::ToLower(s); }

bool isSignedDigits(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  return allDigits(s);
}

// Both magnitudes are compared and the result flips when both are negative: "-5" against "-12"
// compares "5" with "12", giving -1, which flips to 1. "-0" and "+0" are equal.
int cmpSignedNumStr(std::string_view a, std::string_view b) {
  auto split = [](std::string_view s, bool& neg) {
    neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
      neg = s.front() == '-';
      s.remove_prefix(1);
    }
    s = stripZeros(s);
    if (s == "0") neg = false;
    return s;
  };
  bool na = false, nb = false;
  std::string_view ma = split(a, na), mb = split(b, nb);
  if (na != nb) return na ? -1 : 1;
  int c = cmpNumStr(ma, mb);
  return na ? -c : c;
}

int cmpString(std::string_view a, std::string_view b) { return cmpBytes(a, b); }

}  // namespace tarnwick::vers::detail
