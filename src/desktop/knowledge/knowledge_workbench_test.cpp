// The knowledge centre's view: the conflict groups as a table, and the whole load over
// a store built with real commits.
#include "desktop/knowledge/knowledge_workbench.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "desktop/knowledge/knowledge_app.h"
#include "knowledge/service_test_world.h"

namespace kestrune::desktop {
namespace {

namespace k = knowledge;
using k::testing::ServiceWorld;
using k::testing::WorldItem;
using k::testing::WorldTime;

// The state defaults to "suspected", so a table row spells out only id, title and scopes. The
// fixture below passes "clear" for the item that must stay out of the loaded conflicts.
k::KnowledgeItem ConflictItem(std::string id, std::string title, std::vector<std::string> projects,
                              std::string state = "suspected") {
  k::KnowledgeItem item = WorldItem(std::move(id), {}, {});
  item.title = std::move(title);
  item.project_ids = std::move(projects);
  item.conflict_state = std::move(state);
  return item;
}

// Keeps only the item ids and sorts the groups among themselves, because the groups arrive ordered
// by their derived ids, which a table row cannot foresee. The ids inside a group stay as returned,
// so the first case, listed b then a, also checks that they come out sorted.
std::vector<std::vector<std::string>> GroupItems(const std::vector<DesktopKnowledgeConflictGroup>& groups) {
  std::vector<std::vector<std::string>> out;
  for (const auto& g : groups) out.push_back(g.item_ids);
  std::ranges::sort(out);
  return out;
}

// Titles match once trimmed, with case folded and runs of spaces made one. An item without
// projects overlaps only with another that has none. In the chain, a {p} and c {q} share nothing,
// but b {p, q} joins them into one group. Blank titles and lone items give no group.
TEST(KnowledgeConflictGroups, ItemsOfOneTitleWithOverlappingScopesGroupTogether) {
  using Groups = std::vector<std::vector<std::string>>;
  struct Case {
    std::string name;
    std::vector<k::KnowledgeItem> items;
    // Groups in sorted order, as GroupItems returns them; empty when no two items belong together.
    Groups want;
  } cases[] = {
      {"case and spacing in titles, one project",
       {ConflictItem("b", "  Release   Plan ", {"p"}), ConflictItem("a", "release plan", {"p"})},
       {{"a", "b"}}},
      {"two projects apart", {ConflictItem("a", "Plan", {"p"}), ConflictItem("b", "Plan", {"q"})}, {}},
      {"unscoped with unscoped", {ConflictItem("a", "Plan", {}), ConflictItem("b", "plan", {})}, {{"a", "b"}}},
      {"unscoped with scoped", {ConflictItem("a", "Plan", {}), ConflictItem("b", "Plan", {"p"})}, {}},
      {"a chain over two projects",
       {ConflictItem("c", "Plan", {"q"}), ConflictItem("a", "Plan", {"p"}), ConflictItem("b", "Plan", {"p", "q"})},
       {{"a", "b", "c"}}},
      {"a blank title", {ConflictItem("a", "  ", {}), ConflictItem("b", "", {})}, {}},
      {"other titles apart",
       {ConflictItem("a", "Plan", {}), ConflictItem("b", "Plans", {}), ConflictItem("c", "plan", {})},
       {{"a", "c"}}},
      {"a lone item", {ConflictItem("a", "Plan", {"p"})}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GroupItems(DesktopKnowledgeConflictGroups(c.items)), c.want) << c.name;
  }
}

TEST(KnowledgeConflictGroups, AGroupsIdAndUnionsDoNotDependOnTheListingOrder) {
  // The padded " p " and the empty project are there to be normalised: the union expected below is
  // just p and q.
  std::vector<k::KnowledgeItem> items = {ConflictItem("item-b", "Plan", {"q", " p "}),
                                         ConflictItem("item-a", "plan", {"q", "p", ""}),
                                         ConflictItem("x-2", "Other", {}), ConflictItem("x-1", "other", {})};
  // s1 is named by both items and must appear once in the union, sorted before s2.
  items[0].source_ids = {"s2", "s1"};
  items[1].source_ids = {"s1"};
  items[1].evidence_ids = {"e1", " "};
  auto groups = DesktopKnowledgeConflictGroups(items);
  ASSERT_EQ(groups.size(), 2u);
  // Looked up by its items, since the position of a group follows from its id and not from the
  // input.
  auto plan = std::ranges::find(groups, std::vector<std::string>{"item-a", "item-b"},
                                &DesktopKnowledgeConflictGroup::item_ids);
  ASSERT_NE(plan, groups.end());
  // A literal, so that a change in how the id is derived from the sorted item ids fails here even
  // if the new ids are just as stable.
  EXPECT_EQ(plan->id, "conflict-group-eb70cf7cbaff21a600bfc044");
  EXPECT_EQ(plan->project_ids, (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(plan->source_ids, (std::vector<std::string>{"s1", "s2"}));
  // The blank evidence id is dropped from the union.
  EXPECT_EQ(plan->evidence_ids, std::vector<std::string>{"e1"});
  EXPECT_TRUE(std::ranges::is_sorted(groups, {}, &DesktopKnowledgeConflictGroup::id));
  Json j = groups[0];
  EXPECT_TRUE(j.contains("itemIds"));
  // The "other" items have neither projects nor sources, and such empty lists are left out of the
  // JSON instead of written as []. x-1 comes first in its group because item ids are sorted.
  Json other = *std::ranges::find_if(groups, [](const auto& g) { return g.item_ids[0] == "x-1"; });
  EXPECT_FALSE(other.contains("projectIds"));
  EXPECT_FALSE(other.contains("sourceIds"));

  // A fixed seed, so that a failing order can be had again. Each round shuffles the previous order
  // further, and groups can be compared index by index because they are sorted by id.
  std::mt19937 rng(7);
  for (int i = 0; i < 10; ++i) {
    std::ranges::shuffle(items, rng);
    auto again = DesktopKnowledgeConflictGroups(items);
    ASSERT_EQ(again.size(), groups.size());
    for (size_t g = 0; g < groups.size(); ++g) {
      EXPECT_EQ(again[g].id, groups[g].id);
      EXPECT_EQ(again[g].project_ids, groups[g].project_ids);
    }
  }
}

// The wiki's hooks as that package will fill them, reduced to a listing of the stored
// pages and a lint report that may be absent or broken.
k::ServiceHooks WikiHooks(std::optional<k::WikiLintReport> report, Error lint_error = {}) {
  k::ServiceHooks hooks;
  // The options are ignored: every stored page is listed.
  hooks.list_wiki_pages = [](k::Service& s, const k::ListOptions&) {
    return k::listDecoded<k::WikiPage>(s.store(), "wiki_page");
  };
  // Captures copies, since the hook is called after WikiHooks has returned. An error wins over a
  // report; with neither, the answer is kErrObjectNotFound, the one failure the load takes as "no
  // lint yet".
  hooks.latest_wiki_lint_report = [report, lint_error](k::Service&) -> Result<k::WikiLintReport> {
    if (lint_error) return Fail(lint_error);
    if (!report) return Fail(k::kErrObjectNotFound);
    return *report;
  };
  // Keeps all of the page's claims, whatever conflicts are passed in.
  hooks.project_usable_wiki = [](const auto&, std::span<const k::ClaimConflict>, const k::WikiPage& page) {
    return page.claim_ids;
  };
  return hooks;
}

class KnowledgeWorkbenchTest : public ::testing::Test {
 protected:
  KnowledgeWorkbenchTest() {
    // item-1 and item-3 share project p and, once " plan" is trimmed and its case folded, a title,
    // so they form the one conflict group.
    for (k::KnowledgeItem item : {ConflictItem("item-1", "Plan", {"p"}), ConflictItem("item-2", "Other", {}, "clear"),
                                  ConflictItem("item-3", " plan", {"p"}, "confirmed_conflict")}) {
      item.source_ids = {"source-1"};  // items are listed only through a readable source
      world_.Add("knowledge_item", item);
    }
    // One verified job and one still open: the view is expected to list only the open one.
    world_.Add("deletion_job", k::testing::WorldJob("deletion-done", {"gone-1"}, "verified"));
    world_.Add("deletion_job", k::testing::WorldJob("deletion-open", {"gone-2"}));
    k::Snapshot snapshot = k::testing::WorldSnapshot("snapshot-1", "source-1");
    world_.Add("source", k::testing::WorldSource("source-1"));
    world_.Add("snapshot", snapshot);
    world_.Add("evidence_span", k::testing::WorldSpan("evidence-1", snapshot));
    world_.Add("wiki_page", k::testing::ValidWikiPage("wiki-1"));
    world_.Add("wiki_revision", k::testing::ValidWikiRevision("revision-1", "wiki-1"));
    for (const char* id : {"claim-1", "claim-2"}) {
      k::Claim claim = k::testing::ValidClaim(id);
      claim.source_ids = {"source-1"};
      world_.Add("claim", claim);
    }
    k::ClaimConflict open = k::testing::ValidClaimConflict("claim-conflict-open");
    // Copied from the open conflict, then given its resolution and time along with the new state,
    // so the two differ only in id and in being settled.
    k::ClaimConflict resolved = open;
    resolved.id = "claim-conflict-resolved";
    resolved.state = "resolved";
    resolved.resolution = "keep_both";
    resolved.resolved_at = WorldTime(3);
    world_.Add("claim_conflict", open);
    world_.Add("claim_conflict", resolved);
    // Fourteen of each is two more than the limit of 12 for receipts and compilations, so the
    // tests see the lists cut.
    for (int i = 1; i <= 14; ++i) {
      k::KnowledgeCompilationReceipt r = k::testing::ValidCompilationReceipt("compilation-receipt-" + std::to_string(i));
      r.committed_at = WorldTime(i);
      world_.Add("compilation_receipt", r);
      k::CompilationRollback b = k::testing::ValidCompilationRollback("compilation-rollback-" + std::to_string(i));
      b.created_at = WorldTime(i);
      // All but the first were withdrawn, the latest made first; the first is only
      // the record its apply left.
      if (i > 1) {
        // Runs against created_at: rollback 2 is withdrawn at 28 and rollback 14 at 16. A list
        // ordered by creation would therefore not pass for one ordered by withdrawal.
        b.rolled_back_at = WorldTime(30 - i);
        b.rollback_operation_id = "op-rollback-" + std::to_string(i);
      }
      world_.Add("compilation_rollback", b);
      k::KnowledgeEvent e = k::testing::ValidKnowledgeEvent("event-" + std::to_string(i));
      e.created_at = WorldTime(i);
      world_.Add("knowledge_event", e);
      // The same event again under a second id and at the same time, which makes 28 events against
      // the limit of 24.
      e.id = "event-more-" + std::to_string(i);
      world_.Add("knowledge_event", e);
    }
    world_.Add("alias_rule", k::testing::ValidAliasRule());
    world_.Commit();
    // Receipts name a sequence already committed.
    for (int i = 1; i <= 14; ++i) {
      k::ContextReceipt receipt = k::testing::ValidContextReceipt("receipt-" + std::to_string(i));
      receipt.created_at = WorldTime(i);
      (*receipt.entries)[0].object_id = "item-1";
      world_.Add("context_receipt", receipt);
    }
    world_.Commit();
  }
  // Filled by the constructor and opened by the test itself, which chooses the hooks.
  ServiceWorld world_;
};

TEST_F(KnowledgeWorkbenchTest, TheWholeViewLoadsInOneCall) {
  auto service = world_.Open(WikiHooks(std::nullopt));
  ASSERT_NE(service, nullptr);
  auto wb = LoadKnowledgeWorkbench(Context::Background(), *service, BackfillWikiProjections);
  ASSERT_TRUE(wb) << wb.error().Text();
  // With no report to be had, the health stays default constructed and the load still succeeds.
  EXPECT_EQ(wb->health, k::WikiLintReport{});
  EXPECT_EQ(wb->items.size(), 3u);
  std::vector<std::string> conflicts;
  for (const auto& item : wb->conflicts) conflicts.push_back(item.id);
  std::vector<std::string> in_items;
  // Built from the loaded items, so the check asks for the same relative order in both lists
  // without fixing what that order is.
  for (const auto& item : wb->items)
    if (item.id != "item-2") in_items.push_back(item.id);
  EXPECT_EQ(conflicts, in_items);
  ASSERT_EQ(wb->conflict_groups.size(), 1u);
  EXPECT_EQ(wb->conflict_groups[0].item_ids, (std::vector<std::string>{"item-1", "item-3"}));
  ASSERT_EQ(wb->deletion_jobs.size(), 1u);
  EXPECT_EQ(wb->deletion_jobs[0].id, "deletion-open");
  ASSERT_EQ(wb->claim_conflicts.size(), 1u);
  EXPECT_EQ(wb->claim_conflicts[0].id, "claim-conflict-open");
  ASSERT_EQ(wb->compilation_receipts.size(), 12u);
  // Newest first: of receipts 14 down to 1, the 12 kept end at 3.
  EXPECT_EQ(wb->compilation_receipts.front().id, "compilation-receipt-14");
  EXPECT_EQ(wb->compilation_receipts.back().id, "compilation-receipt-3");
  // The withdrawals carried out, latest first.
  ASSERT_EQ(wb->compilation_rollbacks.size(), 12u);
  // Rollback 1 was never withdrawn and is not listed. The other 13 run from 2, the latest
  // withdrawal, to 14, the earliest, and the limit cuts off 14.
  EXPECT_EQ(wb->compilation_rollbacks.front().id, "compilation-rollback-2");
  EXPECT_EQ(wb->compilation_rollbacks.back().id, "compilation-rollback-13");
  EXPECT_EQ(wb->events.size(), 24u);
  EXPECT_EQ(wb->receipts.size(), 12u);
  EXPECT_EQ(wb->aliases.size(), 1u);
  EXPECT_EQ(wb->pages.size(), 1u);
  EXPECT_EQ(wb->claims.size(), 2u);
  // The fixture adds no schema, yet the view has to carry a named one.
  EXPECT_FALSE(wb->schema.name.empty());
  EXPECT_EQ(wb->overview.stats.knowledge_items, 3);

  Json j = ToJson(*wb);
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  // Compared unsorted, so the order of the keys is checked too. The struct's backfill_problems has
  // no key in the page of this load.
  EXPECT_EQ(keys, (std::vector<std::string>{"overview", "items", "pages", "sources", "sets", "candidates",
                                            "conflicts", "receipts", "schema", "health", "events", "claims",
                                            "claimConflicts", "aliases", "deletionJobs", "conflictGroups",
                                            "compilationReceipts", "compilationRollbacks", "language"}));
  // A missing report is still written as an object with an empty id, not as null.
  EXPECT_EQ(j["health"]["id"], "");
}

TEST_F(KnowledgeWorkbenchTest, OnlyTheAbsenceOfALintReportIsTolerated) {
  k::WikiLintReport report = k::testing::ValidWikiLintReport();
  {
    // Each block opens an empty world of its own, so the stored fixture plays no part in these
    // results.
    ServiceWorld world;
    auto service = world.Open(WikiHooks(report));
    // An empty backfill function is accepted, and the load goes on without one.
    auto wb = LoadKnowledgeWorkbench(Context::Background(), *service, nullptr);
    ASSERT_TRUE(wb) << wb.error().Text();
    EXPECT_EQ(wb->health.id, report.id);
  }
  {
    ServiceWorld world;
    // Any error but kErrObjectNotFound from the lint hook ends the load and keeps its text.
    auto service = world.Open(WikiHooks(std::nullopt, Error::New("lint report unreadable")));
    EXPECT_EQ(LoadKnowledgeWorkbench(Context::Background(), *service, nullptr).error().Text(),
              "lint report unreadable");
  }
  {
    ServiceWorld world;
    auto service = world.Open(WikiHooks(std::nullopt));
    auto failing = [](const Context&, k::Service&) { return Error::New("projection backfill failed"); };
    EXPECT_EQ(LoadKnowledgeWorkbench(Context::Background(), *service, failing).error().Text(),
              "projection backfill failed");
    // The failed load has committed nothing: the store is still at sequence 0.
    EXPECT_EQ(service->GetStoreStatus().sequence, 0u);
  }
  {
    ServiceWorld world;
    // Opened without the wiki's hooks, so the load fails with the listing's own message.
    auto service = world.Open();
    EXPECT_EQ(LoadKnowledgeWorkbench(Context::Background(), *service, nullptr).error().Text(),
              "knowledge wiki listing is unavailable");
  }
}

}  // namespace
}  // namespace kestrune::desktop
