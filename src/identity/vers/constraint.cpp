/*
 * Turns one comparator text such as ">= 2.0" into a Constraint, and a Constraint into the interval
 * it covers. Parsing trims blanks and takes a leading operator, falling back to "=" when there is
 * none. It then percent-decodes the version and drops a leading v or V for every scheme except go,
 * golang and bazel.
 */
#include "identity/vers/constraint.h"

#include "identity/vers/range_text.h"

namespace tarnwick::vers {
namespace {

// Returns -1 for a byte that is not a hex digit, which makes pathUnescape give up and keep its
// input.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a URL path segment: "+" stays "+", and a malformed
// escape leaves the whole text as it was (constraints copied out of URLs
// are often half-encoded; the raw text is then the best guess).
std::string pathUnescape(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // A '%' without two following bytes is malformed, e.g. "1.0%4".
    if (i + 2 >= s.size()) return std::string(s);
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::string(s);
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

std::pair<Interval, bool> Constraint::ToInterval() const {
  const std::string& v = Version;
  // The version becomes the bound on the constrained side, and the other side stays empty; the
  // inclusive flags are set only where the operator includes the version. "!=" and unknown
  // operators return false.
  if (Operator == "=") return {Interval{v, v, true, true}, true};
  if (Operator == "<") return {Interval{"", v, false, false}, true};
  if (Operator == "<=") return {Interval{"", v, false, true}, true};
  if (Operator == ">") return {Interval{v, "", false, false}, true};
  if (Operator == ">=") return {Interval{v, "", true, false}, true};
  return {Interval{}, false};
}

namespace detail {

base::Result<Constraint> parseConstraintWithScheme(std::string_view text, std::string_view scheme) {
  using namespace rangetext;
  std::string_view t = trimSpace(text);
  if (t.empty()) return base::Fail(ErrEmptyConstraint);
  std::string_view op;
  // Two-character operators are tested first, so "<=1" is not read as "<" with version "=1". A
  // lone "!" is no operator, so "!1.0" becomes "=" with that whole text as its version.
  if (t.starts_with("!=") || t.starts_with("<=") || t.starts_with(">=")) {
    op = t.substr(0, 2);
  } else if (t[0] == '<' || t[0] == '=' || t[0] == '>') {
    op = t.substr(0, 1);
  }
  std::string_view version = t;
  if (!op.empty()) {
    version = trimSpace(t.substr(op.size()));
    if (version.empty()) return base::Failf("invalid constraint format: {}", t);
  } else {
    op = "=";
  }
  Constraint c;
  c.Operator = std::string(op);
  c.Version = pathUnescape(version);
  // The size check keeps a version that is only "v"; for example, "v1.2" becomes "1.2" under npm
  // but stays "v1.2" under go.
  if (scheme != "go" && scheme != "golang" && scheme != "bazel" && c.Version.size() > 1 &&
      (c.Version[0] == 'v' || c.Version[0] == 'V')) {
    c.Version.erase(0, 1);
  }
  c.Scheme = std::string(scheme);
  return c;
}

}  // namespace detail
}  // namespace tarnwick::vers
