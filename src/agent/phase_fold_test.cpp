/*
 * Tests the folding of finished phases in an agent's transcript, where read-only tool rounds
 * before an older sign-off give way to a receipt built from that sign-off's arguments. The tests
 * follow the data: arguments are parsed and rendered, tool groups are scanned and classed, a plan
 * is made and applied, and at last an engine does it on a live session with events and an archive.
 * The planning, applying and engine tests start from TwoPhases and address its messages by index,
 * so a message added there shifts their expected numbers.
 */
#include "agent/phase_fold.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "agent/compaction_plan.h"
#include "agent/compaction_test_util.h"
#include "agent/narrowing.h"
#include "agent/token_estimate.h"
#include "agent/turn_test_util.h"
#include "fileutil/test_util.h"

namespace kestrune::agent {
namespace {

using fileutil::testing::TempDir;
using testing::Assistant;
using testing::Msg;
using testing::TC;
using testing::ToolResult;
using testing::ToolRound;

// The step is pasted in unescaped, so a name with a quote or backslash would break the JSON. Step
// "a" gives the result "done a" and one manual evidence item "checked a", the words that the
// expected receipt texts below repeat.
std::string Receipt(const std::string& step) {
  return R"({"step":")" + step + R"(","result":"done )" + step +
         R"(","evidence":[{"kind":"manual","summary":"checked )" + step + R"("}]})";
}

// The planner looks for the words "signed off" in this text, in any letter case. Without them the
// round does not count as an accepted sign-off, even when its arguments are a valid receipt.
std::string SignedOff(const std::string& step) {
  return "Step \"" + step +
         "\" signed off with 1 evidence item(s) [manual]. The host advanced the task list; continue with the "
         "next step.";
}

// The arguments carry the receipt and the result carries the host's verdict; a fold needs both to
// be good. Leaving the result out gives the success text, so an empty result cannot be asked for
// here.
void SignOff(Messages& m, const std::string& id, const std::string& step, std::string result = "") {
  ToolRound(m, id, "complete_step", result.empty() ? SignedOff(step) : result, Receipt(step));
}

// The flag sorts the tools: true for those whose rounds may be folded, false for those whose
// rounds stay verbatim. A name not registered here, such as mcp__gone__x below, counts as unknown
// and stops the whole fold.
std::shared_ptr<tool::Registry> Tools() {
  auto r = std::make_shared<tool::Registry>();
  for (const char* name : {"read_file", "grep"}) r->Add(std::make_shared<testing::FuncTool>(name, true));
  for (const char* name : {"write_file", "todo_write", "complete_step"}) {
    r->Add(std::make_shared<testing::FuncTool>(name, false));
  }
  return r;
}

// sys, task, two reads, sign-off a, a read, sign-off b, a read.
Messages TwoPhases(size_t read_bytes = 6000) {
  // The tests rely on these indexes: 0 and 1 are sys and task, 2 to 5 the two reads, 6 and 7
  // sign-off a, 8 and 9 the read of phase b, 10 and 11 sign-off b, 12 and 13 the last read. From 2
  // on, an even index is a call and the odd one after it is its result.
  Messages m = {Msg("system", "sys"), Msg("user", "task")};
  ToolRound(m, "r1", "read_file", testing::Lines(read_bytes));
  ToolRound(m, "r2", "grep", testing::Lines(read_bytes));
  SignOff(m, "s1", "a");
  ToolRound(m, "r3", "read_file", testing::Lines(read_bytes));
  SignOff(m, "s2", "b");
  ToolRound(m, "r4", "read_file", "tail");
  return m;
}

