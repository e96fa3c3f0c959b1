// The App's events to the page (app_events.h): recording a tab's events, its
// activity word, the project tree's announcement, the App's own event queue and
// "agent:ready".
#include "base/log.h"
#include "base/strings.h"
#include "desktop/core/app_events.h"
#include "desktop/core/runtime_event_queue.h"
#include "desktop/core/services.h"
#include "desktop/sessions/session_list_cache.h"
#include "desktop/tabs/display_recording.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_event_route.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_sink.h"
#include "event/event.h"
#include "platform/shell/window.h"

namespace kestrune::desktop {

namespace {

// The tab's usage record, its display sidecars and its session autosave, for one
// emission of the sink. Each step finds the sink's route and tab again, so that a sink
// detached or retired meanwhile (its App going away) is left at once. The usage
// record stamps what it records with its own clock.
class AppTabEventConsumers final : public TabEventConsumers {
 public:
  explicit AppTabEventConsumers(const TabEventSink& sink) : sink_(sink) {}

  void ResetPlannerDisplayTurn() override {
    With([](TabEventRoute& app, const auto& tab) {
      desktop::ResetPlannerDisplayTurn(app.RouteTabs(), app.RouteSessions(), tab);
    });
  }
  void RecordTurnStarted(int64_t) override {
    event::Event started;
    started.kind = event::Kind::kTurnStarted;
    Telemetry(started);
  }
  void RecordCapability(const event::Event& e, int64_t) override { Telemetry(e); }
  void RecordUsage(const event::Event& e) override { Telemetry(e); }
  void RecordTurnDone(const event::Event& e, int64_t) override { Telemetry(e); }
  void FlushAllTranscriptDisplays() override {
    With([](TabEventRoute& app, const auto& tab) {
      desktop::FlushAllTranscriptDisplays(app.RouteTabs(), app.RouteSessions(), tab);
    });
  }
  void FlushTurnDisplays() override {
    With([](TabEventRoute& app, const auto& tab) {
      desktop::FlushTurnDisplays(app.RouteTabs(), app.RouteSessions(), tab);
    });
  }
  void FlushTurnFailureDisplay(const event::Event& e) override {
    With([&](TabEventRoute& app, const auto& tab) {
      desktop::FlushTurnFailureDisplay(app.RouteTabs(), app.RouteSessions(), tab, e);
    });
  }
  void RecordPlannerDisplay(const event::Event& e) override {
    With([&](TabEventRoute& app, const auto& tab) {
      desktop::RecordPlannerDisplay(app.RouteTabs(), app.RouteSessions(), tab, e);
    });
  }
  void ScheduleSnapshot() override {
    With([](TabEventRoute& app, const auto& tab) { app.RouteAutosave(tab->id); });
  }

 private:
  template <class F>
  void With(F step) {
    TabEventRoute* app = sink_.EventRouteSnapshot().app;
    if (app == nullptr) return;
    if (auto tab = sink_.EventTab()) step(*app, tab);
  }
  void Telemetry(const event::Event& e) {
    With([&](TabEventRoute& app, const auto& tab) { app.RouteTelemetry(tab, e); });
  }

  const TabEventSink& sink_;
};

}  // namespace

AppEvents::AppEvents(TabRegistry& registry, Options options)
    : registry_(registry), options_(std::move(options)), runtime_events_(std::make_unique<RuntimeEventQueue>()) {}

AppEvents::~AppEvents() = default;

std::shared_ptr<TabEventConsumers> AppEvents::TabEventRecording(const TabEventSink& sink) {
  return std::make_shared<AppTabEventConsumers>(sink);
}

bool AppEvents::SetTabActivityStatus(std::string_view tab_id, std::string_view status) {
  auto lock = registry_.LockForWriting();
  std::shared_ptr<WorkspaceTab> tab = registry_.EventTabByIDLocked(tab_id);
  if (tab == nullptr) return false;
  std::string word = NormalizeTopicStatus(status);
  if (tab->activity_status == word) return false;
  tab->activity_status = std::move(word);
  return true;
}

void AppEvents::EmitProjectTreeChanged() {
  DesktopSessionListCache().Invalidate();
  // Every change of the tree's names comes here; the floating window shows names too.
  if (options_.island)
    if (DynamicIsland* island = options_.island()) island->NamesChanged();
  SessionsService* sessions = options_.sessions();
  if (sessions == nullptr) return;
  if (sessions->HasProjectTreeHook()) return sessions->EmitProjectTreeChanged();
  EmitRuntimeEvent("project-tree:changed", Json());
}

RuntimeEventEmitFunc AppEvents::RuntimeEventEmit() const { return runtime_events_->EmitFunc(); }

void AppEvents::EmitRuntimeEvent(std::string_view name, Json payload) {
  runtime_events_->Emit(options_.window(), name, std::move(payload));
}

void AppEvents::SetReadyHook(std::function<void(std::optional<std::string>)> hook) {
  auto lock = registry_.LockForWriting();
  ready_hook_ = std::move(hook);
}

void AppEvents::EmitReady(shell::Window* ctx, std::optional<std::string_view> tab_id) {
  std::optional<std::string> id;
  if (tab_id && !strings::TrimSpace(*tab_id).empty()) id = std::string(strings::TrimSpace(*tab_id));
  std::function<void(std::optional<std::string>)> hook;
  {
    auto lock = registry_.LockForReading();
    hook = ready_hook_;
  }
  if (hook) return hook(std::move(id));
  if (ctx == nullptr) return;
  Json payload = id ? Json(*id) : Json();
  if (Error err = ctx->Emit("agent:ready", payload)) log::Warn("desktop: ready event failed", {{"err", err}});
}

}  // namespace kestrune::desktop
