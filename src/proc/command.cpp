/*
 * Starts a child with posix_spawn, carries its input and output through pipes and reports how it
 * ended. Start turns the stream settings into file actions, spawns, opens a pidfd and hooks the
 * context's cancellation. Wait then runs one poll loop that feeds stdin, drains the outputs and
 * watches for the exit, and Reap collects the status. The lock mu_ guards the pid, the pidfd and
 * the state flags, so a signal sent from another thread cannot hit a process that took over a
 * reaped pid.
 */
#include "proc/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/env.h"
#include "base/strings.h"
#include "fileutil/os_error.h"

namespace kestrune::proc {
namespace {

// The errno's text as Go prints syscall errors: strerror with a lower-case start. The
// errno goes with it, so a missing program answers IsNotExist and its words can be
// said in the interface's language wherever the failure reaches a person.
Error ErrnoError(int err) {
  std::string text = std::strerror(err);
  // The second letter is tested so that a text opening with an acronym keeps its capitals: "No
  // such file or directory" is lowered, "RFS specific error" is not.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return fileutil::ErrnoErrorWithText(err, std::move(text));
}

// Takes the descriptor by reference and leaves -1 behind, so closing the same member twice does no
// harm to a number that was since reused.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Keeps parent-side descriptors out of 0..2 so that setting up the child's standard
// streams can never overwrite one of them.
int Lift(int fd) {
  // A negative value passes straight through, which lets callers wrap an opening call and test for
  // failure once.
  if (fd < 0 || fd > 2) return fd;
  int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return lifted;
}

struct PipeFds {
  int read = -1;
  int write = -1;
};

Result<PipeFds> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Errorf("pipe: %w", ErrnoError(errno)));
  PipeFds p{Lift(fds[0]), Lift(fds[1])};
  if (p.read < 0 || p.write < 0) {
    int err = errno;
    if (p.read >= 0) ::close(p.read);
    if (p.write >= 0) ::close(p.write);
    return Fail(Errorf("pipe: %w", ErrnoError(err)));
  }
  return p;
}

// A pidfd stays tied to one process, where a bare pid may be given to another after the reap.
int PidfdOpen(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int PidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Follows symbolic links and accepts any of the three execute bits, so it does not prove that this
// user may run the file. Directories, which usually carry those bits too, fail the regular-file
// test.
bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

// Blocks SIGPIPE for the calling thread only, so a write to a closed pipe comes back as EPIPE and
// the process-wide signal handling stays untouched.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t n = ::write(fd, data, size);
  int err = errno;
  if (n < 0 && err == EPIPE) {
    // The failed write left a SIGPIPE pending; it must be taken before the old mask returns or it
    // would be delivered then. The zero timeout keeps this from blocking.
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  // Restored last because the signal calls may have changed it, and Wait decides by errno whether
  // to close the feed.
  errno = err;
  return n;
}

namespace {

// si_status means the exit code or the signal number depending on si_code: a child that exits with
// 3 gives code 3, one killed by SIGKILL gives code -1 and signal 9.
ExitStatus StatusFromSiginfo(const siginfo_t& info) {
  ExitStatus st;
  if (info.si_code == CLD_EXITED) {
    st.code = info.si_status;
  } else {
    st.code = -1;
    st.signal = info.si_status;
    st.core_dumped = info.si_code == CLD_DUMPED;
  }
  return st;
}

}  // namespace

void BufferWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  data_.append(data);
}

std::string BufferWriter::Contents() const {
  std::lock_guard lock(mu_);
  return data_;
}

// Gives "exit status 3" for a plain exit and "signal: killed" for signal 9; a signal without a
// description is shown by its number.
std::string ExitStatus::String() const {
  if (signal == 0) return "exit status " + std::to_string(code);
  const char* descr = ::sigdescr_np(signal);
  std::string name = descr ? descr : "signal " + std::to_string(signal);
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
  std::string text = "signal: " + name;
  if (core_dumped) text += " (core dumped)";
  return text;
}

// What the cancel callback leaves for Wait: whether it ran and what the cancelling returned. It is
// shared with the callback, so it lasts as long as either side holds it.
struct Command::HookState {
  std::mutex mu;
  bool ran = false;
  Error err;
};

// The name goes into both path and args[0]. Start later replaces path with the file it found,
// while args[0] stays as the caller gave it.
Command::Command(Context context, std::string name, std::vector<std::string> arguments)
    : path(name), ctx(std::move(context)) {
  args.reserve(arguments.size() + 1);
  args.push_back(std::move(name));
  for (auto& a : arguments) args.push_back(std::move(a));
}

