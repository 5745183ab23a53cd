#include "handlers/pypi/filename.h"

#include <array>
#include <optional>
#include <utility>
#include <vector>

namespace tarnwick::pypi {

namespace {

using NameVersion = std::optional<std::pair<std::string_view, std::string_view>>;

// Longer source-archive suffixes come first, so ".tar.gz" is never read as
// a name ending in ".tar".
constexpr std::array<std::string_view, 2> kWindowsInstallerSuffixes{".exe", ".msi"};
constexpr std::array<std::string_view, 7> kSourceArchiveSuffixes{".tar.gz", ".tar.bz2", ".tar.xz", ".tar.Z",
                                                                 ".tgz",    ".tar",     ".zip"};

bool isVersionStart(char c) { return c >= '0' && c <= '9'; }

bool isVersionField(std::string_view s) { return !s.empty() && isVersionStart(s.front()); }

bool isDottedNumber(std::string_view s) {
  if (s.empty() || !isVersionStart(s.front())) return false;
  for (char c : s) {
    if (!isVersionStart(c) && c != '.') return false;
  }
  return true;
}

bool isEggPythonTag(std::string_view s) { return s.size() > 2 && s.starts_with("py") && isVersionStart(s[2]); }

// Offsets of every "-" in s: the parts of a split are the stretches between
// them, and a run of leading parts joined again with "-" is just a prefix of s.
struct Dashes {
  explicit Dashes(std::string_view s) : text(s) {
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '-') at.push_back(i);
    }
  }
  size_t parts() const { return at.size() + 1; }
  std::string_view part(size_t i) const {
    size_t begin = i == 0 ? 0 : at[i - 1] + 1;
    size_t end = i == at.size() ? text.size() : at[i];
    return text.substr(begin, end - begin);
  }
  // Parts 0..i-1 joined with "-".
  std::string_view before(size_t i) const { return i == 0 ? std::string_view{} : text.substr(0, at[i - 1]); }

  std::string_view text;
  std::vector<size_t> at;
};

NameVersion splitNameVersion(std::string_view s) {
  for (size_t i = s.size(); i-- > 0;) {
    if (s[i] == '-' && i + 1 < s.size() && isVersionStart(s[i + 1])) return std::pair{s.substr(0, i), s.substr(i + 1)};
  }
  return std::nullopt;
}

NameVersion splitFullname(std::string_view s) {
  Dashes d(s);
  for (size_t i = 1; i < d.parts(); ++i) {
    if (isDottedNumber(d.part(i))) return std::pair{d.before(i), d.part(i)};
  }
  return splitNameVersion(s);
}

// Build and compatibility tags follow the version; only the first two
// fields matter.
NameVersion parseWheelFilename(std::string_view stem) {
  Dashes d(stem);
  if (d.parts() < 5) return std::nullopt;
  return std::pair{d.part(0), d.part(1)};
}

NameVersion parseEggFilename(std::string_view stem) {
  Dashes d(stem);
  for (size_t i = d.parts(); i-- > 2;) {
    if (isEggPythonTag(d.part(i)) && isVersionField(d.part(i - 1))) return std::pair{d.before(i - 1), d.part(i - 1)};
  }
  return splitNameVersion(stem);
}

NameVersion parseWindowsInstallerFilename(std::string_view stem) {
  std::string_view full = stem;
  if (size_t py = stem.rfind("-py"); py != std::string_view::npos && isDottedNumber(stem.substr(py + 3))) {
    full = stem.substr(0, py);
  }
  // What follows the last "." is a platform tag ("win32", "win-amd64"); a
  // digit there means the dot belongs to the version and no platform is named.
  size_t dot = full.rfind('.');
  if (dot == std::string_view::npos || dot + 1 >= full.size() || isVersionStart(full[dot + 1])) return std::nullopt;
  return splitFullname(full.substr(0, dot));
}

NameVersion parseStem(std::string_view name) {
  if (name.ends_with(".whl")) return parseWheelFilename(name.substr(0, name.size() - 4));
  if (name.ends_with(".egg")) return parseEggFilename(name.substr(0, name.size() - 4));
  for (std::string_view suffix : kWindowsInstallerSuffixes) {
    if (name.ends_with(suffix)) return parseWindowsInstallerFilename(name.substr(0, name.size() - suffix.size()));
  }
  for (std::string_view suffix : kSourceArchiveSuffixes) {
    if (name.ends_with(suffix)) return splitNameVersion(name.substr(0, name.size() - suffix.size()));
  }
  return std::nullopt;
}

}  // namespace

FilenameIdentity PyPIFilenameIdentity(std::string_view filename) {
  if (filename.ends_with(".metadata")) filename.remove_suffix(9);
  NameVersion nv = parseStem(filename);
  if (!nv) return {};
  return {std::string(nv->first), std::string(nv->second)};
}

}  // namespace tarnwick::pypi
