#include "control/goal_machine.h"

#include <fcntl.h>

#include "base/json_table.h"
#include "base/log.h"
#include "base/strings.h"
#include "fileutil/atomic_write.h"
#include "fileutil/file.h"
#include "fileutil/os_error.h"
#include "store/session_files.h"

namespace kestrune::control {
namespace {

constexpr std::string_view kSelfCheckPrompt =
    "The agent signaled goal completion and all tasks are marked done. Before finalizing, perform a brief "
    "quality self-check:\n"
    "1. Verify any changed files compile or parse correctly\n"
    "2. Run the relevant tests if applicable\n"
    "3. Confirm the original requirements are met\n"
    "If everything checks out, signal [goal:complete]. If issues are found, fix them and signal "
    "[goal:complete] when done.";
constexpr std::string_view kIdlePrompt =
    "No tool calls in recent turns. Either make progress with tools or signal [goal:blocked:<reason>].";
constexpr int64_t kIdleTurnsBeforeNudge = 2;

// The goal state file. It holds the user's goal and todo list, so it is private.
struct GoalState {
  std::string goal;
  std::string status;
  int64_t research_mode = 0;
  std::string auto_research_task_id;
  int64_t turns = 0;
  int64_t blocks = 0;
  std::string block;
  bool strict = false;
  std::vector<evidence::TodoItem> todos;
};
// An omitted value equals the member's default above, so a missing key reads back as the same
// value. The key names are the file format: after a rename, files already on disk would no longer
// fill that member.
constexpr auto kGoalStateFields =
    json::Fields(json::Field{"goal", &GoalState::goal, json::Omit::kEmpty},
                 json::Field{"status", &GoalState::status, json::Omit::kEmpty},
                 json::Field{"researchMode", &GoalState::research_mode, json::Omit::kZero},
                 json::Field{"autoResearchTaskID", &GoalState::auto_research_task_id, json::Omit::kEmpty},
                 json::Field{"turns", &GoalState::turns, json::Omit::kZero},
                 json::Field{"blocks", &GoalState::blocks, json::Omit::kZero},
                 json::Field{"block", &GoalState::block, json::Omit::kEmpty},
                 json::Field{"strict", &GoalState::strict, json::Omit::kZero},
                 json::Field{"todos", &GoalState::todos, json::Omit::kEmpty});
KESTRUNE_JSON_RECORD(GoalState, kGoalStateFields, "goalState")

constexpr mode_t kStateFileMode = 0600;

// The saved state of session_path; nullopt when there is none or it cannot be read.
std::optional<GoalState> ReadGoalState(std::string_view session_path) {
  std::string path = store::SessionGoalState(session_path);
  if (path.empty()) return std::nullopt;
  auto file = fileutil::File::Open(path, O_RDONLY);
  // A session without a saved goal is normal, so a missing file is not logged; other open errors
  // fall through to the warning below.
  if (!file && fileutil::IsNotExist(file.error())) return std::nullopt;
  Result<std::string> text = file ? file->ReadAll() : Result<std::string>(std::unexpected(file.error()));
  if (!text) {
    log::Warn("controller: read goal state", {{"path", path}, {"err", text.error()}});
    return std::nullopt;
  }
  GoalState state;
  auto parsed = ParseJson(*text);
  // A syntax error and a member of the wrong type end the same way: the whole file is ignored,
  // never half applied.
  Error err = parsed ? FromJson(*parsed, &state) : parsed.error();
  if (err) {
    log::Warn("controller: parse goal state", {{"path", path}, {"err", err}});
    return std::nullopt;
  }
  return state;
}

}  // namespace

void GoalMachine::SetStatePath(std::string_view path) {
  std::lock_guard lock(mu_);
  state_path_ = std::string(path);
}

std::string GoalMachine::StatePath() const {
  std::lock_guard lock(mu_);
  return state_path_;
}

GoalSnapshot GoalMachine::Snapshot() const {
  std::lock_guard lock(mu_);
  // The initialisers are positional and must follow the order of GoalSnapshot. Copying them under
  // one lock keeps the counters consistent with each other.
  return {goal_,   status_, research_mode_, task_id_,    turns_,
          blocks_, block_,  strict_,        intercepts_, idle_turns_};
}

std::string GoalMachine::GoalText() const {
  std::lock_guard lock(mu_);
  return goal_;
}

bool GoalMachine::Active() const {
  std::lock_guard lock(mu_);
  return !strings::TrimSpace(goal_).empty() && status_ == kGoalRunning;
}

std::string GoalMachine::CurrentAutoResearchTaskID() const {
  std::lock_guard lock(mu_);
  if (strings::TrimSpace(goal_).empty() || status_ != kGoalRunning) return "";
  return task_id_;
}

std::string GoalMachine::StatusForDisplay() const {
  std::lock_guard lock(mu_);
  return status_.empty() ? std::string(kGoalStopped) : status_;
}

void GoalMachine::resetTurnFlagsLocked() {
  intercept_.clear();
  intercepts_ = 0;
  idle_turns_ = 0;
  self_check_done_ = false;
}

GoalWrite GoalMachine::Set(std::string_view text, GoalResearchMode mode, std::string_view task_id,
                           const std::vector<evidence::TodoItem>& todos) {
  std::string goal(strings::TrimSpace(text));
  std::lock_guard lock(mu_);
  // The text is compared after trimming, so "  ship it " matches a running "ship it". The empty
  // GoalWrite has ok false, which WriteState ignores, and the counters and strict flag survive.
  if (!goal.empty() && goal == goal_ && status_ == kGoalRunning && mode == research_mode_ &&
      task_id == task_id_) {
    return {};
  }
  turns_ = 0;
  blocks_ = 0;
  block_.clear();
  resetTurnFlagsLocked();
  // A new goal is never strict by inheritance; SetStrict has to be called after Set, not before
  // it.
  strict_ = false;
  goal_ = goal;
  status_ = goal.empty() ? kGoalStopped : kGoalRunning;
  research_mode_ = goal.empty() ? GoalResearchMode::kAuto : mode;
  task_id_ = goal.empty() ? "" : std::string(task_id);
  return buildLocked(todos);
}

GoalWrite GoalMachine::SetStrict(bool strict, const std::vector<evidence::TodoItem>& todos) {
  std::lock_guard lock(mu_);
  strict_ = strict;
  return buildLocked(todos);
}

GoalWrite GoalMachine::Stop(std::string_view status, const std::vector<evidence::TodoItem>& todos) {
  std::lock_guard lock(mu_);
  // The goal text and counters stay, so a stopped goal can still be shown. A goal that already
  // ended keeps its first status, yet a write is returned all the same.
  if (!strings::TrimSpace(goal_).empty() && status_ == kGoalRunning) status_ = std::string(status);
  resetTurnFlagsLocked();
  return buildLocked(todos);
}

std::optional<std::string> GoalMachine::TakeIntercept(GoalInterceptKind* kind) {
  std::lock_guard lock(mu_);
  if (intercept_.empty()) return std::nullopt;
  if (kind) *kind = intercept_kind_;
  return std::exchange(intercept_, std::string());
}

void GoalMachine::claimCompleteLocked(const std::vector<evidence::TodoItem>& todos, std::string_view extra,
                                      std::string& notice) {
  std::string open_work = FormatIncompleteTodos(todos, extra);
  // A non-strict goal is held back once: the first claim with open work raises intercepts_ to 1,
  // and a second claim completes despite the open work. A strict goal is held back for as long as
  // work is open.
  if (!open_work.empty() && (strict_ || intercepts_ == 0)) {
    intercepts_++;
    intercept_ = std::move(open_work);
    intercept_kind_ = GoalInterceptKind::kOpenWork;
  } else if (!strict_ || self_check_done_) {
    goal_.clear();
    status_ = kGoalComplete;
    blocks_ = 0;
    block_.clear();
    resetTurnFlagsLocked();
    notice = kGoalCompleteNotice;
  } else {
    // Reached only by a strict goal with no open work and no self-check yet. The flag lets the
    // next claim through, unless work has opened again or a turn in between cleared it.
    self_check_done_ = true;
    intercept_ = kSelfCheckPrompt;
    intercept_kind_ = GoalInterceptKind::kSelfCheck;
  }
}

void GoalMachine::reportBlockLocked(std::string_view reason, std::string& notice) {
  std::string cleaned = CleanGoalBlockReason(reason);
  if (cleaned.empty()) cleaned = kGoalBlocked;
  // The comparison is with the first wording of the current run, since block_ is not updated on a
  // match, while the notice quotes the latest wording. A different reason starts again at 1.
  if (SameGoalBlock(cleaned, block_)) {
    blocks_++;
  } else {
    blocks_ = 1;
    block_ = cleaned;
  }
  if (blocks_ >= kGoalBlockRepeats) {
    status_ = kGoalBlocked;
    notice = std::string(kGoalBlockedNoticePrefix) + cleaned;
  }
}

GoalAdvance GoalMachine::Advance(const GoalMarker& marker, bool tool_called,
                                 const std::vector<evidence::TodoItem>& todos, std::string_view extra_issue) {
  std::lock_guard lock(mu_);
  if (strings::TrimSpace(goal_).empty() || status_ != kGoalRunning) return {};
  turns_++;
  std::string notice;
  if (marker.found && marker.status == kGoalComplete) {
    claimCompleteLocked(todos, extra_issue, notice);
  } else if (marker.found && marker.status == kGoalBlocked) {
    reportBlockLocked(marker.reason, notice);
  } else {
    // A turn that claims neither completion nor a block counts as progress and breaks every
    // streak, including the override that an earlier intercepted claim had earned.
    blocks_ = 0;
    block_.clear();
    intercepts_ = 0;
    self_check_done_ = false;
    idle_turns_ = 0;
  }
  // Idle turns are counted only when the marker produced neither a notice nor an intercept, so a
  // nudge cannot overwrite the open-work or self-check prompt. Two toolless blocked turns take
  // idle_turns_ to 2, which sets the nudge and restarts the count.
  if (notice.empty() && intercept_.empty()) {
    if (tool_called) {
      idle_turns_ = 0;
    } else if (++idle_turns_ >= kIdleTurnsBeforeNudge) {
      idle_turns_ = 0;
      intercept_ = kIdlePrompt;
      intercept_kind_ = GoalInterceptKind::kIdle;
    }
  }
  // This comes last so that a completion or third block on turn 50 keeps its own notice. Otherwise
  // the limit wins and drops the intercept just set, as no turn follows to use it.
  if (notice.empty() && turns_ >= kMaxGoalTurns) {
    status_ = kGoalBlocked;
    block_ = kGoalLimitReached;
    resetTurnFlagsLocked();
    notice = kGoalLimitReached;
  }
  GoalAdvance out;
  out.next = notice.empty();
  if (!notice.empty()) out.write = buildLocked(todos);
  out.notice = std::move(notice);
  return out;
}

GoalWrite GoalMachine::Build(const std::vector<evidence::TodoItem>& todos) const {
  std::lock_guard lock(mu_);
  return buildLocked(todos);
}

GoalWrite GoalMachine::buildLocked(const std::vector<evidence::TodoItem>& todos) const {
  // The initialisers follow the member order of GoalState. Pending intercepts, idle turns and the
  // self-check flag are left out, so they do not outlive the process.
  GoalState state{goal_,   status_, static_cast<int64_t>(research_mode_), task_id_, turns_, blocks_, block_,
                  strict_, todos};
  auto bytes = Marshal(Json(state));
  if (!bytes) {
    log::Warn("controller: marshal goal state", {{"err", bytes.error()}});
    return {};
  }
  return {state_path_, std::move(*bytes), true};
}

void GoalMachine::WriteState(const GoalWrite& write) {
  // An empty path is the memory-only case, and it is skipped silently.
  if (!write.ok || write.path.empty() || write.bytes.empty()) return;
  std::lock_guard lock(write_mu_);
  // A crash halfway must leave the old file whole: a running goal would be lost.
  if (Error err = fileutil::AtomicWriteFile(write.path, write.bytes, kStateFileMode)) {
    log::Warn("controller: write goal state", {{"path", write.path}, {"err", err}});
  }
}

void GoalMachine::RestoreRunning(std::string_view session_path) {
  // The file is read before mu_ is taken, so a slow disk does not hold up other callers.
  auto state = ReadGoalState(session_path);
  if (!state || state->status != kGoalRunning) return;
  std::string goal(strings::TrimSpace(state->goal));
  if (goal.empty()) return;
  std::lock_guard lock(mu_);
  goal_ = std::move(goal);
  status_ = kGoalRunning;
  research_mode_ = static_cast<GoalResearchMode>(state->research_mode);
  task_id_ = std::string(strings::TrimSpace(state->auto_research_task_id));
  turns_ = state->turns;
  blocks_ = state->blocks;
  block_ = state->block;
  strict_ = state->strict;
  // Flags left from a goal this machine held before must not act on the restored one.
  resetTurnFlagsLocked();
}

std::optional<std::vector<evidence::TodoItem>> GoalMachine::TerminalTodos(
    std::string_view session_path) const {
  auto state = ReadGoalState(session_path);
  if (!state || state->todos.empty()) return std::nullopt;
  // A running goal's list is withheld, and so is one with an unknown or missing status.
  if (state->status != kGoalBlocked && state->status != kGoalStopped && state->status != kGoalComplete) {
    return std::nullopt;
  }
  return std::move(state->todos);
}

}  // namespace kestrune::control
