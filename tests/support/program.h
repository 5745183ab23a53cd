#pragma once
// Starting the built program from a test and waiting for it to listen.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/http_test_client.h"
#include "support/local_files.h"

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

// What one run of a command of the built program printed, and how it ended.
struct ProgramOutcome {
  int status = -1;
  std::string out, err;
};

// Runs "binary args" through the shell in dir and waits for it, with env's
// assignments before it and the caller's PROXY_ database and storage
// variables removed, so the test's own configuration is all it reads. Its
// output is kept in dir/out and dir/err; status is -1 when it did not exit.
inline ProgramOutcome runProgram(const char* binary, const std::filesystem::path& dir, const std::string& args,
                                 const std::string& env = "") {
  const std::string d = dir.string();
  std::string cmd = fmt::format(
      "cd '{0}' && env -u PROXY_DATABASE_DRIVER -u PROXY_DATABASE_PATH -u PROXY_DATABASE_URL -u PROXY_STORAGE_URL "
      "{1} '{2}' {3} >'{0}/out' 2>'{0}/err' </dev/null",
      d, env, binary, args);
  int st = std::system(cmd.c_str());
  return ProgramOutcome{WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(dir / "out"), slurp(dir / "err")};
}

}  // namespace testsupport
