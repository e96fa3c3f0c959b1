/*
 * Runs the store-wide checks against an in-memory store of fixture records and compares the text
 * of the first violation, empty when the state holds. InvariantStore keeps encoded payloads by
 * type and id and builds a StoreView over them; Upsert and Purge make the mutations that are
 * checked on top. One group of tests pins single verdicts, a second repeats checks with a record
 * cache or with payloads read ahead and expects equal text, and a third compares the incremental
 * check with the whole one over generated commits. The order of steps matters there: a cache, the
 * dependents and the store carry over from one step to the next. The last test covers grantAllows
 * alone, on copies of one grant and one decision.
 */
#include "knowledge/invariants.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "base/format.h"
#include "knowledge/validation_fixtures.h"

namespace kestrune::knowledge {
namespace {

using namespace knowledge::testing;

// A loaded store in memory: payloads per type and id, read back verified by hash.
class InvariantStore {
 public:
  // Together these records form a state that keeps every rule, which the tests build on by
  // changing one thing at a time. No claim_conflict is stored, and the other records are stored
  // once per type, so an id such as claim-2 or grant-9 is missing until a mutation brings it.
  InvariantStore() {
    Put("source", ValidSource());
    Put("snapshot", ValidSnapshot());
    Put("evidence_span", ValidEvidenceSpan());
    Put("knowledge_item", ValidKnowledgeItem());
    Put("wiki_page", ValidWikiPage());
    Put("wiki_revision", ValidWikiRevision());
    Put("claim", ValidClaim());
    Put("entity", ValidEntity());
    Put("knowledge_schema", ValidKnowledgeSchema());
    Put("wiki_lint_report", ValidWikiLintReport());
    Put("relation", ValidRelation());
    Put("derivation_run", ValidDerivationRun());
    Put("knowledge_set", ValidKnowledgeSet());
    Put("policy_grant", ValidPolicyGrant());
    Put("policy_decision", ValidPolicyDecision());
    Put("ai_raw_audit", ValidAIRawAudit());
    Put("compilation_run", ValidCompilationRun());
    Put("context_receipt", ValidContextReceipt());
  }

  template <class T>
  void Put(const std::string& type, const T& v) {
    // The key is the record's own id, so putting a changed record with the same id replaces the
    // earlier payload, and with it the hash that the next View gives.
    payloads_[type][v.id] = *EncodePayload(v);
  }
  // Takes the bytes as they are, without encoding a record. This is how a payload that cannot
  // decode gets into the store, or one whose texts a test has prepared itself; the id is the
  // caller's and is not compared with the one inside the payload.
  void PutRaw(const std::string& type, const std::string& id, std::string payload) {
    payloads_[type][id] = std::move(payload);
  }
  // Erasing an id that is not there changes nothing. The type may stay behind with no ids, but
  // View adds a type to its live map only when it meets an id, so the check does not see the empty
  // type.
  void Remove(const std::string& type, const std::string& id) { payloads_[type].erase(id); }
  // The payload and its hash stay as they were; only reading the object fails from now on. One
  // object can be marked at a time, since a second call replaces the first mark.
  void Damage(const std::string& type, const std::string& id) { damaged_ = type + "/" + id; }

  // Makes a commit's mutations the stored state, without checking them. Callers run it only after
  // the check has passed. The order is kept because a purge and an upsert of one id within a
  // commit leave different states depending on which comes last.
  void Apply(const std::vector<Mutation>& mutations) {
    for (const Mutation& m : mutations) {
      if (m.action == kMutationPurge) {
        payloads_[m.type].erase(m.id);
      } else {
        payloads_[m.type][m.id] = m.value;
      }
    }
  }
  bool Has(const std::string& type, const std::string& id) const {
    auto t = payloads_.find(type);
    return t != payloads_.end() && t->second.contains(id);
  }

  // Hashes are computed from the payloads on each call, so the view describes the store at that
  // moment. After an edit a new view is needed: an older one still lists the old hash, and reading
  // the edited object through it fails. The reader captures this store, which must therefore
  // outlive the view.
  StoreView View() const {
    StoreView view;
    for (const auto& [type, ids] : payloads_) {
      for (const auto& [id, payload] : ids) view.live[type][id] = hashBytes(payload);
    }
    view.read = [this](std::string_view type, std::string_view id, std::string_view hash) -> Result<std::string> {
      // Comes before the hash comparison, because a damaged object still has its matching payload
      // here; without this branch it would be read without an error.
      if (damaged_ == std::string(type) + "/" + std::string(id))
        return Fail(Error::New("knowledge object failed verification"));
      // The lookup throws for an object the store does not hold, so a check that asked for
      // something outside the live objects would stop the test with an exception and not with a
      // verdict.
      const std::string& payload = payloads_.at(std::string(type)).at(std::string(id));
      if (hashBytes(payload) != hash) return Fail(Error::New("knowledge object failed verification"));
      return payload;
    };
    // Stays at 1 however many commits a test applies. The receipt cases depend on it: a receipt
    // with commit sequence 1 is at the head and passes, one with sequence 2 is refused as
    // uncommitted.
    view.head_sequence = 1;
    return view;
  }

  // Checks the mutations on a fresh view and leaves the store alone, so several calls on one store
  // all start from the same state, whatever the earlier calls tried to commit.
  Error Check(const std::vector<Mutation>& mutations, bool allow_rewrite = false) const {
    return validateProspectiveState(View(), mutations, allow_rewrite);
  }

  // Returned by reference on purpose: ReadAhead keeps string views into these payloads, which
  // would dangle if it walked a temporary copy.
  const std::map<std::string, std::map<std::string, std::string>>& Payloads() const { return payloads_; }
  bool Damaged(const std::string& type, const std::string& id) const { return damaged_ == type + "/" + id; }