// The table fixes how strict the parser is. Key names match in any case, but an unknown key, at
// the top or inside an evidence item, rejects the whole receipt. A step_index takes the place of
// the step, so "Build" with index 3 becomes "3", yet a negative or fractional index is an error
// and does not fall back to the step. Verification needs a command, and blank paths do not count
// as paths.
TEST(PhaseFold, ReceiptParsing) {
  struct Case {
    const char* name;
    std::string args;
    bool ok;
    std::string step;
  } cases[] = {
      {"minimal", Receipt("a"), true, "a"},
      {"keys in any case", R"({"Step":"a","RESULT":"r","evidence":[{"Kind":"manual","summary":"s"}]})", true,
       "a"},
      {"index replaces the step",
       R"({"step":"Build","step_index":3,"result":"r","evidence":[{"kind":"manual","summary":"s"}]})", true,
       "3"},
      {"index alone", R"({"step_index":2,"result":"r","evidence":[{"kind":"manual","summary":"s"}]})", true,
       "2"},
      {"no step", R"({"result":"r","evidence":[{"kind":"manual","summary":"s"}]})", false, ""},
      {"negative index",
       R"({"step":"a","step_index":-1,"result":"r","evidence":[{"kind":"manual","summary":"s"}]})", false,
       ""},
      {"fractional index",
       R"({"step":"a","step_index":1.5,"result":"r","evidence":[{"kind":"manual","summary":"s"}]})", false,
       ""},
      {"blank result", R"({"step":"a","result":"  ","evidence":[{"kind":"manual","summary":"s"}]})", false,
       ""},
      {"no evidence", R"({"step":"a","result":"r","evidence":[]})", false, ""},
      {"extra key", R"({"step":"a","result":"r","evidence":[{"kind":"manual","summary":"s"}],"x":1})", false,
       ""},
      {"extra evidence key",
       R"({"step":"a","result":"r","evidence":[{"kind":"manual","summary":"s","x":1}]})", false, ""},
      {"trailing data", Receipt("a") + " {}", false, ""},
      {"not an object", R"(["a"])", false, ""},
      {"blank summary", R"({"step":"a","result":"r","evidence":[{"kind":"manual","summary":" "}]})", false,
       ""},
      {"unknown kind", R"({"step":"a","result":"r","evidence":[{"kind":"other","summary":"s"}]})", false, ""},
      {"verification without command",
       R"({"step":"a","result":"r","evidence":[{"kind":"verification","summary":"s"}]})", false, ""},
      {"verification",
       R"({"step":"a","result":"r","evidence":[{"kind":"verification","summary":"s","command":"make"}]})",
       true, "a"},
      {"files with blank paths",
       R"({"step":"a","result":"r","evidence":[{"kind":"files","summary":"s","paths":[" ",""]}]})", false,
       ""},
      {"diff with a path",
       R"({"step":"a","result":"r","evidence":[{"kind":"diff","summary":"s","paths":["a.go"]}]})", true, "a"},
      {"paths of numbers",
       R"({"step":"a","result":"r","evidence":[{"kind":"diff","summary":"s","paths":[1]}]})", false, ""},
  };
  for (const auto& c : cases) {
    auto r = parseCompletedPhaseReceipt(c.args);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    // A rejected case has no step to compare, and a receipt accepted by mistake has already failed
    // the check above.
    if (r && c.ok) {
      EXPECT_EQ(r->step, c.step) << c.name;
    }
  }
}

TEST(PhaseFold, ReceiptRendering) {
  // This receipt has something to clean in each part: spaces around the result, command and notes,
  // and a path list that is unsorted, padded, repeated and partly empty. " b.go ", "a.go", "a.go"
  // and "" must come out as "a.go, b.go".
  auto a = parseCompletedPhaseReceipt(
      R"({"step":"Build","step_index":3,"result":" compiled ","evidence":[{"kind":"files","summary":"changed","paths":[" b.go ","a.go","a.go",""]},{"kind":"verification","summary":"tests","command":" make test "}],"notes":" none left "})");
  auto b = parseCompletedPhaseReceipt(Receipt("b"));
  ASSERT_TRUE(a && b);
  // Evidence numbering restarts at 1 for each receipt, a blank line separates the receipts, and
  // the Notes line is left out for b, which has none. The heading appears once for the whole list.
  EXPECT_EQ(renderCompletedPhaseReceipt({*a, *b}),
            "## Host-verified completed phase\n"
            "### Step: 3\nResult: compiled\nEvidence:\n"
            "1. [files] changed\n   Paths: a.go, b.go\n"
            "2. [verification] tests\n   Command: make test\n"
            "Notes: none left\n\n"
            "### Step: b\nResult: done b\nEvidence:\n1. [manual] checked b");
  // Trimming comes before the duplicate check: " z" and "z " fall together into one "z", and "  "
  // becomes empty and is dropped.
  EXPECT_EQ(sortedUniqueNonEmpty({" z", "a", "", "z ", "  "}), (std::vector<std::string>{"a", "z"}));
}

