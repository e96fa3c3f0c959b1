/*
 * Runs whole agent turns against a scripted model server and a compiler directory on disk, then
 * compares the places where a turn leaves its mark: the transcript, the request body, the stats
 * events and the trace file. InjectionFixture builds that setup, and the small stream helpers
 * script the model's replies. Text placement, the keyword rules and the injection gate are also
 * tested directly, without a model. Time comes from a fake clock wherever the gap between
 * injections matters, so no test waits for it.
 */
#include "agent/memory_injection.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "agent/agent_steps.h"
#include "agent/context_values.h"
#include "agent/gate.h"
#include "agent/memory_injection_adapter.h"
#include "agent/test_util.h"
#include "agent/transcript/transient_blocks.h"
#include "agent/turn_test_util.h"
#include "base/json.h"
#include "fileutil/test_util.h"
#include "memorycompiler/contract.h"
#include "memorycompiler/state_files.h"
#include "provider/openai/client.h"
#include "provider/openai/sse_server_test.h"

namespace kestrune::agent {
namespace {

using fileutil::testing::Exists;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::TempDir;
using provider::testing::Data;
using provider::testing::SSEServer;

// Goes last in every scripted stream, after the chunk that carries the finish reason.
const std::string kDone = "data: [DONE]\n\n";

// A null finish_reason marks a chunk that more chunks follow, so a stream built from this one
// still needs Finish.
std::string Content(std::string_view text) {
  return Data(MustMarshal(Json{
      {"choices", Json::array({Json{{"delta", Json{{"content", text}}}, {"finish_reason", nullptr}}})}}));
}
std::string Finish(std::string_view reason) {
  return Data(MustMarshal(
      Json{{"choices", Json::array({Json{{"delta", Json::object()}, {"finish_reason", reason}}})}}));
}
// The whole call fits in one chunk because its arguments are just an empty object. The chunk does
// not end the round; Finish("tool_calls") has to follow it.
std::string ToolCall(std::string_view id, std::string_view name) {
  Json call = {{"index", 0}, {"id", id}, {"function", {{"name", name}, {"arguments", "{}"}}}};
  return Data(MustMarshal(
      Json{{"choices", Json::array({Json{{"delta", Json{{"tool_calls", Json::array({call})}}}}})}}));
}
std::vector<std::string> Answer(std::string_view text) {
  return {Content(text), Finish("stop"), kDone};
}

// A compiler state whose plan holds a constraint, a memory reference and a risk note,
// so every task turn gets a contract.
memorycompiler::State usefulState() {
  memorycompiler::State s;
  s.execution_state.active_constraints = {{"avoid", "never push to main", "user"}};
  memorycompiler::MemoryNode n;
  n.id = "fact:1";
  n.type = "fact";
  n.content = "the build uses ninja";
  n.timestamp = SystemClock().Now().UTC();
  n.confidence = 0.9;
  n.quality = "HIGH_SIGNAL";
  s.nodes = {n};
  s.execution_state.failed_strategies = {"code-review"};
  return s;
}

// An agent over the OpenAI-style client talking to a model service on loopback, with
// a real compiler directory that holds a useful state.
struct InjectionFixture {
  SSEServer server;
  TempDir tmp;
  // Initialized from tmp, so it must stay declared after it.
  std::string dir = tmp.Join("compiler");
  FakeClock clock;
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  SessionPtr session = NewSession("sys");
  std::shared_ptr<tool::Registry> registry = std::make_shared<tool::Registry>();
  // Declared last so that the fixture lets go of the agent first: the agent keeps a raw pointer to
  // clock and talks to server.
  TurnEnginePtr agent;

