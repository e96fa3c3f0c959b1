// A new, cleared or deleted session whose usage record the system will not write or
// remove, and a busy workspace that is not removed, through the page's bound methods
// over real tabs, controllers on a loopback model service and real files: a folder
// stands where a file must go, so the kernel itself refuses. Each refusal reads whole in the
// interface's language, carries its three forms for a page turned later, and loses
// nothing the session had.
#include <filesystem>
#include <fstream>
#include <tuple>

#include "desktop/app/removal_test_util.h"
#include "desktop/app/removals.h"
#include "desktop/app/session_resets.h"
#include "desktop/app/tab_ends.h"
#include "desktop/core/state_files.h"
#include "desktop/tabs/tabs_file.h"
#include "control/controller.h"
#include "control/session_lifecycle.h"
#include "agent/store/session_list.h"
#include "desktop/sessions/session_paths.h"
#include "desktop/telemetry/flush.h"
#include "desktop/telemetry/sidecar.h"
#include "i18n/messages.h"
#include "i18n/said_forms.h"
#include "i18n/shown.h"
#include "i18n/testing.h"

namespace kestrune::desktop {
namespace {

namespace fs = std::filesystem;
using testing::WaitUntil;
using telemetry::TabTelemetrySnapshot;
using telemetry::TelemetrySaveResult;

// A folder with a file in it where path must be written or removed: no rename over
// it, no unlink of it, whoever runs the tes
void Block(const std::string& path) {
  fs::remove_all(path);
  fs::create_directories(path + "/blocker");
}

// The frame of an entry's form: its words before the first value.
std::string_view Frame(std::string_view form) { return form.substr(0, form.find('%')); }

// Whether text holds a Latin letter outside the paths it names (each from a '/' to a
// space, a quote or a character past ASCII): a Chinese line holds none but those.
bool HoldsLatinOutsidePaths(const std::string& text) {
  bool in_path = false;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/') in_path = true;
    if (c == ' ' || c == '"' || u >= 0x80) in_path = false;
    if (!in_path && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return true;
  }
  return false;
}

class UsageRecordRefusalTest : public testing::RemovalTest {
 protected:
  // A tab with a finished exchange whose usage could not be saved: its record's place
  // is blocked before the turn, so the record stays unsaved.
  std::shared_ptr<WorkspaceTab> TabWithUnsavedUsage(const std::string& topic) {
    auto tab = OpenTab(topic);
    if (!tab) return nullptr;
    Block(TelemetrySidecarPath(tab->ctrl->SessionPath()));
    Converse(tab, "count me");
    return tab;
  }
  // A tab whose record saves, except to the record of the session it moves to: that
  // place is blocked the moment the record is first written there, and the real
  // writer meets the folder.
  std::shared_ptr<WorkspaceTab> TabWhoseNextRecordIsBlocked(const std::string& topic) {
    auto tab = OpenTab(topic);
    if (!tab) return nullptr;
    Converse(tab, "count me");
    const std::string own = TelemetrySidecarPath(tab->ctrl->SessionPath());
    tab->telemetry->SetSaveHook([own](const std::string& path, const TabTelemetrySnapshot& snapshot) {
      if (path != own && !fs::exists(path)) Block(path);
      return telemetry::DefaultTelemetrySave(path, snapshot);
    });
    return tab;
  }

