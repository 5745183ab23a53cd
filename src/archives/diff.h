#pragma once
// Compares two versions of a package file by file: every file added,
// deleted or changed, with a one-hunk unified diff (common prefix and
// suffix kept as context) for text files, and line counts.
#include <cstdint>
#include <string>
#include <vector>

#include "archives/archives.h"
#include "base/result.h"

namespace tarnwick::diff {

struct FileDiff {
  std::string Path;
  std::string Type;     // "added", "deleted", "modified"
  std::string OldPath;  // never set by Compare
  std::string Diff;
  bool IsBinary = false;
  int64_t LinesAdded = 0;
  int64_t LinesDeleted = 0;
};

struct CompareResult {
  std::vector<FileDiff> Files;
  int64_t TotalAdded = 0;
  int64_t TotalDeleted = 0;
  int64_t FilesChanged = 0;
  int64_t FilesAdded = 0;
  int64_t FilesDeleted = 0;
};

// Lists both readers and compares their files in path order. Streams it
// extracts are closed; the readers are not.
base::Result<CompareResult> Compare(archives::Reader& oldReader, archives::Reader& newReader);

// The result as JSON: "files" (never null), "total_added", "total_deleted",
// "files_changed", "files_added", "files_deleted".
std::string ToJSON(const CompareResult& r);

}  // namespace tarnwick::diff
