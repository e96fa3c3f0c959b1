// The session's reviewing model as the controller meets it: the guardian's session
// behind the controller's two faces of it, the per-turn and per-conversation life and
// the review the approver asks for before the user.
//
//   opts.Guardian = control::NewGuardianReviewer(guardian::NewSession(...));
#pragma once

#include <memory>

#include "control/collaborators.h"

namespace kestrune::guardian {
class Session;
}

namespace kestrune::control {

// Null for a null guardian, so a session without one asks the user as before.
std::shared_ptr<GuardianSession> NewGuardianReviewer(std::shared_ptr<guardian::Session> guardian);

}  // namespace kestrune::control
