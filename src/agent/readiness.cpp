#include "agent/readiness.h"

#include "agent/agent_steps.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "evidence/ledger.h"

namespace kestrune::agent {

std::string finalReadinessIncompleteTodos(const std::vector<evidence::TodoStepMatch>& items) {
  std::vector<std::string> entries;
  for (size_t i = 0; i < items.size(); ++i) {
    std::string content(strings::TrimSpace(items[i].content));
    if (content.empty()) content = Sprintf("todo %d", i + 1);
    std::string status(strings::TrimSpace(items[i].status));
    if (status.empty()) status = "pending";
    entries.push_back(Sprintf("%s: %s", content, status));
  }
  return "latest successful todo_write still has incomplete items: " + strings::Join(entries, ", ");
}

std::string finalReadinessCheckSource(const VerifyCheck& check) {
  return evidence::CheckSource(check);
}

void promoteNextPendingTodo(std::vector<evidence::TodoItem>& todos) {
  // The whole list is scanned before anything changes, because an item in progress may stand after
  // the first pending one.
  for (const auto& t : todos) {
    if (strings::TrimSpace(t.status) == "in_progress") return;
  }
  for (auto& t : todos) {
    std::string_view status = strings::TrimSpace(t.status);
    if (status == "pending" || status.empty()) {
      t.status = "in_progress";
      return;
    }
  }
}

bool toolResultFailed(std::string_view text) {
  std::string_view t = strings::TrimSpace(text);
  // The match is case-sensitive and needs the colon, so "errors were found" is no failure.
  // "[error" is left open so that "[error]" matches as well.
  return strings::HasPrefix(t, "error:") || strings::HasPrefix(t, "blocked:") ||
         strings::HasPrefix(t, "Error:") || strings::HasPrefix(t, "[error");
}

std::set<std::string> successfulToolCallIDs(const std::vector<provider::Message>& messages) {
  std::set<std::string> ids;
  for (const auto& m : messages) {
    // A call with no result message never enters the set, so callers treat an unanswered call like
    // a failed one.
    if (m.role == provider::kRoleTool && !m.tool_call_id.empty() && !toolResultFailed(m.content)) {
      ids.insert(m.tool_call_id);
    }
  }
  return ids;
}

namespace {

bool completedStatus(std::string_view status) {
  return strings::TrimSpace(status) == "completed";
}

std::optional<std::string> todosArgument(const std::vector<evidence::TodoItem>& todos) {
  Json items = Json::array();
  for (const auto& t : todos) {
    Json j;
    to_json(j, t);
    items.push_back(std::move(j));
  }
  Json obj = Json::object();
  obj["todos"] = std::move(items);
  auto text = Marshal(obj);
  if (!text) return std::nullopt;
  return *text;
}

}  // namespace

FinalReadiness TurnEngine::finalReadinessCheck() const {
  FinalReadiness r;
  if (!evidence_) return r;
  std::string todo_part;
  if (!PlanMode()) {
    auto latest = evidence_.IncompleteLatestTodos();
    if (!evidence_.HasSuccessfulTodoWrite() && evidence_.HasAnySuccessfulReceipt()) {
      latest = incompleteCanonicalTodos();
    }
    if (latest.found && !latest.items.empty() && evidence_.HasSuccessfulTodoProgressReceipt()) {
      r.applies = true;
      r.incomplete_todos = static_cast<int64_t>(latest.items.size());
      todo_part = finalReadinessIncompleteTodos(latest.items);
      for (size_t i = 0; i < latest.items.size(); ++i) {
        std::string content(strings::TrimSpace(latest.items[i].content));
        r.open_steps.push_back(content.empty() ? Sprintf("todo %d", i + 1) : content);
      }
    }
  }
  auto writer = evidence_.LatestSuccessfulWriterIndex();
  if (!writer.found) {
    r.failure = todo_part;
    return r;
  }
  if (settings_.project_checks.empty() && !evidence_.HasSuccessfulTodoWrite() && todo_part.empty()) return r;
  r.applies = true;
  std::vector<std::string> parts;
  if (!todo_part.empty()) parts.push_back(todo_part);
  for (const auto& check : settings_.project_checks) {
    std::string command(strings::TrimSpace(check.command));
    // A run counts only when it comes after the latest write. Running "go test ./..." and then
    // editing a file makes that check missing again. Blank commands are skipped.
    if (command.empty() || evidence_.HasSuccessfulCommandAfter(command, writer.index)) continue;
    ++r.missing_project_checks;
    parts.push_back(
        Sprintf("run %q from %s after the latest write", command, finalReadinessCheckSource(check)));
  }
  r.failure = strings::Join(parts, "; ");
  return r;
}

std::string TurnEngine::GoalReadinessFailure() const {
  return finalReadinessCheck().failure;
}

void TurnEngine::setTodoState(std::vector<evidence::TodoItem> todos) {
  std::lock_guard lock(todo_mu_);
  todo_state_ = std::move(todos);
}

void TurnEngine::SeedTodoState(std::vector<evidence::TodoItem> todos) {
  // An empty seed leaves the current list alone; ReplaceTodoState is the way to set an empty one.
  if (!todos.empty()) setTodoState(std::move(todos));
}

void TurnEngine::ReplaceTodoState(std::vector<evidence::TodoItem> todos) {
  // The list is passed as a copy, since recordTodoState still needs it on the next step. No event
  // is emitted here, unlike in advanceCanonicalTodo.
  setTodoState(todos);
  recordTodoState(todos);
}

std::vector<evidence::TodoItem> TurnEngine::CanonicalTodoState() const {
  std::lock_guard lock(todo_mu_);
  return todo_state_;
}

evidence::Ledger::MatchesResult TurnEngine::incompleteCanonicalTodos() const {
  std::lock_guard lock(todo_mu_);
  if (todo_state_.empty()) return {};
  return {evidence::IncompleteTodos(todo_state_), true};
}

// Completes the matching item, moves progress on to the next pending one and publishes the result.
// An empty list, an unmatched step or an item already completed returns early, with no receipt and
// no event.
void TurnEngine::advanceCanonicalTodo(std::string_view step) {
  std::vector<evidence::TodoItem> copy;
  int64_t position = 0;
  {
    std::lock_guard lock(todo_mu_);
    if (todo_state_.empty()) return;
    evidence::TodoStepMatch match = evidence::MatchStep(step, todo_state_);
    // match.index counts from 1, so the range is checked before 1 is subtracted.
    if (!match.found || match.index < 1 || match.index > static_cast<int64_t>(todo_state_.size())) return;
    auto& item = todo_state_[match.index - 1];
    if (completedStatus(item.status)) return;
    item.status = "completed";
    promoteNextPendingTodo(todo_state_);
    copy = todo_state_;
    position = match.index;
  }
  // Recording and emitting use the copy after the lock is released, so a sink that calls
  // CanonicalTodoState does not ask for a lock this thread still holds.
  recordTodoState(copy);
  emitTodoState(copy, position);
}

void TurnEngine::recordTodoState(const std::vector<evidence::TodoItem>& todos) const {
  if (!evidence_) return;
  auto args = todosArgument(todos);
  if (!args) return;
  evidence_.Record(evidence::ReceiptFromToolCall("todo_write", *args, true, true));
}

void TurnEngine::emitTodoState(const std::vector<evidence::TodoItem>& todos, int64_t position) {
  auto args = todosArgument(todos);
  if (!args) return;
  // fetch_add returns the old value, so the first number is 1. Completing item 1 first gives
  // "host-advance-1-1", and the running number keeps ids distinct when the same position comes up
  // again.
  int64_t seq = host_advance_seq_.fetch_add(1) + 1;
  event::Tool t;
  t.id = Sprintf("host-advance-%d-%d", seq, position);
  t.name = "todo_write";
  t.args = *args;
  t.read_only = true;
  t.capability = event::CapabilityRef{"tool", "todo_write"};
  event::Event dispatch;
  dispatch.kind = event::Kind::kToolDispatch;
  dispatch.tool = t;
  sink_->Emit(dispatch);
  event::Event result;
  result.kind = event::Kind::kToolResult;
  // The result reuses the dispatch's id, which pairs the two events; only the result carries
  // output.
  result.tool = t;
  result.tool.output = std::string(kTodoAdvancedOutput);
  sink_->Emit(result);
}

void TurnEngine::RebuildTodoState() {
  SessionPtr session = Session();
  rebuildTodoState(session ? session->Snapshot() : Messages{});
}

void TurnEngine::rebuildTodoState(const std::vector<provider::Message>& messages) {
  std::set<std::string> ok = successfulToolCallIDs(messages);
  std::vector<evidence::TodoItem> todos;
  std::optional<size_t> from;
  for (size_t i = 0; i < messages.size(); ++i) {
    for (const auto& call : messages[i].tool_calls) {
      if (call.name != "todo_write" || !ok.contains(call.id)) continue;
      todos = evidence::ReceiptFromToolCall(call.name, call.arguments, true, true).todos;
      from = i;
    }
  }
  if (!from) {
    setTodoState({});
    return;
  }
  // The replay starts at the winning message itself, not the one after, so steps completed in that
  // same message are applied too.
  for (size_t i = *from; i < messages.size(); ++i) {
    for (const auto& call : messages[i].tool_calls) {
      if (call.name != "complete_step" || !ok.contains(call.id)) continue;
      evidence::Receipt receipt = evidence::ReceiptFromToolCall(call.name, call.arguments, true, true);
      evidence::TodoStepMatch match = evidence::MatchStep(receipt.step, todos);
      if (!match.found || match.index < 1 || match.index > static_cast<int64_t>(todos.size())) continue;
      auto& item = todos[match.index - 1];
      if (completedStatus(item.status)) continue;
      item.status = "completed";
      promoteNextPendingTodo(todos);
    }
  }
  setTodoState(std::move(todos));
}

}  // namespace kestrune::agent
