// PEP 440 specifier sets: comma-separated specifiers, "~=" compatible
// releases and "==1.2.*" prefix matches.
#include "identity/vers/native/internal.h"
#include "identity/vers/parser.h"
#include "identity/vers/range_text.h"
#include "identity/vers/schemes/pypi.h"
#include "identity/vers/version.h"

namespace tarnwick::vers::detail {

using namespace rangetext;

// "==1.2.*" gives [1.2.dev0, 1.3.dev0), and "!=1.2.*" gives its two outer pieces. Starting at
// .dev0 takes in the line's dev, pre and post releases. Pre, post, dev and local parts are
// rejected.
base::Result<Range> parsePypiPrefixRange(std::string_view p, bool excluding) {
  std::string_view rest = p;
  // A lone ".*" (size 2 is exactly ".*" only when p is ".*"... size>1) is left as is and fails in
  // parsePEP440.
  if (p.size() > 1 && p.ends_with(".*")) rest.remove_suffix(2);
  auto v = parsePEP440(rest);
  if (!v || v->hasPre || v->hasPost || v->hasDev || v->hasLocal()) {
    return base::Failf("invalid pypi prefix constraint: {}", p);
  }
  std::vector<std::string_view> release = v->releaseParts();
  std::string next;
  for (size_t i = 0; i < release.size(); i++) {
    if (i) next += '.';
    next += i + 1 == release.size() ? incNumStr(release[i]) : std::string(release[i]);
  }
  std::string lower = std::string(rest) + ".dev0";
  std::string upper = next + ".dev0";
  // releaseParts carries no epoch, so both bounds are rebuilt with it. Leading zeros are stripped:
  // "01!1.2.*" gives 1!1.2.dev0 and 1!1.3.dev0.
  if (size_t bang = rest.find('!'); bang != std::string_view::npos) {
    std::string_view e = v->epoch;
    while (e.size() > 1 && e[0] == '0') e.remove_prefix(1);
    std::string epoch = e.empty() ? "0" : std::string(e);
    lower = epoch + "!" + std::string(rest.substr(bang + 1)) + ".dev0";
    upper = epoch + "!" + upper;
  }
  Range out;
  out.Scheme = "pypi";
  if (excluding) {
    out.Intervals.push_back(Interval{"", std::move(lower), false, false});
    out.Intervals.push_back(Interval{std::move(upper), "", true, false});
  } else {
    out.Intervals.push_back(Interval{std::move(lower), std::move(upper), true, false});
  }
  return out;
}

base::Result<Range> parsePypiCompatibleRelease(std::string_view v) {
  // Two or more release parts use the PEP 440 upper bound. Otherwise, or when none comes back, the
  // generic pessimistic parse is retagged "pypi".
  if (auto parsed = parsePEP440(v); parsed && parsed->releaseParts().size() >= 2) {
    if (auto upper = pep440CompatibleUpper(v)) {
      return Range{{Interval{std::string(v), std::move(*upper), true, false}}, {}, {}, "pypi"};
    }
  }
  auto r = parsePessimisticRange(v);
  if (r) r->Scheme = "pypi";
  return r;
}

base::Result<Range> parsePypiRange(std::string_view text) {
  std::string_view t = trimSpace(text);
  if (t.find(',') != std::string_view::npos) return intersectParts(t, ",", parsePypiRange);
  if (t.starts_with("~=")) return parsePypiCompatibleRelease(trimSpace(t.substr(2)));
  // Tested before "==" so that "===" is not read as "==" followed by "=…".
  if (t.starts_with("===")) return base::Failf("pypi arbitrary equality constraints are not supported: {}", t);
  if (t.starts_with("==") || t.starts_with("!=")) {
    std::string_view rest = trimSpace(t.substr(2));
    if (rest.ends_with(".*")) return parsePypiPrefixRange(rest, t[0] == '!');
  }
  // The generic parser takes "=" for equality, so "==1.2" is passed on as "=1.2".
  if (t.starts_with("==")) return parseConstraints("=" + std::string(trimSpace(t.substr(2))), "pypi");
  return parseConstraints(t, "pypi");
}

}  // namespace tarnwick::vers::detail
