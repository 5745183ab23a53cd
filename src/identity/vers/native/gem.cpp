// RubyGems requirements: comma-separated constraints and the pessimistic
// operator "~>".
#include "identity/vers/native/internal.h"
#include "identity/vers/parser.h"
#include "identity/vers/range_text.h"
#include "identity/vers/version.h"

namespace tarnwick::vers::detail {

using namespace rangetext;

base::Result<Range> parseGemPessimisticRange(std::string_view v) {
  if (!validVersionForScheme(v, "gem")) return base::Failf("invalid gem version: {}", v);
  // The leading numeric segments, up to the first word ("1.0.0.beta" -> 1, 0, 0).
  std::vector<std::string_view> nums;
  for (const gemSegment& s : parseGemRawSegments(v)) {
    if (!s.num) break;
    nums.push_back(s.value);
  }
  if (nums.empty()) return base::Failf("invalid gem version: {}", v);
  std::string prefix;
  if (nums.size() == 1) {
    prefix = incNumStr(nums[0]);
  } else {
    nums.pop_back();
    for (size_t i = 0; i < nums.size(); i++) {
      if (i) prefix += '.';
      prefix += i + 1 == nums.size() ? incNumStr(nums[i]) : std::string(nums[i]);
    }
  }
  // ".a" is below every release of the next line and its lower-case
  // prereleases (3.0.a1, 3.0.pre), which "~> 2.2" must not admit. Letters
  // sort by byte, so 3.0.RC1 sorts below 3.a; the bound is therefore held
  // against the version's release part (3.0), as RubyGems does.
  Interval bound{std::string(v), prefix + ".a", true, false};
  bound.MaxOnRelease = true;
  Range out{{std::move(bound)}, {}, {}, "gem"};
  out.RawConstraints.push_back(Interval{std::string(v), prefix, true, false});
  return out;
}

base::Result<Range> parseGemRange(std::string_view text) {
  std::string_view t = trimSpace(text);
  if (t.find(',') != std::string_view::npos) return intersectParts(t, ",", parseGemRange);
  if (t.starts_with("~>")) return parseGemPessimisticRange(trimSpace(t.substr(2)));
  return parseConstraints(t, "gem");
}

}  // namespace tarnwick::vers::detail
