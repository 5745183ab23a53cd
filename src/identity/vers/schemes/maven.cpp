// Maven order. Each call parses both texts afresh in one pass into inline
// storage: no allocation for ASCII versions of ordinary length.
#include <algorithm>
#include <string>
#include <string_view>

#include "identity/vers/comparators.h"
#include "identity/vers/numeric.h"

namespace tarnwick::vers::detail {

namespace {

// Qualifier ranks; the empty qualifier (6) is the release level that a
// missing item is measured against.
constexpr int kMavenReleaseRank = 6;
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

bool eqFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && cmpBytesFoldASCII(a, b) == 0;
}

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
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '.' || c == '-') {
      if (i > start) out.push_back({v.substr(start, i - start), flag});
      flag = c == '-';
      atStart = true;
      start = i + 1;
      continue;
    }
    bool digit = isDigit(c);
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
      for (char c : t) zero = zero && c == '0';
      items.push_back({t, 0, true, zero, afterDash});
      continue;
    }
    if (t.size() == 1 && i + 1 < tokens.size() && isDigit(tokens[i + 1].text[0])) {
      char c = asciiLower(t[0]);
      if (c == 'a') t = "alpha";
      else if (c == 'b') t = "beta";
      else if (c == 'm') t = "milestone";
    }
    if (t.size() == 2 && eqFold(t, "cr")) {
      t = "rc";
    } else if (eqFold(t, "ga") || eqFold(t, "final") || eqFold(t, "release")) {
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
  return c.rank < kMavenReleaseRank ? -1 : (c.rank > kMavenReleaseRank ? 1 : 0);
}

int compareMavenToNull(const mavenComponent& c) {
  if (c.isNumeric) return c.isZero ? 0 : 1;
  return compareMavenQualifierToNull(c);
}

int compareMavenSameLevel(const mavenComponent& x, const mavenComponent& y) {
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
    if (!x->afterDash) return x->isNumeric ? 1 : -1;
    return y->isNumeric ? -1 : 1;
  }
  return compareMavenSameLevel(*x, *y);
}

}  // namespace

int compareMaven(std::string_view a, std::string_view b) {
  // Non-ASCII text is lower-cased up front; ASCII letters are folded while
  // comparing, which spares the copy for ordinary versions.
  std::string lowerA, lowerB;
  if (hasNonASCII(a)) a = lowerA = toLowerUnicode(a);
  if (hasNonASCII(b)) b = lowerB = toLowerUnicode(b);
  mavenComponents x, y;
  parseMavenVersion(a, x);
  parseMavenVersion(b, y);
  normalizeMavenComponents(x);
  normalizeMavenComponents(y);
  size_t n = std::max(x.size(), y.size());
  for (size_t i = 0; i < n; ++i) {
    const mavenComponent* cx = i < x.size() ? &x[i] : nullptr;
    const mavenComponent* cy = i < y.size() ? &y[i] : nullptr;
    if (int c = compareMavenComponentsNew(cx, cy)) return c;
  }
  return 0;
}

}  // namespace tarnwick::vers::detail
