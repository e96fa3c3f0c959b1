#include "desktop/tabs/tab_registry.h"

#include <gtest/gtest.h>

#include "agent/store/lease.h"
#include "config/roots.h"
#include "control/busy_refusals.h"
#include "desktop/core/state_test_util.h"
#include "desktop/sessions/desktop_sessions.h"
#include "desktop/sessions/session_stub_test.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_controllers.h"
#include "desktop/tabs/tab_owners_test_util.h"
#include "desktop/tabs/tab_steps.h"
#include "event/event.h"
#include "i18n/testing.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {
namespace {

class TabRegistryTest : public testing::PrivateRootsTest {
 protected:
  std::shared_ptr<WorkspaceTab> Add(std::string id) {
    auto tab = std::make_shared<WorkspaceTab>();
    tab->id = std::move(id);
    tabs_.tab_steps().AddTab(tab);
    return tab;
  }
  testing::TabOwners tabs_{{.sessions = NewDesktopSessions()}};
};

TEST_F(TabRegistryTest, BlankIdsMeanTheActiveTabAndOthersAreExact) {
  EXPECT_EQ(tabs_.tab_registry().ActiveTab(), nullptr);
  EXPECT_EQ(tabs_.tab_registry().TabByID(""), nullptr);
  auto a = Add("tab_a");
  auto b = Add("tab_b");
  a->ctrl = std::make_shared<testing::StubSession>();
  EXPECT_EQ(tabs_.tab_registry().ActiveTab(), a);  // the first tab added
  for (std::string_view id : {"", "   ", "\t"})
    EXPECT_EQ(tabs_.tab_registry().TabByID(id), a) << "[" << id << "]";
  EXPECT_EQ(tabs_.tab_registry().TabByID("tab_b"), b);
  EXPECT_EQ(tabs_.tab_registry().TabByID(" tab_b"), nullptr);
  EXPECT_EQ(tabs_.tab_registry().ActiveCtrl(), a->ctrl);
  EXPECT_EQ(tabs_.tab_registry().CtrlByTabID("tab_b"), nullptr);
  EXPECT_FALSE(tabs_.tab_registry().HasActiveRuntimeWork(a));
  EXPECT_FALSE(tabs_.tab_registry().HasActiveRuntimeWork(nullptr));
}

TEST_F(TabRegistryTest, SessionLeasesAreTakenOncePerPathAndSwappedWhole) {
  const std::string one = dir_.Join("one.jsonl"), two = dir_.Join("two.jsonl");
  auto tab = Add("tab_a");
  ASSERT_FALSE(tabs_.controllers().builds().EnsureSessionLease(tab, one));
  ASSERT_NE(tab->session_lease, nullptr);
  agent::SessionLease* held = tab->session_lease.get();

  // The path the tab holds already: no lease, no error, and committing it is a no-op.
  auto same = tabs_.controllers().builds().PrepareSessionLease(tab, " " + one + " ", nullptr);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, nullptr);
  tabs_.controllers().builds().CommitPreparedSessionLease(tab, *same);
  EXPECT_EQ(tab->session_lease.get(), held);

  // A check refuses before anything is taken.
  auto refused = tabs_.controllers().builds().PrepareSessionLease(
      tab, two, [](WorkspaceTab&, std::string_view) { return Error::New("busy"); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "busy");
  EXPECT_TRUE(agent::TryAcquireSessionLease(two).has_value());

  // A lease held elsewhere: the error, and the old lease kept.
  auto other = agent::TryAcquireSessionLease(two);
  ASSERT_TRUE(other.has_value());
  Error err = tabs_.controllers().builds().EnsureSessionLease(tab, two);
  ASSERT_TRUE(err.Is(agent::kErrSessionLeaseHeld)) << err.Text();
  EXPECT_EQ(tab->session_lease.get(), held);
  (*other)->Release();

  // A new path: the new lease replaces the old one, which is given back.
  ASSERT_FALSE(tabs_.controllers().builds().EnsureSessionLease(tab, two));
  EXPECT_EQ(tab->session_lease->Path(), two);
  EXPECT_TRUE(agent::TryAcquireSessionLease(one).has_value());

  // A prepared lease that is not committed is given back.
  auto tab_b = Add("tab_b");
  auto prepared = tabs_.controllers().builds().PrepareSessionLease(tab_b, one, nullptr);
  ASSERT_TRUE(prepared.has_value() && *prepared);
  TabControllerBuilds::ReleasePreparedSessionLease(*prepared);
  EXPECT_EQ(*prepared, nullptr);
  EXPECT_TRUE(agent::TryAcquireSessionLease(one).has_value());

  tab_b->read_only = true;  // read-only tabs take none
  EXPECT_FALSE(tabs_.controllers().builds().EnsureSessionLease(tab_b, one));
  EXPECT_EQ(tab_b->session_lease, nullptr);
}

// The busy refusal's words: a Latin subject is spaced off Chinese text as the
// catalogue writes it elsewhere, a Chinese one is not, and an English frame keeps its
// one space. Each reaches the page marked busy, as does the controller's own refusal
// because a turn runs; another refusal stays unmarked.
TEST(BusyRefusalWords, SubjectsAreSpacedAsTheCatalogueWritesThemAndMarkedBusy) {
  const std::string zh = "请先完成或取消当前回合、回答待处理的提问并停止后台任务，然后再更改";
  const std::string tw = "請先完成或取消目前回合、回答待處理的提問並停止背景工作，然後再變更";
  const std::string en = "finish or cancel the current turn, answer pending prompts, and stop background jobs before changing ";
  struct Row {
    const i18n::Messages* language;
    const i18n::Text& subject;
    std::string want;
  } rows[] = {
      {&i18n::SimplifiedChinese(), i18n::text::kBusySubjectMcpServer, zh + " MCP 服务器"},
      {&i18n::SimplifiedChinese(), i18n::text::kBusySubjectGitBranch, zh + " git 分支"},
      {&i18n::SimplifiedChinese(), i18n::text::kBusySubjectModel, zh + "模型"},
      {&i18n::TraditionalChinese(), i18n::text::kBusySubjectTokenMode, tw + " token 模式"},
      {&i18n::TraditionalChinese(), i18n::text::kBusySubjectSettings, tw + "設定"},
      {&i18n::English(), i18n::text::kBusySubjectMcpServer, en + "MCP server"},
  };
  for (const Row& row : rows) {
    i18n::testing::ScopedInterface language(*row.language);
    Error err = RebuildControllerActiveWorkError(row.subject);
    EXPECT_EQ(err.Text(), row.want);
    const auto* kind = err.As<shell::ReplyKind>();
    ASSERT_NE(kind, nullptr) << row.want;
    EXPECT_EQ(kind->kind, shell::kBusyReply);
  }
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  Error running = MarkedBusyWhileTurnRuns(control::TurnRunningRefusal());
  EXPECT_EQ(running.Text(), "已有回合在进行");
  ASSERT_NE(running.As<shell::ReplyKind>(), nullptr);
  EXPECT_TRUE(running.Is(control::kErrTurnRunning));
  EXPECT_EQ(MarkedBusyWhileTurnRuns(Error::New("disk full")).As<shell::ReplyKind>(), nullptr);
}

}  // namespace
}  // namespace kestrune::desktop
