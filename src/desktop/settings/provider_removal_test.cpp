// Taking a provider away through the settings and the ends of tabs as the App
// composes them (without the App), started, with real tabs and controllers over a
// loopback model service: which tabs move and where to, what refuses the whole
// operation and leaves every file and tab as it was, and what the moved tabs are
// rebuilt on.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/store/lease.h"
#include "agent/store/session_store.h"
#include "agent/transcript/session.h"
#include "config/credentials.h"
#include "config/lock.h"
#include "config/vendor_hosts.h"
#include "control/session_api.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/settings/providers_page.h"
#include "desktop/settings/settings_area.h"
#include "desktop/app/settings_ends_test_util.h"
#include "desktop/tabs/settings_write.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_persistence.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/tabs/tab_turns.h"
#include "desktop/tabs/tabs_file.h"
#include "desktop/tabs/tabs_file_store.h"
#include "event/event.h"

namespace kestrune::desktop {
namespace {

using boot::testing::TextReply;
using testing::SettingsEndsTest;
using testing::WaitUntil;

class ProviderRemovalTest : public SettingsEndsTest {
 protected:
  void Start() { app_->Startup(window_); }
  std::string UserPath() { return home_.Join("config/config.toml"); }
  std::string UserFile() {
    std::ifstream in(UserPath());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  config::Config Saved() {
    auto snap = LoadDesktopConfigSnapshot(UserPath());
    EXPECT_TRUE(snap) << snap.error().Text();
    return snap ? snap->config : config::Config();
  }
  bool HasProvider(const std::string& name) {
    for (const auto& p : Saved().providers)
      if (p.name == name) return true;
    return false;
  }
  std::string SavedTabModel(const std::string& id) {
    for (const auto& e : app_->tab_persistence().file().LoadSavedTabs().tabs)
      if (e.id == id) return e.model;
    return "<missing>";
  }
  // "loop" first, then "keyless" (a model but its key never set: not configured),
  // then "other": deleting "loop" moves its tabs to "other".
  void WriteProviders(const std::string& extra = "") {
    WriteUserConfig("[[providers]]\nname = \"keyless\"\nkind = \"openai\"\nbase_url = \"https://keyless.example/v1\"\n"
                    "model = \"k\"\napi_key_env = \"REMOVAL_ABSENT_KEY\"\n" +
                    Other() + extra);
  }
  // A tab in plan mode whose turn waits for the plan's approval: work in flight.
  std::shared_ptr<WorkspaceTab> MakeBusy(const std::shared_ptr<WorkspaceTab>& tab) {
    EXPECT_FALSE(app_->turns().modes().SetModeForTab(tab->id, "plan"));
    island_->Clear();
    server_.Push(TextReply("the plan"));
    tab->ctrl->Submit("plan it");
    EXPECT_TRUE(WaitUntil([&] { return island_->Saw(event::Kind::kApprovalRequest); }));
    EXPECT_TRUE(ControllerHasActiveRuntimeWork(tab->ctrl.get()));
    return tab;
  }
  void WaitBuilt() { app_->tab_steps().WaitTabTasks(); }
};

TEST_F(ProviderRemovalTest, OpenTabsOnTheProviderMoveAndBusyOnesRefuseEverything) {
  struct Case {
    const char* name;
    std::string config_extra;
    std::string remove;
    std::string model;  // of the one tab, active
    bool busy = false;
    std::string err;
    std::string want_model;  // the tab's model afterwards
    bool rebuilt = false;    // the tab's controller was replaced
  } cases[] = {
      {"no tab uses it: the active tab is rebuilt", "", "other", "loop/m", false, "", "loop/m", true},
      {"no tab uses it and the active tab is busy", "", "other", "loop/m", true,
       "finish or cancel the current turn, answer pending prompts, and stop background jobs before changing "
       "provider", "", false},
      {"an idle tab on it moves to the first other configured provider", "", "loop", "loop/m", false, "", "other/m",
       true},
      {"a busy tab on it refuses", "", "loop", "loop/m", true,
       "finish or cancel active work using \"loop\" before deleting the provider", "", false},
      {"a blank model is judged by the default", "", "loop", "", false, "", "other/m", true},
      {"unknown", "", "nope", "loop/m", false, "remove provider: no provider \"nope\"", "", false},
      {"blank", "", "  ", "loop/m", false, "remove provider: empty provider name", "", false},
  };
  Start();
  // Each row opens a tab of its own; those of earlier rows stay open, idle.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteProviders(c.config_extra);
    auto tab = Tab("loop/m");
    if (c.model.empty()) tab->settings.model = "";
    ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab(tab->id));
    if (c.busy) MakeBusy(tab);
    const std::string before = UserFile();
    auto old = tab->ctrl;
    Error err = app_->settings().providers().DeleteProvider(c.remove);
    if (!c.err.empty()) {
      EXPECT_EQ(err.Text(), c.err);
      EXPECT_EQ(UserFile(), before);
      EXPECT_EQ(tab->ctrl, old);
      if (c.busy) {
        app_->turns().CancelTab(tab->id);
        ASSERT_TRUE(WaitUntil([&] { return !ControllerHasActiveRuntimeWork(tab->ctrl.get()); }));
      }
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    WaitBuilt();
    EXPECT_FALSE(HasProvider(c.remove));
    EXPECT_EQ(tab->settings.model, c.want_model);
    EXPECT_NE(tab->ctrl, nullptr);
    EXPECT_EQ(tab->ctrl != old, c.rebuilt);
    EXPECT_EQ(tab->build.startup_err, "");
  }
}

TEST_F(ProviderRemovalTest, TheLastProviderCannotGoWhileATabOrTheDefaultNeedsIt) {
  WriteUserConfig();
  auto tab = Tab();
  ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab(tab->id));
  Start();
  const std::string before = UserFile();
  EXPECT_EQ(app_->settings().providers().DeleteProvider("loop").Text(),
            "remove provider: \"loop\" is used by open tabs and no other configured provider exists");
  EXPECT_EQ(UserFile(), before);
  // With the tab on a model of no provider, only default_model holds on to it.
  tab->settings.model = "gone/x";
  EXPECT_EQ(app_->settings().providers().DeleteProvider("loop").Text(),
            "remove provider: \"loop\" is referenced by default_model and no other configured provider exists");
  EXPECT_EQ(UserFile(), before);
}

// Two tabs on the provider, one read-only; a third on another stays as it is. The
// tabs file names the fallback before the moved tabs' builds are let through.
TEST_F(ProviderRemovalTest, MovedTabsAreSavedFirstAndTheTabsFileShowsTheFallbackAtOnce) {
  WriteProviders();
  auto writable = Tab("loop/m");
  auto readonly = Tab("loop/m");
  auto stays = Tab("other/m");
  ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab(stays->id));
  readonly->read_only = true;
  const std::string readonly_file = readonly->session_path;
  const auto readonly_bytes = std::filesystem::file_size(readonly_file);
  server_.Push(TextReply("noted"));
  ASSERT_FALSE(app_->turns().SubmitToTab(writable->id, "a new turn"));
  ASSERT_TRUE(WaitUntil([&] { return !ControllerHasActiveRuntimeWork(writable->ctrl.get()); }));
  Start();
  auto kept = stays->ctrl;

  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  int held = 0;
  WithOptions([&](WorkspaceTab&, boot::Options&) {
    std::unique_lock lock(gate_mu);
    ++held;
    gate_cv.notify_all();
    gate_cv.wait(lock, [&] { return open; });
  });
  ASSERT_FALSE(app_->settings().providers().DeleteProvider("loop"));
  {
    std::unique_lock lock(gate_mu);
    // The fixture's hook lets one build in at a time: the first one is enough.
    ASSERT_TRUE(gate_cv.wait_for(lock, std::chrono::seconds(60), [&] { return held >= 1; }))
        << "the moved tabs' builds never started";
    EXPECT_EQ(SavedTabModel(writable->id), "other/m");
    EXPECT_EQ(SavedTabModel(readonly->id), "other/m");
    EXPECT_EQ(SavedTabModel(stays->id), "other/m");
    EXPECT_FALSE(writable->build.ready);
    EXPECT_EQ(writable->ctrl, nullptr);
    open = true;
    gate_cv.notify_all();
  }
  WaitBuilt();
  EXPECT_EQ(stays->ctrl, kept);
  EXPECT_EQ(writable->ctrl->Label(), "m");
  ASSERT_NE(writable->ctrl, nullptr);
  EXPECT_EQ(History(*writable).back(), "noted") << "the conversation goes on on the fallback";
  EXPECT_EQ(std::filesystem::file_size(readonly_file), readonly_bytes) << "a read-only session is not written";
  EXPECT_EQ(Saved().default_model, "other") << "the configuration's references move by provider name";
}

