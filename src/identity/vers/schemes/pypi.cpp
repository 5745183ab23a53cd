// PEP 440 versions. The parser is a hand-written scanner for the grammar
//
//   \s* v? (N!)? N(.N)* ([-_.]? pre [-_.]? N?)? ([-_.]? post [-_.]? N? | -N)?
//   ([-_.]? dev [-_.]? N?)? (+ local)? \s*
//
// (case-insensitive, with Unicode case folding: the long s U+017F matches
// "s" and the Kelvin sign U+212A matches "k", as in a case-insensitive
// regular expression; digits and white space are ASCII only). Where the
// grammar is ambiguous (an optional separator that either of two
// neighbouring segments could take, "1.0a-1" being a
// pre-release number or an implicit post-release) the scanner prefers what a
// leftmost-first regular expression engine prefers: take the optional piece
// first, try the alternatives in their written order, and back off only when
// the rest cannot match. The segments are few, so the backtracking is bounded
// by a small constant. No allocation happens on the comparison path unless a
// local label holds a non-ASCII letter.
#include "identity/vers/schemes/pypi.h"

#include <algorithm>
#include <array>

#include "identity/vers/comparators.h"
#include "identity/vers/numeric.h"
#include "identity/vers/semver.h"
#include "identity/vers/version.h"

namespace tarnwick::vers::detail {
namespace {

// The white space of the grammar: ASCII space, tab, line feed, form feed, carriage return.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isSep(char c) { return c == '-' || c == '_' || c == '.'; }

struct preWord {
  std::string_view word;
  int kind;
};
// In the grammar's alternation order.
constexpr std::array<preWord, 8> kPreWords{{{"alpha", 0},
                                            {"beta", 1},
                                            {"preview", 2},
                                            {"pre", 2},
                                            {"rc", 2},
                                            {"a", 0},
                                            {"b", 1},
                                            {"c", 2}}};
constexpr std::array<std::string_view, 3> kPostWords{"post", "rev", "r"};

class pep440Scanner {
 public:
  pep440Scanner(std::string_view s, pep440Version& v) : s_(s), v_(v) {}

  bool run() {
    size_t p = 0;
    while (p < s_.size() && isSpace(s_[p])) ++p;
    if (p < s_.size() && (s_[p] == 'v' || s_[p] == 'V')) ++p;
    // Epoch: digits followed by "!".
    size_t d = digitsAt(p);
    if (d > 0 && p + d < s_.size() && s_[p + d] == '!') {
      v_.epoch = s_.substr(p, d);
      p += d + 1;
      d = digitsAt(p);
    }
    if (d == 0) return false;
    size_t start = p;
    p += d;
    while (p + 1 < s_.size() && s_[p] == '.' && isDigit(s_[p + 1])) p += 1 + digitsAt(p + 1);
    v_.release = s_.substr(start, p - start);
    return matchPre(p);
  }

 private:
  size_t digitsAt(size_t p) const {
    size_t n = 0;
    while (p + n < s_.size() && isDigit(s_[p + n])) ++n;
    return n;
  }
  bool sepAt(size_t p) const { return p < s_.size() && isSep(s_[p]); }
  bool letterAt(size_t p) const { return p < s_.size() && isAlpha(s_[p]); }
  // The length of the text at p that spells the lower-case word w in any
  // case, or 0.
  size_t wordAt(size_t p, std::string_view w) const {
    size_t q = p;
    for (char c : w) {
      size_t n = foldedLetterLen(s_, q, c);
      if (n == 0) return 0;
      q += n;
    }
    return q - p;
  }
  // A letter or digit of a local label.
  size_t localCharAt(size_t p) const {
    return p < s_.size() && isDigit(s_[p]) ? 1 : foldedLetterLen(s_, p);
  }

  // Calls next(p') for p' = p + 1 (when a separator is there) and then p;
  // true as soon as one succeeds.
  template <typename F>
  bool optionalSep(size_t p, F&& next) {
    if (sepAt(p) && next(p + 1)) return true;
    return next(p);
  }

  bool matchPre(size_t p) {
    bool ok = optionalSep(p, [&](size_t q) {
      if (!letterAt(q)) return false;
      for (const preWord& w : kPreWords) {
        size_t len = wordAt(q, w.word);
        if (len == 0) continue;
        bool done = optionalSep(q + len, [&](size_t r) {
          size_t d = digitsAt(r);
          v_.hasPre = true;
          v_.preKind = w.kind;
          v_.preNum = s_.substr(r, d);
          return matchPost(r + d);
        });
        if (done) return true;
      }
      return false;
    });
    if (ok) return true;
    v_.hasPre = false;
    v_.preKind = 0;
    v_.preNum = {};
    return matchPost(p);
  }

