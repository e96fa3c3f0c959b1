/*
 * Checks the client from both ends: the exact request bytes against literal JSON, and the chunks
 * it makes of replies scripted on a local SSEServer. Event and its wrappers build the server-sent
 * events, Collect drains a reply and checks how it ends, and Describe turns a chunk into a short
 * string, so a whole reply compares as a list. NoPauses takes the waiting out of retries. Recorded
 * fixtures are also replayed split at every byte boundary, to show that the result does not depend
 * on how the network divides the data.
 */
#include "provider/anthropic/client.h"

#include <gtest/gtest.h>

#include <any>

#include "base/format.h"
#include "i18n/messages.h"
#include "i18n/shown.h"
#include "i18n/testing.h"
#include "provider/errors.h"
#include "provider/foreign_answer.h"
#include "provider/openai/sse_server_test.h"
#include "provider/retry.h"

namespace kestrune::provider::anthropic {
namespace {

using testing::Reply;
using testing::SSEServer;
using Options = std::map<std::string, std::any, std::less<>>;

// The name "p" is the prefix expected in the error texts below, and the key is the one that the
// redaction and header tests look for.
Config MakeConfig(std::string base_url, Options extra = {}) {
  Config c;
  c.name = "p";
  c.base_url = std::move(base_url);
  c.model = "claude-x";
  c.api_key = "sk-ant";
  c.extra = std::move(extra);
  return c;
}

Message Msg(std::string role, std::string text) {
  Message m;
  m.role = std::move(role);
  m.content = std::move(text);
  return m;
}

// The tool's name is set on the message but never appears in the expected bodies: only the call id
// links a result to its call.
Message ToolResult(std::string id, std::string name, std::string text) {
  Message m = Msg("tool", std::move(text));
  m.tool_call_id = std::move(id);
  m.name = std::move(name);
  return m;
}

// The arguments are JSON text as a model would send it, spacing included, and may be empty.
ToolCall Call(std::string id, std::string name, std::string args) {
  ToolCall c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.arguments = std::move(args);
  return c;
}

// Compares whole bodies as strings, so key order, escaping and spacing are pinned as well as
// content. A change that only reorders fields fails here too.
TEST(AnthropicRequest, GoldenBodies) {
  Request full;
  full.messages = {Msg("system", "rules"),        Msg("system", ""),
                   Msg("system", "more <rules>"), Msg("user", "fix it"),
                   Msg("assistant", "looking"),   ToolResult("t1", "read", "file text"),
                   ToolResult("t2", "ls", ""),    Msg("user", "and then?")};
  // Index 4 is the assistant message, and the ids match the two tool results after it, so each
  // call has its result. The space after the colon must be gone from the expected body, and the
  // empty arguments of "ls" must become {}.
  full.messages[4].tool_calls = {Call("t1", "read", R"({"path": "a.go"})"), Call("t2", "ls", "")};
  full.messages[4].reasoning_content = "think";
  full.messages[4].reasoning_signature = "sig==";
  // "ls" has neither description nor schema: the first is left out of the body, the second
  // replaced by an empty object schema.
  full.tools = {{"read", "Read a file.", R"({"type":"object","properties":{"path":{"type":"string"}}})"},
                {"ls", "", ""}};
  full.temperature = 0.5;  // never sent

  Request no_system = full;
  // Removes the three system messages at the front. With no system text left, the cache marker
  // must move to the last tool.
  no_system.messages.erase(no_system.messages.begin(), no_system.messages.begin() + 3);
  // A positive limit replaces the default of 32768 that the other cases expect.
  no_system.max_tokens = 1000;

  Request replay;
  // Two assistant messages in a row must become one turn. The same request runs with and without
  // the thinking option, to show that the option alone decides about the replay.
  replay.messages = {Msg("user", "q"), Msg("assistant", "a"), Msg("assistant", "b"), Msg("user", "again")};
  replay.messages[1].reasoning_content = "r1";
  replay.messages[1].reasoning_signature = "s1";
  replay.messages[2].reasoning_content = "r2";  // no signature: not replayed

  Request images;
  images.messages = {Msg("user", "see")};
  // The middle entry is no data URL and must be skipped without failing the request, while the
  // images around it keep their order.
  images.messages[0].images = {"data:image/png;base64,AAAA", "not a data url", "data:image/jpeg;base64,BBBB"};

  struct Case {
    std::string name;
    Options options;
    Request request;
    std::string want;
  } cases[] =
      {
          {"system, tools, merged turns, cache markers, adaptive thinking",
           {{"thinking", std::string("adaptive")}, {"effort", std::string("high")}},
           full,
           R"j({"model":"claude-x","max_tokens":32768,"system":[{"type":"text","text":"rules"},{"type":"text","text":"more \u003crules\u003e","cache_control":{"type":"ephemeral"}}],"messages":[{"role":"user","content":[{"type":"text","text":"fix it"}]},{"role":"assistant","content":[{"type":"thinking","thinking":"think","signature":"sig=="},{"type":"text","text":"looking"},{"type":"tool_use","id":"t1","name":"read","input":{"path":"a.go"}},{"type":"tool_use","id":"t2","name":"ls","input":{}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"file text"},{"type":"tool_result","tool_use_id":"t2","content":"(no output)"},{"type":"text","text":"and then?","cache_control":{"type":"ephemeral"}}]}],"tools":[{"name":"read","description":"Read a file.","input_schema":{"type":"object","properties":{"path":{"type":"string"}}}},{"name":"ls","input_schema":{"type":"object","properties":{}}}],"thinking":{"type":"adaptive","display":"summarized"},"output_config":{"effort":"high"},"stream":true})j"},
          {"no system: the last tool is marked; thinking other than adaptive sends nothing but replays", {{"thinking", std::string("enabled")}, {"effort", std::string("high")}}, no_system, R"j({"model":"claude-x","max_tokens":1000,"messages":[{"role":"user","content":[{"type":"text","text":"fix it"}]},{"role":"assistant","content":[{"type":"thinking","thinking":"think","signature":"sig=="},{"type":"text","text":"looking"},{"type":"tool_use","id":"t1","name":"read","input":{"path":"a.go"}},{"type":"tool_use","id":"t2","name":"ls","input":{}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"file text"},{"type":"tool_result","tool_use_id":"t2","content":"(no output)"},{"type":"text","text":"and then?","cache_control":{"type":"ephemeral"}}]}],"tools":[{"name":"read","description":"Read a file.","input_schema":{"type":"object","properties":{"path":{"type":"string"}}}},{"name":"ls","input_schema":{"type":"object","properties":{}},"cache_control":{"type":"ephemeral"}}],"stream":true})j"},
          {"without the thinking option nothing is replayed; consecutive assistant messages merge",
           {},
           replay,
           R"j({"model":"claude-x","max_tokens":32768,"messages":[{"role":"user","content":[{"type":"text","text":"q"}]},{"role":"assistant","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]},{"role":"user","content":[{"type":"text","text":"again","cache_control":{"type":"ephemeral"}}]}],"stream":true})j"},
          {"replay needs both reasoning and signature",
           {{"thinking", std::string("enabled")}},
           replay,
           R"j({"model":"claude-x","max_tokens":32768,"messages":[{"role":"user","content":[{"type":"text","text":"q"}]},{"role":"assistant","content":[{"type":"thinking","thinking":"r1","signature":"s1"},{"type":"text","text":"a"},{"type":"text","text":"b"}]},{"role":"user","content":[{"type":"text","text":"again","cache_control":{"type":"ephemeral"}}]}],"stream":true})j"},
          {"vision: data URLs become base64 image blocks, anything else is skipped", {{"vision", true}}, images, R"j({"model":"claude-x","max_tokens":32768,"messages":[{"role":"user","content":[{"type":"text","text":"see"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}},{"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"BBBB"},"cache_control":{"type":"ephemeral"}}]}],"stream":true})j"},
          {"vision off: text only",
           {},
           images,
           R"j({"model":"claude-x","max_tokens":32768,"messages":[{"role":"user","content":[{"type":"text","text":"see","cache_control":{"type":"ephemeral"}}]}],"stream":true})j"},
      };
  for (const auto& c : cases) {
    // Nothing is sent in this test, so the address only has to be accepted by the constructor.
    auto client = NewClient(MakeConfig("https://api.example.com", c.options));
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    auto body = (*client)->EncodeRequest(c.request);
    ASSERT_TRUE(body.has_value()) << c.name << ": " << body.error().Text();
    // The body ends in one newline, added here to keep the literals above readable.
    EXPECT_EQ(*body, c.want + "\n") << c.name;
  }
}

