/*
 * Checks whole-file reads, strict rooted reads and tree removal against real files, links and
 * pipes in a temporary directory. The fixture makes a root with one subdirectory d and leaves
 * space beside it for files outside, so that links can point out. Races are played without timing:
 * hooks of the detail functions change the file or directory at a set point between stat, read and
 * recheck. Expected error texts show which of these stages refused.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "fileutil/file.h"
#include "fileutil/root.h"
#include "fileutil/root_strict.h"
#include "fileutil/test_util.h"

namespace kestrune::fileutil {
namespace {

using testing::ReadFileOrDie;
using testing::TempDir;
using testing::WriteFileOrDie;

class RootRead : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(tmp_.Join("root").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(tmp_.Join("root/d").c_str(), 0700), 0);
    auto r = Root::Open(tmp_.Join("root"));
    ASSERT_TRUE(r);
    root_.emplace(std::move(*r));
  }
  std::string In(const std::string& name) const { return tmp_.Join("root/" + name); }
  // Swaps in a new file with the same bytes (a new inode).
  void ReplaceWithCopy(const std::string& name) {
    // The copy is written while the old file still exists, so the two cannot share an inode
    // number, and the rename then puts it in place in one step.
    std::string bytes = ReadFileOrDie(In(name));
    WriteFileOrDie(In(name + ".new"), bytes);
    ASSERT_EQ(::rename(In(name + ".new").c_str(), In(name).c_str()), 0);
  }

  // Declared before root_, so root_ is destroyed first, while the directory object still exists.
  TempDir tmp_;
  std::optional<Root> root_;
};

// A whole read gives the file's bytes whatever the buffer held before: files of no
// bytes, of a few, of more than one read's first guess, and a pipe, whose size is
// not known ahead.
TEST(FileReadAll, GivesExactlyTheBytesIntoAReusedBuffer) {
  TempDir tmp;
  std::string big(100000, 'x');
  // Marks every 97th byte so that a chunk lost or put in the wrong place can show in the
  // comparison.
  for (size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  // Longer than any of the files, so leftover '?' bytes would show if the length were not cut
  // back.
  std::string buffer(300000, '?');
  for (const std::string& bytes : {std::string(), std::string("small"), big, std::string("again small")}) {
    WriteFileOrDie(tmp.Join("f"), bytes);
    auto file = File::Open(tmp.Join("f"), O_RDONLY);
    ASSERT_TRUE(file);
    ASSERT_FALSE(file->ReadAllInto(buffer));
    EXPECT_EQ(buffer, bytes);
    auto again = File::Open(tmp.Join("f"), O_RDONLY);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->ReadAll().value_or("failed"), bytes);
  }

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The writer needs its own thread: 100000 bytes are more than a Linux pipe holds by default, so
  // writing them all before reading would block. Closing the write end is what lets the reader see
  // the end.
  std::thread writer([&] {
    for (size_t done = 0; done < big.size();) {
      ssize_t n = ::write(fds[1], big.data() + done, std::min<size_t>(4096, big.size() - done));
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  File pipe(fds[0], "pipe");
  ASSERT_FALSE(pipe.ReadAllInto(buffer));
  writer.join();
  EXPECT_EQ(buffer, big);
}

TEST_F(RootRead, ReadsWholeFileAndRejectsLinks) {
  WriteFileOrDie(In("d/f"), "hello");
  auto r = ReadFileRootStrictReauthorized(&*root_, "d/f");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "hello");

  WriteFileOrDie(tmp_.Join("outside"), "secret");
  ASSERT_EQ(::symlink(tmp_.Join("outside").c_str(), In("d/link").c_str()), 0);
  ASSERT_EQ(::symlink("d", In("dl").c_str()), 0);
  // The first name is a link itself, the second passes through one. dl leads to d inside the root
  // and is refused all the same, unlike in a Root opened with kFollowInside.
  for (const char* name : {"d/link", "dl/f"}) {
    auto bad = ReadFileRootStrictReauthorized(&*root_, name);
    ASSERT_FALSE(bad) << name;
    EXPECT_TRUE(bad.error().Is(kErrStaleRootAuthority)) << bad.error().Text();
    auto bounded = ReadFileRootStrictReauthorizedBounded(&*root_, name, 100);
    ASSERT_FALSE(bounded) << name;
    EXPECT_TRUE(bounded.error().Is(kErrStaleRootAuthority));
  }
  auto missing = ReadFileRootStrictReauthorized(&*root_, "d/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(
      missing.error().Text().starts_with("strict rooted path authority is stale: read observed final: "));
}

// A tree removal inside the root removes links (at the name or inside the tree)
// themselves and never what they point at; missing names are no error and names that
// climb out are refused.
TEST_F(RootRead, RemoveAllNeverFollowsLinks) {
  ASSERT_EQ(::mkdir(tmp_.Join("outside").c_str(), 0700), 0);
  WriteFileOrDie(tmp_.Join("outside/keep"), "keep");
  ASSERT_EQ(::mkdir(In("d/sub").c_str(), 0700), 0);
  WriteFileOrDie(In("d/sub/f"), "x");
  ASSERT_EQ(::symlink(tmp_.Join("outside").c_str(), In("d/sub/escape").c_str()), 0);
  ASSERT_EQ(::symlink(tmp_.Join("outside").c_str(), In("top").c_str()), 0);
  // Opening a fifo for reading could block with no writer; the removal unlinks anything that is
  // not a directory without opening it.
  ASSERT_EQ(::mkfifo(In("d/fifo").c_str(), 0600), 0);
  // The second d is already gone, and missing/below lacks even its parent; both count as success.
  for (const char* name : {"top", "d", "d", "missing/below"}) {
    EXPECT_FALSE(root_->RemoveAll(name)) << name;
    struct stat st{};
    // lstat looks at the name itself, so a link left behind would be found even if its target were
    // gone.
    EXPECT_NE(::lstat(In(name).c_str(), &st), 0) << name;
  }
  EXPECT_EQ(ReadFileOrDie(tmp_.Join("outside/keep")), "keep");
  for (const char* name : {"../outside", "/tmp", ""}) EXPECT_TRUE(root_->RemoveAll(name).Is(kErrPathEscapes)) << name;
  EXPECT_EQ(ReadFileOrDie(tmp_.Join("outside/keep")), "keep");
}

// At limit 10 the loop stops with ten bytes and the extra read finds the end. At 9 the first stat
// already refuses the file, so nothing is read; 0 is refused before any open.
TEST_F(RootRead, BoundIsExact) {
  WriteFileOrDie(In("d/f"), "0123456789");
  auto r = ReadFileRootStrictReauthorizedBounded(&*root_, "d/f", 10);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "0123456789");
  auto over = ReadFileRootStrictReauthorizedBounded(&*root_, "d/f", 9);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(kErrStaleRootAuthority));
  EXPECT_EQ(over.error().Text(),
            "strict rooted path authority is stale: read bounded observed final: final target is not a "
            "bounded regular file");
  EXPECT_EQ(ReadFileRootStrictReauthorizedBounded(&*root_, "d/f", 0).error().Text(),
            "bounded strict rooted read: invalid path \"d/f\" or limit");
}

// A buffer handed in for the read is used for its room only: whatever it held, the
// result is the file's bytes, and a file that grows past its room is still caught.
TEST_F(RootRead, BufferHandedInHoldsOnlyTheFile) {
  // room is the capacity reserved for the buffer. The last case gives far more than the limit of
  // 100, so the read must be held by the limit and not by the capacity.
  struct Case {
    const char* name;
    std::string held;
    size_t room;
  } cases[] = {
      {"longer old bytes", std::string(4096, 'x'), 4096},
      {"shorter old bytes", "xy", 2},
      {"empty with room", "", 1 << 20},
  };
  for (const auto& c : cases) {
    WriteFileOrDie(In("d/f"), "0123456789");
    size_t asked = 0;
    auto r = detail::readFileRootStrictReauthorizedBounded(&*root_, "d/f", 100, nullptr, nullptr,
                                                           [&](size_t n) {
                                                             asked = n;
                                                             std::string buffer = c.held;
                                                             buffer.reserve(c.room);
                                                             return buffer;
                                                           });
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(*r, "0123456789") << c.name;
    EXPECT_EQ(asked, 11u) << c.name << ": the file's size and the byte that shows it ends";
  }
  // The file is three bytes at the stat, so four are asked for, and the hook makes it eight. Eight
  // is still under the limit of 100, so the refusal comes from the size comparison after the read.
  WriteFileOrDie(In("d/f"), "abc");
  auto grown = detail::readFileRootStrictReauthorizedBounded(
      &*root_, "d/f", 100,
      [&] {
        int fd = ::open(In("d/f").c_str(), O_WRONLY | O_APPEND);
        ASSERT_EQ(::write(fd, "defgh", 5), 5);
        ::close(fd);
      },
      nullptr, [](size_t n) { return std::string(n, 'z'); });
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().Text(),
            "strict rooted path authority is stale: read bounded observed final: final target changed while "
            "reading");
}

TEST_F(RootRead, GrowthWhileReadingIsCaught) {
  struct Case {
    std::string append;
    const char* want;
  } cases[] = {
      {"more bytes past the limit", "final target exceeds the bounded read limit"},
      {"!", "final target changed while reading"},
  };
  for (const auto& c : cases) {
    WriteFileOrDie(In("d/f"), "abc");
    // Three bytes pass the first stat under either limit. With 5 the long append runs past the
    // limit and the extra read finds another byte; with 100 the four bytes are read whole and the
    // changed size gives it away.
    int64_t limit = c.append.size() > 1 ? 5 : 100;
    auto r = detail::readFileRootStrictReauthorizedBounded(
        &*root_, "d/f", limit,
        [&] {
          int fd = ::open(In("d/f").c_str(), O_WRONLY | O_APPEND);
          ASSERT_EQ(::write(fd, c.append.data(), c.append.size()), static_cast<ssize_t>(c.append.size()));
          ::close(fd);
        },
        nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(),
              std::string("strict rooted path authority is stale: read bounded observed final: ") + c.want);
  }
}

TEST_F(RootRead, SwapAfterReadIsCaught) {
  WriteFileOrDie(In("d/f"), "same bytes");
  // Bytes and size are the same after the swap, so only the file's identity can give it away.
  auto bounded = detail::readFileRootStrictReauthorizedBounded(&*root_, "d/f", 100, nullptr,
                                                               [&] { ReplaceWithCopy("d/f"); });
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().Text(), "strict rooted path authority is stale: post-read final changed");

  auto plain = detail::readFileRootStrictReauthorized(&*root_, "d/f", [&] { ReplaceWithCopy("d/f"); });
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Text(), "strict rooted path authority is stale: post-commit final changed");

  // The directory of the chain swapped for another with the same contents.
  auto swapped = detail::readFileRootStrictReauthorized(&*root_, "d/f", [&] {
    ASSERT_EQ(::rename(In("d").c_str(), In("d.old").c_str()), 0);
    ASSERT_EQ(::mkdir(In("d").c_str(), 0700), 0);
    // A hard link keeps the file itself the same, so the refusal must come from the directory's
    // identity.
    ASSERT_EQ(::link(In("d.old/f").c_str(), In("d/f").c_str()), 0);
  });
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().Text(), "strict rooted path authority is stale: post-commit parent changed");

  // Same for the bounded read, with a link of the directory to somewhere outside.
  ASSERT_EQ(::mkdir(tmp_.Join("elsewhere").c_str(), 0700), 0);
  WriteFileOrDie(tmp_.Join("elsewhere/f"), "same bytes");
  auto linked = detail::readFileRootStrictReauthorizedBounded(&*root_, "d/f", 100, nullptr, [&] {
    ASSERT_EQ(::rename(In("d").c_str(), In("d.older").c_str()), 0);
    ASSERT_EQ(::symlink(tmp_.Join("elsewhere").c_str(), In("d").c_str()), 0);
  });
  ASSERT_FALSE(linked);
  // Only the start is compared, because the cause of the failed open follows it.
  EXPECT_TRUE(linked.error().Text().starts_with("strict rooted path authority is stale: post-read parent"))
      << linked.error().Text();
}

}  // namespace
}  // namespace kestrune::fileutil
