#include "plugin/transport_stdio.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/channel.h"
#include "base/env.h"
#include "base/format.h"
#include "base/strings.h"
#include "fileutil/os_error.h"
#include "hostexec/trusted.h"
#include "i18n/said_forms.h"
#include "i18n/shown.h"
#include "plugin/codegraph_limit.h"
#include "plugin/codegraph_record.h"
#include "plugin/jsonrpc.h"
#include "plugin/known_overrides.h"
#include "plugin/stdio_env.h"
#include "plugin/tail_buffer.h"
#include "proc/spawner.h"
#include "proc/tree.h"

namespace kestrune::plugin {
namespace {

// The server's output ended: its program exited or closed it, so no answer can come.
Error outputEnded() {
  return i18n::SaidWithCause(i18n::KeptEnglishError(i18n::text::kMcpStdioOutputEnded),
                             kErrServerProgramEnded);
}

// The program no longer reads what is written to it: the system's cause is kept beside
// the kind, for the log.
Error inputClosed(int errno_value) {
  Error said =
      i18n::KeptEnglishError(i18n::text::kMcpStdioInputClosedFmt, fileutil::SystemErrnoError(errno_value));
  std::span<const Error> causes = said.Causes();
  std::vector<Error> all(causes.begin(), causes.end());
  all.push_back(kErrServerProgramEnded);
  return Error::WithDetail(said.Text(), *said.Own<i18n::KeptWords>(), std::move(all));
}

const Error kErrClosed = Error::New("file already closed");

Error errnoError(std::string_view what) {
  return Errorf("%s: %w", what, fileutil::SystemErrnoError(errno));
}

struct Pipe {
  int read = -1, write = -1;
  Error Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errnoError("pipe");
    read = fds[0];
    write = fds[1];
    return {};
  }
};

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The thread that starts the code-graph servers. Each one carries the parent-death
// signal, which the kernel sends when the thread that started it ends: a thread that
// lives as long as the program makes that the end of the program, a crash included,
// instead of the end of the task that happened to connect the server.
proc::Spawner& codeGraphSpawner() {
  static proc::Spawner spawner;
  return spawner;
}

class StdioTransport : public Transport {
 public:
  StdioTransport(std::string name, StdioOptions options) : name_(std::move(name)), options_(options) {}
  ~StdioTransport() override;

  Error Start(const Context& lifetime, const ServerLaunch& launch, StdioExecutable exe);
  Result<std::string> Call(const Context& ctx, std::string_view method, const Json& params) override;
  Error Notify(const Context& ctx, std::string_view method, const Json& params) override;
  void Close() override;

  ReleaseSlot release_slot;
  // Set for a code-graph server: its record, which a later run uses to end it
  // should this run die without closing it.
  bool record_server = false;

 private:
  using Reply = std::shared_ptr<Channel<RPCResponse>>;

  void readLoop();
  bool deliverLine(std::string_view line);
  void failAll(Error err);
  void failOverlong();
  Error write(const Context& ctx, const RPCRequest& request);
  Error writeAll(const Context& ctx, const std::string& data);
  Error withStderr(const Context& ctx, Error err);
  Context::TimePoint errorWaitLimit(const Context& ctx) const;

  const std::string name_;
  const StdioOptions options_;
  std::shared_ptr<proc::Command> cmd_;
  std::shared_ptr<TailBuffer> stderr_ = std::make_shared<TailBuffer>(kStderrTailLimit);
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stop_fd_ = -1;  // an eventfd that wakes the reader and a blocked writer at Close

  std::mutex call_mu_;
  std::mutex write_mu_;
  std::mutex mu_;
  int64_t next_id_ = 0;
  std::map<int64_t, Reply> pending_;
  Error read_err_;

