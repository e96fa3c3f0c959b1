/*
 * Runs the Runner's operations with small shell commands and checks two things: what the caller
 * gets back, and which notices reach the callback, read through Told in the order they came. The
 * fixture's Make builds a runner from a list of hooks. Exit codes in the commands choose the
 * decision: 0 passes, 2 blocks where the event allows it, and other codes warn.
 */
#include "hook/runner.h"

#include <gtest/gtest.h>

#include "hook/runner_test_util.h"

namespace kestrune::hook {
namespace {

using Strings = std::vector<std::string>;

class RunnerTest : public ::testing::Test, protected testing::RunnerFixture {
 protected:
  Context ctx_;
};

// Each result is the one that lets a session go on as if hooks did not exist; PostLLMCall, for
// one, hands its input back.
TEST_F(RunnerTest, WithoutHooksNothingRuns) {
  Runner r = Make({});
  EXPECT_FALSE(r.Enabled());
  const agent::ToolHooks::PreToolUseResult pre = r.PreToolUse(ctx_, "bash", "{}");
  EXPECT_FALSE(pre.blocked);
  EXPECT_EQ(pre.reason, "");
  EXPECT_TRUE(r.SessionStart(ctx_).empty());
  EXPECT_EQ(r.PreCompact(ctx_, "auto"), "");
  EXPECT_EQ(r.PostLLMCall(ctx_, "thinking", 1), "thinking");
  EXPECT_EQ(r.CompletionGate(ctx_, {}).action, kGatePass);
  EXPECT_TRUE(Told().empty());
}

TEST_F(RunnerTest, APreToolUseBlockIsTheReasonAndReportedOnce) {
  Runner r = Make({Hook("PreToolUse", Script("guard.sh", "cat >/dev/null; echo no rm >&2; exit 2"))});
  const agent::ToolHooks::PreToolUseResult got = r.PreToolUse(ctx_, "bash", R"({"command":"rm -rf /"})");
  EXPECT_TRUE(got.blocked);
  // The reason is the whole formatted line, not just the hook's words, and the single notice must
  // equal it.
  EXPECT_EQ(got.reason, "hook [project/PreToolUse] ./guard.sh — block: no rm");
  EXPECT_EQ(Told(), Strings{got.reason});
  // Exit code 2 blocks even when the hook gives no error text.
  const Block prompt = Make({Hook("UserPromptSubmit", "exit 2")}).PromptSubmit(ctx_, "hi", 1);
  EXPECT_TRUE(prompt.blocked);
}

TEST_F(RunnerTest, NonBlockingEventsOnlyReport) {
  // Four hooks run but three notices are expected, since the PermissionRequest hook exits with 0.
  // Exit code 2 from Stop is a mere warning, because IsBlocking does not include that event.
  Runner r = Make({Hook("PostToolUse", "exit 1"), Hook("Stop", "exit 2"), Hook("PermissionRequest", "exit 0"),
                   Hook("Notification", "read -r line; echo \"$line\" >&2; exit 3")});
  r.PostToolUse(ctx_, "bash", "{}", "out");
  r.Stop(ctx_, "done", 2);
  r.PermissionRequest(ctx_, "bash", "rm", "{}");
  r.Notification(ctx_, "approval needed: bash");
  const Strings told = Told();
  ASSERT_EQ(told.size(), 3u);
  EXPECT_EQ(told[0], "hook [project/PostToolUse] exit 1 — warn");
  EXPECT_EQ(told[1], "hook [project/Stop] exit 2 — warn");
  // The hook copied its input line to its error output, so the notice carries the JSON record and
  // lets the test see the message field.
  EXPECT_NE(told[2].find(R"("message":"approval needed: bash")"), std::string::npos) << told[2];
}

TEST_F(RunnerTest, SessionStartGathersContextInHookOrder) {
  // The third hook exits with 0 but names another event in its JSON, so it passes, adds no context
  // and causes a warning. The fourth prints text but exits with 1, so its text is not used as
  // context. Four hooks thus give two contexts and two notices.
  Runner r = Make({Hook("SessionStart", "echo A"), Hook("SessionStart", "echo B"),
                   Hook("SessionStart",
                        R"(echo '{"hookSpecificOutput":{"hookEventName":"Stop","additionalContext":"x"}}')"),
                   Hook("SessionStart", "echo C; exit 1")});
  EXPECT_EQ(r.SessionStart(ctx_), (Strings{"A", "B"}));
  const Strings told = Told();
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0], "hook [project/SessionStart] echo C; exit 1 — warn: C") << "handle's reports come first";
  EXPECT_NE(told[1].find(R"(— warn: hook output event "Stop" does not match current event "SessionStart")"),
            std::string::npos)
      << told[1];
}

