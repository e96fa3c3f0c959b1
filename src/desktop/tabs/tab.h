// A workspace tab as the App's lifecycle sees it: the session runtime it holds (the
// controller, its event sink, its session writer lease) and the hooks through which
// the tab's autosave and usage telemetry are brought to rest at shutdown. The tab
// subsystem fills the rest of the record and the hooks; an empty hook does nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/store/lease.h"
#include "base/error.h"
#include "control/session_api.h"
#include "desktop/core/runtime_event_queue.h"
#include "desktop/tabs/autosave.h"
#include "desktop/tabs/live_turn.h"
#include "desktop/tabs/mcp_server_view.h"
#include "desktop/tabs/planner_display.h"
#include "desktop/tabs/tab_event_route.h"
#include "desktop/tabs/tab_notices.h"
#include "event/sink.h"

namespace kestrune::desktop::telemetry {
class TabTelemetry;
}

namespace kestrune::desktop {

struct WorkspaceTab;
class TabEventConsumers;

// Where a tab's events go; detached, it delivers nothing more to its route (the App).
class TabEventSink final : public event::Sink {
 public:
  explicit TabEventSink(TabEventRoute* app) : app_(app) {}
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
  static std::shared_ptr<TabEventSink> ForTab(WorkspaceTab* tab, TabEventRoute* app, shell::Window* ctx);
  // A sink for a controller that will replace the tab's current one: the session's
  // identity and a new binding identity.
  static std::shared_ptr<TabEventSink> Replacement(std::string tab_id, std::string_view session_path,
                                                   TabEventRoute* app, shell::Window* ctx);

  // Fans the event out to the island, the tab's consumers, the page, the tab's
  // activity status, the autosave and a bot sink; never fails.
  void Emit(const event::Event& e) override;

  struct RouteSnapshot {
    TabEventRoute* app = nullptr;
    std::string tab_id, session_id, binding_id;
    uint64_t generation = 0;
  };
  RouteSnapshot EventRouteSnapshot() const;
  // A new identity pair raises the route generation and drops what the page has not
  // been given yet; the pair already set changes nothing. With keep_queued the same
  // runtime goes on under the new pair (its controller moved to another session), so
  // what it said before reaches the page still.
  void SetEventIdentity(std::string session_id, std::string binding_id, bool keep_queued = false);
  // Final: nothing of this sink reaches anyone any more.
  void Retire();
  // The window the page's events go to; without one the sink is detached and feeds
  // everything but the page.
  void SetContext(shell::Window* ctx);
  void ClearContext();
  // Receives every event as well until the turn ends; a replaced one is closed
  // (event::Sink::Close).
  void SetBotSink(event::SinkPtr sink);
  // Receives every event as well until the turn ends, beside the bot sink: who
  // started the turn from outside the page follows it here (a scheduled run).
  void SetRunWatch(event::SinkPtr sink);
  // Points the route at the runtime's next holder: its id and the App that finds it.
  void Reroute(TabEventRoute* app, std::string tab_id);
  // Puts notices the tab holds on the way to the page again, behind every event this
  // sink queued before, each with its id (so the page says it once, where it came
  // first). False, sending nothing, where the sink has no page to reach.
  bool ResendHeldNotices(const std::vector<HeldTabNotice>& notices);
  // The tab this sink carries (open or detached) with its controller.
  std::shared_ptr<WorkspaceTab> EventTab() const;
  RuntimeEventQueue& runtime_events() { return runtime_events_; }
  // The running turn's events sent so far and the number of the last one sent, for
  // a page that loads in the middle of the turn (live_turn.h).
  LiveTurnView LiveTurnSoFar() const;

 private:
  void EmitForRoute(TabEventRoute* app, uint64_t generation, const char* name, Json payload);
  // The App the route points at, held until the returned value is let go, or none.
  std::shared_ptr<TabEventRoute> HoldRouteApp() const;

  mutable std::shared_mutex route_mu_;
  TabEventRoute* app_;
  std::string tab_id_;
  std::string session_id_;
  std::string binding_id_;
  uint64_t route_generation_ = 0;
  mutable std::shared_mutex mu_;
  shell::Window* ctx_ = nullptr;
  event::SinkPtr bot_sink_;
  event::SinkPtr run_watch_;
  RuntimeEventQueue runtime_events_;
  // Held while an event is numbered and queued for the page, so that the numbers run
  // in the order the page receives them, and while a listing reads them.
  mutable std::mutex live_mu_;
  LiveTurn live_;
};

// The identities stamped on a tab's events, the session's and the binding's. Their
// lock is taken last: nothing else is locked while it is held.
class TabEventIdentity {
 public:
  // The session id and the binding id.
  using Pair = std::pair<std::string, std::string>;