  explicit InjectionFixture(std::string verbosity = "compact", std::string model = "m",
                            event::SinkPtr custom_sink = nullptr) {
    // An Error converts to true on failure, so EXPECT_FALSE means the state was written. It goes
    // to the same directory the compiler is opened over below.
    EXPECT_FALSE(memorycompiler::detail::writeJSON(tmp.Join("compiler/state.json"), usefulState()));
    provider::Config c = provider::testing::ClientConfig(server, std::move(model));
    AgentOptions opts;
    opts.gate = AllowAllGate();
    opts.memory_compiler = NewMemoryCompiler(dir);
    opts.memory_compiler_verbosity = std::move(verbosity);
    // A custom sink takes the place of the recording one, and Stats() then has nothing to read.
    agent = NewTurnEngine(*provider::openai::NewClient(c), registry, session,
                custom_sink ? std::move(custom_sink) : event::SinkPtr(sink), std::move(opts));
    agent->setClock(&clock);
  }

  std::string UserContent(size_t nth = 0) const {
    size_t seen = 0;
    // The count goes up only for user messages, since && stops at other roles. With nth = 0 the
    // first user message is returned; when there are too few the result is empty.
    for (const auto& m : session->Snapshot()) {
      if (m.role == provider::kRoleUser && seen++ == nth) return m.content;
    }
    return "";
  }
  std::vector<event::MemoryCompilerStats> Stats() const {
    std::vector<event::MemoryCompilerStats> out;
    for (const auto& e : sink->of(event::Kind::kMemoryCompilerStats)) out.push_back(*e.memory_compiler);
    return out;
  }
  // One execution trace per finished compiler turn.
  std::vector<Json> Traces() const {
    std::vector<Json> out;
    std::string path = dir + "/" + std::string(memorycompiler::kTracesFile);
    // A missing file means that no turn has been finished yet, which SkippedInputs relies on.
    if (!Exists(path)) return out;
    for (const std::string& line : strings::Split(ReadFileOrDie(path), "\n")) {
      // The file holds one JSON value per line, and splitting after the last newline leaves an
      // empty piece that must not be parsed.
      if (!line.empty()) out.push_back(*ParseJson(line));
    }
    return out;
  }
};

TEST(MemoryInjection, VerbosityDecidesWhatTheMessageCarries) {
  for (std::string verbosity : {"compact", " Injected ", "observe", "none"}) {
    SCOPED_TRACE(verbosity);
    InjectionFixture f(verbosity);
    f.server.PushStream(Answer("done"));
    // The expectation is taken from the same normalization the engine uses, so the test ties the
    // turn's behaviour to that function and copes with the padded, capitalized spelling.
    bool inject = normalizeMemoryCompilerVerbosity(verbosity) == kVerbosityCompact;
    ASSERT_FALSE(f.agent->Run(Context::Background(), "fix the build"));

    std::string content = f.UserContent();
    EXPECT_EQ(strings::Contains(content, memorycompiler::kContractOpenTag), inject);
    // Stripping gives back the user's words in both modes: out of the contract when it was
    // injected, and unchanged when it was not.
    EXPECT_EQ(StripTransientUserBlocks(content), "fix the build");
    // The model was sent what the transcript holds.
    EXPECT_EQ(strings::Contains(f.server.received().at(0).body, "memory-compiler-execution"), inject);

    // The compiler plans in both modes; observing counts nothing as used.
    auto stats = f.Stats();
    // Must be an ASSERT, because the checks below index the first element.
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].injected, inject);
    EXPECT_TRUE(stats[0].useful_ir);
    EXPECT_EQ(stats[0].constraints, 1);
    EXPECT_EQ(stats[0].total_nodes, 1);
    EXPECT_EQ(stats[0].compiled_tokens > 0, inject);
    auto messages = f.session->Snapshot();
    EXPECT_EQ(messages.back().memory_citations.empty(), !inject);

    // The turn was finished and learned from, and the agent forgot it.
    auto traces = f.Traces();
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0]["outcome"], "success");
    EXPECT_EQ(traces[0].contains("strategy_used"), inject);
    EXPECT_EQ(f.agent->compilerTurn(), nullptr);
    // Observing leaves the gate alone: an injection at the same moment still passes.
    EXPECT_EQ(f.agent->tryMarkMemoryCompilerInjected(f.clock.Now()), !inject);
  }
}

