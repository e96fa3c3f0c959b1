#include <gtest/gtest.h>

#include <any>
#include <string>
#include <vector>

#include "base/format.h"
#include "i18n/messages.h"
#include "i18n/shown.h"
#include "i18n/testing.h"
#include "provider/errors.h"
#include "provider/foreign_answer.h"
#include "provider/openai/client.h"
#include "provider/openai/sse_server_test.h"
#include "provider/openai/stream_internal.h"
#include "provider/retry.h"

namespace kestrune::provider::openai {
namespace {

using testing::Data;
using testing::Reply;
using testing::SSEServer;

std::string Describe(const Chunk& c) {
  switch (c.type) {
    case ChunkType::kText:
      return "text:" + c.text;
    case ChunkType::kReasoning:
      return "reasoning:" + c.text + (c.signature.empty() ? "" : "|sig:" + c.signature);
    case ChunkType::kToolCallStart:
      return "start:" + c.tool_call->id + "/" + c.tool_call->name + c.tool_call->arguments;
    case ChunkType::kToolCall:
      return "call:" + c.tool_call->id + "/" + c.tool_call->name + "/" + c.tool_call->arguments +
             (c.tool_call->cut ? "|cut" : "");
    case ChunkType::kUsage: {
      const Usage& u = *c.usage;
      return Sprintf("usage:%d/%d/%d hit=%d miss=%d reasoning=%d finish=%s", u.prompt_tokens,
                     u.completion_tokens, u.total_tokens, u.cache_hit_tokens, u.cache_miss_tokens,
                     u.reasoning_tokens, u.finish_reason);
    }
    case ChunkType::kDone:
      return "done";
    case ChunkType::kError:
      return "error:" + c.err.Text();
    case ChunkType::kImage:
      return Sprintf("image:%s/%d/%s", c.image->media_type, c.image->data.size(), c.image->revised_prompt);
  }
  return "?";
}

// Reads the stream to its close and checks that it ended with exactly one done or
// error chunk, as its last.
std::vector<Chunk> Collect(const ChunkStream& stream) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::minutes(2));
  std::vector<Chunk> out;
  while (auto c = stream->Recv(ctx)) out.push_back(std::move(*c));
  EXPECT_FALSE(ctx.Done()) << "stream did not close";
  int ends = 0;
  for (const auto& c : out) ends += c.type == ChunkType::kDone || c.type == ChunkType::kError;
  EXPECT_EQ(ends, 1);
  if (!out.empty()) {
    EXPECT_TRUE(out.back().type == ChunkType::kDone || out.back().type == ChunkType::kError);
  }
  cancel();
  return out;
}

std::vector<std::string> DescribeAll(const std::vector<Chunk>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(Describe(c));
  return out;
}

std::string Content(std::string_view text) {
  return Data(MustMarshal(Json{
      {"choices", Json::array({Json{{"delta", Json{{"content", text}}}, {"finish_reason", nullptr}}})}}));
}
std::string Reasoning(std::string_view text) {
  return Data(
      MustMarshal(Json{{"choices", Json::array({Json{{"delta", Json{{"reasoning_content", text}}}}})}}));
}
std::string Finish(std::string_view reason) {
  return Data(MustMarshal(
      Json{{"choices", Json::array({Json{{"delta", Json::object()}, {"finish_reason", reason}}})}}));
}
std::string ToolDelta(Json call) {
  return Data(MustMarshal(
      Json{{"choices", Json::array({Json{{"delta", Json{{"tool_calls", Json::array({call})}}}}})}}));
}
const std::string kDone = "data: [DONE]\n\n";

Config ChatConfig(const SSEServer& server, std::map<std::string, std::any, std::less<>> extra = {}) {
  Config c;
  c.name = "p";
  c.base_url = server.url() + "/v1/";
  c.model = "m";
  c.api_key = "sk-1";
  c.extra = std::move(extra);
  return c;
}

Request Hello() {
  Request r;
  Message m;
  m.role = "user";
  m.content = "hello";
  r.messages = {m};
  return r;
}

// Retry pauses of the sender that never wait.
Context NoPauses() {
  RetryPolicy p;
  p.wait = [](const Context& ctx, Duration) { return ctx.Done(); };
  p.jitter = [] { return Duration::zero(); };
  return WithRetryPolicy(Context::Background(), p);
}

