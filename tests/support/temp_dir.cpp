/*
 * Gives tests scratch directories. TempDir makes a unique one with mkdtemp under tempRoot, works
 * relative to it in Write, Read and Run, and removes it with its contents when destroyed;
 * MakeTempDir uses the same root but leaves removal to the caller. PreparedDir keeps a directory
 * beside the test binary across runs and reruns its command, under a lock shared by processes,
 * only when the stamp does not hold that exact command.
 */
#include "support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tarnwick::testing {

namespace {

// $TW_TEST_TMP when the runner set it (scripts/test does, and removes it
// afterwards), else the system's temporary directory. Never a fixed name, so
// parallel runs and leftovers of earlier ones cannot collide.
std::filesystem::path tempRoot() {
  const char* root = std::getenv("TW_TEST_TMP");
  std::error_code ec;
  // An empty TW_TEST_TMP counts as unset; when the system directory cannot be found, ec leaves
  // base empty and /tmp is used.
  std::filesystem::path base = root && *root ? std::filesystem::path(root) : std::filesystem::temp_directory_path(ec);
  if (base.empty()) base = "/tmp";
  std::filesystem::create_directories(base, ec);
  return base;
}

}  // namespace

TempDir::TempDir() {
  std::filesystem::path base = tempRoot();
  // mkdtemp fills in the six X's in place, so the template must be a writable string.
  std::string tmpl = (base / "tw-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed under " + base.string());
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(std::string_view rel, std::string_view content) const {
  std::filesystem::path p = path_ / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f.write(content.data(), std::streamsize(content.size()));
  return p.string();
}

std::string TempDir::Read(std::string_view rel) const {
  std::ifstream f(path_ / rel, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

int TempDir::Run(std::string_view command) const {
  // The grouping makes the whole command, even one with ; or &&, run only if cd succeeded.
  std::string cmd = "cd '" + path_.string() + "' && (" + std::string(command) + ")";
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

}  // namespace tarnwick::testing

namespace testsupport {

std::filesystem::path MakeTempDir(std::string_view prefix) {
  std::filesystem::path root = tarnwick::testing::tempRoot();
  std::string tmpl = (root / (std::string(prefix) + "XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "creating a temporary directory under " << root << ": " << std::strerror(errno);
    return {};
  }
  return tmpl;
}

std::filesystem::path PreparedDir(std::string_view name, std::string_view prepare) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::read_symlink("/proc/self/exe").parent_path() / name;
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The lock file sits beside the directory, and flock blocks until any other process preparing it
  // closes its lock.
  const std::string lockPath = dir.string() + ".lock";
  int lock = ::open(lockPath.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    ADD_FAILURE() << "locking " << lockPath << ": " << std::strerror(errno);
    if (lock >= 0) ::close(lock);
    return {};
  }
  // The stamp holds the command that made the directory.
  const fs::path stamp = dir / ".prepared";
  std::ifstream in(stamp, std::ios::binary);
  std::stringstream made;
  made << in.rdbuf();
  bool ok = made.str() == prepare;
  if (!ok) {
    // Removed before the command runs, so a failed or interrupted run leaves no stamp and the next
    // call prepares again.
    fs::remove(stamp, ec);
    std::string cmd = "cd '" + dir.string() + "' && (" + std::string(prepare) + ") >prepare.log 2>&1";
    ok = std::system(cmd.c_str()) == 0;
    if (ok) std::ofstream(stamp, std::ios::binary) << prepare;
  }
  ::close(lock);
  return ok ? dir : fs::path();
}

}  // namespace testsupport