TEST(MemoryInjection, ComposedPromptStaysAroundTheContract) {
  InjectionFixture f;
  f.server.PushStream(Answer("done"));
  const std::string composed =
      "<memory-update>\nThe following project-memory changes were just made and apply from now on:\n- use "
      "ninja\n</memory-update>\n\n<hook-context source=\"x\">fix the build first</hook-context>\n\nfix the "
      "build";
  // The padding has to be gone before the text is searched for: the composed message ends right
  // after "build", so the padded form does not occur in it and no contract could be placed.
  Context ctx = WithMemoryCompilerSourceInput(Context::Background(), " fix the build ");
  ASSERT_FALSE(f.agent->Run(ctx, composed));

  std::string content = f.UserContent();
  // Everything the composer added is still there, in front of the contract, and the
  // hook context quoting the same words kept them.
  std::string prefix = composed.substr(0, composed.rfind("fix the build"));
  // Stops the test on a mismatch, since substr below throws when the content is shorter than the
  // prefix.
  ASSERT_TRUE(strings::HasPrefix(content, prefix)) << content;
  std::string contract = content.substr(prefix.size());
  EXPECT_TRUE(strings::HasPrefix(contract, memorycompiler::kContractOpenTag));
  EXPECT_TRUE(strings::HasSuffix(contract, memorycompiler::kContractCloseTag));
  // Only the user's words went inside the contract.
  EXPECT_EQ(detail::unwrapMemoryCompilerExecution(contract), "fix the build");
  EXPECT_EQ(StripTransientUserBlocks(content), "fix the build");
  EXPECT_EQ(f.Traces().at(0)["goal"], "fix the build");
}

TEST(MemoryInjection, PlacingTheContract) {
  struct Case {
    std::string composed, user, want;
    bool placed;
  } cases[] = {
      {"fix it", "fix it", "<C>", true},
      {"<a>fix it</a>\n\nfix it", "fix it", "<a>fix it</a>\n\n<C>", true},
      {"fix it\n", "fix it", "<C>\n", true},
      {"<a>x</a>\n\nFix It", "fix it", "", false},  // the composer changed the words: no injection
      {"anything", "", "", false},
  };
  // In the second row the words occur at offsets 3 and 15; the search from the end takes 15, so
  // the quoted copy survives. The last row needs the guard for empty user text: an empty string is
  // found at the very end, which would give "anything<C>".
  for (const auto& c : cases) {
    auto got = withContractInPlaceOfUserText(c.composed, c.user, "<C>");
    EXPECT_EQ(got.has_value(), c.placed) << c.composed;
    if (got) {
      EXPECT_EQ(*got, c.want) << c.composed;
    }
  }
}

TEST(MemoryInjection, SkippedInputs) {
  struct Case {
    const char* name;
    std::string input;
    Context ctx;
    std::string model = "m";
  } cases[] = {
      {"machine-written input", "<system-reminder>fix the build</system-reminder>", Context::Background()},
      {"blank input", "   ", Context::Background()},
      {"blank source input falls back to the input", "<x>fix</x>",
       WithMemoryCompilerSourceInput(Context::Background(), "  ")},
      {"skip flag", "fix the build", WithMemoryCompilerSkip(Context::Background(), true)},
      {"chat, not a task", "thanks!", Context::Background()},
      {"image generation", "draw and fix a fox", Context::Background(), "gpt-image-1"},
  };
  // Each row is turned away before the runtime's StartTurn, so there is neither a stats event nor
  // a trace. In the row with a blank source text both candidates are refused by
  // shouldStartMemoryCompiler: one is blank, the other begins with "<".
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    InjectionFixture f("compact", c.model);
    f.server.PushStream(Answer("done"));
    (void)f.agent->Run(c.ctx, c.input);
    EXPECT_TRUE(f.Stats().empty());
    EXPECT_TRUE(f.Traces().empty());
    if (c.model == "m") {
      // A skipped input reaches the transcript exactly as given, with its blanks and tags.
      EXPECT_EQ(f.UserContent(), c.input);
    }
  }
}

