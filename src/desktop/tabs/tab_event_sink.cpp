// The tab event sink's fan-out and its route: the identities, the generation that
// keeps an earlier binding's events from the page, the window and the bot sink.
#include "desktop/tabs/tab_sink.h"

#include <chrono>

#include "base/strings.h"
#include "desktop/core/app_events.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_notices.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_registry_tasks.h"
#include "event/sink.h"

namespace kestrune::desktop {

namespace {

int64_t sinkNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The steps that record the event beside the page, by its kind.
void RecordForConsumers(TabEventConsumers& c, const event::Event& e) {
  using event::Kind;
  switch (e.kind) {
    case Kind::kTurnStarted:
      c.ResetPlannerDisplayTurn();
      c.RecordTurnStarted(sinkNowMs());
      break;
    case Kind::kToolDispatch:
    case Kind::kToolResult:
      c.RecordCapability(e, sinkNowMs());
      break;
    case Kind::kUsage:
      c.RecordUsage(e);
      break;
    case Kind::kTurnDone:
      c.RecordTurnDone(e, sinkNowMs());
      c.FlushTurnDisplays();
      c.FlushTurnFailureDisplay(e);
      break;
    case Kind::kCompactionStarted:
      c.FlushAllTranscriptDisplays();
      break;
    default:
      break;
  }
}

// The consumers of the tab the sink carries now: its own, else the App's recording.
std::shared_ptr<TabEventConsumers> ConsumersOf(const TabEventSink& sink) {
  auto tab = sink.EventTab();
  if (!tab) return nullptr;
  return tab->consumers ? tab->consumers : AppEvents::TabEventRecording(sink);
}

// A notice is kept on the tab until the page showed it (tab_notices.h): while the
// tab is built the page may not listen yet, and once it is ready the page may be
// loading again (a reload, a renderer that went away), where the event reaches a
// document that goes or none at all. Its id, or "" when it goes only as an event.
std::string HoldUntilShown(const TabEventSink& sink, TabEventRoute* app, const event::Event& e) {
  if (e.kind != event::Kind::kNotice || e.text.empty() || app == nullptr) return "";
  std::shared_ptr<WorkspaceTab> tab = sink.EventTab();
  if (!tab) return "";
  {
    auto lock = app->RouteTabs().LockForReading();
    if (tab->removed) return "";
  }
  return tab->held_notices.Hold(e);
}

}  // namespace

std::shared_ptr<TabEventSink> TabEventSink::ForTab(WorkspaceTab* tab, TabEventRoute* app,
                                                   shell::Window* ctx) {
  auto sink = std::make_shared<TabEventSink>(app);
  sink->ctx_ = ctx;
  if (tab == nullptr) return sink;
  auto [session_id, binding_id] = EnsureEventIdentity(tab);
  sink->tab_id_ = tab->id;
  sink->SetEventIdentity(std::move(session_id), std::move(binding_id));
  return sink;
}

std::shared_ptr<TabEventSink> TabEventSink::Replacement(std::string tab_id, std::string_view session_path,
                                                        TabEventRoute* app, shell::Window* ctx) {
  auto sink = std::make_shared<TabEventSink>(app);
  sink->ctx_ = ctx;
  sink->tab_id_ = std::move(tab_id);
  std::string session_id = OpaqueSessionIDForPath(session_path);
  if (session_id.empty()) session_id = NewEventIdentity("session_");
  sink->SetEventIdentity(std::move(session_id), NewEventIdentity("binding_"));
  return sink;
}

TabEventSink::RouteSnapshot TabEventSink::EventRouteSnapshot() const {
  std::shared_lock lock(route_mu_);
  return {app_, tab_id_, session_id_, binding_id_, route_generation_};
}

void TabEventSink::SetEventIdentity(std::string session_id, std::string binding_id, bool keep_queued) {
  std::unique_lock lock(route_mu_);
  if (session_id == session_id_ && binding_id == binding_id_) return;
  session_id_ = std::move(session_id);
  binding_id_ = std::move(binding_id);
  if (keep_queued) return;
  {
    std::lock_guard live(live_mu_);
    live_.Forget();
  }
  ++route_generation_;
  runtime_events_.SetGeneration(route_generation_);
}

void TabEventSink::Retire() {
  {
    std::unique_lock lock(route_mu_);
    app_ = nullptr;
    ++route_generation_;
    runtime_events_.SetGeneration(route_generation_);
  }
  ClearContext();
  SetBotSink(nullptr);
}

void TabEventSink::SetContext(shell::Window* ctx) {
  std::unique_lock lock(mu_);
  ctx_ = ctx;
}

void TabEventSink::ClearContext() {
  std::unique_lock lock(mu_);
  ctx_ = nullptr;
  runtime_events_.Clear();
}

void TabEventSink::SetBotSink(event::SinkPtr sink) {
  event::SinkPtr previous;
  {
    std::unique_lock lock(mu_);
    previous = std::exchange(bot_sink_, sink);
  }
  if (!previous || previous == sink) return;
  previous->Close();
}

void TabEventSink::SetRunWatch(event::SinkPtr sink) {
  std::unique_lock lock(mu_);
  run_watch_ = std::move(sink);
}

std::shared_ptr<WorkspaceTab> TabEventSink::EventTab() const {
  for (;;) {
    TabEventRoute* app = EventRouteSnapshot().app;
    if (app == nullptr) return nullptr;
    const TabRegistry& registry = app->RouteTabs();
    auto app_lock = registry.LockForReading();
    std::shared_lock route_lock(route_mu_);
    if (app_ != app) continue;
    return registry.EventTabByIDLocked(tab_id_);
  }
}

LiveTurnView TabEventSink::LiveTurnSoFar() const {
  std::lock_guard live(live_mu_);
  return live_.View();
}

bool TabEventSink::ResendHeldNotices(const std::vector<HeldTabNotice>& notices) {
  const std::shared_ptr<TabEventRoute> held = HoldRouteApp();
  RouteSnapshot route = EventRouteSnapshot();
  if (route.app == nullptr) return false;
  {
    std::shared_lock lock(mu_);
    if (ctx_ == nullptr || runtime_events_.Generation() != route.generation) return false;
  }
  for (const HeldTabNotice& n : notices) {
    event::Event e;
    e.kind = event::Kind::kNotice;
    e.level = n.level == "warn" ? event::Level::kWarn : event::Level::kInfo;
    e.text = n.text;
    Json wire = ToWireTabWithIdentity(route.tab_id, route.session_id, route.binding_id, e);
    wire["noticeId"] = n.id;
    if (!n.forms.empty()) wire["forms"] = n.forms;
    EmitForRoute(route.app, route.generation, "agent:event", std::move(wire));
  }
  return true;
}

void TabEventSink::EmitForRoute(TabEventRoute* app, uint64_t generation, const char* name, Json payload) {
  std::shared_lock lock(mu_);
  if (ctx_ == nullptr) return;
  runtime_events_.SetEmitIfNil(app->RouteEvents().RuntimeEventEmit());
  runtime_events_.EmitForGeneration(ctx_, generation, name, std::move(payload));
}

std::shared_ptr<TabEventRoute> TabEventSink::HoldRouteApp() const {
  std::shared_lock lock(route_mu_);
  if (app_ == nullptr) return nullptr;
  app_->RouteEvents().EnterSinkEmit();
  return std::shared_ptr<TabEventRoute>(app_, [](TabEventRoute* app) { app->RouteEvents().LeaveSinkEmit(); });
}

void TabEventSink::Emit(const event::Event& e) {
  // The App stays until this event is delivered, even if the sink is detached
  // meanwhile and the App's owner goes on to destroy it.
  const std::shared_ptr<TabEventRoute> held = HoldRouteApp();
  // Next, so that it ends after every tab reference taken below was let go.
  ControllerThreadScope scope;
  RouteSnapshot first = EventRouteSnapshot();
  if (first.app != nullptr) {
    first.app->RouteToIsland(first.tab_id, first.binding_id, e);
    if (auto consumers = ConsumersOf(*this)) RecordForConsumers(*consumers, e);
  }
  // Taken again so that an identity change made meanwhile is already on the event.
  RouteSnapshot route = EventRouteSnapshot();
  if (route.app != nullptr) {
    Json wire = ToWireTabWithIdentity(route.tab_id, route.session_id, route.binding_id, e);
    if (std::string held = HoldUntilShown(*this, route.app, e); !held.empty()) wire["noticeId"] = held;
    {
      // Numbered and queued together: a listing taken between two events covers
      // exactly those queued before it.
      std::lock_guard live(live_mu_);
      live_.Add(wire);
      EmitForRoute(route.app, route.generation, "agent:event", std::move(wire));
    }
    if (auto status = TopicActivityStatusFromEvent(e)) {
      if (route.app->RouteEvents().SetTabActivityStatus(route.tab_id, *status) ||
          IsBackgroundJobLifecycleNotice(e))
        route.app->RouteEvents().EmitProjectTreeChanged();
    }
    auto consumers = ConsumersOf(*this);
    if (consumers) consumers->RecordPlannerDisplay(e);
    if (consumers && e.kind == event::Kind::kTurnDone) consumers->ScheduleSnapshot();
    if (e.kind == event::Kind::kTurnDone) route.app->RouteTurnDoneMode(route.tab_id);
    if (e.kind == event::Kind::kTurnDone || IsBackgroundJobLifecycleNotice(e))
      route.app->RouteDetachedIdle(route.tab_id);
  }
  event::SinkPtr bot, watch;
  {
    std::shared_lock lock(mu_);
    bot = bot_sink_;
    watch = run_watch_;
  }
  if (watch) {
    watch->Emit(e);
    if (e.kind == event::Kind::kTurnDone) {
      std::unique_lock lock(mu_);
      if (run_watch_ == watch) run_watch_ = nullptr;
    }
  }
  if (!bot) return;
  bot->Emit(e);
  if (e.kind == event::Kind::kTurnDone) SetBotSink(nullptr);
}

}  // namespace kestrune::desktop
