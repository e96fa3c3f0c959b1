// A service that refuses the conversation as longer than its window, through the
// OpenAI-style client against a model service on loopback.
#include <gtest/gtest.h>

#include "agent/agent_steps.h"
#include "agent/compaction.h"
#include "agent/compaction_plan.h"
#include "agent/compaction_test_util.h"
#include "agent/gate.h"
#include "provider/openai/client.h"
#include "provider/openai/sse_server_test.h"
#include "provider/retry.h"

namespace kestrune::agent {
namespace {

using provider::testing::Data;
using provider::testing::Reply;
using provider::testing::SSEServer;

// Answers with a plain JSON error body under status 400 instead of a stream.
Reply Refused(std::string body) {
  Reply r;
  r.status = 400;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

// A complete streamed answer in two pieces: one chunk holding both the text and the "stop" finish
// reason, then the marker that ends the stream.
Reply Say(std::string_view text) {
  Reply r;
  r.pieces = {
      Data(MustMarshal(
          Json{{"choices", Json::array({Json{{"delta", {{"content", text}}}, {"finish_reason", "stop"}}})}})),
      "data: [DONE]\n\n"};
  return r;
}

// A session with enough old tool output to be worth folding, and an engine wired to the loopback
// server. Members are destroyed in reverse order, so the agent goes before the server it talks to.
struct OverflowFixture {
  SSEServer server;
  SessionPtr session = NewSession("sys");
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  TurnEnginePtr agent;

  OverflowFixture() {
    std::vector<provider::Message> m = {testing::Msg("system", "sys"), testing::Msg("user", "task")};
    // Six rounds add 12 messages and 18000 bytes of results; with the system, user and closing
    // assistant messages the history holds 15.
    for (int i = 0; i < 6; ++i)
      testing::ToolRound(m, "c" + std::to_string(i), "read_file", testing::Lines(3000));
    m.push_back(testing::Msg("assistant", "ok"));
    session->Replace(m);
    provider::Config c = provider::testing::ClientConfig(server);
    AgentOptions opts;
    opts.gate = AllowAllGate();
    // The registry is empty because the tool rounds are only history; the scripted replies never
    // ask for a call.
    agent = NewTurnEngine(*provider::openai::NewClient(c), std::make_shared<tool::Registry>(), session, sink, opts);
  }
  // Looks for the summary message in the session itself, so it shows that the stored history was
  // rewritten and not just one request.
  bool compacted() const {
    for (const auto& m : session->Snapshot()) {
      if (isCompactionSummary(m)) return true;
    }
    return false;
  }
};

// Status 400 and "invalid_request_error" also fit other bad requests; the code and the message are
// what mark this one as an overflow.
constexpr std::string_view kTooLong =
    R"({"error":{"message":"Your input exceeds the context window of this model. Please adjust your input and try again.","type":"invalid_request_error","param":"input","code":"context_length_exceeded"}})";

TEST(ContextOverflow, CompactsOnceAndAsksAgain) {
  OverflowFixture f;
  f.server.Push(Refused(std::string(kTooLong)));
  f.server.Push(Say("the summary"));  // the compaction's own request
  f.server.Push(Say("done"));
  // An Error that converts to false means success, so the first refusal must not surface to the
  // caller.
  ASSERT_FALSE(f.agent->Run(Context::Background(), "go on"));
  EXPECT_TRUE(f.compacted());
  auto requests = f.server.received();
  ASSERT_EQ(requests.size(), 3u);
  // The repeated request must be smaller than the refused one, since a short summary now stands in
  // for folded tool output.
  EXPECT_LT(requests[2].body.size(), requests[0].body.size());
  EXPECT_EQ(f.session->Snapshot().back().content, "done");
}

TEST(ContextOverflow, ARefusalAfterCompactingStands) {
  OverflowFixture f;
  f.server.Push(Refused(std::string(kTooLong)));
  f.server.Push(Say("the summary"));
  f.server.Push(Refused(std::string(kTooLong)));  // answers every further request
  Error err = f.agent->Run(Context::Background(), "go on");
  // The text is a fixed phrase after the status, without the service's own wording.
  EXPECT_EQ(err.Text(), "p: status 400: provider request context length exceeded");
  EXPECT_EQ(provider::ClassifyFailure(err).code, "context_length");
  // Refused request, summary request, one retry: a fourth would mean that the engine compacted or
  // asked again after the second refusal.
  EXPECT_EQ(f.server.count(), 3u);
}

}  // namespace
}  // namespace kestrune::agent
