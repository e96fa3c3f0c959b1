// Settings scopes under concurrent tab changes, and the write stripes; also run
// under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <random>
#include <thread>
#include <vector>

#include "desktop/core/lock_order.h"
#include "desktop/settings/settings_area.h"
#include "desktop/settings/settings_scope.h"
#include "desktop/settings/settings_scope_test_util.h"
#include "desktop/settings/settings_writes.h"
#include "desktop/tabs/runtime_removal_steps.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_runtimes.h"
#include "event/event.h"

namespace kestrune::desktop {
namespace {

// Writers of one stripe wait for each other; writers of different stripes do not.
TEST(SettingsScope, WriteStripesSerialiseOnlyTheirOwnScopes) {
  const std::string a = "ss_80fa660c4c58538ac1c5c14752f81332";  // stripe 52
  const std::string b = "ss_d59bd76ddd5e22a30acee1bba2be9991";  // stripe 49
  SettingsScopeWriteHold hold(a);
  std::atomic<bool> same_taken{true};
  std::thread([&] { same_taken = SettingsScopeWriteLock(a).try_lock(); }).join();
  EXPECT_FALSE(same_taken);
  std::mutex mu;
  std::condition_variable cv;
  bool other_done = false;
  std::thread other([&] {
    SettingsScopeWriteHold h(b);
    std::lock_guard lock(mu);
    other_done = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return other_done; }))
        << "a writer of another stripe waited for this one";
  }
  other.join();
}

class SettingsScopeConcurrencyTest : public testing::SettingsScopeTest {};

// Readers authorise and confirm scopes while tabs open, close, switch and change
// their student mode. Every answer is a scope or "settings scope unavailable", a
// confirmed scope still names a live tab, and the lock-rank check (which stops a
// debug build at a wrong order) never fires.
TEST_F(SettingsScopeConcurrencyTest, AuthorisationsRaceTabChanges) {
  const std::string root = MakeDir("repo");
  std::vector<std::shared_ptr<WorkspaceTab>> tabs = {AddTab("tab_0", "project", root),
                                                     AddTab("tab_1", "global", "")};
  std::atomic<bool> stop{false};
  std::atomic<int> granted{0}, confirmed{0}, odd{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937 rng(r);
      int rounds = 0;
      while (!stop.load() || rounds < 50) {
        ++rounds;
        const int pick = static_cast<int>(rng() % 3);
        SettingsScope asked = pick == 0   ? SettingsScope{"global", "", ""}
                              : pick == 1 ? SettingsScope{"project", root, ""}
                                          : SettingsScope{"profile", root, ""};
        Result<AuthorizedSettingsScope> s = app_.settings().writes().AuthorizeSettingsScope(asked);
        if (!s) {
          if (!s.error().Is(kErrSettingsScopeUnavailable)) ++odd;
          continue;
        }
        ++granted;
        SettingsScopeWriteHold stripe(s->id);
        Error err = app_.settings().writes().RevalidateSettingsScope(*s);
        if (err && !err.Is(kErrSettingsScopeUnavailable)) ++odd;
        if (!err) ++confirmed;
      }
    });
  }
  std::mt19937 rng(99);
  for (int i = 0; i < 120; ++i) {
    const int step = static_cast<int>(rng() % 4);
    if (step == 0) {
      tabs.push_back(AddTab("tab_n" + std::to_string(i), i % 2 ? "project" : "global", i % 2 ? root : ""));
    } else if (step == 1 && tabs.size() > 1) {
      (void)app_.tab_runtimes().opening().SetActiveTab(tabs[rng() % tabs.size()]->id);
    } else if (step == 2) {
      auto& t = tabs[rng() % tabs.size()];
      SettingsScopeTestPeer::SetStudentMode(app_, *t, !t->settings.student_mode);
    } else if (tabs.size() > 2) {
      const size_t k = rng() % tabs.size();
      app_.removal_steps().MarkTabRemoved(tabs[k]);
      tabs.erase(tabs.begin() + static_cast<long>(k));
      if (!app_.tab_registry().ActiveTab())
        (void)app_.tab_runtimes().opening().SetActiveTab(tabs.front()->id);
    }
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(odd.load(), 0);
  EXPECT_GT(granted.load(), 0);
  EXPECT_GT(confirmed.load(), 0);
  EXPECT_TRUE(LockOrderAllows(LockRank::kSettingsScopeWrite)) << "every rank was let go";
}

}  // namespace
}  // namespace kestrune::desktop
