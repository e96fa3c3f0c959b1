// A visible turn and the completion gate after it: a user hook judges whether the
// visible task is complete and may send the agent back to work, at most three times,
// the goal continuing after each; every problem of the gate ends in a notice and the
// latest answer stands.
#include "control/visible_turn_loop.h"

#include <set>

#include "agent/store/branch_meta.h"
#include "base/strings.h"
#include "checkpoint/records.h"
#include "control/bound_session.h"
#include "control/checkpoint_manager.h"
#include "control/session_approvals.h"
#include "control/turn_admission.h"
#include "event/event.h"
#include "event/sink.h"
#include "hook/completion.h"
#include "jobs/manager.h"
#include "provider/usage.h"

namespace kestrune::control {
namespace {

// Every visible turn ends up either at the host's orchestrator, when one was given, or in
// Orchestrate. Orchestrate clears the bypass note, runs the turn, lets the goal continue and hands
// over to runGate. That loop checks GateEligible, builds a fresh payload, acts on the verdict and,
// on an incomplete one, runs a synthetic turn before asking again. The parts are fixed at
// construction; only the collaborators can be swapped later, so they are copied out under the lock
// and called after it is released.
constexpr int kMaxGateContinuations = 3;
constexpr std::string_view kGateIncomplete =
    "Local completion gate reports the visible task is incomplete. Address only this feedback, preserve "
    "prior user intent, and then provide a fresh final answer:\n\n";

// Trimmed, blanks dropped, each once, in ascending byte order.
std::vector<std::string> SortedUnique(const std::vector<std::string>& texts) {
  // The set drops duplicates and sorts in one go: " b", "a", "b" and "" become "a", "b".
  std::set<std::string> seen;
  for (const auto& text : texts) {
    std::string_view trimmed = strings::TrimSpace(text);
    if (!trimmed.empty()) seen.emplace(trimmed);
  }
  return {seen.begin(), seen.end()};
}

std::vector<std::string> CompletionGateChangedPaths(const CheckpointProvenanceSnapshot& snapshot) {
  // A snapshot that is not current contributes no paths, even if its journal holds receipts.
  if (!snapshot.Current) return {};
  std::vector<std::string> paths;
  for (const auto& receipt : snapshot.Journal.receipts) {
    if (!receipt.changed) continue;
    paths.push_back(receipt.path);
    // A receipt names a path of its own and may list more; overlaps and blanks between the two are
    // left for SortedUnique to remove.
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

// The defaults and the live collaborators are copied from parts_, not from the argument, which has
// been moved from by then. This relies on parts_ being declared first in the class.
VisibleTurnLoop::VisibleTurnLoop(Parts parts)
    : parts_(std::move(parts)),
      default_goal_(parts_.orchestration.goal),
      default_research_(parts_.orchestration.research),
      orchestration_(parts_.orchestration) {}

void VisibleTurnLoop::SetOrchestration(Orchestration parts) {
  // Only a missing goal or research falls back to its default. Every other collaborator is
  // replaced as given, so a null approvals pointer here clears the previous one.
  if (!parts.goal) parts.goal = default_goal_;
  if (!parts.research) parts.research = default_research_;
  std::lock_guard lock(mu_);
  orchestration_ = std::move(parts);
}

Orchestration VisibleTurnLoop::Collaborators() const {
  // The caller gets a copy whose shared pointers keep the collaborators alive, even if
  // SetOrchestration replaces them while they are in use.
  std::lock_guard lock(mu_);
  return orchestration_;
}

void VisibleTurnLoop::MarkBypass(std::string_view reason) { parts_.bypass->Mark(reason); }

std::string VisibleTurnLoop::Bypass() const { return parts_.bypass->Get(); }

void VisibleTurnLoop::notice(std::string text) {
  event::Event e;
  e.kind = event::Kind::kNotice;
  e.level = event::Level::kInfo;
  e.text = std::move(text);
  parts_.sink->Emit(e);
}

Error VisibleTurnLoop::RunGoalLoop(const Context& ctx, std::string_view text, std::string_view raw) {
  if (parts_.orchestrator) return parts_.orchestrator->RunGoalLoop(ctx, text, raw);
  return RunVisible(ctx, std::string(text), std::string(raw), "", "");
}

Error VisibleTurnLoop::RunVisibleTurn(const Context& ctx, const VisibleTurn& turn) {
  if (parts_.orchestrator) return parts_.orchestrator->RunVisibleTurn(ctx, turn);
  return Orchestrate(ctx, turn.sent, turn.raw.empty() ? turn.sent : turn.raw, turn.displayed, turn.original);
}

Error VisibleTurnLoop::RunVisible(const Context& ctx, std::string prompt, std::string raw, std::string display,
                                  std::string original) {
  if (parts_.orchestrator) {
    VisibleTurn turn;
    turn.sent = std::move(prompt);
    turn.displayed = std::move(display);
    // The prompt has already moved into turn.sent, so the comparison must use that. Raw text equal
    // to what is sent becomes empty, which RunVisibleTurn reads as "same as sent";
    // "context\n\nsent" with raw "sent" keeps its raw text.
    turn.raw = raw == turn.sent ? "" : std::move(raw);
    turn.original = std::move(original);
    return parts_.orchestrator->RunVisibleTurn(ctx, turn);
  }
  return Orchestrate(ctx, prompt, raw, display, original);
}

bool VisibleTurnLoop::pendingApproval() const {
  if (parts_.question_pending && parts_.question_pending()) return true;
  auto approvals = Collaborators().approvals;
  return approvals && approvals->HasPending();
}

// Asked before each judgement, so a cancel, a close or a bypass that arrives during a continuation
// also stops the loop.
bool VisibleTurnLoop::GateEligible(const Context& ctx) const {
  if (ctx.Done() || parts_.admission->CancelRequested()) return false;
  const CompletionGateHooks* gate = parts_.hooks ? parts_.hooks->CompletionGates() : nullptr;
  if (gate == nullptr || !gate->HasCompletionGate()) return false;
  if (parts_.closing->load() || pendingApproval()) return false;
  if (!parts_.bypass->Get().empty()) return false;
  if (parts_.admission->Closed()) return false;
  // Missing usage does not shut the gate. The finish reason is trimmed and compared without case,
  // so " Refusal " counts as a refusal.
  auto usage = parts_.agent->LastUsage();
  return !(usage && strings::EqualFold(strings::TrimSpace(usage->finish_reason), "refusal"));
}

// Built anew for each judgement, so the answer, paths and jobs reflect the latest continuation
// while visible_turn stays that of the first turn.
CompletionGatePayload VisibleTurnLoop::GatePayload(int64_t visible_turn) const {
  CompletionGatePayload payload;
  payload.last_assistant_text = parts_.agent->LastAssistantText();
  payload.visible_turn = visible_turn;
  payload.workspace_root = parts_.workspace_root;
  payload.changed_paths = CompletionGateChangedPaths(parts_.checkpoints->provenanceSnapshot());
  payload.pending_approval = pendingApproval();
  if (parts_.jobs) {
    payload.running_jobs =
        CompletionGateRunningJobIDs(parts_.jobs->RunningForSession(agent::BranchID(parts_.bound->Path())));
  }
  return payload;
}

Error VisibleTurnLoop::continueGoal(const Context& ctx) {
  auto goal = Collaborators().goal;
  // Having no goal counts as success, so the gate is still reached.
  return goal ? goal->Continue(ctx) : Error{};
}

Error VisibleTurnLoop::Orchestrate(const Context& ctx, const std::string& prompt, const std::string& raw,
                                   const std::string& display, const std::string& original) {
  // This must come before the turn runs: a reason marked during the turn has to survive until
  // GateEligible reads it.
  parts_.bypass->Clear();
  const std::string edit = strings::TrimSpace(original).empty() ? "" : original;
  if (Error err = parts_.run_turn(ctx, prompt, raw, display, edit, false)) {
    // The context decides, not the kind of error: a failure under a live context leaves the goal
    // active.
    if (ctx.Done() && parts_.goals) parts_.goals->StopActive();
    return err;
  }
  if (parts_.agent->ImageGenerationModel().second) return {};  // image sessions have no goal and no gate
  // Read before the gate can run further turns, which would move the number on.
  const int64_t visible_turn = parts_.turn_number();
  TRY(continueGoal(ctx));
  return runGate(ctx, visible_turn);
}

Error VisibleTurnLoop::runGate(const Context& ctx, int64_t visible_turn) {
  // Attempts counts the continuations already run. With attempts at 0, 1 and 2 an incomplete
  // verdict starts another turn; at 3 the gate is still asked, so a pass ends quietly and only a
  // fourth incomplete verdict meets the limit.
  for (int attempts = 0;; attempts++) {
    if (!GateEligible(ctx)) return {};
    // GateEligible has just established that both the hooks and their gate exist.
    CompletionGateHooks* gate = parts_.hooks->CompletionGates();
    CompletionVerdict verdict = gate->CompletionGate(ctx, GatePayload(visible_turn));
    if (verdict.action == "pass") return {};
    if (verdict.action == "fail-open") {
      if (!strings::TrimSpace(verdict.warning).empty()) notice(verdict.warning);
      return {};
    }
    if (verdict.action != "incomplete") {
      notice("completion gate returned an unknown verdict; completion gate was skipped");
      return {};
    }
    if (attempts >= kMaxGateContinuations) {
      notice("completion gate continuation limit reached; accepting the latest answer");
      return {};
    }
    std::string feedback(strings::TrimSpace(verdict.feedback));
    if (feedback.empty()) {
      notice("completion gate returned empty feedback; completion gate was skipped");
      return {};
    }
    std::string text = std::string(kGateIncomplete) + feedback;
    // Calls run_turn directly rather than Orchestrate, so the bypass note is not cleared and a
    // reason marked in this continuation shuts the gate on the next pass.
    if (Error err = parts_.run_turn(ctx, text, text, "", "", true)) {
      if (ctx.Done() && parts_.goals) parts_.goals->StopActive();
      return err;
    }
    TRY(continueGoal(ctx));
  }
}

}  // namespace kestrune::control
