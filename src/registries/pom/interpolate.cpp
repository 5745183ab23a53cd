/*
 * Expands "${name}" references against a property map in repeated passes. Each pass replaces every
 * reference whose name lookup resolves. interpolate repeats passes until one changes nothing, no
 * reference is left, the size bound is crossed or the pass limit is reached. lookup adds the
 * "pom." and bare-coordinate aliases on top of plain map lookups.
 */
#include "registries/pom/interpolate.h"

#include <optional>

namespace tarnwick::pom {

namespace {

struct expression {
  size_t open, close;  // of "${" and of its "}"
};

std::optional<expression> nextExpression(std::string_view text, size_t start) {
  const size_t open = text.find("${", start);
  if (open == std::string_view::npos) return std::nullopt;
  // The search for "}" starts after "${". So "${}" gives close == open + 2, an empty name, which
  // the callers skip.
  const size_t close = text.find('}', open + 2);
  if (close == std::string_view::npos) return std::nullopt;
  return expression{open, close};
}

const std::string* find(const Properties& props, std::string_view name) {
  auto it = props.find(name);
  return it == props.end() ? nullptr : &it->second;
}

// The value when the whole text is one reference to a known name.
const std::string* wholeExpression(std::string_view text, const Properties& props) {
  if (!text.starts_with("${")) return nullptr;
  const size_t close = text.find('}', 2);
  // This rejects "${}" and any text whose first "}" is not its last byte, such as "${a}x" or
  // "${a}${b}". Those texts go the piece-by-piece way.
  if (close != text.size() - 1 || close == 2) return nullptr;
  return lookup(props, text.substr(2, close - 2));
}

struct pass {
  std::string text;
  bool changed = false, overflow = false;
};

pass interpolatePass(std::string_view text, const Properties& props) {
  if (!containsExpr(text)) return {std::string(text)};
  // A text that is one whole reference becomes the value itself. References inside that value are
  // left for the next pass.
  if (const std::string* v = wholeExpression(text, props)) {
    if (v->size() > maxInterpolatedBytes) return {std::string(text), false, true};
    return {*v, *v != text, false};
  }
  std::string out;
  bool replaced = false, overflow = false;
  size_t copied = 0;
  ptrdiff_t growth = 0;
  for (size_t at = 0;;) {
    auto e = nextExpression(text, at);
    if (!e) break;
    at = e->close + 1;
    // Once the size bound is crossed, later references are kept as written. copied stops
    // advancing, so the rest of the text is appended whole at the end.
    if (overflow) continue;
    const std::string_view ref = text.substr(e->open, e->close + 1 - e->open);
    const std::string_view name = ref.substr(2, ref.size() - 3);
    if (name.empty()) continue;
    const std::string* v = lookup(props, name);
    if (v == nullptr) continue;
    // growth is the running size change. For example, replacing "${v}" (4 bytes) with "1.2.3" (5
    // bytes) adds 1.
    growth += static_cast<ptrdiff_t>(v->size()) - static_cast<ptrdiff_t>(ref.size());
    if (static_cast<ptrdiff_t>(text.size()) + growth > static_cast<ptrdiff_t>(maxInterpolatedBytes)) {
      overflow = true;
      continue;
    }
    if (*v == ref) continue;  // a property whose value is its own reference
    if (!replaced) {
      out.reserve(text.size());
      replaced = true;
    }
    out.append(text.substr(copied, e->open - copied));
    out.append(*v);
    copied = e->close + 1;
  }
  if (!replaced) return {std::string(text), false, overflow};
  out.append(text.substr(copied));
  return {std::move(out), true, overflow};
}

}  // namespace

const std::string* lookup(const Properties& props, std::string_view name) {
  if (const std::string* v = find(props, name)) return v;
  if (name.starts_with("pom.")) {
    std::string alt = "project.";
    alt.append(name.substr(4));
    if (const std::string* v = find(props, alt)) return v;
  }
  if (name == "groupId" || name == "artifactId" || name == "version") {
    std::string alt = "project.";
    alt.append(name);
    if (const std::string* v = find(props, alt)) return v;
  }
  return nullptr;
}

std::string interpolate(std::string_view text, const Properties& props) {
  std::string cur(text);
  if (!containsExpr(text)) return cur;
  for (int i = 0; i < maxInterpolationPasses; ++i) {
    pass p = interpolatePass(cur, props);
    cur = std::move(p.text);
    // A pass that changes nothing has reached a fixed point, so further passes would repeat it.
    if (p.overflow || !p.changed || !containsExpr(cur)) break;
  }
  return cur;
}

std::string_view firstExpr(std::string_view text) {
  for (size_t at = 0;;) {
    auto e = nextExpression(text, at);
    if (!e) return {};
    // A "${}" has close == open + 2, so it is passed over and the search goes on after its "}".
    if (e->close > e->open + 2) return text.substr(e->open + 2, e->close - e->open - 2);
    at = e->close + 1;
  }
}

}  // namespace tarnwick::pom