// Slashes are removed before a single "/v1" is: "/v1//" loses both, while "/v1/v1" keeps its first
// part. A bare "/v1" leaves nothing and gives the default. A path such as "/anthropic" is not
// touched.
TEST(AnthropicClient, NewAndBaseURL) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", std::string(kDefaultBaseURL)},
      {"https://gw.example.com/v1", "https://gw.example.com"},
      {"https://gw.example.com/v1//", "https://gw.example.com"},
      {"https://gw.example.com/v1/v1", "https://gw.example.com/v1"},
      {"https://gw.example.com/anthropic", "https://gw.example.com/anthropic"},
      {"/v1", std::string(kDefaultBaseURL)},
  };
  // Dereferences the result directly, so each address in the table has to give a client.
  for (const auto& c : cases) EXPECT_EQ((*NewClient(MakeConfig(c.in)))->base_url(), c.want) << c.in;

  Config no_model = MakeConfig("");
  // The name stays set because the expected message quotes it.
  no_model.model = "";
  auto r = NewClient(no_model);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), R"(anthropic: model is required for provider "p")");

  netclient::ProxySettings bad;
  bad.mode = "custom";
  bad.server = "proxy.example.com";
  // Outside the range of ports, so building the HTTP client must fail. The error comes from
  // NewClient itself, before any request.
  bad.port = 99999;
  auto r2 = NewClient(MakeConfig("", {{"proxy_spec", bad}}));
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().Text(), "anthropic: network: network proxy port must be 1..65535");

  EXPECT_EQ(mapStopReason("end_turn"), "stop");
  EXPECT_EQ(mapStopReason("stop_sequence"), "stop");
  EXPECT_EQ(mapStopReason("tool_use"), "tool_calls");
  EXPECT_EQ(mapStopReason("max_tokens"), "length");
  // Reasons without a counterpart pass through unchanged, and so does an empty one.
  EXPECT_EQ(mapStopReason("refusal"), "refusal");
  EXPECT_EQ(mapStopReason(""), "");

  // The kind may already have been registered during static initialization, so this also shows
  // that a further call does no harm.
  RegisterKind();
  // Goes through the registry by kind, unlike the other tests, which call NewClient directly.
  auto p = provider::New("anthropic", MakeConfig(""));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ((*p)->Name(), "p");
}

