// The file features over the tab registry, composed as the App composes them: two
// project tabs on two real workspaces, an outside folder beside them, and a real
// controller where an outside folder is registered.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/hash.h"
#include "base/strings.h"
#include "control/controller.h"
#include "control/controller_options.h"
#include "desktop/core/state_test_util.h"
#include "desktop/core/workspace_files_paths.h"
#include "desktop/sessions/desktop_sessions.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/settings/workspace_files.h"
#include "desktop/settings/workspace_files_scope.h"
#include "desktop/settings/workspace_files_test_util.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_controllers.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_owners_test_util.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_steps.h"
#include "event/event.h"

namespace kestrune::desktop {
namespace {

using testing::Names;

// The workspace files over the tab owners' registry, each made as the App makes it,
// with the page methods of both.
class FilesOverTabs : public testing::TabOwners {
 public:
  // The base class is built before files_, so the reveal_path lambda only captures this; it must
  // not be called until the constructor has filled files_. The window lambda likewise asks for the
  // window at each call instead of keeping one.
  FilesOverTabs()
      : TabOwners({.sessions = NewDesktopSessions(),
                   .reveal_path = [this](std::string_view path) { return files_->RevealPath(path); }}),
        files_(std::make_unique<WorkspaceFiles>(
            WorkspaceFiles::Options{[this] { return window(); }, &SystemClock()})) {
    // From here on every question about a workspace root, tab or outside folder goes to the tab
    // registry. The scope holds references to parts of the TabOwners base.
    files_->SetScope(TabRegistryWorkspaceScope(tab_registry(), tab_runtimes().bindings(), controllers().builds()));
  }

  WorkspaceFiles& workspace_files() { return *files_; }
  // The tab owners' methods come first and the file methods are added to the same table, so a test
  // can call either by name as the page does.
  shell::Methods Methods() {
    shell::Methods m = TabOwners::Methods();
    files_->AddMethods(m);
    return m;
  }

 private:
  // Destroyed before the TabOwners base, so the scope's references stay valid for as long as the
  // files use them.
  std::unique_ptr<WorkspaceFiles> files_;
};

// Two workspaces whose files differ by name, so a result tells which tab was asked, and out_,
// which lies in neither. tab_a is active at the start and no tab has a controller until
// RunController gives it one.
class TabWorkspaceTest : public testing::PrivateRootsTest {
 protected:
  TabWorkspaceTest() {
    // canonical throws for a path that does not exist, so the folders are made before it is
    // called.
    for (const std::string& d : {a_, b_, out_}) std::filesystem::create_directories(d);
    // Where the temporary folder is reached through a link, tests compare real places.
    a_ = std::filesystem::canonical(a_);
    b_ = std::filesystem::canonical(b_);
    out_ = std::filesystem::canonical(out_);
    std::filesystem::create_directories(a_ + "/src");
    Write(a_ + "/only-a.txt", "alpha");
    Write(b_ + "/only-b.txt", "beta");
    std::filesystem::create_directories(out_ + "/docs");
    Write(out_ + "/docs/guide.md", "# guide");
    tab_a_ = Tab("tab_a", a_);
    tab_b_ = Tab("tab_b", b_);
  }
  ~TabWorkspaceTest() override {
    // A tab that never went through RunController has a null ctrl and is skipped.
    for (const auto& tab : app_.tab_registry().OrderedTabs())
      if (tab->ctrl) tab->ctrl->Close();
  }

  // Adds a project tab whose ctrl stays null, which is the state in which registering an outside
  // folder is refused.
  std::shared_ptr<WorkspaceTab> Tab(const std::string& id, const std::string& root) {
    auto tab = std::make_shared<WorkspaceTab>();
    tab->id = id;
    tab->place.scope = "project";
    tab->place.workspace_root = root;
    app_.tab_steps().AddTab(tab);  // the first one added becomes active
    return tab;
  }
  // A real controller for the tab, running in its workspace.
  void RunController(const std::shared_ptr<WorkspaceTab>& tab) {
    // The controller gets the tab's own root, so the two agree when a folder is registered.
    // ASSERT_TRUE leaves only this helper; after a failed build the calling test goes on with a
    // null ctrl.
    control::ControllerOptions opts;
    opts.WorkspaceRoot = tab->place.workspace_root;
    auto built = control::New(std::move(opts));
    ASSERT_TRUE(built) << built.error().Text();
    tab->ctrl = *built;
  }
  WorkspaceFiles& files() { return app_.workspace_files(); }

