#include "installsource/copy_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "base/filepath.h"
#include "fileutil/os_error.h"
#include "fileutil/test_util.h"
#include "installsource/errors.h"

namespace kestrune::installsource {
namespace {

using fileutil::testing::ListNames;
using fileutil::testing::ModeOf;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

constexpr std::string_view kInvalid = "install_source: manifest did not validate: ";

void Sized(const std::string& path, off_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);
}

void Files(const std::string& dir, int n) {
  for (int i = 0; i < n; ++i) WriteFileOrDie(filepath::Join(dir, "f" + std::to_string(i)), "");
}

std::string Nested(const std::string& root, int levels) {
  std::string dir = root;
  for (int i = 0; i < levels; ++i) {
    dir += "/d";
    mkdir(dir.c_str(), 0755);
  }
  return dir;
}

TEST(CopyDir, LimitsAndRefusals) {
  struct Case {
    std::string what;
    std::function<void(const std::string& src)> build;
    std::string err;  // after the kind's text; "" passes
  } cases[] = {
      {"4096 entries", [](const std::string& s) { Files(s, 4096); }, ""},
      {"4097 entries", [](const std::string& s) { Files(s, 4097); }, "install source exceeds 4096 entries"},
      {".git counts as one entry and its content as none",
       [](const std::string& s) {
         Files(s, 4095);
         mkdir((s + "/.Git").c_str(), 0755);
         Files(s + "/.Git", 10);
       },
       ""},
      {"4096 entries and .git",
       [](const std::string& s) {
         Files(s, 4096);
         mkdir((s + "/.git").c_str(), 0755);
       },
       "install source exceeds 4096 entries"},
      {"depth 64", [](const std::string& s) { Nested(s, 64); }, ""},
      {"depth 65", [](const std::string& s) { Nested(s, 65); }, "install source exceeds directory depth 64"},
      {"a file of 8 MiB", [](const std::string& s) { Sized(s + "/big", kMaxCopyFileBytes); }, ""},
      {"a file of 8 MiB and a byte", [](const std::string& s) { Sized(s + "/big", kMaxCopyFileBytes + 1); },
       "install source file big exceeds 8388608 bytes"},
      {"20 MiB in all",
       [](const std::string& s) {
         Sized(s + "/a", kMaxCopyFileBytes);
         Sized(s + "/b", kMaxCopyFileBytes);
         Sized(s + "/c", kMaxCopyTotalBytes - 2 * kMaxCopyFileBytes);
       },
       ""},
      {"20 MiB and a byte",
       [](const std::string& s) {
         Sized(s + "/a", kMaxCopyFileBytes);
         Sized(s + "/b", kMaxCopyFileBytes);
         Sized(s + "/c", kMaxCopyTotalBytes - 2 * kMaxCopyFileBytes + 1);
       },
       "install source exceeds 20971520 bytes"},
      {"a link inside",
       [](const std::string& s) {
         mkdir((s + "/sub").c_str(), 0755);
         symlink("/etc/passwd", (s + "/sub/passwd").c_str());
       },
       "install source contains symlink or reparse point sub/passwd"},
      {"a FIFO", [](const std::string& s) { mkfifo((s + "/pipe").c_str(), 0644); },
       "install source contains non-regular entry pipe"},
  };
  for (const auto& c : cases) {
    TempDir src, dst;
    c.build(src.path());
    // Thousands of synced files say nothing the inspection does not.
    const bool many = c.what.find("4096") != std::string::npos || c.what.find(".git") != std::string::npos;
    Error err = c.err.empty() && many ? ErrorOf(inspectInstallCopySource(src.path()))
                                      : copyDir(src.path(), dst.Join("out"));
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.what << ": " << err.Text();
    } else {
      EXPECT_EQ(err.Text(), std::string(kInvalid) + c.err) << c.what;
      EXPECT_FALSE(fileutil::testing::Exists(dst.Join("out"))) << c.what << ": written before the check";
    }
  }
}

TEST(CopyDir, RootsThatAreRefused) {
  TempDir src, dst;
  WriteFileOrDie(src.Join("SKILL.md"), "x");
  const std::string link = dst.Join("link");
  ASSERT_EQ(symlink(src.path().c_str(), link.c_str()), 0);
  EXPECT_EQ(copyDir(link, dst.Join("out")).Text(),
            std::string(kInvalid) + "install source root " + link + " must be a real directory");
  EXPECT_EQ(
      copyDir(src.Join("SKILL.md"), dst.Join("out")).Text(),
      std::string(kInvalid) + "install source root " + src.Join("SKILL.md") + " must be a real directory");
  mkdir(src.Join(".git").c_str(), 0755);
  EXPECT_EQ(copyDir(src.Join(".git"), dst.Join("out")).Text(),
            std::string(kInvalid) + "install source root " + src.Join(".git") + " is a .git directory");
}

