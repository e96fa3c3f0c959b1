// Rolling compilations back over a real store, after applies that passed the
// program's whole chain.
#include "knowledge/compile/compilation_rollback.h"

#include <gtest/gtest.h>

#include "knowledge/compile/apply_test_world.h"
#include "i18n/testing.h"

namespace kestrune::knowledge::compile {
namespace {

// These cases read the texts the library makes as a Simplified Chinese interface shows them.
const ::testing::Environment* const kChineseTextsCompilationRollback =
    ::testing::AddGlobalTestEnvironment(new i18n::testing::ChineseInterface);

using testing::ApplyClaim;
using testing::ApplyErrorText;
using testing::ApplyWorld;
using testing::WorldMust;

// Title and target id both come from the stored page, so the change is aimed at that page and does
// not propose a new one.
AIWikiPageChange RollbackUpdate(const WikiPage& target, std::vector<AIWikiClaimProposal> claims) {
  AIWikiPageChange p = ApplyWorld::Page("update", target.title, std::move(claims));
  p.target_page_id = target.id;
  return p;
}

// One world together with what a single apply left in it. The tests compare the store after a
// rollback with before, the copy taken ahead of the apply.
struct AppliedScene {
  ApplyWorld w;
  ApplyWorld::Run run;
  std::map<std::string, std::string> before;
  KnowledgeCompilationReceipt receipt;
  CompilationRollback record;

  // Applies set on a fresh run, keeping the store as it was just before.
  void ApplyOnce(const AIWikiChangeSet& set) {
    // The run is made before the copy is taken, so it is part of before, and the later comparison
    // also shows that apply and rollback leave the run as it was.
    run = w.ValidatingRun();
    const ApplyChangeSetRequest r = w.Request(set, run);
    before = w.Objects();
    receipt = WorldMust(w.Apply(set, r));
    // The record's id is derived from the operation id of the apply request, which is why the
    // request is kept in a variable.
    record = w.Get<CompilationRollback>("compilation_rollback", stableID("compilation-rollback", {r.operation_id}));
  }
  // Takes out the three objects a rollback leaves behind on purpose: the stamped record, the
  // receipt and the rollback's event. What remains must equal before exactly, so an object left
  // over or missing shows up as a difference.
  std::map<std::string, std::string> AfterRollback() {
    std::map<std::string, std::string> objects = w.Objects();
    objects.erase("compilation_rollback/" + record.id);
    objects.erase("compilation_receipt/" + receipt.id);
    objects.erase("knowledge_event/" + stableID("event", {"compilation-rollback", run.id}));
    return objects;
  }
};

TEST(CompilationRollback, RestoresRewrittenObjectsAndPurgesCreatedOnes) {
  AppliedScene s;
  const WikiPage deploys = s.w.PageTitled("Deploys");
  // One update and one new page, so that the record holds both kinds of object and the rollback
  // takes both its branches.
  s.ApplyOnce(s.w.Set({RollbackUpdate(deploys, {ApplyClaim("deploys", "start at", "noon", {s.w.Evidence(0)})}),
                       s.w.CreatePage("Release schedule")}));
  ASSERT_TRUE(s.record.objects.has_value());
  int64_t created = 0;
  for (const CompilationRollbackObject& o : *s.record.objects) {
    const std::string key = o.type + "/" + o.id;
    // The recorded hash must equal the one the store computes, since the rollback compares exactly
    // these two before it undoes anything.
    EXPECT_EQ(o.applied_hash, WorldMust(s.w.store().Get(o.type, o.id)).object_hash) << key;
    if (o.created) {
      ++created;
      EXPECT_TRUE(o.previous.empty()) << key;
      EXPECT_FALSE(s.before.contains(key)) << key;
    } else {
      EXPECT_EQ(o.previous.bytes, s.before.at(key)) << key;
    }
  }
  // Without this check the loop could pass on created objects alone, and restoring would go
  // untested.
  EXPECT_TRUE(std::ranges::any_of(*s.record.objects, [&](const auto& o) { return o.id == deploys.id && !o.created; }));
  // The record already exists at this point, but it carries no rolled_back_at and so must not be
  // listed.
  EXPECT_TRUE(WorldMust(ListCompilationRollbacks(s.w.service(), 0)).empty());

  const RollbackCompilationResult result = WorldMust(RollbackCompilation(s.w.ctx(), s.w.service(), s.run.id));
  EXPECT_TRUE(result.rolled_back);
  EXPECT_FALSE(result.duplicate);
  EXPECT_EQ(result.run_id, s.run.id);
  EXPECT_EQ(result.receipt_id, s.receipt.id);
  EXPECT_EQ(result.rollback_id, s.record.id);
  EXPECT_EQ(result.rollback_operation_id, stableID("op", {"rollback-compilation", s.run.id}));
  EXPECT_EQ(result.removed_objects, created);
  // Each recorded object is counted once, either as removed or as restored.
  EXPECT_EQ(result.removed_objects + result.restored_objects, int64_t(s.record.objects->size()));
  EXPECT_EQ(s.AfterRollback(), s.before);
  const KnowledgeEvent event =
      s.w.Get<KnowledgeEvent>("knowledge_event", stableID("event", {"compilation-rollback", s.run.id}));
  EXPECT_EQ(event.kind, "compilation_rolled_back");
  EXPECT_EQ(event.summary, "用户已撤回本次知识整理");
  EXPECT_EQ(event.object_ids, (std::vector<std::string>{s.receipt.id, s.record.id}));

  // Again: the same answer, nothing written.
  const uint64_t sequence = s.w.store().Status().sequence;
  // The padding around the id shows that the repeat is matched on the trimmed id.
  RollbackCompilationResult again = WorldMust(RollbackCompilation(s.w.ctx(), s.w.service(), " " + s.run.id + "\t"));
  EXPECT_TRUE(again.duplicate);
  // The flag is the one field allowed to differ; with it reset, the whole results can be compared.
  again.duplicate = false;
  EXPECT_EQ(again, result);
  EXPECT_EQ(s.w.store().Status().sequence, sequence);
  const std::vector<CompilationRollback> listed = WorldMust(ListCompilationRollbacks(s.w.service(), 12));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].rollback_operation_id, result.rollback_operation_id);
}

