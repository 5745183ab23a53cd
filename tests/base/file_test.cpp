#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

}  // namespace
}  // namespace tarnwick::base
