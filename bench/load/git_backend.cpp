// `git http-backend` served straight from bare repositories, for load
// comparisons with the Git cache: every request runs the CGI program, whose
// answer streams to the client as it is made (like a web server's CGI
// gateway, one upload-pack per request).
//
//   tw_bench_git_backend 127.0.0.1:8080 /path/to/project-root
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/io.h"
#include "base/process.h"
#include "base/text.h"
#include "net/server.h"
#include "support/cgi_head.h"

namespace tw = tarnwick;

namespace {

// Reads the CGI head (status and headers up to the blank line) and passes
// everything after it to the client as it arrives.
class cgiWriter : public tw::base::Writer {
 public:
  explicit cgiWriter(tw::net::ResponseWriter& w) : w_(w) {}
  tw::base::IOResult Write(std::string_view data) override {
    const size_t n = data.size();
    if (!started_) {
      head_.append(data);
      const auto [end, skip] = testsupport::cgiHeadEnd(head_);
      if (end == std::string::npos) return {n, {}};
      w_.WriteHeader(testsupport::applyCGIHead(w_, std::string_view(head_).substr(0, end)));
      started_ = true;
      data = std::string_view(head_).substr(end + skip);
      if (!data.empty()) {
        if (auto r = w_.Write(data); r.err) return {0, r.err};
      }
      head_.clear();
      return {n, {}};
    }
    auto r = w_.Write(data);
    return {r.err ? 0 : n, r.err};
  }
  bool started() const { return started_; }

 private:
  tw::net::ResponseWriter& w_;
  std::string head_;
  bool started_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ADDR PROJECT_ROOT\n", argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const std::string root = argv[2];
  auto git = tw::base::LookPath("git");
  if (!git) {
    std::fprintf(stderr, "%s\n", git.error().Message().c_str());
    return 1;
  }
  const char* path = std::getenv("PATH");
  tw::net::ServerOptions so;
  so.ReadTimeout = std::chrono::minutes(10);
  tw::net::Server srv(
      [&](tw::net::ResponseWriter& w, tw::net::Request& r) {
        tw::base::Command cmd;
        cmd.Path = *git;
        cmd.Args = {"http-backend"};
        cmd.Env = {std::string("PATH=") + (path ? path : ""), "HOME=" + root, "GIT_CONFIG_NOSYSTEM=1",
                   "GIT_CONFIG_GLOBAL=/dev/null", "GIT_PROJECT_ROOT=" + root, "GIT_HTTP_EXPORT_ALL=1",
                   "PATH_INFO=" + r.Path, "QUERY_STRING=" + r.RawQuery, "REQUEST_METHOD=" + r.Method,
                   "REMOTE_ADDR=127.0.0.1"};
        if (auto v = r.Header.Get("Content-Type"); !v.empty()) cmd.Env.push_back("CONTENT_TYPE=" + std::string(v));
        if (auto v = r.Header.Get("Content-Length"); !v.empty()) cmd.Env.push_back("CONTENT_LENGTH=" + std::string(v));
        if (auto v = r.Header.Get("Content-Encoding"); !v.empty())
          cmd.Env.push_back("HTTP_CONTENT_ENCODING=" + std::string(v));
        if (auto v = r.Header.Get("Git-Protocol"); !v.empty()) cmd.Env.push_back("GIT_PROTOCOL=" + std::string(v));
        cgiWriter out(w);
        cmd.Stdin = r.Body;
        cmd.Stdout = &out;
        cmd.Ctx = r.Context();
        auto st = tw::base::Run(std::move(cmd));
        if (!st && !out.started()) tw::net::Error(w, st.error().Message(), 500);
      },
      so);
  if (auto st = srv.Listen(argv[1]); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  if (auto st = srv.Start(); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
