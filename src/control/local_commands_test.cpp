// The local commands on their own: the turns they start go to a recording double, the
// collaborators built beside a session (memory notes, goal mode, session commands, the
// command catalog) are doubles that write down what they were asked, the notices come
// through a real sink and "/new" and "/clear" run in a real task group. Every line is
// heard of exactly once: one turn, one command, or one notice.
#include "control/local_commands.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/task_group.h"
#include "control/front_door.h"
#include "control/recognizers.h"
#include "control/test_sinks.h"
#include "event/event.h"
#include "fileutil/test_util.h"
#include "i18n/messages.h"
#include "i18n/testing.h"

namespace kestrune::control {
namespace {

// What happened, in order, as one line each: every double and the sink write here.
class LocalLog {
 public:
  // The lock is needed because "/new" and "/clear" write from a task while the test's own thread
  // uses the same log.
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  // Reading also empties the log, so each row of a table is compared with its own events alone and
  // nothing spills into the next.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class LocalTurnsDouble final : public CommandTurns {
 public:
  explicit LocalTurnsDouble(LocalLog& log) : log_(log) {}
  void StartRefTurn(std::string prompt, std::string ref, std::string display, std::string original,
                    bool scoped) override {
    // The fields are prompt, ref, display and original. An unscoped turn for a new line therefore
    // ends in a bare "|", and "|scoped" is added only when the flag is set, as in "ref turn|from a
    // chat|from a chat|shown||scoped".
    log_.Add("ref turn|" + prompt + "|" + ref + "|" + display + "|" + original + (scoped ? "|scoped" : ""));
  }
  void StartCommandTurn(std::string prompt, std::string raw, std::string display, std::string original) override {
    // The prompt is cut to 40 characters, which is exactly "You are Prometheus, a strategic
    // planner."; raw is written whole, so the planning prompt is still checked in full through
    // that field.
    log_.Add("command turn|" + prompt.substr(0, 40) + "|" + raw + "|" + display + "|" + original);
  }
  void StartFetchedTurn(PromptFetch fetch, std::string display, std::string original) override {
    // The turn runs at once here, so the row shows what it fetched.
    auto prompt = fetch(Context::Background());
    // Three outcomes are told apart. An error gets its own row, a prompt gets a normal row, and an
    // empty optional writes nothing, so the notice given inside the fetch is then the one row the
    // test sees.
    if (!prompt) {
      log_.Add("fetched turn failed|" + prompt.error().Text());
    } else if (*prompt) {
      log_.Add("fetched turn|" + **prompt + "|" + display + "|" + original);
    }
  }
  void StartShell(std::string_view command) override { log_.Add("shell|" + std::string(command)); }

 private:
  LocalLog& log_;
};

class LocalNotesDouble final : public MemoryNotes {
 public:
  explicit LocalNotesDouble(LocalLog& log) : log_(log) {}
  Result<std::string> QuickAdd(std::string_view scope, std::string_view note) override {
    // The request is written down before the outcome is chosen, so a failing note still shows that
    // it was asked for.
    log_.Add("quick add|" + std::string(scope) + "|" + std::string(note));
    // The note text "refused" is the switch for the failure path; any other note succeeds with the
    // fixed path that the "remembered" notice repeats.
    if (note == "refused") return Fail(Error::New("read-only document"));
    return std::string("/w/KESTRUNE.md");
  }

 private:
  LocalLog& log_;
};

class LocalGoalsDouble final : public GoalCommands {
 public:
  explicit LocalGoalsDouble(LocalLog& log) : log_(log) {}
  void SetPlanMode(bool on) override { log_.Add(on ? "plan on" : "plan off"); }
  // The goal is kept as well as logged, because a later "/goal" reads it back through CurrentGoal.
  // The research mode is written as its enum number, and the rows here expect 0 throughout.
  void SetGoalWithResearchMode(std::string_view goal, GoalResearchMode mode) override {
    goal_ = goal;
    log_.Add("goal|" + std::string(goal) + "|" + std::to_string(static_cast<int>(mode)));
  }
  void SetGoalStrict(bool strict) override { log_.Add(strict ? "strict" : "not strict"); }
  std::string CurrentGoal() const override { return goal_; }

