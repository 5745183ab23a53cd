/*
 * Drives the git smart-HTTP handler against a local git forge, handing requests straight to
 * serve() as the router would, with "/git" already removed. SetUp only registers two upstreams
 * that point at the forge. Each test must then call start(), which builds a mirror cache in a
 * temporary directory from those upstreams and creates the handler over it. TearDown drops the
 * handler before closing the cache. The tests cover the order and wording of refusals, how
 * repository paths map to mirrors, a real protocol v2 fetch, the request body limit, cancelled
 * clients, and the per-write stall over a real socket.
 */
#include "handlers/git/handler.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "base/sync.h"
#include "net/server.h"

#include "base/log.h"
#include "core/metadata/metadata_fixture.h"
#include "core/proxy_fixture.h"
#include "gitcache/cache.h"
#include "gitcache/upstream.h"
#include "support/git_forge.h"
#include "support/http_test_client.h"
#include "support/temp_dir.h"

namespace tarnwick::handler::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRequestType = "application/x-git-upload-pack-request";

// Frames a payload as a git pkt-line: four lowercase hex digits give the length including those
// four digits, then the payload follows. For example, "done\n" has 5 bytes, so it becomes
// "0009done\n".
std::string pkt(std::string_view payload) { return fmt::format("{:04x}{}", payload.size() + 4, payload); }

// A protocol v2 fetch of one object, as git sends it.
std::string fetchBody(std::string_view id) {
  // The command section comes first, then the "0001" delimiter packet, then the arguments, and the
  // "0000" flush packet ends the request. The id must be a full object id that the upstream holds.
  return pkt("command=fetch\n") + "0001" + pkt("no-progress\n") + pkt(fmt::format("want {}\n", id)) + pkt("done\n") +
         "0000";
}

class GitHandlerTest : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    // work is the forge's working clone; the stall test commits and pushes in it to make the
    // upstream repository larger.
    work = forge.MakeRepo("org/app.git");
    upstream.Git["gh"] = config::GitUpstream{forge.URL() + "/", {}};
    upstream.Git["corp"] = config::GitUpstream{forge.URL(), {"org/**"}};
  }
  void TearDown() override {
    handler.reset();
    // cache stays null when start() never ran or its assertion failed. Close's result is ignored
    // at teardown.
    if (cache) (void)cache->Close();
    ProxyTest::TearDown();
  }
  // Most tests pass no limit; the mirror test passes 64 KiB so that it can check the 413 answer.
  void start(int64_t maxRequestBody = 0) {
    gitcache::Options o;
    o.CacheDir = (cacheDir.path() / "git").string();
    // These windows are an hour long, far longer than any test here runs.
    o.RefreshWait = base::Hour;
    o.StaleMaxAge = base::Hour;
    o.maxRequestBody = maxRequestBody;
    o.Logger = base::Logger(base::NewDiscardHandler());
    // Mirror directories come from UpstreamDir over the name and URL, the same call dir() makes,
    // so tests can find mirrors on disk.
    for (const auto& [name, u] : upstream.Git) o.Upstreams[name] = gitcache::UpstreamDir(name, u.URL);
    auto c = gitcache::Cache::New(std::move(o));
    ASSERT_TRUE(c) << c.error().Message();
    cache = *c;
    handler = NewGitHandler(proxy_, cache, upstream);
    handler->WithBaseURL("http://proxy.example/");
  }
  std::string dir(std::string_view name) { return gitcache::UpstreamDir(name, forge.URL()); }

  // One request as the router hands it over: "/git" gone, path decoded.
  Recorder send(std::string_view method, std::string_view target, std::string_view type = "", std::string body = "",
                const base::Context& ctx = base::Context()) {
    net::Request r;
    r.Method = std::string(method);
    // Splits the target at the first '?'. Without one, q is npos and substr keeps the whole target
    // as the path.
    const size_t q = target.find('?');
    r.Path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) r.RawQuery = std::string(target.substr(q + 1));
    if (!type.empty()) r.Header.Set("Content-Type", type);
    // Every request claims protocol v2, which is the format fetchBody writes.
    r.Header.Set("Git-Protocol", "version=2");
    auto reader = base::NewStringReader(std::move(body));
    // r.Body points into reader, which lives until send returns, so it outlives serve().
    r.Body = reader.get();
    r.SetContext(ctx);
    Recorder w;
    handler->serve(w, r);
    return w;
  }

  testsupport::GitForge forge;
  tarnwick::testing::TempDir cacheDir;
  std::string work;
  config::UpstreamConfig upstream;
  std::shared_ptr<gitcache::Cache> cache;
  std::shared_ptr<GitHandler> handler;
};

