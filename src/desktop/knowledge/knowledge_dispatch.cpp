#include "desktop/knowledge/knowledge_dispatch.h"

#include <algorithm>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "desktop/core/lock_order.h"
#include "desktop/knowledge/knowledge_host.h"
#include "desktop/knowledge/protected_knowledge_desktop.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_registry.h"
#include "event/event.h"
#include "i18n/shown.h"
#include "knowledge/capture/intent.h"
#include "knowledge/search/context_assembly.h"
#include "knowledge/search/search.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {

namespace cap = knowledge::capture;
namespace gov = knowledge::govern;
namespace ks = knowledge::search;

namespace {

constexpr auto kContextRequestFields = json::Fields(
    json::Field{"tabId", &DesktopKnowledgeContextRequest::tab_id},
    json::Field{"sessionPath", &DesktopKnowledgeContextRequest::session_path},
    json::Field{"query", &DesktopKnowledgeContextRequest::query},
    json::Field{"scope", &DesktopKnowledgeContextRequest::scope, json::Omit::kEmpty},
    json::Field{"maxChars", &DesktopKnowledgeContextRequest::max_chars, json::Omit::kZero},
    json::Field{"maxTokens", &DesktopKnowledgeContextRequest::max_tokens, json::Omit::kZero},
    json::Field{"direct", &DesktopKnowledgeContextRequest::direct, json::Omit::kZero},
    json::Field{"sourceIds", &DesktopKnowledgeContextRequest::source_ids, json::Omit::kEmpty});

constexpr auto kDispatchRequestFields = json::Fields(
    json::Field{"tabId", &DesktopKnowledgeDispatchRequest::tab_id},
    json::Field{"sessionPath", &DesktopKnowledgeDispatchRequest::session_path},
    json::Field{"receiptId", &DesktopKnowledgeDispatchRequest::receipt_id},
    json::Field{"purpose", &DesktopKnowledgeDispatchRequest::purpose},
    json::Field{"display", &DesktopKnowledgeDispatchRequest::display});

constexpr auto kPreparedSubmitFields = json::Fields(
    json::Field{"tabId", &DesktopKnowledgePreparedSubmitRequest::tab_id},
    json::Field{"sessionPath", &DesktopKnowledgePreparedSubmitRequest::session_path},
    json::Field{"receiptId", &DesktopKnowledgePreparedSubmitRequest::receipt_id},
    json::Field{"policyDecisionId", &DesktopKnowledgePreparedSubmitRequest::policy_decision_id},
    json::Field{"submissionId", &DesktopKnowledgePreparedSubmitRequest::submission_id},
    json::Field{"display", &DesktopKnowledgePreparedSubmitRequest::display},
    json::Field{"input", &DesktopKnowledgePreparedSubmitRequest::input},
    json::Field{"sensitiveAuthorization", &DesktopKnowledgePreparedSubmitRequest::sensitive_authorization,
                json::Omit::kEmpty});

constexpr auto kSubmissionFields =
    json::Fields(json::Field{"submissionId", &DesktopKnowledgeSubmission::submission_id},
                 json::Field{"status", &DesktopKnowledgeSubmission::status});
KESTRUNE_WIRE_RECORD(DesktopKnowledgeSubmission, kSubmissionFields, "KnowledgeSubmission");

}  // namespace

KESTRUNE_JSON_RECORD(DesktopKnowledgeContextRequest, kContextRequestFields, "DesktopKnowledgeContextRequest")
KESTRUNE_WIRE_REQUEST(DesktopKnowledgeContextRequest, kContextRequestFields, "KnowledgeContextRequest");
KESTRUNE_JSON_RECORD(DesktopKnowledgeDispatchRequest, kDispatchRequestFields, "DesktopKnowledgeDispatchRequest")
KESTRUNE_WIRE_REQUEST(DesktopKnowledgeDispatchRequest, kDispatchRequestFields, "KnowledgeDispatchRequest");
KESTRUNE_JSON_RECORD(DesktopKnowledgePreparedSubmitRequest, kPreparedSubmitFields,
                     "DesktopKnowledgePreparedSubmitRequest")
