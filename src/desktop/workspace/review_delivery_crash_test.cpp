// Review deliveries killed with SIGKILL anywhere: the test program runs itself again
// as a process that delivers one change after another into a real repository (a
// fresh process, never a fork of this threaded one), kills it at each step of a
// delivery and at moments of no step's choosing, and then starts as the next run of
// the program does. After every kill the person's index holds what the branch holds
// and the next delivery is accepted.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <thread>

#include "base/strings.h"
#include "base/test_wait.h"
#include "desktop/workspace/review_delivery.h"
#include "desktop/workspace/workspace_review_page.h"
#include "fileutil/atomic_write.h"
#include "desktop/workspace/review_delivery_test_util.h"

namespace kestrune::desktop {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCrashRepo = "KESTRUNE_REVIEW_CRASH_REPO";
constexpr const char* kCrashStep = "KESTRUNE_REVIEW_CRASH_STEP";  // "" for no stop

// Polls until done() holds, for as long as any machine could take.
bool AwaitCrashEvent(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kTestEventWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ReviewDeliveryCrashChild : public testing::ReviewDeliveryTest {};

// The child: deliveries of c.txt, round after round, into the parent's repository;
// with a step named, the second round stops just before that step (and says so).
TEST_F(ReviewDeliveryCrashChild, DeliversRoundAfterRound) {
  const char* repo = std::getenv(kCrashRepo);
  if (repo == nullptr) GTEST_SKIP() << "run by the crash test only";
  const std::string dir = repo, stop = std::getenv(kCrashStep) ? std::getenv(kCrashStep) : "";
  Tab("k", dir);
  int round = 0;
  ReviewDeliveryHooks hooks;
  hooks.before_step = [&](std::string_view step) {
    if (stop.empty() || round != 1 || step != stop) return;
    ASSERT_FALSE(fileutil::AtomicWriteFile(dir + ".at-step", std::string(step), 0600));
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));  // killed here
  };
  review_.SetReviewDeliveryHooks(hooks);
  for (;; ++round) {
    // Never a text an earlier child already delivered.
    Put(dir + "/c.txt", "round " + std::to_string(round) + " of " + std::to_string(::getpid()) + "\n");
    auto plan = Preview("k", {"c.txt"}, "Round " + std::to_string(round));
    ASSERT_TRUE(plan) << plan.error().Text();
    auto applied = Apply("k", (*plan)["planId"].get<std::string>());
    ASSERT_TRUE(applied) << applied.error().Text();
    ASSERT_EQ((*applied).value("error", ""), "") << applied->dump();
    ASSERT_FALSE(fileutil::AtomicWriteFile(dir + ".rounds", std::to_string(round + 1), 0600));
  }
}

