// The evidence ledger of one agent: the receipts of the tool calls of its current
// run, in order, and the questions the host asks to check the model's claims of
// completion against what really ran. In memory only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "evidence/receipt.h"
#include "provider/message.h"

namespace kestrune::evidence {

// A shared handle to a ledger. A default-constructed Ledger is absent: recording
// and resetting do nothing and every query gives its empty answer. Copies share the
// same receipts; every operation may be called from several tasks at once.
class Ledger {
 public:
  Ledger() = default;
  explicit operator bool() const { return state_ != nullptr; }

  // Normalises a copy of the receipt and appends it; a "complete_step" receipt is
  // matched against the newest todo list recorded so far.
  void Record(const Receipt& receipt) const;
  void Reset() const;

  // Index queries answer {index, found}; the index is -1 when not found, or 0 for
  // an absent ledger or an empty path list.
  struct IndexResult {
    int64_t index = 0;
    bool found = false;
  };

  // Commands of successful (or failed) "bash" receipts that prove the cited one.
  bool HasSuccessfulCommand(std::string_view command) const;
  bool HasFailedCommand(std::string_view command) const;
  bool HasSuccessfulCommandAfter(std::string_view command, int64_t index) const;
  // Commands of the newest successful bash receipts, newest first, at most n.
  std::vector<std::string> SuccessfulCommands(int64_t n) const;
  bool HasSuccessfulBashMentioningPaths(const std::vector<std::string>& paths) const;

  bool HasSuccessfulWrite(const std::vector<std::string>& paths) const;
  bool HasSuccessfulReadOrWrite(const std::vector<std::string>& paths) const;
  std::vector<std::string> TouchedPaths(int64_t n, bool writes_only) const;
  IndexResult LatestSuccessfulWriteIndex(const std::vector<std::string>& paths) const;
  IndexResult LatestSuccessfulWriterIndex() const;
  // A whole-file "read_file" of any of the paths after index.
  bool HasSuccessfulAnchorRefreshReadAfter(const std::vector<std::string>& paths, int64_t index) const;

  bool HasSuccessfulCompleteStepAfter(int64_t index) const;
  bool HasSuccessfulTodoWrite() const;
  bool HasSuccessfulTodoProgressReceipt() const;
  bool HasAnySuccessfulReceipt() const;

  struct TodosResult {
    std::vector<TodoItem> todos;
    bool found = false;
  };
  struct MatchesResult {
    std::vector<TodoStepMatch> items;
    bool found = false;
  };
  struct StepResult {
    TodoStepMatch match;
    bool found = false;  // a todo list existed; match.found says whether the step matched
  };
  TodosResult LatestTodos() const;
  MatchesResult IncompleteLatestTodos() const;
  StepResult MatchLatestTodoStep(std::string_view step) const;
  // The proposed items newly marked completed without a sign-off that proves them.
  // found is false (and items empty) when no todo list was recorded yet.
  MatchesResult UnverifiedCompletedTodos(const std::vector<TodoItem>& proposed) const;

  // A copy of the receipts, for display and tests.
  std::vector<Receipt> Receipts() const;

 private:
  friend Ledger NewLedger();
  struct State;
  explicit Ledger(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

Ledger NewLedger();

// Whether the recorded command proves the cited one: every top-level segment of the
// cited command must be matched by a segment of the recorded one, by equal tokens or
// by the same program with all cited tokens among the recorded ones.
bool CommandMatches(std::string_view cited, std::string_view recorded);

// The items of todos not "completed", as matches with their 1-based positions.
std::vector<TodoStepMatch> IncompleteTodos(const std::vector<TodoItem>& todos);

// Whether the session's history proves every path: some tool call that did not fail
// read or wrote it (only writes count with writes_only).
bool PathsProvenInSession(const std::vector<provider::Message>& messages,
                          const std::vector<std::string>& paths, bool writes_only);

// The ledger and the session's message history carried by a context for tool calls.
Context WithLedger(const Context& parent, Ledger ledger);
// The ledger of the context; absent (false) when it holds none or an absent one.
Ledger FromContext(const Context& ctx);
Context WithSessionMessages(const Context& parent, std::vector<provider::Message> messages);
// The messages of the context, or nullptr when it holds none; valid while ctx lives.
const std::vector<provider::Message>* SessionMessagesFromContext(const Context& ctx);

}  // namespace kestrune::evidence
