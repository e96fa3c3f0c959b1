/*
 * Runs real bash-backed hooks through the SessionHooks interface and checks that their verdicts,
 * context and payloads reach the caller. The same interface is then built over a null runner,
 * which must answer neutrally.
 */
#include "hook/session/session_hooks.h"

#include <gtest/gtest.h>

#include "hook/runner_test_util.h"

namespace kestrune::hook {
namespace {

TEST(SessionHooks, TheControllerSeesTheRunnersHooks) {
  testing::RunnerFixture f;
  const std::string mark = f.home_.Tmp() + "/stopped";
  // The runner's notify callback captures the fixture, so the fixture is declared first and
  // outlives it.
  auto runner = std::make_shared<Runner>(f.Make({testing::RunnerFixture::Hook("UserPromptSubmit", "exit 2"),
                                                 testing::RunnerFixture::Hook("SessionStart", "echo ctx"),
                                                 testing::RunnerFixture::Hook("Stop", "cat > " + mark)}));
  std::shared_ptr<control::SessionHooks> hooks = NewSessionHooks(runner);
  EXPECT_TRUE(hooks->Configured());
  const control::PromptVerdict v = hooks->PromptSubmit(Context(), "hi", 1);
  EXPECT_TRUE(v.blocked);
  // The reason names the scope and event, then the command text, which here happens to be "exit 2"
  // itself.
  EXPECT_EQ(v.reason, "hook [project/UserPromptSubmit] exit 2 — block");
  EXPECT_EQ(hooks->SessionStart(Context()), std::vector<std::string>{"ctx"});
  hooks->Stop(Context(), "done", 2);
  // The Stop hook copied its standard input into the file. Reading it at once relies on Stop
  // returning only after the hook has ended.
  EXPECT_NE(fileutil::testing::ReadFileOrDie(mark).find(R"("lastAssistantText":"done","turn":2)"),
            std::string::npos);

  std::shared_ptr<control::SessionHooks> none = NewSessionHooks(nullptr);
  EXPECT_FALSE(none->Configured());
  EXPECT_FALSE(none->PromptSubmit(Context(), "hi", 1).blocked);
  EXPECT_TRUE(none->SessionStart(Context()).empty());
}

}  // namespace
}  // namespace kestrune::hook
