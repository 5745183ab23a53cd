// Version comparison: which files differ, and their diffs, checked
// against the real `diff -u`.
#include "archives/diff.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "builders.h"

namespace tarnwick::diff {
namespace {

using namespace archives::testing;

// The static vector keeps both tars' bytes alive because the opened archives read from them. If
// Compare fails, the test failure is recorded and an empty result is returned.
CompareResult compare(const std::vector<TarFile>& oldFiles, const std::vector<TarFile>& newFiles,
                      const CompareOptions& options = {}) {
  static std::vector<std::string> keep;  // readers refer to their bytes
  keep.push_back(Tar(oldFiles));
  auto o = archives::OpenBytes("old.tar", keep.back());
  keep.push_back(Tar(newFiles));
  auto n = archives::OpenBytes("new.tar", keep.back());
  auto r = Compare(**o, **n, options);
  EXPECT_TRUE(r.has_value());
  return r.value_or(CompareResult{});
}

std::string lines(int from, int to, int changed = 0) {
  std::string s;
  for (int i = from; i <= to; i++) s += (i == changed ? "changed " : "line ") + std::to_string(i) + "\n";
  return s;
}

// A moved file shows as one deletion plus one addition. Identical files and the empty directory do
// not appear, and the list is sorted by path.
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
    // The PNG and the two other non-text files are marked binary and get no diff text or line
    // counts.
    if (f.Path == "img.png" || f.Path == "u16.txt" || f.Path == "gone.bin") {
      EXPECT_TRUE(f.IsBinary) << f.Path;
      EXPECT_EQ(f.Diff, "") << f.Path;
      EXPECT_EQ(f.LinesAdded + f.LinesDeleted, 0) << f.Path;
    }
  }
  // Index 3 is gone.txt in the sorted order above, and its two lines are deleted in a hunk against
  // /dev/null.
  EXPECT_EQ(r.Files[3].LinesDeleted, 2);
  EXPECT_EQ(r.Files[3].Diff, "--- a/gone.txt\n+++ /dev/null\n@@ -1,2 +0,0 @@\n-1\n-2\n");
  EXPECT_EQ(r.FilesAdded, 1);
  EXPECT_EQ(r.FilesDeleted, 3);
  // FilesChanged counts only modified files, img.png and u16.txt. TotalDeleted is 3: two lines
  // from gone.txt and one from a/moved.txt. The one added line is b/moved.txt's.
  EXPECT_EQ(r.FilesChanged, 2);
  EXPECT_EQ(r.TotalAdded, 1);
  EXPECT_EQ(r.TotalDeleted, 3);

  // Identical archives give an empty file list and zero totals in the JSON.
  auto equal = compare({{"a", "1"}}, {{"a", "1"}});
  EXPECT_EQ(ToJSON(equal),
            "{\"files\":[],\"total_added\":0,\"total_deleted\":0,\"files_changed\":0,\"files_added\":0,\"files_deleted\":0}");
}