TEST_F(RunnerTest, PostLLMCallMayReplaceButNotRemoveReasoning) {
  // No output keeps the reasoning, padded output is trimmed before it replaces it, and output from
  // a hook that failed is ignored but reported.
  struct Case {
    std::string command;
    std::string want;
    size_t reports;
  } cases[] = {
      {"true", "thinking", 0},
      {"cat >/dev/null; echo ' summary '", "summary", 0},
      {"echo summary; exit 1", "thinking", 1},
  };
  for (const Case& c : cases) {
    // A fixture for each case, so that Told counts only that case's notices.
    testing::RunnerFixture f;
    EXPECT_EQ(f.Make({Hook("PostLLMCall", c.command)}).PostLLMCall(ctx_, "thinking", 3), c.want) << c.command;
    EXPECT_EQ(f.Told().size(), c.reports) << c.command;
  }
}

TEST_F(RunnerTest, PreCompactJoinsEveryNonEmptyOutput) {
  // The silent second hook must not leave an empty line between the others. The third one's text
  // is kept although it exits with 1, which also accounts for the one notice.
  Runner r = Make({Hook("PreCompact", "echo focus on tests"), Hook("PreCompact", "true"),
                   Hook("PreCompact", "echo keep the API notes; exit 1")});
  EXPECT_EQ(r.PreCompact(ctx_, "manual"), "focus on tests\nkeep the API notes");
  EXPECT_EQ(Told().size(), 1u);
}

TEST_F(RunnerTest, CompletionGateVerdicts) {
  const std::string other = home_.Tmp();
  // Prints 300000 bytes, more than a run's output may hold; each case adds the exit code. With 0
  // the cut output does not matter and the gate passes, while with 2 the feedback would have to
  // come from cut text, so the gate fails open.
  const std::string big = "head -c 300000 /dev/zero | tr '\\0' x; exit ";
  // text is the feedback for an incomplete verdict and the warning for the rest. The pwd case
  // shows the gate running in the payload's workspace root. The case that reads a line removes the
  // quotes from the record so it fits inside a JSON string, which is why the expected text has
  // none.
  struct Case {
    std::vector<ResolvedHook> hooks;
    std::string action;
    std::string text;
  } cases[] = {
      {{Hook("CompletionGate", "exit 0"), Hook("CompletionGate", "exit 0")},
       "fail-open",
       "multiple CompletionGate commands are configured; skipped all completion gates"},
      {{Hook("CompletionGate", R"(echo '{"feedback":"add the missing test"}'; exit 2)")},
       "incomplete",
       "add the missing test"},
      {{Hook("CompletionGate", R"sh(printf '{"feedback":"%s"}' "$(pwd)"; exit 2)sh")}, "incomplete", other},
      {{Hook("CompletionGate",
             R"sh(read -r l; printf '{"feedback":"%s"}' "$(echo "$l" | tr -d '"')"; exit 2)sh")},
       "incomplete",
       "{lastAssistantText:done,visibleTurn:4,workspaceRoot:" + other +
           ",changedPaths:[a],pendingApproval:true,runningJobs:[]}"},
      {{Hook("CompletionGate", big + "0")}, "pass", ""},
      {{Hook("CompletionGate", big + "2")},
       "fail-open",
       "CompletionGate output was truncated; completion gate was skipped"},
  };
  CompletionGatePayload payload;
  payload.last_assistant = "done";
  payload.visible_turn = 4;
  payload.workspace_root = other;
  payload.changed_paths = {"a"};
  payload.pending_approval = true;
  for (const Case& c : cases) {
    const CompletionVerdict v = Make(c.hooks).CompletionGate(ctx_, payload);
    EXPECT_EQ(v.action, c.action) << c.hooks[0].command;
    EXPECT_EQ(v.action == kGateIncomplete ? v.feedback : v.warning, c.text) << c.hooks[0].command;
  }
  EXPECT_TRUE(Told().empty()) << "the gate reports through its verdict only";
}

}  // namespace
}  // namespace kestrune::hook
