// A child process to run: program, arguments, environment, working directory,
// standard streams, a context whose end runs a cancellation hook, and process
// attributes. This is the one way the system starts a child. Children are spawned
// without a shell, as leaders of a new session (unless the attributes say
// otherwise), with every descriptor but the standard streams (and any extra files)
// closed, signals reset to their defaults, and an explicit environment.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "proc/not_found.h"

namespace kestrune::proc {

// Go's os.ErrProcessDone: the process has already been waited for.
inline const Error kErrProcessDone = Error::New("os: process already finished");
// Wait gave up on output that a surviving descendant still held open.
inline const Error kErrWaitAbandoned = Error::New("exec: output abandoned before I/O complete");
// Go's exec.ErrWaitDelay: the output was still held open when wait_delay ran out.
inline const Error kErrWaitDelay = Error::New("exec: WaitDelay expired before I/O complete");

// Receives a child's output on the thread that waits for the child.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view data) = 0;
};

// Collects everything written to it; safe to read while the child still writes.
class BufferWriter : public Writer {
 public:
  void Write(std::string_view data) override;
  std::string Contents() const;

 private:
  mutable std::mutex mu_;
  std::string data_;
};

// Where one standard stream of the child goes (or comes from, for stdin).
struct Stdio {
  enum class Kind {
    kNull,          // /dev/null
    kInherit,       // this process's own stream of the same number
    kFd,            // a descriptor the caller owns
    kPipe,          // a pipe whose other end the caller uses (StdinPipe, StdoutPipe, StderrPipe)
    kWriter,        // output copied into a Writer until every writer of the pipe closes it
    kData,          // stdin fed from a text, then closed
    kSameAsStdout,  // stderr only: the same destination as stdout
  };
  Kind kind = Kind::kNull;
  int fd = -1;
  std::shared_ptr<Writer> writer;
  std::string data;

  static Stdio Null() { return {}; }
  static Stdio Inherit() { return Make(Kind::kInherit); }
  static Stdio Fd(int fd) {
    Stdio s = Make(Kind::kFd);
    s.fd = fd;
    return s;
  }
  static Stdio Pipe() { return Make(Kind::kPipe); }
  static Stdio To(std::shared_ptr<Writer> writer) {
    Stdio s = Make(Kind::kWriter);
    s.writer = std::move(writer);
    return s;
  }
  static Stdio From(std::string data) {
    Stdio s = Make(Kind::kData);
    s.data = std::move(data);
    return s;
  }
  static Stdio SameAsStdout() { return Make(Kind::kSameAsStdout); }

 private:
  static Stdio Make(Kind kind) {
    Stdio s;
    s.kind = kind;
    return s;
  }
};

// Attributes of the started process; absent attributes mean the defaults.
struct ProcAttr {
  // Start the child as the leader of a new session, so that its process group id is
  // its own pid and one group signal reaches every descendant that stays in it.
  // Turn it off only for a child that must stay in this process's group.
  bool setsid = true;
};

// How a waited-for process ended.
struct ExitStatus {
  int code = -1;   // exit code; -1 when ended by a signal
  int signal = 0;  // the signal that ended it, else 0
  bool core_dumped = false;
  bool Success() const { return code == 0; }
  // Go's form: "exit status 2", "signal: killed".
  std::string String() const;
};

// The detail of an error for a process that did not exit with status 0.
struct ExitError {
  ExitStatus status;
};

class Command {
 public:
  // Go's exec.CommandContext(ctx, name, args...): a name without "/" is looked up
  // at Start on the search path of the child's environment (absolute directories
  // only); args do not include the name.
  Command(Context ctx, std::string name, std::vector<std::string> args = {});
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  // A started command that was never waited for is killed and reaped here, so no
  // zombie outlives it.
  ~Command();

