// Test scaffolding for the shell tool: private user roots (settings, credentials),
// a fixed login-shell path instead of asking the real login shell, and a check that
// no process the test started is left behind.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/env.h"
#include "fileutil/test_util.h"
#include "proc/proc_test_util.h"
#include "proc/run.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/shell_env_login.h"

namespace kestrune::tool::builtin::testing {

// Replaces the login-path lookup for the life of the object.
class ScopedLoginPath {
 public:
  explicit ScopedLoginPath(LoginPathLookup lookup) : previous_(SetLoginPathLookup(std::move(lookup))) {}
  explicit ScopedLoginPath(std::string path)
      : ScopedLoginPath([path](const Context&, std::string_view) -> Result<std::string> { return path; }) {}
  ~ScopedLoginPath() { SetLoginPathLookup(std::move(previous_)); }

 private:
  LoginPathLookup previous_;
};

// Waits, at most proc::testing::kBound, for pid to be gone; false when it still runs.
inline bool GoneSoon(pid_t pid) {
  return proc::testing::Eventually([&] { return !proc::testing::Alive(pid); });
}

// Kills a process the test left running on purpose and waits until it is gone.
inline void KillLeftover(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(GoneSoon(pid)) << pid;
}

class ShellEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = *realPath(tmp_.path());
    std::filesystem::create_directories(base_ + "/home");
    std::filesystem::create_directories(base_ + "/work");
    roots_.emplace(std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
        {"KESTRUNE_HOME", base_ + "/home"},
        {"KESTRUNE_STATE_HOME", base_ + "/home"},
        {"KESTRUNE_CACHE_HOME", base_ + "/cache"}});
  }
  void TearDown() override {
    roots_.reset();
    proc::WaitForBackgroundCleanup();
    for (const auto& child : proc::testing::ChildrenOfSelf())
      ADD_FAILURE() << "left child " << child.pid << " state " << child.state;
  }

  std::string Work() const { return base_ + "/work"; }
  void WriteUserConfig(const std::string& text) {
    fileutil::testing::WriteFileOrDie(base_ + "/home/config.toml", text);
  }
  void WriteCredentials(const std::string& text) {
    fileutil::testing::WriteFileOrDie(base_ + "/home/.env", text, 0600);
  }
  void WriteProjectConfig(const std::string& text) {
    fileutil::testing::WriteFileOrDie(Work() + "/kestrune.toml", text);
  }

  fileutil::testing::TempDir tmp_;
  std::string base_;
  std::optional<ScopedEnv> roots_;
  ScopedLoginPath login_{std::string()};
};

}  // namespace kestrune::tool::builtin::testing
