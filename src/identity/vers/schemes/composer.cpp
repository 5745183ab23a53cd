// Composer versions. The grammar is read by a hand-written scanner: each
// optional piece of it is decided by one look at the next byte or two, so a
// comparison parses both sides without allocating.
#include "identity/vers/schemes/composer.h"

#include <algorithm>

#include "identity/vers/comparators.h"
#include "identity/vers/numeric.h"

namespace tarnwick::vers::detail {
namespace {

// Fills wildcard and missing positions of a dev bound.
constexpr std::string_view kWildcardNumber = "9999999";

bool isSpaceASCII(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && cmpBytesFoldASCII(a, b) == 0;
}

struct stabilityWord {
  std::string_view word;
  int rank;
  std::string_view canonical;
};
// Words match in any letter case. canonical is the spelling written by
// canonicalComposerNumericVersion, which returns before reading the empty one for "stable".
constexpr std::array<stabilityWord, 10> kStabilityWords{{
    {"dev", composerStabilityDev, "dev"},
    {"a", composerStabilityAlpha, "alpha"},
    {"alpha", composerStabilityAlpha, "alpha"},
    {"b", composerStabilityBeta, "beta"},
    {"beta", composerStabilityBeta, "beta"},
    {"rc", composerStabilityRC, "RC"},
    {"stable", composerStabilityStable, ""},
    {"p", composerStabilityPatch, "patch"},
    {"pl", composerStabilityPatch, "patch"},
    {"patch", composerStabilityPatch, "patch"},
}};

// The pointer points into the static table.
const stabilityWord* findStability(std::string_view word) {
  for (const stabilityWord& w : kStabilityWords)
    if (equalFoldASCII(word, w.word)) return &w;
  return nullptr;
}

// The groups of the version grammar.
struct composerMatch {
  std::string_view release;              // "1.2.3"
  std::array<std::string_view, 4> nums;  // the numbers of release
  // The number of filled entries of nums, from 1 to 4 after a match.
  size_t count = 0;
  std::string_view word;    // the stability word as written, empty when none
  std::string_view number;  // the stability number as written, empty when none
};

size_t digitRun(std::string_view s, size_t p) {
  size_t n = 0;
  while (p + n < s.size() && isDigit(s[p + n])) ++n;
  return n;
}

// Whole-text match of the version grammar (the text is not trimmed).
bool matchComposerVersion(std::string_view s, composerMatch& m) {
  // Reads, in order, an optional "v", one to four dotted numbers, then an optional stability part
  // and optional build. Whatever is left must be nothing.
  size_t p = 0;
  if (p < s.size() && (s[p] == 'v' || s[p] == 'V')) ++p;
  size_t start = p;
  size_t d = digitRun(s, p);
  if (d == 0) return false;
  m.nums[m.count++] = s.substr(p, d);
  p += d;
  // The loop stops after four numbers; any bytes left must then read as stability or build
  // metadata.
  while (m.count < 4 && p + 1 < s.size() && s[p] == '.' && isDigit(s[p + 1])) {
    d = digitRun(s, p + 1);
    m.nums[m.count++] = s.substr(p + 1, d);
    p += 1 + d;
  }
  m.release = s.substr(start, p - start);
  // Stability: an optional separator, letters, an optional number.
  size_t q = p;
  // The word is a run of case-insensitive [a-z] letters, which takes the long
  // s and the Kelvin sign too; no stability word is spelled with them, so such
  // a word reads but names no stability.
  if (q < s.size() && (s[q] == '-' || s[q] == '.' || s[q] == '_') && foldedLetterLen(s, q + 1) != 0) ++q;
  if (foldedLetterLen(s, q) != 0) {
    size_t w = 0;
    for (size_t n; (n = foldedLetterLen(s, q + w)) != 0;) w += n;
    m.word = s.substr(q, w);
    q += w;
    size_t r = q;
    // After the word, "." or "-" is skipped only before a digit. For example, "1.0-beta.2-3" reads
    // word "beta" and number "2-3".
    if (r + 1 < s.size() && (s[r] == '.' || s[r] == '-') && isDigit(s[r + 1])) ++r;
    if (r < s.size() && isDigit(s[r])) {
      size_t numStart = r;
      r += digitRun(s, r);
      while (r + 1 < s.size() && (s[r] == '.' || s[r] == '-') && isDigit(s[r + 1])) r += 1 + digitRun(s, r + 1);
      m.number = s.substr(numStart, r - numStart);
      q = r;
    }
    p = q;
  }
  // Build metadata: "+" and at least one byte that is not white space.
  if (p < s.size() && s[p] == '+') {
    if (p + 1 == s.size()) return false;
    for (size_t i = p + 1; i < s.size(); ++i)
      if (isSpaceASCII(s[i])) return false;
    return true;
  }
  return p == s.size();
}

// v? N(.N)* .x-dev, case-insensitive.
bool matchNumberedBranch(std::string_view s) {
  // For example, "v1.2.x-dev" reads "1" and ".2", then needs the rest to equal ".x-dev" in any
  // case.
  size_t p = 0;
  if (p < s.size() && (s[p] == 'v' || s[p] == 'V')) ++p;
  size_t d = digitRun(s, p);
  if (d == 0) return false;
  p += d;
  while (p + 1 < s.size() && s[p] == '.' && isDigit(s[p + 1])) p += 1 + digitRun(s, p + 1);
  return equalFoldASCII(s.substr(p), ".x-dev");
}

// Always keeps one digit, so "000" becomes "0".
std::string_view stripLeadingZeros(std::string_view n) {
  while (n.size() > 1 && n.front() == '0') n.remove_prefix(1);
  return n;
}

// The next piece of a stability number, split at "-" and ".", empty pieces dropped.
bool nextNumberPiece(std::string_view& rest, std::string_view& piece) {
  // For example, "1.2-3" yields "1", "2" and "3". Leading separators are skipped, and false comes
  // back once only separators, or nothing, remain.
  size_t i = 0;
  while (i < rest.size() && (rest[i] == '-' || rest[i] == '.')) ++i;
  size_t j = i;
  while (j < rest.size() && rest[j] != '-' && rest[j] != '.') ++j;
  if (j == i) return false;
  piece = rest.substr(i, j - i);
  rest.remove_prefix(j);
  return true;
}

// All-ASCII texts compare with ASCII case folding; otherwise both sides are lower-cased as Unicode
// before a byte comparison.
int compareLowered(std::string_view a, std::string_view b) {
  if (!hasNonASCII(a) && !hasNonASCII(b)) return cmpBytesFoldASCII(a, b);
  return cmpBytes(toLowerUnicode(a), toLowerUnicode(b));
}

}  // namespace

// A number is only read after a word, so a version without a word has an empty stabilityNumber. A
// word not in the table makes the whole text unreadable.
std::optional<composerVersion> parseComposerVersion(std::string_view text) {
  composerMatch m;
  if (!matchComposerVersion(trimSpace(text), m)) return std::nullopt;
  composerVersion v;
  for (size_t i = 0; i < m.count; ++i) v.release[i] = m.nums[i];
  if (!m.word.empty()) {
    const stabilityWord* w = findStability(m.word);
    if (w == nullptr) return std::nullopt;
    v.stability = w->rank;
  }
  v.stabilityNumber = m.number;
  return v;
}

int compareComposerNumbers(std::string_view a, std::string_view b) {
  std::string_view pa, pb;
  for (;;) {
    bool ha = nextNumberPiece(a, pa);
    bool hb = nextNumberPiece(b, pb);
    if (!ha && !hb) return 0;
    // A missing piece counts as "0", so "1" equals "1.0" and "1-0". Pieces compare by magnitude,
    // so "2" < "10".
    if (int c = cmpNumStr(ha ? pa : "0", hb ? pb : "0"); c != 0) return c;
  }
}

bool isComposerBranchVersion(std::string_view v) {
  v = trimSpace(v);
  return v.size() > 4 && equalFoldASCII(v.substr(0, 4), "dev-");
}

int compareComposer(std::string_view a, std::string_view b) {
  bool branchA = isComposerBranchVersion(a), branchB = isComposerBranchVersion(b);
  if (branchA != branchB) return branchA ? -1 : 1;
  std::optional<composerVersion> va = parseComposerVersion(a);
  std::optional<composerVersion> vb = va ? parseComposerVersion(b) : std::nullopt;
  if (!va || !vb) return compareLowered(a, b);
  for (size_t i = 0; i < 4; ++i)
    if (int c = cmpNumStr(va->release[i], vb->release[i]); c != 0) return c;
  if (va->stability != vb->stability) return va->stability < vb->stability ? -1 : 1;
  return compareComposerNumbers(va->stabilityNumber, vb->stabilityNumber);
}

bool validComposerVersion(std::string_view v) {
  v = trimSpace(v);
  if (v.empty()) return false;
  // After trimming, any inner space, tab, CR or LF rejects the text.
  for (char c : v)
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return false;
  return parseComposerVersion(v).has_value() || isComposerBranchVersion(v) || matchNumberedBranch(v);
}

std::string_view normalizeComposerLower(std::string_view v) {
  v = trimSpace(v);
  if (v.size() >= 2 && (v[0] == 'v' || v[0] == 'V') && isDigit(v[1])) v.remove_prefix(1);
  return v;
}

std::string completeComposerRelease(std::span<const std::string_view> numbers) {
  std::string out;
  // At least three numbers are written, so {"01", "2"} gives "1.2.0".
  size_t n = std::max<size_t>(numbers.size(), 3);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out.push_back('.');
    std::string_view num = i < numbers.size() ? stripLeadingZeros(numbers[i]) : std::string_view("0");
    out.append(num.empty() ? std::string_view("0") : num);
  }
  return out;
}

