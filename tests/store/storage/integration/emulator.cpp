#include "store/storage/integration/emulator.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/text.h"
#include "base/time.h"
#include "net/client.h"
#include "net/curl_transport.h"
#include "net/request.h"
#include "net/response_writer.h"
#include "net/server.h"
#include "store/storage/azure_signer.h"
#include "store/storage/storage_test_util.h"

namespace storagetest {

namespace fs = std::filesystem;

namespace {

std::string cacheDir() {
  // Beside the test program, inside the build folder, so it survives between runs.
  return (fs::read_symlink("/proc/self/exe").parent_path() / "storage-emulators").string();
}

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::string cmd = std::string("bash ") + TW_SOURCE_DIR + "/tests/store/storage/emulators.sh '" + cacheDir() + "'";
    if (std::system(cmd.c_str()) != 0) throw Unavailable("installing the emulators failed: " + cmd);
  });
}

class Process {
 public:
  // Starts argv with stdout and stderr on a pipe and reads lines until one
  // contains ready_marker followed by a port; returns that port. The rest of
  // the output is drained on a thread so the child never blocks on it.
  Process(std::vector<std::string> argv, const std::string& ready_marker) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    fd_ = fds[0];
    std::string seen, line;
    char c;
    for (;;) {
      ssize_t n = read(fd_, &c, 1);
      if (n <= 0) throw Unavailable(argv[0] + " exited before it was ready:\n" + seen);
      if (c != '\n') {
        line += c;
        continue;
      }
      seen += line + "\n";
      if (auto at = line.find(ready_marker); at != std::string::npos) {
        std::string rest = line.substr(at + ready_marker.size());
        auto colon = rest.rfind(':');
        if (colon != std::string::npos) {
          port = rest.substr(colon + 1, rest.find_first_not_of("0123456789", colon + 1) - colon - 1);
          if (!port.empty()) break;
        }
      }
      line.clear();
    }
    drain_ = std::thread([fd = fd_] {
      char buf[4096];
      while (read(fd, buf, sizeof buf) > 0) {
      }
    });
  }
  ~Process() {
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
    drain_.join();
    close(fd_);
  }
  std::string port;

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread drain_;
};

struct Running {
  TempDir data;
  std::unique_ptr<Process> proc;
  std::unique_ptr<tarnwick::net::Server> relay;
  Emulator emu;
};

// Stops the emulators when the test program ends.
struct Registry : ::testing::Environment {
  std::vector<std::unique_ptr<Running>> running;
  void TearDown() override { running.clear(); }
};
Registry* registry() {
  static Registry* r = [] {
    auto* reg = new Registry;
    ::testing::AddGlobalTestEnvironment(reg);
    return reg;
  }();
  return r;
}
[[maybe_unused]] const bool kRegistered = (registry(), true);

const Emulator& start(std::vector<std::string> argv, const std::string& marker,
                      std::function<void(Running&)> prepare = {}, std::function<void(Running&)> started = {}) {
  install();
  auto r = std::make_unique<Running>();
  if (prepare) prepare(*r);
  for (auto& a : argv) {
    if (a.starts_with("{data}")) a = r->data.path() + a.substr(6);
  }
  argv[0] = cacheDir() + "/node_modules/.bin/" + argv[0];
  r->proc = std::make_unique<Process>(std::move(argv), marker);
  r->emu.host = "127.0.0.1:" + r->proc->port;
  r->emu.endpoint = "http://" + r->emu.host;
  if (started) started(*r);
  registry()->running.push_back(std::move(r));
  return registry()->running.back()->emu;
}

