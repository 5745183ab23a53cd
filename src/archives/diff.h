#pragma once
// Compares two versions of a package file by file: every file added,
// deleted or changed, with a unified diff (hunks of three context lines, as
// `diff -u` writes them) for text files, and line counts.
//
// The cost is bounded: a changed file is diffed line by line with a cap on
// the edit distance and on the work spent; beyond it the diff falls back to
// one hunk between the common first and last lines and is marked
// approximate. All diff text of one comparison shares one byte budget; a
// file whose text no longer fits keeps its counts and is marked truncated.
#include <cstdint>
#include <string>
#include <vector>

#include "archives/archives.h"
#include "base/context.h"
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
  // The diff is one hunk from the first to the last change, and the counts
  // are at most that span, because the line diff was over its cap.
  bool Approximate = false;
  // The diff text was left out: the comparison's text budget was spent.
  bool Truncated = false;
};

struct CompareResult {
  std::vector<FileDiff> Files;
  int64_t TotalAdded = 0;
  int64_t TotalDeleted = 0;
  int64_t FilesChanged = 0;
  int64_t FilesAdded = 0;
  int64_t FilesDeleted = 0;
};

struct CompareOptions {
  base::Context Ctx;                       // checked between files and while diffing
  int64_t MaxDiffBytes = 32 << 20;         // diff text of all files together
  int64_t MaxEditDistance = 2000;          // lines added + deleted the line diff looks for
  int64_t MaxDiffWork = 64 << 20;          // line comparisons spent on one file
  int64_t MaxDiffLines = 1 << 20;          // changed region of one side, in lines
};

// Lists both readers and compares their files in path order. Streams it
// extracts are closed; the readers are not. Fails with the context's error
// once it is cancelled.
base::Result<CompareResult> Compare(archives::Reader& oldReader, archives::Reader& newReader,
                                    const CompareOptions& options = {});

// The unified diff of two texts under the path (empty when they are equal),
// with the lines added and deleted.
struct TextDiff {
  std::string Text;
  int64_t Added = 0, Deleted = 0;
  bool Approximate = false, Truncated = false;
};
base::Result<TextDiff> DiffText(std::string_view path, std::string_view oldC, std::string_view newC,
                                const CompareOptions& options = {}, int64_t maxBytes = INT64_MAX);

// The result as JSON: "files" (never null), "total_added", "total_deleted",
// "files_changed", "files_added", "files_deleted".
std::string ToJSON(const CompareResult& r);
// The JSON of one entry of "files", for writers that send the result in
// pieces.
void AppendFileJSON(std::string& out, const FileDiff& f);
std::string TotalsJSON(const CompareResult& r);

}  // namespace tarnwick::diff
