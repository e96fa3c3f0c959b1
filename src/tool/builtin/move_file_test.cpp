/*
 * Runs move_file against real files in a temporary directory and checks the result text, the error
 * text and what is left on disk. The fixture sets up one writable root below the temporary
 * directory, and Move builds the JSON call from two paths. A test can also pass its own rename,
 * which stands in for failures that a single volume does not produce on demand: a move across
 * devices, or an I/O error halfway through renaming a file onto another link of itself.
 */
#include "tool/builtin/move_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "fileutil/os_error.h"
#include "fileutil/test_util.h"
#include "tool/builtin/confine.h"

namespace kestrune::tool::builtin {
namespace {

namespace fs = std::filesystem;
using fileutil::testing::Exists;
using fileutil::testing::ModeOf;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::WriteFileOrDie;

class MoveFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // realPath resolves links in the temporary path, so the root handed to the tool and the paths
    // expected in messages share one spelling.
    base_ = *realPath(tmp_.path());
    work_ = base_ + "/w";
    fs::create_directories(work_ + "/a");
    // The writable root is work_, one level below base_, so that base_ can serve as a place
    // outside the root.
    target_ = {work_, {work_}, {}};
  }
  // The paths are pasted into the JSON unescaped, so they must not contain quotes, backslashes or
  // control characters.
  ExecuteResult Move(const std::string& from, const std::string& to, RenameFunc rename = platformRename) {
    auto t = NewMoveFile(target_, std::move(rename));
    return t->Execute(Context::Background(),
                      R"({"source_path":")" + from + R"(","destination_path":")" + to + R"("})");
  }
  // A rename that fails like one across devices and counts its calls.
  RenameFunc CrossDevice() {
    // The returned function touches no file, so a move that still succeeds got there without
    // rename. It captures this and must not outlive the fixture.
    return
        [this](const fileutil::File&, const std::string& from, const fileutil::File&, const std::string& to) {
          ++renames_;
          return fileutil::LinkError("rename", from, to, EXDEV);
        };
  }

  fileutil::testing::TempDir tmp_;
  std::string base_, work_;
  WriterTarget target_;
  int renames_ = 0;
};

TEST_F(MoveFileTest, MovesIntoNewDirectories) {
  ::umask(022);
  WriteFileOrDie(work_ + "/a/f.txt", "data");
  ExecuteResult got = Move("a/f.txt", "x/y/g.txt");
  EXPECT_EQ(got.text, "moved " + work_ + "/a/f.txt to " + work_ + "/x/y/g.txt");
  EXPECT_FALSE(Exists(work_ + "/a/f.txt"));
  EXPECT_EQ(ReadFileOrDie(work_ + "/x/y/g.txt"), "data");
  // The mode of a new directory depends on the umask, which belongs to the whole process. The test
  // therefore sets 022 first instead of relying on what it inherited.
  EXPECT_EQ(ModeOf(work_ + "/x"), 0755);
}

TEST_F(MoveFileTest, SamePathTouchesNothing) {
  WriteFileOrDie(work_ + "/a/b.txt", "data");
  // The two spellings differ as strings; they are the same path only once "./" has been resolved
  // away.
  EXPECT_EQ(Move("a/./b.txt", "a/b.txt").text,
            work_ + "/a/b.txt is already at " + work_ + "/a/b.txt; no changes made");
  EXPECT_EQ(ReadFileOrDie(work_ + "/a/b.txt"), "data");
  // The source must still exist and be a file.
  EXPECT_EQ(Move("a/none", "a/none").err.Text(), "stat " + work_ + "/a/none: no such file or directory");
  EXPECT_EQ(Move("a", "a").err.Text(), work_ + "/a is a directory; move_file only moves files");
}

TEST_F(MoveFileTest, Refusals) {
  WriteFileOrDie(work_ + "/a/f.txt", "one");
  WriteFileOrDie(work_ + "/a/g.txt", "two");
  // The link's target does not exist, so a check that followed the link would find the destination
  // free. The name is taken all the same, and the move must be refused.
  ASSERT_EQ(::symlink("missing", (work_ + "/a/dangling").c_str()), 0);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"source_path":1})",
       "invalid args: json: cannot unmarshal number into field \"source_path\" of type string"},
      {R"({"destination_path":"x"})", "source_path is required"},
      {R"({"source_path":"x"})", "destination_path is required"},
      {R"({"source_path":"a/f.txt","destination_path":"a/g.txt"})",
       "destination " + work_ + "/a/g.txt already exists"},
      {R"({"source_path":"a/f.txt","destination_path":"a"})", "destination " + work_ + "/a already exists"},
      {R"({"source_path":"a/f.txt","destination_path":"a/dangling"})",
       "destination " + work_ + "/a/dangling already exists"},
  };
  // These calls go to Execute directly, because Move sends both members as strings and could not
  // leave one out or give it a number.
  auto t = NewMoveFile(target_);
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(args);
    EXPECT_EQ(t->Execute(Context::Background(), args).err.Text(), want);
  }
  ExecuteResult outside = Move("a/f.txt", "../out.txt");
  EXPECT_NE(outside.err.Text().find("is outside the writable roots"), std::string::npos)
      << outside.err.Text();
  EXPECT_FALSE(Exists(base_ + "/out.txt"));
  EXPECT_EQ(ReadFileOrDie(work_ + "/a/f.txt"), "one");
  EXPECT_EQ(ReadFileOrDie(work_ + "/a/g.txt"), "two");
}

