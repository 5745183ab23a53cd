// The in-memory readers: formats by name, budgets, listings, hashing, zip
// attributes, and hostile input.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "archives/archives.h"
#include "archives/decompress.h"
#include "archives/diff.h"
#include "archives/stream.h"
#include "base/context.h"
#include "base/crypto.h"
#include "builders.h"
#include "rss.h"
#include "support/sanitizers.h"
#include "support/scripted_reader.h"
#include "support/temp_dir.h"

namespace tarnwick::archives {
namespace {

using namespace testing;
using tarnwick::testing::TempDir;

std::string mustRead(Reader& r, std::string_view path) {
  auto x = r.Extract(path);
  EXPECT_TRUE(x.has_value()) << path << ": " << (x ? "" : x.error().Message());
  if (!x) return "";
  auto all = base::ReadAll(**x);
  EXPECT_TRUE(all.has_value()) << path;
  return all ? *all : "";
}

std::vector<std::string> paths(const std::vector<FileInfo>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.Path);
  return out;
}

TEST(OpenBytes, FormatFromNameThenContent) {
  std::string tar = Tar({{"a.txt", "A"}});
  std::string tgz = Gzip(tar);
  struct Case {
    std::string name, data;
    bool ok;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"X.TAR.GZ", tgz, true},
           {"serde-1.0.0.crate", tgz, true},
           {"dir.tar/file", tgz, true},  // the last "." comes before the last "/": content decides
           {"file.gz", tgz, true},
           {"noext", tar, true},
           {"noext", "just some text", false},
           {"a.zip", tgz, false},  // the name wins over the content
       }) {
    auto r = OpenBytes(c.name, c.data);
    EXPECT_EQ(r.has_value(), c.ok) << c.name << (r ? "" : ": " + r.error().Message());
    if (r) {
      EXPECT_EQ(mustRead(**r, "a.txt"), "A") << c.name;
    }
  }
  auto r = OpenBytes("noext", "just some text");
  EXPECT_EQ(r.error().Message(), "unsupported archive format: noext");
}

TEST(OpenBytes, EntryBudgetCountsEveryHeader) {
  for (int n : {100000, 100001}) {
    std::string tar;
    tar.reserve(size_t(n) * 512 + 1024);
    for (int i = 0; i < n; i++) tar += TarHeaderBlock("f" + std::to_string(i), 0);
    tar += TarEnd();
    auto r = OpenBytes("many.tar", tar);
    if (n == 100000) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ((*r)->List()->size(), 100000u);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(base::Is(r.error(), ErrTooManyEntries));
      EXPECT_EQ(r.error().Message(), "archive entry count exceeds limit: count 100001 exceeds 100000");
    }
  }
}

TEST(OpenBytes, DuplicatesListTwiceAndExtractTheFirst) {
  struct Case {
    std::string name, data;
  };
  for (const Case& c : {Case{"d.tar", Tar({{"a.txt", "first"}, {"a.txt", "second"}})},
                        Case{"d.zip", Zip({{"a.txt", "first"}, {"a.txt", "second"}})}}) {
    auto r = OpenBytes(c.name, c.data);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(paths(*(*r)->List()), (std::vector<std::string>{"a.txt", "a.txt"})) << c.name;
    EXPECT_EQ(mustRead(**r, "a.txt"), "first") << c.name;
    auto missing = (*r)->Extract("b.txt");
    EXPECT_EQ(missing.error().Message(), "file not found: b.txt") << c.name;
  }
}

