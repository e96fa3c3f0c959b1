// The session autosave of a tab: the tab event sink asks for a save after each
// finished turn (App::ScheduleTabSnapshot), and one task per tab writes the session,
// makes one more pass when another turn ended meanwhile, and retries a failed save
// twice, after 100 ms and 250 ms. Closing a tab or shutting down quiesces it
// (App::QuiesceTabAutosave): no save starts afterwards.
#pragma once

#include <chrono>

namespace kestrune::desktop {

// The pause before the next attempt after that many consecutive failures.
inline std::chrono::milliseconds AutosaveRetryPause(int failures) {
  return std::chrono::milliseconds(failures == 1 ? 100 : 250);
}
// The attempts of one task before it gives up until the next finished turn.
inline constexpr int kAutosaveAttempts = 3;

}  // namespace kestrune::desktop