class ReviewDeliveryCrashTest : public testing::ReviewDeliveryTest {
 protected:
  // The child on repo_, killed once stopped_at says it is there.
  // With a search path, the child finds git there first; without waiting for the
  // gits, a git it started may still run when this returns.
  void RunAndKill(const std::string& step, const std::function<bool()>& stopped_at, const std::string& path = "",
                  bool wait_for_gits = true) {
    fs::remove(repo_ + ".at-step");
    fs::remove(repo_ + ".rounds");
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string filter = "--gtest_filter=ReviewDeliveryCrashChild.DeliversRoundAfterRound";
    const std::string env_repo = std::string(kCrashRepo) + "=" + repo_;
    const std::string env_step = std::string(kCrashStep) + "=" + step;
    const std::string env_path = "PATH=" + path + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    // The child's own fixture folder is never removed, as the child is killed: it is
    // made inside this test's folder, which goes with this test.
    const std::string child_tmp = tmp_ + "/child-tmp";
    fs::create_directories(child_tmp);
    const std::string env_tmp = "TMPDIR=" + child_tmp;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Only async-signal-safe calls between fork and exec.
      ::putenv(const_cast<char*>(env_repo.c_str()));
      ::putenv(const_cast<char*>(env_step.c_str()));
      if (!path.empty()) ::putenv(const_cast<char*>(env_path.c_str()));
      ::putenv(const_cast<char*>(env_tmp.c_str()));
      ::execl(self.c_str(), self.c_str(), filter.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    bool exited = false;
    const bool reached = AwaitCrashEvent([&] {
      exited = exited || ::waitpid(pid, &status, WNOHANG) == pid;
      return exited || stopped_at();
    });
    if (!exited) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(reached && !exited) << "the child ended before it was killed at " << step << ": " << status;
    // The git a killed delivery started runs on in its own session until it is done.
    if (wait_for_gits) {
      ASSERT_TRUE(AwaitCrashEvent([&] { return !AnyProcessIn(repo_); }));
    }
  }
  static bool AnyProcessIn(const std::string& dir) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      std::error_code link_ec;
      const fs::path cwd = fs::read_symlink(entry.path() / "cwd", link_ec);
      if (!link_ec && cwd == dir && entry.path().filename() != std::to_string(::getpid())) return true;
    }
    return false;
  }
  // Whether the thread is in a sleep of its own (it never is while a git runs).
  static bool Sleeping(pid_t thread) {
    if (thread <= 0) return false;
    std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    if (!(in >> number)) return false;
    return number == SYS_clock_nanosleep || number == SYS_nanosleep;
  }
  // As the next start finds it: the index holds what the branch holds, no record is
  // left, and a new delivery is accepted and refreshes the index again.
  void ExpectTheNextStartFinishes(const std::string& when) {
    SCOPED_TRACE(when);
    review_.FinishInterruptedReviewDeliveries();
    EXPECT_EQ(Git(repo_, {"diff", "--cached", "--name-only"}), "") << "the index is behind the branch";
    EXPECT_FALSE(Exists(repo_ + "/.git/kestrune-review-delivery.json"));
    EXPECT_EQ(Git(repo_, {"status", "--porcelain", "--", "b.txt"}), "");
    // Another file than the killed delivery's, so that its stale entry would be a
    // staged change outside the reviewed files.
    const std::string file = "after-" + std::to_string(++after_) + ".txt";
    Put(repo_ + "/" + file, "after " + when + "\n");
    auto p = Preview("t", {file}, "After " + when);
    ASSERT_TRUE(p) << p.error().Text();
    auto applied = Apply("t", (*p)["planId"].get<std::string>());
    ASSERT_TRUE(applied) << applied.error().Text();
    EXPECT_EQ(applied->value("error", ""), "");
    EXPECT_EQ(Git(repo_, {"show", "main:" + file}), "after " + when);
    EXPECT_EQ(Git(repo_, {"diff", "--cached", "--name-only"}), "");
    EXPECT_EQ(Git(repo_, {"status", "--porcelain", "--", file}), "");
  }
  int after_ = 0;
};

TEST_F(ReviewDeliveryCrashTest, ADeliveryKilledAnywhereLeavesTheIndexWithTheBranch) {
  // Every step of a delivery without a push, in its order.
  for (const char* step : {"revalidate", "seed", "stage", "fingerprints", "staged-content", "index-names", "tree",
                           "commit", "commit-names", "intent", "publish", "refresh"}) {
    RunAndKill(step, [&] { return Exists(repo_ + ".at-step"); });
    if (HasFatalFailure()) return;
    EXPECT_EQ(ReadAll(repo_ + ".at-step"), step);
    ExpectTheNextStartFinishes(std::string("a kill before ") + step);
    if (HasFatalFailure()) return;
  }
  // And at moments no step chose: once a round is done, after a random pause within
  // about one round's time.
  std::mt19937 random(std::random_device{}());
  for (int kill = 0; kill < 24; ++kill) {
    const auto started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration round{};
    RunAndKill("", [&] {
      if (!Exists(repo_ + ".rounds")) return false;
      if (round == std::chrono::steady_clock::duration{}) {
        round = std::chrono::steady_clock::now() - started;
        std::this_thread::sleep_for(round * std::uniform_real_distribution<double>(0.0, 1.0)(random) / 2);
      }
      return true;
    });
    if (HasFatalFailure()) return;
    ExpectTheNextStartFinishes("a kill at random " + std::to_string(kill));
    if (HasFatalFailure()) return;
  }
}

