#include "control/goal_mode.h"

#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "event/event.h"
#include "event/sink.h"
#include "evidence/ledger.h"
#include "i18n/shown.h"
#include "provider/message.h"

namespace kestrune::control {
namespace {

constexpr std::string_view kContinuePrompt =
    "Continue pursuing the active goal. If it is complete, provide the concise final result and end with "
    "[goal:complete]. If it is truly blocked on a user-owned decision after trying sensible defaults, end "
    "with "
    "[goal:blocked:<short reason>]. Otherwise do the next useful work and end with [goal:continue].";
constexpr std::string_view kFinalTodosID = "goal-final";

// The goal's end as a person reads it: the code the goal machine gave, which the
// research tasks read and store, said in the interface's language.
std::string ShownGoalEnd(std::string_view code) {
  if (code == kGoalCompleteNotice) return std::string(i18n::Say(i18n::text::kNoticeGoalComplete));
  if (code == kGoalLimitReached) return std::string(i18n::Say(i18n::text::kNoticeGoalLimitReached));
  if (code.starts_with(kGoalBlockedNoticePrefix))
    return i18n::SayF(i18n::text::kNoticeGoalBlockedFmt, code.substr(kGoalBlockedNoticePrefix.size()));
  // A code not known here is shown as it stands, so a new kind of ending still produces a notice.
  return std::string(code);
}

// What the person is told when the next turn is asked something other than to go on:
// each reason in words of its own, so an idle nudge or a self-check is not said as
// open todos.
const i18n::Text& InterceptNotice(GoalInterceptKind kind, std::string_view prompt) {
  switch (kind) {
    case GoalInterceptKind::kIdle:
      return i18n::text::kNoticeGoalIdleNudge;
    case GoalInterceptKind::kSelfCheck:
      return i18n::text::kNoticeGoalSelfCheck;
    case GoalInterceptKind::kOpenWork:
      break;
  }
  // Open work has two notices, told apart only by this phrase in the prompt, so it must keep
  // matching the wording of the readiness failure.
  return strings::Contains(prompt, "AutoResearch readiness check failed") ? i18n::text::kNoticeGoalReadinessIntercept
                                                                          : i18n::text::kNoticeGoalIntercept;
}

// The result is empty only when both parts are, and a single issue gains no stray line break.
std::string JoinIssues(std::string a, std::string b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "\n" + b;
}

}  // namespace

// The clock callback loads clock_ on each call, so a later SetClock also reaches research_. Both
// callbacks capture this, which ties them to the object's address and lifetime. parts_ is declared
// before research_ and must stay so, since research_ is built from it.
GoalMode::GoalMode(GoalModeParts parts)
    : parts_(std::move(parts)),
      clock_(&SystemClock()),
      research_(
          parts_.research.get(), [this] { return clock_.load()->Now(); },
          [this](std::string text, bool failed) { notice(std::move(text), failed); }) {}

void GoalMode::SetClock(const Clock* clock) {
  // Only the pointer is kept, so a clock passed in must outlive its use here.
  clock_ = clock != nullptr ? clock : &SystemClock();
}

void GoalMode::SetSessionPath(std::string_view path) {
  std::lock_guard lock(path_mu_);
  session_path_ = std::string(path);
}

std::string GoalMode::sessionPath() const {
  std::lock_guard lock(path_mu_);
  // Returns a copy made under the lock, so callers go on without holding path_mu_.
  return session_path_;
}

std::vector<provider::Message> GoalMode::history() const {
  return parts_.agent ? parts_.agent->History() : std::vector<provider::Message>{};
}

std::string GoalMode::lastAssistantText() const {
  auto messages = history();
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    // Assistant messages with blank content, such as those that only carry tool calls, are passed
    // over. The text may therefore come from an older message than the one ToolWasCalledLastTurn
    // judges.
    if (it->role == provider::kRoleAssistant && !strings::TrimSpace(it->content).empty()) return it->content;
  }
  return "";
}

void GoalMode::notice(std::string text, bool failed) {
  event::Event e;
  e.kind = event::Kind::kNotice;
  e.level = failed ? event::Level::kWarn : event::Level::kInfo;
  e.text = std::move(text);
  parts_.sink->Emit(e);
}

