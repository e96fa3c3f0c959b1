// The agent's questions to the user.
#include "control/controller.h"
#include "control/session_approvals.h"

#include "control/questions.h"
#include "event/event.h"
#include "event/sink.h"

namespace kestrune::control {

Result<std::vector<event::AskAnswer>> Controller::Ask(const Context& ctx,
                                                      const std::vector<event::AskQuestion>& questions) {
  std::lock_guard prompt(questions_->promptLock());
  auto registered = questions_->Register(questions);
  event::Event e;
  e.kind = event::Kind::kAskRequest;
  e.ask = event::Ask{registered.id, questions};
  sink_->Emit(e);
  CancelableContext wait =
      approval_timeout_.count() > 0 ? WithTimeout(ctx, approval_timeout_) : WithCancel(ctx);
  auto answers = registered.reply->RecvResult(wait.ctx);
  Error ended = wait.ctx.Err();
  wait.cancel();
  if (answers) return std::move(*answers);
  questions_->Unregister(registered.id);
  markCompletionGateBypass("user question remained unresolved");
  // A dropped question (the turn was cancelled) reads as a cancellation.
  return Fail(ended ? ended : kErrCanceled);
}

bool Controller::AnswerQuestion(const std::string& id, std::vector<event::AskAnswer> answers) {
  return questions_->Answer(id, std::move(answers));
}

void Controller::ReplayPendingPrompts() {
  approvals_->replay();
  for (auto& ask : questions_->Waiting()) {
    event::Event e;
    e.kind = event::Kind::kAskRequest;
    e.ask = std::move(ask);
    sink_->Emit(e);
  }
}

}  // namespace kestrune::control
