// The one-shot timers by which a tab's usage record is written about a second after
// its first unsaved change. The factory is injectable, so tests fire timers by hand
// and never wait for real seconds.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace kestrune::desktop::telemetry {

class TelemetryTimer {
 public:
  virtual ~TelemetryTimer() = default;
  // True when this call kept the callback from running; false when it has run, is
  // running or was stopped before.
  virtual bool Stop() = 0;
};

// Calls callback once after delay, in a task of its own; null when no timer could be
// made.
using TelemetryAfterFunc = std::function<std::shared_ptr<TelemetryTimer>(std::chrono::milliseconds delay,
                                                                         std::function<void()> callback)>;

// The system's timers: each waits in a task of a process-wide group, which stops and
// joins the ones still waiting when the process ends.
std::shared_ptr<TelemetryTimer> DefaultTelemetryAfterFunc(std::chrono::milliseconds delay,
                                                          std::function<void()> callback);

}  // namespace kestrune::desktop::telemetry
