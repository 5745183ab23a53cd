// The hosted client against the built server: push, list, delete, the
// upload limit, conflicts and the bearer token, end to end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/http_test_client.h"
#include "support/local_files.h"
#include "support/temp_dir.h"

namespace {

using testsupport::RawConn;

constexpr std::string_view kToken = "s3cret-token";

class HostedCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string cfg = dir.Write("proxy.yaml", fmt::format("listen: \"127.0.0.1:{}\"\n"
                                                          "hosted:\n  enabled: true\n  token: \"{}\"\n"
                                                          "  max_upload_size: 1KB\n",
                                                          port, kToken));
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::filesystem::current_path(dir.path());
      FILE* f = std::freopen((dir.path() / "server.log").c_str(), "w", stderr);
      (void)f;
      ::execl(TW_PROXY_BINARY, TW_PROXY_BINARY, "serve", "-config", cfg.c_str(), nullptr);
      ::_exit(127);
    }
    for (;;) {
      if (RawConn::Dial(port)) break;
      ASSERT_NE(::waitpid(pid, nullptr, WNOHANG), pid) << dir.Read("server.log");
      ::usleep(10'000);
    }
  }
  void TearDown() override {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }

  struct Run {
    int status;
    std::string out, err;
  };
  // Runs "proxy hosted <args>" with the token (unless withToken is false).
  Run hosted(std::string_view args, bool withToken = true) {
    std::string env = fmt::format("PROXY_URL=http://127.0.0.1:{}/ {}", port,
                                  withToken ? fmt::format("PROXY_HOSTED_TOKEN={}", kToken) : "PROXY_HOSTED_TOKEN=");
    int st = dir.Run(fmt::format("env {} {} hosted {} >out.txt 2>err.txt", env, TW_PROXY_BINARY, args));
    return {st, dir.Read("out.txt"), dir.Read("err.txt")};
  }
  testsupport::RawResponse raw(std::string_view method, std::string_view target, std::string_view headers,
                               std::string_view body = "") {
    auto c = RawConn::Dial(port);
    EXPECT_TRUE(c);
    std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: x\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                  method, target, headers, body.size(), body);
    EXPECT_TRUE(c->Send(req));
    auto r = c->ReadResponse();
    EXPECT_TRUE(r);
    return r ? *r : testsupport::RawResponse{};
  }

  tarnwick::testing::TempDir dir;
  uint16_t port = testsupport::freePort();
  pid_t pid = -1;
};

TEST_F(HostedCommand, PushListDeleteEndToEnd) {
  dir.Write("files/tool.bin", "generic bytes");
  dir.Write("big.bin", std::string(1025, 'x'));
  ASSERT_EQ(dir.Run("mkdir -p pkg/package && printf '{\"name\":\"@acme/widget\",\"version\":\"1.2.0\"}' "
                    "> pkg/package/package.json && tar czf widget.tgz -C pkg package"),
            0);

  Run push = hosted("push generic tool 1.0 files/tool.bin");
  ASSERT_EQ(push.status, 0) << push.err;
  EXPECT_TRUE(push.out.starts_with("pushed generic tool@1.0 as tool.bin (13 bytes, sha256 ")) << push.out;

  Run npm = hosted("push npm @acme/widget 1.2.0 widget.tgz");
  ASSERT_EQ(npm.status, 0) << npm.err;
  EXPECT_TRUE(npm.out.starts_with("pushed npm @acme/widget@1.2.0 as widget-1.2.0.tgz")) << npm.out;
  // The manifest must name what was pushed.
  Run other = hosted("push npm @acme/other 1.2.0 widget.tgz");
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find("package manifest does not match the pushed name and version: package.json is "
                           "@acme/widget@1.2.0 (400 Bad Request)"),
            std::string::npos)
      << other.err;

  Run again = hosted("push generic tool 1.0 files/tool.bin");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err,
            "PUT /api/hosted/generic/tool/1.0/tool.bin: this file was already pushed; delete it first to push it "
            "again (409 Conflict)\n");

  Run big = hosted("push generic tool 1.0 big.bin");
  EXPECT_EQ(big.status, 1);
  EXPECT_EQ(big.err, "PUT /api/hosted/generic/tool/1.0/big.bin: archive exceeds hosted.max_upload_size "
                     "(413 Request Entity Too Large)\n");

  Run list = hosted("list generic tool", false);
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(list.out.starts_with("VERSION  FILENAME  SIZE  SHA256")) << list.out;
  EXPECT_NE(list.out.find("1.0      tool.bin  13    "), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("big.bin"), std::string::npos) << list.out;

  Run del = hosted("delete generic tool 1.0 tool.bin");
  ASSERT_EQ(del.status, 0) << del.err;
  EXPECT_EQ(del.out, "deleted generic tool@1.0 tool.bin\n");
  Run delAgain = hosted("delete generic tool 1.0");
  EXPECT_EQ(delAgain.err,
            "DELETE /api/hosted/generic/tool/1.0: no pushed artifacts for this version (404 Not Found)\n");
  EXPECT_EQ(hosted("push generic tool 1.0 files/tool.bin").status, 0);

  // The token never reaches the log.
  EXPECT_EQ(dir.Read("server.log").find(kToken), std::string::npos);
}

