// The workspace watch against real folders, a real repository and other programs
// (the shell, git) changing them: what another program does is told, what git does
// while it only reads, and what happens in folders no panel shows, is not.
#include "desktop/workspace/review_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/workspace/workspace_changes_test_util.h"
#include "proc/command.h"

namespace kestrune::desktop {
namespace {

// The roots a watch told, in order, and a wait for the next one.
class ToldRoots {
 public:
  ReviewWorkspaceWatch::Changed Sink() {
    return [this](const std::string& root) {
      std::lock_guard lock(mu_);
      told_.push_back(root);
      cv_.notify_all();
    };
  }
  // Waits until root was told more than seen times (the bound far above any
  // machine's delay).
  void WaitFor(const std::string& root, size_t seen) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::minutes(2), [&] { return static_cast<size_t>(std::ranges::count(told_, root)) > seen; });
  }
  size_t Count(const std::string& root) {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::ranges::count(told_, root));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> told_;
};

class ReviewWatchTest : public testing::GitWorkspaceTest {
 protected:
  // What another program does, as the shell runs it in dir.
  void Sh(const std::string& dir, const std::string& script) {
    proc::Command cmd(Context::Background(), "/bin/sh", {"-c", script});
    cmd.dir = dir;
    cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir_.Join("home"), "GIT_CONFIG_NOSYSTEM=1",
                                       "GIT_AUTHOR_NAME=O Other", "GIT_AUTHOR_EMAIL=o@example.com",
                                       "GIT_COMMITTER_NAME=O Other", "GIT_COMMITTER_EMAIL=o@example.com"};
    auto r = cmd.CombinedOutput();
    ASSERT_FALSE(r.err) << script << ": " << r.output;
  }
  ToldRoots told_;
};

struct ToldRow {
  const char* name;
  // Before the watch starts.
  const char* before;
  // Another program's change, each told on its own.
  std::vector<const char*> changes;
};

const ToldRow kToldRows[] = {
    {"ANewFileAtTheTop", "", {"printf 'new\\n' > new.txt"}},
    {"AnEditDeepInTheTree", "mkdir -p src/lib && printf 'x\\n' > src/lib/x.c", {"printf 'y\\n' >> src/lib/x.c"}},
    {"ARemovedFile", "", {"rm a.txt"}},
    {"ARenamedFile", "", {"mv a.txt b.txt"}},
    {"AModeChange", "", {"chmod +x a.txt"}},
    // The folder made after the watch began is watched from then on: the file
    // written into it later is told too.
    {"AFolderMadeLaterIsWatchedToo", "", {"mkdir -p docs/guide", "printf 'g\\n' > docs/guide/g.md"}},
    {"AFolderMovedInIsWatchedToo", "", {"mkdir ../outside && mv ../outside here", "printf 'h\\n' > here/h.txt"}},
    // A commit in a terminal changes no file of the work tree, but what the panel
    // lists: its branch moves.
    {"ACommitInATerminal", "printf 'more\\n' >> a.txt && git add a.txt", {"git commit -qm 'from a terminal'"}},
    {"AStagingInATerminal", "printf 'more\\n' >> a.txt", {"git add a.txt"}},
    {"ABranchSwitchInATerminal", "git branch other", {"git checkout -q other"}},
};

class ReviewWatchTold : public ReviewWatchTest, public ::testing::WithParamInterface<ToldRow> {};