// Each refusal must come as plain text with its exact message plus a newline. The /nope cases show
// that the method and content type are checked before the upstream name is looked up.
TEST_P(GitHandlerTest, RefusalsComeBeforeAnyMirrorIsOpened) {
  start();
  const std::string type(kRequestType);
  struct Case {
    std::string_view method, target, type;
    int status;
    std::string_view body;
  };
  // The content type must match exactly, so a charset suffix earns 415. HEAD and POST on info/refs
  // are 405. Dumb-protocol paths such as HEAD and objects/info/packs are 404. The path cases cover
  // an empty repository, an empty element, ".git" in the owner, a bare ".git", "..", a tab, a
  // backslash and DEL.
  for (const Case& tc : std::initializer_list<Case>{
           {"GET", "/gh/o/r.git/info/refs", "", 403, "only the smart HTTP protocol is supported"},
           {"GET", "/gh/o/r.git/info/refs?service=", "", 403, "only the smart HTTP protocol is supported"},
           {"GET", "/gh/o/r.git/info/refs?service=git-receive-pack", "", 403, "pushing is not supported"},
           {"POST", "/gh/o/r.git/git-receive-pack", type, 403, "pushing is not supported"},
           {"HEAD", "/gh/o/r.git/info/refs?service=git-upload-pack", "", 405, "method not allowed"},
           {"POST", "/gh/o/r.git/info/refs?service=git-upload-pack", "", 405, "method not allowed"},
           {"GET", "/gh/o/r.git/git-upload-pack", type, 405, "method not allowed"},
           {"POST", "/gh/o/r.git/git-upload-pack", "application/x-git-upload-pack-request; charset=utf-8", 415,
            "unsupported content type"},
           // Method and content type are checked before the upstream.
           {"POST", "/nope/o/r/git-upload-pack", "text/plain", 415, "unsupported content type"},
           {"PUT", "/nope/o/r/git-upload-pack", type, 405, "method not allowed"},
           {"GET", "/nope/o/r/info/refs?service=git-upload-pack", "", 404, "unknown upstream"},
           {"GET", "/gh/o/r.git/HEAD", "", 404, "not found"},
           {"GET", "/gh/o/r.git/objects/info/packs", "", 404, "not found"},
           {"GET", "/gh/info/refs?service=git-upload-pack", "", 404, "invalid repository path"},
           {"GET", "/gh/o//r/info/refs?service=git-upload-pack", "", 404, "invalid repository path"},
           {"GET", "/gh/o.git/r/info/refs?service=git-upload-pack", "", 404, "invalid repository path"},
           {"GET", "/gh/o/.git/info/refs?service=git-upload-pack", "", 404, "invalid repository path"},
           {"GET", "/gh/o/../r/info/refs?service=git-upload-pack", "", 404, "invalid repository path"},
           {"GET", "/gh/o/r\tx/info/refs?service=git-upload-pack", "", 404, "invalid repository path"},
           {"GET", "/gh/o/r\\x/info/refs?service=git-upload-pack", "", 404, "invalid repository path"},
           {"GET", "/gh/o/r\x7fx/info/refs?service=git-upload-pack", "", 404, "invalid repository path"},
           {"GET", "/corp/other/x/info/refs?service=git-upload-pack", "", 404, "repository not found"},
           // Refusals of the upstream itself, through the cache.
           {"GET", "/gh/org/missing.git/info/refs?service=git-upload-pack", "", 404, "repository not found"},
       }) {
    Recorder w = send(tc.method, tc.target, tc.type);
    EXPECT_EQ(w.code, tc.status) << tc.method << " " << tc.target;
    EXPECT_EQ(w.body, std::string(tc.body) + "\n") << tc.method << " " << tc.target;
    EXPECT_EQ(w.hdr.Get("Content-Type"), "text/plain; charset=utf-8") << tc.target;
  }
  // Only the missing repository reached the upstream.
  for (const auto& r : forge.Requests()) EXPECT_TRUE(r.target.starts_with("/org/missing.git/")) << r.target;
}

