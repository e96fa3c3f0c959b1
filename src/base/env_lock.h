// The lock of base/env for C library calls that read the environment themselves, or
// state the C library derives from it: tzset and mktime read TZ, localtime_r the zone
// state a tzset elsewhere rewrites. Holding it keeps them from racing Setenv.
#pragma once

#include <functional>

namespace kestrune {

// Runs fn while holding the lock every function of base/env.h takes.
void WithEnvironmentLocked(const std::function<void()>& fn);

}  // namespace kestrune
