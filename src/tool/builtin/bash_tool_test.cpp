#include "tool/builtin/bash_tool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/env.h"
#include "base/json.h"
#include "base/strings.h"
#include "fileutil/test_util.h"
#include "jobs/job_context.h"
#include "jobs/manager.h"
#include "sandbox/sandbox.h"
#include "sandbox/scratch_test.h"
#include "tool/builtin/bash_command.h"
#include "tool/builtin/shell_env_test_util.h"
#include "tool/builtin/workspace.h"
#include "tool/progress.h"

namespace kestrune::tool::builtin {
namespace {

using namespace std::chrono_literals;
using fileutil::testing::Exists;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::WriteFileOrDie;
using testing::GoneSoon;
using testing::KillLeftover;

sandbox::Confinement Enforced(const std::string& root) {
  sandbox::Confinement confinement;
  confinement.mode = "enforce";
  confinement.write_roots = {root};
  return confinement;
}

std::string BashArgs(std::string_view command, Json extra = Json::object()) {
  extra["command"] = command;
  return MustMarshal(extra);
}

class BashToolTest : public testing::ShellEnvTest {
 protected:
  ToolPtr Bound(std::chrono::nanoseconds timeout = {}, std::chrono::nanoseconds wait_delay = kBashWaitDelay) {
    return NewBash({.work_dir = Work(), .timeout = timeout, .wait_delay = wait_delay});
  }
  std::string PidFile() const { return base_ + "/child.pid"; }
  pid_t ChildPid() const { return proc::testing::ReadPidFile(PidFile()); }
};

TEST(BashTool, ContractTexts) {
  ToolPtr bash = NewBash({.shell = {sandbox::ShellKind::kBash, "/bin/bash"}});
  EXPECT_EQ(bash->Name(), "bash");
  EXPECT_FALSE(bash->ReadOnly());
  EXPECT_EQ(bash->Schema().size(), 1141u);
  EXPECT_TRUE(ParseJson(bash->Schema())->at("required") == Json::array({"command"}));
  EXPECT_EQ(bash->Description().size(), 643u);  // bytes: the dash takes three
  EXPECT_TRUE(bash->Description().starts_with("Execute a command in the shell"));
  EXPECT_EQ(As<SnipHinter>(*bash)->SnipHint(), (SnipHint{40, 40, 8000, 8000}));

  ToolPtr windows = NewBash({.shell = {sandbox::ShellKind::kPowerShell, "C:\\x\\powershell.exe"}});
  ToolPtr pwsh = NewBash({.shell = {sandbox::ShellKind::kPowerShell, "/usr/bin/pwsh"}});
  EXPECT_TRUE(windows->Description().starts_with(
      "Execute a command in the shell and return combined stdout/stderr. NOTE: bash is not available on this "
      "host "
      "— commands run under Windows PowerShell, so write PowerShell, not bash:\n  - chaining: ';' runs both "
      "regardless; 'if ($?) { ... }' is conditional. '&&' and '||' are NOT parsed.\n  - redirect/vars:"));
  EXPECT_NE(pwsh->Description().find("under PowerShell 7 (pwsh), so"), std::string::npos);
  EXPECT_TRUE(windows->Description().ends_with(
      "(closing '@ at column 0). When a foreground command creates or "
      "modifies one user-facing document, image, archive, or other output "
      "file, set artifact_path to that exact path so Kestrune includes the "
      "artifact itself in this turn's recovery point. Use for builds, tests, "
      "git, package managers, etc. To search/read/list/edit/move files, "
      "prefer the dedicated tools (grep, read_file, ls, glob, edit_file, "
      "move_file) over shell grep/cat/ls/find/sed/mv/Move-Item — they behave "
      "identically on every OS. For symbol search or architecture questions, "
      "prefer LSP/read tools and targeted grep before shell commands."));
}

TEST(BashTool, ReadsTheCommandText) {
  struct Keepalive {
    std::string command;
    bool want;
  } keepalives[] = {
      {"nohup sleep 1 &", true},
      {"sleep 1 & disown", true},
      {"setsid -f x &", true},
      {"FOO=1 env BAR=2 /usr/bin/nohup srv &", true},
      {"command nohup srv > log &", true},
      {"(sleep 1 &); echo $(nohup true)", true},  // nested statements count
      {"sleep 1 &", false},
      {"nohup srv", false},
      {"$X nohup srv &", false},  // the call name is not static
      {"echo nohup &", false},
      {"'unclosed nohup &", false},
  };
  for (const auto& k : keepalives) EXPECT_EQ(hasExplicitBackgroundKeepalive(k.command), k.want) << k.command;

  EXPECT_TRUE(hasUnquotedSeq("a && b", "&&"));
  EXPECT_FALSE(hasUnquotedSeq("echo 'a && b' \"c || d\"", "&&"));
  EXPECT_FALSE(hasUnquotedSeq("echo \"it's && fine\"", "&&"));
  EXPECT_TRUE(hasUnquotedSeq("echo 'x' || y", "||"));

  EXPECT_EQ(commandPreview("  make\n  test  "), "make   test");
  EXPECT_EQ(commandPreview(std::string(48, 'x')), std::string(48, 'x'));
  EXPECT_EQ(commandPreview(strings::Repeat("é", 49)), strings::Repeat("é", 48) + "…");
}

TEST(BashCapture, KeepsHeadAndTailOfLongOutput) {
  BashCapture small(8, 8);
  small.Write("hello ");
  small.Write("world");
  EXPECT_EQ(small.Contents(), "hello world");  // everything fits: nothing dropped

  std::string seen;
  BashCapture big(8, 8, [&](std::string_view piece) { seen += piece; });
  const std::string data = "0123456789" + std::string(1000, '.') + "abcdefghij";
  for (size_t i = 0; i < data.size(); i += 7) big.Write(std::string_view(data).substr(i, 7));
  EXPECT_EQ(big.Contents(), "01234567\n[... 1004 bytes of output omitted ...]\ncdefghij");
  EXPECT_EQ(seen, data);  // progress sees every byte

  // Cuts fall on whole characters.
  BashCapture utf8(4, 4);
  utf8.Write("ab" + strings::Repeat("é", 10) + "z");
  EXPECT_EQ(utf8.Contents(), "abé\n[... 16 bytes of output omitted ...]\néz");
}

TEST_F(BashToolTest, ArgumentsAndExitStatus) {
  ToolPtr bash = Bound();
  struct Case {
    std::string args, want_text, want_err;
  } cases[] = {
      {"[1]", "", "invalid args: json: cannot unmarshal array into Go value of type object"},
      {R"({"command":1})", "", "invalid args: "},
      {R"({"command":""})", "", "command is required"},
      {R"({})", "", "command is required"},
      {BashArgs("   "), "", ""},  // blanks pass and run
      {BashArgs("echo out; echo err >&2"), "out\nerr\n", ""},
      {BashArgs("echo partial; exit 3"), "partial\n", "command exited: exit status 3"},
      {BashArgs("pwd"), Work() + "\n", ""},
      {BashArgs("kill -9 $$"), "", "command exited: signal: killed"},
  };
  for (const auto& c : cases) {
    ExecuteResult r = bash->Execute(Context::Background(), c.args);
    EXPECT_EQ(r.text, c.want_text) << c.args;
    EXPECT_TRUE(c.want_err.empty() ? !r.err : r.err.Text().starts_with(c.want_err))
        << c.args << ": " << r.err.Text();
  }
}

TEST_F(BashToolTest, ProgressAndBoundedOutput) {
  std::mutex mu;
  std::string progress;
  Context ctx = WithProgress(Context::Background(), [&](std::string_view piece) {
    std::lock_guard lock(mu);
    progress += piece;
  });
  ExecuteResult r = Bound()->Execute(ctx, BashArgs("printf 'a\\nb\\n'"));
  EXPECT_EQ(r.text, "a\nb\n");
  EXPECT_EQ(progress, "a\nb\n");

  ToolPtr bounded = NewBash({.work_dir = Work(), .output_head = 10, .output_tail = 10});
  r = bounded->Execute(Context::Background(),
                       BashArgs("echo START; head -c 100000 /dev/zero | tr '\\0' x; echo; echo END"));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.text, "START\nxxxx\n[... 99991 bytes of output omitted ...]\nxxxxx\nEND\n");
}

TEST_F(BashToolTest, TimeOutKeepsPartialOutputAndKillsTheGroup) {
  ExecuteResult r = Bound(500ms)->Execute(Context::Background(),
                                          BashArgs("echo partial; sleep 30 & echo $! > " + PidFile() + "; wait"));
  EXPECT_EQ(r.text, "partial\n");
  EXPECT_EQ(r.err.Text(), "command timed out (> 500ms)");
  EXPECT_TRUE(GoneSoon(ChildPid()));
  // Without a cap the same tool runs to the end.
  EXPECT_FALSE(Bound()->Execute(Context::Background(), BashArgs("sleep 0.2")).err);
}

TEST_F(BashToolTest, CancellingKillsTheGroup) {
  CancelableContext call = WithCancel(Context::Background());
  std::atomic<bool> started = false;
  Context ctx = WithProgress(call.ctx, [&](std::string_view) { started = true; });
  std::thread canceller([&] {
    if (!proc::testing::Eventually([&] { return started.load(); }))
      ADD_FAILURE() << "the command never started";
    call.cancel();
  });
  const std::string command = "sleep 30 & echo $! > " + PidFile() + "; echo started; wait";
  ExecuteResult r = Bound(30s)->Execute(ctx, BashArgs(command));
  canceller.join();
  EXPECT_EQ(r.text, "started\n");
  EXPECT_EQ(r.err.Text(), "command exited: context canceled");
  EXPECT_TRUE(GoneSoon(ChildPid()));
}

TEST_F(BashToolTest, LeftoversAreReapedUnlessDetachedOnPurpose) {
  struct Case {
    std::string command;
    bool preserve;
    bool survives;
  } cases[] = {
      {"sleep 100 & echo $! > PID", false, false},
      {"sleep 100 > /dev/null 2>&1 & echo $! > PID", false, false},
      {"nohup sh -c 'sleep 100 > /dev/null 2>&1 & echo $! > PID'", false, false},  // no background statement
      {"nohup sleep 100 > /dev/null 2>&1 & echo $! > PID", false, true},
      {"sleep 100 > /dev/null 2>&1 & echo $! > PID; nohup true", false, true},  // in different statements
      {"sleep 100 > /dev/null 2>&1 & echo $! > PID", true, true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(PidFile());
    const std::string command = strings::ReplaceAll(c.command, "PID", PidFile());
    const auto start = std::chrono::steady_clock::now();
    ExecuteResult r = Bound(30s)->Execute(Context::Background(),
                                          BashArgs(command, {{"preserve_background_processes", c.preserve}}));
    EXPECT_FALSE(r.err) << c.command << ": " << r.err.Text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << c.command;  // returns when the shell exits
    const pid_t child = ChildPid();
    ASSERT_GT(child, 0) << c.command;
    if (c.survives) {
      EXPECT_TRUE(proc::testing::Alive(child)) << c.command;
      KillLeftover(child);
    } else {
      EXPECT_TRUE(GoneSoon(child)) << c.command;
    }
  }
}

TEST_F(BashToolTest, HeldOutputIsForgivenOnlyWhenPreserving) {
  // A kept child still holds the output when the shell exits: the wait delay ends
  // the call, an error unless the call asked to keep its children.
  for (bool preserve : {true, false}) {
    std::filesystem::remove(PidFile());
    const std::string command = "nohup sleep 100 & echo $! > " + PidFile();
    ExecuteResult r =
        Bound(30s, 200ms)
            ->Execute(Context::Background(), BashArgs(command, {{"preserve_background_processes", preserve}}));
    EXPECT_EQ(r.err ? r.err.Text() : "",
              preserve ? "" : "command exited: exec: WaitDelay expired before I/O complete");
    KillLeftover(ChildPid());
  }
}

TEST_F(BashToolTest, WorkspaceBindsItsDirectoryAndTimeOut) {
  Workspace ws;
  ws.work_dir = Work();
  auto tools = ws.Tools({"bash", "bash_output", "kill_shell", "wait"});
  ASSERT_EQ(tools.size(), 4u);
  EXPECT_EQ(tools[0]->Execute(Context::Background(), BashArgs("pwd")).text, Work() + "\n");
  ws.bash_timeout = 200ms;
  EXPECT_EQ(ws.Tools({"bash"})[0]->Execute(Context::Background(), BashArgs("sleep 5")).err.Text(),
            "command timed out (> 200ms)");
  EXPECT_EQ(ConfineBash({}, 200ms)->Execute(Context::Background(), BashArgs("sleep 5")).err.Text(),
            "command timed out (> 200ms)");
}

TEST_F(BashToolTest, PowerShellChainingIsRefusedBeforeAnythingRuns) {
  ToolPtr windows =
      NewBash({.shell = {sandbox::ShellKind::kPowerShell, base_ + "/no/powershell.exe"}, .work_dir = Work()});
  for (std::string_view command : {"a && b", "a || b"}) {
    ExecuteResult r = windows->Execute(Context::Background(), BashArgs(command));
    EXPECT_TRUE(
        r.err.Text().starts_with("this shell is Windows PowerShell, which does not parse '&&' or '||'."))
        << r.err.Text();
  }
  ExecuteResult quoted = windows->Execute(Context::Background(), BashArgs("echo 'a && b'"));
  EXPECT_TRUE(quoted.err.Text().starts_with("command exited: ")) << quoted.err.Text();  // passed the check
}

TEST_F(BashToolTest, BackgroundRunsAsAJob) {
  ExecuteResult none = Bound()->Execute(Context::Background(), BashArgs("true", {{"run_in_background", true}}));
  EXPECT_EQ(none.err.Text(), "background execution is not available in this context");

  auto manager = jobs::NewManager(nullptr);
  Context ctx = jobs::WithSession(jobs::WithManager(Context::Background(), manager), "s1");
  ExecuteResult r = Bound(1ms)->Execute(ctx, BashArgs("sleep 0.1; echo from job", {{"run_in_background", true}}));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.text,
            "Started background job \"bash-1\". It keeps running across turns; read new output with "
            "bash_output(job_id=\"bash-1\"), wait for it with wait, or stop it with "
            "kill_shell(job_id=\"bash-1\").");
  auto results = manager->WaitForSession(Context::Background(), "s1", {"bash-1"}, 0);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].status, "done");  // no foreground cap for a job
  EXPECT_EQ(results[0].output, "from job\n");
  EXPECT_EQ(results[0].label, "sleep 0.1; echo from job");

  // Killing the job kills its process group.
  r = Bound()->Execute(ctx,
                       BashArgs("sleep 30 & echo $! > " + PidFile() + "; wait", {{"run_in_background", true}}));
  ASSERT_FALSE(r.err);
  const pid_t child = ChildPid();
  EXPECT_TRUE(manager->KillForSession("s1", "bash-2"));
  EXPECT_TRUE(GoneSoon(child));
  manager->Close();
}

