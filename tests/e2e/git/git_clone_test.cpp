// The real git cloning and fetching through the built proxy from a loopback
// forge that runs git's own http-backend: both protocol versions, a fetch
// that sees upstream changes, a commit only a pull-request ref reaches
// fetched by id, a refused push, and a clone with the forge gone.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "net/client.h"
#include "support/git_forge.h"
#include "support/local_files.h"
#include "support/proxy_process.h"
#include "support/temp_dir.h"

namespace {

namespace tw = tarnwick;
using tarnwick::testing::TempDir;
using testsupport::Git;

struct answer {
  int status = 0;
  std::string body;
};

answer get(const std::string& url) {
  tw::net::Client client;
  auto resp = client.Get(tw::base::Context(), url);
  if (!resp) return {};
  auto body = tw::base::ReadAll(*resp->Body);
  (void)resp->Body->Close();
  return {resp->StatusCode, body ? *body : ""};
}

// The value of the sample line that starts with series, or -1.
double metric(const std::string& exposition, std::string_view series) {
  for (size_t at = exposition.find(series); at != std::string::npos; at = exposition.find(series, at + 1)) {
    if (at > 0 && exposition[at - 1] != '\n') continue;
    return std::stod(exposition.substr(at + series.size() + 1));
  }
  return -1;
}

class GitThroughProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    work = forge.MakeRepo("org/app.git");
    forge.CommitAndPush(work, "README", "hello\n");
    Git(work, {"tag", "v1"});
    Git(work, {"push", "--quiet", "origin", "v1", "HEAD:refs/heads/old"});
    // A commit that only the forge's pull-request ref reaches.
    Git(work, {"checkout", "--quiet", "-b", "pr"});
    forge.CommitAndPush(work, "PR", "change\n", {"HEAD:refs/pull/1/head"});
    pullCommit = Git(work, {"rev-parse", "HEAD"}).substr(0, 40);
    Git(work, {"checkout", "--quiet", "main"});

    const std::string cfg = dir.Write(
        "proxy.yaml", testsupport::proxyConfigHead(port, dir.path()) +
                          fmt::format("git:\n  cache_dir: \"{}/git\"\n  stale_max_age: \"1h\"\n"
                                      "upstream:\n  allow_loopback: true\n  git:\n    forge: \"{}\"\n",
                                      dir.path().string(), forge.URL()));
    ASSERT_TRUE(proxy.Start(TW_PROXY_BINARY, dir.path(), port, {"serve", "-config", cfg}))
        << testsupport::slurp(dir.path() / "stderr");
  }

  std::string base() const { return fmt::format("http://127.0.0.1:{}", port); }
  std::string repoURL() const { return base() + "/git/forge/org/app.git"; }
  std::string clone(int version, const std::string& name) {
    Git(dir.path().string(), {"-c", fmt::format("protocol.version={}", version), "clone", "--quiet", repoURL(), name});
    return (dir.path() / name).string();
  }
  double gitMetric(std::string_view name) {
    return metric(get(base() + "/metrics").body, fmt::format("{}{{ecosystem=\"git\",kind=\"artifact\"}}", name));
  }

  testsupport::GitForge forge;
  TempDir dir;
  uint16_t port = testsupport::freePort();
  testsupport::ProxyProcess proxy;
  std::string work, pullCommit;
};

TEST_F(GitThroughProxy, ClonesFetchesAndServesOffline) {
  const std::string upstreamHead = Git(work, {"rev-parse", "HEAD"});
  for (int version : {0, 2}) {
    const std::string c = clone(version, fmt::format("v{}", version));
    EXPECT_EQ(Git(c, {"rev-parse", "HEAD"}), upstreamHead) << version;
    EXPECT_EQ(testsupport::slurp(std::filesystem::path(c) / "README"), "hello\n");
  }
  EXPECT_EQ(gitMetric("proxy_cache_misses_total"), 1);
  EXPECT_EQ(gitMetric("proxy_cache_hits_total"), 1);

  const std::string remote = Git(dir.path().string(), {"ls-remote", repoURL()});
  EXPECT_NE(remote.find("refs/tags/v1"), std::string::npos) << remote;
  EXPECT_NE(remote.find("refs/heads/old"), std::string::npos) << remote;
  EXPECT_EQ(remote.find("refs/pull/"), std::string::npos) << remote;

  // Upstream changes: a new tag arrives, a deleted branch goes.
  Git(work, {"tag", "v2"});
  Git(work, {"push", "--quiet", "origin", "v2", ":refs/heads/old"});
  const std::string c = (dir.path() / "v2").string();
  Git(c, {"fetch", "--quiet", "--prune", "--tags", "origin"});
  const std::string refs = Git(c, {"for-each-ref", "--format=%(refname)"});
  EXPECT_NE(refs.find("refs/tags/v2"), std::string::npos) << refs;
  EXPECT_EQ(refs.find("refs/remotes/origin/old"), std::string::npos) << refs;

  // A commit no branch or tag reaches, asked for by id.
  Git(c, {"fetch", "--quiet", "origin", pullCommit});
  int exit = -1;
  Git(c, {"cat-file", "-e", pullCommit}, {}, &exit);
  EXPECT_EQ(exit, 0);

  // Pushing is refused.
  Git(c, {"push", "--quiet", "origin", "HEAD:refs/heads/new"}, {}, &exit);
  EXPECT_NE(exit, 0);
  answer push = get(repoURL() + "/info/refs?service=git-receive-pack");
  EXPECT_EQ(push.status, 403);
  EXPECT_EQ(push.body, "pushing is not supported\n");

  // With the forge gone, the copy checked within stale_max_age still serves.
  forge.Stop();
  const std::string offline = clone(2, "offline");
  EXPECT_EQ(Git(offline, {"rev-parse", "HEAD"}), upstreamHead);

  // The long deadlines reached the connection through every wrapping writer.
  EXPECT_EQ(testsupport::slurp(dir.path() / "stderr").find("cannot extend the request deadlines"), std::string::npos);
}

}  // namespace
