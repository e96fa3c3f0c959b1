// The consumers of a tab's events and the small rules the tab event sink applies on
// the way: the identities stamped on what reaches the page, the payload of
// "agent:event", and the activity word a tab shows in the project tree. The sink
// itself (TabEventSink, tab.h) fans each event out in a fixed order: the floating
// status window, the tab's consumers below, the page, the activity status, the
// autosave and a bot sink.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "desktop/sessions/tab_binding_ids.h"
#include "event/event.h"

namespace kestrune::desktop {

struct WorkspaceTab;
class TabEventSink;

// Where a tab's events are recorded beside the page: the usage telemetry, the
// planner and transcript display sidecars and the session autosave. Each handles its
// own failures; an operation left alone does nothing. A tab without consumers of its
// own is recorded by the App (AppEvents::TabEventRecording).
class TabEventConsumers {
 public:
  virtual ~TabEventConsumers() = default;
  virtual void ResetPlannerDisplayTurn() {}
  virtual void RecordTurnStarted(int64_t /*now_ms*/) {}
  // A tool dispatch or result.
  virtual void RecordCapability(const event::Event&, int64_t /*now_ms*/) {}
  virtual void RecordUsage(const event::Event&) {}
  // Written to the sidecar before it returns.
  virtual void RecordTurnDone(const event::Event&, int64_t /*now_ms*/) {}
  // Every user turn's display, before compaction rewrites the history.
  virtual void FlushAllTranscriptDisplays() {}
  // The planner display, the last user turn's display and a failed turn's record.
  virtual void FlushTurnDisplays() {}
  // After FlushTurnDisplays: the notice of a turn that ended with an error, merged
  // into that turn's transcript display.
  virtual void FlushTurnFailureDisplay(const event::Event&) {}
  virtual void RecordPlannerDisplay(const event::Event&) {}
  // Saves the session once the turn has ended.
  virtual void ScheduleSnapshot() {}
};

// "session_" and 32 hex digits of the canonical path's digest: the same session file
// keeps its identity across restarts. Empty for a blank path.
std::string OpaqueSessionIDForPath(std::string_view session_path);
// prefix and 32 random hex digits; time-based when the random source fails.
std::string NewEventIdentity(std::string_view prefix, const IdSource& source = SystemIdSource());

// The controller's session path when it has one, else the tab's saved one; trimmed.
std::string TabCurrentSessionPath(const WorkspaceTab* tab);
// Fills the identities the tab lacks; existing ones are never changed.
std::pair<std::string, std::string> EnsureEventIdentity(WorkspaceTab* tab);
// A new binding for session_path: its session identity and a new binding identity.
std::pair<std::string, std::string> RotateEventIdentity(WorkspaceTab* tab, std::string_view session_path);
std::pair<std::string, std::string> EventIdentitySnapshot(WorkspaceTab* tab);
// Installs a replacement controller's sink on the tab, its identities with it.
void AdoptEventSink(WorkspaceTab* tab, std::shared_ptr<TabEventSink> sink, std::string_view session_path);

// The page's record of one event: its wire form, the route's three texts and the
// session's cache counts when not 0.
Json ToWireTabWithIdentity(std::string_view tab_id, std::string_view session_id, std::string_view binding_id,
                           const event::Event& e);

// The activity word an event leaves on its tab; nullopt leaves the stored one.
std::optional<std::string> TopicActivityStatusFromEvent(const event::Event& e);
// A "background ..." notice telling that a job started, finished, failed or was killed.
bool IsBackgroundJobLifecycleNotice(const event::Event& e);
// The stored word, unless the controller's run state says more; the caller holds the
// App's lock over the tab's fields.
std::string ActivityStatusForTab(const WorkspaceTab* tab);
// The word kept when it is one the project tree knows, else "".
std::string NormalizeTopicStatus(std::string_view status);

// The session path of a telemetry sidecar path.
std::optional<std::string> SessionPathFromTelemetrySidecar(std::string_view path);

}  // namespace kestrune::desktop
