/*
 * Runs the workspace file features against real folders, files and links on disk. The fixture's
 * files_ object takes the calls, while out_ stands for a folder beside the workspace and window_
 * records what was opened or revealed. Confinement tests send the same paths through listing,
 * inspecting, reading, opening and revealing, so that the features must agree on what lies inside.
 * The remaining tests cover listing rules, search, the working directory fallback and the methods
 * bound for the page, which take JSON arguments and hand back JSON or an error.
 */
#include "desktop/settings/workspace_files.h"

#include <gtest/gtest.h>

#include "desktop/app/app.h"
#include "desktop/core/workspace_files_paths.h"
#include "desktop/settings/media_route.h"
#include "desktop/settings/workspace_files_test_util.h"

namespace kestrune::desktop {
namespace {

using testing::Names;
using testing::WorkspaceTest;

// Folders holding the same two files inside the workspace, outside it and at the
// top above both, reached by plain paths and by links that leave, or leave and come
// back.
class Confinement : public testing::WorkspaceTest {
 protected:
  // The base SetUp is not called, so out_, top_ and the W() paths must already be usable once the
  // fixture is constructed.
  void SetUp() override {
    for (const std::string& dir : {W("sub"), out_, top_.path()}) {
      // The text names its own folder, so a read that lands in the wrong copy shows up in the body
      // and not just as a success.
      Write(dir + "/f.txt", "text of " + dir);
      Write(dir + "/p.png", testing::TinyPNG());
    }
    Link("../out", W("leak"));
    Link(out_, W("leakabs"));
    // Follows ../out/back2 out of the workspace and from there into sub again. The second link is
    // made one line later, which works because a symbolic link needs no existing target.
    Link("../out/back2", W("back"));
    Link(W("sub"), O("back2"));
    Link(W("sub"), W("backabs"));
    Link("../out/f.txt", W("leakfile"));
    Link("../out/none", W("dangling"));
  }
};

// The refused folders hold the same two files as sub, so an empty answer there means refusal and
// not absence. For example, "sub/../leak" looks like a path within the workspace but ends in out,
// while "back" passes through out and ends in sub.
TEST_F(Confinement, EveryFeatureRefusesOrAllowsAlike) {
  struct Case {
    std::string dir;
    bool allowed;
  } cases[] = {{"..", false},      {"../out", false}, {out_, false},          {top_.path(), false},
               {W("sub"), true},   {"sub", true},     {"./sub/../sub", true}, {"leak", false},
               {"leakabs", false}, {"back", true},    {"backabs", true},      {"sub/../leak", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(files_.ListDir(c.dir).size(), c.allowed ? 2u : 0u);
    WorkspacePathInfo info = files_.InspectWorkspacePath(c.dir + "/f.txt");
    EXPECT_EQ(info.error, c.allowed ? "" : "outside_workspace");
    // A refused file is reported as not existing although it is there, so the answer gives nothing
    // away about places outside.
    EXPECT_EQ(info.exists, c.allowed);
    FilePreview text = files_.ReadFile(c.dir + "/f.txt");
    // Each allowed spelling must reach the one copy in sub, "back" and "backabs" included.
    EXPECT_EQ(text.body, c.allowed ? "text of " + W("sub") : "");
    EXPECT_EQ(text.err, c.allowed ? "" : "invalid path");
    FilePreview image = files_.ReadFile(c.dir + "/p.png");
    EXPECT_EQ(image.url.empty(), !c.allowed);
    if (c.allowed) {
      // The URL works only with the token store of the object that issued it, hence
      // files_.MediaTokens() and not a fresh store.
      EXPECT_EQ(ServeWorkspaceMedia(files_.MediaTokens(), {"GET", image.url, {}, ""}).status, 200);
    }
  }
}

TEST_F(Confinement, LinksToFilesOutsideAndDanglingLinksAreOutside) {
  // A link's destination decides even when nothing exists there: "dangling" and "leak/none.txt"
  // must give outside_workspace, not not_found.
  for (std::string path : {"leakfile", "dangling", "leak/none.txt"}) {
    EXPECT_EQ(files_.InspectWorkspacePath(path).error, "outside_workspace") << path;
    EXPECT_EQ(files_.ReadFile(path).err, "invalid path") << path;
  }
  // The length 19 keeps the embedded NUL: 9 characters, the NUL, then 9 more. Without it the
  // string would end at "sub/f.txt", an existing file, and the check would test nothing.
  EXPECT_EQ(files_.InspectWorkspacePath(std::string("sub/f.txt\0/../p.png", 19)).error, "invalid_path");
  EXPECT_EQ(files_.InspectWorkspacePath("sub/none.txt").error, "not_found");
  EXPECT_EQ(files_.InspectWorkspacePath("none/deeper.txt").error, "not_found");
}

TEST_F(Confinement, OpenAndRevealGetTheRealPlaceOrInvalidArgument) {
  ASSERT_FALSE(files_.OpenWorkspacePath("back/f.txt"));
  ASSERT_FALSE(files_.RevealWorkspacePath("sub"));
  // Refused calls must also leave no trace in the window, which the exact list at the end of the
  // test confirms.
  EXPECT_TRUE((files_.OpenWorkspacePath("leak/f.txt")).Is(kErrInvalidArgument));
  EXPECT_TRUE((files_.RevealWorkspacePath("../out")).Is(kErrInvalidArgument));
  EXPECT_TRUE((files_.RevealWorkspacePathForTab("", "leakabs")).Is(kErrInvalidArgument));
  // An unknown tab is reported as such even though the path is fine, while the empty tab id above
  // gets as far as the path check.
  EXPECT_EQ(files_.RevealWorkspacePathForTab("tab_x", "sub").Text(), "tab \"tab_x\" not found");
  ASSERT_FALSE(files_.RevealPath(" " + O("f.txt") + " "));  // revealing anything is its job
  EXPECT_TRUE((files_.RevealPath("  ")).Is(kErrInvalidArgument));
  // The expected paths are resolved with realpath because the window must receive the place behind
  // the links: "back/f.txt" arrives as the real sub/f.txt.
  char real[PATH_MAX];
  ASSERT_NE(::realpath(W("sub").c_str(), real), nullptr);
  EXPECT_EQ(window_.Opened(),
            (std::vector<std::string>{std::string(real) + "/f.txt", "reveal " + std::string(real),
                                      "reveal " + O("f.txt")}));
}

TEST_F(WorkspaceTest, ListingHidesFixedNamesAndFoldersAndLeavesLinksOut) {
  for (std::string dir : {"node_modules", ".git", "dist", "tmp", "stage", "src/dist", "src/node_modules",
                          "desktop/build", "desktop/frontend/dist", "Zeta", "alpha"})
    std::filesystem::create_directories(W(dir));
  for (std::string file : {"bin", "Readme.md", "b.txt", "a.go", "Thumbs.db", ".DS_Store", ".env"})
    Write(W(file), "x");
  // Neither link nor the pipe may appear in the listing, although the Confinement tests show that
  // a linked folder can be listed when named directly.
  Link("a.go", W("link.go"));
  Link("alpha", W("linkdir"));
  ::mkfifo(W("pipe").c_str(), 0644);

  // Folders come first with a trailing slash, then files, each group sorted without regard to
  // case: "src/" precedes "Zeta/", and "bin" precedes "Readme.md".
  EXPECT_EQ(Names(files_.ListDir("")),
            (std::vector<std::string>{"alpha/", "desktop/", "src/", "Zeta/", ".env", "a.go", "b.txt", "bin",
                                      "Readme.md"}));
  EXPECT_EQ(Names(files_.ListDir(".")), Names(files_.ListDir("")));
  // node_modules is hidden below the top as well, whereas dist is hidden at the top but shown
  // inside src.
  EXPECT_EQ(Names(files_.ListDir("src")), (std::vector<std::string>{"dist/"}));
  EXPECT_EQ(Names(files_.ListDir("/desktop/")), (std::vector<std::string>{}));
  // The key is formed from the folder as named, not cleaned.
  EXPECT_EQ(Names(files_.ListDir("./desktop")), (std::vector<std::string>{"build/", "frontend/"}));
  EXPECT_EQ(Names(files_.ListDir("desktop/frontend")), (std::vector<std::string>{}));
  EXPECT_EQ(Names(files_.ListDir(W("src"))), (std::vector<std::string>{"dist/"}));
  // A file or a missing folder gives an empty list, the same answer as a refused one.
  EXPECT_TRUE(files_.ListDir("a.go").empty());
  EXPECT_TRUE(files_.ListDir("missing").empty());
}

TEST_F(WorkspaceTest, InspectReportsWhatItFound) {
  Write(W("docs/guide.md"), "# guide");
  WorkspacePathInfo info = files_.InspectWorkspacePath("  docs/guide.md ");
  // The reference is the trimmed input, and no error key is written on success. The blank case
  // below likewise drops its empty texts and keeps both flags.
  EXPECT_EQ(Json(info), (Json{{"reference", "docs/guide.md"},
                              {"relativePath", "docs/guide.md"},
                              {"absolutePath", W("docs/guide.md")},
                              {"name", "guide.md"},
                              {"exists", true},
                              {"isDir", false}}));
  EXPECT_EQ(files_.InspectWorkspacePath(W("docs")).relative_path, "docs");
  EXPECT_TRUE(files_.InspectWorkspacePath(W("docs")).is_dir);
  WorkspacePathInfo blank = files_.InspectWorkspacePath("   ");
  EXPECT_EQ(Json(blank), (Json{{"exists", false}, {"isDir", false}, {"error", "invalid_path"}}));
}

TEST_F(WorkspaceTest, SearchOffersWorkspaceMatchesThenOutsideFolders) {
  Write(W("src/config.go"), "x");
  Write(O("configure.sh"), "x");
  // Makes the outside folder searchable. Its match is named relative to that folder, so
  // display_path carries the full path to tell it apart from workspace files.
  ASSERT_TRUE(ctrl_->RegisterExternalFolderRef(out_));
  auto found = files_.SearchFileRefs("config");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].name, "src/config.go");
  EXPECT_EQ((*found)[1].name, "configure.sh");
  EXPECT_EQ((*found)[1].display_path, O("configure.sh"));
}

TEST_F(WorkspaceTest, WithoutAnActiveTabTheWorkingDirectoryIsTheWorkspace) {
  files_.SetScope(nullptr);
  Write(top_.Join("cwd/here.txt"), "here");
  char old[PATH_MAX];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(top_.Join("cwd").c_str()), 0);
  FilePreview p = files_.ReadFile("here.txt");
  // The working directory belongs to the whole process, so it is put back before the body is
  // checked.
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_EQ(p.body, "here");
}

}  // namespace
}  // namespace kestrune::desktop

