// Every supported format made by the real tools, read alike through the
// in-memory readers, the bounded stream and the browser.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "archives/archives.h"
#include "archives/browser.h"
#include "archives/stream.h"
#include "base/crypto.h"
#include "support/temp_dir.h"

namespace tarnwick::archives {
namespace {

using tarnwick::testing::TempDir;

// The last path component alone is longer than the 100-byte tar name field, so this file lives
// only under long/ and is expected only from gnu.tar and pax.tar, which are built from there.
const std::string kLongName = "pkg/deep/" + std::string(120, 'n') + ".txt";
// Longer than the 100-byte tar link-name field; the symlink pointing here exists only under
// long/pkg, so only the gnu and pax archives carry it.
const std::string kLongTarget = std::string(110, 't');

// The files every archive holds, by path.
std::map<std::string, std::string> packageFiles() {
  // Since 7 and 256 share no factor, the first 256 values of i*7%256 cover every byte value, NUL
  // and high bytes included, so any text-mode handling or truncation at NUL changes the hash.
  std::string binary;
  for (int i = 0; i < 3000; i++) binary += char(i * 7 % 256);
  return {
      {"pkg/a.txt", "hello\n"},
      {"pkg/lib/x.js", "module.exports = 1;\n"},
      {"pkg/bin/run.sh", "#!/bin/sh\necho run\n"},
      {"pkg/data.bin", binary},
      {"pkg/empty.txt", ""},
  };
}

// The fixture builds every archive once per suite with the real command-line tools, so each test
// reads the same files from a shared temporary directory.
class Formats : public ::testing::Test {
 protected:
  // Plain files are written before the script runs because the script links, copies and archives
  // them; cp -a into long/ comes after the links are made, so long/pkg has them too.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    for (const auto& [path, content] : packageFiles()) dir_->Write(path, content);
    dir_->Write("info/index.json", "{\"name\": \"pkg\"}\n");
    dir_->Write("long/" + kLongName, "long name\n");
    // set -e stops at the first failing command, so a missing tool fails setup; zips leave out
    // pkg/link with -x, and descriptors.zip goes through a pipe so zip cannot seek back and patch
    // its headers.
    const char* script = R"(set -e
chmod 755 pkg/bin/run.sh
ln -s a.txt pkg/link
echo linked > pkg/h1.txt && ln pkg/h1.txt pkg/h2.txt
cp -a pkg long/ && ln -s )" "TARGET" R"( long/pkg/longlink
tar --format=ustar -cf ustar.tar pkg
(cd long && tar --format=gnu -cf ../gnu.tar pkg && tar --format=pax -cf ../pax.tar pkg)
tar -czf pkg.tgz pkg && cp pkg.tgz pkg.crate && cp pkg.tgz pkg.tar.gz
tar -cjf pkg.tar.bz2 pkg
tar -cJf pkg.tar.xz pkg
tar -cf - pkg | zstd -q -o pkg.tar.zst
tar -cf - pkg | gzip -c > tar-in.gz
tar -cf - pkg | bzip2 -c > tar-in.bz2
tar -cf - pkg | xz -c > tar-in.xz
tar -cf - pkg | zstd -q -c > tar-in.zst
gzip -c pkg/lib/x.js > text.gz
bzip2 -c pkg/lib/x.js > text.bz2
xz -c pkg/lib/x.js > text.xz
zstd -q -c pkg/lib/x.js > text.zst
zip -q -0 -r stored.zip pkg -x pkg/link
zip -q -r deflated.whl pkg -x pkg/link
zip -q -fz -r zip64.zip pkg -x pkg/link
zip -q -r - pkg -x pkg/link | cat > descriptors.zip
mkdir gem && tar -czf gem/data.tar.gz pkg && echo 'name: pkg' | gzip -c > gem/metadata.gz
(cd gem && tar -cf ../pkg.gem metadata.gz data.tar.gz)
mkdir hex && printf 3 > hex/VERSION && printf '%064d' 0 | tr 0 A > hex/CHECKSUM
echo '{<<"name">>,<<"pkg">>}.' > hex/metadata.config && tar -czf hex/contents.tar.gz pkg
(cd hex && tar -cf ../pkg-hex.tar VERSION CHECKSUM metadata.config contents.tar.gz)
mkdir conda && tar -cf - info | zstd -q -o conda/info-pkg-1.0.tar.zst && tar -cf - pkg | zstd -q -o conda/pkg-pkg-1.0.tar.zst
echo '{"conda_pkg_format_version": 2}' > conda/metadata.json
(cd conda && zip -q -0 ../pkg-1.0.conda metadata.json info-pkg-1.0.tar.zst pkg-pkg-1.0.tar.zst)
tar -cjf pkg-1.0-0.tar.bz2 info pkg
)";
    std::string s = script;
    // Splicing the literal around "TARGET" puts exactly one occurrence in the script; its six
    // characters become the 110-byte link target.
    s.replace(s.find("TARGET"), 6, kLongTarget);
    ASSERT_EQ(dir_->Run(s), 0);
  }
  static void TearDownTestSuite() {
    delete dir_;
    // Reset so no test can reach the freed directory.
    dir_ = nullptr;
  }