// A group is an assistant message with tool calls plus the results that directly follow it, one
// for each call id. Errors about position name a message index, that of the stray result for an
// orphan and that of the calling message for a dangling or incomplete group; the others name the
// call id.
TEST(PhaseFold, ScanErrors) {
  // The default name matches the results below, so a case fails for the one thing it changes and
  // not for a name mismatch.
  auto call = [](std::string id, std::string name = "read_file") {
    return TC(std::move(id), std::move(name));
  };
  struct Case {
    const char* name;
    Messages m;
    std::string err;
  } cases[] = {
      {"orphan", {Msg("user", "u"), ToolResult("a", "read_file", "x")}, "orphan tool result at 1"},
      {"orphan after a user message",
       {Assistant("", {call("a")}), ToolResult("a", "read_file", "x"), Msg("user", "u"),
        ToolResult("b", "read_file", "x")},
       "orphan tool result at 3"},
      {"blank id",
       {Msg("user", "u"), Assistant("", {call(" ")}), ToolResult(" ", "read_file", "x")},
       "incomplete tool call at 1"},
      {"blank name", {Assistant("", {call("a", "")}), ToolResult("a", "", "x")}, "incomplete tool call at 0"},
      {"duplicate id",
       {Assistant("", {call("a"), call("a")}), ToolResult("a", "read_file", "x")},
       "duplicate tool call id \"a\""},
      {"unexpected",
       {Assistant("", {call("a")}), ToolResult("z", "read_file", "x")},
       "unexpected tool result \"z\""},
      {"duplicate result",
       {Assistant("", {call("a"), call("b")}), ToolResult("a", "read_file", "x"),
        ToolResult("a", "read_file", "y")},
       "duplicate tool result \"a\""},
      {"name mismatch",
       {Assistant("", {call("a")}), ToolResult("a", "grep", "x")},
       "tool result name mismatch for \"a\""},
      {"dangling",
       {Msg("user", "u"), Assistant("", {call("a"), call("b")}), ToolResult("a", "read_file", "x")},
       "dangling tool call group at 1"},
  };
  for (const auto& c : cases) {
    auto r = scanCompletedToolGroups(c.m);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.err) << c.name;
  }
  // The result for "a" has no tool name and is still accepted: a missing name is no mismatch,
  // while a different one is.
  Messages fine = {Msg("user", "u"), Assistant("", {call("a"), call("b")}), ToolResult("a", "", "x"),
                   ToolResult("b", "read_file", "y"), Msg("assistant", "ok")};
  auto r = scanCompletedToolGroups(fine);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->groups.size(), 1u);
  // The end is exclusive: the call at 1 and its results at 2 and 3 give the range 1 to 4.
  EXPECT_EQ(r->groups[0].start, 1u);
  EXPECT_EQ(r->groups[0].end, 4u);
  EXPECT_EQ(r->groups[0].results.at("b"), "y");
  // by_start leads from the index of the calling message, 1, to the group's place in groups, 0.
  EXPECT_EQ(r->by_start.at(1), 0u);
}