Command::~Command() {
  // The cancel callback refers to this object, so it is unhooked before anything it uses is taken
  // down.
  done_.Stop();
  ReleaseUnwaited();
  CloseFd(abort_fd_);
  CloseParentEnds();
}

void Command::CloseParentEnds() {
  CloseFd(stdin_pipe_);
  CloseFd(stdout_pipe_);
  CloseFd(stderr_pipe_);
  CloseFd(stdin_feed_);
  CloseFd(stdout_copy_);
  CloseFd(stderr_copy_);
}

// Ends a child that was started but never reaped, so that destroying the Command leaves neither a
// running leader nor a zombie. It blocks until the killed leader is gone.
void Command::ReleaseUnwaited() {
  std::unique_lock lock(mu_);
  if (!started_ || reaped_ || pidfd_ < 0) return;
  // The group goes first, while the unreaped leader still keeps its id from being reused.
  if (session_leader_) ::kill(-pid_, SIGKILL);
  PidfdSendSignal(pidfd_, SIGKILL);
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED) != 0 &&
         errno == EINTR) {
  }
  reaped_ = true;
  CloseFd(pidfd_);
}

bool Command::Started() const {
  std::lock_guard lock(mu_);
  return started_;
}

pid_t Command::Pid() const {
  std::lock_guard lock(mu_);
  return pid_;
}

bool Command::Reaped() const {
  std::lock_guard lock(mu_);
  return reaped_;
}

std::optional<ExitStatus> Command::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

Error Command::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (!started_) return Error::New("os: process not initialized");
  // After the reap the pidfd is closed, so this test under the lock also keeps a signal from going
  // to a stale descriptor.
  if (reaped_ || pidfd_ < 0) return kErrProcessDone;
  if (PidfdSendSignal(pidfd_, sig) != 0) {
    if (errno == ESRCH) return kErrProcessDone;
    return Errorf("os: signal %d: %w", sig, ErrnoError(errno));
  }
  return {};
}

bool Command::SignalGroup(int sig) {
  // The leader is reaped only under mu_, so while it is held and the leader is
  // unreaped its pid, which is the group id, cannot belong to anyone else.
  std::lock_guard lock(mu_);
  // Without a session of its own the child sits in the caller's group, and its pid names no group
  // of its own to signal.
  if (!started_ || reaped_ || !session_leader_) return false;
  return ::kill(-pid_, sig) == 0;
}

Error Command::SetPriority(int nice) {
  std::lock_guard lock(mu_);
  if (!started_) return Error::New("os: process not initialized");
  if (reaped_) return kErrProcessDone;
  // This call takes a pid, not a pidfd; holding mu_ with the child unreaped is what keeps the
  // number from meaning another process.
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(pid_), nice) != 0)
    return Errorf("setpriority: %w", ErrnoError(errno));
  return {};
}

void Command::CloseStdinPipe() {
  CloseFd(stdin_pipe_);
}

