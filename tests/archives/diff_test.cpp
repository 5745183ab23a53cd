// Version comparison: which files differ, and the one-hunk diff of each.
#include "archives/diff.h"

#include <gtest/gtest.h>

#include "builders.h"

namespace tarnwick::diff {
namespace {

using namespace archives::testing;

CompareResult compare(const std::vector<TarFile>& oldFiles, const std::vector<TarFile>& newFiles) {
  static std::vector<std::string> keep;  // readers refer to their bytes
  keep.push_back(Tar(oldFiles));
  auto o = archives::OpenBytes("old.tar", keep.back());
  keep.push_back(Tar(newFiles));
  auto n = archives::OpenBytes("new.tar", keep.back());
  auto r = Compare(**o, **n);
  EXPECT_TRUE(r.has_value());
  return r.value_or(CompareResult{});
}

std::string lines(int from, int to, int changed = 0) {
  std::string s;
  for (int i = from; i <= to; i++) s += (i == changed ? "changed " : "line ") + std::to_string(i) + "\n";
  return s;
}

TEST(Compare, WhichFilesDiffer) {
  std::string png = "\x89PNG\r\n\x1A\n" + std::string(20, '\x01');
  std::string png2 = "\x89PNG\r\n\x1A\n" + std::string(20, '\x02');
  auto r = compare({{"same.txt", "x\n"}, {"a/moved.txt", "m\n"}, {"img.png", png}, {"u16.txt", "\xFF\xFE" "a\0"},
                    {"gone.txt", "1\n2\n"}, {"gone.bin", std::string("\0\1", 2)}},
                   {{"same.txt", "x\n"}, {"b/moved.txt", "m\n"}, {"img.png", png2}, {"u16.txt", "\xFF\xFE" "b\0"},
                    {"empty/", "", '5'}});
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& f : r.Files) got.push_back({f.Path, f.Type});
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"a/moved.txt", "deleted"},
                                                                   {"b/moved.txt", "added"},
                                                                   {"gone.bin", "deleted"},
                                                                   {"gone.txt", "deleted"},
                                                                   {"img.png", "modified"},
                                                                   {"u16.txt", "modified"}}));
  for (const auto& f : r.Files) {
    if (f.Path == "img.png" || f.Path == "u16.txt" || f.Path == "gone.bin") {
      EXPECT_TRUE(f.IsBinary) << f.Path;
      EXPECT_EQ(f.Diff, "") << f.Path;
      EXPECT_EQ(f.LinesAdded + f.LinesDeleted, 0) << f.Path;
    }
  }
  EXPECT_EQ(r.Files[3].LinesDeleted, 2);
  EXPECT_EQ(r.Files[3].Diff, "");
  EXPECT_EQ(r.FilesAdded, 1);
  EXPECT_EQ(r.FilesDeleted, 3);
  EXPECT_EQ(r.FilesChanged, 2);
  EXPECT_EQ(r.TotalAdded, 1);
  EXPECT_EQ(r.TotalDeleted, 3);

  auto equal = compare({{"a", "1"}}, {{"a", "1"}});
  EXPECT_EQ(ToJSON(equal),
            "{\"files\":[],\"total_added\":0,\"total_deleted\":0,\"files_changed\":0,\"files_added\":0,\"files_deleted\":0}");
}

TEST(Compare, Hunks) {
  struct Case {
    std::string name, oldC, newC, diff;
    int64_t added, deleted;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"added empty", "", "", "--- /dev/null\n+++ b/f\n@@ -0,0 +1,1 @@\n+\n", 0, 0},
           {"added two lines", "", "a\nb", "--- /dev/null\n+++ b/f\n@@ -0,0 +1,2 @@\n+a\n+b\n", 2, 0},
           {"added two lines with LF", "", "a\nb\n", "--- /dev/null\n+++ b/f\n@@ -0,0 +1,3 @@\n+a\n+b\n+\n", 2, 0},
           {"line 10 of 20", lines(1, 20), lines(1, 20, 10),
            "--- a/f\n+++ b/f\n@@ -7,7 +7,7 @@\n line 7\n line 8\n line 9\n-line 10\n+changed 10\n line 11\n line 12\n "
            "line 13\n",
            1, 1},
           {"second of two", "a\nb\n", "a\nc\n", "--- a/f\n+++ b/f\n@@ -1,3 +1,3 @@\n a\n-b\n+c\n \n", 1, 1},
           {"final LF added", "one", "one\n", "--- a/f\n+++ b/f\n@@ -1,1 +1,2 @@\n one\n+\n", 1, 0},
       }) {
    std::vector<TarFile> oldFiles;
    if (c.name.rfind("added", 0) != 0) oldFiles.push_back({"f", c.oldC});
    auto r = compare(oldFiles, {{"f", c.newC}});
    ASSERT_EQ(r.Files.size(), 1u) << c.name;
    EXPECT_EQ(r.Files[0].Diff, c.diff) << c.name;
    EXPECT_EQ(r.Files[0].LinesAdded, c.added) << c.name;
    EXPECT_EQ(r.Files[0].LinesDeleted, c.deleted) << c.name;
  }
}

TEST(Compare, PathsWithLineBreaksKeepThemOnlyInJSON) {
  auto r = compare({}, {{"a\r\nb", "x"}});
  ASSERT_EQ(r.Files.size(), 1u);
  EXPECT_EQ(r.Files[0].Diff, "--- /dev/null\n+++ b/ab\n@@ -0,0 +1,1 @@\n+x\n");
  EXPECT_EQ(ToJSON(r),
            "{\"files\":[{\"path\":\"a\\r\\nb\",\"type\":\"added\",\"diff\":\"--- /dev/null\\n+++ b/ab\\n@@ -0,0 +1,1 "
            "@@\\n+x\\n\",\"lines_added\":1,\"lines_deleted\":0}],\"total_added\":1,\"total_deleted\":0,\"files_changed\":0,"
            "\"files_added\":1,\"files_deleted\":0}");
}

}  // namespace
}  // namespace tarnwick::diff