 private:
  LocalLog& log_;
  std::string goal_;
};

class LocalSessionDouble final : public SessionCommands {
 public:
  explicit LocalSessionDouble(LocalLog& log) : log_(log) {}
  // Not logged: the tree reaches the log as the text of the notice, which already proves the call.
  std::string BranchTreeText() override { return "main\n└ fix"; }
  Error Branch(std::string_view name) override {
    log_.Add("branch|" + std::string(name));
    return {};
  }
  Error ForkNamed(int64_t index, std::string_view name, bool switch_to) override {
    // The index arrives already counted from zero, so "/branch 2 fix" shows up as
    // "fork|1|fix|switch".
    log_.Add("fork|" + std::to_string(index) + "|" + std::string(name) + (switch_to ? "|switch" : ""));
    return {};
  }
  Error SwitchBranch(std::string_view target) override {
    log_.Add("switch|" + std::string(target));
    // Switching fails for every name, so that the row can show both the call and the error passed
    // on as a notice.
    return Error::New("no branch named " + std::string(target));
  }
  // These differ from the bed's own checkpoints, 4 and 7, so a rewind over the wrong list would be
  // noticed.
  std::vector<int64_t> CheckpointTurns() override { return {1, 2, 3}; }
  Error Rewind(int64_t turn, RewindScope scope) override {
    // The scope is written as its enum number: "code" is 0, "conversation" is 1, and a "/rewind"
    // without a scope gives 2.
    log_.Add("rewind|" + std::to_string(turn) + "|" + std::to_string(static_cast<int>(scope)));
    return {};
  }
  Error NewSession() override {
    log_.Add("new session");
    return {};
  }
  // Clearing fails while NewSession above succeeds, so the two rows between them cover both
  // outcomes of a session reset.
  Error ClearSession() override {
    log_.Add("clear session");
    return Error::New("the session file is locked");
  }
  Error SnapshotSession() override { return {}; }
  // No row expects this text. "/plan-exec" goes to the callback in Parts even when session
  // commands are present, and a "session plan-exec" line would reveal that the routing had
  // changed.
  void PlanExec(std::string_view line, std::string_view) override {
    log_.Add("session plan-exec|" + std::string(line));
  }

 private:
  LocalLog& log_;
};

class LocalCatalogDouble final : public CommandCatalog {
 public:
  explicit LocalCatalogDouble(LocalLog& log) : log_(log) {}
  // It claims a single word and returns false for everything else; otherwise the custom commands
  // and skills, which are asked later, would not be reached.
  bool ManagementNotice(std::string_view line) override {
    if (line != "/catalog-word") return false;
    log_.Add("catalog management|" + std::string(line));
    return true;
  }
  std::optional<std::string> CustomCommand(std::string_view line) override {
    if (!line.starts_with("/deploy")) return std::nullopt;
    // Cutting the seven characters of "/deploy" leaves the blank before the argument, which is why
    // the expected text has two blanks in "Deploy the service:  staging".
    return "Deploy the service: " + std::string(line.substr(7));
  }
  std::optional<std::string> RunSkill(std::string_view line) override {
    if (!line.starts_with("/review")) return std::nullopt;
    return std::string("Review with the review skill.");
  }
  // The three answers match the three ways a fetch can end: an error for "/mcp__docs__down", a
  // prompt for other "/mcp__docs__" lines, and an empty optional for the rest, which becomes the
  // unknown command notice.
  Result<std::optional<std::string>> MCPPrompt(const Context&, std::string_view line) override {
    if (line == "/mcp__docs__down") return Fail(Error::New("docs: server not connected"));
    if (line.starts_with("/mcp__docs__")) return std::optional<std::string>("Summarise " + std::string(line));
    return std::optional<std::string>();
  }

