#include "knowledge/govern/deletion_closure.h"

#include <gtest/gtest.h>

#include <set>

#include "knowledge/service_test_world.h"

namespace kestrune::knowledge::govern {
namespace {

namespace kt = knowledge::testing;
using Strings = std::vector<std::string>;

const Time kClosureAt = Time::Date(2026, 6, 1, 12, 0, 0, 0);

// A library over two sources of two lineages: a page citing a claim on each, an
// item on each, and around src-b a chain of runs, receipts, decisions, audits and
// reports that a deletion of src-b must take; committed for real in one commit.
class ClosureWorld {
 public:
  ClosureWorld() : clock_(kClosureAt) {}

  void AddSourceWithEvidence(const std::string& src, const std::string& lineage, const std::string& text) {
    Source s = kt::WorldSource(src);
    s.title = "Title of " + src;
    s.lineage_id = lineage;
    w.Add("source", s);
    Snapshot snap = kt::WorldSnapshot("snap-" + src, src, text);
    w.Add("snapshot", snap);
    EvidenceSpan e = kt::WorldSpan("ev-" + src, snap);
    e.end = static_cast<int64_t>(text.size());
    e.span_hash = hashBytes(text);
    w.Add("evidence_span", e);
  }
  Claim AddClaim(const std::string& id, const std::string& page, const std::string& src, std::string value) {
    Claim c = kt::ValidClaim(id, page);
    c.source_ids = {src};
    c.evidence_ids = {"ev-" + src};
    c.value = std::move(value);
    w.Add("claim", c);
    return c;
  }
  void AddPage(const std::string& id, Strings sources, Strings claims) {
    WikiPage p = kt::ValidWikiPage(id);
    p.slug = id;
    p.source_ids = std::move(sources);
    p.claim_ids = std::move(claims);
    p.current_revision_id = "rev-" + id;
    w.Add("wiki_page", p);
    WikiRevision r = kt::ValidWikiRevision("rev-" + id, id);
    r.source_ids = p.source_ids;
    w.Add("wiki_revision", r);
  }
  // The two-source base every test starts from.
  void AddBase() {
    AddSourceWithEvidence("src-a", "lineage-a", "Kestrels hover over fields.");
    AddSourceWithEvidence("src-b", "lineage-b", "Herons wade at dawn.");
    AddPage("wiki-1", {"src-a", "src-b"}, {"claim-a", "claim-b"});
    AddClaim("claim-a", "wiki-1", "src-a", "Kestrels hover.");
    AddClaim("claim-b", "wiki-1", "src-b", "Herons wade.");
    w.Add("knowledge_item", kt::WorldItem("item-a", {"src-a"}, {"ev-src-a"}));
    w.Add("knowledge_item", kt::WorldItem("item-b", {"src-b"}, {"ev-src-b"}));
  }

  DeletionClosure Closure(Strings targets) {
    auto c = deletionClosure(w.store(), targets, clock_);
    EXPECT_TRUE(c) << c.error().Text();
    return c.value_or(DeletionClosure{});
  }
  // Commits the closure's upserts as a barrier commit would, under their preconditions.
  void CommitUpserts(const DeletionClosure& c) {
    CommitRequest req{.operation_id = "",
                      .reason = "barrier",
                      .mutations = c.upserts,
                      .preconditions = c.preconditions,
                      .expected_sequence = 0};
    auto r = w.store().Commit(Context::Background(), req);
    ASSERT_TRUE(r) << r.error().Text();
  }
  template <class T>
  T Upserted(const DeletionClosure& c, std::string_view type, std::string_view id) {
    for (const Mutation& m : c.upserts) {
      if (m.type == type && m.id == id) {
        T out;
        EXPECT_FALSE(DecodePayload(m.value, &out));
        return out;
      }
    }
    ADD_FAILURE() << "no upsert of " << type << "/" << id;
    return {};
  }
  static Strings UpsertKeys(const DeletionClosure& c) {
    Strings out;
    for (const Mutation& m : c.upserts) out.push_back(m.type + "/" + m.id);
    return out;
  }

