// Test scaffolding for the plugin package: private user roots, no login shell, the
// fake MCP server of testdata and a check that no child outlives its test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/env.h"
#include "fileutil/test_util.h"
#include "plugin/server_launch.h"
#include "plugin/start_test_util.h"
#include "plugin/stdio_env.h"
#include "proc/proc_test_util.h"
#include "proc/run.h"

namespace kestrune::plugin::testing {

inline std::string FakeServer() {
  return std::string(KESTRUNE_TESTDATA) + "/fake_mcp_server.py";
}

// Waits, at most proc::testing::kBound, for pid to be gone.
inline bool GoneSoon(pid_t pid) {
  return proc::testing::Eventually([&] { return !proc::testing::Alive(pid); });
}

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = std::filesystem::canonical(tmp_.path()).string();
    for (const char* dir : {"/home", "/work", "/fake"}) std::filesystem::create_directories(base_ + dir);
    roots_.emplace(std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
        {"KESTRUNE_HOME", base_ + "/home"},
        {"KESTRUNE_STATE_HOME", base_ + "/home"},
        {"KESTRUNE_CACHE_HOME", base_ + "/cache"}});
    previous_lookup_ = SetShellPATHLookup(
        [](const Context&, std::string_view) -> Result<std::string> { return std::string(); });
  }
  void TearDown() override {
    SetShellPATHLookup(std::move(previous_lookup_));
    roots_.reset();
    proc::WaitForBackgroundCleanup();
    for (const auto& child : proc::testing::ChildrenOfSelf())
      ADD_FAILURE() << "left child " << child.pid << " state " << child.state;
  }

  // A launch of the fake server recording into dir (default: base_/fake).
  std::string Work() const { return base_ + "/work"; }
  ServerLaunch Fake(std::string name = "fake", std::string dir = "") const {
    ServerLaunch launch;
    launch.name = std::move(name);
    launch.command = FakeServer();
    launch.env["FAKE_DIR"] = dir.empty() ? base_ + "/fake" : dir;
    return launch;
  }
  std::string Recorded(const std::string& file, std::string dir = "") const {
    std::string path = (dir.empty() ? base_ + "/fake" : dir) + "/" + file;
    if (!std::filesystem::exists(path)) return "";
    return fileutil::testing::ReadFileOrDie(path);
  }
  void WriteUserConfig(const std::string& text) {
    fileutil::testing::WriteFileOrDie(base_ + "/home/config.toml", text);
  }
  void WriteCredentials(const std::string& text) {
    fileutil::testing::WriteFileOrDie(base_ + "/home/.env", text, 0600);
  }

  fileutil::testing::TempDir tmp_;
  std::string base_;
  std::optional<ScopedEnv> roots_;
  ShellPATHLookup previous_lookup_;
};

}  // namespace kestrune::plugin::testing