 private:
  LocalLog& log_;
};

class LocalNoticeSink final : public event::Sink {
 public:
  explicit LocalNoticeSink(LocalLog& log) : log_(log) {}
  void Emit(const event::Event& e) override {
    // The text is what gets compared, so a notice made from an Error is checked in the form its
    // Text() gave in the language then in force.
    if (e.kind == event::Kind::kNotice) log_.Add("notice|" + e.text);
  }

 private:
  LocalLog& log_;
};

// One LocalCommands with everything it reaches. The member order matters: the log is built before
// the turns double that refers to it and, as members are destroyed in reverse, it outlasts the
// commands, the tasks and the doubles that write to it.
struct LocalBed {
  // with_collaborators false: a session built without any of them, as the empty
  // session answers.
  explicit LocalBed(bool with_collaborators, bool runs = true) {
    // A real file in the workspace root, so that "/main.cc" and "/main.cc:3 fails" can be resolved
    // to "@main.cc".
    fileutil::testing::WriteFileOrDie(root.Join("main.cc"), "int main() {}\n");
    LocalCommands::Parts parts;
    parts.workspace_root = root.path();
    if (with_collaborators) {
      parts.front_door.memory = std::make_shared<LocalNotesDouble>(log);
      parts.front_door.goals = std::make_shared<LocalGoalsDouble>(log);
      parts.front_door.session = std::make_shared<LocalSessionDouble>(log);
      parts.front_door.commands = std::make_shared<LocalCatalogDouble>(log);
    }
    parts.turns = &turns;
    parts.runs = runs;
    parts.compact = [this](std::string instructions) { log.Add("compact|" + instructions); };
    parts.plan_exec = [this](std::string_view line, std::string_view display) {
      log.Add("plan-exec|" + std::string(line) + "|" + std::string(display));
    };
    // Used when there are no session commands. The last entry is what a bare "/rewind" is expected
    // to choose.
    parts.checkpoint_turns = [] { return std::vector<int64_t>{4, 7}; };
    parts.rewind = [this](int64_t turn, RewindScope scope) {
      // The word "own" separates the callback from the session double, whose row starts with plain
      // "rewind", so the table shows which side did the work.
      log.Add("own rewind|" + std::to_string(turn) + "|" + std::to_string(static_cast<int>(scope)));
      return Error{};
    };
    parts.management = [this](std::string_view line) {
      // Takes "/mcp list" and leaves out the "/mcp__" prompts, which belong to the catalog.
      if (!line.starts_with("/mcp") || line.starts_with("/mcp__")) return false;
      log.Add("management|" + std::string(line));
      return true;
    };
    parts.tasks = tasks;
    parts.sink = std::make_shared<LocalNoticeSink>(log);
    // Comes last because it moves parts away; the commands keep them as a const member, so nothing
    // set later would reach them.
    commands = std::make_unique<LocalCommands>(std::move(parts));
  }
  // Tasks capture the commands by plain pointer and write to the log, so they have to finish
  // before any member is destroyed.
  ~LocalBed() { (void)tasks->Wait(); }

