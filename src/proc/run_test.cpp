/*
 * Runs real shell commands through RunCommand and checks what the caller gets back when a command
 * ends by itself, is cancelled, or leaves a descendant holding its output. The cancel tests share
 * one path: a runner thread blocks in RunCommand while the test reads a descendant's pid from a
 * file the script wrote, cancels the context and joins the thread. Only after the join is the
 * result read, since the runner writes it without a lock. The descendant is then reaped here, or
 * TearDown would report it as left over. The last two tests start no process.
 */
#include "proc/run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>

#include "base/log.h"
#include "proc/proc_test_util.h"

namespace kestrune::proc {
namespace {

using namespace std::chrono_literals;
using testing::Alive;
using testing::ChildrenOfSelf;
using testing::ReadPidFile;
using testing::ReadStat;

// Orphaned descendants are handed to this process rather than to init, so a
// descendant that escaped a kill shows up as a child of ours and is checked for.
class ProcRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // This applies to the whole process and stays set after the test.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    dir_ = testing::MakeTempDir();
  }
  void TearDown() override {
    // Must come before the check for children: a background task may still have a leader to reap,
    // and ChildrenOfSelf counts zombies too.
    WaitForBackgroundCleanup();
    std::filesystem::remove_all(dir_);
    for (const auto& child : ChildrenOfSelf())
      ADD_FAILURE() << "left child " << child.pid << " state " << child.state;
  }

  // Reaps a descendant that this process inherited and says how it ended.
  static int ReapInherited(pid_t pid) {
    // Blocks until pid ends, so callers make sure it is dead or killed first. A normal exit gives
    // 0 whatever its exit code, a death by SIGKILL gives 9, and a pid that is not our child gives
    // -1.
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

  // Each call replaces out_, so a test that runs two commands must check the first one's output
  // before it builds the second. Both output streams go to the same buffer.
  std::shared_ptr<Command> Sh(const Context& ctx, std::string script) {
    auto cmd = std::make_shared<Command>(ctx, "/bin/sh", std::vector<std::string>{"-c", std::move(script)});
    out_ = std::make_shared<BufferWriter>();
    cmd->std_out = Stdio::To(out_);
    cmd->std_err = Stdio::To(out_);
    return cmd;
  }

  std::string dir_;
  std::shared_ptr<BufferWriter> out_;
};

// An interval or window left at 0 makes RunCommand use its defaults of 500 ms and 5 s.
RunOptions Tracked(std::chrono::nanoseconds grace, std::chrono::nanoseconds interval = 0ns,
                   std::chrono::nanoseconds window = 0ns) {
  RunOptions o;
  o.track = true;
  o.cancel_wait_grace = grace;
  o.cancel_retry_interval = interval;
  o.cancel_retry_window = window;
  o.source = "bash_tool";
  o.shell_kind = "bash";
  o.shell_path = "/bin/sh";
  o.command_preview = "test command";
  return o;
}

TEST_F(ProcRun, FinishedCommandReturnsItsOwnResult) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto cmd = Sh(ctx, "echo hello; exit 4");
  // The 6 s grace costs no time here: it only starts to count once ctx is cancelled, which this
  // test never does.
  auto run = RunCommand(ctx, cmd, Tracked(6s));
  EXPECT_EQ(run.err.Text(), "exit status 4");
  EXPECT_EQ(run.err.As<CanceledWaitError>(), nullptr);
  EXPECT_EQ(out_->Contents(), "hello\n");
  ASSERT_NE(run.tracked, nullptr);
  RunDiagnostics d = run.tracked->Diagnostics();
  EXPECT_EQ(d.root_pid, cmd->Pid());
  EXPECT_TRUE(d.tracked);
  EXPECT_EQ(d.source, "bash_tool");
  EXPECT_EQ(d.command_preview, "test command");
  EXPECT_EQ(d.kill_calls, 0);
  EXPECT_FALSE(d.job_object_created);
  EXPECT_FALSE(d.tree_tracker_started);
  EXPECT_EQ(d.tree_kill_attempts, 0);