// Two answers are kept apart. A group that is not foldable stays verbatim while its neighbours may
// still fold; a veto calls off the whole fold. Writes and task-list updates merely keep their
// group, while an unknown tool or a cancelled, failed or blocked result vetoes. Failure prefixes
// are matched without regard to case or leading spaces, as "  ERROR:" shows.
TEST(PhaseFold, GroupClasses) {
  auto tools = Tools();
  struct Case {
    const char* name;
    std::vector<provider::ToolCall> calls;
    std::string result;
    bool foldable, veto;
  } cases[] = {
      {"reads", {TC("1", "read_file"), TC("2", "grep")}, "text", true, false},
      {"a read and a write", {TC("1", "read_file"), TC("2", "write_file")}, "ok", false, false},
      {"a task-list update", {TC("1", "todo_write"), TC("2", "read_file")}, "ok", false, false},
      {"an unknown tool", {TC("1", "read_file"), TC("2", "mcp__gone__x")}, "ok", false, true},
      {"a write stops the look", {TC("1", "write_file"), TC("2", "mcp__gone__x")}, "ok", false, false},
      {"a cancelled read", {TC("1", "read_file")}, "Cancelled: by the user", false, true},
      {"an error", {TC("1", "read_file")}, "  ERROR: no such file", false, true},
      {"a refusal", {TC("1", "grep")}, "blocked: plan mode", false, true},
  };
  for (const auto& c : cases) {
    completedToolGroup g;
    g.calls = c.calls;
    // Each call gets the same result text, so the cases differ in tool names and in that one text.
    // In "a write stops the look" the calls are judged in order, and the write settles the answer
    // before the unknown tool is reached.
    for (const auto& call : c.calls) g.results[call.id] = c.result;
    GroupFoldability f = completedGroupFoldable(g, *tools);
    EXPECT_EQ(f.foldable, c.foldable) << c.name;
    EXPECT_EQ(f.veto, c.veto) << c.name;
  }
}

// The newest sign-off and what follows it stay untouched. With sign-offs a and b the fold ends
// after a, so the work of phase b keeps its full tool output.
TEST(PhaseFold, PlanEndsAtTheSecondToLastSignOff) {
  auto tools = Tools();
  Messages m = TwoPhases();
  auto plan = planCompletedPhaseFold(m, tools.get(), kPhaseFoldMinSavingTokens);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->start, 2u);
  EXPECT_EQ(plan->end, 8u);  // after the group of sign-off a
  // The region 2 to 8 is split in two: the four messages of the reads are folded, and the
  // sign-off's call and result are kept. Kept entries carry their index in the original
  // transcript, which applying the plan needs to place them.
  EXPECT_EQ(plan->folded, (Messages{m[2], m[3], m[4], m[5]}));
  EXPECT_EQ(plan->kept, (std::vector<indexedMessage>{{6, m[6]}, {7, m[7]}}));
  EXPECT_EQ(
      plan->receipt_text,
      "## Host-verified completed phase\n### Step: a\nResult: done a\nEvidence:\n1. [manual] checked a");

  auto folded =
      applyCompletedPhaseFold(m, plan->start, plan->end, plan->folded, plan->kept, plan->receipt_text);
  ASSERT_TRUE(folded);
  // Six messages become three, the receipt and the two kept ones, so 14 shrink to 11.
  ASSERT_EQ(folded->size(), m.size() - 3);
  EXPECT_EQ(
      (*folded)[2].content,
      "<compaction-summary>\nHost-verified receipt for an older completed phase (read-only tool details were "
      "folded to save context):\n" +
          plan->receipt_text + "\n</compaction-summary>");
  EXPECT_TRUE(isCompactionSummary((*folded)[2]));
  // The kept sign-off moves from 6 to 3, directly after the receipt, and what followed the region
  // moves up by three, from 8 to 5.
  EXPECT_EQ((*folded)[3], m[6]);
  EXPECT_EQ((*folded)[5], m[8]);

  // A later fold starts after the receipt; with one sign-off nothing folds.
  Messages one(m.begin(), m.begin() + 10);
  // The first ten messages stop before sign-off b. The minimum of 0 takes the size of the saving
  // out of the question, so the refusal comes from the structure.
  EXPECT_FALSE(planCompletedPhaseFold(one, tools.get(), 0));
  // Without a registry no tool can be classed, and an empty transcript has no sign-off; both give
  // no plan.
  EXPECT_FALSE(planCompletedPhaseFold(m, nullptr, 0));
  EXPECT_FALSE(planCompletedPhaseFold({}, tools.get(), 0));
}

