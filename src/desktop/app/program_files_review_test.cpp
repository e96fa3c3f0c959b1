// What the program leaves in a workspace, through real git: after a tab's agent
// turn and the program's own writes there (project settings, hook settings, topic
// titles, an attachment), its lock and state files show in no `git status`, the
// review workbench ticks neither them nor anything the workspace's ignore rules
// name, the team's own files in the program's folder stay visible and ticked, and
// the files holding conversation summaries are private.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/format.h"
#include "base/strings.h"
#include "boot/test_util.h"
#include "config/save.h"
#include "control/attachments.h"
#include "control/controller.h"
#include "desktop/app/app.h"
#include "desktop/app/real_tab_test_util.h"
#include "desktop/sessions/projects_file.h"
#include "desktop/sessions/topic_files.h"
#include "desktop/settings/hooks_settings.h"
#include "desktop/tabs/app_tab_host.h"
#include "desktop/tabs/tab_sink_test_util.h"
#include "desktop/tabs/tab_turns.h"
#include "desktop/workspace/workspace_change_snapshots.h"
#include "fileutil/program_folder.h"
#include "fileutil/test_util.h"
#include "proc/command.h"

namespace kestrune::desktop {
namespace {

using boot::testing::TextReply;
using boot::testing::ToolCallReply;
using fileutil::testing::ModeOf;
using fileutil::testing::ReadFileOrDie;

class ProgramFilesInWorkspace : public testing::RealTabTest {
 protected:
  // The repository: a root ignore file of the user's, the project's settings, a
  // tracked file under an ignored folder and, when given, an ignore file of the
  // user's own in the program's folder.
  void SetUpWorkspace(const std::string& users_folder_ignore) {
    std::filesystem::create_directories(home_.Join("githome"));
    Git({"init", "-q"});
    boot::testing::WriteFile(work_.Join(".gitignore"), "build/\n");
    boot::testing::WriteFile(work_.Join("kestrune.toml"), "[agent]\nmax_steps = 40\n");
    boot::testing::WriteFile(work_.Join("build/out.log"), "old\n");
    boot::testing::WriteFile(work_.Join("a.txt"), "a\n");
    if (!users_folder_ignore.empty())
      boot::testing::WriteFile(work_.Join(".kestrune/.gitignore"), users_folder_ignore);
    Git({"add", "."});
    Git({"add", "-f", "build/out.log"});
    Git({"commit", "-qm", "first"});
    AppServices services = AppServices::StandIns();
    services.workspace_changes = NewWorkspaceChangeSnapshotCache();
    MakeApp(std::move(services));
    static_cast<AppTabHost&>(app_->tab_host()).SetRuntimeContext(Context::Background());
    NewProjectTab("tab_1");
    Build();
    ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
    if (auto* c = dynamic_cast<control::Controller*>(tab_->ctrl.get())) c->SetAutoApproveTools(true);
  }

  std::string Git(std::vector<std::string> args) {
    args.insert(args.begin(),
                {"-c", "user.name=T", "-c", "user.email=t@example.com", "-c", "init.defaultBranch=main"});
    proc::Command cmd(Context::Background(), "/usr/bin/git", std::move(args));
    cmd.dir = work_.path();
    cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home_.Join("githome"),
                                       "GIT_CONFIG_NOSYSTEM=1"};
    auto r = cmd.CombinedOutput();
    EXPECT_FALSE(r.err) << r.output;
    return r.output;
  }

  // A turn of the agent, then every write the program makes in the workspace of its
  // own accord, then the team's own additions to the program's folder.
  void WorkInTheWorkspace() {
    server_.Push(ToolCallReply("c1", "write_file", Json{{"path", "c.txt"}, {"content", "new\n"}}));
    server_.Push(ToolCallReply("c2", "write_file", Json{{"path", "build/gen.txt"}, {"content", "made\n"}}));
    server_.Push(TextReply("done"));
    ASSERT_FALSE(app_->turns().SubmitToTab("tab_1", "make files"));
    ASSERT_TRUE(testing::WaitUntil([&] { return TurnsDone() > 0 && !tab_->ctrl->Running(); }));

    Error saved = config::SaveForRoot(work_.path(), [](config::Config& c) {
      c.default_model = "loop/m";
      return Error{};
    });
    ASSERT_FALSE(saved) << saved.Text();
    Error hooks = WriteHooksSettingsFile(work_.Join(".kestrune/settings.json"), {});
    ASSERT_FALSE(hooks) << hooks.Text();
    ASSERT_FALSE(SetTopicTitleWithSource(work_.path(), "t1", "Plan the release", "manual"));
    ASSERT_FALSE(SetTopicCreatedAt(work_.path(), "t1", 1767225600000));
    auto attached = control::SaveAttachmentBytesInRoot(work_.path(), "pasted.txt", "pasted text\n");
    ASSERT_TRUE(attached.has_value()) << attached.error().Text();
    ASSERT_FALSE(UpdateProjectsFile([](DesktopProjectFile& f) -> Result<bool> {
      f.global_title = "Inbox";
      return true;
    }));

    boot::testing::WriteFile(work_.Join(".kestrune/skills/s/SKILL.md"), "---\nname: s\n---\nbody\n");
    boot::testing::WriteFile(work_.Join(".kestrune/commands/x.md"), "do x\n");
    boot::testing::WriteFile(work_.Join("build/out.log"), "new\n");
  }