// Wakes the poll in Wait through the eventfd. Nothing reads the counter back, so a request made
// before Wait begins still ends it. Before Start there is no eventfd and the call does nothing.
void Command::AbandonIO() {
  if (abort_fd_ < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(abort_fd_, &one, sizeof one);
}

Error Command::Start() {
  if (Started()) return Error::New("exec: already started");
  if (args.empty()) args.push_back(path);
  if (Error err = ctx.Err()) return err;

  // A bare program name is looked up in the PATH the child will get, not in the parent's, when env
  // is set.
  EnvBuilder envb = env ? EnvBuilder(*env) : EnvBuilder::FromCurrent();
  std::string program = path;
  if (program.find('/') == std::string::npos) {
    auto found = LookPath(program, envb.Get("PATH").value_or(""));
    if (!found) return found.error();
    program = *found;
  }
  if (!dir.empty() && dir_fd >= 0) return Error::New("exec: both dir and dir_fd are set");
  if (dir_fd >= 0) {
    struct stat st;
    // Checked ahead of the spawn so that the error names the directory; a failing file action
    // would only surface as a failure to start the program.
    if (::fstat(dir_fd, &st) != 0) return Errorf("fchdir %d: %w", dir_fd, ErrnoError(errno));
    if (!S_ISDIR(st.st_mode)) return Errorf("fchdir %d: %w", dir_fd, ErrnoError(ENOTDIR));
  }
  if (!dir.empty()) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return Errorf("chdir %s: %w", dir, ErrnoError(errno));
    if (!S_ISDIR(st.st_mode)) return Errorf("chdir %s: %w", dir, ErrnoError(ENOTDIR));
  }

  // Every descriptor opened here is close-on-exec; the child gets only what the
  // file actions below hand it.
  std::vector<int> child_ends;  // closed in the parent after the spawn
  auto close_child_ends = [&] {
    for (int& fd : child_ends) CloseFd(fd);
  };
  int null_fd = -1;
  // Opened at the first stream that asks for it and then shared by the others; it sits in
  // child_ends once and is closed once.
  auto null_device = [&]() -> Result<int> {
    if (null_fd < 0) {
      null_fd = Lift(::open("/dev/null", O_RDWR | O_CLOEXEC));
      if (null_fd < 0) return Fail(Errorf("open /dev/null: %w", ErrnoError(errno)));
      child_ends.push_back(null_fd);
    }
    return null_fd;
  };

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  struct ActionsGuard {
    posix_spawn_file_actions_t* a;
    ~ActionsGuard() { posix_spawn_file_actions_destroy(a); }
  } actions_guard{&actions};

  std::shared_ptr<Writer> out_writer, err_writer;
  Stdio err_spec = std_err;
  if (err_spec.kind == Stdio::Kind::kWriter && std_out.kind == Stdio::Kind::kWriter &&
      err_spec.writer == std_out.writer) {
    err_spec = Stdio::SameAsStdout();  // one pipe keeps the interleaving as written
  }

  // Used for failures once streams are being set up: it closes both sides of the pipes made so
  // far, so nothing stays open after a Start that did not succeed.
  auto fail = [&](Error err) -> Error {
    close_child_ends();
    CloseParentEnds();
    return err;
  };

  auto setup = [&](const Stdio& stdio, int target, bool input) -> Error {
    switch (stdio.kind) {
      case Stdio::Kind::kInherit:
        return {};
      case Stdio::Kind::kNull: {
        int fd = TRY(null_device());
        posix_spawn_file_actions_adddup2(&actions, fd, target);
        return {};
      }
      case Stdio::Kind::kFd: {
        int fd = stdio.fd;
        if (fd < 0) return Errorf("exec: bad descriptor %d for stream %d", fd, target);
        // An earlier action may already have replaced a descriptor in 0..2. With stderr sent to
        // descriptor 1, for instance, stream 1 is set up first, so without this copy stderr would
        // follow the child's new stdout instead of the parent's.
        if (fd <= 2 && fd != target) {
          fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
          if (fd < 0) return Errorf("dup: %w", ErrnoError(errno));
          child_ends.push_back(fd);
        }
        posix_spawn_file_actions_adddup2(&actions, fd, target);
        return {};
      }
      case Stdio::Kind::kSameAsStdout:
        if (input) return Error::New("exec: stdin cannot be the same as stdout");
        // Refers to descriptor 1 as the child has it at that moment, which is why stdout has to be
        // set up before stderr.
        posix_spawn_file_actions_adddup2(&actions, 1, target);
        return {};
      case Stdio::Kind::kPipe:
      case Stdio::Kind::kWriter:
      case Stdio::Kind::kData: {
        if ((input && stdio.kind == Stdio::Kind::kWriter) || (!input && stdio.kind == Stdio::Kind::kData)) {
          return Errorf("exec: stream %d cannot be used for %s", target, input ? "input" : "output");
        }
        PipeFds p = TRY(MakePipe());
        int child_end = input ? p.read : p.write;
        int parent_end = input ? p.write : p.read;
        child_ends.push_back(child_end);
        posix_spawn_file_actions_adddup2(&actions, child_end, target);
        if (stdio.kind == Stdio::Kind::kPipe) {
          (target == 0 ? stdin_pipe_ : target == 1 ? stdout_pipe_ : stderr_pipe_) = parent_end;
        } else if (stdio.kind == Stdio::Kind::kData) {
          ::fcntl(parent_end, F_SETFL, ::fcntl(parent_end, F_GETFL) | O_NONBLOCK);
          // Only the parent's end is kept here; Wait writes the data piece by piece, so input
          // larger than the pipe's buffer does not stall Start.
          stdin_feed_ = parent_end;
          stdin_data_ = stdio.data;
        } else if (target == 1) {
          stdout_copy_ = parent_end;
          out_writer = stdio.writer;
        } else {
          stderr_copy_ = parent_end;
          err_writer = stdio.writer;
        }
        return {};
      }
    }
    return {};
  };
  if (Error err = setup(std_in, 0, true)) return fail(err);
  if (Error err = setup(std_out, 1, false)) return fail(err);
  if (Error err = setup(err_spec, 2, false)) return fail(err);
  if ((std_out.kind == Stdio::Kind::kWriter && !std_out.writer) ||
      (err_spec.kind == Stdio::Kind::kWriter && !err_spec.writer)) {
    return fail(Error::New("exec: output writer is null"));
  }

  // Extra files go to 3, 4, ...: first lift every source above that range so that
  // placing one can never overwrite another.
  const int first_free = 3 + static_cast<int>(extra_files.size());
  for (size_t i = 0; i < extra_files.size(); ++i) {
    int lifted = ::fcntl(extra_files[i], F_DUPFD_CLOEXEC, first_free);
    if (lifted < 0) return fail(Errorf("exec: extra file %d: %w", extra_files[i], ErrnoError(errno)));
    child_ends.push_back(lifted);
    posix_spawn_file_actions_adddup2(&actions, lifted, 3 + static_cast<int>(i));
  }
  if (dir_fd >= 0) {
    // Lifted above the slots the dup2 actions fill, and entered before the
    // descriptors beyond them are closed.
    int lifted = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, first_free);
    if (lifted < 0) return fail(Errorf("exec: dir_fd %d: %w", dir_fd, ErrnoError(errno)));
    child_ends.push_back(lifted);
    posix_spawn_file_actions_addfchdir_np(&actions, lifted);
  }
  // Closes all that lies beyond the extra files, including descriptors the parent opened without
  // close-on-exec. With two extra files, 3 and 4 stay and closing begins at 5.
  posix_spawn_file_actions_addclosefrom_np(&actions, first_free);
  // File actions run before the program is executed, so a program path that is relative but holds
  // a slash is resolved from this directory.
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());

  posix_spawnattr_t sattr;
  posix_spawnattr_init(&sattr);
  struct AttrGuard {
    posix_spawnattr_t* a;
    ~AttrGuard() { posix_spawnattr_destroy(a); }
  } attr_guard{&sattr};
  // Blocked and ignored signals would otherwise pass from the parent to the new program; the child
  // starts with an empty mask and default handling.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A new session is the default when no attributes are given. It makes the child's pid its group
  // id as well, which SignalGroup depends on.
  const bool new_session = !attr || attr->setsid;
  if (new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&sattr, flags);
  sigset_t empty_mask, all_signals;
  sigemptyset(&empty_mask);
  sigfillset(&all_signals);
  posix_spawnattr_setsigmask(&sattr, &empty_mask);
  posix_spawnattr_setsigdefault(&sattr, &all_signals);

  // Made before the spawn so that a failure here leaves no child to clean up.
  abort_fd_ = Lift(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (abort_fd_ < 0) return fail(Errorf("eventfd: %w", ErrnoError(errno)));

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  EnvBuilder::Envp envp = envb.MakeEnvp();

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &sattr, argv.data(), envp.data());
  // The parent must drop its copies of the child's ends: while it held a write end itself, the
  // output pipes would never reach end of file and Wait would not finish.
  close_child_ends();
  if (rc != 0) {
    Error refused = Errorf("fork/exec %s: %w", program, ErrnoError(rc));
    // The causes are carried over into the new error, so callers can still test for the underlying
    // errno beside the StartRefused detail.
    std::span<const Error> causes = refused.Causes();
    return fail(Error::WithDetail(refused.Text(), StartRefused{program}, {causes.begin(), causes.end()}));
  }

  // The child cannot be reaped before this, so the pidfd names it (or its zombie).
  int pidfd = PidfdOpen(pid);
  if (pidfd < 0) {
    int err = errno;
    ::kill(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(Errorf("pidfd_open: %w", ErrnoError(err)));
  }
  pidfd = Lift(pidfd);
  {
    // Set together under the lock, so another thread that sees started_ also sees a valid pid and
    // pidfd.
    std::lock_guard lock(mu_);
    pid_ = pid;
    pidfd_ = pidfd;
    session_leader_ = new_session;
    started_ = true;
  }
  path = program;
  stdout_writer_ = std::move(out_writer);
  stderr_writer_ = std::move(err_writer);

  hook_ = std::make_shared<HookState>();
  // Hooked only after the fields above are set, because Signal answers "process not initialized"
  // until then. A cancel function set by the caller replaces the plain SIGKILL.
  done_ = ctx.OnDone([this, hook = hook_] {
    std::lock_guard lock(hook->mu);
    if (hook->ran) return;
    hook->ran = true;
    if (cancel) {
      hook->err = cancel();
    } else {
      hook->err = Signal(SIGKILL);
    }
  });
  return {};
}

