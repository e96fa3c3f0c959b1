// The goal machine: how each finished turn moves a goal (as tables of turn sequences),
// and its state file: when it is written, what a restore takes from it, and that a
// writer killed halfway leaves the old file whole.
#include "control/goal_machine.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "control/goal_test_util.h"
#include "fileutil/test_util.h"

namespace kestrune::control {
namespace {

using evidence::TodoItem;
using fileutil::testing::TempDir;
using testing::LogCapture;

const std::vector<TodoItem> kOpen = {{"write parser", "in_progress", "", 0}};
const std::vector<TodoItem> kDone = {{"write parser", "completed", "", 0}};

// The tool flag defaults to true, so a row that leaves it out keeps the idle counter at zero and
// tests the marker alone.
struct Turn {
  std::string reply;
  bool tool = true;
};

// One line per evaluated turn: the notice, whether the loop goes on, the opening of
// the intercept the next turn is given, and whether the state is to be written.
std::string Evaluate(GoalMachine& m, const Turn& t, const std::vector<TodoItem>& todos,
                     std::string_view extra) {
  // Plays the caller's part for one turn: it evaluates the reply and then takes the intercept at
  // once. An intercept left in place would stop the next turn from being counted as idle.
  GoalAdvance a = m.Advance(ParseGoalStatusMarker(t.reply), t.tool, todos, extra);
  std::string intercept = m.TakeIntercept().value_or("").substr(0, 20);
  return a.notice + "|" + (a.next ? "next" : "stop") + "|" + intercept + "|" + (a.write.ok ? "write" : "");
}

// The fields are notice, next or stop, intercept and write, so an uneventful turn has only the
// second one filled. The intercepts below are cut to 20 characters, enough to tell the three
// prompts apart.
constexpr std::string_view kGo = "|next||";
constexpr std::string_view kOpenWork = "|next|Goal signaled comple|";
constexpr std::string_view kSelfCheck = "|next|The agent signaled g|";
constexpr std::string_view kNudge = "|next|No tool calls in rec|";

TEST(GoalAdvance, TurnSequences) {
  struct Case {
    std::string name;
    bool strict;
    std::vector<TodoItem> todos;
    std::string extra;
    std::vector<Turn> turns;
    std::vector<std::string> want;
    std::string status;  // afterwards
  };
  // The rows differ in which streaks a turn breaks. A blocked marker leaves the completion
  // override alone, so complete, blocked, complete ends the goal, whereas a continue marker or
  // plain text in the middle makes the last claim a first claim again. In the nudge row the
  // reasons x, y and z differ, which keeps the block count at 1 and leaves only the idle counter
  // at work: 1, then 2 with a nudge, then 1 again.
  const std::vector<Case> cases = {
      {"complete with nothing open",
       false,
       kDone,
       "",
       {{"[goal:complete]"}},
       {"goal complete|stop||write"},
       "complete"},
      {"an open todo is intercepted once, a second claim overrides it",
       false,
       kOpen,
       "",
       {{"[goal:complete]"}, {"[goal:complete]"}},
       {std::string(kOpenWork), "goal complete|stop||write"},
       "complete"},
      {"readiness text alone is open work",
       false,
       {},
       "run tests",
       {{"[goal:complete]"}, {"[goal:complete]"}},
       {std::string(kOpenWork), "goal complete|stop||write"},
       "complete"},
      {"a continue marker resets the override",
       false,
       kOpen,
       "",
       {{"[goal:complete]"}, {"[goal:continue]"}, {"[goal:complete]"}},
       {std::string(kOpenWork), std::string(kGo), std::string(kOpenWork)},
       "running"},
      {"a reply without a marker resets it too",
       false,
       kOpen,
       "",
       {{"[goal:complete]"}, {"working on it"}, {"[goal:complete]"}},
       {std::string(kOpenWork), std::string(kGo), std::string(kOpenWork)},
       "running"},
      {"a blocked marker does not",
       false,
       kOpen,
       "",
       {{"[goal:complete]"}, {"[goal:blocked:later]"}, {"[goal:complete]"}},
       {std::string(kOpenWork), std::string(kGo), "goal complete|stop||write"},
       "complete"},
      {"strict with open work intercepts every claim",
       true,
       kOpen,
       "",
       {{"[goal:complete]"}, {"[goal:complete]"}, {"[goal:complete]"}},
       {std::string(kOpenWork), std::string(kOpenWork), std::string(kOpenWork)},
       "running"},
      {"strict without open work checks itself first",
       true,
       kDone,
       "",
       {{"[goal:complete]"}, {"[goal:complete]"}},
       {std::string(kSelfCheck), "goal complete|stop||write"},
       "complete"},
      {"three equal blocks",
       false,
       {},
       "",
       {{"[goal:blocked:Waiting for API key!]"},
        {"[goal:blocked: waiting for api-key]"},
        {"[goal:blocked:WAITING FOR API KEY]"}},
       {std::string(kGo), std::string(kGo), "goal blocked: WAITING FOR API KEY|stop||write"},
       "blocked"},
      {"an empty reason is the block \"blocked\"",
       false,
       {},
       "",
       {{"[goal:blocked:]"}, {"[goal:blocked:-]"}, {"[goal:blocked: ]"}},
       {std::string(kGo), std::string(kGo), "goal blocked: blocked|stop||write"},
       "blocked"},
      {"a continue marker restarts the count",
       false,
       {},
       "",
       {{"[goal:blocked:x]"}, {"[goal:continue]"}, {"[goal:blocked:x]"}, {"[goal:blocked:x]"}},
       {std::string(kGo), std::string(kGo), std::string(kGo), std::string(kGo)},
       "running"},
      {"a different reason restarts it",
       false,
       {},
       "",
       {{"[goal:blocked:x]"}, {"[goal:blocked:x]"}, {"[goal:blocked:y]"}},
       {std::string(kGo), std::string(kGo), std::string(kGo)},
       "running"},
      {"the second blocked turn without tools is nudged",
       false,
       {},
       "",
       {{"[goal:blocked:x]", false}, {"[goal:blocked:y]", false}, {"[goal:blocked:z]", false}},
       {std::string(kGo), std::string(kNudge), std::string(kGo)},
       "running"},
      {"continue markers without tools are never nudged",
       false,
       {},
       "",
       {{"[goal:continue]", false}, {"[goal:continue]", false}, {"plain", false}},
       {std::string(kGo), std::string(kGo), std::string(kGo)},
       "running"},
      {"a tool call between idle turns resets the nudge",
       false,
       {},
       "",
       {{"[goal:blocked:x]", false}, {"[goal:blocked:y]", true}, {"[goal:blocked:z]", false}},
       {std::string(kGo), std::string(kGo), std::string(kGo)},
       "running"},
  };
  for (const auto& c : cases) {
    GoalMachine m;
    m.Set("ship it", GoalResearchMode::kAuto, "", {});
    // This must follow Set, which clears the strict flag.
    m.SetStrict(c.strict, {});
    std::vector<std::string> got;
    for (const auto& t : c.turns) got.push_back(Evaluate(m, t, c.todos, c.extra));
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(m.StatusForDisplay(), c.status) << c.name;
    EXPECT_EQ(m.Active(), c.status == "running") << c.name;
    // Completion clears the goal text, while a blocked or running goal keeps it.
    EXPECT_EQ(m.GoalText(), c.status == "complete" ? "" : "ship it") << c.name;
  }
}

TEST(GoalAdvance, TheFiftiethTurnEndsTheGoal) {
  struct Case {
    std::string name;
    Turn last;
    std::vector<TodoItem> todos;
    std::string want, status;
  };
  // The last turn of each row is the fiftieth. The second and third rows set an intercept in that
  // very turn, and the expected line shows it empty because the limit resets it. The completion
  // row has its own notice by then, so the limit check is passed over.
  const std::vector<Case> cases = {
      {"over a continue marker",
       {"[goal:continue]"},
       {},
       "goal continuation limit reached|stop||write",
       "blocked"},
      {"over a pending intercept, which is dropped",
       {"[goal:complete]"},
       kOpen,
       "goal continuation limit reached|stop||write",
       "blocked"},
      {"after an idle nudge",
       {"[goal:blocked:q]", false},
       {},
       "goal continuation limit reached|stop||write",
       "blocked"},
      {"but not over a completion", {"[goal:complete]"}, kDone, "goal complete|stop||write", "complete"},
  };
  for (const auto& c : cases) {
    GoalMachine m;
    m.Set("ship it", GoalResearchMode::kAuto, "", {});
    const bool idle = !c.last.tool;
    // The loop leaves room for the final turn: it runs 49 turns for a row whose last turn uses a
    // tool, and 48 for the idle row, which needs one more idle turn before its last.
    for (int i = 1; i < kMaxGoalTurns - (idle ? 1 : 0); i++) {
      ASSERT_EQ(Evaluate(m, {"[goal:continue]"}, {}, ""), kGo) << i;
    }
    if (idle) {
      // This is turn 49 and brings the idle count to 1, so the fiftieth turn reaches 2 and sets
      // the nudge that the limit then drops.
      ASSERT_EQ(Evaluate(m, {"[goal:blocked:p]", false}, {}, ""), kGo);  // the first idle turn
    }
    EXPECT_EQ(Evaluate(m, c.last, c.todos, ""), c.want) << c.name;
    EXPECT_EQ(m.StatusForDisplay(), c.status) << c.name;
    // The limit text replaces the reason that the blocked marker had just stored.
    EXPECT_EQ(m.Snapshot().block, c.status == "blocked" ? "goal continuation limit reached" : "") << c.name;
  }
}

TEST(GoalSet, SameGoalKeepsItsCountersOthersStartAfresh) {
  GoalMachine m;
  EXPECT_EQ(m.StatusForDisplay(), "stopped");
  // The padding is trimmed before the text is stored, which is why the unpadded text below counts
  // as the same goal.
  EXPECT_TRUE(m.Set("  ship it ", GoalResearchMode::kResearch, "t1", {}).ok);
  m.SetStrict(true, {});
  for (int i = 0; i < 3; i++) Evaluate(m, {"[goal:continue]"}, {}, "");
  // A result that is not ok means nothing to write; the three turns and the strict flag must still
  // be there afterwards.
  EXPECT_FALSE(m.Set("ship it", GoalResearchMode::kResearch, "t1", {}).ok);
  EXPECT_EQ(m.Snapshot().turns, 3);
  EXPECT_TRUE(m.Snapshot().strict);

  struct Case {
    std::string name, text;
    GoalResearchMode mode;
    std::string task, status;
  };
  // The cases share one machine and run in order, each replacing the goal the one before it left.
  // Strict is true only on entry to the first, since that Set clears it.
  for (const auto& c :
       std::vector<Case>{{"another mode", "ship it", GoalResearchMode::kSimple, "t1", "running"},
                         {"another task", "ship it", GoalResearchMode::kResearch, "t2", "running"},
                         {"another text", "ship more", GoalResearchMode::kResearch, "t1", "running"},
                         {"cleared", "  ", GoalResearchMode::kResearch, "t1", "stopped"}}) {
    // Brings the turn count above zero, so that the zero expected after Set shows a real reset.
    Evaluate(m, {"[goal:continue]"}, {}, "");
    EXPECT_TRUE(m.Set(c.text, c.mode, c.task, {}).ok) << c.name;
    GoalSnapshot s = m.Snapshot();
    EXPECT_EQ(s.turns, 0) << c.name;
    EXPECT_FALSE(s.strict) << c.name;
    EXPECT_EQ(s.status, c.status) << c.name;
    // A blank text also drops the mode and task passed with it: kResearch and "t1" go in, kAuto
    // and an empty task come out.
    if (c.status == "stopped") {
      EXPECT_EQ(s.goal, "");
      EXPECT_EQ(s.task_id, "");
      EXPECT_EQ(s.research_mode, GoalResearchMode::kAuto);
    }
  }
  // A goal that stopped starts afresh even with the same text.
  m.Set("ship it", GoalResearchMode::kAuto, "", {});
  // One counted turn separates the two calls: Stop keeps the count at 1, and the Set after it
  // returns it to 0 because the status is no longer running.
  Evaluate(m, {"[goal:continue]"}, {}, "");
  m.Stop("stopped", {});
  EXPECT_EQ(m.Snapshot().turns, 1);
  EXPECT_TRUE(m.Set("ship it", GoalResearchMode::kAuto, "", {}).ok);
  EXPECT_EQ(m.Snapshot().turns, 0);
}

TEST(GoalStop, EndsOnlyARunningGoalAndDropsTheIntercept) {
  GoalMachine m;
  m.Set("ship it", GoalResearchMode::kAuto, "", {});
  m.Advance(ParseGoalStatusMarker("[goal:complete]"), true, kOpen, "");
  EXPECT_TRUE(m.Stop("stopped", {}).ok);
  EXPECT_FALSE(m.TakeIntercept());
  EXPECT_EQ(m.StatusForDisplay(), "stopped");
  EXPECT_EQ(m.GoalText(), "ship it");
  EXPECT_TRUE(m.Stop("blocked", {}).ok);  // not running: the status stays
  EXPECT_EQ(m.StatusForDisplay(), "stopped");
  // Nothing is evaluated for a goal that is not running.
  GoalAdvance a = m.Advance(ParseGoalStatusMarker("[goal:complete]"), true, {}, "");
  EXPECT_FALSE(a.next);
  EXPECT_FALSE(a.write.ok);
  // The one turn counted is the intercepted claim; the claim made after the stop was not counted.
  EXPECT_EQ(m.Snapshot().turns, 1);
}

// ---- the state file ----

TEST(GoalStateFile, KeysAndPrivateModes) {
  TempDir tmp;
  // The directories do not exist yet, so the first write has to create them, and their mode is
  // checked below as well.
  const std::string path = tmp.Join("sessions/new/s.goal-state.json");
  GoalMachine m;
  m.SetStatePath(path);
  m.WriteState(m.Set("ship it", GoalResearchMode::kResearch, "task-1", kOpen));
  m.WriteState(m.SetStrict(true, {{"a", "pending", "doing a", 1}}));
  // The comparison is exact, so it fixes the key order too. The keys turns, blocks and block are
  // missing because they are zero or empty.
  EXPECT_EQ(
      fileutil::testing::ReadFileOrDie(path),
      R"({"goal":"ship it","status":"running","researchMode":1,"autoResearchTaskID":"task-1","strict":true,)"
      R"("todos":[{"content":"a","status":"pending","activeForm":"doing a","level":1}]})");
  EXPECT_EQ(fileutil::testing::ModeOf(path), 0600);
  EXPECT_EQ(fileutil::testing::ModeOf(tmp.Join("sessions/new")), 0700);
  // Empty, zero and false values are left out.
  m.WriteState(m.Set("", GoalResearchMode::kAuto, "", {}));
  // Clearing the goal also removed the task, the mode and the strict flag set above, leaving the
  // status as the only value that is not empty.
  EXPECT_EQ(fileutil::testing::ReadFileOrDie(path), R"({"status":"stopped"})");
}

TEST(GoalStateFile, RestoreTakesARunningGoalAndTheTodosOfAFinishedOne) {
  TempDir tmp;
  // The machine is given the session path and derives the state file's name from it; the test
  // writes that file directly.
  const std::string session = tmp.Join("s.jsonl");
  const std::string path = tmp.Join("s.goal-state.json");
  struct Case {
    std::string name, file;
    std::string goal, status;  // of the restored machine
    int64_t turns;
    size_t terminal_todos;
  };
  const std::string todos = R"("todos":[{"content":"a","status":"pending"}])";
  const std::vector<Case> cases = {
      {"running",
       R"({"goal":" ship it ","status":"running","researchMode":2,"autoResearchTaskID":" t ",)"
       R"("turns":7,"blocks":2,"block":"x","strict":true,)" +
           todos + "}",
       "ship it", "running", 7, 0},
      {"running with a blank goal", R"({"goal":"  ","status":"running","turns":7})", "", "stopped", 0, 0},
      {"complete", R"({"status":"complete",)" + todos + "}", "", "stopped", 0, 1},
      {"blocked", R"({"goal":"g","status":"blocked",)" + todos + "}", "", "stopped", 0, 1},
      {"stopped without todos", R"({"goal":"g","status":"stopped"})", "", "stopped", 0, 0},
      {"keys in another case", R"({"GOAL":"g","Status":"running","TURNS":3})", "g", "running", 3, 0},
  };
  for (const auto& c : cases) {
    fileutil::testing::WriteFileOrDie(path, c.file);
    GoalMachine m;
    m.RestoreRunning(session);
    GoalSnapshot s = m.Snapshot();
    EXPECT_EQ(s.goal, c.goal) << c.name;
    EXPECT_EQ(m.StatusForDisplay(), c.status) << c.name;
    EXPECT_EQ(s.turns, c.turns) << c.name;
    // No list and an empty list both count as 0 here.
    EXPECT_EQ(m.TerminalTodos(session).value_or(std::vector<TodoItem>{}).size(), c.terminal_todos) << c.name;
    EXPECT_EQ(m.StatePath(), "") << c.name;  // restoring binds nothing
    if (c.name == "running") {
      EXPECT_EQ(s.task_id, "t");
      EXPECT_EQ(s.research_mode, GoalResearchMode::kSimple);
      EXPECT_EQ(s.blocks, 2);
      EXPECT_EQ(s.block, "x");
      EXPECT_TRUE(s.strict);
      // Intercepts are not in the file, so a restored goal has its first completion claim checked
      // again.
      EXPECT_EQ(s.intercepts, 0);
    }
  }
}

TEST(GoalStateFile, UnreadableFilesAreLoggedAndIgnored) {
  TempDir tmp;
  const std::string session = tmp.Join("s.jsonl");
  const std::string path = tmp.Join("s.goal-state.json");
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string log;  // empty: nothing logged
  };
  // The wrong-type row has a valid goal and status, yet nothing is restored: a turns value in
  // quotes rejects the whole record. The directory row gives a path that exists but cannot be read
  // as a file, so it is logged as a read error, unlike the missing file.
  const std::vector<Case> cases = {
      {"missing", [] {}, ""},
      {"not JSON", [&] { fileutil::testing::WriteFileOrDie(path, R"({"goal":"g","status":"runn)"); },
       "controller: parse goal state"},
      {"a wrong type",
       [&] { fileutil::testing::WriteFileOrDie(path, R"({"goal":"g","status":"running","turns":"7"})"); },
       "controller: parse goal state"},
      {"a directory", [&] { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }, "controller: read goal state"},
  };
  for (const auto& c : cases) {
    // The previous case may have left a file or a directory at this path.
    std::filesystem::remove_all(path);
    c.make();
    LogCapture logs;
    GoalMachine m;
    m.RestoreRunning(session);
    // RestoreRunning and TerminalTodos both read the file before this point, so the log may hold
    // the same warning twice; the check only looks for its text.
    EXPECT_FALSE(m.TerminalTodos(session)) << c.name;
    EXPECT_EQ(m.StatusForDisplay(), "stopped") << c.name;
    if (c.log.empty()) {
      EXPECT_EQ(logs.text(), "") << c.name;
    } else {
      EXPECT_NE(logs.text().find(c.log), std::string::npos) << c.name << ": " << logs.text();
    }
  }
  // A write that cannot happen keeps the machine as it was and says why.
  std::filesystem::remove_all(path);
  // A regular file stands where the state path needs a directory, so the write has to fail.
  fileutil::testing::WriteFileOrDie(tmp.Join("file"), "x");
  GoalMachine m;
  m.SetStatePath(tmp.Join("file/s.goal-state.json"));
  LogCapture logs;
  m.WriteState(m.Set("ship it", GoalResearchMode::kAuto, "", {}));
  EXPECT_NE(logs.text().find("controller: write goal state"), std::string::npos) << logs.text();
  // Set had already changed the memory before the write was tried, and a failed write does not
  // undo it.
  EXPECT_EQ(m.StatusForDisplay(), "running");
}

// A writer killed at any moment leaves either the old file or a new one, whole.
TEST(GoalStateFile, AKilledWriterLeavesTheOldFileWhole) {
  TempDir tmp;
  const std::string session = tmp.Join("s.jsonl");
  const std::string path = tmp.Join("s.goal-state.json");
  const std::string big(64 * 1024, 'g');  // long enough that a write takes several calls
  {
    // Puts a complete file in place before the first child starts. Its "old " prefix tells it
    // apart from what the children write.
    GoalMachine first;
    first.SetStatePath(path);
    first.WriteState(first.Set("old " + big, GoalResearchMode::kAuto, "", {}));
  }
  for (int round = 0; round < 5; round++) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child never leaves this block. It loops until it is killed, so it does not go on into
    // the rest of the test or run the cleanup of the temporary directory.
    if (child == 0) {
      close(ready[0]);
      GoalMachine m;
      m.SetStatePath(path);
      for (int i = 0;; i++) {
        // The number makes each text differ from the last; with the same text Set would return
        // nothing to write and the loop would stop touching the file.
        m.WriteState(m.Set("new " + std::to_string(i) + " " + big, GoalResearchMode::kAuto, "", {}));
        // Reports once, after the first write has returned. From then on the file must hold a "new
        // " goal, which the last check relies on.
        if (i == 0) (void)!write(ready[1], "x", 1);
      }
    }
    // With the parent's copy of the write end closed, a child that dies early makes the read below
    // return 0 and fail the test, not hang it.
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    // The delay grows from 200 to 1400 microseconds over the five rounds, so the kill lands at
    // different points of the write loop.
    usleep(static_cast<useconds_t>(200 + round * 300));
    kill(child, SIGKILL);
    int status = 0;
    // Waiting for the child to be gone means nothing writes to the file while it is read back.
    waitpid(child, &status, 0);
    GoalMachine restored;
    restored.RestoreRunning(session);
    std::string goal = restored.GoalText();
    // A torn file would not parse and would leave the goal empty. The full run of 64 KiB at the
    // end shows that the text was not cut short.
    EXPECT_TRUE(goal.ends_with(big)) << "round " << round << ": " << goal.size() << " bytes";
    EXPECT_TRUE(goal.starts_with("new ")) << round;
  }
}

}  // namespace
}  // namespace kestrune::control
