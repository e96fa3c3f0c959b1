// The archive files on real temporary trees: what is replaced, what is refused with
// nothing written, the mode under any umask, and a tree changed during the write.
#include "desktop/knowledge/knowledge_protected_file_unix.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>

#include "desktop/knowledge/knowledge_protected_app.h"
#include "fileutil/test_children.h"
#include "fileutil/test_util.h"

namespace kestrune::desktop {
namespace {

using fileutil::testing::Exists;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

// A failed lstat gives 0, which can't pass for 0600, so an absent file fails the mode checks too.
mode_t fileMode(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Restores the umask it replaced.
class scopedUmask {
 public:
  // umask sets the new mask and returns the old one in the same call. The mask belongs to the
  // whole process, so scopes must be nested and not overlap across threads.
  explicit scopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~scopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(ProtectedArchiveFile, ExtensionIsAppendedUnlessPresentInAnyCase) {
  EXPECT_EQ(protectedExportPathWithExtension("/tmp/backup"), "/tmp/backup.kestrune-protected");
  EXPECT_EQ(protectedExportPathWithExtension("/tmp/backup.KESTRUNE-Protected"), "/tmp/backup.KESTRUNE-Protected");
  EXPECT_EQ(protectedExportPathWithExtension("/tmp/backup.kestrune-protected"), "/tmp/backup.kestrune-protected");
  EXPECT_EQ(protectedExportPathWithExtension(""), "");
}

TEST(ProtectedArchiveFile, WritesPrivateFilesAndReplacesAnOlderOne) {
  TempDir tmp;
  const std::string path = tmp.Join("a.kestrune-protected");
  for (mode_t mask : {mode_t{0}, mode_t{077}, mode_t{022}}) {
    // Lives for one round of the loop, so the earlier mask is back before the next round sets its
    // own.
    scopedUmask umask(mask);
    ::remove(path.c_str());
    // Nothing stands at the path at this point, so this write takes the create branch; the second
    // write of the round finds the file and takes the replace branch. Both branches are thus
    // checked under each mask.
    protectedFileWrite w = writeProtectedExportFile(path, "first archive");
    ASSERT_FALSE(w.err) << mask;
    EXPECT_TRUE(w.result.Committed && w.result.VerificationComplete) << mask;
    EXPECT_EQ(ReadFileOrDie(path), "first archive");
    EXPECT_EQ(fileMode(path), 0600u) << "umask " << mask;
    w = writeProtectedExportFile(path, "second archive");
    ASSERT_FALSE(w.err) << mask;
    EXPECT_EQ(ReadFileOrDie(path), "second archive");
    EXPECT_EQ(fileMode(path), 0600u) << "umask " << mask;
  }
  auto read = readProtectedImportFile(path);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, "second archive");
}

TEST(ProtectedArchiveFile, LinksDirectoriesDevicesAndBadSizesAreRefused) {
  TempDir tmp;
  const std::string elsewhere = tmp.Join("elsewhere");
  // The content is compared again at the end of the test: a write that followed the link would
  // have changed it.
  WriteFileOrDie(elsewhere, "keep me", 0644);
  const std::string link = tmp.Join("link.kestrune-protected");
  ASSERT_EQ(::symlink(elsewhere.c_str(), link.c_str()), 0);
  const std::string dangling = tmp.Join("dangling.kestrune-protected");
  // The link's target does not exist, so code that followed it would see an absent file and could
  // create "missing" through the link. The test later checks that it was not created.
  ASSERT_EQ(::symlink(tmp.Join("missing").c_str(), dangling.c_str()), 0);
  const std::string dir = tmp.Join("dir.kestrune-protected");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string fifo = tmp.Join("fifo.kestrune-protected");
  // Opening a FIFO for reading can block until a writer comes. The refusal comes from the file
  // type that lstat reports, before the FIFO is opened.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string path;
    // Rows about a bad path leave this default in place; the two rows about size give their own
    // bytes.
    std::string bytes = "archive";
  };
  const std::vector<Case> cases = {
      {"a link to a file", link},
      {"a dangling link", dangling},
      {"a directory", dir},
      {"a FIFO", fifo},
      {"a device", "/dev/null"},
      {"a blank path", "  "},
      {"a parent that is a file", elsewhere + "/x.kestrune-protected"},
      {"a missing parent", tmp.Join("no/such/x.kestrune-protected")},
      {"an empty archive", tmp.Join("empty.kestrune-protected"), ""},
      {"an archive over 96 MiB", tmp.Join("big.kestrune-protected"), std::string(kMaxProtectedArchiveFileBytes + 1, 'x')},
  };
  for (const Case& c : cases) {
    protectedFileWrite w = writeProtectedExportFile(c.path, c.bytes);
    EXPECT_TRUE(w.err.Is(kErrProtectedKnowledgeUnavailable)) << c.name;
    EXPECT_FALSE(w.result.Committed) << c.name;
    // Import is tried where the path itself is at fault. The two size rows are left out, since
    // their paths are good and their fault lies in the bytes to be written.
    if (!c.bytes.empty() && c.bytes.size() < 100) {
      EXPECT_FALSE(readProtectedImportFile(c.path).has_value()) << c.name;
    }
  }
  EXPECT_EQ(ReadFileOrDie(elsewhere), "keep me");
  EXPECT_FALSE(Exists(tmp.Join("missing")));
  EXPECT_FALSE(Exists(tmp.Join("empty.kestrune-protected")));
  EXPECT_FALSE(Exists(tmp.Join("big.kestrune-protected")));

  // The export refuses this size, so the file is written directly to exercise the import's own
  // bound with one byte too many.
  const std::string big = tmp.Join("big-import.kestrune-protected");
  WriteFileOrDie(big, std::string(kMaxProtectedArchiveFileBytes + 1, 'x'), 0600);
  EXPECT_FALSE(readProtectedImportFile(big).has_value());
}

TEST(ProtectedArchiveFile, LinksInTheParentPathAreResolvedFirst) {
  TempDir tmp;
  const std::string real = tmp.Join("real");
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  const std::string alias = tmp.Join("alias");
  ASSERT_EQ(::symlink(real.c_str(), alias.c_str()), 0);
  protectedFileWrite w = writeProtectedExportFile(alias + "/x.kestrune-protected", "through the alias");
  ASSERT_FALSE(w.err);
  EXPECT_EQ(ReadFileOrDie(real + "/x.kestrune-protected"), "through the alias");
  auto parent = openProtectedFileParent(alias + "/x.kestrune-protected");
  ASSERT_TRUE(parent.has_value());
  EXPECT_TRUE(parent->exists);
  // The resolved path is what sameProtectedParent looks up later, so pointing the alias elsewhere
  // afterwards does not affect that check.
  EXPECT_EQ(parent->parent.find("alias"), std::string::npos) << parent->parent;
}

// The parent renamed away and another directory put at its path once the file is in
// place: the archive is committed where the pinned directory went, and the export can
// no longer vouch for the path the person chose.
TEST(ProtectedArchiveFile, ParentReplacedDuringTheWriteIsCommittedUnverified) {
  TempDir tmp;
  const std::string dir = tmp.Join("out");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  fileutil::ReauthorizedHooks observe;
  observe.before_final_read = [&] {
    // The old directory is renamed and not removed, so its inode stays in use and the new
    // directory at the same path must get a different one. That difference is what the parent
    // check detects.
    ASSERT_EQ(::rename(dir.c_str(), tmp.Join("moved").c_str()), 0);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  };
  protectedFileWrite w = writeProtectedExportFileObserved(dir + "/x.kestrune-protected", "archive", observe);
  EXPECT_TRUE(w.err.Is(kErrProtectedKnowledgeUnavailable));
  // Committed and an error hold together here: the archive exists in the moved directory, so a
  // caller must not take the error to mean that nothing was written.
  EXPECT_TRUE(w.result.Committed);
  EXPECT_FALSE(w.result.VerificationComplete);
  EXPECT_FALSE(Exists(dir + "/x.kestrune-protected"));
}

// Another writer changes the older archive after it was read: its file is kept.
TEST(ProtectedArchiveFile, TargetChangedBeforeTheReplaceIsNotOverwritten) {
  TempDir tmp;
  const std::string path = tmp.Join("x.kestrune-protected");
  WriteFileOrDie(path, "older archive", 0600);
  fileutil::ReauthorizedHooks observe;
  // "older archive" has already been read as the expected content when this runs inside the write,
  // so the comparison before the replace no longer matches.
  observe.observer = [&] { WriteFileOrDie(path, "another writer's", 0600); };
  protectedFileWrite w = writeProtectedExportFileObserved(path, "new archive", observe);
  EXPECT_TRUE(w.err.Is(kErrProtectedKnowledgeUnavailable));
  EXPECT_FALSE(w.result.Committed);
  EXPECT_EQ(ReadFileOrDie(path), "another writer's");
}

TEST(ProtectedArchiveFile, ImportRefusesAParentReplacedDuringTheRead) {
  TempDir tmp;
  const std::string dir = tmp.Join("in");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  WriteFileOrDie(dir + "/x.kestrune-protected", "archive", 0600);
  // The observer runs after the bytes were read successfully, so the refusal comes from the last
  // parent check and not from the read.
  auto read = readProtectedImportFileObserved(dir + "/x.kestrune-protected", [&] {
    ASSERT_EQ(::rename(dir.c_str(), tmp.Join("moved").c_str()), 0);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  });
  EXPECT_FALSE(read.has_value());
  // The path now leads to the fresh, empty directory, which passes as a parent; the import is
  // refused because no file exists there.
  EXPECT_FALSE(readProtectedImportFile(dir + "/missing.kestrune-protected").has_value());
}

// A disk that fills up, played by a small file-size limit in a child: the older
// archive stays whole and nothing is committed.
TEST(ProtectedArchiveFile, RunningOutOfRoomLeavesTheOlderArchiveWhole) {
  TempDir tmp;
  const std::string path = tmp.Join("x.kestrune-protected");
  // The sizes surround the limit set in the child: the older archive is 65,536 bytes, the limit
  // 131,072 and the new archive 1,048,576. The new one therefore starts to be written and can't
  // finish.
  const std::string older(64 << 10, 'o');
  WriteFileOrDie(path, older, 0600);
  auto outcomes = fileutil::testing::RunChildren(1, [&](int, int out) {
    ::signal(SIGXFSZ, SIG_IGN);  // a short write, not a killed process
    // Lowering the hard limit can't be undone without privilege, which is one reason this runs in
    // a child process.
    struct rlimit limit {.rlim_cur = 128 << 10, .rlim_max = 128 << 10};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
    protectedFileWrite w = writeProtectedExportFile(path, std::string(1 << 20, 'n'));
    // The exit status tells about the error alone (0 for the expected one, 2 for another, 3 if the
    // limit could not be set), so the commit flag travels separately as a line.
    fileutil::testing::Report(out, w.result.Committed ? "committed" : "not committed");
    return w.err.Is(kErrProtectedKnowledgeUnavailable) ? 0 : 2;
  });
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0].exited_zero()) << outcomes[0].status;
  EXPECT_EQ(outcomes[0].lines, (std::vector<std::string>{"not committed"}));
  EXPECT_EQ(ReadFileOrDie(path), older);
}