// ---- streams ----

std::string Event(std::string_view type, Json body) {
  // The type is written into the JSON as well as the "event:" line, because the client reads it
  // only from the JSON. The body must be an object for this to work.
  body["type"] = type;
  return "event: " + std::string(type) + "\ndata: " + MustMarshal(body) + "\n\n";
}
// The output count of 1 is a decoy: the client takes output only from message_delta, so the 1 must
// not show up in any expected usage.
std::string Start(int in, int creation, int read) {
  return Event("message_start", {{"message",
                                  {{"id", "msg_1"},
                                   {"usage",
                                    {{"input_tokens", in},
                                     {"cache_creation_input_tokens", creation},
                                     {"cache_read_input_tokens", read},
                                     {"output_tokens", 1}}}}}});
}
// The index ties a block's start, deltas and stop together, and the client looks up tool calls by
// it.
std::string BlockStart(int index, Json block) {
  return Event("content_block_start", {{"index", index}, {"content_block", block}});
}
std::string BlockDelta(int index, Json delta) {
  return Event("content_block_delta", {{"index", index}, {"delta", delta}});
}
std::string BlockStop(int index) {
  return Event("content_block_stop", {{"index", index}});
}
// Reports output alone, so the input and cache figures given by Start must survive it.
std::string MessageDelta(std::string_view stop, int output) {
  return Event("message_delta", {{"delta", {{"stop_reason", stop}}}, {"usage", {{"output_tokens", output}}}});
}
// Ends a reply properly. Sent alone it is already a complete answer without content.
const std::string kStop = Event("message_stop", Json::object());
// Carries no content and gives no chunk, but is still a data line of a genuine event stream.
const std::string kPing = Event("ping", Json::object());

// The strings show what the tests care about: a signature after "|sig:", a call cut at the limit
// by "|cut". A finished call reads as "call:", then id, name and arguments separated by slashes.
std::string Describe(const Chunk& c) {
  switch (c.type) {
    case ChunkType::kText:
      return "text:" + c.text;
    case ChunkType::kReasoning:
      return "reasoning:" + c.text + (c.signature.empty() ? "" : "|sig:" + c.signature);
    case ChunkType::kToolCallStart:
      return "start:" + c.tool_call->id + "/" + c.tool_call->name;
    case ChunkType::kToolCall:
      return "call:" + c.tool_call->id + "/" + c.tool_call->name + "/" + c.tool_call->arguments +
             (c.tool_call->cut ? "|cut" : "");
    case ChunkType::kUsage: {
      // The client fills the usage of each usage chunk it sends, so this is not checked for null.
      const Usage& u = *c.usage;
      return Sprintf("usage:%d/%d/%d hit=%d miss=%d finish=%s", u.prompt_tokens, u.completion_tokens,
                     u.total_tokens, u.cache_hit_tokens, u.cache_miss_tokens, u.finish_reason);
    }
    case ChunkType::kDone:
      return "done";
    case ChunkType::kError:
      return "error:" + c.err.Text();
    default:
      // A chunk type not expected here shows up as a mismatch in the compared list instead of
      // being skipped.
      return "?";
  }
}

// The wait returns at once and is true only for a cancelled context, which is how a broken-off
// pause is told from a finished one. Retries therefore follow each other without delay but still
// respect cancellation.
Context NoPauses() {
  RetryPolicy p;
  p.wait = [](const Context& ctx, Duration) { return ctx.Done(); };
  p.jitter = [] { return Duration::zero(); };
  return WithRetryPolicy(Context::Background(), p);
}

Request Hello() {
  Request r;
  r.messages = {Msg("user", "hi")};
  return r;
}

