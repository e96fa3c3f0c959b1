// For the runner's tests: a workspace with executable bash scripts in it, hooks that
// run them, and a notify callback that keeps what it was told.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "hook/hook_test_util.h"
#include "hook/runner.h"

namespace kestrune::hook::testing {

class RunnerFixture {
 public:
  RunnerFixture() { std::filesystem::create_directories(home_.Root()); }

  // root/name holding body after a bash line; returns "./name", run from the root.
  std::string Script(const std::string& name, const std::string& body) const {
    const std::string path = home_.Root() + "/" + name;
    HookHome::Write(path, "#!/bin/bash\n" + body + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return "./" + name;
  }
  static ResolvedHook Hook(std::string event, std::string command) {
    ResolvedHook h;
    h.event = std::move(event);
    h.command = std::move(command);
    h.scope = kScopeProject;
    return h;
  }
  Runner Make(std::vector<ResolvedHook> hooks) {
    return Runner(std::move(hooks), home_.Root(), [this](const std::string& text) {
      std::lock_guard lock(mu_);
      told_.push_back(text);
    });
  }
  std::vector<std::string> Told() {
    std::lock_guard lock(mu_);
    return told_;
  }

  HookHome home_;

 private:
  std::mutex mu_;
  std::vector<std::string> told_;
};

}  // namespace kestrune::hook::testing