  fileutil::testing::TempDir root;
  LocalLog log;
  LocalTurnsDouble turns{log};
  std::shared_ptr<TaskGroup> tasks = std::make_shared<TaskGroup>();
  std::unique_ptr<LocalCommands> commands;
};

// The entry picks the call and its arguments: kDesktop is Submit with an empty original, kEdit is
// Submit with the replaced line "the line before", and kHTTP is SubmitHTTP, which takes no
// original.
enum class LocalEntry { kDesktop, kEdit, kHTTP };

struct LocalRow {
  LocalEntry entry;
  std::string input;
  // The full list of events in order. A missing, extra or swapped event fails the row.
  std::vector<std::string> want;
};

// All rows run on the same bed, so what one row changes, such as the current goal, is seen by the
// rows after it.
void RunLocalRows(LocalBed& bed, const std::vector<LocalRow>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    switch (row.entry) {
      case LocalEntry::kDesktop:
        bed.commands->Submit(row.input, "shown", "");
        break;
      case LocalEntry::kEdit:
        bed.commands->Submit(row.input, "shown", "the line before");
        break;
      case LocalEntry::kHTTP:
        bed.commands->SubmitHTTP(row.input, "shown");
        break;
    }
    // Session resets finish in the task group, so the log is read after the wait; without it the
    // rows of "/new" and "/clear" could come up short. A failed assertion leaves this helper and
    // skips the remaining rows.
    ASSERT_FALSE(bed.tasks->Wait());
    EXPECT_EQ(bed.log.Take(), row.want);
  }
}

TEST(LocalCommandsAlone, EachLineGoesWhereItsFirstWordSendsItAndIsHeardOfOnce) {
  LocalBed bed(true);
  const i18n::Messages& messages = i18n::Current();
  const std::string main_ref = "@main.cc";
  // The three "/goal" rows depend on their order: the first sets the goal, the second reads it
  // back and the third clears it. The "/goal ship the release" row also fixes the sequence of plan
  // mode off, goal, strictness, notice, then turn.
  RunLocalRows(
      bed,
      {
          {LocalEntry::kDesktop, "  hello there  ", {"ref turn|  hello there  |  hello there  |shown|"}},
          {LocalEntry::kEdit, "hello again", {"ref turn|hello again|hello again|shown|the line before"}},
          {LocalEntry::kHTTP, "from a chat", {"ref turn|from a chat|from a chat|shown||scoped"}},
          {LocalEntry::kDesktop, " !ls -la ", {"shell|ls -la"}},
          {LocalEntry::kHTTP, "!ls -la", {"notice|shell commands are unavailable from this frontend"}},
          {LocalEntry::kDesktop, "# keep the API notes", {"quick add|project|keep the API notes",
                                                     "notice|remembered → /w/KESTRUNE.md"}},
          {LocalEntry::kHTTP, "/remember refused", {"quick add|project|refused", "notice|memory: read-only document"}},
          {LocalEntry::kDesktop, "/remember", {"notice|nothing to remember"}},
          {LocalEntry::kDesktop, "/goal ship the release",
           {"plan off", "goal|ship the release|0", "not strict",
            "notice|" + Sprintf(messages.GoalSetFmt, "ship the release"),
            "command turn|Start pursuing the active goal now.|ship the release|shown|"}},
          {LocalEntry::kDesktop, "/goal", {"notice|" + Sprintf(messages.GoalCurrentFmt, "ship the release")}},
          {LocalEntry::kDesktop, "/goal clear", {"goal||0", "notice|" + messages.GoalCleared}},
          {LocalEntry::kDesktop, "/prometheus", {"notice|usage: /prometheus <your task description>"}},
          {LocalEntry::kDesktop, "/prometheus --strict plan the move",
           {"plan off", "goal|plan: plan the move|0", "strict", "notice|prometheus: starting planning interview",
            "command turn|You are Prometheus, a strategic planner.|You are Prometheus, a strategic planner. "
            "Interview the user one question at a time. Cover: scope, modules, files, constraints, tests. When "
            "ready, output a numbered plan with each step tagged by module. End with [goal:complete]. Do not "
            "implement.\n\nFor independent research directions, use parallel_tasks before planning.\n\n## User "
            "request\n\nplan the move\n\nBegin the interview by asking your first clarifying question.|shown|"}},
          {LocalEntry::kDesktop, "/compact", {"compact|"}},
          {LocalEntry::kDesktop, "/compact  keep the API notes ", {"compact|keep the API notes"}},
          {LocalEntry::kDesktop, "/compactx", {"notice|unknown command: /compactx"}},
          {LocalEntry::kDesktop, "/new", {"new session", "notice|new session"}},
          {LocalEntry::kDesktop, "/clear",
           {"clear session", "notice|clear context failed: the session file is locked"}},
          {LocalEntry::kDesktop, "/branch fix", {"branch|fix"}},
          {LocalEntry::kDesktop, "/branch 2 fix", {"fork|1|fix|switch"}},
          {LocalEntry::kDesktop, "/rewind 2 code", {"rewind|2|0"}},
          {LocalEntry::kDesktop, "/rewind 2 sideways", {"notice|usage: /rewind [turn] [code|conversation|both]"}},
          {LocalEntry::kDesktop, "/tree", {"notice|main\n└ fix"}},
          {LocalEntry::kDesktop, "/switch nowhere", {"switch|nowhere", "notice|no branch named nowhere"}},
          {LocalEntry::kDesktop, "/plan-exec now", {"plan-exec|/plan-exec now|shown"}},
          {LocalEntry::kDesktop, "/mcp list", {"management|/mcp list"}},
          {LocalEntry::kDesktop, "/catalog-word", {"catalog management|/catalog-word"}},
          {LocalEntry::kDesktop, "/deploy staging", {"command turn|Deploy the service:  staging|Deploy the service:  staging|shown|"}},
          {LocalEntry::kEdit, "/review", {"command turn|Review with the review skill.|Review with the review skill.|shown|the line before"}},
          {LocalEntry::kDesktop, "/mcp__docs__intro", {"fetched turn|Summarise /mcp__docs__intro|shown|"}},
          {LocalEntry::kDesktop, "/mcp__docs__down", {"fetched turn failed|docs: server not connected"}},
          {LocalEntry::kDesktop, "/mcp__other__x", {"notice|unknown command: /mcp__other__x"}},
          {LocalEntry::kDesktop, "/nope", {"notice|unknown command: /nope"}},
          // Lines that only look like commands are the model's.
          {LocalEntry::kDesktop, "// a comment", {"ref turn|// a comment|// a comment|shown|"}},
          {LocalEntry::kDesktop, "/usr/lib is empty", {"ref turn|/usr/lib is empty|/usr/lib is empty|shown|"}},
          {LocalEntry::kDesktop, "/main.cc:3 fails", {"ref turn|/main.cc:3 fails|" + main_ref + "|shown|"}},
          {LocalEntry::kHTTP, "/main.cc", {"ref turn|/main.cc|" + main_ref + "|shown||scoped"}},
          {LocalEntry::kEdit, "/main.cc", {"ref turn|/main.cc|" + main_ref + "|shown|the line before"}},
      });
}

TEST(LocalCommandsAlone, ASessionWithoutCollaboratorsAnswersAsTheEmptySession) {
  // With no collaborators and no runner, every branch that tests for a null member is taken, and
  // the goal and planning lines must stop at their notice.
  LocalBed bed(false, /*runs=*/false);
  const i18n::Messages& messages = i18n::Current();
  // "/mcp__docs__intro" still starts a fetched turn here, but the fetch finds no catalog, so its
  // notice is the whole row. A bare "/rewind" takes the later of checkpoints 4 and 7 with scope 2.
  RunLocalRows(bed, {
                        {LocalEntry::kDesktop, "# a note", {"notice|memory: no memory documents in this session"}},
                        // Without a runner the goal is told and no turn starts.
                        {LocalEntry::kDesktop, "/goal ship it", {"notice|" + Sprintf(messages.GoalSetFmt, "ship it")}},
                        {LocalEntry::kDesktop, "/goal", {"notice|" + messages.GoalEmpty}},
                        {LocalEntry::kDesktop, "/prometheus plan it", {"notice|prometheus: starting planning interview"}},
                        {LocalEntry::kDesktop, "/new", {"notice|new session failed: this session cannot be reset"}},
                        {LocalEntry::kDesktop, "/clear", {"notice|clear context failed: this session cannot be reset"}},
                        {LocalEntry::kDesktop, "/branch fix", {"notice|not available in this session"}},
                        {LocalEntry::kDesktop, "/tree", {"notice|not available in this session"}},
                        {LocalEntry::kDesktop, "/switch fix", {"notice|not available in this session"}},
                        // The session's own rewind, over its own checkpoints.
                        {LocalEntry::kDesktop, "/rewind", {"own rewind|7|2"}},
                        {LocalEntry::kDesktop, "/rewind 4 conversation", {"own rewind|4|1"}},
                        {LocalEntry::kDesktop, "/plan-exec", {"plan-exec|/plan-exec|shown"}},
                        {LocalEntry::kDesktop, "/deploy", {"notice|unknown command: /deploy"}},
                        {LocalEntry::kDesktop, "/mcp__docs__intro", {"notice|unknown command: /mcp__docs__intro"}},
                    });
}


// A Chinese interface hears the session's own answers in Chinese, with what the person
// typed, a path and a wrapped cause kept as they came.
TEST(LocalCommandsAlone, TheNoticesAreSaidInTheInterfacesLanguage) {
  // Holds for the whole test, so every notice below is put into words while this language is in
  // force.
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  LocalBed bed(true);
  // The rows mix languages on purpose: the frame is Chinese, while "read-only document" and "the
  // session file is locked" come from the doubles and must pass through untouched.
  RunLocalRows(bed, {
                        {LocalEntry::kDesktop, "/nope 好的", {"notice|未知命令：/nope 好的"}},
                        {LocalEntry::kDesktop, "/mcp__other__x", {"notice|未知命令：/mcp__other__x"}},
                        {LocalEntry::kHTTP, "!ls", {"notice|此前端无法运行 shell 命令"}},
                        {LocalEntry::kDesktop, "/remember", {"notice|没有要记住的内容"}},
                        {LocalEntry::kDesktop, "# 记下接口", {"quick add|project|记下接口", "notice|已记住 → /w/KESTRUNE.md"}},
                        {LocalEntry::kHTTP, "/remember refused", {"quick add|project|refused", "notice|记忆：read-only document"}},
                        {LocalEntry::kDesktop, "/prometheus", {"notice|用法：/prometheus <你的任务描述>"}},
                        {LocalEntry::kDesktop, "/rewind 2 sideways", {"notice|用法：/rewind [轮次] [code|conversation|both]"}},
                        {LocalEntry::kDesktop, "/branch 0", {"notice|用法：/branch [轮次] [名称]"}},
                        {LocalEntry::kDesktop, "/new", {"new session", "notice|已开始新的会话"}},
                        {LocalEntry::kDesktop, "/clear", {"clear session", "notice|清除上下文失败：the session file is locked"}},
                    });
  // The same language over a bed without collaborators, to reach the refusals that the first bed
  // cannot give.
  LocalBed empty(false, /*runs=*/false);
  RunLocalRows(empty, {
                          {LocalEntry::kDesktop, "# a note", {"notice|记忆：此会话没有记忆文档"}},
                          {LocalEntry::kDesktop, "/prometheus plan it", {"notice|prometheus：开始规划访谈"}},
                          {LocalEntry::kDesktop, "/new", {"notice|新建会话失败：此会话无法重置"}},
                          {LocalEntry::kDesktop, "/clear", {"notice|清除上下文失败：此会话无法重置"}},
                          {LocalEntry::kDesktop, "/branch fix", {"notice|此会话中不可用"}},
                          {LocalEntry::kDesktop, "/tree", {"notice|此会话中不可用"}},
                      });
  {
    // The bed built under Simplified Chinese is used again, which shows that the language is
    // looked up when a notice is said and not when the commands are built.
    i18n::testing::ScopedInterface traditional(i18n::TraditionalChinese());
    RunLocalRows(empty, {
                            {LocalEntry::kDesktop, "/deploy", {"notice|未知命令：/deploy"}},
                            {LocalEntry::kDesktop, "/switch fix", {"notice|此工作階段中不可用"}},
                            {LocalEntry::kDesktop, "/new", {"notice|新建工作階段失敗：此工作階段無法重設"}},
                        });
  }
}

}  // namespace
}  // namespace kestrune::control
