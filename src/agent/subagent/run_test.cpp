/*
 * Tests the sub-agent helpers by direct calls first, then whole runs against a scripted model. The
 * whole runs mostly go through RunFixture, whose loopback server answers each request from a
 * responder and records the body. Prompts turns those bodies into the sequence of user messages,
 * so the request count and the openings of the prompts show which path a run took. Runs that end
 * without text use runSubAgentOnce with an in-process provider instead.
 */
#include "agent/subagent/run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/context_values.h"
#include "agent/subagent/run_checkpoint.h"
#include "agent/subagent/run_reference.h"
#include "agent/subagent/run_sink.h"
#include "agent/subagent/run_test_server.h"
#include "agent/subagent/subagent_store.h"
#include "agent/turn_test_util.h"
#include "base/format.h"
#include "base/strings.h"

namespace kestrune::agent {
namespace {

using testing::CallTool;
using testing::LastUser;
using testing::ModelReply;
using testing::ModelServer;
using testing::RecordingSink;
using testing::Say;

std::string Envelope(std::string_view payload) {
  return std::string(kContinuationOpenTag) + std::string(payload) + std::string(kContinuationCloseTag);
}

TEST(SubagentCheckpoint, Parsing) {
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += Sprintf("%s\"r%d\"", i == 1 ? "" : ",", i);
  // The cut after the first comma drops "r1" and a blank takes its place, so the list is " ", r2
  // to r10, "x": 11 entries. The first eight are the blank and r2 to r8, and the blank is then
  // dropped, which leaves seven. Were blanks dropped before the limit was applied, r9 would appear
  // as well.
  ten = R"({"current_findings":"f","remaining":[" ",)" + ten.substr(ten.find(',') + 1) +
        R"(,"x"],"next_operations":["grep foo"]})";
  // remaining is the expected normalised list; it stays empty for a rejected text, because a
  // failed parse must not hand back a partly filled checkpoint.
  struct Case {
    std::string name;
    std::string text;
    bool valid;
    std::vector<std::string> remaining;
  } cases[] = {
      {"valid, with blanks around it",
       "  \n" + Envelope(R"( {"current_findings":" found A ","remaining":["B"],"next_operations":["read b.go"]} )"),
       true, {"B"}},
      {"text after the closing tag", Envelope(R"({"current_findings":"f","remaining":["B"],"next_operations":["o"]})") + " ok",
       false, {}},
      {"generic after collapsing and lower-casing",
       Envelope(R"({"current_findings":"f","remaining":["Keep   Working"],"next_operations":["o"]})"), false, {}},
      {"generic in Chinese", Envelope(R"({"current_findings":"f","remaining":["B"],"next_operations":["继续"]})"),
       false, {}},
      {"unknown key", Envelope(R"({"current_findings":"f","remaining":["B"],"next_operations":["o"],"notes":"n"})"),
       false, {}},
      {"wrong type", Envelope(R"({"current_findings":"f","remaining":"B","next_operations":["o"]})"), false, {}},
      {"blank findings", Envelope(R"({"current_findings":"  ","remaining":["B"],"next_operations":["o"]})"), false, {}},
      {"only blank entries", Envelope(R"({"current_findings":"f","remaining":[" ",""],"next_operations":["o"]})"),
       false, {}},
      {"two envelopes",
       Envelope(R"({"current_findings":"f","remaining":["B"],"next_operations":["o"]})") +
           Envelope(R"({"current_findings":"f","remaining":["B"],"next_operations":["o"]})"),
       false, {}},
      {"a second object after the first",
       Envelope(R"({"current_findings":"f","remaining":["B"],"next_operations":["o"]} {})"), false, {}},
      {"prose quoting the closing tag", "The envelope ends with </subagent-continuation> as usual.", false, {}},
      {"only the first eight entries are looked at", Envelope(ten), true,
       {"r2", "r3", "r4", "r5", "r6", "r7", "r8"}},
  };
  for (const auto& c : cases) {
    ParsedCheckpoint p = parseSubagentCheckpoint(c.text);
    EXPECT_EQ(p.valid, c.valid) << c.name;
    EXPECT_EQ(p.checkpoint.remaining, c.remaining) << c.name;
    // The comparison covers the findings and the next operations too, which the check of remaining
    // alone would miss.
    if (!c.valid) {
      EXPECT_EQ(p.checkpoint, SubagentCheckpoint{}) << c.name;
    }
  }
  // This and the next line pick cases by position: 0 is the valid envelope with padded findings,
  // 10 the prose that quotes only the closing tag. A case inserted before either one shifts the
  // index.
  EXPECT_EQ(parseSubagentCheckpoint(cases[0].text).checkpoint.current_findings, "found A");
  EXPECT_TRUE(hasSubagentContinuationTag(cases[10].text));
  EXPECT_FALSE(hasSubagentContinuationTag("plain answer"));
}

TEST(SubagentCheckpoint, LimitsFingerprintAndJSON) {
  // "é" takes two bytes in UTF-8, so the text has 600 characters in 1200 bytes. The expected 500
  // runes show that the limit counts characters; a limit of 500 bytes would leave 250.
  std::string long_text = strings::Repeat("é", 600);
  auto items = normalizeCheckpointItems({long_text, "  x  "});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(strings::RuneCount(items[0]), 500u);
  EXPECT_EQ(items[1], "x");

  // b differs from a in findings, letter case and spacing, none of which may change the
  // fingerprint. c has the same findings as a but names another remaining item, which must change
  // it.
  SubagentCheckpoint a{"found", {"Read  the Parser"}, {"grep Foo"}};
  SubagentCheckpoint b{"other words", {"read the parser"}, {"GREP   foo"}};
  SubagentCheckpoint c{"found", {"read the lexer"}, {"grep foo"}};
  EXPECT_EQ(fingerprint(a), fingerprint(b));
  EXPECT_NE(fingerprint(a), fingerprint(c));
  // A SHA-256 digest has 32 bytes, hence 64 hex digits.
  EXPECT_EQ(fingerprint(a).size(), 64u);
  EXPECT_EQ(fingerprint(SubagentCheckpoint{"f", {}, {}}), "");
  EXPECT_EQ(checkpointJSON({"a<b & c>d", {"r"}, {"o"}}),
            R"({"current_findings":"a\u003cb \u0026 c\u003ed","remaining":["r"],"next_operations":["o"]})");
}

event::Event ToolEvent(event::Kind kind, std::string id) {
  event::Event e;
  e.kind = kind;
  e.tool.id = std::move(id);
  return e;
}

TEST(SubagentSink, ForwardsToolAndUsageEventsOnly) {
  auto top = std::make_shared<RecordingSink>();
  event::SinkPtr child = subSinkFor("p", top);
  event::SinkPtr grandchild = subSinkFor("q", child);

  event::Event text;
  text.kind = event::Kind::kText;
  text.text = "thinking aloud";
  event::Event usage;
  usage.kind = event::Kind::kUsage;
  event::Event labelled = usage;
  labelled.usage_source = "executor";
  // Of these six events three get through: both usage events, the second with its own label
  // intact, and the tool result. The notice and the approval request carry a tool id as well,
  // which shows that the kind decides and not the presence of tool data.
  for (const auto& e : {text, usage, labelled, ToolEvent(event::Kind::kToolResult, "c"),
                        ToolEvent(event::Kind::kNotice, "n"), ToolEvent(event::Kind::kApprovalRequest, "a")})
    child->Emit(e);
  // These pass through two wrappers. The inner one makes "q/d" with parent "q"; the outer one
  // makes "p/q/d" and overwrites the parent with "p", so the top sees the full path but only the
  // outermost parent id.
  grandchild->Emit(ToolEvent(event::Kind::kToolDispatch, "d"));
  grandchild->Emit(ToolEvent(event::Kind::kToolPreview, "v"));

  std::vector<std::string> got;
  for (const auto& e : top->events()) {
    // Each event is flattened to kind:id:parent:usage source, so one comparison checks the order,
    // the labels and the absence of dropped events.
    got.push_back(std::string(event::KindName(e.kind)) + ":" + e.tool.id + ":" + e.tool.parent_id + ":" +
                  e.usage_source);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"usage:::subagent", "usage:::executor", "tool_result:p/c:p:",
                                           "tool_dispatch:p/q/d:p:", "tool_preview:p/q/v:p:"}));
}

