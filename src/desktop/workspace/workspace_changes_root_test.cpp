// The change path rule, the root rule and pinned roots over real directories.
#include "desktop/workspace/workspace_changes_root.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/workspace/workspace_changes_test_util.h"
#include "fileutil/fileidentity/fileidentity.h"

namespace kestrune::desktop {
namespace {

// Checks the path rule and the root rule with tables of accepted and refused strings, then pins
// real temporary directories to check identity, handle ownership and tokens. The pinned tests
// rename or replace a directory behind an open root and compare the identity found at a path with
// that of the handle. Handle ownership is judged by asking the kernel whether a descriptor number
// is still open, not just by the state of the root object.
TEST(WorkspaceChangePaths, OnlyPathsOutsideTheHiddenNames) {
  struct Case {
    std::string path;
    bool allowed;
  } cases[] = {
      {"", false},
      {".", false},
      {"./", false},
      {"   ", false},
      {"a/../b", true},
      {"src/main.cpp", true},
      {"src/.DS_Store", false},
      {"Thumbs.db", false},
      {"x/__MACOSX/y", false},
      {".grok/config", false},
      {"a/.repair-backups/f", false},
      {"VARNODEX/x", false},
      {".varnodex/state.json", false},
      {"docs/varnodex.md", false},
      {"VarNodex.TOML", false},
      {"varnodex.md/notes.txt", true},
      {"varnodex.toml/x", true},
      {".grokker", true},
      {"my.ds_store.txt", true},
      {"a/ .grok /b", false},  // segments are compared trimmed
      // The desktop's own topic files, and only they, of the project or one inside it.
      {".kestrune/desktop-topic-titles.json", false},
      {".kestrune/desktop-topic-title-sources.json", false},
      {".kestrune/desktop-topic-created-at.json", false},
      {".kestrune/desktop-topic-auto-title-meta.json", false},
      {"./.kestrune//desktop-topic-titles.json", false},
      {"inner/.kestrune/desktop-topic-titles.json", false},
      {".kestrune/commands/review.md", true},
      {".kestrune/autoresearch/t1/state/task_spec.json", true},
      {".kestrune/desktop-topic-titles.json.bak", true},
      {".kestrune/desktop-topic-titles.json/x", true},
      {"desktop-topic-titles.json", true},
      {"notes/desktop-topic-titles.json", true},
  };
  // The quotes make the empty and blank cases readable in a failure message.
  for (const auto& c : cases) EXPECT_EQ(WorkspaceChangePathAllowed(c.path), c.allowed) << "'" << c.path << "'";
}

TEST(WorkspaceChangePaths, RootsOutsideHiddenFoldersAndNetworkPaths) {
  struct Case {
    std::string root;
    bool allowed;
  } cases[] = {
      {"/", true},
      {"/home/me/project", true},
      {"/Users/me/.varnodex/p", false},
      {"/home/me/.grok/project", false},
      {"work/dir", true},
      {"", false},
      {".", false},
      {"C:\\", true},
      {"c:/work", true},
      {"C:\\work\\.grok", false},
      {"C:work", false},
      {"1:\\x", false},
      {"\\\\server\\share", false},
      {"//host/share", false},
      {"\\??\\C:\\x", false},
      {"\\??", false},
  };
  for (const auto& c : cases) EXPECT_EQ(WorkspaceChangeAbsoluteRootAllowed(c.root), c.allowed) << c.root;
  // An ordinary path is not the drive-letter form at all.
  EXPECT_FALSE(WorkspaceChangeWindowsAbsoluteRootAllowed("/home/me").recognised);
  // Both fields are required, because allowed has a meaning only for a recognised form.
  WindowsRootVerdict drive = WorkspaceChangeWindowsAbsoluteRootAllowed("C:\\");
  EXPECT_TRUE(drive.recognised && drive.allowed);
}

class PinnedRoot : public testing::GitWorkspaceTest {};

TEST_F(PinnedRoot, ARootReplacedAtItsPathIsNoLongerCurrent) {
  const std::string dir = tmp_ + "/w";
  std::filesystem::create_directories(dir);
  auto root = OpenWorkspaceChangeRoot(dir);
  ASSERT_TRUE(root) << root.error().Text();
  EXPECT_EQ(root->Base(), dir);
  EXPECT_EQ(root->Identity(), *fileutil::fileidentity::Path(dir));
  EXPECT_TRUE(root->StillCurrent());
  // After the move nothing exists at Base, so identifying it afresh fails, while the open handle
  // is unaffected.
  std::filesystem::rename(dir, tmp_ + "/moved");
  EXPECT_FALSE(root->StillCurrent());
  // A new directory under the old name has another inode while the moved one still exists, so a
  // matching path is not enough.
  std::filesystem::create_directories(dir);
  EXPECT_FALSE(root->StillCurrent());
  // The handle still reaches the first directory.
  EXPECT_EQ(*fileutil::fileidentity::File(root->Dir().fd()), *fileutil::fileidentity::Path(tmp_ + "/moved"));

  auto missing = OpenWorkspaceChangeRoot(tmp_ + "/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(strings::HasPrefix(missing.error().Text(), "open workspace root: ")) << missing.error().Text();
  // A default-constructed root has no path, handle or identity and so must not count as current.
  EXPECT_FALSE(WorkspaceChangeRoot().StillCurrent());
}

TEST_F(PinnedRoot, CloseNeverClosesAReleasedHandle) {
  auto root = OpenWorkspaceChangeRoot(tmp_);
  ASSERT_TRUE(root);
  // Ownership passes to released, so the two Close calls below must have nothing left to close.
  fileutil::File released = root->ReleaseSnapshotRoot();
  ASSERT_TRUE(released.valid());
  root->Close();
  root->Close();
  EXPECT_FALSE(root->Dir().valid());
  // F_GETFD succeeds only for an open descriptor; an invalid Dir() alone would not show that the
  // number survived.
  EXPECT_GE(::fcntl(released.fd(), F_GETFD), 0) << "the released handle was closed";

  auto other = OpenWorkspaceChangeRoot(tmp_);
  ASSERT_TRUE(other);
  const int fd = other->Dir().fd();
  other->Close();
  EXPECT_LT(::fcntl(fd, F_GETFD), 0);
  // A second Close must do nothing, since the descriptor number may by then belong to another
  // file.
  other->Close();
}

TEST_F(PinnedRoot, TokensAndHandleIdentities) {
  auto root = OpenWorkspaceChangeRoot(tmp_);
  ASSERT_TRUE(root);
  const std::string token = WorkspaceRootToken(root->Identity());
  // "root-" is 5 characters and 16 bytes in hexadecimal are 32, giving 37.
  EXPECT_EQ(token.size(), 37u);
  EXPECT_TRUE(strings::HasPrefix(token, "root-"));
  EXPECT_EQ(token, WorkspaceRootToken(root->Identity()));
  EXPECT_NE(token, WorkspaceRootToken(root->Identity() + "0"));

  auto rooted = fileutil::Root::Open(tmp_);
  ASSERT_TRUE(rooted);
  // Two handles opened separately on one directory must agree, since identity comes from the
  // directory and not from the handle.
  EXPECT_EQ(*WorkspaceRootHandleIdentity(&*rooted), root->Identity());
  EXPECT_EQ(WorkspaceRootHandleIdentity(nullptr).error().Text(), "workspace root handle is nil");

  control::CheckpointProvenanceSnapshot snap;
  snap.Current = true;
  // The unclean spelling shows that the directories are not compared as raw text.
  snap.Journal.root = tmp_ + "/./";
  snap.Journal.root_identity = root->Identity();
  EXPECT_TRUE(WorkspaceBindingMatchesRoot(tmp_, root->Identity(), snap));
  // Each of these three refusals changes one input from the matching case above, so a failure
  // points to the value that was not compared.
  EXPECT_FALSE(WorkspaceBindingMatchesRoot(tmp_, " ", snap));
  EXPECT_FALSE(WorkspaceBindingMatchesRoot(tmp_ + "/x", root->Identity(), snap));
  EXPECT_FALSE(WorkspaceBindingMatchesRoot(tmp_, root->Identity() + "0", snap));
  // Root and identity still match here, so Current alone decides the result.
  snap.Current = false;
  EXPECT_FALSE(WorkspaceBindingMatchesRoot(tmp_, root->Identity(), snap));
}

}  // namespace
}  // namespace kestrune::desktop
