// The real git-lfs (Debian's) cloning a repository with an LFS object
// through the built proxy: the forge runs git's http-backend and answers
// the LFS batch API beside it with signed links to a separate object host.
// The object is downloaded once, then served from the cache, also while
// the batch API fails.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "net/client.h"
#include "support/git_forge.h"
#include "support/lfs_upstream.h"
#include "support/local_files.h"
#include "support/proxy_process.h"
#include "support/temp_dir.h"

namespace {

namespace tw = tarnwick;
using tarnwick::testing::TempDir;
using testsupport::Git;

// git-lfs as an installed filter, without touching any global configuration.
const std::vector<std::string> kLFSFilter = {"-c", "filter.lfs.process=git-lfs filter-process",
                                             "-c", "filter.lfs.smudge=git-lfs smudge -- %f",
                                             "-c", "filter.lfs.clean=git-lfs clean -- %f",
                                             "-c", "filter.lfs.required=true"};

class GitLFSThroughProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (dir.Run("command -v git-lfs >/dev/null") != 0) GTEST_SKIP() << "git-lfs is not installed (scripts/setup installs it)";
    forge.SetHook([this](tw::net::ResponseWriter& w, tw::net::Request& r, const std::string& body) {
      if (r.Path.find("/info/lfs/") == std::string::npos) return false;
      lfs.Batch(w, r, body);
      return true;
    });
    const std::string work = forge.MakeRepo("org/media.git");
    oid = lfs.Add(content);
    forge.CommitAndPush(work, ".gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n");
    forge.CommitAndPush(work, "model.bin",
                        fmt::format("version https://git-lfs.github.com/spec/v1\noid sha256:{}\nsize {}\n", oid,
                                    content.size()));
    const std::string cfg = dir.Write(
        "proxy.yaml", testsupport::proxyConfigHead(port, dir.path()) +
                          fmt::format("git:\n  cache_dir: \"{}/git\"\n"
                                      "upstream:\n  allow_loopback: true\n  git:\n    forge: \"{}\"\n",
                                      dir.path().string(), forge.URL()));
    ASSERT_TRUE(proxy.Start(TW_PROXY_BINARY, dir.path(), port, {"serve", "-config", cfg}))
        << testsupport::slurp(dir.path() / "stderr");
  }

  std::string repoURL() const { return fmt::format("http://127.0.0.1:{}/git/forge/org/media.git", port); }
  // Clones with LFS smudging; the object's content, or empty on failure.
  std::string cloneObject(const std::string& name) {
    std::vector<std::string> args = kLFSFilter;
    args.insert(args.end(), {"clone", "--quiet", repoURL(), name});
    int exit = -1;
    Git(dir.path().string(), args, {}, &exit);
    EXPECT_EQ(exit, 0) << name << "\n" << testsupport::slurp(dir.path() / "stderr");
    return testsupport::slurp(dir.path() / name / "model.bin");
  }

  testsupport::GitForge forge;
  testsupport::LFSUpstream lfs;
  TempDir dir;
  uint16_t port = testsupport::freePort();
  testsupport::ProxyProcess proxy;
  const std::string content = std::string(100'000, 'm') + "end of model\n";
  std::string oid;
};

TEST_F(GitLFSThroughProxy, ObjectsComeThroughTheProxyAndFromItsCache) {
  EXPECT_EQ(cloneObject("first"), content);
  EXPECT_EQ(lfs.Downloads(oid), 1);

  lfs.batchStatus = 503;
  EXPECT_EQ(cloneObject("second"), content);
  EXPECT_EQ(lfs.Downloads(oid), 1);

  // Nothing of the batch cached and the upstream failing: the LFS error.
  tw::net::Client client;
  auto req = tw::net::NewClientRequest(tw::base::Context(), "POST", repoURL() + "/info/lfs/objects/batch");
  req.Header.Set("Accept", "application/vnd.git-lfs+json");
  req.SetBody(fmt::format(R"({{"operation":"download","objects":[{{"oid":"{}","size":1}}]}})", std::string(64, 'c')));
  auto resp = client.Do(req);
  ASSERT_TRUE(resp);
  auto body = tw::base::ReadAll(*resp->Body);
  EXPECT_EQ(resp->StatusCode, 502);
  EXPECT_EQ(body ? *body : "", R"({"message":"upstream unavailable"})"
                               "\n");
}

}  // namespace