// Drains a stream until it closes and checks what holds for each reply collected here: exactly one
// done or error chunk, and that one last.
std::vector<Chunk> Collect(const ChunkStream& stream) {
  // Only a guard: a producer that never closes its channel fails the test after two minutes
  // instead of hanging it.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::minutes(2));
  std::vector<Chunk> out;
  while (auto c = stream->Recv(ctx)) out.push_back(std::move(*c));
  // Recv also returns nothing when the deadline passes, so this tells a closed stream from one
  // that was given up on.
  EXPECT_FALSE(ctx.Done()) << "stream did not close";
  int ends = 0;
  for (const auto& c : out) ends += c.type == ChunkType::kDone || c.type == ChunkType::kError;
  EXPECT_EQ(ends, 1);
  // back() needs an element. An empty stream has already failed the count above.
  if (!out.empty()) {
    EXPECT_TRUE(out.back().type == ChunkType::kDone || out.back().type == ChunkType::kError);
  }
  cancel();
  return out;
}

// For replies that are expected to start. If Stream itself fails, the failure is recorded and an
// empty list returned, so the caller's comparison fails too instead of crashing.
std::vector<std::string> StreamOnce(SSEServer& server, std::shared_ptr<Client> client) {
  auto stream = client->Stream(NoPauses(), Hello());
  EXPECT_TRUE(stream.has_value()) << (stream ? "" : stream.error().Text());
  if (!stream) return {};
  std::vector<std::string> out;
  for (const auto& c : Collect(*stream)) out.push_back(Describe(c));
  (void)server;
  return out;
}

// In the first case the prompt is 10 + 5 + 100 = 115 and the total 135, with 100 hit and 5 + 10 =
// 15 missed. The empty first piece of input adds nothing to the arguments. In the redaction case
// the escape character becomes U+FFFD, and the carriage return and the newline become one space
// each.
TEST(AnthropicStream, EventStreams) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::vector<std::string> want;
  } cases[] = {
      {"thinking, signature, text and a tool call in pieces; usage at the end",
       {Start(10, 5, 100), kPing, BlockStart(0, {{"type", "thinking"}, {"thinking", ""}}),
        BlockDelta(0, {{"type", "thinking_delta"}, {"thinking", "plan"}}),
        BlockDelta(0, {{"type", "signature_delta"}, {"signature", "EqQB"}}), BlockStop(0),
        BlockStart(1, {{"type", "text"}, {"text", ""}}),
        BlockDelta(1, {{"type", "text_delta"}, {"text", "Let me look."}}), BlockStop(1),
        BlockStart(2, {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "read"}, {"input", Json::object()}}),
        BlockDelta(2, {{"type", "input_json_delta"}, {"partial_json", ""}}),
        BlockDelta(2, {{"type", "input_json_delta"}, {"partial_json", "{\"path\":"}}),
        BlockDelta(2, {{"type", "input_json_delta"}, {"partial_json", " \"a.go\"}"}}), BlockStop(2),
        MessageDelta("tool_use", 20), kStop},
       {"reasoning:plan", "reasoning:|sig:EqQB", "text:Let me look.", "start:toolu_1/read",
        "call:toolu_1/read/{\"path\": \"a.go\"}", "usage:115/20/135 hit=100 miss=15 finish=tool_calls",
        "done"}},
      {"no usage at all: done alone after the text",
       {BlockStart(0, {{"type", "text"}}), BlockDelta(0, {{"type", "text_delta"}, {"text", "ok"}}),
        BlockStop(0), kStop},
       {"text:ok", "done"}},
      {"a stop reason without message_stop is a complete answer",
       {Start(1, 0, 0), BlockDelta(0, {{"type", "text_delta"}, {"text", "ok"}}), MessageDelta("end_turn", 2)},
       {"text:ok", "usage:1/2/3 hit=0 miss=1 finish=stop", "done"}},
      {"a tool call whose block never stops is not delivered",
       {BlockStart(0, {{"type", "tool_use"}, {"id", "t"}, {"name", "x"}}),
        BlockDelta(0, {{"type", "input_json_delta"}, {"partial_json", "{"}}), kStop},
       {"start:t/x", "done"}},
      {"an error event shows the service's message",
       {BlockDelta(0, {{"type", "text_delta"}, {"text", "a"}}),
        Event("error", {{"error", {{"type", "not_found_error"}, {"message", "model: claude-x not found"}}}})},
       {"text:a", "error:p: model: claude-x not found"}},
      {"made safe to show: the key redacted, escapes and line breaks defused",
       {Event("error", {{"error", {{"message", "bad key sk-ant\x1b[2J\r\nforged: line"}}}})},
       {"error:p: bad key [redacted]\uFFFD[2J  forged: line"}},
      {"an error event without a message", {Event("error", {{"error", {{"type", "x"}}}})}, {"error:p: stream error"}},
      {"an event that does not decode",
       {"data: {\"type\":\"content_block_delta\",\"index\":\"zero\"}\n\n"},
       {"error:p: decode stream: json: cannot unmarshal string into field \"index\" of type int64"}},
  };
  for (const auto& c : cases) {
    // A new server for each case, so no scripted reply is left over for the next one.
    SSEServer server;
    server.PushStream(c.pieces);
    EXPECT_EQ(StreamOnce(server, *NewClient(MakeConfig(server.url()))), c.want) << c.name;
  }
}