std::vector<evidence::TodoItem> GoalMode::todos() const {
  return parts_.agent ? parts_.agent->Todos() : std::vector<evidence::TodoItem>{};
}

void GoalMode::persist(const GoalWrite& write) {
  if (write.ok && parts_.agent) machine_.WriteState(write);
}

void GoalMode::SetStatePath(std::string_view path) {
  machine_.SetStatePath(path);
}

void GoalMode::RestoreFromState() {
  // The path is read once, so both restores use the same session even if SetSessionPath runs in
  // between.
  std::string path = sessionPath();
  machine_.RestoreRunning(path);
  RestoreTerminalGoalTodos(path);
}

void GoalMode::RestoreTerminalGoalTodos() {
  RestoreTerminalGoalTodos(sessionPath());
}

void GoalMode::RestoreTerminalGoalTodos(std::string_view session_path) {
  if (!parts_.agent) return;
  if (auto saved = machine_.TerminalTodos(session_path)) parts_.agent->ReplaceTodos(std::move(*saved));
}

void GoalMode::SetPlanMode(bool on) {
  if (parts_.set_plan_mode) parts_.set_plan_mode(on);
}

bool GoalMode::isResearchGoal(std::string_view goal) const {
  const auto& composer = parts_.composer;
  if (const ResearchGoalJudge* judge = composer ? composer->GoalJudge() : nullptr) {
    return judge->IsAutoResearchGoal(goal);
  }
  return NamesAutoResearchTask(goal);
}

void GoalMode::SetGoalWithResearchMode(std::string_view goal, GoalResearchMode mode) {
  // Taken before Set replaces the goal, because the old text and status decide whether this is the
  // same goal given again. Only then is the running task's id passed on; a changed or ended goal
  // passes an empty one.
  GoalSnapshot now = machine_.Snapshot();
  const bool same_running =
      strings::TrimSpace(goal) == strings::TrimSpace(now.goal) && now.status == kGoalRunning;
  ResearchAttach attach = research_.Ensure(goal, mode, same_running ? now.task_id : "",
                                           [this](std::string_view text) { return isResearchGoal(text); });
  persist(machine_.Set(goal, mode, attach.task_id, todos()));
  if (attach.resume_error.empty()) return;
  // The goal is set first and then stopped as blocked, so a failed resume leaves the new goal in
  // place with that status instead of the previous goal.
  persist(machine_.Stop(kGoalBlocked, todos()));
  notice(i18n::SayF(i18n::text::kNoticeGoalResumeFailedFmt, attach.resume_error), true);
}

void GoalMode::SetGoalStrict(bool strict) {
  persist(machine_.SetStrict(strict, todos()));
}

void GoalMode::StopGoal(std::string_view status) {
  persist(machine_.Stop(status, todos()));
}

std::string GoalMode::AutoResearchReadinessFailure() const {
  return research_.ReadinessFailure(machine_.CurrentAutoResearchTaskID());
}

bool GoalMode::advanceAfterTurn() {
  auto messages = history();
  GoalMarker marker = ParseGoalStatusMarker(lastAssistantText());
  // Read before Advance, which may end the goal, so that Finalize below gets the task this turn
  // worked on.
  const std::string task = machine_.CurrentAutoResearchTaskID();
  std::string executor_issue = parts_.agent ? parts_.agent->ReadinessFailure() : "";
  std::string extra = JoinIssues(std::move(executor_issue), research_.ReadinessFailure(task));
  GoalAdvance advanced = machine_.Advance(marker, ToolWasCalledLastTurn(messages), todos(), extra);
  persist(advanced.write);
  if (!advanced.notice.empty()) {
    research_.Finalize(task, advanced.notice);
    notice(ShownGoalEnd(advanced.notice));
  }
  // Runs after the advance has been persisted and the notice sent; completeRemainingTodos relies
  // on this agent check and persists once more with the finished list.
  if (advanced.notice == kGoalCompleteNotice && parts_.agent) completeRemainingTodos();
  return advanced.next;
}

