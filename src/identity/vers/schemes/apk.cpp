// Alpine package versions. Tokens are read one at a time, so a comparison
// walks both texts in step without building token lists.
//
// Digit runs are ordered by their digit text (magnitude, leading zeros
// ignored) rather than by a 64-bit value: reading them into a machine word
// would wrap past 2^64 and put 18446744073709551616 below 1.
#include "identity/vers/schemes/apk.h"

#include <array>
#include <limits>

#include "identity/vers/comparators.h"
#include "identity/vers/numeric.h"

namespace tarnwick::vers::detail {
namespace {

struct apkSuffix {
  std::string_view word;
  uint64_t rank;
};
// Ranks below 5 are pre-release suffixes; no suffix has rank 5.
constexpr std::array<apkSuffix, 9> kAPKSuffixes{{{"alpha", 1},
                                                 {"beta", 2},
                                                 {"pre", 3},
                                                 {"rc", 4},
                                                 {"cvs", 6},
                                                 {"svn", 7},
                                                 {"git", 8},
                                                 {"hg", 9},
                                                 {"p", 10}}};
constexpr uint64_t kAPKPreReleaseRankLimit = 5;

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

uint64_t saturatedValue(std::string_view digits) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t v = 0;
  for (char c : digits) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (kMax - d) / 10) return kMax;
    v = v * 10 + d;
  }
  return v;
}

class apkScanner {
 public:
  explicit apkScanner(std::string_view v) : s_(trimSpace(v)) {}

  // Each call yields one token and moves past it. For example, "1.2a_rc3-r1" gives First 1, Digit
  // 2, Letter 'a', Suffix rc (rank 4), SuffixNumber 3, Revision 1 and then End. A kind is accepted
  // only when prev_ allows it, so tokens must appear in grammar order. Once End or Invalid has
  // been returned, done_ makes every later call return End.
  apkToken next() {
    if (done_) return apkToken{apkTokenEnd, 0, {}};
    if (prev_ < 0) {
      size_t n = run(0, isDigit);
      // The text must begin with a digit run; an empty or blank text is Invalid at once.
      if (n == 0) return invalid();
      return emit(apkTokenFirst, 0, n);
    }
    if (p_ == s_.size()) {
      done_ = true;
      return apkToken{apkTokenEnd, 0, {}};
    }
    char c = s_[p_];
    // A letter may follow only First or Digit. After it, prev_ is Letter, so ".3" or a second
    // letter no longer parses.
    if (isLower(c) && prev_ <= apkTokenDigit) {
      apkToken t{apkTokenLetter, static_cast<unsigned char>(c), {}};
      prev_ = apkTokenLetter;
      ++p_;
      return t;
    }
    if (c == '.' && prev_ <= apkTokenDigit) {
      size_t n = run(p_ + 1, isDigit);
      if (n > 0) return emit(apkTokenDigit, 1, n);
      return invalid();
    }
    // The suffix word is the whole lower-case run and must equal a table word exactly. For
    // example, "_rc1" reads "rc" and leaves "1" for a SuffixNumber, while "_rcx" is Invalid.
    // Suffixes may chain, as in "_alpha_p".
    if (c == '_' && prev_ <= apkTokenSuffixNumber) {
      size_t n = run(p_ + 1, isLower);
      std::string_view word = s_.substr(p_ + 1, n);
      for (const apkSuffix& sfx : kAPKSuffixes) {
        if (sfx.word == word) {
          apkToken t{apkTokenSuffix, sfx.rank, {}};
          prev_ = apkTokenSuffix;
          p_ += 1 + n;
          return t;
        }
      }
      return invalid();
    }
    // c is a digit here, so run() is at least 1.
    if (isDigit(c) && prev_ == apkTokenSuffix) return emit(apkTokenSuffixNumber, 0, run(p_, isDigit));
    if (c == '~' && prev_ <= apkTokenSuffixNumber) {
      size_t n = run(p_ + 1, isHex);
      if (n > 0) return emit(apkTokenHash, 1, n);
      return invalid();
    }
    // "-r" without digits falls through to Invalid.
    if (c == '-' && prev_ <= apkTokenHash && p_ + 1 < s_.size() && s_[p_ + 1] == 'r') {
      size_t n = run(p_ + 2, isDigit);
      if (n > 0) return emit(apkTokenRevision, 2, n);
    }
    return invalid();
  }