std::vector<std::string> StreamOnce(std::vector<std::string> pieces, Reply::End end = Reply::End::kFinish) {
  SSEServer server;
  server.PushStream(std::move(pieces), end);
  auto client = *NewClient(ChatConfig(server));
  auto stream = client->Stream(NoPauses(), Hello());
  EXPECT_TRUE(stream.has_value()) << (stream ? "" : stream.error().Text());
  if (!stream) return {};
  return DescribeAll(Collect(*stream));
}

TEST(OpenAIStream, EventStreams) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::vector<std::string> want;
  } cases[] = {
      {"reasoning deltas, then <think> split after its third byte and </think> after its fourth",
       {Reasoning("hm"), Content("<th"), Content("ink>plan</th"), Content("ink> Answer"), Finish("stop"),
        kDone},
       {"reasoning:hm", "reasoning:plan", "text:Answer", "done"}},
      {"one event split across network chunks in the middle of its line",
       {"data: {\"choices\":[{\"delta\":{\"content\":\"<thi", "nk>x</think>y\"}}]}\r", "\n\n", kDone},
       {"reasoning:x", "text:y", "done"}},
      {"leading blanks stay with the text once the marker is ruled out",
       {Content(" \n"), Content("word"), kDone},
       {"text: \nword", "done"}},
      {"a reply that ends inside a think block flushes it as reasoning before the calls",
       {Content("<think>still "), Content("thinking</thi"),
        ToolDelta({{"index", 0}, {"id", "c0"}, {"function", {{"name", "ls"}, {"arguments", "{}"}}}}), kDone},
       {"reasoning:still ", "reasoning:thinking", "start:c0/ls", "reasoning:</thi", "call:c0/ls/{}", "done"}},
      {"tool calls out of order by index, arguments in many pieces, a missing id",
       {ToolDelta({{"index", 1}, {"id", "b"}, {"function", {{"name", "grep"}, {"arguments", "{\"q\""}}}}),
        ToolDelta({{"index", 0}, {"function", {{"name", "read"}, {"arguments", ""}}}}),
        ToolDelta({{"index", 1}, {"function", {{"arguments", ":\"x\"}"}}}}),
        ToolDelta({{"index", 0}, {"function", {{"arguments", "{\"p\":"}}}}),
        ToolDelta({{"index", 0}, {"function", {{"arguments", "1}"}}}}), Finish("tool_calls"), kDone},
       {"start:b/grep", "start:/read", "call:call_0/read/{\"p\":1}", "call:b/grep/{\"q\":\"x\"}", "done"}},
      {"the start goes out once, at the first delta with a name, even before the id",
       {ToolDelta({{"index", 0}, {"function", {{"arguments", "{"}}}}),
        ToolDelta({{"index", 0}, {"function", {{"name", "ls"}}}}), ToolDelta({{"index", 0}, {"id", "late"}}),
        ToolDelta({{"index", 0}, {"function", {{"name", "ls"}, {"arguments", "}"}}}}), kDone},
       {"start:/ls", "call:late/ls/{}", "done"}},
      {"calls without an index are told apart by their ids, in arrival order",
       {ToolDelta({{"id", "a"}, {"function", {{"name", "read"}, {"arguments", "{\"p\":"}}}}),
        ToolDelta({{"function", {{"arguments", "1}"}}}}),
        ToolDelta({{"id", "b"}, {"function", {{"name", "grep"}, {"arguments", "{"}}}}),
        ToolDelta({{"id", "b"}, {"function", {{"arguments", "}"}}}}),
        ToolDelta({{"index", 1}, {"id", "c"}, {"function", {{"name", "ls"}, {"arguments", "{}"}}}}),
        Finish("tool_calls"), kDone},
       {"start:a/read", "start:b/grep", "start:c/ls", "call:a/read/{\"p\":1}", "call:b/grep/{}",
        "call:c/ls/{}", "done"}},
      {"two calls in one delta without an index and with empty ids stay apart",
       {Data(MustMarshal(Json{
            {"choices",
             Json::array({Json{
                 {"delta",
                  Json{{"tool_calls",
                        Json::array(
                            {Json{{"id", ""}, {"function", {{"name", "read"}, {"arguments", "{\"p\":1}"}}}},
                             Json{{"id", ""},
                                  {"function", {{"name", "grep"}, {"arguments", "{\"q\":2}"}}}}})}}}}})}})),
        ToolDelta({{"id", ""}, {"function", {{"name", "ls"}, {"arguments", "{"}}}}),
        ToolDelta({{"id", ""}, {"function", {{"arguments", "}"}}}}), Finish("tool_calls"), kDone},
       {"start:/read", "start:/grep", "start:/ls", "call:call_0/read/{\"p\":1}",
        "call:call_0_1/grep/{\"q\":2}", "call:call_0_2/ls/{}", "done"}},
      {"usage: cached_tokens when no hit count, a remembered finish reason, repeated usage",
       {Content("hi"),
        Data(
            R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":100,"completion_tokens":5,"total_tokens":105,"prompt_cache_hit_tokens":0,"prompt_tokens_details":{"cached_tokens":40},"completion_tokens_details":{"reasoning_tokens":3}}})"),
        Data(
            R"({"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":6,"total_tokens":106,"prompt_cache_hit_tokens":30,"prompt_cache_miss_tokens":70}})"),
        kDone},
       {"text:hi", "usage:100/5/105 hit=40 miss=60 reasoning=3 finish=stop",
        "usage:100/6/106 hit=30 miss=70 reasoning=0 finish=stop", "done"}},
      {"a finish reason without [DONE] completes at the end of the body",
       {Content("ok"), Finish("stop")},
       {"text:ok", "done"}},
      {"[DONE] right after the colon; event names and comments are ignored",
       {"event: message\n", ": keep-alive\n\n", Content("a"), "data:[DONE]\n\n"},
       {"text:a", "done"}},
      {"an error event shows the service's message",
       {Content("a"), Data(R"({"error":{"message":"insufficient quota","code":"insufficient_quota"}})")},
       {"text:a", "error:p: insufficient quota"}},
      {"made safe to show: the key redacted, escapes and bidirectional overrides defused",
       {Data(R"({"error":{"message":"key sk-1 refused\u001b]8;;http://x\u0007 \u202egnp.exe"}})")},
       {"error:p: key [redacted] refused\uFFFD]8;;http://x\uFFFD \uFFFDgnp.exe"}},
      {"an error event without a message", {Data(R"({"error":{"code":"x"}})")}, {"error:p: stream error"}},
      {"a message that is not a text", {Data(R"({"error":{"message":5}})")},
       {"error:p: decode stream: json: cannot unmarshal number into field \"message\" of type string"}},
      {"an event that does not decode",
       {Content("a"), Data(R"({"choices":[{"delta":{"content":5}}]})")},
       {"text:a",
        "error:p: decode stream: json: cannot unmarshal number into field \"content\" of type string"}},
  };
  for (const auto& c : cases) EXPECT_EQ(StreamOnce(c.pieces), c.want) << c.name;
}