// Zip members are looked up by exact name through a table of their own:
// every member of a crowded one is found, names that only resemble a member
// are not, and nothing is found once the reader is closed.
TEST(OpenBytes, ZipFindsMembersByExactName) {
  auto name = [](int i) { return fmt::format("d{}/f{}", i % 7, i); };
  std::vector<ZipMember> members;
  for (int i = 0; i < 1500; i++) members.push_back({name(i), std::to_string(i)});
  members.push_back({"d3/f10", "a duplicate, never extracted"});
  members.push_back({"", "empty name"});
  std::string zip = Zip(members);
  auto r = OpenBytes("many.zip", zip);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  for (int i = 0; i < 1500; i++) ASSERT_EQ(mustRead(**r, name(i)), std::to_string(i)) << name(i);
  EXPECT_EQ(mustRead(**r, ""), "empty name");
  for (std::string_view miss : {"d3/f1500", "d3/f1", "f10", "d3/f10/", "/d3/f10", "D3/f10"}) {
    auto x = (*r)->Extract(miss);
    ASSERT_FALSE(x.has_value()) << miss;
    EXPECT_EQ(x.error().Message(), "file not found: " + std::string(miss));
  }
  EXPECT_TRUE((*r)->Close());
  EXPECT_EQ((*r)->Extract("d0/f0").error().Message(), "file not found: d0/f0");
  EXPECT_TRUE((*r)->List()->empty());
}

TEST(OpenBytes, ListDirSynthesizesDirectoriesOnce) {
  struct Case {
    std::string name;
    std::vector<TarFile> files;
    std::string dir;
    std::vector<std::string> want;
  };
  std::vector<TarFile> base = {{"pkg/", "", '5'}, {"pkg/a.txt", "a"}, {"pkg/lib/x.js", "x"}, {"pkg/lib/y.js", "y"}};
  auto withLib = base;
  withLib.push_back({"pkg/lib/", "", '5'});
  auto libFirst = std::vector<TarFile>{{"pkg/lib/", "", '5'}, {"pkg/lib/x.js", "x"}};
  for (const Case& c : std::initializer_list<Case>{
           {"plain", base, "pkg", {"pkg/", "pkg/a.txt", "pkg/lib/"}},
           {"leading slash", base, "/pkg", {"pkg/", "pkg/a.txt", "pkg/lib/"}},
           {"trailing slash and blanks", base, "  pkg/ ", {"pkg/", "pkg/a.txt", "pkg/lib/"}},
           {"stored after synthesized", withLib, "pkg", {"pkg/", "pkg/a.txt", "pkg/lib/"}},
           {"root", base, "", {"pkg/"}},
           {"stored before deeper", libFirst, "pkg", {"pkg/lib/"}},
       }) {
    std::string data = Tar(c.files);
    auto r = OpenBytes("t.tar", data);
    ASSERT_TRUE(r.has_value());
    auto got = (*r)->ListDir(c.dir);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(paths(*got), c.want) << c.name;
  }
  // The made-up entry carries nothing but its name; the stored one its mode.
  std::string baseTar = Tar(base);
  auto r = OpenBytes("t.tar", baseTar);
  auto got = *(*r)->ListDir("pkg");
  EXPECT_EQ(got[2], (FileInfo{"pkg/lib/", "lib", 0, {}, true, 0, false, 0}));
  auto stored = *OpenBytes("t.tar", Tar(libFirst)).value()->ListDir("pkg");
  EXPECT_TRUE(stored[0].HasMode);
}

TEST(OpenBytes, HashNamesInAnyCase) {
  std::string tar = Tar({{"a", "b"}});
  auto r = OpenBytes("t.tar", tar);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*(*r)->Hash("SHA256"), base::SHA256Hex(tar));
  EXPECT_EQ(*(*r)->Hash("sha256"), base::SHA256Hex(tar));
  EXPECT_EQ(*(*r)->Hash("Md5"), base::MD5Hex(tar));
  EXPECT_EQ(*(*r)->Hash("sha1"), base::SHA1Hex(tar));
  EXPECT_EQ(*(*r)->Hash("sha512"), base::SHA512Hex(tar));
  EXPECT_EQ((*r)->Hash("SHA384").error().Message(), "unsupported hash algorithm: SHA384");
}