  auto plain = RunCommand(ctx, Sh(ctx, "exit 0"), RunOptions{});
  EXPECT_FALSE(plain.err);
  EXPECT_EQ(plain.tracked, nullptr);

  // Start fails after the tracked object was made, so the result carries both the error and the
  // object.
  auto missing = std::make_shared<Command>(ctx, "/nonexistent/prog");
  auto failed = RunCommand(ctx, missing, Tracked(6s));
  EXPECT_EQ(failed.err.Text(), "fork/exec /nonexistent/prog: no such file or directory");
  EXPECT_NE(failed.tracked, nullptr);
}

TEST_F(ProcRun, CancelKillsGrandchildren) {
  for (bool track : {true, false}) {
    SCOPED_TRACE(track ? "tracked" : "untracked");
    const std::string pid_file = dir_ + (track ? "/t.pid" : "/u.pid");
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The shell's own wait keeps the leader alive beside the sleep, so the cancel has two
    // processes of one group to kill.
    auto cmd = Sh(ctx, "sleep 3600 & echo $! > " + pid_file + "; wait");
    RunResult run;
    std::thread runner([&, ctx = ctx] {
      RunOptions o = Tracked(5s);
      o.track = track;
      run = RunCommand(ctx, cmd, o);
    });
    pid_t grandchild = ReadPidFile(pid_file);
    ASSERT_GT(grandchild, 0);
    // The shell can write the pid file before Start has returned in the runner thread, so Pid() is
    // read only once the command counts as started.
    EXPECT_TRUE(testing::Eventually([&] { return cmd->Started(); }))
        << "the command never counted as started";
    EXPECT_EQ(ReadStat(grandchild).pgrp, cmd->Pid());
    cancel();
    runner.join();

    // Both runs end within the grace, but only the tracked one wraps the wait's error together
    // with the context's; the untracked one returns the wait's error as it is.
    if (track) {
      EXPECT_TRUE(run.err.Is(kErrCanceled)) << run.err.Text();
      const auto* canceled = run.err.As<CanceledWaitError>();
      ASSERT_NE(canceled, nullptr);
      EXPECT_TRUE(canceled->cause.Is(kErrCanceled));
      EXPECT_EQ(canceled->wait_err.Text(), "signal: killed");
      EXPECT_EQ(run.err.Text(), "context canceled");
      // Not an exact count: RunCommand kills once itself, and the cancel hook it installed adds to
      // the same counter whenever it is called.
      EXPECT_GE(run.tracked->Diagnostics().kill_calls, 1);
      EXPECT_FALSE(run.tracked->Diagnostics().cancel_wait_grace_expired);
    } else {
      EXPECT_EQ(run.err.Text(), "signal: killed");
    }
    // The orphaned grandchild came to this process: it must have died by the kill.
    EXPECT_TRUE(testing::Eventually([&] { return !Alive(grandchild); }))
        << "the grandchild outlived the cancel";
    // Reached only after the check above has failed; without it the reaping below would block for
    // the rest of the hour's sleep.
    if (Alive(grandchild)) ::kill(grandchild, SIGKILL);
    EXPECT_EQ(ReapInherited(grandchild), SIGKILL);
  }
}

