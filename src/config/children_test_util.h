// Runs a test body in several forked processes at once, for the tests of what must
// hold across processes (file locks, edits of one file by several editors).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace kestrune::config::testing {

// Forks children processes, each running body(index) and exiting 0 when it returns
// true, 2 otherwise; waits for all of them and expects every one to have exited 0.
inline void RunInChildren(int children, const std::function<bool(int index)>& body) {
  std::vector<pid_t> pids;
  for (int i = 0; i < children; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(body(i) ? 0 : 2);
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

}  // namespace kestrune::config::testing