// Writers killed at random moments over an older archive: the file is always one
// archive whole, the old or a new one, never a torn mix.
TEST(ProtectedArchiveFile, WritersKilledAtRandomLeaveOneWholeArchive) {
  TempDir tmp;
  const std::string path = tmp.Join("x.kestrune-protected");
  const std::string older(256 << 10, 'o');
  WriteFileOrDie(path, older, 0600);
  // The fixed seed repeats the same random draws on each run, though where a kill lands in the
  // write still depends on scheduling.
  std::mt19937 rng(196);
  for (int round = 0; round < 12; ++round) {
    // Each round fills the archive with one letter, 'a' in round 0 to 'l' in round 11, at the same
    // length as the older one. A mix of two archives then shows as two different letters.
    const std::string next(256 << 10, static_cast<char>('a' + round));
    auto outcome = fileutil::testing::RunAndKillChild(
        [&](int, int out) -> int {
          fileutil::testing::Report(out, "start");
          // The loop has no exit, so the child ends by being killed, possibly after many complete
          // replacements.
          for (;;) (void)writeProtectedExportFile(path, next);
        },
        20000, rng);
    EXPECT_TRUE(outcome.killed()) << round;
    const std::string now = ReadFileOrDie(path);
    // A cut-off archive would still consist of a single letter, so the length must be checked as
    // well as the content.
    ASSERT_EQ(now.size(), older.size()) << round;
    EXPECT_EQ(now.find_first_not_of(now[0]), std::string::npos) << "a torn archive in round " << round;
    EXPECT_EQ(fileMode(path), 0600u) << round;
  }
}

}  // namespace
}  // namespace kestrune::desktop
