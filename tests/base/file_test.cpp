#include "base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace tarnwick::base {
namespace {

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

TEST(ReadFile, ReadsWholeFilesOfEverySize) {
  testing::TempDir dir;
  // Around the first buffer of a file with no size, one byte, a file large
  // enough for huge pages that does not end on a page, and files whose
  // buffer is sized to whole 2 MiB pages, up to one that fills them.
  for (size_t n : {size_t{0}, size_t{1}, size_t{16383}, size_t{16384}, size_t{16385}, size_t{(5 << 20) + 3},
                   size_t{(9 << 20) + 5}, size_t{(10 << 20) - 25}, size_t{(10 << 20) - 24}}) {
    std::string want = pattern(n);
    std::string path = dir.Write("f" + std::to_string(n), want);
    auto got = ReadFile(path);
    ASSERT_TRUE(got) << n << ": " << got.error().Message();
    EXPECT_EQ(got->size(), n);
    EXPECT_TRUE(*got == want) << n;
  }
}

// A pipe reports no size: the reader grows its buffer until EOF.
TEST(ReadFile, ReadsAPipeToItsEnd) {
  testing::TempDir dir;
  std::string path = (dir.path() / "fifo").string();
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  std::string want = pattern(300000);
  std::thread writer([&] {
    std::ofstream out(path, std::ios::binary);
    out.write(want.data(), static_cast<std::streamsize>(want.size()));
  });
  auto got = ReadFile(path);
  writer.join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(*got == want) << got->size();
}

TEST(ReadFile, ReadsFilesThatReportNoSize) {
  auto got = ReadFile("/proc/self/status");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_NE(got->find("VmRSS:"), std::string::npos);
}

TEST(ReadFile, FailsWithTheCallAndTheReason) {
  testing::TempDir dir;
  std::string missing = (dir.path() / "nope").string();
  auto r = ReadFile(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open " + missing + ": No such file or directory");
  std::string self = dir.path().string();
  r = ReadFile(self);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read " + self + ": Is a directory");
}

// A file of 16 KiB mapped whole, which a test may then cut short.
struct mappedFile {
  explicit mappedFile(const testing::TempDir& dir) {
    path = dir.Write("mapped", pattern(kSize));
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    void* m = ::mmap(nullptr, kSize, PROT_READ, MAP_SHARED, fd, 0);
    EXPECT_NE(m, MAP_FAILED);
    bytes = std::string_view(static_cast<const char*>(m), kSize);
  }
  ~mappedFile() {
    ::munmap(const_cast<char*>(bytes.data()), kSize);
    ::close(fd);
  }
  static constexpr size_t kSize = 16 << 10;
  std::string path;
  int fd = -1;
  std::string_view bytes;
};

// Sums every byte of s, so each page of it is touched even where the sum
// goes unused.
size_t touch(std::string_view s) {
  const volatile char* p = s.data();
  size_t sum = 0;
  for (size_t i = 0; i < s.size(); i++) sum += static_cast<unsigned char>(p[i]);
  return sum;
}

TEST(ReadMapped, ReadsTheBytesOrReportsAFileCutShortUnderIt) {
  testing::TempDir dir;
  mappedFile f(dir);
  const size_t want = touch(pattern(mappedFile::kSize));
  size_t sum = 0;
  auto whole = [&] { sum = touch(f.bytes); };
  ASSERT_TRUE(ReadMapped(f.bytes, whole));
  EXPECT_EQ(sum, want);

  // Cut to its first page: the pages after it are gone from the mapping.
  ASSERT_EQ(::ftruncate(f.fd, 4096), 0);
  for (int round = 0; round < 3; round++) {
    // More than once: the handler stays in place and the signal unblocked.
    sum = 0;
    EXPECT_FALSE(ReadMapped(f.bytes, whole)) << round;
    EXPECT_EQ(sum, 0u) << round << ": the read ran to its end";
  }
  auto firstPage = [&] { sum = touch(f.bytes.substr(0, 4096)); };
  EXPECT_TRUE(ReadMapped(f.bytes.substr(0, 4096), firstPage));
  EXPECT_EQ(sum, touch(pattern(4096)));
}

// Only the guarded bytes, on the guarding thread, while the read runs: any
// other fault on a cut mapping still ends the process as it would have (by
// the signal, or by a sanitizer's report of it).
TEST(ReadMappedDeathTest, OtherFaultsStillEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempDir dir;
  auto cut = [&](mappedFile& f) {
    auto warm = [] {};
    ASSERT_TRUE(ReadMapped(f.bytes, warm));  // the handler is installed
    ASSERT_EQ(::ftruncate(f.fd, 4096), 0);
  };
  EXPECT_DEATH(
      {
        mappedFile f(dir);
        cut(f);
        (void)touch(f.bytes);
      },
      "");
  EXPECT_DEATH(
      {
        mappedFile f(dir);
        cut(f);
        // Guarding the first page does not cover a fault past it.
        auto beyond = [&] { (void)touch(f.bytes); };
        (void)ReadMapped(f.bytes.substr(0, 4096), beyond);
      },
      "");
  EXPECT_DEATH(
      {
        mappedFile f(dir);
        cut(f);
        std::thread other([&] { (void)touch(f.bytes); });
        auto wait = [&] { other.join(); };
        (void)ReadMapped(f.bytes, wait);
      },
      "");
}

}  // namespace
}  // namespace tarnwick::base