// The text is normalized first. "v1.2-b.1" becomes "1.2-b.1", with word "b" and number "1", giving
// "1.2.0-beta1". The number is appended as written, so "1.0-rc1.2" gives "1.0.0-RC1.2". A stable
// or absent word returns only the release and drops any number.
std::optional<std::string> canonicalComposerNumericVersion(std::string_view text, std::string_view defaultWord) {
  composerMatch m;
  if (!matchComposerVersion(normalizeComposerLower(text), m)) return std::nullopt;
  std::string release = completeComposerRelease(std::span<const std::string_view>(m.nums.data(), m.count));
  std::string_view word = m.word.empty() ? defaultWord : m.word;
  if (word.empty() || equalFoldASCII(word, "stable")) return release;
  const stabilityWord* w = findStability(word);
  if (w == nullptr) return std::nullopt;
  release.push_back('-');
  release.append(w->canonical);
  release.append(m.number);
  return release;
}

std::optional<std::vector<std::string>> composerReleaseParts(std::string_view text) {
  // The first call checks the whole text, including a known stability word. The second match
  // repeats it only to recover nums, which is why its result is not tested.
  if (!canonicalComposerNumericVersion(text, "")) return std::nullopt;
  composerMatch m;
  matchComposerVersion(normalizeComposerLower(text), m);
  return std::vector<std::string>(m.nums.begin(), m.nums.begin() + m.count);
}