TEST(CompilationRollback, AnObjectEditedSinceTheApplyStopsIt) {
  AppliedScene s;
  // Two pages, of which only the second is edited, so there is an untouched object that a partial
  // rollback would have removed.
  s.ApplyOnce(s.w.Set({s.w.CreatePage("Release schedule"), s.w.CreatePage("Second schedule", "noon")}));
  const std::string edited = s.receipt.page_ids.at(1);
  WikiPage page = s.w.Get<WikiPage>("wiki_page", edited);
  page.summary = "Edited by hand.";
  // Saving the page with a new summary changes its stored hash, which then no longer matches the
  // applied_hash in the record.
  WorldMust(s.w.store().Save(s.w.ctx(), "", "edit", "wiki_page", edited, page));
  const std::map<std::string, std::string> objects = s.w.Objects();
  EXPECT_EQ(ApplyErrorText(RollbackCompilation(s.w.ctx(), s.w.service(), s.run.id)),
            Sprintf("knowledge object %s changed since compilation; rollback requires review", edited));
  // The refusal comes before any commit, so the first page stays in place although it could have
  // been undone by itself.
  EXPECT_EQ(s.w.Objects(), objects);
}

TEST(CompilationRollback, RunIDsAndRunsNeverApplied) {
  AppliedScene s;
  s.ApplyOnce(s.w.Set({s.w.CreatePage("Release schedule")}));
  const std::string invalid = "knowledge compilation rollback requires a valid run ID";
  // The first two are empty once trimmed; the others keep their inner blank, slashes or dots,
  // because trimming touches only the ends.
  for (const std::string id : {"", "   ", "compilation run", "compilation/../x", ".."})
    EXPECT_EQ(ApplyErrorText(RollbackCompilation(s.w.ctx(), s.w.service(), id)), invalid) << id;
  // A well-formed id passes validation and fails later, when no record is found for it.
  EXPECT_EQ(ApplyErrorText(RollbackCompilation(s.w.ctx(), s.w.service(), "compilation-never-applied")),
            "knowledge object not found");
  EXPECT_EQ(ApplyErrorText(RollbackCompilation(s.w.ctx(), s.w.service(), "\n" + s.run.id + "  ")), "ok");
}

