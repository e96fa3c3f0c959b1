// The composed-prompt run against a real executor over a model service on loopback,
// with the hooks, the reviewer and composition standing in for what is built later.
#include <gtest/gtest.h>

#include "agent/context_values.h"
#include "agent/store/branch_meta.h"
#include "control/bound_session.h"
#include "control/compose_session.h"
#include "control/hook_contexts.h"
#include "control/test_util.h"
#include "control/turn_run.h"
#include "fileutil/test_util.h"
#include "i18n/testing.h"
#include "mutation/lease.h"
#include "tool/test_tool.h"

namespace kestrune::control {
namespace {

using testing::Fixture;

const std::string kImage = "data:image/png;base64,iVBORw0KGgo=";

struct RecordingHooks : SessionHooks {
  bool Configured() const override { return true; }
  std::vector<std::string> SessionStart(const Context&) override {
    starts++;
    return {"  started in /w \n", " ", "second context"};
  }
  void SessionEnd(const Context&) override {}
  PromptVerdict PromptSubmit(const Context&, std::string_view prompt, int64_t turn) override {
    prompts.push_back({std::string(prompt), turn});
    if (prompt.find("BLOCK") != std::string_view::npos) return {true, "no"};
    return {};
  }
  void Stop(const Context&, std::string_view last, int64_t turn) override {
    stops.push_back({std::string(last), turn});
  }
  int starts = 0;
  std::vector<std::pair<std::string, int64_t>> prompts, stops;
};

struct CountingGuardian : GuardianSession {
  void ResetTurn() override { resets++; }
  int resets = 0;
};

// Composes as the real composer will: the conversation-images block first, the
// images of the text's references, and the queued hook contexts in front.
struct ImageComposer : InputComposer {
  ResolvedRefs ResolveRefs(const Context&, std::string_view) override { return {}; }
  ResolvedRefs ResolveScopedRefs(const Context&, std::string_view) override { return {}; }
  std::string Compose(std::string_view text) override {
    composes++;
    std::string hooks;
    for (const auto& c : ctl->Composer().HookContextQueue()->Drain()) hooks += "[hook: " + c + "]\n";
    return hooks + std::string(text);
  }
  std::string WithLatestGeneratedImageContext(std::string_view text) override {
    return "<conversation-images>\n- @gen.png\n</conversation-images>\n\n" + std::string(text);
  }
  std::vector<std::string> InputImages(std::string_view text) override {
    if (text.find("@gen.png") == std::string_view::npos) return {};
    return {kImage};
  }
  agent::GeneratedImageStore GeneratedImages() override {
    return [](std::string_view, std::string_view) -> Result<std::string> { return std::string("img-1"); };
  }
  Controller* ctl = nullptr;
  int composes = 0;
};

struct ActivitySnapshots : Snapshotter {
  void Autosave(const Context&) override {}
  Error SnapshotActivity(const Context&) override {
    activity++;
    return {};
  }
  int activity = 0;
};

// What the runner was handed, with the session file's in-flight marker as it stood.
struct ProbeRunner : agent::Runner {
  struct Seen {
    std::string text, provider_prompt, parent;
    std::vector<std::string> images;
    bool image_store = false;
    std::optional<agent::InFlightTurnMeta> in_flight;
  };
  Error Run(const Context& ctx, std::string_view text) override {
    Seen s{std::string(text),
           agent::providerPrompt(ctx),
           agent::ParentSession(ctx),
           agent::userImages(ctx),
           static_cast<bool>(agent::generatedImageStore(ctx)),
           std::nullopt};
    if (auto meta = agent::LoadBranchMeta(session_path); meta && meta->found)
      s.in_flight = meta->meta.in_flight_turn;
    seen.push_back(std::move(s));
    return inner->Run(ctx, text);
  }
  agent::AgentPtr inner;
  std::string session_path;
  std::vector<Seen> seen;
};

struct RunFixture {
  fileutil::testing::TempDir tmp;
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
  std::shared_ptr<CountingGuardian> guardian = std::make_shared<CountingGuardian>();
  std::shared_ptr<ImageComposer> composer = std::make_shared<ImageComposer>();
  std::shared_ptr<ActivitySnapshots> snapshots = std::make_shared<ActivitySnapshots>();
  std::shared_ptr<ProbeRunner> runner = std::make_shared<ProbeRunner>();
  std::unique_ptr<Fixture> f;