TEST_F(ProviderRemovalTest, AFailedSessionSaveStopsTheRemovalAndNamesTheTab) {
  WriteProviders();
  auto tab = Tab("loop/m");
  ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab(tab->id));
  Start();
  // A session file that cannot be replaced: a folder in its place.
  std::filesystem::remove(tab->session_path);
  std::filesystem::create_directories(tab->session_path);
  const std::string before = UserFile();
  auto old = tab->ctrl;
  ::testing::internal::CaptureStderr();
  Error err = app_->settings().providers().DeleteProvider("loop");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.Text().rfind("save current session before deleting provider: ", 0), 0u) << err.Text();
  EXPECT_NE(log.find("desktop: snapshot before deleting provider failed"), std::string::npos) << log;
  EXPECT_NE(log.find("tab=" + tab->id), std::string::npos) << log;
  EXPECT_EQ(UserFile(), before);
  EXPECT_EQ(tab->ctrl, old);
  std::filesystem::remove_all(tab->session_path);
}

// The official provider keeps its entry when its access goes; a custom provider's
// access going deletes it. A tab moved off the official provider is rebuilt on the
// fallback although its session names the official model, which still resolves.
TEST_F(ProviderRemovalTest, TakingTheOfficialAccessAwayKeepsTheEntryAndTheTabOffIt) {
  ASSERT_TRUE(config::SetCredential("DEEPSEEK_API_KEY", "sk-official"));
  const std::string official = "[[providers]]\nname = \"deepseek\"\nkind = \"openai\"\nbase_url = \"" +
                               std::string(config::kDeepSeekBaseURL) +
                               "\"\nmodels = [\"deepseek-v4-flash\"]\napi_key_env = \"DEEPSEEK_API_KEY\"\n";
  WriteUserConfig(official + Other() + "[agent]\nplanner_model = \"deepseek/deepseek-v4-flash\"\n" +
                  "[desktop]\nprovider_access = [\"deepseek\", \"loop\", \"other\"]\n");
  auto tab = Tab("deepseek/deepseek-v4-flash");
  ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab(tab->id));
  Start();
  ASSERT_FALSE(tab->ctrl->Snapshot());  // the session records the official model
  ASSERT_FALSE(app_->settings().providers().RemoveProviderAccess(" deepseek "));
  WaitBuilt();
  config::Config cfg = Saved();
  EXPECT_TRUE(HasProvider("deepseek"));
  EXPECT_EQ(cfg.desktop.provider_access, (std::vector<std::string>{"loop", "other"}));
  EXPECT_EQ(cfg.agent.planner_model, "loop/m");
  EXPECT_EQ(tab->settings.model, "loop/m");
  ASSERT_NE(tab->ctrl, nullptr);
  EXPECT_EQ(tab->ctrl->Label(), "m") << "built on the fallback, not on the session's official model";

  ASSERT_FALSE(app_->settings().providers().RemoveProviderAccess("other"));
  EXPECT_FALSE(HasProvider("other"));
  EXPECT_EQ(app_->settings().providers().RemoveProviderAccess("  ").Text(),
            "remove provider access: empty provider name");
}