KESTRUNE_WIRE_REQUEST(DesktopKnowledgePreparedSubmitRequest, kPreparedSubmitFields, "KnowledgePreparedSubmitRequest");

void to_json(Json& j, const DesktopKnowledgeSubmission& v) { json::Encode(j, v, kSubmissionFields); }

namespace {

// The continuous sets of the project that the query falls within, in listing order;
// a listing that fails contributes none.
std::vector<std::string> MatchingProjectSets(knowledge::Service& service, std::string_view project,
                                             std::string_view query) {
  std::vector<std::string> ids;
  auto sets = service.ListKnowledgeSets();
  if (!sets) return ids;
  for (const knowledge::KnowledgeSet& set : *sets)
    if (set.project_id == project && set.continuous_sync && ks::KnowledgeSetMatchesQuery(service, query, set))
      ids.push_back(set.id);
  return ids;
}

// Every set the receipt names must exist and belong to the tab's project.
Error CheckReceiptSets(knowledge::Service& service, const knowledge::ContextReceipt& receipt,
                       std::string_view project) {
  std::vector<std::string> named = receipt.knowledge_set_ids;
  if (!receipt.knowledge_set_id.empty()) named.push_back(receipt.knowledge_set_id);
  if (named.empty()) return {};
  std::vector<knowledge::KnowledgeSet> sets = TRY(service.ListKnowledgeSets());
  for (const std::string& id : named) {
    auto found = std::ranges::find_if(sets, [&](const knowledge::KnowledgeSet& s) { return s.id == id; });
    if (found == sets.end() || found->project_id != project) return kErrKnowledgeReceiptForeignSet;
  }
  return {};
}

// The plan a context request is assembled by. A typed request must be one the parser
// reads as "use this turn". A direct request is the person's own choice on the page
// for the words they typed, so it is that plan whatever the words say: the parser
// still gives its scope and exclusions, and its cleaned query where it read one. The
// page could always have reached the same plan by phrasing the words for the parser,
// and what is assembled is still shown, prepared and sent only on the person's word,
// so a direct request grants nothing a typed one does not.
Result<cap::KnowledgeIntentPlan> ContextPlan(const DesktopKnowledgeContextRequest& request, bool has_project) {
  cap::KnowledgeIntentPlan plan = cap::ParseKnowledgeIntent(request.query, has_project);
  if (plan.action == cap::kIntentUseThisTurn) return plan;
  if (!request.direct) return Fail(Errorf("knowledge intent %s does not authorize model context", plan.action));
  if (strings::TrimSpace(request.query).empty())
    return Fail(Error::New("a direct knowledge context needs the message it is for"));
  if (plan.clean_query.empty()) plan.clean_query = cap::cleanKnowledgeIntentQuery(request.query);
  plan.action = std::string(cap::kIntentUseThisTurn);
  plan.sensitive_operation.clear();
  plan.model_call_expected = false;
  return plan;
}

// How often an assembly runs while its searches find the knowledge changed under them.
constexpr int kAssembleTries = 4;

bool IsLocalCommand(std::string_view input) {
  std::string_view trimmed = strings::TrimSpace(input);
  return trimmed.empty() || strings::HasPrefix(trimmed, "/") || strings::HasPrefix(trimmed, "!");
}

}  // namespace