 private:
  // Both levels are ordered maps, so ids come out in ascending byte order, the same order
  // LiveIndex has. ReadAhead fills its objects by position and relies on the two orders being
  // equal.
  std::map<std::string, std::map<std::string, std::string>> payloads_;
  std::string damaged_;
};

template <class T>
Mutation Upsert(const std::string& type, const T& v) {
  // Encodes the same way Put does, so an upsert of an unchanged fixture record carries exactly the
  // bytes already stored. The immutable checks need that to tell a harmless repeat from a rewrite.
  return Mutation{std::string(kMutationUpsert), type, v.id, *EncodePayload(v)};
}
Mutation Purge(const std::string& type, const std::string& id) {
  return Mutation{std::string(kMutationPurge), type, id, ""};
}

TEST(ValidateProspectiveState, TheFixtureStateHolds) {
  InvariantStore store;
  EXPECT_EQ(store.Check({}).Text(), "");
}

TEST(ValidateProspectiveState, ImmutableObjects) {
  InvariantStore store;
  const Snapshot snap = ValidSnapshot();
  Snapshot other = snap;
  other.mime = "text/plain";
  // The leading space leaves the decoded record the same but changes the bytes. The case below is
  // refused, which shows that the rule for immutable types compares payloads byte for byte and not
  // the records they decode to.
  const std::string spaced = " " + *EncodePayload(snap);
  const Mutation same = Upsert("snapshot", snap);
  const Mutation changed = Upsert("snapshot", other);
  const Mutation whitespace{"upsert", "snapshot", snap.id, spaced};
  EXPECT_EQ(store.Check({same}).Text(), "");
  EXPECT_EQ(store.Check({whitespace}).Text(), "immutable snapshot/snapshot-1 cannot be rewritten");
  EXPECT_EQ(store.Check({whitespace}, true).Text(), "");
  // The purge runs first, so the upsert after it finds no live payload to differ from and counts
  // as a new object. Even an immutable id can thus get other content within one commit.
  EXPECT_EQ(store.Check({Purge("snapshot", snap.id), changed}).Text(), "");
  Snapshot fresh = ValidSnapshot("snapshot-2");
  Snapshot fresh_other = fresh;
  fresh_other.mime = "text/markdown";
  // Neither payload is in the store. The first upsert makes snapshot-2 live within the commit, and
  // the second is then compared with it, so the rule also covers objects that the same commit has
  // just added.
  EXPECT_EQ(store.Check({Upsert("snapshot", fresh), Upsert("snapshot", fresh_other)}).Text(),
            "immutable snapshot/snapshot-2 cannot be rewritten");
  // A type that is not immutable may change.
  Source renamed = ValidSource();
  renamed.title = "Renamed";
  EXPECT_EQ(store.Check({Upsert("source", renamed)}).Text(), "");
}

// The commit's mutations apply in their order, each on the state the earlier ones left,
// and objects they add take their place among the live ones by id.
TEST(ValidateProspectiveState, MutationsApplyInTheirOrder) {
  InvariantStore store;
  const EvidenceSpan on_new = ValidEvidenceSpan("evidence-2", "snapshot-2");
  struct Case {
    std::string_view name;
    std::vector<Mutation> mutations;
    std::string_view want;
  };
  const Case cases[] = {
      {"added then purged",
       {Upsert("snapshot", ValidSnapshot("snapshot-2")), Purge("snapshot", "snapshot-2"), Upsert("evidence_span", on_new)},
       "evidence_span/evidence-2 references missing snapshot/snapshot-2"},
      {"purged then added", {Purge("snapshot", "snapshot-2"), Upsert("snapshot", ValidSnapshot("snapshot-2")),
                             Upsert("evidence_span", on_new)}, ""},
      {"live purged then restored", {Purge("source", "source-1"), Upsert("source", ValidSource())}, ""},
      {"live purged", {Purge("source", "source-1")}, "compilation_run/compilation-1 references missing source/source-1"},
      {"purged twice", {Purge("snapshot", "snapshot-9"), Purge("snapshot", "snapshot-9")}, ""},
      // Both new snapshots name a missing source; the lower id is reported first.
      {"added around the live ids",
       {Upsert("snapshot", ValidSnapshot("snapshot-3", "source-9")), Upsert("snapshot", ValidSnapshot("snapshot-0", "source-8"))},
       "snapshot/snapshot-0 references missing source/source-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store.Check(c.mutations).Text(), c.want);
  }
}

TEST(ValidateProspectiveState, EachRuleNamesBothObjects) {
  // A case and its near twin often differ in one value. Span ends are in bytes: the range 7 to 12
  // matches the hash of "world" and passes, while 7 to 13 is refused, so the snapshot's content is
  // 12 bytes, two of them for the one accented letter. Counted in characters it would be 11, and
  // the first range would fail too.
  struct Case {
    std::string_view name;
    // A function and not a ready list, so that each case can edit its own copies of the fixture
    // records and build them only when it runs. Order inside a list matters little here, except
    // where a purge has to come before the upsert of the same immutable object, as for the
    // derivation run.
    std::function<std::vector<Mutation>()> mutations;
    // The exact text, since it has to name the object whose rule failed as well as the one it
    // refers to; empty means the commit passes. Receipt cases also show what the send rule asks
    // for: decision-1, already stored, allows sending, while decision-3, brought by the same
    // commit, is refused as not committed before dispatch.
    std::string_view want;
  } cases[] = {
      {"audit", [] { return std::vector{Purge("policy_decision", "decision-1")}; },
       "ai_raw_audit/audit-1 references missing policy_decision/decision-1"},
      {"derivation audit", [] { auto d = ValidDerivationRun(); d.parameters["raw_audit_id"] = " audit-9 "; return std::vector{Purge("derivation_run", d.id), Upsert("derivation_run", d)}; },
       "derivation_run/derivation-1 references missing ai_raw_audit/audit-9"},
      {"run source", [] { auto r = ValidCompilationRun(); r.source_ids->push_back("source-9"); return std::vector{Upsert("compilation_run", r)}; },
       "compilation_run/compilation-1 references missing source/source-9"},
      {"run evidence", [] { auto r = ValidCompilationRun(); r.inputs[0].evidence_ids = std::vector<std::string>{"evidence-9"}; return std::vector{Upsert("compilation_run", r)}; },
       "compilation_run/compilation-1 references missing evidence_span/evidence-9"},
      {"snapshot source", [] { return std::vector{Upsert("snapshot", ValidSnapshot("snapshot-2", "source-9"))}; },
       "snapshot/snapshot-2 references missing source/source-9"},
      {"span snapshot", [] { return std::vector{Upsert("evidence_span", ValidEvidenceSpan("evidence-2", "snapshot-9"))}; },
       "evidence_span/evidence-2 references missing snapshot/snapshot-9"},
      {"span at the end", [] { auto e = ValidEvidenceSpan("evidence-2"); e.start = 7; e.end = 12; e.span_hash = hashBytes("world"); return std::vector{Upsert("evidence_span", e)}; },
       ""},
      {"span past the end", [] { auto e = ValidEvidenceSpan("evidence-2"); e.start = 7; e.end = 13; return std::vector{Upsert("evidence_span", e)}; },
       "evidence_span/evidence-2 range exceeds snapshot content"},
      {"span hash in upper case", [] { auto e = ValidEvidenceSpan("evidence-2"); e.span_hash = "BA" + e.span_hash.substr(2); e.span_hash = hashBytes("h\xC3\xA9llo"); for (char& c : e.span_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c))); return std::vector{Upsert("evidence_span", e)}; },
       "evidence_span/evidence-2 hash does not match snapshot range"},
      {"item superseded", [] { auto i = ValidKnowledgeItem(); i.validity_state = "superseded"; i.superseded_by = "knowledge-9"; return std::vector{Upsert("knowledge_item", i)}; },
       "knowledge_item/knowledge-1 references missing superseding item/knowledge-9"},
      {"page revision of another page", [] { auto r = ValidWikiRevision("revision-2", "wiki-2"); auto p2 = ValidWikiPage("wiki-2"); p2.slug = "two"; p2.current_revision_id = "revision-2"; auto p = ValidWikiPage(); p.current_revision_id = "revision-2"; return std::vector{Upsert("wiki_page", p2), Upsert("wiki_revision", r), Upsert("wiki_page", p)}; },
       "wiki_page/wiki-1 references invalid current wiki_revision/revision-2"},
      {"page claim of another page", [] { auto p = ValidWikiPage(); p.claim_ids = {"claim-2"}; auto c = ValidClaim("claim-2", "wiki-9"); return std::vector{Upsert("wiki_page", p), Upsert("claim", c)}; },
       "wiki_page/wiki-1 references invalid claim/claim-2"},
      {"revision parent with the same number", [] { auto r = ValidWikiRevision("revision-2"); r.revision = 1; r.parent_revision_id = "revision-1"; return std::vector{Upsert("wiki_revision", r)}; },
       "wiki_revision/revision-2 references invalid parent/revision-1"},
      {"revision parent", [] { auto r = ValidWikiRevision("revision-2"); r.revision = 2; r.parent_revision_id = "revision-1"; return std::vector{Upsert("wiki_revision", r)}; },
       ""},
      {"claim page", [] { return std::vector{Upsert("claim", ValidClaim("claim-2", "wiki-9"))}; },
       "claim/claim-2 references missing wiki_page/wiki-9"},
      {"claim superseded on another page", [] {
         // The second page needs a current revision of its own, brought in the same commit.
         // Without it the page rule would report a missing revision, and the claim rule under test
         // might not be the one whose violation is seen.
         auto p2 = ValidWikiPage("wiki-2"); p2.current_revision_id = "revision-2";
         auto c1 = ValidClaim(); c1.validity_state = "superseded"; c1.superseded_by = "claim-2";
         return std::vector{Upsert("wiki_page", p2), Upsert("wiki_revision", ValidWikiRevision("revision-2", "wiki-2")),
                            Upsert("claim", ValidClaim("claim-2", "wiki-2")), Upsert("claim", c1)}; },
       "claim/claim-1 references invalid superseding claim/claim-2"},
      {"claim superseded across a resolved conflict", [] {
         // The same records as in the case before, plus a conflict. What turns the verdict from
         // refused to accepted is that conflict alone, so claim-1 may be superseded by a claim on
         // another page only across it.
         auto p2 = ValidWikiPage("wiki-2"); p2.current_revision_id = "revision-2";
         auto c1 = ValidClaim(); c1.validity_state = "superseded"; c1.superseded_by = "claim-2";
         // The state is set to resolved together with a resolution and a time, since it is the
         // resolved conflict that lets the supersession cross pages.
         auto conflict = ValidClaimConflict(); conflict.state = "resolved"; conflict.resolution = "newer"; conflict.resolved_at = kFixtureT2;
         return std::vector{Upsert("wiki_page", p2), Upsert("wiki_revision", ValidWikiRevision("revision-2", "wiki-2")),
                            Upsert("claim", ValidClaim("claim-2", "wiki-2")), Upsert("claim", c1), Upsert("claim_conflict", conflict)}; },
       ""},
      {"entity source", [] { auto e = ValidEntity(); e.source_ids = {"source-9"}; return std::vector{Upsert("entity", e)}; },
       "entity/entity-1 references missing source/source-9"},
      {"conflict claim", [] { return std::vector{Upsert("claim_conflict", ValidClaimConflict())}; },
       "claim_conflict/claim-conflict-1 references missing claim/claim-2"},
      {"lint schema", [] { auto l = ValidWikiLintReport("lint-2"); l.schema_id = "schema-9"; return std::vector{Upsert("wiki_lint_report", l)}; },
       "wiki_lint_report/lint-2 references missing knowledge_schema/schema-9"},
      {"derivation snapshot", [] { auto d = ValidDerivationRun("derivation-2"); d.input_snapshot_ids = std::vector<std::string>{"snapshot-9"}; return std::vector{Upsert("derivation_run", d)}; },
       "derivation_run/derivation-2 references missing snapshot/snapshot-9"},
      {"relation to a snapshot", [] { auto r = ValidRelation(); r.to_id = "snapshot-1"; return std::vector{Upsert("relation", r)}; },
       "relation/relation-1 references a missing endpoint"},
      {"set materialises a span", [] { auto k = ValidKnowledgeSet(); k.materialized_object_ids = {"evidence-1"}; return std::vector{Upsert("knowledge_set", k)}; },
       "knowledge_set/set-1 materializes missing object/evidence-1"},
      {"decision grant", [] { auto d = ValidPolicyDecision("decision-2"); d.grant_ids = {"grant-9"}; return std::vector{Upsert("policy_decision", d)}; },
       "policy_decision/decision-2 references missing policy_grant/grant-9"},
      {"deny with a missing grant", [] { auto d = ValidPolicyDecision("decision-2"); d.grant_ids = {"grant-9"}; d.allowed = false; return std::vector{Upsert("policy_decision", d)}; },
       ""},
      {"decision before the grant", [] { auto d = ValidPolicyDecision("decision-2"); d.decided_at = Time::Date(2026, 2, 1, 0, 0, 0, 0); return std::vector{Upsert("policy_decision", d)}; },
       "policy_decision/decision-2 has no active matching grant"},
      {"decision of another epoch", [] { auto d = ValidPolicyDecision("decision-2"); d.epoch = 2; return std::vector{Upsert("policy_decision", d)}; },
       "policy_decision/decision-2 has no active matching grant"},
      {"receipt at head", [] { auto r = ValidContextReceipt(); r.commit_sequence = 1; return std::vector{Upsert("context_receipt", r)}; },
       ""},
      {"receipt after head", [] { auto r = ValidContextReceipt(); r.commit_sequence = 2; return std::vector{Upsert("context_receipt", r)}; },
       "context_receipt/receipt-1 references an uncommitted sequence"},
      {"receipt object", [] { auto r = ValidContextReceipt(); r.entries->front().object_id = "set-1"; return std::vector{Upsert("context_receipt", r)}; },
       "context_receipt/receipt-1 references missing object/set-1"},
      {"cited before sent", [] { auto r = ValidContextReceipt(); auto e = r.entries->front(); e.stage = "cited"; r.entries->insert(r.entries->begin(), e); r.entries->back().stage = "sent"; r.policy_decision_id = "decision-1"; return std::vector{Upsert("context_receipt", r)}; },
       "context_receipt/receipt-1 cited object/knowledge-1 before it was sent"},
      {"sent then cited", [] { auto r = ValidContextReceipt(); auto e = r.entries->front(); e.stage = "sent"; r.entries = std::vector{e, e}; r.entries->back().stage = "cited"; r.policy_decision_id = "decision-1"; return std::vector{Upsert("context_receipt", r)}; },
       ""},
      {"sent under a read decision", [] { auto d = ValidPolicyDecision(); d.operation = "read"; d.id = "decision-3"; auto g = ValidPolicyGrant(); g.operations->push_back("read"); auto r = ValidContextReceipt(); r.entries->front().stage = "sent"; r.dispatch_decision_id = "decision-3"; return std::vector{Upsert("policy_grant", g), Upsert("policy_decision", d), Upsert("context_receipt", r)}; },
       "context_receipt/receipt-1 sent content without an allow send decision"},
      {"sent under a decision of this commit", [] { auto d = ValidPolicyDecision("decision-3"); auto r = ValidContextReceipt(); r.entries->front().stage = "sent"; r.policy_decision_id = "decision-3"; return std::vector{Upsert("policy_decision", d), Upsert("context_receipt", r)}; },
       "context_receipt/receipt-1 send decision was not committed before dispatch"},
      {"purging a source still named", [] { return std::vector{Purge("source", "source-1")}; },
       "compilation_run/compilation-1 references missing source/source-1"},
  };
  // One store serves all the cases because Check applies nothing to it; a case cannot affect the
  // ones after it.
  InvariantStore store;
  for (const Case& c : cases) EXPECT_EQ(store.Check(c.mutations()).Text(), c.want) << c.name;
}

// A cache kept from check to check changes no verdict: each step's state is checked
// with the cache the earlier steps filled and without one, and both agree, when an
// object changes under its id, turns bad, is purged and comes back, or is rewritten.
TEST(ValidateProspectiveState, ACacheKeptAcrossChecksChangesNoVerdict) {
  // The first budget is 256 times 1,048,576, or 268,435,456 bytes, far more than the fixtures
  // need. The second leaves no room for records, so the cache has to give the right verdicts even
  // when it can vouch for bytes but not hand back what they decoded to.
  for (size_t budget : {size_t{256} << 20, size_t{0}}) {
    SCOPED_TRACE(budget);
    DecodedRecordCache cache(budget);
    InvariantStore store;
    // Checks one view twice, first without the cache and then with it, so both runs see the same
    // hashes. The cache is attached only after the first run; otherwise the plain verdict would
    // depend on it as well and the comparison would prove nothing.
    auto check = [&](const std::vector<Mutation>& mutations, bool allow_rewrite = false) {
      StoreView view = store.View();
      const std::string plain = validateProspectiveState(view, mutations, allow_rewrite).Text();
      view.decoded = &cache;
      const std::string cached = validateProspectiveState(view, mutations, allow_rewrite).Text();
      EXPECT_EQ(cached, plain);
      return cached;
    };
    EvidenceSpan moved = ValidEvidenceSpan();
    moved.snapshot_id = "snapshot-9";
    Snapshot other = ValidSnapshot();
    other.mime = "text/plain";
    const std::string bad_claim = R"({"id":"claim-9","pageId":7})";
    struct Step {
      std::string_view name;
      // An edit changes the store for all later steps, whereas the mutations are only checked and
      // then forgotten. A step that has to last, such as the evidence span being gone, therefore
      // uses an edit and not a purge.
      std::function<void()> edit;
      std::vector<Mutation> mutations;
      std::string_view want;
    };
    // The order is part of the test. The span first changes under its id, so its hash changes and
    // the cached record of the old hash must not be used; then the old bytes return. In the same
    // way the claim that does not decode is checked twice, to show that its failure is not lost or
    // masked once the cache has met it.
    const Step steps[] = {
        {"first check", [] {}, {}, ""},
        {"again, all vouched for", [] {}, {}, ""},
        {"a live record changed under its id", [&] { store.Put("evidence_span", moved); }, {},
         "evidence_span/evidence-1 references missing snapshot/snapshot-9"},
        {"changed back", [&] { store.Put("evidence_span", ValidEvidenceSpan()); }, {}, ""},
        {"a record that does not decode", [&] { store.PutRaw("claim", "claim-9", bad_claim); }, {},
         R"(decode object/claim-9: json: cannot unmarshal number 7 into field "pageId" of type string)"},
        {"still does not decode", [] {}, {},
         R"(decode object/claim-9: json: cannot unmarshal number 7 into field "pageId" of type string)"},
        {"gone", [&] { store.Remove("claim", "claim-9"); }, {}, ""},
        {"a vouched immutable object rewritten", [] {}, {Upsert("snapshot", other)},
         "immutable snapshot/snapshot-1 cannot be rewritten"},
        {"rewritten with its own bytes", [] {}, {Upsert("snapshot", ValidSnapshot())}, ""},
        {"rewritten where allowed", [] {}, {Upsert("snapshot", other)}, ""},
        {"a purge that breaks references", [] {}, {Purge("source", "source-1")},
         "compilation_run/compilation-1 references missing source/source-1"},
        {"purged for good", [&] { store.Remove("evidence_span", "evidence-1"); }, {},
         "compilation_run/compilation-1 references missing evidence_span/evidence-1"},
        {"and back", [&] { store.Put("evidence_span", ValidEvidenceSpan()); }, {}, ""},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      step.edit();
      // Rewriting is allowed by the step's name, so renaming that step without changing this line
      // would make it fail with the immutable message.
      EXPECT_EQ(check(step.mutations, step.name == "rewritten where allowed"), step.want);
    }
    // The size counts the objects vouched for and not the records kept, so it is above zero with a
    // budget of 0 too. This also proves that the cached runs really used the cache.
    EXPECT_GT(cache.size(), 0u);
  }
}

// What a store lends a whole check once its threads have read ahead: its own index, and
// for each live object, in the index's order, the payload read and its record decoded;
// but not for a damaged object, those the cache covers, and every skip-th one (0:
// none), all of which the check reads itself.
struct InvariantReadAhead {
  LiveIndex index;
  // The spans in prepared point into this vector, so it gets its full size before the first span
  // is made and must not grow afterwards, as a reallocation would leave them dangling.
  std::vector<PreparedObject> objects;
  PreparedObjects prepared;
};

// Does on one thread what a store's reading threads would do. The result borrows the store's
// payload strings, so the store must stay alive and unedited until the check is over, and the
// caller must keep the returned pointer just as long because the view points into it.
std::unique_ptr<InvariantReadAhead> ReadAhead(const InvariantStore& store, const DecodedRecordCache* cache,
                                              size_t skip) {
  auto ahead = std::make_unique<InvariantReadAhead>();
  size_t live = 0;
  for (const auto& [type, ids] : store.Payloads()) live += ids.size();
  ahead->objects.resize(live);
  size_t at = 0;
  for (const auto& [type, ids] : store.Payloads()) {
    // Each type gets the next ids.size() slots, starting where the previous type ended: with two
    // ids in the first type and three in the second, the spans cover slots 0 to 1 and 2 to 4. The
    // slots are filled by the inner loop after the span is made, which is fine since the span only
    // refers to them.
    ahead->prepared.emplace(type, std::span<const PreparedObject>(ahead->objects.data() + at, ids.size()));
    for (const auto& [id, payload] : ids) {
      const std::string hash = hashBytes(payload);
      ahead->index[type][id] = LiveObject{hash, 1};
      // The position is advanced before the skip test below, so it counts from 1 there: with a
      // skip of 2, the second, fourth and sixth objects are left out. It counts across types and
      // includes objects left out for another reason, which keeps every slot in line with its id
      // in the index.
      PreparedObject& p = ahead->objects[at++];
      if (store.Damaged(type, id) || (cache != nullptr && cache->Covers(type, id, hash)) ||
          (skip != 0 && at % skip == 0)) {
        // The slot keeps its default state with a null payload, which tells the check to get this
        // object itself. Leaving the slot out altogether would shift the later ones onto the wrong
        // ids.
        continue;
      }
      p.payload = payload;
      PrepareInvariantRecord(type, p);
    }
  }
  return ahead;
}

// The check over what was read and decoded ahead gives the verdict of the check that
// reads and decodes every payload itself: for payloads that do not decode, violations
// stored or brought, immutable rewrites, a damaged file and objects left for the check
// to read, with or without a cache kept from check to check.
TEST(ValidateProspectiveState, WhatWasReadAheadChangesNoVerdict) {
  Entity stray = ValidEntity("entity-2");
  stray.source_ids = {"source-9"};
  Source renamed = ValidSource();
  renamed.title = "Renamed";
  Snapshot other = ValidSnapshot();
  other.mime = "text/plain";
  const std::string stray_text = "entity/entity-2 references missing source/source-9";
  for (size_t skip : {size_t{0}, size_t{2}}) {
    // Three settings: no cache, one with ample room and one that can keep no record. With the two
    // skip values this gives six runs, each with a new store and new caches.
    for (std::optional<size_t> budget : {std::optional<size_t>(), std::optional<size_t>(size_t{256} << 20),
                                         std::optional<size_t>(size_t{0})}) {
      SCOPED_TRACE(Sprintf("every %d-th left, cache budget %v", skip,
                           budget ? Sprintf("%d", *budget) : std::string("none")));
      InvariantStore store;
      // With a cache, each check is set beside one that reads everything itself over
      // a cache of its own with the same history.
      DecodedRecordCache cache(budget.value_or(0)), beside(budget.value_or(0));
      struct Step {
        std::string_view name;
        std::function<void()> edit;
        std::vector<Mutation> mutations;
        std::string_view want;
      };
      // Each edit first removes what the previous one broke, so a step has one fault of its own.
      // The stray entity is the exception: it stays for three steps, to show that an unrelated
      // commit still fails on it and that a commit purging it passes. The damaged file comes last
      // because nothing undoes the damage.
      const Step steps[] = {
          {"the fixture", [] {}, {}, ""},
          {"a claim that does not decode", [&] { store.PutRaw("claim", "claim-9", R"({"id":"claim-9","pageId":7})"); },
           {}, R"(decode object/claim-9: json: cannot unmarshal number 7 into field "pageId" of type string)"},
          {"a source that does not decode, read for no rule",
           [&] {
             store.Remove("claim", "claim-9");
             store.PutRaw("source", "source-9", R"({"id":"source-9","title":7})");
           },
           {}, R"(decode object/source-9: json: cannot unmarshal number 7 into field "title" of type string)"},
          {"a relation that does not decode",
           [&] {
             store.Remove("source", "source-9");
             store.PutRaw("relation", "relation-9", R"({"confidence":"x"})");
           },
           {}, R"(relation/relation-9: json: cannot unmarshal string into field "confidence" of type float64)"},
          {"a violation in the store",
           [&] {
             store.Remove("relation", "relation-9");
             store.Put("entity", stray);
           },
           {}, stray_text},
          {"kept by the commit", [] {}, {Upsert("source", renamed)}, stray_text},
          {"purged by the commit", [] {}, {Purge("entity", "entity-2")}, ""},
          {"an immutable object rewritten", [&] { store.Remove("entity", "entity-2"); }, {Upsert("snapshot", other)},
           "immutable snapshot/snapshot-1 cannot be rewritten"},
          {"rewritten with its own bytes", [] {}, {Upsert("snapshot", ValidSnapshot())}, ""},
          {"a purge that breaks references", [] {}, {Purge("source", "source-1")},
           "compilation_run/compilation-1 references missing source/source-1"},
          {"a damaged file", [&] { store.Damage("entity", "entity-1"); }, {}, "knowledge object failed verification"},
      };
      for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.edit();
        StoreView plain = store.View();
        if (budget) plain.decoded = &beside;
        // This verdict, and not the one written in the step, is what the run over prepared objects
        // is compared with, since a check with a cache may pass where the written text expects the
        // damaged file to be met.
        const std::string want = validateProspectiveState(plain, step.mutations, false).Text();
        // A cache vouches for bytes it read before without reading them again, so
        // only the check without one meets the damaged file.
        if (!budget) {
          EXPECT_EQ(want, step.want);
        }
        // Has to follow the edit, as it takes hashes and views of the payloads as they are now. It
        // asks the cache as the previous step left it; if the plain check above shared that cache,
        // it would already have filled it, and hardly anything would be left to prepare.
        auto ahead = ReadAhead(store, budget ? &cache : nullptr, skip);
        StoreView view = store.View();
        // The index takes the place of the live map, and the prepared slots are matched to the
        // index's order. The reader set by View stays, because objects left out of the slots are
        // still read through it.
        view.live.clear();
        view.index = &ahead->index;
        view.prepared = &ahead->prepared;
        if (budget) view.decoded = &cache;
        EXPECT_EQ(validateProspectiveState(view, step.mutations, false).Text(), want);
      }
    }
  }
}