// With no other added provider to move to, taking the official access away moves
// nothing: the access name goes and only the active tab is rebuilt.
TEST_F(ProviderRemovalTest, TakingTheOfficialAccessAwayWithNowhereToGoMovesNothing) {
  ASSERT_TRUE(config::SetCredential("DEEPSEEK_API_KEY", "sk-official"));
  boot::testing::WriteFile(UserPath(), "default_model = \"deepseek/deepseek-v4-flash\"\n" + ProviderTable("loop", "m") +
                  "[[providers]]\nname = \"deepseek\"\n"
                  "kind = \"openai\"\nbase_url = \"" + std::string(config::kDeepSeekBaseURL) +
                  "\"\nmodels = [\"deepseek-v4-flash\"]\napi_key_env = \"DEEPSEEK_API_KEY\"\n"
                  "[desktop]\nprovider_access = [\"deepseek\"]\n");
  auto tab = Tab("loop/m");
  ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab(tab->id));
  Start();
  auto old = tab->ctrl;
  ASSERT_FALSE(app_->settings().providers().RemoveProviderAccess("deepseek"));
  WaitBuilt();
  config::Config cfg = Saved();
  EXPECT_TRUE(cfg.desktop.provider_access.empty());
  EXPECT_EQ(cfg.default_model, "deepseek/deepseek-v4-flash") << "no reference moves";
  EXPECT_EQ(tab->settings.model, "loop/m");
  EXPECT_NE(tab->ctrl, old) << "the active tab is rebuilt";
}

