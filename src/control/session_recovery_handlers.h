// The host's handlers around a session recovery: the metadata of the recovery branch,
// the start and end of a recovery, and the adoption of the branch. Kept apart from the
// recovery records (session_recovery.h) so that a session object can name its
// handlers without the branch metadata behind them.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace kestrune::agent {
struct BranchMeta;
}

namespace kestrune::control {

struct SessionRecoveryRequest {
  std::string OriginalPath;
  std::string Reason;
  std::string Mode;
};

struct SessionRecoveryInfo;

// The metadata the recovery branch is written with.
using SessionRecoveryMetaFunc = std::function<agent::BranchMeta(const SessionRecoveryRequest&)>;
// Called before a recovery starts; the callback it returns is called when it ends.
using SessionRecoveryBeginFunc = std::function<std::function<void()>(const SessionRecoveryRequest&)>;
// The host adopts the recovery branch; an error leaves the binding as it was.
using SessionRecoveredFunc = std::function<Error(const SessionRecoveryInfo&)>;

}  // namespace kestrune::control
