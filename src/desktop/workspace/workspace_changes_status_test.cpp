// The status probe against real repositories, its parsers, its bounds, and
// repositories whose own configuration names programs for git to run.
#include "desktop/workspace/workspace_changes_status.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/format.h"
#include "desktop/workspace/workspace_changes_git.h"
#include "desktop/workspace/workspace_changes_test_util.h"

namespace kestrune::desktop {
namespace {

using namespace std::chrono_literals;
using E = GitStatusEntry;

TEST(WorkspaceGitParse, PorcelainRecordsAndPaths) {
  using namespace std::string_view_literals;
  auto rename = ParseGitStatusPorcelainZPartial("R  new.txt\0old.txt\0 M x\0??\0"sv, -1);
  EXPECT_EQ(rename.entries, (std::vector<E>{{"new.txt", "old.txt", "R"}, {"x", "", "M"}}));
  EXPECT_FALSE(rename.limited);
  // Limited only when a further record of four bytes or more follows.
  EXPECT_FALSE(ParseGitStatusPorcelainZPartial(" M a\0 M b\0ab\0"sv, 2).limited);
  EXPECT_TRUE(ParseGitStatusPorcelainZPartial(" M a\0 M b\0 M c\0"sv, 2).limited);
  // A rename whose old path was cut off is kept, with old_path empty.
  EXPECT_EQ(ParseGitStatusPorcelainZPartial("R  only\0"sv, -1).entries, (std::vector<E>{{"only", "", "R"}}));

  EXPECT_EQ(ParseWorkspaceGitPathsZPartial("a\0\0b\0"sv, -1).paths, (std::vector<std::string>{"a", "b"}));
  // Limit 0 is a real limit, unlike -1: the first path already exceeds it, while empty input does
  // not. The probe depends on this when tracked entries have used up the whole budget.
  EXPECT_TRUE(ParseWorkspaceGitPathsZPartial("a\0"sv, 0).limited);
  EXPECT_FALSE(ParseWorkspaceGitPathsZPartial(""sv, 0).limited);
  EXPECT_EQ(CompleteWorkspaceGitRecords(" M a\0 M b"sv), " M a\0"sv);
  EXPECT_EQ(CompleteWorkspaceGitRecords(" M a"sv), ""sv);

  EXPECT_EQ(WorkspaceGitPathForOpenedRoot(" /sub/ ", "sub/a.txt"), "a.txt");
  // The workspace folder itself has no name inside the workspace, so it maps to "".
  EXPECT_EQ(WorkspaceGitPathForOpenedRoot("sub", "sub"), "");
  EXPECT_EQ(WorkspaceGitPathForOpenedRoot("sub", "subway/a"), "subway/a");
  EXPECT_EQ(WorkspaceGitPathForOpenedRoot("", "a"), "a");
  EXPECT_EQ(NormalizeWorkspaceRelPath("/w", "/w/x/./y"), "x/y");
  EXPECT_EQ(NormalizeWorkspaceRelPath("/w", "a//b/../c"), "a/c");
  // "/elsewhere/x" is absolute and comes out relative to /w as "../elsewhere/x", which leads out
  // and is refused like the others.
  for (const char* bad : {"", " ", ".", "..", "../x", "/elsewhere/x"})
    EXPECT_EQ(NormalizeWorkspaceRelPath("/w", bad), "") << bad;

  auto pathspecs = WorkspaceGitChangePathspecs();
  // One "." plus 7 folders in 4 forms and 2 files in 2 forms: 1 + 28 + 4 = 33. Index 16 is the
  // last form of the fourth folder, 1 + 3 * 4 + 3.
  ASSERT_EQ(pathspecs.size(), 33u);
  EXPECT_EQ(pathspecs[0], ".");
  EXPECT_EQ(pathspecs[1], ":(exclude,icase,glob).varnodex");
  EXPECT_EQ(pathspecs[16], ":(exclude,icase,glob)**/varnodex/**");
  EXPECT_EQ(pathspecs[32], ":(exclude,icase,glob)**/varnodex.md");
}

class WorkspaceGitProbeTest : public testing::GitWorkspaceTest {
 protected:
  // Opens the root anew for each call. If that fails, the probe returned is empty and carries no
  // error, so the EXPECT_TRUE is what reports it.
  WorkspaceGitProbe Probe(const std::string& dir, std::chrono::nanoseconds branch_timeout = kWorkspaceGitBranchTimeout) {
    auto root = OpenWorkspaceChangeRoot(dir);
    EXPECT_TRUE(root) << root.error().Text();
    if (!root) return {};
    return WorkspaceGitStatusForRoot(&*root, branch_timeout);
  }
  // count entries in the index that the working tree lacks, without writing a file.
  void IndexOnly(const std::string& repo, int count, const std::string& name_prefix) {
    const std::string empty_blob = Git(repo, {"hash-object", "-w", "--stdin"});
    std::string info;
    // Each line holds mode, object, stage, a tab and the path. The number is padded to six digits
    // so that all names from one call have equal length, which the record arithmetic of the bounds
    // test needs.
    for (int i = 0; i < count; ++i) info += Sprintf("100644 %s 0\t%s%06d\n", empty_blob, name_prefix, i);
    proc::Command cmd(Context::Background(), testing::kRealGit, {"update-index", "--index-info"});
    cmd.dir = repo;
    cmd.std_in = proc::Stdio::From(info);
    // A fatal assertion in a helper leaves only the helper; the calling test goes on.
    ASSERT_FALSE(cmd.Run());
  }
};

TEST_F(WorkspaceGitProbeTest, AWorkspaceAtTheTop) {
  const std::string repo = Repo("top");
  Put(repo + "/old.txt", "old\n");
  // Committed here and changed below, so the hidden names are tested against the tracked status as
  // well as the untracked listing.
  Put(repo + "/X/.DS_Store", "x");
  Git(repo, {"add", "."});
  Git(repo, {"commit", "-qm", "more"});
  Put(repo + "/a.txt", "changed\n");
  Git(repo, {"mv", "old.txt", "new.txt"});
  Put(repo + "/X/.DS_Store", "changed");
  Put(repo + "/n.txt", "n");
  for (const char* hidden : {".grok/config", "x/.ds_store", "VARNODEX.toml", "deep/VarNodex.TOML", "a/varnodex.md",
                             ".Varnodex/s.json", "__MACOSX/f", "t/Thumbs.db", ".repair-backups/b"})
    Put(repo + "/" + hidden, "h");
  // git leaves out what lies below a folder named like an excluded file, too.
  Put(repo + "/varnodex.md/notes.txt", "not listed");

  WorkspaceGitProbe probe = Probe(repo);
  ASSERT_FALSE(probe.err) << probe.err.Text();
  // Tracked changes come first and untracked files after them, so the order is part of what is
  // compared.
  EXPECT_EQ(probe.result.entries, (std::vector<E>{{"a.txt", "", "M"},
                                                  {"new.txt", "old.txt", "R"},
                                                  {"n.txt", "", "??"}}));
  EXPECT_EQ(probe.result.branch, "main");
  EXPECT_FALSE(probe.result.partial);
  EXPECT_TRUE(probe.result.omitted_groups.empty());
  EXPECT_FALSE(probe.result.root_identity.empty());
}

TEST_F(WorkspaceGitProbeTest, AWorkspaceInASubdirectory) {
  const std::string repo = Repo("r");
  Put(repo + "/sub/a.txt", "a\n");
  Put(repo + "/other/t.txt", "t\n");
  Git(repo, {"add", "."});
  Git(repo, {"commit", "-qm", "sub"});
  Put(repo + "/sub/a.txt", "changed\n");
  // A tracked file changed above the workspace, which the "." pathspec has to keep out. It shares
  // its name with sub/a.txt, so a leak would show as a second "a.txt".
  Put(repo + "/a.txt", "outside the workspace\n");
  Put(repo + "/sub/y", "y");
  // Listed as "sub/y" from inside sub. If the prefix were taken off untracked paths too, it would
  // turn into a second "y".
  Put(repo + "/sub/sub/y", "nested");
  // Listed as "other", equal to the prefix; stripping would make it "" and the entry would vanish.
  Put(repo + "/other/other", "named like the prefix");

  WorkspaceGitProbe probe = Probe(repo + "/sub");
  ASSERT_FALSE(probe.err) << probe.err.Text();
  EXPECT_EQ(probe.result.entries, (std::vector<E>{{"a.txt", "", "M"}, {"sub/y", "", "??"}, {"y", "", "??"}}));
  probe = Probe(repo + "/other");
  EXPECT_EQ(probe.result.entries, (std::vector<E>{{"other", "", "??"}}));
}

TEST_F(WorkspaceGitProbeTest, EntryAndOutputBounds) {
  const std::string repo = Repo("many");
  // 65,535 entries plus the changed a.txt reach the entry limit exactly, which is not yet partial.
  // At 11 bytes a record they stay far below the byte limit, so only the entry bound is at work
  // here.
  IndexOnly(repo, 65535, "f");
  Put(repo + "/a.txt", "changed\n");  // the 65,536th
  WorkspaceGitProbe probe = Probe(repo);
  ASSERT_FALSE(probe.err) << probe.err.Text();
  EXPECT_EQ(probe.result.entries.size(), 65536u);
  EXPECT_FALSE(probe.result.partial);

  // The tracked entries leave a budget of 0, so this one file makes the result partial without
  // being added.
  Put(repo + "/untracked.txt", "u");
  probe = Probe(repo);
  ASSERT_FALSE(probe.err);
  EXPECT_EQ(probe.result.entries.size(), 65536u);
  EXPECT_TRUE(probe.result.partial);
  EXPECT_EQ(probe.result.partial_reason, "git-output-limited");
  EXPECT_EQ(probe.result.omitted_groups,
            (std::vector<WorkspaceChangeOmittedGroup>{{"", 0, "untracked", false}}));

  // More than 4 MiB of status: the record the bound cut through is dropped.
  const std::string big = Repo("big");
  // 50,000 records of 90 bytes are 4,500,000 bytes, more than the 4,194,304 allowed.
  IndexOnly(big, 50000, std::string(80, 'n'));
  probe = Probe(big);
  ASSERT_FALSE(probe.err) << probe.err.Text();
  EXPECT_TRUE(probe.result.partial);
  EXPECT_EQ(probe.result.partial_reason, "git-output-limited");
  ASSERT_FALSE(probe.result.entries.empty());
  // Status letters and space, name prefix, digits and NUL: 90 bytes. 4,194,304 / 90 gives 46,603
  // whole records, and the 34 bytes left over belong to the dropped one.
  const size_t record = 3 + 80 + 6 + 1;
  EXPECT_EQ(probe.result.entries.size(), size_t(kWorkspaceGitListingOutputLimit) / record);
  for (const auto& e : probe.result.entries) ASSERT_EQ(e.path.size(), 86u) << e.path;
}

TEST_F(WorkspaceGitProbeTest, BranchesAndFailures) {
  const std::string repo = Repo("b");
  // With no branch checked out, the probe has to fall back to "@" and the short hash.
  Git(repo, {"checkout", "-q", "--detach"});
  WorkspaceGitProbe probe = Probe(repo);
  ASSERT_FALSE(probe.err);
  EXPECT_EQ(probe.result.branch, "@" + Git(repo, {"rev-parse", "--short", "HEAD"}));

  const std::string plain = tmp_ + "/plain";
  std::filesystem::create_directories(plain);
  probe = Probe(plain);
  EXPECT_TRUE(probe.err.Is(kErrWorkspaceNotGitRepository)) << probe.err.Text();
  EXPECT_FALSE(probe.result.root_identity.empty());
  EXPECT_EQ(WorkspaceGitStatusForRoot(nullptr).err.Text(), "workspace root handle is nil");

  {
    // The only git on PATH now lies inside the workspace being probed, and the probe must refuse
    // to run it.
    StandInGit(repo + "/bin");
    ScopedEnv env("PATH", repo + "/bin");
    probe = Probe(repo);
    EXPECT_TRUE(probe.err.Is(kErrWorkspaceGitProbeUnavailable)) << probe.err.Text();
    EXPECT_FALSE(probe.result.root_identity.empty());
    ScopedEnv none("PATH", tmp_ + "/no-such-dir");
    EXPECT_TRUE(Probe(repo).err.Is(kErrWorkspaceGitProbeUnavailable));
  }
  EXPECT_FALSE(Exists(repo + "/bin/args"));

  // A branch lookup that hangs gives no branch once its limit has passed.
  const std::string bin = tmp_ + "/tools";
  // Only calls with "branch" among their arguments hang; the rest reach the real git. exec puts
  // sleep in the shell's place, so it is the very process the deadline has to end.
  StandInGit(bin, "case \"$*\" in *branch*) exec sleep 1000;; esac\nexec /usr/bin/git \"$@\"");
  ScopedEnv env("PATH", bin + ":/usr/bin:/bin");
  Git(repo, {"checkout", "-q", "main"});
  probe = Probe(repo, 300ms);
  ASSERT_FALSE(probe.err) << probe.err.Text();
  EXPECT_EQ(probe.result.branch, "");
}

// The probe runs inside the directory that was opened, whatever took its path since.
TEST_F(WorkspaceGitProbeTest, TheOpenedDirectoryIsTheOneProbed) {
  const std::string repo = Repo("w");
  Put(repo + "/first.txt", "1");
  auto root = OpenWorkspaceChangeRoot(repo);
  ASSERT_TRUE(root);
  std::filesystem::rename(repo, tmp_ + "/away");
  // A second repository takes the old path. The two differ in their untracked file, so the entry
  // listed shows which directory git ran in.
  Repo("w");
  Put(repo + "/second.txt", "2");
  WorkspaceGitProbe probe = WorkspaceGitStatusForRoot(&*root);
  ASSERT_FALSE(probe.err) << probe.err.Text();
  EXPECT_EQ(probe.result.entries, (std::vector<E>{{"first.txt", "", "??"}}));
  // The root still works but no longer matches what its path leads to, and it reports that.
  EXPECT_FALSE(root->StillCurrent());
}

}  // namespace
}  // namespace kestrune::desktop
