// RubyGems order: segments go to inline storage, digit runs compare as
// numbers and words mark pre-releases.
#include <string_view>
#include <vector>

#include "identity/vers/comparators.h"
#include "identity/vers/numeric.h"

namespace tarnwick::vers::detail {

namespace {

using gemSegments = InlineList<gemSegment, 8>;

// Trims surrounding space. Each "-" becomes a word segment "pre", and digit runs and letter runs
// each become one segment. Any other byte, such as ".", only separates. "1.0.a-1" gives 1, 0, a,
// pre, 1.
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

// Counts any all-zero digit text, such as "00", as zero.
bool isZeroSegment(const gemSegment& s) { return s.num && cmpNumStr(s.value, "0") == 0; }

// Normalises for comparison. For "1.0.0.a" the first word is at index 3, so the zero numbers at
// indexes 1 and 2 are handed to erase. Trailing zero numbers are then dropped, so "1.0" and "1"
// compare equal. A leading word leaves nothing to remove.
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
  for (size_t i = from; i < longer.size(); ++i) {
    if (!longer[i].num) return -1;
    if (!isZeroSegment(longer[i])) return 1;
  }
  return 0;
}

// At one position, a number ranks above a word, so "1.1" is above "1.a".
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
  // The sign is flipped because the surplus belongs to y.
  return -compareMissingGemSegments(y, n);
}

}  // namespace

// Gives the segments without dropping any zero numbers.
std::vector<gemSegment> parseGemRawSegments(std::string_view v) {
  std::vector<gemSegment> out;
  appendGemSegments(v, out);
  return out;
}

// [0-9]+(\.[0-9A-Za-z]+)*(-[0-9A-Za-z][0-9A-Za-z.-]*)?
bool validGemVersion(std::string_view s) {
  // A digit run comes first. Each "." needs at least one letter or digit after it, and a "-" must
  // be followed by a letter or digit.
  size_t i = 0;
  while (i < s.size() && isDigit(s[i])) ++i;
  if (i == 0) return false;
  while (i < s.size() && s[i] == '.') {
    size_t j = i + 1;
    while (j < s.size() && isAlnum(s[j])) ++j;
    if (j == i + 1) return false;
    i = j;
  }
  if (i == s.size()) return true;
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

}  // namespace tarnwick::vers::detail
