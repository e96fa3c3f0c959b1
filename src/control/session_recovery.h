// What the host is told, and asked, when a session's transcript must be saved aside
// because another writer changed the file or held its lock too long.
#pragma once

#include <string>

#include "agent/store/branch_meta.h"
#include "control/session_recovery_handlers.h"

namespace kestrune::control {

struct SessionRecoveryInfo {
  std::string OriginalPath;
  std::string RecoveryPath;
  bool Existing = false;
  std::string Reason;
  agent::BranchMeta Meta;
};

}  // namespace kestrune::control