  CancelableContext exited_ = WithCancel(Context::Background());  // ends once the server is reaped
  std::atomic<bool> closed_{false};
  std::mutex record_mu_;
  std::optional<ProcessStamp> recorded_;  // under record_mu_
  std::once_flag rerecorded_;
  std::thread reader_;
  std::thread waiter_;
};

StdioTransport::~StdioTransport() {
  Close();
  if (reader_.joinable()) reader_.join();
  if (waiter_.joinable()) waiter_.join();
  closeFd(stdout_fd_);
  closeFd(stop_fd_);
}

Error StdioTransport::Start(const Context& lifetime, const ServerLaunch& launch, StdioExecutable exe) {
  Pipe in, out;
  if (Error err = in.Open()) return err;
  if (Error err = out.Open()) {
    closeFd(in.read);
    closeFd(in.write);
    return err;
  }
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::string program = exe.path;
  std::vector<std::string> args = launch.args;
  // A code-graph server outlives a crashed run otherwise, holding its workspace;
  // setpriv sets the signal in the child and then runs the server in its place, so
  // pid and command line stay the server's. It is looked up on the program's own
  // search path, not on one the server's entry sets.
  if (record_server) {
    std::vector<std::string> roots;
    if (!launch.dir.empty()) roots.push_back(launch.dir);
    if (auto setpriv = hostexec::ResolveTrustedExecutable("setpriv", EnvBuilder::FromCurrent().Entries(), roots)) {
      args.insert(args.begin(), {"--pdeathsig", "KILL", "--", program});
      program = setpriv->path;
    }
  }
  cmd_ = std::make_shared<proc::Command>(lifetime, program, args);
  cmd_->env = std::move(exe.env);
  cmd_->dir = launch.dir;
  cmd_->std_in = proc::Stdio::Fd(in.read);
  cmd_->std_out = proc::Stdio::Fd(out.write);
  std::shared_ptr<proc::Writer> err_out = stderr_;
  if (launch.stderr_copy) err_out = std::make_shared<TeeWriter>(stderr_, launch.stderr_copy);
  cmd_->std_err = proc::Stdio::To(err_out);
  proc::SetCancelKillsTree(cmd_.get());
  proc::StartTrackedResult started;
  if (record_server) {
    if (Error err = codeGraphSpawner().Run([&] {
          started = proc::StartTracked(cmd_.get());
          return Error();
        }))
      started.err = err;
  } else {
    started = proc::StartTracked(cmd_.get());
  }
  closeFd(in.read);
  closeFd(out.write);
  stdin_fd_ = in.write;
  stdout_fd_ = out.read;
  if (started.err) {
    exited_.cancel();
    return started.err;
  }
  ::fcntl(stdin_fd_, F_SETFL, O_NONBLOCK);
  if (launch.low_priority) proc::LowPriorityStarted(cmd_.get());
  // Right after the start the child's /proc entry may not be readable yet; the record
  // is then made after the server's first answer.
  if (record_server) {
    auto stamp = RecordCodeGraphServer(CodeGraphRecordDir(), cmd_->Pid());
    std::lock_guard lock(record_mu_);
    if (stamp) recorded_ = *stamp;
  }
  waiter_ = std::thread([this] {
    (void)cmd_->Wait();
    exited_.cancel();
  });
  reader_ = std::thread([this] { readLoop(); });
  return {};
}

void StdioTransport::readLoop() {
  std::string line;
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{stdout_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return failAll(errnoError("poll"));
    }
    if (fds[1].revents != 0) return failAll(kErrClosed);
    ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return failAll(errnoError("read"));
    if (n == 0) return failAll(outputEnded());
    std::string_view chunk(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(nl + 1)) {
      line.append(chunk.substr(0, nl));
      if (!deliverLine(line)) return;
      line.clear();
    }
    line.append(chunk);
    if (line.size() > options_.max_line) return failOverlong();
  }
}

// With the reader gone the server can never be answered again, and it would go on
// writing into a pipe no one reads until Close: it is killed now, so that the call
// waiting for its end to tell the stderr tail fails at once, not at its deadline.
void StdioTransport::failOverlong() {
  failAll(i18n::KeptEnglishError(i18n::text::kMcpStdioLineTooLongFmt, options_.max_line));
  proc::KillTracked(cmd_.get(), 0);
}

// False when the line was too long and the loop has ended.
bool StdioTransport::deliverLine(std::string_view line) {
  if (line.size() > options_.max_line) {
    failOverlong();
    return false;
  }
  line = strings::TrimSpace(line);
  if (line.empty()) return true;
  std::optional<RPCResponse> response = DecodeResponse(line);
  if (!response) return true;
  Reply reply;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(response->id);
    if (it == pending_.end()) return true;
    reply = std::move(it->second);
    pending_.erase(it);
  }
  reply->TrySend(*std::move(response));
  return true;
}

void StdioTransport::failAll(Error err) {
  std::lock_guard lock(mu_);
  if (!read_err_) read_err_ = std::move(err);
  for (auto& [id, reply] : pending_) reply->Close();
  pending_.clear();
}

Context::TimePoint StdioTransport::errorWaitLimit(const Context& ctx) const {
  return ctx.Deadline().value_or(Context::Clock::now()) + options_.stderr_grace;
}

Error StdioTransport::withStderr(const Context& ctx, Error err) {
  (void)exited_.ctx.WaitUntil(errorWaitLimit(ctx));
  std::string tail = stderr_->String();
  if (tail.empty()) return err;
  return i18n::KeptEnglishError(i18n::text::kMcpStdioStderrTailFmt, err, tail);
}

