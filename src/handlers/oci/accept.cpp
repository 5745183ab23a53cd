// Accept negotiation for manifests: the normal form that keys cache entries
// and shared fetches, and whether an Accept takes a given media type.
#include <algorithm>
#include <charconv>
#include <set>

#include "base/float_format.h"
#include "base/text.h"
#include "handlers/oci/handler.h"

namespace tarnwick::handler {
namespace {

// What a client without an Accept header is taken to accept.
constexpr std::string_view kDefaultManifestAccept[] = {
    "application/vnd.oci.image.manifest.v1+json",
    "application/vnd.oci.image.index.v1+json",
    "application/vnd.docker.distribution.manifest.v2+json",
    "application/vnd.docker.distribution.manifest.list.v2+json",
    "application/vnd.docker.distribution.manifest.v1+prettyjws",
};

// A token ends at a control character, space, DEL or any of the separator characters listed here.
bool isTokenChar(char c) {
  if (c <= ' ' || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Returns the longest token prefix and advances s past it; when s starts with a non-token
// character the result is empty and s is left as it was.
std::string_view consumeToken(std::string_view& s) {
  size_t i = 0;
  while (i < s.size() && isTokenChar(s[i])) ++i;
  std::string_view tok = s.substr(0, i);
  s.remove_prefix(i);
  return tok;
}

void skipSpace(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// A parameter value: a token or a quoted string (escapes resolved).
std::optional<std::string> consumeValue(std::string_view& s) {
  if (s.empty()) return std::nullopt;
  if (s.front() != '"') {
    std::string_view tok = consumeToken(s);
    if (tok.empty()) return std::nullopt;
    return std::string(tok);
  }
  // Quoted form: a backslash takes the next character as written. The value ends at the closing
  // quote, which is consumed too; without one the result is none and s stays unmoved. Example:
  // "a\"b";x yields a"b and leaves ;x.
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\' && i + 1 < s.size()) c = s[++i];
    out.push_back(c);
  }
  return std::nullopt;
}

// A number as a float parser reads it: an optional sign, decimal or
// exponent forms, "inf" and "nan"; nothing may follow.
std::optional<double> parseNumber(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  // Any text after the number fails the parse, so "0.5x" and "1 " give none.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool isQ(std::string_view name) { return name == "q"; }  // names arrive lower-cased

// Splits on every comma and trims each piece; empty pieces are dropped, so "a, ,b" gives two
// elements.
std::vector<std::string_view> acceptElements(std::string_view accept) {
  std::vector<std::string_view> out;
  while (!accept.empty()) {
    size_t comma = accept.find(',');
    std::string_view el = base::TrimSpace(accept.substr(0, comma));
    if (!el.empty()) out.push_back(el);
    if (comma == std::string_view::npos) break;
    accept.remove_prefix(comma + 1);
  }
  return out;
}

struct acceptRange {
  std::string type, subtype;
  mediaType mt;
};

// A media type with no "/" (such as a bare "*") is not a range and is refused.
std::optional<acceptRange> parseRange(std::string_view text) {
  auto mt = parseMediaType(text);
  if (!mt) return std::nullopt;
  size_t slash = mt->type.find('/');
  if (slash == std::string::npos) return std::nullopt;
  return acceptRange{mt->type.substr(0, slash), mt->type.substr(slash + 1), std::move(*mt)};
}

// The specificity tiebreak counts only non-q parameters.
size_t paramsBesidesQ(const mediaType& mt) {
  size_t n = 0;
  for (const auto& [k, v] : mt.params) n += isQ(k) ? 0 : 1;
  return n;
}

}  // namespace

std::optional<mediaType> parseMediaType(std::string_view text) {
  std::string_view s = text;
  skipSpace(s);
  std::string_view type = consumeToken(s);
  if (type.empty()) return std::nullopt;
  mediaType out;
  out.type = base::ToLowerASCII(type);
  // The subtype is optional here: "text" alone parses, and parseRange refuses it later.
  if (!s.empty() && s.front() == '/') {
    s.remove_prefix(1);
    std::string_view sub = consumeToken(s);
    if (sub.empty()) return std::nullopt;
    out.type += '/';
    out.type += base::ToLowerASCII(sub);
  }
  skipSpace(s);
  while (!s.empty()) {
    // After the type, only ";"-led parameters may follow, so "text/plain x" is refused.
    if (s.front() != ';') return std::nullopt;
    s.remove_prefix(1);
    skipSpace(s);
    if (s.empty()) break;  // a trailing ";" is tolerated
    std::string_view name = consumeToken(s);
    if (name.empty() || s.empty() || s.front() != '=') return std::nullopt;
    s.remove_prefix(1);
    auto value = consumeValue(s);
    if (!value) return std::nullopt;
    // Parameter names are lower-cased and values keep their case, so "Q=1" and "q=2" collide as a
    // repeat.
    auto [it, inserted] = out.params.emplace(base::ToLowerASCII(name), std::move(*value));
    if (!inserted) return std::nullopt;  // a parameter given twice
    skipSpace(s);
  }
  return out;
}

std::string containerManifestAccept(const net::Request& r) {
  std::string out;
  for (std::string_view v : r.Header.Values("Accept")) {
    if (!out.empty()) out += ", ";
    out += v;
  }
  // A missing or blank Accept falls back to the default list, so such clients share one cache key.
  if (base::TrimSpace(out).empty()) {
    out.clear();
    for (std::string_view t : kDefaultManifestAccept) {
      if (!out.empty()) out += ", ";
      out += t;
    }
  }
  return out;
}

// Elements are deduplicated and ordered by the set, then joined by "," with no space. Parameters
// come out in name order, q=1 is dropped and other q values are reprinted. An unparsable element
// is kept lower-cased. Example: "B/X;q=1, a/y" gives "a/y,b/x".
std::string normalizeContainerManifestAccept(std::string_view accept) {
  std::set<std::string> seen;
  for (std::string_view el : acceptElements(accept)) {
    auto mt = parseMediaType(el);
    if (!mt) {
      seen.insert(base::ToLowerASCII(el));
      continue;
    }
    std::string norm = mt->type;
    for (const auto& [name, value] : mt->params) {
      std::string v = value;
      if (isQ(name)) {
        if (auto q = parseNumber(value)) {
          if (*q == 1) continue;  // q=1 says nothing
          v = base::FormatFloatG(*q);
        }
      }
      norm += ';';
      norm += name;
      norm += '=';
      norm += v;
    }
    seen.insert(std::move(norm));
  }
  std::string out;
  for (const auto& s : seen) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

bool containerManifestAccepts(std::string_view accept, std::string_view media) {
  auto target = parseRange(media);
  if (!target) return false;
  std::optional<acceptRange> best;
  int bestRank = 0;
  size_t bestParams = 0;
  for (std::string_view el : acceptElements(accept)) {
    auto range = parseRange(el);
    if (!range) continue;
    if (range->type != "*" && range->type != target->type) continue;
    if (range->subtype != "*" && range->subtype != target->subtype) continue;
    bool paramsMatch = true;
    // Each non-q parameter of the range must appear in the media type with an equal value; extra
    // parameters on the media type do not matter.
    for (const auto& [k, v] : range->mt.params) {
      if (isQ(k)) continue;
      auto it = target->mt.params.find(k);
      if (it == target->mt.params.end() || it->second != v) {
        paramsMatch = false;
        break;
      }
    }
    if (!paramsMatch) continue;
    const int rank = range->type == "*" && range->subtype == "*" ? 2 : (range->type == "*" || range->subtype == "*") ? 3 : 4;
    const size_t params = paramsBesidesQ(range->mt);
    if (!best || rank > bestRank || (rank == bestRank && params > bestParams)) {
      best = std::move(range);
      bestRank = rank;
      bestParams = params;
    }
  }
  if (!best) return false;
  double quality = 1;
  if (auto q = best->mt.params.find("q"); q != best->mt.params.end()) {
    auto v = parseNumber(q->second);
    quality = v && *v >= 0 && *v <= 1 ? *v : 0;
  }
  return quality > 0;
}

// An index is taken when either the OCI index type or the Docker manifest list type is accepted.
bool containerManifestAcceptsIndex(std::string_view accept) {
  return containerManifestAccepts(accept, "application/vnd.oci.image.index.v1+json") ||
         containerManifestAccepts(accept, "application/vnd.docker.distribution.manifest.list.v2+json");
}

}  // namespace tarnwick::handler
