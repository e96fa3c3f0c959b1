/*
 * Checks how an engine built by NewTurnEngine turns its options into settings and collaborators,
 * and how it then looks after session state, token counts, edit hooks and languages. Many cases
 * pass null for whatever they don't exercise. Where usage matters, a ScriptedProvider carries a
 * made-up usage chunk, and stream has to run before the accessors can show it. The other cases
 * call free functions directly: the gate check, token estimates, image requests, context values
 * and the readiness error.
 */
#include "agent/agent_steps.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/classifier.h"
#include "agent/context_values.h"
#include "agent/gate.h"
#include "agent/image_request.h"
#include "agent/language.h"
#include "agent/prefix_shape.h"
#include "agent/readiness_error.h"
#include "agent/test_util.h"
#include "agent/token_estimate.h"
#include "event/sink.h"
#include "tool/test_tool.h"

namespace kestrune::agent {
namespace {

using testing::ScriptedProvider;

using testing::Msg;
// Starts from default options and lets the callback change just the fields a case is about, so
// everything else is still at its default when the engine reads it.
AgentOptions Opts(const std::function<void(AgentOptions&)>& set) {
  AgentOptions o;
  set(o);
  return o;
}

// An empty options object and null collaborators must still give a usable engine, so this case
// fixes the value each unset option ends up with.
TEST(AgentNew, Defaults) {
  auto a = NewTurnEngine(nullptr, nullptr, NewSession(""), nullptr, {});
  const AgentSettings& s = a->settings();
  EXPECT_EQ(s.max_steps, 0);
  EXPECT_EQ(s.max_steps_key, "agent.max_steps");
  EXPECT_EQ(s.usage_source, "executor");
  EXPECT_DOUBLE_EQ(s.soft_compact_ratio, 0.5);
  EXPECT_DOUBLE_EQ(s.tool_result_snip_ratio, 0.6);
  EXPECT_DOUBLE_EQ(s.compact_ratio, 0.8);
  EXPECT_DOUBLE_EQ(s.compact_force_ratio, 0.9);
  EXPECT_EQ(s.recent_keep, 2);
  EXPECT_EQ(s.subagent_depth, 0);
  EXPECT_EQ(s.max_subagent_depth, 2);
  EXPECT_EQ(a->memoryCompilerVerbosity(), "observe");
  // The cast looks at the concrete type behind the classifier pointer; without a provider and
  // without the option, the heuristic one is expected.
  EXPECT_NE(dynamic_cast<HeuristicClassifier*>(a->classifier()), nullptr);
  EXPECT_EQ(a->sink(), event::Discard());
  ASSERT_NE(a->writerAuthority(), nullptr);
  EXPECT_NE(a->MutationLease(), nullptr);
  EXPECT_EQ(a->gate(), nullptr);
  EXPECT_EQ(a->ResponseLanguage(), "auto");
  EXPECT_EQ(a->ReasoningLanguage(), "auto");
  EXPECT_TRUE(a->evidence());
  EXPECT_EQ(a->toolSurface()->options().narrow_after_rounds, 3);
  EXPECT_EQ(a->toolSurface()->options().min_savings_tokens, 1000);
  EXPECT_FALSE(a->PlanMode());
  EXPECT_EQ(a->LastUsage(), nullptr);
  EXPECT_EQ(a->SessionCache(), (std::pair<int64_t, int64_t>{0, 0}));

  // Two agents without an authority do not share a lease.
  auto b = NewTurnEngine(nullptr, nullptr, NewSession(""), nullptr, {});
  EXPECT_NE(a->MutationLease(), b->MutationLease());
}

TEST(AgentNew, OptionValues) {
  // Each row changes options through set and looks at the settings the engine made of them through
  // check, so a new rule needs just a new row.
  struct Case {
    const char* name;
    std::function<void(AgentOptions&)> set;
    std::function<void(const AgentSettings&)> check;
  } cases[] = {
      {"snip above compact",
       [&](AgentOptions& o) {
         // The snip ratio is capped at the compact ratio: 0.85 against 0.8 comes out as 0.8. The
         // row that sets 0.95 and no compact ratio also ends at 0.8, so the cap has to work on the
         // compact ratio after its default is filled in.
         o.tool_result_snip_ratio = 0.85;
         o.compact_ratio = 0.8;
       },
       [](const AgentSettings& s) { EXPECT_DOUBLE_EQ(s.tool_result_snip_ratio, 0.8); }},
      {"snip below compact",
       [&](AgentOptions& o) {
         // 0.7 is already below 0.8 and passes unchanged, which shows that the compact ratio is an
         // upper limit and not a replacement.
         o.tool_result_snip_ratio = 0.7;
         o.compact_ratio = 0.8;
       },
       [](const AgentSettings& s) { EXPECT_DOUBLE_EQ(s.tool_result_snip_ratio, 0.7); }},
      {"snip above default compact", [&](AgentOptions& o) { o.tool_result_snip_ratio = 0.95; },
       [](const AgentSettings& s) { EXPECT_DOUBLE_EQ(s.tool_result_snip_ratio, 0.8); }},
      {"negative depths",
       [&](AgentOptions& o) {
         // Negative depths are raised to a floor instead of going back to the default: -1 becomes
         // 0, and -3 becomes 1 although the default maximum is 2.
         o.subagent_depth = -1;
         o.max_subagent_depth = -3;
       },
       [](const AgentSettings& s) {
         EXPECT_EQ(s.subagent_depth, 0);
         EXPECT_EQ(s.max_subagent_depth, 1);
       }},
      {"blank key, padded prompt and source",
       [&](AgentOptions& o) {
         // A key of nothing but whitespace counts as unset and gets the default, while the prompt
         // and the usage source are trimmed. The next row shows the limit of this: a key with real
         // text keeps its outer spaces.
         o.max_steps_key = "  \t";
         o.max_steps_final_prompt = "  wrap up \n";
         o.usage_source = " planner ";
       },
       [](const AgentSettings& s) {
         EXPECT_EQ(s.max_steps_key, "agent.max_steps");
         EXPECT_EQ(s.max_steps_final_prompt, "wrap up");
         EXPECT_EQ(s.usage_source, "planner");
       }},
      {"untrimmed key kept", [&](AgentOptions& o) { o.max_steps_key = " sub.steps "; },
       [](const AgentSettings& s) { EXPECT_EQ(s.max_steps_key, " sub.steps "); }},
      {"negative ratios",
       [&](AgentOptions& o) {
         // Negative values here count as unset and fall back to the defaults, so -1 gives 0.5,
         // -0.1 gives 0.9 and -4 gives 2; none of them is clamped to zero.
         o.soft_compact_ratio = -1;
         o.compact_force_ratio = -0.1;
         o.recent_keep = -4;
       },
       [](const AgentSettings& s) {
         EXPECT_DOUBLE_EQ(s.soft_compact_ratio, 0.5);
         EXPECT_DOUBLE_EQ(s.compact_force_ratio, 0.9);
         EXPECT_EQ(s.recent_keep, 2);
       }},
  };
  for (auto& c : cases) {
    auto a = NewTurnEngine(nullptr, nullptr, NewSession(""), nullptr, Opts(c.set));
    // All rows share one check loop, so the trace is what tells which row a failure belongs to.
    SCOPED_TRACE(c.name);
    c.check(a->settings());
  }
}

TEST(AgentNew, Collaborators) {
  auto prov = std::make_shared<ScriptedProvider>();
  auto lease = mutation::NewLease();
  auto with_lease =
      NewTurnEngine(prov, nullptr, NewSession(""), nullptr, Opts([&](AgentOptions& o) { o.lease = lease; }));
  EXPECT_EQ(with_lease->MutationLease(), lease);

  // This authority is made without a lease of the caller's. Passing it together with a lease shows
  // which of the two options wins.
  auto shared = NewWriterAuthorityWithMutationLease(nullptr);
  auto with_authority = NewTurnEngine(prov, nullptr, NewSession(""), nullptr, Opts([&](AgentOptions& o) {
                              o.writer_authority = shared;
                              o.lease = lease;
                            }));
  EXPECT_EQ(with_authority->writerAuthority(), shared);
  EXPECT_NE(with_authority->MutationLease(), lease);  // the lease only counts without an authority

  // The option alone doesn't bring the model classifier: it also takes a provider. The second
  // check turns the same option on with a null provider and expects the heuristic one.
  EXPECT_NE(
      dynamic_cast<ModelClassifier*>(NewTurnEngine(prov, nullptr, NewSession(""), nullptr,
                                         Opts([&](AgentOptions& o) { o.task_classifier_enabled = true; }))
                                         ->classifier()),
      nullptr);
  EXPECT_NE(
      dynamic_cast<HeuristicClassifier*>(NewTurnEngine(nullptr, nullptr, NewSession(""), nullptr,
                                             Opts([&](AgentOptions& o) { o.task_classifier_enabled = true; }))
                                             ->classifier()),
      nullptr);

  AgentOptions langs;
  // Language names, outer spaces and letter case are all normalised: the Chinese name becomes
  // "zh", " English " becomes "en", and "INJECTED " is taken as "compact".
  langs.response_language = "中文";
  langs.reasoning_language = " English ";
  langs.memory_compiler_verbosity = "INJECTED ";
  auto a = NewTurnEngine(nullptr, nullptr, NewSession(""), nullptr, langs);
  EXPECT_EQ(a->ResponseLanguage(), "zh");
  EXPECT_EQ(a->ReasoningLanguage(), "en");
  EXPECT_EQ(a->memoryCompilerVerbosity(), "compact");
  // "none" doesn't switch the verbosity off; it ends at "observe", the same value an unset option
  // gets.
  a->SetMemoryCompilerVerbosity("none");
  EXPECT_EQ(a->memoryCompilerVerbosity(), "observe");
}

// CheckGate takes a raw pointer that may be null. In that case its last argument, the read-only
// flag, decides the outcome.
TEST(AgentGate, NoGateAllowsOnlyReadOnlyCalls) {
  Context ctx;
  auto a = NewTurnEngine(nullptr, nullptr, NewSession(""), nullptr, {});
  auto read = CheckGate(a->gate().get(), ctx, "read_file", "{}", true);
  EXPECT_TRUE(read.allowed);
  auto write = CheckGate(a->gate().get(), ctx, "bash", R"({"command":"rm -rf /"})", false);
  EXPECT_FALSE(write.allowed);
  EXPECT_EQ(write.reason, kNoGateReason);
  // The gate can be swapped on a live engine. Setting null afterwards goes back to refusing calls
  // that write, and nothing of the earlier gate stays in force.
  a->SetGate(AllowAllGate());
  EXPECT_TRUE(CheckGate(a->gate().get(), ctx, "bash", "{}", false).allowed);
  a->SetGate(nullptr);
  EXPECT_FALSE(CheckGate(a->gate().get(), ctx, "bash", "{}", false).allowed);
}

TEST(AgentSession, SetSessionResetsPerSessionState) {
  // The last two numbers of the usage chunk, 30 and 70, are the ones that come back as the
  // SessionCache pair.
  auto prov =
      std::make_shared<ScriptedProvider>(std::vector<provider::Chunk>{testing::UsageChunk(100, 20, 30, 70)});
  auto a = NewTurnEngine(prov, nullptr, NewSession("sys"), nullptr,
               Opts([&](AgentOptions& o) { o.task_classifier_enabled = true; }));
  // Without this call there would be no usage to reset, and the checks after SetSession would pass
  // on a fresh engine too.
  a->stream(Context(), 1, {});
  ASSERT_NE(a->LastUsage(), nullptr);
  EXPECT_EQ(a->SessionCache(), (std::pair<int64_t, int64_t>{30, 70}));
  // The same raw pointer is read again after SetSession, so the switch must empty the cache in
  // place and keep the classifier object alive.
  auto* model = dynamic_cast<ModelClassifier*>(a->classifier());
  ASSERT_NE(model, nullptr);
  model->cache().Set("fix it", true);

  // A session with nothing but its system prompt has nothing to compact, so the pending flag stays
  // off.
  auto one = NewSession("sys");
  a->SetSession(one);
  EXPECT_EQ(a->Session(), one);
  EXPECT_EQ(a->LastUsage(), nullptr);
  EXPECT_EQ(a->SessionCache(), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_FALSE(a->preflightCompactionPending());
  EXPECT_EQ(model->cache().Size(), 0u);

  auto two = NewSession("sys");
  // One user message is enough to make the switch ask for a compaction check before the next turn.
  two->Add(Msg("user", "hi"));
  a->SetSession(two);
  EXPECT_TRUE(a->preflightCompactionPending());
  // A null session is accepted: it clears the flag left by the session before it, and the token
  // count reads zero.
  a->SetSession(nullptr);
  EXPECT_FALSE(a->preflightCompactionPending());
  EXPECT_EQ(a->ContextUsedTokens(), 0);
}

TEST(AgentSession, ContextUsedTokens) {
  auto session = NewSession("sys");
  auto prov =
      std::make_shared<ScriptedProvider>(std::vector<provider::Chunk>{testing::UsageChunk(1000, 50, 0, 0)});
  auto registry = std::make_shared<tool::Registry>();
  registry->Add(tool::testing::Fake("read_file"));
  auto a = NewTurnEngine(prov, registry, session, nullptr, {});
  EXPECT_EQ(a->ContextUsedTokens(), 0);  // only the system prompt, no usage yet

  session->Add(Msg("user", "hello there"));
  // Tool schemas are part of the estimate as well as the messages, so a registry with even one
  // tool changes the figure.
  int64_t estimate = estimateMessagesTokens(session->Snapshot()) + estimateSchemasTokens(registry->Schemas());
  EXPECT_EQ(a->ContextUsedTokens(), estimate);

  a->stream(Context(), 1, {});
  // Once usage has been reported it replaces the estimate, as prompt plus completion: 1000 + 50 =
  // 1050.
  EXPECT_EQ(a->ContextUsedTokens(), 1050);
  session->Add(Msg("assistant", "hi"));  // appending keeps the reported figure
  EXPECT_EQ(a->ContextUsedTokens(), 1050);
  // A rewrite makes the reported 1050 stale, since it described messages that are gone. The count
  // has to return to the estimate until new usage arrives.
  session->ReplaceRewrite({Msg("system", "sys"), Msg("user", "<compaction-summary>s</compaction-summary>")});
  EXPECT_EQ(a->ContextUsedTokens(),
            estimateMessagesTokens(session->Snapshot()) + estimateSchemasTokens(registry->Schemas()));
}

// The figure a person reads for the conversation is the estimate, whatever the service
// reported: an engine started again over the same transcript, as a restart resumes it,
// gives the same one.
TEST(AgentSession, ContextEstimateIsTheSameAfterARestart) {
  auto session = NewSession("sys");
  // 2900 is far above what these few short messages can be estimated at, so mixing up the reported
  // and the estimated figure would show.
  auto prov =
      std::make_shared<ScriptedProvider>(std::vector<provider::Chunk>{testing::UsageChunk(2900, 0, 0, 0)});
  auto registry = std::make_shared<tool::Registry>();
  registry->Add(tool::testing::Fake("read_file"));
  auto a = NewTurnEngine(prov, registry, session, nullptr, {});
  EXPECT_EQ(a->ContextEstimatedTokens(), 0);
  session->Add(Msg("user", "hello there"));
  a->stream(Context(), 1, {});
  session->Add(Msg("assistant", "hi"));
  EXPECT_EQ(a->ContextUsedTokens(), 2900);
  const int64_t before = a->ContextEstimatedTokens();
  EXPECT_EQ(before, estimateMessagesTokens(session->Snapshot()) + estimateSchemasTokens(registry->Schemas()));

  // The clone starts from an empty session and receives the messages alone. The second engine
  // never streams, so it has no reported usage to lean on; it shares the registry because the
  // schemas count towards the estimate.
  auto restored = CloneWithMessages(NewSession("").get(), session->Snapshot());
  auto again = NewTurnEngine(std::make_shared<ScriptedProvider>(std::vector<provider::Chunk>{}), registry, restored,
                             nullptr, {});
  EXPECT_EQ(again->ContextEstimatedTokens(), before);
}

TEST(TokenEstimate, Texts) {
  EXPECT_EQ(estimateTextTokens(""), 0);
  EXPECT_EQ(estimateTextTokens("abc"), 3);   // characters win over bytes/4
  EXPECT_EQ(estimateTextTokens("中文"), 2);  // 6 bytes -> 2, 2 characters
  EXPECT_EQ(estimateTextTokens(std::string(9, 'a')), 9);
  provider::Message m = Msg("assistant", "abcd");
  m.tool_calls.push_back({"id", "bash", "{}", "", 0, 0});
  // The text gives 4, and the call gives 2 for "id", 4 for "bash" and 2 for "{}". The remaining 4
  // and 8 are fixed additions for the message and for the call, which makes 24. The role name adds
  // nothing.
  EXPECT_EQ(estimateMessagesTokens({m}), 4 + 4 + (2 + 4 + 2 + 8));
}

// The count of the last tools asked is kept: asked in turn, each set gets its own.
TEST(TokenEstimate, SchemasAskedInTurnCountTheirOwnText) {
  const std::vector<provider::ToolSchema> one = {{"read_file", "Read a file", R"({"type":"object"})"}};
  std::vector<provider::ToolSchema> two = one;
  two.push_back({"bash", "Run a command in the workspace's shell", R"({"type":"object"})"});
  // Counts the schema text directly, without going through the kept count, so it can serve as the
  // expected value.
  auto own = [](const std::vector<provider::ToolSchema>& s) { return estimateTextTokens(*detail::toolSchemaText(s)); };
  // The two sets must differ in size; with equal counts, a kept value handed to the wrong set
  // would go unnoticed.
  ASSERT_LT(own(one), own(two));
  // The second round asks for the first set right after the empty one, so every request follows
  // one for a different set and none can be answered from the last count.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(estimateSchemasTokens(one), own(one)) << round;
    EXPECT_EQ(estimateSchemasTokens(two), own(two)) << round;
    EXPECT_EQ(estimateSchemasTokens({}), own({})) << round;
  }
}

TEST(AgentWriter, EditHooksAndLifecycle) {
  auto a = NewTurnEngine(nullptr, nullptr, NewSession(""), nullptr, {});
  // Both hooks write to one list, so the final comparison checks their order as well as their
  // arguments.
  std::vector<std::string> seen;
  a->SetEditHooks([&](const diff::Change& c) { seen.push_back("before " + c.path); },
                  [&](const EditReceipt& r) { seen.push_back("after " + r.tool); });
  auto hooks = a->writerAuthority()->editHooks();
  diff::Change change;
  change.path = "a.txt";
  // A false result means no error. The hooks given above return nothing, and that has to count as
  // success.
  EXPECT_FALSE(hooks.before(change));
  EXPECT_FALSE(hooks.after(EditReceipt{"c1", "edit_file", change, true}));
  EXPECT_EQ(seen, (std::vector<std::string>{"before a.txt", "after edit_file"}));

  // This variant lets the after hook return an error, which must reach the caller unchanged. The
  // null before hook stays empty, so whoever runs the hooks has to test for it first.
  a->SetEditHooksGuardedResult(nullptr, [](const EditReceipt&) { return Error::New("no receipt"); });
  // The pair fetched earlier is not relied on to follow the change, so it is read again after the
  // hooks are replaced.
  hooks = a->writerAuthority()->editHooks();
  EXPECT_FALSE(hooks.before);
  EXPECT_EQ(hooks.after(EditReceipt{}).Text(), "no receipt");

  // Replacing the hooks waits for the running writer; a double release frees once.
  ReleaseFunc release = a->AcquireWriterLifecycle();
  std::atomic<bool> replaced{false};
  std::thread t([&] {
    a->SetEditHooks(nullptr, nullptr);
    replaced = true;
  });
  // Gives the thread time to reach the blocked call. If it starts late the flag is still false, so
  // a slow machine can't fail the next check.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(replaced.load());
  // The release has to come before the join: the thread is waiting for the writer to finish, and
  // joining first would hang.
  release();
  release();
  t.join();
  EXPECT_TRUE(replaced.load());
  ReleaseFunc again = a->AcquireWriterLifecycle();  // free exactly once more
  again();
}

TEST(AgentImages, ImageGenerationRequests) {
  ScriptedProvider plain;
  // A provider without an image model and a null provider both give no request at all, not one
  // with an empty model.
  EXPECT_FALSE(newImageGenerationRequest(Context(), &plain).has_value());
  EXPECT_FALSE(newImageGenerationRequest(Context(), nullptr).has_value());

  ScriptedProvider images;
  images.image_model_ = " gpt-image-1 ";
  // The prompt travels in the context and not as an argument; both prompt fields below receive it
  // trimmed.
  Context ctx = WithProviderPrompt(Context(), "  a red fox  ");
  auto first = newImageGenerationRequest(ctx, &images);
  auto second = newImageGenerationRequest(ctx, &images);
  // Stops the test here if either request is missing, since the lines below dereference both.
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->model, "gpt-image-1");
  EXPECT_EQ(first->original_prompt, "a red fox");
  EXPECT_EQ(first->submitted_prompt, "a red fox");
  EXPECT_EQ(first->count, 1);
  EXPECT_GT(first->created_at, 0);
  // The id is the 6 characters of "image-" followed by 16 hexadecimal digits, enough for any
  // 64-bit number.
  ASSERT_EQ(first->request_id.size(), 6u + 16u);
  EXPECT_EQ(first->request_id.substr(0, 6), "image-");
  auto number = [](const std::string& id) { return std::stoull(id.substr(6), nullptr, 16); };
  // Ids come from a running number, so two requests in a row differ by exactly one, as in a final
  // digit of 4 and then 5.
  EXPECT_EQ(number(second->request_id), number(first->request_id) + 1);

