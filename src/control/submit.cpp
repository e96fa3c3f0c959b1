// The recovery prompt after an interrupted turn, passed to the submission
// (turn_submission.h); the other submission entry points are the turns group's
// (session_turns.h).
#include "base/strings.h"
#include "control/admission.h"
#include "control/collaborators.h"
#include "control/controller.h"
#include "control/visible_turn_loop.h"
#include "control/session_agent.h"
#include "control/guarded_turns.h"
#include "control/local_commands.h"
#include "control/turn_admission.h"
#include "control/turn_submission.h"
#include "control/recognizers.h"
#include "event/event.h"

namespace kestrune::control {

Error Controller::SubmitResumeDisplay(std::string_view display, std::string_view input) {
  return submission_->Resume(display, input);
}

}  // namespace kestrune::control