  static TempDir* dir_;
};
TempDir* Formats::dir_ = nullptr;

// The reader is opened under name while bytes come from file, so one file can be tried under
// several names; entries absent from want are not checked.
struct FormatFixture {
  std::string file;  // in the temp dir
  std::string name;  // the name the reader is given
  std::map<std::string, std::string> want;
};

std::vector<FormatFixture> fixtures() {
  // withLong is used for the archives built inside long/, whose paths still start with pkg/; conda
  // adds the info file that both conda packages hold.
  auto pkg = packageFiles();
  auto withLong = pkg;
  withLong[kLongName] = "long name\n";
  auto conda = pkg;
  conda["info/index.json"] = "{\"name\": \"pkg\"}\n";
  // A compressed single file is listed as one entry named "content".
  std::map<std::string, std::string> text = {{"content", "module.exports = 1;\n"}};
  // The same bytes appear under an upper-case extension, a crate name, and names with no useful
  // extension ("blob", "no-extension"), where the content alone must pick the format.
  return {
      {"ustar.tar", "ustar.tar", pkg},
      {"gnu.tar", "gnu.tar", withLong},
      {"pax.tar", "pax.tar", withLong},
      {"pkg.tgz", "pkg.tgz", pkg},
      {"pkg.crate", "serde-1.0.crate", pkg},
      {"pkg.tar.gz", "PKG.TAR.GZ", pkg},
      {"pkg.tar.bz2", "pkg.tar.bz2", pkg},
      {"pkg.tar.xz", "pkg.tar.xz", pkg},
      {"pkg.tar.zst", "pkg.tar.zst", pkg},
      {"tar-in.gz", "pkg.gz", pkg},
      {"tar-in.bz2", "pkg.bz2", pkg},
      {"tar-in.xz", "pkg.xz", pkg},
      {"tar-in.zst", "pkg.zst", pkg},
      {"tar-in.gz", "blob", pkg},
      {"text.gz", "x.js.gz", text},
      {"text.bz2", "x.js.bz2", text},
      {"text.xz", "x.js.xz", text},
      {"text.zst", "x.js.zst", text},
      {"stored.zip", "stored.zip", pkg},
      {"deflated.whl", "pkg-1.0-py3-none-any.whl", pkg},
      {"deflated.whl", "no-extension", pkg},
      {"zip64.zip", "zip64.zip", pkg},
      {"descriptors.zip", "descriptors.zip", pkg},
      {"pkg.gem", "pkg-1.0.gem", pkg},
      {"pkg-hex.tar", "pkg-1.0.tar", pkg},
      {"pkg-1.0.conda", "pkg-1.0.conda", conda},
      {"pkg-1.0-0.tar.bz2", "pkg-1.0-0.tar.bz2", conda},
  };
}

// Comparing digests keeps failure messages short even for the 3000-byte binary.
std::string sha(std::string_view s) { return base::SHA256Hex(s); }