  // A submission id in the context takes the place of the generated one, again without its outer
  // spaces.
  auto with_id = newImageGenerationRequest(event::WithSubmissionID(ctx, " sub-7 "), &images);
  EXPECT_EQ(with_id->request_id, "sub-7");
}

TEST(AgentContext, Values) {
  Context ctx;
  EXPECT_EQ(ParentSession(ctx), "");
  EXPECT_EQ(ParentSession(WithParentSession(ctx, "  branch-1 ")), "branch-1");
  // Blank source input counts as not given, so a caller can rely on found to mean that there is
  // text.
  EXPECT_FALSE(MemoryCompilerSourceInputFromContext(WithMemoryCompilerSourceInput(ctx, "  ")).found);
  auto src = MemoryCompilerSourceInputFromContext(WithMemoryCompilerSourceInput(ctx, " fix it "));
  EXPECT_TRUE(src.found);
  EXPECT_EQ(src.text, "fix it");
  EXPECT_TRUE(memoryCompilerSkip(WithMemoryCompilerSkip(ctx, true)));
  EXPECT_FALSE(memoryCompilerSkip(ctx));
  EXPECT_FALSE(CallContext(ctx).found);
  auto sink = std::make_shared<testing::RecordingSink>();
  Context call = WithCallContext(ctx, {"call-1", sink, nullptr, true});
  auto got = CallContext(call);
  EXPECT_TRUE(got.found);
  EXPECT_EQ(got.parent_call_id, "call-1");
  EXPECT_EQ(got.sink, sink);
  // The flag set last in the call context is the one callInPlanMode reads.
  EXPECT_TRUE(callInPlanMode(call));
}

TEST(FinalReadinessError, Text) {
  FinalReadinessError with_reason{3, 1, 2, "2 todo items incomplete"};
  EXPECT_EQ(with_reason.Message(), "final-answer readiness failed 3 times: 2 todo items incomplete");
  // A blank reason is dropped along with its colon, so the message ends after the count.
  EXPECT_EQ((FinalReadinessError{3, 0, 0, "  "}).Message(), "final-answer readiness failed 3 times");
  // Wrapping with %w keeps the typed error reachable, so callers further up can still read its
  // fields instead of parsing the text.
  Error err = Errorf("turn: %w", with_reason.ToError());
  ASSERT_NE(err.As<FinalReadinessError>(), nullptr);
  EXPECT_EQ(err.As<FinalReadinessError>()->incomplete_todos, 2);
}

TEST(AgentLanguages, TurnPreferences) {
  auto a = NewTurnEngine(nullptr, nullptr, NewSession(""), nullptr, {});
  // With both languages at "auto" nothing is added, and the input comes back as it was.
  EXPECT_EQ(a->withTurnPreferences("continue"), "continue");
  a->SetResponseLanguage("en");
  a->SetReasoningLanguage("zh");
  // The reasoning block comes first, then the response block, then the user's text, each parted by
  // a blank line.
  EXPECT_EQ(a->withTurnPreferences("continue"), std::string(ReasoningLanguageBlock("zh")) + "\n\n" +
                                                    std::string(ResponseLanguageBlock("en")) +
                                                    "\n\ncontinue");
}

}  // namespace
}  // namespace kestrune::agent
