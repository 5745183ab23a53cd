// The serve command as an operator runs it: the built program, a
// configuration in a temp dir (SQLite, file storage, a loopback port), real
// HTTP requests, and SIGTERM to stop it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <mutex>
#include <thread>
#include <tuple>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/io.h"
#include "base/sync.h"
#include "config/config.h"
#include "server/upstream.h"
#include "base/url.h"
#include "store/database/db.h"
#include "store/database/db_fixture.h"
#include "support/cached_version.h"
#include "support/http_test_client.h"
#include "support/temp_dir.h"
#include "support/local_files.h"
#include "support/npm_registry.h"
#include "support/sqlite_lock.h"
#include "support/tcp_relay.h"
#include "support/upstream.h"

using testsupport::freePort;
using testsupport::slurp;

namespace {

using testsupport::RawConn;
using testsupport::RawResponse;

// The npm tarballs /pkg/-/pkg-1.0.<i>.tgz with bodies[i], and their
// packument, which declares every tarball's digest (a tarball that
// declares none is relayed, not stored).
void publishTarballs(testsupport::Upstream& registry, const std::vector<std::string>& bodies) {
  std::string versions;
  for (size_t i = 0; i < bodies.size(); ++i) {
    const std::string file = fmt::format("/pkg/-/pkg-1.0.{}.tgz", i);
    registry.Route("GET", file, testsupport::Reply{.body = bodies[i]});
    const std::string sri = "sha512-" + tarnwick::base::Base64Std.Encode(
                                            tarnwick::base::Digest(tarnwick::base::HashAlgorithm::SHA512, bodies[i]));
    versions += fmt::format(R"({}"1.0.{}":{{"name":"pkg","version":"1.0.{}","dist":{{"tarball":"{}{}","integrity":"{}"}}}})",
                            i == 0 ? "" : ",", i, i, registry.URL(), file, sri);
  }
  testsupport::ServePackument(registry, "/pkg",
                              fmt::format(R"({{"name":"pkg","dist-tags":{{"latest":"1.0.0"}},"versions":{{{}}}}})", versions));
}

std::string tarball(int i) { return fmt::format("/npm/pkg/-/pkg-1.0.{}.tgz", i); }

size_t occurrences(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The log's WARN and ERROR lines, cut to a readable length: what an
// operator would be alerted by.
std::vector<std::string> loudLines(const std::string& text) {
  std::vector<std::string> loud;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(" level=WARN ") != std::string::npos || line.find(" level=ERROR ") != std::string::npos) {
      loud.push_back(line.substr(0, 300));
    }
  }
  return loud;
}

// A fresh database on the test PostgreSQL server (scripts/test starts
// one), dropped afterwards; why says why there is none.
struct freshPostgres {
  std::string url, why, name, admin;
  uint16_t port = 0;
  freshPostgres() {
    why = tarnwick::database::testing::PostgresUnavailable();
    if (!why.empty()) return;
    admin = tarnwick::database::testing::PostgresServerURL();
    static std::atomic<int> n{0};
    name = fmt::format("tw_serve_{}_{}", ::getpid(), n++);
    auto db = tarnwick::database::OpenPostgres(admin);
    if (!db || !(*db)->Exec("CREATE DATABASE " + name)) {
      ADD_FAILURE() << "cannot create a database on " << admin;
      return;
    }
    (void)(*db)->Close();
    url = through(0);
    auto u = tarnwick::base::ParseURL(admin);
    if (u) port = static_cast<uint16_t>(std::stoi(std::string(u->Port().empty() ? "5432" : u->Port())));
  }
  // The URL of the database, at another loopback port when one is given.
  std::string through(uint16_t otherPort) const {
    std::string head = admin, tail;
    if (size_t q = head.find('?'); q != std::string::npos) {
      tail = head.substr(q);
      head = head.substr(0, q);
    }
    size_t slash = head.find('/', head.find("://") + 3);
    if (slash != std::string::npos) head = head.substr(0, slash);
    if (otherPort != 0) {
      size_t colon = head.rfind(':');
      head = head.substr(0, colon) + ":" + std::to_string(otherPort);
    }
    return head + "/" + name + tail;
  }
  ~freshPostgres() {
    if (name.empty() || admin.empty()) return;
    if (auto db = tarnwick::database::OpenPostgres(admin)) {
      (void)(*db)->Exec(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name));
      (void)(*db)->Close();
    }
  }
};

class ServeCommand : public ::testing::Test {
 protected:
  // Starts the program in the temp dir with args; stderr goes to a file.
  void start(const std::vector<std::string>& args) {
    pid = spawn(args, "stderr");
    ASSERT_GE(pid, 0);
  }
  // The same for a program of the test's own, stderr in the file named.
  pid_t spawn(const std::vector<std::string>& args, const std::string& errName) {
    const pid_t child = ::fork();
    if (child == 0) {
      std::filesystem::current_path(dir.path());
      std::string err = (dir.path() / errName).string();
      FILE* f = std::freopen(err.c_str(), "w", stderr);
      (void)f;
      ::unsetenv("PROXY_LISTEN");
      ::unsetenv("PROXY_DATABASE_PATH");
      ::unsetenv("PROXY_STORAGE_URL");
      if (openFiles > 0) {
        // As prlimit(1) starts a program: soft and hard limit alike.
        struct rlimit lim {openFiles, openFiles};
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(126);
      }
      std::vector<char*> argv{const_cast<char*>(TW_PROXY_BINARY)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(TW_PROXY_BINARY, argv.data());
      ::_exit(127);
    }
    return child;
  }

  // Waits for the listener: a connection attempt either succeeds or the
  // process has exited (then the test fails with its log).
  bool ready() {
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

  RawResponse get(std::string_view target, std::string_view extra = "") {
    auto c = RawConn::Dial(port);
    EXPECT_TRUE(c);
    if (!c) return {};
    EXPECT_TRUE(c->Send(testsupport::SimpleRequest("GET", target, extra)));
    auto r = c->ReadResponse();
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? *r : RawResponse{};
  }

  // SIGTERM, then the exit status.
  int stop() {
    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  int wait() {
    int st = 0;
    ::waitpid(pid, &st, 0);
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  std::string log() { return slurp(dir.path() / "stderr"); }

  // The configuration of a proxy on the test's port in front of an npm
  // registry on loopback, with the YAML lines settings between.
  std::string npmConfig(const std::string& registryURL, std::string_view settings = "") {
    return dir.Write("proxy.yaml", fmt::format("listen: \"127.0.0.1:{}\"\n"
                                               "{}"
                                               "upstream:\n  allow_loopback: true\n  npm: {}\n",
                                               port, settings, registryURL));
  }

  tarnwick::testing::TempDir dir;
  uint16_t port = freePort();
  pid_t pid = -1;
  // The limit on open descriptors the program starts with; 0 inherits ours.
  rlim_t openFiles = 0;
};

TEST_F(ServeCommand, ServesOperationalEndpointsAndStopsOnSIGTERM) {
  std::string cfg = dir.Write("proxy.yaml", fmt::format("listen: \"127.0.0.1:{}\"\n"
                                                        "access_log:\n  path: access.jsonl\n",
                                                        port));
  start({"serve", "-config", cfg});
  ASSERT_TRUE(ready()) << log();

  RawResponse health = get("/health", "X-Request-Id: abc\r\n");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"status\":\"ok\",\"checks\":{\"database\":{\"status\":\"ok\"},\"storage\":{\"status\":\"ok\"}}}\n");
  EXPECT_EQ(health.header.Get("X-Request-ID"), "abc");

  RawResponse stats = get("/stats");
  EXPECT_EQ(stats.status, 200);
  boost::json::object s = boost::json::parse(stats.body).as_object();
  EXPECT_EQ(s.at("cached_artifacts"), 0);
  EXPECT_EQ(s.at("total_size"), "0 B");
  EXPECT_TRUE(s.at("ecosystems").as_array().empty());
  EXPECT_FALSE(s.contains("stats_unavailable"));
  EXPECT_EQ(s.at("database_path"), "./cache/proxy.db");

  RawResponse root = get("/");
  EXPECT_EQ(root.status, 302);
  EXPECT_EQ(root.header.Get("Location"), "/ui/");

  RawResponse missing = get("/nowhere");
  EXPECT_EQ(missing.status, 404);
  // Generated ids share the process prefix and count up.
  std::string id(missing.header.Get("X-Request-ID"));
  EXPECT_NE(id.find('/'), std::string::npos) << id;
  EXPECT_TRUE(id.ends_with("-000003")) << id;

  RawResponse metrics = get("/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.body.find("proxy_requests_total{ecosystem=\"other\",status=\"404\"} 1"), std::string::npos)
      << metrics.body;
  EXPECT_NE(metrics.body.find("proxy_cached_artifacts_total 0"), std::string::npos);

  EXPECT_EQ(stop(), 0);
  std::string l = log();
  EXPECT_NE(l.find("msg=\"received shutdown signal\""), std::string::npos) << l;
  EXPECT_NE(l.find("msg=\"shutting down server\""), std::string::npos) << l;
  EXPECT_NE(l.find("request_id=abc method=GET path=/health status=200"), std::string::npos) << l;

  // One access-log line per request, written before the process ended.
  std::string access = slurp(dir.path() / "access.jsonl");
  std::istringstream lines(access);
  std::vector<boost::json::object> entries;
  for (std::string line; std::getline(lines, line);) entries.push_back(boost::json::parse(line).as_object());
  ASSERT_EQ(entries.size(), 5u) << access;
  EXPECT_EQ(entries[0].at("request_id"), "abc");
  EXPECT_EQ(entries[0].at("path"), "/health");
  EXPECT_EQ(entries[0].at("status_code"), 200);
  EXPECT_EQ(entries[0].at("event"), "request");
  EXPECT_EQ(entries[0].at("ecosystem"), "other");
  EXPECT_EQ(entries[3].at("status_code"), 404);
}

TEST_F(ServeCommand, ScanFetchRouteExistsOnlyWithScannersAndAKey) {
  // Without scanning the path is an ordinary unknown route.
  std::string plain = dir.Write("plain.yaml", fmt::format("listen: \"127.0.0.1:{}\"\n", port));
  start({"serve", "-config", plain});
  ASSERT_TRUE(ready()) << log();
  EXPECT_EQ(get("/_internal/scan-fetch?path=x&expires=1&sig=00").status, 404);
  EXPECT_EQ(stop(), 0);

  // With a scanner and a key the route answers, and refuses a bad signature.
  std::string scanning = dir.Write("scan.yaml", fmt::format("listen: \"127.0.0.1:{}\"\n"
                                                            "scanning:\n"
                                                            "  enabled: true\n"
                                                            "  signing_key: \"k3y-for-tests\"\n"
                                                            "  scanners:\n"
                                                            "    - name: local\n"
                                                            "      url: \"http://127.0.0.1:9/scan\"\n"
                                                            "      mode: block\n",
                                                            port));
  start({"serve", "-config", scanning});
  ASSERT_TRUE(ready()) << log();
  RawResponse forged = get("/_internal/scan-fetch?path=x&expires=4102444800&sig=00");
  EXPECT_NE(forged.status, 404);
  EXPECT_GE(forged.status, 400);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(log().find("k3y-for-tests"), std::string::npos) << "the signing key reached the log";
}

TEST_F(ServeCommand, FlagsBeatEnvironmentAndFile) {
  std::string cfg = dir.Write("proxy.yaml", "listen: \"127.0.0.1:1\"\n");
  ::setenv("PROXY_LOG_FORMAT", "json", 1);
  start({"-config", cfg, "--listen", fmt::format("127.0.0.1:{}", port)});
  ::unsetenv("PROXY_LOG_FORMAT");
  ASSERT_TRUE(ready()) << log();
  EXPECT_EQ(get("/health").status, 200);
  EXPECT_EQ(stop(), 0);
  EXPECT_NE(log().find("\"msg\":\"starting server\""), std::string::npos) << log();
}

TEST_F(ServeCommand, StartupFailuresExitWithStatusOne) {
  std::string notADir = dir.Write("blocker", "a file where the storage directory should be");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"bad config file", {"-config", dir.Write("bad.yaml", "listen: [unclosed\n")}, "error loading config: "},
           {"missing config file", {"-config", (dir.path() / "none.yaml").string()}, "error loading config: "},
           {"invalid value", {"-database-driver", "mysql"}, "invalid configuration: "},
           {"storage unusable", {"-listen", fmt::format("127.0.0.1:{}", port), "-storage-path", notADir + "/sub"},
            "msg=\"failed to create server\""},
       }) {
    start(c.args);
    EXPECT_EQ(wait(), 1) << c.name;
    EXPECT_NE(log().find(c.want), std::string::npos) << c.name << ": " << log();
  }
}