namespace kestrune::desktop {
namespace {

TEST_F(WorkspaceTest, ThePageReachesEveryFeatureByName) {
  App app;
  shell::Methods bound = app.Methods();
  for (std::string name : {"ListDir",
                           "SearchFileRefs",
                           "InspectWorkspacePath",
                           "ReadFile",
                           "ReadFileForTab",
                           "OpenWorkspacePath",
                           "RevealWorkspacePath",
                           "RevealWorkspacePathForTab",
                           "RevealPath",
                           "SavePastedImage",
                           "SaveClipboardImage",
                           "SavePastedFile",
                           "AttachmentDataURL",
                           "AttachDropped",
                           "CopyWorkspaceImage",
                           "CopyWorkspaceImageForTab",
                           "SaveWorkspaceImageAs",
                           "SaveWorkspaceImageAsForTab",
                           "PickExportFile",
                           "SaveExportFile"})
    EXPECT_TRUE(bound.count(name)) << name;

  // A separate map bound to files_ makes the calls below act on the fixture's workspace instead of
  // the App's.
  shell::Methods m;
  files_.AddMethods(m);
  Write(W("a.txt"), "hello");
  Context ctx = Context::Background();
  EXPECT_EQ((*m["ReadFile"](ctx, Json::array({"a.txt"})))["body"], "hello");
  EXPECT_EQ(*m["AttachDropped"](ctx, Json::array({ws_})),
            (Json{{"kind", "workspace"}, {"path", "."}, {"isDir", true}}));
  // No match must arrive as an empty JSON array, not null; the single letter finds nothing even
  // though a.txt exists.
  EXPECT_EQ(*m["SearchFileRefs"](ctx, Json::array({"a"})), Json::array());
  EXPECT_EQ(*m["ListDir"](ctx, Json::array({"../"})), Json::array());
  // Arguments are counted from one, and a missing third one is reported like one of the wrong
  // type.
  EXPECT_EQ(m["SaveExportFile"](ctx, Json::array({"x", "y"})).error().Text(),
            "argument 3 must be true or false");
  EXPECT_EQ(m["ReadFile"](ctx, Json::array({1})).error().Text(), "argument 1 must be a text");
  EXPECT_EQ(m["OpenWorkspacePath"](ctx, Json::array({"../out"})).error().Text(), "invalid argument");
}

}  // namespace
}  // namespace kestrune::desktop
