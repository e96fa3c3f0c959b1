#include "platform/shell/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>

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
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return !got.empty(); }));
    EXPECT_EQ(got[0].args, (std::vector<std::string>{"--x", "é"}));
    EXPECT_EQ(got[0].working_directory, "/work/dir");
  }
  EXPECT_EQ(LaunchInChild(dir, "com.kestrune.desktop", {}), 1);

  // Once the first instance ends, the next launch becomes the instance.
  first->reset();
  EXPECT_EQ(LaunchInChild(dir, "com.kestrune.desktop.0011223344556677", {}), 1);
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
