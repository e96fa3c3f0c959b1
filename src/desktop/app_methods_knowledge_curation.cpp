// The curation methods as one table of forwarders: each row names the method, the
// forwarder that reads its arguments and makes its one service call, the kind of the
// "knowledge:changed" event a success raises, and where the event's id comes from.
// An id taken from the arguments is passed exactly as the page sent it (the service
// may trim its own copy); otherwise it is the id the service returned.
#include "desktop/app_methods_knowledge_curation.h"

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "desktop/app_method_args.h"
#include "knowledge/capture/aliases.h"
#include "knowledge/compile/compilation_rollback.h"
#include "knowledge/govern/claim_verdicts.h"
#include "knowledge/govern/deletion_jobs.h"
#include "knowledge/govern/lifecycle.h"
#include "knowledge/search/ai_synthesis.h"
#include "knowledge/search/wiki.h"

namespace kestrune::desktop {

namespace {

namespace search = knowledge::search;
namespace capture = knowledge::capture;
namespace govern = knowledge::govern;
namespace compile = knowledge::compile;

using methods::BoolArg;
using methods::RecordArg;
using methods::StringArg;
using methods::StringListArg;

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
};

using Forwarder = Result<Forwarded> (*)(const Context& boot, knowledge::Service& service, const Json& args);

struct CurationMethod {
  std::string_view name;
  Forwarder forward;
  const char* event_kind;  // nullptr with EventId::kNone
  EventId event_id;
};


// Reading a page takes no context: it commits nothing and may not be cut short.
Result<Forwarded> WikiPage(const Context&, knowledge::Service& service, const Json& args) {
  std::string page_id = TRY(StringArg(args, 0));
  auto detail = TRY(search::GetWikiPage(service, page_id));
  return Forwarded{Json(detail), page_id, detail.page.id, false};
}

Result<Forwarded> UpdateWikiPage(const Context& boot, knowledge::Service& service, const Json& args) {
  auto request = TRY(RecordArg<search::UpdateWikiPageRequest>(args, 0, "a wiki page update"));
  std::string page_id = request.page_id;
  auto detail = TRY(search::UpdateWikiPage(boot, service, std::move(request)));
  return Forwarded{Json(detail), std::move(page_id), detail.page.id, true};
}

Result<Forwarded> RestoreWikiRevision(const Context& boot, knowledge::Service& service, const Json& args) {
  std::string page_id = TRY(StringArg(args, 0));
  std::string revision_id = TRY(StringArg(args, 1));
  auto detail = TRY(search::RestoreWikiRevision(boot, service, page_id, revision_id));
  return Forwarded{Json(detail), std::move(page_id), detail.page.id, true};
}

Result<Forwarded> SetWikiLifecycle(const Context& boot, knowledge::Service& service, const Json& args) {
  std::string page_id = TRY(StringArg(args, 0));
  std::string state = TRY(StringArg(args, 1));
  auto page = TRY(search::SetWikiLifecycle(boot, service, page_id, state));
  return Forwarded{Json(page), std::move(page_id), page.id, true};
}

Result<Forwarded> ResolveConflict(const Context& boot, knowledge::Service& service, const Json& args) {
  auto request = TRY(RecordArg<govern::ResolveConflictRequest>(args, 0, "a conflict resolution"));
  auto items = TRY(govern::ResolveConflict(boot, service, request));
  return Forwarded{Json(items), strings::Join(request.item_ids, ","), "", true};
}

Result<Forwarded> ResolveClaimConflict(const Context& boot, knowledge::Service& service, const Json& args) {
  auto request = TRY(RecordArg<govern::ResolveClaimConflictRequest>(args, 0, "a claim conflict verdict"));
  auto conflict = TRY(govern::ResolveClaimConflict(boot, service, request));
  return Forwarded{Json(conflict), request.conflict_id, conflict.id, true};
}

Result<Forwarded> SubmitAIWikiSynthesis(const Context& boot, knowledge::Service& service, const Json& args) {
  auto request = TRY(RecordArg<search::AIWikiSynthesisRequest>(args, 0, "an AI wiki synthesis request"));
  std::string target_page_id = request.target_page_id;  // empty for a new page
  auto result = TRY(search::SubmitAIWikiSynthesis(boot, service, std::move(request)));
  return Forwarded{Json(result), std::move(target_page_id), "", true};
}

Result<Forwarded> ResolveAIWikiSynthesis(const Context& boot, knowledge::Service& service, const Json& args) {
  std::string candidate_id = TRY(StringArg(args, 0));
  bool accept = TRY(BoolArg(args, 1));
  auto result = TRY(search::ResolveAIWikiSynthesis(boot, service, candidate_id, accept));
  return Forwarded{Json(result), std::move(candidate_id), "", true};
}

Result<Forwarded> RollbackCompilation(const Context& boot, knowledge::Service& service, const Json& args) {
  std::string run_id = TRY(StringArg(args, 0));
  auto result = TRY(compile::RollbackCompilation(boot, service, run_id));
  // A rollback carried out earlier, or a commit the store replayed, changed nothing now.
  bool changed = result.rolled_back && !result.duplicate;
  return Forwarded{Json(result), std::move(run_id), result.receipt_id, changed};
}

Result<Forwarded> ResolveCandidate(const Context& boot, knowledge::Service& service, const Json& args) {
  std::string candidate_id = TRY(StringArg(args, 0));
  bool accept = TRY(BoolArg(args, 1));
  auto candidate = TRY(govern::ResolveCandidate(boot, service, candidate_id, accept));
  return Forwarded{Json(candidate), std::move(candidate_id), candidate.id, true};
}

Result<Forwarded> StartDeletion(const Context& boot, knowledge::Service& service, const Json& args) {
  std::vector<std::string> ids = TRY(StringListArg(args, 0));
  auto job = TRY(govern::StartDeletion(boot, service, ids));
  return Forwarded{Json(job), "", job.id, true};
}

// Every successful resume announces its job, whatever phase the job reached.
Result<Forwarded> ResumeDeletion(const Context& boot, knowledge::Service& service, const Json& args) {
  std::string job_id = TRY(StringArg(args, 0));
  auto job = TRY(govern::ResumeDeletion(boot, service, job_id));
  return Forwarded{Json(job), std::move(job_id), job.id, true};
}

Result<Forwarded> SaveAliasRule(const Context& boot, knowledge::Service& service, const Json& args) {
  auto request = TRY(RecordArg<capture::AliasRuleRequest>(args, 0, "an alias rule"));
  auto rule = TRY(capture::SaveAliasRule(service, boot, request));
  return Forwarded{Json(rule), request.id, rule.id, true};
}

// Sorted by method name.
constexpr CurationMethod kCurationMethods[] = {
    {"KnowledgeResolveAIWikiSynthesis", ResolveAIWikiSynthesis, "ai_wiki_synthesis_resolved", EventId::kSent},
    {"KnowledgeResolveCandidate", ResolveCandidate, "candidate_resolved", EventId::kSent},
    {"KnowledgeResolveClaimConflict", ResolveClaimConflict, "claim_conflict_resolved", EventId::kReturned},
    {"KnowledgeResolveConflict", ResolveConflict, "conflict_resolved", EventId::kSent},
    {"KnowledgeRestoreWikiRevision", RestoreWikiRevision, "wiki_revision_restored", EventId::kSent},
    {"KnowledgeResumeDeletion", ResumeDeletion, "deletion_verified", EventId::kSent},
    {"KnowledgeRollbackCompilation", RollbackCompilation, "compilation_rolled_back", EventId::kReturned},
    {"KnowledgeSaveAliasRule", SaveAliasRule, "alias_rule_saved", EventId::kReturned},
    {"KnowledgeSetWikiLifecycle", SetWikiLifecycle, "wiki_lifecycle", EventId::kSent},
    {"KnowledgeStartDeletion", StartDeletion, "deletion_barrier", EventId::kReturned},
    {"KnowledgeSubmitAIWikiSynthesis", SubmitAIWikiSynthesis, "ai_wiki_synthesis", EventId::kSent},
    {"KnowledgeUpdateWikiPage", UpdateWikiPage, "wiki_updated", EventId::kSent},
    {"KnowledgeWikiPage", WikiPage, nullptr, EventId::kNone},
};

constexpr auto kCurationMethodNames = [] {
  std::array<std::string_view, std::size(kCurationMethods)> names{};
  for (size_t i = 0; i < names.size(); ++i) names[i] = kCurationMethods[i].name;
  return names;
}();

}  // namespace

std::span<const std::string_view> KnowledgeCurationMethodNames() { return kCurationMethodNames; }

void BindKnowledgeCurationMethods(shell::Methods& m, KnowledgeDesktop* bridge) {
  if (bridge == nullptr) return;
  for (const CurationMethod& row : kCurationMethods) {
    m[std::string(row.name)] = [bridge, row](const Context&, const Json& args) -> Result<Json> {
      std::shared_ptr<knowledge::Service> service = TRY(bridge->OrvelKnowledge());
      Forwarded out = TRY(row.forward(bridge->BootContext(), *service, args));
      if (row.event_id != EventId::kNone && out.changed)
        bridge->EmitKnowledgeChanged(row.event_kind, row.event_id == EventId::kSent ? out.sent_id : out.returned_id);
      return std::move(out.result);
    };
  }
}

}  // namespace kestrune::desktop
