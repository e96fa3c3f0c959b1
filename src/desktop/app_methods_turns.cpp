// The page's methods for turns, and for approvals, questions and modes.
#include "desktop/app.h"
#include "desktop/app_method_args.h"

namespace kestrune::desktop {

using methods::Action;
using methods::BoolArg;
using methods::Done;
using methods::StringArg;

namespace {

// The tracked request: a JSON object whose texts are texts; "sensitiveAuthorization"
// may be left out.
Result<App::TrackedSubmitRequest> TrackedArg(const Json& args, size_t i) {
  if (!args.is_array() || args.size() <= i || !args[i].is_object())
    return Fail(Errorf("argument %d must be a tracked submission", int(i + 1)));
  const Json& o = args[i];
  App::TrackedSubmitRequest req;
  for (auto [key, field] : {std::pair{"submissionId", &req.submission_id},
                            {"display", &req.display},
                            {"input", &req.input},
                            {"sensitiveAuthorization", &req.sensitive_authorization}}) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(Errorf("argument %d: %s must be a text", int(i + 1), key));
    *field = it->get<std::string>();
  }
  return req;
}

Result<std::vector<App::QuestionAnswer>> AnswersArg(const Json& args, size_t i) {
  auto bad = [&] { return Fail(Errorf("argument %d must be a list of answers", int(i + 1))); };
  if (!args.is_array() || args.size() <= i || !args[i].is_array()) return bad();
  std::vector<App::QuestionAnswer> out;
  for (const Json& a : args[i]) {
    if (!a.is_object() || !a.contains("questionId") || !a["questionId"].is_string()) return bad();
    App::QuestionAnswer qa{a["questionId"].get<std::string>(), {}};
    if (a.contains("selected") && !a["selected"].is_null()) {
      if (!a["selected"].is_array()) return bad();
      for (const Json& s : a["selected"]) {
        if (!s.is_string()) return bad();
        qa.selected.push_back(s.get<std::string>());
      }
    }
    out.push_back(std::move(qa));
  }
  return out;
}

Result<Json> Receipt(const Result<App::SubmissionReceipt>& r) {
  if (!r) return Fail(r.error());
  return Json{{"submissionId", r->submission_id}, {"status", r->status}};
}

}  // namespace

void App::BindTurnMethods(shell::Methods& m) {
  m["Submit"] = [this](const Context&, const Json& a) -> Result<Json> {
    return Done(Submit(TRY(StringArg(a, 0))));
  };
  m["SubmitToTab"] = [this](const Context&, const Json& a) -> Result<Json> {
    return Done(SubmitToTab(TRY(StringArg(a, 0)), TRY(StringArg(a, 1))));
  };
  m["SubmitDisplay"] = [this](const Context&, const Json& a) -> Result<Json> {
    return Done(SubmitDisplay(TRY(StringArg(a, 0)), TRY(StringArg(a, 1))));
  };
  m["SubmitDisplayToTab"] = [this](const Context&, const Json& a) -> Result<Json> {
    return Done(SubmitDisplayToTab(TRY(StringArg(a, 0)), TRY(StringArg(a, 1)), TRY(StringArg(a, 2))));
  };
  m["SubmitResumeDisplayToTab"] = [this](const Context&, const Json& a) -> Result<Json> {
    return Done(SubmitResumeDisplayToTab(TRY(StringArg(a, 0)), TRY(StringArg(a, 1)), TRY(StringArg(a, 2))));
  };
  m["SubmitEditedDisplayToTab"] = [this](const Context&, const Json& a) -> Result<Json> {
    return Done(SubmitEditedDisplayToTab(TRY(StringArg(a, 0)), TRY(StringArg(a, 1)), TRY(StringArg(a, 2)),
                                         TRY(StringArg(a, 3))));
  };
  m["SubmitTrackedToTab"] = [this](const Context&, const Json& a) -> Result<Json> {
    return Receipt(SubmitTrackedToTab(TRY(StringArg(a, 0)), TRY(TrackedArg(a, 1))));
  };
  m["QueueTrackedToTab"] = [this](const Context&, const Json& a) -> Result<Json> {
    return Receipt(QueueTrackedToTab(TRY(StringArg(a, 0)), TRY(TrackedArg(a, 1))));
  };
  m["SteerTrackedForTab"] = [this](const Context&, const Json& a) -> Result<Json> {
    return Receipt(SteerTrackedForTab(TRY(StringArg(a, 0)), TRY(TrackedArg(a, 1))));
  };
  m["Steer"] = [this](const Context&, const Json& a) -> Result<Json> {
    return Done(Steer(TRY(StringArg(a, 0))));
  };
  m["SteerForTab"] = [this](const Context&, const Json& a) -> Result<Json> {
    return Done(SteerForTab(TRY(StringArg(a, 0)), TRY(StringArg(a, 1))));
  };
  m["RunShell"] = [this](const Context&, const Json& a) -> Result<Json> {
    return Done(RunShell(TRY(StringArg(a, 0))));
  };
  m["RunShellForTab"] = [this](const Context&, const Json& a) -> Result<Json> {
    return Done(RunShellForTab(TRY(StringArg(a, 0)), TRY(StringArg(a, 1))));
  };
  m["Cancel"] = Action([this] { Cancel(); });
  m["CancelTab"] = [this](const Context&, const Json& a) -> Result<Json> {
    CancelTab(TRY(StringArg(a, 0)));
    return nullptr;
  };
}

