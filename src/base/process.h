#pragma once
// Child processes shaped like Go's exec.Cmd: a program, its arguments and
// exactly the environment given (nothing of ours leaks in), standard streams
// connected to our readers and writers, and a Context whose end kills the
// child together with every helper it started. Descriptors of this process
// never reach the child: it gets its three standard streams and nothing else.
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/io.h"
#include "base/result.h"

namespace tarnwick::base {

// How a child ended when it did not exit with status 0. The error's text is
// "exit status N" or "signal: killed" (the signal's name).
struct ExitStatus {
  int Code = -1;    // exit code; -1 when a signal ended it
  int Signal = 0;   // the signal that ended it, or 0
};

// A child killed because its Context ended fails with an error that also
// wraps the Context's error, so base::Is(err, ErrCanceled) tells it apart.
inline const Error ErrNotFoundInPath = Error::New("executable file not found in $PATH");

struct Command {
  std::string Path;               // the program, an absolute path
  std::vector<std::string> Args;  // its arguments, without the program name
  std::vector<std::string> Env;   // the child's whole environment, "K=V" each
  // Standard input: read to its end and written to the child, then closed;
  // none gives the child an empty input. The reader must come to an end.
  Reader* Stdin = nullptr;
  // Standard output and error: everything the child writes goes to these;
  // none discards it. One writer for both gets both through one pipe, in the
  // order the child wrote them. A writer that fails stops the copy, and the
  // child then finds its output closed.
  Writer* Stdout = nullptr;
  Writer* Stderr = nullptr;
  // When this ends before the child has, the child's process group is killed.
  Context Ctx;
  // Once the child has exited or been killed, how long Wait waits for its
  // output streams to reach their end (helpers may hold them open); then
  // they are closed and Wait returns.
  Duration WaitDelay = std::chrono::seconds(5);
};

class Process {
 public:
  // Starts cmd in a process group of its own. A program that cannot be
  // started fails here ("fork/exec <path>: <reason>").
  static Result<std::unique_ptr<Process>> Start(Command cmd);
  ~Process();  // kills and reaps a child not waited for
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const;
  // Waits for the child to end and for its streams; reaps it. Fails with an
  // ExitStatus payload when it did not exit with status 0, or with the
  // failure of the input or output copy. Call once.
  Status Wait();

  struct State;

 private:
  explicit Process(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

// Start and Wait.
Status Run(Command cmd);

// The first executable file named name in the directories of $PATH (an
// empty entry is the working directory, as the shell reads it); a name with
// a slash is taken as it is.
Result<std::string> LookPath(std::string_view name);

// Blocks SIGPIPE in the calling thread (once per thread), for sends that
// cannot pass MSG_NOSIGNAL (sendfile, libraries' own sends): a peer that
// hung up would otherwise raise it and end the process. A pending one stays
// harmlessly pending and the send reports EPIPE instead.
void BlockBrokenPipeInThisThread();

// The process's soft limit on open descriptors; 0 when unlimited or unknown.
uint64_t OpenFileLimit();
// How many of openFiles descriptors storage may keep open between reads: a
// quarter, so that connections, database handles and files being written
// keep the rest (the server's connection budget leaves the same share).
inline uint64_t KeptFilesShare(uint64_t openFiles) { return openFiles / 4; }

}  // namespace tarnwick::base