  std::string path;               // the program; replaced by the resolved path at Start
  std::vector<std::string> args;  // argv, args[0] being the name as given
  // "K=V" entries; nullopt gives the child a snapshot of this process's environment
  // (taken through base/env). Later duplicates win.
  std::optional<std::vector<std::string>> env;
  std::string dir;  // working directory; empty keeps this process's
  // A directory descriptor (owned by the caller, kept open until Start returns) that
  // becomes the child's working directory, so that the child starts in the very
  // directory the caller opened even if its path has since been taken by another;
  // -1 for none. Not together with dir.
  int dir_fd = -1;
  Stdio std_in;
  Stdio std_out;
  Stdio std_err;
  std::vector<int> extra_files;  // become descriptors 3, 4, ... of the child
  std::optional<ProcAttr> attr;
  // Runs (once) when ctx ends while the process runs; empty kills the process
  // alone. Wait reports its error (or ctx.Err() when it returns success) for a
  // process that nevertheless exited with status 0. Must be quick: it runs on the
  // thread that ends the context.
  std::function<Error()> cancel;
  // Once the process has exited, how long Wait goes on copying output that a
  // descendant still holds open; then it gives the output up and, for a process
  // that exited with status 0, reports kErrWaitDelay. 0 or less: without limit.
  std::chrono::nanoseconds wait_delay{0};
  // Runs once on the waiting thread as soon as the process has exited, before its
  // remaining output is copied and while it is still unreaped, so that SignalGroup
  // can still reach what it left in its group.
  std::function<void()> on_exit;
  Context ctx;

  // Starts the process. Fails without starting when ctx has already ended.
  Error Start();
  // Waits for the process and for its output to be copied, then reaps it. Output
  // to writers and input from data are copied while Wait runs, so call it soon
  // after Start (the child only blocks on a full pipe until then). A
  // process that did not exit with status 0 gives an ExitError ("exit status 1",
  // "signal: killed"). Safe to call once, from one thread.
  Error Wait();
  Error Run();
  // Run with stdout collected (stderr too for CombinedOutput); the output so far
  // comes back also on failure, beside the error.
  struct OutputResult {
    std::string output;
    Error err;
  };
  OutputResult Output();
  OutputResult CombinedOutput();

  bool Started() const;
  // The process id once started, else 0.
  pid_t Pid() const;
  // Whether Wait has reaped the process.
  bool Reaped() const;
  std::optional<ExitStatus> State() const;

  // Sends sig to the process alone through its pidfd, which can never reach a
  // reused pid. kErrProcessDone once reaped; an error when never started.
  Error Signal(int sig);
  // Sends sig to the process group of a child started as session leader, only
  // while the leader has not been reaped (so the group id cannot have been reused).
  // False when nothing was sent.
  bool SignalGroup(int sig);
  // Sets the scheduling nice value of the process while it is unreaped.
  Error SetPriority(int nice);

  // The caller's ends of Stdio::Pipe streams, valid after Start; owned by the
  // command and closed once Wait has reaped the process. -1 when not a pipe.
  int StdinPipe() const { return stdin_pipe_; }
  int StdoutPipe() const { return stdout_pipe_; }
  int StderrPipe() const { return stderr_pipe_; }
  // Closes the stdin pipe early, so the child sees end of input.
  void CloseStdinPipe();

  // Makes a Wait that waits for output (after the process ended, or before) stop
  // copying, close its pipe ends and finish; it then reports kErrWaitAbandoned when
  // the process itself exited with success.
  void AbandonIO();

 private:
  Error Reap();
  // Closes our ends of the child's pipes and the copying descriptors.
  void CloseParentEnds();
  void ReleaseUnwaited();

  mutable std::mutex mu_;  // pid_, pidfd_, reaped_, state_
  pid_t pid_ = 0;
  int pidfd_ = -1;
  bool started_ = false;
  bool waited_ = false;
  bool reaped_ = false;
  bool session_leader_ = false;  // started with setsid; attr may change after Start
  std::optional<ExitStatus> state_;

  int abort_fd_ = -1;  // eventfd written by AbandonIO
  int stdin_pipe_ = -1;
  int stdout_pipe_ = -1;
  int stderr_pipe_ = -1;
  // Parent ends copied by Wait.
  int stdin_feed_ = -1;
  std::string stdin_data_;
  int stdout_copy_ = -1;
  int stderr_copy_ = -1;
  std::shared_ptr<Writer> stdout_writer_;
  std::shared_ptr<Writer> stderr_writer_;

  struct HookState;
  std::shared_ptr<HookState> hook_;
  DoneRegistration done_;
};

// write(2) without letting a reader that went away raise SIGPIPE in this process:
// the signal is blocked for this thread and any pending one consumed, so a closed
// pipe gives EPIPE.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t size);

// Go's exec.LookPath against the given PATH value: a name holding "/" is returned
// as is; otherwise the first absolute directory entry holding an executable regular
// file of that name. Empty and relative entries are never searched.
Result<std::string> LookPath(std::string_view name, std::string_view path_list);

}  // namespace kestrune::proc