// Forwards each request to target over TLS, trusting ca_file, and streams
// the answer back.
std::unique_ptr<tarnwick::net::Server> tlsRelay(const std::string& target, const std::string& ca_file) {
  using namespace tarnwick;
  net::CurlTransportOptions o;
  o.CAFile = ca_file;
  o.Proxy = nullptr;
  auto transport = std::make_shared<net::CurlTransport>(o);
  net::Handler h = [transport, target](net::ResponseWriter& w, net::Request& r) {
    auto req = net::NewClientRequest(r.Context(), r.Method, target + r.RequestURI);
    for (const auto& [k, v] : r.Header.Fields()) {
      if (!base::EqualFoldASCII(k, "Host") && !base::EqualFoldASCII(k, "Connection")) req.Header.Add(k, v);
    }
    if (r.ContentLength != 0) {
      auto body = base::ReadAll(*r.Body);
      if (!body) return w.Abort();
      req.SetBody(std::move(*body));
    }
    auto resp = transport->RoundTrip(req);
    if (!resp) {
      w.WriteHeader(502);
      (void)w.Write(resp.error().Message());
      return;
    }
    for (const auto& [k, v] : resp->Header.Fields()) {
      if (!base::EqualFoldASCII(k, "Connection") && !base::EqualFoldASCII(k, "Keep-Alive") &&
          !base::EqualFoldASCII(k, "Transfer-Encoding")) {
        w.Header().Add(k, v);
      }
    }
    w.WriteHeader(resp->StatusCode);
    (void)base::Copy(w, *resp->Body);
    (void)resp->Body->Close();
  };
  auto srv = std::make_unique<net::Server>(std::move(h));
  if (auto st = srv->Listen("127.0.0.1:0"); !st) throw std::runtime_error(st.error().Message());
  srv->Start();
  return srv;
}

}  // namespace

const Emulator& S3rver() {
  static const Emulator& e = start({"s3rver", "-d", "{data}", "-a", "127.0.0.1", "-p", "0", "--silent",
                                    "--configure-bucket", "conformance"},
                                   "S3rver listening on");
  return e;
}

void CreateAzuriteContainer(const Emulator& e, const std::string& name) {
  using namespace tarnwick;
  std::string path = std::string("/") + kAzuriteAccount + "/" + name;
  storage::azure::SigningRequest sr{"PUT", path, {{"restype", "container"}},
                                    {{"x-ms-date", base::FormatHTTPDate(base::Now())},
                                     {"x-ms-version", std::string(storage::azure::kVersion)}}, 0};
  auto auth = storage::azure::SharedKeyAuthorization(kAzuriteAccount, kAzuriteKey, sr);
  if (!auth) throw std::runtime_error(auth.error().Message());
  auto req = net::NewClientRequest({}, "PUT", e.endpoint + path + "?restype=container");
  for (const auto& [k, v] : sr.Headers) req.Header.Set(k, v);
  req.Header.Set("Authorization", *auth);
  req.SetBody("");
  auto resp = net::Client{}.Do(req);
  if (!resp) throw std::runtime_error(resp.error().Message());
  (void)resp->Body->Close();
  if (resp->StatusCode != 201 && resp->StatusCode != 409) {
    throw std::runtime_error("creating container: " + resp->Status);
  }
}

const Emulator& Azurite() {
  static const Emulator& e =
      start({"azurite-blob", "--blobHost", "127.0.0.1", "--blobPort", "0", "-l", "{data}", "--silent",
             "--skipApiVersionCheck", "--disableTelemetry", "--loose"},
            "successfully listens on http://");
  return e;
}

const Emulator& AzuriteOAuth() {
  static const Emulator& e = start(
      {"azurite-blob", "--blobHost", "127.0.0.1", "--blobPort", "0", "-l", "{data}", "--silent", "--skipApiVersionCheck",
       "--disableTelemetry", "--loose", "--oauth", "basic", "--cert", "{data}/cert.pem", "--key", "{data}/key.pem"},
      "successfully listens on https://",
      [](Running& r) {
        std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
                          "subjectAltName=IP:127.0.0.1 -keyout '" + r.data.path() + "/key.pem' -out '" +
                          r.data.path() + "/cert.pem' 2>/dev/null";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("making a certificate failed: " + cmd);
      },
      [](Running& r) {
        r.relay = tlsRelay("https://" + r.emu.host, r.data.path() + "/cert.pem");
        r.emu.host = r.relay->Addr();
        r.emu.endpoint = "http://" + r.emu.host;
      });
  return e;
}

}  // namespace storagetest
