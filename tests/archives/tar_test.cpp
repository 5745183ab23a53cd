// Sparse tar members: GNU tar's own header form and its PAX forms read as
// the file they stand for, through the in-memory readers and the stream.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "archives/archives.h"
#include "archives/stream.h"
#include "base/file.h"
#include "builders.h"
#include "support/temp_dir.h"

namespace tarnwick::archives {
namespace {

using namespace testing;
using tarnwick::testing::TempDir;

// A mebibyte, 1048576 bytes; chunk offsets are whole multiples of it, so the holes between chunks
// span whole mebibytes that a file system can leave unallocated.
constexpr int64_t kMiB = 1 << 20;

// One stretch of real data at a byte offset; every byte that no chunk covers is a hole that reads
// as zero.
struct Chunk {
  int64_t offset;
  std::string bytes;
};

// Writes a file of size bytes that holds chunks and holes elsewhere.
void writeSparse(const std::string& path, int64_t size, const std::vector<Chunk>& chunks) {
  // ftruncate sets the full length before any write, so ranges no chunk touches stay holes where
  // the file system keeps them, and pwrite puts each chunk at its own offset without moving a file
  // position.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, size), 0);
  for (const Chunk& p : chunks) ASSERT_EQ(::pwrite(fd, p.bytes.data(), p.bytes.size(), p.offset), ssize_t(p.bytes.size()));
  ::close(fd);
}

// Builds the expected content in memory: size zero bytes with each chunk copied over its offset;
// size 12 with {2, "abc"} gives two zeros, "abc", then seven zeros.
std::string expand(int64_t size, const std::vector<Chunk>& chunks) {
  std::string out(size_t(size), '\0');
  for (const Chunk& p : chunks) out.replace(size_t(p.offset), p.bytes.size(), p.bytes);
  return out;
}

// A failed read records a non-fatal failure and yields an empty string, so the loop goes on and
// fails at OpenBytes with the file named.
std::string readFile(const std::filesystem::path& p) {
  auto r = base::ReadFile(p.string());
  EXPECT_TRUE(r.has_value()) << p;
  return r ? *r : "";
}

// GNU tar stores only the data of a file with holes; more than four chunks
// make its own form spill the map into an extension block, and the last
// chunk ends the file so that no hole follows it.
TEST(SparseTar, EveryFormReadsAsTheWholeFile) {
  // A nonzero exit from the shell line means GNU tar is absent, and the test is skipped rather
  // than failed.
  if (TempDir().Run("tar --version | grep -q 'GNU tar'") != 0) GTEST_SKIP() << "GNU tar is needed to make the archives";
  // Six chunks, two more than the four GNU's own header holds; the last starts at 8 MiB - 4 and
  // its four bytes reach exactly 8 MiB.
  const std::vector<Chunk> chunks = {
      {0, "head"}, {1 * kMiB, "one"}, {2 * kMiB + 100, "two"}, {3 * kMiB, std::string(10000, 'x')},
      {5 * kMiB, "five"}, {8 * kMiB - 4, "tail"},
  };
  const std::string want = expand(8 * kMiB, chunks);
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "d");
  // after.txt follows the sparse member in every archive, so each reader must step over exactly
  // the stored data and its padding to find it.
  writeSparse((dir.path() / "d/sparse.bin").string(), 8 * kMiB, chunks);
  dir.Write("d/after.txt", "after\n");
  // set -e fails the script at its first failing command; gzip -k keeps the plain archives and
  // adds .gz copies of two of them.
  ASSERT_EQ(dir.Run("set -e\n"
                    "tar --sparse --format=gnu -cf gnu.tar d/sparse.bin d/after.txt\n"
                    "for v in 0.0 0.1 1.0; do tar --sparse --format=pax --sparse-version=$v -cf pax$v.tar "
                    "d/sparse.bin d/after.txt; done\n"
                    "gzip -k gnu.tar pax1.0.tar\n"),
            0);
  // About ten thousand bytes are stored; an archive over a mebibyte means tar found no holes and
  // wrote all 8 MiB, which would leave the sparse paths untested.
  if (std::filesystem::file_size(dir.path() / "gnu.tar") > uintmax_t(kMiB)) {
    GTEST_SKIP() << "the file system kept no holes, so tar stored the file whole";
  }
  for (std::string file : {"gnu.tar", "pax0.0.tar", "pax0.1.tar", "pax1.0.tar", "gnu.tar.gz", "pax1.0.tar.gz"}) {
    std::string data = readFile(dir.path() / file);
    // Each archive is read twice: all at once through OpenBytes and Extract, then entry by entry
    // through the stream.
    auto r = OpenBytes(file, data);
    ASSERT_TRUE(r.has_value()) << file << ": " << r.error().Message();
    auto list = (*r)->List();
    // Exactly two entries: the PAX extension headers must not show up as members of their own.
    ASSERT_EQ(list->size(), 2u) << file;
    EXPECT_EQ((*list)[0].Path, "d/sparse.bin") << file;
    // Size is the expanded length, not the roughly ten thousand bytes stored.
    EXPECT_EQ((*list)[0].Size, 8 * kMiB) << file;
    EXPECT_EQ((*list)[1].Path, "d/after.txt") << file;
    auto x = (*r)->Extract("d/sparse.bin");
    ASSERT_TRUE(x.has_value()) << file;
    auto got = base::ReadAll(**x);
    ASSERT_TRUE(got.has_value()) << file;
    // EXPECT_TRUE on == keeps a mismatch from printing two 8 MiB strings.
    EXPECT_TRUE(*got == want) << file << ": the expanded bytes differ";

    auto s = OpenStreamBytesContext(base::Context::Background(), file, data, {});
    ASSERT_TRUE(s.has_value()) << file;
    StreamEntry e;
    ASSERT_TRUE((*s)->Next(e)) << file;
    EXPECT_EQ(e.Path, "d/sparse.bin") << file;
    EXPECT_EQ(e.Size, 8 * kMiB) << file;
    got = base::ReadAll(**s);
    ASSERT_TRUE(got.has_value()) << file << ": " << got.error().Message();
    EXPECT_TRUE(*got == want) << file << ": the streamed bytes differ";
    // The stream reaches after.txt only if reading the sparse entry consumed its stored bytes and
    // nothing more.
    ASSERT_TRUE((*s)->Next(e)) << file;
    EXPECT_EQ(e.Path, "d/after.txt") << file;
    EXPECT_EQ(base::ReadAll(**s).value_or(""), "after\n") << file;
  }