// Every credential the client knows stays out of a shown message: its key and the
// configured proxy's password (the loopback server itself is reached directly).
TEST(OpenAIStream, ErrorMessagesNeverShowTheProxyPassword) {
  SSEServer server;
  server.PushStream({Data(R"({"error":{"message":"upstream saw p4ss%2Fw0rd, p4ss/w0rd and sk-1"}})")});
  netclient::ProxySettings proxy;
  proxy.mode = "custom";
  proxy.url = "http://alice:p4ss%2Fw0rd@proxy.invalid:3128";
  auto client = NewClient(ChatConfig(server, {{"proxy_spec", proxy}}));
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  auto stream = (*client)->Stream(NoPauses(), Hello());
  ASSERT_TRUE(stream.has_value()) << stream.error().Text();
  EXPECT_EQ(DescribeAll(Collect(*stream)),
            (std::vector<std::string>{"error:p: upstream saw [redacted], [redacted] and [redacted]"}));
}

TEST(OpenAIStream, LinesLongerThanOneMebibyteEndTheStream) {
  std::string huge = Content(std::string(1 << 20, 'x'));
  EXPECT_EQ(StreamOnce({Content("a"), huge, kDone}),
            (std::vector<std::string>{"text:a", "error:p: read stream: line too long"}));
  // Just below the limit is fine.
  std::string big(1 << 20, 'y');
  std::string fits = Content(big.substr(0, (1 << 20) - 80));
  auto got = StreamOnce({fits, kDone});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], "done");
}

