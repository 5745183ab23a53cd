#pragma once
// A fresh directory for one test, under $TW_TEST_TMP when set (scripts/test
// exports it), else under the system's temporary directory; removed with
// everything in it when the TempDir goes away.
#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwick::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes content to a file below the directory, creating parents, and
  // returns the file's path.
  std::string Write(std::string_view rel, std::string_view content) const;
  std::string Read(std::string_view rel) const;
  // Runs a shell command inside the directory; returns its exit status.
  int Run(std::string_view command) const;

 private:
  std::filesystem::path path_;
};

}  // namespace tarnwick::testing

namespace testsupport {

// Creates <root>/<prefix>XXXXXX under the same root as TempDir, for tests
// that manage the directory's life themselves; fails the calling test (and
// returns an empty path) when it cannot.
std::filesystem::path MakeTempDir(std::string_view prefix);

// A directory named name beside the test program, kept between runs, for
// what a real client needs besides the packages under test (its own
// environment, its own caches). It is made once by prepare, a shell command
// run inside it, under a lock that the program's parallel processes share,
// and made again when prepare changes. Returns an empty path when prepare
// failed; its output is then in prepare.log inside the directory.
std::filesystem::path PreparedDir(std::string_view name, std::string_view prepare);

}  // namespace testsupport