TEST_F(BashToolTest, EnforcedSandboxWithoutLauncherRefusesEverywhere) {
  ToolPtr bash = NewBash({.sandbox = Enforced(Work()), .work_dir = Work()});
  auto manager = jobs::NewManager(nullptr);
  Context ctx = jobs::WithManager(Context::Background(), manager);
  ScopedEnv no_launcher("PATH", base_ + "/empty");  // bubblewrap cannot be found
  const std::string marker = Work() + "/ran";
  for (bool background : {false, true}) {
    ExecuteResult r = bash->Execute(ctx, BashArgs("/bin/touch " + marker, {{"run_in_background", background}}));
    EXPECT_EQ(r.err.Text(),
              "bash sandbox requested but unavailable on this platform; refusing to run unconfined");
    EXPECT_EQ(r.text, "");
  }
  EXPECT_TRUE(manager->SnapshotForSession("").empty());
  EXPECT_FALSE(Exists(marker));
  manager->Close();
}

TEST_F(BashToolTest, EnforcedSandboxConfinesWrites) {
  if (!sandbox::Available()) GTEST_SKIP() << "bubblewrap cannot confine commands here";
  const std::string outside = sandbox::testing::ScratchOutsideWritableDirs(KESTRUNE_BASH_SCRATCH);
  if (outside.empty()) GTEST_SKIP() << "no folder here lies outside every folder a confined command may write";
  std::string templ = outside + "/bash-XXXXXX";
  const std::string scratch = ::mkdtemp(templ.data());
  std::filesystem::create_directories(scratch + "/work");
  std::filesystem::create_directories(scratch + "/outside");
  ToolPtr bash = NewBash({.sandbox = Enforced(scratch + "/work"), .work_dir = scratch + "/work"});
  EXPECT_FALSE(bash->Execute(Context::Background(), BashArgs("echo in > inside.txt")).err);
  EXPECT_EQ(ReadFileOrDie(scratch + "/work/inside.txt"), "in\n");
  EXPECT_TRUE(bash->Execute(Context::Background(), BashArgs("echo out > " + scratch + "/outside/x")).err);
  EXPECT_FALSE(Exists(scratch + "/outside/x"));
  std::filesystem::remove_all(scratch);
}