// Each case changes one thing in a fresh TwoPhases, mostly in message 7, the host's answer to
// sign-off a, or in message 6, its call. Anything that casts doubt on the phase refuses the whole
// fold, but a group that merely has to stay verbatim does not. The words "signed off" do not help
// a result that starts with an error prefix.
TEST(PhaseFold, ObstaclesMeanNoFold) {
  auto tools = Tools();
  struct Case {
    const char* name;
    std::function<void(Messages&)> change;
    bool folds;
  } cases[] = {
      {"as built", [](Messages&) {}, true},
      {"a sign-off without the words", [](Messages& m) { m[7].content = "Step a is done."; }, false},
      {"the words in another case", [](Messages& m) { m[7].content = "Step a SIGNED OFF."; }, true},
      {"a failed sign-off", [](Messages& m) { m[7].content = "error: signed off refused"; }, false},
      {"an invalid receipt", [](Messages& m) { m[6].tool_calls[0].arguments = R"({"step":"a"})"; }, false},
      {"two sign-offs in one group",
       [](Messages& m) {
         // The second call gets its result at 8, directly after the first one, so the group stays
         // well formed. The refusal then comes from the two receipts and not from a scan error.
         m[6].tool_calls.push_back(TC("s1b", "complete_step", Receipt("a2")));
         m.insert(m.begin() + 8, ToolResult("s1b", "complete_step", SignedOff("a2")));
       },
       false},
      {"a cancelled read", [](Messages& m) { m[3].content = "Cancelled: user stopped it"; }, false},
      {"a mixed group is kept",
       [](Messages& m) {
         // The result goes in at 6, after the read's own at 5. The group of 4 is now kept, and the
         // other read, with its 6000 bytes, still saves enough to fold.
         m[4].tool_calls.push_back(TC("w", "write_file"));
         m.insert(m.begin() + 6, ToolResult("w", "write_file", "ok"));
       },
       true},
      {"a recovery re-prompt",
       [](Messages& m) {
         // Index 4 lies between the two read groups, so the tool structure stays intact and the
         // message itself is what stops the fold.
         m.insert(m.begin() + 4,
                  Msg("user", "The previous assistant response was interrupted during streaming."));
       },
       false},
      {"a malformed structure after the region",
       [](Messages& m) { m.push_back(ToolResult("zz", "read_file", "x")); }, false},
  };
  for (const auto& c : cases) {
    Messages m = TwoPhases();
    c.change(m);
    EXPECT_EQ(planCompletedPhaseFold(m, tools.get(), kPhaseFoldMinSavingTokens).has_value(), c.folds)
        << c.name;
  }
  // A kept group with a task-list update stays verbatim between folded reads.
  Messages m = TwoPhases();
  // The new call comes first, so its result goes in at 5 and pushes the result of r2 to 6.
  // Messages 4 to 6 are then the kept group and 7 and 8 the sign-off, five in all, which leaves
  // the read at 2 and 3 to fold.
  m[4].tool_calls = {TC("t", "todo_write"), TC("r2", "grep")};
  m.insert(m.begin() + 5, ToolResult("t", "todo_write", "ok"));
  auto plan = planCompletedPhaseFold(m, tools.get(), 0);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->kept.size(), 5u);
  EXPECT_EQ(plan->kept[0].index, 4u);
  EXPECT_EQ(plan->folded.size(), 2u);
}

// The saving must reach the minimum: 2000 estimated tokens fold, 1999 do not. An
// ASCII text counts one token per byte, so each byte of a folded result is a token.
TEST(PhaseFold, MinimumSaving) {
  auto tools = Tools();
  auto saving = [&](const Messages& m) {
    // The lowest possible minimum yields a plan even when the saving is small or negative, so it
    // can be measured first.
    auto plan = planCompletedPhaseFold(m, tools.get(), INT64_MIN);
    // This has to match the planner's own sum, or the edge between 2000 and 1999 would not fall
    // where the test expects it.
    return estimateMessagesTokens(plan->folded) - estimateTextTokens(plan->receipt_text) - 4;
  };
  Messages m = TwoPhases(100);
  int64_t base = saving(m);
  // A base below 2000 means the text has to grow, which also keeps the length below from turning
  // negative before the cast.
  ASSERT_LT(base, 2000);
  // The read grows from 100 bytes by exactly what is lacking. With a base of 150 the new length
  // would be 1950, which is 1850 more, and 150 + 1850 = 2000.
  m[3].content = testing::Lines(static_cast<size_t>(100 + 2000 - base));
  ASSERT_EQ(saving(m), 2000);
  EXPECT_TRUE(planCompletedPhaseFold(m, tools.get(), kPhaseFoldMinSavingTokens));
  m[3].content.pop_back();
  ASSERT_EQ(saving(m), 1999);
  EXPECT_FALSE(planCompletedPhaseFold(m, tools.get(), kPhaseFoldMinSavingTokens));
}