TEST(CompilationRollback, ListingHoldsOnlyRollbacksLatestFirst) {
  ApplyWorld w;
  std::vector<std::string> runs;
  // Thirteen runs are one more than the limit of 12 used below, so the cut is exercised. Each page
  // gets its own title.
  for (int i = 0; i < 13; ++i) {
    const ApplyWorld::Run run = w.ValidatingRun();
    const AIWikiChangeSet set = w.Set({w.CreatePage(Sprintf("Page %d", i))});
    WorldMust(w.Apply(set, w.Request(set, run)));
    runs.push_back(run.id);
  }
  EXPECT_TRUE(WorldMust(ListCompilationRollbacks(w.service(), 0)).empty());
  for (const std::string& run : runs) {
    // A second between rollbacks gives each its own rolled_back_at, so the order tested comes from
    // time and not from the tie on ids.
    w.clock().Advance(std::chrono::seconds(1));
    WorldMust(RollbackCompilation(w.ctx(), w.service(), run));
  }
  const std::vector<CompilationRollback> latest = WorldMust(ListCompilationRollbacks(w.service(), 12));
  ASSERT_EQ(latest.size(), 12u);
  // Position 0 must be runs[12] and position 11 runs[1]; runs[0], rolled back first, is the one
  // cut off.
  for (size_t i = 0; i < latest.size(); ++i) EXPECT_EQ(latest[i].run_id, runs[12 - i]) << i;
  EXPECT_EQ(WorldMust(ListCompilationRollbacks(w.service(), -1)).size(), 13u);
}

// An update that restates a literal claim with another value both retires the stored
// claim and has the conflict pass mark it: written once, it rolls back to the store
// as it was before the apply, object for object.
TEST(CompilationRollback, AClaimRetiredAndMarkedInConflictRollsBack) {
  AppliedScene s;
  const WikiPage deploys = s.w.PageTitled("Deploys");
  const Claim literal = s.w.Get<Claim>("claim", deploys.claim_ids.at(0));
  // Subject and predicate are those of the stored claim and only the value differs, which is what
  // sets the two claims against each other.
  s.ApplyOnce(s.w.Set(
      {RollbackUpdate(deploys, {ApplyClaim(literal.subject, literal.predicate, "Deploys run at midnight.",
                                           {s.w.Evidence(0)})})}));
  ASSERT_FALSE(s.receipt.conflict_ids.empty());
  const Claim marked = s.w.Get<Claim>("claim", literal.id);
  EXPECT_EQ(marked.conflict_state, "suspected");
  // Read before the rollback, whose own commit would otherwise be the last one.
  const knowledge::detail::commitManifest manifest = s.w.LastManifest();
  EXPECT_EQ(std::ranges::count_if(manifest.mutations, [&](const auto& m) { return m.id == literal.id; }), 1);
  WorldMust(RollbackCompilation(s.w.ctx(), s.w.service(), s.run.id));
  EXPECT_EQ(s.AfterRollback(), s.before);
}

TEST(CompilationRollback, ARunWithAnAppliedChangeSetCannotFailUntilRolledBack) {
  ApplyWorld w;
  const ApplyWorld::Run run = w.ValidatingRun();
  const AIWikiChangeSet set = w.Set({w.CreatePage("Release schedule")});
  WorldMust(w.Apply(set, w.Request(set, run)));
  // Read once after the apply and used again after the rollback: the move at the end works from
  // this same copy because the rollback does not rewrite the run.
  KnowledgeCompilationRun stored = w.Get<KnowledgeCompilationRun>("compilation_run", run.id);
  for (const char* target : {"failed", "cancelled"}) {
    CompilationRunUpdate u;
    if (std::string_view(target) == "failed") u.error_code = "knowledge_commit_failed";
    EXPECT_EQ(ApplyErrorText(w.Move(stored, target, u)),
              Sprintf("knowledge compilation run %s has an applied change set; roll it back before marking it %s",
                      run.id, target));
  }
  // The rollback is the only step between the refused move to "failed" and the accepted one, so it
  // alone lifts the refusal.
  WorldMust(RollbackCompilation(w.ctx(), w.service(), run.id));
  EXPECT_EQ(WorldMust(w.Move(stored, "failed", {.error_code = "knowledge_commit_failed"})).state, "failed");
}

}  // namespace
}  // namespace kestrune::knowledge::compile