// Only an error event's message is shown; an event that does not decode puts none of
// its text into the error.
TEST(OpenAIStream, UndecodableEventsCarryNoResponseText) {
  for (std::string piece : {Data(R"({"choices":secretword})"), Data(R"({"choices":[{"delta":{"content":"secret)"),
                            Data(R"({"error":{"message":{"secret":1}}})")}) {
    auto got = StreamOnce({Content("a"), piece});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[1].starts_with("error:p: ")) << got[1];
    EXPECT_EQ(got[1].find("secret"), std::string::npos) << got[1];
  }
}

TEST(OpenAIStream, BodyEndsWithoutCompletion) {
  SSEServer server;
  server.PushStream({Content("partial")});
  auto client = *NewClient(ChatConfig(server));
  auto chunks = Collect(*client->Stream(NoPauses(), Hello()));
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(Describe(chunks[0]), "text:partial");
  EXPECT_EQ(chunks[1].err.Text(), "p: stream ended before completion: unexpected EOF");
  EXPECT_TRUE(IsStreamInterrupted(chunks[1].err));
  EXPECT_EQ(ClassifyFailure(chunks[1].err).code, "connection");
  EXPECT_EQ(server.count(), 1u);  // data had arrived: no re-send
}

// A chat address that answers with success but not with the event stream (a base URL
// naming the provider's website, a proxy's page) fails as a stream that ended, as the
// log and the retries know it, and a person reads what came and what to check. A
// stream that broke before its first event, a body of JSON and an empty one stay a
// broken connection.
TEST(OpenAIStream, AnAnswerThatIsNoEventStreamIsSaidAsThat) {
  constexpr const char* kWebPage =
      "p: %s answered with a web page, not the model service's API — check the base URL in Settings › Models";
  constexpr const char* kNotAPI =
      "p: %s answered with something other than the model service's API — check the base URL in Settings › "
      "Models";
  struct Case {
    const char* content_type;
    std::string body;
    const char* en;  // null: not taken for a wrong address
    const char* zh;
  } cases[] = {
      {"text/html; charset=utf-8", "<!doctype html>\n<html>\n<body>Welcome to our models</body>\n</html>\n",
       kWebPage, "p：%s 返回的是网页，而不是模型服务的 API — 请在 设置 › 模型 中检查基础 URL"},
      {"text/plain", "\n<HTML><HEAD><TITLE>Sign in to the network</TITLE></HEAD></HTML>\n", kWebPage,
       "p：%s 返回的是网页，而不是模型服务的 API — 请在 设置 › 模型 中检查基础 URL"},
      {"text/plain", "Ollama is running\n", kNotAPI,
       "p：%s 返回的内容不是模型服务的 API — 请在 设置 › 模型 中检查基础 URL"},
      {"application/json", R"({"id":"c1","choices":[{"message":{"content":"hi"}}]})", nullptr, nullptr},
      {"text/event-stream", ": keep-alive\nevent: wait\n\n", nullptr, nullptr},
      {"text/event-stream", "", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SSEServer server;
    Reply reply;
    reply.content_type = c.content_type;
    reply.body = c.body;
    server.Push(reply);
    auto client = *NewClient(ChatConfig(server));
    auto chunks = Collect(*client->Stream(NoPauses(), Hello()));
    ASSERT_EQ(chunks.size(), 1u) << c.body;
    const Error& err = chunks[0].err;
    EXPECT_EQ(err.Text(), "p: stream ended before completion: unexpected EOF") << c.body;
    EXPECT_EQ(ClassifyFailure(err).code, "connection") << c.body;
    EXPECT_EQ(server.count(), 4u) << c.body;  // sent again as a drop before data is
    const NotServiceAPI* foreign = err.As<NotServiceAPI>();
    ASSERT_EQ(foreign != nullptr, c.en != nullptr) << c.body;
    if (!foreign) continue;
    const std::string address = server.url() + "/v1/chat/completions";
    EXPECT_EQ(foreign->address, address);
    for (const auto& [language, want] :
         {std::pair{&i18n::English(), c.en}, std::pair{&i18n::SimplifiedChinese(), c.zh}}) {
      i18n::testing::ScopedInterface in(*language);
      EXPECT_EQ(i18n::SayAgain(Errorf("model round: %w", err)), "model round: " + Sprintf(want, address));
      EXPECT_EQ(err.Text(), "p: stream ended before completion: unexpected EOF");
    }
  }
}

TEST(OpenAIStream, ConnectionCutAfterData) {
  SSEServer server;
  server.PushStream({Content("half an ans")}, Reply::End::kCut);
  auto client = *NewClient(ChatConfig(server));
  auto chunks = Collect(*client->Stream(NoPauses(), Hello()));
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(Describe(chunks[0]), "text:half an ans");
  EXPECT_EQ(chunks[1].type, ChunkType::kError);
  EXPECT_TRUE(IsStreamInterrupted(chunks[1].err)) << chunks[1].err.Text();
  EXPECT_TRUE(IsConnReset(chunks[1].err)) << chunks[1].err.Text();
  EXPECT_EQ(server.count(), 1u);
}

TEST(OpenAIStream, DropBeforeDataIsResentWithTheSameBody) {
  SSEServer server;
  server.PushStream({": nothing yet\n"}, Reply::End::kCut);
  server.PushStream({Content("second try"), kDone});
  auto client = *NewClient(ChatConfig(server));
  auto chunks = Collect(*client->Stream(NoPauses(), Hello()));
  EXPECT_EQ(DescribeAll(chunks), (std::vector<std::string>{"text:second try", "done"}));
  auto got = server.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, got[1].body);
  EXPECT_EQ(got[0].body, *client->EncodeRequest(Hello()));
}

