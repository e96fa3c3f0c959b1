/*
 * Checks the planning rules on small hand-made transcripts, with sizes chosen so that token counts
 * fall on a known side of a limit. At 0.25 tokens per byte, 8000 bytes are 2000 tokens, which
 * makes most expected indexes easy to work out by hand. The planning functions are called
 * directly, without an engine or a provider. One test holds estimateFold against planCompaction
 * and partitionFold, and the last one holds the text token estimate against RuneCount.
 */
#include "agent/compaction_plan.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "agent/compaction_test_util.h"
#include "agent/compaction_text.h"
#include "agent/token_estimate.h"
#include "agent/turn_test_util.h"
#include "base/strings.h"

namespace kestrune::agent {
namespace {

using testing::Assistant;
using testing::Lines;
using testing::Msg;
using testing::ToolResult;
using testing::ToolRound;

// Each row gives a message and the three answers expected for it. The role counts as much as the
// text: "error:" from a user is no error, and the summary tag from the assistant is no summary. In
// "ERROR: é" the é starts at byte 7, inside the 8 bytes compared with "blocked:", so that row
// takes the lower-casing path, as the Kelvin sign does.
TEST(CompactionPlan, MessageClasses) {
  struct Case {
    provider::Message m;
    bool summary, error, marked;
  } cases[] = {
      {Msg("user", "\n  <compaction-summary>\nx"), true, false, false},
      {Msg("assistant", "<compaction-summary>"), false, false, false},
      {ToolResult("1", "bash", "  Error: exit 1"), false, true, false},
      {ToolResult("1", "bash", "BLOCKED: plan mode"), false, true, false},
      {ToolResult("1", "bash", "the error: was here"), false, false, false},
      {Msg("user", "error: not a tool"), false, false, false},
      {Msg("user", " [[KEEP]] remember this"), false, false, true},
      {Msg("user",
           "[[\xE2\x84\xAA"
           "EEP]] a Kelvin sign folds to k"),
       false, false, true},
      {ToolResult("1", "bash", "ERROR: é"), false, true, false},
      {Msg("user", "[keep] x"), false, false, true},
      {Msg("user", "<Keep> x"), false, false, true},
      {Msg("user", "<!-- keep --> x"), false, false, true},
      {Msg("user", "keep this"), false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isCompactionSummary(c.m), c.summary) << c.m.content;
    EXPECT_EQ(isErrorMessage(c.m), c.error) << c.m.content;
    EXPECT_EQ(isUserMarked(c.m), c.marked) << c.m.content;
    EXPECT_EQ(shouldKeepMessage(c.m, kKeepErrors), c.error) << c.m.content;
    EXPECT_EQ(shouldKeepMessage(c.m, kKeepUserMarked), c.marked) << c.m.content;
    // An empty policy keeps no message, whatever its class.
    EXPECT_FALSE(shouldKeepMessage(c.m, 0));
  }
}

TEST(CompactionPlan, PinLimit) {
  EXPECT_EQ(pinLimit(0), 1500);
  EXPECT_EQ(pinLimit(1000), 150);
  EXPECT_EQ(pinLimit(100000), 1500);
  // A window of 1000 gives a limit of 150 tokens, and a turn of exactly that size still counts as
  // small.
  CompactionBudget budget{1000, 2, 0.25, 0};
  EXPECT_TRUE(pinnableUserTurn(Msg("user", std::string(600, 'a')), budget));   // 150 tokens
  EXPECT_FALSE(pinnableUserTurn(Msg("user", std::string(604, 'a')), budget));  // 151 tokens
}

// want is the number of pinned messages. The 4000-byte request is 1000 tokens against a limit of
// 150. In the last case the "x" after the summary is not pinned, because the place of the request
// comes before the summaries.
TEST(CompactionPlan, PinnedPrefix) {
  CompactionBudget budget{1000, 2, 0.25, 0};
  std::string summary = compactionSummaryMessage("old").content;
  struct Case {
    const char* name;
    Messages messages;
    size_t want;
  } cases[] = {
      {"system and small request", {Msg("system", "s"), Msg("user", "hi"), Msg("assistant", "a")}, 2},
      {"large first request is not pinned",
       {Msg("system", "s"), Msg("user", Lines(4000)), Msg("assistant", "a")},
       1},
      {"no system message", {Msg("user", "hi"), Msg("assistant", "a")}, 1},
      {"summaries after the request",
       {Msg("system", "s"), Msg("user", "hi"), Msg("user", summary), Msg("user", summary), Msg("user", "x")},
       4},
      {"a summary first is not the request", {Msg("system", "s"), Msg("user", summary), Msg("user", "x")}, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(pinnedPrefixLen(c.messages, budget), c.want) << c.name;
}

// A transcript whose tail walk would stop on tool results: the tail moves back to
// the assistant message that made the calls.
TEST(CompactionPlan, TailNeverStartsWithToolResults) {
  // Indexes: 0 system, 1 task, 2 and 3 the first round, 4 the double call, 5 and 6 its results, 7
  // "done".
  Messages m = {Msg("system", "s"), Msg("user", "task")};
  ToolRound(m, "a", "read_file", Lines(2000));
  m.push_back(Assistant("", {testing::TC("b1", "grep"), testing::TC("b2", "grep")}));
  m.push_back(ToolResult("b1", "grep", Lines(2000)));
  m.push_back(ToolResult("b2", "grep", "small"));
  m.push_back(Msg("assistant", "done"));
  // Budget 300 tokens at 0.25 tokens per byte: "done", "small", then the 2000-byte result does not fit.
  size_t tail = tailStart(m, 2, 300, 2, 0.25);
  // The walk takes 7 and 6 (one token each) and stops at 5, which costs 500. Index 6 is a tool
  // result, so the start moves back over 6 and 5 to the call at 4.
  EXPECT_EQ(tail, 4u);
  EXPECT_EQ(m[tail].role, "assistant");

  // Half of this window is the same 300-token budget as above, and "task" is small enough to be
  // pinned, so the region is 2 to 4.
  CompactionBudget budget{600, 2, 0.25, 0};
  CompactionPlan plan = planCompaction(m, 1, budget);
  EXPECT_TRUE(plan.ok);
  EXPECT_EQ(plan.start, 2u);
  EXPECT_EQ(plan.end, 4u);

  // Without a window the tail is max(recent_keep, 2) messages, moved back off tool results.
  budget.context_window = 0;
  plan = planCompaction(m, 1, budget);
  EXPECT_EQ(plan.end, 4u);
  // A recent_keep of 1 is raised to 2: the end is first 8 - 2 = 6 and then moves back to 4, as
  // before.
  budget.recent_keep = 1;
  EXPECT_EQ(planCompaction(m, 1, budget).end, 4u);
  EXPECT_FALSE(planCompaction(m, 3, budget).ok);  // two messages in the middle
}

TEST(CompactionPlan, TailKeepsTheMinimumBeyondTheBudget) {
  Messages m = {Msg("system", "s"), Msg("user", "task"), Msg("assistant", Lines(8000)),
                Msg("user", Lines(8000)), Msg("assistant", Lines(8000))};
  // Each large message is 2000 tokens against a budget of 10, yet 4 and 3 are taken, since the
  // tail held fewer than two messages when each was reached.
  EXPECT_EQ(tailStart(m, 2, 10, 2, 0.25), 3u);
  EXPECT_EQ(tailStart(m, 2, 10, 5, 0.25), 3u);  // the message at start is never taken
  // Here the budget would cover everything, and the walk still ends before start.
  EXPECT_EQ(tailStart(m, 2, 1 << 20, 2, 0.25), 3u);
}

// An error result under the "errors" policy keeps its whole call group (the assistant
// message and every sibling result); before the region's last summary nothing is a
// keep candidate.
TEST(CompactionPlan, KeepGroupsAndPartition) {
  std::string summary = compactionSummaryMessage("old").content;
  // Indexes: 0 and 1 the early error round, 2 the summary, 3 the double call, 4 and 5 its results,
  // 6 and 7 the second round, 8 the marked turn, 9 the large turn.
  Messages region;
  ToolRound(region, "e0", "bash", "error: before the summary");
  region.push_back(Msg("user", summary));
  region.push_back(Assistant("", {testing::TC("c1", "bash"), testing::TC("c2", "read_file")}));
  region.push_back(ToolResult("c1", "bash", "error: exit status 2"));
  region.push_back(ToolResult("c2", "read_file", Lines(3000)));
  ToolRound(region, "d", "read_file", Lines(3000));
  region.push_back(Msg("user", "[keep] the port is 8080"));
  region.push_back(Msg("user", Lines(9000)));  // too large to pin

  std::vector<bool> keep = keepIndexes(region, kKeepErrors | kKeepUserMarked);
  // The error at 4 brings in its call at 3 and the sibling at 5; the mark flags 8. The error at 1
  // comes before the summary and gets no flag.
  EXPECT_EQ(keep, (std::vector<bool>{false, false, false, true, true, true, false, false, true, false}));
  EXPECT_EQ(keepIndexes(region, 0), std::vector<bool>(region.size(), false));

  FoldPartition parts = partitionFold(region, keep, {1000, 2, 0.25, 0});
  // Kept are 2, 3, 4, 5 and 8. The summary's flag is false, and it stays because partitionFold
  // keeps summaries without one. The 9000-byte turn is 2250 tokens, over the limit of 150, and is
  // folded.
  ASSERT_EQ(parts.kept.size(), 5u);
  EXPECT_EQ(parts.kept[0].content, summary);
  EXPECT_EQ(parts.kept[1].tool_calls.size(), 2u);
  EXPECT_EQ(parts.kept[4].content, "[keep] the port is 8080");
  EXPECT_EQ(parts.folded.size(), 5u);
  EXPECT_EQ(parts.folded.back().content, region.back().content);
}

// The late result has the right id but follows a user message, so it is outside the directly
// following results and stays unmarked.
TEST(CompactionPlan, GroupMarksStopAtTheFirstNonResult) {
  Messages region = {Assistant("", {testing::TC("a", "bash")}), Msg("user", "interjection"),
                     ToolResult("a", "bash", "late")};
  std::vector<bool> keep(region.size(), false);
  keepToolCallGroup(region, keep, 0);
  EXPECT_EQ(keep, (std::vector<bool>{true, false, false}));
  keepToolCallGroup(region, keep, 1);  // not an assistant message
  EXPECT_EQ(keep, (std::vector<bool>{true, false, false}));
}

// The estimate that reads the transcript in place decides as the plan and the
// partition of a copy do, on transcripts with and without anything to fold.
TEST(CompactionPlan, FoldEstimateAgreesWithThePartition) {
  Messages long_run = {Msg("system", "rules"), Msg("user", "start")};
  for (int i = 0; i < 12; ++i)
    ToolRound(long_run, "r" + std::to_string(i), i % 3 == 0 ? "bash" : "read_file",
              i % 4 == 0 ? "error: exit 1" : Lines(400));
  long_run.push_back(Msg("user", "[keep] the port is 8080"));
  long_run.push_back(Msg("user", Lines(900)));
  long_run.push_back(Msg("assistant", "done"));
  // The two-message and the empty transcript give an empty region, so they cover the path where
  // the plan is not ok.
  for (const Messages& messages : {long_run, Messages{Msg("system", "s"), Msg("user", "hi")}, Messages{}}) {
    // The first budget has a window and both keep rules; the second has no window, a longer tail,
    // another ratio and no keep rules.
    for (const CompactionBudget& budget :
         {CompactionBudget{2000, 2, 0.25, kKeepErrors | kKeepUserMarked}, CompactionBudget{0, 4, 0.5, 0}}) {
      CompactionPlan plan = planCompaction(messages, 1, budget);
      FoldEstimate got = estimateFold(messages, budget);
      EXPECT_EQ(got.plan.ok, plan.ok);
      EXPECT_EQ(got.plan.start, plan.start);
      EXPECT_EQ(got.plan.end, plan.end);
      if (!plan.ok) continue;
      std::span<const provider::Message> region(messages.data() + plan.start, plan.end - plan.start);
      FoldPartition parts = partitionFold(region, keepIndexes(region, budget.keep_policy), budget);
      EXPECT_EQ(got.folded, parts.folded.size());
      // The sum over messages counted one by one must equal the estimate of the folded list as a
      // whole.
      EXPECT_EQ(got.folded_tokens, estimateMessagesTokens(parts.folded));
    }
  }
}

// Characters are counted as RuneCount counts them, each byte of invalid UTF-8 one,
// whether the text is checked whole or falls back to the byte-by-byte count.
TEST(TokenEstimate, CharactersAsRuneCountCountsThem) {
  const std::string mixed = "line of output, é and 字 included, 😀 too\n";
  std::string long_mixed;
  std::string wide, accented;  // more continuation bytes than a byte-wide sum holds
  for (int i = 0; i < 20; ++i) long_mixed += mixed;
  // 3000 of these three-byte characters carry 6000 continuation bytes, and the 5001 two-byte ones
  // below carry 5001.
  for (int i = 0; i < 3000; ++i) wide += "字";
  for (int i = 0; i < 5001; ++i) accented += "é";
  // The texts cover empty and plain ASCII input, valid mixed text, sequences cut short, stray
  // continuation bytes, overlong forms, a surrogate and values above the Unicode range. Long valid
  // text around a single bad byte makes the fallback start from a text that is mostly valid.
  for (std::string text :
       {std::string(""), std::string("ascii only, longer than eight bytes"), mixed, long_mixed,
        long_mixed + "\xE5\xAD", std::string("\x80\x80 stray continuation bytes"),
        std::string("over\xC0\xAFlong \xE0\x80\x80 \xF0\x80\x80\x80 and \xC1\xBF"),
        std::string("surrogate \xED\xA0\x80, \xED\x9F\xBF is fine"),
        std::string("beyond \xF4\x90\x80\x80 \xF5\x80\x80\x80 \xFF"), std::string("cut short \xE5"),
        std::string("\xF0\x9F\x98"), std::string("é\x80 extra continuation after a whole sequence"),
        long_mixed + "\xA9" + long_mixed, wide, accented, wide + "\xE5" + accented}) {
    auto want = static_cast<int64_t>(strings::RuneCount(text));
    // The expected value is the character count, with a quarter of the bytes, rounded up, as its
    // lower bound; empty text expects 0.
    if (!text.empty()) want = std::max(want, static_cast<int64_t>((text.size() + 3) / 4));
    EXPECT_EQ(estimateTextTokens(text), want) << text;
  }
}

}  // namespace
}  // namespace kestrune::agent