Error Command::Reap() {
  int pidfd;
  {
    std::lock_guard lock(mu_);
    if (reaped_) return {};
    pidfd = pidfd_;
  }
  // Wait for the end without reaping and without the lock, so that kills can still
  // be sent meanwhile; then reap, which no longer blocks.
  siginfo_t info{};
  int rc;
  while ((rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                        WEXITED | WNOWAIT)) != 0 &&
         errno == EINTR) {
  }
  if (rc != 0) return Errorf("wait: %w", ErrnoError(errno));
  // Reaping, recording the status and closing the pidfd happen under one hold of the lock, so
  // Signal sees either a process that can be signalled or one marked as reaped.
  std::lock_guard lock(mu_);
  while ((rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED)) != 0 &&
         errno == EINTR) {
  }
  if (rc != 0) return Errorf("wait: %w", ErrnoError(errno));
  reaped_ = true;
  state_ = StatusFromSiginfo(info);
  CloseFd(pidfd_);
  return {};
}

Error Command::Wait() {
  {
    std::lock_guard lock(mu_);
    if (!started_) return Error::New("exec: not started");
    if (waited_) return Error::New("exec: Wait was already called");
    waited_ = true;
  }
  int pidfd;
  {
    std::lock_guard lock(mu_);
    pidfd = pidfd_;
  }

  bool exited = false;
  bool abandoned = false;
  bool delay_expired = false;
  std::chrono::steady_clock::time_point give_up_at{};
  Error io_err;
  size_t fed = 0;
  // With nothing to feed, closing at once gives the child its end of input.
  if (stdin_feed_ >= 0 && stdin_data_.empty()) CloseFd(stdin_feed_);
  char buf[16384];
  // The leader is left a zombie until its output is done, so that signals to its
  // group stay safe while descendants may still hold the pipes.
  while (!abandoned && (!exited || stdout_copy_ >= 0 || stderr_copy_ >= 0)) {
    // Room for the pidfd, the eventfd and three streams. The list is rebuilt each round, and an
    // index of -1 marks what is not being watched.
    pollfd fds[5];
    int n = 0;
    int idx_pid = -1, idx_abort = -1, idx_in = -1, idx_out = -1, idx_err = -1;
    if (!exited) {
      idx_pid = n;
      fds[n++] = {pidfd, POLLIN, 0};
    }
    idx_abort = n;
    fds[n++] = {abort_fd_, POLLIN, 0};
    if (stdin_feed_ >= 0) {
      idx_in = n;
      fds[n++] = {stdin_feed_, POLLOUT, 0};
    }
    if (stdout_copy_ >= 0) {
      idx_out = n;
      fds[n++] = {stdout_copy_, POLLIN, 0};
    }
    if (stderr_copy_ >= 0) {
      idx_err = n;
      fds[n++] = {stderr_copy_, POLLIN, 0};
    }
    int timeout_ms = -1;
    // The time limit starts with the exit and covers only the output still open after it. A zero
    // wait_delay means no limit. Rounding up turns 0.4 ms left into 1, where rounding down would
    // give up early.
    if (exited && wait_delay > wait_delay.zero()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up_at - std::chrono::steady_clock::now());
      timeout_ms = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    int rc = ::poll(fds, static_cast<nfds_t>(n), timeout_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      io_err = Errorf("poll: %w", ErrnoError(errno));
      break;
    }
    if (rc == 0) {  // only with a timeout: the wait delay ran out
      abandoned = delay_expired = true;
      break;
    }
    // Looked at before the streams, so output still waiting in the pipes is left unread once an
    // abandon is asked for.
    if (fds[idx_abort].revents) {
      abandoned = true;
      break;
    }
    if (idx_pid >= 0 && fds[idx_pid].revents) {
      exited = true;
      give_up_at = std::chrono::steady_clock::now() + wait_delay;
      // Runs without mu_ held and while the leader is still a zombie, so the callback can call
      // SignalGroup to end descendants that hold the pipes.
      if (on_exit) on_exit();
      CloseFd(stdin_feed_);  // nobody reads it any more
      // This round's result for stdin belongs to a descriptor that has just been closed.
      idx_in = -1;
    }
    if (idx_in >= 0 && fds[idx_in].revents) {
      // The reader closed its end. The rest of the input is dropped and this does not count as an
      // error.
      if (fds[idx_in].revents & (POLLERR | POLLHUP)) {
        CloseFd(stdin_feed_);
      } else {
        // A write may take only part of the data, and fed remembers how far it got. The descriptor
        // does not block, so output is still drained when the child stops reading until its own
        // output has been taken.
        ssize_t w = WriteNoSigpipe(stdin_feed_, stdin_data_.data() + fed, stdin_data_.size() - fed);
        if (w > 0) fed += static_cast<size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || fed >= stdin_data_.size()) CloseFd(stdin_feed_);
      }
    }
    // Takes at most one buffer per round, so one busy stream cannot starve the other. End of file
    // closes the descriptor, which is what lets the loop end; of several read errors the first is
    // kept.
    auto drain = [&](int index, int& fd, const std::shared_ptr<Writer>& writer) {
      if (index < 0 || !fds[index].revents) return;
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) {
        writer->Write(std::string_view(buf, static_cast<size_t>(r)));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (r < 0 && !io_err) io_err = Errorf("read output: %w", ErrnoError(errno));
        CloseFd(fd);
      }
    };
    drain(idx_out, stdout_copy_, stdout_writer_);
    drain(idx_err, stderr_copy_, stderr_writer_);
  }
  CloseFd(stdin_feed_);
  CloseFd(stdout_copy_);
  CloseFd(stderr_copy_);

  // After an abandon the leader may still run (its output was given up, not its
  // life): it is then reaped when it ends, which a kill makes prompt.
  done_.Stop();
  Error reap_err = Reap();
  // Pipes handed to the caller are closed here as well, so the caller has to finish reading them
  // before calling Wait.
  CloseFd(stdin_pipe_);
  CloseFd(stdout_pipe_);
  CloseFd(stderr_pipe_);
  if (reap_err) return reap_err;

  ExitStatus st = *State();
  // A failed exit outranks the other outcomes: a child killed by a cancel reports its signal, not
  // the context's error. After a clean exit come the cancel, the expired delay, the abandon and
  // last a poll or read error.
  if (!st.Success()) return Error::WithDetail(st.String(), ExitError{st});
  if (hook_) {
    std::lock_guard lock(hook_->mu);
    if (hook_->ran) {
      // The cancel went through, so the context's error is reported although the child exited with
      // 0. If the process was already done when the cancel came, the cancel is disregarded.
      if (!hook_->err) return ctx.Err();
      if (!hook_->err.Is(kErrProcessDone)) return Errorf("exec: canceling Cmd: %w", hook_->err);
    }
  }
  if (delay_expired) return kErrWaitDelay;
  if (abandoned) return kErrWaitAbandoned;
  return io_err;
}

