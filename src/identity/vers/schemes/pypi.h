#pragma once
// PEP 440 (Python package) versions: the parsed record, its parser and the
// step-by-step comparisons that the PyPI range rules reuse one at a time.
//
// Every text in a pep440Version is a view into the text that was parsed, so
// the record must not outlive that text. Numbers stay digit texts and are
// ordered with cmpNumStr: a 40-digit release number compares correctly.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::vers::detail {

struct pep440LocalPart {
  std::string s;       // lower case
  bool isNum = false;  // all ASCII digits
};

struct pep440Version {
  std::string_view epoch;    // digits before "!", empty when absent (counts as 0)
  std::string_view release;  // the dot-separated release numbers as written, e.g. "1.02.3"
  bool hasPre = false;
  int preKind = 0;           // 0 a/alpha, 1 b/beta, 2 c/rc/pre/preview
  std::string_view preNum;   // possibly empty (counts as 0)
  bool hasPost = false;
  std::string_view postNum;  // possibly empty
  bool hasDev = false;
  std::string_view devNum;   // possibly empty
  std::string_view local;    // the label after "+" as written; empty when absent

  bool hasLocal() const { return !local.empty(); }
  // The release numbers one by one.
  std::vector<std::string_view> releaseParts() const;
  // The local label split into its lower-cased parts (empty when absent).
  std::vector<pep440LocalPart> localParts() const;
};

// Parses a PEP 440 version (case-insensitive, surrounding ASCII white space
// and a leading "v" allowed). No value when the text is not PEP 440.
std::optional<pep440Version> parsePEP440(std::string_view text);
// Lower-cases a local label and splits it at ".", "-" and "_", dropping empty
// pieces.
std::vector<pep440LocalPart> parsePEP440Local(std::string_view label);

// Full PEP 440 order; texts that are not PEP 440 use the generic order.
int comparePyPI(std::string_view a, std::string_view b);
// The same order on two parsed records.
int comparePEP440(const pep440Version& a, const pep440Version& b);

// The comparison steps, each -1, 0 or 1.
int cmpPEP440Pre(const pep440Version& a, const pep440Version& b);
int cmpPEP440Post(const pep440Version& a, const pep440Version& b);
int cmpPEP440Dev(const pep440Version& a, const pep440Version& b);
int cmpPEP440Local(const pep440Version& a, const pep440Version& b);
int cmpPEP440Local(std::span<const pep440LocalPart> a, std::span<const pep440LocalPart> b);
// Two lists of digit texts, element by element; a missing element counts as 0.
int cmpNumStrSlice(std::span<const std::string_view> a, std::span<const std::string_view> b);
// The same on two dot-joined release texts ("1.0" equals "1.0.0").
int cmpPEP440Release(std::string_view a, std::string_view b);

// The exclusive upper bound of "~=" on this version: the release without its
// last number, the new last number raised by one, with the epoch kept when it
// is not zero. No value when the text does not parse or has a single number.
std::optional<std::string> pep440CompatibleUpper(std::string_view text);

bool validPEP440Version(std::string_view v);

}  // namespace tarnwick::vers::detail