  RunFixture() {
    runner->session_path = tmp.Join("tab.jsonl");
    ControllerOptions opts;
    opts.Runner = runner;
    opts.Hooks = hooks;
    opts.Guardian = guardian;
    opts.Composer = composer;
    opts.Snapshots = snapshots;
    opts.SessionPath = runner->session_path;
    opts.Skills = {
        capability::Skill{"report", "writes reports", "project", {"quarterly report"}, {}, "", false, ""}};
    f = std::make_unique<Fixture>(std::move(opts));
    runner->inner = f->agent;
    composer->ctl = f->ctl.get();
  }
  // The agent's connection to the model service goes before the service does.
  ~RunFixture() { runner->inner.reset(); }
};

TEST(ControllerRun, StepsAroundTheRunner) {
  RunFixture r;
  auto& ctl = *r.f->ctl;
  const std::string raw = "write the quarterly report";
  ASSERT_FALSE(ctl.Run(Context::Background(), raw));

  ASSERT_EQ(r.runner->seen.size(), 1u);
  const auto& seen = r.runner->seen[0];
  const std::string composed =
      "[hook: started in /w]\n[hook: second context]\n<conversation-images>\n- "
      "@gen.png\n</conversation-images>\n\n" +
      raw;
  EXPECT_TRUE(seen.text.starts_with("<capability-route")) << seen.text;
  EXPECT_NE(seen.text.find("the skill trigger matches"), std::string::npos) << seen.text;
  EXPECT_TRUE(seen.text.ends_with("\n\n" + composed)) << seen.text;
  EXPECT_EQ(seen.provider_prompt, raw);
  EXPECT_EQ(seen.parent, "tab");
  EXPECT_EQ(seen.images, std::vector<std::string>{kImage});
  EXPECT_TRUE(seen.image_store);
  ASSERT_TRUE(seen.in_flight.has_value());
  EXPECT_EQ(seen.in_flight->start_message_index, 1);  // the system prompt came before
  EXPECT_TRUE(seen.in_flight->preserve_user);

  // The executor kept the image with the user message and sent the route to the
  // model; the marker is gone again.
  auto messages = r.f->agent->Session()->Snapshot();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[1].images, std::vector<std::string>{kImage});
  auto received = r.f->server.received();
  ASSERT_FALSE(received.empty());
  EXPECT_NE(received.back().body.find("capability-route"), std::string::npos);
  auto meta = agent::LoadBranchMeta(r.runner->session_path);
  ASSERT_TRUE(meta && meta->found);
  EXPECT_FALSE(meta->meta.in_flight_turn.has_value());

