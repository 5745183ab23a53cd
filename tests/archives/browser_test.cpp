// The archive browser: roots, listings, extraction, passes and callbacks.
#include "archives/browser.h"

#include <gtest/gtest.h>

#include "base/fs_errors.h"
#include "builders.h"

namespace tarnwick::archives {
namespace {

using namespace testing;

// The FileInfo fields the listing tests compare. The defaulted == and the stream operator let
// EXPECT_EQ compare whole vectors and print them when they differ.
struct Listed {
  std::string path, name;
  bool dir;
  bool operator==(const Listed&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Listed& l) { return o << l.path << "|" << l.name << "|" << l.dir; }

// Keeps the browser's order, so a listing test checks order as well as content.
std::vector<Listed> listed(const std::vector<FileInfo>& v) {
  std::vector<Listed> out;
  for (const auto& e : v) out.push_back({e.Path, e.Name, e.IsDir});
  return out;
}

// A browser over data whose callback counts reopenings.
struct Fixture {
  // The browser is handed *first, so the reader is kept as a member and stays alive after open
  // returns.
  std::string name, data;
  // Counts calls to the reopen callback. PassesAndCallbacks checks this count.
  int reopened = 0;
  base::ReadCloserPtr first;

  // Each call replaces first with a fresh reader over data. With withCallback false, reopen is
  // left empty, so tests can reach the paths that need a further pass without one.
  base::Result<std::unique_ptr<Browser>> open(BrowseOptions o, bool withCallback = true) {
    first = base::NewStringReader(data);
    ReopenFunc reopen;
    if (withCallback) {
      reopen = [this]() -> base::Result<base::ReadCloserPtr> {
        reopened++;
        return base::NewStringReader(data);
      };
    }
    return OpenBrowserContext(base::Context::Background(), name, *first, reopen, std::move(o));
  }
};

// Reads the whole extracted entry and closes it twice. On an extraction error it records a test
// failure and returns an empty string, so the caller's comparison fails with the message above it.
std::string extract(Browser& b, std::string_view path) {
  auto x = b.Extract(path);
  EXPECT_TRUE(x.has_value()) << path << ": " << (x ? "" : x.error().Message());
  if (!x) return "";
  auto all = base::ReadAll(**x);
  EXPECT_TRUE((*x)->Close());
  EXPECT_TRUE((*x)->Close());  // a second close does nothing
  return all.value_or("");
}

// Listed paths are relative to the root, whether it is a fixed prefix or a detected one. A
// directory carries a trailing slash in Path but not in Name. Listing "lib" in the last case
// includes the directory's own entry, "lib/", before its file.
TEST(Browser, RootsAndListings) {
  struct Case {
    std::string name;
    std::vector<TarFile> files;
    BrowseOptions options;
    std::string dir;
    std::vector<Listed> want;
  };
  std::vector<TarFile> npm = {{"package/index.js", "i"}, {"package/lib/a.js", "a"}};
  std::vector<TarFile> py = {{"pkg-1.0/setup.py", "s"}, {"pkg-1.0/src/m.py", "m"}};
  std::vector<TarFile> mixed = {{"top.txt", "t"}, {"pkg/a", "a"}};
  std::vector<TarFile> ownDir = {{"pkg/lib/", "", '5'}, {"pkg/lib/x.js", "x"}, {"pkg/a", "a"}};
  for (const Case& c : std::initializer_list<Case>{
           {"fixed prefix", npm, {{}, "package/", false}, "", {{"index.js", "index.js", false}, {"lib/", "lib", true}}},
           {"detected root", py, {{}, "", true}, "src", {{"src/m.py", "m.py", false}}},
           {"detected root listing", py, {{}, "", true}, "", {{"setup.py", "setup.py", false}, {"src/", "src", true}}},
           {"top-level file: no root", mixed, {{}, "", true}, "", {{"top.txt", "top.txt", false}, {"pkg/", "pkg", true}}},
           {"directory entry of its own", ownDir, {{}, "", true}, "lib",
            {{"lib/", "lib", true}, {"lib/x.js", "x.js", false}}},
       }) {
    Fixture f{"t.tar", Tar(c.files)};
    auto b = f.open(c.options);
    ASSERT_TRUE(b.has_value()) << c.name;
    auto got = (*b)->ListDir(c.dir);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(listed(*got), c.want) << c.name;
  }
  // Extract takes paths relative to the fixed prefix too, so "lib/a.js" reads package/lib/a.js.
  Fixture f{"t.tar", Tar(npm)};
  auto b = f.open({{}, "package/", false});
  EXPECT_EQ(extract(**b, "lib/a.js"), "a");
}

// A root is found only when every path shares one first segment. A top-level file, two different
// first segments, an absolute path or an empty list give none, while "./" counts as a segment.
TEST(Browser, CommonRoot) {
  auto entries = [](std::vector<std::pair<std::string, bool>> v) {
    std::vector<FileInfo> out;
    for (auto& [p, d] : v) out.push_back(FileInfo{p, "", 0, {}, d});
    return out;
  };
  EXPECT_EQ(CommonRoot({}), "");
  EXPECT_EQ(CommonRoot(entries({{"a/x", false}, {"a/y/z", false}})), "a/");
  EXPECT_EQ(CommonRoot(entries({{"a", true}, {"a/y", false}})), "a/");
  EXPECT_EQ(CommonRoot(entries({{"a/x", false}, {"b/y", false}})), "");
  EXPECT_EQ(CommonRoot(entries({{"a/x", false}, {"top", false}})), "");
  EXPECT_EQ(CommonRoot(entries({{"/abs/x", false}})), "");
  EXPECT_EQ(CommonRoot(entries({{"./a", false}, {"./b", false}})), "./");
}

TEST(Browser, ExtractMissesAndDirectories) {
  Fixture f{"t.tar", Tar({{"pkg/lib/a.js", "a"}, {"pkg/x", "1"}, {"pkg/x", "2"}})};
  auto b = f.open({{}, "pkg/", false});
  auto dir = (*b)->Extract("lib");
  EXPECT_TRUE(base::Is(dir.error(), ErrIsDirectory));
  EXPECT_EQ(dir.error().Message(), "path is a directory: lib");
  auto missing = (*b)->Extract("nope.js");
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  EXPECT_EQ(missing.error().Message(), "file does not exist: nope.js");
  EXPECT_EQ(extract(**b, "x"), "1");  // the first of two
}

// Without a callback, a tar serves one pass. The first ListDir reads the reader given at open; the
// second fails as unsupported, with the reason in its message.
TEST(Browser, PassesAndCallbacks) {
  std::string tar = Tar({{"pkg/a", "a"}, {"pkg/b", "b"}});
  {
    Fixture f{"t.tar", tar};
    auto b = f.open({}, false);
    EXPECT_TRUE((*b)->ListDir("").has_value());
    auto second = (*b)->ListDir("");
    EXPECT_TRUE(base::Is(second.error(), base::ErrUnsupported));
    EXPECT_EQ(second.error().Message(), "unsupported operation: reopening archive requires a callback");
  }
  {
    // Root detection uses up the first reader, so even the first Extract needs the callback.
    Fixture f{"t.tar", tar};
    auto b = f.open({{}, "", true}, false);
    EXPECT_TRUE(base::Is((*b)->Extract("a").error(), base::ErrUnsupported));
  }
  {
    Fixture f{"t.tar", tar};
    auto b = f.open({{}, "", true});
    EXPECT_EQ(extract(**b, "a"), "a");
    EXPECT_EQ(extract(**b, "b"), "b");
    // Root detection and two extractions together cost exactly three reopenings. More would mean
    // an extra pass over the archive.
    EXPECT_EQ(f.reopened, 3);
  }
  {
    // Zip is held once and serves any number of passes without a callback.
    Fixture f{"z.zip", Zip({{"pkg/a", "a"}, {"pkg/b", "b"}})};
    auto b = f.open({{}, "", true}, false);
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(extract(**b, "a"), "a");
      EXPECT_EQ((*b)->ListDir("")->size(), 2u);
    }
  }
  {
    Fixture f{"t.tar", tar};
    // Called only to set f.first to a fresh reader; the browser it returns is dropped.
    f.open({});
    auto b = OpenBrowserContext(base::Context::Background(), "t.tar", *f.first,
                                []() -> base::Result<base::ReadCloserPtr> { return base::Fail("storage down"); }, {});
    EXPECT_TRUE((*b)->ListDir("").has_value());
    // The first listing uses the reader from open. The second must reopen, and the callback's
    // error comes back prefixed with "reopening archive: ".
    EXPECT_EQ((*b)->ListDir("").error().Message(), "reopening archive: storage down");
  }
}

// A 100-byte entry over a 10-byte entry limit fails on every pass, not just the first. A negative
// limit is refused at open, and so is a zip over its input limit. Plain text in no archive format
// is unsupported.
TEST(Browser, BudgetsAndOpeningErrors) {
  Fixture f{"t.tar", Tar({{"pkg/a", std::string(100, 'a')}})};
  auto b = f.open({{0, 10, 0, 0}, "", false});
  for (int i = 0; i < 2; i++) EXPECT_TRUE(base::Is((*b)->ListDir("").error(), ErrEntryTooLarge));
  EXPECT_EQ(f.open({{-1, 0, 0, 0}, "", false}).error().Message(), "stream limits must not be negative");
  Fixture zip{"z.zip", Zip({{"a", std::string(1000, 'a')}})};
  EXPECT_TRUE(zip.open({{100, 0, 0, 0}, "", false}).error().SameAs(ErrInputTooLarge));
  Fixture text{"notes", "plain words"};
  EXPECT_TRUE(base::Is(text.open({}).error(), base::ErrUnsupported));
}

}  // namespace
}  // namespace tarnwick::archives
