// The hook runner as the session controller's hooks around a session's life, its
// prompts, the approvals it waits on and the completion gate. Kept apart from the
// runner so that the hook package stays below the controller, which may itself list
// and trust hooks.
//
//   opts.Hooks = sessionhooks::NewSessionHooks(runner);
#pragma once

#include <memory>

#include "control/collaborators.h"
#include "hook/runner.h"

namespace kestrune::sessionhooks {

// A null runner gives hooks that are not configured and do nothing.
std::shared_ptr<control::SessionHooks> NewSessionHooks(std::shared_ptr<hook::Runner> runner);

}  // namespace kestrune::sessionhooks
