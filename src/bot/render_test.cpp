/*
 * Drives RenderSink through Emit alone and checks what reaches a fake adapter, mostly as exact
 * JSON; a last test calls the cutting helpers directly. RenderRun ties together the adapter, a
 * hand-moved clock and the sink, and records the ids passed to the approval and question
 * callbacks. The small event builders feed it, and RenderedMsg builds the expected line for a
 * plain message. Expected prompts are Chinese, so the tests depend on that being the language the
 * shown texts come out in.
 */
#include "bot/render.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "bot/fake_adapter_test_util.h"

namespace kestrune::bot {
namespace {

using namespace std::chrono_literals;
using testing::FakeAdapter;

event::Event Ev(event::Kind kind) {
  event::Event e;
  e.kind = kind;
  return e;
}

event::Event TextEv(std::string text) {
  auto e = Ev(event::Kind::kText);
  e.text = std::move(text);
  return e;
}

// One builder serves dispatches and results; only a non-empty err makes a result a failure.
event::Event ToolEv(event::Kind kind, std::string id, std::string name, std::string err = "") {
  auto e = Ev(kind);
  e.tool.id = std::move(id);
  e.tool.name = std::move(name);
  e.tool.err = std::move(err);
  return e;
}

// The default, an empty Error, is a turn that ended well, so the sink adds no failure note.
event::Event DoneEv(Error err = {}) {
  auto e = Ev(event::Kind::kTurnDone);
  e.err = std::move(err);
  return e;
}

// What one turn's events become in the chat: every sent message as JSON.
struct RenderRun {
  // No send function is given, so messages take the direct path to the adapter. The user id is
  // padded with spaces on purpose: the cards must show it as "u1". The callbacks capture this, so
  // a run must stay where it was built and not be copied or moved.
  explicit RenderRun(Platform platform = kPlatformWeixin)
      : adapter(std::make_shared<FakeAdapter>("conn", platform)),
        sink(Context(), adapter, RenderTarget{"conn", "", "chat1", "group", " u1 ", "in-1"},
             [this](const event::Approval& a) { approvals.push_back(a.id); },
             [this](const std::string& id, const std::vector<event::AskQuestion>&) { asks.push_back(id); }, &clock) {}

  // One line per message, in sending order. The method hides the Json type inside this struct,
  // hence the qualified name in its body.
  std::string Json() {
    std::string out;
    for (const auto& m : adapter->Sent()) out += MustMarshal(kestrune::Json(m)) + "\n";
    return out;
  }
  std::vector<std::string> Texts() { return adapter->SentTexts(); }

