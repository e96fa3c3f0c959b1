// The research store of the controller's own goal mode.
#include "autoresearch/store.h"
#include "base/strings.h"
#include "control/controller.h"
#include "control/goal_mode.h"
#include "control/session_agent.h"
#include "control/session_approvals.h"
#include "event/event.h"
#include "provider/message.h"

namespace kestrune::control {

autoresearch::Store* Controller::autoResearch() const {
  return goal_mode_->researchStore();
}

}  // namespace kestrune::control