TEST(SubagentSink, NestedSinkFollowsTheToolCall) {
  auto own = std::make_shared<RecordingSink>();
  auto parent = std::make_shared<RecordingSink>();
  event::Event e = ToolEvent(event::Kind::kToolResult, "c");

  // With no tool call in the context NestedSink hands back own itself, so the id arrives without a
  // prefix, while subSink discards the event.
  NestedSink(Context::Background(), own)->Emit(e);
  subSink(Context::Background())->Emit(e);
  Context call = WithCallContext(Context::Background(), CallRecord{"call-7", parent, nullptr, false});
  // Inside call-7 the call's sink wins over the one passed in: both emits land in parent, and own
  // stays at one event.
  NestedSink(call, own)->Emit(e);
  subSink(call)->Emit(e);
  // A call record without a sink is treated like no call at all, so this event vanishes and
  // neither count below changes.
  Context no_sink = WithCallContext(Context::Background(), CallRecord{"call-8", nullptr, nullptr, false});
  subSink(no_sink)->Emit(e);

  ASSERT_EQ(own->events().size(), 1u);
  EXPECT_EQ(own->events()[0].tool.id, "c");
  ASSERT_EQ(parent->events().size(), 2u);
  for (const auto& got : parent->events()) EXPECT_EQ(got.tool.id, "call-7/c");
}

