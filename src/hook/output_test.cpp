/*
 * Pins what is taken from a hook's output, the exact line of an outcome, its Chinese forms and the
 * JSON payload sent to a hook. Most checks compare whole strings, so a change in spacing,
 * punctuation or key order shows up here. HookOutcome builds the outcomes for both line tests,
 * which then set output, truncation or time-out as needed.
 */
#include "hook/output.h"

#include <gtest/gtest.h>

#include "hook/payload.h"
#include "i18n/said_forms.h"

namespace kestrune::hook {
namespace {

TEST(ParseOutputTest, Table) {
  struct Case {
    const char* event;
    std::string output;
    std::string context;
    std::string warning;  // "" for none; else a prefix of the only warning
  } cases[] = {
      {"SessionStart", "  Build ok \n", "Build ok", ""},
      {"Stop", "plain text", "", ""},
      {"SessionStart", "   ", "", ""},
      {"SessionStart",
       R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":" hello "}})", "hello",
       ""},
      {"Stop", R"({"hookSpecificOutput":{"hookEventName":"Stop"}})", "", ""},
      {"SessionStart", R"({"other":1})", "", ""},
      {"SessionStart", R"({"hookSpecificOutput":{"additionalContext":"x"}})", "",
       R"(hook output event "" does not match current event "SessionStart")"},
      {"SessionStart", R"({"hookSpecificOutput":{"hookEventName":"Stop","additionalContext":"x"}})", "",
       R"(hook output event "Stop" does not match current event "SessionStart")"},
      {"SessionStart", "{not json", "", "hook SessionStart returned invalid JSON stdout: "},
      {"PreCompact", R"({"hookSpecificOutput":{"hookEventName":5}})", "",
       "hook PreCompact returned invalid JSON stdout: json: cannot unmarshal number"},
  };
  for (const Case& c : cases) {
    const ParsedOutput got = ParseOutput(c.event, c.output);
    EXPECT_EQ(got.context, c.context) << c.output;
    if (c.warning.empty()) {
      EXPECT_TRUE(got.warnings.empty()) << c.output;
    } else {
      // Stops the test before the element is read if the list is empty.
      ASSERT_EQ(got.warnings.size(), 1u) << c.output;
      // A prefix is enough, so rows need not repeat the parser's own error text that follows.
      EXPECT_TRUE(got.warnings[0].starts_with(c.warning)) << got.warnings[0];
    }
  }
}

// An outcome of a hook with its scope, event, command and decision.
Outcome HookOutcome(std::string scope, std::string event, std::string command, std::string decision) {
  Outcome o;
  o.hook.scope = std::move(scope);
  o.hook.event = std::move(event);
  o.hook.command = std::move(command);
  o.decision = std::move(decision);
  return o;
}

TEST(FormatOutcomeTest, Table) {
  Outcome block = HookOutcome("project", "PreToolUse", "./guard.sh", "block");
  // With both streams filled, stderr must win, and its outer spaces and line feed must be gone.
  block.stderr_text = " no rm\n";
  block.stdout_text = "ignored";
  // No duration is set, because FormatOutcome takes the time-out's words from stderr like any
  // other detail.
  Outcome slow = HookOutcome("global", "PreToolUse", "slow.sh", "block");
  slow.stderr_text = "hook timed out after 5s";
  // An empty command makes the line name the context file instead, and stdout is used because
  // stderr is blank.
  Outcome quiet = HookOutcome("plugin", "Stop", "", "pass");
  quiet.hook.context_file = "/p/notes.md";
  quiet.stdout_text = " out ";
  quiet.truncated = true;
  // Ten characters over the limit, so the row expects 60 of them and an ellipsis.
  const std::string greek(70, 'a');
  std::string wide;
  // 61 letters of two bytes each give 122 bytes. The first 120 bytes are exactly 60 letters and
  // must stay unclipped, while the full string loses its last letter to the ellipsis.
  for (int i = 0; i < 61; ++i) wide += "é";
  struct Case {
    Outcome o;
    std::string want;
  } cases[] = {
      {block, "hook [project/PreToolUse] ./guard.sh — block: no rm"},
      {slow, "hook [global/PreToolUse] slow.sh — block: hook timed out after 5s"},
      {quiet, "hook [plugin/Stop] context:/p/notes.md — pass (output truncated): out"},
      {HookOutcome("global", "Stop", greek, "warn"), "hook [global/Stop] " + std::string(60, 'a') + "… — warn"},
      {HookOutcome("global", "Stop", wide.substr(0, 120), "warn"),
       "hook [global/Stop] " + wide.substr(0, 120) + " — warn"},
      {HookOutcome("global", "Stop", wide, "warn"), "hook [global/Stop] " + wide.substr(0, 120) + "… — warn"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatOutcome(c.o), c.want);
}

// The line of an outcome kept with its words: read as the Part gives it, and said in each
// Chinese script with the scope, the decision and the program's own words of a cut
// output or a time-out, the event, the command and what the hook wrote as they are.
TEST(SayOutcomeTest, KeepsTheLineAndSaysItsOwnWordsInEachScript) {
  Outcome block = HookOutcome("project", "PreToolUse", "./guard.sh", "block");
  block.stderr_text = " no rm\n";
  Outcome slow = HookOutcome("global", "PreToolUse", "slow.sh", "block");
  slow.stderr_text = "hook timed out after 5s";
  // Must agree with the stderr text above: the translated time-out is kept only when its English
  // reads the same as that detail.
  slow.timed_out_after = std::chrono::seconds(5);
  Outcome cut = HookOutcome("plugin", "Stop", "./lint.sh", "warn");
  // stderr is left empty, so this row covers the stdout fallback and the note on truncated output
  // together.
  cut.stdout_text = "out";
  cut.truncated = true;
  // With no output at all, the line ends at the decision, without a colon.
  Outcome failed = HookOutcome("global", "SessionEnd", "x.sh", "error");
  struct Case {
    Outcome o;
    std::string zh, tw;  // "": no forms, the line only as it stands
  } cases[] = {
      {block, "hooks [项目/PreToolUse] ./guard.sh — 已阻止：no rm", "hooks [專案/PreToolUse] ./guard.sh — 已阻止：no rm"},
      {slow, "hooks [全局/PreToolUse] slow.sh — 已阻止：hooks 运行超过 5s，已停止",
       "hooks [全域/PreToolUse] slow.sh — 已阻止：hooks 執行超過 5s，已停止"},
      {cut, "hooks [插件包/Stop] ./lint.sh — 警告（输出已截断）：out", "hooks [插件包/Stop] ./lint.sh — 警告（輸出已截斷）：out"},
      {failed, "hooks [全局/SessionEnd] x.sh — 出错", "hooks [全域/SessionEnd] x.sh — 出錯"},
      // A scope the program has no words for is not its own to say.
      {HookOutcome("elsewhere", "Stop", "a.sh", "warn"), "", ""},
  };
  for (const Case& c : cases) {
    const Error said = SayOutcome(c.o);
    // Holds for every row, including the one with an unknown scope, whose text must still be the
    // full English line.
    EXPECT_EQ(said.Text(), FormatOutcome(c.o));
    const auto forms = i18n::KeptForms(said, said.Text());
    if (c.zh.empty()) {
      // There are no forms to compare for such a row, so the loop goes on to the next one.
      EXPECT_FALSE(forms) << said.Text();
      continue;
    }
    ASSERT_TRUE(forms) << said.Text();
    EXPECT_EQ(forms->en, FormatOutcome(c.o));
    EXPECT_EQ(forms->zh, c.zh);
    EXPECT_EQ(forms->tw, c.tw);
  }
}

TEST(PayloadTest, EscapingAndOmission) {
  Payload start;
  // cwd is left empty on purpose: it is still written, while the other unset members are left out.
  start.event = "SessionStart";
  Payload tool;
  tool.event = "PreToolUse";
  tool.cwd = "/w";
  tool.tool_name = "bash";
  tool.tool_args = "{ \"cmd\" : \"a<b>&c\", \"n\": 1.0 }";
  Payload stop;
  stop.event = "Stop";
  stop.cwd = "/w";
  stop.last_assistant = "x\xff\u2028";
  stop.turn = 3;
  Payload compact;
  compact.event = "PreCompact";
  compact.cwd = "/w";
  // The trigger and reasoning members appear in this row alone, after cwd and in this order.
  compact.trigger = "auto";
  compact.reasoning = "r";
  struct Case {
    Payload p;
    std::string want;
  } cases[] = {
      {start, R"({"event":"SessionStart","cwd":""})"},
      {tool,
       R"({"event":"PreToolUse","cwd":"/w","toolName":"bash","toolArgs":{"cmd":"a\u003cb\u003e\u0026c","n":1.0}})"},
      {stop, R"({"event":"Stop","cwd":"/w","lastAssistantText":"x\ufffd\u2028","turn":3})"},
      {compact, R"({"event":"PreCompact","cwd":"/w","trigger":"auto","reasoning":"r"})"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = EncodePayload(c.p);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  // Arguments that are not valid JSON make the encoding fail instead of being sent on as text.
  tool.tool_args = "{bad";
  EXPECT_FALSE(EncodePayload(tool));
}

}  // namespace
}  // namespace kestrune::hook
