// The live pushes of the settings setters into open tabs: into real controllers one
// of which is in the middle of a turn, which each take the change while the turn
// goes on to its normal end; and racing tab closes, real controllers and watching
// ones closed through CloseTab while auto-plan, the memory compiler and both
// languages are pushed to every open tab; and the page's reads of the settings, which
// take the file's language, racing the language setter. No push may reach a
// controller once its close began, and (under ThreadSanitizer) none may race the
// close or the turn.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/controller.h"
#include "control/management_commands.h"
#include "control/session_agent.h"
#include "control/session_api.h"
#include "desktop/app/tab_ends.h"
#include "desktop/sessions/session_stub_test.h"
#include "desktop/settings/settings_area.h"
#include "desktop/settings/settings_domains.h"
#include "desktop/settings/settings_pages.h"
#include "desktop/settings/settings_setters.h"
#include "desktop/settings/settings_writes.h"
#include "desktop/app/settings_ends_test_util.h"
#include "desktop/tabs/tab_closing.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_steps.h"
#include "i18n/language.h"
#include "i18n/shown.h"

namespace kestrune::desktop {
namespace {

using boot::testing::TextReply;
using testing::SettingsEndsTest;
using testing::WaitUntil;

// A controller that counts the pushes reaching it and those that meet its Close:
// arriving after it, or overlapping it (each call lingers a little, so a close let
// in beside a push has room to land inside the call).
class CloseWatch : public control::stub::StubSession {
 public:
  void Close() override { closed.store(true); }
  void SetAutoPlan(std::string_view) override { Note(); }
  void SetMemoryCompilerEnabled(bool) override { Note(); }
  void SetReasoningLanguage(std::string_view) override { Note(); }
  void SetResponseLanguage(std::string_view) override { Note(); }

  std::atomic<bool> closed{false};
  std::atomic<int> calls{0};
  std::atomic<int> late{0};

 private:
  void Note() {
    calls.fetch_add(1);
    if (closed.load()) {
      late.fetch_add(1);
      return;
    }
    for (int i = 0; i < 200 && !closed.load(); ++i) std::this_thread::yield();
    if (closed.load()) late.fetch_add(1);
  }
};

class SettingsPushCloseTest : public SettingsEndsTest {
 protected:
  std::shared_ptr<CloseWatch> WatchTab(const std::string& id) {
    auto watch = std::make_shared<CloseWatch>();
    auto tab = std::make_shared<WorkspaceTab>();
    tab->id = id;
    tab->place.scope = "project";
    tab->place.workspace_root = work_.path();
    tab->ctrl = watch;
    app_->tab_steps().AddTab(tab);
    return watch;
  }
};

control::Controller& Real(const WorkspaceTab& tab) {
  auto* ctrl = dynamic_cast<control::Controller*>(tab.ctrl.get());
  EXPECT_NE(ctrl, nullptr) << tab.id;
  return *ctrl;
}

// Three real tabs, the second in a turn whose model answers only when the test lets
// it: switching the memory compiler off reaches all three, the busy one while its
// turn waits, and that turn then ends as it would have, its answer in the session.
TEST_F(SettingsPushCloseTest, ALivePushReachesThreeTabsOneOfThemInATurn) {
  WriteUserConfig("[agent.memory_compiler]\nenabled = true\n");
  std::vector<std::shared_ptr<WorkspaceTab>> tabs = {Tab(), Tab(), Tab()};
  ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab(tabs[0]->id));
  app_->Startup(window_);
  for (const auto& tab : tabs) ASSERT_TRUE(Real(*tab).Management().MemoryCompilerEnabled()) << tab->id;

  const std::shared_ptr<WorkspaceTab>& busy = tabs[1];
  provider::testing::Reply held = TextReply("the answer let through");
  held.end = provider::testing::Reply::End::kHold;
  server_.Script({held});
  island_->Clear();
  busy->ctrl->Submit("tell me when you may");
  ASSERT_TRUE(WaitUntil([&] { return server_.count() > 0 && busy->ctrl->Running(); }))
      << "the busy tab's turn reaches the model";

  ASSERT_FALSE(app_->settings().setters().SetMemoryCompilerEnabled(false));
  for (const auto& tab : tabs) EXPECT_FALSE(Real(*tab).Management().MemoryCompilerEnabled()) << tab->id;
  EXPECT_TRUE(busy->ctrl->Running()) << "the push leaves the turn running";

