/*
 * Drives TurnEngine::stream with scripted chunks and checks both outputs of a round: the returned
 * RoundResult and the events recorded by the sink. RoundFixture wires a provider, sink, session
 * and two tools into an engine, and most tests differ just in the chunks and options they pass.
 * Tables cover reasoning with and without a hook, stream errors and image failures. Two tests go
 * beyond a plain script: one cancels from a second thread, the other sends real HTTP requests to a
 * loopback server to provoke retries.
 */
#include "agent/model_round.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/agent_steps.h"
#include "agent/context_values.h"
#include "agent/test_util.h"
#include "netclient/testpeers_test.h"
#include "provider/errors.h"
#include "provider/retry.h"
#include "tool/test_tool.h"

namespace kestrune::agent {
namespace {

using namespace testing;  // NOLINT: the chunk builders
using provider::ChunkType;

// The parts stay reachable after construction, so a test can still change the provider or the
// session before Run and inspect the sink and the sent requests afterwards.
struct RoundFixture {
  std::shared_ptr<ScriptedProvider> prov = std::make_shared<ScriptedProvider>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  SessionPtr session = NewSession("sys");
  std::shared_ptr<tool::Registry> registry = std::make_shared<tool::Registry>();
  TurnEnginePtr agent;

  explicit RoundFixture(std::vector<provider::Chunk> chunks, AgentOptions opts = {}) {
    prov->chunks_ = std::move(chunks);
    registry->Add(tool::testing::Fake("read_file"));
    // The last argument makes this tool a writer, the counterpart to the read-only read_file in
    // the dispatch and lookup checks.
    registry->Add(std::make_shared<tool::testing::FakeTool>("edit_file", "{}", "edit", false));
    agent = NewTurnEngine(prov, registry, session, sink, std::move(opts));
  }
  // Runs as round 1 with the schemas of both tools; a test that needs another round number calls
  // stream itself.
  RoundResult Run(const Context& ctx = Context()) { return agent->stream(ctx, 1, registry->Schemas()); }
};

// Answers with a fixed replacement and remembers what it was given. HasPostLLMCall returning true
// is what makes stream hold the reasoning back.
class PostHook : public ToolHooks {
 public:
  explicit PostHook(std::string replacement) : replacement_(std::move(replacement)) {}
  bool HasPostLLMCall() override { return true; }
  std::string PostLLMCall(const Context&, std::string_view reasoning, int round) override {
    // Text and round are joined into one string, so "raw" in round 3 is checked as "raw@3".
    seen_ = std::string(reasoning) + "@" + std::to_string(round);
    return replacement_;
  }
  void PostToolUse(const Context&, std::string_view, std::string_view, std::string_view) override {}
  std::string PreCompact(const Context&, std::string_view) override { return ""; }
  PreToolUseResult PreToolUse(const Context&, std::string_view, std::string_view) override { return {}; }
  void SubagentStop(const Context&, std::string_view) override {}
  std::string replacement_, seen_;
};

// Supplies one fixed citation, enough to see that the message event picks it up from the compiler
// turn.
class CitingTurn : public MemoryCompilerTurn {
 public:
  std::vector<provider::MemoryCitation> MemoryCitations() const override {
    return {{"m1", "MEMORY.md", 3, 4, "", ""}};
  }
};

// A stream that closes without a chunk is a successful, empty round: no error and not even a
// message event.
TEST(ModelRound, EmptyStream) {
  RoundFixture f({});
  RoundResult r = f.Run();
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.text.empty() && r.reasoning.empty() && r.tool_calls.empty() && r.images.empty());
  EXPECT_FALSE(r.usage);
  EXPECT_TRUE(f.sink->events().empty());
}

TEST(ModelRound, Request) {
  struct Case {
    double temperature;
    // Temperature 0 is expected to leave the field unset in the request rather than send a zero.
    std::optional<double> want;
  } cases[] = {{0, std::nullopt}, {0.7, 0.7}};
  for (const auto& c : cases) {
    AgentOptions opts;
    opts.temperature = c.temperature;
    RoundFixture f({}, opts);
    f.session->Add(Msg("user", "hi"));
    // The spaces around the prompt check that it is trimmed on its way into the request.
    f.Run(WithProviderPrompt(Context(), "  hi  "));
    auto req = f.prov->requests().at(0);
    EXPECT_EQ(req.temperature, c.want);
    EXPECT_EQ(req.prompt, "hi");
    // The system message of the fixture plus the added user message; the provider prompt is a
    // field of its own and adds no third message.
    EXPECT_EQ(req.messages.size(), 2u);
    EXPECT_EQ(req.tools.size(), 2u);
    EXPECT_EQ(req.max_tokens, 0);
    EXPECT_FALSE(req.image_generation);
  }
}

// Mixes text with two announced calls of which just c1 is completed, so the result has one tool
// call while the sink has two dispatch events.
TEST(ModelRound, TextToolCallsAndEvents) {
  RoundFixture f({TextChunk("Hello "), ToolCallChunk(ChunkType::kToolCallStart, "c1", "read_file"),
                  ToolCallChunk(ChunkType::kToolCallStart, "c2", "edit_file"),
                  ToolCallChunk(ChunkType::kToolCall, "c1", "read_file", R"({"path":"a"})"), TextChunk(""),
                  TextChunk("world\n[goal:complete]"), DoneChunk(), TextChunk("\nmore")});
  RoundResult r = f.Run();
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.text, "Hello world\n[goal:complete]\nmore");  // chunks after done still count
  ASSERT_EQ(r.tool_calls.size(), 1u);
  EXPECT_EQ(r.tool_calls[0].arguments, R"({"path":"a"})");
  EXPECT_FALSE(r.tool_call_seen);                        // reported only for failed rounds
  EXPECT_EQ(f.sink->of(event::Kind::kText).size(), 4u);  // the empty chunk too
  auto dispatch = f.sink->of(event::Kind::kToolDispatch);
  ASSERT_EQ(dispatch.size(), 2u);
  EXPECT_TRUE(dispatch[0].tool.read_only);
  EXPECT_FALSE(dispatch[1].tool.read_only);
  EXPECT_TRUE(dispatch[0].tool.partial);
  auto message = f.sink->of(event::Kind::kMessage);
  ASSERT_EQ(message.size(), 1u);
  // The goal marker line is gone from the event although r.text above still has it.
  EXPECT_EQ(message[0].text, "Hello world\nmore");
  // The one message is the fixture's system prompt.
  EXPECT_EQ(f.session->StateVersion().messages, 1u);  // the round appends nothing
}

