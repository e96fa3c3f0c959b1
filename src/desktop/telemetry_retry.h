// Telemetry retry owners: the detached holders of a session's unsaved usage record
// and writer lease that keep writing the record after the tab that gave the session
// up could not, and the pause that a deletion of the session's files puts on them.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app.h"
#include "desktop/telemetry/flush.h"

namespace kestrune::desktop {

// The session's sidecar path, cleaned; "" for a blank session path.
std::string TelemetryRetryOwnerKey(std::string_view session_path);
// "telemetry_retry_" and 16 hex digits of the SHA-256 of the session path.
std::string TelemetryRetryOwnerID(std::string_view session_path);
// The pause before retry number attempt (0 first): 1 s doubling, at most a minute.
std::chrono::milliseconds TelemetryRetryBackoff(int attempt);
// Timers from base (the system's when empty) that wait TelemetryRetryBackoff of the
// number of timers made so far, whatever delay they are asked for.
telemetry::TelemetryAfterFunc TelemetryRetryBackoffTimers(telemetry::TelemetryAfterFunc base);

// What a split leaves to do once the App lock is released: records to bring to rest
// (the tab's, a superseded owner's), which waits for their writes in flight.
struct App::TelemetryRetrySplit {
  std::shared_ptr<WorkspaceTab> owner;  // the registered new owner, else null
  std::vector<std::shared_ptr<telemetry::TabTelemetry>> retire;
  void Finish();
};

struct App::TelemetryRetryPause {
  std::shared_ptr<PendingTelemetryDeletion> shared;  // the entry in telemetry_retry_deleting_
  int depth = 1;
  bool dirty = false;
  telemetry::TelemetryFlushHook persisted;
  std::promise<void> ready_promise;
  std::shared_future<void> ready = ready_promise.get_future().share();
};

// One caller's part of a deletion; finishes once (a handle that is dropped unfinished
// holds the owner back until shutdown).
struct App::TelemetryRetryDeletionTxn {
  App* app = nullptr;
  std::string key;
  std::shared_ptr<TelemetryRetryPause> pause;  // null when nothing was paused
  bool finished = false;
  void Finish(bool restore) {
    if (app != nullptr) app->FinishTelemetryRetryDeletion(*this, restore);
  }
};

}  // namespace kestrune::desktop
