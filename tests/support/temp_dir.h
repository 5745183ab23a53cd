#pragma once
// A fresh directory for one test's files: under $TW_TEST_TMP when the test
// runner set it (scripts/test does, and removes it afterwards), else under
// the system's temporary directory. Never a fixed name, so parallel runs and
// leftovers of earlier ones cannot collide.
#include <filesystem>
#include <string_view>

namespace testsupport {

// Creates <root>/<prefix>XXXXXX; fails the calling test (and returns an
// empty path) when it cannot.
std::filesystem::path MakeTempDir(std::string_view prefix);

}  // namespace testsupport
