/*
 * Gathers what the knowledge library shows into one record, read list by list from the knowledge
 * service, and encodes it as JSON. A load first runs the backfill it is given, then reads the
 * lists, puts the summaries drawn from claims on the pages, and last groups the items in conflict.
 * Most of the steps end the load with their error; a backfill that was only partly done and a lint
 * report that is not found do not. The grouping depends on the items alone, not on their order, so
 * the same conflicts keep the same group ids from load to load.
 */
#include "desktop/knowledge/knowledge_workbench.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/hash.h"
#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "i18n/shown.h"
#include "knowledge/compile/change_set_apply.h"
#include "knowledge/compile/compilation_rollback.h"
#include "knowledge/search/wiki_backfill.h"
#include "knowledge/search/wiki_projection.h"

namespace kestrune::desktop {

namespace {

namespace k = knowledge;

// Trimmed, runs of white space as one space, lower-cased.
std::string ConflictTitleKey(std::string_view title) {
  // "  Deploy   Guide " and "deploy guide" both give "deploy guide". A blank title gives an empty
  // key, which the grouping leaves out.
  std::string joined;
  for (const std::string& piece : strings::Fields(title)) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  return strings::ToLower(joined);
}

// One shared project is enough. The relation does not carry over by itself: {p1} meets {p1, p2}
// and that meets {p2}, but {p1} and {p2} do not meet. AddTitleGroups closes that gap.
bool ConflictScopesOverlap(const k::KnowledgeItem& a, const k::KnowledgeItem& b) {
  // An item without projects meets only others without projects; it does not count as belonging to
  // every project.
  if (a.project_ids.empty() || b.project_ids.empty()) return a.project_ids.empty() && b.project_ids.empty();
  for (const std::string& p : a.project_ids)
    if (std::ranges::find(b.project_ids, p) != b.project_ids.end()) return true;
  return false;
}

// Every value of every member's list, trimmed, blanks and repeats dropped, sorted.
std::vector<std::string> ConflictUnion(std::span<const k::KnowledgeItem* const> members,
                                       std::vector<std::string> k::KnowledgeItem::*list) {
  std::set<std::string> out;
  for (const k::KnowledgeItem* item : members)
    for (const std::string& v : item->*list)
      if (std::string t = strings::Trimmed(v); !t.empty()) out.insert(std::move(t));
  return {out.begin(), out.end()};
}

DesktopKnowledgeConflictGroup MakeConflictGroup(std::span<const k::KnowledgeItem* const> members) {
  DesktopKnowledgeConflictGroup g;
  for (const k::KnowledgeItem* item : members) g.item_ids.push_back(item->id);
  // Sorted before the hash below, so that the group's id does not depend on the order in which
  // members were found.
  std::ranges::sort(g.item_ids);
  g.project_ids = ConflictUnion(members, &k::KnowledgeItem::project_ids);
  g.source_ids = ConflictUnion(members, &k::KnowledgeItem::source_ids);
  g.evidence_ids = ConflictUnion(members, &k::KnowledgeItem::evidence_ids);
  std::string joined;
  for (size_t i = 0; i < g.item_ids.size(); ++i) {
    // The zero byte keeps different lists apart: "ab", "c" and "a", "bc" would otherwise both join
    // to "abc" and get one id.
    if (i > 0) joined += '\0';
    joined += g.item_ids[i];
  }
  // 24 hex digits keep 96 bits of the hash. The id stands for exactly this set of members, so an
  // item joining or leaving the group gives it a new one.
  g.id = "conflict-group-" + Sha256Hex(joined).substr(0, 24);
  return g;
}

// Components of one title's items, each grown from its first member in id order.
void AddTitleGroups(std::vector<const k::KnowledgeItem*> items, std::vector<DesktopKnowledgeConflictGroup>& out) {
  std::ranges::stable_sort(items, {}, &k::KnowledgeItem::id);
  std::vector<bool> placed(items.size(), false);
  for (size_t start = 0; start < items.size(); ++start) {
    if (placed[start]) continue;
    placed[start] = true;
    // Serves as result and work queue at once: the loop below walks it while it grows. It goes by
    // index because push_back may move the elements and would invalidate iterators.
    std::vector<size_t> component{start};
    for (size_t at = 0; at < component.size(); ++at) {
      for (size_t j = 0; j < items.size(); ++j) {
        // With A in {p1}, B in {p1, p2} and C in {p2}, A brings in B and B then brings in C, so
        // all three form one group though A and C share no project.
        if (!placed[j] && ConflictScopesOverlap(*items[component[at]], *items[j])) {
          // Marked when queued, not when visited; otherwise two members could each add the same
          // item.
          placed[j] = true;
          component.push_back(j);
        }
      }
    }
    // An item that meets no other of its title has nothing to contradict and makes no group.
    if (component.size() < 2) continue;
    std::vector<const k::KnowledgeItem*> members;
    for (size_t i : component) members.push_back(items[i]);
    out.push_back(MakeConflictGroup(members));
  }
}

const Error kErrWikiListingUnavailable = Error::New("knowledge wiki listing is unavailable");

// Any other state, "resolved" among them, keeps an item out of both the conflicts and their
// groups.
bool InConflict(const k::KnowledgeItem& item) {
  return item.conflict_state == "suspected" || item.conflict_state == "confirmed_conflict";
}

}  // namespace

// The quoted names are the keys of the JSON, so renaming one changes what the reader of the record
// has to look for.
constexpr auto kConflictGroupFields = json::Fields(
    json::Field{"id", &DesktopKnowledgeConflictGroup::id}, json::Field{"itemIds", &DesktopKnowledgeConflictGroup::item_ids},
    json::Field{"projectIds", &DesktopKnowledgeConflictGroup::project_ids, json::Omit::kEmpty},
    json::Field{"sourceIds", &DesktopKnowledgeConflictGroup::source_ids, json::Omit::kEmpty},
    json::Field{"evidenceIds", &DesktopKnowledgeConflictGroup::evidence_ids, json::Omit::kEmpty});
KESTRUNE_WIRE_RECORD(DesktopKnowledgeConflictGroup, kConflictGroupFields, "KnowledgeConflictGroup");

void to_json(Json& j, const DesktopKnowledgeConflictGroup& v) { json::Encode(j, v, kConflictGroupFields); }

// The overview has a writer of its own in the knowledge service.
constexpr auto kWorkbenchFields = json::Fields(
    json::Field{"overview", &DesktopKnowledgeWorkbench::overview, json::Omit::kNever,
                +[](const k::LibraryOverview& o) { return k::ToJson(o); }},
    json::Field{"items", &DesktopKnowledgeWorkbench::items}, json::Field{"pages", &DesktopKnowledgeWorkbench::pages},
    json::Field{"sources", &DesktopKnowledgeWorkbench::sources}, json::Field{"sets", &DesktopKnowledgeWorkbench::sets},
    json::Field{"candidates", &DesktopKnowledgeWorkbench::candidates},
    json::Field{"conflicts", &DesktopKnowledgeWorkbench::conflicts},
    json::Field{"receipts", &DesktopKnowledgeWorkbench::receipts},
    json::Field{"schema", &DesktopKnowledgeWorkbench::schema}, json::Field{"health", &DesktopKnowledgeWorkbench::health},
    json::Field{"events", &DesktopKnowledgeWorkbench::events}, json::Field{"claims", &DesktopKnowledgeWorkbench::claims},
    json::Field{"claimConflicts", &DesktopKnowledgeWorkbench::claim_conflicts},
    json::Field{"aliases", &DesktopKnowledgeWorkbench::aliases},
    json::Field{"deletionJobs", &DesktopKnowledgeWorkbench::deletion_jobs},
    json::Field{"conflictGroups", &DesktopKnowledgeWorkbench::conflict_groups},
    json::Field{"compilationReceipts", &DesktopKnowledgeWorkbench::compilation_receipts},
    json::Field{"compilationRollbacks", &DesktopKnowledgeWorkbench::compilation_rollbacks},
    json::Field{"backfillProblems", &DesktopKnowledgeWorkbench::backfill_problems, json::Omit::kEmpty},
    json::Field{"language", &DesktopKnowledgeWorkbench::language});
KESTRUNE_WIRE_RECORD(DesktopKnowledgeWorkbench, kWorkbenchFields, "KnowledgeWorkbench");

Json ToJson(const DesktopKnowledgeWorkbench& v) { return json::Encoded(v, kWorkbenchFields); }

// Only items with the same title key are compared, so the pairwise search stays within one title.
// The map holds pointers into items, which must stay unchanged during the call; the returned
// groups hold copies of the ids.
std::vector<DesktopKnowledgeConflictGroup> DesktopKnowledgeConflictGroups(std::span<const k::KnowledgeItem> items) {
  std::map<std::string, std::vector<const k::KnowledgeItem*>> by_title;
  for (const k::KnowledgeItem& item : items)
    if (std::string key = ConflictTitleKey(item.title); !key.empty()) by_title[key].push_back(&item);
  std::vector<DesktopKnowledgeConflictGroup> out;
  for (auto& [title, members] : by_title) AddTitleGroups(std::move(members), out);
  // The groups arrive in title order; sorting by id gives the list one fixed order.
  std::ranges::sort(out, {}, &DesktopKnowledgeConflictGroup::id);
  return out;
}

Result<std::vector<k::AliasRule>> ListKnowledgeAliasRules(k::Service& service) {
  return k::listDecoded<k::AliasRule>(service.store(), "alias_rule");
}

// Verified jobs are dropped after decoding, so a record that fails to decode fails the call
// whatever its phase.
Result<std::vector<k::DeletionJob>> ListKnowledgeDeletionJobs(k::Service& service, bool include_verified) {
  std::vector<k::DeletionJob> jobs = TRY(k::listDecoded<k::DeletionJob>(service.store(), "deletion_job"));
  if (!include_verified) std::erase_if(jobs, [](const k::DeletionJob& j) { return j.phase == "verified"; });
  return jobs;
}

// The listing is a hook that may be unset; that gives an error instead of a call through an empty
// hook.
Result<std::vector<k::WikiPage>> ListKnowledgeWikiPages(k::Service& service, const k::ListOptions& options) {
  if (!service.hooks().list_wiki_pages) return Fail(kErrWikiListingUnavailable);
  return service.hooks().list_wiki_pages(service, options);
}

Result<k::WikiLintReport> LatestKnowledgeWikiLintReport(k::Service& service) {
  if (!service.hooks().latest_wiki_lint_report) return Fail(kErrWikiListingUnavailable);
  return service.hooks().latest_wiki_lint_report(service);
}

std::vector<std::string> WorkbenchBackfillProblems(const k::search::WikiBackfillProgress& progress) {
  std::vector<std::string> out;
  for (const k::search::WikiBackfillFailure& f : progress.failures) {
    std::string title = strings::Trimmed(f.title);
    // A blank title would leave a gap in the sentence, so a worded placeholder takes its place.
    if (title.empty()) title = std::string(i18n::Say(i18n::text::kWikiBackfillUntitled));
    // Any kind other than "wiki_page" is worded as an item.
    out.push_back(f.kind == "wiki_page" ? i18n::SayF(i18n::text::kWikiBackfillPageLeftFmt, title)
                                        : i18n::SayF(i18n::text::kWikiBackfillItemLeftFmt, title));
  }
  return out;
}

// TRY returns the first error at once, so the caller gets a whole workbench or none, never one
// with lists missing because a read failed.
Result<DesktopKnowledgeWorkbench> LoadKnowledgeWorkbench(const Context& ctx, k::Service& service,
                                                        const KnowledgeBackfill& backfill) {
  DesktopKnowledgeWorkbench wb;
  // Taken first: a change of language during the load leaves texts of the old one,
  // and the page then reads the lists again.
  wb.language = std::string(i18n::ActiveLanguage());
  // Without a backfill the default Error counts as no error and the block is skipped.
  if (Error err = backfill ? backfill(ctx, service) : Error{}) {
    // A run that only left some pages or items behind opens the library all the same
    // and says which; anything else ends the load.
    if (!k::search::wikiBackfillOnlyPartly(err)) return Fail(err);
    // The progress is taken out of the error without a null test, relying on the check just above;
    // keep the two in this order.
    wb.backfill_problems = WorkbenchBackfillProblems(*err.As<k::search::WikiBackfillProgress>());
  }
  wb.schema = TRY(service.EnsureKnowledgeSchema(ctx));
  // A report that is not found leaves health at its default value; any other error ends the load.
  if (auto report = LatestKnowledgeWikiLintReport(service)) {
    wb.health = std::move(*report);
  } else if (!k::isNotFound(report.error())) {
    return Fail(report.error());
  }
  wb.overview = TRY(service.Overview());
  // No project filter, and archived and trashed entries are included, for items and pages alike.
  const k::ListOptions everything{.project_id = "", .include_archived = true, .include_trashed = true};
  wb.items = TRY(service.ListKnowledgeItems(everything));
  wb.pages = TRY(ListKnowledgeWikiPages(service, everything));
  wb.sources = TRY(service.ListSources());
  wb.sets = TRY(service.ListKnowledgeSets());
  wb.candidates = TRY(service.ListCandidates());
  wb.receipts = TRY(service.ListContextReceipts(kWorkbenchReceiptLimit));
  wb.events = TRY(service.ListKnowledgeEvents(kWorkbenchEventLimit));
  wb.claims = TRY(service.ListClaims());
  // The list only shows a page's summary: it carries the one a person reads (the
  // page's own view keeps the stored one beside it, for its edit).
  std::map<std::string, std::vector<k::Claim>, std::less<>> claims_by_page;
  // Grouped once up front, so each page finds its claims by one lookup instead of a pass over all
  // of them.
  for (const k::Claim& c : wb.claims) claims_by_page[c.page_id].push_back(c);
  for (k::WikiPage& page : wb.pages) {
    auto claims = claims_by_page.find(page.id);
    if (claims == claims_by_page.end()) continue;
    // Only the loaded copy of the page is changed. A page without claims, or one whose claims
    // yield an empty summary, keeps the summary it was loaded with.
    if (std::string shown = k::search::shownClaimPage(page, claims->second).summary; !shown.empty())
      page.summary = std::move(shown);
  }
  wb.claim_conflicts = TRY(service.ListClaimConflicts(false));
  wb.aliases = TRY(ListKnowledgeAliasRules(service));
  wb.deletion_jobs = TRY(ListKnowledgeDeletionJobs(service, false));
  wb.compilation_receipts = TRY(k::compile::ListKnowledgeCompilationReceipts(service, kWorkbenchCompilationLimit));
  // The withdrawals carried out, not the records every apply leaves behind.
  wb.compilation_rollbacks = TRY(k::compile::ListCompilationRollbacks(service, kWorkbenchCompilationLimit));
  // Needs the items loaded above. The groups are then built from these conflicts alone, so a
  // resolved item with the same title neither joins a group nor links two others.
  for (const k::KnowledgeItem& item : wb.items)
    if (InConflict(item)) wb.conflicts.push_back(item);
  wb.conflict_groups = DesktopKnowledgeConflictGroups(wb.conflicts);
  return wb;
}

}  // namespace kestrune::desktop
