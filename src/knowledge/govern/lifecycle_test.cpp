/*
 * These tests run the three verdicts against a VerdictWorld, a store and service with a clock the
 * test moves by hand. They check the returned records against the stored ones, and use the store's
 * sequence number to tell whether a verdict made one commit or none. Races are staged on a single
 * thread: verdictBeforeCommitHook writes to the store after a verdict has read and before it
 * commits. Exact error texts tell which guard refused a request, so rewording a message in the
 * service breaks cases here.
 */
#include "knowledge/govern/lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "knowledge/govern/candidates.h"
#include "knowledge/govern/verdicts_test_world.h"

namespace kestrune::knowledge::govern {
namespace {

using namespace std::chrono_literals;
using testing::VerdictWorld;

// Items behind each guard a verdict's read must honour.
void LifecycleAddGuarded(VerdictWorld& w) {
  using namespace knowledge::testing;
  // The two U+FFFD replacement characters are what gets this text refused as unreliable, reported
  // as replacement_character.
  Snapshot pdf = WorldSnapshot("snap-pdf", "src-pdf", "x\uFFFD\uFFFD garbled text");
  w.Put("source", WorldSource("src-pdf", {"read", "index"}, "pdf"));
  w.Put("snapshot", pdf);
  w.Put("evidence_span", WorldSpan("ev-pdf", pdf));
  w.Put("knowledge_item", WorldItem("item-pdf", {"src-pdf"}, {"ev-pdf"}));
  // This source grants read but not index, and an item resting on it is refused as not authorised
  // for reading.
  w.Put("source", WorldSource("src-ro", {"read"}));
  w.Put("knowledge_item", WorldItem("item-ro", {"src-ro"}, {}));
  // Its source and evidence belong to the ordinary world, which leaves the barrier as the reason
  // for its refusal.
  w.Put("knowledge_item", WorldItem("item-barred", {"src-a"}, {"ev-a"}));
  w.Bar({"item-barred"});
}

// The expected record is a copy of the stored one with two fields replaced, so comparing whole
// records would expose a change to any other field.
TEST(KnowledgeLifecycle, ChangesOnlyTheLifecycleAndTimeInOneCommit) {
  VerdictWorld w;
  const KnowledgeItem before = w.Read<KnowledgeItem>("knowledge_item", "item-a");
  const uint64_t seq = w.sequence();
  KnowledgeItem got = SetKnowledgeLifecycle(Context::Background(), w.service(), "item-a", "archived").value();
  KnowledgeItem want = before;
  want.lifecycle_state = "archived";
  want.updated_at = testing::kVerdictNow;
  EXPECT_EQ(got, want);
  EXPECT_EQ(w.Read<KnowledgeItem>("knowledge_item", "item-a"), want);
  // One step of the sequence stands for one commit.
  EXPECT_EQ(w.sequence(), seq + 1);
  // Rebuilds the operation id from the same parts as the code under test; a change to those parts
  // or their order has to be made in both places.
  EXPECT_TRUE(w.store().OperationResult(stableID(
      "op", {"lifecycle", "item-a", "archived", FormatRFC3339Nano(testing::kVerdictNow)})));
  // Back to active: the lifecycle moves freely.
  w.clock().Advance(1s);
  EXPECT_EQ(SetKnowledgeLifecycle(Context::Background(), w.service(), "item-a", "active")->lifecycle_state,
            "active");
}

// Repeating a lifecycle the item already has is not skipped: it is written again as an operation
// of its own.
TEST(KnowledgeLifecycle, TheSameLifecycleTwiceIsTwoCommitsUnderTwoOperations) {
  VerdictWorld w;
  const uint64_t seq = w.sequence();
  ASSERT_TRUE(SetKnowledgeLifecycle(Context::Background(), w.service(), "item-a", "trashed"));
  // One nanosecond is enough, because the operation id holds the time at that precision. With the
  // clock standing still both calls would build the same id.
  w.clock().Advance(1ns);
  ASSERT_TRUE(SetKnowledgeLifecycle(Context::Background(), w.service(), "item-a", "trashed"));
  EXPECT_EQ(w.sequence(), seq + 2);
  for (Time at : {testing::kVerdictNow, testing::kVerdictNow.Add(1ns)}) {
    EXPECT_TRUE(w.store().OperationResult(stableID("op", {"lifecycle", "item-a", "trashed", FormatRFC3339Nano(at)})));
  }
}

TEST(KnowledgeLifecycle, RefusalsNameTheirCauseAndCommitNothing) {
  VerdictWorld w;
  LifecycleAddGuarded(w);
  struct Case {
    const char* id;
    const char* lifecycle;
    std::string want;
  };
  // The first three cases fail on the word itself, before any read. The other four have a valid
  // word and fail while the item is read: one is missing, one barred, one unauthorised and one has
  // unreliable text.
  const Case cases[] = {
      {"item-a", "draft", R"(unsupported knowledge lifecycle "draft")"},
      {"item-a", "Archived", R"(unsupported knowledge lifecycle "Archived")"},
      {"item-a", "", R"(unsupported knowledge lifecycle "")"},
      {"item-missing", "archived", "knowledge object not found"},
      {"item-barred", "archived", "knowledge object item-barred is behind an active deletion barrier"},
      {"item-ro", "archived", "knowledge item item-ro is not authorized for reading"},
      {"item-pdf", "archived", "source src-pdf has unreliable extracted PDF text (replacement_character)"},
  };
  const uint64_t seq = w.sequence();
  for (const Case& c : cases) {
    auto got = SetKnowledgeLifecycle(Context::Background(), w.service(), c.id, c.lifecycle);
    // The whole text is compared, and an unexpected success shows up as "no error" instead of
    // dereferencing a missing error.
    EXPECT_EQ(got ? "no error" : got.error().Text(), c.want) << c.id << " " << c.lifecycle;
  }
  // Read once before the loop and compared after it, so a commit by any case would show.
  EXPECT_EQ(w.sequence(), seq);
}

// The other writer touches the body and the verdict touches the lifecycle; the stored item must
// end up with both.
TEST(KnowledgeLifecycle, AnItemChangedBeforeTheCommitIsReadAgainAndKeepsTheOtherWritersChange) {
  VerdictWorld w;
  int calls = 0;
  w.service().verdictBeforeCommitHook = [&] {
    // Writes on the first attempt only, so that the second one finds the item as it read it and
    // can commit.
    if (++calls > 1) return;
    KnowledgeItem other = w.Read<KnowledgeItem>("knowledge_item", "item-a");
    other.body = "rewritten by capture";
    w.Put("knowledge_item", other);
  };
  KnowledgeItem got = SetKnowledgeLifecycle(Context::Background(), w.service(), "item-a", "archived").value();
  // The hook runs once per attempt, so two calls mean one refusal and one retry.
  EXPECT_EQ(calls, 2);
  KnowledgeItem stored = w.Read<KnowledgeItem>("knowledge_item", "item-a");
  // The returned item must come from the second read; one left over from the first attempt would
  // lack the rewritten body.
  EXPECT_EQ(stored, got);
  EXPECT_EQ(stored.body, "rewritten by capture");
  EXPECT_EQ(stored.lifecycle_state, "archived");
}

TEST(KnowledgeLifecycle, AWriterBeforeEveryAttemptGivesTheStoresRefusal) {
  VerdictWorld w;
  int n = 0;
  w.service().verdictBeforeCommitHook = [&] {
    KnowledgeItem other = w.Read<KnowledgeItem>("knowledge_item", "item-a");
    // The counter makes each body different, so the item's hash changes before every commit and no
    // attempt can succeed.
    other.body = Sprintf("write %d", ++n);
    w.Put("knowledge_item", other);
  };
  auto got = SetKnowledgeLifecycle(Context::Background(), w.service(), "item-a", "archived");
  EXPECT_EQ(got ? "no error" : got.error().Text(), "knowledge object precondition failed");
  // Three hook calls are three attempts, the limit VerdictRetry takes from kRewriteAttempts;
  // changing that constant changes this number.
  EXPECT_EQ(n, 3);
  // The other writer's copies carried the old lifecycle along, so "active" shows that no attempt
  // got through.
  EXPECT_EQ(w.Read<KnowledgeItem>("knowledge_item", "item-a").lifecycle_state, "active");
}

// Leaves the selected id and the merged fields empty; tests that need them fill them in
// afterwards.
ResolveConflictRequest ItemConflict(std::string resolution, std::vector<std::string> ids = {"item-a", "item-b"}) {
  ResolveConflictRequest r;
  r.item_ids = std::move(ids);
  r.resolution = std::move(resolution);
  return r;
}

TEST(ItemConflicts, RefusalsNameTheirCauseAndCommitNothing) {
  VerdictWorld w;
  LifecycleAddGuarded(w);
  struct Case {
    const char* name;
    ResolveConflictRequest request;
    std::string want;
  };
  // item-c is an item of this world but not of the request, so the refusal is about membership and
  // not about a missing object.
  ResolveConflictRequest outside = ItemConflict("keep_selected");
  outside.selected_id = "item-c";
  // The leading blank matters: item ids are trimmed before use while the selected id is compared
  // as given.
  ResolveConflictRequest untrimmed = ItemConflict("keep_selected");
  untrimmed.selected_id = " item-a";
  ResolveConflictRequest blank_body = ItemConflict("merge");
  blank_body.merged_body = " \n\t";
  // The first case names three ids that shrink to one. The next four read both items without
  // trouble and are refused when the verdict is applied; the last three fail while an item is
  // being read.
  const Case cases[] = {
      {"one id twice", ItemConflict("keep_both", {"item-a", " item-a ", ""}),
       "conflict resolution requires at least two knowledge items"},
      {"selected outside", outside, "selected knowledge item is not part of the conflict"},
      {"selected untrimmed", untrimmed, "selected knowledge item is not part of the conflict"},
      {"merge without a body", blank_body, "merged conflict resolution requires mergedBody"},
      {"unknown resolution", ItemConflict("overwrite"), R"(unsupported conflict resolution "overwrite")"},
      {"an item behind a barrier", ItemConflict("keep_both", {"item-a", "item-barred"}),
       "knowledge object item-barred is behind an active deletion barrier"},
      {"an unauthorised item", ItemConflict("keep_both", {"item-ro", "item-a"}),
       "knowledge item item-ro is not authorized for reading"},
      {"a missing item", ItemConflict("keep_both", {"item-a", "item-gone"}), "knowledge object not found"},
  };
  const uint64_t seq = w.sequence();
  for (const Case& c : cases) {
    auto got = ResolveConflict(Context::Background(), w.service(), c.request);
    EXPECT_EQ(got ? "no error" : got.error().Text(), c.want) << c.name;
  }
  EXPECT_EQ(w.sequence(), seq);
}

// One item id is repeated and one carries a leading blank, so the request also shows how ids are
// normalised: "item-b", " item-a", "item-b" become item-b and item-a, in that order.
TEST(ItemConflicts, AMergeWritesTheSupersededItemsAndOneMergedItemOfTheirLists) {
  VerdictWorld w;
  ResolveConflictRequest r = ItemConflict("merge", {"item-b", " item-a", "item-b"});
  r.merged_body = "  Deploys happen at noon.  ";
  r.merged_tags = {" release", "ops", "release"};
  const uint64_t seq = w.sequence();
  std::vector<KnowledgeItem> got = ResolveConflict(Context::Background(), w.service(), r).value();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(w.sequence(), seq + 1);
  const KnowledgeItem& merged = got[2];
  // The hash is taken over the trimmed body, and the joined ids follow the request's order, not
  // the alphabet.
  EXPECT_EQ(merged.id, stableID("knowledge", {"merged", "item-b:item-a", hashBytes("Deploys happen at noon.")}));
  // No title was requested, so the stored default is used.
  EXPECT_EQ(merged.title, "合并后的知识");
  EXPECT_EQ(merged.body, "Deploys happen at noon.");
  EXPECT_EQ(merged.kind, "note");
  EXPECT_EQ(merged.capture_mode, "user_authored");
  // The request's three tags reduce to release and ops, which come first; night and deploy are
  // added from the items.
  EXPECT_EQ(merged.tags, (std::vector<std::string>{"release", "ops", "night", "deploy"}));
  EXPECT_EQ(merged.project_ids, (std::vector<std::string>{"proj-2", "proj-1"}));
  // item-b was named first, so its source leads, and the evidence follows the same order.
  EXPECT_EQ(merged.source_ids, (std::vector<std::string>{"src-b", "src-a"}));
  EXPECT_EQ(merged.evidence_ids, (std::vector<std::string>{"ev-b", "ev-a"}));
  EXPECT_EQ(merged.assertion_state, "user_authored");
  EXPECT_EQ(merged.support_state, "multi_lineage");
  EXPECT_EQ(merged.conflict_state, "resolved");
  EXPECT_EQ(merged.validity_state, "current");
  EXPECT_EQ(merged.lifecycle_state, "active");
  EXPECT_FALSE(merged.valid_from || merged.valid_to);
  EXPECT_EQ(merged.created_at, testing::kVerdictNow);
  // Reads the merged item back by its id, which shows it was stored and not just returned.
  EXPECT_EQ(w.Read<KnowledgeItem>("knowledge_item", merged.id), merged);
  // The originals keep the request's order in front of the merged item, and each points to it as
  // its successor.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(got[i].id, i == 0 ? "item-b" : "item-a");
    EXPECT_EQ(got[i].validity_state, "superseded");
    EXPECT_EQ(got[i].superseded_by, merged.id);
    EXPECT_EQ(got[i].conflict_state, "resolved");
    EXPECT_EQ(w.Read<KnowledgeItem>("knowledge_item", got[i].id), got[i]);
  }
  EXPECT_TRUE(w.store().OperationResult(stableID(
      "op", {"resolve-conflict", "item-b:item-a", "merge", Sprintf("%d", testing::kVerdictNow.UnixNano())})));
  // The same items and body later: the same merged item, with its own title now.
  w.clock().Advance(1h);
  // The title is no part of the id, so this second merge lands on the same item and replaces its
  // title.
  r.merged_title = "Deploy window";
  std::vector<KnowledgeItem> again = ResolveConflict(Context::Background(), w.service(), r).value();
  EXPECT_EQ(again[2].id, merged.id);
  EXPECT_EQ(w.Read<KnowledgeItem>("knowledge_item", merged.id).title, "Deploy window");
}

TEST(ItemConflicts, KeepBothChangesOnlyTheConflictStateAndKeepSelectedSupersedesTheRest) {
  VerdictWorld w;
  const KnowledgeItem a = w.Read<KnowledgeItem>("knowledge_item", "item-a");
  const KnowledgeItem b = w.Read<KnowledgeItem>("knowledge_item", "item-b");
  std::vector<KnowledgeItem> both = ResolveConflict(Context::Background(), w.service(), ItemConflict("keep_both")).value();
  ASSERT_EQ(both.size(), 2u);
  // Starting from copies of the stored items pins down that keep_both leaves validity and
  // superseded_by alone.
  KnowledgeItem want_a = a, want_b = b;
  for (KnowledgeItem* item : {&want_a, &want_b}) {
    item->conflict_state = "resolved";
    item->updated_at = testing::kVerdictNow;
  }
  EXPECT_EQ(both[0], want_a);
  EXPECT_EQ(both[1], want_b);

  w.clock().Advance(1s);
  // item-a and item-b were resolved a moment ago; a resolved item can be part of another verdict.
  ResolveConflictRequest keep = ItemConflict("keep_selected", {"item-a", "item-b", "item-c"});
  keep.selected_id = "item-c";
  std::vector<KnowledgeItem> kept = ResolveConflict(Context::Background(), w.service(), keep).value();
  ASSERT_EQ(kept.size(), 3u);
  for (const KnowledgeItem& item : kept) {
    EXPECT_EQ(item.conflict_state, "resolved");
    // The kept item is resolved like the others but stays current and has no successor.
    EXPECT_EQ(item.validity_state, item.id == "item-c" ? "current" : "superseded") << item.id;
    EXPECT_EQ(item.superseded_by, item.id == "item-c" ? "" : "item-c") << item.id;
    EXPECT_EQ(w.Read<KnowledgeItem>("knowledge_item", item.id), item);
  }
}

// A candidate of a plain proposal, stored as a bundle import might store one.
Candidate PlainCandidate(std::string id, std::string type, std::string object) {
  // ValidCandidate builds an AI wiki synthesis, as the last test relies on. Clearing the workflow
  // sends the candidate down the plain path instead.
  Candidate c = knowledge::testing::ValidCandidate(std::move(id));
  c.workflow.clear();
  c.proposed_type = std::move(type);
  c.proposed_object.bytes = std::move(object);
  c.evidence_ids = std::vector<std::string>{"ev-a"};
  return c;
}

// Returns the encoded bytes rather than the item, since a candidate carries its proposal as a raw
// payload.
std::string CandidateItemBytes(std::string id, std::string body) {
  KnowledgeItem item = knowledge::testing::WorldItem(std::move(id), {"src-a"}, {"ev-a"});
  item.body = std::move(body);
  return EncodePayload(item).value();
}

std::string CandidateRelationBytes() {
  Relation r = knowledge::testing::ValidRelation("relation-new");
  // Points one end of the relation at an item that this world holds.
  r.to_id = "item-a";
  return EncodePayload(r).value();
}

TEST(CandidateResolution, RejectionWritesOnlyTheCandidateAndAResolvedOneStaysAsItIs) {
  VerdictWorld w;
  w.Put("candidate", PlainCandidate("candidate-item", "knowledge_item", CandidateItemBytes("item-new", "x")));
  Candidate got = ResolveCandidate(Context::Background(), w.service(), "candidate-item", false).value();
  EXPECT_EQ(got.resolution, "rejected");
  EXPECT_EQ(got.resolved_at, testing::kVerdictNow);
  EXPECT_EQ(w.Read<Candidate>("candidate", "candidate-item"), got);
  // A rejected proposal must leave no trace of the object it offered.
  EXPECT_FALSE(w.store().Get("knowledge_item", "item-new"));
  EXPECT_TRUE(w.store().OperationResult(stableID("op", {"resolve-candidate", "candidate-item", "false"})));

  const uint64_t seq = w.sequence();
  w.clock().Advance(1h);
  // Once rejected, neither answer changes anything: even an acceptance an hour later returns the
  // first result, with its original time.
  for (bool accept : {true, false}) {
    EXPECT_EQ(ResolveCandidate(Context::Background(), w.service(), "candidate-item", accept).value(), got);
  }
  EXPECT_EQ(w.sequence(), seq);
  EXPECT_FALSE(w.store().Get("knowledge_item", "item-new"));
}

TEST(CandidateResolution, AcceptanceWritesTheProposedBytesInTheSameCommit) {
  VerdictWorld w;
  const std::string bytes = CandidateItemBytes("item-new", "proposed");
  w.Put("candidate", PlainCandidate("candidate-item", "knowledge_item", bytes));
  const uint64_t seq = w.sequence();
  Candidate got = ResolveCandidate(Context::Background(), w.service(), "candidate-item", true).value();
  EXPECT_EQ(got.resolution, "accepted");
  EXPECT_EQ(w.sequence(), seq + 1);
  // Compares raw bytes, not decoded items, so encoding the proposal anew on acceptance would be
  // noticed if it changed a byte.
  EXPECT_EQ(w.Raw("knowledge_item", "item-new"), bytes);
  EXPECT_EQ(w.Read<Candidate>("candidate", "candidate-item"), got);
}

// Every refused proposal must leave its candidate open and the sequence where it was, which shows
// that a failure while adding the proposal stops the commit that would mark the candidate
// resolved.
TEST(CandidateResolution, OnlyContentCanBeAcceptedAndInvalidProposalsCommitNothing) {
  using namespace knowledge::testing;
  VerdictWorld w;
  struct Case {
    std::string type;
    std::string bytes;
    std::string want;  // empty: accepted
  };
  // The first four types are accepted. The next seven are properly encoded records refused for
  // their type alone. Three more have an acceptable type but no usable id: absent, blank, or in a
  // payload that is an array. The last has an id yet lacks the states an item needs, so it fails
  // later, in validation.
  const std::vector<Case> cases = {
      {"knowledge_item", CandidateItemBytes("item-new", "b"), ""},
      {"claim", EncodePayload(testing::VerdictClaim("claim-new", "wiki-managed", "dusk", "src-a", "ev-a")).value(), ""},
      {"entity", EncodePayload(ValidEntity("entity-new")).value(), ""},
      {"relation", CandidateRelationBytes(), ""},
      {"policy_grant", EncodePayload(ValidPolicyGrant("grant-new")).value(),
       R"(candidate proposed type "policy_grant" cannot be reviewed)"},
      {"source", EncodePayload(WorldSource("src-a", {"read", "index", "send"})).value(),
       R"(candidate proposed type "source" cannot be reviewed)"},
      {"deletion_job", EncodePayload(WorldJob("deletion-new", {"item-a"})).value(),
       R"(candidate proposed type "deletion_job" cannot be reviewed)"},
      {"policy_decision", EncodePayload(ValidPolicyDecision("decision-new")).value(),
       R"(candidate proposed type "policy_decision" cannot be reviewed)"},
      {"knowledge_schema", EncodePayload(ValidKnowledgeSchema("schema-new")).value(),
       R"(candidate proposed type "knowledge_schema" cannot be reviewed)"},
      {"alias_rule", EncodePayload(ValidAliasRule("alias-new")).value(),
       R"(candidate proposed type "alias_rule" cannot be reviewed)"},
      {"wiki_page", EncodePayload(ValidWikiPage("wiki-new")).value(),
       R"(candidate proposed type "wiki_page" cannot be reviewed)"},
      {"knowledge_item", R"({"title":"no id"})", "candidate proposed object has no id"},
      {"knowledge_item", R"({"id":"  "})", "candidate proposed object has no id"},
      {"knowledge_item", R"(["item-x"])", "candidate proposed object has no id"},
      {"knowledge_item", R"({"id":"item-half","body":"no states"})", "knowledge_item"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own candidate because all of them share one world, where a resolved
    // candidate would answer for the next case.
    const std::string id = Sprintf("candidate-%d", ++n);
    w.Put("candidate", PlainCandidate(id, c.type, c.bytes));
    // Taken after the candidate is stored, so that this write is not counted as the verdict's.
    const uint64_t seq = w.sequence();
    auto got = ResolveCandidate(Context::Background(), w.service(), id, true);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.type << ": " << got.error().Text();
      EXPECT_EQ(got->resolution, "accepted");
      EXPECT_EQ(w.sequence(), seq + 1);
      continue;
    }
    const std::string text = got ? "no error" : got.error().Text();
    // Looks for a part of the message, because the last case expects just the type name within a
    // longer validation text.
    EXPECT_NE(text.find(c.want), std::string::npos) << c.type << " " << c.bytes << ": " << text;
    EXPECT_EQ(w.sequence(), seq) << c.type;
    EXPECT_FALSE(w.Read<Candidate>("candidate", id).resolved_at) << c.type;
  }
  // What was refused is not in the store either.
  EXPECT_FALSE(w.store().Get("policy_grant", "grant-new"));
  // The refused source proposal would have added send to an existing source; its operations must
  // be the original two.
  EXPECT_EQ(w.Read<Source>("source", "src-a").authorized_ops, (std::vector<std::string>{"read", "index"}));
}

// The hook edits the target between read and commit. Unlike an item verdict this is not retried:
// the error reaches the caller, the edit survives and the candidate stays open.
TEST(CandidateResolution, AnUpdateWhoseTargetChangedAfterTheReadIsRefused) {
  VerdictWorld w;
  w.Put("candidate", PlainCandidate("candidate-update", "knowledge_item", CandidateItemBytes("item-a", "proposed")));
  w.service().verdictBeforeCommitHook = [&] {
    KnowledgeItem other = w.Read<KnowledgeItem>("knowledge_item", "item-a");
    other.body = "the user's own edit";
    w.Put("knowledge_item", other);
    w.service().verdictBeforeCommitHook = nullptr;
  };
  auto got = ResolveCandidate(Context::Background(), w.service(), "candidate-update", true);
  EXPECT_EQ(got ? "no error" : got.error().Text(), "knowledge object precondition failed");
  EXPECT_EQ(w.Read<KnowledgeItem>("knowledge_item", "item-a").body, "the user's own edit");
  EXPECT_FALSE(w.Read<Candidate>("candidate", "candidate-update").resolved_at);
}

// item-new did not exist when the proposal was read, so the commit demands its absence, and the
// object the hook creates breaks that condition.
TEST(CandidateResolution, ACreationMeetsAnObjectMadeMeanwhileAndIsRefused) {
  VerdictWorld w;
  w.Put("candidate", PlainCandidate("candidate-new", "knowledge_item", CandidateItemBytes("item-new", "proposed")));
  w.service().verdictBeforeCommitHook = [&] {
    w.Put("knowledge_item", knowledge::testing::WorldItem("item-new", {"src-b"}, {"ev-b"}));
    w.service().verdictBeforeCommitHook = nullptr;
  };
  auto got = ResolveCandidate(Context::Background(), w.service(), "candidate-new", true);
  EXPECT_EQ(got ? "no error" : got.error().Text(), "knowledge object precondition failed");
  // The proposal names src-a and the other writer src-b, so the source tells whose object was
  // kept.
  EXPECT_EQ(w.Read<KnowledgeItem>("knowledge_item", "item-new").source_ids, (std::vector<std::string>{"src-b"}));
}

TEST(CandidateResolution, TheBarrierHidesTheCandidateItsEvidenceAndItsTarget) {
  struct Case {
    const char* barred;
    std::string want;
  };
  // The candidate's own id is checked first, then its evidence, then the proposal's target; each
  // case bars one of them and expects that id in the message.
  const Case cases[] = {
      {"candidate-b", "knowledge object candidate-b is behind an active deletion barrier"},
      {"ev-a", "knowledge object ev-a is behind an active deletion barrier"},
      {"item-a", "knowledge object item-a is behind an active deletion barrier"},
  };
  for (const Case& c : cases) {
    // A new world for each case keeps one case's barrier from refusing the next.
    VerdictWorld w;
    w.Put("candidate", PlainCandidate("candidate-b", "knowledge_item", CandidateItemBytes("item-a", "proposed")));
    w.Bar({c.barred});
    const uint64_t seq = w.sequence();
    auto got = ResolveCandidate(Context::Background(), w.service(), "candidate-b", true);
    EXPECT_EQ(got ? "no error" : got.error().Text(), c.want);
    EXPECT_EQ(w.sequence(), seq);
  }
  VerdictWorld w;
  // An unknown id is not stopped by the barrier check; the refusal comes from the read of the
  // candidate.
  auto missing = ResolveCandidate(Context::Background(), w.service(), "candidate-none", false);
  EXPECT_EQ(missing ? "no error" : missing.error().Text(), "knowledge object not found");
}

// The hook runs a complete second resolution while the first waits to commit, so the first one's
// condition on the candidate no longer holds.
TEST(CandidateResolution, AResolutionThatLosesTheRaceAnswersWithTheWinnersCandidate) {
  VerdictWorld w;
  w.Put("candidate", PlainCandidate("candidate-race", "knowledge_item", CandidateItemBytes("item-new", "p")));
  Candidate winner;
  w.service().verdictBeforeCommitHook = [&] {
    w.service().verdictBeforeCommitHook = nullptr;
    w.clock().Advance(1ms);  // the winner's time differs, so its manifest does
    winner = ResolveCandidate(Context::Background(), w.service(), "candidate-race", true).value();
  };
  Candidate got = ResolveCandidate(Context::Background(), w.service(), "candidate-race", true).value();
  EXPECT_EQ(got, winner);
  EXPECT_EQ(w.Read<Candidate>("candidate", "candidate-race"), winner);
  // The outer call took its time before the clock moved, so a result 1 ms later can only be the
  // inner call's record.
  EXPECT_EQ(winner.resolved_at, testing::kVerdictNow.Add(1ms));
}

TEST(CandidateResolution, AnAIWikiSynthesisIsHandedToItsOwnResolution) {
  VerdictWorld w;
  w.Put("candidate", knowledge::testing::ValidCandidate("candidate-ai"));
  Candidate got = ResolveCandidate(Context::Background(), w.service(), "candidate-ai", false).value();
  EXPECT_EQ(got.resolution, "rejected");
  EXPECT_EQ(w.Read<Candidate>("candidate", "candidate-ai"), got);
  // The operation recorded is the hook's own, and the plain resolve-candidate operation must be
  // missing, which shows that the two paths do not both write.
  EXPECT_TRUE(w.store().OperationResult(stableID("op", {"reject-ai-wiki", "candidate-ai"})));
  EXPECT_FALSE(w.store().OperationResult(stableID("op", {"resolve-candidate", "candidate-ai", "false"})));

  // Without the search package's hook the hand-off cannot happen.
  knowledge::testing::ServiceWorld bare;
  bare.Add("candidate", knowledge::testing::ValidCandidate("candidate-ai"));
  bare.Commit();
  std::unique_ptr<Service> service = bare.Open();
  auto refused = ResolveCandidate(Context::Background(), *service, "candidate-ai", true);
  // The refusal comes before any call through the hook, so an unset hook gives an error and not a
  // crash.
  EXPECT_EQ(refused ? "no error" : refused.error().Text(), "AI Wiki synthesis resolution is unavailable");
}

}  // namespace
}  // namespace kestrune::knowledge::govern
