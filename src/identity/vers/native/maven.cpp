// Maven interval notation ("[1.0,2.0)", "(,1.0]"), which NuGet shares, and
// the bare version that Maven reads as a soft minimum.
#include "identity/vers/parser.h"
#include "identity/vers/range_text.h"
#include "identity/vers/version.h"

namespace tarnwick::vers::detail {

using namespace rangetext;

Range parseBracketRange(std::string_view t) {
  std::string_view inner = t.substr(1, t.size() - 2);
  size_t comma = inner.find(',');
  if (comma == std::string_view::npos) {
    std::string v(trimSpace(inner));
    return singleIntervalRange(Interval{v, v, true, true});
  }
  // Only one bracketed interval is understood: a union such as
  // "[1.0,2.0],[3.0,4.0]" reads as one interval whose Max is the rest.
  return singleIntervalRange(Interval{std::string(trimSpace(inner.substr(0, comma))),
                                      std::string(trimSpace(inner.substr(comma + 1))), t.front() == '[',
                                      t.back() == ']'});
}

base::Result<Range> parseMavenRange(std::string_view text) {
  std::string_view t = trimSpace(text);
  if (t.size() >= 2 && (t.front() == '[' || t.front() == '(') && (t.back() == ']' || t.back() == ')')) {
    return parseBracketRange(t);
  }
  if (t.empty() || !isDigit(t[0])) return parseConstraints(t, "maven");
  // A bare version in a dependency declaration is a soft minimum.
  return singleIntervalRange(Interval{std::string(t), "", true, false});
}

}  // namespace tarnwick::vers::detail
