/*
 * Tests the splitting and shortening helpers directly, then runs whole batches through
 * executeBatch and reads the returned results, the recorded events and the session. Tests that run
 * batches build their own TurnFixture, so failure counts and events do not carry over from one
 * test to another. Most expectations are exact texts and positions, so a change to a message or to
 * the event order in the batch code has to be made here too.
 */
#include "agent/tool_batch.h"

#include <gtest/gtest.h>

#include "agent/turn_test_util.h"

namespace kestrune::agent {
namespace {

using namespace testing;  // NOLINT: the test doubles

TEST(ToolBatch, Partitioning) {
  TurnFixture f;
  f.Add(std::make_shared<FuncTool>("read", true));
  f.Add(std::make_shared<FuncTool>("write", false));
  f.Add(std::make_shared<FuncTool>("todo_write", true));  // never overlaps, read-only or not
  ToolLookup lookup = [&](std::string_view name) { return f.agent->lookupTool(name); };
  auto calls = [](std::vector<std::string> names) {
    std::vector<provider::ToolCall> out;
    // The ids stay empty because partitioning looks at names only.
    for (auto& n : names) out.push_back(TC("", n));
    return out;
  };
  // The wanted runs read as start, end and parallel. "missing" is registered nowhere, so it has to
  // run alone just like a writer, and a lone "read" is still marked parallel.
  struct Case {
    std::vector<std::string> names;
    std::vector<ToolCallRun> want;
  } cases[] = {
      {{}, {}},
      {{"read", "read", "write", "read"}, {{0, 2, true}, {2, 3, false}, {3, 4, true}}},
      {{"read", "write", "read", "read"}, {{0, 1, true}, {1, 2, false}, {2, 4, true}}},
      {{"write", "write"}, {{0, 1, false}, {1, 2, false}}},
      {{"read", "missing", "read"}, {{0, 1, true}, {1, 2, false}, {2, 3, true}}},
      {{"read", "todo_write", "read"}, {{0, 1, true}, {1, 2, false}, {2, 3, true}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(partitionToolCallsWithLookup(lookup, calls(c.names)), c.want) << strings::Join(c.names, ",");
  }
}

TEST(ToolBatch, Truncation) {
  // Exactly at the limit the text comes back whole; shortening starts with byte 32769.
  EXPECT_EQ(truncateToolOutput(std::string(32768, 'a')).text.size(), 32768u);
  EXPECT_TRUE(truncateToolOutput(std::string(32768, 'a')).notice.empty());
  // Of 40000 bytes two parts of 16384 are kept, which leaves 40000 - 32768 = 7232 elided. The text
  // is ASCII, so neither cut has to move.
  auto plain = truncateToolOutput(std::string(20000, 'h') + std::string(20000, 't'));
  EXPECT_EQ(plain.notice, "tool output truncated: 7232 of 40000 bytes elided");
  EXPECT_EQ(plain.text,
            std::string(16384, 'h') +
                "\n\n…[truncated 7232 of 40000 bytes — rerun with narrower args to see the middle]…\n\n" +
                std::string(16384, 't'));

  // Cuts inside multi-byte characters move to whole characters; when the text is
  // barely over the limit, head and tail never share a byte.
  struct Case {
    size_t length_in_euros;  // "€" is three bytes
    // Shifts the characters against the head cut: byte 16384 is the second byte of a "€" without a
    // prefix, the first with one byte of prefix and the third with two.
    size_t prefix_ascii;
  } cases[] = {{11000, 0}, {10923, 0}, {10923, 1}, {10923, 2}, {10925, 0}, {20000, 1}};
  for (const auto& c : cases) {
    std::string text = std::string(c.prefix_ascii, 'a');
    for (size_t i = 0; i < c.length_in_euros; ++i) text += "€";
    // None of the listed cases is this short; a shorter one would have no marker to look for.
    if (text.size() <= kToolOutputLimit) continue;
    auto got = truncateToolOutput(text);
    auto marker = got.text.find("\n\n…[truncated ");
    ASSERT_NE(marker, std::string::npos);
    std::string head = got.text.substr(0, marker);
    // The search begins just behind the marker's line feeds, inside its opening ellipsis, so it
    // finds the closing one. What follows that is the tail.
    std::string tail = got.text.substr(got.text.find("…\n\n", marker + 3) + std::string("…\n\n").size());
    EXPECT_TRUE(strings::ValidUTF8(head)) << text.size();
    EXPECT_TRUE(strings::ValidUTF8(tail)) << text.size();
    // Cuts only widen the head, so it may be longer than kToolOutputKeep but not shorter.
    EXPECT_GE(head.size(), kToolOutputKeep);
    // Both sizes may add up to the whole text: 10923 characters are 32769 bytes, and there the
    // cuts meet with nothing elided.
    EXPECT_LE(head.size() + tail.size(), text.size()) << "head and tail overlap at " << text.size();
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    // Worked out from the parts actually returned, so the notice is checked against the text and
    // not against the same arithmetic.
    size_t elided = text.size() - head.size() - tail.size();
    EXPECT_EQ(got.notice, Sprintf("tool output truncated: %d of %d bytes elided", elided, text.size()));
  }
  EXPECT_EQ(firstLine("one\ntwo"), "one");
  EXPECT_EQ(firstLine("only"), "only");
}

// Mixes a plain success, a failure, an oversized output and an unknown name in one batch. No two
// neighbouring calls may overlap here, so every call runs on the test's own thread.
TEST(ToolBatch, EventsAndResultsInCallOrder) {
  TurnFixture f;
  f.Add(std::make_shared<FuncTool>("read", true));
  f.Add(std::make_shared<FuncTool>("big", true, [](const Context&, std::string_view) {
    return tool::ExecuteResult{std::string(40000, 'b'), {}};
  }));
  f.Add(std::make_shared<FuncTool>("fails", false, [](const Context&, std::string_view) {
    return tool::ExecuteResult{"", Error::New("bad input")};
  }));
  std::vector<provider::ToolCall> calls = {TC("1", "read", R"({"n":1})"), TC("2", "fails"), TC("3", "big"),
                                           TC("4", "nope")};
  auto results = f.agent->executeBatch(Context(), calls);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0], R"(ok:{"n":1})");
  EXPECT_EQ(results[1], "error: bad input\n");
  EXPECT_EQ(results[3], "error: unknown tool \"nope\"");
  // All four dispatches come first. The notice belongs to "big" and follows its result directly,
  // ahead of the result of the fourth call.
  EXPECT_EQ(f.Kinds(),
            (std::vector<std::string>{"tool_dispatch", "tool_dispatch", "tool_dispatch", "tool_dispatch",
                                      "tool_result", "tool_result", "tool_result", "notice", "tool_result"}));
  auto res = f.sink->of(event::Kind::kToolResult);
  EXPECT_TRUE(res[0].tool.read_only);
  EXPECT_EQ(res[1].tool.err, "bad input");
  EXPECT_TRUE(res[2].tool.truncated);
  EXPECT_TRUE(res[2].tool.duration_known);
  EXPECT_FALSE(res[3].tool.read_only);
  auto dispatch = f.sink->of(event::Kind::kToolDispatch);
  EXPECT_EQ(dispatch[0].tool.capability->kind, "tool");
  EXPECT_EQ(dispatch[0].tool.capability->name, "read");
  // The lookup finds no tool for "nope", so there is nothing to count its usage to.
  EXPECT_FALSE(dispatch[3].tool.capability);
}

// Two equal failures, an empty batch, then three more: without the reset the first failure after
// the empty batch would already be the third in a row.
TEST(ToolBatch, EmptyBatchResetsTheStorm) {
  TurnFixture f;
  f.Add(std::make_shared<FuncTool>("fails", false, [](const Context&, std::string_view) {
    return tool::ExecuteResult{"", Error::New("same")};
  }));
  f.agent->executeBatch(Context(), {TC("1", "fails")});
  f.agent->executeBatch(Context(), {TC("1", "fails")});
  EXPECT_TRUE(f.agent->executeBatch(Context(), {}).empty());
  auto third = f.agent->executeBatch(Context(), {TC("1", "fails")});
  EXPECT_EQ(third[0], "error: same\n");  // the count started again
  auto fourth = f.agent->executeBatch(Context(), {TC("1", "fails")});
  auto fifth = f.agent->executeBatch(Context(), {TC("1", "fails")});
  // This is the third failure since the reset, and the first whose result is checked for the
  // guard's text.
  EXPECT_NE(fifth[0].find("[loop guard] \"fails\" has now failed 3 times"), std::string::npos);
}

TEST(ToolBatch, CancellationDuringSerialCalls) {
  TurnFixture f;
  auto [ctx, cancel] = WithCancel(Context());
  int ran = 0;
  f.Add(std::make_shared<FuncTool>("w", false, [&, cancel = cancel](const Context&, std::string_view args) {
    ++ran;
    // The third call ends the context from inside itself and then returns normally, so it keeps
    // its result while calls four and five are not started.
    if (args == R"({"n":3})") cancel();
    return tool::ExecuteResult{"did " + std::string(args), {}};
  }));
  std::vector<provider::ToolCall> calls;
  for (int i = 1; i <= 5; ++i) calls.push_back(TC(std::to_string(i), "w", Sprintf(R"({"n":%d})", i)));
  auto results = f.agent->executeBatch(ctx, calls);
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(results, (std::vector<std::string>{R"(did {"n":1})", R"(did {"n":2})", R"(did {"n":3})",
                                               std::string(kCancelledBeforeExecution),
                                               std::string(kCancelledBeforeExecution)}));
  auto res = f.sink->of(event::Kind::kToolResult);
  // Calls that were not started still get a result event, so every dispatch has its counterpart.
  ASSERT_EQ(res.size(), 5u);
  EXPECT_EQ(res[3].tool.err, "context canceled");
  EXPECT_FALSE(res[3].tool.duration_known);
  // The duration is 0 because nothing was measured, which the false flag above tells apart from a
  // very quick call.
  EXPECT_EQ(res[3].tool.duration_ms, 0);
  EXPECT_TRUE(res[2].tool.duration_known);
}

TEST(ToolBatch, PreviewsLandOnTheLastAssistantMessage) {
  TurnFixture f;
  f.Add(std::make_shared<PreviewTool>("edit_file"));
  provider::Message assistant = Msg("assistant", "");
  assistant.tool_calls = {TC("1", "edit_file", R"({"path":"a.txt"})")};
  // The message has to be in the session before the batch runs, because the preview writes its
  // diff into the last assistant message at the call's index.
  f.session->Add(assistant);
  f.agent->executeBatch(Context(), assistant.tool_calls);
  // Read from the session and not from the local assistant message, which the batch does not
  // change.
  EXPECT_EQ(f.session->Snapshot().back().tool_calls[0].diff, "@@ -1 +1 @@\n-a\n+b\n");
  auto preview = f.sink->of(event::Kind::kToolPreview);
  ASSERT_EQ(preview.size(), 1u);
  EXPECT_EQ(preview[0].tool.file_diff.added, 1);
}

}  // namespace
}  // namespace kestrune::agent
