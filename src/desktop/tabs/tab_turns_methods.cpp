// The page's methods for turns, and for approvals, questions and modes.
#include "base/json_shape.h"
#include "base/json_table.h"
#include "desktop/core/app_method_args.h"
#include "desktop/core/page_bind.h"
#include "desktop/tabs/tab_turns.h"
#include "event/event.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

using methods::Done;

namespace {

using json::Field;
using json::Omit;
using TrackedSubmitRequest = TabTurns::TrackedSubmitRequest;
using SubmissionReceipt = TabTurns::SubmissionReceipt;
using QuestionAnswer = TabTurns::QuestionAnswer;

// A text of the tracked request (argument 2), null or left out for none.
Error readRequestText(const Json& o, std::string_view key, std::string* out) {
  // Leaves *out alone for a missing or null key, so the field keeps the empty string of a fresh
  // request. With {"submissionId":"s1","display":null,"input":"run tests"} the display stays
  // empty, and TrackedTurn then shows the input instead.
  auto it = o.find(std::string(key));
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_string()) return i18n::SayError(i18n::text::kErrArgRequestTextFmt, key);
  *out = it->get<std::string>();
  return {};
}

// An empty or null submissionId gets past the reader; it is TrackedTurn that refuses a blank one,
// before the protected-content check and before any controller is called.
constexpr auto kTrackedFields = json::Fields(
    Field{"submissionId", &TrackedSubmitRequest::submission_id, Omit::kNever, nullptr, readRequestText},
    Field{"display", &TrackedSubmitRequest::display, Omit::kNever, nullptr, readRequestText},
    Field{"input", &TrackedSubmitRequest::input, Omit::kNever, nullptr, readRequestText},
    Field{"sensitiveAuthorization", &TrackedSubmitRequest::sensitive_authorization, Omit::kEmpty, nullptr,
          readRequestText});
KESTRUNE_WIRE_REQUEST(TrackedSubmitRequest, kTrackedFields, "TrackedSubmitRequest");

constexpr auto kReceiptFields = json::Fields(Field{"submissionId", &SubmissionReceipt::submission_id},
                                             Field{"status", &SubmissionReceipt::status});
KESTRUNE_WIRE_RECORD(SubmissionReceipt, kReceiptFields, "SubmissionReceipt");

// The tracked request, an object (its row checks that) whose texts are texts;
// "sensitiveAuthorization" may be left out.
Result<TrackedSubmitRequest> Tracked(const Json& o) {
  TrackedSubmitRequest req;
  TRY(json::Decode(o, &req, kTrackedFields, "a tracked submission"));
  return req;
}

// An answer names its question by a text; keys match exactly.
Error readAnswerQuestion(const Json& a, std::string_view key, std::string* out) {
  // Stricter than readRequestText: a missing, null or non-text questionId is an error, because
  // such an answer would not say which question it belongs to. Answers drops this message and
  // refuses the whole list instead.
  auto it = a.find(std::string(key));
  if (it == a.end() || !it->is_string())
    return i18n::SayError(i18n::text::kErrAnswerMemberTextFmt, key);
  *out = it->get<std::string>();
  return {};
}

// The options selected, null or left out for none.
Error readAnswerSelected(const Json& a, std::string_view key, std::vector<std::string>* out) {
  // ReadExactTexts yields nothing for a missing or null list, and the answer then keeps its empty
  // selection, so answering with no option chosen is accepted here. A failed read leaves through
  // TRY with its error.
  if (auto selected = TRY(json::ReadExactTexts(a, key, ""))) *out = std::move(*selected);
  return {};
}

constexpr auto kAnswerFields =
    json::Fields(Field{"questionId", &QuestionAnswer::question_id, Omit::kNever, nullptr, readAnswerQuestion},
                 Field{"selected", &QuestionAnswer::selected, Omit::kNever, nullptr, readAnswerSelected});
KESTRUNE_WIRE_REQUEST(QuestionAnswer, kAnswerFields, "QuestionAnswer");

// The answers, argument n (from 1): a list of objects, each with its question's ID
// and the options selected. Whatever is wrong with one, the list is what is refused.
Result<std::vector<QuestionAnswer>> Answers(const Json& list, int n) {
  // One error serves every refusal below and carries only the argument's position: AnswerQuestion
  // passes 2, AnswerQuestionForTab passes 3 because its tab ID comes first. An empty array is no
  // error and gives an empty vector.
  auto bad = [&] { return Fail(i18n::SayError(i18n::text::kErrArgAnswersFmt, n)); };
  if (!list.is_array()) return bad();
  std::vector<QuestionAnswer> out;
  for (const Json& a : list) {
    QuestionAnswer qa;
    // The object test short-circuits the decode, so the field readers see only objects. Decode's
    // Error counts as true when it failed. One bad entry discards those already read: of three
    // answers with a broken second, none is passed on.
    if (!a.is_object() || json::Decode(a, &qa, kAnswerFields, "answer")) return bad();
    out.push_back(std::move(qa));
  }
  return out;
}

