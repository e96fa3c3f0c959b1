// The session's own catalog of what a slash line may name: the controller's custom
// commands, skills and MCP prompts. The controller installs it when its options bring
// no catalog of their own; it answers no management word.
#pragma once

#include <memory>

#include "control/front_door.h"

namespace kestrune::control {

class Controller;

// Holds the controller weakly, as the controller holds the catalog; once the
// controller is gone nothing is found.
std::shared_ptr<CommandCatalog> NewControllerCatalog(std::weak_ptr<Controller> controller);

}  // namespace kestrune::control
