/*
 * Checks which paths count as program state, then runs the ignore file's installation against real
 * temporary directories. The fixture creates an empty program folder, and its tests put different
 * things under the ignore name and look at what is left afterwards. Many cases expect success with
 * nothing written, so the state on disk is checked as well as the returned error.
 */
#include "fileutil/program_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/strings.h"
#include "fileutil/root.h"
#include "fileutil/test_util.h"

namespace kestrune::fileutil {
namespace {

using testing::ReadFileOrDie;
using testing::TempDir;
using testing::WriteFileOrDie;

TEST(ProgramFolder, NamesOnlyTheProgramsOwnFiles) {
  // The lock suffix begins with a dot, so "kestrune.lock" alone does not match, while
  // "kestrune.toml.kestrune.lock" does without any program folder. State files count only directly
  // in the folder, which is why the same name under skills is false.
  struct Case {
    std::string path;
    bool program;
  } cases[] = {
      {".kestrune/settings.json.kestrune.lock", true},
      {".kestrune/skills/s/SKILL.md.kestrune.lock", true},
      {".kestrune/kestrune.toml.kestrune.lock", true},
      {"kestrune.toml.kestrune.lock", true},
      {".kestrune/desktop-topic-titles.json", true},
      {"sub/.kestrune/desktop-topic-auto-title-meta.json", true},
      {".kestrune/attachments/clipboard-1.png", true},
      {".kestrune/autoresearch/t1/state/progress.json", true},
      {"./.kestrune/../.kestrune/desktop-topic-created-at.json", true},
      // What a team commits, and look-alikes elsewhere.
      {".kestrune/settings.json", false},
      {".kestrune/skills/s/SKILL.md", false},
      {".kestrune/commands/x.md", false},
      {".kestrune/knowledge-project-id", false},
      {".kestrune/.gitignore", false},
      {".kestrune/attachments", false},
      {"desktop-topic-titles.json", false},
      {"docs/attachments/a.png", false},
      {".kestrune/skills/desktop-topic-titles.json", false},
      {"kestrune.lock", false},
  };
  // The path is streamed into the failure message, since the loop gives one line number for all
  // rows.
  for (const auto& c : cases) EXPECT_EQ(IsProgramStatePath(c.path), c.program) << c.path;
}

class ProgramFolderIgnore : public ::testing::Test {
 protected:
  ProgramFolderIgnore() { ::mkdir(dir_.Join(".kestrune").c_str(), 0700); }
  // Opens the folder afresh on each call, as a caller would, and passes on errors from opening it,
  // so a broken setup is not mistaken for a file left alone.
  Error Ensure() {
    auto root = Root::Open(dir_.path());
    if (!root) return root.error();
    auto folder = root->OpenDir(kProgramFolder);
    if (!folder) return folder.error();
    return EnsureProgramFolderIgnore(*folder);
  }
  std::string Ignore() const { return dir_.Join(".kestrune/.gitignore"); }
  TempDir dir_;
};

TEST_F(ProgramFolderIgnore, WritesItsOwnAndLeavesAnyoneElses) {
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(Ensure());
  EXPECT_EQ(ReadFileOrDie(Ignore()), ProgramFolderIgnoreText());
  // An older text of the program's is brought up to date.
  const std::string marker = std::string(strings::SplitN(ProgramFolderIgnoreText(), "\n", 2)[0]);
  // Marker first and shorter than the current text: the prefix matches but the content differs,
  // which is the one case where an existing file is rewritten.
  WriteFileOrDie(Ignore(), marker + "\n*.kestrune.lock\n");
  ASSERT_FALSE(Ensure());
  EXPECT_EQ(ReadFileOrDie(Ignore()), ProgramFolderIgnoreText());
  // The user's own file, a link and a fifo under the name stay as they are.
  WriteFileOrDie(Ignore(), "# mine\nnotes/\n");
  ASSERT_FALSE(Ensure());
  EXPECT_EQ(ReadFileOrDie(Ignore()), "# mine\nnotes/\n");
  ASSERT_EQ(::unlink(Ignore().c_str()), 0);
  WriteFileOrDie(dir_.Join("elsewhere"), "keep\n");
  // The link's target is a readable regular file without the marker. Its content is checked next,
  // to show that nothing was written through the link.
  ASSERT_EQ(::symlink(dir_.Join("elsewhere").c_str(), Ignore().c_str()), 0);
  ASSERT_FALSE(Ensure());
  EXPECT_EQ(ReadFileOrDie(dir_.Join("elsewhere")), "keep\n");
  ASSERT_EQ(::unlink(Ignore().c_str()), 0);
  ASSERT_EQ(::mkfifo(Ignore().c_str(), 0600), 0);
  // No process has the fifo open for writing, so a blocking open would hang the test here.
  ASSERT_FALSE(Ensure());
  struct stat st {};
  // lstat reports on the name itself without opening it, so the check cannot block and would
  // notice a regular file put in the fifo's place.
  ASSERT_EQ(::lstat(Ignore().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(ProgramFolderIgnore, AboveFindsTheFolderAndNeverFollowsALinkToIt) {
  // skills/s is not created: only the program folder has to exist, because the climb does not
  // touch the disk.
  ASSERT_FALSE(EnsureProgramFolderIgnoreAbove(dir_.Join(".kestrune/skills/s")));
  EXPECT_EQ(ReadFileOrDie(Ignore()), ProgramFolderIgnoreText());
  // A path in no program folder writes nothing.
  ASSERT_FALSE(EnsureProgramFolderIgnoreAbove(dir_.Join("other/dir")));
  // A program folder that is a link out of its parent is not written through.
  TempDir outside;
  const std::string linked = dir_.Join("repo");
  ::mkdir(linked.c_str(), 0700);
  ASSERT_EQ(::symlink(outside.path().c_str(), (linked + "/.kestrune").c_str()), 0);
  // Refusing the link is reported as success, so only the next line, which looks in the link's
  // target, can show that the folder was not followed.
  ASSERT_FALSE(EnsureProgramFolderIgnoreAbove(linked + "/.kestrune"));
  EXPECT_EQ(::access(outside.Join(".gitignore").c_str(), F_OK), -1);
}

}  // namespace
}  // namespace kestrune::fileutil
