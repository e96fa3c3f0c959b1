/*
 * Tests the task list tool first without a ledger, where only the shape of the list counts, and
 * then with one, where newly completed items need a sign-off. RunTodo turns a result into one
 * string, with "error: " in front of failures, so the tests compare plain text. The ledger fixture
 * records a receipt after each call, and these receipts are the only link between one call and the
 * next.
 */
#include "tool/builtin/todo_write.h"

#include <gtest/gtest.h>

#include "evidence/ledger.h"
#include "evidence/receipt.h"

namespace kestrune::tool::builtin {
namespace {

// Builds a new tool for each call, so nothing can carry over inside the tool; what one call knows
// of another comes through ctx.
std::string RunTodo(const Context& ctx, std::string_view args) {
  auto r = NewTodoWrite()->Execute(ctx, args);
  return r.err ? "error: " + r.err.Text() : r.text;
}

TEST(TodoWrite, ShapeTable) {
  struct Case {
    std::string args, want;
  };
  // In the four-item list the blank content is accepted and the empty status counts as pending,
  // which with the last item makes 2 pending. The last case has faults in items 2 and 3 and
  // expects the first of them.
  const std::vector<Case> cases = {
      {R"({})", "Todos updated: 0 total — 0 completed, 0 in progress, 0 pending."},
      {R"({"todos":null})", "Todos updated: 0 total — 0 completed, 0 in progress, 0 pending."},
      {R"({"todos":[]})", "Todos updated: 0 total — 0 completed, 0 in progress, 0 pending."},
      {R"({"todos":[{"content":" ","status":""},{"content":"b","status":"in_progress","level":1},)"
       R"({"content":"c","status":"completed"},{"content":"d","status":"pending"}]})",
       "Todos updated: 4 total — 1 completed, 1 in progress, 2 pending."},
      {R"({"todos":[{"content":"","status":"pending"}]})", "error: todo 1: content is required"},
      {R"({"todos":[{"content":"a","level":-1}]})",
       "error: todo 1: invalid level -1 (want 0 phase | 1 sub-step)"},
      {R"({"todos":[{"content":"a"},{"content":"b","level":2}]})",
       "error: todo 2: invalid level 2 (want 0 phase | 1 sub-step)"},
      {R"({"todos":[{"content":"a","status":"Completed"}]})",
       "error: todo 1: invalid status \"Completed\" (want pending|in_progress|completed)"},
      {R"({"todos":[{"content":"a"},{"content":"b","status":" completed"},{"content":""}]})",
       "error: todo 2: invalid status \" completed\" (want pending|in_progress|completed)"},
  };
  for (const auto& c : cases) EXPECT_EQ(RunTodo(Context::Background(), c.args), c.want) << c.args;
  // Only the prefix is compared here, so the test does not depend on the wording of the JSON
  // decoder.
  EXPECT_TRUE(RunTodo(Context::Background(), R"({"todos":[{"content":"a","level":"1"}]})").starts_with("error: invalid args: "));
  EXPECT_TRUE(RunTodo(Context::Background(), R"({"todos":"x"})").starts_with("error: invalid args: "));
  EXPECT_TRUE(RunTodo(Context::Background(), "{").starts_with("error: invalid args: "));
}

class TodoWriteLedger : public ::testing::Test {
 protected:
  // Runs the tool and records its call the way the agent runtime does.
  std::string Call(std::string_view tool_name, std::string_view args) {
    std::string out;
    bool ok = true;
    // Only the list tool is really run. Other names, such as complete_step, are just recorded as
    // successful calls.
    if (tool_name == kTodoWriteName) {
      out = RunTodo(ctx_, args);
      ok = !out.starts_with("error:");
    }
    // Recorded after the run, so a list is compared with the one before it and not with itself.
    // The ok flag marks refused lists as failed.
    ledger_.Record(evidence::ReceiptFromToolCall(tool_name, args, ok, true));
    return out;
  }

  // Must be declared before ctx_, which is initialized from it.
  evidence::Ledger ledger_ = evidence::NewLedger();
  Context ctx_ = evidence::WithLedger(Context::Background(), ledger_);
};

// The two items without a status count as pending.
constexpr std::string_view kThreePending =
    R"({"todos":[{"content":"Write the lexer","status":"in_progress"},{"content":"Add the parser"},{"content":"Run the tests"}]})";

TEST_F(TodoWriteLedger, FirstListOfTurnIsFreeLaterCompletionsNeedSignOff) {
  // With no earlier list in the ledger there is nothing to compare with, so a completed item
  // passes without a sign-off.
  EXPECT_EQ(Call("todo_write", R"({"todos":[{"content":"a","status":"completed"}]})").substr(0, 14), "Todos updated:");
  ledger_.Reset();
  Call("todo_write", kThreePending);
  EXPECT_EQ(Call("todo_write",
                 R"({"todos":[{"content":"Write the lexer","status":"in_progress"},{"content":"Add the parser","status":"completed"},{"content":"Run the tests"}]})"),
            "error: todo 2 \"Add the parser\" is newly completed but has no matching successful complete_step "
            "receipt in this turn; sign each finished item off with complete_step first, then re-send this todo_write");
  // Expects two items, not one: the refused call above also marked the parser completed, but a
  // failed call does not become the previous list, so the parser still counts as newly completed.
  EXPECT_EQ(Call("todo_write",
                 R"({"todos":[{"content":"Write the lexer","status":"completed"},{"content":"Add the parser","status":"completed"},{"content":"Run the tests"}]})"),
            "error: 2 todos are newly completed but have no matching successful complete_step receipts in this "
            "turn; sign each finished item off with complete_step first, then re-send this todo_write");
}

TEST_F(TodoWriteLedger, SignedOffAndAlreadyCompletedItemsPass) {
  Call("todo_write", kThreePending);
  // step_index counts from 1, so this signs off "Run the tests", the third item.
  Call("complete_step", R"({"step_index":3,"result":"tests pass","evidence":[{"kind":"manual","summary":"ok"}]})");
  EXPECT_EQ(Call("todo_write",
                 R"({"todos":[{"content":"Write the lexer","status":"in_progress"},{"content":"Add the parser"},{"content":"Run the tests","status":"completed"}]})"),
            "Todos updated: 3 total — 1 completed, 1 in progress, 1 pending.");
  // Moved but unchanged: still completed before; reworded in both texts: newly completed.
  EXPECT_EQ(Call("todo_write",
                 R"({"todos":[{"content":"Run the tests","status":"completed"},{"content":"Write the lexer","status":"in_progress"},{"content":"Add the parser"}]})"),
            "Todos updated: 3 total — 1 completed, 1 in progress, 1 pending.");
  EXPECT_EQ(Call("todo_write",
                 R"({"todos":[{"content":"Execute everything","activeForm":"Executing","status":"completed"},{"content":"Write the lexer","status":"in_progress"},{"content":"Add the parser"}]})")
                .substr(0, 14),
            "error: todo 1 ");
}

}  // namespace
}  // namespace kestrune::tool::builtin