// The key is the upstream's mirror directory plus the path, with ".git" appended unless it is
// already there, so "r.git.git" stays as it is. The URL keeps the client's form and
// percent-encodes spaces and non-ASCII bytes. gh's trailing slash does not double the slash.
TEST_P(GitHandlerTest, RepositoryPathsNameOneMirrorAndTheUpstreamsOwnURL) {
  start();
  struct Case {
    std::string_view text;
    std::string key, url;
  };
  const std::string up = forge.URL();
  for (const Case& tc : std::initializer_list<Case>{
           {"gh/owner/repo.git", dir("gh") + "/owner/repo.git", up + "/owner/repo.git"},
           {"gh/owner/repo", dir("gh") + "/owner/repo.git", up + "/owner/repo"},
           {"gh/o/r.git.git", dir("gh") + "/o/r.git.git", up + "/o/r.git.git"},
           {"gh/o/my repo.git", dir("gh") + "/o/my repo.git", up + "/o/my%20repo.git"},
           {"gh/o/caf\xc3\xa9", dir("gh") + "/o/caf\xc3\xa9.git", up + "/o/caf%C3%A9"},
           {"gh/a/b/c/d.git", dir("gh") + "/a/b/c/d.git", up + "/a/b/c/d.git"},
           {"corp/org/x", dir("corp") + "/org/x.git", up + "/org/x"},
       }) {
    auto got = handler->repository(tc.text);
    // A status of 0 means the path was accepted; otherwise message says why.
    ASSERT_EQ(got.status, 0) << tc.text << ": " << got.message;
    EXPECT_EQ(got.value.key, tc.key) << tc.text;
    EXPECT_EQ(got.value.url, tc.url) << tc.text;
  }
}

// The refs GET comes first, and the POST then uses the form of the path without ".git"; both must
// land on the same mirror.
TEST_P(GitHandlerTest, ServesTheMirrorAndAnswersBodyFailures) {
  start(64 * 1024);
  Recorder refs = send("GET", "/gh/org/app.git/info/refs?service=git-upload-pack");
  ASSERT_EQ(refs.code, 200) << refs.body;
  EXPECT_EQ(refs.hdr.Get("Content-Type"), "application/x-git-upload-pack-advertisement");

  // rev-parse output ends in a newline, so the first 40 characters are the hex object id.
  const std::string head = testsupport::Git(work, {"rev-parse", "HEAD"}).substr(0, 40);
  Recorder pack = send("POST", "/gh/org/app/git-upload-pack", kRequestType, fetchBody(head));
  EXPECT_EQ(pack.code, 200);
  EXPECT_EQ(pack.hdr.Get("Content-Type"), "application/x-git-upload-pack-result");
  // The v2 fetch response carries a "packfile" section header, so finding the word shows that a
  // pack was produced.
  EXPECT_NE(pack.body.find("packfile"), std::string::npos);
  int mirrors = 0;
  // Counts the directories under the gh mirror's "org" folder. Both path forms map to the key
  // org/app.git, so exactly one is expected.
  for (const auto& e : fs::directory_iterator(cacheDir.path() / "git" / dir("gh") / "org")) mirrors += e.is_directory();
  EXPECT_EQ(mirrors, 1) << "both forms of the path share one mirror";

  // The body is one byte over the 64 KiB limit passed to start(). The '0' bytes are not valid
  // pkt-lines, and the 413 shows that the size is refused first.
  Recorder tooLarge = send("POST", "/gh/org/app.git/git-upload-pack", kRequestType, std::string(64 * 1024 + 1, '0'));
  EXPECT_EQ(tooLarge.code, 413);
  EXPECT_EQ(tooLarge.body, "request body too large\n");
}

// The context is cancelled before the request, so the handler must write neither a status nor a
// body; the Recorder's code stays 0.
TEST_P(GitHandlerTest, NothingIsWrittenForAClientThatHasGone) {
  start();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  Recorder w = send("GET", "/gh/org/missing.git/info/refs?service=git-upload-pack", "", "", ctx);
  EXPECT_EQ(w.code, 0);
  EXPECT_TRUE(w.body.empty());
}

