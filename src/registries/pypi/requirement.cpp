#include "registries/pypi/requirement.h"

#include "base/text.h"

namespace tarnwick::pypi {

namespace {

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool nameByte(char c) { return alnum(c) || c == '-' || c == '.' || c == '_'; }

// The length of the name (and bracketed extras) at the start of s: a letter
// or digit, then any name bytes up to the last letter or digit of the run,
// then optionally white space and "[" ... "]" (up to the first "]"). Zero
// when s does not start with a letter or digit.
size_t nameAndExtras(std::string_view s, size_t& nameLen) {
  if (s.empty() || !alnum(s[0])) return 0;
  size_t run = 1;
  while (run < s.size() && nameByte(s[run])) ++run;
  nameLen = run;
  while (!alnum(s[nameLen - 1])) --nameLen;
  size_t i = nameLen;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\f' || s[i] == '\r')) ++i;
  if (i < s.size() && s[i] == '[') {
    if (size_t close = s.find(']', i); close != std::string_view::npos) return close + 1;
  }
  return nameLen;
}

}  // namespace

std::string normalizedName(std::string_view name) {
  std::string out = base::ToLower(name);
  for (char& c : out) {
    if (c == '_' || c == '.') c = '-';
  }
  return out;
}

core::Dependency parseRequirement(std::string_view spec) {
  std::string_view req = spec, marker;
  if (size_t semi = spec.find(';'); semi != std::string_view::npos) {
    req = spec.substr(0, semi);
    marker = base::TrimSpace(spec.substr(semi + 1));
  }
  req = base::TrimSpace(req);

  std::string_view name = req, range;
  size_t nameLen = 0;
  if (size_t matched = nameAndExtras(req, nameLen); matched > 0) {
    name = req.substr(0, nameLen);
    range = base::TrimSpace(req.substr(matched));
    while (!range.empty() && (range.front() == '(' || range.front() == ')')) range.remove_prefix(1);
    while (!range.empty() && (range.back() == '(' || range.back() == ')')) range.remove_suffix(1);
    range = base::TrimSpace(range);
  }
  if (size_t bracket = name.find('['); bracket != std::string_view::npos) name = name.substr(0, bracket);

  core::Dependency d;
  d.Name = std::string(name);
  d.Requirements = range.empty() ? "*" : std::string(range);
  d.Scope = marker.empty() ? std::string(core::Scope::Runtime) : std::string(marker);
  d.Optional = !marker.empty();
  return d;
}

}  // namespace tarnwick::pypi
