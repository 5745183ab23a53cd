/*
 * Splits a Link header value into its links with one regular expression, then reads a link's
 * parameter text with a small hand-written scanner. ParseLinks returns views into the given value,
 * so that value must outlive the links. LinkParams and LinkRelations take a link's Params text and
 * parse it afresh on each call.
 */
#include "net/link.h"

#include <re2/re2.h>

#include "base/text.h"
#include "net/header.h"

namespace tarnwick::net {

namespace {

// A target without ">", then parameters: anything but a double quote or a
// comma, and quoted strings in which a backslash escapes the next character.
const RE2& linkPattern() {
  static const RE2 re(R"re(<([^>]*)>((?:[^",]|"(?:\\.|[^"\\])*")*))re");
  return re;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

bool tokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// A token or a quoted string; false when neither starts s.
bool consumeValue(std::string_view& s, std::string& out) {
  if (s.empty()) return false;
  if (s.front() != '"') {
    size_t n = 0;
    while (n < s.size() && tokenChar(s[n])) ++n;
    if (n == 0) return false;
    out.assign(s.substr(0, n));
    s.remove_prefix(n);
    return true;
  }
  // A quoted string is unescaped into out. One that never closes, such as "\"abc", fails. A
  // trailing lone backslash also fails, because it is copied and the loop then ends without
  // reaching a closing quote.
  out.clear();
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\' && i + 1 < s.size()) {
      out.push_back(s[++i]);
      continue;
    }
    out.push_back(c);
  }
  return false;
}

}  // namespace

std::vector<Link> ParseLinks(std::string_view value) {
  std::vector<Link> out;
  re2::StringPiece input(value.data(), value.size());
  re2::StringPiece m[3];
  size_t pos = 0;
  // Each search starts where the last match ended and skips any text before the next "<", which is
  // how junk between links is passed over. m[0] is the whole match, m[1] the target and m[2] the
  // parameters.
  while (pos < value.size() && linkPattern().Match(input, pos, value.size(), RE2::UNANCHORED, m, 3)) {
    Link l;
    l.Target = std::string_view(m[1].data(), m[1].size());
    l.TargetStart = static_cast<size_t>(m[1].data() - value.data());
    l.Params = std::string_view(m[2].data(), m[2].size());
    out.push_back(l);
    const size_t end = static_cast<size_t>(m[0].data() - value.data()) + m[0].size();
    // This forces progress even if a match ended at or before pos.
    pos = end > pos ? end : pos + 1;
  }
  return out;
}

std::optional<std::map<std::string, std::string>> LinkParams(std::string_view params) {
  std::map<std::string, std::string> out;
  std::string_view s = base::TrimSpace(params);
  while (!s.empty()) {
    // A lone trailing ";" is tolerated, as media types are read.
    if (base::TrimSpace(s) == ";") break;
    // Every parameter must start with ";". For example, "; rel=next; title=\"a,b\"" gives {rel:
    // next, title: a,b}, while "rel=next" without the leading ";" gives none.
    if (s.front() != ';') return std::nullopt;
    s = trimLeft(s.substr(1));
    size_t n = 0;
    while (n < s.size() && tokenChar(s[n])) ++n;
    if (n == 0) return std::nullopt;
    std::string name = base::ToLowerASCII(s.substr(0, n));
    s = trimLeft(s.substr(n));
    if (s.empty() || s.front() != '=') return std::nullopt;
    s = trimLeft(s.substr(1));
    std::string v;
    if (!consumeValue(s, v)) return std::nullopt;
    if (!out.emplace(std::move(name), std::move(v)).second) return std::nullopt;  // a parameter given twice
    s = trimLeft(s);
  }
  return out;
}

std::vector<std::string> LinkRelations(std::string_view params) {
  std::vector<std::string> out;
  auto p = LinkParams(params);
  if (!p) return out;
  auto rel = p->find("rel");
  if (rel == p->end()) return out;
  // rel="Next Prev" gives "next" and "prev".
  for (std::string_view tok : base::Fields(rel->second)) out.push_back(base::ToLowerASCII(tok));
  return out;
}

}  // namespace tarnwick::net
