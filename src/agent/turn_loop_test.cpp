/*
 * Runs whole turns against a scripted provider and checks what they leave behind: the returned
 * error, the transcript, the emitted events and the number of tool and provider calls. A script is
 * a list of replies, one per provider call, and an error chunk at the end of a reply makes that
 * round fail. Most cases go through LoopFixture, which adds a tool named "read"; cases that need
 * their own sink or tools build the engine by hand. Transcript indexes count from the system
 * message at 0 and the user's own message at 1. The last tests replace fixed scripts with random
 * faults and throwing tools and check that calls and results still pair up.
 */
#include "agent/turn_loop.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "agent/readiness_error.h"
#include "agent/transcript/handoff.h"
#include "agent/turn_test_util.h"
#include "provider/errors.h"
#include "provider/history_repair.h"

namespace kestrune::agent {
namespace {

using namespace testing;  // NOLINT: the test doubles
using Chunks = std::vector<provider::Chunk>;

// Records readiness audits next to the ordinary events. The list has its own mutex, and audits()
// returns a copy, so a caller can read it without holding the lock.
class AuditSink : public RecordingSink, public event::ReadinessAuditSink {
 public:
  void RecordReadinessAudit(const event::ReadinessAudit& audit) override {
    std::lock_guard lock(mu_);
    audits_.push_back(audit);
  }
  std::vector<event::ReadinessAudit> audits() const {
    std::lock_guard lock(mu_);
    return audits_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<event::ReadinessAudit> audits_;
};

Chunks toolReply(std::string id) {
  return {Call(id, "read")};
}

// Wrapped in the interruption type, so the loop takes the continuation path. The error's text
// stays that of the inner error.
Error interrupted() {
  return provider::StreamInterruptedError{Error::New("connection reset by peer")}.ToError();
}

// A 503 is classified as retryable but is not an interruption, so it reaches the single silent
// recovery instead of the continuation prompts.
Error serverBusy() {
  return provider::APIError{"acme", 503, ""}.ToError();
}

// The user texts the loop added, in order, without the user's own message.
std::vector<std::string> addedUserTexts(const SessionPtr& session) {
  std::vector<std::string> out;
  auto messages = session->Snapshot();
  // Starts at 2 to pass over the system message and the user's input.
  for (size_t i = 2; i < messages.size(); ++i) {
    if (messages[i].role == provider::kRoleUser) out.push_back(messages[i].content);
  }
  return out;
}

// The tool is kept in read so that tests can count how often it really ran.
struct LoopFixture : TurnFixture {
  std::shared_ptr<FuncTool> read;
  explicit LoopFixture(std::vector<Chunks> replies, AgentOptions opts = {})
      : TurnFixture(std::move(opts), std::move(replies)) {
    read = Add(std::make_shared<FuncTool>("read", true));
  }
};

// Covers the cap from every side: tools until the end, an answer in time, a re-prompt that uses up
// the cap, no cap, and a configured final prompt. In the first case two calls run, the third round
// is the grace round, and its call is not executed, hence 2 executions and 3 provider calls.
TEST(TurnLoop, StepCaps) {
  std::string grace = gracePrompt("agent.max_steps");
  // Spelled out instead of built with pauseError, so that a change to the wording shows up here.
  std::string pause =
      "paused after 2 tool-call rounds (agent.max_steps) — the work so far is saved; send another message to "
      "continue, or set agent.max_steps higher or to 0 for no limit";
  struct Case {
    const char* name;
    int64_t max_steps;
    std::string final_prompt;
    std::vector<Chunks> replies;
    std::string want_err;
    int want_executed;
    size_t want_provider_calls;
    std::vector<std::string> want_added;
  } cases[] = {
      {"always tools", 2, "", {toolReply("1"), toolReply("2"), toolReply("3")}, pause, 2, 3, {grace}},
      {"answers in round 2", 2, "", {toolReply("1"), {TextChunk("final")}}, "", 1, 2, {}},
      {"re-prompts count toward the cap",
       1,
       "",
       {{ReasoningChunk("thinking")}},
       "paused after 1 tool-call rounds (agent.max_steps) — the work so far is saved; send another message "
       "to "
       "continue, or set agent.max_steps higher or to 0 for no limit",
       0,
       1,
       {std::string(kEmptyAnswerPrompt)}},
      {"no cap", 0, "", {toolReply("1"), toolReply("2"), toolReply("3"), toolReply("4")}, "", 4, 5, {}},
      {"configured final prompt",
       1,
       "Wrap it up.",
       {toolReply("1"), {TextChunk("summary")}},
       "",
       1,
       2,
       {"Wrap it up."}},
  };
  // The "no cap" case scripts four replies but expects five provider calls: the fifth goes past
  // the end of the script and still has to end the turn without an error.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentOptions opts;
    opts.max_steps = c.max_steps;
    opts.max_steps_final_prompt = c.final_prompt;
    LoopFixture f(c.replies, opts);
    Error err = f.agent->Run(Context(), "go");
    EXPECT_EQ(err.Text(), c.want_err);
    EXPECT_EQ(f.read->calls_.load(), c.want_executed);
    EXPECT_EQ(f.prov->calls(), c.want_provider_calls);
    EXPECT_EQ(addedUserTexts(f.session), c.want_added);
    auto notices = f.sink->of(event::Kind::kNotice);
    // Only a prompt about the used-up cap comes with a budget notice. The empty-answer prompt is
    // the one other text these cases add, so ruling it out is enough.
    bool budget = !c.want_added.empty() && c.want_added[0] != kEmptyAnswerPrompt;
    size_t budget_notices = 0;
    for (auto& n : notices) {
      if (strings::HasPrefix(n.text, "budget (")) {
        ++budget_notices;
        EXPECT_EQ(n.text,
                  Sprintf("budget (agent.max_steps=%d) exhausted: one grace round to finalize", c.max_steps));
        EXPECT_EQ(n.level, event::Level::kInfo);
      }
    }
    EXPECT_EQ(budget_notices, budget ? 1u : 0u);
  }
  // The grace round's calls stay unexecuted as the last message.
  LoopFixture f({toolReply("1"), toolReply("2"), toolReply("3")}, [] {
    AgentOptions o;
    o.max_steps = 2;
    return o;
  }());
  f.agent->Run(Context(), "go");
  // The grace round's message is stored with its call before the turn pauses, so nothing follows
  // it in the transcript.
  auto last = f.session->Snapshot().back();
  EXPECT_EQ(last.role, "assistant");
  ASSERT_EQ(last.tool_calls.size(), 1u);
  EXPECT_EQ(last.tool_calls[0].id, "3");
}

TEST(TurnLoop, InterruptionsAndContinuationPrompts) {
  // Ends a reply with an interruption after whatever chunks came before it.
  auto broken = [](Chunks before) {
    before.push_back(ErrorChunk(interrupted()));
    return before;
  };
  {  // three retries, the fourth interruption ends the turn with the stream's error
    // Of the four interrupted rounds only "par" counts as visible, so only it leaves an assistant
    // message; the reply of two spaces is treated like an empty one. The fourth interruption adds
    // nothing, which gives the six roles checked at the end.
    LoopFixture f({broken({}), broken({TextChunk("par")}), broken({TextChunk("  ")}), broken({})});
    Error err = f.agent->Run(Context(), "go");
    EXPECT_EQ(err.Text(), "connection reset by peer");
    EXPECT_TRUE(provider::IsStreamInterrupted(err));
    auto retries = f.sink->of(event::Kind::kRetrying);
    ASSERT_EQ(retries.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(retries[i].retry_attempt, i + 1);
      EXPECT_EQ(retries[i].retry_max, 3);
    }
    EXPECT_EQ(addedUserTexts(f.session),
              (std::vector<std::string>{std::string(kContinueWithoutText), std::string(kContinueAfterPartial),
                                        std::string(kContinueWithoutText)}));
    EXPECT_EQ(f.Roles(), (std::vector<std::string>{"system", "user", "user", "assistant", "user", "user"}));
  }
  {  // a tool round in between starts the count again
    // Three interruptions on each side of a tool round make six retries. Without the reset after
    // the tool round, the fourth would end the turn.
    LoopFixture f({broken({}),
                   broken({}),
                   broken({}),
                   toolReply("1"),
                   broken({}),
                   broken({}),
                   broken({}),
                   {TextChunk("done")}});
    EXPECT_FALSE(f.agent->Run(Context(), "go"));
    EXPECT_EQ(f.sink->of(event::Kind::kRetrying).size(), 6u);
  }
  {  // an interruption while a call streamed asks for a fresh call, partial text or not
    // Both text and the start of a call arrived. The text is kept, the unfinished call is dropped
    // from the stored message, and the prompt is the one for tool calls.
    LoopFixture f(
        {broken({TextChunk("Let me look"), ToolCallChunk(provider::ChunkType::kToolCallStart, "x", "read")}),
         {TextChunk("ok")}});
    EXPECT_FALSE(f.agent->Run(Context(), "go"));
    auto messages = f.session->Snapshot();
    EXPECT_EQ(messages[2].role, "assistant");
    EXPECT_EQ(messages[2].content, "Let me look");
    EXPECT_TRUE(messages[2].tool_calls.empty());
    EXPECT_EQ(messages[3].content, kContinueAfterToolCall);
  }
}

TEST(TurnLoop, OneTransientRecovery) {
  {  // after a successful call, a failed round that produced nothing is run again once
    // The roles show that the retry leaves no trace: the failed round adds neither a partial
    // answer nor a prompt.
    LoopFixture f({toolReply("1"), {ErrorChunk(serverBusy())}, {TextChunk("done")}});
    EXPECT_FALSE(f.agent->Run(Context(), "go"));
    EXPECT_TRUE(f.agent->LastRunRecoveryAttempted());
    auto retries = f.sink->of(event::Kind::kRetrying);
    ASSERT_EQ(retries.size(), 1u);
    EXPECT_EQ(retries[0].retry_attempt, 1);
    EXPECT_EQ(retries[0].retry_max, 1);
    EXPECT_EQ(f.Roles(), (std::vector<std::string>{"system", "user", "assistant", "tool", "assistant"}));
  }
  {  // a second failure ends the turn with its error
    // The first failure used up the turn's one recovery, so the second is returned as it is.
    LoopFixture f({toolReply("1"), {ErrorChunk(serverBusy())}, {ErrorChunk(serverBusy())}});
    EXPECT_EQ(f.agent->Run(Context(), "go").Text(), "acme: status 503");
  }
  // Each case breaks one condition of the recovery: no tool has succeeded yet, the failure is not
  // retryable, or the round had already produced text.
  struct Case {
    const char* name;
    std::vector<Chunks> replies;
  } not_recovered[] = {
      {"first round", {{ErrorChunk(serverBusy())}}},
      {"not transient", {toolReply("1"), {ErrorChunk(provider::APIError{"acme", 400, ""}.ToError())}}},
      {"produced text", {toolReply("1"), {TextChunk("half"), ErrorChunk(serverBusy())}}},
  };
  for (auto& c : not_recovered) {
    SCOPED_TRACE(c.name);
    LoopFixture f(c.replies);
    EXPECT_TRUE(f.agent->Run(Context(), "go"));
    EXPECT_FALSE(f.agent->LastRunRecoveryAttempted());
    EXPECT_TRUE(f.sink->of(event::Kind::kRetrying).empty());
  }
}

TEST(TurnLoop, ReadinessFailures) {
  const std::string todos =
      R"({"todos":[{"content":"fix","status":"in_progress"},{"content":"test","status":"pending"}]})";
  auto sink = std::make_shared<AuditSink>();
  auto prov = std::make_shared<RoundsProvider>(
      std::vector<Chunks>{{Call("t", "todo_write", todos), Call("e", "edit_file", R"({"path":"a.go"})")},
                         {TextChunk("done!")},
                         {TextChunk("really done")},
                         {TextChunk("trust me")}});
  auto registry = std::make_shared<tool::Registry>();
  registry->Add(std::make_shared<FuncTool>("todo_write", false));
  registry->Add(std::make_shared<FuncTool>("edit_file", false));
  AgentOptions opts;
  opts.gate = AllowAllGate();
  auto session = NewSession("sys");
  auto agent = NewTurnEngine(prov, registry, session, sink, opts);
  Error err = agent->Run(Context(), "fix it");
  const auto* readiness = err.As<FinalReadinessError>();
  ASSERT_NE(readiness, nullptr) << err.Text();
  EXPECT_EQ(readiness->attempts, 3);
  EXPECT_EQ(readiness->incomplete_todos, 2);
  std::string failure =
      "latest successful todo_write still has incomplete items: fix: in_progress, test: pending";
  EXPECT_EQ(err.Text(), "final-answer readiness failed 3 times: " + failure);
  // Two prompts for three failed checks, since the last failure returns the error instead of
  // asking again.
  EXPECT_EQ(addedUserTexts(session), std::vector<std::string>(2, readinessPrompt(failure)));
  // The person reads each reminder as the program's, with the open steps by name, and
  // the error carries them for the turn's end.
  EXPECT_EQ(readiness->open_steps, (std::vector<std::string>{"fix", "test"}));
  std::vector<std::string> notices;
  for (const auto& e : sink->of(event::Kind::kNotice)) {
    EXPECT_EQ(e.level, event::Level::kInfo);
    notices.push_back(e.text);
  }
  EXPECT_EQ(notices, std::vector<std::string>(
                         2, "Kestrune did not take this as the final answer yet: the plan's steps “fix”, “test” are "
                            "not ticked off. It asked the model to finish them or tick them off."));
  // The stored re-prompt gives the steps back, for a restored conversation.
  EXPECT_EQ(OpenStepsOfReadinessPrompt(addedUserTexts(session)[0]), (std::vector<std::string>{"fix", "test"}));
  // An ordinary user message gives nullopt, which is different from a re-prompt that names no
  // step.
  EXPECT_EQ(OpenStepsOfReadinessPrompt("fix it"), std::nullopt);
  auto audits = sink->audits();
  ASSERT_EQ(audits.size(), 3u);
  EXPECT_EQ(audits[0].result, "blocked");
  EXPECT_EQ(audits[2].result, "errored");
  EXPECT_EQ(audits[2].incomplete_todos, 2);

  // Completing the list between re-prompts lets the answer through with a recovered audit.
  auto prov2 = std::make_shared<RoundsProvider>(std::vector<Chunks>{
      {Call("t", "todo_write", todos), Call("e", "edit_file", R"({"path":"a.go"})")},
      {TextChunk("done!")},
      {Call("t2", "todo_write",
            R"({"todos":[{"content":"fix","status":"completed"},{"content":"test","status":"completed"}]})")},
      {TextChunk("now done")}});
  auto sink2 = std::make_shared<AuditSink>();
  auto agent2 = NewTurnEngine(prov2, registry, NewSession("sys"), sink2, opts);
  EXPECT_FALSE(agent2->Run(Context(), "fix it"));
  ASSERT_EQ(sink2->audits().size(), 2u);
  EXPECT_EQ(sink2->audits()[1].result, "allowed");
  EXPECT_TRUE(sink2->audits()[1].recovered);
  EXPECT_TRUE(agent2->LastRunCompletedTodoPlan());
}

// A write before a message the loop gave the model (here the re-prompt after an
// empty answer) was made in this same turn: the fresh-read refusal says it came
// before that message rather than leave the model to take the message for a new turn.
TEST(TurnLoop, AStaleEditAfterTheLoopsOwnMessageIsToldItIsStillThisTurn) {
  const std::string edit = R"({"path":"a.txt","old_string":"x","new_string":"y"})";
  // Runs one turn over the given rounds and returns the contents of the tool messages in order. A
  // refused call is included, because its refusal is stored as its result.
  auto run = [&](std::vector<Chunks> rounds) {
    auto prov = std::make_shared<RoundsProvider>(std::move(rounds));
    auto registry = std::make_shared<tool::Registry>();
    registry->Add(std::make_shared<FuncTool>("edit_file", false));
    AgentOptions opts;
    opts.gate = AllowAllGate();
    auto session = NewSession("sys");
    auto agent = NewTurnEngine(prov, registry, session, std::make_shared<RecordingSink>(), opts);
    EXPECT_FALSE(agent->Run(Context(), "fix it"));
    std::vector<std::string> results;
    for (const auto& m : session->Snapshot())
      if (m.role == provider::kRoleTool) results.push_back(m.content);
    return results;
  };
  // Both refusals end in the same advice; only the part before it tells whether a message came in
  // between.
  const std::string tail =
      " Re-read the current file with read_file without offset/limit before another anchor-based edit, or "
      "combine the final same-file changes in one multi_edit call. This prevents stale old_string anchors and "
      "half-deleted ranges.";
  // The reasoning-only round is sent back with a prompt, which sets the receipt mark after the
  // first edit. The second edit then finds the earlier write on the far side of that mark, so the
  // refusal mentions the message.
  std::vector<std::string> after_prompt =
      run({{Call("e1", "edit_file", edit)}, {ReasoningChunk("hmm")}, {Call("e2", "edit_file", edit)}, {TextChunk("ok")}});
  ASSERT_EQ(after_prompt.size(), 2u);
  EXPECT_EQ(after_prompt[1],
            "blocked: [fresh read required] \"edit_file\" targets a.txt, which was already modified earlier this "
            "turn, before the latest message you were given (that message continues this turn; it did not start a "
            "new one)." + tail);
  // Without a prompt between the edits, the mark still stands at the start of the turn and the
  // shorter wording is used.
  std::vector<std::string> back_to_back =
      run({{Call("e1", "edit_file", edit)}, {Call("e2", "edit_file", edit)}, {TextChunk("ok")}});
  ASSERT_EQ(back_to_back.size(), 2u);
  EXPECT_EQ(back_to_back[1],
            "blocked: [fresh read required] \"edit_file\" targets a.txt, which was already modified earlier this "
            "turn." + tail);
}

TEST(TurnLoop, EmptyAnswers) {
  {
    // The third empty answer ends the turn, so there are two notices and two prompts. The first
    // reply carries usage with "stop"; the second has no usage and is reported as "unknown". "hmm"
    // accounts for the 3 characters of reasoning.
    LoopFixture f({{ReasoningChunk("hmm"), Usage(10, "stop")}, {ReasoningChunk("hmm")}, {}});
    EXPECT_EQ(f.agent->Run(Context(), "go").Text(), "model finished without a visible final answer 3 times");
    auto notices = f.sink->of(event::Kind::kNotice);
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(
        notices[0].text,
        "empty final answer blocked: scripted returned no visible answer text (finish=stop, reasoning=3 "
        "chars); retrying");
    EXPECT_EQ(
        notices[1].text,
        "empty final answer blocked: scripted returned no visible answer text (finish=unknown, reasoning=3 "
        "chars); retrying");
    EXPECT_EQ(notices[0].level, event::Level::kWarn);
    EXPECT_EQ(addedUserTexts(f.session), std::vector<std::string>(2, std::string(kEmptyAnswerPrompt)));
  }
  {  // a provider that accepts reasoning-only stops ends the turn on one
    LoopFixture f({{ReasoningChunk("the answer is 4"), Usage(10, "stop")}});
    f.prov->accepts_reasoning_only_ = true;
    EXPECT_FALSE(f.agent->Run(Context(), "go"));
    EXPECT_EQ(f.prov->calls(), 1u);
  }
  {  // but not on another finish reason
    // The provider accepts reasoning alone, but "length" is not a regular stop, so the round
    // counts as empty and the model is asked again.
    LoopFixture f({{ReasoningChunk("the answer is 4"), Usage(10, "length")}, {TextChunk("4")}});
    f.prov->accepts_reasoning_only_ = true;
    EXPECT_FALSE(f.agent->Run(Context(), "go"));
    EXPECT_EQ(f.prov->calls(), 2u);
  }
}

TEST(TurnLoop, SteeringDuringTheFinalAnswer) {
  LoopFixture f({{TextChunk("first answer")}, {TextChunk("second answer")}});
  TurnEngine* agent = f.agent.get();  // not shared: the provider must not keep its agent alive
  // The counter lives inside the callback, so the text is queued only during the first stream. The
  // first answer then finds a waiting text, and the turn runs a second round instead of ending.
  f.prov->on_stream = [agent, n = 0](const provider::Request&) mutable {
    if (++n == 1) {
      EXPECT_TRUE(agent->Steer("also check the docs"));
    }
  };
  EXPECT_FALSE(f.agent->Run(Context(), "go"));
  EXPECT_EQ(f.prov->calls(), 2u);
  auto steer = f.sink->of(event::Kind::kSteer);
  ASSERT_EQ(steer.size(), 1u);
  EXPECT_EQ(steer[0].text, "also check the docs");
  auto messages = f.session->Snapshot();
  // Index 3 lies right behind the first answer: the answer is kept, and the steering text follows
  // it as a message to the model.
  EXPECT_EQ(SteerText(messages[3].content), "also check the docs");
  EXPECT_EQ(messages.back().content, "second answer");
  EXPECT_FALSE(f.agent->Steer("after the turn"));  // steering ends with the turn
}

TEST(TurnLoop, EventOrder) {
  // The first reply is cut off at "length" and also contains a call. This shows that the warning
  // comes after the usage event and before the tool is dispatched.
  LoopFixture f({{TextChunk("look"), Call("1", "read", R"({"p":1})"), Usage(100, "length")},
                 {TextChunk("answer"), Usage(120, "stop")}});
  EXPECT_FALSE(f.agent->Run(event::WithSubmissionID(Context(), "sub-1"), "go"));
  EXPECT_EQ(f.Kinds(),
            (std::vector<std::string>{"turn_started", "text", "message", "usage", "notice", "tool_dispatch",
                                      "tool_result", "text", "message", "usage"}));
  auto events = f.sink->events();
  EXPECT_EQ(events[0].submission_id, "sub-1");
  EXPECT_EQ(events[4].text, "response truncated: hit max output tokens");
  EXPECT_EQ(events[4].level, event::Level::kWarn);
  EXPECT_EQ(events[3].usage_source, "executor");
  ASSERT_TRUE(events[3].cache_diagnostics);
  EXPECT_EQ(f.read->calls_.load(), 1);  // a truncated reply's calls still run
  EXPECT_EQ(f.Roles(), (std::vector<std::string>{"system", "user", "assistant", "tool", "assistant"}));
  auto messages = f.session->Snapshot();
  EXPECT_EQ(messages[3].tool_call_id, "1");
  EXPECT_EQ(messages[3].name, "read");
  EXPECT_GT(messages[1].created_at, 0);
  // The loop stamps user and assistant messages with a time but leaves it at zero for tool
  // results.
  EXPECT_EQ(messages[3].created_at, 0);
}

TEST(TurnLoop, ExecutorNudge) {
  // Built with the real formatter, so the text carries the header that arms the guard.
  std::string handoff = formatHandoff("Add a retry to the client", "1. edit client.go", "");
  {
    // The second answer is as inactive as the first, yet it passes because the nudge is given once
    // per turn.
    LoopFixture f({{TextChunk("Sounds good.")}, {TextChunk("Sounds good again.")}});
    f.agent->setExecutorHandoffGuard(true);
    EXPECT_FALSE(f.agent->Run(Context(), handoff));
    EXPECT_EQ(f.prov->calls(), 2u);  // nudged once, the second text-only answer is accepted
    EXPECT_EQ(addedUserTexts(f.session), std::vector<std::string>{std::string(kExecutorNudge)});
    EXPECT_EQ(f.sink->of(event::Kind::kNotice).at(0).text,
              "executor answered without taking any action; nudging it to use its tools");
  }
  {  // the same answer without the guard ends the turn
    LoopFixture f({{TextChunk("Sounds good.")}});
    EXPECT_FALSE(f.agent->Run(Context(), handoff));
    EXPECT_EQ(f.prov->calls(), 1u);
  }
}

TEST(TurnLoop, CancellationDuringABatch) {
  auto [ctx, cancel] = WithCancel(Context());
  // One scripted reply is enough: the turn returns right after the batch and makes no second
  // request.
  LoopFixture f({{Call("1", "w"), Call("2", "w")}});
  // The first call cancels the context from inside the tool and still returns its result. The
  // second call is not run, but it gets a tool message saying so, which makes five messages with
  // every call answered.
  f.Add(std::make_shared<FuncTool>("w", false, [cancel = cancel](const Context&, std::string_view) {
    cancel();
    return tool::ExecuteResult{"wrote", {}};
  }));
  Error err = f.agent->Run(ctx, "go");
  EXPECT_TRUE(err.Is(kErrCanceled));
  auto messages = f.session->Snapshot();
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[3].content, "wrote");
  EXPECT_EQ(messages[4].content, kCancelledBeforeExecution);
}

// The second turn calls no tool, so receipts found after it could only come from the first.
TEST(TurnLoop, TurnStateIsResetEachTurn) {
  LoopFixture f({{Call("1", "read")}, {TextChunk("a")}, {TextChunk("b")}});
  EXPECT_FALSE(f.agent->Run(Context(), "one"));
  EXPECT_FALSE(f.agent->evidence().Receipts().empty());
  EXPECT_FALSE(f.agent->Run(Context(), "two"));
  EXPECT_TRUE(f.agent->evidence().Receipts().empty());  // the ledger is the turn's own
}

// The provider fails at random chunk positions of random rounds; whatever the turn
// ends with, the transcript stays well-formed: every tool call of an assistant
// message is answered right after it, except the calls of a last message that
// never ran, which the history repair answers before the next request.
TEST(TurnLoop, FaultInjectionKeepsToolCallsPaired) {
  // The fixed seed gives the same scripts on every run, so a failing trial number can be
  // reproduced.
  std::mt19937 rng(20260101);
  for (int trial = 0; trial < 30; ++trial) {
    SCOPED_TRACE(trial);
    std::vector<Chunks> replies;
    // Between 2 and 5 rounds, each with 0 to 2 calls; a call streams its start before the complete
    // chunk, so a fault can land between the two.
    int rounds = 2 + static_cast<int>(rng() % 4);
    for (int r = 0; r < rounds; ++r) {
      Chunks reply = {TextChunk("step " + std::to_string(r))};
      int calls = static_cast<int>(rng() % 3);
      for (int c = 0; c < calls; ++c) {
        std::string id = Sprintf("t%d-%d-%d", trial, r, c);
        reply.push_back(ToolCallChunk(provider::ChunkType::kToolCallStart, id, "read"));
        reply.push_back(Call(id, "read", R"({"n":1})"));
      }
      reply.push_back(Usage(100, calls ? "tool_calls" : "stop"));
      if (rng() % 2 == 0) {
        // The position runs from 0, where only the error is left, to the full size, where the
        // whole reply arrives before the stream breaks.
        size_t at = rng() % (reply.size() + 1);
        Error fault = rng() % 3 == 0 ? serverBusy() : interrupted();
        reply.insert(reply.begin() + static_cast<ptrdiff_t>(at), ErrorChunk(fault));
        reply.resize(at + 1);  // the stream ends at its error
      }
      replies.push_back(std::move(reply));
    }
    AgentOptions opts;
    // Values 0 to 3, where 0 lifts the cap, so paused turns and grace rounds are among the trials.
    opts.max_steps = static_cast<int64_t>(rng() % 4);
    LoopFixture f(replies, opts);
    // The result is ignored on purpose: the turn may end in any way, and only the transcript is
    // checked.
    f.agent->Run(Context(), "go");
    auto messages = f.session->Snapshot();
    for (size_t i = 0; i < messages.size(); ++i) {
      const auto& m = messages[i];
      // A tool message has to follow another tool message or a message that made calls.
      if (m.role == provider::kRoleTool) {
        ASSERT_GT(i, 0u);
        EXPECT_TRUE(messages[i - 1].role == provider::kRoleTool || !messages[i - 1].tool_calls.empty());
      }
      if (m.tool_calls.empty()) continue;
      bool last = i + 1 == messages.size();
      for (size_t k = 0; k < m.tool_calls.size(); ++k) {
        // Calls in the last message may be unanswered, as after a grace round that still asked for
        // tools.
        if (last) break;
        ASSERT_LT(i + 1 + k, messages.size());
        EXPECT_EQ(messages[i + 1 + k].tool_call_id, m.tool_calls[k].id);
      }
    }
    // After the repair the exception for the last message is gone: here each call must have its
    // result at the matching position.
    auto repaired = provider::NormalizeMessages(messages);
    for (size_t i = 0; i < repaired.size(); ++i) {
      for (size_t k = 0; k < repaired[i].tool_calls.size(); ++k) {
        ASSERT_LT(i + 1 + k, repaired.size());
        EXPECT_EQ(repaired[i + 1 + k].tool_call_id, repaired[i].tool_calls[k].id);
      }
    }
  }
}

// Tools come from outside (MCP servers, plugins): one that throws is answered with
// an error naming it, alone or inside a parallel read-only batch, and the turn ends
// normally with every call answered, so a second turn runs on a whole transcript.
TEST(TurnLoop, ThrowingToolsAnswerTheirCalls) {
  // A throwing tool runs once alone and once between two ordinary reads, where the calls around it
  // must still get their own results.
  struct Case {
    std::string name;
    bool read_only;
    Chunks calls;
  } cases[] = {
      {"alone", false, {Call("c1", "explode")}},
      {"parallel batch", true, {Call("c1", "read"), Call("c2", "explode"), Call("c3", "read")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopFixture f({c.calls, {TextChunk("first answer")}, {TextChunk("second answer")}});
    f.Add(std::make_shared<FuncTool>(
        "explode", c.read_only,
        [](const Context&, std::string_view) -> tool::ExecuteResult { throw std::runtime_error("kaboom"); }));
    ASSERT_FALSE(f.agent->Run(Context(), "go"));
    // A refused steering text shows that the turn was closed properly after the tool threw.
    EXPECT_FALSE(f.agent->Steer("between turns")) << "no turn is running";

    Messages transcript = f.session->Snapshot();
    Messages repaired;
    // NormalizeMessages returns its input itself when there is nothing to repair. Comparing
    // addresses therefore proves that no answer had to be filled in.
    EXPECT_EQ(&provider::NormalizeMessages(transcript, &repaired), &transcript) << "every call answered";
    std::vector<std::string> results;
    for (const auto& m : transcript) {
      if (m.role == provider::kRoleTool) results.push_back(m.name + "=" + m.content);
    }
    std::vector<std::string> want;
    // The expected results follow the order of the calls, so a parallel batch may not store them
    // in order of completion.
    for (const auto& call : c.calls) {
      want.push_back(call.tool_call->name == "explode" ? "explode=error: tool \"explode\" threw: kaboom\n"
                                                       : "read=ok:{}");
    }
    EXPECT_EQ(results, want);

    // A second turn on the same session shows that the exception left the engine and the
    // transcript usable.
    ASSERT_FALSE(f.agent->Run(Context(), "again"));
    EXPECT_EQ(f.session->Snapshot().back().content, "second answer");
  }
}

}  // namespace
}  // namespace kestrune::agent
