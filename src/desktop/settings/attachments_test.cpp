/*
 * Checks what becomes of files and folders dropped or pasted into the desktop: some are copied
 * under .kestrune/attachments in the workspace, others are kept as references. AttachDropped makes
 * that choice, and the path it returns is fed back into ListDir, ReadFile and InspectWorkspacePath
 * to show that the reference can be used. Pasted data URLs are decoded to files, and an image is
 * read back as a URL. The cases share the fixture's files_ and workspace; two of them also watch
 * the process's working directory, which stands in for the workspace when no tab is active.
 */
#include "control/attachments.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/filepath.h"
#include "base/strings.h"
#include "desktop/settings/workspace_files_test_util.h"
#include "fileutil/os_error.h"
#include "fileutil/test_util.h"

namespace kestrune::desktop {
namespace {

using fileutil::testing::Exists;
using fileutil::testing::ReadFileOrDie;
using testing::WorkspaceTest;

TEST_F(WorkspaceTest, DroppedItemsBecomeAttachmentsOrReferences) {
  // The upper-case extension is deliberate: the preview below must still be recognised as
  // image/png.
  Write(O("Shot.PNG"), testing::TinyPNG());
  Write(O("notes.txt"), "notes");
  Write(W("src/main.go"), "package main");
  // Past the image limit, so only a reference can carry it.
  Write(W("huge.png"), testing::TinyPNG() + std::string(control::kAttachmentImageMaxBytes, 'x'));

  DroppedItem image = *files_.AttachDropped(O("Shot.PNG"));
  EXPECT_EQ(image.kind, "attachment");
  EXPECT_TRUE(strings::HasPrefix(image.path, ".kestrune/attachments/")) << image.path;
  EXPECT_EQ(ReadFileOrDie(W(image.path)), testing::TinyPNG());
  EXPECT_TRUE(strings::HasPrefix(image.preview_url, "data:image/png;base64,")) << image.preview_url;

  DroppedItem file = *files_.AttachDropped(O("notes.txt"));
  // Comparing the whole object also shows that a plain file carries no preview and no isDir field.
  EXPECT_EQ(Json(file), (Json{{"kind", "attachment"}, {"path", file.path}}));
  EXPECT_EQ(ReadFileOrDie(W(file.path)), "notes");

  EXPECT_EQ(Json(*files_.AttachDropped(W("huge.png"))), (Json{{"kind", "workspace"}, {"path", "huge.png"}}));
  EXPECT_EQ(Json(*files_.AttachDropped(W("src"))),
            (Json{{"kind", "workspace"}, {"path", "src"}, {"isDir", true}}));
  // The workspace root is referred to as ".", not by an empty path.
  EXPECT_EQ(Json(*files_.AttachDropped(ws_)), (Json{{"kind", "workspace"}, {"path", "."}, {"isDir", true}}));
  EXPECT_TRUE(fileutil::IsNotExist(files_.AttachDropped(O("missing")).error()));
}

TEST_F(WorkspaceTest, ADroppedOutsideFolderIsBrowsedThroughItsReference) {
  Write(O("docs/guide.md"), "# guide");
  Write(O("docs/shot.png"), testing::TinyPNG());
  // The target resolves from inside docs, so the link leads back to the workspace.
  Link("../../ws", O("docs/back"));
  DroppedItem folder = *files_.AttachDropped(O("docs"));
  EXPECT_EQ(folder.kind, "workspace");
  EXPECT_TRUE(folder.is_dir);
  EXPECT_TRUE(strings::HasPrefix(folder.path, "__kestrune_external_folder/")) << folder.path;
  EXPECT_EQ(folder.display_path, O("docs"));

  std::vector<DirEntry> entries = files_.ListDir(folder.path);
  // Three names lie in the folder, but the link is left out of the listing.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "guide.md");
  EXPECT_EQ(entries[0].display_path, O("docs/guide.md"));
  EXPECT_EQ(files_.ReadFile(entries[0].path).body, "# guide");
  EXPECT_EQ(files_.InspectWorkspacePath(entries[0].path).absolute_path, O("docs/guide.md"));
  // An image is handed over as a URL, where the text file above came back in body.
  EXPECT_FALSE(files_.ReadFile(entries[1].path).url.empty());
  // A link inside the outside folder still may not lead out of it.
  EXPECT_EQ(files_.ReadFile(folder.path + "/back/x").err, "invalid path");
}

TEST_F(WorkspaceTest, FolderDropsNeedAReadyWorkspace) {
  // Without an active tab the working directory is the workspace.
  active_ = false;
  char old[PATH_MAX];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  // The working directory belongs to the whole process, so it is put back before the result is
  // checked; a failed assertion would otherwise leave later tests in the wrong place.
  ASSERT_EQ(::chdir(ws_.c_str()), 0);
  auto dropped = files_.AttachDropped(out_);
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().Is(kErrWorkspaceNotReady));
  // The second callback reports why the workspace isn't ready, and its text must reach the caller
  // unchanged.
  files_.SetScope(std::make_shared<SessionWorkspaceScope>(
      [this] { return ctrl_; },
      [] { return Error::New("workspace failed to restart with corrected root"); }));
  dropped = files_.AttachDropped(out_);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().Text(), "workspace failed to restart with corrected root");
}

TEST_F(WorkspaceTest, PastedContentLandsInTheActiveWorkspaceWithoutMovingTheWorkingDirectory) {
  char before[PATH_MAX];
  ASSERT_NE(::getcwd(before, sizeof before), nullptr);
  std::string png_url = "data:image/png;base64," + Base64StdEncode(testing::TinyPNG());
  std::string image = *files_.SavePastedImage(png_url);
  EXPECT_EQ(ReadFileOrDie(W(image)), testing::TinyPNG());
  // The round trip gives back exactly the URL that was pasted.
  EXPECT_EQ(*files_.AttachmentDataURL(image), png_url);
  std::string file = *files_.SavePastedFile("report.csv", "data:text/csv;base64," + Base64StdEncode("a,b\n"));
  EXPECT_TRUE(strings::HasSuffix(file, ".csv")) << file;
  EXPECT_EQ(ReadFileOrDie(W(file)), "a,b\n");
  // The payload after the comma is empty, so zero bytes fall below the lower limit.
  EXPECT_EQ(files_.SavePastedImage("data:image/png;base64,").error().Text(),
            "pasted image must be between 1 byte and 10 MB");
  EXPECT_EQ(files_.AttachmentDataURL("../out/x.png").error().Text(),
            "attachment path is outside .kestrune/attachments");
  char after[PATH_MAX];
  ASSERT_NE(::getcwd(after, sizeof after), nullptr);
  EXPECT_STREQ(before, after);
  // An unchanged working directory isn't enough: the image must not have been saved beneath it
  // either.
  EXPECT_FALSE(Exists(std::string(before) + "/.kestrune/attachments/" + filepath::Base(image)));
}

}  // namespace
}  // namespace kestrune::desktop
