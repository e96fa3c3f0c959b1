// The agent's questions to the user, put in the same line of prompts as the approvals.
#include "control/controller.h"
#include "control/session_approvals.h"

namespace kestrune::control {

Result<std::vector<event::AskAnswer>> Controller::Ask(const Context& ctx,
                                                      const std::vector<event::AskQuestion>& questions) {
  return approvals_->ask(ctx, questions);
}

bool Controller::AnswerQuestion(const std::string& id, std::vector<event::AskAnswer> answers) {
  return approvals_->answerQuestion(id, std::move(answers));
}

void Controller::ReplayPendingPrompts() { approvals_->replay(); }

}  // namespace kestrune::control