Error Command::Run() {
  TRY(Start());
  return Wait();
}

// Replaces whatever std_out was set to and leaves std_err alone. What was collected comes back
// even when the run failed.
Command::OutputResult Command::Output() {
  auto out = std::make_shared<BufferWriter>();
  std_out = Stdio::To(out);
  Error err = Run();
  return {out->Contents(), err};
}

Command::OutputResult Command::CombinedOutput() {
  auto out = std::make_shared<BufferWriter>();
  std_out = Stdio::To(out);
  // Passing the same writer twice makes Start use a single pipe, so both streams arrive in the
  // order they were written.
  std_err = Stdio::To(out);
  Error err = Run();
  return {out->Contents(), err};
}

Result<std::string> LookPath(std::string_view name, std::string_view path_list) {
  // A name with a slash is returned as it is, without testing that the file exists.
  if (name.find('/') != std::string_view::npos) return std::string(name);
  if (!name.empty()) {
    for (const std::string& dir : strings::Split(path_list, ":")) {
      // Empty and relative entries are skipped, so a program is never picked up from the working
      // directory: for "/bin::.:/usr/bin" only /bin and /usr/bin are tried.
      if (dir.empty() || dir[0] != '/') continue;
      std::string candidate = dir + "/" + std::string(name);
      if (IsExecutableFile(candidate)) return candidate;
    }
  }
  return Fail(Errorf("exec: %q: %w", name, kErrNotFound));
}

}  // namespace kestrune::proc
