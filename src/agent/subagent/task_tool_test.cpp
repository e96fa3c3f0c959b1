/*
 * Drives the delegation tools end to end against a loopback model server, and checks the step,
 * depth and profile rules directly. TaskFixture ties the pieces together: a scripted responder
 * plays the model, a registry holds the parent's tools, and a temporary directory holds the
 * sub-agent transcripts. A typical test calls Execute with JSON arguments, cuts the "sa_"
 * reference out of the answer, and uses it to continue the transcript or to read its stored
 * status. The context passed to Execute decides much of the outcome: a parent session makes the
 * run stored and continuable, a job manager allows background runs, and cancelling it ends the run
 * as failed.
 */
#include "agent/subagent/task_tool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/context_values.h"
#include "agent/gate.h"
#include "agent/gate_chain.h"
#include "agent/subagent/run_test_server.h"
#include "agent/subagent/task_tool_read_only.h"
#include "agent/test_util.h"
#include "agent/turn_test_util.h"
#include "base/format.h"
#include "fileutil/test_util.h"
#include "jobs/job_context.h"
#include "jobs/manager.h"

namespace kestrune::agent {
namespace {

using testing::FirstUser;
using testing::ModelReply;
using testing::ModelServer;
using testing::Say;

// The expected values fit one rule: with nothing requested the sub-agent gets half the parent's
// cap, raised to 5 but never above the cap itself. So 30 gives 15, 9 gives 5 rather than 4, and 4
// stays 4. A parent cap of 0 means no cap, which is why a request for 8 passes unchanged. A
// request above the cap is refused, not lowered.
TEST(TaskTool, StepCaps) {
  struct Case {
    int64_t requested, parent;
    int64_t want;
    std::string err;
  } cases[] = {{0, 0, 0, ""},  {0, 4, 4, ""},  {0, 9, 5, ""}, {0, 10, 5, ""}, {0, 30, 15, ""}, {8, 0, 8, ""},
               {10, 10, 10, ""}, {12, 10, 0, "sub-agent max_steps 12 exceeds parent cap 10"},
               {-1, 0, 0, "sub-agent max_steps cannot be negative"}};
  for (const auto& c : cases) {
    auto got = effectiveSubagentMaxSteps(c.requested, c.parent);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.requested << "/" << c.parent;
      EXPECT_EQ(*got, c.want) << c.requested << "/" << c.parent;
    } else {
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

// One tool object is reconfigured as the test goes on, so the order of the checks matters: each
// With call changes what the later expectations see.
TEST(TaskTool, DepthsAndProfiles) {
  auto task = NewTaskTool({.subagent_model = " sub-model ", .subagent_effort = "high"});
  // A context depth equal to the limit is refused, so a limit of 2 allows depths 1 and 2. A
  // configured 0 acts as a limit of 1, and a negative context depth counts as 0, so -4 leads to 1.
  struct Case {
    int64_t configured, ctx_depth;
    std::string want;  // the next depth, or the refusal
  } cases[] = {{2, 0, "1"},
               {2, 1, "2"},
               {2, 2, "subagent delegation depth limit reached (max_subagent_depth=2)"},
               {0, 1, "subagent delegation depth limit reached (max_subagent_depth=1)"},
               {3, -4, "1"}};
  for (const auto& c : cases) {
    task->WithMaxSubagentDepth(c.configured);
    auto next = task->nextSubagentDepth(WithSubagentDepth(Context::Background(), c.ctx_depth));
    EXPECT_EQ(next ? std::to_string(*next) : next.error().Text(), c.want) << c.configured << "/" << c.ctx_depth;
  }
  // A blank model falls back to the configured one, and both parts come back trimmed.
  EXPECT_EQ(task->effectiveProfile("", " max "), (SubagentIdentity{"sub-model", "max"}));
  task->WithTranscripts({}, "/w", " base ", "");
  // The identity falls back to the base model given to WithTranscripts, here "base", and not to
  // the sub-agent model that effectiveProfile uses.
  EXPECT_EQ(task->effectiveIdentity(" ", "low"), (SubagentIdentity{"base", "low"}));
  // Once a resolver is set its answer replaces the fallback identity, and its padding is trimmed
  // as well.
  task->WithTranscriptIdentityResolver([](std::string_view m, std::string_view) {
    return SubagentIdentity{" id:" + std::string(m) + " ", " e "};
  });
  EXPECT_EQ(task->effectiveIdentity("x", ""), (SubagentIdentity{"id:x", "e"}));
  // The profile keeps using the configured sub-agent model; the identity resolver set above does
  // not touch it. There is no profile when nothing is configured or requested, nor when the
  // arguments are not a JSON object.
  EXPECT_EQ(task->ResolveProfile(R"({"effort":"low"})")->model, "sub-model");
  EXPECT_FALSE(NewTaskTool({})->ResolveProfile("{}"));
  EXPECT_FALSE(task->ResolveProfile("[]"));
}

// A parent session over the loopback model: the sub-agent answers with a text made
// from its task, or follows the test's responder.
struct TaskFixture {
  // Without a responder the server answers with the last line of the newest user message, which
  // skips the workspace block put in front of a first task. For text with no newline, rfind gives
  // npos, and npos + 1 wraps to 0, so the whole text is echoed.
  explicit TaskFixture(ModelServer::Responder responder = nullptr)
      : server(responder ? std::move(responder) : [](const Json& body) -> ModelReply {
          std::string task = testing::LastUser(body);
          return Say("answer to " + task.substr(task.rfind('\n') + 1));
        }) {
    // The boolean marks a tool as read-only. The pair gives read_only_task one tool it may use and
    // one it must leave out.
    parent->Add(std::make_shared<testing::FuncTool>("read_file", true));
    parent->Add(std::make_shared<testing::FuncTool>("write_file", false));
    task = NewTaskTool({.provider = server.Provider(), .parent_registry = parent, .gate = AllowAllGate()});
    task->WithTranscripts(NewSubagentStore(dir.Join("subagents")), "/work", "m", "");
  }
  // The parent session id is what makes a run stored and continuable. Calls with the same id
  // belong to one conversation, so tests pass another id to play a stranger.
  Context Conversation(std::string id = "conv-1") const {
    Context ctx = WithParentSession(Context::Background(), id);
    return WithCallContext(ctx, CallRecord{"call-1", sink, nullptr, false});
  }
  // The reference a stored result names.
  static std::string RefOf(const std::string& text) {
    // Takes the text from "sa_" to the end of its line, or to the end of the text when no newline
    // follows. An answer without a reference gives an empty string.
    auto at = text.find("sa_");
    return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
  }

  // Members are destroyed in reverse order, so the fixture lets go of the task before the server
  // and the directory it works with go away.
  fileutil::testing::TempDir dir;
  ModelServer server;
  std::shared_ptr<tool::Registry> parent = tool::NewRegistry();
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  std::shared_ptr<TaskTool> task;
};

// Each call runs inside a conversation that would be stored, so the empty directory at the end
// shows that arguments are refused before a transcript is created. The two tools differ on blanks:
// read_only_task refuses a prompt of spaces, while the task tool refuses just the empty one.
TEST(TaskTool, ArgumentRefusals) {
  TaskFixture f;
  auto ro = NewReadOnlyTaskTool(f.task);
  struct Case {
    const tool::Tool* tool;
    std::string args;
    std::string want;
  } cases[] = {
      {f.task.get(), R"({"prompt":1})", "invalid args: json: cannot unmarshal number into field \"prompt\" of type string"},
      {f.task.get(), R"({"prompt":""})", "prompt is required"},
      {f.task.get(), R"({"prompt":"x","max_steps":-1})", "sub-agent max_steps cannot be negative"},
      {f.task.get(), R"({"prompt":"x","continue_from":"sa_a","fork_from":"sa_b"})",
       "continue_from and fork_from are mutually exclusive; pass only continue_from"},
      {ro.get(), R"({"prompt":"   "})", "prompt is required"},
      {ro.get(), R"({"prompt":"x","tools":["write_file","nope"]})", "read_only_task has no read-only tools available"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.tool->Execute(f.Conversation(), c.args).err.Text(), c.want) << c.args;
  EXPECT_EQ(fileutil::testing::ListNames(f.dir.path()), std::vector<std::string>{}) << "nothing stored";
  // A tool without a TaskTool reports that first, even though "{}" has no prompt either.
  EXPECT_EQ(ReadOnlyTaskTool(nullptr).Execute(Context::Background(), "{}").err.Text(),
            "read_only_task is not configured");
}

// Follows one transcript through a first run, a failed background start, a continuation and an
// attempt from another conversation. The steps share ref, so each depends on the state the one
// before it left behind.
TEST(TaskTool, StoredForegroundRunsAndContinuation) {
  TaskFixture f;
  tool::ExecuteResult first = f.task->Execute(f.Conversation(), R"({"prompt":"   "})");  // blanks are a prompt
  ASSERT_FALSE(first.err) << first.err.Text();
  std::string ref = TaskFixture::RefOf(first.text);
  EXPECT_EQ(first.text, "Subagent reference: " + ref +
                            "\nTo continue this same subagent transcript in a later call, pass this ref as "
                            "`continue_from`. Start a fresh subagent when the next task is independent.\n\nFinal "
                            "answer:\nanswer to    ");
  SubagentStore store = f.task->transcripts();
  EXPECT_EQ(store.LoadMeta(ref)->status, kSubagentCompleted);
  // The workspace block goes in front of the task.
  EXPECT_TRUE(FirstUser(f.server.Requests()[0]).starts_with("<subagent-context event=\"SubagentStart\">"));
  EXPECT_NE(FirstUser(f.server.Requests()[0]).find("Current workspace: \"/work\""), std::string::npos);

  // A background start without a job manager leaves the transcript unlocked.
  EXPECT_EQ(f.task->Execute(f.Conversation(), Sprintf(R"({"prompt":"bg","continue_from":"%s","run_in_background":true})", ref))
                .err.Text(),
            "background execution is not available in this context");
  // This continuation succeeds only if the refused background start above gave the transcript
  // back.
  tool::ExecuteResult again = f.task->Execute(f.Conversation(), Sprintf(R"({"prompt":"more","continue_from":"%s"})", ref));
  ASSERT_FALSE(again.err) << again.err.Text();
  EXPECT_EQ(TaskFixture::RefOf(again.text), ref);
  EXPECT_TRUE(again.text.ends_with("answer to more"));
  // The four messages are the system prompt, the first task, its answer and the new task.
  EXPECT_EQ(testing::Messages(f.server.Requests().back()).size(), 4u) << "the earlier run is in the transcript";
  EXPECT_FALSE(FirstUser(f.server.Requests().back()).empty());
  // The workspace block belongs to the first task alone; a continuation sends its prompt without
  // it.
  EXPECT_EQ(testing::LastUser(f.server.Requests().back()).find("<subagent-context"), std::string::npos);

  // Another conversation cannot continue it.
  // Another conversation reaches it only through its branch lineage.
  EXPECT_EQ(f.task->Execute(f.Conversation("conv-2"), Sprintf(R"({"prompt":"x","continue_from":"%s"})", ref)).err.Text(),
            "missing branch metadata for session \"conv-2\"");
}

// With a call record but no parent session the run still works, but the text is the bare answer
// with no reference header, continuing is refused, and nothing is written to disk.
TEST(TaskTool, ConversationWithoutSessionFile) {
  TaskFixture f;
  Context ctx = WithCallContext(Context::Background(), CallRecord{"call-1", f.sink, nullptr, false});
  tool::ExecuteResult r = f.task->Execute(ctx, R"({"prompt":"alone"})");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.text, "answer to alone");
  EXPECT_EQ(f.task->Execute(ctx, R"({"prompt":"x","continue_from":"sa_1"})").err.Text(),
            "subagent continuation requires a persisted session; none is active in this run");
  EXPECT_EQ(fileutil::testing::ListNames(f.dir.path()), std::vector<std::string>{});
}

// A failure after the transcript was claimed must release it. The second tool shares the first
// one's store, fails while resolving the model, then continues the same reference.
TEST(TaskTool, ProfileResolverFailureReleasesTheRun) {
  TaskFixture f;
  std::string ref = TaskFixture::RefOf(f.task->Execute(f.Conversation(), R"({"prompt":"one"})").text);
  TaskToolConfig cfg = f.task->config();
  cfg.parent_registry = f.parent;
  cfg.resolve_provider = [](std::string_view model, std::string_view) -> Result<SubagentRuntime> {
    return Fail(Errorf("unknown model %q", model));
  };
  auto picky = NewTaskTool(cfg);
  picky->WithTranscripts(f.task->transcripts(), "/work", "m", "");
  EXPECT_EQ(picky->Execute(f.Conversation(), Sprintf(R"({"prompt":"x","model":"m","continue_from":"%s"})", ref)).err.Text(),
            "sub-agent profile: unknown model \"m\"");
  // The resolver fails whenever it is asked, so this success also shows that a call naming no
  // model does not depend on it.
  EXPECT_FALSE(picky->Execute(f.Conversation(), Sprintf(R"({"prompt":"x","continue_from":"%s"})", ref)).err);
}

TEST(TaskTool, BackgroundRunIsAJob) {
  TaskFixture f;
  auto manager = jobs::NewManager(nullptr);
  // The job is filed under the session set here, so the wait below must name the same "conv-1".
  Context ctx = jobs::WithSession(jobs::WithManager(f.Conversation(), manager), "conv-1");
  tool::ExecuteResult started = f.task->Execute(ctx, R"({"prompt":"later","run_in_background":true})");
  ASSERT_FALSE(started.err) << started.err.Text();
  std::string ref = TaskFixture::RefOf(started.text);
  EXPECT_TRUE(started.text.starts_with("Started background task \"task-1\" (task).\nSubagent reference: " + ref))
      << started.text;
  // Execute returned with the job merely started; the answer and the completed status can be
  // checked only after this wait.
  auto results = manager->WaitForSession(Context::Background(), "conv-1", {"task-1"}, 60);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].status, jobs::kStatusDone);
  EXPECT_NE(results[0].output.find("Final answer:\nanswer to later"), std::string::npos) << results[0].output;
  EXPECT_EQ(f.task->transcripts().LoadMeta(ref)->status, kSubagentCompleted);
  manager->Close();
}

TEST(TaskTool, CancelledForegroundRunIsSavedAsFailed) {
  TaskFixture f([](const Json&) { return testing::Hang(); });
  auto [ctx, cancel] = WithCancel(f.Conversation());
  // Cancels once the request hangs in the server, so the run is interrupted while waiting for the
  // model and not before it began. If that never happens within 60 seconds the test is marked
  // failed, yet cancel still runs so that Execute is told to stop.
  std::thread canceller([&, cancel = cancel] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (f.server.Hanging() == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (f.server.Hanging() == 0) ADD_FAILURE() << "the sub-agent never reached the model";
    cancel();
  });
  tool::ExecuteResult r = f.task->Execute(ctx, R"({"prompt":"stuck"})");
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
  // joinable thread would terminate the process.
  canceller.join();
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.Is(kErrCanceled)) << r.err.Text();
  EXPECT_TRUE(r.text.empty());
  // The cancelled call returns no text and so no reference. The reference is taken from the
  // metadata file's name instead, up to its first dot.
  std::vector<std::string> metas;
  for (const auto& n : fileutil::testing::ListNames(f.dir.Join("subagents")))
    if (n.ends_with(".meta.json")) metas.push_back(n);
  ASSERT_EQ(metas.size(), 1u);
  std::string ref = metas[0].substr(0, metas[0].find('.'));
  EXPECT_EQ(f.task->transcripts().LoadMeta(ref)->status, kSubagentFailed);
}

// A sub-agent's calls are judged by the gate the tool was given (the session's own
// permission gate, which asks the session's approver), never allowed by default.
TEST(TaskTool, SubagentCallsAskTheSessionGate) {
  // The first request is answered with a write call, the next by repeating the tool's result, so
  // the gate's refusal ends up in the final answer where the test can read it.
  TaskFixture f([](const Json& body) -> ModelReply {
    if (testing::Messages(body).back().role == "tool") return Say(testing::Messages(body).back().content);
    return testing::CallTool("write_file", R"({"path":"a.txt"})");
  });
  auto gate = std::make_shared<testing::RecordingGate>(GateDecision{false, "the user said no", {}});
  TaskToolConfig cfg = f.task->config();
  cfg.parent_registry = f.parent;
  cfg.gate = gate;
  auto task = NewTaskTool(cfg);
  task->WithTranscripts(f.task->transcripts(), "/work", "m", "");
  tool::ExecuteResult r = task->Execute(Context::Background(), R"({"prompt":"write it"})");
  ASSERT_FALSE(r.err) << r.err.Text();
  // The gate was asked exactly once, about the sub-agent's own call, which is labelled as a
  // writing one.
  EXPECT_EQ(gate->asked(), std::vector<std::string>{"write_file:rw"});
  EXPECT_NE(r.text.find("the user said no"), std::string::npos) << r.text;
}

// A tool that throws inside a sub-agent is answered there like any failed call: the
// sub-agent's turn ends with an answer, and the delegation can run again.
TEST(TaskTool, ThrowingToolInsideTheSubagent) {
  TaskFixture f([](const Json& body) -> ModelReply {
    auto messages = testing::Messages(body);
    if (messages.back().role == "tool") return Say("saw " + messages.back().content);
    return testing::CallTool("explode", "{}");
  });
  // Added after the task tool was built; the sub-agent still sees it because the tool and the
  // fixture share one registry.
  f.parent->Add(std::make_shared<testing::FuncTool>(
      "explode", true,
      [](const Context&, std::string_view) -> tool::ExecuteResult { throw std::runtime_error("kaboom"); }));
  // The second round shows that the exception left nothing behind that blocks another delegation.
  for (int run = 0; run < 2; ++run) {
    tool::ExecuteResult r = f.task->Execute(f.Conversation(), R"({"prompt":"try it"})");
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_NE(r.text.find("saw error: tool \"explode\" threw: kaboom"), std::string::npos) << r.text;
  }
}

// The delegation tools from the parent agent's side: the sub-agent's tool events
// reach the parent's sink re-labelled, and plan mode lets only read_only_task run.
TEST(TaskTool, ThroughTheParentAgent) {
  // One server plays both agents and tells them apart by system prompt: the parent's is "parent
  // system", a sub-agent's starts with "You are a". The parent first asks for both delegation
  // tools in one reply, then finishes once it has their results.
  TaskFixture f([](const Json& body) -> ModelReply {
    std::string system = testing::Messages(body).at(0).content;
    bool child = system.starts_with("You are a");
    bool answered = testing::Messages(body).back().role == "tool";
    if (child) return answered ? Say("child done") : testing::CallTool("read_file", "{}");
    if (answered) return Say("parent done");
    return ModelReply{"", {{"task", R"({"prompt":"w"})"}, {"read_only_task", R"({"prompt":"r"})"}}, false};
  });
  f.parent->Add(f.task);
  f.parent->Add(NewReadOnlyTaskTool(f.task));
  AgentOptions opts;
  opts.gate = AllowAllGate();
  auto agent = New(f.server.Provider(), f.parent, NewSession("parent system"), f.sink, opts);
  agent->SetPlanMode(true);
  ASSERT_FALSE(agent->Run(WithParentSession(Context::Background(), "conv-1"), "go"));

  std::vector<std::string> results;
  // Ten characters are enough to tell a refusal from an answer: the refusal shows as "blocked: "
  // plus a quote mark.
  for (const auto& e : f.sink->of(event::Kind::kToolResult))
    results.push_back(e.tool.id + "|" + e.tool.parent_id + "|" + e.tool.name + "|" + e.tool.output.substr(0, 10));
  // Sorting makes the check independent of the order of events. The child's call_0 appears as
  // "call_1/call_0" under parent call_1, and "/" sorts before "|", which puts it ahead of its
  // parent. The blocked task call has no child events.
  std::sort(results.begin(), results.end());
  EXPECT_EQ(results, (std::vector<std::string>{"call_0||task|blocked: \"", "call_1/call_0|call_1|read_file|ok:{}",
                                               "call_1||read_only_task|child done"}));
}

}  // namespace
}  // namespace kestrune::agent
