// What a turn needs to know of a session whose model makes images: whether it does,
// and the last image request the user made, to send again.
#include "agent/agent.h"
#include "agent/coordinator.h"
#include "base/strings.h"
#include "control/controller.h"

namespace kestrune::control {

std::pair<std::string, bool> Controller::imageGenerationModel() const {
  std::pair<std::string, bool> reported;
  if (const auto* coordinator = dynamic_cast<const agent::Coordinator*>(runner_.get())) {
    reported = coordinator->ImageGenerationModel();
  } else if (const auto* agent = dynamic_cast<const agent::Agent*>(runner_.get())) {
    reported = agent->ImageGenerationModel();
  } else {
    return {};
  }
  std::string name(strings::TrimSpace(reported.first));
  return {name, reported.second && !name.empty()};
}

std::optional<provider::ImageGenerationRequest> Controller::latestImageGenerationRequest() const {
  if (!executor_) return std::nullopt;
  auto session = executor_->Session();
  if (!session) return std::nullopt;
  std::optional<provider::ImageGenerationRequest> found;
  session->Read([&](const auto& messages) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (it->role == "user" && it->image_generation) {
        found = *it->image_generation;
        return;
      }
    }
  });
  return found;
}

}  // namespace kestrune::control
