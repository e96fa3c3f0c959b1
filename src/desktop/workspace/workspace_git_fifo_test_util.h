// For the tests of workspace files that would hold git: a named pipe made where git
// reads, a page call run on a thread of its own so that a call git holds fails the
// test instead of hanging it, and the git processes this process still has.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "desktop/workspace/workspace_git_bound.h"

namespace kestrune::desktop::testing {

// In place of what lies at path.
inline void MakeFifo(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
}

// The git processes among this process's children.
inline std::vector<int> GitChildren() {
  std::vector<int> out;
  const std::string self = "PPid:\t" + std::to_string(::getpid());
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(e.path() / "comm"), status(e.path() / "status");
    std::string command, line;
    std::getline(comm, command);
    if (command != "git") continue;
    while (std::getline(status, line))
      if (line == self) out.push_back(std::stoi(name));
  }
  return out;
}

// call's answer; when it has not come after wait (a git held by a pipe), the test
// fails and the git children are killed so that the call returns.
template <class T>
T UnheldGitCall(const std::function<T()>& call, std::chrono::seconds wait = std::chrono::seconds(120)) {
  std::promise<T> answer;
  std::future<T> got = answer.get_future();
  std::thread runner([&] { answer.set_value(call()); });
  if (got.wait_for(wait) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not come back: git is held by a file of the workspace";
    while (got.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
      for (int pid : GitChildren()) ::kill(pid, SIGKILL);
  }
  runner.join();
  return got.get();
}

// The look limit for one test, put back afterwards.
class ScopedGitLookTimeout {
 public:
  explicit ScopedGitLookTimeout(std::chrono::nanoseconds timeout)
      : old_(SetWorkspaceGitLookTimeout(timeout)) {}
  ~ScopedGitLookTimeout() { SetWorkspaceGitLookTimeout(old_); }

 private:
  std::chrono::nanoseconds old_;
};

}  // namespace kestrune::desktop::testing
