// The session's agent, each face passed to the runner or the executor it names.
#include "control/session_agent.h"

#include <algorithm>

#include "agent/collaborators.h"
#include "agent/executor.h"
#include "agent/transcript/session.h"
#include "base/strings.h"
#include "control/service_records.h"
#include "evidence/ledger.h"
#include "provider/message.h"
#include "provider/usage.h"

namespace kestrune::control {

// Either the runner or the executor may be null. Most calls then do nothing or return an empty
// value, but Run, SummarizeFrom and SummarizeUpTo dereference theirs unchecked, so their callers
// must ask Runs() or Converses() first.
SessionAgent::SessionAgent(Parts parts) : parts_(std::move(parts)) {}

bool SessionAgent::Converses() const { return parts_.executor != nullptr; }

bool SessionAgent::Runs() const { return parts_.runner != nullptr; }

std::shared_ptr<tool::Registry> SessionAgent::Tools() const {
  return parts_.executor ? parts_.executor->Tools() : nullptr;
}

// Without an executor the caller still gets a callable release, one that does nothing, so it can
// release unconditionally.
agent::ReleaseFunc SessionAgent::AcquireWriterLifecycle() {
  if (!parts_.executor) return [] {};
  return parts_.executor->AcquireWriterLifecycle();
}

void SessionAgent::SetMemoryQueue(std::shared_ptr<memory::Queue> queue) {
  if (parts_.executor) parts_.executor->SetMemoryQueue(std::move(queue));
}

void SessionAgent::SetAsker(std::shared_ptr<agent::Asker> asker) {
  if (parts_.executor) parts_.executor->SetAsker(std::move(asker));
}

// Needs Runs() to be true: the runner is used without a null check.
Error SessionAgent::Run(const Context& ctx, std::string_view composed) { return parts_.runner->Run(ctx, composed); }

// False without an executor, and the text is then dropped rather than kept for later.
bool SessionAgent::Steer(std::string text) { return parts_.executor && parts_.executor->Steer(std::move(text)); }

// With no executor no steer can be pending, so the answer is true; false would leave a caller
// waiting for text that nobody will consume.
bool SessionAgent::SteerConsumed() const { return !parts_.executor || parts_.executor->SteerConsumed(); }

// A present runner has the last word, even when it answers false; the executor is asked only when
// there is no runner.
bool SessionAgent::LastRunRecoveryAttempted() const {
  if (parts_.runner) return parts_.runner->LastRunRecoveryAttempted();
  return parts_.executor && parts_.executor->LastRunRecoveryAttempted();
}

bool SessionAgent::LastRunCompletedTodoPlan() const {
  return parts_.executor && parts_.executor->LastRunCompletedTodoPlan();
}

bool SessionAgent::HasTodoProgressReceipt() const {
  return parts_.executor && parts_.executor->evidence().HasSuccessfulTodoProgressReceipt();
}

// Without a runner the pair keeps its initial values, an empty name and false. A runner that
// claims an image model under a blank name is not believed either: {"  ", true} comes out as {"",
// false}.
std::pair<std::string, bool> SessionAgent::ImageGenerationModel() const {
  std::pair<std::string, bool> reported;
  if (parts_.runner) reported = parts_.runner->ImageGenerationModel();
  std::string name(strings::TrimSpace(reported.first));
  // Must be worked out before the return, which moves the name away.
  bool is_image_model = reported.second && !name.empty();
  return {std::move(name), is_image_model};
}

std::optional<provider::ImageGenerationRequest> SessionAgent::LatestImageGenerationRequest() const {
  auto session = Session();
  if (!session) return std::nullopt;
  // Searched in place: a long transcript is not copied for one request.
  std::optional<provider::ImageGenerationRequest> found;
  session->Read([&](const auto& messages) {
    // Newest first, passing over user messages that carry no request, so the one found may belong
    // to an earlier turn than the last.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (it->role == provider::kRoleUser && it->image_generation) {
        // Copied out because the messages are only borrowed inside the callback; the return below
        // ends the callback, not the method.
        found = *it->image_generation;
        return;
      }
    }
  });
  return found;
}

