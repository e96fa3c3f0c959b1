#include "proc/command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/env.h"
#include "base/format.h"
#include "fileutil/os_error.h"
#include "proc/proc_test_util.h"
#include "proc/tree.h"

namespace kestrune::proc {
namespace {

using namespace std::chrono_literals;
using testing::ChildrenOfSelf;
using testing::ReadStat;

std::shared_ptr<Command> Sh(std::string script, Context ctx = Context::Background()) {
  return std::make_shared<Command>(std::move(ctx), "/bin/sh",
                                   std::vector<std::string>{"-c", std::move(script)});
}

class ProcCommand : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::MakeTempDir(); }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    // Every command was waited for or destroyed: nothing may be left, not even a zombie.
    for (const auto& child : ChildrenOfSelf())
      ADD_FAILURE() << "left child " << child.pid << " state " << child.state;
  }
  std::string dir_;
};

TEST_F(ProcCommand, ExitStatusesReadAsGoPrintsThem) {
  struct Case {
    std::string script;
    std::string want;  // empty: success
    int code;
    int signal;
  } cases[] = {
      {"exit 0", "", 0, 0},
      {"exit 3", "exit status 3", 3, 0},
      {"kill -KILL $$", "signal: killed", -1, SIGKILL},
      {"kill -TERM $$", "signal: terminated", -1, SIGTERM},
  };
  for (const auto& c : cases) {
    auto cmd = Sh(c.script);
    Error err = cmd->Run();
    EXPECT_EQ(err.Text(), c.want) << c.script;
    ASSERT_TRUE(cmd->State().has_value());
    EXPECT_EQ(cmd->State()->code, c.code) << c.script;
    EXPECT_EQ(cmd->State()->signal, c.signal) << c.script;
    if (!c.want.empty()) {
      ASSERT_NE(err.As<ExitError>(), nullptr);
      EXPECT_EQ(err.As<ExitError>()->status.code, c.code);
    }
  }
}

TEST_F(ProcCommand, StreamsCopyBothWaysWithoutDeadlock) {
  // More than a pipe buffer in both directions at once.
  std::string big(1 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 97) big[i] = '\n';
  auto cmd = std::make_shared<Command>(Context::Background(), "cat");
  cmd->std_in = Stdio::From(big);
  auto out = std::make_shared<BufferWriter>();
  cmd->std_out = Stdio::To(out);
  ASSERT_FALSE(cmd->Run());
  EXPECT_EQ(out->Contents(), big);

  // Output and errors to one writer share one pipe, so their order is kept.
  auto combined = Sh("echo one; echo two >&2; echo three")->CombinedOutput();
  ASSERT_FALSE(combined.err);
  EXPECT_EQ(combined.output, "one\ntwo\nthree\n");

  // Separate writers each get their own stream.
  auto so = std::make_shared<BufferWriter>(), se = std::make_shared<BufferWriter>();
  auto split = Sh("echo out; echo err >&2");
  split->std_out = Stdio::To(so);
  split->std_err = Stdio::To(se);
  ASSERT_FALSE(split->Run());
  EXPECT_EQ(so->Contents(), "out\n");
  EXPECT_EQ(se->Contents(), "err\n");
}

TEST_F(ProcCommand, InputTheChildNeverReadsDoesNotRaiseSigpipe) {
  auto cmd = std::make_shared<Command>(Context::Background(), "true");
  cmd->std_in = Stdio::From(std::string(4 << 20, 'y'));
  EXPECT_FALSE(cmd->Run());
}

TEST_F(ProcCommand, ChildGetsExactlyTheGivenEnvironment) {
  auto cmd = std::make_shared<Command>(Context::Background(), "/usr/bin/env");
  cmd->env = std::vector<std::string>{"A=1", "B=2", "A=3", "NOEQUALS"};
  auto out = cmd->Output();
  ASSERT_FALSE(out.err);
  EXPECT_EQ(out.output, "A=3\nB=2\n");

  ScopedEnv marker("KESTRUNE_PROC_TEST_MARKER", "seen");
  auto inherited = Sh("echo $KESTRUNE_PROC_TEST_MARKER")->Output();
  ASSERT_FALSE(inherited.err);
  EXPECT_EQ(inherited.output, "seen\n");
}

