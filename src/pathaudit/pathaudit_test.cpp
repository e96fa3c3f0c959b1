/*
 * Runs the three calls on real files in a temporary folder, first for what they return, then for
 * the errno their failures carry.
 */
#include "pathaudit/pathaudit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "fileutil/os_error.h"
#include "fileutil/test_util.h"

namespace kestrune::pathaudit {
namespace {

using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

TEST(PathAudit, StatReadAndList) {
  TempDir tmp;
  WriteFileOrDie(tmp.Join("b.toml"), "x = 1\n", 0640);
  ASSERT_EQ(::mkdir(tmp.Join("a").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(tmp.Join("b.toml").c_str(), tmp.Join("c").c_str()), 0);

  auto info = Stat(tmp.Join("c"));  // follows the link
  ASSERT_TRUE(info) << info.error().Text();
  // The name comes from the path asked for, not from the link's target "b.toml".
  EXPECT_EQ(info->name, "c");
  // "x = 1\n" is six bytes; the link's own size would be the length of its target path.
  EXPECT_EQ(info->size, 6);
  EXPECT_TRUE(info->IsRegular());
  EXPECT_EQ(info->Perm(), 0640u);
  EXPECT_TRUE(Stat(tmp.Join("a"))->IsDir());

  EXPECT_EQ(*ReadFile(tmp.Join("b.toml")), "x = 1\n");

  auto entries = ReadDir(tmp.path());
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, "a");
  EXPECT_TRUE((*entries)[0].IsDir());
  EXPECT_EQ((*entries)[1].name, "b.toml");
  EXPECT_EQ((*entries)[2].name, "c");
  // The listing does not follow the link, though Stat above called the same path a regular file.
  EXPECT_EQ((*entries)[2].type, static_cast<mode_t>(S_IFLNK));
}

TEST(PathAudit, ErrorsAreThePlatforms) {
  TempDir tmp;
  std::string missing = tmp.Join("missing");
  auto s = Stat(missing);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "stat " + missing + ": no such file or directory");
  EXPECT_TRUE(fileutil::IsNotExist(s.error()));
  EXPECT_TRUE(fileutil::IsNotExist(ReadFile(missing).error()));
  EXPECT_TRUE(fileutil::IsNotExist(ReadDir(missing).error()));
  // open(2) accepts a folder for reading and read(2) then gives EISDIR, so this covers a failure
  // after the open.
  auto dir_read = ReadFile(tmp.path());
  ASSERT_FALSE(dir_read);
  EXPECT_EQ(fileutil::ErrnoOf(dir_read.error()), EISDIR);
  WriteFileOrDie(tmp.Join("f"), "x");
  EXPECT_EQ(fileutil::ErrnoOf(ReadDir(tmp.Join("f")).error()), ENOTDIR);
}

}  // namespace
}  // namespace kestrune::pathaudit