TEST(OpenBytes, ZipModesFromCreatorAndAttributes) {
  struct Case {
    std::string name;
    ZipMember m;
    bool isDir, hasMode;
    uint32_t mode;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"unix file", {"a.sh", "x", true, 3, 0100755u << 16}, false, true, 0755},
           {"unix symlink", {"l", "a.sh", false, 3, 0120777u << 16}, false, true, mode::Symlink | 0777},
           {"unix setuid", {"s", "x", false, 3, 0104755u << 16}, false, true, mode::Setuid | 0755},
           {"slash without attributes", {"d/", "", false, 0, 0}, true, false, mode::Dir | 0666},
           {"dos directory", {"d", "", false, 0, 0x10}, true, false, mode::Dir | 0777},
           {"dos read-only", {"r.txt", "x", false, 0, 0x01}, false, false, 0444},
           {"other creator", {"o.txt", "x", false, 10, 0xFFFF0000u}, false, false, 0},
           {"unix without mode", {"u.txt", "x", false, 3, 0}, false, false, 0},
       }) {
    std::string data = Zip({c.m});
    auto r = OpenBytes("z.zip", data);
    ASSERT_TRUE(r.has_value()) << c.name;
    FileInfo fi = (*r)->List()->at(0);
    EXPECT_EQ(fi.IsDir, c.isDir) << c.name;
    EXPECT_EQ(fi.HasMode, c.hasMode) << c.name;
    EXPECT_EQ(fi.Mode, c.mode) << c.name;
    if (c.isDir) {
      EXPECT_EQ((*r)->Extract(c.m.name).error().Message(), "path is a directory: " + c.m.name);
    }
  }
}

TEST(OpenBytes, ZipMembersThatLieFailWhenRead) {
  std::string content(5000, 'z');
  struct Case {
    std::string name;
    ZipMember m;
    base::Error want;
  };
  ZipMember past{"past", content};
  past.declaredSize = 100;  // inflates past its declared size
  ZipMember crc{"crc", content};
  crc.declaredCRC = 0x12345678;
  ZipMember storedCRC{"storedcrc", content, false};
  storedCRC.declaredCRC = 1;
  ZipMember shortMember{"short", content};
  shortMember.declaredSize = 6000;
  ZipMember method{"method", content};
  method.compressedOverride = "xx";
  for (const Case& c : std::initializer_list<Case>{
           {"past declared size", past, base::Error::New("zip: not a valid zip file")},
           {"deflated crc", crc, base::Error::New("zip: checksum error")},
           {"stored crc", storedCRC, base::Error::New("zip: checksum error")},
           {"short of declared size", shortMember, base::ErrUnexpectedEOF},
       }) {
    std::string zip = Zip({c.m});
    auto r = OpenBytes("z.zip", zip);
    ASSERT_TRUE(r.has_value()) << c.name;
    auto x = (*r)->Extract(c.m.name);
    ASSERT_TRUE(x.has_value()) << c.name;
    auto all = base::ReadAll(**x);
    ASSERT_FALSE(all.has_value()) << c.name;
    EXPECT_EQ(all.error().Message(), c.want.Message()) << c.name;
  }
}

