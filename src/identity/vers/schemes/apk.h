#pragma once
// Alpine (APK) package versions: a token scanner and the token-by-token order.
#include <cstdint>
#include <string_view>
#include <vector>

namespace tarnwick::vers::detail {

enum apkTokenKind : int {
  apkTokenFirst = 0,         // the leading digit run
  apkTokenDigit = 1,         // "." and a digit run
  apkTokenLetter = 2,        // one lower-case letter after a number
  apkTokenSuffix = 3,        // "_" and a suffix word
  apkTokenSuffixNumber = 4,  // a digit run after a suffix
  apkTokenHash = 5,          // "~" and hex digits
  apkTokenRevision = 6,      // "-r" and a digit run
  apkTokenEnd = 7,           // past the last token
  apkTokenInvalid = 8,       // where the text breaks the grammar
};

struct apkToken {
  int kind = apkTokenEnd;
  // The letter's byte value or the suffix rank. For digit runs it is the
  // value, saturated at the 64-bit maximum: digit runs are ordered by their
  // text, so numbers of any length compare by magnitude.
  uint64_t number = 0;
  std::string_view text;  // the digits or hex digits; a view into the input
};

// The tokens of a version text (leading and trailing white space ignored);
// never empty: a text that breaks the grammar ends in an apkTokenInvalid.
std::vector<apkToken> parseAPKVersion(std::string_view v);
// Two tokens of the same kind.
int compareAPKToken(const apkToken& a, const apkToken& b);

int compareAPK(std::string_view a, std::string_view b);
// True when the version has no invalid token.
bool validAPKVersion(std::string_view v);

}  // namespace tarnwick::vers::detail
