// The desktop's owners as the scheduled prompt engine's host, the process's one engine, and the
// engine's methods bound for the settings page.
#include "desktop/heartbeat_app.h"

#include "desktop/bot_forwarder.h"
#include "desktop/bot_pages.h"
#include "desktop/bot_runtime.h"
#include "desktop/island_page.h"
#include "desktop/page_bind.h"
#include "desktop/services.h"
#include "desktop/tab.h"
#include "desktop/tab_controller_sink.h"
#include "desktop/app_events.h"
#include "desktop/tab_agent_settings.h"
#include "desktop/tab_meta.h"
#include "desktop/tab_opening.h"
#include "desktop/tab_registry.h"
#include "desktop/tab_steps.h"
#include "desktop/tab_turns.h"
#include "desktop/topic_operations.h"
#include "desktop/topics_and_projects.h"

namespace kestrune::desktop {

namespace {

// The chat-bot runtime as a run sees it: the targets come from the bot settings the run
// loaded, and the forwarder sends through the runtime.
class DesktopHeartbeatBots final : public HeartbeatBotRuntime {
 public:
  explicit DesktopHeartbeatBots(const HeartbeatUses& uses) : uses_(uses) {}
  bool Running() override {
    std::shared_ptr<DesktopBotRuntime> rt = Runtime();
    return rt && rt->Running();
  }
  // A failed load returns before the lock, so the targets of the last good load stay. The settings
  // are read outside mu_ so that a slow read does not hold up the other methods.
  Error LoadConfig() override {
    config::Config cfg = TRY(uses_.bot_pages.LoadDesktopBotConfig());
    std::lock_guard lock(mu_);
    targets_ = DesktopBotRuntime::ForwardTargets(&cfg);
    return {};
  }
  size_t ForwardTargetCount() override {
    std::lock_guard lock(mu_);
    return targets_.size();
  }
  // The forwarder gets the targets as last loaded, so a run has to call LoadConfig first; before
  // that the list is empty.
  event::SinkPtr NewForwarder() override {
    std::lock_guard lock(mu_);
    return NewBotEventForwarder(Runtime(), targets_, uses_.steps.BotForwardTasks());
  }

 private:
  std::shared_ptr<DesktopBotRuntime> Runtime() {
    return uses_.bots ? uses_.bots->Runtime() : nullptr;
  }
  HeartbeatUses uses_;
  std::mutex mu_;
  std::vector<BotForwardTarget> targets_;
};

// Without a chat-bot runtime (a bridge that has none) BotRuntime answers none and the
// engine submits without a forwarder.
class DesktopHeartbeatHost final : public HeartbeatHost {
 public:
  explicit DesktopHeartbeatHost(const HeartbeatUses& uses) : uses_(uses), bots_(uses) {}

  Result<std::string> CreateTopic(std::string_view scope, std::string_view root,
                                  std::string_view title) override {
    return TRY(uses_.topics.CreateTopic(scope, root, title)).id;
  }
  Result<std::string> OpenProjectTabInactive(std::string_view root, std::string_view topic_id) override {
    return TRY(uses_.opening.OpenProjectTabInactive(root, topic_id)).id;
  }
  Result<std::string> OpenGlobalTabInactive(std::string_view topic_id) override {
    return TRY(uses_.opening.OpenGlobalTabInactive(topic_id)).id;
  }
  std::optional<control::RuntimeStatus> ControllerStatus(std::string_view tab_id) override {
    auto ctrl = uses_.registry.CtrlByTabID(tab_id);
    if (!ctrl) return std::nullopt;
    return ctrl->RuntimeStatus();
  }
  void SetToolApprovalMode(std::string_view tab_id, std::string_view mode) override {
    (void)uses_.agent_settings.SetToolApprovalModeForTab(tab_id, mode);
  }
  bool SubmitUserTurn(std::string_view tab_id, std::string_view text) override {
    return uses_.turns.SubmitUserTurnToTab(tab_id, text);
  }
  // False tells the engine that the tab or its sink is gone and nothing was attached.
  bool SetBotSink(std::string_view tab_id, event::SinkPtr sink) override {
    auto tab = uses_.registry.TabByID(tab_id);
    if (!tab || !tab->sink) return false;
    tab->sink->SetBotSink(std::move(sink));
    return true;
  }
  // The pointer is into this host and is good for as long as the host lives. The chat-bot runtime
  // may still go away afterwards, so Running asks for it anew and then answers false.
  HeartbeatBotRuntime* BotRuntime() override {
    return uses_.bots && uses_.bots->Runtime() ? &bots_ : nullptr;
  }
  bool SetRunWatch(std::string_view tab_id, event::SinkPtr sink) override {
    auto tab = uses_.registry.TabByID(tab_id);
    if (!tab || !tab->sink) return false;
    tab->sink->SetRunWatch(std::move(sink));
    return true;
  }
  void RunsChanged() override { uses_.events.EmitRuntimeEvent("heartbeat:changed", Json()); }
  void Notify(std::string_view body) override { uses_.sink.SendNotification(std::string(body)); }
  void CancelTurn(std::string_view tab_id) override { uses_.turns.CancelTab(tab_id); }