// One stretch of deflated data counted as many entries: central records
// that share a local header, name another file than it does, or whose
// stored bytes run into the next entry. Each such entry is refused through
// the in-memory reader and through the stream alike; its honest
// neighbours still read.
TEST(OpenBytes, ZipEntriesMustOwnTheirBytes) {
  ZipMember a{"a", std::string(4096, 'a')};
  ZipMember b{"b", "bee"};
  ZipMember twinOfA = a;
  twinOfA.sharesLocalOf = 0;
  ZipMember bPointingAtA = b;
  bPointingAtA.sharesLocalOf = 0;
  ZipMember aNamedEvil = a;
  aNamedEvil.localName = "evil";
  ZipMember aIntoB{"a", "x", false};
  aIntoB.declaredCompressed = 40;  // past its one byte, over b's local header
  ZipMember bIntoDir{"b", "x", false};
  bIntoDir.declaredCompressed = 20;
  struct Case {
    std::string name;
    std::vector<ZipMember> members;
    std::string refused, want, reads;  // reads: an entry that still reads
  };
  for (const Case& c : std::initializer_list<Case>{
           {"two records, one local header", {a, twinOfA, b}, "a", "zip: not a valid zip file: a shares its local header with another entry", "b"},
           {"record named apart from its local header", {a, bPointingAtA}, "b", "zip: not a valid zip file: local header of b names another file", ""},
           {"local header names another file", {aNamedEvil, b}, "a", "zip: not a valid zip file: local header of a names another file", "b"},
           {"stored bytes over the next entry", {aIntoB, b}, "a", "zip: not a valid zip file: a overlaps another entry", "b"},
           {"stored bytes into the directory", {a, bIntoDir}, "b", "zip: not a valid zip file: b runs into the central directory", "a"},
       }) {
    std::string zip = Zip(c.members);
    auto r = OpenBytes("z.zip", zip);
    ASSERT_TRUE(r.has_value()) << c.name;
    auto x = (*r)->Extract(c.refused);
    ASSERT_FALSE(x.has_value()) << c.name;
    EXPECT_EQ(x.error().Message(), c.want) << c.name;
    if (!c.reads.empty()) {
      EXPECT_FALSE(mustRead(**r, c.reads).empty()) << c.name;
    }

    auto s = OpenStreamBytesContext(base::Context::Background(), "z.zip", zip, {});
    ASSERT_TRUE(s.has_value()) << c.name;
    StreamEntry e;
    while ((*s)->Next(e) && e.Path != c.refused) {
    }
    ASSERT_EQ(e.Path, c.refused) << c.name;
    auto all = base::ReadAll(**s);
    ASSERT_FALSE(all.has_value()) << c.name;
    EXPECT_EQ(all.error().Message(), c.want) << c.name;
  }
}

// Each extraction inflates afresh: the byte budget is one per opened
// archive, not one per call, or a member could be extracted over and over.
TEST(OpenBytes, ZipExtractionsShareOneByteBudget) {
  const int64_t half = defaultMaxBytes / 2 + 1;
  ZipMember big{"zeros", ""};
  big.compressedOverride = RawDeflateZeros(half);
  big.declaredSize = uint32_t(half);
  big.declaredCRC = CRC32Zeros(half);
  std::string zip = Zip({big});
  auto r = OpenBytes("z.zip", zip);
  ASSERT_TRUE(r.has_value());
  auto drained = [&](Reader& reader) -> base::Result<int64_t> {
    auto x = reader.Extract("zeros");
    if (!x) return base::Fail(x.error());
    std::vector<char> chunk(1 << 20);
    int64_t n = 0;
    for (;;) {
      base::IOResult rr = (*x)->Read(chunk);
      n += int64_t(rr.n);
      if (base::Is(rr.err, base::ErrEOF)) return n;
      if (rr.err) return base::Fail(rr.err);
    }
  };
  auto first = drained(**r);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(*first, half);
  auto second = drained(**r);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(base::Is(second.error(), ErrDecompressedTooLarge)) << second.error().Message();
  // Another opening of the same bytes has a budget of its own.
  auto again = OpenBytes("z.zip", zip);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(drained(**again).has_value());
}

// Writes a zip64 end so that the count may exceed 16 bits.
TEST(OpenBytes, ZipDirectoryCountedBeforeParsing) {
  std::vector<ZipMember> members(100001, ZipMember{"", "", false, 3, 0});
  for (size_t i = 0; i < members.size(); i++) members[i].name = std::to_string(i);
  std::string zip = Zip(members, true);
  auto r = OpenBytes("big.zip", zip);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "archive entry count exceeds limit: count 100001 exceeds 100000");
  // The stream's prescan stops at a cancelled context.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto s = OpenStreamBytesContext(ctx, "big.zip", zip, {});
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(base::Is(s.error(), base::ErrCanceled));
  members.pop_back();
  EXPECT_TRUE(OpenBytes("ok.zip", Zip(members, true)).has_value());
}

TEST(OpenBytes, ZipCommentLongerThanTheDataIsLeftToTheReader) {
  std::string zip = Zip({{"a", "b"}});
  zip[zip.size() - 2] = char(0xFF);  // comment length 255, no comment present
  auto r = OpenBytes("c.zip", zip);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "opening zip: zip: not a valid zip file");
}