// Each of these once started, quietly doing something else than asked: no
// cooldown, no eviction, a random port, an upstream no request could reach,
// or gigabytes spent expanding aliases.
TEST_F(ServeCommand, RefusesConfigurationsItCannotHonour) {
  std::string bomb = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  for (char level = 'b'; level <= 'i'; ++level) {
    bomb += fmt::format("{0}: &{0} [*{1},*{1},*{1},*{1},*{1},*{1},*{1},*{1},*{1}]\n", level, char(level - 1));
  }
  struct Case {
    std::string file, content, want;
  };
  for (const Case& c : std::vector<Case>{
           {"words.yaml", "cooldown:\n  default: \"10000 days\"\n",
            "invalid configuration: invalid cooldown.default \"10000 days\": invalid duration \"10000 days\": "},
           {"fruit.yaml", "cooldown:\n  ecosystems:\n    npm: banana\n",
            "invalid configuration: invalid cooldown.ecosystems.npm \"banana\": invalid duration \"banana\": "},
           {"size.yaml", "storage:\n  max_size: \"-5GB\"\n",
            "invalid configuration: invalid storage.max_size \"-5GB\": must not be negative\n"},
           {"port.yaml", "listen: \"127.0.0.1:99999\"\n",
            "invalid configuration: invalid listen \"127.0.0.1:99999\": port must be a number from 0 to 65535\n"},
           {"url.yaml", "upstream:\n  npm: \"not a url\"\n",
            "invalid configuration: invalid upstream.npm \"not a url\": must be an absolute URL\n"},
           {"ftp.json", R"({"upstream": {"npm": "ftp://x"}})",
            "invalid configuration: invalid upstream.npm \"ftp://x\": only http and https are supported\n"},
           {"bomb.yaml", bomb,
            "invalid configuration: parsing YAML config: aliases expand the configuration to more than 16 MiB"},
           {"deep.yaml", "x: " + std::string(600, '[') + std::string(600, ']') + "\n",
            "invalid configuration: parsing YAML config: line 1: nested more than 500 levels deep\n"},
           {"negative.yaml", "cooldown:\n  default: \"-5d\"\n",
            "invalid configuration: invalid cooldown.default \"-5d\": must not be negative\n"},
       }) {
    start({"serve", "-config", dir.Write(c.file, c.content)});
    EXPECT_EQ(wait(), 1) << c.file;
    EXPECT_TRUE(log().starts_with(c.want)) << c.file << ": " << log();
  }
}

TEST_F(ServeCommand, WarnsOfEachUnknownKey) {
  std::string cfg = dir.Write("proxy.yaml", fmt::format("listen: \"127.0.0.1:{}\"\n"
                                                        "denylist:\n  pacakges: [\"pkg:npm/a@1.0.0\"]\n"
                                                        "cooldown:\n  defualt: 7d\n",
                                                        port));
  start({"serve", "-config", cfg});
  ASSERT_TRUE(ready()) << log();
  EXPECT_EQ(stop(), 0);
  std::string l = log();
  for (std::string_view key : {"denylist.pacakges", "cooldown.defualt"}) {
    std::string line = fmt::format("msg=\"ignoring unknown configuration key\" key={}\n", key);
    size_t at = l.find(line);
    EXPECT_NE(at, std::string::npos) << key << ": " << l;
    EXPECT_EQ(l.find(line, at + 1), std::string::npos) << key << " warned twice";
  }
}

TEST_F(ServeCommand, ATakenPortIsAServerError) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  start({"-listen", fmt::format("127.0.0.1:{}", port)});
  EXPECT_EQ(wait(), 1);
  EXPECT_NE(log().find("msg=\"server error\""), std::string::npos) << log();
  ::close(fd);
}

// Another instance on the same database was told by an upstream to back
// off; this one reports the hold in /health without having contacted the
// host, and stays healthy.
TEST_F(ServeCommand, HealthShowsHoldsOfOtherInstances) {
  std::string dbPath = (dir.path() / "shared.db").string();
  testsupport::Upstream up;
  up.Route("GET", "/pkg", {.status = 429, .retry_after = "3600"});
  {
    auto db = tarnwick::database::OpenOrCreate(dbPath);
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_TRUE((*db)->MigrateSchema());
    tarnwick::config::Config other;
    other.Upstream.AllowLoopback = true;
    auto clients = tarnwick::server::newUpstreamClients(other, {{}, nullptr, db->get()}, {});
    auto req = tarnwick::net::NewClientRequest(tarnwick::base::Context(), "GET", up.URL() + "/pkg");
    auto resp = clients.metadata.Do(req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->StatusCode, 429);
    (void)resp->Body->Close();
    ASSERT_TRUE((*db)->Close());
  }

  std::string cfg = dir.Write("proxy.yaml", fmt::format("listen: \"127.0.0.1:{}\"\n"
                                                        "database:\n  path: {}\n",
                                                        port, dbPath));
  start({"serve", "-config", cfg});
  ASSERT_TRUE(ready()) << log();
  RawResponse health = get("/health");
  EXPECT_EQ(health.status, 200) << health.body;
  boost::json::object body = boost::json::parse(health.body).as_object();
  EXPECT_EQ(body.at("status"), "ok");
  ASSERT_TRUE(body.contains("upstream_holds")) << health.body;
  std::string host = fmt::format("127.0.0.1:{}", up.Port());
  const auto& holds = body.at("upstream_holds").as_object();
  ASSERT_TRUE(holds.contains(host)) << health.body;
  std::string until(holds.at(host).as_string());
  EXPECT_TRUE(until.size() == 20 && until.ends_with("Z")) << until;
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(up.Hits("GET", "/pkg"), 1);
}

// The temporary files of unfinished writes below root.
std::vector<std::filesystem::path> partialFiles(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && e.path().filename().string().ends_with(".partial")) out.push_back(e.path());
  }
  return out;
}

