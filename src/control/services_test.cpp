// The session's services beside its turns, against the real executor, memory files
// and configuration files: the memory queue, the memory compiler switch, the display
// of a new user message, image input and the image request a turn ends with.
#include <gtest/gtest.h>

#include "base/env.h"
#include "config/load_test_util.h"
#include "control/admission.h"
#include "control/goal_mode.h"
#include "control/memory_manager.h"
#include "control/test_util.h"
#include "control/turn_run.h"
#include "fileutil/test_util.h"
#include "memory/docs.h"
#include "memory/queue.h"

namespace kestrune::control {
namespace {

using testing::Fixture;
using testing::Msg;

// The executor's memory notes reach the controller, which reloads the session's
// memory so the next prompt sees the change; without memory the note alone is kept.
// The queue does not keep the controller alive.
TEST(ControllerMemory, ExecutorQueuesNotes) {
  fileutil::testing::TempDir work;
  fileutil::testing::WriteFileOrDie(work.Join("AGENTS.md"), "old rule\n", 0600);
  ControllerOptions opts;
  opts.Memory = std::make_shared<const memory::Set>(memory::Load(work.path(), ""));
  Fixture f(std::move(opts));
  ASSERT_EQ(f.ctl->Memory()->docs.size(), 1u);
  EXPECT_EQ(f.ctl->Memory()->docs[0].body, "old rule");

  fileutil::testing::WriteFileOrDie(work.Join("AGENTS.md"), "new rule\n", 0600);
  auto queue = f.agent->memoryQueue();
  ASSERT_NE(queue, nullptr);
  queue->QueueMemory("Saved memory \"style\": tabs");
  queue->QueueMemory("");  // nothing to show
  ASSERT_EQ(f.ctl->Memory()->docs.size(), 1u);
  EXPECT_EQ(f.ctl->Memory()->docs[0].body, "new rule");
  EXPECT_EQ(f.ctl->MemoryNotes().drainPending(), std::vector<std::string>{"Saved memory \"style\": tabs"});
  EXPECT_TRUE(f.ctl->MemoryNotes().drainPending().empty());

  Fixture bare;
  bare.agent->memoryQueue()->QueueMemory("before any memory");
  EXPECT_EQ(bare.ctl->Memory(), nullptr);
  EXPECT_EQ(bare.ctl->MemoryNotes().drainPending(), std::vector<std::string>{"before any memory"});
  bare.ctl.reset();
  bare.agent->memoryQueue()->QueueMemory("after the controller went");  // nobody to tell
}

TEST(ControllerMemory, CompilerSwitch) {
  fileutil::testing::TempDir state;
  ScopedEnv env("KESTRUNE_STATE_HOME", state.path());
  ControllerOptions opts;
  opts.WorkspaceRoot = state.Join("work");
  Fixture f(std::move(opts));
  f.ctl->SetMemoryCompilerEnabled(true);
  EXPECT_NE(f.agent->memoryCompilerRuntime(), nullptr);
  f.ctl->SetMemoryCompilerVerbosity("compact");
  EXPECT_EQ(f.agent->memoryCompilerVerbosity(), "compact");
  f.ctl->SetMemoryCompilerEnabled(false);
  EXPECT_EQ(f.agent->memoryCompilerRuntime(), nullptr);

  Fixture rootless;  // no workspace root: nowhere to keep the compiler's state
  rootless.ctl->SetMemoryCompilerEnabled(true);
  EXPECT_EQ(rootless.agent->memoryCompilerRuntime(), nullptr);
}

TEST(ControllerDisplay, NewUserMessage) {
  Fixture f;
  std::vector<std::pair<std::string, std::string>> recorded;
  f.ctl->SetDisplayRecorder([&](std::string_view sent, std::string_view shown) {
    recorded.emplace_back(std::string(sent), std::string(shown));
  });
  f.agent->SetSession(
      agent::NewSessionWithMessages({Msg("system", "sys"), Msg("user", "first"), Msg("assistant", "ok"),
                                     Msg("user", "Referenced context: x\n\nsecond")}));
  struct Case {
    size_t index;
    std::string displayed;
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      {0, "shown first", {{"first", "shown first"}}},
      {2, "second", {{"Referenced context: x\n\nsecond", "second"}}},
      {2, "  ", {}},
      {1, "first", {}},  // shown as sent
      {9, "later", {}},  // past the end
  };
  for (const auto& c : cases) {
    recorded.clear();
    f.ctl->TurnRunner().RecordDisplayForNewUser(c.index, c.displayed);
    EXPECT_EQ(recorded, c.want) << c.index << " " << c.displayed;
  }
}

// The research task store opens for a workspace, without touching it.
TEST(ControllerNew, ResearchStoreNeedsARoot) {
  fileutil::testing::TempDir work;
  ControllerOptions with_root;
  with_root.WorkspaceRoot = work.path();
  Fixture f(std::move(with_root));
  EXPECT_NE(f.ctl->goalMode().researchStore(), nullptr);
  EXPECT_FALSE(fileutil::testing::Exists(work.Join(".kestrune")));
  ControllerOptions blank;
  blank.WorkspaceRoot = "  ";
  Fixture g(std::move(blank));
  EXPECT_EQ(g.ctl->goalMode().researchStore(), nullptr);
}

TEST(ControllerImages, InputByConfiguration) {
  config::testing::LoadHome home;
  home.WriteUser(R"(default_model = "plain"
[[providers]]
name = "seeing"
kind = "openai"
base_url = "http://127.0.0.1:9/v1"
model = "eye-1"
vision = true
[[providers]]
name = "plain"
kind = "openai"
base_url = "http://127.0.0.1:9/v1"
model = "text-1"
)");
  struct Case {
    std::string model_ref;
    bool want;
  } cases[] = {{"seeing", true}, {"plain", false}, {"", false}, {"unknown", false}};
  for (const auto& c : cases) {
    ControllerOptions opts;
    opts.WorkspaceRoot = home.Root();
    opts.ModelRef = c.model_ref;
    auto ctl = New(std::move(opts));
    ASSERT_TRUE(ctl.has_value());
    EXPECT_EQ((*ctl)->ImageInputEnabled(), c.want) << c.model_ref;
  }
  home.WriteUser(
      "default_model = \"seeing\"\n[[providers]]\nname = \"seeing\"\nkind = \"openai\"\n"
      "base_url = \"http://127.0.0.1:9/v1\"\nmodel = \"eye-1\"\nvision = true\n");
  ControllerOptions opts;
  opts.WorkspaceRoot = home.Root();
  auto by_default = New(std::move(opts));
  ASSERT_TRUE(by_default.has_value());
  EXPECT_TRUE((*by_default)->ImageInputEnabled());
  home.WriteUser("default_model = [broken");
  EXPECT_FALSE((*by_default)->ImageInputEnabled());
}

// A session whose model makes images ends each turn with the request it answered.
TEST(ControllerImages, TurnDoneCarriesTheImageRequest) {
  provider::ImageGenerationRequest request;
  request.request_id = "img-req-1";
  request.original_prompt = "a red fox";
  request.model = "gpt-image-1";
  auto with_request = [&] {
    provider::Message user = Msg("user", "a red fox");
    user.image_generation = request;
    return agent::NewSessionWithMessages({Msg("system", "sys"), user, Msg("assistant", "here it is")});
  };
  struct Case {
    std::string model;
    bool history_has_request;
    std::optional<provider::ImageGenerationRequest> want;
  } cases[] = {
      {"gpt-image-1", true, request}, {"gpt-image-1", false, std::nullopt}, {"m", true, std::nullopt}};
  for (const auto& c : cases) {
    Fixture f({}, nullptr, nullptr, c.model);
    if (c.history_has_request) f.agent->SetSession(with_request());
    ASSERT_EQ(f.ctl->Turns().Admit([](const Context&) { return Error{}; }, false, false, "s"), kAccepted);
    ASSERT_TRUE(f.sink->WaitFor(event::Kind::kTurnDone, 1));
    auto done = f.sink->of(event::Kind::kTurnDone);
    EXPECT_EQ(done.at(0).image_generation, c.want) << c.model;
  }
}

}  // namespace
}  // namespace kestrune::control
