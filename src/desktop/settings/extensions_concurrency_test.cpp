// The extensions pages' changes at once: skill changes, hooks saves and a plugin
// install racing the composer's completion and the close of the active tab, over real
// files and controllers (also under ThreadSanitizer).
#include <atomic>
#include <mutex>
#include <thread>

#include "config/load.h"
#include "desktop/settings/extensions_test_util.h"
#include "desktop/settings/hooks_settings.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_closing.h"
#include "event/event.h"

namespace kestrune::desktop::testing {
namespace {

using fileutil::testing::ReadFileOrDie;

// What a change racing the close of the tab it rebuilds may answer besides success.
bool RacingCloseText(const std::string& err) {
  return err == "no active tab" || err.find("because the tab was closed") != std::string::npos ||
         err.find("because the controller changed") != std::string::npos;
}

TEST_F(ExtensionsTest, ChangesRaceTheCompletionAndTheTabsClose) {
  WriteUser("");
  MakeApp();
  OpenTab("t1");
  OpenTab("t2");
  const std::string dir = home_.Join("race-skills");
  Put(dir + "/racer/SKILL.md", "---\nname: racer\ndescription: races\n---\nbody\n");
  const std::string pkg = home_.Join("race-pkg");
  Put(pkg + "/skills/fmt/SKILL.md", "---\nname: fmt\ndescription: formats\n---\nbody\n");
  WritePackage(pkg, "fmt", Json{{"skills", Json::array({"skills"})}});
  Json plan = Plan(pkg);
  ASSERT_TRUE(plan.is_object());
  Answer("Install");

  std::mutex mu;
  std::vector<std::string> unexpected;
  auto note = [&](const char* what, const std::string& err) {
    if (err.empty() || RacingCloseText(err)) return;
    std::lock_guard lock(mu);
    unexpected.push_back(std::string(what) + ": " + err);
  };
  std::atomic<int> changes{0};
  std::atomic<bool> stop{false};
  std::thread skills([&] {
    for (int i = 0; i < 12; ++i) {
      note("add", CallError("AddSkillPath", Json::array({dir})));
      note("enable", CallError("SetSkillEnabled", Json::array({"racer", i % 2 == 0})));
      note("remove", CallError("RemoveSkillPath", Json::array({dir})));
      ++changes;
    }
  });
  std::thread hooks([&] {
    for (int i = 0; i < 12; ++i) {
      note("hooks",
           CallError("SaveHooksSettings",
                     Json::array({"global", Json::array({Row("Stop", "echo " + std::to_string(i))})})));
      ++changes;
    }
  });
  std::thread install([&] {
    note("install", CallError("InstallPlugin", Json::array({pkg, Json{{"planId", plan["planId"]}}})));
    ++changes;
  });
  std::thread composer([&] {
    while (!stop) {
      auto items = Call("SlashArgs", Json::array({"/skill enable "}));
      EXPECT_TRUE(items && (*items)["items"].is_array());
      EXPECT_TRUE(Call("Commands")->is_array());
      EXPECT_TRUE((*Call("Capabilities"))["plugins"].is_array());
    }
  });
  while (changes < 4) std::this_thread::yield();
  EXPECT_FALSE(app_->closing().CloseTab("t2"));
  skills.join();
  hooks.join();
  install.join();
  stop = true;
  composer.join();
  EXPECT_TRUE(unexpected.empty()) << ::testing::PrintToString(unexpected);

  // Every save landed whole: the last hooks, the package once, a user file that loads.
  auto saved = ReadHooksSettingsFile(GlobalHooks());
  ASSERT_TRUE(saved) << ReadFileOrDie(GlobalHooks());
  ASSERT_EQ((*saved)["Stop"].size(), 1u);
  EXPECT_EQ((*saved)["Stop"][0].command, "echo 11");
  Json rows = *Call("Plugins");
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["name"], "fmt");
  EXPECT_TRUE(config::LoadForRoot(work_.path()));
  // The tab left is rebuilt on all of it.
  ASSERT_EQ(CallError("RefreshSkills", Json::array()), "");
  auto [tab, ctrl] = app_->tab_registry().TabAndCtrlByID("");
  ASSERT_TRUE(ctrl);
  bool has = false;
  for (const auto& s : ctrl->Skills()) has = has || s.name == "fmt";
  EXPECT_TRUE(has);
}

}  // namespace
}  // namespace kestrune::desktop::testing