TEST_F(BashToolTest, ArtifactPreview) {
  ToolPtr tool = Bound();
  auto* bash = As<Previewer>(*tool);
  auto* declarer = As<DurablePreviewDeclarer>(*tool);
  ASSERT_TRUE(bash && declarer);
  EXPECT_TRUE(
      declarer->RequiresDurablePreview(BashArgs("x", {{"artifact_path", "a.pdf"}, {"run_in_background", true}})));
  EXPECT_FALSE(declarer->RequiresDurablePreview(BashArgs("x", {{"artifact_path", " \t"}})));
  EXPECT_FALSE(declarer->RequiresDurablePreview("not json"));

  WriteFileOrDie(Work() + "/small.bin", std::string("a\0b", 3));
  for (auto [name, size] : {std::pair{"exact.bin", kMaxArtifactBytes}, {"over.bin", kMaxArtifactBytes + 1}}) {
    fileutil::testing::WriteFileOrDie(Work() + "/" + name, "");
    ASSERT_EQ(::truncate((Work() + "/" + name).c_str(), size), 0);
  }
  ::mkfifo((Work() + "/pipe").c_str(), 0644);

  auto missing = bash->Preview(BashArgs("x", {{"artifact_path", "new/out.pdf"}}));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->kind, "create");
  EXPECT_EQ(missing->path, Work() + "/new/out.pdf");

  auto small = bash->Preview(BashArgs("x", {{"artifact_path", "small.bin"}}));
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->kind, "modify");
  EXPECT_TRUE(small->binary);
  EXPECT_EQ(small->old_bytes, std::string("a\0b", 3));
  EXPECT_EQ(small->diff, "");

  auto exact = bash->Preview(BashArgs("x", {{"artifact_path", Work() + "/exact.bin"}}));
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->old_bytes.size(), static_cast<size_t>(kMaxArtifactBytes));

  auto fifo = bash->Preview(BashArgs("x", {{"artifact_path", "pipe"}}));  // never blocks
  ASSERT_TRUE(fifo.has_value());
  EXPECT_EQ(fifo->old_bytes, "");

  struct Refusal {
    std::string args, want;
  } refusals[] = {
      {BashArgs("x", {{"artifact_path", "over.bin"}}),
       "existing artifact " + Work() +
           "/over.bin is too large for a recovery point (67108865 bytes, limit 67108864)"},
      {BashArgs("x", {{"artifact_path", ""}}), "artifact_path is required for a recoverable Bash preview"},
      {BashArgs("x", {{"artifact_path", "a"}, {"run_in_background", true}}),
       "artifact_path is unavailable for background commands"},
      {"{", "invalid args: "},
  };
  for (const auto& r : refusals) {
    auto change = bash->Preview(r.args);
    ASSERT_FALSE(change.has_value()) << r.args;
    EXPECT_TRUE(change.error().Text().starts_with(r.want)) << change.error().Text();
  }
}

}  // namespace
}  // namespace kestrune::tool::builtin