TEST_F(HostedCommand, BearerTokenGuardsWrites) {
  struct Case {
    std::string_view what, auth;
    int want;
  };
  const std::string path = "/api/hosted/generic/tool/1.0/a.bin";
  for (const Case& c : std::initializer_list<Case>{
           {"no header", "", 401},
           {"basic scheme", "Authorization: Basic czNjcmV0\r\n", 401},
           {"bearer without token", "Authorization: Bearer \r\n", 401},
           {"wrong token", "Authorization: Bearer s3cret-tokem\r\n", 401},
           {"scheme in any case", "Authorization: bEaReR s3cret-token\r\n", 201},
       }) {
    auto r = raw("PUT", path, c.auth, "bytes");
    EXPECT_EQ(r.status, c.want) << c.what << ": " << r.body;
    if (c.want == 401) {
      EXPECT_EQ(r.header.Get("WWW-Authenticate"), "Bearer realm=\"proxy\"") << c.what;
      EXPECT_EQ(r.body, "{\"code\":\"UNAUTHORIZED\",\"message\":\"a valid bearer token is required\"}\n");
    }
  }
  EXPECT_EQ(raw("DELETE", path, "").status, 401);
  EXPECT_EQ(raw("GET", "/api/hosted/generic/tool", "").status, 200);

  // The client refuses to send a write without a token; listing needs none.
  Run push = hosted("push generic tool 1.0 proxy.yaml", false);
  EXPECT_EQ(push.status, 1);
  EXPECT_EQ(push.err, "PROXY_HOSTED_TOKEN must be set to the proxy's hosted.token\n");
  Run npmFile = hosted("delete npm widget 1.0.0 widget-1.0.0.tgz", false);
  EXPECT_TRUE(npmFile.err.starts_with("only generic files can be deleted one at a time\n")) << npmFile.err;
}

TEST_F(HostedCommand, RequestChecksBeforeTheBody) {
  const std::string auth = fmt::format("Authorization: Bearer {}\r\n", kToken);
  // Longer than any file system lets a file name be.
  const std::string longFile = "/api/hosted/generic/tool/1.0/" + std::string(300, 'a');
  struct Case {
    std::string_view method, target, body;
    int want;
    std::string_view message;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"PUT", "/api/hosted/npm/pkg", "x", 400, "path must be /api/hosted/{ecosystem}/{name}/{version}"},
           {"PUT", "/api/hosted/generic/tool/1.0", "x", 400, "path must be /api/hosted/generic/{name}/{version}/{file}"},
           {"PUT", "/api/hosted/pypi/x/1.0", "x", 400, "pushing packages is not supported for this ecosystem: pypi"},
           {"GET", "/api/hosted/pypi/x", "", 400, "pushing packages is not supported for this ecosystem"},
           {"PUT", "/api/hosted/generic/tool/1.0/a?sha256=abc", "x", 400, "sha256 must be 64 hex characters"},
           {"PUT", "/api/hosted/generic/tool/1.0/a", "", 400, "request body is empty"},
           {"PUT", "/api/hosted/generic/tool/%2E%2E/a", "x", 400, "package path contains parent directory segment"},
           {"PUT", "/api/hosted/generic/tool/1.0/a%0Db", "x", 400, "package path contains control character U+000D"},
           {"PUT", longFile, "x", 400,
            "invalid package name, version or file name: a path segment is longer than 255 bytes"},
           {"DELETE", "/api/hosted/generic/tool/1.0/a", "", 404, "no pushed file of this name for this version"},
       }) {
    auto r = raw(c.method, c.target, auth, c.body);
    EXPECT_EQ(r.status, c.want) << c.method << " " << c.target;
    EXPECT_NE(r.body.find(fmt::format("\"message\":\"{}\"", c.message)), std::string::npos)
        << c.method << " " << c.target << ": " << r.body;
  }
  auto empty = raw("GET", "/api/hosted/npm/%40scope%2Fpkg", "");
  EXPECT_EQ(empty.body, "{\"ecosystem\":\"npm\",\"name\":\"@scope/pkg\",\"artifacts\":[]}\n");
}

}  // namespace
