// The curation methods as one table of forwarders: each row names the method, the
// forwarder that takes its declared arguments and makes its one service call, the
// kind of the "knowledge:changed" event a success raises, and where the event's id
// comes from. An id taken from the arguments is passed exactly as the page sent it
// (the service may trim its own copy); otherwise it is the id the service returned.
#include "desktop/knowledge/app_methods_knowledge_curation.h"

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "desktop/core/page_bind.h"
#include "knowledge/capture/aliases.h"
#include "knowledge/compile/compilation_rollback.h"
#include "knowledge/govern/claim_verdicts.h"
#include "knowledge/govern/deletion_jobs.h"
#include "knowledge/govern/lifecycle.h"
#include "knowledge/invariants.h"
#include "knowledge/search/ai_synthesis.h"
#include "knowledge/search/wiki.h"
#include "knowledge/store.h"

namespace kestrune::desktop {

namespace {

namespace search = knowledge::search;
namespace capture = knowledge::capture;
namespace govern = knowledge::govern;
namespace compile = knowledge::compile;

// Where a row's event id comes from.
enum class EventId {
  kNone,      // the method raises no event
  kSent,      // from the arguments, as the page sent them
  kReturned,  // from the service's result
};

// What one forwarder gives back: the result for the page, the ids a row's rule can
// pick, and whether the call changed anything.
struct Forwarded {
  Json result;
  std::string sent_id;
  std::string returned_id;
  bool changed = true;
  // A refusal that came after the change landed (an edit committed but not read
  // back): the change is still announced, then the refusal is the reply.
  Error after_change{};
};

// Reading a page takes no context: it commits nothing and may not be cut short.
Result<Forwarded> WikiPage(const Context&, knowledge::Service& service, std::string page_id) {
  auto detail = TRY(search::GetWikiPage(service, page_id));
  return Forwarded{Json(detail), page_id, detail.page.id, false};
}

Result<Forwarded> UpdateWikiPage(const Context& boot, knowledge::Service& service,
                                 search::UpdateWikiPageRequest request) {
  std::string page_id = request.page_id;
  auto detail = search::UpdateWikiPage(boot, service, std::move(request));
  if (!detail && detail.error().Is(search::kErrWikiEditCommitted)) {
    Forwarded out{Json(), page_id, page_id, true};
    out.after_change = shell::WithReplyKind(detail.error(), kWikiEditCommittedReply);
    return out;
  }
  if (!detail) return Fail(detail.error());
  return Forwarded{Json(*detail), std::move(page_id), detail->page.id, true};
}

Result<Forwarded> RestoreWikiRevision(const Context& boot, knowledge::Service& service, std::string page_id,
                                      std::string revision_id) {
  auto detail = TRY(search::RestoreWikiRevision(boot, service, page_id, revision_id));
  return Forwarded{Json(detail), std::move(page_id), detail.page.id, true};
}

Result<Forwarded> SetWikiLifecycle(const Context& boot, knowledge::Service& service, std::string page_id,
                                   std::string state) {
  auto page = TRY(search::SetWikiLifecycle(boot, service, page_id, state));
  return Forwarded{Json(page), std::move(page_id), page.id, true};
}

Result<Forwarded> ResolveConflict(const Context& boot, knowledge::Service& service,
                                  govern::ResolveConflictRequest request) {
  auto items = TRY(govern::ResolveConflict(boot, service, request));
  return Forwarded{Json(items), strings::Join(request.item_ids, ","), "", true};
}

Result<Forwarded> ResolveClaimConflict(const Context& boot, knowledge::Service& service,
                                       govern::ResolveClaimConflictRequest request) {
  auto conflict = TRY(govern::ResolveClaimConflict(boot, service, request));
  return Forwarded{Json(conflict), request.conflict_id, conflict.id, true};
}

Result<Forwarded> SubmitAIWikiSynthesis(const Context& boot, knowledge::Service& service,
                                        search::AIWikiSynthesisRequest request) {
  std::string target_page_id = request.target_page_id;  // empty for a new page
  auto result = TRY(search::SubmitAIWikiSynthesis(boot, service, std::move(request)));
  return Forwarded{Json(result), std::move(target_page_id), "", true};
}

Result<Forwarded> ResolveAIWikiSynthesis(const Context& boot, knowledge::Service& service,
                                         std::string candidate_id, bool accept) {
  auto result = TRY(search::ResolveAIWikiSynthesis(boot, service, candidate_id, accept));
  return Forwarded{Json(result), std::move(candidate_id), "", true};
}

// A withdrawal's refusal marked by what it is, with what it names, so the page says it
// without reading the store's words (which are in the interface's language); the text
// and causes stay as they were.
Error MarkedWithdrawalRefusal(Error err) {
  if (const auto* changed = err.As<compile::ChangedSinceCompilation>())
    return shell::WithReplyValues(shell::WithReplyKind(std::move(err), kChangedSinceCompilationReply),
                                  {{"type", changed->type}, {"id", changed->id}});
  if (const auto* later = err.As<knowledge::MissingReference>())
    return shell::WithReplyValues(shell::WithReplyKind(std::move(err), kLaterRecordRestsOnItReply),
                                  {{"type", later->subject_type}, {"id", later->subject_id}});
  if (err.Is(knowledge::kErrCommitStale) || err.Is(knowledge::kErrPreconditionFailed) ||
      err.As<knowledge::DifferentManifest>() != nullptr)
    return shell::WithReplyKind(std::move(err), kChangedWhileWithdrawnReply);
  return err;
}

Result<Forwarded> RollbackCompilation(const Context& boot, knowledge::Service& service, std::string run_id) {
  auto rolled = compile::RollbackCompilation(boot, service, run_id);
  if (!rolled) return Fail(MarkedWithdrawalRefusal(rolled.error()));
  auto result = std::move(*rolled);
  // A rollback carried out earlier, or a commit the store replayed, changed nothing now.
  bool changed = result.rolled_back && !result.duplicate;
  return Forwarded{Json(result), std::move(run_id), result.receipt_id, changed};
}

Result<Forwarded> ResolveCandidate(const Context& boot, knowledge::Service& service, std::string candidate_id,
                                   bool accept) {
  auto candidate = TRY(govern::ResolveCandidate(boot, service, candidate_id, accept));
  return Forwarded{Json(candidate), std::move(candidate_id), candidate.id, true};
}

Result<Forwarded> StartDeletion(const Context& boot, knowledge::Service& service,
                                std::vector<std::string> ids) {
  auto job = TRY(govern::StartDeletion(boot, service, ids));
  return Forwarded{Json(job), "", job.id, true};
}

// Every successful resume announces its job, whatever phase the job reached.
Result<Forwarded> ResumeDeletion(const Context& boot, knowledge::Service& service, std::string job_id) {
  auto job = TRY(govern::ResumeDeletion(boot, service, job_id));
  return Forwarded{Json(job), std::move(job_id), job.id, true};
}

Result<Forwarded> SaveAliasRule(const Context& boot, knowledge::Service& service,
                                capture::AliasRuleRequest request) {
  auto rule = TRY(capture::SaveAliasRule(service, boot, request));
  return Forwarded{Json(rule), request.id, rule.id, true};
}

// One row: the method, bound by its declared row, opens the service first, reads
// its arguments, forwards, and announces a success that changed something.
template <page::RowName name, class... A>
void curation(shell::Methods& m, KnowledgeDesktop* bridge,
              Result<Forwarded> (*forward)(const Context&, knowledge::Service&, A...), const char* event_kind,
              EventId event_id) {
  page::BindOpened<name>(
      m, [bridge] { return bridge->OrvelKnowledge(); },
      [bridge, forward, event_kind, event_id](std::shared_ptr<knowledge::Service> service,
                                              A... args) -> Result<Json> {
        Forwarded out = TRY(forward(bridge->BootContext(), *service, std::move(args)...));
        if (event_id != EventId::kNone && out.changed)
          bridge->EmitKnowledgeChanged(event_kind,
                                       event_id == EventId::kSent ? out.sent_id : out.returned_id);
        if (out.after_change) return Fail(std::move(out.after_change));
        return std::move(out.result);
      });
}

// Sorted by method name, as bound below.
constexpr std::string_view kCurationMethodNames[] = {
    "KnowledgeResolveAIWikiSynthesis",
    "KnowledgeResolveCandidate",
    "KnowledgeResolveClaimConflict",
    "KnowledgeResolveConflict",
    "KnowledgeRestoreWikiRevision",
    "KnowledgeResumeDeletion",
    "KnowledgeRollbackCompilation",
    "KnowledgeSaveAliasRule",
    "KnowledgeSetWikiLifecycle",
    "KnowledgeStartDeletion",
    "KnowledgeSubmitAIWikiSynthesis",
    "KnowledgeUpdateWikiPage",
    "KnowledgeWikiPage",
};

}  // namespace

std::span<const std::string_view> KnowledgeCurationMethodNames() {
  return kCurationMethodNames;
}

void BindKnowledgeCurationMethods(shell::Methods& m, KnowledgeDesktop* bridge) {
  if (bridge == nullptr) return;
  curation<"KnowledgeResolveAIWikiSynthesis">(m, bridge, ResolveAIWikiSynthesis, "ai_wiki_synthesis_resolved",
                                              EventId::kSent);
  curation<"KnowledgeResolveCandidate">(m, bridge, ResolveCandidate, "candidate_resolved", EventId::kSent);
  curation<"KnowledgeResolveClaimConflict">(m, bridge, ResolveClaimConflict, "claim_conflict_resolved",
                                            EventId::kReturned);
  curation<"KnowledgeResolveConflict">(m, bridge, ResolveConflict, "conflict_resolved", EventId::kSent);
  curation<"KnowledgeRestoreWikiRevision">(m, bridge, RestoreWikiRevision, "wiki_revision_restored",
                                           EventId::kSent);
  curation<"KnowledgeResumeDeletion">(m, bridge, ResumeDeletion, "deletion_verified", EventId::kSent);
  curation<"KnowledgeRollbackCompilation">(m, bridge, RollbackCompilation, "compilation_rolled_back",
                                           EventId::kReturned);
  curation<"KnowledgeSaveAliasRule">(m, bridge, SaveAliasRule, "alias_rule_saved", EventId::kReturned);
  curation<"KnowledgeSetWikiLifecycle">(m, bridge, SetWikiLifecycle, "wiki_lifecycle", EventId::kSent);
  curation<"KnowledgeStartDeletion">(m, bridge, StartDeletion, "deletion_barrier", EventId::kReturned);
  curation<"KnowledgeSubmitAIWikiSynthesis">(m, bridge, SubmitAIWikiSynthesis, "ai_wiki_synthesis",
                                             EventId::kSent);
  curation<"KnowledgeUpdateWikiPage">(m, bridge, UpdateWikiPage, "wiki_updated", EventId::kSent);
  curation<"KnowledgeWikiPage">(m, bridge, WikiPage, nullptr, EventId::kNone);
}

}  // namespace kestrune::desktop
