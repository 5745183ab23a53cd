#pragma once
// Native version-range syntaxes: ParseNative turns a range written in an
// ecosystem's own syntax ("^1.2.3", "~> 2.2", ">=1.0,<2.0", "[1.0,2.0)") into
// a Range, choosing the syntax by scheme name. Names without a syntax of
// their own use the generic comparator list (">=1.0|<2.0|!=1.5").
//
// Parsers keep no state and may run on any number of threads. Every failure
// is an error value; no partial range is returned.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "identity/vers/constraint.h"
#include "identity/vers/interval.h"
#include "identity/vers/range.h"

namespace tarnwick::vers {

// Range texts arrive in upstream metadata, and combining n terms costs up to
// n² comparisons (exclusion lists, OR lists with exclusions, minimums among
// many single versions), each as long as the versions compared. ParseNative
// therefore refuses a text of more than kMaxRangeBytes bytes or more than
// kMaxRangeTerms terms; real ranges stay far below both. A term is a run of
// bytes between white space, separators ("|", ",") and operator characters
// ("<", ">", "=", "!", "^", "~" and brackets).
inline constexpr size_t kMaxRangeBytes = 16 * 1024;
inline constexpr size_t kMaxRangeTerms = 256;
inline const base::Error ErrRangeTooLarge = base::Error::New("range too large");

// Parses text in the syntax of scheme (matched exactly; unknown names and
// other letter cases get the generic comparator list). The range's Scheme is
// the name as passed. A text beyond kMaxRangeBytes or kMaxRangeTerms fails
// with ErrRangeTooLarge.
base::Result<Range> ParseNative(std::string_view text, std::string_view scheme);

namespace detail {

// Each syntax is parsed in native/<name>.cpp; the dispatch, the generic
// comparator list and the shapes the syntaxes share are in parser.cpp.

// The dispatch, without setting the scheme on the result.
base::Result<Range> parseNative(std::string_view text, std::string_view scheme);

// Generic comparator list: "|"-separated constraints; "!=" items exclude.
base::Result<Range> parseConstraints(std::string_view text, std::string_view scheme);
// Pairs neighbouring one-sided intervals of opposite directions into one
// interval; no range for an empty list.
std::optional<Range> intersectConsecutiveIntervals(const std::vector<Interval>& intervals, std::string_view scheme);
// Comma-separated exact versions, each valid under the scheme.
base::Result<Range> parseExactList(std::string_view text, std::string_view scheme);

// npm and Cargo. Cargo reads what it has no rule of its own for as an npm
// range, with one difference: "<" before a bare wildcard ("<*", "<x") admits
// no version under npm (it means below 0.0.0-0) and every version under Cargo.
enum class npmDialect { npm, cargo };
base::Result<Range> parseNpmRange(std::string_view text, npmDialect dialect = npmDialect::npm);
std::vector<std::string> tokenizeNpmConstraints(std::string_view text);
base::Result<Range> parseNpmSingleRange(std::string_view text, npmDialect dialect = npmDialect::npm);
base::Result<Range> parseCaretRange(std::string_view version);
base::Result<Range> parseTildeRange(std::string_view version);
bool isPartialNpmVersion(std::string_view text);
// Lower and upper bound of a partial version ("1.2" -> 1.2.0 and 1.3.0);
// both empty for a wildcard.
base::Result<std::pair<std::string, std::string>> npmPartialBounds(std::string_view text);
base::Result<Range> parseNpmPartialRange(std::string_view text, std::string_view op,
                                         npmDialect dialect = npmDialect::npm);
base::Result<Range> parseNpmHyphenRange(std::string_view lower, std::string_view upper);
base::Result<Range> parseCargoRange(std::string_view text);

// RubyGems, PyPI, Hex. PyPI's "~=" on a non-PEP 440 text and Hex's "~>"
// share parsePessimisticRange.
base::Result<Range> parseGemRange(std::string_view text);
base::Result<Range> parseGemPessimisticRange(std::string_view version);
base::Result<Range> parsePessimisticRange(std::string_view version);
base::Result<Range> parsePypiRange(std::string_view text);
base::Result<Range> parsePypiPrefixRange(std::string_view prefix, bool excluding);
base::Result<Range> parsePypiCompatibleRelease(std::string_view version);
base::Result<Range> parseHexRange(std::string_view text);
base::Result<Range> parseHexSingleRange(std::string_view text);
base::Result<Range> parseHexConstraint(std::string_view text);

// Maven and NuGet, Go modules, Debian, Conan, nginx.
base::Result<Range> parseMavenRange(std::string_view text);
Range parseBracketRange(std::string_view text);
base::Result<Range> parseGoRange(std::string_view text);
base::Result<Range> parseDebianRange(std::string_view text);
base::Result<Range> parseConanRange(std::string_view text);
base::Result<std::string> conanUpperBound(std::string_view version, char op);
base::Result<Range> parseNginxRange(std::string_view text);

// Shared by the parsers: the alternatives of an OR list joined into one
// range. Intervals are merged under cmp; the raw list is each alternative's
// raw list (or intervals) in order; an exclusion survives only when no
// alternative contains that version.
Range unionAlternatives(const std::vector<Range>& alternatives, Comparator cmp);
// Shapes that recur in the parsers (no scheme).
Range singleIntervalRange(Interval i);
Range exclusionRange(std::string version);
// One comparator read under the empty scheme: the exclusion range of a "!="
// item, else the single-interval range of its interval.
base::Result<Range> comparatorRange(std::string_view text);
// Parses every item and intersects the ranges left to right; the first error
// ends it. No items: the unbounded range.
template <typename Items, typename ParseFn>
base::Result<Range> intersectEach(const Items& items, ParseFn parse) {
  std::optional<Range> acc;
  for (const auto& item : items) {
    base::Result<Range> r = parse(item);
    if (!r) return r;
    acc = acc ? acc->Intersect(*r) : std::move(*r);
  }
  return acc ? std::move(*acc) : Range::Unbounded();
}
// The number of terms in a range text (see kMaxRangeTerms).
size_t countRangeTerms(std::string_view text);

}  // namespace detail
}  // namespace tarnwick::vers
