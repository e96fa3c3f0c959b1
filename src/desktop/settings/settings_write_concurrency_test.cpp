// The settings writers against each other: threads of one App, a second process on
// the same file, and a writer of the App lock queued behind the bot settings' hold.
// The lock-rank check is on (debug builds), so a path taking the locks out of order
// ends the test at once.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "boot/test_util.h"
#include "config/lock.h"
#include "config/save.h"
#include "desktop/app/app.h"
#include "desktop/settings/settings_area.h"
#include "desktop/settings/settings_scope.h"
#include "desktop/settings/settings_writes.h"
#include "desktop/tabs/settings_write.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_registry_test_peer.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_steps.h"
#include "event/event.h"
#include "fileutil/test_util.h"

namespace kestrune::desktop {

// Makes the App lock writer-preferring, as a loaded program may meet it: a reader
// that arrives after a queued writer waits behind it.
class SettingsWriteTestPeer {
 public:
  static void PreferWriters(App& app) {
    auto* lock =
        static_cast<pthread_rwlock_t*>(TabRegistryTestPeer::Mutex(app.tab_registry()).native_handle());
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_destroy(lock);
    pthread_rwlock_init(lock, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  // Whether a new reader would get in now (false once a writer is queued).
  static bool ReaderGetsIn(App& app) {
    if (!TabRegistryTestPeer::Mutex(app.tab_registry()).try_lock_shared()) return false;
    TabRegistryTestPeer::Mutex(app.tab_registry()).unlock_shared();
    return true;
  }
};

namespace {

using namespace std::chrono_literals;

class SettingsWriteConcurrencyTest : public ::testing::Test {
 protected:
  SettingsWriteConcurrencyTest()
      : env_({{"HOME", home_.path()},
              {"XDG_CONFIG_HOME", std::nullopt},
              {"KESTRUNE_HOME", home_.Join("config")},
              {"KESTRUNE_STATE_HOME", home_.Join("state")},
              {"KESTRUNE_CACHE_HOME", home_.Join("cache")}}) {
    boot::testing::WriteFile(UserPath(), "default_model = \"user/m\"\n");
  }
  std::string UserPath() const { return home_.Join("config/config.toml"); }
  std::vector<std::string> Rules() {
    auto snap = LoadDesktopConfigSnapshot(UserPath());
    EXPECT_TRUE(snap) << snap.error().Text();
    return snap ? snap->config.permissions.allow : std::vector<std::string>{};
  }
  static std::string Rule(const std::string& who, int i) { return "Bash(echo " + who + std::to_string(i) + ")"; }

  fileutil::testing::TempDir home_;
  ScopedEnv env_;
};

TEST_F(SettingsWriteConcurrencyTest, EightThreadsAndAnotherProcessAllLand) {
  constexpr int kThreads = 8;
  constexpr int kChildSaves = 20;
  // The other process first, before this one has threads of its own.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(go[1]);
    char c;
    if (::read(go[0], &c, 1) != 1) ::_exit(2);
    for (int i = 0; i < kChildSaves; ++i) {
      Error err = config::WithFileWriteLock(UserPath(), [&]() -> Error {
        DesktopConfigSnapshot snap = TRY(LoadDesktopConfigSnapshot(UserPath()));
        snap.config.permissions.allow.push_back(Rule("child", i));
        return config::SaveToLocked(snap.config, UserPath());
      });
      if (err) ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(go[0]);
  App app;
  std::vector<std::thread> threads;
  std::vector<Error> errs(kThreads);
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      errs[static_cast<size_t>(i)] = app.settings().writes().ApplyConfigChange([i](config::Config& cfg) {
        cfg.permissions.allow.push_back(Rule("thread", i));
        return Error();
      });
    });
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  ::close(go[1]);
  for (auto& t : threads) t.join();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (const Error& err : errs) EXPECT_FALSE(err) << err.Text();
  std::vector<std::string> rules = Rules();
  EXPECT_EQ(rules.size(), static_cast<size_t>(kThreads + kChildSaves));
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(std::ranges::count(rules, Rule("thread", i)), 1) << i;
  for (int i = 0; i < kChildSaves; ++i) EXPECT_EQ(std::ranges::count(rules, Rule("child", i)), 1) << i;
}

TEST_F(SettingsWriteConcurrencyTest, AWriterQueuedBehindTheBotSettingsHoldDoesNotDeadlockIt) {
  App app;
  SettingsWriteTestPeer::PreferWriters(app);
  auto tab = std::make_shared<WorkspaceTab>();
  tab->id = "tab_a";
  tab->place.scope = "global";
  app.tab_steps().AddTab(tab);
  ASSERT_FALSE(app.tab_runtimes().opening().SetActiveTab("tab_a"));
  auto scope = app.settings().writes().AuthorizeSettingsScope(SettingsScope{"global", "", ""});
  ASSERT_TRUE(scope) << scope.error().Text();
  std::thread writer;
  bool queued = false;
  Error err = app.settings().writes().WithBotSettingsConfigLock(
      &*scope, true,
      [&] {
        // The App lock is held for reading now; a writer queues behind it.
        writer = std::thread([&] {
          auto other = std::make_shared<WorkspaceTab>();
          other->id = "tab_b";
          app.tab_steps().AddTab(other);
        });
        auto until = std::chrono::steady_clock::now() + 60s;
        while (SettingsWriteTestPeer::ReaderGetsIn(app) && std::chrono::steady_clock::now() < until)
          std::this_thread::yield();
        queued = !SettingsWriteTestPeer::ReaderGetsIn(app);
        return Error();
      },
      [](config::Config& cfg) {
        cfg.bot.model = "bot/m";
        return Error();
      },
      {});
  writer.join();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(queued) << "the writer was queued while the loader ran";
  auto snap = LoadDesktopConfigSnapshot(UserPath());
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->config.bot.model, "bot/m");
  EXPECT_NE(app.tab_registry().TabByID("tab_b"), nullptr);
}

}  // namespace
}  // namespace kestrune::desktop
