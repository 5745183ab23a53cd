/*
 * Reads the registry's text files line by line and decides which version ranges cover a version.
 * readLines classifies each line and passes section headers and key/value pairs to callbacks. Each
 * parser uses those callbacks to track the section it is currently filling. rangeCovers splits a
 * range into bounds, reads the bounds and the version with parseNumbers, and compares them with
 * compareToBound.
 */
#include "registries/julia/package_files.h"

#include <array>
#include <charconv>
#include <optional>

#include "base/text.h"
#include "registries/core/lines.h"

namespace tarnwick::julia {

namespace {

// Strips any of the given characters from both ends. If every character is one of them, the result
// is empty. For example, "[\"0.5-0.7\"]" with "[]\"" gives "0.5-0.7".
std::string_view trimAny(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

// Reads the lines of a registry file: onSection(name) for a section header
// (when the file has sections), onKey(key, value) for a `key = value` line.
template <class OnSection, class OnKey>
void readLines(std::string_view text, bool sections, OnSection&& onSection, OnKey&& onKey) {
  core::ForEachLine(text, [&](std::string_view raw) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.starts_with('#')) return;
    // When sections is false, a header line falls through to key parsing and is dropped because it
    // has no '='.
    if (sections && line.starts_with('[') && line.ends_with(']')) {
      onSection(trimAny(line, "[]\""));
      return;
    }
    // The split is at the first '=', so a value may itself contain '='.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    onKey(base::TrimSpace(line.substr(0, eq)), trimAny(base::TrimSpace(line.substr(eq + 1)), "\""));
  });
}

// A version or bound as its numeric components; a bound may have fewer
// than three ("*" none at all).
struct numbers {
  std::array<uint64_t, 3> part{};
  size_t count = 0;
};

std::optional<numbers> parseNumbers(std::string_view s, bool star) {
  numbers n;
  // "*" is accepted only for bounds. It yields zero components, which compareToBound treats as
  // equal to every version.
  if (star && s == "*") return n;
  for (;;) {
    size_t dot = s.find('.');
    std::string_view p = s.substr(0, dot);
    // An empty component (as in "1..2" or "1.") or a fourth component rejects the whole text.
    if (p.empty() || n.count == 3) return std::nullopt;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n.part[n.count]);
    // The component must be all digits, so "1a" is rejected. A value too large for uint64_t also
    // fails here.
    if (ec != std::errc() || end != p.data() + p.size()) return std::nullopt;
    ++n.count;
    if (dot == std::string_view::npos) return n;
    s.remove_prefix(dot + 1);
  }
}

// The version's leading components against the bound's: <0, 0 or >0.
int compareToBound(const numbers& v, const numbers& bound) {
  // Only the bound's components are compared, so bound "1" equals every "1.x.y". Version
  // components beyond its count are zero, so version "1" against bound "1.2" gives -1.
  for (size_t i = 0; i < bound.count; ++i) {
    if (v.part[i] != bound.part[i]) return v.part[i] < bound.part[i] ? -1 : 1;
  }
  return 0;
}

}  // namespace

packageFile parsePackageToml(std::string_view text) {
  packageFile out;
  readLines(
      text, false, [](std::string_view) {},
      [&](std::string_view key, std::string_view value) {
        if (key == "name") out.name = value;
        if (key == "uuid") out.uuid = value;
        if (key == "repo") out.repo = value;
        if (key == "subdir") out.subdir = value;
      });
  return out;
}

versionsFile parseVersionsToml(std::string_view text) {
  versionsFile out;
  std::optional<std::pair<std::string, std::string>> current;
  auto store = [&] {
    // Sections with empty names are not kept. A repeated version overwrites the earlier entry.
    if (current && !current->first.empty()) out.insert_or_assign(std::move(current->first), std::move(current->second));
    current.reset();
  };
  readLines(
      text, true,
      [&](std::string_view name) {
        store();
        current.emplace(std::string(name), std::string());
      },
      [&](std::string_view key, std::string_view value) {
        // Key lines before the first section are ignored.
        if (current && key == "git-tree-sha1") current->second = value;
      });
  // Flushes the last section, which no later header would store.
  store();
  return out;
}

depsFile parseDepsToml(std::string_view text) {
  depsFile out;
  depsMap* current = nullptr;
  readLines(
      text, true, [&](std::string_view name) { current = &out[std::string(name)]; },
      [&](std::string_view key, std::string_view value) {
        if (current) current->insert_or_assign(std::string(key), std::string(value));
      });
  return out;
}

bool rangeCovers(std::string_view range, std::string_view version) {
  if (range == version) return true;
  // The suffix is cut first, so "1.2.0-rc1" is compared as 1.2.0.
  std::optional<numbers> v = parseNumbers(version.substr(0, version.find_first_of("-+")), false);
  if (!v) return false;
  std::string_view lo = range, hi = range;
  // Without a dash, the lower and upper bounds are the same text. With "0.5-0.7", lo is "0.5" and
  // hi is "0.7".
  if (size_t dash = range.find('-'); dash != std::string_view::npos) {
    lo = range.substr(0, dash);
    hi = range.substr(dash + 1);
  }
  std::optional<numbers> lower = parseNumbers(lo, true), upper = parseNumbers(hi, true);
  if (!lower || !upper) return false;
  // For "0.5-0.7" and "0.7.4", the lower comparison gives 1 (7 > 5) and the upper gives 0, so the
  // range covers the version. For "0.8.0", the upper comparison gives 1, so it does not.
  return compareToBound(*v, *lower) >= 0 && compareToBound(*v, *upper) <= 0;
}

}  // namespace tarnwick::julia
