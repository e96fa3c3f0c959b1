// The session's composer built alone, over doubles of the plan-mode switch, the goal
// and the transcript and over real memory, hook-context and reference owners.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/language.h"
#include "base/strings.h"
#include "control/compose.h"
#include "control/compose_session.h"
#include "control/goal_view.h"
#include "control/hook_contexts.h"
#include "control/memory_manager.h"
#include "provider/message.h"

namespace kestrune::control {
namespace {

struct ComposerGoal : GoalView {
  GoalSnapshot snap;
  GoalSnapshot Snapshot() const override { return snap; }
};

struct ComposerTranscriptDouble : ComposerAgent {
  std::vector<provider::Message> messages;
  std::vector<provider::Message> Transcript() const override { return messages; }
};

struct ComposerParts {
  std::shared_ptr<MemoryManager> memory = std::make_shared<MemoryManager>();
  std::shared_ptr<HookContexts> hooks = std::make_shared<HookContexts>();
  std::shared_ptr<ComposerTranscriptDouble> transcript = std::make_shared<ComposerTranscriptDouble>();
  std::shared_ptr<std::atomic<bool>> plan = std::make_shared<std::atomic<bool>>(false);

  std::shared_ptr<SessionComposer> Make(std::string response = "auto") {
    SessionComposer::Parts parts;
    parts.response_language = agent::NormalizeResponseLanguage(response);
    parts.reasoning_language = agent::NormalizeReasoningLanguage("auto");
    parts.memory = memory;
    parts.hook_contexts = hooks;
    parts.agent = transcript;
    parts.plan_mode = [plan = plan] { return plan->load(); };
    return std::make_shared<SessionComposer>(std::move(parts));
  }
};

// Each block the composer owns or reads shows once, in its place, and what it takes
// is gone for the next turn; a follow-up turn leaves the hook contexts to the user's.
TEST(SessionComposer, ATurnShowsEachBlockOnceAndTakesWhatItShows) {
  ComposerParts p;
  auto composer = p.Make("zh");
  auto goal = std::make_shared<ComposerGoal>();
  goal->snap.goal = "ship it";
  goal->snap.status = "running";
  composer->BindGoal(goal, nullptr);
  p.memory->queue("Saved memory \"style\": tabs");
  p.hooks->Enqueue({"hook says hi"});
  p.plan->store(true);

  std::string follow_up = composer->ComposeTurn("go on", "go on", false);
  EXPECT_EQ(strings::Count(follow_up, "hook says hi"), size_t{0});
  EXPECT_EQ(strings::Count(follow_up, "tabs"), size_t{1});
  std::string first = composer->Compose("fix the bug");
  EXPECT_EQ(strings::Count(first, "hook says hi"), size_t{1});
  EXPECT_EQ(strings::Count(first, "tabs"), size_t{0});  // the follow-up took it
  for (const std::string& composed : {follow_up, first}) {
    EXPECT_NE(composed.find(kPlanModePrefix), std::string::npos) << composed;
    EXPECT_NE(composed.find(activeGoalBlock("ship it", GoalResearchMode::kAuto)), std::string::npos);
  }
  EXPECT_EQ(StripComposePrefixes(first), "fix the bug");
  EXPECT_EQ(composer->DrainHookContextBlock(), "");

  // Off again and with the goal stopped, only the language remains.
  p.plan->store(false);
  goal->snap.status = "stopped";
  EXPECT_EQ(composer->Compose("x"), composer->ComposeSynthetic("x"));
  EXPECT_EQ(composer->ComposeSynthetic("x"),
            agent::WithReasoningLanguageForSource(agent::WithResponseLanguage("x", "zh"), "auto", "x"));
  composer->SetResponseLanguage(agent::NormalizeResponseLanguage("en"));
  EXPECT_EQ(composer->ComposeSynthetic("x"),
            agent::WithReasoningLanguageForSource(agent::WithResponseLanguage("x", "en"), "auto", "x"));
}

// The goal is held weakly (goal mode holds its composer); once it is gone no goal is
// shown, and a composer handed nothing passes text through with its language only.
TEST(SessionComposer, AGoneGoalAndAbsentOwnersShowNothing) {
  ComposerParts p;
  auto composer = p.Make();
  {
    auto goal = std::make_shared<ComposerGoal>();
    goal->snap.goal = "ship it";
    goal->snap.status = "running";
    composer->BindGoal(goal, nullptr);
    EXPECT_NE(composer->Compose("x").find("ship it"), std::string::npos);
  }
  EXPECT_EQ(composer->Compose("x").find("ship it"), std::string::npos);

  SessionComposer bare{SessionComposer::Parts{}};
  EXPECT_EQ(bare.Compose("see @missing.txt"), bare.ComposeSynthetic("see @missing.txt"));
  EXPECT_TRUE(bare.ResolveRefs(Context::Background(), "see @missing.txt").context.empty());
  EXPECT_EQ(bare.WithLatestGeneratedImageContext("more"), "more");
  EXPECT_TRUE(bare.InputImages("@a.png").empty());
  EXPECT_EQ(bare.AutoResearchRuntimeBlock("task-1"), "");
}

// The newest assistant reply's generated images are read from the transcript the agent
// gives at the moment of composing, never a copy kept from before.
TEST(SessionComposer, GeneratedImagesFollowTheTranscriptAsItStands) {
  ComposerParts p;
  auto composer = p.Make();
  EXPECT_EQ(composer->WithLatestGeneratedImageContext("more"), "more");
  provider::Message reply;
  reply.role = provider::kRoleAssistant;
  reply.content = "here";
  reply.images = {".kestrune/attachments/gen1.png"};
  p.transcript->messages = {reply};
  std::string shown = composer->WithLatestGeneratedImageContext("more");
  EXPECT_NE(shown.find("- @.kestrune/attachments/gen1.png\n"), std::string::npos) << shown;
  EXPECT_EQ(composer->WithLatestGeneratedImageContext("look at @.kestrune/attachments/gen1.png"),
            "look at @.kestrune/attachments/gen1.png");
}

// Languages switched and hook contexts queued from other threads while turns are
// composed: every context is shown exactly once and each turn has one language.
TEST(SessionComposer, SettingsAndContextsChangedWhileComposing) {
  ComposerParts p;
  auto composer = p.Make();
  constexpr int kContexts = 300;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kContexts; ++i) {
      p.hooks->Enqueue({"ctx-" + std::to_string(i) + "."});
      composer->SetResponseLanguage(agent::NormalizeResponseLanguage(i % 2 ? "zh" : "en"));
      p.plan->store(i % 3 == 0);
    }
    done = true;
  });
  std::string shown;
  while (!done.load()) shown += composer->Compose("turn") + "\n";
  writer.join();
  shown += composer->Compose("last");
  for (int i = 0; i < kContexts; ++i)
    EXPECT_EQ(strings::Count(shown, "ctx-" + std::to_string(i) + "."), size_t{1}) << i;
}

}  // namespace
}  // namespace kestrune::control