TEST(SubagentRun, WorkspaceContextAndFreshness) {
  EXPECT_EQ(subagentWorkspaceContext(" \t"), "");
  EXPECT_EQ(subagentWorkspaceContext(" /w/\"q\"/日本 "),
            "<workspace-context event=\"SubagentWorkspace\">\nCurrent workspace: \"/w/\\\"q\\\"/日本\"\nFile tools "
            "resolve relative paths against this workspace. For project inspection, prefer \".\" or relative paths "
            "unless the user explicitly named another absolute path.\n</workspace-context>");
  // A session is fresh only if it exists, has a system prompt and holds nothing from an earlier
  // task; the checks that follow break one of these conditions at a time.
  EXPECT_FALSE(isFreshSubagentSession(nullptr));
  EXPECT_TRUE(isFreshSubagentSession(NewSession("sys")));
  EXPECT_FALSE(isFreshSubagentSession(NewSession("")));
  auto continued = NewSession("sys");
  continued->Add(testing::Msg("user", "earlier"));
  EXPECT_FALSE(isFreshSubagentSession(continued));
}

TEST(SubagentRun, ReferenceTexts) {
  SubagentRun plain;
  plain.ref = "sa_1";
  SubagentRun copy;
  copy.ref = "sa_2";
  // The padding must not reach the text: the expected line reads "Forked from: sa_0".
  copy.forked_from = " sa_0 ";
  SubagentRun none;
  EXPECT_EQ(FormatSubagentReference(&none), "");
  EXPECT_EQ(FormatSubagentReference(nullptr), "");
  EXPECT_EQ(FormatSubagentReference(&plain),
            "Subagent reference: sa_1\nTo continue this same subagent transcript in a later call, pass this ref as "
            "`continue_from`. Start a fresh subagent when the next task is independent.");
  EXPECT_EQ(FormatSubagentReference(&copy),
            "Subagent reference: sa_2\nForked from: sa_0\nThe requested ref resolves to an ancestor conversation "
            "transcript, so the framework continues a copy owned by the current conversation. To continue this "
            "copied subagent transcript in a later call, pass sa_2 as `continue_from`. Start a fresh subagent when "
            "the next task is independent.");
  // The first case sets failed on a run without a ref: the missing ref takes precedence, so the
  // answer comes back alone. The last has no answer, so the "Final answer:" heading is left out.
  struct Case {
    std::string answer;
    const SubagentRun* run;
    bool failed;
    std::string want;
  } cases[] = {
      {"A", &none, true, "A"},
      {"A", nullptr, false, "A"},
      {"A", &plain, false, FormatSubagentReference(&plain) + "\n\nFinal answer:\nA"},
      {"A", &plain, true, "Subagent reference (failed): sa_1\n\nFinal answer:\nA"},
      {"", &plain, true, "Subagent reference (failed): sa_1"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatSubagentRunResult(c.answer, c.run, c.failed), c.want);
}

// ---- runs over the loopback model service ----

std::string CheckpointAnswer(std::string_view findings, std::string_view remaining) {
  // The arguments go into the JSON unescaped, so they must hold no quotes or backslashes. The next
  // operation is fixed, so two of these checkpoints differ in fingerprint only through remaining.
  return Envelope(Sprintf(R"({"current_findings":"%s","remaining":["%s"],"next_operations":["grep parser"]})",
                          findings, remaining));
}

bool StartsWith(const std::string& s, std::string_view p) { return s.starts_with(p); }

// One scripted server, one tool registry and the session of the latest Run. Locals that a
// responder captures by reference must be declared before the fixture, so that they outlive the
// server that calls it.
struct RunFixture {
  explicit RunFixture(ModelServer::Responder responder) : server(std::move(responder)) {
    registry->Add(std::make_shared<testing::FuncTool>("read_file", true));
  }
  Result<std::string> Run(SubagentRunOptions opts, SessionPtr on = nullptr, std::string prompt = "investigate") {
    // opts is taken by value, so filling in the gate does not touch the caller's options.
    if (!opts.gate) opts.gate = AllowAllGate();
    session = on ? on : NewSession("sys");
    return RunSubAgentWithSession(Context::Background(), server.Provider(), registry, session, prompt, opts);
  }
  // The last user message of every request, in order.
  std::vector<std::string> Prompts() const {
    // There is one entry per request, not per prompt: a tool round adds no user message, so the
    // same text repeats for as long as the model keeps calling tools.
    std::vector<std::string> out;
    for (const auto& body : server.Requests()) out.push_back(LastUser(body));
    return out;
  }

  ModelServer server;
  std::shared_ptr<tool::Registry> registry = tool::NewRegistry();
  SessionPtr session;
};

SubagentRunOptions Renewable() {
  SubagentRunOptions o;
  o.renewable_checkpoints = true;
  return o;
}

// The second checkpoint rewords its findings, but "read  THE parser" collapses and lower-cases to
// the same entry as "Read the parser". The equal fingerprints mean no progress, so the run stops
// there and returns the newer findings as its answer, not the JSON envelope.
TEST(SubagentTranches, RepeatedCheckpointEndsWithItsFindings) {
  int n = 0;
  RunFixture f([&](const Json&) -> ModelReply {
    ++n;
    if (n == 1) return Say(CheckpointAnswer("first findings", "Read the parser"));
    return Say(CheckpointAnswer("reworded findings", "read  THE parser"));
  });
  auto answer = f.Run(Renewable());
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(*answer, "reworded findings");
  auto prompts = f.Prompts();
  // Two requests prove that no third tranche began. The second carries four messages: the system
  // prompt, the first task, the checkpoint answer and the continuation prompt.
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_TRUE(StartsWith(prompts[1],
                         "The previous bounded tranche produced a valid progress checkpoint. Continue the same "
                         "assigned task from this exact state. Prioritize the listed next operations and do not redo "
                         "completed work.\nCheckpoint: {\"current_findings\":\"first findings\",\"remaining\":[\"Read "
                         "the parser\"],\"next_operations\":[\"grep parser\"]}"))
      << prompts[1];
  // Every tranche is a new agent on the same session: the second sees the first.
  EXPECT_EQ(testing::Messages(f.server.Requests()[1]).size(), 4u);
}

TEST(SubagentTranches, TrancheCapsAndTheirGracePrompt) {
  // The model calls a tool until it is told to stop, then checkpoints once (new
  // fingerprints), and after the second tranche answers.
  int checkpoints = 0;
  RunFixture f([&](const Json& body) -> ModelReply {
    // Only the grace prompt stops the tool calls, so each tranche runs into its cap.
    if (!StartsWith(LastUser(body), "Do not call any more tools")) return CallTool("read_file", "{}");
    if (++checkpoints == 1) return Say(CheckpointAnswer("half", "read the rest"));
    return Say("final answer");
  });
  auto answer = f.Run(Renewable());
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(*answer, "final answer");
  std::vector<size_t> grace_at;
  auto prompts = f.Prompts();
  for (size_t i = 0; i < prompts.size(); ++i) {
    // Requests that repeat the same grace prompt count once, at the first of them.
    if (StartsWith(prompts[i], "Do not call any more tools") && (i == 0 || prompts[i - 1] != prompts[i]))
      grace_at.push_back(i);
  }
  // 20 rounds of the first tranche, its grace round, then 10 rounds of the second.
  ASSERT_EQ(grace_at.size(), 2u);
  // Counted from 0, requests 0 to 19 are the first tranche's tool rounds and 20 its grace round,
  // which yields the checkpoint. Requests 21 to 30 are the second tranche's ten rounds, and 31 is
  // the grace round that answers, which makes 32.
  EXPECT_EQ(grace_at[0], 20u);
  EXPECT_EQ(grace_at[1], 31u);
  EXPECT_EQ(prompts.size(), 32u);
}

// A malformed checkpoint earns one request to correct it; a second one leads to a synthesis
// prompt, whose reply settles the run. Plain text is the answer as it stands, a valid checkpoint
// gives its findings, and a stray tag is an error.
TEST(SubagentTranches, MalformedCheckpointsLeadToSynthesis) {
  struct Case {
    std::string synthesis;
    std::string want_answer;
    std::string want_err;
  } cases[] = {
      {"plain synthesis", "plain synthesis", ""},
      {CheckpointAnswer("kept findings", "x"), "kept findings", ""},
      {"see </subagent-continuation>", "", "sub-agent repeatedly produced a malformed continuation checkpoint"},
  };
  for (const auto& c : cases) {
    RunFixture f([&](const Json& body) -> ModelReply {
      // Every prompt but the synthesis one gets an envelope followed by prose, which is malformed
      // because the envelope must stand alone.
      if (StartsWith(LastUser(body), "Do not call tools unless")) return Say(c.synthesis);
      return Say(CheckpointAnswer("f", "x") + " trailing prose");
    });
    auto answer = f.Run(Renewable());
    // An empty want_err marks a case that must succeed.
    if (c.want_err.empty()) {
      ASSERT_TRUE(answer) << answer.error().Text();
      EXPECT_EQ(*answer, c.want_answer);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().Text(), c.want_err);
    }
    auto prompts = f.Prompts();
    // The three requests are the task, the correction and the synthesis, in that order, whatever
    // the synthesis returns.
    ASSERT_EQ(prompts.size(), 3u);
    EXPECT_TRUE(StartsWith(prompts[1], "The previous continuation checkpoint was malformed")) << prompts[1];
    EXPECT_TRUE(StartsWith(prompts[2], "Do not call tools unless one final read is indispensable.")) << prompts[2];
  }
}

