// The App's events to the page: the application-wide runtime events through the
// App's own queue, the announcement of a changed project tree, "agent:ready" with
// the ready hook that replaces it, a tab's activity word, how a tab's events are
// recorded beside the page, and the count of sink deliveries under way that the
// App's destructor waits out. It holds the queue, the ready hook (under the App
// lock, the tab registry's mutex) and the delivery count with its own lock.
//
//   AppEvents& events = app.events();
//   events.EmitRuntimeEvent("knowledge:changed", payload);  // through the queue
//   events.EmitProjectTreeChanged();                        // the sidebar reloads
//   events.EmitReady(app.window(), tab_id);                 // "agent:ready"
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace kestrune::shell {
class Window;
}  // namespace kestrune::shell

namespace kestrune::desktop {

class DynamicIsland;
class RuntimeEventQueue;
class SessionsService;
class TabEventConsumers;
class TabEventSink;
class TabRegistry;
// The name this type has where it is defined (runtime_event_queue.h), given again so that
// this header need not include it.
using RuntimeEventEmitFunc =
    std::function<void(shell::Window* window, const std::string& name, const Json& payload)>;

class AppEvents {
 public:
  // What the App gives it.
  struct Options {
    // The App's window; nullptr until Startup and after shutdown.
    std::function<shell::Window*()> window;
    // The App's sessions service; null when it has none.
    std::function<SessionsService*()> sessions;
    // The floating window; null when the program has none.
    std::function<DynamicIsland*()> island = nullptr;
  };
  // registry must outlive it.
  AppEvents(TabRegistry& registry, Options options);
  AppEvents(const AppEvents&) = delete;
  AppEvents& operator=(const AppEvents&) = delete;
  ~AppEvents();

  // How the App records a tab's events beside the page: the usage record, the
  // display sidecars and, after a finished turn, the autosave of the session of the
  // tab the sink carries. A sink uses it, for one emission (it refers to the sink),
  // for every tab without consumers of its own.
  static std::shared_ptr<TabEventConsumers> TabEventRecording(const TabEventSink& sink);
  // Stores a word the project tree knows (else none) on that tab; true when it changed.
  bool SetTabActivityStatus(std::string_view tab_id, std::string_view status);
  void EmitProjectTreeChanged();
  // Application-wide events, through the App's own queue.
  void EmitRuntimeEvent(std::string_view name, Json payload);
  RuntimeEventQueue& runtime_events() { return *runtime_events_; }
  // "agent:ready" straight to the page, with the trimmed tab id when one is given;
  // a ready hook replaces the event.
  void EmitReady(shell::Window* ctx, std::optional<std::string_view> tab_id = std::nullopt);
  void SetReadyHook(std::function<void(std::optional<std::string> tab_id)> hook);

  // What a tab's sink delivers to the App. Detaching a sink stops only the events
  // that start later, so each delivery is entered and left, and the App's destructor
  // waits for those entered to leave.
  void EnterSinkEmit();
  void LeaveSinkEmit();
  void WaitSinkEmits();
  // How the page's runtime events leave the App (the window's emission).
  RuntimeEventEmitFunc RuntimeEventEmit() const;

 private:
  TabRegistry& registry_;
  Options options_;
  std::function<void(std::optional<std::string>)> ready_hook_;  // under the App lock
  std::unique_ptr<RuntimeEventQueue> runtime_events_;
  std::mutex sink_emit_mu_;
  std::condition_variable sink_emit_idle_;
  int sink_emits_ = 0;  // under sink_emit_mu_
};

}  // namespace kestrune::desktop
