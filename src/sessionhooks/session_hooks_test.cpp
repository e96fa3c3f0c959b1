/*
 * Drives the adapter with a real runner whose hooks are small shell commands, then repeats the
 * main calls with a null runner. It shows that verdicts, output and payloads pass through
 * unchanged and that the listing mirrors the runner.
 */
#include "sessionhooks/session_hooks.h"

#include <gtest/gtest.h>

#include "hook/runner_test_util.h"

namespace kestrune::sessionhooks {
namespace {

using hook::Runner;
namespace testing = hook::testing;

TEST(SessionHooks, TheControllerSeesTheRunnersHooks) {
  testing::RunnerFixture f;
  const std::string mark = f.home_.Tmp() + "/stopped";
  // Each command makes its effect visible: "exit 2" blocks the prompt, "echo ctx" returns its
  // output as session context, and cat saves the payload from its standard input to the marker
  // file.
  auto runner = std::make_shared<Runner>(f.Make({testing::RunnerFixture::Hook("UserPromptSubmit", "exit 2"),
                                                 testing::RunnerFixture::Hook("SessionStart", "echo ctx"),
                                                 testing::RunnerFixture::Hook("Stop", "cat > " + mark)}));
  std::shared_ptr<control::SessionHooks> hooks = NewSessionHooks(runner);
  EXPECT_TRUE(hooks->Configured());
  const control::PromptVerdict v = hooks->PromptSubmit(Context(), "hi", 1);
  EXPECT_TRUE(v.blocked);
  EXPECT_EQ(v.reason, "hook [project/UserPromptSubmit] exit 2 — block");
  EXPECT_EQ(hooks->SessionStart(Context()), std::vector<std::string>{"ctx"});
  hooks->Stop(Context(), "done", 2);
  // The file is read straight after Stop, so the hook must have finished by the time Stop returns.
  EXPECT_NE(fileutil::testing::ReadFileOrDie(mark).find(R"("lastAssistantText":"done","turn":2)"),
            std::string::npos);

  // "/hooks" lists what the runner resolved, in its order.
  auto* listing = dynamic_cast<const control::HookListing*>(hooks.get());
  ASSERT_NE(listing, nullptr);
  std::vector<control::ListedHook> listed = listing->ListHooks();
  // An assertion rather than an expectation, because the loop indexes both lists by the same i.
  ASSERT_EQ(listed.size(), runner->Hooks().size());
  for (size_t i = 0; i < listed.size(); i++) {
    EXPECT_EQ(listed[i].event, runner->Hooks()[i].event);
    EXPECT_EQ(listed[i].scope, runner->Hooks()[i].scope);
    EXPECT_EQ(listed[i].match, runner->Hooks()[i].match);
    EXPECT_EQ(listed[i].command, runner->Hooks()[i].command);
  }
  // The hook given first to the fixture is listed first.
  EXPECT_EQ(listed[0].command, "exit 2");

  std::shared_ptr<control::SessionHooks> none = NewSessionHooks(nullptr);
  EXPECT_TRUE(dynamic_cast<const control::HookListing*>(none.get())->ListHooks().empty());
  EXPECT_FALSE(none->Configured());
  EXPECT_FALSE(none->PromptSubmit(Context(), "hi", 1).blocked);
  EXPECT_TRUE(none->SessionStart(Context()).empty());
}

}  // namespace
}  // namespace kestrune::sessionhooks