// What `diff -u` prints for the two texts, without its two header lines.
std::string diffU(const std::string& oldC, const std::string& newC) {
  // Writes both texts into a fresh temporary directory and runs diff -u on them. It drops the two
  // header lines, which name the temporary files and their times. Equal texts give an empty
  // string.
  char dir[] = "/tmp/tw-diff-XXXXXX";
  if (!mkdtemp(dir)) return "mkdtemp failed";
  std::string a = std::string(dir) + "/a", b = std::string(dir) + "/b";
  for (auto [path, content] : {std::pair{a, &oldC}, std::pair{b, &newC}}) {
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(content->data(), 1, content->size(), f);
    fclose(f);
  }
  std::string out;
  FILE* p = popen(("diff -u " + a + " " + b).c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  std::filesystem::remove_all(dir);
  for (int i = 0; i < 2 && !out.empty(); i++) out.erase(0, out.find('\n') + 1);
  return out;
}

// Our text without the "---"/"+++" lines, and the counts `diff -u` gives.
std::string body(const std::string& diff) {
  std::string out = diff;
  // Drops the "--- a/..." and "+++ b/..." lines, leaving the hunks that diffU's output is compared
  // with.
  for (int i = 0; i < 2 && !out.empty(); i++) out.erase(0, out.find('\n') + 1);
  return out;
}
std::pair<int64_t, int64_t> counts(const std::string& hunks) {
  std::pair<int64_t, int64_t> c;
  for (size_t at = 0; at < hunks.size();) {
    size_t nl = hunks.find('\n', at);
    if (hunks[at] == '+') c.first++;
    if (hunks[at] == '-') c.second++;
    at = nl == std::string::npos ? hunks.size() : nl + 1;
  }
  return c;
}

std::string numbered(int n, std::initializer_list<int> changed, const char* word = "changed") {
  std::string s;
  for (int i = 1; i <= n; i++) {
    bool c = std::find(changed.begin(), changed.end(), i) != changed.end();
    s += (c ? std::string(word) + " " : "line ") + std::to_string(i) + "\n";
  }
  return s;
}

TEST(DiffText, MatchesDiffU) {
  struct Case {
    std::string name, oldC, newC;
  };
  std::string insertedAt5 = lines(1, 10);
  insertedAt5.insert(insertedAt5.find("line 5"), "new a\nnew b\n");
  std::string deletedMiddle = lines(1, 30);
  deletedMiddle.erase(deletedMiddle.find("line 12"), deletedMiddle.find("line 18") - deletedMiddle.find("line 12"));
  // With three context lines, changes at 10 and 17 leave six lines between them, which fit inside
  // both hunks' context, so they share one hunk. Changes at 10 and 18 leave seven lines between
  // them and get two hunks.
  for (const Case& c : std::initializer_list<Case>{
           {"one line of twenty", lines(1, 20), lines(1, 20, 10)},
           {"lines 20 and 180 of 200: two hunks", numbered(200, {}), numbered(200, {20, 180})},
           {"changes six lines apart share a hunk", numbered(30, {}), numbered(30, {10, 17})},
           {"changes seven lines apart do not", numbered(30, {}), numbered(30, {10, 18})},
           {"first and last lines", numbered(12, {}), numbered(12, {1, 12})},
           {"inserted lines", lines(1, 10), insertedAt5},
           {"deleted block", lines(1, 30), deletedMiddle},
           {"all lines replaced", "a\nb\n", "c\nd\ne\n"},
           {"from empty", "", "a\nb\n"},
           {"to empty", "a\nb\n", ""},
           {"second of two", "a\nb\n", "a\nc\n"},
           {"final LF added", "one", "one\n"},
           {"final LF removed", lines(1, 8), lines(1, 8).substr(0, lines(1, 8).size() - 1)},
           {"last line changed, no final LF either side", "a\nb\nc", "a\nb\nd"},
           {"context line without final LF", "x\na\nb", "y\na\nb"},
           {"moved block", numbered(10, {}) + "tail\n", "tail\n" + numbered(10, {})},
           {"repeated lines", "a\na\na\nb\na\na\n", "a\nb\na\na\na\na\n"},
           {"blank lines", "\n\n\nx\n\n\n", "\n\nx\n\n\n\n"},
       }) {
    auto d = DiffText("f", c.oldC, c.newC);
    ASSERT_TRUE(d.has_value()) << c.name;
    std::string want = diffU(c.oldC, c.newC);
    EXPECT_EQ(body(d->Text), want) << c.name;
    auto [added, deleted] = counts(want);
    EXPECT_EQ(d->Added, added) << c.name;
    EXPECT_EQ(d->Deleted, deleted) << c.name;
    // Every case here has an exact diff, neither approximated nor cut by a budget.
    EXPECT_FALSE(d->Approximate || d->Truncated) << c.name;
    // want is empty only for equal texts, when there are no hunks to check.
    if (!want.empty()) {
      EXPECT_TRUE(d->Text.starts_with("--- a/f\n+++ b/f\n@@ ")) << c.name;
    }
  }
}

TEST(DiffText, RandomEditsCountAsDiffU) {
  // Small alphabets make many equal lines, where a greedy or one-sided
  // match would find more changes than the shortest script.
  uint32_t seed = 88;
  // A linear congruential generator with a fixed seed, so every run tests the same 40 rounds. Each
  // value is 15 bits of the state.
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  for (int round = 0; round < 40; round++) {
    std::string oldC, newC;
    int n = 5 + int(next() % 60);
    for (int i = 0; i < n; i++) {
      std::string l = std::string(1, char('a' + next() % 4)) + "\n";
      oldC += l;
      // Each old line is deleted, kept with one line inserted after it, replaced, or kept as it
      // is; two of the five choices keep it.
      switch (next() % 5) {
        case 0: break;                                                     // deleted
        case 1: newC += l + char('a' + next() % 4) + "\n"; break;          // kept, one inserted
        case 2: newC += std::string(1, char('a' + next() % 4)) + "\n"; break;  // replaced
        default: newC += l;
      }
    }
    auto d = DiffText("f", oldC, newC);
    ASSERT_TRUE(d.has_value());
    auto [added, deleted] = counts(diffU(oldC, newC));
    EXPECT_EQ(std::make_pair(d->Added, d->Deleted), std::make_pair(added, deleted)) << "round " << round;
    // The diff text's own + and - lines must also agree with the counts it reports.
    EXPECT_EQ(counts(body(d->Text)), std::make_pair(added, deleted)) << "round " << round;
  }
}

TEST(DiffText, OverItsCapFallsBackToOneMarkedHunk) {
  CompareOptions tight;
  tight.MaxEditDistance = 3;
  auto d = DiffText("f", numbered(200, {}), numbered(200, {20, 100, 180}), tight);
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->Approximate);
  EXPECT_EQ(d->Added, 161);
  EXPECT_EQ(d->Deleted, 161);
  EXPECT_TRUE(d->Text.starts_with("--- a/f\n+++ b/f\n@@ -17,167 +17,167 @@\n line 17\n")) << d->Text.substr(0, 80);

  CompareOptions fewLines;
  // A cap of 10 lines on the diff also forces the approximate form, even for two changes.
  fewLines.MaxDiffLines = 10;
  d = DiffText("f", numbered(200, {}), numbered(200, {20, 180}), fewLines);
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->Approximate);

  // Text beyond the byte budget is left out, with the counts kept.
  d = DiffText("f", numbered(200, {}), numbered(200, {20, 180}), {}, 100);
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->Truncated);
  EXPECT_EQ(d->Text, "");
  EXPECT_EQ(d->Added, 2);
}