// A complete call without any text, reasoning or image gives the user nothing to read, so no
// message event may appear.
TEST(ModelRound, OnlyToolCallsGiveNoMessage) {
  RoundFixture f({ToolCallChunk(ChunkType::kToolCall, "c1", "read_file")});
  RoundResult r = f.Run();
  EXPECT_EQ(r.tool_calls.size(), 1u);
  EXPECT_TRUE(f.sink->of(event::Kind::kMessage).empty());
}

// Two usage records in one round: the result and LastUsage hold the second, while the cache
// counters add both up.
TEST(ModelRound, TwoUsageChunks) {
  RoundFixture f({UsageChunk(100, 10, 40, 60), TextChunk("x"), UsageChunk(120, 20, 70, 50)});
  f.session->IncrementRewrite();
  RoundResult r = f.Run();
  ASSERT_TRUE(r.usage);
  EXPECT_EQ(r.usage->prompt_tokens, 120);
  EXPECT_EQ(f.agent->LastUsage()->prompt_tokens, 120);
  // 40 + 70 and 60 + 50, so both chunks were recorded and not just the last one.
  EXPECT_EQ(f.agent->SessionCache(), (std::pair<int64_t, int64_t>{110, 110}));
  // 120 + 20 from the last record alone; adding the first record too would give 250.
  EXPECT_EQ(f.agent->ContextUsedTokens(), 140);  // the usage is of the current rewrite version
}