TEST_F(ServeCommand, AServerKilledMidMissStartsAgainWithoutItsLeftovers) {
  const std::string body(4 << 20, 'w');
  testsupport::Upstream files;
  tarnwick::base::Event release;
  // The project's page declares the file's digest, so its miss is stored
  // (a file that declares none is only relayed).
  files.Route("GET", "/simple/big/",
              testsupport::Reply{.body = "<html><body><a href=\"" + files.URL() +
                                         "/packages/aa/bb/big-1.0.tar.gz#sha256=" + tarnwick::base::SHA256Hex(body) +
                                         "\">big-1.0.tar.gz</a></body></html>\n",
                                 .headers = {{"Content-Type", "text/html"}}});
  // The first answer sends a quarter of the file and then stalls until the
  // test lets it go, so the server is killed while it stores the file.
  files.Route("GET", "/packages/aa/bb/big-1.0.tar.gz", [&](tarnwick::net::ResponseWriter& w, tarnwick::net::Request& r) {
    w.Header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(200);
    (void)w.Write(std::string_view(body).substr(0, body.size() / 4));
    (void)w.Flush();
    (void)release.Wait(r.Context());
  });
  std::string cfg = dir.Write("proxy.yaml", fmt::format("listen: \"127.0.0.1:{}\"\n"
                                                        "upstream:\n  allow_loopback: true\n"
                                                        "  pypi: {}\n  pypi_download: {}\n",
                                                        port, files.URL(), files.URL()));
  const std::string target = "/pypi/packages/packages/aa/bb/big-1.0.tar.gz";
  start({"serve", "-config", cfg});
  ASSERT_TRUE(ready()) << log();
  {
    auto c = RawConn::Dial(port);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(testsupport::SimpleRequest("GET", target)));
    // Bytes of the miss reaching the client mean its store has begun.
    size_t got = 0;
    char buf[64 << 10];
    while (got < (512u << 10)) {
      ssize_t n = c->RecvSome(buf);
      ASSERT_GT(n, 0) << log();
      got += static_cast<size_t>(n);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  release.Set();

  // What the killed write left is old by the time the server starts again.
  auto left = partialFiles(dir.path());
  ASSERT_FALSE(left.empty());
  for (const auto& p : left) {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 2 * 3600;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  files.Route("GET", "/packages/aa/bb/big-1.0.tar.gz", testsupport::Reply{.status = 200, .body = body});
  start({"serve", "-config", cfg});
  ASSERT_TRUE(ready()) << log();
  EXPECT_TRUE(partialFiles(dir.path()).empty());

  // The same data serves the file whole, fetched once more and then kept.
  for (int i = 0; i < 2; ++i) {
    RawResponse r = get(target);
    EXPECT_EQ(r.status, 200) << log();
    EXPECT_EQ(r.body.size(), body.size());
    EXPECT_TRUE(r.body == body);  // not compared by EXPECT_EQ, which would print 4 MiB
  }
  EXPECT_EQ(files.Hits("GET", "/packages/aa/bb/big-1.0.tar.gz"), 2);
  EXPECT_EQ(stop(), 0) << log();
}

// Without base_url, rewritten links point at the port the server listens
// on; they once pointed at :8080 whatever listen said, so clients failed or
// reached another instance.
TEST_F(ServeCommand, LinksPointAtTheListenAddressWithoutBaseURL) {
  testsupport::Upstream registry;
  testsupport::ServePackument(
      registry, "/pkg",
      fmt::format(R"({{"name":"pkg","dist-tags":{{"latest":"1.0.0"}},"versions":{{"1.0.0":{{"name":"pkg",)"
                  R"("version":"1.0.0","dist":{{"tarball":"{}/pkg/-/pkg-1.0.0.tgz"}}}}}}}})",
                  registry.URL()));
  std::string cfg = npmConfig(registry.URL());
  start({"serve", "-config", cfg});
  ASSERT_TRUE(ready()) << log();
  RawResponse pack = get("/npm/pkg");
  EXPECT_EQ(pack.status, 200) << pack.body;
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  EXPECT_NE(pack.body.find("\"" + base + "/npm/pkg/-/pkg-1.0.0.tgz\""), std::string::npos) << pack.body;
  EXPECT_EQ(stop(), 0);
  EXPECT_NE(log().find("msg=\"base_url not set, derived from the listen address\" base_url=" + base), std::string::npos)
      << log();
}

// A registry that stops answering (here the response head never comes,
// cut off by the configured time-out) counts against its host like any other
// fault: once its breaker opens, stored packuments are served at once, and
// the breaker's state is on /metrics. A TTL of zero makes every request ask
// the registry: under any TTL above it, however short, a request that comes
// within the TTL of the first finds the stored copy fresh and is rightly
// answered from it without asking, so the breaker opens a request later
// than counted. The time-out leaves a busy machine's loopback room to answer
// the first, healthy fetch.
TEST_F(ServeCommand, AHangingRegistryOpensItsBreakerAndStoredMetadataIsServedAtOnce) {
  testsupport::Upstream registry;
  testsupport::ServePackument(registry, "/pkg",
                              R"({"name":"pkg","dist-tags":{"latest":"1.0.0"},"versions":{"1.0.0":)"
                              R"({"name":"pkg","version":"1.0.0","dist":{"tarball":")" +
                                  registry.URL() + R"(/pkg/-/pkg-1.0.0.tgz"}}}})");
  std::string cfg = npmConfig(registry.URL(), "cache_metadata: true\nmetadata_ttl: 0\nhttp_timeout: 1s\n");
  start({"serve", "-config", cfg});
  ASSERT_TRUE(ready()) << log();
  RawResponse first = get("/npm/pkg");
  ASSERT_EQ(first.status, 200) << first.body << log();

  registry.Route("GET", "/pkg", testsupport::Reply{.body = "{}", .delay = std::chrono::seconds(30)});
  const size_t asked = registry.Requests().size();
  for (int i = 0; i < 5; ++i) {
    RawResponse stale = get("/npm/pkg");
    EXPECT_EQ(stale.status, 200) << i << ": " << stale.body;
  }
  EXPECT_EQ(registry.Requests().size(), asked + 5);
  const std::string host = fmt::format("127.0.0.1:{}", registry.Port());
  for (int i = 0; i < 3; ++i) {
    RawResponse stale = get("/npm/pkg");
    EXPECT_EQ(stale.status, 200) << stale.body;
    EXPECT_NE(stale.body.find("\"1.0.0\""), std::string::npos) << stale.body;
  }
  EXPECT_EQ(registry.Requests().size(), asked + 5) << "an open breaker still waited on the registry";
  RawResponse metrics = get("/metrics");
  EXPECT_NE(metrics.body.find("proxy_circuit_breaker_state{registry=\"" + host + "\"} 2"), std::string::npos)
      << metrics.body;
  EXPECT_NE(metrics.body.find("proxy_circuit_breaker_trips_total{registry=\"" + host + "\"} 1"), std::string::npos);
  EXPECT_EQ(stop(), 0) << log();
}

// A database file that exists but holds nothing (made by `touch`, or left by
// a crash before the schema) starts like a new one.
TEST_F(ServeCommand, AnEmptyDatabaseFileGetsTheWholeSchema) {
  std::string db = dir.Write("empty.db", "");
  std::string cfg = dir.Write("proxy.yaml", fmt::format("listen: \"127.0.0.1:{}\"\ndatabase:\n  path: \"{}\"\n", port, db));
  start({"serve", "-config", cfg});
  ASSERT_TRUE(ready()) << log();
  RawResponse list = get("/api/packages");
  EXPECT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(stop(), 0);
  auto opened = tarnwick::database::Open(db);
  ASSERT_TRUE(opened);
  EXPECT_TRUE((*opened)->HasTable("packages").value_or(false));
  EXPECT_TRUE((*opened)->HasColumn("packages", "registry_url").value_or(false));
}

// The endpoints that change state without credentials answer only a Host
// that names this server, so that a page of another site whose name is
// made to resolve here cannot call them from an operator's browser.
TEST_F(ServeCommand, StateChangingEndpointsRefuseOtherHosts) {
  std::string cfg = dir.Write("proxy.yaml", fmt::format("listen: \"127.0.0.1:{0}\"\n"
                                                        "base_url: \"http://proxy.example.org:{0}\"\n"
                                                        "ui_base_url: \"https://UI.example.net/\"\n"
                                                        "cache_delete: true\nmirror_api: true\n",
                                                        port));
  start({"serve", "-config", cfg});
  ASSERT_TRUE(ready()) << log();
  auto send = [&](std::string_view method, std::string_view target, std::string_view host) {
    auto c = RawConn::Dial(port);
    EXPECT_TRUE(c);
    std::string body = method == "POST" ? "{}" : "";
    EXPECT_TRUE(c->Send(fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\n"
                                    "Content-Length: {}\r\n\r\n{}",
                                    method, target, host, body.size(), body)));
    auto r = c->ReadResponse();
    EXPECT_TRUE(r) << target;
    return r ? *r : RawResponse{};
  };
  const std::string forbidden = R"({"code":"FORBIDDEN","message":"host not allowed"})" "\n";
  struct Case {
    std::string_view method, target;
    int passed;  // the answer once the Host is accepted
  };
  for (const Case& c : std::initializer_list<Case>{{"DELETE", "/api/cache/npm/lib/1.0.0", 404},
                                                   {"DELETE", "/ui/api/cache/npm/lib/1.0.0", 404},
                                                   {"POST", "/api/mirror", 400},
                                                   {"DELETE", "/api/mirror/00000000000000000000000000000000", 404}}) {
    for (std::string host : {fmt::format("evil.example:{}", port), std::string("127.0.0.1.evil.example"),
                             std::string("proxy.example.org.evil")}) {
      RawResponse r = send(c.method, c.target, host);
      EXPECT_EQ(r.status, 403) << c.method << " " << c.target << " " << host;
      EXPECT_EQ(r.body, forbidden) << c.target;
    }
    for (std::string host : {fmt::format("127.0.0.1:{}", port), fmt::format("localhost:{}", port),
                             fmt::format("[::1]:{}", port), std::string("PROXY.example.org"),
                             std::string("ui.example.net:443"), std::string("10.1.2.3")}) {
      RawResponse r = send(c.method, c.target, host);
      EXPECT_EQ(r.status, c.passed) << c.method << " " << c.target << " " << host << "\n" << r.body;
    }
  }
  // Reading stays open to any name.
  EXPECT_EQ(send("GET", "/api/mirror/00000000000000000000000000000000", "evil.example").status, 404);
  EXPECT_EQ(send("GET", "/health", "evil.example").status, 200);
  EXPECT_EQ(stop(), 0);
  EXPECT_NE(log().find("refused a request naming another host"), std::string::npos) << log();
  EXPECT_NE(log().find("host=evil.example:"), std::string::npos) << log();
}