  Json Review(const std::string& scope) {
    shell::Methods m = app_->Methods();
    return m.at("WorkspaceReview")(Context::Background(), Json::array({"tab_1", scope, 0})).value();
  }

  // The listed files of a review with whether each is ticked at first.
  static std::map<std::string, bool> Preselection(const Json& v) {
    std::map<std::string, bool> out;
    for (const Json& f : v["files"]) out[f["path"].get<std::string>()] = f["preselected"].get<bool>();
    return out;
  }

  // The program's folder is private when the program made it; one the project
  // brought keeps the mode the team gave it.
  void ExpectPrivateConversationStores(bool program_made_folder) {
    for (std::string_view name : {kTopicTitlesFileName, kTopicTitleSourcesFileName, kTopicCreatedAtsFileName})
      EXPECT_EQ(ModeOf(work_.Join(".kestrune/" + std::string(name))), 0600) << name;
    if (program_made_folder) {
      EXPECT_EQ(ModeOf(work_.Join(".kestrune")), 0700);
    }
    EXPECT_EQ(ModeOf(ProjectsFilePath()), 0600);
    EXPECT_EQ(ModeOf(std::filesystem::path(ProjectsFilePath()).parent_path().string()), 0700);
  }
};

TEST_F(ProgramFilesInWorkspace, ItsLockAndStateFilesNeverReachACommitUnasked) {
  SetUpWorkspace("");
  WorkInTheWorkspace();

  const std::string status = Git({"status", "--porcelain", "--untracked-files=all"});
  for (std::string_view program :
       {".kestrune.lock", "desktop-topic-", ".kestrune/attachments/", ".kestrune/.gitignore"})
    EXPECT_FALSE(strings::Contains(status, program)) << program << " in\n" << status;
  // What a team commits stays in sight.
  for (std::string_view team :
       {"?? .kestrune/settings.json", "?? .kestrune/skills/s/SKILL.md", "?? .kestrune/commands/x.md",
        " M kestrune.toml", "?? c.txt", " M build/out.log"})
    EXPECT_TRUE(strings::Contains(status, team)) << team << " not in\n" << status;
  EXPECT_EQ(ReadFileOrDie(work_.Join(".gitignore")), "build/\n");
  EXPECT_EQ(ReadFileOrDie(work_.Join(".kestrune/.gitignore")), fileutil::ProgramFolderIgnoreText());
  ExpectPrivateConversationStores(true);

  // Listed files are ticked unless ignored: a tracked file in an ignored folder, and
  // the agent's write into it, are shown but left for the person to tick.
  struct Case {
    std::string scope, path;
    bool preselected;
  } cases[] = {
      {"workspace", "c.txt", true},
      {"workspace", "kestrune.toml", true},
      {"workspace", ".kestrune/settings.json", true},
      {"workspace", ".kestrune/skills/s/SKILL.md", true},
      {"workspace", "build/out.log", false},
      {"session", "c.txt", true},
      {"session", "build/gen.txt", false},
  };
  std::map<std::string, std::map<std::string, bool>> seen;
  for (const char* scope : {"workspace", "session"}) seen[scope] = Preselection(Review(scope));
  for (const auto& c : cases) {
    ASSERT_TRUE(seen[c.scope].contains(c.path)) << c.scope << " " << c.path;
    EXPECT_EQ(seen[c.scope][c.path], c.preselected) << c.scope << " " << c.path;
  }
}

// An ignore file the user keeps in the program's folder is theirs: it is left as it
// is, so git sees the program's files there, but the review still ticks none of them.
TEST_F(ProgramFilesInWorkspace, TheUsersOwnFolderIgnoreIsLeftAndTheReviewStillTicksNone) {
  SetUpWorkspace("# mine\nnotes/\n");
  WorkInTheWorkspace();

  EXPECT_EQ(ReadFileOrDie(work_.Join(".kestrune/.gitignore")), "# mine\nnotes/\n");
  const std::string status = Git({"status", "--porcelain", "--untracked-files=all"});
  EXPECT_TRUE(strings::Contains(status, ".kestrune.lock")) << status;
  ExpectPrivateConversationStores(false);

  const std::map<std::string, bool> files = Preselection(Review("workspace"));
  size_t program_files = 0;
  for (const auto& [path, preselected] : files) {
    if (!fileutil::IsProgramStatePath(path)) continue;
    ++program_files;
    EXPECT_FALSE(preselected) << path;
  }
  EXPECT_GT(program_files, 0u);
  EXPECT_TRUE(files.at(".kestrune/skills/s/SKILL.md"));
}

}  // namespace
}  // namespace kestrune::desktop