// Blank assistant messages, such as those that only call tools, are skipped: with "done" followed
// by "  " the result is "done". The text comes back untrimmed.
std::string SessionAgent::LastAssistantText() const {
  auto history = History();
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (it->role == provider::kRoleAssistant && !strings::TrimSpace(it->content).empty()) return it->content;
  }
  return "";
}

// The model is checked first, so a session now on a text model reports nothing even when its
// history still holds an image request.
std::optional<provider::ImageGenerationRequest> SessionAgent::TurnImageGeneration() const {
  if (!ImageGenerationModel().second) return std::nullopt;
  return LatestImageGenerationRequest();
}

void SessionAgent::ResetPlannerSession() {
  if (parts_.runner) parts_.runner->ResetPlannerSession();
}

namespace {

// A coordinator hands the language to its planner and its executor; a runner that
// wraps the executor leaves it to the executor itself, so both are told, and the one
// that is both once.
void TellBoth(const SessionAgent::Parts& parts, std::string_view language,
              void (agent::Runner::*setter)(std::string_view)) {
  if (parts.runner) (parts.runner.get()->*setter)(language);
  // Both sides are compared as Runner pointers, since one object can be held under both types. If
  // they are the same object, the call above has already told it.
  if (parts.executor && static_cast<agent::Runner*>(parts.executor.get()) != parts.runner.get())
    (parts.executor.get()->*setter)(language);
}

}  // namespace

void SessionAgent::SetResponseLanguage(std::string_view language) {
  TellBoth(parts_, language, &agent::Runner::SetResponseLanguage);
}

void SessionAgent::SetReasoningLanguage(std::string_view language) {
  TellBoth(parts_, language, &agent::Runner::SetReasoningLanguage);
}

void SessionAgent::SetMemoryCompiler(std::shared_ptr<agent::MemoryCompilerRuntime> runtime) {
  if (parts_.executor) parts_.executor->SetMemoryCompiler(std::move(runtime));
}

bool SessionAgent::MemoryCompilerOn() const {
  return parts_.executor && parts_.executor->memoryCompilerRuntime() != nullptr;
}

void SessionAgent::SetMemoryCompilerVerbosity(std::string_view verbosity) {
  if (parts_.executor) parts_.executor->SetMemoryCompilerVerbosity(verbosity);
}

std::shared_ptr<agent::Session> SessionAgent::Session() const {
  return parts_.executor ? parts_.executor->Session() : nullptr;
}

void SessionAgent::SetSession(std::shared_ptr<agent::Session> session) {
  if (parts_.executor) parts_.executor->SetSession(std::move(session));
}

// Returns the messages by value, so callers may walk them while the session moves on; the price is
// a copy of the transcript on each call.
std::vector<provider::Message> SessionAgent::History() const {
  auto session = Session();
  return session ? session->Snapshot() : std::vector<provider::Message>{};
}

std::optional<ToolResultData> SessionAgent::ToolResult(std::string_view call_id) const {
  if (!Converses()) return std::nullopt;
  // One snapshot serves both searches below, so the output and its arguments come from the same
  // state of the history, and the iterator stays valid.
  const std::vector<provider::Message> history = History();
  // Searching from the end makes the latest result win when an id occurs more than once.
  auto result = std::find_if(history.rbegin(), history.rend(), [&](const provider::Message& m) {
    return m.role == provider::kRoleTool && m.tool_call_id == call_id;
  });
  if (result == history.rend()) return std::nullopt;
  ToolResultData out{.Args = "", .Output = result->content};
  // Goes on from the result towards older messages, because a call precedes its result. With the
  // call c1 in message 1 and its result in message 2, the search starts at 2, skips it as a tool
  // message and takes the arguments from 1. A reuse of the id after the result is never looked at.
  for (auto it = result; it != history.rend(); ++it) {
    if (it->role != provider::kRoleAssistant) continue;
    auto call = std::ranges::find_if(it->tool_calls, [&](const auto& c) { return c.id == call_id; });
    // An assistant message without this call does not end the search. If none has it, the output
    // is still returned, with Args empty.
    if (call == it->tool_calls.end()) continue;
    out.Args = call->arguments;
    break;
  }
  return out;
}