TEST(OpenBytes, NamesAreDataAndTouchNoFiles) {
  TempDir dir;
  auto before = std::distance(std::filesystem::directory_iterator(dir.path()), {});
  std::vector<std::string> names = {"../../x", "/abs", "a/../../b", "./c"};
  std::vector<TarFile> files;
  std::vector<ZipMember> members;
  for (const auto& n : names) {
    files.push_back({n, "content of " + n});
    members.push_back({n, "content of " + n});
  }
  std::string tar = Tar(files), zip = Zip(members);
  for (auto [name, data] : {std::pair{"n.tar", tar}, std::pair{"n.zip", zip}}) {
    auto r = OpenBytes(name, data);
    ASSERT_TRUE(r.has_value()) << name;
    EXPECT_EQ(paths(*(*r)->List()), names) << name;
    for (const auto& n : names) EXPECT_EQ(mustRead(**r, n), "content of " + n) << name;
    EXPECT_FALSE((*r)->Extract("x").has_value());
    EXPECT_FALSE((*r)->Extract("b").has_value());
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), before);
}

TEST(OpenBytes, NestedAndCompressedReaders) {
  std::string inner = Gzip(Tar({{"lib/a.rb", "puts 1"}}));
  std::string gem = Tar({{"metadata.gz", Gzip("name: x")}, {"data.tar.gz", inner}});
  auto r = OpenBytes("x-1.0.gem", gem);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(paths(*(*r)->List()), (std::vector<std::string>{"lib/a.rb"}));
  EXPECT_EQ(*(*r)->Hash("sha256"), base::SHA256Hex(gem));  // the whole gem, not data.tar.gz

  auto noData = OpenBytes("x.gem", Tar({{"metadata.gz", "m"}, {"./data.tar.gz", inner}}));
  EXPECT_EQ(noData.error().Message(), "data.tar.gz not found in gem");

  std::string hexOuter = Tar({{"VERSION", "3"}, {"CHECKSUM", std::string(64, 'A')}, {"metadata.config", "m"}, {"contents.tar.gz", inner}});
  EXPECT_EQ(paths(*OpenBytes("h.tar", hexOuter).value()->List()), (std::vector<std::string>{"lib/a.rb"}));
  std::string notHex = Tar({{"VERSION", "3"}, {"CHECKSUM", std::string(64, 'a')}, {"metadata.config", "m"}, {"contents.tar.gz", inner}});
  EXPECT_EQ(OpenBytes("h.tar", notHex).value()->List()->size(), 4u);

  std::string gz = Gzip("plain text");
  auto text = OpenBytes("t.gz", gz);
  ASSERT_TRUE(text.has_value());
  auto list = *(*text)->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Path, "content");
  EXPECT_EQ(list[0].Size, 10);
  EXPECT_EQ(mustRead(**text, "content"), "plain text");

  std::string info = Zstd(Tar({{"info/a", "1"}, {"info/b", "2"}, {"info/c", "3"}}));
  std::string pkg = Zstd(Tar({{"lib/1", "x"}, {"lib/2", "x"}, {"lib/3", "x"}, {"lib/4", "x"}, {"info/a", "dup"}}));
  std::string conda = Zip({{"metadata.json", "{}"}, {"info-x.tar.zst", info, false}, {"pkg-x.tar.zst", pkg, true}});
  auto c = OpenBytes("x.conda", conda);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(paths(*(*c)->List()),
            (std::vector<std::string>{"info/a", "info/b", "info/c", "lib/1", "lib/2", "lib/3", "lib/4", "info/a"}));
  EXPECT_EQ(mustRead(**c, "info/a"), "1");
  auto noMember = OpenBytes("x.conda", Zip({{"info.tar.zst", info}, {"data.tar.zst", pkg}}));
  EXPECT_EQ(noMember.error().Message(), "no pkg-*.tar.zst or info-*.tar.zst member in conda package");

  std::string prefixed = Tar({{"package/a.js", "a"}, {"other/b.js", "b"}});
  auto stripped = OpenBytesWithPrefix("p.tar", prefixed, "package/");
  ASSERT_TRUE(stripped.has_value());
  EXPECT_EQ(paths(*(*stripped)->List()), (std::vector<std::string>{"a.js"}));
  EXPECT_EQ(mustRead(**stripped, "a.js"), "a");
}