  EXPECT_EQ(r.hooks->starts, 1);
  ASSERT_EQ(r.hooks->prompts.size(), 1u);
  EXPECT_EQ(r.hooks->prompts[0], std::make_pair(composed, int64_t{1}));
  EXPECT_EQ(r.hooks->stops, (std::vector<std::pair<std::string, int64_t>>{{"done", 1}}));
  EXPECT_EQ(r.guardian->resets, 1);
  EXPECT_EQ(r.snapshots->activity, 1);
  EXPECT_EQ(ctl.Turn(), 1);
}

// A prompt the hooks block never reaches the runner, and nothing is saved for a turn
// that added nothing; the session starts only once.
TEST(ControllerRun, BlockedPrompt) {
  RunFixture r;
  auto& ctl = *r.f->ctl;
  ASSERT_FALSE(ctl.Run(Context::Background(), "BLOCK this"));
  EXPECT_TRUE(r.runner->seen.empty());
  EXPECT_TRUE(r.hooks->stops.empty());
  EXPECT_EQ(r.snapshots->activity, 0);
  EXPECT_EQ(r.guardian->resets, 1);
  auto meta = agent::LoadBranchMeta(r.runner->session_path);
  ASSERT_TRUE(meta.has_value());
  EXPECT_FALSE(meta->found);  // no in-flight mark was ever written

  ASSERT_FALSE(ctl.Run(Context::Background(), "hello"));
  EXPECT_EQ(r.hooks->starts, 1);
  ASSERT_EQ(r.hooks->prompts.size(), 2u);
  EXPECT_EQ(r.hooks->prompts[1].second, 2);
  EXPECT_EQ(r.hooks->prompts[1].first.find("[hook:"), std::string::npos);  // shown once, then gone
  EXPECT_EQ(r.hooks->stops.size(), 1u);
  EXPECT_EQ(r.snapshots->activity, 1);
}

// While a reject recovery blocks the workspace, a run fails before anything starts,
// and the person whose prompt it turns away reads why in the interface's language.
TEST(ControllerRun, BlockedLeaseFailsFirst) {
  RunFixture r;
  auto& ctl = *r.f->ctl;
  const std::string recovery = "reject-" + std::string(48, 'b');
  ASSERT_FALSE(ctl.Bound().Lease()->Block(recovery, Error::New("interrupted reject")));
  for (const auto& [in, want] : testing::BlockedLeaseSaid(recovery, "interrupted reject")) {
    i18n::testing::ScopedInterface language(*in);
    Error err = ctl.Run(Context::Background(), "hello");
    EXPECT_EQ(err.Text(), want);
    EXPECT_TRUE(err.Is(mutation::kErrMutationBlocked)) << err.Text();
  }
  EXPECT_EQ(r.hooks->starts, 0);
  EXPECT_EQ(r.composer->composes, 0);
  EXPECT_EQ(r.guardian->resets, 0);
  EXPECT_TRUE(r.runner->seen.empty());
}

// A replacement controller goes on where the one it replaces stopped: the session
// has started and hook turns keep counting up, never down.
TEST(ControllerRun, InheritLifecycle) {
  RunFixture previous;
  ASSERT_FALSE(previous.f->ctl->Run(Context::Background(), "one"));
  ASSERT_FALSE(previous.f->ctl->Run(Context::Background(), "two"));
  ASSERT_EQ(previous.f->ctl->Turn(), 2);

  RunFixture next;
  next.f->ctl->TurnRunner().InheritFrom(&previous.f->ctl->TurnRunner());
  EXPECT_EQ(next.f->ctl->Turn(), 2);
  ASSERT_FALSE(next.f->ctl->Run(Context::Background(), "three"));
  EXPECT_EQ(next.hooks->starts, 0);  // the session had started already
  EXPECT_EQ(next.hooks->prompts.at(0).second, 3);

  previous.f->ctl->TurnRunner().InheritFrom(&next.f->ctl->TurnRunner());
  EXPECT_EQ(previous.f->ctl->Turn(), 3);
  next.f->ctl->TurnRunner().InheritFrom(&previous.f->ctl->TurnRunner());  // lower or equal: kept
  EXPECT_EQ(next.f->ctl->Turn(), 3);
  next.f->ctl->TurnRunner().InheritFrom(nullptr);
  EXPECT_EQ(next.f->ctl->Turn(), 3);
}

TEST(ControllerRun, CapabilityRoute) {
  auto registry = std::make_shared<tool::Registry>();
  registry->Add(tool::testing::Fake("mcp__github__search_issues"));
  ControllerOptions opts;
  opts.Registry = registry;
  opts.Skills = {capability::Skill{"report", "", "project", {"quarterly report"}, {}, "", false, ""}};
  Fixture f(std::move(opts));
  const std::string hook_block = "<hook-context event=\"SessionStart\">\nx\n</hook-context>\n\n";
  struct Case {
    std::string composed, raw;
    std::string want_route;  // "" for none
  } cases[] = {
      {"", "", ""},
      {"plain text", "plain text", ""},
      {"look at the issues", "   ", "mcp-tool:github/search_issues"},  // blank raw: the composed text
      {hook_block + "the quarterly report", hook_block, "the skill trigger matches"},
      {"composed", "the quarterly report", "the skill trigger matches"},
      {"the quarterly report", "hello", ""},  // the raw text decides
  };
  for (const auto& c : cases) {
    std::string got = f.ctl->TurnRunner().WithCapabilityRoute(c.composed, c.raw);
    if (c.want_route.empty()) {
      EXPECT_EQ(got, c.composed) << c.raw;
      continue;
    }
    EXPECT_NE(got.find(c.want_route), std::string::npos) << got;
    EXPECT_TRUE(got.ends_with("</capability-route>\n\n" + c.composed)) << got;
  }
  EXPECT_EQ(f.ctl->TurnRunner().ToolContractEntries().size(), 1u);
}

}  // namespace
}  // namespace kestrune::control