// A plan is checked again against the transcript it is applied to. Folded and kept messages
// together must cover the region from start to end exactly once, here 4 + 2 = 6, and match it in
// content.
TEST(PhaseFold, ApplyChecksThePlan) {
  auto tools = Tools();
  Messages m = TwoPhases();
  auto plan = planCompletedPhaseFold(m, tools.get(), 0);
  ASSERT_TRUE(plan);
  auto apply = [&](size_t start, size_t end, Messages folded, std::vector<indexedMessage> kept,
                   std::string text) {
    return applyCompletedPhaseFold(m, start, end, folded, kept, text).has_value();
  };
  EXPECT_TRUE(apply(plan->start, plan->end, plan->folded, plan->kept, plan->receipt_text));
  // Start equal to end is an empty region, refused although the message lists are good.
  EXPECT_FALSE(apply(plan->end, plan->end, plan->folded, plan->kept, plan->receipt_text));
  EXPECT_FALSE(apply(plan->start, m.size() + 1, plan->folded, plan->kept, plan->receipt_text));
  EXPECT_FALSE(apply(plan->start, plan->end, {}, plan->kept, plan->receipt_text));
  EXPECT_FALSE(apply(plan->start, plan->end, plan->folded, plan->kept, " \n"));
  auto kept = plan->kept;
  // A kept message must equal the one at its index; a single added character is enough to refuse.
  kept[0].message.content += "!";
  EXPECT_FALSE(apply(plan->start, plan->end, plan->folded, kept, plan->receipt_text));
  kept = plan->kept;
  kept.push_back(kept[0]);
  EXPECT_FALSE(apply(plan->start, plan->end, plan->folded, kept, plan->receipt_text));
  kept = plan->kept;
  // Index 9 exists in the transcript but lies past the end of the region, 8.
  kept[0].index = 9;
  EXPECT_FALSE(apply(plan->start, plan->end, plan->folded, kept, plan->receipt_text));
  auto folded = plan->folded;
  // Folded messages carry no index, so their order is what ties them to the transcript; swapping
  // the two calls breaks it.
  std::swap(folded[0], folded[2]);
  EXPECT_FALSE(apply(plan->start, plan->end, folded, plan->kept, plan->receipt_text));
  folded = plan->folded;
  // One message is now neither folded nor kept. Accepting this would lose it without a trace.
  folded.pop_back();
  EXPECT_FALSE(apply(plan->start, plan->end, folded, plan->kept, plan->receipt_text));
  // Kept messages given out of order are placed in index order.
  kept = {plan->kept[1], plan->kept[0]};
  auto out = applyCompletedPhaseFold(m, plan->start, plan->end, plan->folded, kept, plan->receipt_text);
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)[3], m[6]);
}