Result<ks::AssembleContextResult> KnowledgeAssembleTabContext(KnowledgeDesktop& bridge,
                                                              const DesktopKnowledgeContextRequest& request) {
  std::shared_ptr<knowledge::Service> service = TRY(bridge.OrvelKnowledge());
  KnowledgeTabSnapshot tab = TRY(bridge.KnowledgeCaptureTab(request.tab_id, request.session_path));
  const std::string project = bridge.ProjectIDFor(&tab, "project");
  if (!request.source_ids.empty() && !request.direct)
    return Fail(Error::New("knowledge context sources are given only with a direct request"));
  cap::KnowledgeIntentPlan plan = TRY(ContextPlan(request, !project.empty()));
  std::string scope = plan.scope, search_project = project;
  if (scope == cap::kScopeAllKnowledge || project.empty()) {
    scope = std::string(cap::kScopeAllKnowledge);
    search_project.clear();
  }
  ks::SearchRequest search;
  search.query = plan.clean_query;
  search.scope = scope;
  search.project_id = search_project;
  if (!request.source_ids.empty()) {
    // Only the chosen result's sources, wherever they belong: the person picked it.
    search.scope = std::string(ks::kScopeSelectedSources);
    search.project_id.clear();
    search.source_ids = request.source_ids;
  }
  search.exclude_terms = plan.exclude_terms;
  search.limit = 40;
  search.group_by_lineage = plan.recall != cap::kRecallExhaustive;
  ks::AssembleContextRequest assemble{
      .search = std::move(search),
      .session_path = tab.session_path,
      .max_chars = request.max_chars,
      .max_tokens = request.max_tokens,
      .destination_project_id = project,
      .trusted_origin = std::string(kTrustedTabIntent),
  };
  if (!project.empty()) assemble.knowledge_set_ids = MatchingProjectSets(*service, project, plan.clean_query);
  // A commit that lands while the searches read (the workbench's backfill right after
  // start, a capture from another tab, another process on the store) makes them refuse
  // rather than answer from two states, and nothing was committed then: the whole
  // assembly runs again on the state that followed, so each answer still comes from
  // one state. Knowledge that keeps changing still ends in the refusal.
  const Context ctx = bridge.BootContext();
  Result<ks::AssembleContextResult> assembled =
      ks::assembleContextWithHook(ctx, *service, assemble, bridge.assemble_between_watermarks());
  for (int tried = 1; tried < kAssembleTries && !assembled && assembled.error().Is(ks::kErrSearchCorpusChanged) &&
                      !ctx.Err();
       ++tried)
    assembled = ks::assembleContextWithHook(ctx, *service, assemble, bridge.assemble_between_watermarks());
  return assembled;
}

Result<gov::PreparedContextDispatch> KnowledgePrepareTabContextDispatch(
    KnowledgeDesktop& bridge, const DesktopKnowledgeDispatchRequest& request) {
  std::shared_ptr<knowledge::Service> service = TRY(bridge.OrvelKnowledge());
  KnowledgeTabSnapshot tab = TRY(bridge.KnowledgeCaptureTab(request.tab_id, request.session_path));
  KnowledgeModelIdentity model = TRY(DesktopKnowledgeModelIdentity(&tab));
  knowledge::ContextReceipt receipt = TRY(gov::GetContextReceipt(*service, request.receipt_id));
  const std::string project = bridge.ProjectIDFor(&tab, "project");
  if (receipt.trusted_origin != kTrustedTabIntent ||
      !SameDesktopPath(receipt.session_path, strings::TrimSpace(tab.session_path)) ||
      receipt.project_id != project)
    return Fail(kErrKnowledgeReceiptNotBound);
  TRY(CheckReceiptSets(*service, receipt, project));
  return bridge.Announce(gov::PrepareContextDispatch(bridge.BootContext(), *service,
                                                     {.receipt_id = request.receipt_id,
                                                      .provider = model.provider,
                                                      .model = model.model,
                                                      .purpose = request.purpose,
                                                      .display = request.display}),
                         "context_prepared", [&](const gov::PreparedContextDispatch&) { return request.receipt_id; });
}

