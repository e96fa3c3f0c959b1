// A workspace tab as the App's lifecycle sees it: the session runtime it holds (the
// controller, its event sink, its session writer lease) and the hooks through which
// the tab's autosave and usage telemetry are brought to rest at shutdown. The tab
// subsystem fills the rest of the record and the hooks; an empty hook does nothing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "agent/store/lease.h"
#include "base/error.h"
#include "control/session_api.h"
#include "desktop/event_queue.h"
#include "desktop/mcp_server_view.h"
#include "desktop/planner_display.h"
#include "event/sink.h"

namespace kestrune::desktop::telemetry {
class TabTelemetry;
}

namespace kestrune::desktop {

class App;
struct WorkspaceTab;
class TabEventConsumers;

// Where a tab's events go; detached, it delivers nothing more to the App.
class TabEventSink final : public event::Sink {
 public:
  explicit TabEventSink(App* app) : app_(app) {}
  // Under the route lock, so that no event starts on its way to the App afterwards;
  // one already on its way holds the App (see Emit).
  void Detach() {
    std::unique_lock lock(route_mu_);
    app_ = nullptr;
  }
  bool Attached() const {
    std::shared_lock lock(route_mu_);
    return app_ != nullptr;
  }

  // A sink for the tab: its identities (made on first use) stamp every event, and
  // the route starts at generation 1. Without a tab, only the App and the window.
  static std::shared_ptr<TabEventSink> ForTab(WorkspaceTab* tab, App* app, shell::Window* ctx);
  // A sink for a controller that will replace the tab's current one: the session's
  // identity and a new binding identity.
  static std::shared_ptr<TabEventSink> Replacement(std::string tab_id, std::string_view session_path,
                                                   App* app, shell::Window* ctx);

  // Fans the event out to the island, the tab's consumers, the page, the tab's
  // activity status, the autosave and a bot sink; never fails.
  void Emit(const event::Event& e) override;

  struct RouteSnapshot {
    App* app = nullptr;
    std::string tab_id, session_id, binding_id;
    uint64_t generation = 0;
  };
  RouteSnapshot EventRouteSnapshot() const;
  // A new identity pair raises the route generation and drops what the page has not
  // been given yet; the pair already set changes nothing.
  void SetEventIdentity(std::string session_id, std::string binding_id);
  // Final: nothing of this sink reaches anyone any more.
  void Retire();
  // The window the page's events go to; without one the sink is detached and feeds
  // everything but the page.
  void SetContext(shell::Window* ctx);
  void ClearContext();
  // Receives every event as well until the turn ends; a replaced one is closed
  // (event::Sink::Close).
  void SetBotSink(event::SinkPtr sink);
  // Points the route at the runtime's next holder: its id and the App that finds it.
  void Reroute(App* app, std::string tab_id);
  // The tab this sink carries (open or detached) with its controller.
  std::shared_ptr<WorkspaceTab> EventTab() const;
  RuntimeEventQueue& runtime_events() { return runtime_events_; }

 private:
  void EmitForRoute(App* app, uint64_t generation, const char* name, Json payload);
  // The App the route points at, held until the returned value is let go, or none.
  std::shared_ptr<App> HoldRouteApp() const;

  mutable std::shared_mutex route_mu_;
  App* app_;
  std::string tab_id_;
  std::string session_id_;
  std::string binding_id_;
  uint64_t route_generation_ = 0;
  mutable std::shared_mutex mu_;
  shell::Window* ctx_ = nullptr;
  event::SinkPtr bot_sink_;
  RuntimeEventQueue runtime_events_;
};

struct WorkspaceTab {
  std::string id;
  std::string session_path;  // the saved one; the controller's own wins when set
  bool read_only = false;
  std::shared_ptr<control::SessionAPI> ctrl;
  std::shared_ptr<TabEventSink> sink;
  std::unique_ptr<agent::SessionLease> session_lease;
  // Taken for writing by operations that replace the controller.
  std::shared_mutex controller_mu;
  // Held by the workspace repair from its first look to its rebuild; after controller_mu.
  std::mutex reconcile_mu;

  // Marks the tab closing for autosave and waits for a running save.
  std::function<void()> quiesce_autosave;
  // Writes the tab's usage telemetry now to the sidecar at the path.
  std::function<Error(const std::string& sidecar)> flush_telemetry;
  // Waits for running telemetry writes, cancels a scheduled one, drops persistence.
  std::function<void()> retire_telemetry;

  // The workspace and topic the session belongs to, the registry's view of the tab;
  // written under the App's lock (tab_registry.h).
  std::string scope = "global";  // "project" or "global"
  std::string workspace_root;
  std::string topic_id;
  std::string topic_title;
  // The shared host on which the tab holds one reference; "" while it holds none.
  std::string shared_host_key;
  std::string label;
  bool ready = false;  // the last build has finished, with or without success
  std::string startup_err;
  std::function<void()> build_cancel;
  uint64_t build_generation = 0;
  bool removed = false;
  // The identities stamped on the tab's events.
  std::mutex event_identity_mu;
  std::string event_session_id;
  std::string event_binding_id;
  // Under the App's lock; see ActivityStatusForTab.
  std::string activity_status;
  // The tab's settings, saved with the tabs file and applied by the build; held here
  // until a controller carries them.
  std::string model;
  std::optional<std::string> effort;
  std::string token_mode = "full";
  std::string mode = "normal";
  std::string goal;
  std::string tool_approval_mode = "ask";
  bool student_mode = false;
  std::string skill_profile = "standard";
  // The MCP servers the tab has switched off, and its order of MCP servers.
  std::map<std::string, McpServerView> disabled_mcp_servers;
  std::vector<std::string> mcp_order;
  // The usage record the tab's events feed; set under the App's lock when a build
  // binds a session (tab_telemetry.cpp).
  std::shared_ptr<telemetry::TabTelemetry> telemetry;
  // Usage telemetry, display sidecars and autosave, fed by the tab's events; null
  // for the App's own recording of them, which is what the program uses.
  std::shared_ptr<TabEventConsumers> consumers;
  // What the planner did in the current turn, until the turn's end stores it.
  PlannerDisplay planner_display;
  // The session autosave (autosave.h), under save_mu.
  std::mutex save_mu;
  bool saving = false;
  bool save_again = false;
  int save_failures = 0;
  bool closing = false;
  std::condition_variable save_cond;
};

// The controller's current session path when set, else the tab's saved one.
std::string CurrentSessionPath(const WorkspaceTab& tab);
// path + ".telemetry.json" (unchanged when it already ends so; "" for blank).
std::string TelemetrySidecarPath(std::string_view session_path);

}  // namespace kestrune::desktop
