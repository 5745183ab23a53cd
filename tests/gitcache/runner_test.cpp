/*
 * Tests how the cache starts git child processes, mostly by putting a shell stub named git first
 * on PATH in place of the real one. A test writes the stub script, opens a cache from the
 * fixture's options and calls run or command. The stub writes its arguments and its /proc
 * environment to files in the fixture directory, and the test reads them back line by line. The
 * tests cover the exact environment the child gets, the PATH entry when PATH is unset, isolation
 * from host and user git configuration, the error text of a failed run, and that a cancelled run
 * leaves no process behind. SetUp saves PATH and TearDown puts it back, so a test may change PATH
 * freely.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/file.h"
#include "gitcache/cache_fixture.h"

namespace tarnwick::gitcache::testing {
namespace {

namespace fs = std::filesystem;

// Puts a stub `git` first on PATH for the life of the fixture; the stub
// records its arguments and its environment exactly as it received them.
class RunnerTest : public CacheTest {
 protected:
  void SetUp() override {
    // getenv returns null when PATH is unset; that case is kept as empty text, so TearDown then
    // sets PATH to the empty string.
    const char* p = std::getenv("PATH");
    oldPath_ = p ? p : "";
    stubDir_ = dir.path() / "bin";
    fs::create_directories(stubDir_);
  }
  // gtest calls TearDown even after a failed ASSERT, so a test that stops early still leaves PATH
  // as it found it.
  void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }

  // PATH is rebuilt from the saved value on every call, so calling stub once per case in a loop
  // never puts the stub directory on PATH twice.
  void stub(const std::string& body) {
    const fs::path git = stubDir_ / "git";
    // The temporary ofstream is flushed and closed at the end of this statement, before the mode
    // changes and before any child can exec the file.
    std::ofstream(git) << "#!/bin/sh\n" << body;
    fs::permissions(git, fs::perms::owner_all);
    ::setenv("PATH", (stubDir_.string() + ":" + oldPath_).c_str(), 1);
  }
  // Base name only; the recording stub adds ".args" and ".env".
  std::string record() const { return (dir.path() / "record").string(); }
  // Each argument goes on its own line, so an argument with spaces stays one line.
  // /proc/$$/environ is NUL-separated, and tr turns it into one entry per line in the order the
  // child received them; $$ is the shell the runner started.
  std::string recordStub() const {
    return "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + record() + ".args\n" +
           "tr '\\0' '\\n' < /proc/$$/environ > " + record() + ".env\n";
  }

  fs::path stubDir_;
  std::string oldPath_;
};

// A missing file gives an empty vector, because the first getline already fails.
std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// GIT_DIR and GIT_SSH_COMMAND are set in this process only to show that neither reaches the child.
// They are unset before the first ASSERT, so a failure cannot leave them set for later tests.
TEST_F(RunnerTest, ChildGetsTheFixedEnvironmentAndNothingElse) {
  stub(recordStub());
  ::setenv("GIT_DIR", "/somewhere/else", 1);
  ::setenv("GIT_SSH_COMMAND", "touch /tmp/pwned", 1);
  Options o = options();
  // This value comes out as the last pair of the expected list, GIT_CONFIG_VALUE_10=30.
  o.lowSpeedTime = 30;
  auto c = open(o);
  ::unsetenv("GIT_DIR");
  ::unsetenv("GIT_SSH_COMMAND");
  ASSERT_TRUE(c);
  // The directory passed to run reaches git as "-C <dir>" ahead of the given arguments, as the
  // expected argument list shows.
  ASSERT_TRUE(c->run(base::Context(), "/mirror.git", {"symbolic-ref", "HEAD", "refs/heads/main"}));

  EXPECT_EQ(lines(record() + ".args"),
            (std::vector<std::string>{"-C", "/mirror.git", "symbolic-ref", "HEAD", "refs/heads/main"}));
  // The comparison is on the whole vector, so order counts. PATH is the parent's value passed
  // through with the stub directory first, HOME is the cache's temporary directory, and
  // GIT_CONFIG_COUNT=11 covers keys 0 through 10.
  const std::vector<std::string> want = {
      "PATH=" + stubDir_.string() + ":" + oldPath_,
      "HOME=" + c->tmpDir(),
      "LC_ALL=C",
      "GIT_CONFIG_NOSYSTEM=1",
      "GIT_CONFIG_GLOBAL=/dev/null",
      "GIT_TERMINAL_PROMPT=0",
      "GIT_ALLOW_PROTOCOL=http",
      "GIT_CONFIG_COUNT=11",
      "GIT_CONFIG_KEY_0=http.followRedirects", "GIT_CONFIG_VALUE_0=false",
      "GIT_CONFIG_KEY_1=protocol.version", "GIT_CONFIG_VALUE_1=2",
      "GIT_CONFIG_KEY_2=gc.autoDetach", "GIT_CONFIG_VALUE_2=false",
      "GIT_CONFIG_KEY_3=maintenance.autoDetach", "GIT_CONFIG_VALUE_3=false",
      "GIT_CONFIG_KEY_4=init.defaultBranch", "GIT_CONFIG_VALUE_4=main",
      "GIT_CONFIG_KEY_5=transfer.unpackLimit", "GIT_CONFIG_VALUE_5=1",
      "GIT_CONFIG_KEY_6=uploadpack.allowAnySHA1InWant", "GIT_CONFIG_VALUE_6=true",
      "GIT_CONFIG_KEY_7=uploadpack.hideRefs", "GIT_CONFIG_VALUE_7=refs/proxy/wanted/",
      "GIT_CONFIG_KEY_8=http.lowSpeedLimit", "GIT_CONFIG_VALUE_8=1",
      "GIT_CONFIG_KEY_9=core.bigFileThreshold", "GIT_CONFIG_VALUE_9=8m",
      "GIT_CONFIG_KEY_10=http.lowSpeedTime", "GIT_CONFIG_VALUE_10=30",
  };
  EXPECT_EQ(lines(record() + ".env"), want);

  // Upload-pack's one extra entry comes last.
  base::Command cmd = c->command(base::Context(), {"GIT_PROTOCOL=version=2"}, {"upload-pack"});
  // An extra entry given to command is appended after the fixed ones, and the size check shows
  // that nothing else is added.
  EXPECT_EQ(cmd.Env.back(), "GIT_PROTOCOL=version=2");
  EXPECT_EQ(cmd.Env.size(), want.size() + 1);
}

// PATH is read when a command is built, not when the cache opens, because unsetting it after open
// still changes the entry. PATH is restored before the check so that a failure does not leave it
// unset.
TEST_F(RunnerTest, UnsetPathGivesAnEmptyEntry) {
  auto c = open(options());
  ASSERT_TRUE(c);
  ::unsetenv("PATH");
  base::Command cmd = c->command(base::Context(), {}, {"version"});
  ::setenv("PATH", oldPath_.c_str(), 1);
  EXPECT_EQ(cmd.Env.front(), "PATH=");
}

// No stub is written here, so the real git runs.
TEST_F(RunnerTest, HostAndUserConfigurationChangeNothing) {
  // The server's own user has a configuration that would change the branch
  // of a new repository and run a command on every git start.
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  // The fsmonitor command would create the "ran" file if git ever ran it.
  std::ofstream(home / ".gitconfig") << "[init]\n\tdefaultBranch = hostbranch\n[core]\n\tfsmonitor = touch "
                                     << (dir.path() / "ran").string() << "\n";
  const char* oldHome = std::getenv("HOME");
  const std::string keepHome = oldHome ? oldHome : "";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("GIT_CONFIG_GLOBAL", (home / ".gitconfig").c_str(), 1);
  ::setenv("GIT_CONFIG_PARAMETERS", "'init.defaultbranch'='params'", 1);
  auto c = open(options());
  ASSERT_TRUE(c);
  const std::string repo = (dir.path() / "fresh.git").string();
  fs::create_directories(repo);
  // Both runs happen while HOME, GIT_CONFIG_GLOBAL and GIT_CONFIG_PARAMETERS are still overridden;
  // the environment is restored before any ASSERT can stop the test.
  auto st = c->run(base::Context(), repo, {"init", "--quiet", "--bare"});
  auto head = c->run(base::Context(), repo, {"symbolic-ref", "--quiet", "HEAD"});
  ::setenv("HOME", keepHome.c_str(), 1);
  ::unsetenv("GIT_CONFIG_GLOBAL");
  ::unsetenv("GIT_CONFIG_PARAMETERS");
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(head) << head.error().Message();
  // The default branch comes from the cache's own init.defaultBranch=main, not from hostbranch or
  // params. The output is git's stdout as written, with its trailing newline.
  EXPECT_EQ(*head, "refs/heads/main\n");
  EXPECT_FALSE(fs::exists(dir.path() / "ran"));
}

// The message has the form "git <first argument>: exit status N: <start of stderr>". In the first
// case 100 rounds of 100 zeros give 10,000 bytes, and only the first 4096 are kept. In the third
// case the leading spaces and trailing newlines are removed.
TEST_F(RunnerTest, FailureCarriesTheStartOfTheErrorOutput) {
  struct Case {
    std::string name, script, want;
  };
  const std::string marker = (dir.path() / "finished").string();
  const std::vector<Case> cases = {
      {"long error output",
       // 10,000 bytes of error output, then proof the child ran to its end.
       "i=0; while [ $i -lt 100 ]; do printf '%0100d' 0 >&2; i=$((i+1)); done; touch " + marker + "; exit 3\n",
       "git fetch: exit status 3: " + std::string(4096, '0')},
      {"no error output", "exit 1\n", "git fetch: exit status 1: "},
      {"trimmed", "printf '  fatal: no\\n\\n' >&2; exit 128\n", "git fetch: exit status 128: fatal: no"},
  };
  for (const auto& tc : cases) {
    // Each case writes its own stub and opens a new cache.
    stub(tc.script);
    auto c = open(options());
    ASSERT_TRUE(c);
    auto out = c->run(base::Context(), "/m.git", {"fetch"});
    ASSERT_FALSE(out) << tc.name;
    EXPECT_EQ(out.error().Message(), tc.want) << tc.name;
    EXPECT_TRUE(base::As<base::ExitStatus>(out.error())) << tc.name;
  }
  // Only the first case creates the marker, so this shows the child ran to its end even though
  // most of its error output was dropped.
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(RunnerTest, CancelledRunLeavesNoProcess) {
  // The stub starts a helper, as git fetch starts git-remote-http, tells the
  // test both are running, and waits.
  const std::string fifo = (dir.path() / "ready").string();
  // The fifo synchronises the test and the stub: each side blocks on open until the other side
  // opens it too.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string pids = (dir.path() / "pids").string();
  // The stub's pids file gets the background sleep first and then the shell's own pid; wait keeps
  // the shell alive until it is killed.
  stub("sleep 1000 & echo $! > " + pids + "\necho $$ >> " + pids + "\necho go > " + fifo + "\nwait\n");
  auto c = open(options());
  ASSERT_TRUE(c);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  base::Result<std::string> result = std::string();
  // ctx is copied into the lambda, so the thread keeps its own handle to the context.
  std::thread t([&, ctx = ctx] { result = c->run(ctx, "/m.git", {"fetch"}); });
  { std::ifstream(fifo) >> std::ws; }  // both processes are running now
  cancel();
  t.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), base::ErrCanceled)) << result.error().Message();
  // Every listed pid is polled for up to 10 seconds, at 10 ms intervals.
  for (const auto& line : lines(pids)) {
    const pid_t pid = std::stoi(line);
    // Gone, or at most a zombie waiting for whoever adopted it. The helper
    // is not the runner's child: it was sent SIGKILL with its group, which
    // the kernel carries out after kill() returns, a moment later on a
    // loaded machine.
    auto state = [&] {
      std::ifstream stat("/proc/" + line + "/stat");
      std::string pidText, comm, st;
      // /proc/<pid>/stat begins with the pid, the command name and the state letter. A missing
      // file reads as "gone". The command names here contain no spaces, so the third word is the
      // state.
      return stat >> pidText >> comm >> st ? st : std::string("gone");
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string st = state();
    while (st != "Z" && st != "gone" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      st = state();
    }
    EXPECT_TRUE(st == "Z" || st == "gone") << "process " << pid << " still runs: " << st;
  }
}

}  // namespace
}  // namespace tarnwick::gitcache::testing
