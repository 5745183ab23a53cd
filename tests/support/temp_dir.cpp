#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace testsupport {

std::filesystem::path MakeTempDir(std::string_view prefix) {
  std::filesystem::path root;
  if (const char* dir = std::getenv("TW_TEST_TMP"); dir && *dir) {
    root = dir;
  } else {
    std::error_code ec;
    root = std::filesystem::temp_directory_path(ec);
    if (ec) root = "/tmp";
  }
  std::string tmpl = (root / (std::string(prefix) + "XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "creating a temporary directory under " << root << ": " << std::strerror(errno);
    return {};
  }
  return tmpl;
}

}  // namespace testsupport