TEST(OpenAIStream, ARefusedResendEndsTheStreamWithItsError) {
  SSEServer server;
  server.PushStream({}, Reply::End::kCut);
  Reply refused;
  refused.status = 400;
  refused.content_type = "application/json";
  refused.body = R"({"error":{"message":"maximum context length exceeded: secret"}})";
  server.Push(refused);
  auto client = *NewClient(ChatConfig(server));
  auto chunks = Collect(*client->Stream(NoPauses(), Hello()));
  ASSERT_EQ(chunks.size(), 1u);
  ASSERT_NE(chunks[0].err.As<APIError>(), nullptr) << chunks[0].err.Text();
  EXPECT_EQ(chunks[0].err.Text(), "p: status 400: provider request context length exceeded");
  EXPECT_EQ(ClassifyFailure(chunks[0].err).code, "context_length");
  EXPECT_EQ(server.count(), 2u);
}

TEST(OpenAIStream, FourDropsInARowEndTheStream) {
  SSEServer server;
  server.PushStream({}, Reply::End::kCut);
  auto client = *NewClient(ChatConfig(server));
  auto chunks = Collect(*client->Stream(NoPauses(), Hello()));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].type, ChunkType::kError);
  EXPECT_FALSE(IsStreamInterrupted(chunks[0].err));
  EXPECT_TRUE(IsConnReset(chunks[0].err)) << chunks[0].err.Text();
  EXPECT_EQ(server.count(), 4u);
}