TEST_F(MoveFileTest, SecondLinkOfTheSameFileIsReplaced) {
  WriteFileOrDie(work_ + "/a/f.txt", "data");
  // Two hard links give one file two names, the situation of a case-only rename on a
  // case-insensitive volume. A plain rename(2) between them succeeds and does nothing, leaving
  // both names, which is why the listing below must show F.txt alone.
  fs::create_hard_link(work_ + "/a/f.txt", work_ + "/a/F.txt");
  EXPECT_EQ(Move("a/f.txt", "a/F.txt").text, "moved " + work_ + "/a/f.txt to " + work_ + "/a/F.txt");
  EXPECT_EQ(fileutil::testing::ListNames(work_ + "/a"), std::vector<std::string>{"F.txt"});
  EXPECT_EQ(ReadFileOrDie(work_ + "/a/F.txt"), "data");
}

TEST_F(MoveFileTest, SameFileRenameRestoresTheSourceWhenItCannotFinish) {
  WriteFileOrDie(work_ + "/a/f.txt", "data");
  fs::create_hard_link(work_ + "/a/f.txt", work_ + "/a/F.txt");
  int calls = 0;
  // The first rename (to the temporary name) works, the one onto the destination fails.
  ExecuteResult got = Move("a/f.txt", "a/F.txt",
                           [&](const fileutil::File& from_dir, const std::string& from,
                               const fileutil::File& to_dir, const std::string& to) {
                             // Call 1 moves f.txt to the temporary name, call 2 fails here, and
                             // call 3 puts the file back under its old name. That third call is
                             // what the count at the end checks.
                             if (++calls == 2) return fileutil::LinkError("rename", from, to, EIO);
                             return platformRename(from_dir, from, to_dir, to);
                           });
  // The expected text stops after "rename " because the temporary name comes next.
  EXPECT_NE(got.err.Text().find("move " + work_ + "/a/f.txt to " + work_ + "/a/F.txt: rename "),
            std::string::npos);
  EXPECT_EQ(ReadFileOrDie(work_ + "/a/f.txt"), "data");
  EXPECT_EQ(calls, 3);
}

TEST_F(MoveFileTest, CrossDeviceCopiesThenRemoves) {
  WriteFileOrDie(work_ + "/a/f.txt", "payload", 0640);
  ::umask(077);
  ExecuteResult got = Move("a/f.txt", "b/f.txt", CrossDevice());
  ::umask(022);
  EXPECT_EQ(got.text, "moved " + work_ + "/a/f.txt to " + work_ + "/b/f.txt");
  EXPECT_EQ(renames_, 1);
  EXPECT_FALSE(Exists(work_ + "/a/f.txt"));
  EXPECT_EQ(ReadFileOrDie(work_ + "/b/f.txt"), "payload");
  // Under the umask 077 set above, a file created with 0640 would end up as 0600. Finding 0640
  // shows that the copy gets its mode independently of the umask.
  EXPECT_EQ(ModeOf(work_ + "/b/f.txt"), 0640);
}

TEST_F(MoveFileTest, CrossDeviceFollowsALinkAndRefusesPipes) {
  WriteFileOrDie(work_ + "/a/target.txt", "linked");
  ASSERT_EQ(::symlink("target.txt", (work_ + "/a/link").c_str()), 0);
  EXPECT_FALSE(Move("a/link", "a/copy.txt", CrossDevice()).err);
  EXPECT_EQ(ReadFileOrDie(work_ + "/a/copy.txt"), "linked");
  // The link itself is what gets removed; is_symlink looks at the name without following it. The
  // file it pointed to must survive, as the next check shows.
  EXPECT_FALSE(fs::is_symlink(work_ + "/a/link") || Exists(work_ + "/a/link"));
  EXPECT_EQ(ReadFileOrDie(work_ + "/a/target.txt"), "linked");

  // An ordinary blocking open of a pipe for reading waits for a writer, so a fallback that opened
  // it that way would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo((work_ + "/a/pipe").c_str(), 0600), 0);
  EXPECT_EQ(Move("a/pipe", "a/pipe2", CrossDevice()).err.Text(),
            "move " + work_ + "/a/pipe to " + work_ +
                "/a/pipe2: cross-filesystem fallback only supports regular files");
  EXPECT_FALSE(fs::exists(work_ + "/a/pipe2"));
}

// Both the error's type and its cause count: the same EXDEV in a PathError is no failed rename,
// and an error that merely has the matching text carries no cause.
TEST(IsCrossDeviceMoveTest, OnlyRenameErrorsAcrossDevices) {
  EXPECT_TRUE(isCrossDeviceMove(fileutil::LinkError("rename", "a", "b", EXDEV)));
  EXPECT_FALSE(isCrossDeviceMove(fileutil::LinkError("rename", "a", "b", EIO)));
  EXPECT_FALSE(isCrossDeviceMove(fileutil::PathError("open", "a", EXDEV)));
  EXPECT_FALSE(isCrossDeviceMove(Error::New("invalid cross-device link")));
}

}  // namespace
}  // namespace kestrune::tool::builtin