// A git the killed delivery started runs on after it: here its index refresh, held
// up (by a git of the test's found first on the search path) until the test lets it
// go. While it runs the record stays locked, so that neither the next start nor a
// preview takes the record for a dead delivery's and races that git over the index
// (the start's own refresh then failed on the index's lock and left the record; a
// preview that passed the record by read the index before its refresh and refused
// the person's files for staged changes outside them). Each waits for that git and
// then finishes the record. The held git is let go only once the one waiting has
// opened the record's lock file, just before it takes the lock.
TEST_F(ReviewDeliveryCrashTest, AGitThatOutlivesTheKilledDeliveryKeepsTheRecordUntilItEnds) {
  char folder_template[] = "/tmp/kestrune-review-git-XXXXXX";
  ASSERT_NE(::mkdtemp(folder_template), nullptr);
  const std::string bin = folder_template, held = repo_ + ".git-held", go = repo_ + ".git-go";
  // Only the first index refresh waits, holding the index's lock as a git at work on
  // it does; every other git runs at once.
  const std::string index_lock = repo_ + "/.git/index.lock";
  std::string real_git;
  for (const std::string& dir : strings::Split(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin", ":"))
    if (real_git.empty() && !dir.empty() && ::access((dir + "/git").c_str(), X_OK) == 0) real_git = dir + "/git";
  ASSERT_FALSE(real_git.empty()) << "no git";
  Put(bin + "/git", "#!/bin/sh\ncase \" $* \" in *\" reset --quiet \"*)\n  if mkdir '" + held +
                        ".d' 2>/dev/null; then\n    : > '" + index_lock + "'\n    : > '" + held +
                        "'\n    while [ ! -e '" + go + "' ]; do sleep 0.01; done\n    rm -f '" + index_lock +
                        "'\n  fi;;\nesac\nexec '" + real_git + "' \"$@\"\n");
  fs::permissions(bin + "/git", fs::perms::owner_all);

  struct Next {
    const char* name;
    // Finishes what the killed delivery left; false with why when it did not.
    std::function<std::string()> run;
  };
  const std::vector<Next> nexts = {
      {"the next start",
       [&] {
         review_.FinishInterruptedReviewDeliveries();
         return std::string();
       }},
      {"a preview of another file",
       [&] {
         const std::string file = "previewed-" + std::to_string(++after_) + ".txt";
         Put(repo_ + "/" + file, "previewed\n");
         auto p = Preview("t", {file}, "Previewed beside a git still at work");
         if (!p) return "the preview was refused: " + p.error().Text();
         auto applied = Apply("t", (*p)["planId"].get<std::string>());
         if (!applied) return "the delivery was refused: " + applied.error().Text();
         if (applied->value("error", "") != "") return "the delivery failed: " + applied->dump();
         return std::string();
       }},
  };
  for (const Next& next : nexts) {
    SCOPED_TRACE(next.name);
    for (const std::string& f : {held, go}) fs::remove(f);
    fs::remove_all(held + ".d");
    RunAndKill("", [&] { return Exists(held); }, bin, false);
    if (HasFatalFailure()) break;
    ASSERT_TRUE(Exists(repo_ + "/.git/kestrune-review-delivery.json")) << "killed before its record was written";
    const std::string owner = repo_ + "/.git/kestrune-review-delivery.owner";
    {
      const int fd = ::open(owner.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the record is free while the killed delivery's git runs";
      ::close(fd);
    }
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, owner.c_str(), IN_OPEN), 0);
    std::atomic<bool> done{false};
    std::atomic<pid_t> thread_id{0};
    std::string failed;
    std::thread waiting([&] {
      thread_id = static_cast<pid_t>(::syscall(SYS_gettid));
      failed = next.run();
      done = true;
    });
    // Waiting on the lock is the only pause on that thread's way (no git call of it
    // sleeps): the held git goes on once the thread opened the lock's file and sleeps,
    // or once it ended without waiting.
    bool opened = false;
    EXPECT_TRUE(AwaitCrashEvent([&] {
      alignas(inotify_event) char events[4096];
      opened = opened || ::read(watch, events, sizeof events) > 0;
      return done || (opened && Sleeping(thread_id));
    }));
    ::close(watch);
    Put(go, "");
    waiting.join();
    EXPECT_EQ(failed, "");
    EXPECT_FALSE(Exists(repo_ + "/.git/kestrune-review-delivery.json")) << "the record was left";
    EXPECT_EQ(Git(repo_, {"diff", "--cached", "--name-only"}), "") << "the index is behind the branch";
    EXPECT_TRUE(AwaitCrashEvent([&] { return !AnyProcessIn(repo_); }));
    ExpectTheNextStartFinishes(std::string("a git that outlived the delivery, then ") + next.name);
    if (HasFatalFailure()) break;
  }
  fs::remove_all(bin);
  fs::remove_all(held + ".d");
}

// A record the person's own later work has overtaken changes nothing of it: entries
// they staged since stay, and a branch that moved on keeps its index.
TEST_F(ReviewDeliveryCrashTest, TheNextStartLeavesWhatThePersonDidSince) {
  RunAndKill("refresh", [&] { return Exists(repo_ + ".at-step"); });
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Exists(repo_ + "/.git/kestrune-review-delivery.json"));
  // The index still holds round 0's c.txt; the person stages their own text.
  Put(repo_ + "/c.txt", "mine\n");
  Git(repo_, {"add", "c.txt"});
  review_.FinishInterruptedReviewDeliveries();
  EXPECT_EQ(Git(repo_, {"show", ":c.txt"}), "mine");
  EXPECT_FALSE(Exists(repo_ + "/.git/kestrune-review-delivery.json"));
}

}  // namespace
}  // namespace kestrune::desktop