TEST_F(ProcCommand, WorkingDirectoryAndStartFailures) {
  auto pwd = std::make_shared<Command>(Context::Background(), "/bin/pwd");
  pwd->dir = dir_;
  auto out = pwd->Output();
  ASSERT_FALSE(out.err);
  EXPECT_EQ(out.output, std::filesystem::canonical(dir_).string() + "\n");

  auto missing_dir = std::make_shared<Command>(Context::Background(), "/bin/pwd");
  missing_dir->dir = dir_ + "/nope";
  EXPECT_EQ(missing_dir->Run().Text(), "chdir " + dir_ + "/nope: no such file or directory");

  auto missing_prog = std::make_shared<Command>(Context::Background(), dir_ + "/nothing");
  EXPECT_EQ(missing_prog->Run().Text(), "fork/exec " + dir_ + "/nothing: no such file or directory");

  auto unknown = std::make_shared<Command>(Context::Background(), "kestrune-no-such-program");
  Error err = unknown->Run();
  EXPECT_TRUE(err.Is(kErrNotFound));
  EXPECT_EQ(err.Text(), "exec: \"kestrune-no-such-program\": executable file not found in $PATH");
  // A search that found nothing names no errno.
  EXPECT_EQ(fileutil::ErrnoOf(err), 0);
  EXPECT_FALSE(fileutil::IsNotExist(err));
}