  bool matchPost(size_t p) {
    bool ok = optionalSep(p, [&](size_t q) {
      if (!letterAt(q)) return false;
      for (std::string_view w : kPostWords) {
        size_t len = wordAt(q, w);
        if (len == 0) continue;
        bool done = optionalSep(q + len, [&](size_t r) {
          size_t d = digitsAt(r);
          v_.hasPost = true;
          v_.postNum = s_.substr(r, d);
          return matchDev(r + d);
        });
        if (done) return true;
      }
      return false;
    });
    if (ok) return true;
    // The implicit form "-N".
    if (p < s_.size() && s_[p] == '-') {
      size_t d = digitsAt(p + 1);
      if (d > 0) {
        v_.hasPost = true;
        v_.postNum = s_.substr(p + 1, d);
        if (matchDev(p + 1 + d)) return true;
      }
    }
    v_.hasPost = false;
    v_.postNum = {};
    return matchDev(p);
  }

  bool matchDev(size_t p) {
    bool ok = optionalSep(p, [&](size_t q) {
      size_t len = wordAt(q, "dev");
      if (len == 0) return false;
      return optionalSep(q + len, [&](size_t r) {
        size_t d = digitsAt(r);
        v_.hasDev = true;
        v_.devNum = s_.substr(r, d);
        return matchLocal(r + d);
      });
    });
    if (ok) return true;
    v_.hasDev = false;
    v_.devNum = {};
    return matchLocal(p);
  }

  // "+" and alphanumeric runs joined by single separators. The runs are
  // taken greedily: only white space may follow the label, so giving back a
  // piece never lets the rest match.
  bool matchLocal(size_t p) {
    if (p < s_.size() && s_[p] == '+') {
      size_t q = p + 1;
      size_t start = q;
      for (;;) {
        size_t n = 0;
        for (size_t c; (c = localCharAt(q + n)) != 0;) n += c;
        if (n == 0) break;
        q += n;
        if (sepAt(q) && localCharAt(q + 1) != 0) {
          ++q;
          continue;
        }
        break;
      }
      if (q > start) {
        v_.local = s_.substr(start, q - start);
        if (matchEnd(q)) return true;
      }
      v_.local = {};
    }
    return matchEnd(p);
  }

  bool matchEnd(size_t p) const {
    while (p < s_.size() && isSpace(s_[p])) ++p;
    return p == s_.size();
  }