// A .tar.zst whose frames declare their decoded size is decoded in one pass,
// one whose frames do not is streamed; both must read alike, failures
// included.
TEST(OpenBytes, ZstdReadsAlikeWithOrWithoutDeclaredSize) {
  const std::string longName = "pkg/" + std::string(150, 'n') + ".js";
  const std::string tar = TarEntry("pkg/", "", '5') + TarEntry("././@LongLink", longName, 'L') +
                          TarEntry("ignored", std::string(3000, 'a')) + TarEntry("pkg/link", "", '2', "ignored") +
                          TarEntry("pkg/b.txt", "b") + TarEnd();
  std::string badSum = tar;
  badSum[512 * 6 + 10] ^= 1;  // in the name of pkg/link's header
  struct Case {
    std::string name, tar, trailer;
    size_t split = 0;  // where the tar is cut into two frames, if anywhere
  };
  const std::vector<Case> cases = {
      {"whole", tar, ""},
      {"two frames split inside an entry", tar, "", 2000},
      {"empty archive", TarEnd(), ""},
      {"cut inside an entry", tar.substr(0, 512 * 4 + 1000), ""},
      {"cut inside a header", tar.substr(0, 512 * 6 + 100), ""},
      {"bad header checksum", badSum, ""},
      {"entry declaring more than the budget", TarHeaderBlock("big", defaultMaxBytes + 1) + "x" + TarEnd(), ""},
      {"bytes after the frame", tar, "junk"},
  };
  // Everything a caller can observe: the listing and every entry's bytes, or the error.
  auto observe = [](const std::string& data, std::string_view name = "p.tar.zst") -> std::string {
    auto r = OpenBytes(name, data);
    if (!r) return "error: " + r.error().Message();
    std::string out;
    auto list = (*r)->List();
    for (const FileInfo& e : *list) {
      out += e.Path + " " + std::to_string(e.Size) + " " + std::to_string(e.Mode) + "\n";
      if (!e.IsDir) out += mustRead(**r, e.Path) + "\n";
    }
    return out;
  };
  for (const Case& c : cases) {
    auto frames = [&](std::string (*compress)(std::string_view)) {
      if (c.split == 0) return compress(c.tar) + c.trailer;
      return compress(c.tar.substr(0, c.split)) + compress(c.tar.substr(c.split)) + c.trailer;
    };
    std::string sized = frames(Zstd), unsized = frames(ZstdUnsized);
    ASSERT_NE(sized, unsized) << c.name;
    EXPECT_EQ(observe(sized), observe(unsized)) << c.name;
  }
  EXPECT_EQ(observe(Zstd(tar)), observe(tar, "p.tar"));

  // A frame whose data is damaged fails however its size is given.
  std::string damaged = Zstd(tar);
  damaged[damaged.size() / 2] ^= 0x55;
  std::string got = observe(damaged);
  EXPECT_TRUE(got.starts_with("error: ")) << got;
}

// Only frames that all declare their size, and nothing but frames, give a
// size to decode into; the rest is left to the streaming decoder.
TEST(OpenBytes, ZstdDeclaredSizeSumsWholeFrames) {
  const std::string a(5000, 'a'), b = "bbb";
  struct Case {
    std::string name, data;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"one frame", Zstd(a), 5000},
      {"two frames", Zstd(a) + Zstd(b), 5003},
      {"an empty frame", Zstd(""), 0},
      {"a frame without its size", Zstd(a) + ZstdUnsized(b), -1},
      {"bytes after the frames", Zstd(a) + "x", -1},
      {"a cut frame", Zstd(a).substr(0, Zstd(a).size() - 1), -1},
      {"nothing", "", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::ZstdDeclaredSize(c.data), c.want) << c.name;
}

