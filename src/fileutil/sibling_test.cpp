/*
 * Exercises the sibling helpers on real temporary folders: parsing of reserved names, the two
 * renames, removal and flushing of trees with links in them, and lock contention. An Error is true
 * when it holds a failure, so EXPECT_FALSE around a call returning Error expects success and
 * EXPECT_TRUE expects a refusal. A Result reads the other way: it is true when it holds a value.
 */
#include "fileutil/sibling.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "fileutil/test_util.h"

namespace kestrune::fileutil {
namespace {

using testing::ReadFileOrDie;
using testing::TempDir;

// Writes path, its folders made first.
void WriteWithFoldersOrDie(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  testing::WriteFileOrDie(path, text);
}

TEST(Sibling, OwnerIsTheNameBeforeTheKindAndSixCharacters) {
  struct Case {
    std::string entry;
    std::string what;
    std::string owner;
  } cases[] = {
      {".fmt.staging-a1B2c3", "staging", "fmt"},
      {".a.staging.staging-a1B2c3", "staging", "a.staging"},  // names may hold dots
      {".fmt.staging-a1B2c", "staging", ""},                  // five characters: not reserved
      {".fmt.staging-a1B2c3d", "staging", ""},
      {"fmt.staging-a1B2c3", "staging", ""},  // not hidden
      {"..staging-a1B2c3", "staging", ""},    // no name
      {".fmt.removing-a1B2c3", "staging", ""},
      {".fmt.removing-a1B2c3", "removing", "fmt"},
  };
  for (const auto& c : cases) EXPECT_EQ(SiblingOwner(c.entry, c.what), c.owner) << c.entry;
  TempDir dir;
  auto path = ReserveSibling(dir.path(), "fmt", "staging");
  ASSERT_TRUE(path);
  // Ties the two directions together: what a reservation produces must parse back to the name it
  // was made for.
  EXPECT_EQ(SiblingOwner(std::filesystem::path(*path).filename().string(), "staging"), "fmt");
  EXPECT_FALSE(std::filesystem::exists(*path));
}

TEST(Sibling, RenamesNeverReplaceAndExchangesSwap) {
  TempDir dir;
  WriteWithFoldersOrDie(dir.Join("new/SKILL.md"), "new");
  std::filesystem::create_directory(dir.Join("empty"));
  WriteWithFoldersOrDie(dir.Join("file"), "kept");
  // A plain rename would put new over an empty folder; this one leaves both.
  EXPECT_TRUE(RenameNoReplaceDurable(dir.Join("new"), dir.Join("empty")));
  EXPECT_TRUE(RenameNoReplaceDurable(dir.Join("new"), dir.Join("file")));
  // Both refusals must leave the source where it was, since the next rename moves it.
  EXPECT_EQ(ReadFileOrDie(dir.Join("new/SKILL.md")), "new");
  EXPECT_EQ(ReadFileOrDie(dir.Join("file")), "kept");
  EXPECT_FALSE(RenameNoReplaceDurable(dir.Join("new"), dir.Join("placed")));
  EXPECT_EQ(ReadFileOrDie(dir.Join("placed/SKILL.md")), "new");
  // Only siblings: a move to another folder is refused.
  EXPECT_TRUE(RenameNoReplaceDurable(dir.Join("placed"), dir.Join("empty/placed")));

  // The two sides differ in type, a folder and a regular file, and still swap.
  EXPECT_FALSE(ExchangeDurable(dir.Join("placed"), dir.Join("file")));
  EXPECT_EQ(ReadFileOrDie(dir.Join("placed")), "kept");
  EXPECT_EQ(ReadFileOrDie(dir.Join("file/SKILL.md")), "new");
  // An exchange needs something at both paths, so it cannot stand in for a plain rename.
  EXPECT_TRUE(ExchangeDurable(dir.Join("placed"), dir.Join("missing")));
}

TEST(Sibling, RemovingATreeAtomicallyTakesALinkNotWhatItPointsTo) {
  TempDir dir;
  TempDir outside;
  WriteWithFoldersOrDie(outside.Join("SKILL.md"), "theirs");
  ASSERT_EQ(symlink(outside.path().c_str(), dir.Join("linked").c_str()), 0);
  WriteWithFoldersOrDie(dir.Join("tree/a/b"), "x");
  EXPECT_FALSE(RemoveTreeAtomically(dir.Join("linked"), "linked", "removing"));
  EXPECT_FALSE(RemoveTreeAtomically(dir.Join("tree"), "tree", "removing"));
  EXPECT_FALSE(RemoveTreeAtomically(dir.Join("missing"), "missing", "removing"));
  // An empty folder shows more than the three paths being gone: no renamed-aside sibling was left
  // either.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_EQ(ReadFileOrDie(outside.Join("SKILL.md")), "theirs");
  // Flushing a tree follows no link either.
  WriteWithFoldersOrDie(dir.Join("t/f"), "x");
  // The target does not exist, so opening through this link would fail; the flushes below succeed
  // because the walk skips links.
  ASSERT_EQ(symlink("/nonexistent", dir.Join("t/dangling").c_str()), 0);
  EXPECT_FALSE(SyncTree(dir.Join("t")));
  EXPECT_FALSE(SyncTree(dir.Join("t"), false));
}

TEST(Sibling, ATriedLockIsRefusedWhileAnotherDescriptorHoldsIt) {
  TempDir dir;
  const std::string path = dir.Join(".fmt.kestrune.lock");
  auto first = TryLockFile(path);
  ASSERT_TRUE(first && first->valid());
  // A flock belongs to the open file description, so a second open of the same path competes even
  // within one process.
  auto second = TryLockFile(path);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->valid());
  (void)first->Close();
  auto third = TryLockFile(path);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->valid());
  ASSERT_EQ(symlink(path.c_str(), dir.Join("link.lock").c_str()), 0);
  // The lock is still held by third, but that alone would give a successful Result with an invalid
  // File. A failed Result therefore shows that the open itself was refused.
  EXPECT_FALSE(TryLockFile(dir.Join("link.lock"))) << "never through a link";
}

}  // namespace
}  // namespace kestrune::fileutil