  std::string a_ = dir_.Join("a");
  std::string b_ = dir_.Join("b");
  std::string out_ = dir_.Join("out");
  FilesOverTabs app_;
  std::shared_ptr<WorkspaceTab> tab_a_, tab_b_;
};

// The same calls are made before and after switching tabs, some through the page's method table
// and some directly, to show that no root is remembered from the earlier tab.
TEST_F(TabWorkspaceTest, TheActiveTabDecidesWhatThePageSees) {
  shell::Methods page = app_.Methods();
  Context ctx = Context::Background();
  auto read = [&](const std::string& path) { return (*page["ReadFile"](ctx, Json::array({path})))["body"]; };

  EXPECT_EQ(Names(files().ListDir("")), (std::vector<std::string>{"src/", "only-a.txt"}));
  EXPECT_EQ(read("only-a.txt"), "alpha");
  // The file exists, but only in b; from a it gets the same text as a path that leaves the
  // workspace.
  EXPECT_EQ(files().ReadFile("only-b.txt").err, "invalid path");

  // SetActiveTab answers an Error, which is false when the switch worked.
  ASSERT_FALSE(app_.tab_runtimes().opening().SetActiveTab("tab_b"));
  EXPECT_EQ(*page["ListDir"](ctx, Json::array({""})),
            Json::parse(R"([{"name":"only-b.txt","isDir":false}])"));
  EXPECT_EQ(read("only-b.txt"), "beta");
  // The expected path can be built from b_ because the fixture already replaced it with its
  // canonical form.
  EXPECT_EQ(files().InspectWorkspacePath("only-b.txt").absolute_path, b_ + "/only-b.txt");
  // Both workspaces hold a name that matches "only", so a single hit proves the search stayed in
  // b.
  auto found = files().SearchFileRefs("only");
  ASSERT_TRUE(found);
  EXPECT_EQ(Names(*found), (std::vector<std::string>{"only-b.txt"}));
  // Attachments land in the active tab's workspace.
  std::string stored = *files().SavePastedFile("notes.txt", "data:text/plain;base64," + Base64StdEncode("n"));
  // The stored path is relative to the workspace, so it is joined to b_ before reading.
  EXPECT_EQ(Read(b_ + "/" + stored), "n");
  // The workspace folder itself counts as inside: its path relative to b_ is ".", and the empty
  // display path and preview are left out of the JSON.
  EXPECT_EQ(Json(*files().AttachDropped(b_)), (Json{{"kind", "workspace"}, {"path", "."}, {"isDir", true}}));
}

// tab_a stays active throughout, so whatever is read from b can only come from the tab id that was
// passed.
TEST_F(TabWorkspaceTest, TabVariantsActOnTheNamedTab) {
  std::vector<std::string> revealed;
  // Records the path instead of showing it on the desktop; the empty Error reports success.
  files().reveal_action = [&](std::string_view path) {
    revealed.emplace_back(path);
    return Error{};
  };
  // Blanks around an id are trimmed, an empty id means the active tab (alpha comes from a), a file
  // of the other workspace is an invalid path, and an unknown id is an invalid tab.
  struct Case {
    std::string tab, path, body, err;
  } cases[] = {
      {"tab_b", "only-b.txt", "beta", ""},    {" tab_b ", "only-b.txt", "beta", ""},
      {"", "only-a.txt", "alpha", ""},        {"tab_a", "only-b.txt", "", "invalid path"},
      {"x", "only-a.txt", "", "invalid tab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.tab + "' " + c.path);
    FilePreview p = files().ReadFileForTab(c.tab, c.path);
    EXPECT_EQ(p.body, c.body);
    EXPECT_EQ(p.err, c.err);
  }
  EXPECT_EQ(*app_.workspace_files().WorkspaceBaseForTab("tab_b"), b_);
  EXPECT_EQ(app_.workspace_files().WorkspaceBaseForTab("x").error().Text(), "tab \"x\" not found");
  // The preview reports an unknown tab in its err field, while these calls return the full error.
  // For " x " the message quotes the trimmed id.
  EXPECT_EQ(files().RevealWorkspacePathForTab("x", "only-a.txt").Text(), "tab \"x\" not found");
  EXPECT_EQ(files().SaveWorkspaceImageAsForTab(" x ", "a.png").error().Text(), "tab \"x\" not found");
  ASSERT_FALSE(files().RevealWorkspacePathForTab("tab_b", "only-b.txt"));
  // Exactly one entry: the refused call for "x" above never reached the reveal action.
  EXPECT_EQ(revealed, (std::vector<std::string>{b_ + "/only-b.txt"}));
}

// Three ways out of a are tried: climbing with "..", an absolute path, and a link that lies in a
// but points into b.
TEST_F(TabWorkspaceTest, PathsLeavingTheTabsWorkspaceAreRefused) {
  ASSERT_EQ(::symlink((b_ + "/only-b.txt").c_str(), (a_ + "/to-b.txt").c_str()), 0);
  for (const std::string& path :
       std::vector<std::string>{"../b/only-b.txt", b_ + "/only-b.txt", "to-b.txt"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(files().ReadFile(path).err, "invalid path");
    EXPECT_EQ(files().ReadFileForTab("tab_a", path).err, "invalid path");
    EXPECT_EQ(files().InspectWorkspacePath(path).error, "outside_workspace");
  }
  // ListDir has no error to return, so a refusal shows as an empty list.
  EXPECT_TRUE(files().ListDir("../b").empty());
  EXPECT_TRUE(files().OpenWorkspacePath("../b/only-b.txt").Is(kErrInvalidArgument));
}

TEST_F(TabWorkspaceTest, OutsideFoldersBelongToTheActiveTabsController) {
  // No controller runs for the tab yet.
  auto dropped = files().AttachDropped(out_ + "/docs");
  // The drop gets as far as registration, since docs is a folder outside a, and fails there for
  // want of a controller.
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().Is(kErrWorkspaceNotReady)) << dropped.error().Text();

  RunController(tab_a_);
  auto registered = files().AttachDropped(out_ + "/docs");
  ASSERT_TRUE(registered) << registered.error().Text();
  DroppedItem folder = *registered;
  EXPECT_EQ(folder.kind, "workspace");
  // The page gets a token in place of the real path, and the real place only for display.
  EXPECT_TRUE(strings::HasPrefix(folder.path, "__kestrune_external_folder/")) << folder.path;
  EXPECT_EQ(folder.display_path, out_ + "/docs");
  std::vector<DirEntry> entries = files().ListDir(folder.path);
  ASSERT_EQ(Names(entries), (std::vector<std::string>{"guide.md"}));
  // An entry's path can be handed straight back to ReadFile, with the registered folder resolved
  // again from it.
  EXPECT_EQ(files().ReadFile(entries[0].path).body, "# guide");

  // The other tab's controller never heard of the folder.
  ASSERT_FALSE(app_.tab_runtimes().opening().SetActiveTab("tab_b"));
  // tab_b has no controller here, so the token that worked a moment ago leads nowhere.
  EXPECT_TRUE(files().ListDir(folder.path).empty());
  EXPECT_EQ(files().ReadFile(entries[0].path).body, "");
  dropped = files().AttachDropped(out_ + "/docs");
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().Is(kErrWorkspaceNotReady));
}

class TabWorkspaceWithoutTabs : public testing::PrivateRootsTest {};

// Not the working directory, which is wherever the program happened to start.
TEST_F(TabWorkspaceWithoutTabs, TheGlobalWorkspaceIsTheWorkspace) {
  FilesOverTabs app;
  EXPECT_EQ(app.workspace_files().ActiveWorkspaceRoot(), GlobalTabWorkspaceRoot());
  EXPECT_TRUE(strings::HasPrefix(app.workspace_files().ActiveWorkspaceRoot(), dir_.Join("state")))
      << app.workspace_files().ActiveWorkspaceRoot();
  // A blank id is trimmed to empty and falls back to the global root instead of failing.
  EXPECT_EQ(*app.workspace_files().WorkspaceBaseForTab("  "), *WorkspaceBaseFromRoot(GlobalTabWorkspaceRoot()));
  // A named tab gets no such fallback.
  EXPECT_EQ(app.workspace_files().WorkspaceBaseForTab("tab_1").error().Text(), "tab \"tab_1\" not found");
  // "/" is an existing folder, so the refusal comes from the absent tab and not from the path.
  EXPECT_TRUE(app.workspace_files().RegisterExternalFolderWithActiveTab("/").error().Is(kErrWorkspaceNotReady));
}

}  // namespace
}  // namespace kestrune::desktop