TEST(MemoryInjection, FallbackClassification) {
  struct Case {
    std::string input;
    bool task;
  } cases[] = {
      {"thanks!", false},         {"好的。", false},
      {"  Thank You ?! ", false}, {"", false},
      {" ?!。 ", false},          {"please fix the build", true},
      {"帮我修复这个问题", true}, {"Run the tests", true},
      {"what is ninja", false},   {"继续处理", true},
  };
  // "  Thank You ?! " loses its spaces and edge punctuation, becomes "thank you" and matches the
  // small talk list. " ?!。 " is trimmed to nothing and refused before any list is read. "what is
  // ninja" is not small talk but holds no task keyword either.
  for (const auto& c : cases)
    EXPECT_EQ(shouldInjectMemoryCompilerContractForInput(c.input), c.task) << c.input;

  // Only the first character after leading blanks counts, so a tag later in the text is no
  // obstacle.
  EXPECT_FALSE(shouldStartMemoryCompiler("  <tag>"));
  EXPECT_FALSE(shouldStartMemoryCompiler(" \n"));
  EXPECT_TRUE(shouldStartMemoryCompiler(" a <b>"));
}

TEST(MemoryInjection, InjectionGate) {
  // The gate touches just its counter, its last time and its mutex, so the agent needs no model
  // client, registry or sink.
  auto agent = NewTurnEngine(nullptr, nullptr, NewSession(""), nullptr, {});
  const Time start = Time::Unix(1767225600);
  // Seconds after the first injection, and whether the gate lets one more through: a
  // refusal 10 seconds after an injection does not count, and the sixth is one too many.
  struct Step {
    int at;
    bool allowed;
  } steps[] = {{0, true},   {10, false}, {40, true},   {71, true},
               {102, true}, {133, true}, {164, false}, {400, false}};
  // Injections at 0, 40, 71, 102 and 133 use up all five. At 164 the gap of 31 seconds would be
  // enough, but the count refuses, and waiting until 400 does not help.
  for (const auto& s : steps) {
    EXPECT_EQ(agent->tryMarkMemoryCompilerInjected(start.Add(std::chrono::seconds(s.at))), s.allowed) << s.at;
  }
  // Binding a session, a runtime or a verbosity opens it again, even unchanged ones.
  std::function<void()> resets[] = {[&] { agent->SetSession(agent->Session()); },
                                    [&] { agent->SetMemoryCompiler(agent->memoryCompilerRuntime()); },
                                    [&] { agent->SetMemoryCompilerVerbosity("observe"); }};
  // The first pass starts with the count used up, the later ones within the gap of the mark made
  // by the pass before. A reset must clear the time as well as the count: a last injection left at
  // 133 seconds would make the gap to start negative, which is below 30.
  for (auto& reset : resets) {
    EXPECT_FALSE(agent->tryMarkMemoryCompilerInjected(start));
    reset();
    EXPECT_TRUE(agent->tryMarkMemoryCompilerInjected(start));
  }
}

TEST(MemoryInjection, SuppressedTurnsInTheGap) {
  InjectionFixture f;
  f.server.PushStream(Answer("done"));
  const Time start = f.clock.Now();
  auto runAt = [&](int seconds) {
    // Seconds are measured from start, not from the previous run.
    f.clock.Set(start.Add(std::chrono::seconds(seconds)));
    EXPECT_FALSE(f.agent->Run(Context::Background(), "fix the build"));
    // Suppressed turns emit stats too, so the last entry belongs to the run just made.
    return f.Stats().back().injected;
  };
  EXPECT_TRUE(runAt(0));
  // Ten seconds later the contract is refused: the turn only observes, cites nothing
  // and teaches without a strategy; the refusal leaves the count alone.
  EXPECT_FALSE(runAt(10));
  auto messages = f.session->Snapshot();
  // The assistant's answer is last in the transcript, so the user message of this run stands just
  // before it.
  EXPECT_EQ(messages.at(messages.size() - 2).content, "fix the build");
  EXPECT_TRUE(messages.back().memory_citations.empty());
  EXPECT_FALSE(f.Traces().back().contains("strategy_used"));
  // The gap is measured from the injection at 0, because the refusal at 10 did not set the time.
  EXPECT_TRUE(runAt(40));
  // Three more injections elsewhere make five; the sixth task turn is refused.
  for (int at : {71, 102, 133})
    EXPECT_TRUE(f.agent->tryMarkMemoryCompilerInjected(start.Add(std::chrono::seconds(at))));
  // The runs at 0 and 40 and the three direct marks make five, so this run is refused by the count
  // although 31 seconds have passed.
  EXPECT_FALSE(runAt(164));
  // One trace for each of the four runs, suppressed ones included; marking the gate directly
  // starts no compiler turn.
  EXPECT_EQ(f.Traces().size(), 4u);
}

