// How long a test waits for an event that has to come: far above what the slowest
// machine takes (two loaded cores under the sanitizers, a full build beside the
// suite), and below the test program's own limit (ten minutes), so that only an event
// that never comes reaches it, and the wait still says what it waited for. A wait for
// something that must not happen is no such wait: it watches for the event itself.
#pragma once

#include <chrono>

namespace kestrune {

inline constexpr std::chrono::seconds kTestEventWait{480};
// The same, for the calls that take milliseconds (poll).
inline constexpr int kTestEventWaitMs = static_cast<int>(std::chrono::milliseconds(kTestEventWait).count());

}  // namespace kestrune
