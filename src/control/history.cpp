// What the controller reads of the executor's transcript: the last answer, the
// display of a new user message and the image requests in it; the history itself is
// the turns group's (session_turns.h).
#include "agent/transcript/session.h"
#include "base/strings.h"
#include "control/controller.h"
#include "control/session_agent.h"
#include "control/turn_run.h"
#include "event/event.h"

namespace kestrune::control {

std::string Controller::lastAssistantText() const { return agent_->LastAssistantText(); }

void Controller::recordDisplayForNewUser(size_t index, std::string_view displayed) {
  run_->RecordDisplayForNewUser(index, displayed);
}

std::pair<std::string, bool> Controller::imageGenerationModel() const { return agent_->ImageGenerationModel(); }

std::optional<provider::ImageGenerationRequest> Controller::latestImageGenerationRequest() const {
  return agent_->LatestImageGenerationRequest();
}

}  // namespace kestrune::control