TEST(OpenAIStream, StalledStreamEndsByTheWatchdog) {
  SSEServer server;
  server.PushStream({Content("first")}, Reply::End::kStall);
  auto client = *NewClient(ChatConfig(server));
  client->set_idle_timeout(std::chrono::milliseconds(150));
  auto start = std::chrono::steady_clock::now();
  auto chunks = Collect(*client->Stream(NoPauses(), Hello()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(Describe(chunks[0]), "text:first");
  EXPECT_EQ(chunks[1].err.Text(), "p: stream stalled — no data for 150ms, connection likely dropped");
  EXPECT_EQ(server.count(), 1u);  // a stall is not re-sent
}

TEST(OpenAIStream, CancelledByTheCaller) {
  SSEServer server;
  server.PushStream({Content("a"), Content("b")}, Reply::End::kStall);
  auto client = *NewClient(ChatConfig(server));
  auto [ctx, cancel] = WithCancel(NoPauses());
  auto stream = client->Stream(ctx, Hello());
  ASSERT_TRUE(stream.has_value());
  auto first = (*stream)->Recv(Context::Background());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(Describe(*first), "text:a");
  cancel();
  // The producer gives up at once: the channel closes, nothing else is finished.
  auto [wait, stop] = WithTimeout(Context::Background(), std::chrono::seconds(60));
  std::vector<std::string> rest;
  while (auto c = (*stream)->Recv(wait)) rest.push_back(Describe(*c));
  EXPECT_FALSE(wait.Done()) << "the stream did not close after cancellation";
  for (const auto& r : rest) EXPECT_NE(r, "done");
  stop();
}

TEST(OpenAIStream, ReaderWalkingAwayStopsTheProducer) {
  SSEServer server;
  server.PushStream({Content("a"), Content("b"), Content("c")}, Reply::End::kStall);
  auto client = *NewClient(ChatConfig(server));
  auto stream = client->Stream(Context::Background(), Hello());
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE((*stream)->Recv(Context::Background()).has_value());
  stream->reset();  // must not hang: the producer is cancelled and joined
  SUCCEED();
}

TEST(OpenAIStream, RequestHeadersAndRefusals) {
  SSEServer server;
  server.PushStream({Content("x"), kDone});
  auto client = *NewClient(ChatConfig(
      server, {{"headers", std::map<std::string, std::string>{{"x-trace", "t1"}, {"accept", "no"}}}}));
  Collect(*client->Stream(NoPauses(), Hello()));
  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/v1/chat/completions");
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer sk-1");
  EXPECT_EQ(got[0].Header("Accept"), "text/event-stream");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].Header("X-Trace"), "t1");

  SSEServer refusing;
  Reply denied;
  denied.status = 401;
  denied.content_type = "application/json";
  denied.body = R"({"error":{"message":"bad key sk-1"}})";
  refusing.Push(denied);
  auto fresh = *NewClient(ChatConfig(refusing, {{"api_key_env", std::string("P_KEY")}}));
  auto stream = fresh->Stream(NoPauses(), Hello());
  ASSERT_FALSE(stream.has_value());
  EXPECT_NE(stream.error().As<AuthError>(), nullptr);
  EXPECT_EQ(stream.error().Text().find("bad key"), std::string::npos);
  EXPECT_EQ(refusing.count(), 1u);

  // A key that would split its header is refused before anything is sent, at once.
  SSEServer untouched;
  Config split = ChatConfig(untouched);
  split.api_key = "sk-abc\r\nX-Injected: yes";
  auto injected = (*NewClient(split))->Stream(NoPauses(), Hello());
  ASSERT_FALSE(injected.has_value());
  EXPECT_EQ(injected.error().Text(), "p: request failed: Post \"" + untouched.url() +
                                         "/v1/chat/completions\": net/http: invalid header field value for "
                                         "\"Authorization\"");
  EXPECT_EQ(untouched.count(), 0u);
}

TEST(OpenAIStream, AMalformedAddressFailsWithoutARequest) {
  for (std::string model : {"m", "gpt-image-1"}) {
    Config c;
    c.name = "p";
    c.base_url = "http://llm.example.invalid:8o8o/v1";
    c.model = model;
    Request r = Hello();
    auto stream = (*NewClient(c))->Stream(NoPauses(), r);
    ASSERT_FALSE(stream.has_value()) << model;
    EXPECT_TRUE(
        stream.error().Text().starts_with("p: build request: parse \"http://llm.example.invalid:8o8o/v1/"))
        << stream.error().Text();
    EXPECT_TRUE(stream.error().Text().ends_with(R"(: invalid port ":8o8o" after host)"))
        << stream.error().Text();
  }
}

TEST(ThinkSplitter, Pieces) {
  detail::ThinkSplitter s;
  auto a = s.push("  <thi");
  EXPECT_EQ(a.reasoning + "|" + a.text, "|");
  auto b = s.push("nk>abc</");
  EXPECT_EQ(b.reasoning + "|" + b.text, "abc|");
  auto c = s.push("think>\n  tail");
  EXPECT_EQ(c.reasoning + "|" + c.text, "|tail");
  auto d = s.push(" more");
  EXPECT_EQ(d.text, " more");

  detail::ThinkSplitter plain;
  auto p = plain.push("<tx");
  EXPECT_EQ(p.text, "<tx");
  detail::ThinkSplitter held;
  held.push("<think");
  EXPECT_EQ(held.flush(), std::make_pair(std::string("<think"), false));
}

