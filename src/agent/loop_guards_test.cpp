/*
 * Tests the guards on two levels: the free functions through tables of commands and arguments, and
 * the engine's methods through a TurnFixture. The repeat guard is driven by running calls, while
 * the stale-anchor and storm guards are called directly with prepared receipts and outcomes. State
 * left in the agent is part of what is tested, so the order of calls and table rows matters
 * wherever one fixture serves several of them. The refusals and hints are compared as whole
 * strings, so rewording one in the guards means changing it here too.
 */
#include "agent/loop_guards.h"

#include <gtest/gtest.h>

#include "agent/turn_test_util.h"

namespace kestrune::agent {
namespace {

using namespace testing;  // NOLINT: the test doubles

// The whole detection runs for each row, so a true can come from an editor's name, from Python
// text or from a redirection. The sed and perl rows hold no ">" and count by name alone. The
// unclosed row is false because its ">" lies inside a quote that never ends.
TEST(LoopGuards, ShellFileWriteDetection) {
  struct Case {
    std::string command;
    bool writes;
  } cases[] = {
      {"echo hi > out.txt", true},
      {"echo hi >> out.txt", true},
      {"cat a &> log.txt", true},
      {"echo x >| f", true},
      {"exec 3<> f", true},
      {"echo hi > /dev/null", false},
      {"echo hi > '/dev/null'", false},
      {"go test ./... 2> /dev/null", false},
      {"ls -la", false},
      {"cmd 2>&1 | tee", false},  // ">&" duplicates a descriptor
      {"cat <<EOF\nx\nEOF", false},
      {"echo hi > $null", false},
      {"echo hi > NUL", false},
      {"echo $(echo x > inner.txt)", true},  // inside a substitution
      {"(cd sub && echo x > f)", true},
      {"echo 'a > b'", false},  // quoted text is no redirection
      {"sed -i 's/a/b/' f.txt", true},
      {"perl -pi -e 's/a/b/' f", true},
      {"Set-Content -Path f -Value x", true},
      {"python3 -c \"open('f', 'w').write('x')\"", true},
      {"python3 -c \"open('f', mode='a')\"", true},
      {"python3 -c \"print(open('f').read())\"", false},
      // Unparsable: any ">" outside quotes not after "2" counts, whatever the target.
      {"echo \"unclosed > x", false},
      {"if then > /dev/null fi (", true},
      {"if then 2> x fi (", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isShellFileWriteCommand(c.command), c.writes) << c.command;
}

TEST(LoopGuards, SignaturesAndNormalisation) {
  // The flag is what separates read-only tools from the rest. delete_range is not read-only and is
  // still ignored, because it is not among the counted writers.
  FuncTool write("write_file", false), bash("bash", false), read("read_file", true),
      del("delete_range", false);
  // The two calls differ in id, key order and white space, and none of these may enter the
  // signature. Two empty results would compare equal as well; the unequal pair that follows rules
  // that out for write_file.
  EXPECT_EQ(
      repeatSuccessSignature(write, TC("1", "write_file", R"({"path":"a","content":"x"})")),
      repeatSuccessSignature(write, TC("2", "write_file", " {\"content\": \"x\",\n \"path\": \"a\"} ")));
  EXPECT_NE(repeatSuccessSignature(write, TC("1", "write_file", R"({"path":"a"})")),
            repeatSuccessSignature(write, TC("2", "write_file", R"({"path":"b"})")));
  EXPECT_FALSE(repeatSuccessSignature(read, TC("1", "read_file")));
  EXPECT_FALSE(repeatSuccessSignature(del, TC("1", "delete_range")));
  // The last two rows fix the decoding: a string where a boolean belongs rejects the whole call,
  // and an upper-case key is still found.
  struct Case {
    std::string args;
    bool applies;
  } bash_cases[] = {
      {R"({"command":"echo x > f"})", true},
      {R"({"command":"echo x > f","run_in_background":true})", false},
      {R"({"command":"ls"})", false},
      {R"({"command":"echo x > f","run_in_background":"yes"})", false},  // does not decode
      {R"({"COMMAND":"echo x > f"})", true},                             // keys match without case
  };
  for (const auto& c : bash_cases) {
    EXPECT_EQ(repeatSuccessSignature(bash, TC("1", "bash", c.args)).has_value(), c.applies) << c.args;
  }
  // Spacing between the words must not make a new key. That this command has a signature at all is
  // shown by the first row of the table.
  EXPECT_EQ(repeatSuccessSignature(bash, TC("1", "bash", R"({"command":"echo   x  >  f"})")),
            repeatSuccessSignature(bash, TC("1", "bash", R"({"command":"echo x > f"})")));
  EXPECT_EQ(canonicalToolArgs(" not json "), "not json");
  // The quoted word stays one field with its blank, and its quotes are gone after the joining.
  EXPECT_EQ(normalizeShellCommand("ls   -la\t'a b'"), "ls -la a b");
  // The variable is kept as written and not expanded, so the key does not depend on the
  // environment.
  EXPECT_EQ(normalizeShellCommand("echo $HOME   x"), "echo $HOME x");
}

TEST(LoopGuards, ThirdIdenticalWriteInATurnIsRefused) {
  TurnFixture f;
  f.Add(std::make_shared<FuncTool>("write_file", false));
  auto call = TC("c", "write_file", R"({"path":"a.txt","content":"x"})");
  // Both runs have to go through the agent, because the count grows from calls that succeeded
  // there, not from asking the guard.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(f.agent->executeOneWithPreview(Context(), nullptr, call).blocked);
  // The same arguments in another key order: the refusal must come from the canonical form and not
  // from equal text.
  auto reordered = TC("c", "write_file", R"({"content":"x", "path":"a.txt"})");
  ToolOutcome third = f.agent->executeOneWithPreview(Context(), nullptr, reordered);
  EXPECT_TRUE(third.blocked);
  // The short error and the long text for the model are separate fields, and the long one is
  // checked next.
  EXPECT_EQ(third.err_msg, "blocked by loop guard");
  EXPECT_EQ(
      third.output,
      "blocked: [loop guard] \"write_file\" has already succeeded 2 times with the same write-like arguments "
      "in this user turn. Re-running it is unlikely to help and may burn tokens or repeat file writes. "
      "Change "
      "approach: use edit_file or multi_edit for file changes, verify with a read/test command, or explain "
      "the blocker in your final answer.");
  // Refused calls are not counted, other arguments pass, a new turn starts again.
  EXPECT_FALSE(
      f.agent->executeOneWithPreview(Context(), nullptr, TC("d", "write_file", R"({"path":"b"})")).blocked);
  // Stands in for the start of a new turn. The call refused above has to pass again afterwards.
  f.agent->clearRepeatSuccess();
  EXPECT_FALSE(f.agent->executeOneWithPreview(Context(), nullptr, call).blocked);
}

TEST(LoopGuards, StaleAnchors) {
  // Every row uses these arguments whichever tool it names; for the guard only the path matters.
  const std::string edit = R"({"path":"a.txt","old_string":"a","new_string":"b"})";
  struct Case {
    const char* name;
    // Recorded in this order, which decides whether a read comes after the latest write. The third
    // argument of ReceiptFromToolCall says whether the call succeeded: the failed write passes
    // false there and causes no refusal.
    std::vector<evidence::Receipt> before;
    std::string tool;
    bool refused;
  } cases[] = {
      {"no write yet", {}, "edit_file", false},
      {"written, not re-read",
       {evidence::ReceiptFromToolCall("write_file", R"({"path":"a.txt"})", true, false)},
       "edit_file",
       true},
      {"delete_range counts too",
       {evidence::ReceiptFromToolCall("edit_file", edit, true, false)},
       "delete_range",
       true},
      {"whole-file read since",
       {evidence::ReceiptFromToolCall("write_file", R"({"path":"a.txt"})", true, false),
        evidence::ReceiptFromToolCall("read_file", R"({"path":"a.txt"})", true, true)},
       "edit_file",
       false},
      {"partial read does not refresh",
       {evidence::ReceiptFromToolCall("write_file", R"({"path":"a.txt"})", true, false),
        evidence::ReceiptFromToolCall("read_file", R"({"path":"a.txt","offset":10})", true, true)},
       "edit_file",
       true},
      {"failed write does not count",
       {evidence::ReceiptFromToolCall("write_file", R"({"path":"a.txt"})", false, false)},
       "edit_file",
       false},
      {"other file",
       {evidence::ReceiptFromToolCall("write_file", R"({"path":"b.txt"})", true, false)},
       "edit_file",
       false},
      {"write_file itself is not anchored",
       {evidence::ReceiptFromToolCall("write_file", R"({"path":"a.txt"})", true, false)},
       "write_file",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row, so that the receipts of one row cannot refuse the call of the
    // next.
    TurnFixture f;
    for (const auto& r : c.before) f.agent->evidence().Record(r);
    auto block = f.agent->staleAnchorEditBlock(TC("e", c.tool, edit));
    EXPECT_EQ(block.has_value(), c.refused);
    // A failed EXPECT does not stop the test, so the text is read only when there is one.
    if (block) {
      // The receipts are recorded after the fixture is built, so no write lies before the latest
      // message and the plain wording is expected.
      EXPECT_EQ(*block,
                "blocked: [fresh read required] \"" + c.tool +
                    "\" targets a.txt, which was already modified earlier this turn. Re-read the current "
                    "file with read_file without offset/limit before another anchor-based edit, or combine "
                    "the final same-file changes in one multi_edit call. This prevents stale old_string "
                    "anchors and half-deleted ranges.");
    }
  }
}

TEST(LoopGuards, StormBreaker) {
  TurnFixture f;
  // The fields are given by position: output, blocked, error message, then two that play no part
  // here. The guard compares the error message, while the output becomes the result text that the
  // hint is appended to.
  auto fail = [](std::string msg) { return ToolOutcome{"error: " + msg, false, msg, false, ""}; };
  std::vector<provider::ToolCall> one = {TC("1", "bash")};
  std::vector<provider::ToolCall> two = {TC("1", "bash"), TC("2", "grep")};
  // The steps run on one agent and each goes on from the streak the last one left, so inserting or
  // moving a row changes the counts after it. Near the end, two "boom" failures bring the count to
  // 2 and the empty batch clears it. Without that reset the last "boom" would be the third and
  // would get a hint.
  struct Step {
    std::vector<provider::ToolCall> calls;
    std::vector<ToolOutcome> outcomes;
    // The number expected in the hint, which is the length of the streak and not the position of
    // the step.
    int want_count;  // 0: no breaker text
  } steps[] = {
      {one, {fail("boom")}, 0},
      {one, {fail("boom")}, 0},
      {one, {fail("boom")}, 3},
      {one, {fail("boom")}, 4},
      {one, {fail("other")}, 0},                                          // a new signature starts at 1
      {two, {fail("boom"), ToolOutcome{"ok", false, "", false, ""}}, 0},  // one success resets
      {two, {fail("boom"), fail("bad")}, 0},
      {two, {fail("boom"), fail("bad")}, 0},
      {two, {fail("boom"), fail("bad")}, 3},
      {one,
       {ToolOutcome{"blocked: x", true, "blocked by permission policy", false, ""}},
       0},  // blocked: none
      {one, {fail("boom")}, 0},
      {one, {fail("boom")}, 0},
      {{}, {}, 0},  // an empty batch resets as well
      {one, {fail("boom")}, 0},
  };
  // Counts the notices expected so far and doubles as the index of the next one.
  size_t notices = 0;
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    // Built anew for each step, so the fourth failure is expected to carry one hint and not the
    // third one's as well.
    std::vector<std::string> results;
    for (const auto& o : steps[i].outcomes) results.push_back(o.output);
    auto before = results;
    // For the empty batch results is empty too, so the guard has to return before it touches the
    // first result.
    f.agent->applyStormBreaker(steps[i].calls, steps[i].outcomes, results);
    if (steps[i].want_count == 0) {
      EXPECT_EQ(results, before);
      continue;
    }
    bool single = steps[i].calls.size() == 1;
    // The model's text puts a single tool name in quotes, while the notice for the user shows it
    // bare.
    std::string subject = single ? "\"bash\"" : "this batch of 2 tool calls";
    EXPECT_EQ(results[0],
              before[0] + "\n\n[loop guard] " + subject + " has now failed " +
                  std::to_string(steps[i].want_count) +
                  " times in a row with the same error. Re-sending it — even with the wording changed — "
                  "will not help: the calls keep failing the same way. Change approach: if an argument "
                  "is being truncated, write less in one call and split the work into several smaller "
                  "calls; otherwise fix the arguments, use a different tool, or explain the blocker in "
                  "your final answer.");
    // at() throws when the notice is missing, so a hint without its notice fails here.
    auto notice = f.sink->of(event::Kind::kNotice).at(notices++);
    EXPECT_EQ(notice.level, event::Level::kWarn);
    EXPECT_EQ(notice.text, "loop guard: " + std::string(single ? "bash" : "a batch of 2 calls") + " failed " +
                               std::to_string(steps[i].want_count) +
                               "× the same way — nudging the model to change approach");
  }
  // Catches notices sent by steps that expect none. The table has three steps with a hint, at
  // counts 3, 4 and 3, so three notices are due.
  EXPECT_EQ(f.sink->of(event::Kind::kNotice).size(), notices);
}

}  // namespace
}  // namespace kestrune::agent
