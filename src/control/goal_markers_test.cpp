// The words of goal mode as tables: which line of a reply is the marker, which block
// reasons are the same block, and the message that sends a completion claim back.
#include "control/goal_markers.h"

#include <gtest/gtest.h>

namespace kestrune::control {
namespace {

// All three fields are compared, so a rejected marker has to come back as a default GoalMarker
// with empty status and reason, not merely with found unset.
TEST(GoalMarker, OnlyTheLastNonBlankLineCounts) {
  struct Case {
    std::string reply;
    GoalMarker want;
  };
  // Text after the marker voids it, whether on a later line ("see above") or behind the bracket ("
  // now"), while blank lines below it do not. "[goal:blocked]" is 14 bytes, exactly as long as the
  // blocked prefix, so the length test turns it down; "[goal:blocked:]" has one byte more and
  // passes with an empty reason.
  const std::vector<Case> cases = {
      {"done\n[goal:complete]", {"complete", "", true}},
      {"done\n  [GOAL:Complete]  \n\n \t\n", {"complete", "", true}},
      {"[goal:continue]", {"running", "", true}},
      {"[goal:complete]\nsee above", {}},
      {"[goal:complete] now", {}},
      {"x\n[goal:blocked: Waiting for API key! ]", {"blocked", "Waiting for API key!", true}},
      {"[Goal:BLOCKED:needs Review]", {"blocked", "needs Review", true}},
      {"[goal:blocked:]", {"blocked", "", true}},
      {"[goal:blocked:   ]", {"blocked", "", true}},
      {"[goal:blocked:reason", {}},
      {"[goal:blocked]", {}},
      {"", {}},
      {"\n  \n", {}},
  };
  for (const auto& c : cases) {
    GoalMarker got = ParseGoalStatusMarker(c.reply);
    EXPECT_EQ(got.found, c.want.found) << c.reply;
    EXPECT_EQ(got.status, c.want.status) << c.reply;
    EXPECT_EQ(got.reason, c.want.reason) << c.reply;
  }
}

TEST(GoalBlock, CleaningAndSameness) {
  struct Clean {
    std::string in, want;
  };
  // Only the ends are stripped, so the dash inside "a - b" stays, while "-" alone is all wrapping
  // and comes out empty. The full-width rows need trimming by whole runes, not by bytes.
  for (const auto& c : std::vector<Clean>{{"  Waiting for API key! ", "Waiting for API key"},
                                          {"-", ""},
                                          {"[(needs input)]：", "needs input"},
                                          {"——等待审批。", "等待审批"},
                                          {"a - b", "a - b"}}) {
    EXPECT_EQ(CleanGoalBlockReason(c.in), c.want) << c.in;
  }
  struct Same {
    std::string a, b;
    bool same;
  };
  // The first row meets at "waiting for api key", since the hyphen and the blank both become one
  // gap. The Cyrillic row holds only if lower-casing and the letter test reach beyond ASCII. One
  // added letter, as in "keys", makes a different block.
  for (const auto& c : std::vector<Same>{{"Waiting for API key!", "waiting for api-key", true},
                                         {"waiting for api-key", "WAITING FOR API KEY", true},
                                         {"need_db_access", "Need DB access.", true},
                                         {"Ждём ключ API", "ждём   ключ-api", true},
                                         {"waiting for api key", "waiting for api keys", false},
                                         {"blocked", "", false}}) {
    EXPECT_EQ(SameGoalBlock(c.a, c.b), c.same) << c.a << " | " << c.b;
  }
  // Pins the key itself, which the sameness rows cannot: two wrong keys could still be equal. The
  // double underscore shrinks to one blank and the trailing marks leave none.
  EXPECT_EQ(NormalizeGoalBlockReason("  --Waiting__for API-key!!"), "waiting for api key");
}

TEST(GoalOpenWork, Message) {
  using evidence::TodoItem;
  struct Case {
    std::string name;
    std::vector<TodoItem> todos;
    std::string extra, want;
  };
  const std::string tail = "Fix or use todo_write/complete_step to mark done, then [goal:complete] again.";
  const std::vector<Case> cases = {
      {"nothing open", {{"a", "completed", "", 0}}, "", ""},
      {"no list", {}, "", ""},
      {"open items with their status",
       {{"a", "completed", "", 0}, {"b", " in_progress ", "", 0}, {"c", "", "", 1}},
       "",
       "Goal signaled complete but issues remain:\n"
       "- the following tasks are still incomplete:\n  - b (in_progress)\n  - c (pending)\n" +
           tail},
      {"extra issue alone",
       {},
       "run tests",
       "Goal signaled complete but issues remain:\n- run tests\n" + tail},
      {"both",
       {{"x", "pending", "", 0}},
       "AutoResearch readiness check failed: task is not ready",
       "Goal signaled complete but issues remain:\n- the following tasks are still incomplete:\n  - x "
       "(pending)\n"
       "- AutoResearch readiness check failed: task is not ready\n" +
           tail},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatIncompleteTodos(c.todos, c.extra), c.want) << c.name;
}

TEST(GoalToolCalls, OnlyTheNewestAssistantMessageDecides) {
  auto msg = [](std::string role, bool calls) {
    provider::Message m;
    m.role = std::move(role);
    // One default-made call is enough, because the function under test looks only at whether the
    // list is empty.
    if (calls) m.tool_calls.push_back({});
    return m;
  };
  struct Case {
    std::string name;
    std::vector<provider::Message> history;
    bool want;
  };
  // Histories run from oldest to newest and are read from the end. In the second row the tool
  // message is skipped and the assistant's call found; in the third the user message stops the
  // search before the older call is reached.
  const std::vector<Case> cases = {
      {"tools then a plain answer",
       {msg("user", false), msg("assistant", true), msg("tool", false), msg("assistant", false)},
       false},
      {"ends with a call", {msg("user", false), msg("assistant", true), msg("tool", false)}, true},
      {"user message first", {msg("assistant", true), msg("user", false)}, false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ToolWasCalledLastTurn(c.history), c.want) << c.name;
}

}  // namespace
}  // namespace kestrune::control
