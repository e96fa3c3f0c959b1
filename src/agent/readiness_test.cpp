#include "agent/readiness.h"

#include <gtest/gtest.h>

#include "agent/turn_test_util.h"

namespace kestrune::agent {
namespace {

using namespace testing;  // NOLINT: the test doubles
using evidence::ReceiptFromToolCall;

const std::string kTwoPending =
    R"({"todos":[{"content":"write code","status":"pending"},{"content":"run tests","status":"pending"}]})";
const std::string kThreePending =
    R"({"todos":[{"content":"alpha","status":"pending"},{"content":"beta","status":"pending"},)"
    R"({"content":"gamma","status":"pending"}]})";

// Receipts are recorded in the order each case lists them, and that order is what separates the
// two cases where the check ran before or after the write.
TEST(Readiness, Check) {
  auto todo = [](const std::string& args) { return ReceiptFromToolCall("todo_write", args, true, true); };
  auto edit = ReceiptFromToolCall("edit_file", R"({"path":"a.go"})", true, false);
  auto read = ReceiptFromToolCall("read_file", R"({"path":"a.go"})", true, true);
  auto go_test_before = ReceiptFromToolCall("bash", R"({"command":"go test ./..."})", true, false);
  // The three entries cover a source with a line number, a padded command without a source, which
  // is trimmed and reported as from project memory, and a blank command, which is skipped. That is
  // why a write with no later run misses 2 checks, not 3.
  std::vector<VerifyCheck> checks = {
      {"go test ./...", "KESTRUNE.md", 12}, {" make lint ", "", 0}, {"  ", "x.md", 3}};
  std::string todo_text =
      "latest successful todo_write still has incomplete items: write code: pending, run tests: pending";
  struct Case {
    const char* name;
    std::vector<evidence::Receipt> receipts;
    std::vector<VerifyCheck> checks;
    bool plan_mode;
    FinalReadiness want;
  } cases[] = {
      {"nothing ran", {}, checks, false, {}},
      {"open todos after an edit", {todo(kTwoPending), edit}, {}, false, {true, todo_text, 0, 2}},
      {"open todos after reads only", {todo(kTwoPending), read}, {}, false, {false, "", 0, 0}},
      {"plan mode skips todos", {todo(kTwoPending), edit}, {}, true, {true, "", 0, 0}},
      {"write without checks or todos", {edit}, {}, false, {false, "", 0, 0}},
      {"checks after no write", {read}, checks, false, {false, "", 0, 0}},
      {"check ran before the write",
       {go_test_before, edit},
       checks,
       false,
       {true,
        "run \"go test ./...\" from KESTRUNE.md:12 after the latest write; run \"make lint\" from project "
        "memory "
        "after the latest write",
        2, 0}},
      {"check ran after the write",
       {edit, ReceiptFromToolCall("bash", R"({"command":"go test ./..."})", true, false)},
       {checks[0]},
       false,
       {true, "", 0, 0}},
      {"todos and checks together",
       {todo(kTwoPending), edit},
       {{"make", "docs/AGENTS.md", 0}},
       false,
       {true, todo_text + "; run \"make\" from docs/AGENTS.md after the latest write", 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentOptions opts;
    opts.project_checks = c.checks;
    // Each case gets a new fixture, so receipts from one cannot count as evidence in the next.
    TurnFixture f(opts);
    f.agent->SetPlanMode(c.plan_mode);
    for (const auto& r : c.receipts) f.agent->evidence().Record(r);
    FinalReadiness got = f.agent->finalReadinessCheck();
    EXPECT_EQ(got.applies, c.want.applies);
    EXPECT_EQ(got.failure, c.want.failure);
    EXPECT_EQ(got.missing_project_checks, c.want.missing_project_checks);
    EXPECT_EQ(got.incomplete_todos, c.want.incomplete_todos);
    // GoalReadinessFailure runs the same check again, so it must give the same text, including the
    // empty text of a ready turn.
    EXPECT_EQ(f.agent->GoalReadinessFailure(), c.want.failure);
  }
}

TEST(Readiness, CanonicalListStandsInWithoutATodoWriteThisTurn) {
  TurnFixture f;
  f.agent->SeedTodoState({{"ship it", "in_progress", "", 0}, {"", "", "", 0}});
  f.agent->SeedTodoState({});  // an empty seed changes nothing
  // The edit is needed twice over: as the successful receipt that lets the seeded list stand in,
  // and as the progress that makes its open items count.
  f.agent->evidence().Record(ReceiptFromToolCall("edit_file", R"({"path":"a"})", true, false));
  EXPECT_EQ(f.agent->finalReadinessCheck().failure,
            "latest successful todo_write still has incomplete items: ship it: in_progress, todo 2: pending");
}

TEST(Readiness, AdvanceCanonicalTodo) {
  TurnFixture f;
  auto todos = evidence::ReceiptFromToolCall("todo_write", kThreePending, true, true).todos;
  // Setting the state directly records no receipt and emits no event, so the single dispatch and
  // result found below must come from the advance.
  f.agent->setTodoState(todos);
  f.agent->advanceCanonicalTodo("alpha");
  auto state = f.agent->CanonicalTodoState();
  ASSERT_EQ(state.size(), 3u);
  EXPECT_EQ(state[0].status, "completed");
  // Nothing was in progress beforehand, so completing alpha promotes beta, the first item still
  // pending, and leaves gamma as it was.
  EXPECT_EQ(state[1].status, "in_progress");
  EXPECT_EQ(state[2].status, "pending");
  auto dispatch = f.sink->of(event::Kind::kToolDispatch);
  auto result = f.sink->of(event::Kind::kToolResult);
  ASSERT_EQ(dispatch.size(), 1u);
  ASSERT_EQ(result.size(), 1u);
  // The first 1 is the running number of the advance, the second is alpha's position in the list.
  EXPECT_EQ(dispatch[0].tool.id, "host-advance-1-1");
  EXPECT_EQ(dispatch[0].tool.name, "todo_write");
  EXPECT_TRUE(dispatch[0].tool.read_only);
  EXPECT_EQ(dispatch[0].tool.capability->name, "todo_write");
  EXPECT_EQ(result[0].tool.output, "task list advanced by complete_step");
  EXPECT_EQ(dispatch[0].tool.args,
            R"({"todos":[{"content":"alpha","status":"completed"},{"content":"beta","status":"in_progress"},)"
            R"({"content":"gamma","status":"pending"}]})");
  // The ledger now holds the advanced list as if the model had written it.
  auto latest = f.agent->evidence().LatestTodos();
  ASSERT_TRUE(latest.found);
  EXPECT_EQ(latest.todos[0].status, "completed");

  f.agent->advanceCanonicalTodo("alpha");    // already completed
  f.agent->advanceCanonicalTodo("no such");  // matches nothing
  // Both calls returned before taking a running number, so the next id continues with 2.
  EXPECT_EQ(f.sink->of(event::Kind::kToolDispatch).size(), 1u);
  f.agent->advanceCanonicalTodo("2");  // by number; gamma is promoted
  // Completing beta removes the only item in progress, which is what allows gamma to be promoted.
  EXPECT_EQ(f.sink->of(event::Kind::kToolDispatch).back().tool.id, "host-advance-2-2");
  EXPECT_EQ(f.agent->CanonicalTodoState()[2].status, "in_progress");
}

TEST(Readiness, RebuildFromTranscript) {
  auto assistant = [](std::vector<provider::ToolCall> calls) {
    provider::Message m = Msg("assistant", "");
    m.tool_calls = std::move(calls);
    return m;
  };
  auto result = [](std::string id, std::string content) {
    provider::Message m = Msg("tool", std::move(content));
    m.tool_call_id = std::move(id);
    return m;
  };
  const std::string older = R"({"todos":[{"content":"old","status":"pending"}]})";
  Messages messages = {
      Msg("system", "sys"),
      assistant({TC("t1", "todo_write", older)}),
      result("t1", "ok"),
      // A complete_step before the winning todo_write but in its message still counts.
      assistant({TC("s0", "complete_step", R"({"step":"alpha"})"), TC("t2", "todo_write", kThreePending)}),
      result("s0", "Step \"alpha\" signed off"),
      result("t2", "ok"),
      assistant({TC("t3", "todo_write", R"({"todos":[]})")}),
      result("t3", "  Error: invalid todos"),  // failed: ignored
      assistant({TC("s1", "complete_step", R"({"step":"beta"})"),
                 TC("s2", "complete_step", R"({"step":"gamma"})")}),
      result("s1", "signed off"),
      result("s2", "blocked: not allowed"),
  };
  TurnFixture f;
  f.session->Replace(messages);
  // The rebuild reads a snapshot of the session, so the transcript has to be in place before this
  // call.
  f.agent->RebuildTodoState();
  auto state = f.agent->CanonicalTodoState();
  ASSERT_EQ(state.size(), 3u);
  EXPECT_EQ(state[0].status, "completed");
  EXPECT_EQ(state[1].status, "completed");
  EXPECT_EQ(state[2].status, "in_progress");
  // SetSession rebuilds too; a transcript without a todo_write empties the list.
  f.agent->SetSession(NewSession("fresh"));
  EXPECT_TRUE(f.agent->CanonicalTodoState().empty());
}

TEST(Readiness, Helpers) {
  EXPECT_TRUE(toolResultFailed("  Error: x"));
  EXPECT_TRUE(toolResultFailed("[error] x"));
  EXPECT_TRUE(toolResultFailed("blocked: x"));
  // The word begins with "error" but lacks the colon, so ordinary output like this is not taken
  // for a failure.
  EXPECT_FALSE(toolResultFailed("errors were found"));
  // A status of one space is trimmed to nothing and counts as pending, which makes "b" eligible
  // for promotion.
  std::vector<evidence::TodoItem> todos = {{"a", "completed", "", 0}, {"b", " ", "", 0}};
  promoteNextPendingTodo(todos);
  EXPECT_EQ(todos[1].status, "in_progress");
  todos.push_back({"c", "pending", "", 0});
  promoteNextPendingTodo(todos);  // one is already in progress
  EXPECT_EQ(todos[2].status, "pending");
}

}  // namespace
}  // namespace kestrune::agent