// Takes the whole Result so that a bound method can hand over its call directly: a refusal keeps
// its error, and a receipt becomes an object such as {"submissionId":"s1","status":"completed"}.
Result<Json> Receipt(const Result<SubmissionReceipt>& r) {
  if (!r) return Fail(r.error());
  return json::Encoded(*r, kReceiptFields);
}

}  // namespace

// The lambdas take the page's arguments by position, so reordering parameters here changes what
// the page must send. All but ApprovalCanRemember capture this, so the TabTurns must live as long
// as m can still call them.
void TabTurns::AddMethods(shell::Methods& m) {
  page::Bind<"Submit">(m, [this](std::string text) { return Submit(text); });
  page::Bind<"SubmitToTab">(m, [this](std::string tab, std::string text) { return SubmitToTab(tab, text); });
  page::Bind<"SubmitDisplay">(
      m, [this](std::string display, std::string input) { return SubmitDisplay(display, input); });
  page::Bind<"SubmitDisplayToTab">(m, [this](std::string tab, std::string display, std::string input) {
    return SubmitDisplayToTab(tab, display, input);
  });
  page::Bind<"SubmitResumeDisplayToTab">(m, [this](std::string tab, std::string display, std::string input) {
    return SubmitResumeDisplayToTab(tab, display, input);
  });
  page::Bind<"SubmitEditedDisplayToTab">(
      m, [this](std::string tab, std::string display, std::string input, std::string pre_edit) {
        return SubmitEditedDisplayToTab(tab, display, input, pre_edit);
      });
  // The request arrives as raw Json and is decoded here. TRY leaves the lambda with the decoding
  // error, so a malformed request never reaches the turn; the return type is spelled out to fit
  // both ways out.
  page::Bind<"SubmitTrackedToTab">(m, [this](std::string tab, Json request) -> Result<Json> {
    return Receipt(SubmitTrackedToTab(tab, TRY(Tracked(request))));
  });
  page::Bind<"QueueTrackedToTab">(m, [this](std::string tab, Json request) -> Result<Json> {
    return Receipt(QueueTrackedToTab(tab, TRY(Tracked(request))));
  });
  page::Bind<"SteerTrackedForTab">(m, [this](std::string tab, Json request) -> Result<Json> {
    return Receipt(SteerTrackedForTab(tab, TRY(Tracked(request))));
  });
  page::Bind<"Steer">(m, [this](std::string text) { return Steer(text); });
  page::Bind<"SteerForTab">(m, [this](std::string tab, std::string text) { return SteerForTab(tab, text); });
  page::Bind<"RunShell">(m, [this](std::string command) { return RunShell(command); });
  page::Bind<"RunShellForTab">(
      m, [this](std::string tab, std::string command) { return RunShellForTab(tab, command); });
  page::Bind<"Cancel">(m, [this] { Cancel(); });
  page::Bind<"CancelTab">(m, [this](std::string tab) { CancelTab(tab); });
  page::Bind<"DropQueuedForTab">(m, [this](std::string tab, std::vector<std::string> ids) {
    // The count is turned from size_t into a signed 64-bit integer for the page; 0 means that no
    // queued message was taken out.
    return static_cast<int64_t>(DropQueuedForTab(tab, ids));
  });
  page::Bind<"Approve">(m, [this](std::string approval, bool allow, bool session, bool persist) {
    return Approve(approval, allow, session, persist);
  });
  page::Bind<"ApproveTab">(
      m, [this](std::string tab, std::string approval, bool allow, bool session, bool persist) {
        return ApproveTab(tab, approval, allow, session, persist);
      });
  page::Bind<"UndoPermissionRuleForTab">(
      m, [this](std::string tab, std::string undo) { return UndoPermissionRuleForTab(tab, undo); });
  // The check is static and looks at no tab, so the lambda needs no this.
  page::Bind<"ApprovalCanRemember">(
      m, [](std::string tool, std::string subject) { return ApprovalCanRemember(tool, subject); });
  page::Bind<"AnswerQuestion">(m, [this](std::string question, Json answers) -> Result<Json> {
    // The list is checked before the call, so a malformed answer never reaches the waiting
    // question. Done turns the call's Error into the Result the page gets.
    return Done(AnswerQuestion(question, TRY(Answers(answers, 2))));
  });
  page::Bind<"AnswerQuestionForTab">(
      m, [this](std::string tab, std::string question, Json answers) -> Result<Json> {
        return Done(AnswerQuestionForTab(tab, question, TRY(Answers(answers, 3))));
      });
  page::Bind<"ReplayPendingPrompts">(m, [this] { ReplayPendingPrompts(); });
  page::Bind<"SetMode">(m, [this](std::string mode) { return modes_.SetMode(mode); });
  page::Bind<"SetModeForTab">(m,
                              [this](std::string tab, std::string mode) { return modes_.SetModeForTab(tab, mode); });
  page::Bind<"SetPlanMode">(m, [this](bool on) { return modes_.SetPlanMode(on); });
  page::Bind<"SetCollaborationMode">(m, [this](std::string mode) { return modes_.SetCollaborationMode(mode); });
  page::Bind<"SetCollaborationModeForTab">(
      m, [this](std::string tab, std::string mode) { return modes_.SetCollaborationModeForTab(tab, mode); });
}

}  // namespace kestrune::desktop
