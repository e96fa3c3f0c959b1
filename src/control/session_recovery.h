// What the host is told, and asked, when a session's transcript must be saved aside
// because another writer changed the file or held its lock too long.
#pragma once

#include <functional>
#include <string>

#include "agent/store/branch_meta.h"
#include "base/error.h"

namespace kestrune::control {

struct SessionRecoveryRequest {
  std::string OriginalPath;
  std::string Reason;
  std::string Mode;
};

struct SessionRecoveryInfo {
  std::string OriginalPath;
  std::string RecoveryPath;
  bool Existing = false;
  std::string Reason;
  agent::BranchMeta Meta;
};

// The metadata the recovery branch is written with.
using SessionRecoveryMetaFunc = std::function<agent::BranchMeta(const SessionRecoveryRequest&)>;
// Called before a recovery starts; the callback it returns is called when it ends.
using SessionRecoveryBeginFunc = std::function<std::function<void()>(const SessionRecoveryRequest&)>;
// The host adopts the recovery branch; an error leaves the binding as it was.
using SessionRecoveredFunc = std::function<Error(const SessionRecoveryInfo&)>;

}  // namespace kestrune::control
