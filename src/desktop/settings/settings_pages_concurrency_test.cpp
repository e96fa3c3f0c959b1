// The settings pages' writers and readers racing tab opens, closes and switches, with
// the App lock writer-preferring as a loaded program may meet it and the lock-rank
// check on (debug builds): every call ends, none with an error but the refusals a
// race may give, and every revision an answer carries is one the file really had.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "config/save.h"
#include "desktop/core/state_test_util.h"
#include "desktop/settings/appearance_journal.h"
#include "desktop/settings/settings_area.h"
#include "desktop/settings/settings_domains.h"
#include "desktop/settings/settings_mutation_payload.h"
#include "desktop/settings/settings_owners_test_util.h"
#include "desktop/settings/settings_pages.h"
#include "desktop/settings/settings_snapshot_operations.h"
#include "desktop/settings/settings_writes.h"
#include "desktop/tabs/runtime_removal_steps.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_registry_test_peer.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_steps.h"
#include "event/event.h"

namespace kestrune::desktop {

// Reaches the registry's mutex, which the tests can't otherwise touch, to change how it treats
// waiting writers.
class SettingsPagesTestPeer {
 public:
  // Rebuilds the App lock in place with the writer-preferring kind, so it may run only while no
  // thread holds or waits for the lock; the fixture's constructor calls it before the test starts
  // a thread. With this kind, a thread that takes the read lock again while it already holds it
  // blocks as soon as a writer waits between the two, so a nested read lock shows up as a hang.
  static void PreferWriters(testing::SettingsOwners& app) {
    auto* lock =
        static_cast<pthread_rwlock_t*>(TabRegistryTestPeer::Mutex(app.tab_registry()).native_handle());
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_destroy(lock);
    pthread_rwlock_init(lock, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
};

namespace {

// Keeps two records for the last check: the revisions the file has had, added by the save step,
// and the revisions the pages' answers carried.
class SettingsPagesRaceTest : public testing::PrivateRootsTest {
 protected:
  SettingsPagesRaceTest() {
    ::mkdir(dir_.Join("config").c_str(), 0700);
    Write(UserPath(), "[desktop]\nlanguage = \"en\"\n");
    SettingsPagesTestPeer::PreferWriters(app_);
    // The save step is replaced by the same save followed by Remember, still inside the step, so
    // no other writer can change the file before its new revision is noted. A failed save returns
    // early and notes nothing.
    app_.settings().writes().SetSettingsWriteSteps(
        {[this](const config::Config& cfg, const std::string& path) -> Error {
          TRY(config::SaveToLocked(cfg, path));
          Remember();
          return {};
        }});
    // The file written above did not pass through the save step, and a summary read before the
    // first save answers with its revision.
    Remember();
  }
  // Tab tasks may still use the app, so they are waited for before the members are destroyed.
  ~SettingsPagesRaceTest() override { app_.tab_steps().WaitTabTasks(); }
  std::string UserPath() const { return dir_.Join("config") + "/config.toml"; }
  // Called under the file lock by every save, so it sees each revision the file has.
  void Remember() {
    // The file is read before mu_ is taken; mu_ guards just the two records.
    auto state = LoadDesktopAppearanceConfigState(UserPath());
    std::lock_guard lock(mu_);
    if (state) revisions_.insert(state->revision);
  }
  void Answered(const std::string& revision) {
    std::lock_guard lock(mu_);
    answered_.push_back(revision);
  }
  std::shared_ptr<WorkspaceTab> NewTab(const std::string& id) {
    auto tab = std::make_shared<WorkspaceTab>();
    tab->id = id;
    tab->place.scope = "global";
    tab->settings.skill_profile = "standard";
    app_.tab_steps().AddTab(tab);
    return tab;
  }
  // Read without a lock, so another writer may save before the request compares it; the request
  // then ends in a revision conflict, which RaceRefusal accepts.
  std::string Current() {
    auto state = LoadDesktopAppearanceConfigState(UserPath());
    return state ? state->revision : "";
  }

  testing::SettingsOwners app_{{.appearance = std::make_shared<DesktopAppearanceService>()}};
  std::mutex mu_;
  std::set<std::string> revisions_;
  std::vector<std::string> answered_;
};

// The refusals a race between a request and a tab switch or another writer may give.
bool RaceRefusal(const Error& err) {
  for (const Error& e : {kErrSettingsScopeUnavailable, kErrSettingsRevisionConflict, kErrSettingsMutationNoChange,
                         kErrSettingsSnapshotNotFound, kErrSettingsSnapshotRetentionFull,
                         kErrManualSettingsSnapshotRetentionFull}) {
    if (err.Is(e)) return true;
  }
  return false;
}

// Five threads run against one global scope: one changes tabs, two set the language, one makes and
// restores snapshots and one reads.
TEST_F(SettingsPagesRaceTest, WritersReadersAndTabChangesAllFinish) {
  NewTab("tab_0");
  ASSERT_FALSE(app_.tab_runtimes().opening().SetActiveTab("tab_0"));
  constexpr int kRounds = 25;
  const SettingsScope global{"global", "", ""};
  std::atomic<int> unexpected{0};
  // Shared by four of the threads, hence the atomic count. A failure here doesn't end the thread,
  // so the remaining rounds still add contention.
  auto check = [&](const Error& err, const char* what) {
    if (err && !RaceRefusal(err)) {
      ++unexpected;
      ADD_FAILURE() << what << ": " << err.Text();
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // tabs open, switch and close
    for (int i = 1; i <= kRounds; ++i) {
      auto tab = NewTab("tab_" + std::to_string(i));
      (void)app_.tab_runtimes().opening().SetActiveTab(tab->id);
      // Every third tab is closed, after tab_0 is made active so that the closed tab is not the
      // active one: of 25 tabs, 3, 6 and so on to 24 go, eight in all, and tab_0 stays throughout.
      if (i % 3 == 0) {
        (void)app_.tab_runtimes().opening().SetActiveTab("tab_0");
        app_.removal_steps().MarkTabRemoved(tab);
      }
    }
    (void)app_.tab_runtimes().opening().SetActiveTab("tab_0");
  });
  // Two languages make the writers undo each other, so real saves keep happening. If the zh thread
  // gets two turns in a row, its second set finds zh stored and is refused as no change.
  for (const char* lang : {"zh", "en"}) {
    threads.emplace_back([&, lang] {
      for (int i = 0; i < kRounds; ++i) {
        SettingsMutationRequest r;
        r.scope = global;
        r.page = "general";
        r.field_id = "general-language";
        r.operation = "set";
        r.expected_revision = Current();
        r.general = SettingsGeneralMutation{};
        r.general->language = std::string(lang);
        auto view = app_.settings().pages().MutateSettings(r);
        if (view) Answered(view->revision);
        check(ErrorOf(view), "mutate");
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto made = app_.settings().pages().CreateSettingsSnapshot({global, "automatic", "", Current(), true});
      check(ErrorOf(made), "create");
      auto list = app_.settings().pages().ListSettingsSnapshots(global);
      check(ErrorOf(list), "list");
      if (list && !list->empty()) {
        // The listed snapshot may be gone by now, which gives the allowed not-found refusal.
        auto summary = app_.settings().pages().RestoreSettingsSnapshot({global, list->back().id, Current()});
        if (summary) Answered(summary->revision);
        check(ErrorOf(summary), "restore");
      }
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      check(ErrorOf(app_.settings().pages().SettingsDiagnostics(global)), "diagnostics");
      auto summary = app_.settings().pages().SettingsSummary(global);
      if (summary) Answered(summary->revision);
      check(ErrorOf(summary), "summary");
    }
  });
  // A deadlock would show here, as a join that never returns.
  for (auto& t : threads) t.join();
  EXPECT_EQ(unexpected.load(), 0);
  std::lock_guard lock(mu_);
  // Without an answer the loop below would pass having checked nothing.
  EXPECT_FALSE(answered_.empty());
  for (const std::string& r : answered_) EXPECT_TRUE(revisions_.contains(r)) << r;
}

}  // namespace
}  // namespace kestrune::desktop