Error GoalMode::Continue(const Context& ctx) {
  // The turn that ended before this call is judged first, so a reply that closes the goal runs no
  // further turn. Cancellation is looked at only after that, so a goal completed by its last turn
  // is not then marked stopped.
  while (advanceAfterTurn()) {
    if (ctx.Done()) {
      StopGoal(kGoalStopped);
      return ctx.Err();
    }
    std::string prompt(kContinuePrompt);
    GoalInterceptKind kind = GoalInterceptKind::kOpenWork;
    // An intercept replaces the standard prompt for this one turn. The notice is chosen after the
    // move because InterceptNotice reads the new prompt.
    if (auto intercept = machine_.TakeIntercept(&kind)) {
      prompt = std::move(*intercept);
      notice(std::string(i18n::Say(InterceptNotice(kind, prompt))));
    }
    if (Error err = parts_.run_turn(ctx, prompt)) {
      if (ctx.Done()) StopGoal(kGoalStopped);
      return err;
    }
  }
  return {};
}

void GoalMode::completeRemainingTodos() {
  std::vector<evidence::TodoItem> items = todos();
  if (evidence::IncompleteTodos(items).empty()) return;
  Json list = Json::array();
  for (auto& item : items) {
    // Items already completed are kept in the list too, since the update and ReplaceTodos both
    // carry the whole list, not just the changes.
    item.status = "completed";
    list.push_back(Json(item));
  }
  auto args = Marshal(Json{{"todos", std::move(list)}});
  if (!args) return;
  event::Event e;
  e.kind = event::Kind::kToolDispatch;
  e.tool.id = kFinalTodosID;
  e.tool.name = "todo_write";
  e.tool.args = std::move(*args);
  e.tool.read_only = true;
  e.tool.capability = event::CapabilityRef{"tool", "todo_write"};
  parts_.sink->Emit(e);
  // The same event is reused, so the result carries the id of its dispatch, and the dispatch has
  // to be emitted first.
  e.kind = event::Kind::kToolResult;
  e.tool.output = "goal completed";
  parts_.sink->Emit(e);
  parts_.agent->ReplaceTodos(items);
  // The write made by Advance was built from the list before these changes, so the state is built
  // again with every item completed.
  persist(machine_.Build(items));
}

ResearchTurn GoalMode::Begin() {
  ResearchTurn turn;
  turn.task_id = machine_.CurrentAutoResearchTaskID();
  if (turn.task_id.empty()) return turn;
  if (auto accepted = research_.AcceptedIDs(turn.task_id)) {
    turn.accepted_evidence.assign(accepted->begin(), accepted->end());
    // Tells "read, and nothing was accepted yet" apart from "could not be read"; both leave
    // accepted_evidence empty.
    turn.accepted_evidence_read = true;
  }
  research_.Heartbeat(turn.task_id, "starting_turn", "");
  return turn;
}

void GoalMode::Failed(const ResearchTurn& turn, std::string_view error) {
  research_.Heartbeat(turn.task_id, "warning", error);
}

void GoalMode::Done(const ResearchTurn& turn, std::string_view last_assistant_text) {
  if (turn.task_id.empty()) return;
  // The reply's evidence is handed over before progress is recorded, while the set to compare with
  // is the one Begin took before the turn.
  research_.RecordEvidenceFromReply(turn.task_id, last_assistant_text);
  // Stays nullopt when Begin could not read the evidence, so RecordTurnProgress is not given an
  // empty set as if nothing had been accepted.
  std::optional<std::set<std::string>> before;
  if (turn.accepted_evidence_read)
    before.emplace(turn.accepted_evidence.begin(), turn.accepted_evidence.end());
  research_.RecordTurnProgress(turn.task_id, before, last_assistant_text);
  research_.Heartbeat(turn.task_id, "turn_done", "");
}

std::optional<autoresearch::Summary> GoalMode::AutoResearchSummary() const {
  // The task id is looked up at each call, so the answer follows the goal now set.
  return research_.Summary(CurrentAutoResearchTaskID());
}

std::optional<std::vector<autoresearch::Summary>> GoalMode::AutoResearchList() const { return research_.List(); }

std::optional<std::vector<autoresearch::Finding>> GoalMode::AutoResearchFindings(int count) const {
  return research_.Findings(CurrentAutoResearchTaskID(), count);
}

Error GoalMode::RecordAutoResearchEvidence(std::string_view criterion_id, const AutoResearchEvidenceInput& input) {
  return research_.RecordEvidence(CurrentAutoResearchTaskID(), criterion_id, input);
}

}  // namespace kestrune::control
