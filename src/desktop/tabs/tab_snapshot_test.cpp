#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "desktop/core/state_test_util.h"
#include "desktop/sessions/desktop_sessions.h"
#include "desktop/sessions/session_path_error.h"
#include "desktop/sessions/session_stub_test.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_owners_test_util.h"
#include "desktop/tabs/tab_persistence.h"
#include "desktop/tabs/tab_snapshots.h"
#include "desktop/tabs/tab_steps.h"
#include "event/event.h"
#include "i18n/messages.h"
#include "i18n/testing.h"

namespace kestrune::desktop {
namespace {

using namespace std::chrono_literals;

// A session whose saves are counted and fail with err when it is set.
class SnapshotSavingSession : public testing::StubSession, public control::ShutdownSnapshotter {
 public:
  control::ShutdownSnapshotter* ShutdownSnapshots() override { return this; }
  Error Snapshot() override {
    ++saves;
    return err;
  }
  Error SnapshotForShutdown() override {
    ++shutdown_saves;
    return err;
  }
  std::atomic<int> saves{0}, shutdown_saves{0};
  Error err;
};

class TabSnapshotTest : public testing::PrivateRootsTest {
 protected:
  // The tab owners' seams, with the warnings of their tabs kept.
  TabSeams Seams() {
    TabSeams seams;
    seams.notice = [this](WorkspaceTab&, event::Level level, const std::string& text) {
      if (level == event::Level::kWarn) notices_.push_back(text);
    };
    return seams;
  }
  std::shared_ptr<WorkspaceTab> Tab(const std::string& id, bool read_only = false) {
    auto tab = std::make_shared<WorkspaceTab>();
    tab->id = id;
    tab->read_only = read_only;
    tab->ctrl = session_;
    tabs_.tab_steps().AddTab(tab);
    return tab;
  }
  testing::TabOwners tabs_{{.sessions = NewDesktopSessions(), .seams = Seams()}};
  std::shared_ptr<SnapshotSavingSession> session_ = std::make_shared<SnapshotSavingSession>();
  std::vector<std::string> notices_;
};

// A failed autosave of a session with a path says that the conversation is not being
// saved and names the folder to free; a path at fault itself, or none, keeps the
// plain words, and a save before an action is told as before.
TEST(SessionSnapshotErrorText, AnAutosaveNamesTheFolderToFree) {
  const Error disk = Error::New("disk full");
  const Error invalid = Errorf("save /s/x.jsonl: %w", kErrSessionPathInvalid);
  struct Case {
    std::string action, path;
    Error cause;
    std::string notice;
  };
  const Case cases[] = {
      {"autosave", "/home/p/sessions/a.jsonl", disk,
       "This conversation is not being saved: disk full. Free the folder /home/p/sessions (a file in its place, a "
       "full disk or no permission to write there) and the next turn saves it; closing it before then loses it."},
      {"autosave", "", disk, "Session autosave failed: disk full"},
      {"autosave", "/s/x.jsonl", invalid,
       "Session autosave failed: save /s/x.jsonl: session path is invalid or too long. Automatic retries stopped "
       "for this session. Move Kestrune storage to a shorter valid path or reopen the session after renaming it."},
      {"changing model", "/home/p/sessions/a.jsonl", disk, "Session save failed before changing model: disk full"},
  };
  for (const Case& c : cases) EXPECT_EQ(SessionSnapshotErrorText(c.action, c.cause, c.path), c.notice) << c.path;
}

// The folder the tab's views name as the one to free: the session's own, unless the
// path itself is at fault or none is known.
TEST(SessionFolderToFree, OnlyWhenFreeingItMendsTheSave) {
  const Error disk = Error::New("disk full");
  const Error invalid = Errorf("save /s/x.jsonl: %w", kErrSessionPathInvalid);
  struct Case {
    std::string path;
    Error cause;
    std::string folder;
  } cases[] = {
      {"/home/p/sessions/a.jsonl", disk, "/home/p/sessions"},
      {"/home/p/sessions/a.jsonl", invalid, ""},
      {"", disk, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SessionFolderToFree(c.cause, c.path), c.folder) << c.path;
}

TEST_F(TabSnapshotTest, FailuresAreShownAndReturnedWithTheirAction) {
  const std::string advice =
      ". Automatic retries stopped for this session. Move Kestrune storage to a shorter valid path or reopen "
      "the "
      "session after renaming it.";
  struct Case {
    std::string action;
    Error cause;
    std::string notice, returned;
  };
  const Error disk = Error::New("disk full");
  const Case cases[] = {
      {"autosave", disk, "Session autosave failed: disk full",
       "save current session before autosave: disk full"},
      {"  ", disk, "Session autosave failed: disk full", "save current session: disk full"},
      {"changing model", disk, "Session save failed before changing model: disk full",
       "save current session before changing model: disk full"},
      {"switching tabs", Errorf("save /s/x.jsonl: %w", kErrSessionPathInvalid),
       "Session save failed before switching tabs: save /s/x.jsonl: session path is invalid or too long" +
           advice,
       "save current session before switching tabs: save /s/x.jsonl: session path is invalid or too long"},
  };
  auto tab = Tab("tab_a");
  for (const Case& c : cases) {
    notices_.clear();
    session_->err = c.cause;
    Error err = tabs_.tab_persistence().snapshots().SnapshotTabForAction(*tab, c.action);
    ASSERT_TRUE(err) << c.action;
    EXPECT_EQ(err.Text(), c.returned);
    EXPECT_TRUE(err.Is(c.cause)) << c.action;
    EXPECT_EQ(notices_, std::vector<std::string>{c.notice}) << c.action;
    EXPECT_EQ(SessionSnapshotErrorText(c.action, c.cause), c.notice);
  }
  session_->err = {};
  notices_.clear();
  EXPECT_FALSE(tabs_.tab_persistence().snapshots().SnapshotTabForAction(*tab, "changing model"));
  EXPECT_TRUE(notices_.empty());
}

// The same failures in both Chinese scripts: the action is named by its own entry
// inside the sentence, the cause is kept as the cause, and the advice follows.
TEST_F(TabSnapshotTest, FailuresAreSaidInTheInterfacesLanguageWithTheirAction) {
  struct Case {
    const i18n::Messages* language;
    std::string action;
    Error cause;
    std::string notice, returned;
  };
  const Error disk = Error::New("disk full");
  const Error invalid = Errorf("save /s/x.jsonl: %w", kErrSessionPathInvalid);
  const Case cases[] = {
      {&i18n::SimplifiedChinese(), "autosave", disk, "会话自动保存失败：disk full",
       "在自动保存之前保存当前会话：disk full"},
      {&i18n::SimplifiedChinese(), " ", disk, "会话自动保存失败：disk full", "保存当前会话：disk full"},
      {&i18n::SimplifiedChinese(), "changing model", disk, "在更改模型之前保存会话失败：disk full",
       "在更改模型之前保存当前会话：disk full"},
      {&i18n::SimplifiedChinese(), "switching tabs", invalid,
       "在切换标签页之前保存会话失败：" + invalid.Text() +
           "。此会话已停止自动重试。请把 Kestrune 的存储移到更短的有效路径，或重命名会话后重新打开。",
       "在切换标签页之前保存当前会话：" + invalid.Text()},
      {&i18n::TraditionalChinese(), "changing student mode", disk,
       "在變更學生模式之前儲存工作階段失敗：disk full", "在變更學生模式之前儲存目前工作階段：disk full"},
      {&i18n::TraditionalChinese(), "switching sessions", disk,
       "在切換工作階段之前儲存工作階段失敗：disk full", "在切換工作階段之前儲存目前工作階段：disk full"},
  };
  auto tab = Tab("tab_a");
  for (const Case& c : cases) {
    i18n::testing::ScopedInterface said(*c.language);
    SCOPED_TRACE(c.action);
    notices_.clear();
    session_->err = c.cause;
    Error err = tabs_.tab_persistence().snapshots().SnapshotTabForAction(*tab, c.action);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.returned);
    EXPECT_TRUE(err.Is(c.cause));
    EXPECT_EQ(notices_, std::vector<std::string>{c.notice});
  }
  session_->err = {};
}

TEST_F(TabSnapshotTest, ReadOnlyTabsAndTabsWithoutAControllerAreNeverSaved) {
  session_->err = Error::New("must not be asked");
  auto channel = Tab("tab_channel", true);
  auto unbuilt = Tab("tab_unbuilt");
  unbuilt->ctrl = nullptr;
  for (auto* tab : {channel.get(), unbuilt.get()}) {
    EXPECT_FALSE(tabs_.tab_persistence().snapshots().SnapshotTabForAction(*tab, "switching tabs"));
    EXPECT_FALSE(tabs_.tab_persistence().snapshots().SnapshotTabForShutdown(*tab));
  }
  EXPECT_EQ(session_->saves, 0);
  EXPECT_EQ(session_->shutdown_saves, 0);
  EXPECT_TRUE(notices_.empty());
}

TEST_F(TabSnapshotTest, ShutdownTakesTheShutdownSaveWhereOffered) {
  auto tab = Tab("tab_a");
  EXPECT_FALSE(tabs_.tab_persistence().snapshots().SnapshotTabForShutdown(*tab));
  EXPECT_EQ(session_->shutdown_saves, 1);
  EXPECT_EQ(session_->saves, 0);
}

// Locks taken through LockTabControllersForSnapshot, on a thread of their own that
// also releases them, so that a wrong order or a double lock fails the test instead
// of hanging it.
TEST_F(TabSnapshotTest, ControllerLocksAreTakenInAscendingIDOrderAndReleasedInReverse) {
  auto a = Tab("tab_a"), b = Tab("tab_b"), c = Tab("tab_c");
  auto a_again = std::make_shared<WorkspaceTab>();  // another record with a's id
  a_again->id = "tab_a";
  auto held = [](const std::shared_ptr<WorkspaceTab>& t) {
    return std::async(std::launch::async,
                      [t] {
                        if (!t->controller_mu.try_lock_shared()) return true;
                        t->controller_mu.unlock_shared();
                        return false;
                      })
        .get();
  };

  struct Signals {
    std::promise<void> locked, release;
  };
  auto signals = std::make_shared<Signals>();
  auto locked = signals->locked.get_future();
  b->controller_mu.lock_shared();  // the call stops at b
  std::thread([&tabs = tabs_, signals, list = std::vector{c, a, {}, a_again, b, a, c}] {
    auto unlock = tabs.tab_persistence().snapshots().LockTabControllersForSnapshot(list);
    signals->locked.set_value();
    signals->release.get_future().wait();
    unlock();
  }).detach();
  // It takes a (once, for both records of it), then waits at b.
  for (auto until = std::chrono::steady_clock::now() + 60s;
       !(held(a) && held(a_again)) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(held(a));
  EXPECT_TRUE(held(a_again));
  EXPECT_FALSE(held(c));  // after b, which it could not take yet
  ASSERT_EQ(locked.wait_for(0s), std::future_status::timeout);
  b->controller_mu.unlock_shared();
  ASSERT_EQ(locked.wait_for(60s), std::future_status::ready) << "a tab was locked twice";
  for (const auto& t : {a, a_again, b, c}) EXPECT_TRUE(held(t)) << t->id;

  // Released in reverse: whoever gets a, released last, finds c free already.
  auto c_free_when_a_came = std::async(std::launch::async, [&] {
    std::unique_lock lock(a->controller_mu);
    return !held(c);
  });
  std::this_thread::sleep_for(20ms);  // let the waiter queue on a
  signals->release.set_value();
  ASSERT_EQ(c_free_when_a_came.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(c_free_when_a_came.get());
  for (const auto& t : {a, a_again, b, c}) EXPECT_FALSE(held(t)) << t->id;
}

}  // namespace
}  // namespace kestrune::desktop