  kt::ServiceWorld w;
  FakeClock clock_;
};

bool Has(const DeletionClosure& c, std::string_view id) {
  return std::ranges::find(c.ids, id) != c.ids.end();
}

TEST(DeletionClosure, ALoneTargetGoesAloneWithNoRewrites) {
  ClosureWorld cw;
  cw.AddBase();
  cw.w.Add("knowledge_item", kt::WorldItem("item-alone", {}, {}));
  cw.w.Commit();
  DeletionClosure c = cw.Closure({"item-alone"});
  EXPECT_EQ(c.ids, Strings{"item-alone"});
  EXPECT_TRUE(c.upserts.empty());
  EXPECT_TRUE(c.preconditions.empty());
}

TEST(DeletionClosure, ASourceTakesEverythingRestingOnItAndSurvivorsAreRewritten) {
  ClosureWorld cw;
  cw.AddBase();
  cw.w.Commit();  // receipts and sets name a committed sequence
  // The chain behind src-b: a run over its snapshot, a decision over it, the audit
  // of that decision and a later run that names the audit only in its parameters.
  DerivationRun run = kt::ValidDerivationRun("run-b");
  run.input_snapshot_ids = Strings{"snap-src-b"};
  run.evidence_ids = Strings{"ev-src-b"};
  run.output_ids = Strings{"item-b"};
  cw.w.Add("derivation_run", run);
  PolicyDecision dec = kt::ValidPolicyDecision("decision-b");
  dec.grant_ids = {};
  dec.allowed = false;
  dec.source_ids = {"src-b"};
  cw.w.Add("policy_decision", dec);
  cw.w.Add("ai_raw_audit", [] {
    AIRawAudit a = kt::ValidAIRawAudit("audit-b");
    a.input_policy_decision_id = "decision-b";
    return a;
  }());
  DerivationRun synth = kt::ValidDerivationRun("run-synth");
  synth.input_snapshot_ids = Strings{"snap-src-a"};
  synth.evidence_ids = Strings{"ev-src-a"};
  synth.output_ids = Strings{"item-a"};
  synth.parameters = {{"raw_audit_id", "audit-b"}};
  cw.w.Add("derivation_run", synth);
  ContextReceipt receipt = kt::ValidContextReceipt("receipt-b");
  (*receipt.entries)[0].object_id = "item-a";
  (*receipt.entries)[0].source_id = "src-b";
  cw.w.Add("context_receipt", receipt);
  cw.w.Add("context_receipt", [] {
    ContextReceipt r = kt::ValidContextReceipt("receipt-a");
    (*r.entries)[0].object_id = "item-a";
    return r;
  }());
  Candidate cand = kt::ValidCandidate("candidate-b");
  cand.evidence_ids = Strings{"ev-src-b"};
  cw.w.Add("candidate", cand);
  // Compilation runs over src-b's snapshot, and over src-a alone.
  KnowledgeCompilationRun compiled_b = kt::ValidCompilationRun("compilation-b");
  compiled_b.source_ids = Strings{"src-b"};
  compiled_b.inputs[0].source_id = "src-b";
  compiled_b.inputs[0].snapshot_id = "snap-src-b";
  compiled_b.inputs[0].evidence_ids = Strings{"ev-src-b"};
  cw.w.Add("compilation_run", compiled_b);
  KnowledgeCompilationRun compiled_a = kt::ValidCompilationRun("compilation-a");
  compiled_a.source_ids = Strings{"src-a"};
  compiled_a.inputs[0].source_id = "src-a";
  compiled_a.inputs[0].snapshot_id = "snap-src-a";
  compiled_a.inputs[0].evidence_ids = Strings{"ev-src-a"};
  cw.w.Add("compilation_run", compiled_a);
  KnowledgeEvent ev = kt::ValidKnowledgeEvent("event-b");
  ev.source_ids = {"src-b"};
  cw.w.Add("knowledge_event", ev);
  KnowledgeEvent ev_run = kt::ValidKnowledgeEvent("event-synth");
  ev_run.derivation_id = "run-synth";
  cw.w.Add("knowledge_event", ev_run);
  // Entities with all, some and no sources deleted.
  for (auto [id, sources] :
       {std::pair{"entity-b", Strings{"src-b"}}, std::pair{"entity-ab", Strings{"src-a", "src-b"}},
        std::pair{"entity-none", Strings{}}}) {
    Entity e = kt::ValidEntity(id);
    e.source_ids = sources;
    cw.w.Add("entity", e);
  }
  Relation rel = kt::ValidRelation("relation-b");
  rel.from_id = "claim-b";
  rel.to_id = "entity-ab";
  cw.w.Add("relation", rel);
  PolicyGrant grant = kt::ValidPolicyGrant("grant-b");
  grant.source_ids = {"src-b", "src-a"};
  cw.w.Add("policy_grant", grant);
  KnowledgeSet with_query = kt::ValidKnowledgeSet("set-query");
  with_query.source_ids = {"src-b", "src-a"};
  with_query.materialized_object_ids = {"item-b", "item-a"};
  cw.w.Add("knowledge_set", with_query);
  KnowledgeSet only_pins = kt::ValidKnowledgeSet("set-pins");
  only_pins.query = "";
  only_pins.pinned_item_ids = {"item-b"};
  only_pins.materialized_object_ids = {"item-b"};
  cw.w.Add("knowledge_set", only_pins);
  KnowledgeSet untouched = kt::ValidKnowledgeSet("set-untouched");
  untouched.query = "";
  untouched.pinned_item_ids = {"item-a"};
  untouched.materialized_object_ids = {"item-a"};
  cw.w.Add("knowledge_set", untouched);
  cw.w.Commit();

  DeletionClosure c = cw.Closure({"src-b"});
  const Strings want_ids = {"audit-b",   "candidate-b", "claim-b",    "compilation-b", "decision-b",
                            "entity-b",  "ev-src-b",    "event-b",    "event-synth",   "item-b",
                            "receipt-b", "relation-b",  "rev-wiki-1", "run-b",         "run-synth",
                            "set-pins",  "snap-src-b",  "src-b"};
  EXPECT_EQ(c.ids, want_ids);
  EXPECT_FALSE(Has(c, "receipt-a"));
  EXPECT_FALSE(Has(c, "compilation-a"));

  const std::string redaction = deletionRevisionID("wiki-1", Strings{"src-a"}, Strings{"claim-a"});
  const Strings want_upserts = {"wiki_page/wiki-1", "wiki_revision/" + redaction, "knowledge_set/set-query",
                                "entity/entity-ab", "policy_grant/grant-b"};
  EXPECT_EQ(ClosureWorld::UpsertKeys(c), want_upserts);
  EXPECT_EQ(c.preconditions.size(), 4u);  // the new revision has no stored form

  WikiPage page = cw.Upserted<WikiPage>(c, "wiki_page", "wiki-1");
  EXPECT_EQ(page.claim_ids, Strings{"claim-a"});
  EXPECT_EQ(page.body, "Kestrels hover.");
  EXPECT_EQ(page.current_revision_id, redaction);
  EXPECT_EQ(cw.Upserted<KnowledgeSet>(c, "knowledge_set", "set-query").materialized_object_ids,
            Strings{"item-a"});
  EXPECT_EQ(cw.Upserted<Entity>(c, "entity", "entity-ab").source_ids, Strings{"src-a"});
  PolicyGrant revoked = cw.Upserted<PolicyGrant>(c, "policy_grant", "grant-b");
  EXPECT_TRUE(revoked.revoked_at.has_value());
  EXPECT_EQ(revoked.source_ids, grant.source_ids);

  // The barrier commit of these upserts passes the store's checks.
  cw.CommitUpserts(c);

  // The same targets over the same state give the same ids and upserts.
  // Computed again over its own result, the page keeps its redaction revision and
  // the grant, revoked already, is written unchanged.
  DeletionClosure again = cw.Closure(c.ids);
  EXPECT_EQ(again.ids, c.ids);
  EXPECT_EQ(ClosureWorld::UpsertKeys(again), (Strings{"wiki_page/wiki-1", "policy_grant/grant-b"}));
  EXPECT_EQ(cw.Upserted<PolicyGrant>(again, "policy_grant", "grant-b"), revoked);
}

TEST(DeletionClosure, TheSameTargetsOverTheSameStateGiveTheSameResult) {
  ClosureWorld cw;
  cw.AddBase();
  cw.w.Commit();
  DeletionClosure one = cw.Closure({"src-b"});
  DeletionClosure two = cw.Closure({"src-b"});
  EXPECT_EQ(one.ids, two.ids);
  EXPECT_EQ(ClosureWorld::UpsertKeys(one), ClosureWorld::UpsertKeys(two));
  for (size_t i = 0; i < one.upserts.size() && i < two.upserts.size(); ++i) {
    EXPECT_EQ(one.upserts[i].value, two.upserts[i].value)
        << one.upserts[i].id;  // the fake clock stands still
  }
}

// Deleting one source of a two-source page twice over (the barrier, then the plan
// from the barrier's closure): the plan keeps the page's redaction revision, which
// the barrier wrote and made current, and its upserts commit.
TEST(DeletionClosure, TheClosureOfAClosureKeepsTheRedactionRevision) {
  ClosureWorld cw;
  cw.AddBase();
  cw.w.Commit();
  DeletionClosure barrier = cw.Closure({"src-b"});
  cw.CommitUpserts(barrier);
  const std::string redaction = deletionRevisionID("wiki-1", Strings{"src-a"}, Strings{"claim-a"});
  cw.clock_.Advance(std::chrono::minutes(3));

  DeletionClosure plan = cw.Closure(barrier.ids);
  EXPECT_EQ(plan.ids, barrier.ids);
  EXPECT_FALSE(Has(plan, redaction));
  for (const Mutation& m : plan.upserts) EXPECT_NE(m.type, "wiki_revision") << m.id;
  cw.CommitUpserts(plan);
  WikiPage page;
  ASSERT_TRUE(cw.w.store().Get("wiki_page", "wiki-1", &page));
  EXPECT_EQ(page.current_revision_id, redaction);

  // A revision with the derived id that is not the page's current one goes, and the
  // new revision's id takes the rewrite time.
  WikiPage moved = page;
  moved.current_revision_id = "rev-wiki-other";
  WikiRevision other = kt::ValidWikiRevision("rev-wiki-other", "wiki-1");
  cw.w.Add("wiki_revision", other);
  cw.w.Add("wiki_page", moved);
  cw.w.Commit();
  DeletionClosure third = cw.Closure(barrier.ids);
  EXPECT_TRUE(Has(third, redaction));
  WikiPage rewritten = cw.Upserted<WikiPage>(third, "wiki_page", "wiki-1");
  EXPECT_NE(rewritten.current_revision_id, redaction);
  EXPECT_EQ(rewritten.current_revision_id,
            stableID("revision", {"deletion-redaction", "wiki-1", "src-a", "claim-a",
                                  FormatRFC3339Nano(kClosureAt.Add(std::chrono::minutes(3)))}));
}

TEST(DeletionClosure, EvidenceLossJoinsUnlessTheUserWroteIt) {
  ClosureWorld cw;
  cw.AddBase();
  // A user's claim on src-b, on a page of its own that keeps src-a.
  cw.AddPage("wiki-user", {"src-a"}, {"claim-user"});
  Claim mine = cw.AddClaim("claim-user", "wiki-user", "src-b", "My own words.");
  mine.assertion_state = "user_authored";
  cw.w.Add("claim", mine);
  // A page keeping a source but losing its only claim: an empty body is no page.
  cw.AddPage("wiki-b", {"src-a"}, {"claim-only-b"});
  cw.AddClaim("claim-only-b", "wiki-b", "src-b", "Herons only.");
  // An item touched only because its superseding item goes later in the pass.
  KnowledgeItem older = kt::WorldItem("item-0-older", {"src-a"}, {"ev-src-a"});
  older.superseded_by = "item-b";
  older.validity_state = "superseded";
  cw.w.Add("knowledge_item", older);
  // The user's own item losing all of its evidence.
  KnowledgeItem own = kt::WorldItem("item-user", {"src-a", "src-b"}, {"ev-src-b"});
  own.assertion_state = "user_authored";
  own.capture_mode = "user_authored";
  own.title = "My heron note";
  own.body = "Herons, in my words.";
  cw.w.Add("knowledge_item", own);
  cw.w.Commit();

  DeletionClosure c = cw.Closure({"src-b"});
  EXPECT_FALSE(Has(c, "claim-user"));
  EXPECT_TRUE(Has(c, "claim-only-b"));
  EXPECT_TRUE(Has(c, "wiki-b"));
  EXPECT_TRUE(Has(c, "rev-wiki-b"));
  EXPECT_FALSE(Has(c, "item-0-older"));
  Claim archived = cw.Upserted<Claim>(c, "claim", "claim-user");
  EXPECT_EQ(archived.lifecycle_state, "archived");
  EXPECT_EQ(archived.value, "My own words.");
  EXPECT_TRUE(archived.evidence_ids.empty());
  EXPECT_FALSE(Has(c, "item-user"));
  KnowledgeItem kept = cw.Upserted<KnowledgeItem>(c, "knowledge_item", "item-user");
  EXPECT_EQ(kept.title, own.title);
  EXPECT_EQ(kept.body, own.body);
  EXPECT_EQ(kept.source_ids, Strings{"src-a"});
  EXPECT_TRUE(kept.evidence_ids.empty());
  KnowledgeItem current = cw.Upserted<KnowledgeItem>(c, "knowledge_item", "item-0-older");
  EXPECT_EQ(current.superseded_by, "");
  EXPECT_EQ(current.validity_state, "current");
  cw.CommitUpserts(c);
}

TEST(DeletionClosure, PagesConflictsAndLintReports) {
  ClosureWorld cw;
  cw.AddBase();
  // A page whose claims and sources all go takes its claims and revisions.
  cw.AddPage("wiki-bonly", {"src-b"}, {"claim-bonly"});
  cw.AddClaim("claim-bonly", "wiki-bonly", "src-b", "Herons.");
  ClaimConflict two_left = kt::ValidClaimConflict("conflict-kept");
  two_left.claim_ids = Strings{"claim-a", "claim-bonly", "claim-a2"};
  two_left.evidence_ids = Strings{"ev-src-a"};
  cw.AddClaim("claim-a2", "wiki-1", "src-a", "Kestrels dive.");
  ClaimConflict one_left = kt::ValidClaimConflict("conflict-gone");
  one_left.claim_ids = Strings{"claim-a", "claim-b"};
  one_left.evidence_ids = Strings{"ev-src-a", "ev-src-b"};
  for (const ClaimConflict& x : {two_left, one_left}) cw.w.Add("claim_conflict", x);
  WikiLintReport lint = kt::ValidWikiLintReport("lint-b");
  cw.w.Add("knowledge_schema", kt::ValidKnowledgeSchema("schema-1"));
  lint.findings[0].related_ids = {"ev-src-b"};
  cw.w.Add("wiki_lint_report", lint);
  cw.w.Commit();

  DeletionClosure c = cw.Closure({"src-b"});
  for (const char* id : {"wiki-bonly", "claim-bonly", "rev-wiki-bonly", "conflict-gone", "lint-b"}) {
    EXPECT_TRUE(Has(c, id)) << id;
  }
  EXPECT_FALSE(Has(c, "conflict-kept"));
  ClaimConflict kept = cw.Upserted<ClaimConflict>(c, "claim_conflict", "conflict-kept");
  EXPECT_EQ(kept.claim_ids, (Strings{"claim-a", "claim-a2"}));
}

// A set that joins in the rewrites draws in what names it: the closure runs again
// until a round adds nothing, so the decision over the set goes with it.
TEST(DeletionClosure, ASetJoiningInTheRewritesTakesTheDecisionNamingIt) {
  ClosureWorld cw;
  cw.AddBase();
  cw.w.Commit();
  KnowledgeSet pins = kt::ValidKnowledgeSet("set-pins");
  pins.query = "";
  pins.pinned_item_ids = {"item-b"};
  pins.materialized_object_ids = {"item-b"};
  cw.w.Add("knowledge_set", pins);
  PolicyDecision dec = kt::ValidPolicyDecision("decision-set");
  dec.grant_ids = {};
  dec.allowed = false;
  dec.knowledge_set_ids = {"set-pins"};
  cw.w.Add("policy_decision", dec);
  AIRawAudit audit = kt::ValidAIRawAudit("audit-set");
  audit.input_policy_decision_id = "decision-set";
  cw.w.Add("ai_raw_audit", audit);
  cw.w.Commit();
  DeletionClosure c = cw.Closure({"item-b"});
  EXPECT_EQ(c.ids, (Strings{"audit-set", "decision-set", "item-b", "set-pins"}));
  EXPECT_TRUE(c.upserts.empty()) << ::testing::PrintToString(ClosureWorld::UpsertKeys(c));
}

}  // namespace
}  // namespace kestrune::knowledge::govern
