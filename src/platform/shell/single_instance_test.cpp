#include "platform/shell/single_instance.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "base/test_wait.h"

namespace kestrune::shell {
namespace {

std::string TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "instance-XXXXXX").string();
  return mkdtemp(tmpl.data());
}

// A launch in a process of its own, as the program's second start is: 0 when it
// handed over, 1 when it took the lock itself, 2 on failure.
int LaunchInChild(const std::string& dir, const std::string& id, std::vector<std::string> args) {
  pid_t pid = fork();
  if (pid == 0) {
    auto lock = InstanceLock::TakeOrHandOver(dir, id, args, "/work/dir");
    _exit(!lock ? 2 : *lock ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(InstanceLock, SecondLaunchHandsOverAndOtherIDsRunBeside) {
  std::string dir = TempDir();
  auto first = InstanceLock::TakeOrHandOver(dir, "com.kestrune.desktop.0011223344556677", {}, "/");
  ASSERT_TRUE(first && *first) << (first ? "" : first.error().Text());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Handover> got;
  (*first)->Listen([&](Handover h) {
    std::lock_guard lock(mu);
    got.push_back(std::move(h));
    cv.notify_all();
  });

  EXPECT_EQ(LaunchInChild(dir, "com.kestrune.desktop.0011223344556677", {"--x", "é"}), 0);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kTestEventWait, [&] { return !got.empty(); }));
    EXPECT_EQ(got[0].args, (std::vector<std::string>{"--x", "é"}));
    EXPECT_EQ(got[0].working_directory, "/work/dir");
  }
  EXPECT_EQ(LaunchInChild(dir, "com.kestrune.desktop", {}), 1);

  // Once the first instance ends, the next launch becomes the instance.
  first->reset();
  EXPECT_EQ(LaunchInChild(dir, "com.kestrune.desktop.0011223344556677", {}), 1);
  std::filesystem::remove_all(dir);
}

// A holder in a process of its own that reports "ready" once it listens and "h" for
// each launch it takes; it runs until it is killed.
pid_t StartHolder(const std::string& dir, const std::string& id, int out) {
  pid_t pid = fork();
  if (pid == 0) {
    auto lock = InstanceLock::TakeOrHandOver(dir, id, {}, "/");
    if (!lock || !*lock) _exit(2);
    (*lock)->Listen([out](Handover) { (void)!write(out, "h", 1); });
    (void)!write(out, "r", 1);
    for (;;) pause();
  }
  return pid;
}

// Reads one byte from fd, waiting at most a minute; 0 when none came.
char ReadEvent(int fd) {
  pollfd p{fd, POLLIN, 0};
  char c = 0;
  if (poll(&p, 1, kTestEventWaitMs) != 1 || read(fd, &c, 1) != 1) return 0;
  return c;
}

// A launcher launching again and again, as a user starting the program repeatedly
// would, while the holder is killed with SIGKILL after a random count of its
// handovers: every launch hands over or takes the lock, and once the holder is dead
// the next launch takes it.
TEST(InstanceLock, ALaunchAfterTheHolderIsKilledTakesTheLock) {
  std::string dir = TempDir();
  const std::string id = "com.kestrune.desktop.kill";
  std::mt19937 rng(114);
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    int holder_events[2], launcher_events[2];
    ASSERT_EQ(pipe(holder_events), 0);
    ASSERT_EQ(pipe(launcher_events), 0);
    const pid_t holder = StartHolder(dir, id, holder_events[1]);
    ASSERT_EQ(ReadEvent(holder_events[0]), 'r');
    const pid_t launcher = fork();
    if (launcher == 0) {
      for (;;) {
        auto lock = InstanceLock::TakeOrHandOver(dir, id, {"--again"}, "/");
        if (!lock) {
          const std::string text = "f" + lock.error().Text();
          (void)!write(launcher_events[1], text.data(), text.size());
          _exit(2);
        }
        if (*lock) {
          (void)!write(launcher_events[1], "t", 1);
          _exit(0);
        }
      }
    }
    close(launcher_events[1]);
    const int handovers = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < handovers; ++i) ASSERT_EQ(ReadEvent(holder_events[0]), 'h');
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    char what = ReadEvent(launcher_events[0]);
    std::string text(1, what);
    char buf[512];
    for (ssize_t n; (n = read(launcher_events[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    int status = 0;
    waitpid(launcher, &status, 0);
    EXPECT_EQ(text, "t") << "the launch after the kill neither took the lock nor handed over";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(holder_events[0]);
    close(holder_events[1]);
    close(launcher_events[0]);
    // The launcher's own instance has ended too: the next launch takes the lock.
    EXPECT_EQ(LaunchInChild(dir, id, {}), 1);
  }
  std::filesystem::remove_all(dir);
}

TEST(InstanceLock, RefusesIDsThatAreNotFileNames) {
  std::string dir = TempDir();
  for (const std::string& id : std::vector<std::string>{"", ".hidden", "../escape", "a/b", "a b",
                                                        std::string(129, 'a'), std::string("a\0b", 3)}) {
    auto lock = InstanceLock::TakeOrHandOver(dir, id, {}, "/");
    EXPECT_FALSE(lock) << id;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove_all(dir);
}

TEST(InstanceLock, StaysFirstWhenAPeerSendsGarbage) {
  std::string dir = TempDir();
  auto first = InstanceLock::TakeOrHandOver(dir, "app", {}, "/");
  ASSERT_TRUE(first && *first);
  std::atomic<int> calls = 0;
  (*first)->Listen([&](Handover) { ++calls; });
  // A client that sends something else is ignored; a real launch still gets through.
  pid_t pid = fork();
  if (pid == 0) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = dir + "/app.sock";
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(3);
    (void)!write(fd, "not json", 8);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(LaunchInChild(dir, "app", {}), 0);
  first->reset();
  EXPECT_EQ(calls.load(), 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrune::shell
