// The session's own memory notes for the front door's "#" and "/remember" lines,
// written through the controller's memory and holding the controller weakly, as the
// executor's memory queue does.
#pragma once

#include <memory>

#include "control/front_door.h"

namespace kestrune::control {

class Controller;

std::shared_ptr<MemoryNotes> NewSessionMemoryNotes(std::weak_ptr<Controller> controller);

}  // namespace kestrune::control
