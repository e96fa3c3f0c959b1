// Dispatches whose callback streams a real client of each kind against a model
// service on loopback, as the desktop's callback does.
#include <gtest/gtest.h>

#include <thread>

#include "base/context.h"
#include "knowledge/compile/ai_audit.h"
#include "knowledge/compile/material_test_world.h"
#include "provider/anthropic/client.h"
#include "provider/openai/client.h"
#include "provider/retry.h"
#include "provider/openai/sse_server_test.h"

namespace kestrune::knowledge::compile {
namespace {

using provider::testing::Data;
using provider::testing::Reply;
using provider::testing::SSEServer;
using testing::MaterialWorld;
using testing::WorldMust;

// Sends the whole body as one piece, so a client has to split the events in it by itself.
Reply DispatchStream(std::string body) {
  Reply r;
  r.pieces = {std::move(body)};
  return r;
}
// One chunk carries the text, a second one has an empty delta with the finish reason, and the
// [DONE] line ends the stream.
Reply DispatchOpenAIText(std::string_view text) {
  return DispatchStream(
      Data(MustMarshal(Json{{"choices", Json::array({Json{{"delta", Json{{"content", text}}}, {"finish_reason", nullptr}}})}})) +
      Data(MustMarshal(Json{{"choices", Json::array({Json{{"delta", Json::object()}, {"finish_reason", "stop"}}})}})) +
      "data: [DONE]\n\n");
}
// The type goes both on the event line and into the JSON body. The body is taken by value, so
// adding the type changes no object of the caller.
std::string DispatchEvent(std::string_view type, Json body) {
  body["type"] = type;
  return "event: " + std::string(type) + "\ndata: " + MustMarshal(body) + "\n\n";
}
// The events keep the order of a complete message: the text delta lies between the start and stop
// of content block 0, and the stop reason comes before message_stop.
Reply DispatchAnthropicText(std::string_view text) {
  return DispatchStream(
      DispatchEvent("message_start", {{"message", {{"id", "msg_1"}, {"usage", {{"input_tokens", 3}, {"output_tokens", 1}}}}}}) +
      DispatchEvent("content_block_start", {{"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}) +
      DispatchEvent("content_block_delta", {{"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}}) +
      DispatchEvent("content_block_stop", {{"index", 0}}) +
      DispatchEvent("message_delta", {{"delta", {{"stop_reason", "end_turn"}}}, {"usage", {{"output_tokens", 4}}}}) +
      DispatchEvent("message_stop", Json::object()));
}

// The callback the desktop hands a dispatch: stream the configured model with both
// prompts and collect the text.
TrustedProviderCallback DispatchCallback(std::string kind, std::string url) {
  // The kind and url are captured by value, because the callback outlives the parameters of this
  // function.
  return [kind, url](const Context& ctx, const PolicyDecision&) -> Result<std::string> {
    provider::Config config;
    config.name = kind;
    config.base_url = url;
    config.model = "gpt-test";
    config.api_key = "sk-test";
    provider::ProviderPtr client = TRY(provider::New(kind, config));
    provider::Request request;
    request.messages.resize(2);
    request.messages[0].role = provider::kRoleSystem;
    request.messages[0].content = "sys";
    request.messages[1].role = provider::kRoleUser;
    request.messages[1].content = "user";
    provider::ChunkStream stream = TRY(client->Stream(ctx, request));
    std::string text;
    // A closed channel is the normal end of the stream and the only way to success. A failed
    // receive and an error carried inside a chunk both end the call with that error, and the text
    // collected so far is dropped.
    for (;;) {
      auto chunk = stream->RecvResult(ctx);
      if (!chunk) {
        if (chunk.error().Is(kErrChannelClosed)) break;
        return Fail(chunk.error());
      }
      if (chunk->err) return Fail(chunk->err);
      if (chunk->type == provider::ChunkType::kText) text += chunk->text;
    }
    return text;
  };
}

// Every test gets a world with one compiled source and the material made from it. Dispatch keeps
// the authorised input the same across tests, so they differ only in the callback and the server
// behind it.
class DispatchProviders : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The kinds must be registered before provider::New can make a client by name; once for the
    // suite is enough.
    provider::openai::RegisterKind();
    provider::anthropic::RegisterKind();
  }
  void SetUp() override {
    id_ = w_.Compiled("Deploys run at noon on Fridays.", "Deploys").source_id;
    material_ = WorldMust(w_.Material({id_}));
  }
  AISynthesisDispatch Dispatch(const Context& ctx, const TrustedProviderCallback& cb) {
    // The world's clock moves only when told to, so this gives two dispatches of one test
    // different times.
    w_.clock().Advance(std::chrono::seconds(1));
    // The hash must be built from the same provider, model, prompts and material that are
    // dispatched below. Both name "openai" even when the callback makes an anthropic client, so
    // the kind of client changes only how the text is fetched.
    const std::string hash = AISynthesisInputManifestHash("openai", "gpt-test", "sys", "user", material_);
    return DispatchAISynthesisInput(ctx, w_.service(), "openai", "gpt-test", "sys", material_, "user", hash, cb);
  }
  size_t Count(std::string_view type) { return WorldMust(w_.store().List(type)).size(); }

  MaterialWorld w_;
  std::string id_;
  AISynthesisMaterial material_;
};

TEST_F(DispatchProviders, EachClientKindReturnsTheExactText) {
  // Quotes, non-ASCII text and a final newline would each show if the answer were trimmed or
  // encoded anew on its way back.
  const std::string answer = "{\"pages\":[{\"title\":\"发布\"}]}\n";
  SSEServer openai;
  openai.Push(DispatchOpenAIText(answer));
  AISynthesisDispatch a = Dispatch(w_.ctx(), DispatchCallback("openai", openai.url()));
  ASSERT_FALSE(a.error) << a.error.Text();
  EXPECT_EQ(a.response, answer);
  EXPECT_TRUE(a.decision.allowed);
  // Must stop the test on failure, as the next line reads the first received request.
  ASSERT_EQ(openai.count(), 1u);
  EXPECT_NE(openai.received()[0].body.find("\"user\""), std::string::npos);

  SSEServer anthropic;
  anthropic.Push(DispatchAnthropicText(answer));
  AISynthesisDispatch b = Dispatch(w_.ctx(), DispatchCallback("anthropic", anthropic.url()));
  ASSERT_FALSE(b.error) << b.error.Text();
  EXPECT_EQ(b.response, answer);
}

TEST_F(DispatchProviders, AFailingServiceReturnsTheClientsErrorWithTheDecision) {
  SSEServer server;
  Reply broken;
  broken.status = 500;
  broken.content_type = "application/json";
  broken.body = R"({"error":{"message":"internal failure"}})";
  server.Push(broken);
  // The client's retries go on without pauses, so its own error comes back.
  provider::RetryPolicy no_pauses;
  // Returns at once and reports whether the context has ended; false lets the client go on with
  // its next attempt.
  no_pauses.wait = [](const Context& ctx, provider::Duration) { return ctx.Err().ok() == false; };
  no_pauses.jitter = [] { return provider::Duration{}; };
  AISynthesisDispatch got =
      Dispatch(provider::WithRetryPolicy(w_.ctx(), no_pauses), DispatchCallback("openai", server.url()));
  ASSERT_TRUE(got.error);
  // The first attempt plus every allowed retry.
  EXPECT_EQ(server.count(), static_cast<size_t>(1 + provider::kMaxRetries));
  EXPECT_NE(got.error.Text().find("500"), std::string::npos) << got.error.Text();
  EXPECT_TRUE(got.response.empty());
  EXPECT_TRUE(got.decision.allowed);
  // The retries happen inside one callback, so the authorisation is recorded once however often
  // the service is asked.
  EXPECT_EQ(Count("policy_grant"), 1u);
  EXPECT_EQ(Count("policy_decision"), 1u);
}

TEST_F(DispatchProviders, AServiceThatNeverAnswersIsEndedWhenTheCallerGivesUp) {
  SSEServer server;
  Reply silent;
  // A line that starts with a colon is a comment in an event stream. The client receives bytes but
  // no event, and the stall then keeps the response from ending.
  silent.pieces = {": waiting\n\n"};
  silent.end = Reply::End::kStall;
  server.Push(silent);
  // The caller gives up once the model was asked: the dispatch must not outlast it.
  auto caller = WithCancel(w_.ctx());
  bool asked = false;
  // Dispatch blocks the test's thread, so another one has to cancel. Waiting for the first request
  // makes sure the cancellation falls into the model call and not before it.
  std::thread gives_up([&] {
    asked = server.AwaitCount(1);
    caller.cancel();
  });
  AISynthesisDispatch got = Dispatch(caller.ctx, DispatchCallback("openai", server.url()));
  // The plain bool is written by the other thread, so it may be read only after the join.
  gives_up.join();
  EXPECT_TRUE(asked) << "the model was never asked";
  // The server is released only after the dispatch has returned; the cancellation, not an ending
  // response, must be what ended it.
  server.Release();
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.decision.allowed);
  // The callback ran under this lock, so it must be free again after a cancelled call too.
  ASSERT_TRUE(w_.service().mu().try_lock()) << "the lock is released";
  w_.service().mu().unlock();
}

}  // namespace
}  // namespace kestrune::knowledge::compile
