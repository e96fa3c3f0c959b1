/*
 * Runs the steering queue of a real engine on a single thread, with neither provider nor tools,
 * and reads the outcome back from the session and a recording sink. The last test feeds SteerText
 * hand-made strings.
 */
#include "agent/steering.h"

#include <gtest/gtest.h>

#include "agent/agent_steps.h"
#include "agent/language.h"
#include "agent/test_util.h"

namespace kestrune::agent {
namespace {

struct SteerFixture {
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  SessionPtr session = NewSession("sys");
  TurnEnginePtr agent = NewTurnEngine(nullptr, nullptr, session, sink, {});

  // The user's texts in transcript order; the system message is skipped because SteerText finds no
  // prefix in it.
  std::vector<std::string> steered() const {
    std::vector<std::string> out;
    for (const auto& m : session->Snapshot()) {
      if (auto text = SteerText(m.content)) out.push_back(*text);
    }
    return out;
  }
};

TEST(Steering, OutsideATurnNothingIsKept) {
  SteerFixture f;
  EXPECT_FALSE(f.agent->Steer("too early"));
  EXPECT_EQ(f.agent->steerQueueLen(), 0u);
  f.agent->beginSteering();
  f.agent->flushSteerQueue();
  EXPECT_FALSE(f.agent->Steer("too late"));
  // The one message is the system prompt, so neither refused text left a trace.
  EXPECT_EQ(f.session->StateVersion().messages, 1u);
}

// The final answer closes steering only when no text waits: one that waits keeps the
// turn going, and one sent after the close is refused, so that its sender runs it as
// a turn of its own instead of it reaching the transcript with no answer.
TEST(Steering, TheFinalAnswerClosesSteeringUnlessATextWaits) {
  SteerFixture f;
  f.agent->beginSteering();
  ASSERT_TRUE(f.agent->Steer("waiting"));
  EXPECT_FALSE(f.agent->closeSteeringIfIdle());
  // A close that failed leaves steering open, so further texts are still accepted.
  EXPECT_TRUE(f.agent->Steer("more"));
  EXPECT_TRUE(f.agent->takeSteer());
  EXPECT_TRUE(f.agent->takeSteer());
  EXPECT_TRUE(f.agent->closeSteeringIfIdle());
  EXPECT_FALSE(f.agent->Steer("after the answer"));
  // The queue is already empty and closed; a flush at the end of the turn must then add nothing.
  f.agent->flushSteerQueue();
  EXPECT_EQ(f.steered(), (std::vector<std::string>{"waiting", "more"}));
}

TEST(Steering, OneTextPerRoundThenFlush) {
  SteerFixture f;
  f.agent->beginSteering();
  EXPECT_FALSE(f.agent->SteerConsumed());
  ASSERT_TRUE(f.agent->Steer("first"));
  ASSERT_TRUE(f.agent->Steer("second"));
  EXPECT_TRUE(f.agent->takeSteer());  // round 2
  // One of the two texts still waits, so the queue does not count as consumed yet.
  EXPECT_FALSE(f.agent->SteerConsumed());
  EXPECT_EQ(f.agent->steerQueueLen(), 1u);
  EXPECT_TRUE(f.agent->takeSteer());  // round 3
  EXPECT_TRUE(f.agent->SteerConsumed());
  EXPECT_FALSE(f.agent->takeSteer());
  ASSERT_TRUE(f.agent->Steer("third"));
  // A new text withdraws the consumed state that round 3 had reached.
  EXPECT_FALSE(f.agent->SteerConsumed());
  f.agent->flushSteerQueue();
  EXPECT_TRUE(f.agent->SteerConsumed());
  EXPECT_EQ(f.steered(), (std::vector<std::string>{"first", "second", "third"}));
  auto events = f.sink->of(event::Kind::kSteer);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].text, "third");
  EXPECT_EQ(f.session->Snapshot().back().role, "user");
  EXPECT_EQ(f.session->Snapshot().back().content, std::string(kSteerPrefix) + "\nthird");
}

TEST(Steering, MessagesCarryTheTurnLanguages) {
  SteerFixture f;
  f.agent->SetResponseLanguage("zh");
  f.agent->beginSteering();
  f.agent->Steer("用中文回答");
  f.agent->takeSteer();
  std::string content = f.session->Snapshot().back().content;
  // rfind from position 0 is a starts-with test. Setting only the response language is enough to
  // put the reasoning block in front, and SteerText has to see past it.
  EXPECT_EQ(content.rfind(std::string(ReasoningLanguageBlock("zh")), 0), 0u);
  EXPECT_EQ(SteerText(content), "用中文回答");
}

TEST(Steering, SteerText) {
  const std::string prefix(kSteerPrefix);
  // Pins the length, as SteerText matches the prefix exactly: after a change of wording, messages
  // already stored would no longer be recognised.
  EXPECT_EQ(prefix.size(), 160u);
  const std::string response = std::string(ResponseLanguageBlock("en"));
  const std::string reasoning = std::string(ReasoningLanguageBlock("zh"));
  // Refused are a block that never closes, a block of another kind, and a prefix that does not
  // come first.
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {prefix, ""},
      {prefix + "\nuse tabs", "use tabs"},
      {prefix + "\n\ntwo breaks", "\ntwo breaks"},
      {response + "\n" + prefix + "\nuse tabs", "use tabs"},
      {reasoning + "\n\n" + response + "\n\n" + prefix + "\nx", "x"},
      {"  \n" + response + "\n" + prefix, ""},
      {"plain user text", std::nullopt},
      {"<response-language>\nunclosed " + prefix, std::nullopt},
      {"<memory-update>m</memory-update>\n" + prefix + "\nx", std::nullopt},
      {"say " + prefix, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SteerText(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace kestrune::agent