  // Declared before the sink, which keeps a pointer to it, so the clock is built first and
  // destroyed last. The adapter too must come before the sink, whose initializer uses it.
  FakeClock clock;
  std::shared_ptr<FakeAdapter> adapter;
  RenderSink sink;
  std::vector<std::string> approvals, asks;
};

// The expected JSON is compared as a string, so the order of fields matters. The empty domain of
// the target does not appear in it.
const char* kHead = R"({"connection_id":"conn","chat_id":"chat1","chat_type":"group","text":)";
// The closing brace is left off so that a test can append a keyboard or card before it.
const char* kReply = R"(,"reply_to_msg_id":"in-1")";

std::string RenderedMsg(const std::string& text) { return kHead + MustMarshal(kestrune::Json(text)) + kReply + "}\n"; }

// Each case feeds the answer in pieces and lists the messages wanted at the turn's end. The pieces
// are joined before any cut is looked for, so how the text was streamed has no effect on the
// result.
TEST(RenderSinkTest, AnswerCuts) {
  // 1800 matches the chunk length in the sink; a change there has to be made here as well.
  const std::string a1800(1800, 'a'), b1800(1800, 'b'), c400(400, 'c');
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a short answer with a sentence end is one message", {"All ", "done."}, {"All done."}},
      {"no line or sentence end: one message", {"just some words"}, {"just some words"}},
      // The cut falls after the last white space once a line end was seen, so the
      // last word of a two-line answer goes out alone.
      {"two lines without a sentence end", {"first line\nsecond line"}, {"first line\nsecond", "line"}},
      // Inside the block only white space may end a chunk, so the closing fence goes
      // out on its own.
      {"a closing code fence", {"Here:\n```\ncode\n```"}, {"Here:\n```\ncode", "```"}},
      {"4,000 characters without any end", {a1800 + b1800 + c400}, {a1800, b1800, c400}},
      {"blank answer sends nothing", {"  \n "}, {}},
      {"CJK sentence ends: the last one ends the cut", {"好的。下一步？"}, {"好的。下一步？"}},
      {"a sentence end mid-answer, then words", {"OK. then more"}, {"OK. then", "more"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RenderRun run;
    run.sink.Emit(Ev(event::Kind::kTurnStarted));
    for (const auto& p : c.pieces) run.sink.Emit(TextEv(p));
    EXPECT_TRUE(run.adapter->Sent().empty()) << "nothing before the end of the turn";
    run.sink.Emit(DoneEv());
    // A case that wants no messages leaves this empty, which is also what Json gives when nothing
    // was sent.
    std::string want;
    for (const auto& w : c.want) want += RenderedMsg(w);
    EXPECT_EQ(run.Json(), want);
  }
}

// The reasoning and usage events sit between the text and the end to show that they neither send
// anything nor disturb the collected answer.
TEST(RenderSinkTest, GoldenMessagesOfAShortAnswer) {
  RenderRun run;
  run.sink.Emit(Ev(event::Kind::kTurnStarted));
  run.sink.Emit(TextEv("Done."));
  run.sink.Emit(Ev(event::Kind::kReasoning));
  run.sink.Emit(Ev(event::Kind::kUsage));
  run.sink.Emit(DoneEv());
  EXPECT_EQ(run.Json(), RenderedMsg("Done."));
}

// Follows the progress rules on one clock. The first dispatch is sent at 0ms; those at 200, 400
// and 600ms fall inside the two-second spacing and are dropped.
TEST(RenderSinkTest, ProgressAtMostThreeWithSpacingAndForcedFailures) {
  RenderRun run;
  run.sink.Emit(Ev(event::Kind::kTurnStarted));
  for (int i = 0; i < 4; ++i) {
    run.sink.Emit(ToolEv(event::Kind::kToolDispatch, "c" + std::to_string(i), i == 0 ? " read_file " : ""));
    run.clock.Advance(200ms);
  }
  EXPECT_EQ(run.Texts(), std::vector<std::string>{"正在执行: read_file"});
  // Sent at 800ms despite the spacing, because failures are forced. The name comes from the
  // dispatch of c0, not from the result's own "ignored".
  run.sink.Emit(ToolEv(event::Kind::kToolResult, "c0", "ignored", "boom"));
  run.sink.Emit(ToolEv(event::Kind::kToolResult, "c1", "", ""));  // success: nothing
  EXPECT_EQ(run.Texts(), (std::vector<std::string>{"正在执行: read_file", "read_file 执行失败，稍后会在结果中说明。"}));
  run.clock.Advance(3s);
  // At 3.8s the spacing since the failure note has passed, and this becomes the third and last
  // note of the turn.
  run.sink.Emit(ToolEv(event::Kind::kToolDispatch, "c5", "shell"));
  run.sink.Emit(ToolEv(event::Kind::kToolResult, "c6", "", "bad"));  // the cap holds for failures too
  run.clock.Advance(3s);
  run.sink.Emit(ToolEv(event::Kind::kToolDispatch, "c7", "grep"));
  EXPECT_EQ(run.Texts(), (std::vector<std::string>{"正在执行: read_file", "read_file 执行失败，稍后会在结果中说明。",
                                                   "正在执行: shell"}));
  // A new turn starts counting again; a nameless call is named by its id.
  run.sink.Emit(Ev(event::Kind::kTurnStarted));
  // The clock has not moved since the last dispatch; the note goes out because the turn start
  // cleared the count and the spacing state.
  run.sink.Emit(ToolEv(event::Kind::kToolDispatch, " c9 ", " "));
  EXPECT_EQ(run.Texts().back(), "正在执行: c9");
}

// Warnings and the compaction note go out at once, outside the progress cap, while the plain
// notice is dropped.
TEST(RenderSinkTest, NoticesErrorsAndCompaction) {
  RenderRun run;
  auto warn = Ev(event::Kind::kNotice);
  warn.level = event::Level::kWarn;
  warn.text = "disk low";
  auto info = Ev(event::Kind::kNotice);
  info.text = "fyi";
  run.sink.Emit(warn);
  run.sink.Emit(info);
  run.sink.Emit(Ev(event::Kind::kCompactionStarted));
  run.sink.Emit(TextEv("partial"));
  // The cancellation is wrapped, and its text still contains the words the sink looks for: the
  // partial answer is sent and no failure follows.
  run.sink.Emit(DoneEv(Errorf("run: %w", kErrCanceled)));
  // There is no turn start in between; the earlier flush already emptied the buffer, so "partial"
  // is not sent twice.
  run.sink.Emit(TextEv("more"));
  run.sink.Emit(DoneEv(Error::New("provider down")));
  EXPECT_EQ(run.Texts(), (std::vector<std::string>{"⚠️ disk low", "🔄 正在压缩上下文...", "partial", "more",
                                                   "❌ 执行出错: provider down"}));
}

// The same request goes to three platforms. The text is identical in each; only the part after the
// reply id differs: nothing, a keyboard or a card.
TEST(RenderSinkTest, ApprovalPromptByPlatform) {
  event::Event e = Ev(event::Kind::kApprovalRequest);
  e.approval.id = "ap1";
  e.approval.tool = "shell";
  e.approval.subject = "rm x";
  const std::string text =
      "⚠️ 需要批准操作:\n工具: shell\n操作: rm x\n\nID: `ap1`\n回复 1 批准，回复 2 拒绝；也可用 /approve ap1 或 /deny ap1。";
  // Left open without its brace, so each case adds its own ending.
  const std::string base = kHead + MustMarshal(kestrune::Json(text)) + kReply;
  struct Case {
    Platform platform;
    std::string want;
  };
  const std::vector<Case> cases = {
      {kPlatformWeixin, base + "}\n"},
      {kPlatformQQ,
       base + R"(,"keyboard":{"rows":[{"buttons":[{"id":"allow_once","label":"允许一次","style":1,"callback_id":"/approve ap1"},{"id":"deny","label":"拒绝","style":2,"callback_id":"/deny ap1"}]}]}})" "\n"},
      {kPlatformFeishu,
       base + R"(,"card":{"header":"需要批准操作","elements":[{"tag":"markdown","content":"**工具**: shell\n\n**操作**: rm x\n\nID: `ap1`"},{"tag":"action","extra":{"actions":[{"tag":"button","text":{"tag":"plain_text","content":"允许一次"},"type":"primary","value":{"command":"/approve ap1","chat_type":"group","user_id":"u1"}},{"tag":"button","text":{"tag":"plain_text","content":"拒绝"},"type":"danger","value":{"command":"/deny ap1","chat_type":"group","user_id":"u1"}}]}}]}})" "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    RenderRun run(c.platform);
    run.sink.Emit(e);
    EXPECT_EQ(run.Json(), c.want);
    // The callback must fire once on every platform, whatever form the prompt takes.
    EXPECT_EQ(run.approvals, std::vector<std::string>{"ap1"});
  }
}

TEST(RenderSinkTest, QuestionPrompts) {
  // The second option has a blank label: the text keeps it as it is, while the card's button falls
  // back to a numbered name.
  event::AskQuestion q1{"q1", "H", "Pick one", {{"Red", "warm"}, {" ", ""}}, false};
  // Without options and with multi set, this question brings out the multiple-choice hint.
  event::AskQuestion q2{"q2", "H", "And?", {}, true};
  {
    RenderRun run(kPlatformFeishu);
    auto e = Ev(event::Kind::kAskRequest);
    e.ask = {"ask1", {q1}};
    run.sink.Emit(e);
    const std::string text =
        "❓ 请回答以下问题:\n\n**1. Pick one**\n  1. Red — warm\n  2.  \n\nID: `ask1`\n直接回复选项编号即可回答；也可用 /answer ask1 <选项编号或文本>。";
    EXPECT_EQ(run.Json(),
              kHead + MustMarshal(kestrune::Json(text)) + kReply + R"(,"card":{"header":"需要回答问题","elements":[{"tag":"markdown","content":)" +
                  MustMarshal(kestrune::Json(text)) +
                  R"(},{"tag":"action","extra":{"actions":[{"tag":"button","text":{"tag":"plain_text","content":"Red"},"type":"primary","value":{"command":"/answer ask1 1","chat_type":"group","user_id":"u1"}},{"tag":"button","text":{"tag":"plain_text","content":"选项 2"},"type":"primary","value":{"command":"/answer ask1 2","chat_type":"group","user_id":"u1"}}]}}]}})"
                  "\n");
    EXPECT_EQ(run.asks, std::vector<std::string>{"ask1"});
  }
  // Two questions rule out the numeric shortcut, so the closing line explains /answer on both
  // platforms and neither offers buttons.
  for (Platform p : {kPlatformFeishu, kPlatformQQ}) {
    SCOPED_TRACE(p);
    RenderRun run(p);
    auto e = Ev(event::Kind::kAskRequest);
    e.ask = {"ask2", {q1, q2}};
    run.sink.Emit(e);
    auto sent = run.adapter->Sent();
    // Asserted, not just expected, because the lines below index the first message.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].keyboard);
    EXPECT_TRUE(sent[0].text.ends_with("\nID: `ask2`\n用 /answer ask2 <选项编号或文本> 回答；多题可用 q1=1;q2=2。"));
    EXPECT_NE(sent[0].text.find("**2. And?**\n  (可多选)\n"), std::string::npos);
    if (p == kPlatformFeishu) {
      ASSERT_TRUE(sent[0].card);
      EXPECT_EQ(sent[0].card->elements.size(), 1u) << "two questions get no buttons";
    } else {
      EXPECT_FALSE(sent[0].card);
    }
  }
}

// The 1900 characters have no end to cut at, so they split at 1800. The fake lists the failed text
// too, which shows that it was tried once and that the rest and the failure note still followed.
TEST(RenderSinkTest, AFailedSendStillSendsTheRest) {
  RenderRun run;
  const std::string a1800(1800, 'a'), b100(100, 'b');
  run.adapter->FailText(a1800);
  run.sink.Emit(TextEv(a1800 + b100));
  run.sink.Emit(DoneEv(Error::New("later")));
  EXPECT_EQ(run.Texts(), (std::vector<std::string>{a1800, b100, "❌ 执行出错: later"}));
}

TEST(RenderSinkTest, BoundaryHelpers) {
  EXPECT_EQ(ByteIndexForRuneLimit("héllo", 2), 3u);
  EXPECT_EQ(ByteIndexForRuneLimit("ab", 5), 2u);
  EXPECT_EQ(LastSemanticBoundary("a. b", 0), 0u);
  EXPECT_EQ(LastSemanticBoundary("a. b c", 3), 3u) << "only the first limit characters count";
  // The full stop is skipped inside the fence, and the space after it does not count because no
  // line or sentence end came before.
  EXPECT_EQ(LastSemanticBoundary("```a. b```", 10), 0u) << "no sentence end inside a fence";
  EXPECT_EQ(RenderToolName(event::Tool{}), "tool");
  // Bytes that are no UTF-8 count one character each and are never split further.
  const std::string bad = std::string(1799, 'x') + "\xff\xfe";
  // 1799 letters and the first bad byte make 1800 characters, leaving the second bad byte for the
  // next chunk.
  EXPECT_EQ(ByteIndexForRuneLimit(bad, 1800), 1800u);
}

}  // namespace
}  // namespace kestrune::bot