TEST(AnthropicStream, EndWithoutMessageStopIsInterrupted) {
  SSEServer server;
  // The call is closed and its arguments are whole, yet neither a stop reason nor "message_stop"
  // follows. Such a call must not be handed over, since a consumer might run it on the strength of
  // half a reply.
  server.PushStream({Start(3, 0, 0), BlockStart(0, {{"type", "tool_use"}, {"id", "t"}, {"name", "x"}}),
                     BlockDelta(0, {{"type", "input_json_delta"}, {"partial_json", "{\"a\":1}"}}),
                     BlockStop(0)});
  auto chunks = Collect(*(*NewClient(MakeConfig(server.url())))->Stream(NoPauses(), Hello()));
  // The finished call is held for the stop reason, which never came: only its start went out.
  ASSERT_EQ(chunks.size(), 2u);
  // Sent when the block opened, so it was out before the end was known. It also makes the failure
  // count as an interruption.
  EXPECT_EQ(chunks[0].type, ChunkType::kToolCallStart);
  const Error& err = chunks.back().err;
  EXPECT_EQ(err.Text(), "p: stream ended before completion: unexpected EOF");
  EXPECT_TRUE(IsStreamInterrupted(err));
  EXPECT_EQ(ClassifyFailure(err).code, "connection");

  SSEServer silent;
  // A ping sends no chunk, so this stream breaks off with nothing produced. The text of the error
  // is the same as above, but it must not be marked as interrupted.
  silent.PushStream({kPing});
  auto nothing = Collect(*(*NewClient(MakeConfig(silent.url())))->Stream(NoPauses(), Hello()));
  ASSERT_EQ(nothing.size(), 1u);
  EXPECT_EQ(nothing[0].err.Text(), "p: stream ended before completion: unexpected EOF");
  EXPECT_FALSE(IsStreamInterrupted(nothing[0].err));  // nothing had arrived
}

// A messages address that answers with a web page fails as a stream that ended, for
// the log, and is said as that page to a person; a stream of pings that ends is a
// broken connection still.
TEST(AnthropicStream, AWebPageInPlaceOfTheStreamIsSaidAsThat) {
  SSEServer site;
  Reply page;
  // The content type and the body both say that this is a page and not an event stream.
  page.content_type = "text/html";
  page.body = "<!DOCTYPE html><html><body>Build with our models</body></html>";
  site.Push(page);
  auto chunks = Collect(*(*NewClient(MakeConfig(site.url())))->Stream(NoPauses(), Hello()));
  ASSERT_EQ(chunks.size(), 1u);
  const Error& err = chunks[0].err;
  // Text and class stay those of a broken stream. The extra finding is attached to the error and
  // found through As.
  EXPECT_EQ(err.Text(), "p: stream ended before completion: unexpected EOF");
  EXPECT_EQ(ClassifyFailure(err).code, "connection");
  ASSERT_NE(err.As<NotServiceAPI>(), nullptr);
  // The message names the full request address, not only the base URL that was configured.
  const std::string address = site.url() + "/v1/messages";
  {
    // Kept in its own block so that this interface language is gone before the English one is set.
    i18n::testing::ScopedInterface chinese(i18n::TraditionalChinese());
    EXPECT_EQ(i18n::SayAgain(err),
              "p：" + address + " 回傳的是網頁，而不是模型服務的 API — 請在 設定 › 模型 中檢查基礎 URL");
  }
  i18n::testing::ScopedInterface english(i18n::English());
  EXPECT_EQ(i18n::SayAgain(err),
            "p: " + address +
                " answered with a web page, not the model service's API — check the base URL in "
                "Settings › Models");

  // The counterpart: this reply also ends too early without content, but its lines are events, so
  // it must not be taken for a web page.
  SSEServer pings;
  pings.PushStream({kPing, kPing});
  auto nothing = Collect(*(*NewClient(MakeConfig(pings.url())))->Stream(NoPauses(), Hello()));
  ASSERT_EQ(nothing.size(), 1u);
  EXPECT_EQ(nothing[0].err.As<NotServiceAPI>(), nullptr);
}

