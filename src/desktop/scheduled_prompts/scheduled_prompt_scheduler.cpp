// The desktop's owners as the scheduled prompt engine's host, and the process's one engine.
#include "desktop/scheduled_prompts/scheduled_prompt_scheduler.h"

#include "desktop/bots/bot_forwarder.h"
#include "desktop/bots/bot_pages.h"
#include "desktop/bots/bot_runtime.h"
#include "desktop/core/app_events.h"
#include "desktop/core/services.h"
#include "desktop/settings/topic_operations.h"
#include "desktop/settings/topics_and_projects.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_agent_settings.h"
#include "desktop/tabs/tab_controller_sink.h"
#include "desktop/tabs/tab_meta.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/tabs/tab_turns.h"

namespace kestrune::desktop {

namespace {

// The chat-bot runtime as a run sees it: the targets come from the bot settings the run
// loaded, and the forwarder sends through the runtime.
class DesktopScheduledPromptBots final : public ScheduledPromptBotRuntime {
 public:
  // The uses struct is copied, but its references and the bots pointer still name the desktop's
  // owners, so those must outlive this object.
  explicit DesktopScheduledPromptBots(const ScheduledPromptUses& uses) : uses_(uses) {}
  bool Running() override {
    std::shared_ptr<DesktopBotRuntime> rt = Runtime();
    return rt && rt->Running();
  }
  // Loading comes before the lock, so a slow read of the settings does not hold up
  // ForwardTargetCount or NewForwarder. When it fails, TRY returns first and the targets of the
  // last successful load stay in place.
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
  // Uses the targets of the latest LoadConfig, so a run has to load before it asks for a
  // forwarder; until then the list is empty.
  event::SinkPtr NewForwarder() override {
    std::lock_guard lock(mu_);
    return NewBotEventForwarder(Runtime(), targets_, uses_.steps.BotForwardTasks());
  }

 private:
  // Asked of the bridge on every use instead of being kept, so Running and NewForwarder go by the
  // runtime the bridge holds at that moment.
  std::shared_ptr<DesktopBotRuntime> Runtime() {
    return uses_.bots ? uses_.bots->Runtime() : nullptr;
  }
  ScheduledPromptUses uses_;
  // Guards targets_, which LoadConfig replaces while other calls may be reading it.
  std::mutex mu_;
  std::vector<BotForwardTarget> targets_;
};

// Without a chat-bot runtime (a bridge that has none) BotRuntime answers none and the
// engine submits without a forwarder.
class DesktopScheduledPromptHost final : public ScheduledPromptHost {
 public:
  explicit DesktopScheduledPromptHost(const ScheduledPromptUses& uses) : uses_(uses), bots_(uses) {}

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
  // No status means that the tab has no controller now, which the engine can tell apart from a
  // controller that is idle.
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
  // False tells the engine that the sink was not installed because the tab, or the tab's own sink,
  // is gone.
  bool SetBotSink(std::string_view tab_id, event::SinkPtr sink) override {
    auto tab = uses_.registry.TabByID(tab_id);
    if (!tab || !tab->sink) return false;
    tab->sink->SetBotSink(std::move(sink));
    return true;
  }
  // The pointer is to a member of this host, so it is good only as long as the host. The check
  // runs at each call, so the answer can change between runs.
  ScheduledPromptBotRuntime* BotRuntime() override {
    return uses_.bots && uses_.bots->Runtime() ? &bots_ : nullptr;
  }
  bool SetRunWatch(std::string_view tab_id, event::SinkPtr sink) override {
    auto tab = uses_.registry.TabByID(tab_id);
    if (!tab || !tab->sink) return false;
    tab->sink->SetRunWatch(std::move(sink));
    return true;
  }
  // The event carries no data: a listener has to fetch the new run states itself.
  void RunsChanged() override { uses_.events.EmitRuntimeEvent("heartbeat:changed", Json()); }
  void Notify(std::string_view body) override { uses_.sink.SendNotification(std::string(body)); }
  void CancelTurn(std::string_view tab_id) override { uses_.turns.CancelTab(tab_id); }

 private:
  ScheduledPromptUses uses_;
  DesktopScheduledPromptBots bots_;
};

}  // namespace

// The callback is only stored here and is called by Start, so it may read settings that are not
// ready at construction.
ScheduledPromptScheduler::ScheduledPromptScheduler(std::function<ScheduledPromptEngineOptions()> options)
    : options_(std::move(options)) {}

// Someone may still hold the engine from Engine() and keep it alive past this point; stopping it
// here ends its work all the same.
ScheduledPromptScheduler::~ScheduledPromptScheduler() {
  Stop();
}

// The lock is held from the check to the engine's start, so two concurrent calls cannot make two
// engines. The options callback and the engine's Start run under it too: neither may call this
// object's Engine() or Stop() and wait for the answer, as the mutex is not recursive.
void ScheduledPromptScheduler::Start(const ScheduledPromptUses& uses) {
  std::lock_guard lock(mu_);
  if (engine_ && registry_ == &uses.registry) return;
  // Reached only for a different registry. Dropping the pointer alone would not do, since another
  // holder could keep the old engine running beside the new one.
  if (engine_) engine_->Stop();
  registry_ = &uses.registry;
  ScheduledPromptEngineOptions options = options_ ? options_() : ScheduledPromptEngineOptions{};
  if (options.path.empty()) options.path = ScheduledPromptsPath();
  struct Bundle {
    explicit Bundle(const ScheduledPromptUses& uses, ScheduledPromptEngineOptions options)
        : host(uses), engine(host, std::move(options)) {}
    // Declared before the engine, which takes a reference to it: members are built in this order
    // and destroyed in reverse, so the host is there for the engine's whole life.
    DesktopScheduledPromptHost host;
    ScheduledPromptEngine engine;
  };
  auto bundle = std::make_shared<Bundle>(uses, std::move(options));
  // The aliasing constructor: the pointer leads to the engine but counts references on the whole
  // bundle, so the last holder frees engine and host together.
  engine_ = std::shared_ptr<ScheduledPromptEngine>(bundle, &bundle->engine);
  engine_->Start();
}

// Takes a copy of the pointer under the lock and stops the engine outside it, so Engine() does not
// block meanwhile. engine_ stays set, which is why a later Start with the same registry returns
// early. Before any Start this does nothing.
void ScheduledPromptScheduler::Stop() {
  std::shared_ptr<ScheduledPromptEngine> engine = Engine();
  if (engine) engine->Stop();
}

std::shared_ptr<ScheduledPromptEngine> ScheduledPromptScheduler::Engine() {
  std::lock_guard lock(mu_);
  return engine_;
}

}  // namespace kestrune::desktop