TEST(PhaseFold, AgentFoldsAfterATurnBatch) {
  TempDir tmp;
  AgentOptions o;
  // The window and the usage below belong together: a prompt of 6000 tokens in a window of 10000
  // is enough to fold, while the 4999 of a refusal case is not.
  o.context_window = 10000;
  o.completed_phase_folding = true;
  o.archive_dir = tmp.Join("archive");
  testing::TurnFixture f(o);
  f.registry = Tools();
  f.agent->SetTools(f.registry);
  Messages m = TwoPhases();
  provider::Usage usage;
  usage.prompt_tokens = 6000;
  usage.completion_tokens = 50;
  usage.cache_hit_tokens = 5000;

  struct Case {
    const char* name;
    std::function<void(AgentOptions&, Messages&, provider::Usage&)> change;
  } refusals[] = {
      {"switched off",
       [](AgentOptions& o, Messages&, provider::Usage&) { o.completed_phase_folding = false; }},
      {"blank archive", [](AgentOptions& o, Messages&, provider::Usage&) { o.archive_dir = " "; }},
      {"no window", [](AgentOptions& o, Messages&, provider::Usage&) { o.context_window = 0; }},
      {"below the soft threshold",
       [](AgentOptions&, Messages&, provider::Usage& u) { u.prompt_tokens = 4999; }},
      {"a half-stamped checkpoint",
       [](AgentOptions&, Messages& m, provider::Usage&) { m[1].checkpoint_turn = 3; }},
      {"an unwritable archive",
       [&](AgentOptions& o, Messages&, provider::Usage&) {
         // A plain file stands where a parent directory would be needed, so the archive directory
         // cannot be created.
         fileutil::testing::WriteFileOrDie(tmp.Join("file"), "");
         o.archive_dir = tmp.Join("file/archive");
       }},
  };
  for (const auto& c : refusals) {
    AgentOptions oc = o;
    Messages mc = m;
    provider::Usage uc = usage;
    c.change(oc, mc, uc);
    auto session = NewSessionWithMessages(mc);
    // Each refusal runs on its own copies and its own session, so no case sees the change of
    // another. The sink is shared on purpose: one check after the loop covers them all.
    auto agent = NewTurnEngine(f.prov, f.registry, session, f.sink, oc);
    EXPECT_FALSE(agent->maybeFoldCompletedPhase(&uc)) << c.name;
    EXPECT_EQ(session->RewriteVersion(), 0) << c.name;
  }
  // No refusal announces a compaction, not even the one that fails on the archive.
  EXPECT_TRUE(f.sink->events().empty());
  EXPECT_FALSE(f.agent->maybeFoldCompletedPhase(nullptr));

  // The same turn stamp was refused above while it stood alone; with the association id beside it
  // the message no longer blocks the fold.
  m[1].checkpoint_turn = 3;
  m[1].checkpoint_association_id = "assoc";  // both stamps: resolved
  f.session->Replace(m);
  ASSERT_TRUE(f.agent->maybeFoldCompletedPhase(&usage));
  Messages folded = f.session->Snapshot();
  EXPECT_EQ(folded.size(), m.size() - 3);
  EXPECT_EQ(f.session->RewriteVersion(), 1);
  auto started = f.sink->of(event::Kind::kCompactionStarted);
  auto done = f.sink->of(event::Kind::kCompactionDone);
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(started[0].compaction.trigger, "completed_step");
  // The event counts the four folded messages, not the six of the region, and the archive has one
  // line for each of them.
  EXPECT_EQ(done[0].compaction.messages, 4);
  EXPECT_TRUE(strings::HasPrefix(done[0].compaction.summary, "## Host-verified completed phase"));
  std::string archive = fileutil::testing::ReadFileOrDie(done[0].compaction.archive);
  EXPECT_EQ(std::count(archive.begin(), archive.end(), '\n'), 4);
  EXPECT_FALSE(f.agent->maybeFoldCompletedPhase(&usage));  // nothing left worth folding

  auto after = f.agent->usageAfterPhaseFold(&usage, 2);
  ASSERT_TRUE(after);
  int64_t schemas = schemaTokenEstimate(f.registry->Schemas());
  // The measured 6000 describes the transcript before the fold, so the prompt is estimated anew
  // from the folded messages and the tool schemas. The 50 completion tokens carry over into the
  // total.
  EXPECT_EQ(after->prompt_tokens, estimateMessagesTokens(folded) + schemas);
  EXPECT_EQ(after->total_tokens, after->prompt_tokens + 50);
  // The earlier 5000 cache hits are not carried over: the new prompt counts as missed in full.
  EXPECT_EQ(after->cache_hit_tokens, 0);
  EXPECT_EQ(after->cache_miss_tokens, after->prompt_tokens);
  EXPECT_FALSE(f.agent->usageAfterPhaseFold(nullptr, 2));
}

}  // namespace
}  // namespace kestrune::agent