// Three ways for a reply to end badly after its first text: the connection breaks, it falls
// silent, or the caller cancels. In none of them may a done chunk appear.
TEST(AnthropicStream, CutStallAndCancel) {
  {
    SSEServer server;
    server.PushStream({BlockDelta(0, {{"type", "text_delta"}, {"text", "par"}})}, Reply::End::kCut);
    auto chunks = Collect(*(*NewClient(MakeConfig(server.url())))->Stream(NoPauses(), Hello()));
    ASSERT_EQ(chunks.size(), 2u);
    // Only the start of the text is compared, as the rest comes from the transport; IsConnReset
    // checks the cause.
    EXPECT_TRUE(chunks[1].err.Text().starts_with("p: read stream: ")) << chunks[1].err.Text();
    EXPECT_TRUE(IsConnReset(chunks[1].err));
    EXPECT_EQ(server.count(), 1u);  // never re-sent
  }
  {
    SSEServer server;
    server.PushStream({BlockDelta(0, {{"type", "text_delta"}, {"text", "a"}})}, Reply::End::kStall);
    auto client = *NewClient(MakeConfig(server.url()));
    // Short enough for a quick test in place of the default of 120 seconds. The expected message
    // quotes the value, so both must change together.
    client->set_idle_timeout(std::chrono::milliseconds(120));
    auto chunks = Collect(*client->Stream(NoPauses(), Hello()));
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[1].err.Text(), "p: stream stalled — no data for 120ms, connection likely dropped");
  }
  {
    SSEServer server;
    server.PushStream({BlockDelta(0, {{"type", "text_delta"}, {"text", "a"}})}, Reply::End::kStall);
    // Cancellation reaches the producer through this context, which Stream received.
    auto [ctx, cancel] = WithCancel(NoPauses());
    auto stream = (*NewClient(MakeConfig(server.url())))->Stream(ctx, Hello());
    ASSERT_TRUE(stream.has_value());
    // Waits for the first text, so that the cancellation meets a reader already blocked on a
    // silent connection and not the sending of the request.
    ASSERT_TRUE((*stream)->Recv(Context::Background()).has_value());
    cancel();
    // The stream's own context is cancelled by now, so draining needs another one. Its deadline
    // only limits how long a stream that fails to close can hold up the test.
    auto [wait, stop] = WithTimeout(Context::Background(), std::chrono::seconds(60));
    while (auto c = (*stream)->Recv(wait)) EXPECT_NE(c->type, ChunkType::kDone);
    EXPECT_FALSE(wait.Done()) << "the stream did not close after cancellation";
    stop();
  }
}