Result<DesktopKnowledgeSubmission> KnowledgeSubmitPreparedContextToTab(
    KnowledgeDesktop& bridge, const DesktopKnowledgePreparedSubmitRequest& request) {
  if (strings::TrimSpace(request.submission_id).empty())
    return Fail(i18n::SayError(i18n::text::kErrSubmissionIDRequired));
  const std::string& display = request.display.empty() ? request.input : request.display;
  // Local commands run in the tab, not in the model: they never pass as context.
  if (IsLocalCommand(request.input)) return Fail(kErrKnowledgeNeedsModelSubmission);
  TRY(bridge.protected_knowledge().sensitive_submissions().RequireSensitiveSubmissionAuthorization(
      request.tab_id, request.input, request.sensitive_authorization));
  std::shared_ptr<knowledge::Service> service = TRY(bridge.OrvelKnowledge());

  KnowledgeHost& host = bridge.host();
  auto [tab, first_ctrl] = host.KnowledgeTabs().TabAndCtrlByID(strings::TrimSpace(request.tab_id));
  if (!tab) return Fail(host.KnowledgeWorkspaceNotReady(nullptr));
  if (bridge.SnapshotOf(*tab).read_only)
    return Fail(i18n::SayError(i18n::text::kErrChannelSessionReadOnly));
  if (!first_ctrl) return Fail(host.KnowledgeWorkspaceNotReady(tab.get()));
  // Held to the end: the controller that admits the text is the one checked here.
  LockRankGuard rank(LockRank::kTabController);
  std::shared_lock hold(tab->controller_mu);
  if (!host.KnowledgeTabs().CurrentCtrlForTab(tab)) return Fail(host.KnowledgeWorkspaceNotReady(tab.get()));
  TRY(host.KnowledgeRepairUnderReadHold(tab, hold));
  std::shared_ptr<control::SessionAPI> ctrl = host.KnowledgeTabs().CurrentCtrlForTab(tab);
  if (!ctrl) return Fail(host.KnowledgeWorkspaceNotReady(tab.get()));

  KnowledgeTabSnapshot snap = bridge.SnapshotOf(*tab);
  const std::string requested = strings::Trimmed(request.session_path);
  const std::string ctrl_path = strings::Trimmed(ctrl->SessionPath());
  if (requested.empty() || !SameDesktopPath(requested, strings::TrimSpace(snap.session_path)) ||
      (!ctrl_path.empty() && !SameDesktopPath(requested, ctrl_path)))
    return Fail(kErrKnowledgeSubmitExactSession);
  KnowledgeModelIdentity model = TRY(DesktopKnowledgeModelIdentity(&snap));

  std::string status;
  auto submit = [&]() -> Error {
    // Exactly the approved bytes: an "@" reference in the knowledge must not pull in a file.
    status = TRY(ctrl->SubmitTrackedExactImmediate(request.submission_id, display, request.input));
    return {};
  };
  // A turn already running in the tab is a busy refusal: the page knows it by its kind,
  // never by its words, which are in the interface's language.
  auto sent = gov::SubmitPreparedContext(bridge.BootContext(), *service, submit,
                                 {.receipt_id = request.receipt_id,
                                  .policy_decision_id = request.policy_decision_id,
                                  .request_id = request.submission_id,
                                  .provider = model.provider,
                                  .model = model.model,
                                  .purpose = "answer",
                                  .session_path = requested,
                                  .display = display,
                                  .input = request.input});
  if (!sent && sent.error().Is(gov::kErrContextDispatchConsumed))
    return Fail(shell::WithReplyKind(sent.error(), kContextSpentReply));
  if (!sent) return Fail(MarkedBusyWhileTurnRuns(sent.error()));
  host.KnowledgeIndexTopicForUserTurn(tab);
  host.KnowledgeAutoTitleFromUserInput(tab, display);
  bridge.EmitKnowledgeChanged("context_sent", request.receipt_id);
  return DesktopKnowledgeSubmission{request.submission_id, status};
}

Result<knowledge::ContextReceipt> KnowledgeRecordContextCited(KnowledgeDesktop& bridge,
                                                              const gov::RecordCitedRequest& request) {
  std::shared_ptr<knowledge::Service> service = TRY(bridge.OrvelKnowledge());
  return bridge.Announce(gov::RecordContextCited(bridge.BootContext(), *service, request), "context_cited",
                         [&](const knowledge::ContextReceipt&) { return request.receipt_id; });
}

}  // namespace kestrune::desktop
