// Cargo requirements: comma-separated, a bare version as a caret
// requirement, and the rest read as an npm range in Cargo's dialect.
#include "identity/vers/parser.h"
#include "identity/vers/range_text.h"
#include "identity/vers/version.h"

namespace tarnwick::vers::detail {

using namespace rangetext;

base::Result<Range> parseCargoRange(std::string_view text) {
  std::string_view t = trimSpace(text);
  if (t.find(',') != std::string_view::npos) return intersectEach(splitAll(t, ","), parseCargoRange);
  // A bare version is a caret requirement.
  if (!t.empty() && t.find_first_of("^~*<>=") == std::string_view::npos) return parseCaretRange(t);
  std::string_view op = leadingOperator(t);
  std::string_view rest = t.substr(op.size());
  if (op == "<" && isPartialNpmVersion(rest)) {
    auto bounds = npmPartialBounds(rest);
    if (!bounds) return base::Fail(bounds.error());
    // "-0" is the lowest prerelease: <1.2 keeps 1.2.0-alpha out as well.
    if (!bounds->first.empty()) return singleIntervalRange(Interval{"", bounds->first + "-0", false, false});
  }
  return parseNpmRange(t, npmDialect::cargo);
}

}  // namespace tarnwick::vers::detail
