/*
 * Checks a task list sent as JSON and answers with a one-line count or an error. A call decodes
 * the list, checks its items and counts them by status, then asks the ledger, if the context has
 * one, whether newly completed items were signed off. The first failure ends the call. The tool
 * object has no fields, so what is known about earlier lists comes from the ledger alone.
 */
#include "tool/builtin/todo_write.h"

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "evidence/ledger.h"
#include "tool/tool_args.h"

namespace kestrune::tool::builtin {
namespace {

// Starts with its own "; " because both messages append it directly after "in this turn".
constexpr std::string_view kSignOffSuffix =
    "; sign each finished item off with complete_step first, then re-send this todo_write";

// Fails on the first item that does not decode, so the caller gets the full list or none of it.
Result<std::vector<evidence::TodoItem>> decodeTodos(std::string_view raw) {
  Json args = TRY(parseToolArgs(raw));
  Json list;
  TRY(argsError(GetValue(args, "todos", &list)));
  std::vector<evidence::TodoItem> todos;
  if (list.is_null()) return todos;
  // This text already has the "invalid args: " prefix that argsError would add, so it is returned
  // as it is.
  if (!list.is_array()) return Fail(Errorf("invalid args: todos: want an array, got %s", list.type_name()));
  for (const Json& item : list) {
    evidence::TodoItem todo;
    TRY(argsError(evidence::FromJson(item, &todo)));
    todos.push_back(std::move(todo));
  }
  return todos;
}

// An accepted item raises exactly one of these, so after a full pass their sum is the length of
// the list.
struct Counts {
  int completed = 0, in_progress = 0, pending = 0;
};

// Stops at the first bad item and names it by its position from 1: with faults in items 2 and 3
// the message is about item 2.
Result<Counts> checkShape(const std::vector<evidence::TodoItem>& todos) {
  Counts counts;
  for (size_t i = 0; i < todos.size(); i++) {
    const auto& todo = todos[i];
    int n = static_cast<int>(i + 1);
    // Only an empty string is refused here; content made of blanks passes.
    if (todo.content.empty()) return Fail(Errorf("todo %d: content is required", n));
    if (todo.level != 0 && todo.level != 1) {
      return Fail(Errorf("todo %d: invalid level %d (want 0 phase | 1 sub-step)", n, todo.level));
    }
    // An omitted status arrives as an empty string and counts as pending, although the schema
    // lists status as required. The other names must match exactly, so "Completed" is an error.
    if (todo.status.empty() || todo.status == "pending") {
      counts.pending++;
    } else if (todo.status == "in_progress") {
      counts.in_progress++;
    } else if (todo.status == "completed") {
      counts.completed++;
    } else {
      return Fail(Errorf("todo %d: invalid status %q (want pending|in_progress|completed)", n, todo.status));
    }
  }
  return counts;
}

// The ledger holds the previous list of this turn; a newly completed item needs a
// sign-off that names it.
Error verifyTodoCompletionTransitions(const evidence::Ledger& ledger,
                                      const std::vector<evidence::TodoItem>& todos) {
  auto unverified = ledger.UnverifiedCompletedTodos(todos);
  // No unverified item means success, which is the empty Error.
  if (unverified.items.empty()) return {};
  // A single item is named by position and content so it can be signed off directly; for several,
  // only their number is given. The content is trimmed because checkShape lets surrounding blanks
  // through.
  if (unverified.items.size() == 1) {
    const auto& item = unverified.items[0];
    return Errorf("todo %d %q is newly completed but has no matching successful complete_step receipt in this turn%s",
                  item.index, strings::TrimSpace(item.content), kSignOffSuffix);
  }
  return Errorf("%d todos are newly completed but have no matching successful complete_step receipts in this turn%s",
                unverified.items.size(), kSignOffSuffix);
}

// Holds no state, so one instance can serve many calls; the list itself is not kept here.
class TodoWrite final : public Tool {
 public:
  std::string Description() const override {
    return "Record and update a structured task list for the current work. Send the COMPLETE list every "
           "call — it replaces the previous one. Use it to plan multi-step work and show progress: keep "
           "exactly one item in_progress at a time, and flip an item to completed the moment it's done "
           "(don't batch completions). Skip it for trivial single-step tasks. The list is two-level: a "
           "`level` 0 item is a PHASE (a milestone) and the `level` 1 items after it are its concrete "
           "sub-steps; omit `level` (0) for a flat list. Each item has `content` (imperative, e.g. \"Add "
           "the parser\"), `status` (pending|in_progress|completed), `activeForm` (present-continuous "
           "shown while in progress, e.g. \"Adding the parser\"), and optional `level` (0 phase | 1 "
           "sub-step).";
  }
  std::string Name() const override { return std::string(kTodoWriteName); }
  // A call changes no files: it reads its arguments and the ledger and returns text.
  bool ReadOnly() const override { return true; }
  std::string Schema() const override {
    Json item = Json::object();
    item["content"] = {{"type", "string"}, {"description", "Imperative description of the task."}};
    item["status"] = {{"type", "string"},
                      {"enum", Json::array({"pending", "in_progress", "completed"})},
                      {"description", "Task state. Keep at most one in_progress."}};
    // Not in the required list below, and no check in this file asks for it.
    item["activeForm"] = {
        {"type", "string"},
        {"description", "Present-continuous form shown while the task is in progress (e.g. \"Running tests\")."}};
    // The two allowed values are the ones checkShape accepts; a change to one needs the same
    // change in the other.
    item["level"] = {{"type", "integer"},
                     {"enum", Json::array({0, 1})},
                     {"description",
                      "Nesting level: 0 = phase/milestone, 1 = a sub-step of the phase above it. Omit for a flat list."}};
    Json todos = {{"type", "array"},
                  {"description", "The complete task list, in order. Replaces any previous list."},
                  {"items",
                   {{"type", "object"}, {"properties", item}, {"required", Json::array({"content", "status"})}}}};
    Json properties = Json::object();
    properties["todos"] = todos;
    return MustMarshal({{"type", "object"}, {"properties", properties}, {"required", Json::array({"todos"})}});
  }

  ExecuteResult Execute(const Context& ctx, std::string_view raw) const override {
    return executeResult(run(ctx, raw));
  }

 private:
  // Any step can end the call through TRY, and Execute turns either outcome into an ExecuteResult.
  static Result<std::string> run(const Context& ctx, std::string_view raw) {
    auto todos = TRY(decodeTodos(raw));
    Counts counts = TRY(checkShape(todos));
    // Runs after the shape check, so the ledger is asked only about items with content and a known
    // status. Without a ledger in the context the step is skipped, and completed items pass
    // without a sign-off.
    if (auto ledger = evidence::FromContext(ctx)) TRY(verifyTodoCompletionTransitions(ledger, todos));
    return Sprintf("Todos updated: %d total — %d completed, %d in progress, %d pending.", todos.size(),
                   counts.completed, counts.in_progress, counts.pending);
  }
};

}  // namespace

ToolPtr NewTodoWrite() { return std::make_shared<TodoWrite>(); }

}  // namespace kestrune::tool::builtin