TEST_P(ReviewWatchTold, AnotherProgramsChangeIsTold) {
  const ToldRow& row = GetParam();
  const std::string repo = Repo("w");
  if (*row.before) Sh(repo, row.before);
  ReviewWorkspaceWatch watch(told_.Sink(), {});
  ASSERT_FALSE(watch.Watch(repo));
  size_t seen = 0;
  for (const char* change : row.changes) {
    Sh(repo, change);
    told_.WaitFor(repo, seen);
    ASSERT_GT(told_.Count(repo), seen) << change;
    seen = told_.Count(repo);
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, ReviewWatchTold, ::testing::ValuesIn(kToldRows),
                         [](const auto& info) { return std::string(info.param.name); });

// Told at once (no quiet wait), so that what is not told can be shown: each untold
// change is made in one root and then a change in a second root is; the two come
// through one queue in order, so had the first counted it would have been told
// before or with the second. A change counted exactly is one event, a folder made:
// a file written is three (made, written, closed), and a watch that tells at once
// tells each read of the queue, so those three may be told once or up to three
// times as the watch's thread happens to wake between them.
struct UntoldRow {
  const char* name;
  const char* before;
  // Made after the watch began and told (waited for) before the change that is not.
  const char* told_first;
  const char* change;
};

const UntoldRow kUntoldRows[] = {
    // git writing objects while it merely reads, packs or hashes.
    {"ObjectsGitWritesWhileItReads", "", "", "printf 'loose\\n' | git hash-object -w --stdin >/dev/null"},
    {"TheUsersGitStatusWithoutLocks", "printf 'm\\n' >> a.txt", "", "GIT_OPTIONAL_LOCKS=0 git status --porcelain >/dev/null"},
    {"AFileInAHiddenFolder", "mkdir .cache", "", "printf 'c\\n' > .cache/c"},
    {"InstalledPackages", "mkdir -p node_modules/left-pad", "", "printf 'p\\n' > node_modules/left-pad/index.js"},
    // Making a hidden folder is a change of the top (a new entry git may list); what
    // happens inside it afterwards is not.
    {"AHiddenFolderMadeLater", "", "mkdir .tool", "printf 't\\n' > .tool/state"},
};

class ReviewWatchUntold : public ReviewWatchTest, public ::testing::WithParamInterface<UntoldRow> {};

TEST_P(ReviewWatchUntold, WhatNoPanelShowsIsNotTold) {
  const UntoldRow& row = GetParam();
  const std::string repo = Repo("w");
  // Named to sort after the repository: the roots one read of the queue makes due
  // are told in their order, so the repository's would come first.
  const std::string sentinel = tmp_ + "/z-sentinel";
  std::filesystem::create_directories(sentinel);
  if (*row.before) Sh(repo, row.before);
  ReviewWorkspaceWatch watch(told_.Sink(), {.quiet = std::chrono::milliseconds(0), .longest = std::chrono::milliseconds(0)});
  ASSERT_FALSE(watch.Watch(repo));
  ASSERT_FALSE(watch.Watch(sentinel));
  if (*row.told_first) {
    Sh(repo, row.told_first);
    told_.WaitFor(repo, 0);
    ASSERT_GE(told_.Count(repo), 1u) << row.told_first;
  }
  const size_t before = told_.Count(repo);
  Sh(repo, row.change);
  Sh(sentinel, "mkdir s");
  told_.WaitFor(sentinel, 0);
  ASSERT_EQ(told_.Count(sentinel), 1u);
  EXPECT_EQ(told_.Count(repo), before) << row.change;
}

INSTANTIATE_TEST_SUITE_P(Changes, ReviewWatchUntold, ::testing::ValuesIn(kUntoldRows),
                         [](const auto& info) { return std::string(info.param.name); });

// Past the bound of watched folders, a deeper folder goes unwatched (its change is
// seen at the next read the person asks for): the sentinel root took one watch, the
// project its top, and its subfolder none.
TEST_F(ReviewWatchTest, AFolderPastTheBoundIsNotWatched) {
  const std::string project = tmp_ + "/project", sentinel = tmp_ + "/z-sentinel";
  std::filesystem::create_directories(project + "/sub");
  std::filesystem::create_directories(sentinel);
  ReviewWorkspaceWatch watch(told_.Sink(), {.quiet = std::chrono::milliseconds(0),
                                            .longest = std::chrono::milliseconds(0), .max_folders = 2});
  ASSERT_FALSE(watch.Watch(sentinel));
  ASSERT_FALSE(watch.Watch(project));
  Sh(project, "printf 'x\\n' > sub/x.txt");
  Sh(sentinel, "mkdir s");
  told_.WaitFor(sentinel, 0);
  ASSERT_EQ(told_.Count(sentinel), 1u);
  EXPECT_EQ(told_.Count(project), 0u);
  Sh(project, "mkdir top");
  told_.WaitFor(project, 0);
  EXPECT_EQ(told_.Count(project), 1u) << "the project's top is watched";
}

TEST_F(ReviewWatchTest, AFolderInsideTwoRootsTellsBoth) {
  // A project inside the global workspace: one watch of the folder, told to both.
  const std::string repo = Repo("w");
  ReviewWorkspaceWatch watch(told_.Sink(), {});
  ASSERT_FALSE(watch.Watch(tmp_));
  ASSERT_FALSE(watch.Watch(repo));
  // One event (see above), so that a thread slowed past the quiet wait between
  // a file's events cannot tell it twice.
  Sh(repo, "mkdir n");
  told_.WaitFor(repo, 0);
  told_.WaitFor(tmp_, 0);
  EXPECT_EQ(told_.Count(repo), 1u);
  EXPECT_EQ(told_.Count(tmp_), 1u);
}

TEST_F(ReviewWatchTest, TheOldestRootLeavesPastTheBoundAndAMissingFolderIsRefused) {
  ReviewWorkspaceWatch watch(told_.Sink(), {.max_roots = 2});
  const std::string a = Repo("a"), b = Repo("b"), c = Repo("c");
  ASSERT_FALSE(watch.Watch(a));
  ASSERT_FALSE(watch.Watch(b));
  ASSERT_FALSE(watch.Watch(a));  // asked again: b is now the oldest
  ASSERT_FALSE(watch.Watch(c));
  EXPECT_TRUE(watch.Watching(a));
  EXPECT_FALSE(watch.Watching(b));
  EXPECT_TRUE(watch.Watching(c));
  // b's folders are no longer watched; the others still are.
  Sh(c, "printf 'c\\n' > c.txt");
  told_.WaitFor(c, 0);
  EXPECT_EQ(told_.Count(c), 1u);
  for (const std::string& bad : {tmp_ + "/missing", std::string("relative"), a + "/a.txt"}) {
    EXPECT_TRUE(watch.Watch(bad)) << bad;
    EXPECT_FALSE(watch.Watching(bad)) << bad;
  }
}

}  // namespace
}  // namespace kestrune::desktop