// Every length, from every alignment, and any split into two calls gives
// zlib's CRC-32: the folding path takes whole 16-byte blocks from 64 bytes
// up and leaves the rest to the tables.
TEST(CRC32, MatchesZlibWhateverTheLengthAlignmentAndSplit) {
  std::string data(2100, '\0');
  uint64_t x = 88172645463325252ull;
  for (char& c : data) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = char(x);
  }
  auto zlibCRC = [](std::string_view s) {
    return uint32_t(crc32_z(0, reinterpret_cast<const Bytef*>(s.data()), s.size()));
  };
  int wrong = 0;
  for (size_t offset = 0; offset < 16; offset++) {
    for (size_t len = 0; len <= 300; len++) {
      std::span<const char> s(data.data() + offset, len);
      uint32_t want = zlibCRC({s.data(), s.size()});
      wrong += detail::CRC32(0, s) != want;
      wrong += detail::CRC32(detail::CRC32(0, s.first(len / 3)), s.subspan(len / 3)) != want;
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(detail::CRC32(0, data), zlibCRC(data));
  EXPECT_EQ(detail::CRC32(0, std::span<const char>()), 0u);
}

// The CRC and the size in each gzip member's trailer are checked, however
// the input arrives: in one piece, a byte at a time (so a trailer comes in
// across reads) or in memory. A mismatch is an error, never a quiet end.
TEST(Decompressor, GzipTrailersAreChecked) {
  const std::string a(70000, 'a'), b = "the second member\n";
  auto flip = [](std::string s, size_t fromEnd) {
    s[s.size() - fromEnd] ^= 1;
    return s;
  };
  struct Case {
    std::string name, data, want;
  };
  const std::vector<Case> cases = {
      {"one member", Gzip(a), a},
      {"two members", Gzip(a) + Gzip(b), a + b},
      {"an empty member", Gzip(""), ""},
      {"CRC changed", flip(Gzip(a), 8), "error: gzip: invalid checksum"},
      {"size changed", flip(Gzip(a), 1), "error: gzip: invalid checksum"},
      {"first member's CRC changed", flip(Gzip(a), 5) + Gzip(b), "error: gzip: invalid checksum"},
      {"second member's size changed", Gzip(a) + flip(Gzip(b), 4), "error: gzip: invalid checksum"},
  };
  auto observe = [](base::Result<base::ReadCloserPtr> r) -> std::string {
    if (!r) return "error: " + r.error().Message();
    auto all = base::ReadAll(**r);
    (void)(*r)->Close();
    return all ? *all : "error: " + all.error().Message();
  };
  for (const Case& c : cases) {
    tarnwick::testing::ScriptedReader whole({{c.data, {}}});
    EXPECT_EQ(observe(detail::NewDecompressor(whole, detail::Compression::Gzip)), c.want) << c.name;
    tarnwick::testing::ScriptedReader bytes(tarnwick::testing::ScriptedReader::Chunks(c.data, 1));
    EXPECT_EQ(observe(detail::NewDecompressor(bytes, detail::Compression::Gzip)), c.want) << c.name << ", by bytes";
    EXPECT_EQ(observe(detail::NewBytesDecompressor(c.data, detail::Compression::Gzip)), c.want) << c.name << ", in memory";
  }
}

// Archives that decode to several megabytes are decoded into memory that
// earlier ones gave back. Each must still read as itself whatever was
// decoded before it, in whichever thread: a larger archive before a smaller
// one, a gzip whose trailer understates its size (two members, the last
// the smaller) so that its buffer grows, and zstd with and without a
// declared size.
TEST(OpenBytes, LargeArchivesReadAsThemselvesAfterOthers) {
  auto tarOf = [](char seed, int files) {
    std::string tar;
    for (int i = 0; i < files; i++) {
      std::string content;
      for (int line = 0; content.size() < (1u << 20); line++)
        content += fmt::format("{} file {} line {}\n", seed, i, line);
      tar += TarEntry(fmt::format("{}/f{}", seed, i), content);
    }
    return tar;
  };
  const std::string a = tarOf('a', 20), b = tarOf('b', 9);
  struct Case {
    std::string name, data, tar;
  };
  const std::vector<Case> cases = {
      {"a.tar.gz", Gzip(a + TarEnd()), a + TarEnd()},
      {"b.tar.gz", Gzip(b + TarEnd()), b + TarEnd()},
      {"ab.tar.gz", Gzip(a) + Gzip(b + TarEnd()), a + b + TarEnd()},
      {"a.tar.zst", ZstdUnsized(a + TarEnd()), a + TarEnd()},
      {"b.tar.zst", Zstd(b + TarEnd()), b + TarEnd()},
  };
  auto observe = [](std::string_view name, const std::string& data) -> std::string {
    auto r = OpenBytes(name, data);
    if (!r) return "error: " + r.error().Message();
    std::string out;
    auto list = (*r)->List();
    for (const FileInfo& e : *list) out += e.Path + " " + base::SHA256Hex(mustRead(**r, e.Path)) + "\n";
    return out;
  };
  std::vector<std::string> want;
  for (const Case& c : cases) want.push_back(observe("x.tar", c.tar));
  for (int round = 0; round < 2; round++) {
    for (size_t i = 0; i < cases.size(); i++) EXPECT_EQ(observe(cases[i].name, cases[i].data), want[i]) << cases[i].name;
  }
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (size_t t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (size_t k = 0; k < 2 * cases.size(); k++) {
        size_t i = (t + k * (t + 1)) % cases.size();
        if (observe(cases[i].name, cases[i].data) != want[i]) wrong++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A member that inflates to one byte over the budget: the tar reader holds
// what it read (at most the budget), the zip reader streams and cuts. gzip
// states its size and is decoded into a buffer of that size; bzip2 does not
// and is decoded into space reserved up to the budget.
TEST(OpenBytes, BombsStopAtTheByteBudget) {
  const int64_t over = defaultMaxBytes + 1;
  // AddressSanitizer's shadow memory adds an eighth of every byte touched,
  // and its realloc moves a growing block instead of remapping it, so the
  // last doubling of a buffer holds the old half beside the new.
  const long shadow =
      tarnwick::testing::UnderAddressSanitizer() ? (defaultMaxBytes >> 10) / 8 + (defaultMaxBytes >> 10) / 2 : 0;
  struct Case {
    std::string name, data;
  };
  for (const Case& c : {Case{"bomb.tgz", GzipZeros(over, TarHeaderBlock("zeros", over))},
                        Case{"bomb.tar.bz2", Bzip2Zeros(over, TarHeaderBlock("zeros", over))}}) {
    ResetPeakRSS();
    long before = RSSKiB();
    auto r = OpenBytes(c.name, c.data);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(base::Is(r.error(), ErrDecompressedTooLarge)) << c.name << ": " << r.error().Message();
    EXPECT_LE(PeakRSSKiB() - before, (defaultMaxBytes >> 10) + 16 * 1024 + shadow) << c.name;
  }

  TempDir dir;
  ASSERT_EQ(dir.Run("head -c " + std::to_string(over) + " /dev/zero | zip -q bomb.zip -"), 0);
  std::string zip = dir.Read("bomb.zip");
  auto z = OpenBytes("bomb.zip", zip);
  ASSERT_TRUE(z.has_value());
  ResetPeakRSS();
  long before = RSSKiB();
  auto x = (*z)->Extract("-");
  ASSERT_TRUE(x.has_value());
  std::vector<char> buf(1 << 16);
  int64_t total = 0;
  base::Error err;
  for (;;) {
    base::IOResult res = (*x)->Read(buf);
    total += int64_t(res.n);
    if (res.err) {
      err = res.err;
      break;
    }
  }
  EXPECT_TRUE(base::Is(err, ErrDecompressedTooLarge)) << err.Message();
  EXPECT_EQ(total, defaultMaxBytes);
  EXPECT_LE(PeakRSSKiB() - before, 16 * 1024);

  // A comparison treats the member as unreadable: it is left out.
  std::string small = Zip({{"-", "small"}});
  auto old = OpenBytes("old.zip", small);
  auto cmp = diff::Compare(**old, **z);
  ASSERT_TRUE(cmp.has_value());
  EXPECT_TRUE(cmp->Files.empty());
}

}  // namespace
}  // namespace tarnwick::archives