  Pair Get() const {
    std::lock_guard lock(mu_);
    return {session_id_, binding_id_};
  }
  void Set(std::string session_id, std::string binding_id) {
    std::lock_guard lock(mu_);
    session_id_ = std::move(session_id);
    binding_id_ = std::move(binding_id);
  }
  // Fills a blank identity from its maker, called only then, and gives the pair.
  template <class MakeSession, class MakeBinding>
  Pair Ensure(MakeSession make_session, MakeBinding make_binding) {
    std::lock_guard lock(mu_);
    if (session_id_.empty()) session_id_ = make_session();
    if (binding_id_.empty()) binding_id_ = make_binding();
    return {session_id_, binding_id_};
  }

 private:
  mutable std::mutex mu_;
  std::string session_id_;
  std::string binding_id_;
};

// How the tab's autosave and usage telemetry are brought to rest when the tab closes,
// its session is removed or the App shuts down. Set when the tab is opened or its
// session's usage record is bound; an empty hook does nothing.
struct TabShutdownHooks {
  // Marks the tab closing for autosave and waits for a running save.
  std::function<void()> quiesce_autosave;
  // Writes the tab's usage telemetry now to the sidecar at the path.
  std::function<Error(const std::string& sidecar)> flush_telemetry;
  // Waits for running telemetry writes, cancels a scheduled one, drops persistence.
  std::function<void()> retire_telemetry;
};

// The tab's builds: whether the last one has finished and what it failed with, and
// the running one. Each build takes the next generation, so that a build a newer one
// superseded neither binds its controller, nor shows its failure, nor clears the newer
// one's cancel. Under the App lock once the tab is registered.
struct TabBuildStatus {
  bool ready = false;            // the last build has finished, with or without success
  std::string startup_err;       // what the last build failed with, shown on the tab
  std::function<void()> cancel;  // null when no build runs
  uint64_t generation = 0;
};

// Where the tab works: the workspace and the topic its session belongs to, the
// registry's view of the tab (the tabs file, the project tree and the topic lookups
// go by it). Under the App lock once the tab is registered.
struct TabPlace {
  std::string scope = "global";  // "project" or "global"
  std::string workspace_root;
  std::string topic_id;
  std::string topic_title;
};

// The tab's settings, saved with the tabs file and applied by each build; held here
// until a controller carries them (the controller's own then win, see
// CurrentTabMode and its neighbours in tab_state.h). Under the App lock once the tab
// is registered.
struct TabSettings {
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

  // Takes every setting but the MCP choices, which stay with the record they were
  // made on: what a session runtime brings along when another record holds it.
  void CopySessionSettingsFrom(const TabSettings& from) {
    model = from.model;
    effort = from.effort;
    token_mode = from.token_mode;
    mode = from.mode;
    goal = from.goal;
    tool_approval_mode = from.tool_approval_mode;
    student_mode = from.student_mode;
    skill_profile = from.skill_profile;
  }
};

// The record of one tab. Locks, outermost first (lock_order.h):
//  - controller_mu, taken for writing by operations that replace the controller and
//    for reading by those that use it across a call;
//  - reconcile_mu, after controller_mu;
//  - the App lock (TabRegistry's LockForReading/LockForWriting tokens), under which
//    the place, the settings, the builds, the runtime's pointers and the registry's
//    flags are read and written once the tab is registered; before that only its
//    maker touches them;
//  - the autosave's and the event identity's own locks, taken last (nothing is locked
//    under them).
struct WorkspaceTab {
  std::string id;
  std::string session_path;  // the saved one; the controller's own wins when set
  bool read_only = false;
  // The session runtime: the controller, the sink it emits into, its writer lease.
  std::shared_ptr<control::SessionAPI> ctrl;
  std::shared_ptr<TabEventSink> sink;
  std::unique_ptr<agent::SessionLease> session_lease;
  std::shared_mutex controller_mu;
  // Held by the workspace repair from its first look to its rebuild, by the follow of
  // a move the controller made on its own, and by the turn call that writes the tab's
  // session record beside them (a new topic's meta).
  std::mutex reconcile_mu;

  TabShutdownHooks shutdown;

  TabPlace place;
  // The shared host on which the tab holds one reference; "" while it holds none.
  std::string shared_host_key;
  std::string label;

  TabBuildStatus build;
  bool removed = false;
  // What the tab said while it was built, until the page has shown it (tab_notices.h).
  HeldTabNotices held_notices;

  TabEventIdentity event_identity;
  // See ActivityStatusForTab.
  std::string activity_status;

  TabSettings settings;

  // The usage record the tab's events feed; set when a build binds a session
  // (tab_controller_sink_telemetry.cpp).
  std::shared_ptr<telemetry::TabTelemetry> telemetry;
  // Usage telemetry, display sidecars and autosave, fed by the tab's events; null
  // for the App's own recording of them, which is what the program uses.
  std::shared_ptr<TabEventConsumers> consumers;
  // What the planner did in the current turn, until the turn's end stores it; fed by
  // the tab's events only (display_recording.cpp), under its own lock.
  PlannerDisplay planner_display;
  // The session autosave (autosave.h).
  TabAutosave autosave;
};

// The controller's current session path when set, else the tab's saved one.
std::string CurrentSessionPath(const WorkspaceTab& tab);

}  // namespace kestrune::desktop
