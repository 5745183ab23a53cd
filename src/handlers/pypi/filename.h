#pragma once
// The project name and version that a Python distribution file carries in
// its name: wheels, source archives, eggs and Windows installers, each
// possibly followed by ".metadata" for its separate metadata file.
#include <string>
#include <string_view>

namespace tarnwick::pypi {

// Both texts are cut out of the file name as written: no case folding, no
// name normalisation, no version validation. A name that reads as nothing
// gives two empty texts; callers treat an empty name as an unknown file.
struct FilenameIdentity {
  std::string Name;
  std::string Version;

  bool operator==(const FilenameIdentity&) const = default;
};

FilenameIdentity PyPIFilenameIdentity(std::string_view filename);

}  // namespace tarnwick::pypi