  Error Call(const char* name, Json args) {
    shell::Methods methods = app_->Methods();
    auto r = methods.at(name)(Context::Background(), std::move(args));
    return r ? Error() : r.error();
  }
};

TEST_F(UsageRecordRefusalTest, AUsageRecordTheSystemRefusesIsSaidInTheInterfacesLanguage) {
  struct Case {
    const char* name;
    const i18n::Text* entry;
    // Makes the state and calls the method.
    std::function<Error()> run;
    // What must still be there after the refusal.
    std::function<void()> kept;
    // The frame of a step under it whose words the entry says already, which its
    // cause must not say again.
    const i18n::Text* said_already = nullptr;
  };
  std::string session;  // the session of the case, for its check
  std::shared_ptr<WorkspaceTab> tab;
  int stored = 0;
  const Case cases[] = {
      {"a new session while the usage record cannot be saved", &i18n::text::kErrFlushTelemetryBeforeNewSessionFmt,
       [&, this] {
         tab = TabWithUnsavedUsage(std::string("topic_new_") + std::string(i18n::ActiveLanguage()));
         session = tab->ctrl->SessionPath();
         return Call("NewSession", Json::array());
       },
       [&] {
         EXPECT_EQ(tab->ctrl->SessionPath(), session) << "the tab stays in its session";
         EXPECT_TRUE(fs::exists(session));
       }},
      {"a clear while the usage record cannot be saved", &i18n::text::kErrFlushTelemetryBeforeClearingFmt,
       [&, this] {
         tab = TabWithUnsavedUsage(std::string("topic_clear_") + std::string(i18n::ActiveLanguage()));
         session = tab->ctrl->SessionPath();
         return Call("ClearSession", Json::array());
       },
       [&] {
         EXPECT_EQ(tab->ctrl->SessionPath(), session) << "nothing was cleared";
         EXPECT_TRUE(fs::exists(session));
         EXPECT_GT(tab->ctrl->History().size(), 1u) << "the conversation is kept";
       }},
      {"a delete while the usage record cannot be saved", &i18n::text::kErrSaveTelemetryBeforeRemovingSessionFmt,
       [&, this] {
         tab = TabWithUnsavedUsage(std::string("topic_delete_") + std::string(i18n::ActiveLanguage()));
         session = tab->ctrl->SessionPath();
         return Call("DeleteSession", Json::array({session}));
       },
       [&, this] {
         EXPECT_TRUE(fs::exists(session)) << "nothing moved";
         EXPECT_FALSE(Trashed().contains(Base(session)));
       }},
      // Its transcript gone already (another window deleted it, or a person did), the
      // usage record left beside it is removed on its own.
      {"a deleted session whose usage record cannot be removed", &i18n::text::kErrRemoveDeletedTelemetryFmt,
       [&, this] {
         fs::create_directories(SessionDir());
         session = SessionDir() + "/gone_" + std::to_string(++stored) + ".jsonl";
         Block(TelemetrySidecarPath(session));
         return Call("DeleteSession", Json::array({session}));
       },
       [&, this] {
         EXPECT_TRUE(fs::exists(TelemetrySidecarPath(session) + "/blocker")) << "what was there is left";
         EXPECT_TRUE(agent::IsCleanupPending(session)) << "and marked for the next build to finish";
       }},
      {"a new session whose usage record cannot be started", &i18n::text::kErrInitTelemetryForNewSessionFmt,
       [&, this] {
         tab = TabWhoseNextRecordIsBlocked(std::string("topic_init_") + std::string(i18n::ActiveLanguage()));
         session = tab->ctrl->SessionPath();
         Error err = Call("NewSession", Json::array());
         return err;
       },
       [&] {
         EXPECT_NE(tab->ctrl->SessionPath(), session) << "the new session is the tab's all the same";
         EXPECT_TRUE(fs::exists(session)) << "the old one stays";
       }},
      {"a cleared session whose usage record cannot be started", &i18n::text::kErrInitTelemetryAfterClearingFmt,
       [&, this] {
         tab = TabWhoseNextRecordIsBlocked(std::string("topic_init_clear_") + std::string(i18n::ActiveLanguage()));
         session = tab->ctrl->SessionPath();
         Error err = Call("ClearSession", Json::array());
         return err;
       },
       [&] {
         EXPECT_NE(tab->ctrl->SessionPath(), session) << "the session was cleared all the same";
       }},
      // A clear of a session with a job at work builds a new runtime: the steps that
      // fail after the old one is gone keep the new session the tab's.
      {"a busy clear whose open tabs cannot be saved", &i18n::text::kErrNewSessionKeptInMemoryFmt,
       [&, this] {
         tab = OpenTab(std::string("topic_busy_tabs_") + std::string(i18n::ActiveLanguage()));
         session = tab->ctrl->SessionPath();
         StartBackgroundJob(tab, "sleep 60");
         Block(detail::StateFilePath(kTabsFileName));
         Error err = Call("ClearSession", Json::array());
         fs::remove_all(detail::StateFilePath(kTabsFileName));
         return err;
       },
       [&] { EXPECT_NE(tab->ctrl->SessionPath(), session) << "the tab is in its new session"; },
       &i18n::text::kErrSaveOpenTabsFmt},
      {"a busy clear whose usage record cannot be started", &i18n::text::kErrInitTelemetryAfterActiveClearFmt,
       [&, this] {
         tab = TabWhoseNextRecordIsBlocked(std::string("topic_busy_init_") + std::string(i18n::ActiveLanguage()));
         session = tab->ctrl->SessionPath();
         StartBackgroundJob(tab, "sleep 60");
         return Call("ClearSession", Json::array());
       },
       [&] { EXPECT_NE(tab->ctrl->SessionPath(), session) << "the tab is in its new session"; }},
      // A job that outlives its grace leaves the old session's files for later, which
      // a mark must announce: the mark's place is a folder.
      {"a busy clear whose cleanup cannot be marked", &i18n::text::kErrMarkActiveCleanupPendingFmt,
       [&, this] {
         fs::remove(work_.Join("go"));
         tab = OpenTab(std::string("topic_busy_mark_") + std::string(i18n::ActiveLanguage()));
         session = tab->ctrl->SessionPath();
         StartLingeringJob(tab);
         auto* controller = dynamic_cast<control::Controller*>(tab->ctrl.get());
         if (controller == nullptr) return Error::New("no controller");
         controller->Lifecycle().SetTeardownGrace(std::chrono::nanoseconds(1));
         Block(agent::CleanupPendingPath(session));
         Error err = Call("ClearSession", Json::array());
         ReleaseBackgroundJob();
         return err;
       },
       [&] {
         EXPECT_TRUE(fs::exists(session)) << "the old session's files are left, not lost";
         fs::remove_all(agent::CleanupPendingPath(session));
       }},
  };
  const i18n::Messages* languages[] = {&i18n::SimplifiedChinese(), &i18n::TraditionalChinese()};
  for (const i18n::Messages* language : languages) {
    i18n::testing::ScopedInterface said(*language);
    const std::string_view lang = i18n::ActiveLanguage();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(lang) + ": " + c.name);
      Error err = c.run();
      ASSERT_TRUE(err);
      const std::string text = err.Text();
      const std::string_view form = lang == "zh" ? c.entry->zh : c.entry->tw;
      EXPECT_EQ(text.rfind(Frame(form), 0), 0u) << text;
      EXPECT_FALSE(HoldsLatinOutsidePaths(text)) << text;
      auto forms = i18n::KeptForms(err, text);
      ASSERT_TRUE(forms) << "a page turned to another language says it again: " << text;
      EXPECT_EQ(forms->en.rfind(Frame(c.entry->en), 0), 0u) << forms->en;
      EXPECT_EQ(forms->zh.rfind(Frame(c.entry->zh), 0), 0u) << forms->zh;
      EXPECT_EQ(forms->tw.rfind(Frame(c.entry->tw), 0), 0u) << forms->tw;
      if (c.said_already) {
        for (auto [said, frame, again] : {std::tuple{forms->en, c.entry->en, c.said_already->en},
                                          std::tuple{forms->zh, c.entry->zh, c.said_already->zh},
                                          std::tuple{forms->tw, c.entry->tw, c.said_already->tw}})
          EXPECT_NE(said.substr(Frame(frame).size()).rfind(Frame(again), 0), 0u) << "said twice: " << said;
      }
      c.kept();
      app_->tab_ends().removals().WaitSessionTrashes();
      app_->tab_steps().WaitTabTasks();
    }
  }
}

// A workspace with a turn at work is not removed; the refusal says what to do first.
TEST_F(UsageRecordRefusalTest, ABusyWorkspaceIsNotRemovedAndSaysWhatToDoFirstInTheInterfacesLanguage) {
  auto tab = OpenTab("topic_busy");
  StallTurn(tab);
  const i18n::Messages* languages[] = {&i18n::SimplifiedChinese(), &i18n::TraditionalChinese()};
  for (const i18n::Messages* language : languages) {
    i18n::testing::ScopedInterface said(*language);
    Error err = Call("RemoveWorkspace", Json::array({work_.path()}));
    EXPECT_EQ(err.Text(), i18n::Say(i18n::text::kErrWorkspaceHasRunningSessions));
    EXPECT_FALSE(HoldsLatinOutsidePaths(err.Text())) << err.Text();
    EXPECT_TRUE(i18n::KeptForms(err, err.Text()));
    EXPECT_FALSE(tab->removed);
  }
  app_->turns().CancelTab(tab->id);
  ASSERT_TRUE(WaitUntil([&] { return !tab->ctrl->Running(); }));
}

}  // namespace
}  // namespace kestrune::desktop