// The mirror job queue of the running program: with every worker held by a
// stalled download and the queue full, cancelling waiting jobs makes room
// for exactly as many new ones; a job that has not started shows no start.
TEST_F(ServeCommand, CancellingWaitingMirrorJobsMakesRoomInAFullQueue) {
  tarnwick::base::Event release;  // outlives the registry's handlers
  testsupport::Upstream registry;
  publishTarballs(registry, {"held"});
  registry.Route("GET", "/pkg/-/pkg-1.0.0.tgz", [&](tarnwick::net::ResponseWriter&, tarnwick::net::Request& r) {
    (void)release.Wait(r.Context());
  });
  std::string cfg = npmConfig(registry.URL(), "mirror_api: true\n");
  start({"serve", "-config", cfg});
  ASSERT_TRUE(ready()) << log();
  auto call = [&](std::string_view method, std::string_view target) {
    auto c = RawConn::Dial(port);
    EXPECT_TRUE(c);
    if (!c) return RawResponse{};
    const std::string body = method == "POST" ? R"({"purls":["pkg:npm/pkg@1.0.0"]})" : "";
    EXPECT_TRUE(c->Send(fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                    "Content-Length: {}\r\n\r\n{}",
                                    method, target, body.size(), body)));
    auto r = c->ReadResponse();
    EXPECT_TRUE(r) << method << " " << target;
    return r ? *r : RawResponse{};
  };
  auto created = [](const RawResponse& r) {
    return std::string(boost::json::parse(r.body).at("id").as_string());
  };

  std::vector<std::string> ids;
  RawResponse r;
  for (int i = 0; i < 200; ++i) {
    r = call("POST", "/api/mirror");
    if (r.status != 202) break;
    ids.push_back(created(r));
  }
  ASSERT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.header.Get("Retry-After"), "30");
  ASSERT_GE(ids.size(), 10u);

  auto job = [&](const std::string& id) { return boost::json::parse(call("GET", "/api/mirror/" + id).body).as_object(); };
  const auto waiting = job(ids.back());
  EXPECT_EQ(waiting.at("state").as_string(), "pending") << waiting;
  EXPECT_FALSE(waiting.at("progress").as_object().contains("started_at")) << waiting;
  const auto first = job(ids.front());
  EXPECT_EQ(first.at("state").as_string(), "running") << first;
  EXPECT_TRUE(first.at("progress").as_object().contains("started_at")) << first;

  for (size_t i = 0; i < 5; ++i) {
    r = call("DELETE", "/api/mirror/" + ids[ids.size() - 1 - i]);
    EXPECT_EQ(r.status, 200) << r.body;
  }
  for (int i = 0; i < 5; ++i) {
    r = call("POST", "/api/mirror");
    ASSERT_EQ(r.status, 202) << i << ": " << r.body;
    ids.push_back(created(r));
  }
  r = call("POST", "/api/mirror");
  EXPECT_EQ(r.status, 503) << "a sixth job was taken";
  const auto cancelled = job(ids[ids.size() - 6]);
  EXPECT_EQ(cancelled.at("state").as_string(), "canceled") << cancelled;
  EXPECT_FALSE(cancelled.at("progress").as_object().contains("started_at")) << cancelled;

  // Cancelled, the held downloads are given up and the server stops at once.
  for (const auto& id : ids) (void)call("DELETE", "/api/mirror/" + id);
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(10)) << log();
  release.Set();
}

// A server started with few descriptors (a service under a soft limit
// of 1024, here a hard one of 256) keeps fewer files open than it may
// have: every stored tarball is still served once the registry is gone,
// none taken for missing.
TEST_F(ServeCommand, AFewDescriptorsServeEveryStoredFileWithoutTheRegistry) {
  constexpr int kFiles = 300;
  std::optional<testsupport::Upstream> registry(std::in_place);
  std::vector<std::string> bodies;
  for (int i = 0; i < kFiles; ++i) {
    bodies.push_back(fmt::format("tarball {} {}", i, std::string(static_cast<size_t>(i % 7) * 100, 'x')));
  }
  publishTarballs(*registry, bodies);
  std::string cfg = npmConfig(registry->URL());
  openFiles = 256;
  start({"serve", "-config", cfg});
  ASSERT_TRUE(ready()) << log();
  auto fetchAll = [&](std::string_view round) {
    int good = 0;
    for (int i = 0; i < kFiles; ++i) {
      RawResponse r = get(tarball(i));
      if (r.status == 200 && r.body == bodies[static_cast<size_t>(i)]) {
        ++good;
      } else {
        ADD_FAILURE() << round << " " << i << ": " << r.status << " " << r.body;
        if (i > good + 5) break;
      }
    }
    return good;
  };
  ASSERT_EQ(fetchAll("fetch"), kFiles) << log();
  registry.reset();
  EXPECT_EQ(fetchAll("stored"), kFiles) << log();
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(log().find("missing from storage"), std::string::npos) << log();
  EXPECT_NE(log().find("msg=\"open file limit\" soft=256 hard=256"), std::string::npos) << log();
}

// Clients holding hundreds of keep-alive connections idle, under a limit of
// 1,024 descriptors, neither keep new clients waiting nor leave stored
// files unreadable: the connections idle longest are closed to make room.
TEST_F(ServeCommand, IdleConnectionsLeaveRoomForNewClientsAndStoredFiles) {
  constexpr int kTarballs = 100;
  constexpr int kIdle = 900;
  // The test's own end of every connection needs a descriptor too.
  struct rlimit mine {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max != RLIM_INFINITY && mine.rlim_max < 2 * (kIdle + kTarballs)) {
    GTEST_SKIP() << "the hard limit on open files, " << mine.rlim_max << ", is too low for the test's connections";
  }
  struct restore {
    struct rlimit lim;
    ~restore() { ::setrlimit(RLIMIT_NOFILE, &lim); }
  } restored{mine};
  struct rlimit raised = mine;
  raised.rlim_cur = raised.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

  std::optional<testsupport::Upstream> registry(std::in_place);
  std::vector<std::string> bodies;
  for (int i = 0; i < kTarballs; ++i) bodies.push_back(fmt::format("tarball {} {}", i, std::string(static_cast<size_t>(i) * 37, 'y')));
  publishTarballs(*registry, bodies);
  std::string cfg = npmConfig(registry->URL());
  openFiles = 1024;
  start({"serve", "-config", cfg});
  ASSERT_TRUE(ready()) << log();
  for (int i = 0; i < kTarballs; ++i) ASSERT_EQ(get(tarball(i)).body, bodies[static_cast<size_t>(i)]) << i << log();
  registry.reset();  // from here on every tarball comes from storage

  std::vector<RawConn> held;
  for (int i = 0; i < kIdle; ++i) {
    auto c = RawConn::Dial(port, std::chrono::seconds(5));
    ASSERT_TRUE(c) << i << ": " << c.error().Message();
    ASSERT_TRUE(c->Send(testsupport::SimpleRequest("GET", "/nowhere")));
    auto r = c->ReadResponse();
    ASSERT_TRUE(r) << i << ": " << r.error().Message();
    ASSERT_EQ(r->status, 404);
    held.push_back(std::move(*c));
  }
  // Each on a new connection, kept open as well.
  for (int i = 0; i < kTarballs; ++i) {
    const auto began = std::chrono::steady_clock::now();
    auto c = RawConn::Dial(port, std::chrono::seconds(5));
    ASSERT_TRUE(c) << i << ": " << c.error().Message();
    ASSERT_TRUE(c->Send(testsupport::SimpleRequest("GET", tarball(i))));
    auto r = c->ReadResponse();
    ASSERT_TRUE(r) << i << ": " << r.error().Message();
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(r->status, 200) << i << " " << r->body;
    EXPECT_EQ(r->body, bodies[static_cast<size_t>(i)]) << i;
    EXPECT_LT(took, std::chrono::seconds(2)) << i;
    held.push_back(std::move(*c));
  }
  EXPECT_EQ(stop(), 0);
  const std::string l = log();
  const std::string_view warning = "descriptor limit near: closing idle connections";
  const size_t at = l.find(warning);
  EXPECT_NE(at, std::string::npos) << l.substr(l.size() > 4000 ? l.size() - 4000 : 0);
  if (at != std::string::npos) {
    EXPECT_EQ(l.find(warning, at + 1), std::string::npos) << "warned more than once";
  }
  EXPECT_EQ(l.find("missing from storage"), std::string::npos);
}

