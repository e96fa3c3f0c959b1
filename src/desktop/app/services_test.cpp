// The stand-ins of the subsystems around the App, where they decide something.
#include "desktop/core/services.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/app/app.h"
#include "desktop/core/state_test_util.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/sessions/desktop_sessions.h"
#include "desktop/sessions/projects_file.h"

namespace kestrune::desktop {
namespace {

class StandIns : public testing::PrivateRootsTest {};

// The sessions service is the desktop's own, not a stand-in: what it stores lands in
// the projects file, and it tells the page through the hook it was given.
TEST_F(StandIns, SessionsAreTheDesktopsOwnService) {
  int changed = 0;
  auto sessions = AppServices::StandIns([&] { ++changed; }).sessions;
  ASSERT_NE(dynamic_cast<DesktopSessions*>(sessions.get()), nullptr);
  sessions->EmitProjectTreeChanged();
  EXPECT_EQ(changed, 1);
  std::string root = dir_.Join("p");
  std::filesystem::create_directories(root);
  sessions->AddProject(root);
  EXPECT_EQ(LoadProjectsFile().projects.size(), 1u);
  EXPECT_EQ(sessions->ProjectRoots(), std::vector<std::string>{root});
}

// The App makes its own knowledge bridge, whose gate keeps the stand-in's rule until
// the sensitive-content preflight joins it.
TEST_F(StandIns, WithoutProtectedContentOnlyABlankAuthorizationPasses) {
  EXPECT_EQ(AppServices::StandIns().knowledge, nullptr);
  App app;
  const auto& knowledge = app.services().knowledge;
  ASSERT_NE(knowledge, nullptr);
  EXPECT_EQ(knowledge.get(), static_cast<KnowledgeBridge*>(app.knowledge()));
  EXPECT_FALSE(knowledge->RequireSensitiveSubmissionAuthorization("tab_1", "hello", ""));
  EXPECT_FALSE(knowledge->RequireSensitiveSubmissionAuthorization("tab_1", "hello", "  "));
  EXPECT_EQ(knowledge->RequireSensitiveSubmissionAuthorization("tab_1", "hello", "grant_1").Text(),
            "sensitive submission requires explicit authorization");
  EXPECT_FALSE(AppServices::StandIns().appearance->EnsureStartupRecovery());
}

}  // namespace
}  // namespace kestrune::desktop
