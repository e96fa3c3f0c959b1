// Closing tabs: the last one stays, the active one is succeeded by its neighbour, a
// busy one runs on detached until its work is done, and a refused close changes
// nothing.
#include <gtest/gtest.h>

#include <future>

#include "agent/store/branch_meta.h"
#include "agent/store/lease.h"
#include "control/rewind_plans.h"
#include "control/service_records.h"
#include "control/session_destroy.h"
#include "desktop/tabs/closing_test_util.h"
#include "desktop/tabs/runtime_removal_steps.h"
#include "desktop/tabs/shared_host.h"
#include "desktop/tabs/tab_closing.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_controllers.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_registry_tasks.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/tabs/tabs_file.h"
#include "desktop/telemetry/sidecar.h"
#include "event/event.h"
#include "fileutil/os_error.h"
#include "i18n/messages.h"
#include "i18n/said_forms.h"
#include "i18n/testing.h"

namespace kestrune::desktop::testing {
namespace {

using CloseTest = ClosingTest;

TEST_F(CloseTest, TheLastTabIsNeverClosed) {
  auto only = ProjectTab(work_.Join("a.jsonl"));
  auto detached = std::make_shared<WorkspaceTab>();
  detached->id = "detached_b";
  tabs_->tab_steps().AddDetachedSession(work_.Join("b.jsonl"), detached);

  EXPECT_EQ(tabs_->closing().CloseTab(only->id).Text(), "cannot close the last tab");
  {
    i18n::testing::ScopedInterface traditional(i18n::TraditionalChinese());
    EXPECT_EQ(tabs_->closing().CloseTab(only->id).Text(), "不能關閉最後一個分頁");
  }
  EXPECT_EQ(tabs_->tab_registry().TabByID(only->id), only);
  EXPECT_FALSE(only->removed);
  EXPECT_EQ(tabs_->closing().CloseTab("tab_gone").Text(), "tab \"tab_gone\" not found");
}

// The tab owners' refusals the page shows, in both Chinese scripts: the ids inside
// them as given, the sentence in the interface's language.
TEST_F(CloseTest, ATabsRefusalsAreSaidInTheInterfacesLanguage) {
  auto a = ProjectTab(work_.Join("a.jsonl"));
  auto b = ProjectTab(work_.Join("b.jsonl"));
  struct Case {
    const i18n::Messages* language;
    std::string closed, activated, reordered_short, reordered_twice;
  };
  const Case cases[] = {
      {&i18n::English(), "tab \"tab_gone\" not found", "tab \"tab_gone\" not found",
       "tab order length mismatch", "duplicate tab \"" + a->id + "\""},
      {&i18n::SimplifiedChinese(), "找不到标签页 \"tab_gone\"", "找不到标签页 \"tab_gone\"",
       "标签页顺序的数量与打开的标签页不符", "标签页 \"" + a->id + "\" 重复"},
      {&i18n::TraditionalChinese(), "找不到分頁 \"tab_gone\"", "找不到分頁 \"tab_gone\"",
       "分頁順序的數量與開啟的分頁不符", "分頁 \"" + a->id + "\" 重複"},
  };
  std::vector<std::string> twice = TabIDs();  // a in every place
  ASSERT_EQ(twice.size(), 2u);
  twice.assign(twice.size(), a->id);
  for (const Case& c : cases) {
    i18n::testing::ScopedInterface said(*c.language);
    SCOPED_TRACE(c.closed);
    EXPECT_EQ(tabs_->closing().CloseTab("tab_gone").Text(), c.closed);
    EXPECT_EQ(tabs_->tab_runtimes().opening().SetActiveTab("tab_gone").Text(), c.activated);
    EXPECT_EQ(tabs_->tab_runtimes().opening().ReorderTabs({a->id}).Text(), c.reordered_short);
    EXPECT_EQ(tabs_->tab_runtimes().opening().ReorderTabs(twice).Text(), c.reordered_twice);
  }
  EXPECT_FALSE(a->removed || b->removed);
}

TEST_F(CloseTest, TheTabAfterAClosedActiveTabBecomesActive) {
  struct Case {
    const char* name;
    int active, closed, want;
  };
  const Case cases[] = {
      {"active in the middle", 1, 1, 2},
      {"active and last", 2, 2, 1},
      {"another tab", 1, 0, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::shared_ptr<WorkspaceTab>> t = {ProjectTab(), ProjectTab(), ProjectTab()};
    ASSERT_FALSE(tabs_->tab_runtimes().opening().SetActiveTab(t[c.active]->id)) << c.name;
    ASSERT_FALSE(tabs_->closing().CloseTab(t[c.closed]->id)) << c.name;
    EXPECT_EQ(tabs_->tab_registry().ActiveTab(), t[c.want]) << c.name;
    EXPECT_TRUE(t[c.closed]->removed) << c.name;
    EXPECT_EQ(tabs_->tab_registry().TabByID(t[c.closed]->id), nullptr) << c.name;
    DesktopTabsFile saved = SavedTabs();
    EXPECT_EQ(saved.active_tab, t[c.want]->id) << c.name;
    for (const auto& e : saved.tabs) EXPECT_NE(e.id, t[c.closed]->id) << c.name;
  }
}

// A refused close leaves the tab open, registered and running as it was, and says why
// and what to do in the interface's language: the tab by the title its tab shows (one
// the program stores by what it is), the system's cause in its place.
TEST_F(CloseTest, ARefusedCloseChangesNothing) {
  ProjectTab();
  struct Case {
    const char* name;
    const i18n::Messages* language;
    std::string path;
    bool busy;
    Error snapshot_err;
    std::string title;  // the tab's topic's, as stored
    std::string want;
  };
  const Error full = fileutil::SystemErrnoError(ENOSPC);
  const Case cases[] = {
      {"busy without a session", &i18n::English(), "", true, {}, "新的会话",
       "tab \"New session\" is still at work and has no session file to go on in once it is closed; stop what it "
       "is doing, then close it"},
      {"busy without a session", &i18n::SimplifiedChinese(), "", true, {}, "Deploy notes",
       "标签页 \"Deploy notes\" 仍在运行，且没有可在关闭后继续运行的会话文件；请先停止它正在做的事，再关闭它"},
      {"busy without a session", &i18n::TraditionalChinese(), "", true, {}, "新的会话 · 分叉",
       "分頁 \"新的工作階段 · 分叉\" 仍在執行，且沒有可在關閉後繼續執行的工作階段檔案；請先停止它正在做的事，再關閉它"},
      {"the save fails", &i18n::English(), work_.Join("s1.jsonl"), false, Error::New("disk full"), "",
       "save current session before closing tab: disk full"},
      {"the save fails", &i18n::SimplifiedChinese(), work_.Join("s2.jsonl"), false, full, "",
       "关闭标签页前保存当前会话：设备上没有空间"},
      {"the save fails", &i18n::TraditionalChinese(), work_.Join("s3.jsonl"), false, full, "",
       "關閉分頁前儲存目前工作階段：裝置上已無空間"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto [tab, ctrl] = ScriptedTab(c.path);
    ctrl->busy = c.busy;
    ctrl->snapshot_err = c.snapshot_err;
    if (!c.title.empty()) tab->place.topic_title = c.title;
    ASSERT_FALSE(tabs_->tab_runtimes().opening().SetActiveTab(tab->id));
    i18n::testing::ScopedInterface said(*c.language);
    const Error refused = tabs_->closing().CloseTab(tab->id);
    EXPECT_EQ(refused.Text(), c.want);
    if (c.busy) {
      // A page turned to English later says the stored title in English too.
      auto forms = i18n::KeptForms(refused, refused.Text());
      ASSERT_TRUE(forms);
      EXPECT_EQ(forms->en.find("新的会话"), std::string::npos) << forms->en;
    }
    EXPECT_EQ(tabs_->tab_registry().TabByID(tab->id), tab);
    EXPECT_EQ(tabs_->tab_registry().ActiveTab(), tab);
    EXPECT_FALSE(tab->removed);
    EXPECT_EQ(ctrl->cancels + ctrl->closes, 0);
    EXPECT_EQ(tabs_->tab_registry().DetachedRuntime(c.path), nullptr);
    ctrl->snapshot_err = {};  // the next case's tab is switched to from this one
  }
}

// A close whose save of the conversation's description or of its run record fails (a
// folder where the file goes) keeps the tab open and says which and why, all in the
// interface's language; the folder is left as it was.
TEST_F(CloseTest, ARecordThatCannotBeSavedKeepsTheTabAndIsSaidInTheInterfacesLanguage) {
  ProjectTab();
  struct Case {
    bool run_record;  // else the description
    const i18n::Messages* language;
    std::string frame, cause;  // before and after the blocked file's path
  };
  const Case cases[] = {
      {false, &i18n::English(), "save current session metadata before closing tab: read ", ": not a regular file"},
      {false, &i18n::SimplifiedChinese(), "关闭标签页前保存当前会话的信息：读取 ", "：这不是普通文件"},
      {false, &i18n::TraditionalChinese(), "關閉分頁前儲存目前工作階段的資訊：讀取 ", "：這不是一般檔案"},
      {true, &i18n::English(), "save telemetry before closing tab: rename ", ": is a directory"},
      {true, &i18n::SimplifiedChinese(), "关闭标签页前保存运行记录：将 ", "：是一个目录"},
      {true, &i18n::TraditionalChinese(), "關閉分頁前儲存執行記錄：將 ", "：是一個目錄"},
  };
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    const std::string path = EmptySession("blocked-" + std::to_string(++made) + ".jsonl");
    auto [tab, ctrl] = ScriptedTab(path);
    if (c.run_record) tab->telemetry = DirtyRecord();
    const std::string blocked = c.run_record ? TelemetrySidecarPath(path) : agent::BranchMetaPath(path);
    std::filesystem::create_directories(blocked);
    fileutil::testing::WriteFileOrDie(blocked + "/kept.txt", "the person's own");
    i18n::testing::ScopedInterface said(*c.language);
    const std::string text = tabs_->closing().CloseTab(tab->id).Text();
    // A rename names the temporary file it came from first.
    EXPECT_TRUE(text.starts_with(c.frame)) << text;
    EXPECT_TRUE(text.ends_with(blocked + c.cause)) << text;
    if (!c.run_record) {
      EXPECT_EQ(text, c.frame + blocked + c.cause);
    }
    EXPECT_EQ(tabs_->tab_registry().TabByID(tab->id), tab);
    EXPECT_FALSE(tab->removed);
    EXPECT_EQ(ctrl->cancels + ctrl->closes, 0);
    EXPECT_EQ(fileutil::testing::ReadFileOrDie(blocked + "/kept.txt"), "the person's own");
  }
}

// The busy tab leaves the list but its turn is not cancelled: the pending approval is
// answered after the close, and once the turn is done the runtime ends and lets its
// session go. Nothing of it reaches the page after the close.
TEST_F(CloseTest, ABusyTabRunsOnDetachedUntilItsTurnIsDone) {
  WriteUserConfig();
  auto idle = BuiltTab(StoredSession("idle.jsonl"));
  const std::string path = StoredSession("busy.jsonl");
  auto busy = BusyTab(path);
  auto ctrl = busy->ctrl;
  ASSERT_FALSE(tabs_->tab_runtimes().opening().SetActiveTab(busy->id));
  // The page's events are delivered in order by a task of their own: once the page has
  // the approval request, everything the turn said before it waits for that answer is
  // there too.
  ASSERT_TRUE(WaitUntil([&] {
    for (const Json& e : PageEvents("agent:event"))
      if (e.value("kind", "") == "approval_request") return true;
    return false;
  }));
  const size_t page_events = PageEvents("agent:event").size();

  ASSERT_FALSE(tabs_->closing().CloseTab(busy->id));
  EXPECT_EQ(tabs_->tab_registry().ActiveTab(), idle);
  EXPECT_EQ(tabs_->tab_registry().DetachedRuntime(path), busy);
  EXPECT_FALSE(busy->removed);
  EXPECT_TRUE(ControllerHasActiveRuntimeWork(ctrl.get())) << "the turn was not cancelled";
  EXPECT_FALSE(agent::TryAcquireSessionLease(path).has_value()) << "the runtime keeps its session";

  std::string approval;
  for (const auto& e : sink_->events())
    if (e.kind == event::Kind::kApprovalRequest) approval = e.approval.id;
  ASSERT_TRUE(ctrl->Approve(approval, false, false, false));
  ASSERT_TRUE(WaitUntil([&] { return tabs_->tab_registry().DetachedRuntime(path) == nullptr; }));
  tabs_->tab_steps().WaitTabTasks();
  EXPECT_TRUE(agent::TryAcquireSessionLease(path).has_value());
  EXPECT_EQ(PageEvents("agent:event").size(), page_events);
}

// A turn that ended just as its tab was closed has already had its end announced:
// the detached runtime is ended all the same once it has settled, so its session is
// not held until the program ends.
TEST_F(CloseTest, ARuntimeWhoseWorkEndsAsItIsClosedEndsToo) {
  ProjectTab();
  const std::string path = work_.Join("s.jsonl");
  auto [tab, ctrl] = ScriptedTab(path);
  ctrl->busy = true;
  ASSERT_FALSE(tabs_->closing().CloseTab(tab->id));
  ASSERT_EQ(tabs_->tab_registry().DetachedRuntime(path), tab);
  ctrl->busy = false;  // no turn end is emitted any more
  EXPECT_TRUE(WaitUntil([&] { return tabs_->tab_registry().DetachedRuntime(path) == nullptr; }));
  tabs_->tab_steps().WaitTabTasks();
  EXPECT_EQ(ctrl->closes.load(), 1);
  EXPECT_EQ(ctrl->cancels.load(), 0);
}

// An idle tab's controller is closed and its session and host reference are given
// back; the bound method reaches the same close.
TEST_F(CloseTest, AnIdleTabGivesEverythingBack) {
  WriteUserConfig();
  auto stays = BuiltTab(StoredSession("stays.jsonl"));
  const std::string path = StoredSession("closed.jsonl");
  auto closed = BuiltTab(path);
  const std::string key = closed->shared_host_key;
  ASSERT_EQ(tabs_->tab_runtimes().shared_hosts().SharedHostRefs(key), 2);

  auto methods = tabs_->Methods();
  auto result = methods.at("CloseTab")(Context::Background(), Json::array({closed->id}));
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_TRUE(closed->removed);
  EXPECT_EQ(closed->session_lease, nullptr);
  EXPECT_TRUE(agent::TryAcquireSessionLease(path).has_value());
  EXPECT_EQ(tabs_->tab_runtimes().shared_hosts().SharedHostRefs(key), 1);
  EXPECT_EQ(closed->shared_host_key, "");
  EXPECT_EQ(TabIDs(), std::vector<std::string>{stays->id});
  EXPECT_FALSE(methods.at("CloseTab")(Context::Background(), Json::array({1})).has_value());
}

// A tab without a topic whose session never held a conversation leaves no file of it
// behind; a topic, a conversation or a runtime that goes on keeps the session.
TEST_F(CloseTest, AnUntitledEmptySessionGoesWithItsTab) {
  WriteUserConfig();
  BuiltTab(StoredSession("stays.jsonl"));
  struct Case {
    const char* name;
    std::string topic;
    bool conversation, busy, discarded;
  };
  const Case cases[] = {
      {"untitled and empty", "", false, false, true},
      {"a topic", "topic_a", false, false, false},
      {"a conversation", "", true, false, false},
      {"busy", "", false, true, false},
  };
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "closed_" + std::to_string(++made) + ".jsonl";
    const std::string path = c.conversation ? StoredSession(name) : EmptySession(name);
    std::shared_ptr<WorkspaceTab> tab;
    if (c.busy) {
      auto [scripted, ctrl] = ScriptedTab(path);
      ctrl->busy = true;
      tab = scripted;
    } else {
      tab = BuiltTab(path);
      ASSERT_NE(tab->ctrl, nullptr);
    }
    tab->place.topic_id = c.topic;
    ASSERT_FALSE(tabs_->closing().CloseTab(tab->id));
    EXPECT_EQ(SessionFiles(path).empty(), c.discarded) << ::testing::PrintToString(SessionFiles(path));
    EXPECT_EQ(std::filesystem::exists(path), !c.discarded);
  }
  EXPECT_TRUE(std::filesystem::exists(SessionDir() + "/stays.jsonl"));
}

// A tab that leaves the registry while its controller delivers the end of a turn is held
// last by that delivery, on the controller's own thread, where the controller's wait
// for its threads could never end: it is destroyed elsewhere once the delivery is over.
TEST_F(CloseTest, AControllerLetGoOnItsOwnThreadIsDestroyedElsewhere) {
  WriteUserConfig();
  auto tab = ProjectTab(StoredSession("s.jsonl"));
  tabs_->controllers().builds().BuildTabController(tab);
  ASSERT_NE(tab->ctrl, nullptr) << tab->build.startup_err;
  ASSERT_NE(tab->telemetry, nullptr);
  std::weak_ptr<control::SessionAPI> ctrl = tab->ctrl;
  std::weak_ptr<WorkspaceTab> weak = tab;
  std::promise<void> test_let_go;
  std::shared_future<void> let_go = test_let_go.get_future().share();
  std::shared_ptr<WorkspaceTab> last = tab;  // given up by the delivery below
  tab->telemetry->SetSaveHook(
      [this, let_go, &last](const std::string& path, const telemetry::TabTelemetrySnapshot& snapshot) {
        // The turn's end is written while its delivery holds the tab.
        if (ControllerThreadScope::Active() && last) {
          let_go.wait();
          tabs_->removal_steps().MarkTabRemoved(last);
          last.reset();
        }
        return telemetry::DefaultTelemetrySave(path, snapshot);
      });

  server_.Push(boot::testing::TextReply("done"));
  tab->ctrl->Submit("hello");
  tab.reset();
  test_let_go.set_value();
  EXPECT_TRUE(WaitUntil([&] { return ctrl.expired(); }));
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(last, nullptr);
}

}  // namespace
}  // namespace kestrune::desktop::testing
