// The stand-ins of the subsystems around the App, where they decide something.
#include "desktop/services.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/roots.h"
#include "desktop/state_test_util.h"
#include "desktop/tab_binding.h"

namespace kestrune::desktop {
namespace {

// The fixture adds nothing to its base, whose dir_ is the directory these tests build their paths
// under.
class StandIns : public testing::PrivateRootsTest {};

TEST_F(StandIns, SessionPathsMustBeSessionFilesInsideTheirDirectory) {
  std::string dir = dir_.Join("sessions"), outside = dir_.Join("outside");
  // A directory that carries a session file's suffix: it gets past the check on the name, so the
  // refusal expected for it below can only come from its not being a file. The call also creates
  // dir itself.
  std::filesystem::create_directories(dir + "/sub.jsonl");
  std::filesystem::create_directories(outside);
  std::filesystem::create_symlink(outside, dir + "/link");
  // The link's target is never created, so this case also shows that a link leading outside is
  // refused while it dangles.
  std::filesystem::create_symlink(outside + "/x.jsonl", dir + "/escape.jsonl");
  auto sessions = AppServices::StandIns().sessions;
  struct Case {
    std::string path, want;  // want: the accepted path, or the error
    bool ok;
  };
  // A relative path is taken from dir, an absolute one as it stands, and blanks around either are
  // trimmed. The ".." case is reported with its path already resolved, outside + "/x.jsonl", while
  // the two link cases are reported under the name they have inside dir, not under the link's
  // target.
  std::vector<Case> cases = {
      {"a.jsonl", dir + "/a.jsonl", true},
      {dir + "/b.jsonl", dir + "/b.jsonl", true},
      {" c.jsonl ", dir + "/c.jsonl", true},
      {"../outside/x.jsonl", "session path outside session dir: " + outside + "/x.jsonl", false},
      {"link/x.jsonl", "session path outside session dir: " + dir + "/link/x.jsonl", false},
      {"escape.jsonl", "session path outside session dir: " + dir + "/escape.jsonl", false},
      {"notes.txt", "session path outside session dir: " + dir + "/notes.txt", false},
      {"sub.jsonl", "not a session file: " + dir + "/sub.jsonl", false},
      {dir, "not a session file: " + dir, false},
  };
  for (const Case& c : cases) {
    auto r = sessions->ValidateSessionPath(dir, c.path);
    if (c.ok) {
      // ASSERT rather than EXPECT, since the next line reads the value, which exists only on
      // success; the refused cases below do the same before they read the error.
      ASSERT_TRUE(r) << c.path << ": " << r.error().Text();
      EXPECT_EQ(r->path, c.want);
    } else {
      ASSERT_FALSE(r) << c.path << " accepted as " << r->path;
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }
}

TEST_F(StandIns, SessionDirectoriesAndTopicTitles) {
  auto sessions = AppServices::StandIns().sessions;
  EXPECT_EQ(sessions->DesktopSessionDir("/work/p"), config::ProjectSessionDir("/work/p"));
  // A blank root is the global workspace's, wherever the process was started.
  for (const char* blank : {"", "  "}) {
    EXPECT_EQ(sessions->DesktopSessionDir(blank), config::ProjectSessionDir(GlobalTabWorkspaceRoot())) << blank;
    // Guards against a blank root being resolved like a relative path, which would land in the
    // process's working directory.
    EXPECT_NE(sessions->DesktopSessionDir(blank),
              config::ProjectSessionDir(std::filesystem::current_path().string()));
  }
  EXPECT_EQ(sessions->TopicTitleForTab("global", "", "topic_1"), "Global");
  // A project topic without a stored title shows the placeholder, until the title set next is read
  // back by the same root and topic id.
  EXPECT_EQ(sessions->TopicTitleForTab("project", "/work/p", "topic_1"), "新的会话");
  ASSERT_FALSE(sessions->SetTopicTitleWithSource("/work/p", "topic_1", "Refactor", "manual"));
  EXPECT_EQ(sessions->TopicTitleForTab("project", "/work/p", "topic_1"), "Refactor");
  int changed = 0;
  // The callback handed to StandIns is what the event ends in; it runs before the statement is
  // over, so the count can be checked at once.
  AppServices::StandIns([&] { ++changed; }).sessions->EmitProjectTreeChanged();
  EXPECT_EQ(changed, 1);
}

TEST_F(StandIns, WithoutProtectedContentOnlyABlankAuthorizationPasses) {
  auto knowledge = AppServices::StandIns().knowledge;
  EXPECT_FALSE(knowledge->RequireSensitiveSubmissionAuthorization("tab_1", "hello", ""));
  EXPECT_FALSE(knowledge->RequireSensitiveSubmissionAuthorization("tab_1", "hello", "  "));
  // A grant is refused even though nothing is protected here: an id that no one issued must not
  // pass as an authorization. The two blank ones above return an empty Error, which tests false.
  EXPECT_EQ(knowledge->RequireSensitiveSubmissionAuthorization("tab_1", "hello", "grant_1").Text(),
            "sensitive submission requires explicit authorization");
  EXPECT_FALSE(AppServices::StandIns().appearance->EnsureStartupRecovery());
}

}  // namespace
}  // namespace kestrune::desktop