// A server killed while it fetches leaves its fetch leases in the shared
// database. Started again as the same instance, it takes them over at once
// rather than waiting out their 30 s for a process that is gone.
TEST_F(ServeCommand, ARestartedInstanceTakesOverItsDeadProcesssLeases) {
  freshPostgres pg;
  if (!pg.why.empty()) GTEST_SKIP() << pg.why;
  ASSERT_FALSE(pg.url.empty());
  constexpr int kFiles = 16;
  testsupport::Upstream registry;
  std::vector<std::string> bodies;
  for (int i = 0; i < kFiles; ++i) bodies.push_back(std::string(2 << 20, static_cast<char>('a' + i)));
  publishTarballs(registry, bodies);
  // The first process's fetches never get an answer: it is killed mid-way.
  tarnwick::base::Event killed;
  std::atomic<int> asked{0};
  for (int i = 0; i < kFiles; ++i) {
    registry.Route("GET", fmt::format("/pkg/-/pkg-1.0.{}.tgz", i),
                   [&](tarnwick::net::ResponseWriter&, tarnwick::net::Request& r) {
                     ++asked;
                     (void)killed.Wait(r.Context());
                   });
  }
  std::string cfg = npmConfig(registry.URL(), fmt::format("database:\n  driver: postgres\n  url: \"{}\"\n", pg.url));
  start({"serve", "-config", cfg});
  ASSERT_TRUE(ready()) << log();
  std::vector<std::thread> clients;
  for (int i = 0; i < kFiles; ++i) {
    clients.emplace_back([this, i] {
      auto c = RawConn::Dial(port);
      if (c && c->Send(testsupport::SimpleRequest("GET", tarball(i)))) (void)c->ReadResponse();
    });
  }
  while (asked < kFiles) {
    ASSERT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << log();
    ::usleep(10'000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
  for (auto& t : clients) t.join();
  killed.Set();
  {
    auto db = tarnwick::database::OpenPostgres(pg.url);
    ASSERT_TRUE(db);
    EXPECT_EQ((*db)->Get("SELECT COUNT(*) AS n FROM fetch_leases")->Int("n").value_or(0), kFiles)
        << "the killed process left its leases";
    (void)(*db)->Close();
  }

  for (int i = 0; i < kFiles; ++i) {
    registry.Route("GET", fmt::format("/pkg/-/pkg-1.0.{}.tgz", i),
                   testsupport::Reply{.body = bodies[static_cast<size_t>(i)], .delay = std::chrono::seconds(1)});
  }
  start({"serve", "-config", cfg});
  ASSERT_TRUE(ready()) << log();
  std::vector<std::thread> again;
  std::vector<int> status(kFiles);
  std::vector<std::chrono::steady_clock::duration> took(kFiles);
  std::vector<bool> same(kFiles);
  for (int i = 0; i < kFiles; ++i) {
    again.emplace_back([&, i] {
      const auto t0 = std::chrono::steady_clock::now();
      auto c = RawConn::Dial(port);
      if (!c || !c->Send(testsupport::SimpleRequest("GET", tarball(i)))) return;
      auto r = c->ReadResponse();
      took[static_cast<size_t>(i)] = std::chrono::steady_clock::now() - t0;
      if (!r) return;
      status[static_cast<size_t>(i)] = r->status;
      same[static_cast<size_t>(i)] = r->body == bodies[static_cast<size_t>(i)];
    });
  }
  for (auto& t : again) t.join();
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(status[static_cast<size_t>(i)], 200) << i;
    EXPECT_TRUE(same[static_cast<size_t>(i)]) << i;
    EXPECT_LT(took[static_cast<size_t>(i)], std::chrono::seconds(6)) << i << " waited for a dead process's lease";
  }
  EXPECT_EQ(stop(), 0) << log();
  EXPECT_NE(log().find("took over a fetch lease of an earlier process of this instance"), std::string::npos) << log();
}

// While the database is down, stored tarballs are answered "come back
// later" with the database named, not as an upstream failure, and the
// outage is logged once rather than per request; once it is back they are
// served again.
TEST_F(ServeCommand, WhileTheDatabaseIsDownRequestsAreToldToComeBack) {
  freshPostgres pg;
  if (!pg.why.empty()) GTEST_SKIP() << pg.why;
  ASSERT_FALSE(pg.url.empty());
  testsupport::TCPRelay relay(pg.port);
  testsupport::Upstream registry;
  const std::vector<std::string> bodies{"stored tarball 0", "stored tarball 1"};
  publishTarballs(registry, bodies);
  std::string cfg = npmConfig(registry.URL(), fmt::format("database:\n  driver: postgres\n  url: \"{}\"\n",
                                                          pg.through(relay.Port())));
  start({"serve", "-config", cfg});
  ASSERT_TRUE(ready()) << log();
  // Asked twice: a miss is answered while it is still being recorded, the
  // second answer comes from the record.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 2; ++i) ASSERT_EQ(get(tarball(i)).status, 200) << log();
  }
  ASSERT_EQ(registry.Requests().size(), 3u);
  // A second asking may have shared the first one's store, whose row comes
  // a moment after the last byte: a row cut off by the outage would leave
  // the file unrecorded, and rightly fetched again.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(testsupport::WaitRecorded(pg.url, fmt::format("pkg:npm/pkg@1.0.{}", i), fmt::format("pkg-1.0.{}.tgz", i)));
  }

  // Rows looked up in the last seconds are kept in memory and may still be
  // served; after that every answer is "come back later". Never anything
  // else: no 502, no refetch.
  relay.Cut();
  int refused = 0;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (refused < 3 && std::chrono::steady_clock::now() < giveUp) {
    for (int i = 0; i < 2; ++i) {
      RawResponse r = get(tarball(i));
      if (r.status == 200) {
        EXPECT_EQ(r.body, bodies[static_cast<size_t>(i)]);
        continue;
      }
      EXPECT_EQ(r.status, 503) << r.body;
      EXPECT_EQ(r.body, "database unavailable\n");
      EXPECT_NE(r.head.find("Retry-After: 5"), std::string::npos) << r.head;
      ++refused;
    }
    if (refused == 0) ::usleep(200'000);
  }
  EXPECT_GE(refused, 3) << log();
  relay.Restore();
  for (int i = 0; i < 2; ++i) {
    RawResponse r = get(tarball(i));
    EXPECT_EQ(r.status, 200) << r.body << log();
    EXPECT_EQ(r.body, bodies[static_cast<size_t>(i)]);
  }
  EXPECT_EQ(stop(), 0);
  const std::string text = log();
  EXPECT_EQ(occurrences(text, "database unavailable, answering"), 1u) << text;
  EXPECT_EQ(text.find("failed to get artifact"), std::string::npos) << text;
  EXPECT_EQ(registry.Requests().size(), 3u) << "stored tarballs are never fetched again";
}

// A packument asked for while the database is down and the registry fails
// too: a stored copy may exist but cannot be looked up, so the client is
// told to come back (503), not that the registry failed (502); once the
// database is back, the stored copy stands in for the failing registry.
TEST_F(ServeCommand, MetadataWhileTheDatabaseIsDownIsNotBlamedOnTheRegistry) {
  freshPostgres pg;
  if (!pg.why.empty()) GTEST_SKIP() << pg.why;
  ASSERT_FALSE(pg.url.empty());
  testsupport::TCPRelay relay(pg.port);
  testsupport::Upstream registry;
  publishTarballs(registry, {"a tarball"});
  std::string cfg = npmConfig(registry.URL(), fmt::format("cache_metadata: true\nmetadata_ttl: 1ms\n"
                                                          "database:\n  driver: postgres\n  url: \"{}\"\n",
                                                          pg.through(relay.Port())));
  start({"serve", "-config", cfg});
  ASSERT_TRUE(ready()) << log();
  ASSERT_EQ(get("/npm/pkg").status, 200) << log();

  registry.Route("GET", "/pkg", testsupport::Reply{.status = 500, .body = "internal error"});
  relay.Cut();
  RawResponse down = get("/npm/pkg");
  EXPECT_EQ(down.status, 503) << down.body;
  EXPECT_EQ(down.body, "database unavailable\n");
  EXPECT_NE(down.head.find("Retry-After: 5"), std::string::npos) << down.head;

  relay.Restore();
  RawResponse back = get("/npm/pkg");
  EXPECT_EQ(back.status, 200) << back.body << log();
  EXPECT_NE(back.body.find(R"("name":"pkg")"), std::string::npos) << back.body;
  EXPECT_EQ(stop(), 0);
}

// A process's state letter and parent, from /proc; state 0 once it is gone.
struct procState {
  char state = 0;
  pid_t parent = 0;
};
procState procStat(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(stat, line)) return {};
  const size_t paren = line.rfind(')');
  if (paren == std::string::npos || paren + 2 > line.size()) return {};
  std::istringstream rest(line.substr(paren + 2));
  procState st;
  rest >> st.state >> st.parent;
  return st;
}