// A read failure is recorded without stopping the test and yields an empty string, which then
// fails the caller's hash comparison unless empty content was expected.
std::string readAll(base::Reader& r) {
  auto all = base::ReadAll(r);
  EXPECT_TRUE(all.has_value()) << all.error().Message();
  return all ? *all : std::string();
}

TEST_F(Formats, OpenBytesListsExtractsAndHashes) {
  for (const FormatFixture& f : fixtures()) {
    std::string data = dir_->Read(f.file);
    auto r = OpenBytes(f.name, data);
    ASSERT_TRUE(r.has_value()) << f.name << ": " << r.error().Message();
    auto list = (*r)->List();
    ASSERT_TRUE(list.has_value()) << f.name;
    std::map<std::string, std::string> got;
    for (const FileInfo& e : *list) {
      // Directories and entries not in want, such as the links and hard links, are skipped.
      if (e.IsDir || !f.want.contains(e.Path)) continue;
      EXPECT_EQ(e.Size, int64_t(f.want.at(e.Path).size())) << f.name << " " << e.Path;
      auto x = (*r)->Extract(e.Path);
      ASSERT_TRUE(x.has_value()) << f.name << " " << e.Path << ": " << x.error().Message();
      got[e.Path] = sha(readAll(**x));
      EXPECT_TRUE((*x)->Close());
    }
    // A path never extracted leaves got[path] empty, whose digest differs from every expected one
    // but that of pkg/empty.txt.
    for (const auto& [path, content] : f.want) EXPECT_EQ(got[path], sha(content)) << f.name << " " << path;
    auto h = (*r)->Hash("SHA256");
    ASSERT_TRUE(h.has_value());
    // Hash covers the archive bytes as given, not any member or decompressed form.
    EXPECT_EQ(*h, sha(data)) << f.name;
    EXPECT_TRUE((*r)->Close());
  }
}

// Walks a browser's directories from the root, extracting every file.
void browseAll(Browser& b, const std::string& dir, std::map<std::string, std::string>& got, const std::string& what) {
  auto list = b.ListDir(dir);
  ASSERT_TRUE(list.has_value()) << what << " " << dir << ": " << list.error().Message();
  for (const FileInfo& e : *list) {
    if (e.IsDir) {
      // A listing may include the directory itself, with or without a trailing slash; recursing
      // into it would never end.
      if (e.Path != dir && e.Path != dir + "/") browseAll(b, e.Path, got, what);
      continue;
    }
    auto x = b.Extract(e.Path);
    ASSERT_TRUE(x.has_value()) << what << " " << e.Path << ": " << x.error().Message();
    got[e.Path] = sha(readAll(**x));
    EXPECT_TRUE((*x)->Close());
  }
}

// Three routes over the same bytes must give the same member hashes: the in-memory reader (tested
// above), the browser, and the bounded stream.
TEST_F(Formats, BrowserAndStreamAgreeWithOpenBytes) {
  for (const FormatFixture& f : fixtures()) {
    std::string data = dir_->Read(f.file);
    // A non-seekable first reader, and fresh ones from the callback.
    auto first = base::NewStringReader(data);
    auto b = OpenBrowserContext(base::Context::Background(), f.name, *first,
                                [&]() -> base::Result<base::ReadCloserPtr> { return base::NewStringReader(data); }, {});
    ASSERT_TRUE(b.has_value()) << f.name << ": " << b.error().Message();
    std::map<std::string, std::string> got;
    browseAll(**b, "", got, f.name);
    for (const auto& [path, content] : f.want) EXPECT_EQ(got[path], sha(content)) << f.name << " " << path;

    auto s = OpenStreamBytesContext(base::Context::Background(), f.name, data, {});
    ASSERT_TRUE(s.has_value()) << f.name << ": " << s.error().Message();
    std::map<std::string, std::string> streamed;
    StreamEntry e;
    while ((*s)->Next(e)) {
      // After Next fills e, reading the stream itself yields that entry's body.
      if (!e.IsDir) streamed[e.Path] = sha(readAll(**s));
    }
    for (const auto& [path, content] : f.want) EXPECT_EQ(streamed[path], sha(content)) << f.name << " " << path;
  }
}