TEST(SubagentTranches, FiniteCapRunsOnce) {
  RunFixture f([](const Json&) { return CallTool("read_file", "{}"); });
  SubagentRunOptions o = Renewable();
  // An explicit cap outranks renewable_checkpoints: the run gets no second tranche. The model
  // calls a tool even in the grace round, so the run ends with the pause error and not an answer.
  o.max_steps = 5;
  auto answer = f.Run(o);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(StartsWith(answer.error().Text(), "sub-agent: paused after 5 tool-call rounds (agent.max_steps)"))
      << answer.error().Text();
  EXPECT_EQ(f.server.Requests().size(), 6u);  // five rounds and the grace round
}

// The block needs both a depth of at least 1 and a session without earlier messages: depth 1 gets
// it when fresh but not when continued, and depth 0 does not get it even when fresh.
TEST(SubagentRun, StartBlockOnlyForFreshChildren) {
  struct Case {
    int64_t depth;
    bool continued;
    bool want_block;
  } cases[] = {{1, false, true}, {1, true, false}, {0, false, false}, {2, false, true}};
  for (const auto& c : cases) {
    RunFixture f([](const Json&) { return Say("done"); });
    SessionPtr session = NewSession("sys");
    if (c.continued) {
      session->Add(testing::Msg("user", "earlier task"));
      session->Add(testing::Msg("assistant", "earlier answer"));
    }
    SubagentRunOptions o;
    o.subagent_depth = c.depth;
    ASSERT_TRUE(f.Run(o, session));
    // The block is looked for at the start of the first request's user message, ahead of the task
    // itself.
    EXPECT_EQ(StartsWith(f.Prompts().at(0), "<subagent-context event=\"SubagentStart\">\n"), c.want_block)
        << c.depth << " " << c.continued;
  }
}

