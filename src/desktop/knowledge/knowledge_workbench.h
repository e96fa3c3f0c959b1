// The knowledge centre's whole view, loaded in one call: the store's overview, every
// list the centre shows, the schema, the latest wiki health report and the groups of
// conflicting items it offers to resolve together.
//
//   DesktopKnowledgeWorkbench wb = TRY(LoadKnowledgeWorkbench(ctx, service, backfill));
//   page << ToJson(wb);
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "knowledge/records.h"
#include "knowledge/search/wiki_backfill.h"
#include "knowledge/service.h"

namespace kestrune::desktop {

// Items of one normalised title whose project scopes overlap, transitively.
struct DesktopKnowledgeConflictGroup {
  std::string id;  // "conflict-group-" and 24 hex digits of the sorted item ids
  std::vector<std::string> item_ids;
  std::vector<std::string> project_ids;
  std::vector<std::string> source_ids;
  std::vector<std::string> evidence_ids;
};
void to_json(Json& j, const DesktopKnowledgeConflictGroup& v);

struct DesktopKnowledgeWorkbench {
  knowledge::LibraryOverview overview;
  std::vector<knowledge::KnowledgeItem> items;
  std::vector<knowledge::WikiPage> pages;
  std::vector<knowledge::Source> sources;
  std::vector<knowledge::KnowledgeSet> sets;
  std::vector<knowledge::Candidate> candidates;
  std::vector<knowledge::KnowledgeItem> conflicts;
  std::vector<knowledge::ContextReceipt> receipts;
  knowledge::KnowledgeSchema schema;
  knowledge::WikiLintReport health;  // all empty before the first lint
  std::vector<knowledge::KnowledgeEvent> events;
  std::vector<knowledge::Claim> claims;
  std::vector<knowledge::ClaimConflict> claim_conflicts;
  std::vector<knowledge::AliasRule> aliases;
  std::vector<knowledge::DeletionJob> deletion_jobs;
  std::vector<DesktopKnowledgeConflictGroup> conflict_groups;
  std::vector<knowledge::KnowledgeCompilationReceipt> compilation_receipts;
  std::vector<knowledge::CompilationRollback> compilation_rollbacks;
  // What this load's backfill could not do, one sentence for the person per item or
  // page left without its readable page; the rest of the library is loaded all the same.
  std::vector<std::string> backfill_problems;
  // The interface's language ("en", "zh", "zh-TW") when the load began, which the
  // texts it built for the person are in: the page need not read the lists again when
  // the back end takes a language they were already read in.
  std::string language;
};
Json ToJson(const DesktopKnowledgeWorkbench& v);

// The lists the workbench cuts short.
inline constexpr int64_t kWorkbenchReceiptLimit = 12;
inline constexpr int64_t kWorkbenchEventLimit = 24;
inline constexpr int64_t kWorkbenchCompilationLimit = 12;

// The groups of the items, sorted by id; an item of a blank title is in none.
std::vector<DesktopKnowledgeConflictGroup> DesktopKnowledgeConflictGroups(
    std::span<const knowledge::KnowledgeItem> items);

// The whole view: the backfill runs first, so that material captured since the last
// load is listed with its projection; the first error ends the load, the absence of
// a lint report aside and a backfill that only left some pages or items behind,
// which the view names in backfill_problems.
using KnowledgeBackfill = std::function<Error(const Context&, knowledge::Service&)>;
Result<DesktopKnowledgeWorkbench> LoadKnowledgeWorkbench(const Context& ctx, knowledge::Service& service,
                                                        const KnowledgeBackfill& backfill);

// The sentences of backfill_problems, in the interface's language, one per failure.
std::vector<std::string> WorkbenchBackfillProblems(const knowledge::search::WikiBackfillProgress& progress);

// Listings the workbench reads that their own subsystems do not offer yet, read
// straight from the store in the order those subsystems give.
// Every alias rule, by id.
Result<std::vector<knowledge::AliasRule>> ListKnowledgeAliasRules(knowledge::Service& service);
// The deletion jobs, verified ones only when asked, by id.
Result<std::vector<knowledge::DeletionJob>> ListKnowledgeDeletionJobs(knowledge::Service& service,
                                                                     bool include_verified);
// The usable wiki pages and the latest lint report, through the wiki's hooks;
// "knowledge wiki listing is unavailable" without them.
Result<std::vector<knowledge::WikiPage>> ListKnowledgeWikiPages(knowledge::Service& service,
                                                               const knowledge::ListOptions& options);
Result<knowledge::WikiLintReport> LatestKnowledgeWikiLintReport(knowledge::Service& service);

}  // namespace kestrune::desktop