TEST_F(Formats, LinksListWithFlagsAndTargetsAndExtractAsThemselves) {
  // Only tar archives are checked because every zip was built without pkg/link.
  for (const std::string file : {"ustar.tar", "gnu.tar", "pax.tar", "pkg.tar.xz"}) {
    std::string data = dir_->Read(file);
    auto r = OpenBytes(file, data);
    ASSERT_TRUE(r.has_value()) << file;
    bool sawLink = false, sawHard = false;
    auto list = (*r)->List();
    ASSERT_TRUE(list.has_value());
    for (const FileInfo& e : *list) {
      if (e.Path == "pkg/link") {
        sawLink = true;
        EXPECT_TRUE(e.Mode & mode::Symlink) << file;
        // A symlink's listed entry extracts as empty, not as its target's content.
        EXPECT_EQ(readAll(**(*r)->Extract(e.Path)), "") << file;
      }
      if (e.Path == "pkg/h1.txt" || e.Path == "pkg/h2.txt") {
        // Whichever of the two tar stored second is the hard link.
        if (e.Mode & mode::Irregular) {
          sawHard = true;
          EXPECT_EQ(readAll(**(*r)->Extract(e.Path)), "") << file;
        }
      }
    }
    EXPECT_TRUE(sawLink && sawHard) << file;

    auto s = OpenStreamBytesContext(base::Context::Background(), file, data, {});
    ASSERT_TRUE(s.has_value());
    StreamEntry e;
    std::map<std::string, StreamEntry> byPath;
    while ((*s)->Next(e)) byPath[e.Path] = e;
    EXPECT_EQ(byPath["pkg/link"].Linkname, "a.txt") << file;
    EXPECT_FALSE(byPath["pkg/link"].IsHardlink);
    bool hard = byPath["pkg/h1.txt"].IsHardlink || byPath["pkg/h2.txt"].IsHardlink;
    EXPECT_TRUE(hard) << file;
    // ustar.tar and pkg.tar.xz were built from pkg/, which holds no longlink.
    if (file != "ustar.tar" && file != "pkg.tar.xz") {
      EXPECT_EQ(byPath["pkg/longlink"].Linkname, kLongTarget) << file;
    }
  }
}

TEST_F(Formats, TruncatedArchivesFailCleanly) {
  for (const FormatFixture& f : fixtures()) {
    std::string data = dir_->Read(f.file);
    // When the archive is under 600 bytes, size()-600 wraps to a huge value and the check below
    // skips it.
    for (size_t cut : {size_t(1), size_t(10), data.size() / 3, data.size() / 2, data.size() - 600, data.size() - 1}) {
      if (cut >= data.size()) continue;
      std::string part = data.substr(0, cut);
      // Anything but a crash: an error, or what could be read before the cut.
      if (auto r = OpenBytes(f.name, part)) {
        if (auto list = (*r)->List()) {
          for (const FileInfo& e : *list) {
            // Results are discarded: only that opening, listing and reading a cut archive return
            // instead of crashing is checked.
            if (auto x = (*r)->Extract(e.Path)) (void)base::ReadAll(**x);
          }
        }
      }
      if (auto s = OpenStreamBytesContext(base::Context::Background(), f.name, part, {})) {
        StreamEntry e;
        while ((*s)->Next(e)) (void)base::ReadAll(**s);
      }
    }
    // Compressed data cut in half never reads as complete.
    if (f.name.ends_with(".tar.gz") || f.name.ends_with(".tar.xz") || f.name.ends_with(".tar.zst") ||
        f.name.ends_with(".tar.bz2")) {
      EXPECT_FALSE(OpenBytes(f.name, data.substr(0, data.size() / 2)).has_value()) << f.name;
    }
  }
}

}  // namespace
}  // namespace tarnwick::archives
