/*
 * Runs the write lock against real files in temporary folders and checks where its companion file
 * lands, which modes and file kinds it accepts, whom it excludes and when it lets go. An Error
 * that converts to true is a failure, so ASSERT_FALSE around a call means that it succeeded.
 * Callbacks often set a flag, which tells a refused lock from one whose callback ran. LockIsFree
 * probes through a descriptor of its own; this works even within one process, because flock
 * belongs to the open file and not to the process. The last two tests use child processes, for
 * exclusion and for a holder that dies.
 */
#include "config/lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "config/children_test_util.h"
#include "config/mcp_edit.h"
#include "config/plugin_test_util.h"
#include "config/save.h"
#include "config/setters.h"
#include "fileutil/os_error.h"
#include "fileutil/program_folder.h"
#include "fileutil/test_util.h"

namespace kestrune::config {
namespace {

using fileutil::testing::ModeOf;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

// Whether another descriptor could take the lock of target right now.
bool LockIsFree(const std::string& target) {
  // Without O_CREAT a missing lock file counts as not free, so a true result also shows that the
  // file was left in place. The suffix is simply appended, so this fits only targets whose lock
  // lies beside them, not "kestrune.toml" or ".mcp.json".
  int fd = ::open((target + ".kestrune.lock").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // LOCK_NB matters because tests probe from inside the callback: a waiting flock there would wait
  // for a holder that is itself waiting for the probe.
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

TEST(WithFileWriteLock, BlankPathRunsNothing) {
  for (const char* path : {"", "   ", "\t\n"}) {
    bool ran = false;
    Error err = WithFileWriteLock(path, [&] {
      ran = true;
      return Error();
    });
    EXPECT_EQ(err.Text(), "config lock: empty path") << '"' << path << '"';
    EXPECT_FALSE(ran);
  }
}

TEST(WithFileWriteLock, CreatesPrivateDirectoryAndLockFileButNotTarget) {
  TempDir dir;
  const std::string target = dir.Join("new/sub/config.toml");
  bool ran = false;
  ASSERT_FALSE(WithFileWriteLock(target, [&] {
    ran = true;
    return Error();
  }));
  EXPECT_TRUE(ran);
  // Neither "new" nor "new/sub" existed, so taking the lock had to make the whole chain.
  EXPECT_EQ(ModeOf(dir.Join("new/sub")), 0700);
  EXPECT_EQ(ModeOf(target + ".kestrune.lock"), 0600);
  EXPECT_FALSE(fileutil::testing::Exists(target));
  // Reused, never removed.
  ASSERT_FALSE(WithFileWriteLock(target, [] { return Error(); }));
  EXPECT_EQ(ModeOf(target + ".kestrune.lock"), 0600);
}

TEST(WithFileWriteLock, LooseLockFileModeIsTightened) {
  TempDir dir;
  const std::string target = dir.Join("config.toml");
  WriteFileOrDie(target + ".kestrune.lock", "", 0644);
  ::chmod((target + ".kestrune.lock").c_str(), 0644);
  // The mode given to open applies only to a file it creates, so the existing 0644 file is brought
  // to 0600 by the fchmod that follows; the check for exactly 0600 comes after that and passes.
  ASSERT_FALSE(WithFileWriteLock(target, [] { return Error(); }));
  EXPECT_EQ(ModeOf(target + ".kestrune.lock"), 0600);
}

// A workspace's own settings files keep their lock in the program's folder there,
// which then carries the program's ignore file; every other file's lies beside it.
TEST(WithFileWriteLock, AWorkspacesSettingsLockLiesInTheProgramsFolder) {
  TempDir dir;
  struct Case {
    std::string target, lock;
  } cases[] = {
      {dir.Join("kestrune.toml"), dir.Join(".kestrune/kestrune.toml.kestrune.lock")},
      {dir.Join(".mcp.json"), dir.Join(".kestrune/.mcp.json.kestrune.lock")},
      {dir.Join(".kestrune/settings.json"), dir.Join(".kestrune/settings.json.kestrune.lock")},
      {dir.Join("config.toml"), dir.Join("config.toml.kestrune.lock")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LockFilePath(c.target), c.lock);
    ASSERT_FALSE(WithFileWriteLock(c.target, [] { return Error(); })) << c.target;
    EXPECT_EQ(ModeOf(c.lock), 0600) << c.lock;
    // True for the first two cases only. "settings.json" lies in the program's folder already, but
    // by its base name it is an ordinary file, so its lock is simply beside it.
    if (c.lock != c.target + ".kestrune.lock") {
      EXPECT_FALSE(fileutil::testing::Exists(c.target + ".kestrune.lock")) << c.target;
    }
  }
  EXPECT_EQ(ModeOf(dir.Join(".kestrune")), 0700);
  EXPECT_EQ(ReadFileOrDie(dir.Join(".kestrune/.gitignore")), fileutil::ProgramFolderIgnoreText());

  // A program folder that a repository made a link never leads the lock out of it.
  TempDir repo, outside;
  // The link points at a real directory, yet lstat looks at the link itself, so the folder counts
  // as unusable and the suffix is appended to the target's own path.
  ASSERT_EQ(::symlink(outside.path().c_str(), repo.Join(".kestrune").c_str()), 0);
  EXPECT_EQ(LockFilePath(repo.Join("kestrune.toml")), repo.Join("kestrune.toml.kestrune.lock"));
  ASSERT_FALSE(WithFileWriteLock(repo.Join("kestrune.toml"), [] { return Error(); }));
  // An empty listing covers the ignore file as well as the lock: neither was written through the
  // link.
  EXPECT_TRUE(fileutil::testing::ListNames(outside.path()).empty());
}

// A project folder removed (or moved away) while the program still saves its
// settings: each save of a workspace's own file fails with the folder's absence and
// none brings the folder back, empty but for the program's folder, at its old place.
// The configuration's own folders are still made when missing.
TEST(WithFileWriteLock, AProjectFolderThatIsGoneIsNeverMadeAgain) {
  TempDir dir;
  const std::string project = dir.Join("project");
  ASSERT_EQ(::mkdir(project.c_str(), 0755), 0);
  // Both writes succeed while the project exists, so the failures below can come only from its
  // removal.
  ASSERT_FALSE(EditSettingsFile(project + "/kestrune.toml", [](Config& c) { return SetAutoPlan(c, "on"); }));
  ASSERT_TRUE(UpsertMCPJSONPlugin(project + "/.mcp.json", testing::Server("s", "", "run", "")));
  std::filesystem::remove_all(project);
  struct Case {
    const char* name;
    std::function<Error()> write;
  } cases[] = {
      {"the lock of the settings file", [&] { return WithFileWriteLock(project + "/kestrune.toml", [] { return Error(); }); }},
      {"the lock of the servers file", [&] { return WithFileWriteLock(project + "/.mcp.json", [] { return Error(); }); }},
      {"an edit of the settings", [&] { return EditSettingsFile(project + "/kestrune.toml", [](Config& c) { return SetAutoPlan(c, "off"); }); }},
      {"a save of the settings", [&] { return SaveTo(Default(), project + "/kestrune.toml"); }},
      {"a server added", [&] {
         Result<bool> up = UpsertMCPJSONPlugin(project + "/.mcp.json", testing::Server("t", "", "run", ""));
         return up ? Error() : up.error();
       }},
  };
  for (const Case& c : cases) {
    Error err = c.write();
    ASSERT_TRUE(err) << c.name;
    // The missing folder must still be recognisable after the lock code has wrapped the error in
    // its own "config lock directory" text.
    EXPECT_TRUE(fileutil::IsNotExist(err)) << c.name << ": " << err.Text();
    // Checked after each writer, so a folder that came back is blamed on the right one and the
    // next case still starts without it.
    EXPECT_FALSE(fileutil::testing::Exists(project)) << c.name << " made the folder again";
  }
  // The configuration's own file, whose folders are not there yet.
  const std::string config = dir.Join("config/home/config.toml");
  ASSERT_FALSE(WithFileWriteLock(config, [] { return Error(); }));
  EXPECT_EQ(ModeOf(dir.Join("config/home")), 0700);
}

TEST(WithFileWriteLock, RefusesLinksAndOtherFileKinds) {
  TempDir dir;
  const std::string elsewhere = dir.Join("elsewhere");
  WriteFileOrDie(elsewhere, "keep", 0644);
  const std::string linked = dir.Join("linked.toml");
  ASSERT_EQ(::symlink(elsewhere.c_str(), (linked + ".kestrune.lock").c_str()), 0);
  const std::string fifo = dir.Join("fifo.toml");
  ASSERT_EQ(::mkfifo((fifo + ".kestrune.lock").c_str(), 0600), 0);
  const std::string directory = dir.Join("dir.toml");
  ASSERT_EQ(::mkdir((directory + ".kestrune.lock").c_str(), 0700), 0);

  struct Case {
    std::string target;
    std::string want_prefix;
  } cases[] = {{linked, "config lock open: "}, {fifo, "config lock is unsafe"}, {directory, "config lock open: "}};
  for (const Case& c : cases) {
    bool ran = false;
    Error err = WithFileWriteLock(c.target, [&] {
      ran = true;
      return Error();
    });
    ASSERT_TRUE(err) << c.target;
    EXPECT_EQ(err.Text().rfind(c.want_prefix, 0), 0u) << err.Text();
    EXPECT_FALSE(ran);
  }
  EXPECT_EQ(ReadFileOrDie(elsewhere), "keep");
  EXPECT_EQ(ModeOf(elsewhere), 0644);  // the link's target was not chmod-ed through it
}

TEST(WithFileWriteLock, ReleasedAfterErrorAndException) {
  TempDir dir;
  const std::string target = dir.Join("config.toml");
  Error err = WithFileWriteLock(target, [] { return Error::New("boom"); });
  EXPECT_EQ(err.Text(), "boom");
  EXPECT_TRUE(LockIsFree(target));
  // The lock is a local object in WithFileWriteLock, so unwinding destroys it and closes the
  // descriptor before the exception arrives here.
  EXPECT_THROW(WithFileWriteLock(target, []() -> Error { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_TRUE(LockIsFree(target));
}

TEST(WithFileWriteLock, HeldWhileCallbackRunsAndTargetsAreIndependent) {
  TempDir dir;
  const std::string a = dir.Join("a.toml");
  const std::string b = dir.Join("b.toml");
  // Nesting works because a and b have different lock files; a second lock of a in here would wait
  // forever.
  ASSERT_FALSE(WithFileWriteLock(a, [&]() -> Error {
    EXPECT_FALSE(LockIsFree(a));  // a second descriptor of this process is excluded
    return WithFileWriteLock(b, [&] {
      EXPECT_FALSE(LockIsFree(b));
      return Error();
    });
  }));
  EXPECT_TRUE(LockIsFree(a));
}

// N processes each run k read-increment-write cycles on one counter file; only a
// lock that excludes across processes keeps every increment.
TEST(WithFileWriteLock, SerialisesProcesses) {
  TempDir dir;
  const std::string counter = dir.Join("counter");
  WriteFileOrDie(counter, "0");
  constexpr int kChildren = 4;
  constexpr int kCycles = 40;
  testing::RunInChildren(kChildren, [&](int) {
    for (int k = 0; k < kCycles; ++k) {
      Error err = WithFileWriteLock(counter, [&]() -> Error {
        int fd = ::open(counter.c_str(), O_RDWR);
        char buf[32] = {};
        ssize_t n = ::read(fd, buf, sizeof buf - 1);
        // A failed or empty read counts as 0, so it would show up as a wrong total at the end.
        const int value = std::atoi(std::string(buf, n > 0 ? n : 0).c_str()) + 1;
        ::usleep(50);  // widen the window a missing lock would lose updates in
        // The read moved the file offset, so the new text goes in with pwrite at 0; a plain write
        // after the truncation would leave zero bytes in front of it.
        const std::string text = std::to_string(value);
        ::ftruncate(fd, 0);
        ::pwrite(fd, text.data(), text.size(), 0);
        ::close(fd);
        return Error();
      });
      if (err) return false;
    }
    return true;
  });
  // 4 children times 40 cycles gives "160"; one lost update would leave a smaller number.
  EXPECT_EQ(ReadFileOrDie(counter), std::to_string(kChildren * kCycles));
}

TEST(WithFileWriteLock, KilledHolderDoesNotBlockTheNext) {
  TempDir dir;
  const std::string target = dir.Join("config.toml");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    (void)WithFileWriteLock(target, [&] {
      (void)!::write(ready[1], "x", 1);
      // The callback never returns, so only the death of the process can release the lock.
      for (;;) ::pause();
      return Error();
    });
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  // The byte is sent from inside the callback, so once it arrives the lock is held. If the child
  // exits without getting there, the pipe closes and read returns 0, which fails the test instead
  // of hanging it.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  EXPECT_FALSE(LockIsFree(target));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  // kill only sends the signal; waiting for the child makes sure its descriptors are closed before
  // the lock is probed.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(LockIsFree(target));
  bool ran = false;
  ASSERT_FALSE(WithFileWriteLock(target, [&] {
    ran = true;
    return Error();
  }));
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace kestrune::config