// A start the system refused carries its errno through the frames, for IsNotExist and
// for saying the cause in the interface's language; the words stay the system's.
TEST_F(ProcCommand, AStartTheSystemRefusedCarriesItsErrno) {
  const std::string plain = dir_ + "/plain";
  std::ofstream(plain) << "#!/bin/sh\n";
  ASSERT_EQ(::chmod(plain.c_str(), 0644), 0);
  struct Case {
    const char* name;
    std::string program, dir, text;
    int errno_value;
  };
  const Case cases[] = {
      {"a missing program", dir_ + "/nothing", "",
       "fork/exec " + dir_ + "/nothing: no such file or directory", ENOENT},
      {"a file without execute permission", plain, "", "fork/exec " + plain + ": permission denied", EACCES},
      {"a missing folder", "/bin/pwd", dir_ + "/nope", "chdir " + dir_ + "/nope: no such file or directory",
       ENOENT},
      {"a file for a folder", "/bin/pwd", plain, "chdir " + plain + ": not a directory", ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cmd = std::make_shared<Command>(Context::Background(), c.program);
    cmd->dir = c.dir;
    const Error err = Errorf("start server: %w", cmd->Run());
    EXPECT_EQ(err.Text(), "start server: " + c.text);
    EXPECT_EQ(fileutil::ErrnoOf(err), c.errno_value);
    EXPECT_EQ(fileutil::IsNotExist(err), c.errno_value == ENOENT);
    EXPECT_EQ(fileutil::IsPermission(err), c.errno_value == EACCES);
  }

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto late = Sh("exit 0", ctx);
  EXPECT_TRUE(late->Start().Is(kErrCanceled));
  EXPECT_FALSE(late->Started());
}

// A directory descriptor is entered as the directory it was opened on, even once
// that directory was renamed and another took its path, and whatever descriptor
// numbers the extra files take; the child holds no copy of it.
TEST_F(ProcCommand, WorkingDirectoryByDescriptor) {
  const std::string first = dir_ + "/w", moved = dir_ + "/moved";
  std::filesystem::create_directories(first);
  std::ofstream(first + "/mark") << "first";
  int fd = ::open(first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::filesystem::rename(first, moved);
  std::filesystem::create_directories(first);
  std::ofstream(first + "/mark") << "second";

  // fd may be 3 itself here: the extra file that takes 3 must not replace it first.
  int extra = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto cat = Sh("cat mark; ls /proc/self/fd | wc -l");
  cat->dir_fd = fd;
  cat->extra_files = {extra};
  auto out = cat->Output();
  ASSERT_FALSE(out.err) << out.err.Text();
  // stdin, stdout, stderr, the extra file and the listing's own descriptor.
  EXPECT_EQ(out.output, "first5\n");

  auto both = Sh("true");
  both->dir_fd = fd;
  both->dir = dir_;
  EXPECT_EQ(both->Run().Text(), "exec: both dir and dir_fd are set");
  int file_fd = ::open((first + "/mark").c_str(), O_RDONLY | O_CLOEXEC);
  auto not_dir = Sh("true");
  not_dir->dir_fd = file_fd;
  EXPECT_EQ(not_dir->Run().Text(), Sprintf("fchdir %d: not a directory", file_fd));
  ::close(file_fd);
  ::close(extra);
  ::close(fd);
}

TEST_F(ProcCommand, LookPathSearchesAbsoluteDirectoriesOnly) {
  const std::string bin = dir_ + "/bin";
  std::filesystem::create_directories(bin);
  const std::string tool = bin + "/kestrune-tool";
  std::ofstream(tool) << "#!/bin/sh\necho tool\n";
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(bin + "/kestrune-dir");
  std::ofstream(bin + "/kestrune-plain") << "not executable";

  EXPECT_EQ(LookPath("kestrune-tool", "/nonexistent:" + bin).value_or(""), tool);
  EXPECT_EQ(LookPath("a/b", "").value_or(""), "a/b");
  for (const char* name : {"kestrune-dir", "kestrune-plain", ""}) {
    EXPECT_TRUE(LookPath(name, bin).error().Is(kErrNotFound)) << name;
  }
  // A relative entry (here one naming the directory through the working directory
  // of this process) is never searched.
  std::error_code ec;
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  EXPECT_FALSE(LookPath("kestrune-tool", "bin::.").has_value());
  std::filesystem::current_path(cwd, ec);

  auto cmd = std::make_shared<Command>(Context::Background(), "kestrune-tool");
  cmd->env = std::vector<std::string>{"PATH=" + bin};
  auto out = cmd->Output();
  ASSERT_FALSE(out.err);
  EXPECT_EQ(out.output, "tool\n");
  EXPECT_EQ(cmd->path, tool);
}

TEST_F(ProcCommand, OnlyStandardStreamsAndExtraFilesReachTheChild) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 0);
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);

  auto sleeper = std::make_shared<Command>(Context::Background(), "sleep", std::vector<std::string>{"30"});
  sleeper->extra_files = {pipefd[1]};
  ASSERT_FALSE(sleeper->Start());
  // Look once sleep sits in its sleeping call, past whatever it opens while starting.
  const std::string proc_dir = "/proc/" + std::to_string(sleeper->Pid());
  EXPECT_TRUE(testing::Eventually([&] {
    long nr = -1;
    std::ifstream(proc_dir + "/syscall") >> nr;
    return nr == 35 || nr == 230;  // nanosleep, clock_nanosleep
  })) << "sleep never reached its sleeping call";
  std::vector<int> fds;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(sleeper->Pid()) + "/fd")) {
    fds.push_back(std::stoi(e.path().filename().string()));
  }
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<int>{0, 1, 2, 3}));
  sleeper.reset();

  auto cmd = Sh("echo extra >&3");
  cmd->extra_files = {pipefd[1]};
  auto out = cmd->Output();
  ::close(pipefd[1]);
  ::close(leaky);
  ASSERT_FALSE(out.err);
  char buf[16] = {};
  ASSERT_EQ(::read(pipefd[0], buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf, 6), "extra\n");
  ::close(pipefd[0]);
}