// Throws on the first assistant message, as a broken collaborator might.
class ThrowingSink : public testing::RecordingSink {
 public:
  void Emit(const event::Event& e) override {
    // Records before throwing, so the message that broke the turn can still be seen in the sink.
    RecordingSink::Emit(e);
    if (e.kind == event::Kind::kMessage) throw std::runtime_error("sink broke");
  }
};

TEST(MemoryInjection, EveryWayOutFinishesOnce) {
  struct Case {
    const char* name;
    int model_status = 0;  // 0: the model answers; else the status of its one reply
    bool cancel_in_tool = false;
    bool throwing_sink = false;
    std::string want_outcome;
    std::string want_reason;  // prefix
  } cases[] = {
      {"tool round, then an answer", 0, false, false, "success", ""},
      {"model error", 400, false, false, "failure", "p: status 400"},
      {"cancelled in a tool batch", 0, true, false, "failure", "context canceled"},
      {"exception", 0, false, true, "failure", "turn failed: sink broke"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto throwing = std::make_shared<ThrowingSink>();
    InjectionFixture f("compact", "m", c.throwing_sink ? throwing : nullptr);
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The engine shares this registry, so a tool added after its construction is still found. The
    // tool cancels the same context Run was given, which ends the turn from inside a tool batch.
    // The init-capture copies cancel because C++17 lambdas cannot capture a structured binding
    // directly.
    f.registry->Add(std::make_shared<testing::FuncTool>(
        "read", true, [&, cancel = cancel](const Context&, std::string_view) -> tool::ExecuteResult {
          if (c.cancel_in_tool) cancel();
          return {"file body", {}};
        }));
    if (c.model_status == 0) {
      // Replies are scripted in the order of the rounds: first the tool call, then the answer that
      // ends the turn.
      f.server.PushStream({ToolCall("c1", "read"), Finish("tool_calls"), kDone});
      f.server.PushStream(Answer("done"));
    } else {
      provider::testing::Reply r;
      r.status = c.model_status;
      r.content_type = "application/json";
      r.body = R"({"error":{"message":"bad request"}})";
      f.server.Push(r);
    }

    Error err;
    bool threw = false;
    try {
      err = f.agent->Run(ctx, "fix the build");
    } catch (const std::runtime_error&) {
      threw = true;
    }
    // Run turns the exception into an error, and the expected reason "turn failed: sink broke"
    // shows that the compiler turn was finished with that error and not with kTurnAbortedText from
    // the destructor of CompilerTurnEnd.
    EXPECT_FALSE(threw) << "a collaborator's exception ends the turn as its failure";
    auto traces = f.Traces();
    // Exactly one trace: none would mean the turn was left open, two that it was finished twice.
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0]["outcome"], c.want_outcome);
    // A trace without a failure reason reads as empty, and the empty prefix wanted for the success
    // row matches it.
    std::string reason = traces[0].value("failure_reason", "");
    EXPECT_TRUE(strings::HasPrefix(reason, c.want_reason)) << reason;
    if (err) {
      // The recorded reason need only be the beginning of the returned error, so the trace may
      // hold a shorter text.
      EXPECT_TRUE(strings::HasPrefix(err.Text(), reason)) << err.Text();
    }
    EXPECT_EQ(f.agent->compilerTurn(), nullptr);
    if (c.model_status == 0 && !c.throwing_sink) {
      // The tool batch reached the trace.
      EXPECT_EQ(traces[0]["cost"]["tool_calls"], 1);
    }
  }
}

}  // namespace
}  // namespace kestrune::agent
