/*
 * Starts a child with posix_spawn in a process group of its own and connects each standard stream
 * that has a reader or writer through a pipe; the others go to /dev/null. The parent end of each
 * pipe is made non-blocking and handed to a copy thread. The shared State holds the pid, the count
 * of running copies, their first error and a wake pipe, and the copy threads, the cancel callback
 * and Wait all meet on its mutex. Wait sees the exit without reaping, kills the group if a cancel
 * came first, reaps, gives the copies WaitDelay to finish, then wakes them to stop, joins them and
 * turns the status into an error.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace tarnwick::base {

namespace {

Error errnoError(std::string_view what, int e) { return Error::New(fmt::format("{}: {}", what, std::strerror(e))); }

// SIGKILL gives "killed", so Wait's message reads "signal: killed"; unlisted signals read "signal
// N".
std::string signalName(int sig) {
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGPIPE: return "broken pipe";
    case SIGSEGV: return "segmentation fault";
    case SIGABRT: return "aborted";
    case SIGINT: return "interrupt";
    default: return fmt::format("signal {}", sig);
  }
}

// Resetting to -1 lets cleanup run over arrays whose ends were partly closed already, with no
// descriptor closed twice.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

struct Process::State {
  pid_t pid = -1;
  Duration waitDelay{};
  Context ctx;
  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;  // the child is gone (waited for, not yet reaped)
  bool reaped = false;
  // Set only when the kill came before Wait saw the exit, so a context is blamed only for a child
  // it actually ended.
  bool killed = false;
  int pending = 0;  // copy threads still running
  Error copyErr;
  int wake[2] = {-1, -1};  // written to end the copies early
  std::vector<std::thread> copies;
  CancelRegistration cancelReg;

  // The negative pid signals the whole group, whose id is the child's pid because it was spawned
  // with setpgroup 0.
  void killGroup() {
    std::lock_guard g(mu);
    // The pid stays ours until it is reaped, so the group cannot be
    // someone else's yet.
    if (reaped || pid <= 0) return;
    killed = killed || !exited;
    ::kill(-pid, SIGKILL);
  }

  // Only the first error is kept; the notify wakes Wait, which waits for pending to reach zero.
  void finishCopy(const Error& err) {
    std::lock_guard g(mu);
    if (err && !copyErr) copyErr = err;
    --pending;
    cv.notify_all();
  }

  // Waits for readable data on fd, or for the wake pipe. False on wake.
  bool waitFd(int fd, short events) {
    std::array<pollfd, 2> p{pollfd{fd, events, 0}, pollfd{wake[0], POLLIN, 0}};
    for (;;) {
      int n = ::poll(p.data(), p.size(), -1);
      if (n < 0 && errno == EINTR) continue;
      // A wake wins even when fd is ready too; an error or hangup on fd returns true so the
      // following read or write reports it.
      if (p[1].revents != 0) return false;
      return true;
    }
  }
};

namespace {

// Copies the child's output from fd to w until its end or a wake.
void copyOut(const std::shared_ptr<Process::State>& st, int fd, Writer* w) {
  std::string buf(64 << 10, '\0');
  Error err;
  for (;;) {
    if (!st->waitFd(fd, POLLIN)) break;
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // The descriptor is non-blocking, so EAGAIN only means poll again.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero means every write end, the child's and any helper's, is closed.
    if (n <= 0) break;
    if (w != nullptr) {
      auto r = w->Write(std::string_view(buf.data(), static_cast<size_t>(n)));
      if (r.err || r.n != static_cast<size_t>(n)) {
        err = r.err ? r.err : ErrShortWrite;
        break;
      }
    }
  }
  ::close(fd);
  st->finishCopy(err);
}

// Writes everything r gives to the child's input, then closes it.
void copyIn(const std::shared_ptr<Process::State>& st, int fd, Reader* r) {
  std::string buf(64 << 10, '\0');
  Error err;
  bool done = false;
  while (!done) {
    // A read may return data and an error together: the data is written first, and the error is
    // looked at afterwards.
    auto rr = r->Read(buf);
    std::string_view chunk(buf.data(), rr.n);
    while (!chunk.empty()) {
      // Once woken, the rest of the input is dropped.
      if (!st->waitFd(fd, POLLOUT)) {
        done = true;
        break;
      }
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // A child that stops reading its input is its own business: what it
      // did with the rest shows in its exit status.
      if (n < 0) {
        done = true;
        break;
      }
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    if (rr.err) {
      // ErrEOF is the normal end of input, not a failure.
      if (!Is(rr.err, ErrEOF)) err = rr.err;
      break;
    }
  }
  ::close(fd);
  st->finishCopy(err);
}

}  // namespace

void BlockBrokenPipeInThisThread() {
  thread_local bool blocked = false;
  if (blocked) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  blocked = true;
}

uint64_t OpenFileLimit() {
  struct rlimit lim {};
  // Both a failed call and an unlimited limit give 0.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<uint64_t>(lim.rlim_cur);
}

Result<std::unique_ptr<Process>> Process::Start(Command cmd) {
  // Writes to a child that has gone must fail with EPIPE, not end us.
  static const bool ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)ignored;

  auto st = std::make_shared<State>();
  st->waitDelay = cmd.WaitDelay;
  st->ctx = cmd.Ctx;
  // A context that has already ended fails before any pipe exists.
  if (auto err = cmd.Ctx.Err()) return Fail(err);

  // Parent and child ends of each stream; -1 where the child gets /dev/null.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, errp[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* p : {in, out, errp, st->wake}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  // O_CLOEXEC keeps these ends out of other children; the child's ends reach it through dup2,
  // whose new descriptor has no close-on-exec flag.
  auto mkpipe = [&](int p[2]) -> bool { return ::pipe2(p, O_CLOEXEC) == 0; };
  // The wake pipe is always made; stderr has no pipe of its own when it shares stdout's writer.
  if (!mkpipe(st->wake) || (cmd.Stdin && !mkpipe(in)) || (cmd.Stdout && !mkpipe(out)) ||
      (cmd.Stderr && cmd.Stderr != cmd.Stdout && !mkpipe(errp))) {
    // errno is saved before cleanup's close calls can change it.
    int e = errno;
    cleanup();
    return Fail(errnoError("pipe", e));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto stream = [&](int target, int childEnd, int flags) {
    if (childEnd >= 0) posix_spawn_file_actions_adddup2(&fa, childEnd, target);
    else posix_spawn_file_actions_addopen(&fa, target, "/dev/null", flags, 0);
  };
  stream(0, in[0], O_RDONLY);
  stream(1, out[1], O_WRONLY);
  // With one writer for both, fd 1 and fd 2 are the same pipe end, so a single copy thread reads
  // both.
  stream(2, cmd.Stderr == nullptr ? -1 : (cmd.Stderr == cmd.Stdout ? out[1] : errp[1]), O_WRONLY);
  // Every other descriptor of ours stays out of the child, whether or not
  // whoever opened it asked for close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The child starts with nothing blocked and every signal at its default, so our ignored or
  // blocked SIGPIPE does not reach it.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // argv[0] is the path itself, and envp is exactly cmd.Env.
  std::vector<char*> argv{cmd.Path.data()};
  for (auto& a : cmd.Args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : cmd.Env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno.
  int rc = ::posix_spawn(&pid, cmd.Path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent's copies of the child ends must go, or the output pipes would never reach their
  // end.
  closeFd(in[0]);
  closeFd(out[1]);
  closeFd(errp[1]);
  if (rc != 0) {
    cleanup();
    return Fail(errnoError("fork/exec " + cmd.Path, rc));
  }
  st->pid = pid;

  for (int fd : {in[1], out[0], errp[0]}) {
    // Non-blocking, so a read or write after poll cannot hang past a wake.
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  // pending is raised before the thread exists, so Wait cannot see zero while a copy is still to
  // start.
  auto launch = [&](auto fn, int fd, auto* stream) {
    {
      std::lock_guard g(st->mu);
      ++st->pending;
    }
    st->copies.emplace_back([st, fn, fd, stream] { fn(st, fd, stream); });
  };
  if (in[1] >= 0) launch(copyIn, in[1], cmd.Stdin);
  if (out[0] >= 0) launch(copyOut, out[0], cmd.Stdout);
  if (errp[0] >= 0) launch(copyOut, errp[0], cmd.Stderr);
  in[1] = out[0] = errp[0] = -1;  // the copies own them now

  // The callback holds a weak pointer, so it does not keep State alive, and a cancel after the
  // Process is gone does nothing.
  std::weak_ptr<State> weak = st;
  st->cancelReg = cmd.Ctx.OnCancel([weak] {
    if (auto s = weak.lock()) s->killGroup();
  });
  return std::unique_ptr<Process>(new Process(std::move(st)));
}

pid_t Process::Pid() const { return st_->pid; }

Status Process::Wait() {
  State& st = *st_;
  if (st.reaped) return Fail("wait: process already waited for");
  // Wait without reaping first, so a kill racing with the end still names
  // our own child.
  siginfo_t info{};
  // WNOWAIT leaves the child unreaped, so its pid and group id cannot be reused while the kill
  // below runs.
  while (::waitid(P_PID, static_cast<id_t>(st.pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  bool killed;
  {
    std::lock_guard g(st.mu);
    st.exited = true;
    killed = st.killed;
    if (killed) ::kill(-st.pid, SIGKILL);  // helpers of a cancelled child go too
  }
  int status = 0;
  while (::waitpid(st.pid, &status, 0) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard g(st.mu);
    st.reaped = true;
  }
  // After reaping, the registration is dropped so a late cancel cannot signal a group id that is
  // free again.
  st.cancelReg.Reset();

  {
    std::unique_lock lk(st.mu);
    // If the copies are still running after waitDelay, one byte on the wake pipe makes each of
    // their polls return false.
    if (!st.cv.wait_for(lk, st.waitDelay, [&] { return st.pending == 0; })) {
      char b = 1;
      (void)!::write(st.wake[1], &b, 1);
    }
  }
  for (auto& t : st.copies) t.join();
  st.copies.clear();
  closeFd(st.wake[0]);
  closeFd(st.wake[1]);

  // A copy error is reported only when the child exited with 0; otherwise the exit status error
  // takes its place.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    if (st.copyErr) return Fail(st.copyErr);
    return {};
  }
  ExitStatus es;
  std::string msg;
  if (WIFEXITED(status)) {
    es.Code = WEXITSTATUS(status);
    msg = fmt::format("exit status {}", es.Code);
  } else {
    es.Signal = WTERMSIG(status);
    msg = "signal: " + signalName(es.Signal);
  }
  std::vector<Error> causes;
  // The context's error becomes a cause only when the kill came from cancellation.
  if (killed && st.ctx.Err()) causes.push_back(st.ctx.Err());
  return Fail(Error::WithPayload(std::move(msg), es, std::move(causes)));
}

Process::~Process() {
  if (!st_ || st_->reaped || st_->pid <= 0) return;
  st_->killGroup();
  (void)Wait();
}

Status Run(Command cmd) {
  auto p = Process::Start(std::move(cmd));
  if (!p) return Fail(p.error());
  return (*p)->Wait();
}

Result<std::string> LookPath(std::string_view name) {
  auto executable = [](const std::string& path) {
    struct stat sb{};
    return ::stat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  std::string n(name);
  // A name with a slash is checked as given; PATH is not searched.
  if (n.find('/') != std::string::npos) {
    if (executable(n)) return n;
    return Fail(Errorf("exec: {}: {}", n, ErrNotFoundInPath));
  }
  const char* path = ::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (true) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty entry means the working directory: PATH "/bin::/usr/bin" tries /bin, then ., then
    // /usr/bin, and an unset PATH tries only ./name.
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + n;
    if (executable(cand)) return cand;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Fail(Errorf("exec: \"{}\": {}", n, ErrNotFoundInPath));
}

}  // namespace tarnwick::base