  // What the holes add counts against the byte budgets before anything is
  // expanded.
  writeSparse((dir.path() / "huge.bin").string(), 600 * kMiB, {{600 * kMiB - 1, "x"}});
  // One byte at the end of a 600 MiB file: the archive stays small, but the expanded size passes
  // the budgets.
  ASSERT_EQ(dir.Run("tar --sparse --format=gnu -cf huge-gnu.tar huge.bin && "
                    "tar --sparse --format=pax --sparse-version=1.0 -cf huge-pax.tar huge.bin"),
            0);
  for (std::string file : {"huge-gnu.tar", "huge-pax.tar"}) {
    std::string data = readFile(dir.path() / file);
    auto r = OpenBytes(file, data);
    ASSERT_FALSE(r.has_value()) << file;
    // The in-memory reader refuses at open time, from the declared size, before any hole is
    // expanded.
    EXPECT_TRUE(base::Is(r.error(), ErrDecompressedTooLarge)) << file << ": " << r.error().Message();
    auto s = OpenStreamBytesContext(base::Context::Background(), file, data, {});
    StreamEntry e;
    // The stream opens; the refusal comes at Next, which still fills in the declared size.
    auto st = (*s)->Next(e);
    ASSERT_FALSE(st) << file;
    EXPECT_TRUE(base::Is(st.error(), ErrEntryTooLarge)) << file << ": " << st.error().Message();
    EXPECT_EQ(e.Size, 600 * kMiB) << file;
  }
}

// A PAX record is "len key=value\n" with len counting its own digits. For "GNU.sparse.size" and
// "12", body is 20; len 21 gives 2 + 20 = 22, so len becomes 22 and 2 + 20 = 22 holds, giving the
// 22-byte "22 GNU.sparse.size=12\n".
std::string paxRecord(std::string_view key, std::string_view value) {
  size_t body = key.size() + value.size() + 3;  // " ", "=", "\n"
  size_t len = body + 1;
  while (std::to_string(len).size() + body != len) len++;
  return std::to_string(len) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

// A PAX 0.1 member "GNUSparseFile.1/f" standing for the file "f".
std::string sparse01(std::string_view size, std::string_view numblocks, std::string_view map, std::string_view data) {
  // The map is a comma list of offset,length pairs, and numblocks counts the pairs.
  std::string records = paxRecord("GNU.sparse.size", size) + paxRecord("GNU.sparse.numblocks", numblocks) +
                        paxRecord("GNU.sparse.name", "f") + paxRecord("GNU.sparse.map", map);
  // The 'x' member is an extended header for the member after it; that member holds only the
  // stored bytes, and "next" checks that the reader finds the following header.
  return TarEntry("PaxHeaders.1/f", records, 'x') + TarEntry("GNUSparseFile.1/f", data) + TarEntry("next", "n") +
         TarEnd();
}

// Maps made by hand: holes before, between and after the data, and maps
// that do not describe what is stored.
TEST(SparseTar, MapsMustDescribeTheStoredBytes) {
  {
    // Pairs (2,3) and (8,2) put "abc" at 2..4 and "XY" at 8..9 within 12 bytes; the five stored
    // bytes equal 3 + 2.
    std::string tar = sparse01("12", "2", "2,3,8,2", "abcXY");
    // The length is given because the literal holds NUL bytes, at which construction from a bare
    // pointer would stop.
    const std::string want("\0\0abc\0\0\0XY\0\0", 12);
    auto r = OpenBytes("s.tar", tar);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    auto x = (*r)->Extract("f");
    ASSERT_TRUE(x.has_value());
    EXPECT_EQ(base::ReadAll(**x).value_or(""), want);
    auto s = OpenStreamBytesContext(base::Context::Background(), "s.tar", tar, {});
    StreamEntry e;
    ASSERT_TRUE((*s)->Next(e));
    EXPECT_EQ(e.Path, "f");
    EXPECT_EQ(base::ReadAll(**s).value_or(""), want);
    ASSERT_TRUE((*s)->Next(e));
    EXPECT_EQ(e.Path, "next");
  }
  struct Case {
    std::string name, size, numblocks, map, data;
  };
  // Each case breaks one rule: 5 + 10 ends past 10; offset 10 before 0; 0..10 overlapping 5..15;
  // one number where pairs are needed; one pair where two are counted; 100 mapped against 10
  // stored; 5 mapped against 10 stored; "x" and a trailing comma that do not parse; and a negative
  // size.
  for (const Case& c : std::initializer_list<Case>{
           {"data past the size", "10", "1", "5,10", std::string(10, 'd')},
           {"fragments out of order", "20", "2", "10,5,0,5", std::string(10, 'd')},
           {"fragments that overlap", "20", "2", "0,10,5,10", std::string(20, 'd')},
           {"an offset without a length", "20", "1", "0", "d"},
           {"a count that disagrees", "20", "2", "0,5", std::string(5, 'd')},
           {"more data mapped than stored", "100", "1", "0,100", std::string(10, 'd')},
           {"stored data the map leaves out", "100", "1", "0,5", std::string(10, 'd')},
           {"a number that is none", "20", "1", "0,x", "d"},
           {"a trailing comma", "20", "1", "0,5,", std::string(5, 'd')},
           {"a size that is none", "-1", "1", "0,5", std::string(5, 'd')},
       }) {
    std::string tar = sparse01(c.size, c.numblocks, c.map, c.data);
    auto r = OpenBytes("s.tar", tar);
    ASSERT_FALSE(r.has_value()) << c.name;
    // Both readers report the same error; the in-memory one prefixes "reading tar: ".
    EXPECT_EQ(r.error().Message(), "reading tar: tar: invalid header") << c.name;
    auto s = OpenStreamBytesContext(base::Context::Background(), "s.tar", tar, {});
    StreamEntry e;
    // The stream opens over the bad archive; the fault is only seen when Next reads the member's
    // header.
    auto st = (*s)->Next(e);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), "tar: invalid header") << c.name;
  }
}

}  // namespace
}  // namespace tarnwick::archives
