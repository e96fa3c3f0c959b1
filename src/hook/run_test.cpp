/*
 * Checks matching, decisions and time-outs as plain functions, then sends real shell commands
 * through Run with a null spawner, which selects the default one. RunTest builds the payloads and
 * holds the temporary directories. Where a test must know whether a command ran, the command
 * touches a marker file and the test looks for it.
 */
#include "hook/run.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fileutil/test_util.h"
#include "hook/hook_test_util.h"

namespace kestrune::hook {
namespace {

using fileutil::testing::Exists;
using testing::HookHome;

// The project scope matters: only a plugin hook may yield a context file in place of its command.
// With cwd and timeout left alone, the payload's directory and the event's default limit apply
// until a test sets them.
ResolvedHook Hook(std::string event, std::string command, std::string match = "") {
  ResolvedHook h;
  h.event = std::move(event);
  h.command = std::move(command);
  h.match = std::move(match);
  h.scope = kScopeProject;
  return h;
}

TEST(MatchesToolTest, Table) {
  // The pattern "(" does not compile. For PreToolUse it therefore accepts nothing, not even a tool
  // of that very name, while for Stop it is never looked at, because MatchesTool returns first for
  // events that name no tool. The Edit_file row shows that case counts.
  struct Case {
    const char* event;
    const char* match;
    const char* tool;
    bool matches;
  } cases[] = {
      {"PreToolUse", "edit_file|write_file", "edit_file", true},
      {"PreToolUse", "edit_file|write_file", "write_file", true},
      {"PreToolUse", "edit_file|write_file", "bash", false},
      {"PreToolUse", "edit_file|write_file", "Edit_file", false},
      {"PreToolUse", "edit", "edit_file", false},
      {"PostToolUse", "*", "anything", true},
      {"PermissionRequest", "", "anything", true},
      {"PreToolUse", "(", "(", false},
      {"Stop", "(", "", true},
      {"Stop", "bash", "other", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesTool(Hook(c.event, "x", c.match), c.tool), c.matches)
        << c.event << " " << c.match << " " << c.tool;
  }
}

TEST(DecideOutcomeTest, ByEvent) {
  // A default Error reads as no error, so res(0) gets past the start-error test to the exit code.
  auto res = [](int code, bool timed_out = false, Error err = {}) {
    SpawnResult r;
    r.exit_code = code;
    r.timed_out = timed_out;
    r.spawn_err = std::move(err);
    return r;
  };
  // The timed-out rows carry -1, which by itself gives warn for PreToolUse, as a later row shows.
  // Their block proves that the time-out is tested before the exit code.
  struct Case {
    const char* event;
    SpawnResult r;
    std::string_view want;
  } cases[] = {
      {"PreToolUse", res(0), kPass},
      {"PreToolUse", res(-1, true), kBlock},
      {"UserPromptSubmit", res(-1, true), kBlock},
      {"PostToolUse", res(-1, true), kWarn},
      {"PreToolUse", res(2), kBlock},
      {"UserPromptSubmit", res(2), kBlock},
      {"PostToolUse", res(2), kWarn},
      {"PermissionRequest", res(2), kWarn},
      {"PreToolUse", res(1), kWarn},
      {"PreToolUse", res(-1), kWarn},  // ended by a signal
      {"PreToolUse", res(-1, false, Error::New("no start")), kError},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DecideOutcome(c.event, c.r), c.want) << c.event << " " << c.r.exit_code;
}

TEST(TimeoutTest, DefaultsByEvent) {
  EXPECT_EQ(HookTimeout(Hook("PreToolUse", "x")), std::chrono::seconds(5));
  // This event cannot block, so its short limit comes from the separate comparison in HookTimeout
  // and not from IsBlocking.
  EXPECT_EQ(HookTimeout(Hook("PermissionRequest", "x")), std::chrono::seconds(5));
  EXPECT_EQ(HookTimeout(Hook("Stop", "x")), std::chrono::seconds(30));
  ResolvedHook own = Hook("Stop", "x");
  own.timeout = 250;
  EXPECT_EQ(HookTimeout(own), std::chrono::milliseconds(250));
  own.timeout = -1;
  EXPECT_EQ(HookTimeout(own), std::chrono::seconds(30));
}

class RunTest : public ::testing::Test {
 protected:
  // Event names this directory as the payload's cwd, and a hook without its own starts there, so
  // it must exist before a command runs.
  RunTest() { std::filesystem::create_directories(home_.Root()); }
  Payload Event(std::string event, std::string tool = "") const {
    Payload p;
    p.event = std::move(event);
    p.cwd = home_.Root();
    p.tool_name = std::move(tool);
    return p;
  }
  HookHome home_;
};

TEST_F(RunTest, ABlockStopsLaterHooks) {
  // Both later hooks would touch the same file. Its absence shows that the block cut off the
  // second PreToolUse hook and also that the Stop hook was not chosen for this event.
  const std::string mark = home_.Tmp() + "/second-ran";
  std::vector<ResolvedHook> hooks = {Hook("PreToolUse", "echo no rm >&2; exit 2"),
                                     Hook("PreToolUse", "touch " + mark), Hook("Stop", "touch " + mark)};
  const RunResult r = hook::Run(Context::Background(), hooks, nullptr, Event("PreToolUse", "bash"));
  EXPECT_TRUE(r.blocked);
  ASSERT_EQ(r.outcomes.size(), 1u);
  EXPECT_EQ(r.outcomes[0].decision, kBlock);
  EXPECT_EQ(r.outcomes[0].stderr_text, "no rm");
  EXPECT_FALSE(Exists(mark));
}

TEST_F(RunTest, TheHookReadsThePayloadInItsOwnDirectory) {
  // pwd prints where the hook runs and cat repeats its input, so one output shows both. The hook's
  // own cwd decides the first, while the record still names the session's root.
  std::vector<ResolvedHook> hooks = {Hook("PostToolUse", "pwd; cat", "bash"),
                                     Hook("PostToolUse", "exit 1", "ls")};
  hooks[0].cwd = home_.Tmp();
  Payload p = Event("PostToolUse", "bash");
  // The space after the colon is deliberate: the expected record has {"c":1}, so the arguments
  // must have been compacted on the way.
  p.tool_args = R"({"c": 1})";
  const RunResult r = hook::Run(Context::Background(), hooks, nullptr, p);
  ASSERT_EQ(r.outcomes.size(), 1u) << "the second hook does not match bash";
  EXPECT_EQ(r.outcomes[0].stdout_text, home_.Tmp() + "\n" + R"({"event":"PostToolUse","cwd":")" +
                                           home_.Root() + R"(","toolName":"bash","toolArgs":{"c":1}})");
  // Now cat receives only a line feed. The spawner's output comes without its final line feeds, so
  // what is left is the directory that pwd printed.
  p.tool_args = "{bad";
  const RunResult bad = hook::Run(Context::Background(), hooks, nullptr, p);
  ASSERT_EQ(bad.outcomes.size(), 1u);
  EXPECT_EQ(bad.outcomes[0].stdout_text, home_.Tmp()) << "unencodable arguments leave a lone line feed";
  EXPECT_EQ(bad.outcomes[0].decision, kPass);
}

