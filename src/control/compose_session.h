// The session's own input composer: @-references as the controller resolves them and
// turns composed from the controller's state. The controller installs it when its
// options bring no composer of their own.
#pragma once

#include <memory>

#include "control/collaborators.h"

namespace kestrune::control {

class Controller;

// Holds the controller weakly, as the controller holds the composer; once the
// controller is gone every text passes unchanged and nothing resolves.
std::shared_ptr<InputComposer> NewSessionComposer(std::weak_ptr<Controller> controller);

}  // namespace kestrune::control