 private:
  size_t run(size_t from, bool (*pred)(char)) const {
    size_t n = 0;
    while (from + n < s_.size() && pred(s_[from + n])) ++n;
    return n;
  }
  // A token whose text is n bytes after a prefix of skip bytes.
  apkToken emit(int kind, size_t skip, size_t n) {
    std::string_view text = s_.substr(p_ + skip, n);
    // Hex digits are not a decimal value, so Hash tokens carry 0. Other digit runs carry a
    // saturated value, but compareAPKToken orders them by their text.
    apkToken t{kind, kind == apkTokenHash ? 0 : saturatedValue(text), text};
    prev_ = kind;
    p_ += skip + n;
    return t;
  }
  apkToken invalid() {
    done_ = true;
    return apkToken{apkTokenInvalid, 0, {}};
  }

  std::string_view s_;
  size_t p_ = 0;
  int prev_ = -1;
  bool done_ = false;
};

bool isPreReleaseSuffix(const apkToken& t) {
  return t.kind == apkTokenSuffix && t.number < kAPKPreReleaseRankLimit;
}

}  // namespace

// The Invalid token is stored as the last element; End never is.
std::vector<apkToken> parseAPKVersion(std::string_view v) {
  std::vector<apkToken> out;
  apkScanner sc(v);
  for (;;) {
    apkToken t = sc.next();
    if (t.kind == apkTokenEnd) break;
    out.push_back(t);
    if (t.kind == apkTokenInvalid) break;
  }
  return out;
}

// The caller must pass two tokens of the same kind. Letters and suffixes reach the default case,
// where number (the byte or the rank) decides. End and Invalid tokens both carry 0, so they
// compare equal.
int compareAPKToken(const apkToken& a, const apkToken& b) {
  switch (a.kind) {
    case apkTokenDigit:
      // A fractional-looking component ("01") orders as text.
      if ((!a.text.empty() && a.text.front() == '0') || (!b.text.empty() && b.text.front() == '0'))
        return cmpBytes(a.text, b.text);
      // With no leading zero, digit runs compare by magnitude: ".10" is above ".9". With a leading
      // zero on either side, ".01" against ".1" compares bytes, and '0' < '1' puts it lower.
      return cmpNumStr(a.text, b.text);
    case apkTokenFirst:
    case apkTokenSuffixNumber:
    case apkTokenRevision:
      return cmpNumStr(a.text, b.text);
    case apkTokenHash:
      return cmpBytes(a.text, b.text);
    default:
      if (a.number != b.number) return a.number < b.number ? -1 : 1;
      return 0;
  }
}

// Both texts are scanned in step. Equal kinds at End, or at Invalid (kind >= End), end in a tie.
// When kinds differ, a pre-release suffix loses to anything else, so "1.0_rc1" < "1.0". Otherwise
// the higher kind sorts lower. For example, "1.2" against "1.2.1" pairs End (7) with Digit (1) and
// gives -1; a Revision also sorts below a further Digit.
int compareAPK(std::string_view a, std::string_view b) {
  apkScanner sa(a), sb(b);
  for (;;) {
    apkToken ta = sa.next();
    apkToken tb = sb.next();
    if (ta.kind == tb.kind) {
      if (ta.kind >= apkTokenEnd) return 0;
      if (int c = compareAPKToken(ta, tb); c != 0) return c;
      continue;
    }
    if (isPreReleaseSuffix(ta)) return -1;
    if (isPreReleaseSuffix(tb)) return 1;
    return ta.kind > tb.kind ? -1 : 1;
  }
}

// Scans without storing tokens, stopping at the first Invalid.
bool validAPKVersion(std::string_view v) {
  apkScanner sc(v);
  for (;;) {
    apkToken t = sc.next();
    if (t.kind == apkTokenEnd) return true;
    if (t.kind == apkTokenInvalid) return false;
  }
}

}  // namespace tarnwick::vers::detail