TEST(CopyDir, ModesAndWhatIsLeftOut) {
  TempDir src, dst;
  WriteFileOrDie(src.Join("SKILL.md"), "skill");
  mkdir(src.Join("scripts").c_str(), 0755);
  WriteFileOrDie(src.Join("scripts/run.sh"), "#!/bin/sh\n", 0755);
  mkdir(src.Join(".git").c_str(), 0755);
  WriteFileOrDie(src.Join(".git/HEAD"), "ref");
  const std::string out = dst.Join("a/b/out");
  ASSERT_FALSE(copyDir(src.path(), out));
  EXPECT_EQ(ListNames(out), (std::vector<std::string>{"SKILL.md", "scripts"}));
  EXPECT_EQ(ReadFileOrDie(filepath::Join(out, "scripts/run.sh")), "#!/bin/sh\n");
  EXPECT_EQ(ModeOf(out), 0700);
  EXPECT_EQ(ModeOf(filepath::Join(out, "scripts")), 0700);
  EXPECT_EQ(ModeOf(filepath::Join(out, "scripts/run.sh")), 0700);
  EXPECT_EQ(ModeOf(filepath::Join(out, "SKILL.md")), 0600);
  // A second copy never overwrites what the first wrote.
  EXPECT_TRUE(fileutil::IsExist(copyDir(src.path(), out)));
  EXPECT_EQ(ReadFileOrDie(filepath::Join(out, "SKILL.md")), "skill");
}

// The source changes under the copy, as another process could change it.
TEST(CopyDir, ChangesDuringTheCopy) {
  struct Case {
    std::string what;
    std::function<CopyHooks(const std::string& src)> hooks;
    std::string err;
  } cases[] = {
      {"swapped before open",
       [](const std::string& s) {
         CopyHooks h;
         h.before_open = [s](const std::string& rel) {
           if (rel == "b.txt") rename((s + "/other").c_str(), (s + "/b.txt").c_str());
         };
         return h;
       },
       "install source entry changed before copy: b.txt"},
      {"a link swapped in before open",
       [](const std::string& s) {
         CopyHooks h;
         h.before_open = [s](const std::string& rel) {
           if (rel != "b.txt") return;
           unlink((s + "/b.txt").c_str());
           symlink("/etc/passwd", (s + "/b.txt").c_str());
         };
         return h;
       },
       "install source entry changed before copy: b.txt"},
      {"grows while copied",
       [](const std::string& s) {
         CopyHooks h;
         h.after_copy = [s](const std::string& rel) {
           if (rel == "b.txt") WriteFileOrDie(s + "/b.txt", "bbbb-and-more");
         };
         return h;
       },
       "install source file grew during copy"},
      {"shrinks before it is read",
       [](const std::string& s) {
         CopyHooks h;
         h.before_open = [s](const std::string& rel) {
           if (rel == "b.txt") truncate((s + "/b.txt").c_str(), 1);
         };
         return h;
       },
       "!copy install source: EOF"},
      {"root replaced",
       [](const std::string& s) {
         CopyHooks h;
         h.before_root_check = [s] {
           rename(s.c_str(), (s + ".old").c_str());
           mkdir(s.c_str(), 0755);
         };
         return h;
       },
       "install source root changed during copy"},
  };
  for (const auto& c : cases) {
    TempDir base, dst;
    const std::string src = base.Join("src");
    mkdir(src.c_str(), 0755);
    WriteFileOrDie(src + "/a.txt", "aaaa");
    WriteFileOrDie(src + "/b.txt", "bbbb");
    WriteFileOrDie(src + "/other", "something else");
    const std::string out = dst.Join("out");
    // "!" marks a failure of the system call itself, which has no kind.
    const std::string want = c.err.starts_with('!') ? c.err.substr(1) : std::string(kInvalid) + c.err;
    EXPECT_EQ(copyDir(src, out, c.hooks(src)).Text(), want) << c.what;
    EXPECT_FALSE(fileutil::testing::Exists(out + "/b.txt") && c.what != "root replaced")
        << c.what << ": a partial file is left";
  }
}

TEST(WriteNewFile, WholeOrNothing) {
  TempDir dir;
  const std::string path = dir.Join("SKILL.md");
  ASSERT_FALSE(writeNewFile(path, "first"));
  EXPECT_EQ(ReadFileOrDie(path), "first");
  EXPECT_EQ(ModeOf(path), 0644);
  Error again = writeNewFile(path, "second");
  EXPECT_TRUE(fileutil::IsExist(again)) << again.Text();
  EXPECT_EQ(ReadFileOrDie(path), "first");
  EXPECT_EQ(ListNames(dir.path()), (std::vector<std::string>{"SKILL.md"}));
  EXPECT_TRUE(fileutil::IsNotExist(writeNewFile(dir.Join("missing/SKILL.md"), "x")));
}

TEST(PathDepth, Elements) {
  EXPECT_EQ(pathDepth(""), 0);
  EXPECT_EQ(pathDepth("."), 0);
  EXPECT_EQ(pathDepth("a"), 1);
  EXPECT_EQ(pathDepth("a/b/c"), 3);
}

}  // namespace
}  // namespace kestrune::installsource
