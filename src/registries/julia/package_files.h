#pragma once
// The package files of a Julia package registry (Package.toml,
// Versions.toml, Deps.toml), read with a line reader that knows only the
// shapes these files take: section headers and `key = "value"` lines. It
// never fails; lines it does not understand are skipped. Plain text work,
// so a fuzzer can drive it alone.
#include <map>
#include <string>
#include <string_view>

namespace tarnwick::julia {

struct packageFile {
  std::string name, uuid, repo, subdir;
};

// Version -> git tree hash (empty when its section names none).
using versionsFile = std::map<std::string, std::string, std::less<>>;
// Dependency name -> UUID.
using depsMap = std::map<std::string, std::string, std::less<>>;
// Section name as written (a version range such as "0.5-0.7" or "1") ->
// the dependencies that section lists.
using depsFile = std::map<std::string, depsMap, std::less<>>;

packageFile parsePackageToml(std::string_view text);
versionsFile parseVersionsToml(std::string_view text);
depsFile parseDepsToml(std::string_view text);

// Whether a section's version range covers a version. A bound ("1",
// "0.5", "1.2.3", "*" for any) covers every version it is a prefix of;
// "a-b" covers everything from a up to what b covers. Pre-release and
// build suffixes of the version do not count. A range or version that
// does not read this way covers only the version spelled like it.
bool rangeCovers(std::string_view range, std::string_view version);

}  // namespace tarnwick::julia
