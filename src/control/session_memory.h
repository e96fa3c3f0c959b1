// The session's own memory notes for the front door's "#" and "/remember" lines,
// written through the session's memory manager and holding it weakly, as the
// executor's memory queue does: once the session is gone nothing is written.
#pragma once

#include <memory>

#include "control/front_door.h"

namespace kestrune::control {

class MemoryManager;

std::shared_ptr<MemoryNotes> NewSessionMemoryNotes(std::weak_ptr<MemoryManager> memory);

}  // namespace kestrune::control
