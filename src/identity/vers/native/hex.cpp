// Elixir (Hex) requirements: "and"/"or" lists, "==" and the pessimistic
// operator "~>".
#include "identity/vers/native/internal.h"
#include "identity/vers/parser.h"
#include "identity/vers/range_text.h"
#include "identity/vers/version.h"

namespace tarnwick::vers::detail {

using namespace rangetext;

base::Result<Range> parseHexConstraint(std::string_view text) {
  if (text.starts_with("~>")) {
    // Elixir ends "~> 1.14" below 2.0.0-0, the lowest prerelease of 2.0.0,
    // so 2.0.0-rc.0 is outside as well ("~> 1.14.2" ends below 1.15.0-0).
    auto r = parsePessimisticRange(trimSpace(text.substr(2)));
    if (r) r->Intervals.front().Max += ".0-0";
    return r;
  }
  std::string c(text);
  if (size_t eq = c.find("=="); eq != std::string::npos) c.erase(eq, 1);
  return comparatorRange(c);
}

base::Result<Range> parseHexSingleRange(std::string_view text) {
  if (hasSubstr(text, " and ")) return intersectParts(text, " and ", parseHexConstraint);
  return parseHexConstraint(text);
}

base::Result<Range> parseHexRange(std::string_view text) {
  std::string_view t = trimSpace(text);
  if (!hasSubstr(t, " or ")) return parseHexSingleRange(t);
  std::vector<Range> alternatives;
  for (std::string_view alt : splitAll(t, " or ")) {
    auto r = parseHexSingleRange(trimSpace(alt));
    if (!r) return r;
    alternatives.push_back(std::move(*r));
  }
  return unionAlternatives(alternatives, &CompareVersions);
}

}  // namespace tarnwick::vers::detail