// Runs on the scripted in-process provider where a reasoning-only stop is accepted,
// so a run can end with an assistant message that has no text.
struct ReasoningOnlyRun {
  std::shared_ptr<testing::RoundsProvider> prov;
  // Each inner vector scripts the model's reply to one round, in order, so a run that calls a tool
  // needs a further entry for the round after it.
  Result<std::string> Run(SessionPtr session, std::vector<std::vector<provider::Chunk>> replies) {
    prov = std::make_shared<testing::RoundsProvider>(std::move(replies));
    prov->accepts_reasoning_only_ = true;
    auto registry = tool::NewRegistry();
    registry->Add(std::make_shared<testing::FuncTool>("read_file", true));
    SubagentRunOptions o;
    o.gate = AllowAllGate();
    return runSubAgentOnce(Context::Background(), prov, registry, session, "next task", o);
  }
};

TEST(SubagentRun, AnswerComesFromThisRunOnly) {
  // This reply has reasoning and a normal stop but no answer text.
  std::vector<provider::Chunk> reasoning_only = {testing::ReasoningChunk("thought"), testing::Usage(10, "stop")};
  {  // the earlier run's answer in a continued transcript never answers for this run
    auto session = NewSession("sys");
    session->Add(testing::Msg("user", "old task"));
    session->Add(testing::Msg("assistant", "old answer"));
    auto answer = ReasoningOnlyRun().Run(session, {reasoning_only});
    // "old answer" is still in the session, so a search through the whole transcript would return
    // it; the error shows that the search stops where this run began.
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().Text(), "sub-agent finished without producing a final answer");
  }
  {  // within the run, an earlier text answers when the last message is blank
    // The first round has text and a tool call, the second only reasoning. The answer falls back
    // to the first round's text and keeps its trailing space, so it is not trimmed.
    auto answer = ReasoningOnlyRun().Run(
        NewSession("sys"),
        {{testing::TextChunk("interim findings "), testing::Call("c1", "read_file"), testing::Usage(10, "tool_calls")},
         reasoning_only});
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_EQ(*answer, "interim findings ");
  }
  // Provider and registry are null too, yet the error names the session: that check comes before
  // either is used.
  EXPECT_EQ(runSubAgentOnce(Context::Background(), nullptr, nullptr, nullptr, "x", {}).error().Text(),
            "sub-agent session is nil");
}

}  // namespace
}  // namespace kestrune::agent