// Each row gives the chunks and the hook's answer, then the reasoning to be stored, the signature,
// the text shown in the message and the number of reasoning events. The hook rows separate what is
// stored from what is shown.
TEST(ModelRound, Reasoning) {
  struct Case {
    const char* name;
    std::vector<provider::Chunk> chunks;
    std::string hook;  // empty: no hook
    std::string want_reasoning, want_signature, want_shown;
    size_t want_reasoning_events;
  } cases[] = {
      {"plain", {ReasoningChunk("think "), ReasoningChunk("more")}, "", "think more", "", "think more", 2},
      {"signature only", {ReasoningChunk("", "sig-1"), TextChunk("a")}, "", "", "sig-1", "", 0},
      {"last signature wins",
       {ReasoningChunk("t", "s1"), ReasoningChunk("", "s2"), ReasoningChunk("", "")},
       "",
       "t",
       "s2",
       "t",
       1},
      {"hook replaces", {ReasoningChunk("raw")}, "shown", "shown", "", "shown", 1},
      {"hook with signature", {ReasoningChunk("raw", "sig")}, "shown", "raw", "sig", "shown", 1},
      {"hook empties", {ReasoningChunk("raw")}, "\x01", "", "", "", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentOptions opts;
    std::shared_ptr<PostHook> hook;
    if (!c.hook.empty()) {
      // An empty hook field already means no hook, so "\x01" marks the row whose hook exists and
      // returns an empty string.
      hook = std::make_shared<PostHook>(c.hook == "\x01" ? "" : c.hook);
      opts.hooks = hook;
    }
    RoundFixture f(c.chunks, opts);
    // Called directly, since the hook has to see a round number other than the fixture's 1.
    RoundResult r = f.agent->stream(Context(), 3, {});
    EXPECT_EQ(r.reasoning, c.want_reasoning);
    EXPECT_EQ(r.signature, c.want_signature);
    EXPECT_EQ(f.sink->of(event::Kind::kReasoning).size(), c.want_reasoning_events);
    auto message = f.sink->of(event::Kind::kMessage);
    // Rows that show no reasoning skip this check, because the "hook empties" row has no message
    // event to look at.
    if (!c.want_shown.empty()) {
      ASSERT_EQ(message.size(), 1u);
      EXPECT_EQ(message[0].reasoning, c.want_shown);
    }
    if (hook) {
      EXPECT_EQ(hook->seen_, "raw@3");
    }
  }
}

// Contrasts an interrupted stream with other stream errors. The interruption is wrapped in an
// "openai: " error, so the row also proves that it is recognised through the wrapping.
TEST(ModelRound, ErrorsAndInterruptions) {
  Error cause = Error::New("connection reset");
  Error interrupted = provider::StreamInterruptedError{cause}.ToError();
  struct Case {
    const char* name;
    std::vector<provider::Chunk> chunks;
    bool want_interrupted, want_seen;
    std::string want_err;
  } cases[] = {
      {"interruption",
       {TextChunk("part"), ToolCallChunk(ChunkType::kToolCallStart, "c", "read_file"),
        ErrorChunk(Errorf("openai: %w", interrupted))},
       true,
       true,
       "openai: connection reset"},
      {"other error", {TextChunk("part"), ErrorChunk(Error::New("status 500"))}, false, false, "status 500"},
      {"error without cause", {TextChunk("part"), ErrorChunk(Error())}, false, false, "model stream failed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The hook's answer differs from the raw text, which makes it visible in r.reasoning whether
    // the reasoning was finalised.
    auto hook = std::make_shared<PostHook>("shown");
    AgentOptions opts;
    opts.hooks = hook;
    RoundFixture f(c.chunks, opts);
    // Goes in front of the row's own chunks so that reasoning is already buffered when the error
    // arrives.
    f.prov->chunks_.insert(f.prov->chunks_.begin(), ReasoningChunk("raw"));
    RoundResult r = f.Run();
    EXPECT_EQ(r.err.Text(), c.want_err);
    EXPECT_EQ(r.interrupted, c.want_interrupted);
    EXPECT_EQ(r.tool_call_seen, c.want_seen);
    EXPECT_EQ(r.text, "part");
    // Only an interruption finalises the reasoning through the hook.
    EXPECT_EQ(r.reasoning, c.want_interrupted ? "shown" : "raw");
    // A failed round emits no message event, even though partial text was received.
    EXPECT_TRUE(f.sink->of(event::Kind::kMessage).empty());
  }
}

// The provider refuses before streaming, so its error comes back unchanged and the scripted chunk
// never reaches the sink.
TEST(ModelRound, ProviderRefusal) {
  RoundFixture f({TextChunk("never")});
  f.prov->refuse_ = Error::New("openai: status 401");
  RoundResult r = f.Run();
  EXPECT_EQ(r.err.Text(), "openai: status 401");
  EXPECT_TRUE(f.sink->events().empty());
}

// Cancels a round that has taken all its chunks and is waiting for more. What had arrived must
// come back beside the cancellation error.
TEST(ModelRound, CancellationKeepsThePartialResult) {
  RoundFixture f({TextChunk("partial "), ReasoningChunk("hmm"),
                  ToolCallChunk(ChunkType::kToolCallStart, "c", "x"),
                  ToolCallChunk(ChunkType::kToolCall, "c", "read_file")});
  // The queue stays open after the last chunk, so the round can end through the cancellation
  // alone.
  f.prov->keep_open_ = true;
  auto [ctx, cancel] = WithCancel(Context());
  std::thread canceller([&, cancel = cancel] {
    // Cancel once the round has taken every queued chunk.
    while (!f.prov->last() || f.prov->last()->Size() > 0) std::this_thread::yield();
    cancel();
  });
  RoundResult r = f.Run(ctx);
  // The thread refers to the fixture and must have ended before the fixture goes out of scope.
  canceller.join();
  EXPECT_TRUE(r.err.Is(kErrCanceled));
  EXPECT_EQ(r.text, "partial ");
  EXPECT_EQ(r.reasoning, "hmm");
  EXPECT_EQ(r.tool_calls.size(), 1u);
  // Unlike a successful round, a failed one reports that a call was seen.
  EXPECT_TRUE(r.tool_call_seen);
  EXPECT_TRUE(f.sink->of(event::Kind::kMessage).empty());
}

// A provider that sends its request through the shared retry loop to a loopback
// server answering 503 twice and then 200, with pauses that do not wait.
class RetryingProvider : public ScriptedProvider {
 public:
  // The base class still supplies the chunks; the URL is used just for the request that goes
  // through the retry loop.
  explicit RetryingProvider(std::string url) : url_(std::move(url)) {}
  Result<provider::ChunkStream> Stream(const Context& ctx, const provider::Request& req) override {
    provider::RetryPolicy policy;
    policy.wait = [](const Context& c, provider::Duration) { return c.Done(); };
    policy.jitter = [] { return provider::Duration(0); };
    netclient::ProxySettings off;
    // The request has to reach the loopback server directly.
    off.mode = "off";
    auto client = netclient::NewHTTPClient({}, {}, {}, {}, false, off);
    if (!client) return Fail(client.error());
    auto build = [this](const Context&) -> Result<netclient::Request> {
      netclient::Request r;
      r.method = "POST";
      r.url = url_;
      r.body = "{}";
      return r;
    };
    // The policy is added on top of the received ctx, which already carries the retry callback set
    // by stream; starting from a new context would lose the notices. The "acme" passed here is the
    // name that appears in the notice text.
    auto resp = provider::SendWithRetry(provider::WithRetryPolicy(ctx, policy), *client, build, "acme", "",
                                        "", false, false);
    if (!resp) return Fail(resp.error());
    // The HTTP response is dropped once it succeeded and the scripted chunks are streamed in its
    // place.
    return ScriptedProvider::Stream(ctx, req);
  }

 private:
  std::string url_;
};

// Follows a retry from the HTTP layer to the sink: two failures before the first chunk give two
// notices, and the round still succeeds.
TEST(ModelRound, RetryNotices) {
  testpeers::HttpServer server;
  // Atomic because the handler runs on the server's side while the test thread waits in stream.
  std::atomic<int> calls{0};
  server.server.Post("/v1", [&](const httplib::Request&, httplib::Response& res) {
    // Calls 0 and 1 get 503 and call 2 gets 200, hence two retries.
    res.status = calls.fetch_add(1) < 2 ? 503 : 200;
    res.set_content("{}", "application/json");
  });
  server.Start();
  RoundFixture f({TextChunk("ok")});
  auto prov = std::make_shared<RetryingProvider>(server.URL("/v1"));
  prov->chunks_ = {TextChunk("ok")};
  // A second engine on the fixture's session and sink; the fixture's own engine is never run. The
  // null registry shows that a round works without tools.
  auto agent = NewTurnEngine(prov, nullptr, f.session, f.sink, {});
  RoundResult r = agent->stream(Context(), 1, {});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.text, "ok");
  auto retries = f.sink->of(event::Kind::kRetrying);
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_EQ(retries[0].retry_attempt, 1);
  EXPECT_EQ(retries[1].retry_attempt, 2);
  // The test's policy does not set a limit, so this is the one in force without it.
  EXPECT_EQ(retries[1].retry_max, 10);
  // Each retry says what it follows.
  EXPECT_EQ(retries[0].text, "acme had a server error (HTTP 503)");
}

// First the successful path with two images, then a table of the ways an image chunk can fail the
// round.
TEST(ModelRound, Images) {
  auto store_calls = std::make_shared<std::vector<std::string>>();
  GeneratedImageStore store = [store_calls](std::string_view media_type,
                                            std::string_view data) -> Result<std::string> {
    // Fails for one particular payload before counting it, so the same store serves both the good
    // and the failing cases.
    if (data == "bad") return Fail(Error::New("disk full"));
    store_calls->push_back(std::string(media_type));
    return "img-" + std::to_string(store_calls->size());
  };
  provider::ImageGenerationRequest request;
  request.request_id = "r1";
  request.original_prompt = "a fox";

  {  // two images; the revised prompt lands in the turn's request, not in the request sent
    RoundFixture f({ImageChunk("image/png", "PNG1", "  a red fox  "), ImageChunk("image/jpeg", "JPG2")});
    auto turn_request = std::make_shared<TurnImageRequest>(request);
    Context ctx = WithImageGenerationRequest(WithGeneratedImageStore(Context(), store), turn_request);
    RoundResult r = f.Run(ctx);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.images, (std::vector<std::string>{"img-1", "img-2"}));
    // The second image has no revised prompt and must not clear the one from the first.
    EXPECT_EQ(turn_request->Copy().revised_prompt, "a red fox");
    // The request was copied before any chunk arrived, so it has no revised prompt; the message
    // event was copied afterwards and has it.
    EXPECT_EQ(f.prov->requests().at(0).image_generation->revised_prompt, "");
    auto message = f.sink->of(event::Kind::kMessage);
    ASSERT_EQ(message.size(), 1u);
    EXPECT_EQ(message[0].images, r.images);
    EXPECT_EQ(message[0].image_generation->revised_prompt, "a red fox");
  }
  struct Case {
    const char* name;
    provider::Chunk chunk;
    bool with_store;
    std::string want_err;
  } cases[] = {
      {"empty data", ImageChunk("image/png", ""), true, "provider returned an empty generated image"},
      {"no image",
       [] {
         provider::Chunk c;
         c.type = ChunkType::kImage;
         return c;
       }(),
       true, "provider returned an empty generated image"},
      {"no store", ImageChunk("image/png", "PNG"), false, "generated image storage is unavailable"},
      {"store fails", ImageChunk("image/png", "bad"), true, "store generated image: disk full"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Text on both sides of the bad chunk shows where the round stops: "before" is kept and
    // "after" is never read.
    RoundFixture f({TextChunk("before"), c.chunk, TextChunk("after")});
    RoundResult r = f.Run(c.with_store ? WithGeneratedImageStore(Context(), store) : Context());
    EXPECT_EQ(r.err.Text(), c.want_err);
    EXPECT_EQ(r.text, "before");
    EXPECT_TRUE(f.sink->of(event::Kind::kMessage).empty());
  }
}

// The citations come from the compiler turn set on the engine, not from a chunk.
TEST(ModelRound, MemoryCitationsOnTheMessage) {
  RoundFixture f({TextChunk("answer")});
  f.agent->setCompilerTurn(std::make_shared<CitingTurn>());
  f.Run();
  auto message = f.sink->of(event::Kind::kMessage);
  ASSERT_EQ(message.size(), 1u);
  ASSERT_EQ(message[0].memory_citations.size(), 1u);
  EXPECT_EQ(message[0].memory_citations[0].source, "MEMORY.md");
}

TEST(ModelRound, Lookups) {
  RoundFixture f({});
  f.session->Add(Msg("system", "second"));
  f.session->Add(Msg("user", "u"));
  // System messages are joined with a newline in session order and the user message is left out.
  EXPECT_EQ(f.agent->systemPrompt(), "sys\nsecond");
  EXPECT_TRUE(f.agent->toolReadOnly("read_file"));
  EXPECT_FALSE(f.agent->toolReadOnly("edit_file"));
  // A name without a tool is not read-only, the same answer as for a writer.
  EXPECT_FALSE(f.agent->toolReadOnly("no_such_tool"));
  EXPECT_EQ(f.agent->lookupTool("connect_available_tool"), nullptr);  // nothing is hidden
  // Without a registry the name that was found above no longer resolves.
  f.agent->SetTools(nullptr);
  EXPECT_EQ(f.agent->lookupTool("read_file"), nullptr);
  PrefixShape shape = f.agent->capturePrefixShape({});
  // The session was never rewritten, so the shape carries version 0.
  EXPECT_EQ(shape, CaptureShape("sys\nsecond", {}, 0));
}

}  // namespace
}  // namespace kestrune::agent