TEST(DiffText, StopsWhenCancelled) {
  // A context cancelled before the call makes DiffText fail with ErrCanceled instead of returning
  // a partial diff.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  CompareOptions o;
  o.Ctx = ctx;
  auto d = DiffText("f", numbered(50, {}), numbered(50, {3, 30}), o);
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(base::Is(d.error(), base::ErrCanceled));
}

TEST(Compare, AddedFilesAndTheTextBudget) {
  struct Case {
    std::string name, content, diff;
    int64_t added;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"empty", "", "", 0},
           {"two lines", "a\nb", "--- /dev/null\n+++ b/f\n@@ -0,0 +1,2 @@\n+a\n+b\n\\ No newline at end of file\n", 2},
           {"two lines with LF", "a\nb\n", "--- /dev/null\n+++ b/f\n@@ -0,0 +1,2 @@\n+a\n+b\n", 2},
           {"one line", "a\n", "--- /dev/null\n+++ b/f\n@@ -0,0 +1 @@\n+a\n", 1},
       }) {
    auto r = compare({}, {{"f", c.content}});
    ASSERT_EQ(r.Files.size(), 1u) << c.name;
    EXPECT_EQ(r.Files[0].Diff, c.diff) << c.name;
    EXPECT_EQ(r.Files[0].LinesAdded, c.added) << c.name;
  }

  // The budget covers every file of the comparison: the first file's text
  // fits, the second's does not and only loses its text.
  CompareOptions opts;
  // With 150 bytes, file a's small diff fits, while b's and c's text is dropped. The totals still
  // count every line: 1 from a, 1 from b and 50 from the added c.
  opts.MaxDiffBytes = 150;
  auto r = compare({{"a", numbered(50, {})}, {"b", numbered(50, {})}},
                   {{"a", numbered(50, {7})}, {"b", numbered(50, {7})}, {"c", numbered(50, {})}}, opts);
  ASSERT_EQ(r.Files.size(), 3u);
  EXPECT_NE(r.Files[0].Diff, "");
  EXPECT_FALSE(r.Files[0].Truncated);
  for (size_t i : {1, 2}) {
    EXPECT_TRUE(r.Files[i].Truncated) << r.Files[i].Path;
    EXPECT_EQ(r.Files[i].Diff, "") << r.Files[i].Path;
  }
  EXPECT_EQ(r.TotalAdded, 2 + 50);
  // A truncated file carries "truncated":true after its line counts in the JSON.
  EXPECT_NE(ToJSON(r).find("\"lines_added\":50,\"lines_deleted\":0,\"truncated\":true}"), std::string::npos);
}