// Which calls the output limit cut: those whose arguments are not one whole object
// when it came. Under any other finish the arguments stand as sent.
TEST(OpenAIStream, CallsCutAtTheOutputLimit) {
  auto call = [](std::string args) {
    return ToolDelta(
        {{"index", 0}, {"id", "a"}, {"function", {{"name", "write_file"}, {"arguments", args}}}});
  };
  struct Case {
    std::string name;
    std::vector<std::string> events;
    std::string want;
  } cases[] = {
      {"cut inside a string",
       {call(R"({"path":"ma)"), Finish("length"), kDone},
       R"(call:a/write_file/{"path":"ma|cut)"},
      {"cut before any argument", {call(""), Finish("length"), kDone}, "call:a/write_file/|cut"},
      {"cut before the closing brace",
       {call(R"({"n":12)"), Finish("length"), kDone},
       R"(call:a/write_file/{"n":12|cut)"},
      {"a list is no object", {call("[1]"), Finish("length"), kDone}, "call:a/write_file/[1]|cut"},
      {"whole when the limit came",
       {call(R"({"n":1})"), Finish("length"), kDone},
       R"(call:a/write_file/{"n":1})"},
      {"broken under another finish",
       {call(R"({"n":)"), Finish("tool_calls"), kDone},
       R"(call:a/write_file/{"n":)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SSEServer server;
    server.PushStream(c.events);
    std::vector<std::string> calls;
    for (const Chunk& chunk : Collect(*(*NewClient(ChatConfig(server)))->Stream(NoPauses(), Hello())))
      if (chunk.type == ChunkType::kToolCall) calls.push_back(Describe(chunk));
    EXPECT_EQ(calls, std::vector<std::string>{c.want});
  }
}

// Streams as services send them, byte for byte, each replayed cut at every byte
// boundary: what the client makes of one never depends on where the network split it.
TEST(OpenAIStream, ServiceVariantsAtEveryByteBoundary) {
  struct Case {
    std::string fixture;
    std::vector<std::string> want;
  } cases[] = {
      // The reply hit its output limit inside the second call's arguments: that call
      // is marked cut, the first one, whole, is not.
      {"tool_call_cut_at_length.sse",
       {"text:Writing both.", "start:call_a/write_file", "start:call_b/write_file",
        "usage:120/64/184 hit=0 miss=0 reasoning=0 finish=length",
        R"(call:call_a/write_file/{"path":"first.txt","content":"whole"})",
        "call:call_b/write_file/{\"path\":\"mark.txt\",\"content\":\"gr\xC3\xBC|cut", "done"}},
      // Content as a list of parts: the text parts are joined, others skipped.
      {"content_as_text_parts.sse",
       {"text:Grüß", "text: dich, Welt", "text:!", "usage:9/5/14 hit=0 miss=0 reasoning=0 finish=stop",
        "done"}},
      // Reasoning under "reasoning"; one service sends both names with the same text.
      {"reasoning_field.sse",
       {"reasoning:Zwei plus ", "reasoning:zwei.", "reasoning:Vier.", "text:4", "done"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    std::string bytes = testing::FixtureBytes(std::string(KESTRUNE_TESTDATA) + "/" + c.fixture);
    ASSERT_FALSE(bytes.empty());
    SSEServer server;
    auto client = *NewClient(ChatConfig(server));
    for (auto& pieces : testing::EveryCut(bytes)) {
      SCOPED_TRACE(pieces[0].size());
      Reply r;
      r.pieces = std::move(pieces);
      server.Script({r});
      auto stream = client->Stream(NoPauses(), Hello());
      ASSERT_TRUE(stream.has_value()) << stream.error().Text();
      auto got = DescribeAll(Collect(*stream));
      EXPECT_EQ(got, c.want);
      if (got != c.want) break;  // one boundary shows it; on to the next fixture
    }
  }
}

}  // namespace
}  // namespace kestrune::provider::openai
