// A tab's controller build in the App as the program makes it, where the composition is
// what is tried: a restored tab moved onto its session's topic, its finished turn
// saved by the autosave and titled by the App's own topics. The build's own cases run
// over the ends of tabs as the App composes them (tab_build_test.cpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/store/branch_meta.h"
#include "agent/store/session_store.h"
#include "boot/test_util.h"
#include "config/roots.h"
#include "desktop/app/app.h"
#include "desktop/sessions/session_paths.h"
#include "desktop/sessions/sessions_test_util.h"
#include "desktop/sessions/topic_files.h"
#include "desktop/tabs/tab_persistence.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_restore.h"
#include "desktop/tabs/tab_sink_test_util.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/tabs/tab_turns.h"
#include "desktop/tabs/tabs_file.h"
#include "desktop/telemetry/sidecar.h"
#include "fileutil/test_util.h"

namespace kestrune::desktop {
namespace {

using boot::testing::TextReply;

// The program's sessions service (the stand-ins), noting the topic indexings.
class TitlingSessions : public testing::ForwardingSessions {
 public:
  std::string TopicTitleSource(std::string_view root, std::string_view topic) override {
    return base_->TopicTitleSource(root, topic);
  }
  std::vector<std::string> ProjectRoots() override { return base_->ProjectRoots(); }
  void AddProject(std::string_view root) override { base_->AddProject(root); }
  Error EnsureTopicIndexed(std::string_view scope, std::string_view /*root*/, std::string_view topic,
                           std::string_view title, std::string_view source) override {
    Add("indexed " + std::string(scope) + " " + std::string(topic) + " " + std::string(title) + " " +
        std::string(source));
    return {};
  }
};

// The App as the program makes it: no seam is set, so the tab's controller emits into
// the tab's own event sink and every neighbour of the build is the App's own.
class ProgramTabTest : public boot::testing::BootTest {
 protected:
  ProgramTabTest() {
    AppServices services = AppServices::StandIns();
    services.sessions = sessions_;
    app_ = std::make_unique<App>(std::move(services));
    WriteUserConfig();
  }
  ~ProgramTabTest() override {
    app_->tab_steps().WaitTabTasks();
    for (const auto& tab : app_->tab_registry().OrderedTabs())
      if (tab->ctrl) tab->ctrl->Close();
  }
  std::string SessionDir() const { return config::ProjectSessionDir(work_.path()); }
  std::vector<DesktopTabEntry> SavedTabs() {
    return DecodeTabsFile(fileutil::testing::ReadFileOrDie(home_.Join("state/desktop-tabs.json"))).tabs;
  }

  std::shared_ptr<TitlingSessions> sessions_ = std::make_shared<TitlingSessions>();
  std::unique_ptr<App> app_;
};

// A restored tab whose session file records the topic it belongs to: the build moves
// the tab onto it and the tabs file follows; a finished turn is then saved by the
// autosave, which asks for the topic's automatic title only after the save.
TEST_F(ProgramTabTest, RestoredTabTakesItsSessionsBindingAndAutosavesAFinishedTurn) {
  std::filesystem::create_directories(SessionDir());
  const std::string path = SessionDir() + "/tides.jsonl";
  ASSERT_FALSE(agent::Save(*agent::NewSession("system"), path));
  ASSERT_FALSE(agent::UpdateBranchMetaPreserveUpdated(path, [&](agent::BranchMeta& m) {
    m.scope = "project";
    m.workspace_root = work_.path();
    m.topic_id = "topic_tides";
    m.topic_title = "Tide tables";
  }));
  ASSERT_FALSE(sessions_->SetTopicTitleWithSource(work_.path(), "topic_tides", "Tide tables", "auto"));
  DesktopTabsFile saved;
  DesktopTabEntry entry;
  entry.id = "tab_p";
  entry.scope = "project";
  entry.workspace_root = work_.path();
  entry.session_path = path;
  entry.model = "loop/m";
  entry.skill_profile = "standard";
  saved.tabs = {entry};
  saved.active_tab = "tab_p";
  boot::testing::WriteFile(home_.Join("state/desktop-tabs.json"), EncodeTabsFile(saved));

  app_->tab_persistence().restore().RestoreOrBuildTabs();  // without a runtime context the build runs here
  auto tab = app_->tab_registry().TabByID("tab_p");
  ASSERT_NE(tab, nullptr);
  ASSERT_EQ(tab->build.startup_err, "");
  ASSERT_NE(tab->ctrl, nullptr);
  EXPECT_EQ(tab->ctrl->SessionPath(), path);
  EXPECT_EQ(tab->place.topic_id, "topic_tides");
  auto tabs = SavedTabs();
  ASSERT_EQ(tabs.size(), 1u);
  EXPECT_EQ(tabs[0].topic_id, "topic_tides") << "a restart finds the tab on its session's topic";
  EXPECT_EQ(tabs[0].scope, "project");
  EXPECT_EQ(tabs[0].workspace_root, work_.path());
  EXPECT_EQ(tabs[0].session_path, path);
  EXPECT_EQ(sessions_->Calls(), std::vector<std::string>{"indexed project topic_tides Tide tables auto"});

  // The automatic title comes from the saved user turn, so only after the save.
  server_.Push(TextReply("the word is heron"));
  ASSERT_FALSE(app_->turns().SubmitToTab("tab_p", "heron tide tables"));
  ASSERT_TRUE(testing::WaitUntil([&] { return LoadTopicTitle(work_.path(), "topic_tides") == "heron tide tables"; }))
      << "the autosave ran after the turn";
  app_->tab_steps().WaitTabTasks();
  EXPECT_EQ(LoadTopicAutoTitleMeta(work_.path())["topic_tides"].user_turns, 1) << "one saved turn";
  EXPECT_EQ(tab->place.topic_title, "heron tide tables") << "the open tab shows the automatic title";
  EXPECT_EQ(telemetry::LoadTelemetry(TelemetrySidecarPath(path)).runs.size(), 1u)
      << "the finished turn reached the session's usage record";
}

}  // namespace
}  // namespace kestrune::desktop