// A deleted text file shows the lines it took away, in the hunk `diff -u`
// writes against an empty file, and counts them; under the text budget it
// is treated as an added file is.
TEST(Compare, DeletedFilesShowTheirLines) {
  for (const std::string& content : {std::string(""), std::string("a\n"), std::string("a\nb"), std::string("a\nb\n"),
                                     std::string("\n\n"), numbered(40, {})}) {
    auto r = compare({{"lib/f.txt", content}}, {});
    ASSERT_EQ(r.Files.size(), 1u) << content;
    const FileDiff& f = r.Files[0];
    EXPECT_EQ(f.Type, "deleted");
    EXPECT_EQ(body(f.Diff), diffU(content, "")) << content;
    // Empty content has no hunk, so only non-empty files are checked for the header lines.
    if (!content.empty()) {
      EXPECT_EQ(f.Diff.substr(0, f.Diff.find("@@")), "--- a/lib/f.txt\n+++ /dev/null\n");
    }
    auto [added, deleted] = counts(body(f.Diff));
    EXPECT_EQ(added, 0) << content;
    EXPECT_EQ(deleted, f.LinesDeleted) << content;
    EXPECT_EQ(r.TotalDeleted, f.LinesDeleted) << content;
  }

  // The first file's text fits the budget, the second's does not.
  CompareOptions opts;
  // With 600 bytes, a's fifty deleted lines fit and b's do not. TotalDeleted still counts all 100
  // lines.
  opts.MaxDiffBytes = 600;
  auto r = compare({{"a", numbered(50, {})}, {"b", numbered(50, {})}}, {}, opts);
  ASSERT_EQ(r.Files.size(), 2u);
  EXPECT_NE(r.Files[0].Diff, "");
  EXPECT_FALSE(r.Files[0].Truncated);
  EXPECT_EQ(r.Files[1].Diff, "");
  EXPECT_TRUE(r.Files[1].Truncated);
  EXPECT_EQ(r.TotalDeleted, 100);
}

// In the diff header the path loses its CR and LF, so "a\r\nb" becomes "b/ab". The JSON keeps the
// path whole, with the line breaks escaped.
TEST(Compare, PathsWithLineBreaksKeepThemOnlyInJSON) {
  auto r = compare({}, {{"a\r\nb", "x"}});
  ASSERT_EQ(r.Files.size(), 1u);
  EXPECT_EQ(r.Files[0].Diff, "--- /dev/null\n+++ b/ab\n@@ -0,0 +1 @@\n+x\n\\ No newline at end of file\n");
  EXPECT_EQ(ToJSON(r),
            "{\"files\":[{\"path\":\"a\\r\\nb\",\"type\":\"added\",\"diff\":\"--- /dev/null\\n+++ b/ab\\n@@ -0,0 +1 "
            "@@\\n+x\\n\\\\ No newline at end of file\\n\",\"lines_added\":1,\"lines_deleted\":0}],\"total_added\":1,\"total_deleted\":0,\"files_changed\":0,"
            "\"files_added\":1,\"files_deleted\":0}");
}

}  // namespace
}  // namespace tarnwick::diff
