/*
 * Checks on real files that an identity follows the inode and not the name or the content, and
 * that link counts are read live from an open descriptor.
 */
#include "fileutil/fileidentity/fileidentity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "fileutil/atomic_write.h"
#include "fileutil/os_error.h"
#include "fileutil/test_util.h"

namespace kestrune::fileutil::fileidentity {
namespace {

using testing::TempDir;
using testing::WriteFileOrDie;

// A failure is recorded but the test goes on with an empty string, so two failed lookups would
// compare equal; the recorded failure still fails the test.
std::string Id(const std::string& path) {
  auto r = Path(path);
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : "";
}

TEST(FileIdentity, LinksCopiesAndReplacement) {
  TempDir tmp;
  WriteFileOrDie(tmp.Join("a"), "one");
  ASSERT_EQ(::link(tmp.Join("a").c_str(), tmp.Join("hard").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.Join("a").c_str(), tmp.Join("soft").c_str()), 0);
  // Same content as "a" but its own inode, so the identities must differ.
  WriteFileOrDie(tmp.Join("copy"), "one");
  std::string id = Id(tmp.Join("a"));
  EXPECT_TRUE(id.starts_with("unix:")) << id;
  EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos);
  EXPECT_EQ(Id(tmp.Join("hard")), id);
  EXPECT_EQ(Id(tmp.Join("soft")), id);
  EXPECT_NE(Id(tmp.Join("copy")), id);

  // Writing in place keeps the inode; the atomic write below puts a different one under the same
  // name, so the identity changes though the path does not.
  WriteFileOrDie(tmp.Join("a"), "rewritten in place");
  EXPECT_EQ(Id(tmp.Join("a")), id);
  ASSERT_FALSE(AtomicWriteFile(tmp.Join("a"), "replaced", 0600));
  EXPECT_NE(Id(tmp.Join("a")), id);

  EXPECT_TRUE(fileutil::IsNotExist(Path(tmp.Join("missing")).error()));
}

TEST(FileIdentity, OpenFilesAndLinkCounts) {
  TempDir tmp;
  WriteFileOrDie(tmp.Join("f"), "x");
  int fd = ::open(tmp.Join("f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(*File(fd), Id(tmp.Join("f")));
  EXPECT_EQ(*LinkCount(fd), 1u);
  // The new name is added by path, yet the count seen through the old descriptor rises, because it
  // belongs to the inode.
  ASSERT_EQ(::link(tmp.Join("f").c_str(), tmp.Join("g").c_str()), 0);
  EXPECT_EQ(*LinkCount(fd), 2u);
  ::close(fd);
  EXPECT_EQ(File(-1).error().Text(), "file identity: nil file");
  EXPECT_EQ(LinkCount(-1).error().Text(), "file link count: nil file");
}

}  // namespace
}  // namespace kestrune::fileutil::fileidentity
