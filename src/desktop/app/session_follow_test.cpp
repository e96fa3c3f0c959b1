// A tab whose controller moved to another session by a command typed to it, over the
// ends of tabs composed as the App composes them, whose tabs are built by the real
// builder on a loopback model service, real session files and writer leases. Also run under ThreadSanitizer: the follow-up the
// move queues races the next turn's workspace repair.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "agent/store/lease.h"
#include "agent/store/session_store.h"
#include "agent/transcript/session.h"
#include "control/controller.h"
#include "desktop/app/tab_ends_settings_test_util.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_turns.h"
#include "i18n/messages.h"
#include "i18n/testing.h"

namespace kestrune::desktop {
namespace {

using boot::testing::TextReply;
using testing::WaitUntil;
namespace fs = std::filesystem;

class SessionFollowTest : public testing::TabEndsSettingsTest {
 protected:
  SessionFollowTest() { WriteUserConfig(); }
  static bool LeaseFree(const std::string& path) { return bool(agent::TryAcquireSessionLease(path)); }
  static std::string FileText(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

// A session command typed to the tab moves its controller on its own: the tab takes
// the session it moved to with its writer lease, topic and record, gives up the lease
// of the one it left, and a turn sent at once after the command, which may reach the
// workspace repair before the queued follow-up did, runs in the session moved to
// rather than rebuilding the controller on the one the tab had saved.
TEST_F(SessionFollowTest, ASessionCommandTypedToTheTabIsFollowedBeforeTheNextTurn) {
  struct Row {
    const char* line;
    bool old_kept, fresh_topic;
  };
  for (const Row row : {Row{"/new", true, true}, Row{"/clear", false, false}, Row{"/branch", true, false}}) {
    SCOPED_TRACE(row.line);
    server_.Script({TextReply("first answer"), TextReply("next answer")});
    auto tab = Tab();
    tab->place.topic_id = "topic_old";
    ASSERT_FALSE(app_->turns().SubmitToTab(tab->id, "first"));
    ASSERT_TRUE(WaitUntil([&] {
      for (const auto& m : tab->ctrl->History())
        if (m.role == "assistant") return !tab->ctrl->RuntimeStatus().Running;
      return false;
    }));
    const std::string old_path = tab->ctrl->SessionPath();
    ASSERT_FALSE(app_->turns().SubmitToTab(tab->id, row.line));
    // "/new" and "/clear" run in a task of the controller's own.
    ASSERT_TRUE(WaitUntil([&] { return tab->ctrl->SessionPath() != old_path; }));
    const std::string moved = tab->ctrl->SessionPath();
    ASSERT_FALSE(app_->turns().SubmitToTab(tab->id, "next words"));
    ASSERT_TRUE(WaitUntil([&] {
      return FileText(moved).find("next words") != std::string::npos && !tab->ctrl->RuntimeStatus().Running;
    })) << "moved " << moved << " now " << tab->ctrl->SessionPath() << " running " << tab->ctrl->RuntimeStatus().Running
        << " file:\n" << FileText(moved) << "\nnow's file:\n" << FileText(tab->ctrl->SessionPath());
    EXPECT_EQ(tab->ctrl->SessionPath(), moved) << "the controller was not built again on the old session";
    ASSERT_TRUE(WaitUntil([&] {
      auto lock = app_->tab_registry().LockForReading();
      return CanonicalTabSessionPath(tab->session_path) == CanonicalTabSessionPath(moved);
    }));
    {
      auto lock = app_->tab_registry().LockForReading();
      ASSERT_NE(tab->session_lease, nullptr);
      EXPECT_EQ(CanonicalTabSessionPath(tab->session_lease->Path()), CanonicalTabSessionPath(moved));
      EXPECT_EQ(tab->place.topic_id != "topic_old", row.fresh_topic) << tab->place.topic_id;
    }
    EXPECT_FALSE(LeaseFree(moved)) << "the tab holds the session it moved to";
    EXPECT_EQ(fs::exists(old_path), row.old_kept);
    if (row.old_kept) {
      EXPECT_TRUE(LeaseFree(old_path)) << "and gave the one it left up";
      EXPECT_EQ(FileText(old_path).find("next words"), std::string::npos);
    }
  }
}

// "/switch" to a session another runtime holds the writer lease of: the tab does not
// follow, its controller goes back to the tab's own session and the person reads why
// in the interface's language; the next turn is written to the tab's own file and the
// other session is left as its writer has it.
TEST_F(SessionFollowTest, ASwitchToASessionAnotherRuntimeWritesIsUndoneAndSaidInTheInterfacesLanguage) {
  struct Row {
    const i18n::Messages& language;
    const char* said;
  };
  const Row rows[] = {
      {i18n::English(), "That session is open in another tab or still at work there, so this tab stays in its own session."},
      {i18n::SimplifiedChinese(), "该会话已在另一个标签页中打开或仍在那里运行，因此此标签页留在自己的会话中。"},
      {i18n::TraditionalChinese(), "該工作階段已在另一個分頁中開啟或仍在那裡執行，因此此分頁留在自己的工作階段中。"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.said);
    i18n::testing::ScopedInterface language(row.language);
    island_->Clear();
    server_.Script({TextReply("first answer"), TextReply("next answer")});
    auto tab = Tab();
    ASSERT_FALSE(app_->turns().SubmitToTab(tab->id, "first"));
    ASSERT_TRUE(WaitUntil([&] {
      for (const auto& m : tab->ctrl->History())
        if (m.role == "assistant") return !tab->ctrl->RuntimeStatus().Running;
      return false;
    }));
    const std::string own = tab->ctrl->SessionPath();
    const std::string name = "held-" + std::to_string(++n);
    const std::string other = SessionDir() + "/" + name + ".jsonl";
    auto session = agent::NewSession("sys");
    provider::Message m;
    m.role = "user";
    m.content = "the other runtime's words";
    session->Add(m);
    ASSERT_FALSE(agent::Save(*session, other));
    const std::string before = FileText(other);
    auto held = agent::TryAcquireSessionLease(other);
    ASSERT_TRUE(held) << held.error().Text();
    ASSERT_FALSE(app_->turns().SubmitToTab(tab->id, "/switch " + name));
    ASSERT_TRUE(WaitUntil([&] {
      for (const std::string& said : island_->Notices())
        if (said == row.said) return true;
      return false;
    })) << ::testing::PrintToString(island_->Notices());
    ASSERT_FALSE(app_->turns().SubmitToTab(tab->id, "next words"));
    ASSERT_TRUE(WaitUntil([&] {
      return FileText(own).find("next words") != std::string::npos && !tab->ctrl->RuntimeStatus().Running;
    }));
    EXPECT_EQ(tab->ctrl->SessionPath(), own);
    {
      auto lock = app_->tab_registry().LockForReading();
      EXPECT_EQ(CanonicalTabSessionPath(tab->session_path), CanonicalTabSessionPath(own));
      ASSERT_NE(tab->session_lease, nullptr);
      EXPECT_EQ(CanonicalTabSessionPath(tab->session_lease->Path()), CanonicalTabSessionPath(own));
    }
    EXPECT_EQ(FileText(other), before) << "the other runtime's session is as it left it";
  }
}

// "/switch" typed as the first words of a tab that has no topic yet: the turn call
// gives the tab its topic after the command moved the controller, and writes that
// topic into the meta of the tab's own session, leaving the move to the follow. Had
// it recorded the session moved to as the tab's, the follow would have found nothing
// to follow: the tab would hold the writer lease of the session it left while its
// controller writes the other, and the page would never hear of the move.
TEST_F(SessionFollowTest, ASwitchTypedBeforeTheTabHasATopicIsFollowedWithItsLease) {
  server_.Script({TextReply("next answer")});
  auto tab = Tab();
  ASSERT_TRUE(tab->place.topic_id.empty());
  const std::string own = tab->ctrl->SessionPath();
  const std::string other = SessionDir() + "/other-talk.jsonl";
  auto session = agent::NewSession("sys");
  provider::Message m;
  m.role = "user";
  m.content = "the other conversation";
  session->Add(m);
  ASSERT_FALSE(agent::Save(*session, other));
  ASSERT_FALSE(app_->turns().SubmitToTab(tab->id, "/switch other-talk"));
  ASSERT_EQ(CanonicalTabSessionPath(tab->ctrl->SessionPath()), CanonicalTabSessionPath(other));
  // The next turn's repair follows a move the follow-up has not reached yet, and waits
  // for one it is in the middle of: once it is sent, the move was followed.
  ASSERT_FALSE(app_->turns().SubmitToTab(tab->id, "next words"));
  ASSERT_TRUE(WaitUntil([&] {
    return FileText(other).find("next words") != std::string::npos && !tab->ctrl->RuntimeStatus().Running;
  })) << FileText(other);
  {
    auto lock = app_->tab_registry().LockForReading();
    EXPECT_FALSE(tab->place.topic_id.empty());
    EXPECT_EQ(CanonicalTabSessionPath(tab->session_path), CanonicalTabSessionPath(other));
    ASSERT_NE(tab->session_lease, nullptr);
    EXPECT_EQ(CanonicalTabSessionPath(tab->session_lease->Path()), CanonicalTabSessionPath(other));
  }
  EXPECT_FALSE(LeaseFree(other)) << "the tab holds the session its controller writes";
  EXPECT_TRUE(LeaseFree(own)) << "and gave the one it left up";
  EXPECT_EQ(FileText(own).find("next words"), std::string::npos);
}

}  // namespace
}  // namespace kestrune::desktop
