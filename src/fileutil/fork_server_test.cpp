// The fork server of the kill loops: its children run the body as the test process
// was when the server was made, report on their own pipe, and keep their pid until
// the test has waited for them, so that a kill sent after a child ended by itself
// never reaches another process; a child still running when the server ends is
// killed with it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

#include "fileutil/test_children.h"

namespace kestrune::fileutil::testing {
namespace {

std::string ReadReportLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

TEST(ForkServer, ChildrenStartFromTheServersStateAndKeepTheirPidUntilWaitedFor) {
  int state = 1;
  ForkServer server([&state](long arg, int out) {
    Report(out, std::to_string(state) + " " + std::to_string(arg));
    if (arg == 0) return 7;  // ends by itself
    for (;;) ::pause();      // until killed
  });
  state = 2;  // after the server was made: no child sees it

  ForkServer::Started ends = server.Start(0);
  ASSERT_GT(ends.pid, 0);
  EXPECT_EQ(ReadReportLine(ends.out), "1 0");
  EXPECT_EQ(ReadReportLine(ends.out), "");  // its end closes the pipe
  ::close(ends.out);
  EXPECT_EQ(::kill(ends.pid, 0), 0) << "ended but not waited for, the pid is still the child's";
  const int status = server.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;

  ForkServer::Started runs = server.Start(5);
  ASSERT_GT(runs.pid, 0);
  EXPECT_EQ(ReadReportLine(runs.out), "1 5");
  EXPECT_EQ(server.Start(6).pid, -1) << "one child at a time";
  ASSERT_EQ(::kill(runs.pid, SIGKILL), 0);
  const int killed = server.Wait();
  EXPECT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << killed;
  ::close(runs.out);
  EXPECT_EQ(server.Wait(), -1) << "nothing left to wait for";

  // RunAndKillChild over the server: a child that ends before its moment is reaped
  // with its lines; one that runs on is killed.
  std::mt19937 rng(5);
  ChildOutcome quick = RunAndKillChild(server, 0, 2'000'000, rng);
  EXPECT_EQ(quick.lines, std::vector<std::string>{"1 0"});
  EXPECT_TRUE(WIFEXITED(quick.status) && WEXITSTATUS(quick.status) == 7) << quick.status;
  ChildOutcome slow = RunAndKillChild(server, 3, 1000, rng);
  EXPECT_EQ(slow.lines, std::vector<std::string>{"1 3"});
  EXPECT_TRUE(slow.killed()) << slow.status;
}

TEST(ForkServer, AChildStillRunningEndsWithTheServer) {
  pid_t pid = -1;
  {
    ForkServer server([](long, int out) {
      Report(out, "up");
      for (;;) ::pause();
      return 0;
    });
    ForkServer::Started child = server.Start(0);
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(ReadReportLine(child.out), "up");
    ::close(child.out);
    pid = child.pid;
  }
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace kestrune::fileutil::testing
