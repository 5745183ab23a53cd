/*
 * Runs real git fetches and plain HTTP requests through the cache's git relay, which serves each
 * registered upstream repository under a route URL of its own. Each test registers a route with an
 * upstream URL and a byte limit, where 0 means none. It uses the returned url, then reads the
 * route's answered, relayed, exceeded and full fields before calling remove. The fixture's forge
 * records every request it receives and can be scripted with a hook, so tests can check both what
 * reached upstream and how a faked answer comes back.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "base/io.h"
#include "base/process.h"
#include "gitcache/cache_fixture.h"
#include "gitcache/relay.h"
#include "net/client.h"
#include "net/status.h"

namespace tarnwick::gitcache::testing {
namespace {

namespace fs = std::filesystem;

// Adds n branches, each on a commit of its own, to the bare repository.
void addBranches(const std::string& bare, int n) {
  // Builds one fast-import stream for all n commits. The data count is the message length plus its
  // newline: for i = 12 the message is c12 and the count is 4.
  std::string stream;
  for (int i = 0; i < n; ++i) {
    stream += fmt::format("commit refs/heads/b{}\ncommitter T <t@example.invalid> 1700000000 +0000\ndata {}\nc{}\n\n",
                          i, fmt::format("c{}", i).size() + 1, i);
  }
  // The stream goes to git on standard input, so the command is built and run here with the
  // forge's git environment.
  base::Command cmd;
  cmd.Path = *base::LookPath("git");
  cmd.Args = {"-C", bare, "fast-import", "--quiet"};
  cmd.Env = testsupport::GitEnv(bare);
  auto in = base::NewStringReader(stream);
  cmd.Stdin = in.get();
  auto st = base::Run(std::move(cmd));
  // A failed assertion here returns only from this helper; the calling test goes on.
  ASSERT_TRUE(st) << st.error().Message();
}

struct Got {
  int status = 0;
  std::string type, body;
  base::Error err;
};

// Reports a transport failure in err with status left at 0, and a failed body read in err with the
// status kept. An empty body argument sends no body at all.
Got get(const std::string& url, const std::string& method = "GET", std::string body = "") {
  net::Client client;
  net::ClientRequest req = net::NewClientRequest(base::Context(), method, url);
  if (!body.empty()) req.SetBody(std::move(body));
  Got g;
  auto resp = client.Do(req);
  if (!resp) {
    g.err = resp.error();
    return g;
  }
  g.status = resp->StatusCode;
  g.type = std::string(resp->Header.Get("Content-Type"));
  auto b = base::ReadAll(*resp->Body);
  if (b) g.body = *b;
  else g.err = b.error();
  return g;
}

class RelayTest : public CacheTest {
 protected:
  void SetUp() override {
    cache = open(options());
    ASSERT_TRUE(cache);
  }
  // An empty bare repository outside the cache directory, used as the destination of a fetch
  // through the relay.
  std::string mirrorDir(const std::string& name) {
    auto p = dir.path() / name;
    fs::create_directories(p);
    testsupport::Git(p.string(), {"init", "--quiet", "--bare"});
    return p.string();
  }
  std::string refs(const std::string& repo) {
    return testsupport::Git(repo, {"for-each-ref", "--format=%(objectname) %(refname)", "refs/heads/", "refs/tags/"});
  }

  testsupport::GitForge forge;
  std::shared_ptr<Cache> cache;
};

TEST_F(RelayTest, GitFetchesTheFixtureThroughARouteInBothProtocols) {
  forge.MakeRepo("org/app.git");
  const std::string bare = (forge.root() / "org/app.git").string();
  addBranches(bare, 1500);  // enough wants for a chunked request body
  forge.MakeRepo("org/small.git");
  addBranches((forge.root() / "org/small.git").string(), 40);  // a gzip request body

  // Both protocol versions go through the same route setup, so each of the four fetches must leave
  // the mirror's branches and tags equal to the forge's.
  for (std::string version : {"0", "2"}) {
    for (std::string name : {"app", "small"}) {
      auto reg = cache->gitRelay().registerRoute(forge.URL() + "/org/" + name + ".git", 0, nullptr);
      const std::string mirror = mirrorDir("v" + version + "-" + name + ".git");
      // A request larger than git's post buffer goes chunked, a smaller one
      // over 1 KiB gzip-encoded.
      testsupport::Git(mirror, {"-c", "protocol.version=" + version, "-c", "http.postBuffer=" + std::string(name == "app" ? "65536" : "1048576"), "fetch", "--quiet", reg.url,
                                "+refs/heads/*:refs/heads/*", "+refs/tags/*:refs/tags/*"});
      EXPECT_EQ(refs(mirror), refs((forge.root() / ("org/" + name + ".git")).string())) << version << name;
      // A successful fetch must mark the route answered and count relayed traffic.
      EXPECT_TRUE(reg.route->answered) << version << name;
      EXPECT_GT(reg.route->relayed.load(), 0);
      reg.remove();
    }
  }
  // At least one POST must reach the forge still gzip-encoded, and at least one body above 65520
  // bytes must arrive from the chunked app fetch.
  bool sawGzip = false, sawLarge = false;
  for (const auto& r : forge.Requests()) {
    if (r.method != "POST") continue;
    sawGzip = sawGzip || r.header.Get("Content-Encoding") == "gzip";
    sawLarge = sawLarge || r.body.size() > 65520;

    // Only upload-pack POSTs may reach upstream.
    EXPECT_TRUE(r.target.ends_with("/git-upload-pack")) << r.target;
  }
  EXPECT_TRUE(sawGzip);
  EXPECT_TRUE(sawLarge);
}

TEST_F(RelayTest, ForwardsOnlyTheTwoFetchRequests) {
  forge.MakeRepo("org/app.git");
  auto reg = cache->gitRelay().registerRoute(forge.URL() + "/org/app.git", 0, nullptr);
  const std::string base = cache->gitRelay().base();
  struct Case {
    std::string name, method, url;
  };
  for (const Case& c : std::vector<Case>{
           {"unregistered route", "GET", base + "/0123456789abcdef0123456789abcdef/info/refs?service=git-upload-pack"},
           {"receive-pack advertisement", "GET", reg.url + "/info/refs?service=git-receive-pack"},
           {"extra query", "GET", reg.url + "/info/refs?service=git-upload-pack&x=1"},
           {"no query", "GET", reg.url + "/info/refs"},
           {"push", "POST", reg.url + "/git-receive-pack"},
           {"upload-pack by GET", "GET", reg.url + "/git-upload-pack"},
           {"other file", "GET", reg.url + "/HEAD"},
       }) {
    // Each POST carries 0000, a flush packet, as its body. Every listed request, including the
    // wrong service, an extra query and a GET of upload-pack, gets the relay's own 404 text.
    Got g = get(c.url, c.method, c.method == "POST" ? "0000" : "");
    EXPECT_EQ(g.status, 404) << c.name;
    EXPECT_EQ(g.body, "404 page not found\n") << c.name;
  }
  // None of the refused requests reached the forge.
  EXPECT_TRUE(forge.Requests().empty());
  reg.remove();
  // After remove, even the route's valid advertisement URL is unknown.
  EXPECT_EQ(get(reg.url + "/info/refs?service=git-upload-pack").status, 404);
}

TEST_F(RelayTest, UpstreamAnswersReachGitExceptRedirects) {
  // Fakes three upstream answers by path prefix. Any other path returns false and falls through to
  // the forge, where a missing repository answers 404.
  forge.SetHook([](net::ResponseWriter& w, net::Request& r, const std::string&) {
    if (r.Path.starts_with("/moved/")) {
      w.Header().Set("Location", "http://elsewhere.invalid/");
      w.WriteHeader(302);
      return true;
    }
    if (r.Path.starts_with("/private/")) {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(401);
      (void)w.Write("Authentication required\n");
      return true;
    }
    if (r.Path.starts_with("/broken/")) {
      w.Header().Set("Content-Type", "text/html");
      w.WriteHeader(500);
      (void)w.Write("<p>oops</p>");
      return true;
    }
    return false;
  });
  struct Case {
    std::string repo;
    int status;
    std::string type, body;
  };
  // A redirect is not passed on but turned into a 502 with the relay's own text, while a 401 or
  // 500 keeps its upstream content type and body.
  for (const Case& c : std::vector<Case>{
           {"moved/app.git", 502, "text/plain; charset=utf-8", "upstream redirect not followed\n"},
           {"private/app.git", 401, "text/plain; charset=utf-8", "Authentication required\n"},
           {"broken/app.git", 500, "text/html", "<p>oops</p>"},
           {"missing/app.git", 404, "", ""},
       }) {
    auto reg = cache->gitRelay().registerRoute(forge.URL() + "/" + c.repo, 0, nullptr);
    Got g = get(reg.url + "/info/refs?service=git-upload-pack");
    EXPECT_EQ(g.status, c.status) << c.repo;
    if (!c.type.empty()) {
      EXPECT_EQ(g.type, c.type) << c.repo;
    }
    // The 404 body for a missing repository comes from the forge and is not compared.
    if (c.repo != "missing/app.git") {
      EXPECT_EQ(g.body, c.body) << c.repo;
    }
    reg.remove();
  }
  // A POST that is not answered 200 does not count as an answer.
  auto reg = cache->gitRelay().registerRoute(forge.URL() + "/private/app.git", 0, nullptr);
  // The 401 still reaches the client, but a POST only marks the route answered when upstream
  // replies 200.
  EXPECT_EQ(get(reg.url + "/git-upload-pack", "POST", "0000").status, 401);
  EXPECT_FALSE(reg.route->answered);
}

TEST_F(RelayTest, LimitStopsTheAnswerBeforeAnyByteBeyondIt) {
  const std::string work = forge.MakeRepo("org/app.git");
  // A fixed seed makes the noise the same on every run, and random bytes keep the pack above the
  // 20000-byte limit.
  std::mt19937 rng(7);
  std::string noise(200000, '\0');
  for (char& ch : noise) ch = static_cast<char>(rng());
  forge.CommitAndPush(work, "data.bin", noise);  // does not compress below the limit
  // The advertisement alone is a few hundred bytes: a limit inside it lets
  // exactly nothing through, since the read that crosses it is dropped.
  {
    auto reg = cache->gitRelay().registerRoute(forge.URL() + "/org/app.git", 50, nullptr);
    Got g = get(reg.url + "/info/refs?service=git-upload-pack");
    // The client sees the response cut short and at most the 50 allowed bytes.
    EXPECT_TRUE(g.err);  // the answer was cut off
    EXPECT_LE(g.body.size(), 50u);
    EXPECT_TRUE(reg.route->exceeded);
    reg.remove();
  }
  // A real fetch whose pack is larger than the limit fails.
  auto reg = cache->gitRelay().registerRoute(forge.URL() + "/org/app.git", 20000, nullptr);
  const std::string mirror = mirrorDir("limited.git");
  int code = 0;
  testsupport::Git(mirror, {"fetch", "--quiet", reg.url, "+refs/heads/*:refs/heads/*"}, {}, &code);
  EXPECT_NE(code, 0);
  EXPECT_TRUE(reg.route->exceeded);
  EXPECT_FALSE(reg.route->full);
  // The failed fetch left the mirror without any refs.
  EXPECT_TRUE(refs(mirror).empty());
  // Without a limit the same fetch goes through.
  auto open = cache->gitRelay().registerRoute(forge.URL() + "/org/app.git", 0, nullptr);
  testsupport::Git(mirror, {"fetch", "--quiet", open.url, "+refs/heads/*:refs/heads/*"});
  EXPECT_FALSE(refs(mirror).empty());
}

TEST_F(RelayTest, UnreachableUpstreamIsABadGateway) {
  // Nothing is expected to listen on port 1 of the loopback address, so the connection to upstream
  // fails.
  auto reg = cache->gitRelay().registerRoute("http://127.0.0.1:1/org/app.git", 0, nullptr);
  Got g = get(reg.url + "/info/refs?service=git-upload-pack");
  EXPECT_EQ(g.status, 502);
  EXPECT_EQ(g.body, "upstream request failed\n");
  // The failure is logged as well as answered with a 502.
  EXPECT_NE(log.text().find("git relay: upstream request failed"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::gitcache::testing
