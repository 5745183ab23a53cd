#pragma once
// Starting the built program from a test and waiting for it to listen.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/http_test_client.h"

namespace testsupport {

// Runs binary with args in dir, its standard error going to dir/stderr;
// returns the child's pid (negative when fork failed).
inline pid_t startProgram(const char* binary, const std::filesystem::path& dir, const std::vector<std::string>& args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::filesystem::current_path(dir);
    std::string err = (dir / "stderr").string();
    FILE* f = std::freopen(err.c_str(), "w", stderr);
    (void)f;
    std::vector<char*> argv{const_cast<char*>(binary)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(binary, argv.data());
    ::_exit(127);
  }
  return pid;
}

// Waits until something accepts connections on port: true then, false when
// the program ended first (pid becomes -1, as it has been reaped).
inline bool waitListening(pid_t& pid, uint16_t port) {
  for (;;) {
    if (auto c = RawConn::Dial(port)) return true;
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      pid = -1;
      return false;
    }
    ::usleep(10'000);
  }
}

}  // namespace testsupport