TEST_F(RunTest, APromptHookPastItsTimeoutBlocks) {
  // exec puts sleep in the shell's place, so no separate child is left running when the time-out
  // ends the command.
  ResolvedHook slow = Hook("UserPromptSubmit", "exec sleep 30");
  slow.timeout = 100;
  ResolvedHook loud = slow;
  loud.command = "echo said >&2; exec sleep 30";
  // Both hooks would time out; the single outcome shows that the block from slow kept loud from
  // starting.
  const RunResult r = hook::Run(Context::Background(), {slow, loud}, nullptr, Event("UserPromptSubmit"));
  ASSERT_EQ(r.outcomes.size(), 1u);
  EXPECT_EQ(r.outcomes[0].decision, kBlock);
  EXPECT_TRUE(r.outcomes[0].timed_out);
  EXPECT_EQ(r.outcomes[0].stderr_text, "hook timed out after 100ms");
  // Run alone, loud writes before it sleeps, and stderrFor prefers a hook's own words to the
  // time-out text.
  const RunResult said = hook::Run(Context::Background(), {loud}, nullptr, Event("UserPromptSubmit"));
  ASSERT_EQ(said.outcomes.size(), 1u);
  EXPECT_EQ(said.outcomes[0].stderr_text, "said");
}

TEST_F(RunTest, APluginContextFileStandsForItsCommand) {
  const std::string file = home_.Tmp() + "/notes.md";
  HookHome::Write(file, " the notes \n");
  const std::string mark = home_.Tmp() + "/ran";
  ResolvedHook plugin = Hook("SessionStart", "touch " + mark);
  plugin.scope = kScopePlugin;
  plugin.context_file = file;
  ResolvedHook project = plugin;
  project.scope = kScopeProject;
  // No such file is written, so the read fails. That gives an error outcome, which does not block.
  ResolvedHook missing = plugin;
  missing.context_file = home_.Tmp() + "/gone.md";
  const RunResult r = hook::Run(Context::Background(), {plugin, missing}, nullptr, Event("SessionStart"));
  ASSERT_EQ(r.outcomes.size(), 2u);
  EXPECT_EQ(r.outcomes[0].decision, kPass);
  EXPECT_EQ(r.outcomes[0].stdout_text, " the notes \n") << "a context file is not trimmed";
  EXPECT_EQ(r.outcomes[1].decision, kError);
  EXPECT_FALSE(Exists(mark));
  hook::Run(Context::Background(), {project}, nullptr, Event("SessionStart"));
  EXPECT_TRUE(Exists(mark)) << "a project hook runs its command";
}

}  // namespace
}  // namespace kestrune::hook