// One server checks the key header and custom headers, the other the bearer form. Each must have
// received exactly one request.
TEST(AnthropicStream, RequestHeaders) {
  SSEServer server;
  server.PushStream({kStop});
  // The trailing "/v1/" must not be doubled in the path. The custom version header has spaces
  // around its name and must still be recognised as reserved, so the client's own version stands.
  auto client = *NewClient(
      MakeConfig(server.url() + "/v1/",
                 {{"headers", std::map<std::string, std::string>{
                                  {"x-beta", " "}, {" anthropic-version ", "1999"}, {"x-team", "t"}}}}));
  Collect(*client->Stream(NoPauses(), Hello()));
  SSEServer bearer;
  bearer.PushStream({kStop});
  Config c = MakeConfig(bearer.url(), {{"auth_header", true}});
  // Without "key_required" an empty key does not stop the request.
  c.api_key = "";
  Collect(*(*NewClient(c))->Stream(NoPauses(), Hello()));

  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/v1/messages");
  EXPECT_EQ(got[0].Header("x-api-key"), "sk-ant");
  EXPECT_EQ(got[0].Header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(got[0].Header("Accept"), "text/event-stream");
  EXPECT_EQ(got[0].Header("X-Team"), "t");
  // Ties the golden bodies to the wire: what EncodeRequest returns is what the server received.
  EXPECT_EQ(got[0].body, *client->EncodeRequest(Hello()));
  // The port has letters in it. The address is checked when the request is built, so Stream fails
  // directly, and the text names the complete address it tried.
  auto bad = (*NewClient(MakeConfig("http://gw.example.invalid:8o8o")))->Stream(NoPauses(), Hello());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(
      bad.error().Text(),
      R"(p: build request: parse "http://gw.example.invalid:8o8o/v1/messages": invalid port ":8o8o" after host)");

  auto b = bearer.received();
  ASSERT_EQ(b.size(), 1u);
  // With an empty key little more than the scheme is left of the value, so only its beginning is
  // compared.
  EXPECT_TRUE(b[0].Header("Authorization").starts_with("Bearer")) << b[0].Header("Authorization");
  // The two credential headers exclude each other.
  EXPECT_EQ(b[0].headers.count("x-api-key"), 0u);
}

std::vector<std::string> DescribeAll(const std::vector<Chunk>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(Describe(c));
  return out;
}

std::string Fixture(const std::string& name) {
  std::string bytes = testing::FixtureBytes(std::string(KESTRUNE_TESTDATA) + "/" + name);
  // A missing or empty fixture is reported by name here, instead of as a puzzling mismatch later.
  EXPECT_FALSE(bytes.empty()) << name;
  return bytes;
}

// The body is handed to the server as separate pieces, so a test controls where it is split.
Reply Pieces(std::vector<std::string> pieces) {
  Reply r;
  r.pieces = std::move(pieces);
  return r;
}

// What the client must make of "usage_in_message_delta.sse", shared with the overload test, where
// the same fixture answers the resend. 4000 hit and 1500 missed make 5500, and 42 more give 5542.
const std::vector<std::string> kDeltaUsageChunks = {
    "text:Hallo, Wölt", "usage:5500/42/5542 hit=4000 miss=1500 finish=stop", "done"};

// Streams as services send them, byte for byte, each replayed cut at every byte
// boundary: what the client makes of one never depends on where the network split it.
TEST(AnthropicStream, ServiceVariantsAtEveryByteBoundary) {
  struct Case {
    std::string fixture;
    std::vector<std::string> want;
  } cases[] = {
      // The limit came inside the call's input: the call is marked cut.
      {"tool_use_cut_at_max_tokens.sse",
       {"text:Writing it.", "start:toolu_a/write_file",
        "call:toolu_a/write_file/{\"path\": \"mark.txt\", \"content\": \"gr\xC3\xBC|cut",
        "usage:310/64/374 hit=0 miss=310 finish=length", "done"}},
      // The input and cache figures come only with the end of the message.
      {"usage_in_message_delta.sse", kDeltaUsageChunks},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    SSEServer server;
    // One client serves all the cuts, so anything left over from an earlier reply would show in a
    // later one.
    auto client = *NewClient(MakeConfig(server.url()));
    // A cut can fall inside a line, between a carriage return and its newline if there is one, or
    // within a character of several bytes, such as the two bytes of the ü in the expected
    // arguments.
    for (auto& pieces : testing::EveryCut(Fixture(c.fixture))) {
      // The size of the first piece is the place of the cut, shown when a check fails. It must be
      // read before the pieces are moved into the script.
      SCOPED_TRACE(pieces[0].size());
      server.Script({Pieces(std::move(pieces))});
      auto got = DescribeAll(Collect(*client->Stream(NoPauses(), Hello())));
      EXPECT_EQ(got, c.want);
      if (got != c.want) break;  // one boundary shows it; on to the next fixture
    }
  }
}

// Which calls the output limit cut: those still open or not one whole object when it
// came; under another stop reason a block left open is dropped, as it always was.
TEST(AnthropicStream, CallsCutAtTheOutputLimit) {
  // The empty input object in the start event is not taken as arguments. The case closed without
  // input therefore expects nothing after the last slash, not {}.
  auto call = [](int index, std::string id) {
    return BlockStart(index,
                      {{"type", "tool_use"}, {"id", id}, {"name", "write_file"}, {"input", Json::object()}});
  };
  // The text may stop in the middle of a value, which is how a call looks when the limit
  // interrupts it.
  auto input = [](int index, std::string json) {
    return BlockDelta(index, {{"type", "input_json_delta"}, {"partial_json", json}});
  };
  struct Case {
    std::string name;
    std::vector<std::string> events;
    std::vector<std::string> want_calls;
  } cases[] = {
      {"open when the limit came",
       {Start(5, 0, 0), call(0, "a"), input(0, R"({"path":"x"})"), BlockStop(0), call(1, "b"),
        input(1, R"({"path":"ma)"), MessageDelta("max_tokens", 9), kStop},
       {R"(call:a/write_file/{"path":"x"})", R"(call:b/write_file/{"path":"ma|cut)"}},
      {"closed and whole, or closed without input",
       {Start(5, 0, 0), call(0, "a"), input(0, R"({"path":"x"})"), BlockStop(0), call(1, "b"), BlockStop(1),
        MessageDelta("max_tokens", 9), kStop},
       {R"(call:a/write_file/{"path":"x"})", "call:b/write_file/"}},
      {"open without input",
       {Start(5, 0, 0), call(0, "a"), MessageDelta("max_tokens", 9), kStop},
       {"call:a/write_file/|cut"}},
      {"left open under another stop reason",
       {Start(5, 0, 0), call(0, "a"), input(0, R"({"path":"x)"), MessageDelta("tool_use", 9), kStop},
       {}},
  };
  // In the first case call a is closed and whole and stays unmarked, although the reply hit the
  // limit; only b, still open, gets "|cut". An open call without input is cut as well, since its
  // arguments may not have begun.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SSEServer server;
    server.PushStream(c.events);
    std::vector<std::string> calls;
    for (const Chunk& chunk : Collect(*(*NewClient(MakeConfig(server.url())))->Stream(NoPauses(), Hello())))
      if (chunk.type == ChunkType::kToolCall) calls.push_back(Describe(chunk));
    // The last case expects an empty list: its call was announced by a start chunk, which this
    // loop filters out, but is never delivered.
    EXPECT_EQ(calls, c.want_calls);
  }
}

// The input and cache figures come with the start, with the end, or with both, as
// zeros at the one and the real figures at the other.
TEST(AnthropicStream, UsageFiguresFromStartOrEnd) {
  // Takes the whole usage object, unlike MessageDelta, so a case can put input and cache figures
  // at the end.
  auto end = [](Json usage) {
    return Event("message_delta", {{"delta", {{"stop_reason", "end_turn"}}}, {"usage", usage}});
  };
  struct Case {
    std::string name;
    std::vector<std::string> events;
    std::string want;
  } cases[] = {
      {"start only",
       {Start(100, 20, 300), end({{"output_tokens", 7}}), kStop},
       "usage:420/7/427 hit=300 miss=120 finish=stop"},
      {"end only",
       {Start(0, 0, 0),
        end({{"input_tokens", 100},
             {"cache_creation_input_tokens", 20},
             {"cache_read_input_tokens", 300},
             {"output_tokens", 7}}),
        kStop},
       "usage:420/7/427 hit=300 miss=120 finish=stop"},
      {"zeros at the end",
       {Start(100, 20, 300),
        end({{"input_tokens", 0},
             {"cache_creation_input_tokens", 0},
             {"cache_read_input_tokens", 0},
             {"output_tokens", 7}}),
        kStop},
       "usage:420/7/427 hit=300 miss=120 finish=stop"},
  };
  // The three cases expect the same line, with a prompt of 100 + 20 + 300 = 420, wherever the
  // figures came from. Zeros at the end must not wipe out those of the start, and real figures at
  // the end must replace its zeros.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SSEServer server;
    server.PushStream(c.events);
    std::vector<std::string> usage;
    for (const Chunk& chunk : Collect(*(*NewClient(MakeConfig(server.url())))->Stream(NoPauses(), Hello())))
      if (chunk.type == ChunkType::kUsage) usage.push_back(Describe(chunk));
    // Comparing with a list of one also shows that usage is reported once, although two events
    // carried figures.
    EXPECT_EQ(usage, std::vector<std::string>{c.want});
  }
}

// An overload the stream reports after the 200 and before any content is retried as
// a 529 is: announced as the same failure, paused, sent again.
TEST(AnthropicStream, OverloadBeforeContentIsRetriedAsA529) {
  // One fixture reports the overload straight after the headers, the other after a message_start.
  // That event sends no chunk, so both must still be retried.
  for (std::string fixture : {"overloaded_after_200.sse", "overloaded_after_message_start.sse"}) {
    SCOPED_TRACE(fixture);
    SSEServer server;
    auto client = *NewClient(MakeConfig(server.url()));
    for (auto& pieces : testing::EveryCut(Fixture(fixture))) {
      SCOPED_TRACE(pieces[0].size());
      // The first request gets the overload, cut at the current place, and the second a complete
      // reply.
      server.Script({Pieces(std::move(pieces)), Pieces({Fixture("usage_in_message_delta.sse")})});
      std::vector<RetryInfo> notes;
      Context ctx = WithRetryNotify(NoPauses(), [&](const RetryInfo& i) { notes.push_back(i); });
      // The server keeps counting across the cuts, so only the difference belongs to this one.
      size_t before = server.count();
      auto got = DescribeAll(Collect(*client->Stream(ctx, Hello())));
      // The chunks are those of the second reply alone; the failed first attempt leaves no trace
      // in the stream.
      EXPECT_EQ(got, kDeltaUsageChunks);
      EXPECT_EQ(server.count() - before, 2u);
      // Stops at the first bad cut, and also protects the access to notes[0] below when there was
      // no notice.
      if (got != kDeltaUsageChunks || notes.size() != 1u) {
        ADD_FAILURE() << "retry notices: " << notes.size();
        break;
      }
      EXPECT_EQ(notes[0].attempt, 1);
      EXPECT_EQ(notes[0].max, 10);
      // The notice reads like a real 529, although the response that carried the overload had
      // status 200.
      EXPECT_EQ(notes[0].err.Text(), "p: status 529");
    }
  }

  // An overload that never lifts ends after the retries a 529 gets.
  SSEServer busy;
  // This single scripted reply is what each of the requests below is answered with.
  busy.Script({Pieces({Fixture("overloaded_after_200.sse")})});
  std::vector<int> attempts;
  Context ctx = WithRetryNotify(NoPauses(), [&](const RetryInfo& i) { attempts.push_back(i.attempt); });
  auto chunks = Collect(*(*NewClient(MakeConfig(busy.url())))->Stream(ctx, Hello()));
  // The retries reach the caller only as notices. The stream itself holds nothing but the final
  // error.
  EXPECT_EQ(DescribeAll(chunks), std::vector<std::string>{"error:p: status 529"});
  EXPECT_EQ(ClassifyFailure(chunks.back().err).code, "server_busy");
  // One first request and ten resends.
  EXPECT_EQ(busy.count(), 11u);
  // There is one notice before each resend. The eleventh overload has none, because nothing
  // follows it.
  EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

  // After content the overload ends the reply: what arrived cannot be taken back.
  SSEServer late;
  late.PushStream(
      {BlockDelta(0, {{"type", "text_delta"}, {"text", "par"}}), Fixture("overloaded_after_200.sse")});
  auto cut = Collect(*(*NewClient(MakeConfig(late.url())))->Stream(NoPauses(), Hello()));
  // Once text is out, the error shows the service's own message instead of the 529 used for
  // retries.
  EXPECT_EQ(DescribeAll(cut), (std::vector<std::string>{"text:par", "error:p: Overloaded"}));
  // One request only: a resend would have repeated text that the caller already has.
  EXPECT_EQ(late.count(), 1u);
}

}  // namespace
}  // namespace kestrune::provider::anthropic
