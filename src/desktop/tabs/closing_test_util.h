// The fixture of the closing and single-surface tests: the runtime fixture over the
// tab owners without the App, whose sessions count project-tree announcements, and a
// stand-in controller whose busy state, save result and save hook a test sets.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "desktop/sessions/desktop_sessions.h"
#include "desktop/tabs/detached_runtimes.h"
#include "desktop/tabs/tab_runtime_test_util.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/wait_stopped.h"
#include "fileutil/test_util.h"

namespace kestrune::desktop::testing {

class ScriptedSession final : public control::stub::StubSession {
 public:
  explicit ScriptedSession(std::string path) { session_path_ = std::move(path); }
  std::atomic<bool> busy{false};
  Error snapshot_err;
  std::function<void()> on_snapshot;  // runs inside the save
  std::atomic<int> cancels{0}, closes{0}, snapshots{0};

  control::RuntimeStatus RuntimeStatus() const override {
    control::RuntimeStatus s;
    s.Running = busy.load();
    return s;
  }
  bool Running() const override { return busy.load(); }
  Error Snapshot() override {
    ++snapshots;
    if (on_snapshot) on_snapshot();
    return snapshot_err;
  }
  void Cancel() override { ++cancels; }
  void Close() override { ++closes; }
  void SetSessionPath(std::string_view path) override {
    std::lock_guard lock(path_mu_);
    session_path_ = std::string(path);
  }
};

class ClosingTest : public TabRuntimeTest {
 protected:
  ClosingTest() : TabRuntimeTest(NewDesktopSessions({.project_tree_changed = [this] { ++tree_changes_; }})) {
    // A runtime detached as busy is looked at again once it settles; a stand-in that
    // stays busy is given up on soon.
    tabs_->tab_runtimes().detached().SetStopWait(
        {std::chrono::milliseconds(1), std::chrono::milliseconds(200), nullptr});
  }

  // A registered tab on a stand-in controller for session path, busy from before the
  // owners see it when asked: one made busy after would be idle to a pruning between.
  std::pair<std::shared_ptr<WorkspaceTab>, std::shared_ptr<ScriptedSession>> ScriptedTab(
      const std::string& path, bool busy = false) {
    auto ctrl = std::make_shared<ScriptedSession>(path);
    ctrl->busy = busy;
    return {ProjectTab(path, ctrl), ctrl};
  }
  // An empty session file in the project's session directory, as a new conversation has.
  std::string EmptySession(const std::string& name) {
    std::filesystem::create_directories(SessionDir());
    std::string path = SessionDir() + "/" + name;
    fileutil::testing::WriteFileOrDie(path, "");
    return path;
  }
  // The files beside path that belong to its session (its name without ".jsonl" first).
  std::vector<std::string> SessionFiles(const std::string& path) const {
    const std::string stem = path.substr(0, path.size() - std::string_view(".jsonl").size());
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(SessionDir()))
      if (entry.path().string().starts_with(stem)) out.push_back(entry.path().filename().string());
    return out;
  }
  std::vector<std::string> TabIDs() const {
    std::vector<std::string> ids;
    for (const auto& t : tabs_->tab_registry().OrderedTabs()) ids.push_back(t->id);
    return ids;
  }

  std::atomic<int> tree_changes_{0};
};

}  // namespace kestrune::desktop::testing
