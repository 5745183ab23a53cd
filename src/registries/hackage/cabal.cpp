/*
 * Line-oriented readers for Cabal text. Each walks the text with eachLine, trims every line and
 * keeps a small state flag, inside a source-repository section or inside a build-depends list,
 * instead of parsing the format's layout. Ordering of the preferred list comes from
 * compareVersions.
 */
#include "registries/hackage/cabal.h"

#include <algorithm>
#include <charconv>
#include <set>

#include <re2/re2.h>

#include "base/text.h"

namespace tarnwick::hackage {

namespace {

// Calls fn once per line, including an empty last line after a trailing newline, and exactly once
// for empty text.
template <class Fn>
void eachLine(std::string_view text, Fn&& fn) {
  for (;;) {
    size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

bool indented(std::string_view line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

// A component's decimal value; 0 when it is not a decimal number (or too
// large to be one we compare).
uint64_t component(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

void splitInto(std::string_view s, char sep, std::vector<std::string_view>& out) {
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

// "1.10" against "1.9" compares 10 with 9 and gives 1. "1.0" and "1" are equal because the missing
// component counts as 0.
int compareVersions(std::string_view a, std::string_view b) {
  std::vector<std::string_view> pa, pb;
  splitInto(a, '.', pa);
  splitInto(b, '.', pb);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    uint64_t x = i < pa.size() ? component(pa[i]) : 0, y = i < pb.size() ? component(pb[i]) : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Entries from every "normal-versions:" line are collected, trimmed and sorted newest first, so
// "1.2, 1.10" becomes "1.10", "1.2". The sort is stable, so "1.0" and "1" keep their listed order.
std::vector<std::string> parsePreferred(std::string_view text) {
  std::vector<std::string> out;
  eachLine(text, [&](std::string_view raw) {
    std::string_view line = base::TrimSpace(raw);
    if (!base::CutPrefix(line, "normal-versions:")) return;
    std::vector<std::string_view> entries;
    splitInto(line, ',', entries);
    for (std::string_view e : entries) {
      if (e = base::TrimSpace(e); !e.empty()) out.emplace_back(e);
    }
  });
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return compareVersions(a, b) > 0; });
  return out;
}

// Field names match regardless of case, and a later occurrence overwrites an earlier one. Fields
// other than location are taken even inside a source-repository section.
cabalFields parseCabal(std::string_view text) {
  cabalFields out;
  bool inRepo = false;
  std::string lastKey;
  eachLine(text, [&](std::string_view raw) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.starts_with("--")) return;
    if (base::ToLowerASCII(line).starts_with("source-repository")) {
      inRepo = true;
      return;
    }
    size_t colon = line.find(':');
    // A field at the top level after a source-repository section ends it,
    // unless it is one of the section's own fields written unindented.
    if (inRepo && !indented(raw)) {
      if (colon != std::string_view::npos) {
        std::string k = base::ToLowerASCII(base::TrimSpace(line.substr(0, colon)));
        inRepo = k == "tag" || k == "type" || k == "branch" || k == "location";
      }
    }
    if (colon == std::string_view::npos) {
      // A colon-less indented line continues the author, so "author: A" followed by "  B" gives "A
      // B".
      if (indented(raw) && lastKey == "author") {
        out.author += ' ';
        out.author += line;
      }
      return;
    }
    std::string key = base::ToLowerASCII(base::TrimSpace(line.substr(0, colon)));
    std::string value(base::TrimSpace(line.substr(colon + 1)));
    if (key == "location" && inRepo) {
      out.location = std::move(value);
      return;
    }
    if (key == "synopsis") out.synopsis = std::move(value);
    if (key == "license") out.license = std::move(value);
    if (key == "homepage") out.homepage = std::move(value);
    if (key == "author") out.author = std::move(value);
    if (key == "maintainer") out.maintainer = std::move(value);
    if (key == "category") out.category = std::move(value);
    // Only keyed lines get here. A repository location and the section header never update
    // lastKey.
    lastKey = std::move(key);
  });
  return out;
}

// Each comma-separated entry yields a name and an optional constraint starting at an operator, so
// "text >= 1.2 && < 2" gives "text" and ">= 1.2 && < 2".
std::vector<core::Dependency> parseBuildDepends(std::string_view text) {
  static const RE2 entry(R"(([a-zA-Z][a-zA-Z0-9_-]*)\s*([<>=^]+[^,]*)?)");
  std::vector<core::Dependency> out;
  std::set<std::string, std::less<>> seen;
  auto readList = [&](std::string_view list) {
    std::vector<std::string_view> parts;
    splitInto(list, ',', parts);
    for (std::string_view part : parts) {
      part = base::TrimSpace(part);
      std::string name, req;
      if (part.empty() || !RE2::PartialMatch(part, entry, &name, &req)) continue;
      if (name == "base" || !seen.insert(name).second) continue;
      out.push_back({std::move(name), std::string(base::TrimSpace(req)), std::string(core::Scope::Runtime), false});
    }
  };
  constexpr std::string_view kField = "build-depends:";
  bool on = false;
  eachLine(text, [&](std::string_view raw) {
    std::string_view line = base::TrimSpace(raw);
    std::string lower = base::ToLowerASCII(line);
    if (lower.starts_with(kField)) {
      on = true;
      // Entries on the header line itself are read before any continuation lines.
      if (std::string_view rest = base::TrimSpace(line.substr(kField.size())); !rest.empty()) readList(rest);
      return;
    }
    if (!on) return;
    // A blank line keeps the list open, while any unindented non-blank line closes it.
    if (!raw.empty() && !indented(raw)) {
      on = false;
      return;
    }
    if (line.empty() || line.starts_with("--")) return;
    // A new field ends the list; a ":" after a version operator does not.
    if (size_t colon = line.find(':');
        colon != std::string_view::npos && line.substr(0, colon).find_first_of("<>=^") == std::string_view::npos) {
      on = false;
      return;
    }
    readList(line);
  });
  return out;
}

}  // namespace tarnwick::hackage
