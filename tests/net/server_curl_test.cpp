// End-to-end checks with the real curl command against the server, the
// router and the scriptable upstream of tests/support.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/io.h"
#include "net/router.h"
#include "net/server.h"
#include "support/upstream.h"

namespace tarnwick::net {
namespace {

// exit_code stays -1 when curl could not be started or did not exit normally.
struct CurlResult {
  int exit_code = -1;
  std::string out;
};

// Runs curl with args; stdout (and stderr when verbose) captured.
CurlResult curl(const std::string& args) {
  // stderr is merged into stdout, so the -v trace and curl's error messages land in out next to
  // the body. -sS hides the progress meter but keeps errors.
  std::string cmd = "curl -sS --max-time 20 " + args + " 2>&1";
  CurlResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = ::pclose(p);
  // WEXITSTATUS is read only for a normal exit; ending on a signal leaves -1.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Each route gives the upstream a fixed reply for a method and path, and Hits counts the requests
// each route received.
TEST(UpstreamWithCurl, ScriptedRoutes) {
  testsupport::Upstream up;
  up.Route("GET", "/x", {.status = 200, .body = "hi"});
  up.Route("GET", "/held", {.status = 429, .body = "slow down", .retry_after = "7"});
  up.Route("GET", "/chunks", {.body = "abcdefghij", .chunk_size = 3, .trailers = {{"X-Digest", "d1"}}});
  up.Route("GET", "/drop", {.body = std::string(1000, 'z'), .drop_after = 10});
  up.Route("GET", "/q?v=1", {.body = "with query"});

  // Two URLs in one curl call; the -v trace's reuse message shows the upstream kept the connection
  // alive.
  auto r = curl(up.URL() + "/x " + up.URL() + "/x -v");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // Two requests, one connection.
  EXPECT_NE(r.out.find("Re-using existing connection"), std::string::npos) << r.out;
  EXPECT_EQ(up.Hits("GET", "/x"), 2);

  r = curl("-i " + up.URL() + "/held");
  EXPECT_NE(r.out.find("HTTP/1.1 429 Too Many Requests"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Retry-After: 7"), std::string::npos) << r.out;

  // --raw keeps the chunk framing: "3\r\nabc\r\n" is the first 3-byte chunk of the 10-byte body,
  // and the trailer follows the last chunk.
  r = curl("--raw -i " + up.URL() + "/chunks");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("Transfer-Encoding: chunked"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("3\r\nabc\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("X-Digest: d1"), std::string::npos) << r.out;

  r = curl(up.URL() + "/drop -o /dev/null");
  // The upstream closes after 10 of the 1000 bytes, and curl must count the transfer as failed.
  EXPECT_NE(r.exit_code, 0) << "a dropped body must fail the transfer: " << r.out;

  // The query string is part of the route's key, and a path with no route gets a 404.
  r = curl(up.URL() + "/q?v=1");
  EXPECT_EQ(r.out, "with query");
  r = curl("-o /dev/null -w '%{http_code}' " + up.URL() + "/unknown");
  EXPECT_EQ(r.out, "404");
}

TEST(ServerWithCurl, UploadsHeadAndRawPaths) {
  Router rt;
  rt.Put("/up", [](ResponseWriter& w, Request& r) {
    auto body = base::ReadAll(*r.Body);
    (void)w.Write(fmt::format("{} bytes, length {}", body ? body->size() : 0, r.ContentLength));
  });
  rt.Get("/p/{name}/meta", [](ResponseWriter& w, Request& r) { (void)w.Write(std::string(r.PathValue("name"))); });
  rt.Get("/big", [](ResponseWriter& w, Request&) { (void)w.Write(std::string(100000, 'b')); });
  Server srv(rt.AsHandler());
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  srv.Start();
  std::string url = "http://" + srv.Addr();

  // curl sends "Expect: 100-continue" for large uploads, chunked when asked.
  auto r = curl("-T /dev/null " + url + "/up");
  // "-T /dev/null" uploads an empty file. The handler reads 0 bytes and sees ContentLength -1, as
  // it does for the chunked upload below.
  EXPECT_EQ(r.out, "0 bytes, length -1") << r.out;
  r = curl("--data-binary @" + std::string(TW_SOURCE_DIR) + "/CMakeLists.txt -X PUT -H 'Transfer-Encoding: chunked' " +
           url + "/up");
  EXPECT_NE(r.out.find("length -1"), std::string::npos) << r.out;
  r = curl("-X PUT -H 'Expect: 100-continue' --data-binary @" + std::string(TW_SOURCE_DIR) + "/CMakeLists.txt " + url +
           "/up");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // The whole file arrives: its exact size, read the same way the upload was.
  auto size = std::filesystem::file_size(std::string(TW_SOURCE_DIR) + "/CMakeLists.txt");
  // With "Expect: 100-continue" the server must let curl send and then read the whole declared
  // body. For example, a file of N bytes gives "N bytes, length N".
  EXPECT_EQ(r.out, fmt::format("{0} bytes, length {0}", size)) << r.out;

  // --path-as-is keeps the escapes, so "%40scope%2Fname" stays one segment and is decoded into the
  // path value.
  r = curl("--path-as-is " + url + "/p/%40scope%2Fname/meta");
  EXPECT_EQ(r.out, "@scope/name");

  // -I sends HEAD for a 100000-byte body. curl must finish without waiting for body bytes.
  r = curl("-I " + url + "/big");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("HTTP/1.1 200 OK"), std::string::npos) << r.out;

  // size_download confirms that GET delivers the full 100000 bytes.
  r = curl("-o /dev/null -w '%{http_code} %{size_download}' " + url + "/big");
  EXPECT_EQ(r.out, "200 100000");
  srv.Close();
}

}  // namespace
}  // namespace tarnwick::net
