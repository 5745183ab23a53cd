// HTTP/2 over TLS, against a real nginx on a loopback port. nginx writes its
// pid file only once its sockets listen, so the test waits for that file with
// inotify instead of polling the port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "net/curl_transport.h"
#include "support/temp_dir.h"

extern char** environ;

namespace tarnwick::net {
namespace {

namespace fs = std::filesystem;

class NginxH2 : public ::testing::Test {
 protected:
  void SetUp() override {
    // scripts/setup installs both; a machine without them is a broken
    // set-up, and saying so beats a silent skip.
    ASSERT_EQ(access("/usr/sbin/nginx", X_OK), 0) << "nginx is not installed (scripts/setup installs it)";
    ASSERT_EQ(std::system("command -v openssl >/dev/null 2>&1"), 0)
        << "openssl is not installed (scripts/setup installs it)";
    dir_ = testsupport::MakeTempDir("tw-client-h2-");
    ASSERT_FALSE(dir_.empty());
    fs::create_directories(dir_ / "www");
    std::string gen = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost"
                      " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
                      (dir_ / "key.pem").string() + " -out " + (dir_ / "cert.pem").string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(gen.c_str()), 0);

    std::ofstream(dir_ / "www" / "hello.txt") << "hello over h2";
    big_.resize(8 << 20);
    for (size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>((i * 7) % 253);
    std::ofstream(dir_ / "www" / "big.bin", std::ios::binary) << big_;

    // A free port: bound once here, then given to nginx.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    ::close(probe);

    std::string d = dir_.string();
    std::ofstream(dir_ / "nginx.conf") << "daemon off; master_process off; worker_processes 1;\n"
                                       << "pid " << d << "/nginx.pid; error_log " << d << "/error.log;\n"
                                       << "events { worker_connections 64; }\n"
                                       << "http { access_log off;\n"
                                       << "  client_body_temp_path " << d << "/cb; proxy_temp_path " << d << "/px;\n"
                                       << "  fastcgi_temp_path " << d << "/fc; uwsgi_temp_path " << d << "/uw;\n"
                                       << "  scgi_temp_path " << d << "/sc;\n"
                                       << "  server { listen 127.0.0.1:" << port_ << " ssl http2;\n"
                                       << "    ssl_certificate " << d << "/cert.pem; ssl_certificate_key " << d << "/key.pem;\n"
                                       << "    root " << d << "/www; } }\n";

    int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    inotify_add_watch(watch, d.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
    std::string conf = (dir_ / "nginx.conf").string(), err = (dir_ / "error.log").string();
    std::vector<std::string> args = {"nginx", "-p", d, "-c", conf, "-e", err};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid_, "/usr/sbin/nginx", nullptr, nullptr, argv.data(), environ), 0);
    bool ready = false;
    for (int i = 0; i < 100 && !ready; ++i) {
      std::error_code ec;
      if (fs::file_size(dir_ / "nginx.pid", ec) > 0 && !ec) {
        ready = true;
        break;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      pollfd p{watch, POLLIN, 0};
      ::poll(&p, 1, 10000);
      char evbuf[4096];
      while (::read(watch, evbuf, sizeof evbuf) > 0) {
      }
    }
    ::close(watch);
    ASSERT_TRUE(ready) << "nginx did not start";
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (HasFailure() && !dir_.empty()) {
      std::ifstream log(dir_ / "error.log");
      std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
      ADD_FAILURE() << "nginx error log:\n" << text;
    }
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  std::string URL(std::string_view path) const { return "https://127.0.0.1:" + std::to_string(port_) + std::string(path); }

  fs::path dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::string big_;
};

TEST_F(NginxH2, NegotiatesHTTP2AndStreamsTheBody) {
  CurlTransportOptions o;
  o.Proxy = nullptr;
  o.CAFile = (dir_ / "cert.pem").string();
  o.BodyBufferSize = 16 * 1024;
  CurlTransport t(o);
  base::Context ctx = base::WithTimeout({}, std::chrono::seconds(20)).first;

  ClientRequest hello = NewClientRequest(ctx, "GET", URL("/hello.txt"));
  auto r1 = t.RoundTrip(hello);
  ASSERT_TRUE(r1) << r1.error().Message();
  EXPECT_EQ(r1->Proto, "HTTP/2.0");
  EXPECT_EQ(r1->Status, "200 OK");
  EXPECT_EQ(r1->ContentLength, 13);
  EXPECT_EQ(base::ReadAll(*r1->Body).value(), "hello over h2");

  // A body far larger than the buffer, read in small pieces over the same
  // h2 connection.
  ClientRequest big = NewClientRequest(ctx, "GET", URL("/big.bin"));
  auto r2 = t.RoundTrip(big);
  ASSERT_TRUE(r2) << r2.error().Message();
  std::string got;
  char buf[3000];
  for (;;) {
    auto [n, err] = r2->Body->Read(buf);
    got.append(buf, n);
    if (err) {
      EXPECT_TRUE(base::Is(err, base::ErrEOF)) << err.Message();
      break;
    }
  }
  EXPECT_TRUE(got == big_) << "got " << got.size() << " bytes";

  ClientRequest missing = NewClientRequest(ctx, "GET", URL("/missing"));
  auto r3 = t.RoundTrip(missing);
  ASSERT_TRUE(r3) << r3.error().Message();
  EXPECT_EQ(r3->StatusCode, 404);
  EXPECT_EQ(r3->Status, "404 Not Found");
}

TEST_F(NginxH2, UntrustedCertificateFails) {
  CurlTransportOptions o;
  o.Proxy = nullptr;
  CurlTransport t(o);  // the system store does not know the test's certificate
  ClientRequest req = NewClientRequest(base::WithTimeout({}, std::chrono::seconds(20)).first, "GET", URL("/hello.txt"));
  auto resp = t.RoundTrip(req);
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().Message().find("Get \"" + URL("/hello.txt") + "\": tls: "), std::string::npos)
      << resp.error().Message();
}

}  // namespace
}  // namespace tarnwick::net