// A session command moves a tab's controller while the removal holds the tab's
// controller lock (it waits there for another writer of the settings file), so no
// follow-up can reach the tab before the removal builds it again: the removal follows
// the move itself, and the tab ends on the session moved to, with its writer lease,
// where the next turn is written. Built from the session the tab had saved, the tab
// would go back to the one it left.
TEST_F(ProviderRemovalTest, AMoveNotFollowedYetIsFollowedBeforeTheTabIsBuiltAgain) {
  struct Row {
    const char* line;
    bool old_kept;
  };
  const Row rows[] = {{"/switch other-talk", true}, {"/new", true}, {"/clear", false}};
  Start();
  std::filesystem::create_directories(SessionDir());
  {
    auto session = agent::NewSession("sys");
    provider::Message m;
    m.role = "user";
    m.content = "the other conversation";
    session->Add(m);
    ASSERT_FALSE(agent::Save(*session, SessionDir() + "/other-talk.jsonl"));
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    WriteProviders();
    auto tab = Tab("loop/m");
    ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab(tab->id));
    WaitBuilt();
    const std::string own = tab->session_path;
    const auto ctrl = tab->ctrl;

    auto settings_held = config::detail::lockConfigWriteFile(UserPath());
    ASSERT_TRUE(settings_held) << settings_held.error().Text();
    Error removed;
    std::thread removal([&] { removed = app_->settings().providers().DeleteProvider("loop"); });
    struct LetGo {
      config::detail::ConfigWriteLock& held;
      std::thread& removal;
      ~LetGo() {
        held.Release();
        if (removal.joinable()) removal.join();
      }
    } let_go{*settings_held, removal};
    ASSERT_TRUE(WaitUntil([&] {
      if (!tab->controller_mu.try_lock_shared()) return true;
      tab->controller_mu.unlock_shared();
      return false;
    })) << "the removal never took the tab's controller lock";
    // Typed to the controller itself: the tab's own way in waits for the lock too.
    ctrl->Submit(row.line);
    ASSERT_TRUE(WaitUntil([&] {
      return CanonicalTabSessionPath(ctrl->SettledSessionPath()) != CanonicalTabSessionPath(own) &&
             !ControllerHasActiveRuntimeWork(ctrl.get());
    }));
    const std::string moved = ctrl->SettledSessionPath();
    {
      auto lock = app_->tab_registry().LockForReading();
      ASSERT_EQ(CanonicalTabSessionPath(tab->session_path), CanonicalTabSessionPath(own))
          << "not followed yet";
    }
    settings_held->Release();
    removal.join();
    ASSERT_FALSE(removed) << removed.Text();
    WaitBuilt();

    ASSERT_NE(tab->ctrl, nullptr) << tab->build.startup_err;
    EXPECT_NE(tab->ctrl, ctrl);
    EXPECT_EQ(tab->settings.model, "other/m");
    EXPECT_EQ(CanonicalTabSessionPath(tab->ctrl->SessionPath()), CanonicalTabSessionPath(moved))
        << "rebuilt on the session moved to, not on " << own;
    {
      auto lock = app_->tab_registry().LockForReading();
      EXPECT_EQ(CanonicalTabSessionPath(tab->session_path), CanonicalTabSessionPath(moved));
      ASSERT_NE(tab->session_lease, nullptr);
      EXPECT_EQ(CanonicalTabSessionPath(tab->session_lease->Path()), CanonicalTabSessionPath(moved));
    }
    EXPECT_FALSE(agent::TryAcquireSessionLease(moved)) << "the tab holds the session it moved to";
    EXPECT_EQ(std::filesystem::exists(own), row.old_kept);
    if (row.old_kept) {
      EXPECT_TRUE(agent::TryAcquireSessionLease(own)) << "and gave the one it left up";
    }

    server_.Push(TextReply("next answer"));
    ASSERT_FALSE(app_->turns().SubmitToTab(tab->id, "next words"));
    auto text = [](const std::string& path) {
      std::ifstream in(path);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    ASSERT_TRUE(WaitUntil([&] {
      return text(moved).find("next words") != std::string::npos &&
             !ControllerHasActiveRuntimeWork(tab->ctrl.get());
    })) << text(moved);
    if (row.old_kept) {
      EXPECT_EQ(text(own).find("next words"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace kestrune::desktop