// The rules read the references of items, pages and revisions and never their texts,
// which a check sheds once a record has decoded: every reference is still checked,
// whether the record comes with the commit, was read ahead from the store or is the
// one a cache kept from the check before.
TEST(ValidateProspectiveState, EveryReferenceOfAnItemPageOrRevisionIsCheckedWhateverItsTexts) {
  const std::string text(20000, 'x');
  // The long texts are set before the edit runs, so a case changes one reference in an otherwise
  // valid record. The helpers for pages and revisions work the same way.
  auto item = [&](auto edit) {
    KnowledgeItem i = ValidKnowledgeItem();
    i.title = i.body = i.summary = text;
    edit(i);
    return std::pair<std::string, std::string>{"knowledge_item", *EncodePayload(i)};
  };
  auto page = [&](auto edit) {
    WikiPage p = ValidWikiPage();
    p.title = p.summary = p.body = text;
    edit(p);
    return std::pair<std::string, std::string>{"wiki_page", *EncodePayload(p)};
  };
  auto revision = [&](auto edit) {
    // A second revision, numbered 2, so that it stands beside the stored revision-1 and may name
    // it as its parent. The case that sets the number back to 1 is refused, since a parent with
    // the same number is not an earlier one.
    WikiRevision r = ValidWikiRevision("revision-2");
    r.revision = 2;
    r.title = r.summary = r.body = r.change_summary = text;
    edit(r);
    return std::pair<std::string, std::string>{"wiki_revision", *EncodePayload(r)};
  };
  struct Case {
    std::string_view name;
    std::pair<std::string, std::string> object;  // type, payload
    std::string_view want;
  };
  const Case cases[] = {
      {"item", item([](KnowledgeItem&) {}), ""},
      {"item source", item([](KnowledgeItem& i) { i.source_ids = {"source-9"}; }),
       "knowledge_item/knowledge-1 references missing source/source-9"},
      {"item evidence", item([](KnowledgeItem& i) { i.evidence_ids = {"evidence-9"}; }),
       "knowledge_item/knowledge-1 references missing evidence_span/evidence-9"},
      {"item superseding item", item([](KnowledgeItem& i) { i.superseded_by = "knowledge-9"; }),
       "knowledge_item/knowledge-1 references missing superseding item/knowledge-9"},
      {"item derivation", item([](KnowledgeItem& i) { i.derivation_id = "derivation-9"; }),
       "knowledge_item/knowledge-1 references missing derivation_run/derivation-9"},
      {"page", page([](WikiPage&) {}), ""},
      {"page schema", page([](WikiPage& p) { p.schema_id = "schema-9"; }),
       "wiki_page/wiki-1 references missing knowledge_schema/schema-9"},
      {"page source", page([](WikiPage& p) { p.source_ids = {"source-9"}; }),
       "wiki_page/wiki-1 references missing source/source-9"},
      {"page revision", page([](WikiPage& p) { p.current_revision_id = "revision-9"; }),
       "wiki_page/wiki-1 references invalid current wiki_revision/revision-9"},
      {"page claim", page([](WikiPage& p) { p.claim_ids = {"claim-9"}; }),
       "wiki_page/wiki-1 references invalid claim/claim-9"},
      {"page entity", page([](WikiPage& p) { p.entity_ids = {"entity-9"}; }),
       "wiki_page/wiki-1 references missing entity/entity-9"},
      {"revision", revision([](WikiRevision&) {}), ""},
      {"revision schema", revision([](WikiRevision& r) { r.schema_id = "schema-9"; }),
       "wiki_revision/revision-2 references missing knowledge_schema/schema-9"},
      {"revision page", revision([](WikiRevision& r) { r.page_id = "wiki-9"; }),
       "wiki_revision/revision-2 references missing wiki_page/wiki-9"},
      {"revision parent", revision([](WikiRevision& r) { r.parent_revision_id = "revision-9"; }),
       "wiki_revision/revision-2 references invalid parent/revision-9"},
      {"revision parent of a later number", revision([](WikiRevision& r) { r.revision = 1; r.parent_revision_id = "revision-1"; }),
       "wiki_revision/revision-2 references invalid parent/revision-1"},
      {"revision source", revision([](WikiRevision& r) { r.source_ids = {"source-9"}; }),
       "wiki_revision/revision-2 references missing source/source-9"},
      {"revision evidence", revision([](WikiRevision& r) { r.evidence_ids = {"evidence-9"}; }),
       "wiki_revision/revision-2 references missing evidence_span/evidence-9"},
      {"revision derivation", revision([](WikiRevision& r) { r.derivation_id = "derivation-9"; }),
       "wiki_revision/revision-2 references missing derivation_run/derivation-9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& [type, payload] = c.object;
    // Must equal the id inside the encoded record. Items and pages take the place of the fixture
    // object with that id, while revision-2 is an added object.
    const std::string id = type == "wiki_revision" ? "revision-2" : type == "wiki_page" ? "wiki-1" : "knowledge-1";
    InvariantStore brought;
    // The first of three routes: the record arrives as a mutation and no prepared copy or cache is
    // involved.
    EXPECT_EQ(brought.Check({Mutation{std::string(kMutationUpsert), type, id, payload}}).Text(), c.want);

    InvariantStore stored;
    stored.PutRaw(type, id, payload);
    DecodedRecordCache cache;
    // Both passes share one cache. On the first it is empty, so ReadAhead prepares every object;
    // on the second it leaves out whatever the cache now covers, and the check has to use the kept
    // records. The verdict must not change between them.
    for (const char* pass : {"read ahead", "kept by the cache"}) {
      SCOPED_TRACE(pass);
      auto ahead = ReadAhead(stored, &cache, 0);
      StoreView view = stored.View();
      view.live.clear();
      view.index = &ahead->index;
      view.prepared = &ahead->prepared;
      view.decoded = &cache;
      EXPECT_EQ(validateProspectiveState(view, {}, false).Text(), c.want);
    }
  }
}

TEST(ValidateProspectiveState, DecodeAndReadFailures) {
  InvariantStore store;
  store.Damage("entity", "entity-1");
  // Purging the damaged object does not help: the live payloads are read before the mutations are
  // applied, so the read error comes first and is returned as it stands.
  EXPECT_EQ(store.Check({Purge("entity", "entity-1")}).Text(), "knowledge object failed verification");

  InvariantStore bad_payload;
  bad_payload.PutRaw("claim", "claim-9", R"({"id":"claim-9","pageId":7})");
  EXPECT_EQ(bad_payload.Check({}).Text(),
            R"(decode object/claim-9: json: cannot unmarshal number 7 into field "pageId" of type string)");
  // A relation that does not decode is reported under its own type and id, without the "decode
  // object/" prefix that the claim above gets. A change that makes the two messages alike would
  // fail here.
  InvariantStore bad_relation;
  bad_relation.PutRaw("relation", "relation-9", R"({"confidence":"x"})");
  EXPECT_EQ(bad_relation.Check({}).Text(),
            R"(relation/relation-9: json: cannot unmarshal string into field "confidence" of type float64)");
}

TEST(ValidateProspectiveState, AViolationInTheStoreFailsEveryCommitThatKeepsIt) {
  InvariantStore store;
  Entity stray = ValidEntity("entity-2");
  stray.source_ids = {"source-9"};
  store.Put("entity", stray);
  // The check judges the state after the commit, not the commit itself. Renaming a source has
  // nothing to do with the stray entity, yet it fails, while purging the entity or giving it a
  // source that exists passes.
  const std::string want = "entity/entity-2 references missing source/source-9";
  EXPECT_EQ(store.Check({}).Text(), want);
  Source renamed = ValidSource();
  renamed.title = "Renamed";
  EXPECT_EQ(store.Check({Upsert("source", renamed)}).Text(), want);
  EXPECT_EQ(store.Check({Purge("entity", "entity-2")}).Text(), "");
  stray.source_ids = {"source-1"};
  EXPECT_EQ(store.Check({Upsert("entity", stray)}).Text(), "");
}

TEST(ValidateProspectiveState, TheFirstViolationIsTheSameWhateverTheOrder) {
  Entity a = ValidEntity("entity-a");
  a.source_ids = {"source-8"};
  Entity b = ValidEntity("entity-b");
  b.source_ids = {"source-9"};
  InvariantStore store;
  const std::string want = "entity/entity-a references missing source/source-8";
  EXPECT_EQ(store.Check({Upsert("entity", b), Upsert("entity", a)}).Text(), want);
  EXPECT_EQ(store.Check({Upsert("entity", a), Upsert("entity", b)}).Text(), want);
  // Here the higher id is already stored and the lower one arrives with the commit. The lower is
  // still reported first, so new objects are not simply visited after the live ones.
  InvariantStore loaded;
  loaded.Put("entity", b);
  EXPECT_EQ(loaded.Check({Upsert("entity", a)}).Text(), want);
}

// Commits generated over a small world of ids, each naming objects at random (so many
// name one that is missing, of another page, or rewrite an immutable one): a check of
// each commit's change, carried from commit to commit over the states that passed,
// gives the whole check's verdict on every one, the good and the bad.
TEST(ValidateProspectiveChange, AgreesWithTheWholeCheckOnGeneratedCommits) {
  // A type added here also needs a prefix in id_of, whose lookup throws for an unknown type, and a
  // branch in upsert, which otherwise builds a lint report for it. Schemas are not in the list, so
  // no generated commit changes or purges the stored one.
  const char* const kTypes[] = {"source",        "snapshot",       "evidence_span", "knowledge_item", "wiki_page",
                                "wiki_revision", "claim",          "entity",        "claim_conflict", "relation",
                                "knowledge_set", "policy_decision", "policy_grant", "context_receipt", "derivation_run",
                                "ai_raw_audit",  "compilation_run", "wiki_lint_report"};
  auto id_of = [](std::string_view type, int n) {
    static const std::map<std::string_view, std::string_view> kPrefix = {
        {"source", "source"},         {"snapshot", "snapshot"},       {"evidence_span", "evidence"},
        {"knowledge_item", "knowledge"}, {"wiki_page", "wiki"},       {"wiki_revision", "revision"},
        {"claim", "claim"},           {"entity", "entity"},           {"claim_conflict", "claim-conflict"},
        {"relation", "relation"},     {"knowledge_set", "set"},       {"policy_decision", "decision"},
        {"policy_grant", "grant"},    {"context_receipt", "receipt"}, {"derivation_run", "derivation"},
        {"ai_raw_audit", "audit"},    {"compilation_run", "compilation"}, {"wiki_lint_report", "lint"}};
    return Sprintf("%s-%d", kPrefix.at(type), n);
  };
  int agreed_good = 0, agreed_bad = 0;
  for (unsigned seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE(Sprintf("seed %d", seed));
    // The seed fixes the whole run, so a failure can be repeated from the seed and step in the
    // trace. The engine's numbers are the same everywhere, but the way a distribution maps them to
    // a range is left to the standard library, so another library may generate other commits.
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    // Three ids per type keep the world small enough for commits to hit live objects often, both
    // as references and as targets. The fixtures hold the ids ending in 1, so about one reference
    // in three finds its object at the start.
    auto some = [&](std::string_view type) { return id_of(type, 1 + pick(3)); };
    // The number given to pick has to equal the length of the list. Snapshots are drawn on purpose
    // even though a relation may not end at one, which gives violations by type as well as by
    // absence.
    auto endpoint = [&] {
      static const char* const kEnds[] = {"knowledge_item", "wiki_page", "wiki_revision", "claim", "entity", "source",
                                          "snapshot"};
      return some(kEnds[pick(7)]);
    };
    // Starts from a valid record and redraws what its rule reads, so that most failures come from
    // the rules between objects and not from a malformed record. Which branch runs depends on the
    // type alone; the id is drawn first.
    auto upsert = [&](std::string_view type) -> Mutation {
      const std::string id = some(type);
      if (type == "source") return Upsert("source", ValidSource(id));
      if (type == "snapshot") {
        Snapshot v = ValidSnapshot(id, some("source"));
        if (pick(4) == 0) v.content = "h\xC3\xA9";  // too short for the fixture's span
        // Recomputed for either content, so the shortened snapshot still agrees with its own hash,
        // and what breaks is a span whose range runs past its end.
        v.content_hash = hashBytes(v.content);
        return Upsert("snapshot", v);
      }
      if (type == "evidence_span") return Upsert("evidence_span", ValidEvidenceSpan(id, some("snapshot")));
      if (type == "knowledge_item") {
        KnowledgeItem v = ValidKnowledgeItem(id);
        v.source_ids = {some("source")};
        v.evidence_ids = {some("evidence_span")};
        if (pick(3) == 0) v.superseded_by = some("knowledge_item");
        return Upsert("knowledge_item", v);
      }
      if (type == "wiki_page") {
        WikiPage v = ValidWikiPage(id);
        v.slug = id;
        v.source_ids = {some("source")};
        v.current_revision_id = some("wiki_revision");
        if (pick(2) == 0) v.claim_ids = {some("claim")};
        return Upsert("wiki_page", v);
      }
      if (type == "wiki_revision") {
        WikiRevision v = ValidWikiRevision(id, some("wiki_page"));
        // Numbers from 1 to 3 meet parents that also carry 1 to 3, so a parent is sometimes
        // earlier and sometimes not. Both outcomes of the rule on parent numbers occur.
        v.revision = 1 + pick(3);
        if (pick(2) == 0) v.parent_revision_id = some("wiki_revision");
        return Upsert("wiki_revision", v);
      }
      if (type == "claim") {
        Claim v = ValidClaim(id, some("wiki_page"));
        v.evidence_ids = {some("evidence_span")};
        if (pick(2) == 0) v.superseded_by = some("claim");
        return Upsert("claim", v);
      }
      if (type == "entity") {
        Entity v = ValidEntity(id);
        v.source_ids = {some("source")};
        return Upsert("entity", v);
      }
      if (type == "claim_conflict") {
        ClaimConflict v = ValidClaimConflict(id);
        // The two claims are drawn separately and may turn out to be the same one, which is fine
        // here: whatever the verdict is, both checks have to give it.
        v.claim_ids = std::vector<std::string>{some("claim"), some("claim")};
        v.evidence_ids = std::vector<std::string>{some("evidence_span")};
        if (pick(2) == 0) {
          v.state = "resolved";
          v.resolution = "newer";
          v.resolved_at = kFixtureT2;
        }
        return Upsert("claim_conflict", v);
      }
      if (type == "relation") {
        Relation v = ValidRelation(id);
        v.from_id = endpoint();
        v.to_id = endpoint();
        return Upsert("relation", v);
      }
      if (type == "knowledge_set") {
        KnowledgeSet v = ValidKnowledgeSet(id);
        v.materialized_object_ids = {endpoint()};
        v.source_ids = {some("source")};
        return Upsert("knowledge_set", v);
      }
      if (type == "policy_grant") {
        PolicyGrant v = ValidPolicyGrant(id);
        // About one grant in three gets an epoch that the fixture decision does not have.
        // Rewriting a grant this way can break a decision already stored, which the incremental
        // check finds only by following the decision's dependence on the grant.
        if (pick(3) == 0) v.epoch = 2;
        return Upsert("policy_grant", v);
      }
      if (type == "policy_decision") {
        PolicyDecision v = ValidPolicyDecision(id);
        v.grant_ids = {some("policy_grant")};
        v.source_ids = {some("source")};
        // Three decisions in four allow. The others may name a missing grant without a violation,
        // as denials are not held to the grant rules.
        v.allowed = pick(4) != 0;
        return Upsert("policy_decision", v);
      }
      if (type == "context_receipt") {
        ContextReceipt v = ValidContextReceipt(id);
        v.entries->front().object_id = endpoint();
        // Half of the receipts record sending content, and only those name a drawn decision here.
        // That decision may be missing, may deny, or may arrive in the same commit, which is too
        // late to count as committed before dispatch.
        if (pick(2) == 0) {
          v.entries->front().stage = "sent";
          v.policy_decision_id = some("policy_decision");
        }
        return Upsert("context_receipt", v);
      }
      if (type == "derivation_run") {
        DerivationRun v = ValidDerivationRun(id);
        v.input_snapshot_ids = std::vector<std::string>{some("snapshot")};
        v.evidence_ids = std::vector<std::string>{some("evidence_span")};
        // The spaces around the id are part of the case: the rule trims them before looking up the
        // audit. Audits in turn name a decision and decisions name grants, so one change can
        // matter several objects away.
        if (pick(2) == 0) v.parameters["raw_audit_id"] = " " + some("ai_raw_audit") + " ";
        return Upsert("derivation_run", v);
      }
      if (type == "ai_raw_audit") {
        AIRawAudit v = ValidAIRawAudit(id);
        v.input_policy_decision_id = some("policy_decision");
        return Upsert("ai_raw_audit", v);
      }
      if (type == "compilation_run") {
        KnowledgeCompilationRun v = ValidCompilationRun(id);
        v.source_ids = std::vector<std::string>{some("source")};
        v.inputs[0].snapshot_id = some("snapshot");
        v.inputs[0].evidence_ids = std::vector<std::string>{some("evidence_span")};
        return Upsert("compilation_run", v);
      }
      // Reached by whatever type no branch above has taken, which for the listed types means the
      // lint report. There is no schema-9, so about one report in three breaks its rule.
      WikiLintReport v = ValidWikiLintReport(id);
      if (pick(3) == 0) v.schema_id = "schema-9";
      return Upsert("wiki_lint_report", v);
    };
    InvariantStore store;
    InvariantDependents deps;
    // Fills the dependents from a whole check that passes. The incremental check is only defined
    // over a state that keeps every rule, so the run stops here if the fixtures do not.
    ASSERT_EQ(validateProspectiveState(store.View(), {}, false, &deps).Text(), "");
    // The cache is attached only for seeds divisible by 3, so of 24 seeds eight use it: 3, 9, 15
    // and 21 with a budget of 0, and 6, 12, 18 and 24 with the large one.
    DecodedRecordCache cache(seed % 2 == 0 ? size_t{256} << 20 : 0);
    for (int step = 0; step < 80; ++step) {
      std::vector<Mutation> mutations;
      // One to three rounds, each adding between one and three mutations, so a commit has at most
      // nine. Several changes in one commit matter because they may fix, break or overwrite one
      // another.
      const int n = 1 + pick(3);
      for (int i = 0; i < n; ++i) {
        const std::string_view type = kTypes[pick(std::size(kTypes))];
        // The draws are made one after another, so the shares follow from what the earlier
        // branches leave: 1/6 for a page with its revision, 5/36 for a superseded claim, 25/144
        // for a purge and the remaining 25/48, about half, for a single upsert.
        if (pick(6) == 0) {
          // A page with a revision of its own, so that claims on several pages live.
          WikiPage page = ValidWikiPage(some("wiki_page"));
          page.slug = page.id;
          WikiRevision revision = ValidWikiRevision(some("wiki_revision"), page.id);
          page.current_revision_id = revision.id;
          // The page names the revision and the revision names the page, so when both are new
          // neither could be committed alone. They have to arrive in one commit.
          mutations.push_back(Upsert("wiki_revision", revision));
          mutations.push_back(Upsert("wiki_page", page));
        } else if (pick(6) == 0) {
          // A claim superseded by one on another page, across a resolved conflict
          // naming both: the claim's rule then reads the conflict.
          Claim by = ValidClaim(some("claim"), some("wiki_page"));
          Claim old = ValidClaim(some("claim"), some("wiki_page"));
          old.superseded_by = by.id;
          ClaimConflict conflict = ValidClaimConflict(some("claim_conflict"));
          conflict.claim_ids = std::vector<std::string>{old.id, by.id};
          conflict.state = "resolved";
          conflict.resolution = "newer";
          conflict.resolved_at = kFixtureT2;
          mutations.push_back(Upsert("claim", by));
          mutations.push_back(Upsert("claim", old));
          mutations.push_back(Upsert("claim_conflict", conflict));
        } else if (pick(4) == 0) {
          // The id may not be live, in which case the purge changes nothing and is no violation by
          // itself.
          mutations.push_back(Purge(std::string(type), some(type)));
        } else {
          mutations.push_back(upsert(type));
        }
      }
      std::string described;
      for (const Mutation& m : mutations) described += Sprintf(" %s %s/%s", m.action, m.type, m.id);
      SCOPED_TRACE(Sprintf("step %d:%s", step, described));
      StoreView view = store.View();
      if (seed % 3 == 0) view.decoded = &cache;
      // Both checks get the same view and mutations. The whole check runs first and may fill the
      // cache, so for the seeds that use one the incremental check starts from records already
      // decoded.
      const std::string whole = validateProspectiveState(view, mutations, false).Text();
      const std::string change = validateProspectiveChange(view, mutations, false, deps).Text();
      // Stops the test on the first disagreement: afterwards the dependents and the store could
      // describe different states, and later mismatches would only be echoes of this one.
      ASSERT_EQ(change, whole);
      if (whole.empty()) {
        ++agreed_good;
        // Applied only when the commit passes, because a passing incremental check has just moved
        // the dependents to the state after the mutations. On a failure both stay as they were.
        // Applying in the wrong case would set the two apart for all later steps.
        store.Apply(mutations);
      } else {
        ++agreed_bad;
      }
    }
  }
  // The generator reaches both verdicts, so the agreement covers both.
  EXPECT_GT(agreed_good, 100);
  EXPECT_GT(agreed_bad, 100);
}

TEST(GrantAllows, EdgesOfGrants) {
  const PolicyDecision decision = ValidPolicyDecision();
  // A grant is in force from its start, inclusive, to its expiry, exclusive, so one that expires
  // when it is granted never is. A later revocation does not undo an earlier decision. Letter case
  // is ignored for provider and model but counts for the purpose. An empty source list covers
  // everything, while a filled one must contain all the decision's sources, which holds trivially
  // when there are none.
  struct Case {
    std::string_view name;
    // Gets both records, since some cases only make sense when the decision moves along with the
    // grant, such as setting the decision time to the grant's own expiry.
    std::function<void(PolicyGrant&, PolicyDecision&)> change;
    bool want;
  } cases[] = {
      {"the fixture", [](PolicyGrant&, PolicyDecision&) {}, true},
      {"decided at the grant", [](PolicyGrant& g, PolicyDecision& d) { d.decided_at = g.granted_at; }, true},
      {"decided at the expiry", [](PolicyGrant& g, PolicyDecision& d) { d.decided_at = *g.expires_at; }, false},
      {"revoked after the decision", [](PolicyGrant& g, PolicyDecision&) { g.revoked_at = kFixtureT2; }, true},
      {"expiring at the grant", [](PolicyGrant& g, PolicyDecision&) { g.expires_at = g.granted_at; }, false},
      {"another epoch", [](PolicyGrant& g, PolicyDecision&) { g.epoch = 2; }, false},
      {"another operation", [](PolicyGrant& g, PolicyDecision&) { g.operations = std::vector<std::string>{"read"}; }, false},
      {"provider in another case", [](PolicyGrant& g, PolicyDecision&) { g.provider = "OpenAI"; }, true},
      {"another provider", [](PolicyGrant& g, PolicyDecision&) { g.provider = "anthropic"; }, false},
      {"model in another case", [](PolicyGrant& g, PolicyDecision&) { g.model = "GPT"; }, true},
      {"purpose in another case", [](PolicyGrant& g, PolicyDecision& d) { g.purpose = "Chat"; d.purpose = "chat"; }, false},
      {"purpose equal", [](PolicyGrant& g, PolicyDecision& d) { g.purpose = "chat"; d.purpose = "chat"; }, true},
      {"projects without a project", [](PolicyGrant& g, PolicyDecision&) { g.project_ids = {"p1"}; }, false},
      {"projects with the project", [](PolicyGrant& g, PolicyDecision& d) { g.project_ids = {"p1"}; d.project_id = "p1"; }, true},
      {"no sources covers any", [](PolicyGrant&, PolicyDecision& d) { d.source_ids = {"source-1", "source-2"}; }, true},
      {"sources cover all", [](PolicyGrant& g, PolicyDecision& d) { g.source_ids = {"source-1", "source-2"}; d.source_ids = {"source-2"}; }, true},
      {"a source not covered", [](PolicyGrant& g, PolicyDecision& d) { g.source_ids = {"source-1"}; d.source_ids = {"source-1", "source-2"}; }, false},
      {"a decision without sources", [](PolicyGrant& g, PolicyDecision&) { g.source_ids = {"source-1"}; }, true},
  };
  for (const Case& c : cases) {
    // Fresh copies for each case, so an edit made by one case does not reach the next.
    PolicyGrant g = ValidPolicyGrant();
    PolicyDecision d = decision;
    c.change(g, d);
    EXPECT_EQ(grantAllows(g, d), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kestrune::knowledge