 private:
  HeartbeatUses uses_;
  DesktopHeartbeatBots bots_;
};

}  // namespace

HeartbeatScheduler::HeartbeatScheduler(std::function<HeartbeatEngineOptions()> options)
    : options_(std::move(options)) {}

// Stop is needed even though the pointer is released here: a holder of Engine() can keep the
// engine alive, and running, past the scheduler.
HeartbeatScheduler::~HeartbeatScheduler() {
  Stop();
}

void HeartbeatScheduler::Start(const HeartbeatUses& uses) {
  std::lock_guard lock(mu_);
  // The registry's address tells one set of owners from another. engine_ is kept after Stop, so a
  // second Start with the same registry returns here and does not revive a stopped engine.
  if (engine_ && registry_ == &uses.registry) return;
  if (engine_) engine_->Stop();
  registry_ = &uses.registry;
  HeartbeatEngineOptions options = options_ ? options_() : HeartbeatEngineOptions{};
  if (options.path.empty()) options.path = HeartbeatTasksPath();
  // Member order matters: host is built before the engine that runs on it and destroyed after it.
  struct Bundle {
    explicit Bundle(const HeartbeatUses& uses, HeartbeatEngineOptions options)
        : host(uses), engine(host, std::move(options)) {}
    DesktopHeartbeatHost host;
    HeartbeatEngine engine;
  };
  auto bundle = std::make_shared<Bundle>(uses, std::move(options));
  // The aliasing constructor points at the engine but counts references on the whole bundle, so
  // whoever holds the engine keeps the host alive too.
  engine_ = std::shared_ptr<HeartbeatEngine>(bundle, &bundle->engine);
  engine_->Start();
}

// The pointer is copied under the lock and the engine stopped outside it, so Engine() does not
// block while this stop is under way. Engine() goes on returning the stopped engine.
void HeartbeatScheduler::Stop() {
  std::shared_ptr<HeartbeatEngine> engine = Engine();
  if (engine) engine->Stop();
}

std::shared_ptr<HeartbeatEngine> HeartbeatScheduler::Engine() {
  std::lock_guard lock(mu_);
  return engine_;
}

namespace {

const Error kErrHeartbeatNotRunning =
    Error::New("scheduled prompts are not running yet: sign in, then save or run them again");

// Null is no tasks; each task is read by its own decoder.
Error tasksArg(const Json* arg, std::vector<HeartbeatTask>* tasks) {
  // A missing argument is an error while an explicit null is an empty list, so a call that left
  // the argument out cannot pass for one that clears the tasks.
  if (arg == nullptr || !(arg->is_null() || arg->is_array()))
    return Error::New("argument 1 must be a list of tasks");
  if (arg->is_null()) return {};
  for (const Json& item : *arg) {
    HeartbeatTask task;
    TRY(FromJson(item, &task));
    tasks->push_back(std::move(task));
  }
  return {};
}

}  // namespace

// Without an engine the methods that read answer null, while saving and triggering answer an
// error.
void IslandPage::AddHeartbeatMethods(shell::Methods& m) {
  // The scheduler is looked up at each call, not when the methods are bound, because it may appear
  // later. The lambda holds this, so the page has to outlive the bound methods.
  auto engine = [this] { return options_.bots() ? options_.bots()->Scheduler() : nullptr; };
  page::Bind<"HeartbeatListTasks">(m, [engine]() -> Result<Json> {
    auto e = engine();
    return e ? Json(e->ListTasks()) : Json(nullptr);
  });
  page::Bind<"HeartbeatTaskList">(m, [engine]() -> Result<Json> {
    auto e = engine();
    return e ? Json(e->ListTasksWithRevision()) : Json(nullptr);
  });
  page::Bind<"HeartbeatReloadTasks">(m, [engine]() -> Result<Json> {
    auto e = engine();
    return e ? Json(e->ReloadTasks()) : Json(nullptr);
  });
  // Before the scheduler runs nothing would keep or run a task: saying so is the
  // truth, where an answer of success would lose the tasks without a word.
  page::Bind<"HeartbeatSaveTasks">(
      m, [engine](page::Judged<std::vector<HeartbeatTask>, tasksArg> tasks, std::string revision) -> Error {
        auto e = engine();
        if (!e) return kErrHeartbeatNotRunning;
        return e->ReplaceTasks(std::move(tasks.value),
                               revision.empty() ? std::nullopt : std::optional<std::string>(revision));
      });
  page::Bind<"HeartbeatTriggerNow">(m, [engine](std::string id) -> Result<Json> {
    auto e = engine();
    if (!e) return Fail(kErrHeartbeatNotRunning);
    // The null answer means the run was asked for, not that it took place: a task still in
    // progress is skipped and the page gets the same answer.
    e->TriggerNow(id);
    return Json(nullptr);
  });
  page::Bind<"HeartbeatRunStates">(m, [engine]() -> Result<Json> {
    auto e = engine();
    return e ? Json(e->RunViews()) : Json(nullptr);
  });
  // Needs no engine, so the page can make an ID before the scheduler runs.
  page::Bind<"HeartbeatGenerateID">(m, []() { return HeartbeatGenerateID(); });
}

}  // namespace kestrune::desktop