TEST_F(ProcCommand, SessionLeaderAndSignalsOnlyWhileUnreaped) {
  auto cmd = std::make_shared<Command>(Context::Background(), "sleep", std::vector<std::string>{"30"});
  SetProcessGroupKill(cmd.get());
  ASSERT_FALSE(cmd->Start());
  auto st = ReadStat(cmd->Pid());
  EXPECT_EQ(st.pgrp, cmd->Pid());
  EXPECT_EQ(st.session, cmd->Pid());

  LowPriorityStarted(cmd.get());
  EXPECT_EQ(ReadStat(cmd->Pid()).nice, 10);

  EXPECT_TRUE(cmd->SignalGroup(SIGKILL));
  EXPECT_EQ(cmd->Wait().Text(), "signal: killed");
  EXPECT_TRUE(cmd->Reaped());
  // Once reaped its pid may belong to someone else: nothing is sent any more.
  EXPECT_FALSE(cmd->SignalGroup(SIGKILL));
  EXPECT_TRUE(cmd->Signal(SIGKILL).Is(kErrProcessDone));
  KillTree(cmd.get());
  EXPECT_EQ(cmd->Wait().Text(), "exec: Wait was already called");

  // A command never started: nothing happens, nothing fails.
  auto idle = Sh("exit 0");
  KillTree(idle.get());
  KillTree(nullptr);
  EXPECT_FALSE(idle->SignalGroup(SIGKILL));
  EXPECT_EQ(idle->Wait().Text(), "exec: not started");
}

TEST_F(ProcCommand, EveryChildLeadsItsOwnSessionUnlessToldOtherwise) {
  auto plain = std::make_shared<Command>(Context::Background(), "sleep", std::vector<std::string>{"30"});
  ASSERT_FALSE(plain->Start());
  EXPECT_EQ(ReadStat(plain->Pid()).session, plain->Pid());
  EXPECT_TRUE(plain->SignalGroup(SIGKILL));
  EXPECT_EQ(plain->Wait().Text(), "signal: killed");

  auto grouped = std::make_shared<Command>(Context::Background(), "sleep", std::vector<std::string>{"30"});
  grouped->attr = ProcAttr{.setsid = false};
  ASSERT_FALSE(grouped->Start());
  EXPECT_EQ(ReadStat(grouped->Pid()).pgrp, ::getpgrp());
  // Its group is ours: a tree kill must not signal it.
  EXPECT_FALSE(grouped->SignalGroup(SIGKILL));
  KillTree(grouped.get());
  EXPECT_EQ(grouped->Wait().Text(), "signal: killed");
}

TEST_F(ProcCommand, UnwaitedCommandIsKilledAndReapedWhenDestroyed) {
  pid_t pid;
  {
    auto cmd = std::make_shared<Command>(Context::Background(), "sleep", std::vector<std::string>{"30"});
    ASSERT_FALSE(cmd->Start());
    pid = cmd->Pid();
    ASSERT_TRUE(testing::Alive(pid));
  }
  EXPECT_EQ(ReadStat(pid).pid, 0) << "process or zombie left behind";
}

TEST_F(ProcCommand, ContextEndRunsTheHook) {
  // Without a hook the process alone is killed. The context ends once the process
  // runs: one that ended before the start is refused at the start instead.
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto plain = std::make_shared<Command>(ctx, "sleep", std::vector<std::string>{"30"});
  ASSERT_FALSE(plain->Start());
  cancel();
  EXPECT_EQ(plain->Wait().Text(), "signal: killed");

  // A process that exits 0 despite the hook reports the context's end.
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  auto trapped = Sh("trap 'exit 0' TERM; echo ready; while :; do sleep 0.01; done", ctx2);
  trapped->cancel = [cmd = trapped.get()]() -> Error { return cmd->Signal(SIGTERM); };
  auto ready = std::make_shared<BufferWriter>();
  trapped->std_out = Stdio::To(ready);
  ASSERT_FALSE(trapped->Start());
  Error waited;
  std::thread waiter([&] { waited = trapped->Wait(); });  // output is copied while Wait runs
  EXPECT_TRUE(testing::Eventually([&] { return !ready->Contents().empty(); }))
      << "the script never said ready";
  cancel2();
  waiter.join();
  EXPECT_TRUE(waited.Is(kErrCanceled)) << waited.Text();
}

