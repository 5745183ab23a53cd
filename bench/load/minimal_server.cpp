// The smallest server built from the HTTP layer, for load comparisons: every
// file under the given directory is served from disk with a Content-Length,
// and every byte is hashed with SHA-256 on its way out, as a cache hit is.
//
//   tw_bench_minimal_server 127.0.0.1:8080 /path/to/files
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "base/io.h"
#include "net/router.h"
#include "net/server.h"

namespace tw = tarnwick;

namespace {

std::atomic<unsigned> g_sink{0};

// Large files go out in big steps: fewer read and send calls per response.
tw::base::BufferPool& fileBuffers() {
  static tw::base::BufferPool pool(256 * 1024);
  return pool;
}

void serveFile(const std::string& root, tw::net::ResponseWriter& w, tw::net::Request& r) {
  std::string_view name = r.PathValue("name");
  if (name.empty() || name.find("..") != std::string_view::npos) return tw::net::NotFound(w, r);
  std::string path = root + "/" + std::string(name);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tw::net::NotFound(w, r);
  struct stat st{};
  ::fstat(fd, &st);
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Length", std::to_string(st.st_size));
  w.WriteHeader(200);
  if (r.Method != "HEAD") {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // Fetched once: passing EVP_sha256() makes OpenSSL 3 look the
    // implementation up again, under a lock, on every response.
    static EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_DigestInit_ex(md, sha256, nullptr);
    auto lease = fileBuffers().Get();
    auto buf = lease.span();
    int64_t sent = 0;
    // The size is known, so the loop ends without a final read that only
    // reports end of file.
    while (sent < st.st_size) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(n));
      if (w.Write(std::string_view(buf.data(), static_cast<size_t>(n))).err) break;
      sent += n;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(md, digest, &len);
    EVP_MD_CTX_free(md);
    g_sink.fetch_add(digest[0], std::memory_order_relaxed);
    if (sent != st.st_size) w.Abort();
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s host:port directory\n", argv[0]);
    return 2;
  }
  std::string root = argv[2];
  tw::net::Router router;
  router.Get("/{name}", [root](tw::net::ResponseWriter& w, tw::net::Request& r) { serveFile(root, w, r); });

  tw::net::Server srv(router.AsHandler());
  if (auto s = srv.Listen(argv[1]); !s) {
    std::fprintf(stderr, "%s\n", s.error().Message().c_str());
    return 1;
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&set, &sig);
    srv.Close();
  });
  std::printf("listening on %s\n", srv.Addr().c_str());
  std::fflush(stdout);
  (void)srv.Serve();
  stopper.join();
  return 0;
}
