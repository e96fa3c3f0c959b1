// Applies and rollbacks meeting another writer, a failing disk and an oversized
// record: each either lands whole or leaves the store as it was.
#include <gtest/gtest.h>

#include "knowledge/compile/apply_test_world.h"
#include "knowledge/compile/compilation_rollback.h"

namespace kestrune::knowledge::compile {
namespace {

using testing::ApplyClaim;
using testing::ApplyErrorText;
using testing::ApplyWorld;
using testing::WorldMust;
using testing::WorldSource;

// Puts the store's file operations back however the test ends.
struct FaultOpsGuard {
  ~FaultOpsGuard() { knowledge::detail::knowledgeStoreFileOps() = knowledge::detail::defaultKnowledgeStoreFileOps(); }
};

TEST(ApplyAIWikiChangeSetFaults, ACommitLandingBeforeTheApplysCommitMakesItStale) {
  ApplyWorld w;
  const AIWikiChangeSet set = w.Set({w.CreatePage("Release schedule")});
  const ApplyChangeSetRequest r = w.Request(set, w.ValidatingRun());
  std::map<std::string, std::string> before = w.Objects();
  ApplyTestHooks hooks;
  hooks.before_commit = [&] { w.Put(WorldSource("source-other-writer"), {}, {}); };
  EXPECT_EQ(ApplyErrorText(applyAIWikiChangeSet(w.ctx(), w.service(), set, r, hooks)),
            "knowledge commit observation is stale");
  std::map<std::string, std::string> after = w.Objects();
  EXPECT_EQ(after.erase("source/source-other-writer"), 1u);
  EXPECT_EQ(after, before);
  const KnowledgeCompilationReceipt receipt = WorldMust(w.Apply(set, r));
  EXPECT_FALSE(receipt.duplicate);
  EXPECT_EQ(receipt.pages_created, 1);
}

// The commit's files are written but HEAD is not (once): the store holds the commit,
// so the apply reads its receipt back and reports success.
TEST(ApplyAIWikiChangeSetFaults, AFailedHeadUpdateAfterTheCommitIsASuccess) {
  ApplyWorld w;
  const AIWikiChangeSet set = w.Set({w.CreatePage("Release schedule")});
  const ApplyChangeSetRequest r = w.Request(set, w.ValidatingRun());
  const uint64_t before = w.store().Status().sequence;
  FaultOpsGuard guard;
  auto& ops = knowledge::detail::knowledgeStoreFileOps();
  auto real = ops.rewrite;
  auto failed = std::make_shared<bool>(false);
  ops.rewrite = [=](const std::string& path, std::string_view data, mode_t perm) {
    if (path.ends_with("/HEAD") && !std::exchange(*failed, true)) return Error::New("No space left on device");
    return real(path, data, perm);
  };
  const KnowledgeCompilationReceipt receipt = WorldMust(w.Apply(set, r));
  ops = knowledge::detail::defaultKnowledgeStoreFileOps();
  EXPECT_FALSE(receipt.duplicate);
  EXPECT_EQ(receipt.committed_sequence, before + 1);
  EXPECT_EQ(receipt, w.Get<KnowledgeCompilationReceipt>("compilation_receipt", receipt.id));
  w.ReopenWorld();
  EXPECT_EQ(w.store().Status().sequence, before + 1);
  EXPECT_TRUE(WorldMust(w.Apply(set, r)).duplicate);
}

// A second process that read the record before the first rolled it back reaches the
// commit after it: refused by the store, and later answered as the duplicate.
TEST(ApplyAIWikiChangeSetFaults, TheSecondOfTwoRacingRollbacksIsRefused) {
  ApplyWorld w;
  const ApplyWorld::Run run = w.ValidatingRun();
  const AIWikiChangeSet set = w.Set({w.CreatePage("Release schedule")});
  WorldMust(w.Apply(set, w.Request(set, run)));
  std::unique_ptr<Service> other = WorldMust(NewService(WorldMust(OpenForStateDir(w.state_dir()))));
  other->setClock(w.clock());
  WorldMust(RollbackCompilation(w.ctx(), w.service(), run.id));
  w.clock().Advance(std::chrono::seconds(1));
  const std::string second = ApplyErrorText(RollbackCompilation(w.ctx(), *other, run.id));
  EXPECT_TRUE(second == "knowledge commit observation is stale" ||
              second == Sprintf("knowledge operation %s was already committed with a different manifest",
                                stableID("op", {"rollback-compilation", run.id})))
      << second;
  ASSERT_FALSE(other->store().Refresh());
  EXPECT_TRUE(WorldMust(RollbackCompilation(w.ctx(), *other, run.id)).duplicate);
}

// A record that would hold more than the store's largest payload fails the apply as a
// whole: here it would embed two rewritten pages of 33 MiB each.
TEST(ApplyAIWikiChangeSetFaults, ARollbackRecordOverThePayloadBoundFailsTheApply) {
  ApplyWorld w;
  std::vector<AIWikiPageChange> updates;
  for (const char* title : {"Deploys", "Logs"}) {
    WikiPage page = w.PageTitled(title);
    page.body = std::string(size_t{33} << 20, 'x');
    WorldMust(w.store().Save(w.ctx(), "", "grow page", "wiki_page", page.id, page));
    AIWikiPageChange change =
        ApplyWorld::Page("update", title, {ApplyClaim("deploys", "run at", "noon", {w.Evidence(0)})});
    change.target_page_id = page.id;
    updates.push_back(std::move(change));
  }
  const AIWikiChangeSet set = w.Set(updates);
  const ApplyChangeSetRequest r = w.Request(set, w.ValidatingRun());
  const uint64_t before = w.store().Status().sequence;
  const std::string got = ApplyErrorText(w.Apply(set, r));
  EXPECT_TRUE(got.starts_with("knowledge mutation compilation_rollback/") && got.find("has invalid size") != std::string::npos)
      << got;
  EXPECT_EQ(w.store().Status().sequence, before);
}

}  // namespace
}  // namespace kestrune::knowledge::compile