TEST_F(ProcCommand, AbandonedOutput) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the escaped holder comes back to us
  const std::string pid_file = dir_ + "/holder.pid";
  auto out = std::make_shared<BufferWriter>();
  // The shell exits at once, but a process of another session keeps its stdout.
  auto cmd = Sh("setsid sleep 3600 & echo $! > " + pid_file);
  cmd->std_out = Stdio::To(out);
  ASSERT_FALSE(cmd->Start());
  Error waited;
  std::thread waiter([&] { waited = cmd->Wait(); });
  pid_t holder = testing::ReadPidFile(pid_file);
  ASSERT_GT(holder, 0);
  cmd->AbandonIO();
  waiter.join();
  EXPECT_TRUE(waited.Is(kErrWaitAbandoned)) << waited.Text();
  EXPECT_TRUE(cmd->Reaped());
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);

  // Abandoned while the process still runs: a later kill still reaches it.
  auto running = Sh("echo started; exec sleep 30");
  auto started = std::make_shared<BufferWriter>();
  running->std_out = Stdio::To(started);
  SetProcessGroupKill(running.get());
  ASSERT_FALSE(running->Start());
  std::thread waiter2([&] { waited = running->Wait(); });
  EXPECT_TRUE(testing::Eventually([&] { return !started->Contents().empty(); }))
      << "the script never started";
  running->AbandonIO();
  std::this_thread::sleep_for(20ms);
  KillTree(running.get());
  waiter2.join();
  EXPECT_EQ(waited.Text(), "signal: killed");
}


TEST_F(ProcCommand, WaitDelayAndExitHook) {
  // A descendant in the group keeps stdout: the delay gives the output up.
  const std::string holder_file = dir_ + "/holder.pid";
  auto out = std::make_shared<BufferWriter>();
  auto cmd = Sh("echo before; sleep 3600 & echo $! > " + holder_file + "; exit 0");
  cmd->std_out = Stdio::To(out);
  cmd->wait_delay = 100ms;
  Error err = cmd->Run();
  EXPECT_TRUE(err.Is(kErrWaitDelay)) << err.Text();
  EXPECT_EQ(out->Contents(), "before\n");
  EXPECT_TRUE(cmd->Reaped());
  pid_t holder = testing::ReadPidFile(holder_file);
  ASSERT_GT(holder, 0);
  // The run gave the output up while the descendant still held it, however long
  // the run took: it did not wait for the holder to end.
  EXPECT_TRUE(testing::Alive(holder));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);  // ours only when an earlier test made us the subreaper

  // The exit hook runs while the leader is unreaped: its group can still be killed,
  // which closes the output at once, and the exit status stays the result.
  const std::string pid_file = dir_ + "/left.pid";
  auto hooked = Sh("sleep 3600 & echo $! > " + pid_file + "; exit 3");
  hooked->std_out = Stdio::To(std::make_shared<BufferWriter>());
  bool signalled = false;
  Command* raw = hooked.get();
  hooked->on_exit = [&] { signalled = raw->SignalGroup(SIGKILL); };
  err = hooked->Run();
  EXPECT_TRUE(signalled);
  EXPECT_EQ(err.Text(), "exit status 3");
  pid_t left = testing::ReadPidFile(pid_file);
  ASSERT_GT(left, 0);
  EXPECT_TRUE(testing::Eventually([&] { return !testing::Alive(left); })) << "the hook's kill missed it";
  if (testing::Alive(left)) ::kill(left, SIGKILL);
  ::waitpid(left, nullptr, 0);  // ours only when an earlier test made us the subreaper
}
TEST_F(ProcCommand, PipesForTheCaller) {
  auto cmd = std::make_shared<Command>(Context::Background(), "cat");
  cmd->std_in = Stdio::Pipe();
  cmd->std_out = Stdio::Pipe();
  ASSERT_FALSE(cmd->Start());
  ASSERT_EQ(::write(cmd->StdinPipe(), "ping\n", 5), 5);
  cmd->CloseStdinPipe();
  char buf[8] = {};
  ASSERT_EQ(::read(cmd->StdoutPipe(), buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "ping\n");
  EXPECT_FALSE(cmd->Wait());
  EXPECT_EQ(cmd->StdoutPipe(), -1);

  auto probe = Sh("read line; echo \"got:$line\"");
  PrepareShellPATHProbe(probe.get());
  auto out = probe->Output();
  EXPECT_EQ(out.output, "got:\n");
  ASSERT_TRUE(probe->attr.has_value());
  EXPECT_TRUE(probe->attr->setsid);
}

}  // namespace
}  // namespace kestrune::proc
