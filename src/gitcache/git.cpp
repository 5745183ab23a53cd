#include <cstdlib>

#include "base/text.h"
#include "gitcache/cache.h"

namespace tarnwick::gitcache {

namespace {

// Settings every git child runs with. Fetches never follow a redirect the
// relay did not see; gc and maintenance never leave a detached process
// behind; objects arrive as packs kept whole; upload-pack serves wanted
// objects by id but never advertises the refs that hold them.
constexpr std::pair<const char*, const char*> gitSettings[] = {
    {"http.followRedirects", "false"},
    {"protocol.version", "2"},
    {"gc.autoDetach", "false"},
    {"maintenance.autoDetach", "false"},
    {"init.defaultBranch", "main"},
    {"transfer.unpackLimit", "1"},
    {"uploadpack.allowAnySHA1InWant", "true"},
    {"uploadpack.hideRefs", "refs/proxy/wanted/"},
    {"http.lowSpeedLimit", "1"},
    {"core.bigFileThreshold", "8m"},
};

}  // namespace

base::Command Cache::command(const base::Context& ctx, std::vector<std::string> extraEnv,
                             std::vector<std::string> args) const {
  base::Command cmd;
  cmd.Path = gitPath_;
  cmd.Args = std::move(args);
  cmd.Ctx = ctx;
  cmd.WaitDelay = std::chrono::seconds(5);
  // Nothing of the server's own environment but PATH reaches git: no GIT_*
  // variable of ours and no host or user configuration, since repository
  // names come from clients and settings there could run commands.
  const char* path = std::getenv("PATH");
  auto& env = cmd.Env;
  env.push_back(std::string("PATH=") + (path ? path : ""));
  env.push_back("HOME=" + tmpDir());
  env.push_back("LC_ALL=C");
  env.push_back("GIT_CONFIG_NOSYSTEM=1");
  env.push_back("GIT_CONFIG_GLOBAL=/dev/null");
  env.push_back("GIT_TERMINAL_PROMPT=0");
  env.push_back("GIT_ALLOW_PROTOCOL=http");
  constexpr size_t n = std::size(gitSettings) + 1;
  env.push_back(fmt::format("GIT_CONFIG_COUNT={}", n));
  for (size_t i = 0; i < std::size(gitSettings); ++i) {
    env.push_back(fmt::format("GIT_CONFIG_KEY_{}={}", i, gitSettings[i].first));
    env.push_back(fmt::format("GIT_CONFIG_VALUE_{}={}", i, gitSettings[i].second));
  }
  env.push_back(fmt::format("GIT_CONFIG_KEY_{}=http.lowSpeedTime", n - 1));
  env.push_back(fmt::format("GIT_CONFIG_VALUE_{}={}", n - 1, lowSpeedTime));
  for (auto& e : extraEnv) env.push_back(std::move(e));
  return cmd;
}

base::Result<std::string> Cache::run(const base::Context& ctx, const std::string& dir,
                                     std::vector<std::string> args) const {
  const std::string sub = args.empty() ? std::string() : args.front();
  std::vector<std::string> full{"-C", dir};
  for (auto& a : args) full.push_back(std::move(a));
  base::Command cmd = command(ctx, {}, std::move(full));
  base::StringWriter out;
  limitedBuffer errOut(4096);
  cmd.Stdout = &out;
  cmd.Stderr = &errOut;
  if (auto st = base::Run(std::move(cmd)); !st) {
    return base::Fail(base::Errorf("git {}: {}: {}", sub, st.error(), base::TrimSpace(errOut.buf)));
  }
  return std::move(out.buf);
}

}  // namespace tarnwick::gitcache
