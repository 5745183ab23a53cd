// Go module comparator lists: "," joins constraints, "!=" excludes.
#include "identity/vers/parser.h"
#include "identity/vers/range_text.h"
#include "identity/vers/version.h"

namespace tarnwick::vers::detail {

using namespace rangetext;

base::Result<Range> parseGoRange(std::string_view text) {
  if (text.find(',') == std::string_view::npos) return parseConstraints(text, "go");
  std::optional<Range> acc;
  std::vector<std::string> exclusions;
  for (std::string_view item : splitAll(text, ",")) {
    auto c = parseConstraintWithScheme(trimSpace(item), "go");
    if (!c) return base::Fail(c.error());
    auto [interval, ok] = c->ToInterval();
    if (!ok) {
      // "!=" excludes, as it does in the "|" form of the same syntax.
      exclusions.push_back(std::move(c->Version));
      continue;
    }
    Range r = singleIntervalRange(std::move(interval));
    acc = acc ? acc->Intersect(r) : std::move(r);
  }
  Range out = acc ? std::move(*acc) : Range::Unbounded();
  out.Exclusions.insert(out.Exclusions.end(), exclusions.begin(), exclusions.end());
  return out;
}

}  // namespace tarnwick::vers::detail