// Over a real connection: each write may stall for writeStall, a transfer
// as a whole for hours.
TEST_P(GitHandlerTest, AClientThatStopsReadingIsCutAfterOneStall) {
  {
    // A fixed seed yields the same 12 MiB of random, hardly compressible bytes on every run, so
    // the pack stays larger than 12 MiB.
    std::mt19937_64 rnd(7);
    std::string blob(12 << 20, '\0');
    for (auto& ch : blob) ch = static_cast<char>(rnd());
    std::ofstream(fs::path(work) / "blob", std::ios::binary) << blob;
  }
  testsupport::Git(work, {"add", "blob"});
  testsupport::Git(work, {"commit", "--quiet", "-m", "blob"});
  // Pushing puts the large commit into the forge's repository, which is what the proxy mirrors.
  testsupport::Git(work, {"push", "--quiet", "origin", "HEAD"});
  const std::string head = testsupport::Git(work, {"rev-parse", "HEAD"}).substr(0, 40);
  // The cache is built only after the push. The advertisement request opens the mirror before the
  // socket tests start.
  start();
  ASSERT_EQ(send("GET", "/gh/org/app.git/info/refs?service=git-upload-pack").code, 200);

  auto done = std::make_shared<base::Event>();
  // done is set whenever serve() returns, whether it finished or gave up. The lambda captures by
  // reference, so it sees the later reassignment of done.
  net::Server srv([&](net::ResponseWriter& w, net::Request& r) {
    handler->serve(w, r);
    done->Set();
  });
  // Port 0 lets the system pick a free port, which srv.Port() reads back.
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  ASSERT_TRUE(srv.Start());
  const std::string body = fetchBody(head);
  const std::string request = fmt::format(
      "POST /gh/org/app.git/git-upload-pack HTTP/1.1\r\nHost: t\r\nContent-Type: {}\r\nGit-Protocol: version=2\r\n"
      "Content-Length: {}\r\n\r\n{}",
      kRequestType, body.size(), body);

  // A slow reader that keeps reading gets the whole pack, though the
  // transfer as a whole takes longer than one stall.
  handler->writeStall = std::chrono::seconds(3);
  {
    auto conn = testsupport::RawConn::Dial(srv.Port(), std::chrono::seconds(60));
    ASSERT_TRUE(conn);
    // A 64 KiB receive buffer, drained 64 KiB every 20 ms, holds the pace near 3 MiB/s. At that
    // pace 12 MiB takes roughly four seconds, which is longer than the 3 s stall, yet no single
    // write waits that long.
    int small = 64 << 10;
    ::setsockopt(conn->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string closing = request;
    // "Connection: close" is inserted after the request line, so the server closes once the
    // response is sent and RecvSome returns 0 at the end.
    closing.insert(closing.find("\r\n") + 2, "Connection: close\r\n");
    ASSERT_TRUE(conn->Send(closing));
    std::string got;
    std::string buf(64 << 10, '\0');
    const auto started = std::chrono::steady_clock::now();
    ssize_t n = 0;
    int err = 0;
    for (;;) {
      n = conn->RecvSome(buf);
      // errno is saved right after the receive, before anything else can change it, for the
      // failure message.
      err = errno;
      if (n <= 0) break;
      got.append(buf.data(), static_cast<size_t>(n));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GT(std::chrono::steady_clock::now() - started, handler->writeStall);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 100) << "; recv: " << (n == 0 ? "end of stream" : std::strerror(err));
    EXPECT_GT(got.size(), size_t{12 << 20});
    // The response is chunked. It must end with git's final flush packet "0000" and then the
    // chunked terminator, which shows the stream was not cut.
    EXPECT_TRUE(got.ends_with("0000\r\n0\r\n\r\n")) << "the pack ended as git ended it";
  }
  ASSERT_TRUE(done->WaitFor(std::chrono::seconds(60)));

  // One that stops reading is cut: the handler returns. The wait's bound
  // only ends a test that would otherwise hang.
  done = std::make_shared<base::Event>();
  // With a 4 KiB buffer that is never read, the socket buffers fill and the writes stop. A 200 ms
  // stall must then end serve().
  handler->writeStall = std::chrono::milliseconds(200);
  auto conn = testsupport::RawConn::Dial(srv.Port());
  ASSERT_TRUE(conn);
  int small = 4096;
  ::setsockopt(conn->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(conn->Send(request));
  // EXPECT rather than ASSERT, so that srv.Close() still runs if the wait fails.
  EXPECT_TRUE(done->WaitFor(std::chrono::seconds(60)));
  srv.Close();
}

// The suite is instantiated once, with the "sqlite" parameter, which also becomes the test-name
// suffix.
INSTANTIATE_TEST_SUITE_P(, GitHandlerTest, ::testing::Values("sqlite"), [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tarnwick::handler::testing
