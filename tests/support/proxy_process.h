#pragma once
// The built proxy program run as a child process for the real-client tests:
// started in a directory with its stderr kept in a file there, waited for
// until it accepts connections, and stopped with SIGTERM.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <vector>

#include "support/http_test_client.h"

namespace testsupport {

// The settings a test's proxy starts from: listening on port of the
// loopback address, which is also its public address, with metadata cached
// and its database and blobs under dir. Tests append their own sections.
inline std::string proxyConfigHead(uint16_t port, const std::filesystem::path& dir) {
  return fmt::format(R"(listen: "127.0.0.1:{0}"
base_url: "http://127.0.0.1:{0}"
cache_metadata: true
database:
  path: "{1}/proxy.db"
storage:
  path: "{1}/blobs"
)",
                     port, dir.string());
}

class ProxyProcess {
 public:
  ProxyProcess() = default;
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;
  ~ProxyProcess() { Stop(); }

  // Runs binary with args in dir; true once it listens on port, false when
  // it exited first.
  bool Start(const std::string& binary, const std::filesystem::path& dir, uint16_t port,
             const std::vector<std::string>& args) {
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      // A test that crashes never reaches Stop: the program must not outlive
      // it, nor hold the test's output open so that the runner waits on it
      // until its timeout instead of reporting the crash.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      std::filesystem::current_path(dir);
      const std::string err = (dir / "stderr").string();
      FILE* f = std::freopen(err.c_str(), "w", stderr);
      (void)f;
      ::dup2(::fileno(stderr), STDOUT_FILENO);
      std::vector<char*> argv{const_cast<char*>(binary.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(binary.c_str(), argv.data());
      ::_exit(127);
    }
    for (;;) {
      if (auto c = RawConn::Dial(port)) return true;
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      ::usleep(10'000);
    }
  }

  pid_t Pid() const { return pid_; }

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace testsupport