// Whether pid is stopped (or gone) within a few seconds.
bool seenStopped(pid_t pid) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       std::chrono::steady_clock::now() < until; ::usleep(1000)) {
    const char state = procStat(pid).state;
    if (state == 'T' || state == 'Z' || state == 0) return true;
  }
  return false;
}

// A PostgreSQL cluster of the test's own, which it can freeze: SIGSTOP on
// the postmaster and every backend, as a stuck host or a network partition
// looks to a client (connections open, nothing answered). Thawed and
// stopped whatever the test's outcome.
struct freezablePostgres {
  tarnwick::testing::TempDir dir;
  std::string url, why;
  std::vector<pid_t> frozen;

  freezablePostgres() {
    why = tarnwick::database::testing::PostgresUnavailable();
    if (!why.empty()) return;
    const std::string cmd =
        fmt::format("bash {}/scripts/pg-test-server start {} 2>&1", TW_SOURCE_DIR, dir.path().string());
    FILE* out = ::popen(cmd.c_str(), "r");
    if (out == nullptr) {
      why = "cannot run pg-test-server";
      return;
    }
    char buf[512];
    std::string text;
    while (std::fgets(buf, sizeof buf, out) != nullptr) text += buf;
    if (::pclose(out) != 0) {
      ADD_FAILURE() << "pg-test-server: " << text;
      return;
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    url = text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  }
  ~freezablePostgres() {
    thaw();
    if (url.empty()) return;
    const std::string cmd = fmt::format("bash {}/scripts/pg-test-server stop {} >/dev/null 2>&1", TW_SOURCE_DIR,
                                        dir.path().string());
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "pg-test-server stop failed";
  }

  // The postmaster first, so that it starts no backend meanwhile. A stop
  // takes effect a moment after kill() returns: a backend forked in that
  // moment, or one still running when freeze() returns, would answer
  // through the freeze and end the proxy's stall in the middle of it. So
  // the postmaster is seen stopped before its children are looked for, and
  // each of them before the freeze counts as begun.
  void freeze() {
    std::ifstream pidFile(dir.path() / "cluster" / "postmaster.pid");
    pid_t postmaster = 0;
    pidFile >> postmaster;
    ASSERT_GT(postmaster, 0);
    ASSERT_EQ(::kill(postmaster, SIGSTOP), 0);
    frozen.push_back(postmaster);
    ASSERT_TRUE(seenStopped(postmaster)) << "the postmaster did not stop";
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t child = static_cast<pid_t>(std::stoi(name));
      if (procStat(child).parent == postmaster && ::kill(child, SIGSTOP) == 0) frozen.push_back(child);
    }
    for (pid_t p : frozen) EXPECT_TRUE(seenStopped(p)) << "backend " << p << " did not stop";
  }
  void thaw() {
    for (pid_t p : frozen) ::kill(p, SIGCONT);
    frozen.clear();
  }
};

