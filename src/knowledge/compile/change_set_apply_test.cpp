// Applying change sets over a real store whose every input passed the program's chain:
// literal-compiled captures, a real manifest and runs, a real "send" decision, sealed
// raw answers and an output decision for each change set.
#include "knowledge/compile/change_set_apply.h"

#include <gtest/gtest.h>

#include <fstream>

#include "knowledge/capture/compiler.h"
#include "knowledge/compile/apply_test_world.h"
#include "i18n/testing.h"

namespace kestrune::knowledge::compile {
namespace {

// These cases read the texts the library makes as a Simplified Chinese interface shows them.
const ::testing::Environment* const kChineseTextsChangeSetApply =
    ::testing::AddGlobalTestEnvironment(new i18n::testing::ChineseInterface);

using testing::ApplyClaim;
using testing::ApplyErrorText;
using testing::ApplyWorld;
using testing::WorldMust;
using testing::WorldRequest;

// Every refused identity case expects this same text, whichever field is wrong, so only the case
// name printed on failure tells which field was being tried.
const std::string kIdentityText =
    "AI Wiki change-set apply requires exact operation, run, model, manifest, and synthesized assertion identity";
// Says that the matter touches the user's identity, preferences, permissions or long-term
// decisions and needs the user's confirmation. It is expected both when one claim is held back
// from a written page and when a whole page is held back.
const std::string kHeldBackReason = "涉及用户身份、偏好、权限或长期决策，需要用户确认";

// Changes a stored page directly, without an apply, to set up states such as trashed or
// user-curated. It writes to the store, so a test that compares the store before and after an
// apply must take its first reading after this call.
void EditPage(ApplyWorld& w, const std::string& id, const std::function<void(WikiPage&)>& edit) {
  WikiPage page = w.Get<WikiPage>("wiki_page", id);
  edit(page);
  WorldMust(w.store().Save(w.ctx(), "", "edit page", "wiki_page", id, page));
}

// Both the title and the id come from the stored page: the change names its target by id, and the
// title stays as it was, so a refusal cannot come from a renamed page.
AIWikiPageChange UpdatePage(const WikiPage& target, std::vector<AIWikiClaimProposal> claims) {
  AIWikiPageChange p = ApplyWorld::Page("update", target.title, std::move(claims));
  p.target_page_id = target.id;
  return p;
}

// An unchanged page carries no content, so the summary and blocks that ApplyWorld::Page fills in
// are cleared again and only the target is left.
AIWikiPageChange UnchangedPage(const WikiPage& target) {
  AIWikiPageChange p = ApplyWorld::Page("unchanged", target.title, {});
  p.target_page_id = target.id;
  p.summary.clear();
  p.blocks.clear();
  return p;
}

TEST(ApplyAIWikiChangeSet, WritesACreatedPageWithItsRecordsInOneCommit) {
  ApplyWorld w;
  const AIWikiChangeSet set = w.Set({w.CreatePage("Release schedule")});
  const ApplyWorld::Run run = w.ValidatingRun();
  const ApplyChangeSetRequest r = w.Request(set, run);
  // Read after w.Request, because making a request stores an output decision and so moves the
  // sequence by one itself. Read earlier, the "+ 1" checks below would be off by one.
  const uint64_t before = w.store().Status().sequence;
  const KnowledgeCompilationReceipt receipt = WorldMust(w.Apply(set, r));
  EXPECT_EQ(w.store().Status().sequence, before + 1);
  EXPECT_EQ(receipt.committed_sequence, before + 1);
  EXPECT_FALSE(receipt.duplicate);
  EXPECT_EQ(receipt.status, "committed");
  EXPECT_EQ(receipt.pages_created, 1);
  EXPECT_EQ(receipt.claims_committed, 1);
  ASSERT_EQ(receipt.page_ids.size(), 1u);
  const WikiPage page = w.Get<WikiPage>("wiki_page", receipt.page_ids[0]);
  // The id is derived from the page type and the normalized title, here "topic" and "release
  // schedule", so a later page of the same type and title gets the same id. The case about created
  // titles depends on this.
  EXPECT_EQ(page.id, stableID("wiki", {"compilation", "topic", "release schedule"}));
  EXPECT_EQ(page.title, "Release schedule");
  EXPECT_EQ(page.summary, "What Release schedule says.");
  EXPECT_EQ(page.assertion_state, "ai_synthesized");
  EXPECT_EQ(page.management_mode, "automatic");
  // The only claim rests on evidence 0, which comes from the deploys source alone. The "Team
  // habits" page further down keeps claims from two sources and gets "multi_lineage".
  EXPECT_EQ(page.support_state, "single_lineage");
  EXPECT_EQ(page.source_ids, std::vector<std::string>{w.deploys()});
  const WikiRevision rev = w.Get<WikiRevision>("wiki_revision", page.current_revision_id);
  // A created page starts at revision 1 with a blank parent; an update counts on from the current
  // revision and names it as the parent.
  EXPECT_EQ(rev.revision, 1);
  EXPECT_EQ(rev.parent_revision_id, "");
  EXPECT_EQ(rev.change_summary, "AI 根据已授权来源整理知识");
  ASSERT_EQ(page.claim_ids.size(), 1u);
  const Claim claim = w.Get<Claim>("claim", page.claim_ids[0]);
  EXPECT_EQ(claim.evidence_ids, std::vector<std::string>{w.Evidence(0)});
  EXPECT_EQ(claim.project_ids, std::vector<std::string>{"p1"});
  // The receipt, the rollback record and the event are in the same commit.
  EXPECT_EQ(w.store().Get("compilation_receipt", receipt.id)->sequence, before + 1);
  // The id of the rollback record depends on the operation id alone, so the record can be found
  // without the receipt.
  EXPECT_EQ(w.store().Get("compilation_rollback", stableID("compilation-rollback", {r.operation_id}))->sequence,
            before + 1);
  EXPECT_EQ(w.Get<KnowledgeEvent>("knowledge_event", stableID("event", {"ai-change-set", r.operation_id})).summary,
            "AI 已整理 1 个页面和 1 条陈述");
}

TEST(ApplyAIWikiChangeSet, IdentityIsExactAndPaddingIsDropped) {
  ApplyWorld w;
  const AIWikiChangeSet set = w.Set({w.CreatePage("Release schedule")});
  const ApplyWorld::Run run = w.ValidatingRun();
  const ApplyChangeSetRequest base = w.Request(set, run);
  struct Case {
    std::string name;
    std::function<void(ApplyChangeSetRequest&)> edit;
  };
  // Each case spoils one field of a request that is otherwise valid. The last three show that the
  // operation and run ids must be well-formed identifiers, and that a blank id is refused like a
  // malformed one.
  const Case refused[] = {
      {"actor in capitals", [](auto& r) { r.actor = "AI"; }},
      {"assertion with a trailing blank", [](auto& r) { r.assertion = "ai_synthesized "; }},
      {"provider in another case", [](auto& r) { r.provider = "OpenAI"; }},
      {"model of another name", [](auto& r) { r.model = "gpt-other"; }},
      {"blank model", [](auto& r) { r.model = " "; }},
      {"63-character prompt hash", [](auto& r) { r.prompt_template_hash.pop_back(); }},
      {"prompt hash not hexadecimal", [](auto& r) { r.prompt_template_hash[0] = 'g'; }},
      {"blank operation", [](auto& r) { r.operation_id = " "; }},
      {"operation with a slash", [](auto& r) { r.operation_id = "op/../x"; }},
      {"run with a blank inside", [](auto& r) { r.run_id = "compilation x"; }},
  };
  // Compared only after the whole loop, so one check proves that none of the refused requests
  // wrote anything.
  const uint64_t before = w.store().Status().sequence;
  for (const Case& c : refused) {
    ApplyChangeSetRequest r = base;
    c.edit(r);
    EXPECT_EQ(ApplyErrorText(w.Apply(set, r)), kIdentityText) << c.name;
  }
  EXPECT_EQ(w.store().Status().sequence, before);
  ApplyChangeSetRequest padded = base;
  // The assertion is left out of this list on purpose: it is compared as given, and the table
  // above expects a single trailing blank in it to be refused. The six fields here are trimmed
  // before they are compared.
  for (std::string* s : {&padded.operation_id, &padded.run_id, &padded.actor, &padded.provider, &padded.model,
                         &padded.prompt_template_hash})
    *s = " \t" + *s + "\n ";
  const KnowledgeCompilationReceipt receipt = WorldMust(w.Apply(set, padded));
  // The receipt holds the trimmed values, not the padded ones that were sent.
  EXPECT_EQ(receipt.operation_id, base.operation_id);
  EXPECT_EQ(receipt.run_id, run.id);
  EXPECT_EQ(receipt.provider, "openai");
}

TEST(ApplyAIWikiChangeSet, ASecondApplyOfTheOperationReturnsTheStoredReceipt) {
  ApplyWorld w;
  const AIWikiChangeSet set = w.Set({w.CreatePage("Release schedule")});
  const ApplyWorld::Run run = w.ValidatingRun();
  const ApplyChangeSetRequest r = w.Request(set, run);
  const KnowledgeCompilationReceipt first = WorldMust(w.Apply(set, r));
  const uint64_t after = w.store().Status().sequence;
  KnowledgeCompilationReceipt again = WorldMust(w.Apply(set, r));
  EXPECT_TRUE(again.duplicate);
  // The duplicate flag is the one field in which a replay differs from the first receipt. Once it
  // is cleared, the comparison covers all the others, including the committed sequence, which
  // stays that of the first commit.
  again.duplicate = false;
  EXPECT_EQ(again, first);
  EXPECT_EQ(w.store().Status().sequence, after);

  // Another change set, run, provider or model under the same operation id.
  const std::string reused = "knowledge compilation operation was already used for different input";
  // Same title but another claim value, sent with the request made for the first set. The answer
  // names the reused operation id and not a missing output decision for the new set.
  AIWikiChangeSet other = w.Set({w.CreatePage("Release schedule", "noon on Mondays")});
  EXPECT_EQ(ApplyErrorText(w.Apply(other, r)), reused);
  ApplyChangeSetRequest other_run = r;
  other_run.run_id = "compilation-other";
  EXPECT_EQ(ApplyErrorText(w.Apply(set, other_run)), reused);
  ApplyChangeSetRequest other_provider = r;
  // The manifest's provider is changed along with the request's so that the two still agree, which
  // leaves the stored operation as the only thing that differs. The model case below does the
  // same.
  other_provider.provider = other_provider.manifest.provider = "anthropic";
  EXPECT_EQ(ApplyErrorText(w.Apply(set, other_provider)), reused);
  ApplyChangeSetRequest other_model = r;
  other_model.model = other_model.manifest.model = "gpt-other";
  EXPECT_EQ(ApplyErrorText(w.Apply(set, other_model)), reused);

  // The replay answers before the manifest's currency and the store's state are read.
  const AIWikiChangeSet fresh = w.Set({w.CreatePage("Another page")});
  // Built before the source is edited, so this request goes stale together with the first one. The
  // two then differ in that only the first operation has a stored receipt.
  const ApplyChangeSetRequest fresh_request = w.Request(fresh, w.ValidatingRun());
  // Moving the source's update time by an hour is enough to make a manifest prepared earlier out
  // of date.
  w.EditSource(w.deploys(), [](Source& s) { s.updated_at = s.updated_at.Add(std::chrono::hours(1)); });
  EXPECT_TRUE(WorldMust(w.Apply(set, r)).duplicate);
  EXPECT_TRUE(ApplyErrorText(w.Apply(fresh, fresh_request))
                  .starts_with("knowledge compilation preview is no longer current: "));
  w.AddGrant(7, "grant-damaged");
  // The object is overwritten with "{}", which no longer matches the hash that its path is found
  // by. After reopening, the store is expected to be read-only.
  const std::string damaged = w.store().objectPath(WorldMust(w.store().Get("policy_grant", "grant-damaged")).object_hash);
  std::ofstream(damaged, std::ios::binary | std::ios::trunc) << "{}";
  w.ReopenWorld();
  ASSERT_TRUE(w.store().Status().read_only);
  EXPECT_TRUE(WorldMust(w.Apply(set, r)).duplicate);
  // The same input under a new operation id is no replay, so it has to pass the checks. Its
  // manifest is stale as well since the source edit, yet the answer is about the store, which
  // shows that writability is checked before currency.
  ApplyChangeSetRequest unused = r;
  unused.operation_id = "op-never-applied";
  EXPECT_EQ(ApplyErrorText(w.Apply(set, unused)), "knowledge compilation requires a writable canonical store");
}

TEST(ApplyAIWikiChangeSet, ChangesThatWriteNothingAndUserCuratedPages) {
  ApplyWorld w;
  const WikiPage deploys = w.PageTitled("Deploys");
  // A skipped page, like an unchanged one, has no content of its own. A set made only of such
  // pages has nothing to commit and is refused, so no empty receipt is stored.
  AIWikiPageChange skipped = ApplyWorld::Page("skipped", "Nothing", {});
  skipped.summary.clear();
  skipped.blocks.clear();
  EXPECT_EQ(ApplyErrorText(w.ApplyNew(w.Set({UnchangedPage(deploys), skipped}))),
            "AI Wiki change set produced no durable result");

  EditPage(w, deploys.id, [](WikiPage& p) { p.management_mode = "user_curated"; });
  const AIWikiChangeSet set =
      w.Set({UpdatePage(w.Get<WikiPage>("wiki_page", deploys.id),
                        {ApplyClaim("deploys", "run at", "midnight", {w.Evidence(0)})})});
  // Taken after the page was made user-curated, so the comparison at the end sees only what the
  // apply did.
  const std::map<std::string, std::string> before = w.Objects();
  const KnowledgeCompilationReceipt receipt = WorldMust(w.ApplyNew(set));
  // The update counts as skipped, yet the apply succeeds, because the candidate is a durable
  // result. The set of unchanged and skipped pages above left no such result and failed.
  EXPECT_EQ(receipt.pages_skipped, 1);
  EXPECT_EQ(receipt.pages_updated, 0);
  EXPECT_TRUE(receipt.page_ids.empty());
  ASSERT_EQ(receipt.candidate_ids.size(), 1u);
  const Candidate c = w.Get<Candidate>("candidate", receipt.candidate_ids[0]);
  // Says that the page is maintained by hand by the user and that an AI update needs the user's
  // confirmation.
  EXPECT_EQ(c.reason, "该页面由用户手工维护，AI 更新需要用户确认");
  EXPECT_EQ(c.risk, "high");
  // Comparing the stored object as a whole would also show a moved revision pointer or a new
  // update time, not just a changed body.
  EXPECT_EQ(w.Objects().at("wiki_page/" + deploys.id), before.at("wiki_page/" + deploys.id));
}

TEST(ApplyAIWikiChangeSet, HighImpactClaimsAreHeldBackForReview) {
  ApplyWorld w;
  // The claim about "user" is high impact because of its subject; the other two are ordinary. So
  // two claims are committed and one is held back, while the page itself is still created.
  AIWikiPageChange page = ApplyWorld::Page(
      "create", "Team habits",
      {ApplyClaim("deploys", "run at", "noon on Fridays", {w.Evidence(0)}),
       ApplyClaim("user", "prefers", "dark mode", {w.Evidence(0)}),
       ApplyClaim("logs", "are kept under", "the app folder", {w.Evidence(1)})});
  page.change_summary = "Habits of the team";
  const KnowledgeCompilationReceipt receipt = WorldMust(w.ApplyNew(w.Set({page})));
  EXPECT_EQ(receipt.claims_committed, 2);
  const WikiPage stored = w.Get<WikiPage>("wiki_page", receipt.page_ids.at(0));
  EXPECT_EQ(stored.claim_ids.size(), 2u);
  // The paragraph of the held-back claim is missing from the stored body, while the body in the
  // candidate below has all three.
  EXPECT_EQ(stored.body, "deploys run at noon on Fridays.\n\nlogs are kept under the app folder.");
  // The summary is made again from the reduced body, because the proposed one was written over all
  // three claims and could carry the held-back one into the page.
  EXPECT_EQ(stored.summary, capture::summarizeLiteral(stored.body));
  EXPECT_EQ(stored.support_state, "multi_lineage");
  ASSERT_EQ(receipt.candidate_ids.size(), 1u);
  const Candidate c = w.Get<Candidate>("candidate", receipt.candidate_ids[0]);
  EXPECT_EQ(c.reason, kHeldBackReason);
  AIWikiSynthesisRequest proposal;
  // FromJson returns an error value, so false here means that the proposal was read without one.
  ASSERT_FALSE(FromJson(Json::parse(c.proposed_object.bytes), &proposal));
  // The candidate proposes the whole page again, not only the claim that was held back, so a
  // reviewer sees it in its context with the original summary, change summary and sources.
  EXPECT_EQ(proposal.claims.size(), 3u);
  // The change asked for a new page, but that page exists by now with its ordinary claims, so the
  // proposal targets it by id. Had nothing been written, the target would be blank, as in the next
  // case.
  EXPECT_EQ(proposal.target_page_id, stored.id);
  EXPECT_EQ(proposal.summary, "What Team habits says.");
  EXPECT_EQ(proposal.change_summary, "Habits of the team");
  EXPECT_EQ(proposal.body,
            "deploys run at noon on Fridays.\n\nuser prefers dark mode.\n\nlogs are kept under the app folder.");
  EXPECT_EQ(proposal.source_ids, (std::vector<std::string>{w.deploys(), w.logs()}));
}

// A page whose every claim is held back (a "decision" page), or whose readable body
// is all held back, goes to review whole, while the rest of the change set is written.
TEST(ApplyAIWikiChangeSet, PagesWhollyHeldBackBecomeOneCandidateEach) {
  ApplyWorld w;
  // The wording of this claim is harmless; the page type "decision" alone makes every claim on the
  // page wait for review.
  const AIWikiPageChange decision = ApplyWorld::Page(
      "create", "Deploy decision", {ApplyClaim("deploys", "will run at", "noon", {w.Evidence(0)})}, "decision");
  AIWikiPageChange hidden = ApplyWorld::Page(
      "create", "Account", {ApplyClaim("deploys", "run at", "noon", {w.Evidence(0)}),
                            ApplyClaim("my account", "has", "admin rights", {w.Evidence(0)})});
  // One block states both claims. Holding back claim 1 removes the block, and with it the only
  // text for the ordinary claim 0, so no readable body is left and the page is held back as a
  // whole.
  hidden.blocks = {{"paragraph", "", "Both facts.", {0, 1}}};
  const AIWikiChangeSet set = w.Set({decision, hidden, w.CreatePage("Release schedule")});
  const KnowledgeCompilationReceipt receipt = WorldMust(w.ApplyNew(set));
  EXPECT_EQ(receipt.pages_created, 1);
  EXPECT_EQ(receipt.pages_skipped, 2);
  ASSERT_EQ(receipt.candidate_ids.size(), 2u);
  // Two pages from one change set under the same operation must not share a candidate id, or one
  // proposal would replace the other.
  EXPECT_NE(receipt.candidate_ids[0], receipt.candidate_ids[1]);
  for (const std::string& id : receipt.candidate_ids) {
    const Candidate c = w.Get<Candidate>("candidate", id);
    EXPECT_EQ(c.reason, kHeldBackReason);
    AIWikiSynthesisRequest proposal;
    ASSERT_FALSE(FromJson(Json::parse(c.proposed_object.bytes), &proposal));
    // No page was written for either proposal, so there is nothing to target.
    EXPECT_EQ(proposal.target_page_id, "");
  }
  EXPECT_FALSE(w.store().Get("wiki_page", stableID("wiki", {"compilation", "decision", "deploy decision"})));

  // The held-back pages can be proposed again because they never became pages and their titles are
  // still free. The ordinary page needs a new title, since "Release schedule" is now stored.
  AIWikiChangeSet related = w.Set({decision, hidden, w.CreatePage("Second schedule")});
  // The relation ends at a page that went to review. The apply then fails as a whole; the relation
  // is not quietly dropped.
  related.relations = {{"Second schedule", "related_to", "Deploy decision", {w.Evidence(0)}}};
  EXPECT_EQ(ApplyErrorText(w.ApplyNew(related)), "cross-page relation references a page that was not committed");
  // A page without any claim still fails.
  AIWikiPageChange bare = ApplyWorld::Page("create", "Bare", {});
  // The block names no claim, so this page is empty of evidence and not held back. That is an
  // error, not a case for review.
  bare.blocks = {{"paragraph", "", "Nothing to back.", {}}};
  EXPECT_EQ(ApplyErrorText(w.ApplyNew(w.Set({bare}))),
            "active compiled page requires at least one ordinary evidence-backed claim");
}

TEST(ApplyAIWikiChangeSet, CreatedTitlesMustBeNew) {
  ApplyWorld w;
  const std::string exists = "create page title already exists and requires an explicit update target";
  // "DEPLOYS" clashes with the stored "Deploys": titles are compared without regard to case, and
  // runs of blanks inside them count as one, as "release   Schedule" shows below.
  EXPECT_EQ(ApplyErrorText(w.ApplyNew(w.Set({w.CreatePage("DEPLOYS")}))), exists);
  const KnowledgeCompilationReceipt first = WorldMust(w.ApplyNew(w.Set({w.CreatePage("Release schedule")})));
  EXPECT_EQ(ApplyErrorText(w.ApplyNew(w.Set({w.CreatePage("release   Schedule")}))), exists);
  // A trashed page's title is free; its compiled page id is not.
  EditPage(w, w.PageTitled("Deploys").id, [](WikiPage& p) { p.lifecycle_state = "trashed"; });
  EXPECT_EQ(ApplyErrorText(w.ApplyNew(w.Set({w.CreatePage("Deploys")}))), "ok");
  // The compiled page's id comes from its type and title, so creating the title again arrives at
  // the id of the trashed page. That is why the error now speaks of the target and not of the
  // title. The "Deploys" page came from a capture, so its id did not stand in the way.
  EditPage(w, first.page_ids.at(0), [](WikiPage& p) { p.lifecycle_state = "trashed"; });
  EXPECT_EQ(ApplyErrorText(w.ApplyNew(w.Set({w.CreatePage("release schedule")}))),
            "create page target already exists");
}

TEST(ApplyAIWikiChangeSet, FailedUnitsGivePartialCoverage) {
  ApplyWorld w;
  AIWikiChangeSet set = w.Set({w.CreatePage("Release schedule")});
  // One unit moves from processed to failed, so the two counts still add up to the total. The set
  // is applied all the same, and only the status and the list of failed units tell the difference.
  set.coverage.processed_units = set.coverage.total_units - 1;
  set.coverage.failed_units = {1};
  const KnowledgeCompilationReceipt receipt = WorldMust(w.ApplyNew(set));
  EXPECT_EQ(receipt.status, "partial_coverage");
  EXPECT_EQ(receipt.failed_units, std::vector<int64_t>{1});
}

TEST(ApplyAIWikiChangeSet, AnUpdateKeepsThePageAndNumbersTheRevision) {
  ApplyWorld w;
  const WikiPage before = w.PageTitled("Deploys");
  // Makes sure that the page has entities to lose; without this, the check below that they are
  // gone would prove nothing.
  ASSERT_FALSE(before.entity_ids.empty());
  const WikiRevision current = w.Get<WikiRevision>("wiki_revision", before.current_revision_id);
  // The test clock stands still unless it is moved. Without this step the new update time could
  // equal the old one.
  w.clock().Advance(std::chrono::minutes(1));
  const KnowledgeCompilationReceipt receipt = WorldMust(w.ApplyNew(
      w.Set({UpdatePage(before, {ApplyClaim("deploys", "start at", "noon on Fridays", {w.Evidence(0)})})})));
  EXPECT_EQ(receipt.pages_updated, 1);
  EXPECT_EQ(receipt.page_ids, std::vector<std::string>{before.id});
  const WikiPage after = w.Get<WikiPage>("wiki_page", before.id);
  EXPECT_EQ(after.created_at, before.created_at);
  EXPECT_NE(after.updated_at, before.updated_at);
  EXPECT_TRUE(after.entity_ids.empty());
  const WikiRevision rev = w.Get<WikiRevision>("wiki_revision", after.current_revision_id);
  EXPECT_EQ(rev.revision, current.revision + 1);
  EXPECT_EQ(rev.parent_revision_id, current.id);
  // The literal claim the page no longer states is retired.
  for (const std::string& id : before.claim_ids) EXPECT_NE(w.Get<Claim>("claim", id).lifecycle_state, "active");
}

TEST(ApplyAIWikiChangeSet, TargetsOutsideTheConfirmedScopeAreRefused) {
  ApplyWorld w;
  const std::string other = w.Compiled("Backups run nightly.", "Backups", "p2").source_id;
  ASSERT_FALSE(other.empty());
  const WikiPage backups = w.PageTitled("Backups");
  const WikiPage logs = w.PageTitled("Logs");
  const WikiPage deploys = w.PageTitled("Deploys");
  // Each target is out of scope for its own reason: Backups belongs to project p2, Logs is trashed
  // and Deploys is blocked. All three get the same text, with only the page id differing.
  EditPage(w, logs.id, [](WikiPage& p) { p.lifecycle_state = "trashed"; });
  w.Block({deploys.id});
  // The manifest's sources are unchanged, so it stays current.
  for (const WikiPage* target : {&backups, &logs, &deploys}) {
    const std::string outside = Sprintf("wiki page %s is outside the confirmed compilation scope", target->id);
    const AIWikiChangeSet update =
        w.Set({UpdatePage(*target, {ApplyClaim("deploys", "run at", "midnight", {w.Evidence(0)})})});
    const ApplyWorld::Run run = w.ValidatingRun();
    const ApplyChangeSetRequest r = w.Request(update, run);
    const uint64_t before = w.store().Status().sequence;
    EXPECT_EQ(ApplyErrorText(w.Apply(update, r)), "update page target is unavailable: " + outside);
    // A new page goes along because an unchanged page alone would write nothing and be refused for
    // that. This way the refusal can only come from the target.
    const AIWikiChangeSet unchanged = w.Set({UnchangedPage(*target), w.CreatePage("Release schedule")});
    const ApplyChangeSetRequest ur = w.Request(unchanged, run, "op-unchanged");
    EXPECT_EQ(ApplyErrorText(w.Apply(unchanged, ur)), "unchanged page target is unavailable: " + outside);
    EXPECT_EQ(w.store().Status().sequence, before + 1) << "only the second output decision";
  }
}

TEST(ApplyAIWikiChangeSet, OnlyARunValidatingThisManifestIsApplied) {
  ApplyWorld w;
  const AIWikiChangeSet set = w.Set({w.CreatePage("Release schedule")});
  const CompilationInputWindow window =
      WorldMust(SelectCompilationInputWindow(0, std::nullopt, w.clock().Now(), w.manifest()));
  auto prepared = [&] { return WorldMust(PrepareKnowledgeCompilationRun(w.ctx(), w.service(), w.manifest(), window)); };
  // Walks a run through the given states one move at a time and returns its id. A move to "failed"
  // brings an error code and a move to "committed" brings the outputs; the other moves need no
  // details.
  auto along = [&](KnowledgeCompilationRun run, std::vector<std::string> path) {
    for (const std::string& next : path) {
      CompilationRunUpdate u;
      if (next == "failed") u.error_code = "provider_dispatch_failed";
      if (next == "committed") u = {.knowledge_changed = true, .output_ids = {"page-1"}};
      run = WorldMust(w.Move(run, next, u));
    }
    return run.id;
  };
  // A second manifest over fewer sources. Its run does reach "validating", so that case is refused
  // only because the run belongs to another manifest.
  CompilationManifestRequest narrower = WorldRequest({w.deploys()}, CurrentPolicyEpoch(w.service()));
  narrower.project_id = "p1";
  const CompilationInputManifest other = WorldMust(w.Prepare(narrower));
  const CompilationInputWindow other_window =
      WorldMust(SelectCompilationInputWindow(0, std::nullopt, w.clock().Now(), other));
  const std::string other_run = along(
      WorldMust(PrepareKnowledgeCompilationRun(w.ctx(), w.service(), other, other_window)),
      {"confirmed", "running", "validating"});
  // The elements of a braced list are evaluated from left to right, so the run that commits is
  // walked only after all the others have been prepared.
  const std::string runs[] = {
      along(prepared(), {"cancelled"}),
      along(prepared(), {"confirmed", "running", "validating", "failed"}),
      along(prepared(), {"confirmed", "running"}),
      "compilation-missing",
      other_run,
      // Last: committing the manifest's last window marks its sources as compiled.
      along(prepared(), {"confirmed", "running", "validating", "committed"}),
  };
  for (const std::string& id : runs) {
    // Each id gets its own audit, even the one that names no run, so the request is complete and
    // the run's state is what decides.
    const ApplyWorld::Run run{id, w.Audit(id).id};
    const ApplyChangeSetRequest r = w.Request(set, run);
    const uint64_t before = w.store().Status().sequence;
    EXPECT_EQ(ApplyErrorText(w.Apply(set, r)),
              Sprintf("knowledge compilation run %s is not validating this manifest", id));
    EXPECT_EQ(w.store().Status().sequence, before);
  }
}

TEST(ApplyAIWikiChangeSet, ReceiptsAreListedLatestFirst) {
  ApplyWorld w;
  EXPECT_TRUE(WorldMust(ListKnowledgeCompilationReceipts(w.service(), 0)).empty());
  const ApplyWorld::Run a = w.ValidatingRun(), b = w.ValidatingRun(), c = w.ValidatingRun();
  const AIWikiChangeSet sa = w.Set({w.CreatePage("Page A")}), sb = w.Set({w.CreatePage("Page B")}),
                        sc = w.Set({w.CreatePage("Page C")});
  const ApplyChangeSetRequest ra = w.Request(sa, a, "op-z"), rb = w.Request(sb, b, "op-y"),
                              rc = w.Request(sc, c, "op-x");
  const std::string first = WorldMust(w.Apply(sa, ra)).id;
  w.clock().Advance(std::chrono::seconds(5));
  const std::string second = WorldMust(w.Apply(sb, rb)).id;
  // The clock is not moved between the second and third apply, so these two receipts tie on time
  // and something else has to order them.
  const std::string third = WorldMust(w.Apply(sc, rc)).id;  // the same time as second
  // Ties are listed by ascending receipt id. Those ids do not follow the order of the applies, so
  // the test sorts them itself.
  const std::string tied_low = std::min(second, third), tied_high = std::max(second, third);
  auto ids = [&](int64_t limit) {
    std::vector<std::string> out;
    for (const auto& r : WorldMust(ListKnowledgeCompilationReceipts(w.service(), limit))) out.push_back(r.id);
    return out;
  };
  const std::vector<std::string> all = {tied_low, tied_high, first};
  EXPECT_EQ(ids(0), all);
  // Zero and a negative limit both mean no limit. A positive limit keeps the latest receipts, so a
  // limit of 2 drops the oldest.
  EXPECT_EQ(ids(-1), all);
  EXPECT_EQ(ids(3), all);
  EXPECT_EQ(ids(2), (std::vector<std::string>{tied_low, tied_high}));
  EXPECT_EQ(ids(1), std::vector<std::string>{tied_low});
}

}  // namespace
}  // namespace kestrune::knowledge::compile