Error StdioTransport::writeAll(const Context& ctx, const std::string& data) {
  std::lock_guard lock(write_mu_);
  if (stdin_fd_ < 0) return kErrClosed;
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  Error result;
  for (size_t done = 0; done < data.size() && !result;) {
    ssize_t n = ::write(stdin_fd_, data.data() + done, data.size() - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
    } else if (errno == EAGAIN) {
      pollfd fds[2] = {{stdin_fd_, POLLOUT, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(fds, 2, 100) > 0 && fds[1].revents != 0) result = kErrClosed;
      if (!result && ctx.Done()) result = ctx.Err();
    } else if (errno != EINTR) {
      // A closed pipe means the program stopped reading: it ended, or closed its input.
      const int e = errno;
      result = e == EPIPE ? inputClosed(e) : errnoError("write |1");
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return result;
}

Error StdioTransport::write(const Context& ctx, const RPCRequest& request) {
  auto line = EncodeRequest(request);
  if (!line) return line.error();
  line->push_back('\n');
  Error err = writeAll(ctx, *line);
  if (!err || err.Is(ctx.Err())) return err;
  return withStderr(ctx, err);
}

Result<std::string> StdioTransport::Call(const Context& ctx, std::string_view method, const Json& params) {
  std::lock_guard call_lock(call_mu_);
  Reply reply = std::make_shared<Channel<RPCResponse>>(1);
  int64_t id = 0;
  {
    std::unique_lock lock(mu_);
    if (read_err_) {
      Error err = i18n::KeptEnglishError(i18n::text::kMcpStdioReadFmt, name_, read_err_);
      lock.unlock();
      return Fail(withStderr(ctx, err));
    }
    id = ++next_id_;
    pending_[id] = reply;
  }
  struct Unregister {
    StdioTransport* t;
    int64_t id;
    ~Unregister() {
      std::lock_guard lock(t->mu_);
      t->pending_.erase(id);
    }
  } unregister{this, id};
  if (Error err = write(ctx, RPCRequest{id, std::string(method), params}))
    return Fail(i18n::KeptEnglishError(i18n::text::kMcpStdioWriteFmt, name_, method, err));
  auto response = reply->RecvResult(ctx);
  if (!response) {
    if (Error ctx_err = ctx.Err()) return Fail(ctx_err);
    Error read_err;
    {
      std::lock_guard lock(mu_);
      read_err = read_err_;
    }
    return Fail(withStderr(ctx, i18n::KeptEnglishError(i18n::text::kMcpStdioReadFmt, name_, read_err)));
  }
  if (response->error)
    return Fail(i18n::KeptEnglishError(i18n::text::kMcpRPCErrorFmt, name_, MakeRPCError(*response->error)));
  // A launcher script may exec the server itself only after the start; once the
  // server answers, its command line is final, and the record must carry it for a
  // later run to recognise the process.
  if (record_server)
    std::call_once(rerecorded_, [&] {
      auto stamp = RecordCodeGraphServer(CodeGraphRecordDir(), cmd_->Pid());
      std::lock_guard lock(record_mu_);
      if (stamp) recorded_ = *stamp;
    });
  return std::move(response->result);
}

Error StdioTransport::Notify(const Context& ctx, std::string_view method, const Json& params) {
  return write(ctx, RPCRequest{0, std::string(method), params});
}

void StdioTransport::Close() {
  if (closed_.exchange(true)) return;
  if (release_slot) release_slot();
  if (stop_fd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
  }
  {
    std::lock_guard lock(write_mu_);
    closeFd(stdin_fd_);
  }
  if (!cmd_ || !cmd_->Started()) return;
  proc::KillTracked(cmd_.get(), 0);
  if (!exited_.ctx.WaitFor(options_.close_wait)) cmd_->AbandonIO();
  std::lock_guard lock(record_mu_);
  if (recorded_) ForgetCodeGraphServer(CodeGraphRecordDir(), *recorded_);
}

}  // namespace

Result<TransportPtr> newStdioTransport(const Context& lifetime, const ServerLaunch& launch, StdioOptions options) {
  if (strings::TrimSpace(launch.command).empty())
    return Fail(i18n::KeptEnglishError(i18n::text::kMcpStdioCommandRequiredFmt, launch.name));
  std::vector<std::string> env = TRY(stdioBaseEnv(launch));
  ReleaseSlot release;
  if (isCodeGraphServerName(launch.name)) release = TRY(acquireCodeGraphSlot());
  auto exe = resolveStdioExecutable(lifetime, std::move(env), launch);
  if (!exe) {
    if (release) release();
    return Fail(exe.error());
  }
  auto transport = std::make_shared<StdioTransport>(launch.name, options);
  transport->release_slot = release;
  transport->record_server = isCodeGraphServerName(launch.name);
  if (Error err = transport->Start(lifetime, launch, *std::move(exe))) {
    transport->Close();
    return Fail(err);
  }
  return TransportPtr(std::move(transport));
}

}  // namespace kestrune::plugin
