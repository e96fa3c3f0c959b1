// The rig of the island's task, reconcile and action tests: a started runtime over a
// temporary state root and a fake clock, its tab contexts from a table of fake tabs
// whose controllers can cancel and replay, a host that records what the main window
// was asked, and helpers that build events and file actions. Every call into a fake
// checks that the runtime's lock is not held by the calling thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/island/island_host.h"
#include "desktop/island/island_runtime.h"
#include "desktop/sessions/session_stub_test.h"
#include "fileutil/test_util.h"

namespace kestrune::desktop::testing {

// A controller with a status the test sets, whose CancelRun answers as told.
class IslandFakeCtrl final : public control::stub::StubSession, public control::RunCanceller {
 public:
  explicit IslandFakeCtrl(std::function<void()> check) : check_(std::move(check)) {}
  control::RunCanceller* Canceller() override { return this; }
  control::RuntimeStatus RuntimeStatus() const override {
    check_();
    std::lock_guard lock(mu_);
    return status_;
  }
  bool CancelRun(uint64_t generation) override {
    check_();
    std::lock_guard lock(mu_);
    cancels_.push_back(generation);
    if (!answer_) return false;
    status_.CancelRequested = true;
    return true;
  }
  void ReplayPendingPrompts() override {
    check_();
    std::function<void()> replay;
    {
      std::lock_guard lock(mu_);
      ++replays_;
      replay = on_replay_;
    }
    if (replay) replay();
  }
  void SetStatus(control::RuntimeStatus s) {
    std::lock_guard lock(mu_);
    status_ = std::move(s);
  }
  void SetCancelAnswer(bool answer) {
    std::lock_guard lock(mu_);
    answer_ = answer;
  }
  void OnReplay(std::function<void()> f) {
    std::lock_guard lock(mu_);
    on_replay_ = std::move(f);
  }
  std::vector<uint64_t> Cancels() const {
    std::lock_guard lock(mu_);
    return cancels_;
  }
  int Replays() const {
    std::lock_guard lock(mu_);
    return replays_;
  }

 private:
  std::function<void()> check_;
  mutable std::mutex mu_;
  control::RuntimeStatus status_;
  bool answer_ = true;
  std::function<void()> on_replay_;
  std::vector<uint64_t> cancels_;
  int replays_ = 0;
};

// A running turn's status: run generation g of submission s.
inline control::RuntimeStatus IslandRunning(uint64_t g = 1, std::string s = "s1") {
  control::RuntimeStatus st;
  st.Running = st.Cancellable = true;
  st.RunGeneration = g;
  st.SubmissionID = std::move(s);
  return st;
}

inline event::Event IslandEvent(event::Kind kind) {
  event::Event e;
  e.kind = kind;
  return e;
}

class IslandRig : public DynamicIslandHost {
 public:
  struct FakeTab {
    std::string binding_id;
    std::string project_name;
    std::string title;
    std::shared_ptr<IslandFakeCtrl> ctrl;
  };
  struct Emitted {
    std::string name;
    Json payload;
  };

  explicit IslandRig(IslandRuntimeOptions extra = {}) {
    IslandRuntimeOptions o = std::move(extra);
    o.build_mode = "enabled";
    o.runtime_paths = [root = root_]() -> Result<RuntimePaths> { return RuntimePaths{root, ""}; };
    if (!o.child_command) o.child_command = std::vector<std::string>{};
    if (!o.timers) o.timers = timers_;
    o.tab_context = [this](std::string_view id) { return Context(id); };
    island_ = NewDynamicIslandRuntime(std::move(o));
    island_->SetHost(this);
    island_->SetNotice([this](std::string_view code) {
      CheckUnlocked();
      std::lock_guard lock(mu_);
      notices_.push_back(std::string(code));
    });
    island_->StartWith(kestrune::Context::Background());
  }
  ~IslandRig() override {
    island_->Stop();
    timers_->Settle();
    island_->SetHost(nullptr);
    EXPECT_EQ(violations_.load(), 0) << "the runtime's lock was held in a call out of it";
  }

  // A tab with binding b whose controller runs turn g of s (the first tab added is
  // the active one).
  std::shared_ptr<IslandFakeCtrl> AddTab(const std::string& id, const std::string& binding = "b1",
                                         control::RuntimeStatus st = IslandRunning()) {
    auto ctrl = std::make_shared<IslandFakeCtrl>([this] { CheckUnlocked(); });
    ctrl->SetStatus(std::move(st));
    std::lock_guard lock(mu_);
    tabs_[id] = FakeTab{binding, "proj", "Topic " + id, ctrl};
    if (active_.empty()) active_ = id;
    return ctrl;
  }
  void SetBinding(const std::string& id, const std::string& binding) {
    std::lock_guard lock(mu_);
    tabs_[id].binding_id = binding;
  }
  void SetActive(const std::string& id) {
    std::lock_guard lock(mu_);
    active_ = id;
  }
  std::string Binding(const std::string& id) {
    std::lock_guard lock(mu_);
    return tabs_[id].binding_id;
  }

