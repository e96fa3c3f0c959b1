/*
 * Drives RunShell through a real controller and real bash, and checks the events that reach the
 * sink as well as the state of the processes afterwards. ShellFixture owns the workspace and the
 * controller, and its Run blocks until the turn-done event, so a test can read results and
 * progress as soon as it returns. The sink keeps events from earlier turns, so a test that runs
 * several commands counts what is already there before each one. Pids go through a file in the
 * workspace, since the killed processes have to be looked up from outside the shell.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "control/test_util.h"
#include "fileutil/test_util.h"
#include "i18n/messages.h"
#include "tool/builtin/bash_capture.h"

namespace kestrune::control {
namespace {

using fileutil::testing::TempDir;
using testing::Fixture;
using testing::kBound;
using namespace std::chrono_literals;

// A controller whose "!" commands run in a temporary workspace with real bash, with
// every event kind recorded in the order emitted.
struct ShellFixture {
  // Declared before f, so the controller is destroyed before the directory it works in.
  TempDir ws;
  std::unique_ptr<Fixture> f;
  std::mutex mu;
  std::vector<event::Kind> kinds;

  // The callback holds this, so a fixture has to stay where it was built.
  explicit ShellFixture(std::chrono::nanoseconds timeout = kShellTimeout) {
    ControllerOptions opts;
    opts.WorkspaceRoot = ws.path();
    opts.ShellTimeout = timeout;
    f = std::make_unique<Fixture>(std::move(opts));
    f->sink->on_emit = [this](const event::Event& e) {
      std::lock_guard lock(mu);
      kinds.push_back(e.kind);
    };
  }
  // Runs command to its turn-done event; that event.
  event::Event Run(const std::string& command) {
    // Counted before the command starts, so even a turn that ends at once is seen as new: after
    // two earlier turns, before is 2, the wait is for a third event and done[2] is returned.
    size_t before = f->sink->of(event::Kind::kTurnDone).size();
    f->ctl->RunShell(command);
    EXPECT_TRUE(f->sink->WaitFor(event::Kind::kTurnDone, before + 1)) << command;
    auto done = f->sink->of(event::Kind::kTurnDone);
    return done.size() > before ? done[before] : event::Event{};
  }
  // Joins the chunks of every turn so far, so a caller after one command's output must cut off the
  // length it noted beforehand.
  std::string Progress() {
    std::string all;
    for (const auto& e : f->sink->of(event::Kind::kToolProgress)) all += e.tool.output;
    return all;
  }
};

// The pids a command wrote, one a line, once there are n of them.
std::vector<int> WaitForPids(const std::string& path, size_t n) {
  auto until = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(path);
    std::vector<int> pids;
    for (int pid; in >> pid;) pids.push_back(pid);
    // The command writes its pids with separate echoes, so the file may be missing or hold only
    // the first; it is reopened and read from the start each time round.
    if (pids.size() >= n) return pids;
    std::this_thread::sleep_for(5ms);
  }
  return {};
}

// Gone, or a zombie nobody has reaped yet (it runs nothing any more).
bool ProcessGone(int pid) {
  auto until = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // With no stat file to read, the process has left the table.
    if (!std::getline(stat, line)) return true;
    // The state letter follows the command name, which is in parentheses and may itself contain
    // spaces or parentheses, hence the search from the end. In "42 (sleep) Z 1" the last ')' is at
    // 9 and the state at 11.
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(ShellTurn, EventsOutputAndOutcome) {
  ShellFixture sf;
  const std::string ws = sf.ws.path();
  struct Case {
    std::string command, output, err, outcome;
  } cases[] = {
      {"printf 'a\\n'; pwd; printf 'x' >&2; printf 'é'", "a\n" + ws + "\nxé", "", "completed"},
      {"true", "", "", "completed"},
      {"echo kept; exit 1", "kept\n", "shell command failed: exit status 1", "failed"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(sf.mu);
      sf.kinds.clear();
    }
    size_t results = sf.f->sink->of(event::Kind::kToolResult).size();
    size_t progress_before = sf.Progress().size();
    // The padding must not show up in the id or the arguments compared below.
    event::Event done = sf.Run("  " + c.command + "\n");
    EXPECT_EQ(done.run_outcome, c.outcome) << c.command;
    EXPECT_FALSE(done.err) << c.command;  // the outcome alone says how it ended
    std::vector<event::Kind> kinds;
    {
      std::lock_guard lock(sf.mu);
      kinds = sf.kinds;
    }
    // Four is the count for a silent command such as "true": started, dispatch, result, done. The
    // loop below then checks nothing.
    ASSERT_GE(kinds.size(), 4u) << c.command;
    EXPECT_EQ(kinds.front(), event::Kind::kTurnStarted);
    EXPECT_EQ(kinds[1], event::Kind::kToolDispatch);
    for (size_t i = 2; i + 2 < kinds.size(); ++i)
      EXPECT_EQ(kinds[i], event::Kind::kToolProgress) << c.command;
    EXPECT_EQ(kinds[kinds.size() - 2], event::Kind::kToolResult);
    EXPECT_EQ(kinds.back(), event::Kind::kTurnDone);

    auto dispatch = sf.f->sink->of(event::Kind::kToolDispatch).back();
    auto result = sf.f->sink->of(event::Kind::kToolResult)[results];
    // Cutting by bytes is enough here, because the first 32 characters of these commands are
    // ASCII.
    EXPECT_EQ(dispatch.tool.id, "shell-" + c.command.substr(0, 32));
    EXPECT_EQ(dispatch.tool.name, "bash");
    EXPECT_EQ(dispatch.tool.args, Sprintf("{\"command\":%q}", c.command));
    ASSERT_TRUE(dispatch.tool.capability.has_value());
    EXPECT_EQ(dispatch.tool.capability->kind, "tool");
    EXPECT_EQ(dispatch.tool.capability->name, "bash");
    EXPECT_EQ(result.tool.id, dispatch.tool.id);
    EXPECT_EQ(result.tool.output, c.output);
    EXPECT_EQ(result.tool.err, c.err);
    EXPECT_TRUE(result.tool.duration_known);
    EXPECT_EQ(sf.Progress().substr(progress_before), c.output);
  }
  // The id counts characters, not bytes.
  const std::string wide = "echo ééééééééééééééééééééééééééééééééééé";
  sf.Run(wide);
  std::string id = sf.f->sink->of(event::Kind::kToolDispatch).back().tool.id;
  // "shell-" gives the 6. The 32 characters kept are "echo " and 27 two-byte letters, 59 bytes; a
  // cut at 32 bytes would split the 14th letter and leave invalid UTF-8.
  EXPECT_EQ(strings::RuneCount(id), 6u + 32u);
  EXPECT_TRUE(strings::ValidUTF8(id));
}

// Both ends of a command that would outlive its turn: the time-out and the user's
// cancel kill the shell and what it left in the background.
TEST(ShellTurn, TimeoutAndCancelKillTheTree) {
  EXPECT_EQ(Sprintf(i18n::Current().ShellExecTimeoutFmt, FormatDuration(kShellTimeout)),
            "shell command timed out (> 2m0s)");
  // $$ is the shell and $! the background sleep; wait keeps the shell alive so that both are
  // running when the end comes.
  const std::string command = "echo $$ > pids; sleep 100 & echo $! >> pids; wait";
  {
    ShellFixture sf(300ms);
    event::Event done = sf.Run(command);
    EXPECT_EQ(done.run_outcome, "failed");
    EXPECT_FALSE(done.err);
    EXPECT_EQ(sf.f->sink->of(event::Kind::kToolResult).back().tool.err, "shell command timed out (> 300ms)");
    auto pids = WaitForPids(sf.ws.Join("pids"), 2);
    ASSERT_EQ(pids.size(), 2u);
    for (int pid : pids) EXPECT_TRUE(ProcessGone(pid)) << pid;
  }
  {
    ShellFixture sf;
    sf.f->ctl->RunShell(command);
    // Cancelling before both pids are written could end the turn with no background process
    // started, and the test would prove nothing about the tree.
    auto pids = WaitForPids(sf.ws.Join("pids"), 2);
    ASSERT_EQ(pids.size(), 2u);
    sf.f->ctl->Cancel();
    ASSERT_TRUE(sf.f->sink->WaitFor(event::Kind::kTurnDone, 1));
    EXPECT_EQ(sf.f->sink->of(event::Kind::kTurnDone).back().run_outcome, "cancelled");
    EXPECT_EQ(sf.f->sink->of(event::Kind::kToolResult).back().tool.err, "cancelled — back to prompt");
    for (int pid : pids) EXPECT_TRUE(ProcessGone(pid)) << pid;
  }
}

// A command that prints far more than is kept: every byte streams as progress, the
// result keeps the head and the tail and says how much it dropped.
TEST(ShellTurn, OutputCap) {
  ShellFixture sf;
  constexpr size_t kPrinted = 6'000'000;
  event::Event done = sf.Run(Sprintf("head -c %d /dev/zero | tr '\\0' x", kPrinted));
  EXPECT_EQ(done.run_outcome, "completed");
  EXPECT_EQ(sf.Progress().size(), kPrinted);
  auto results = sf.f->sink->of(event::Kind::kToolResult);
  ASSERT_FALSE(results.empty());
  const std::string& out = results.back().tool.output;
  using tool::builtin::kBashOutputHead, tool::builtin::kBashOutputTail;
  // Since every byte printed is an x, only the lengths and the omitted count can differ: 6,000,000
  // less the head and the tail.
  EXPECT_EQ(out, std::string(kBashOutputHead, 'x') +
                     Sprintf("\n[... %d bytes of output omitted ...]\n",
                             kPrinted - kBashOutputHead - kBashOutputTail) +
                     std::string(kBashOutputTail, 'x'));
}

}  // namespace
}  // namespace kestrune::control
