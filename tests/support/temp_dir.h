#pragma once
// A fresh directory for one test, under $TW_TEST_TMP when the test runner
// sets it, else under the system's temporary directory; removed afterwards.
#include <filesystem>
#include <string>

namespace tarnwick::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes a file below the directory and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

}  // namespace tarnwick::testing