TEST_F(ProcRun, EscapedHolderOfThePipesReleasesTheCallerAfterTheGrace) {
  log::ScopedCapture logs(log::Level::kWarn);
  const std::string pid_file = dir_ + "/escaped.pid";
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The escaped process starts a session of its own and keeps the output pipe.
  auto cmd = Sh(ctx, "setsid sleep 3600 & echo $! > " + pid_file + "; wait");
  RunResult run;
  // Grace 150 ms, then a kill every 20 ms for 300 ms.
  std::thread runner([&, ctx = ctx] { run = RunCommand(ctx, cmd, Tracked(150ms, 20ms, 300ms)); });
  pid_t escaped = ReadPidFile(pid_file);
  ASSERT_GT(escaped, 0);
  // The pid is known before setsid has taken effect. A cancel in that gap would kill the process
  // with its group, and nothing would be left to hold the pipe.
  ASSERT_TRUE(testing::Eventually([&] { return ReadStat(escaped).session == escaped; }))
      << "the holder did not leave the group";

  // Taken before cancel(), so the measured time can't come out shorter than the grace that
  // RunCommand waited.
  const auto cancelled_at = std::chrono::steady_clock::now();
  cancel();
  runner.join();
  const auto waited = std::chrono::steady_clock::now() - cancelled_at;

  // The caller got the context's cause, not a wait result, once the grace passed.
  EXPECT_TRUE(run.err.Is(kErrCanceled));
  // The wait has not returned yet, so there is no wait error to pair with the cause.
  EXPECT_EQ(run.err.As<CanceledWaitError>(), nullptr);
  EXPECT_GE(waited, 150ms);
  RunDiagnostics d = run.tracked->Diagnostics();
  EXPECT_TRUE(d.cancel_wait_grace_expired);
  EXPECT_EQ(d.cancel_retry_window_millis, 300);
  // Its holder still runs: the caller was let go without waiting for it.
  EXPECT_TRUE(Alive(escaped));

  // The retry task keeps killing until its window ends, then gives the output up.
  WaitForBackgroundCleanup();
  // Diagnostics returns a copy, so the retries show only in a fresh one.
  d = run.tracked->Diagnostics();
  // The window has room for 14 retries (at 20, 40, up to 280 ms); asking for 3 leaves slack for a
  // loaded machine.
  EXPECT_GE(d.retry_kill_calls, 3);
  // Each retry also counts as a kill, and RunCommand's first kill comes on top: 3 retries mean at
  // least 4 kills.
  EXPECT_GE(d.kill_calls, d.retry_kill_calls + 1);
  // Giving up the output let the blocked wait finish, and that wait runs in the same background
  // group, so it is over by now.
  EXPECT_TRUE(cmd->Reaped());
  const std::string text = logs.Text();
  EXPECT_NE(
      text.find(
          "msg=\"proc: command wait still blocked after cancellation\" source=bash_tool shell_kind=bash "
          "shell_path=/bin/sh command_preview=\"test command\" root_pid=" +
          std::to_string(cmd->Pid()) +
          " tracked=true job_object_created=false tree_tracker_started=false retry_window_ms=300"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("msg=\"proc: command cleanup retry window ended\""), std::string::npos) << text;
  // No kill follows the end of the window, so the logged count equals the final one.
  EXPECT_NE(text.find("retry_kill_calls=" + std::to_string(d.retry_kill_calls)), std::string::npos) << text;

  ::kill(escaped, SIGKILL);
  EXPECT_EQ(ReapInherited(escaped), SIGKILL);
}

// Untracked runs have no retry task: after the grace they give up the output that
// the escaped process holds, reap the killed leader and return the cancellation.
TEST_F(ProcRun, UntrackedRunGivesUpEscapedOutputAfterTheGrace) {
  const std::string pid_file = dir_ + "/escaped.pid";
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto cmd = Sh(ctx, "setsid sleep 3600 & echo $! > " + pid_file + "; echo started; wait");
  RunResult run;
  RunOptions plain;
  // track stays false, so the grace is the only option that matters here.
  plain.cancel_wait_grace = 100ms;
  std::thread runner([&, ctx = ctx] { run = RunCommand(ctx, cmd, plain); });
  pid_t escaped = ReadPidFile(pid_file);
  ASSERT_GT(escaped, 0);
  ASSERT_TRUE(testing::Eventually([&] { return ReadStat(escaped).session == escaped; }))
      << "the holder did not leave the group";

  const auto cancelled_at = std::chrono::steady_clock::now();
  cancel();
  runner.join();
  const auto waited = std::chrono::steady_clock::now() - cancelled_at;

  EXPECT_EQ(run.tracked, nullptr);
  EXPECT_TRUE(run.err.Is(kErrCanceled)) << run.err.Text();
  // Unlike an untracked run that ends within the grace, this one carries both errors: the
  // context's, and the leader's own death by the kill.
  const auto* canceled = run.err.As<CanceledWaitError>();
  ASSERT_NE(canceled, nullptr);
  EXPECT_EQ(canceled->wait_err.Text(), "signal: killed");
  EXPECT_GE(waited, 100ms);
  // No background cleanup is awaited first: an untracked run returns only after the wait itself
  // has returned.
  EXPECT_TRUE(cmd->Reaped());
  EXPECT_EQ(out_->Contents(), "started\n");
  EXPECT_TRUE(Alive(escaped));
  ::kill(escaped, SIGKILL);
  EXPECT_EQ(ReapInherited(escaped), SIGKILL);
}

TEST_F(ProcRun, ZeroGraceMeansOneSecond) {
  log::ScopedCapture quiet(log::Level::kWarn);
  const std::string pid_file = dir_ + "/escaped.pid";
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto cmd = Sh(ctx, "setsid sleep 3600 & echo $! > " + pid_file + "; wait");
  RunResult run;
  // The escaped holder keeps the wait blocked, so the default grace of 1 s runs out in full; the
  // short interval and window only keep the cleanup after it brief.
  std::thread runner([&, ctx = ctx] { run = RunCommand(ctx, cmd, Tracked(0ns, 20ms, 100ms)); });
  pid_t escaped = ReadPidFile(pid_file);
  ASSERT_GT(escaped, 0);
  EXPECT_TRUE(testing::Eventually([&] { return ReadStat(escaped).session == escaped; }))
      << "the holder did not leave the group";
  const auto cancelled_at = std::chrono::steady_clock::now();
  cancel();
  runner.join();
  EXPECT_GE(std::chrono::steady_clock::now() - cancelled_at, 1s);
  EXPECT_TRUE(run.tracked->Diagnostics().cancel_wait_grace_expired);
  WaitForBackgroundCleanup();
  ::kill(escaped, SIGKILL);
  EXPECT_EQ(ReapInherited(escaped), SIGKILL);
}

TEST(ProcCanceledWaitError, TextAndUnwrapping) {
  const Error wait_err = Error::New("signal: killed");
  // Covers each mix of present and absent errors; the cause's text wins over the wait's, and the
  // fixed text appears only when both are absent.
  struct Case {
    Error cause, wait;
    std::string text;
  } cases[] = {
      {kErrCanceled, wait_err, "context canceled"},
      {kErrDeadlineExceeded, Error(), "context deadline exceeded"},
      {Error(), wait_err, "signal: killed"},
      {Error(), Error(), "command wait canceled"},
  };
  for (const auto& c : cases) {
    Error err = MakeCanceledWaitError(c.cause, c.wait);
    EXPECT_EQ(err.Text(), c.text);
    ASSERT_NE(err.As<CanceledWaitError>(), nullptr);
    // Absent errors are not listed as causes, so the four cases give 2, 1, 1 and 0.
    EXPECT_EQ(err.Causes().size(), size_t(c.cause ? 1 : 0) + size_t(c.wait ? 1 : 0)) << c.text;
    if (c.cause) {
      EXPECT_TRUE(err.Is(c.cause));
    }
    if (c.wait) {
      EXPECT_TRUE(err.Is(wait_err));
    }
    EXPECT_FALSE(err.Is(kErrProcessDone));
  }
  // Wrapped further, both causes are still found.
  Error wrapped = Errorf("bash: %w", MakeCanceledWaitError(kErrCanceled, wait_err));
  EXPECT_TRUE(wrapped.Is(kErrCanceled));
  EXPECT_TRUE(wrapped.Is(wait_err));
}

TEST(ProcTracked, AbsentValues) {
  Kill(nullptr);
  RunDiagnostics d = Diagnostics(nullptr);
  EXPECT_EQ(d.root_pid, 0);
  EXPECT_EQ(d.kill_calls, 0);
  auto never =
      std::make_shared<TrackedCommand>(std::make_shared<Command>(Context::Background(), "/bin/true"));
  never->Kill();  // not started: counts, sends nothing
  // The count and the killed mark are set before KillTree finds that nothing was started.
  EXPECT_EQ(never->Diagnostics().kill_calls, 1);
  EXPECT_TRUE(never->Killed());
}

}  // namespace
}  // namespace kestrune::proc