void App::BindPromptMethods(shell::Methods& m) {
  m["Approve"] = [this](const Context&, const Json& a) -> Result<Json> {
    return Done(Approve(TRY(StringArg(a, 0)), TRY(BoolArg(a, 1)), TRY(BoolArg(a, 2)), TRY(BoolArg(a, 3))));
  };
  m["ApproveTab"] = [this](const Context&, const Json& a) -> Result<Json> {
    return Done(ApproveTab(TRY(StringArg(a, 0)), TRY(StringArg(a, 1)), TRY(BoolArg(a, 2)), TRY(BoolArg(a, 3)),
                           TRY(BoolArg(a, 4))));
  };
  m["UndoPermissionRuleForTab"] = [this](const Context&, const Json& a) -> Result<Json> {
    return Done(UndoPermissionRuleForTab(TRY(StringArg(a, 0)), TRY(StringArg(a, 1))));
  };
  m["ApprovalCanRemember"] = [](const Context&, const Json& a) -> Result<Json> {
    return ApprovalCanRemember(TRY(StringArg(a, 0)), TRY(StringArg(a, 1)));
  };
  m["AnswerQuestion"] = [this](const Context&, const Json& a) -> Result<Json> {
    return Done(AnswerQuestion(TRY(StringArg(a, 0)), TRY(AnswersArg(a, 1))));
  };
  m["AnswerQuestionForTab"] = [this](const Context&, const Json& a) -> Result<Json> {
    return Done(AnswerQuestionForTab(TRY(StringArg(a, 0)), TRY(StringArg(a, 1)), TRY(AnswersArg(a, 2))));
  };
  m["ReplayPendingPrompts"] = Action([this] { ReplayPendingPrompts(); });
  m["SetMode"] = [this](const Context&, const Json& a) -> Result<Json> {
    return Done(SetMode(TRY(StringArg(a, 0))));
  };
  m["SetModeForTab"] = [this](const Context&, const Json& a) -> Result<Json> {
    return Done(SetModeForTab(TRY(StringArg(a, 0)), TRY(StringArg(a, 1))));
  };
  m["SetPlanMode"] = [this](const Context&, const Json& a) -> Result<Json> {
    return Done(SetPlanMode(TRY(BoolArg(a, 0))));
  };
  m["SetCollaborationMode"] = [this](const Context&, const Json& a) -> Result<Json> {
    return Done(SetCollaborationMode(TRY(StringArg(a, 0))));
  };
  m["SetCollaborationModeForTab"] = [this](const Context&, const Json& a) -> Result<Json> {
    return Done(SetCollaborationModeForTab(TRY(StringArg(a, 0)), TRY(StringArg(a, 1))));
  };
}

}  // namespace kestrune::desktop