  // The event of kind on tab id's current binding.
  void Emit(const std::string& id, event::Event e) { island_->HandleEvent(id, Binding(id), e); }
  void Emit(const std::string& id, event::Kind kind) { Emit(id, IslandEvent(kind)); }

  DynamicIslandTabContext Context(std::string_view id) {
    CheckUnlocked();
    DynamicIslandTabContext c;
    c.tab_id = std::string(id);
    std::shared_ptr<IslandFakeCtrl> ctrl;
    {
      std::lock_guard lock(mu_);
      if (std::this_thread::get_id() != test_thread_) ++context_calls_[c.tab_id];
      c.active_tab_id = active_;
      c.active = c.tab_id == active_;
      auto it = tabs_.find(c.tab_id);
      if (it == tabs_.end()) return c;
      c.binding_id = it->second.binding_id;
      c.project_name = it->second.project_name;
      c.task_title = it->second.title;
      ctrl = it->second.ctrl;
    }
    c.ctrl = ctrl;
    if (ctrl) c.status = ctrl->RuntimeStatus();
    return c;
  }
  // Context lookups of tab id made off the test's thread (by timers and pollers).
  int TimerLookups(const std::string& id) {
    std::lock_guard lock(mu_);
    return context_calls_[id];
  }

  // ---- the host ----
  DynamicIslandTabContext IslandTabContext(std::string_view id) override { return Context(id); }
  void ShowMainWindow() override {
    CheckUnlocked();
    ++shows_;
  }
  bool EmitToMainWindow(std::string_view name, Json payload) override {
    CheckUnlocked();
    std::lock_guard lock(mu_);
    emitted_.push_back({std::string(name), std::move(payload)});
    return true;
  }
  std::vector<Emitted> EmittedEvents() {
    std::lock_guard lock(mu_);
    return emitted_;
  }
  std::vector<std::string> Notices() {
    std::lock_guard lock(mu_);
    return notices_;
  }
  int Shows() const { return shows_.load(); }

  // ---- files and time ----
  Json State() const { return Json::parse(fileutil::testing::ReadFileOrDie(paths_.state_path)); }
  uint64_t Generation() const { return State()["generation"].get<uint64_t>(); }
  void Advance(std::chrono::nanoseconds d) {
    clock_.Advance(d);
    timers_->Settle();
  }
  // Moves the clock in steps no longer than the poll, so every timer on the way runs.
  void AdvanceBy(std::chrono::nanoseconds total,
                 std::chrono::nanoseconds step = std::chrono::milliseconds(250)) {
    while (total.count() > 0) {
      auto d = std::min(total, step);
      Advance(d);
      total -= d;
    }
  }
  int64_t NowMs() const { return clock_.Now().UnixMilli(); }
  std::string ActionPath(const std::string& name) const { return paths_.actions_dir + "/" + name; }
  // Files an action as the window would (its createdAt now unless given).
  void FileAction(const std::string& file, Json action) {
    if (!action.contains("createdAt")) action["createdAt"] = NowMs();
    fileutil::testing::WriteFileOrDie(ActionPath(file), action.dump(), 0600);
  }
  // The action with the shown task's fields at the snapshot's generation.
  Json ShownAction(const std::string& name) const {
    Json s = State();
    Json a{{"name", name}, {"generation", s["generation"]}};
    for (const char* k : {"taskId", "bindingId", "submissionId", "runGeneration"})
      if (s.contains(k)) a[k] = s[k];
    return a;
  }
  // One poll of the watcher.
  void Poll() { Advance(kIslandActionPoll); }

  DynamicIslandRuntime& island() { return *island_; }

  fileutil::testing::TempDir dir_;
  std::string root_ = dir_.Join("state");
  DynamicIslandPaths paths_ = ResolveDynamicIslandPaths(root_, "");
  FakeClock clock_;
  std::shared_ptr<TimerQueue> timers_ = std::make_shared<TimerQueue>(clock_);

 private:
  void CheckUnlocked() {
    if (island_ && island_->LockHeldByThisThread()) ++violations_;
  }

  std::shared_ptr<DynamicIslandRuntime> island_;
  std::mutex mu_;
  std::map<std::string, FakeTab> tabs_;
  std::string active_;
  std::map<std::string, int> context_calls_;
  std::vector<Emitted> emitted_;
  std::vector<std::string> notices_;
  std::atomic<int> shows_{0};
  std::atomic<int> violations_{0};
  const std::thread::id test_thread_ = std::this_thread::get_id();
};

}  // namespace kestrune::desktop::testing