int threadCount(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// A database server that stops answering costs each request a bounded
// wait: health says so at once, a request the proxy cannot serve without
// the database is told to come back, a burst of them leaves no pile of
// threads behind, and once the server answers again so does the proxy.
TEST_F(ServeCommand, AFrozenDatabaseCostsEachRequestABoundedWait) {
  freezablePostgres pg;
  if (!pg.why.empty()) GTEST_SKIP() << pg.why;
  ASSERT_FALSE(pg.url.empty());
  testsupport::Upstream registry;
  const std::vector<std::string> bodies{"stored tarball 0", "fetched later 1"};
  publishTarballs(registry, bodies);
  std::string cfg = npmConfig(registry.URL(), fmt::format("database:\n  driver: postgres\n  url: \"{}\"\n"
                                                          "  connect_timeout: 1s\n  statement_timeout: 1s\n"
                                                          "  pool_wait: 1s\n",
                                                          pg.url));
  start({"serve", "-config", cfg});
  ASSERT_TRUE(ready()) << log();
  for (int round = 0; round < 2; ++round) ASSERT_EQ(get(tarball(0)).status, 200) << log();
  ASSERT_EQ(get("/health").status, 200) << log();
  const int threadsBefore = threadCount(pid);

  pg.freeze();
  using clock = std::chrono::steady_clock;
  auto timed = [&](std::string_view target, std::chrono::seconds limit) {
    auto c = RawConn::Dial(port, std::chrono::seconds(30));
    EXPECT_TRUE(c);
    if (!c) return RawResponse{};
    const auto start = clock::now();
    EXPECT_TRUE(c->Send(testsupport::SimpleRequest("GET", target)));
    auto r = c->ReadResponse();
    EXPECT_TRUE(r) << target << ": " << (r ? "" : r.error().Message());
    EXPECT_LT(clock::now() - start, limit) << target;
    return r ? *r : RawResponse{};
  };
  // 503 with Retry-After, or the stored bytes where they can be served
  // without the database.
  auto servedOrToldToComeBack = [&](const RawResponse& r, int i) {
    if (r.status == 200) {
      EXPECT_EQ(r.body, bodies[static_cast<size_t>(i)]);
      return;
    }
    EXPECT_EQ(r.status, 503) << r.head << r.body;
    EXPECT_EQ(r.body, "database unavailable\n");
    EXPECT_NE(r.head.find("Retry-After: 5"), std::string::npos) << r.head;
  };

  RawResponse health = timed("/health", std::chrono::seconds(5));
  EXPECT_EQ(health.status, 503) << health.body;
  EXPECT_NE(health.body.find(R"("database":{"status":"error","error":"database unavailable)"), std::string::npos)
      << health.body;
  servedOrToldToComeBack(timed(tarball(0), std::chrono::seconds(10)), 0);
  servedOrToldToComeBack(timed(tarball(1), std::chrono::seconds(10)), 1);

  // A hit is served from the rows kept in memory until they age out, after
  // which it too waits on the database. The bursts start once it does, so
  // that both carry the same load and their threads compare.
  for (auto until = clock::now() + std::chrono::seconds(15); clock::now() < until;) {
    if (get(tarball(0)).status != 200) break;
  }

  // Bursts, hits and misses alike: every request is answered, and a second
  // burst reuses the threads of the first (idle ones linger a while) rather
  // than pile more on.
  auto burst = [&] {
    std::vector<std::thread> clients;
    std::vector<RawResponse> answers(50);
    for (size_t i = 0; i < answers.size(); ++i) {
      clients.emplace_back([&, i] {
        auto c = RawConn::Dial(port, std::chrono::seconds(30));
        if (c && c->Send(testsupport::SimpleRequest("GET", tarball(static_cast<int>(i % 2))))) {
          if (auto r = c->ReadResponse()) answers[i] = *r;
        }
      });
    }
    int peak = 0;
    for (auto until = clock::now() + std::chrono::seconds(3); clock::now() < until; ::usleep(50'000)) {
      peak = std::max(peak, threadCount(pid));
    }
    for (auto& t : clients) t.join();
    for (size_t i = 0; i < answers.size(); ++i) {
      EXPECT_NE(answers[i].status, 0) << "request " << i << " got no answer";
      if (answers[i].status != 0) servedOrToldToComeBack(answers[i], static_cast<int>(i % 2));
    }
    return peak;
  };
  const int first = burst();
  EXPECT_LT(first, threadsBefore + 120) << "threads before: " << threadsBefore;
  const int second = burst();
  EXPECT_LE(second, first + 16) << "threads before: " << threadsBefore << ", first burst: " << first;

  pg.thaw();
  const auto thawed = clock::now();
  RawResponse after;
  while (clock::now() - thawed < std::chrono::seconds(5)) {
    after = get(tarball(1));
    if (after.status == 200) break;
    ::usleep(100'000);
  }
  EXPECT_EQ(after.status, 200) << after.body << log();
  EXPECT_EQ(after.body, bodies[1]);
  EXPECT_EQ(get("/health").status, 200) << log();
  EXPECT_EQ(stop(), 0);
  const std::string text = log();
  EXPECT_EQ(occurrences(text, "database unavailable, answering"), 1u) << text;
}

// With no database time-out set, a freeze under steady load costs each
// request a bounded wait, those in flight as it begins included: clients
// loop over stored tarballs, packuments and misses while the server is
// frozen for 20 s; every answer comes within 10 s and is either right or
// 503 with Retry-After, /health answers within 5 s every second of the
// freeze, and 5 s after the thaw every request is served; the whole outage,
// thousands of requests, takes a handful of log lines: its beginning, its
// end with what it cost. A second instance, with every setting but its
// address and storage left as they come, meets a freeze of its database at
// the same time: every route that needs the database (the JSON API, the hosted and
// cache APIs, the archive endpoints, the pages, /stats) answers 503 with
// Retry-After in its own form, and a hundred packuments and ten dashboard
// views cost it a handful of log lines too.
TEST_F(ServeCommand, AFrozenDatabaseUnderLoadWithDefaultSettingsAnswersEveryRequestInTime) {
  freezablePostgres pg;
  // The second instance's database lives on a cluster of its own, frozen
  // with the first: its looks at the outage queue there, not in front of
  // the first instance's return.
  freezablePostgres plainPG;
  if (!pg.why.empty()) GTEST_SKIP() << pg.why;
  ASSERT_FALSE(pg.url.empty());
  if (!plainPG.why.empty()) GTEST_SKIP() << plainPG.why;
  ASSERT_FALSE(plainPG.url.empty());
  testsupport::Upstream registry;
  std::vector<std::string> bodies;
  for (int i = 0; i < 600; ++i) bodies.push_back(fmt::format("tarball {} of the frozen run", i));
  publishTarballs(registry, bodies);
  std::string cfg = npmConfig(registry.URL(), fmt::format("cache_metadata: true\nmetadata_ttl: 1ms\n"
                                                          "database:\n  driver: postgres\n  url: \"{}\"\n",
                                                          pg.url));
  start({"serve", "-config", cfg});
  ASSERT_TRUE(ready()) << log();
  const uint16_t plainPort = freePort();
  const std::string plainCfg =
      dir.Write("plain.yaml", fmt::format("listen: \"127.0.0.1:{}\"\nstorage:\n  path: plain-blobs\n"
                                          "cache_delete: true\nmirror_api: true\n"
                                          "hosted:\n  enabled: true\n  token: s3cret\n"
                                          "database:\n  driver: postgres\n  url: \"{}\"\n"
                                          "upstream:\n  allow_loopback: true\n  npm: {}\n",
                                          plainPort, plainPG.url, registry.URL()));
  pid_t plain = spawn({"serve", "-config", plainCfg}, "plain.log");
  ASSERT_GT(plain, 0);
  struct stopPlain {
    pid_t& pid;
    ~stopPlain() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } plainGuard{plain};
  auto plainLog = [&] { return slurp(dir.path() / "plain.log"); };
  while (!RawConn::Dial(plainPort)) {
    ASSERT_NE(::waitpid(plain, nullptr, WNOHANG), plain) << plainLog();
    ::usleep(10'000);
  }
  constexpr int kStored = 10;
  for (int i = 0; i < kStored; ++i) ASSERT_EQ(get(tarball(i)).status, 200) << log();
  ASSERT_EQ(get("/npm/pkg").status, 200) << log();

  using clock = std::chrono::steady_clock;
  struct answer {
    std::string what;
    clock::time_point sent, done;
    RawResponse r;
    std::string err;
  };
  std::mutex mu;
  std::vector<answer> answers;
  std::atomic<bool> stopping{false};
  std::atomic<int> nextMiss{kStored};
  auto ask = [&](const std::string& target) {
    answer a{target, clock::now(), {}, {}, {}};
    auto c = RawConn::Dial(port, std::chrono::seconds(60));
    if (!c) {
      a.err = "dial: " + c.error().Message();
    } else if (auto st = c->Send(testsupport::SimpleRequest("GET", target)); !st) {
      a.err = "send: " + st.error().Message();
    } else if (auto r = c->ReadResponse(); !r) {
      a.err = "read: " + r.error().Message();
    } else {
      a.r = *r;
    }
    a.done = clock::now();
    return a;
  };
  std::vector<std::thread> loops;
  for (int l = 0; l < 20; ++l) {
    loops.emplace_back([&, l] {
      for (int n = 0; !stopping.load(); ++n) {
        std::string target;
        switch ((l + n) % 3) {
          case 0: target = tarball((l * 7 + n) % kStored); break;
          case 1: target = "/npm/pkg"; break;
          default: {
            const int i = nextMiss.fetch_add(1);
            target = tarball(i < static_cast<int>(bodies.size()) ? i : i % kStored);
          }
        }
        answer a = ask(target);
        std::lock_guard lk(mu);
        answers.push_back(std::move(a));
      }
    });
  }
  std::vector<std::thread> probes;
  std::vector<answer> health(25);
  auto stopAll = [&] {
    stopping = true;
    for (auto& t : loops) t.join();
    for (auto& t : probes) t.join();
    loops.clear();
    probes.clear();
  };
  std::this_thread::sleep_for(std::chrono::seconds(2));
  pg.freeze();
  plainPG.freeze();
  const auto frozen = clock::now();
  // A probe each second, each on a thread of its own, so that one slow
  // answer cannot delay the next question.
  for (size_t i = 0; i < 20; ++i) {
    probes.emplace_back([&, i] {
      std::this_thread::sleep_until(frozen + std::chrono::seconds(static_cast<int>(i)));
      health[i] = ask("/health");
    });
  }
  // Once the freeze has been met, every route that needs the database,
  // each in its own error form.
  // Each in its own form: the JSON API's error, a page, a registry's text.
  enum class form { json, page, registry };
  struct routeAnswer {
    std::string what;
    form f;
    RawResponse r;
  };
  std::vector<routeAnswer> routes;
  std::vector<RawResponse> views;
  std::thread sweep([&] {
    std::this_thread::sleep_until(frozen + std::chrono::seconds(3));
    auto send = [&](std::string_view method, std::string_view target, std::string_view body = "") {
      auto c = RawConn::Dial(plainPort, std::chrono::seconds(30));
      if (!c) return RawResponse{};
      const std::string req = fmt::format(
          "{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer s3cret\r\nContent-Length: {}\r\n\r\n{}", method,
          target, body.size(), body);
      if (!c->Send(req)) return RawResponse{};
      auto r = c->ReadResponse();
      return r ? *r : RawResponse{};
    };
    for (const auto& [method, target, f] : std::initializer_list<std::tuple<std::string_view, std::string_view, form>>{
             {"GET", "/stats", form::json},
             {"GET", "/api/search?q=pkg", form::json},
             {"GET", "/api/packages", form::json},
             {"GET", "/api/hosted/npm/pkg", form::json},
             {"PUT", "/api/hosted/npm/pushed/1.0.0", form::json},
             {"DELETE", "/api/hosted/npm/pushed/1.0.0", form::json},
             {"DELETE", "/api/cache/npm/pkg/1.0.0", form::json},
             {"GET", "/ui/api/browse/npm/pkg/1.0.0", form::json},
             {"GET", "/ui/api/compare/npm/pkg/1.0.0/1.0.1", form::json},
             {"GET", "/ui/", form::page},
             {"GET", "/ui/search?q=pkg", form::page},
             {"GET", "/ui/packages", form::page},
             {"GET", "/ui/package/npm/pkg", form::page},
             {"GET", "/ui/package/npm/pkg/1.0.0", form::page},
             {"GET", "/npm/pkg", form::registry},
             {"GET", "/npm/-/npm/v1/attestations/pkg@1.0.0", form::registry},
             {"GET", "/composer/p2/acme/pushed.json", form::registry},
         }) {
      routes.push_back({fmt::format("{} {}", method, target), f, send(method, target, method == "PUT" ? "x" : "")});
    }
    for (int i = 0; i < 100; ++i) views.push_back(send("GET", "/npm/pkg"));
    for (int i = 0; i < 10; ++i) views.push_back(send("GET", "/ui/"));
  });
  std::this_thread::sleep_until(frozen + std::chrono::seconds(20));
  sweep.join();
  pg.thaw();
  plainPG.thaw();
  const auto thawed = clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(8));
  stopAll();
  EXPECT_EQ(get("/health").status, 200) << log();

  const std::string wantMeta = R"("name":"pkg")";
  int served = 0, refused = 0;
  for (const answer& a : answers) {
    const auto took = a.done - a.sent;
    EXPECT_LT(took, std::chrono::seconds(10))
        << a.what << " sent " << std::chrono::duration_cast<std::chrono::milliseconds>(a.sent - frozen).count()
        << " ms after the freeze, status " << a.r.status;
    if (!a.err.empty()) {
      ADD_FAILURE() << a.what << ": " << a.err;
      continue;
    }
    if (a.r.status == 200) {
      ++served;
      if (a.what == "/npm/pkg") {
        EXPECT_NE(a.r.body.find(wantMeta), std::string::npos) << a.r.body.substr(0, 200);
      } else {
        const int i = std::stoi(a.what.substr(a.what.rfind("1.0.") + 4));
        EXPECT_EQ(a.r.body, bodies[static_cast<size_t>(i)]) << a.what;
      }
      continue;
    }
    ++refused;
    EXPECT_EQ(a.r.status, 503) << a.what << ": " << a.r.body;
    EXPECT_NE(a.r.head.find("Retry-After: "), std::string::npos) << a.what << ": " << a.r.head;
    // Started well after the thaw, a request is served.
    EXPECT_LT(a.sent, thawed + std::chrono::seconds(5)) << a.what << ": " << a.r.status << " " << a.r.body;
  }
  EXPECT_GT(served, 0);
  EXPECT_GT(refused, 0) << "the freeze went unnoticed";
  for (size_t i = 0; i < 20; ++i) {
    const answer& h = health[i];
    EXPECT_TRUE(h.err.empty()) << "health " << i << ": " << h.err;
    EXPECT_LT(h.done - h.sent, std::chrono::seconds(5)) << "health " << i << " s into the freeze";
    if (h.r.status == 503) {
      EXPECT_NE(h.r.head.find("Retry-After: 5"), std::string::npos) << h.r.head;
    }
  }
  for (const routeAnswer& a : routes) {
    EXPECT_EQ(a.r.status, 503) << a.what << ": " << a.r.body.substr(0, 200);
    EXPECT_NE(a.r.head.find("Retry-After: 5"), std::string::npos) << a.what << ": " << a.r.head;
    switch (a.f) {
      case form::page:
        EXPECT_NE(a.r.body.find("while the database is not answering"), std::string::npos) << a.what;
        break;
      case form::json:
        EXPECT_EQ(a.r.body, "{\"code\":\"DATABASE_UNAVAILABLE\",\"message\":\"database unavailable\"}\n") << a.what;
        break;
      case form::registry:
        EXPECT_EQ(a.r.body, "database unavailable\n") << a.what;
        break;
    }
  }
  for (const RawResponse& v : views) {
    EXPECT_TRUE(v.status == 200 || v.status == 503) << v.status << " " << v.body.substr(0, 200);
    if (v.status != 200) {
      EXPECT_NE(v.head.find("Retry-After: 5"), std::string::npos) << v.head;
    }
  }
  EXPECT_EQ(stop(), 0) << log();
  ::kill(plain, SIGTERM);
  int plainStatus = 0;
  ::waitpid(plain, &plainStatus, 0);
  plain = -1;
  EXPECT_TRUE(WIFEXITED(plainStatus) && WEXITSTATUS(plainStatus) == 0) << plainLog();
  // Said once each way, whatever the number of requests; the first
  // instance's tarballs served uncached, the upstream that answered late
  // under the load and the stall's cancels have a line each besides.
  for (const std::string& text : {log(), plainLog()}) {
    const std::vector<std::string> loud = loudLines(text);
    EXPECT_LE(loud.size(), 6u) << fmt::format("{}", fmt::join(loud, "\n"));
    EXPECT_EQ(occurrences(text, "msg=\"database unavailable, answering requests with 503 until it is back\""), 1u)
        << text.substr(0, 5000);
    EXPECT_EQ(occurrences(text, "msg=\"database available again\""), 1u) << text.substr(0, 5000);
  }
}

// Another process holding the SQLite file's write lock (an operator's
// BEGIN EXCLUSIVE, a backup): stored files and misses are still served, each
// answer waits at most one busy time-out rather than one per write, stacked
// behind every other request's, /health says the instance is degraded while
// writes fail and ok once they succeed, and the files served but not cached
// are logged once for the outage, with their count.
TEST_F(ServeCommand, WhileAnotherProcessHoldsTheWriteLockRequestsAreServedWithoutStackedWaits) {
  // The hold is 12 s, long enough to show waits that stack; the incident
  // behind this test lasted 90 s, which TW_TEST_LOCK_HOLD_SECONDS replays.
  const char* holdText = std::getenv("TW_TEST_LOCK_HOLD_SECONDS");
  const auto kHold = std::chrono::seconds(holdText && *holdText ? std::atoi(holdText) : 12);
  // A round every 0.4 s at most.
  const int kMisses = static_cast<int>(kHold.count()) * 5 / 2;
  testsupport::Upstream registry;
  std::vector<std::string> bodies;
  for (int i = 0; i < 2 + kMisses; ++i) bodies.push_back(fmt::format("tarball {} {}", i, std::string(3000, 'x')));
  publishTarballs(registry, bodies);
  const std::string dbPath = (dir.path() / "proxy.db").string();
  std::string cfg = npmConfig(registry.URL(), fmt::format("database:\n  path: \"{}\"\n", dbPath));
  start({"serve", "-config", cfg});
  ASSERT_TRUE(ready()) << log();
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 2; ++i) ASSERT_EQ(get(tarball(i)).body, bodies[static_cast<size_t>(i)]) << log();
  }
  // Still serving, so still 200 for a load balancer.
  std::string degradedBody;
  auto healthStatus = [&] {
    RawResponse h = get("/health");
    EXPECT_EQ(h.status, 200) << h.body;
    auto body = boost::json::parse(h.body).as_object();
    std::string status(body.at("status").as_string());
    if (status == "degraded") degradedBody = h.body;
    return status;
  };
  ASSERT_EQ(healthStatus(), "ok");

  // The issue this guards against waited 13 to 59 s per request, growing
  // with each one. One busy time-out is 5 s, and the first miss of the hold
  // waits it whole (5.4 to 5.7 s with six copies of this test at once); a
  // second one, the least a stacked wait costs, would take it past 10 s. The
  // bound lies between the two, so that it tells one wait from two rather
  // than how busy the machine is.
  constexpr auto kAnswerWithin = std::chrono::seconds(8);
  testsupport::SQLiteWriteLock lock;
  ASSERT_TRUE(lock.Hold(dbPath, kHold + std::chrono::seconds(60)));
  const auto held = std::chrono::steady_clock::now();
  std::vector<std::string> seen;
  int misses = 0;
  // The cached files, a fresh miss, and the same miss again (still not
  // cached, so fetched again).
  while (std::chrono::steady_clock::now() - held < kHold && misses < kMisses) {
    const int miss = 2 + misses++;
    for (int i : {0, 1, miss, miss}) {
      const auto t0 = std::chrono::steady_clock::now();
      RawResponse r = get(tarball(i));
      const auto took = std::chrono::steady_clock::now() - t0;
      EXPECT_EQ(r.status, 200) << i << " " << r.body;
      EXPECT_EQ(r.body, bodies[static_cast<size_t>(i)]) << i;
      EXPECT_LT(took, kAnswerWithin) << tarball(i) << " took "
                                     << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
    seen.push_back(healthStatus());
    // Spread over the hold, so late requests show no waits stacked up
    // behind earlier ones.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  // Writes may take a busy time-out to be found failing; from then on the
  // instance says so until the lock is gone.
  const auto first = std::find(seen.begin(), seen.end(), "degraded");
  EXPECT_NE(first, seen.end()) << log();
  EXPECT_EQ(std::count(first, seen.end(), "degraded"), seen.end() - first) << fmt::format("{}", fmt::join(seen, " "));
  ASSERT_FALSE(degradedBody.empty());
  EXPECT_EQ(boost::json::serialize(boost::json::parse(degradedBody).at("checks")),
            "{\"database\":{\"status\":\"degraded\",\"error\":"
            "\"writing: database unavailable: database is locked\"},\"storage\":{\"status\":\"ok\"}}");
  lock.Release();
  EXPECT_EQ(healthStatus(), "ok") << log();

  // Cached again: the outage is over, and its count is said.
  const int after = 2 + misses;
  ASSERT_EQ(get(tarball(after)).body, bodies[static_cast<size_t>(after)]);
  ASSERT_EQ(get(tarball(after)).body, bodies[static_cast<size_t>(after)]);
  const auto asked = registry.Requests();
  EXPECT_EQ(std::count_if(asked.begin(), asked.end(),
                          [&](const auto& r) { return r.target == fmt::format("/pkg/-/pkg-1.0.{}.tgz", after); }),
            1);
  EXPECT_EQ(stop(), 0);
  // The first response of the outage in full, then the outage's count once
  // files are cached again: every miss was sent uncached at least once.
  const std::string text = log();
  std::vector<size_t> said;
  for (size_t at = text.find("msg=\"artifact sent to the client but not cached\""); at != std::string::npos;
       at = text.find("msg=\"artifact sent to the client but not cached\"", at + 1)) {
    said.push_back(at);
  }
  ASSERT_EQ(said.size(), 2u) << text;
  const std::string last = text.substr(said[1], text.find('\n', said[1]) - said[1]);
  const size_t countAt = last.find(" count=");
  ASSERT_NE(countAt, std::string::npos) << last;
  const int count = std::stoi(last.substr(countAt + 7));
  EXPECT_GE(count, misses) << last;
  EXPECT_LE(count, 2 * misses) << last;
  const std::vector<std::string> loud = loudLines(text);
  // The writes refused are said with the outage, once, not once per miss.
  EXPECT_LE(loud.size(), 3u) << fmt::format("{}", fmt::join(loud, "\n"));
  EXPECT_EQ(occurrences(text, "msg=\"database available again\""), 1u) << text;
}

TEST_F(ServeCommand, VersionLoadsNoConfiguration) {
  start({"serve", "-version", "-config", (dir.path() / "missing.yaml").string()});
  EXPECT_EQ(wait(), 0);
}

}  // namespace

// The Git cache directory belongs to one server: a second one on it stops
// at start, and the first gives it up when it stops.
TEST_F(ServeCommand, GitCacheDirectoryServesOneServerAtATime) {
  auto config = [&](uint16_t p, const std::string& name) {
    return dir.Write(name, fmt::format("listen: \"127.0.0.1:{}\"\n"
                                       "storage:\n  path: {}\n"
                                       "database:\n  path: {}\n"
                                       "git:\n  cache_dir: shared-git\n"
                                       "upstream:\n  allow_loopback: true\n  git:\n    forge: http://127.0.0.1:1/\n",
                                       p, name + "-blobs", name + ".db"));
  };
  start({"serve", "-config", config(port, "first.yaml")});
  ASSERT_TRUE(ready()) << log();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "shared-git" / ".gitcache-lock"));
  const pid_t first = pid;
  std::rename((dir.path() / "stderr").c_str(), (dir.path() / "first.log").c_str());

  start({"serve", "-config", config(freePort(), "second.yaml")});
  EXPECT_EQ(wait(), 1);
  const std::string abs = std::filesystem::canonical(dir.path() / "shared-git").string();
  EXPECT_NE(log().find("configuring git cache: git.cache_dir " + abs +
                       " is in use by another process; each needs its own"),
            std::string::npos)
      << log();

  pid = first;
  EXPECT_EQ(stop(), 0);
  port = freePort();
  start({"serve", "-config", config(port, "third.yaml")});
  ASSERT_TRUE(ready()) << log();
  EXPECT_EQ(stop(), 0);
}
