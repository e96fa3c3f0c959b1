// A visible turn and the completion gate after it: a user hook judges whether the
// visible task is complete and may send the agent back to work, at most three times,
// the goal continuing after each; every problem of the gate ends in a notice and the
// latest answer stands.
#include <algorithm>
#include <set>

#include "base/strings.h"
#include "checkpoint/records.h"
#include "control/checkpoint_manager.h"
#include "control/session_agent.h"
#include "control/session_approvals.h"
#include "control/collaborators.h"
#include "control/controller.h"
#include "control/guarded_turns.h"
#include "control/turn_admission.h"
#include "control/questions.h"
#include "event/event.h"
#include "hook/completion.h"
#include "jobs/manager.h"

namespace kestrune::control {
namespace {

// Counts the extra turns, not the verdicts: the gate can be asked a fourth time, after the third
// continuation.
constexpr int kMaxGateContinuations = 3;
constexpr std::string_view kGateIncomplete =
    "Local completion gate reports the visible task is incomplete. Address only this feedback, preserve "
    "prior user intent, and then provide a fresh final answer:\n\n";

// Trimmed, blanks dropped, each once, in ascending byte order.
std::vector<std::string> SortedUnique(const std::vector<std::string>& texts) {
  std::set<std::string> seen;
  for (const auto& text : texts) {
    std::string_view trimmed = strings::TrimSpace(text);
    if (!trimmed.empty()) seen.emplace(trimmed);
  }
  return {seen.begin(), seen.end()};
}

// Empty without a current checkpoint. A receipt may name the same file in path and in paths; the
// final pass folds them, so path "b.cc" with paths "b.cc" and "a.cc" gives "a.cc", "b.cc".
std::vector<std::string> CompletionGateChangedPaths(const CheckpointProvenanceSnapshot& snapshot) {
  if (!snapshot.Current) return {};
  std::vector<std::string> paths;
  for (const auto& receipt : snapshot.Journal.receipts) {
    if (!receipt.changed) continue;
    paths.push_back(receipt.path);
    paths.insert(paths.end(), receipt.paths.begin(), receipt.paths.end());
  }
  return SortedUnique(paths);
}

std::vector<std::string> CompletionGateRunningJobIDs(const std::vector<jobs::View>& views) {
  std::vector<std::string> ids;
  for (const auto& view : views) ids.push_back(view.id);
  return SortedUnique(ids);
}

}  // namespace

// A non-empty bypass keeps the gate from running, so each visible turn clears it first; otherwise
// one left by an earlier turn would still suppress the gate.
void Controller::resetCompletionGateBypass() { bypass_->Clear(); }

bool Controller::hasPendingApproval() const {
  if (approvals_->questionPending()) return true;
  auto approvals = orchestration().approvals;
  return approvals && approvals->HasPending();
}

// Asked again before every gate call, because a continuation turn can change any of these
// conditions. False ends the gate without a notice, and the answer stands.
bool Controller::completionGateEligible(const Context& ctx) const {
  if (ctx.Done() || CancelRequested()) return false;
  const CompletionGateHooks* gate = hooks_ ? hooks_->CompletionGates() : nullptr;
  if (gate == nullptr || !gate->HasCompletionGate()) return false;
  if (close_started_.load() || hasPendingApproval()) return false;
  if (!bypass_->Get().empty()) return false;
  if (turns_->Admission().Closed()) return false;
  auto usage = agent_->LastUsage();
  // Missing usage does not hold the gate back; only a finish reason of "refusal" does, whatever
  // its case or surrounding blanks.
  return !(usage && strings::EqualFold(strings::TrimSpace(usage->finish_reason), "refusal"));
}

CompletionGatePayload Controller::completionGatePayload(int64_t visible_turn) const {
  CompletionGatePayload payload;
  payload.last_assistant_text = lastAssistantText();
  payload.visible_turn = visible_turn;
  payload.workspace_root = workspace_root_;
  payload.changed_paths = CompletionGateChangedPaths(CheckpointProvenanceSnapshot());
  // Read afresh although eligibility has just required it to be false, so it is true only when a
  // request arrived in between.
  payload.pending_approval = hasPendingApproval();
  if (jobs_) payload.running_jobs = CompletionGateRunningJobIDs(jobs_->RunningForSession(parentSessionID()));
  return payload;
}

Error Controller::continueGoal(const Context& ctx) {
  auto goal = orchestration().goal;
  return goal ? goal->Continue(ctx) : Error{};
}

// The order is the turn, then the goal, then the gate, so the gate judges the answer left after
// the goal's own turns. An error at one step returns at once and skips the later ones.
Error Controller::orchestrateVisibleTurn(const Context& ctx, const std::string& prompt,
                                         const std::string& raw, const std::string& display,
                                         const std::string& original) {
  resetCompletionGateBypass();
  // A blank original counts as no edit; any other is passed on untrimmed.
  const std::string edit = strings::TrimSpace(original).empty() ? "" : original;
  if (Error err = runOrchestratedTurn(ctx, prompt, raw, display, edit, false)) {
    // The goal is stopped only when the context has ended; after any other error it is left as it
    // was.
    if (ctx.Done() && goals_) goals_->StopActive();
    return err;
  }
  if (imageGenerationModel().second) return {};  // image sessions have no goal and no gate
  // Taken before the goal continues, so every gate payload of this visible turn carries the same
  // number.
  const int64_t visible_turn = Turn();
  TRY(continueGoal(ctx));
  return runCompletionGate(ctx, visible_turn);
}

// Each round asks for one verdict, and only "incomplete" with usable feedback leads to another
// round. The other verdicts return success, so a gate problem never fails the turn; errors come
// only from the continuation turn or the goal.
Error Controller::runCompletionGate(const Context& ctx, int64_t visible_turn) {
  for (int attempts = 0;; attempts++) {
    if (!completionGateEligible(ctx)) return {};
    CompletionGateHooks* gate = hooks_->CompletionGates();
    CompletionVerdict verdict = gate->CompletionGate(ctx, completionGatePayload(visible_turn));
    if (verdict.action == "pass") return {};
    if (verdict.action == "fail-open") {
      if (!strings::TrimSpace(verdict.warning).empty()) emitNotice(event::Level::kInfo, verdict.warning);
      return {};
    }
    if (verdict.action != "incomplete") {
      emitNotice(event::Level::kInfo,
                 "completion gate returned an unknown verdict; completion gate was skipped");
      return {};
    }
    // Tested after the verdict, so a "pass" following the third continuation still ends without
    // the limit notice. With attempts at 0, 1 and 2 the agent continues; at 3 it stops here.
    if (attempts >= kMaxGateContinuations) {
      emitNotice(event::Level::kInfo,
                 "completion gate continuation limit reached; accepting the latest answer");
      return {};
    }
    std::string feedback(strings::TrimSpace(verdict.feedback));
    // Without feedback the agent would be sent the preamble alone, with nothing to address.
    if (feedback.empty()) {
      emitNotice(event::Level::kInfo, "completion gate returned empty feedback; completion gate was skipped");
      return {};
    }
    std::string text = std::string(kGateIncomplete) + feedback;
    if (Error err = runOrchestratedTurn(ctx, text, text, "", "", true)) {
      if (ctx.Done() && goals_) goals_->StopActive();
      return err;
    }
    // The goal runs before the next verdict here too, and its error ends the loop.
    TRY(continueGoal(ctx));
  }
}

}  // namespace kestrune::control
