// Doubles of what several owners are handed, shared by their tests alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "control/front_door.h"
#include "control/management_commands.h"

namespace kestrune::control::testing {

// The front door's session, which "/compact" saves through: counts the saves asked
// of it and answers everything else as done.
class CountedSaves final : public SessionCommands {
 public:
  std::string BranchTreeText() override { return ""; }
  Error Branch(std::string_view) override { return {}; }
  Error ForkNamed(int64_t, std::string_view, bool) override { return {}; }
  Error SwitchBranch(std::string_view) override { return {}; }
  std::vector<int64_t> CheckpointTurns() override { return {}; }
  Error Rewind(int64_t, RewindScope) override { return {}; }
  Error NewSession() override { return {}; }
  Error ClearSession() override { return {}; }
  Error SnapshotSession() override {
    ++saves;
    return {};
  }
  void PlanExec(std::string_view, std::string_view) override {}
  std::atomic<int> saves{0};
};

// The agent's memory compiler as a list of what it was switched to and the
// verbosities it was told.
class RecordingCompilerAgent final : public MemoryCompilerAgent {
 public:
  explicit RecordingCompilerAgent(bool converses) : converses_(converses) {}
  bool Converses() const override { return converses_; }
  void SetMemoryCompiler(std::shared_ptr<agent::MemoryCompilerRuntime> runtime) override {
    std::lock_guard lock(mu_);
    switched_.push_back(runtime != nullptr);
  }
  bool MemoryCompilerOn() const override {
    std::lock_guard lock(mu_);
    return !switched_.empty() && switched_.back();
  }
  void SetMemoryCompilerVerbosity(std::string_view verbosity) override {
    std::lock_guard lock(mu_);
    verbosities_.emplace_back(verbosity);
  }
  std::vector<bool> switched() const {
    std::lock_guard lock(mu_);
    return switched_;
  }
  std::vector<std::string> verbosities() const {
    std::lock_guard lock(mu_);
    return verbosities_;
  }

 private:
  const bool converses_;
  mutable std::mutex mu_;
  std::vector<bool> switched_;
  std::vector<std::string> verbosities_;
};

}  // namespace kestrune::control::testing