bool hasComposerStability(std::string_view text) {
  composerMatch m;
  return matchComposerVersion(normalizeComposerLower(text), m) && !m.word.empty();
}

// For example, "1.2.x-dev" drops "-dev" and reads "1", "2" and a wildcard. The fourth place is
// padded, giving "1.2.9999999.9999999-dev". A leading wildcard, a number after a wildcard, more
// than four components or no wildcard at all ("1.2-dev") give no value.
std::optional<composerDevBound> composerDevWildcardBound(std::string_view text) {
  std::string_view s = normalizeComposerLower(text);
  if (s.size() < 4 || !equalFoldASCII(s.substr(s.size() - 4), "-dev")) return std::nullopt;
  s.remove_suffix(4);
  composerDevBound out;
  size_t count = 0;
  bool sawWildcard = false;
  for (;;) {
    size_t dot = s.find('.');
    std::string_view comp = s.substr(0, dot);
    // Checked before reading a component, so a fifth component fails.
    if (count == 4) return std::nullopt;
    bool wildcard = comp == "*" || comp == "x" || comp == "X";
    if (wildcard) {
      if (count == 0) return std::nullopt;
      sawWildcard = true;
      out.parts[count++] = std::string(kWildcardNumber);
    } else {
      if (sawWildcard || !allDigits(comp)) return std::nullopt;
      out.parts[count++] = std::string(stripLeadingZeros(comp));
    }
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  if (!sawWildcard) return std::nullopt;
  for (size_t i = count; i < 4; ++i) out.parts[i] = std::string(kWildcardNumber);
  for (size_t i = 0; i < 4; ++i) {
    if (i > 0) out.bound.push_back('.');
    out.bound.append(out.parts[i]);
  }
  out.bound.append("-dev");
  return out;
}

}  // namespace tarnwick::vers::detail
