/*
 * Runs nginx as a child process on a loopback port, with its config, pid file, error log and temp
 * folders all under the given directory. Start picks the port, writes a config that keeps nginx in
 * the foreground as a single process, spawns it, and waits until the pid file holds data, using
 * inotify on the directory for wake-ups and checking on each wake whether the child has already
 * exited. The destructor stops and reaps the child; ErrorLog supplies the text for failure
 * messages.
 */
#include "support/nginx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <vector>

// Passed to posix_spawn so nginx inherits the test process's environment.
extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";

// A free port: bound once here, then given to nginx.
uint16_t freePort() {
  // sin_port stays zero from the value-initialisation, so bind lets the kernel pick a free port,
  // which getsockname then reads back.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  uint16_t port = 0;
  if (::bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    socklen_t len = sizeof sa;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ::close(probe);
  // Zero when bind failed. The probe is closed before nginx binds, so the port is only free at
  // this moment, not reserved.
  return port;
}

}  // namespace

std::expected<std::unique_ptr<Nginx>, std::string> Nginx::Start(const fs::path& dir, const std::string& serverBody,
                                                                const std::string& listenFlags) {
  // scripts/setup installs it; a machine without it is a broken set-up,
  // and saying so beats a silent skip.
  if (::access(kNginx, X_OK) != 0) return std::unexpected("nginx is not installed (scripts/setup installs it)");
  std::unique_ptr<Nginx> n(new Nginx);
  n->dir_ = dir;
  n->port_ = freePort();
  if (n->port_ == 0) return std::unexpected("no free loopback port");

  const std::string d = dir.string();
  // "daemon off; master_process off" keeps nginx as the spawned process itself, so pid_ is the
  // server and the destructor's signal and wait reach it.
  std::ofstream(dir / "nginx.conf") << "daemon off; master_process off; worker_processes 1;\n"
                                    << "pid " << d << "/nginx.pid; error_log " << d << "/error.log;\n"
                                    << "events { worker_connections 64; }\n"
                                    << "http { access_log off;\n"
                                    << "  client_body_temp_path " << d << "/cb; proxy_temp_path " << d << "/px;\n"
                                    << "  fastcgi_temp_path " << d << "/fc; uwsgi_temp_path " << d << "/uw;\n"
                                    << "  scgi_temp_path " << d << "/sc;\n"
                                    << "  server { listen 127.0.0.1:" << n->port_ << " " << listenFlags << ";\n"
                                    << "    " << serverBody << " } }\n";

  // The watch exists before the spawn, so a pid file written right away still produces an event
  // that ends a poll.
  int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) return std::unexpected("inotify_init1 failed");
  inotify_add_watch(watch, d.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
  // -p sets the prefix for relative paths, and -e sets the error log nginx uses before it has read
  // the config.
  std::vector<std::string> args = {"nginx", "-p", d, "-c", (dir / "nginx.conf").string(), "-e", (dir / "error.log").string()};
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  if (posix_spawn(&n->pid_, kNginx, nullptr, nullptr, argv.data(), environ) != 0) {
    ::close(watch);
    n->pid_ = -1;
    return std::unexpected("starting nginx failed");
  }
  bool ready = false;
  // Up to 100 rounds. Each round waits at most 10 s for any close-write or move in the directory
  // (error.log writes count too), then checks again.
  for (int i = 0; i < 100 && !ready; ++i) {
    std::error_code ec;
    // A size above zero means the pid has been written, not merely that the file was created.
    if (fs::file_size(dir / "nginx.pid", ec) > 0 && !ec) {
      ready = true;
      break;
    }
    int status = 0;
    // A child that already exited (bad config, port taken) is reaped here; pid_ becomes -1 so the
    // destructor neither signals nor waits on it.
    if (::waitpid(n->pid_, &status, WNOHANG) == n->pid_) {
      n->pid_ = -1;
      break;
    }
    pollfd p{watch, POLLIN, 0};
    ::poll(&p, 1, 10000);
    char evbuf[4096];
    // Drains every queued event so the next poll blocks until new activity; the non-blocking
    // descriptor makes read fail once the queue is empty.
    while (::read(watch, evbuf, sizeof evbuf) > 0) {
    }
  }
  ::close(watch);
  // If nginx is still running when the rounds run out, destroying n on this return kills and reaps
  // it.
  if (!ready) return std::unexpected("nginx did not start; its error log:\n" + n->ErrorLog());
  return n;
}

Nginx::~Nginx() {
  // -1 after a failed spawn or an exit already reaped in Start.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string Nginx::ErrorLog() const {
  std::ifstream log(dir_ / "error.log");
  // Reads the whole log; if the file cannot be opened the stream is in a failed state and the
  // result is empty.
  return std::string(std::istreambuf_iterator<char>(log), {});
}

}  // namespace testsupport