  server_.Release();
  ASSERT_TRUE(WaitUntil([&] { return !island_->RunOutcomes().empty() && !busy->ctrl->Running(); }))
      << "the turn ends once its model answers";
  EXPECT_EQ(island_->RunOutcomes(), std::vector<std::string>{"completed"});
  EXPECT_EQ(Real(*busy).Agent().LastAssistantText(), "the answer let through");
  EXPECT_EQ(History(*busy).back(), "the answer let through");
  for (const auto& tab : tabs) EXPECT_FALSE(Real(*tab).Management().MemoryCompilerEnabled()) << tab->id;
  for (const auto& tab : {tabs[0], tabs[2]})
    EXPECT_EQ(History(*tab), std::vector<std::string>{"remember the word heron"}) << "the quiet tabs ran nothing";
}

// Each round opens real and watching tabs, then closes them all from one thread
// while another keeps pushing every live setting, starting before the first close.
TEST_F(SettingsPushCloseTest, ATabClosedDuringAPushGetsNoCall) {
  WriteUserConfig();
  auto keeper = Tab();
  ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab(keeper->id));
  app_->Startup(window_);

  constexpr int kRounds = 4;
  constexpr int kEach = 3;
  std::vector<std::shared_ptr<CloseWatch>> watches;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::string> closing;
    std::vector<std::shared_ptr<CloseWatch>> round_watches;
    for (int i = 0; i < kEach; ++i) {
      auto real = Tab();
      kept_.push_back(real);
      closing.push_back(real->id);
      const std::string id = "watch_" + std::to_string(round) + "_" + std::to_string(i);
      round_watches.push_back(WatchTab(id));
      closing.push_back(id);
    }

    std::atomic<bool> pushed_once{false};
    std::atomic<bool> closes_done{false};
    std::mutex errs_mu;
    std::vector<std::string> errs;
    auto note = [&](const Error& err) {
      if (!err) return;
      std::lock_guard lock(errs_mu);
      errs.push_back(err.Text());
    };
    std::thread pusher([&] {
      for (int n = 0; n == 0 || !closes_done.load(); ++n) {
        note(app_->settings().setters().SetMemoryCompilerEnabled(n % 2 == 0));
        note(app_->settings().setters().SetAutoPlan(n % 2 == 0 ? "on" : "off"));
        note(app_->settings().setters().SetReasoningLanguage(n % 2 == 0 ? "en" : ""));
        note(app_->settings().setters().SetDesktopLanguage(n % 2 == 0 ? "en" : "auto"));
        pushed_once.store(true);
      }
    });
    std::thread closer([&] {
      while (!pushed_once.load()) std::this_thread::yield();
      for (const std::string& id : closing) note(app_->tab_ends().closing().CloseTab(id));
      closes_done.store(true);
    });
    closer.join();
    pusher.join();
    EXPECT_EQ(errs, std::vector<std::string>{}) << "round " << round;
    for (const auto& w : round_watches) {
      EXPECT_TRUE(w->closed.load());
      EXPECT_GT(w->calls.load(), 0) << "the first push reaches every open tab";
    }
    watches.insert(watches.end(), round_watches.begin(), round_watches.end());
  }
  for (const auto& w : watches) EXPECT_EQ(w->late.load(), 0) << "a push reached a closing or closed controller";
  ASSERT_EQ(app_->tab_registry().OrderedTabs().size(), 1u);
  EXPECT_EQ(app_->tab_registry().OrderedTabs()[0]->id, keeper->id);
}

// The page's reads of the settings (the general page's view, the start-up settings),
// each of which takes the language it finds in the file, answered while the language
// setter changes it again and again and pushes it into a real tab's controller: once
// all are done, the back end speaks the language the file holds.
TEST_F(SettingsPushCloseTest, ReadsRacingLanguageChangesLeaveTheBackEndInTheFilesLanguage) {
  WriteUserConfig("[desktop]\nlanguage = \"en\"\n");
  auto tab = Tab();
  ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab(tab->id));
  app_->Startup(window_);
  const SettingsScope global{"global", "", ""};
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&, r] {
      while (!stop.load()) {
        if (r == 0) (void)app_->settings().pages().SettingsDomain(global, "general");
        else (void)app_->settings().writes().DesktopStartupSettings();
      }
    });
  const char* languages[] = {"zh", "zh-TW", "en"};
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(app_->settings().setters().SetDesktopLanguage(languages[i % 3]));
  ASSERT_FALSE(app_->settings().setters().SetDesktopLanguage("zh-TW"));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(i18n::ActiveLanguage(), "zh-TW");
  i18n::DetectLanguage("en");
}

}  // namespace
}  // namespace kestrune::desktop