  std::string_view s_;
  pep440Version& v_;
};

// The next piece of a local label: skips separators, then one alphanumeric run.
bool nextLocalPiece(std::string_view& rest, std::string_view& piece) {
  size_t i = 0;
  while (i < rest.size() && isSep(rest[i])) ++i;
  size_t j = i;
  while (j < rest.size() && !isSep(rest[j])) ++j;
  if (j == i) return false;
  piece = rest.substr(i, j - i);
  rest.remove_prefix(j);
  return true;
}

// Pieces compare as their lower-cased texts; only a Kelvin sign needs more
// than ASCII folding (it lower-cases to "k").
int cmpLocalPiece(std::string_view a, bool aNum, std::string_view b, bool bNum) {
  if (aNum != bNum) return aNum ? 1 : -1;
  if (aNum) return cmpNumStr(a, b);
  if (hasNonASCII(a) || hasNonASCII(b)) return cmpBytes(toLowerUnicode(a), toLowerUnicode(b));
  return cmpBytesFoldASCII(a, b);
}

// Release rank of the pre-release step: a bare development release sorts
// below every pre-release of its release, a final release above them.
int preRank(const pep440Version& v) {
  if (v.hasPre) return 0;
  if (!v.hasPost && v.hasDev) return -1;
  return 1;
}

}  // namespace

std::vector<std::string_view> pep440Version::releaseParts() const {
  std::vector<std::string_view> out;
  std::string_view rest = release;
  for (;;) {
    size_t dot = rest.find('.');
    out.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return out;
}

std::vector<pep440LocalPart> pep440Version::localParts() const { return parsePEP440Local(local); }

std::optional<pep440Version> parsePEP440(std::string_view text) {
  pep440Version v;
  if (!pep440Scanner(text, v).run()) return std::nullopt;
  return v;
}

std::vector<pep440LocalPart> parsePEP440Local(std::string_view label) {
  std::vector<pep440LocalPart> out;
  std::string_view piece;
  while (nextLocalPiece(label, piece)) {
    pep440LocalPart part;
    if (hasNonASCII(piece)) {
      part.s = toLowerUnicode(piece);
    } else {
      part.s.reserve(piece.size());
      for (char c : piece) part.s.push_back(asciiLower(c));
    }
    part.isNum = allDigits(part.s);
    out.push_back(std::move(part));
  }
  return out;
}

int cmpNumStrSlice(std::span<const std::string_view> a, std::span<const std::string_view> b) {
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    std::string_view x = i < a.size() ? a[i] : std::string_view("0");
    std::string_view y = i < b.size() ? b[i] : std::string_view("0");
    if (int c = cmpNumStr(x, y); c != 0) return c;
  }
  return 0;
}

int cmpPEP440Release(std::string_view a, std::string_view b) {
  // A side that has run out contributes the empty text, which counts as 0.
  return compareDotListsPadded(a, b, cmpNumStr);
}

int cmpPEP440Pre(const pep440Version& a, const pep440Version& b) {
  int ra = preRank(a), rb = preRank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (ra != 0) return 0;
  if (a.preKind != b.preKind) return a.preKind < b.preKind ? -1 : 1;
  return cmpNumStr(a.preNum, b.preNum);
}

int cmpPEP440Post(const pep440Version& a, const pep440Version& b) {
  if (a.hasPost != b.hasPost) return a.hasPost ? 1 : -1;
  if (!a.hasPost) return 0;
  return cmpNumStr(a.postNum, b.postNum);
}

int cmpPEP440Dev(const pep440Version& a, const pep440Version& b) {
  if (a.hasDev != b.hasDev) return a.hasDev ? -1 : 1;
  if (!a.hasDev) return 0;
  return cmpNumStr(a.devNum, b.devNum);
}

int cmpPEP440Local(const pep440Version& a, const pep440Version& b) {
  std::string_view ra = a.local, rb = b.local;
  std::string_view pa, pb;
  for (;;) {
    bool ha = nextLocalPiece(ra, pa);
    bool hb = nextLocalPiece(rb, pb);
    if (!ha || !hb) {
      if (ha == hb) return 0;
      return ha ? 1 : -1;
    }
    if (int c = cmpLocalPiece(pa, allDigits(pa), pb, allDigits(pb)); c != 0) return c;
  }
}

int cmpPEP440Local(std::span<const pep440LocalPart> a, std::span<const pep440LocalPart> b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (int c = cmpLocalPiece(a[i].s, a[i].isNum, b[i].s, b[i].isNum); c != 0) return c;
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

int comparePEP440(const pep440Version& a, const pep440Version& b) {
  if (int c = cmpNumStr(a.epoch, b.epoch); c != 0) return c;
  if (int c = cmpPEP440Release(a.release, b.release); c != 0) return c;
  if (int c = cmpPEP440Pre(a, b); c != 0) return c;
  if (int c = cmpPEP440Post(a, b); c != 0) return c;
  if (int c = cmpPEP440Dev(a, b); c != 0) return c;
  return cmpPEP440Local(a, b);
}

int comparePyPI(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  pep440Version va, vb;
  if (!pep440Scanner(a, va).run() || !pep440Scanner(b, vb).run()) return CompareVersions(a, b);
  return comparePEP440(va, vb);
}

std::optional<std::string> pep440CompatibleUpper(std::string_view text) {
  std::optional<pep440Version> v = parsePEP440(text);
  if (!v) return std::nullopt;
  size_t lastDot = v->release.rfind('.');
  if (lastDot == std::string_view::npos) return std::nullopt;
  std::string_view kept = v->release.substr(0, lastDot);
  size_t prevDot = kept.rfind('.');
  std::string_view head = prevDot == std::string_view::npos ? std::string_view() : kept.substr(0, prevDot + 1);
  std::string_view raised = prevDot == std::string_view::npos ? kept : kept.substr(prevDot + 1);
  std::string out;
  if (cmpNumStr(v->epoch, "0") != 0) {
    std::string_view e = v->epoch;
    while (e.size() > 1 && e.front() == '0') e.remove_prefix(1);
    out.append(e);
    out.push_back('!');
  }
  out.append(head);
  out.append(incNumStr(raised));
  return out;
}

bool validPEP440Version(std::string_view v) {
  pep440Version rec;
  return pep440Scanner(v, rec).run();
}

}  // namespace tarnwick::vers::detail