void SessionAgent::RebuildTodoState() {
  if (parts_.executor) parts_.executor->RebuildTodoState();
}

// Having no executor counts as nothing to prune: empty stats, not an error.
Result<agent::PruneStats> SessionAgent::PruneStaleToolResults() {
  if (!parts_.executor) return agent::PruneStats{};
  return parts_.executor->PruneStaleToolResults();
}

std::vector<evidence::TodoItem> SessionAgent::Todos() const {
  return parts_.executor ? parts_.executor->CanonicalTodoState() : std::vector<evidence::TodoItem>{};
}

void SessionAgent::SeedTodos(std::vector<evidence::TodoItem> items) {
  if (parts_.executor) parts_.executor->SeedTodoState(std::move(items));
}

void SessionAgent::ReplaceTodos(std::vector<evidence::TodoItem> items) {
  if (parts_.executor) parts_.executor->ReplaceTodoState(std::move(items));
}

std::string SessionAgent::ReadinessFailure() const {
  return parts_.executor ? parts_.executor->GoalReadinessFailure() : "";
}

// Estimated tokens first, then the window. Both are 0 without an executor, so a caller must check
// the window before dividing by it.
std::pair<int64_t, int64_t> SessionAgent::ContextFigures() const {
  if (!parts_.executor) return {0, 0};
  return {parts_.executor->ContextEstimatedTokens(), parts_.executor->ContextWindow()};
}

std::shared_ptr<const provider::Usage> SessionAgent::LastUsage() const {
  return parts_.executor ? parts_.executor->LastUsage() : nullptr;
}

std::pair<int64_t, int64_t> SessionAgent::SessionCache() const {
  return parts_.executor ? parts_.executor->SessionCache() : std::pair<int64_t, int64_t>{0, 0};
}

double SessionAgent::CompactRatio() const { return parts_.executor ? parts_.executor->CompactRatio() : 0; }

void SessionAgent::SetEditHooks(agent::BeforeEditHook before, agent::AfterEditHook after) {
  if (parts_.executor) parts_.executor->SetEditHooksGuardedResult(std::move(before), std::move(after));
}

// Runs the callback handed over in Parts without checking it, so Parts must carry one; the same
// holds for SaveSummarized.
Error SessionAgent::SaveRewritten() { return parts_.save_rewritten(); }

// Needs Converses() to be true, as does SummarizeUpTo; CompactNow instead reports success when
// there is no executor.
Error SessionAgent::SummarizeFrom(const Context& ctx, int64_t index) {
  return parts_.executor->SummarizeFrom(ctx, index);
}

Error SessionAgent::SummarizeUpTo(const Context& ctx, int64_t index) {
  return parts_.executor->SummarizeUpTo(ctx, index);
}

Error SessionAgent::CompactNow(const Context& ctx, std::string_view instructions) {
  if (!parts_.executor) return {};
  return parts_.executor->CompactNow(ctx, instructions);
}

Error SessionAgent::SaveSummarized(const SummarizeBinding& binding) { return parts_.save_summarized(binding); }

std::shared_ptr<agent::Gate> SessionAgent::Gate() { return parts_.executor ? parts_.executor->gate() : nullptr; }

void SessionAgent::SetGate(std::shared_ptr<agent::Gate> gate) {
  if (parts_.executor) parts_.executor->SetGate(std::move(gate));
}

// The gate is copied to both rather than moved, as a move into the first call would leave the
// runner with a null gate.
void SessionAgent::SetReadOnlyTrustGate(std::shared_ptr<agent::PlanModeReadOnlyTrustGate> gate) {
  if (parts_.executor) parts_.executor->SetPlanModeReadOnlyTrustGate(gate);
  if (parts_.runner) parts_.runner->SetPlanModeReadOnlyTrustGate(gate);
}

// The executor always follows the switch, the runner only when asked: (true, false) puts the
// executor in plan mode and leaves the runner as it was.
void SessionAgent::SetPlanMode(bool on, bool runner) {
  if (parts_.executor) parts_.executor->SetPlanMode(on);
  if (runner && parts_.runner) parts_.runner->SetPlanMode(on);
}

}  // namespace kestrune::control
