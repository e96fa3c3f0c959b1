/*
 * Works out what else has to go when a set of targets is deleted, and how the records that stay
 * are rewritten to match. deletionClosure reads the stored records once and runs closureRound over
 * them until a round adds no id to the shared closure set. Within a round, propagation comes
 * first, then items, claims and pages with their rewrites, then revisions, conflicts and
 * relations, and last the remaining records. Nothing is written to the store here: the result is
 * the sorted ids, the upserts and the hash preconditions that go with them.
 */
#include "knowledge/govern/deletion_closure.h"

#include <algorithm>
#include <optional>

#include "base/strings.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/rewrite.h"
#include "knowledge/service.h"

namespace kestrune::knowledge::govern {
namespace {

// Records in this state outlive the loss of all their evidence, and when their rewrite breaks a
// payload rule the whole plan fails instead of deleting them. A claim in this state still goes
// with its page.
constexpr std::string_view kClosureUserAuthored = "user_authored";

// Derivation parameters that name records the run rests on; a run naming a removed
// audit or decision would otherwise keep naming it after the purge.
constexpr std::string_view kRunReferenceParameters[] = {"raw_audit_id", "input_policy_decision_id",
                                                        "output_policy_decision_id", "policy_decision_id"};

// Every stored record of one type, decoded, with the hash each was stored under.
template <class T>
struct Listed {
  // The two lists run in step: hashes[i] belongs to records[i], and the rewrites rely on that when
  // they set a precondition.
  std::vector<T> records;
  std::vector<std::string> hashes;
};

template <class T>
Result<Listed<T>> readListed(Store& store, std::string_view type) {
  std::vector<StoredObject> stored = TRY(store.List(type));
  Listed<T> out;
  out.records.resize(stored.size());
  for (size_t i = 0; i < stored.size(); ++i) {
    // One record that cannot be decoded fails the whole read. Its references would be unknown, so
    // it could be neither kept nor removed on good grounds.
    if (Error err = DecodePayload(stored[i].value, &out.records[i])) {
      return Fail(Errorf("knowledge decode %s/%s: %w", type, stored[i].id, err));
    }
    out.hashes.push_back(stored[i].object_hash);
  }
  return out;
}

template <class T>
RecordIndex<T> indexRecords(const std::vector<T>& records) {
  RecordIndex<T> out;
  for (const T& r : records) out.emplace(r.id, r);
  return out;
}

struct ClosureLists {
  Listed<Source> sources;
  Listed<Snapshot> snapshots;
  Listed<EvidenceSpan> spans;
  Listed<KnowledgeItem> items;
  Listed<WikiPage> pages;
  Listed<WikiRevision> revisions;
  Listed<Claim> claims;
  Listed<Entity> entities;
  Listed<Relation> relations;
  Listed<KnowledgeSet> sets;
  Listed<ContextReceipt> receipts;
  Listed<DerivationRun> runs;
  Listed<Candidate> candidates;
  Listed<PolicyGrant> grants;
  Listed<PolicyDecision> decisions;
  Listed<ClaimConflict> conflicts;
  Listed<WikiLintReport> lint_reports;
  Listed<KnowledgeEvent> events;
  Listed<AIRawAudit> audits;
  Listed<KnowledgeCompilationRun> compilations;
};

Result<ClosureLists> readClosureLists(Store& store) {
  ClosureLists l;
  l.sources = TRY(readListed<Source>(store, "source"));
  l.snapshots = TRY(readListed<Snapshot>(store, "snapshot"));
  l.spans = TRY(readListed<EvidenceSpan>(store, "evidence_span"));
  l.items = TRY(readListed<KnowledgeItem>(store, "knowledge_item"));
  l.pages = TRY(readListed<WikiPage>(store, "wiki_page"));
  l.revisions = TRY(readListed<WikiRevision>(store, "wiki_revision"));
  l.claims = TRY(readListed<Claim>(store, "claim"));
  l.entities = TRY(readListed<Entity>(store, "entity"));
  l.relations = TRY(readListed<Relation>(store, "relation"));
  l.sets = TRY(readListed<KnowledgeSet>(store, "knowledge_set"));
  l.receipts = TRY(readListed<ContextReceipt>(store, "context_receipt"));
  l.runs = TRY(readListed<DerivationRun>(store, "derivation_run"));
  l.candidates = TRY(readListed<Candidate>(store, "candidate"));
  l.grants = TRY(readListed<PolicyGrant>(store, "policy_grant"));
  l.decisions = TRY(readListed<PolicyDecision>(store, "policy_decision"));
  l.conflicts = TRY(readListed<ClaimConflict>(store, "claim_conflict"));
  l.lint_reports = TRY(readListed<WikiLintReport>(store, "wiki_lint_report"));
  l.events = TRY(readListed<KnowledgeEvent>(store, "knowledge_event"));
  l.audits = TRY(readListed<AIRawAudit>(store, "ai_raw_audit"));
  l.compilations = TRY(readListed<KnowledgeCompilationRun>(store, "compilation_run"));
  return l;
}

std::span<const std::string> optionalIDs(const std::optional<std::vector<std::string>>& ids) {
  return ids ? std::span<const std::string>(*ids) : std::span<const std::string>();
}

// An empty field means there is no reference, so it does not match whatever the set holds.
bool inClosure(const DeletionClosureSet& closure, const std::string& id) {
  return !id.empty() && closure.contains(id);
}

// An empty list gives true, as nothing of it is left. With ev-1 deleted, the list ev-1, ev-2 gives
// false and ev-1 alone gives true. Callers that must tell "had none" from "lost all" test for
// empty first, as passConflictsRelations does.
bool noneLeftOf(std::span<const std::string> ids, const DeletionClosureSet& closure) {
  return std::ranges::all_of(ids, [&](const std::string& id) { return closure.contains(id); });
}

// One deleted input, evidence span or output is enough to remove the whole run; runs, unlike items
// and claims, are not rewritten.
bool runJoins(const DerivationRun& run, const DeletionClosureSet& c) {
  if (anyDeleted(optionalIDs(run.input_snapshot_ids), c) || anyDeleted(optionalIDs(run.evidence_ids), c) ||
      anyDeleted(optionalIDs(run.output_ids), c)) {
    return true;
  }
  for (std::string_view key : kRunReferenceParameters) {
    auto it = run.parameters.find(std::string(key));
    if (it != run.parameters.end() && inClosure(c, it->second)) return true;
  }
  return false;
}

bool compilationJoins(const KnowledgeCompilationRun& run, const DeletionClosureSet& c) {
  for (const CompilationSourceInput& in : run.inputs) {
    if (inClosure(c, in.snapshot_id) || anyDeleted(optionalIDs(in.evidence_ids), c)) return true;
  }
  return anyDeleted(optionalIDs(run.source_ids), c);
}

bool receiptJoins(const ContextReceipt& r, const DeletionClosureSet& c) {
  if (!r.entries) return false;
  for (const ReceiptEntry& e : *r.entries) {
    if (inClosure(c, e.object_id) || inClosure(c, e.source_id) || inClosure(c, e.evidence_id) ||
        anyDeleted(e.source_ids, c) || anyDeleted(e.evidence_ids, c)) {
      return true;
    }
  }
  return false;
}

bool eventJoins(const KnowledgeEvent& e, const DeletionClosureSet& c) {
  return anyDeleted(e.object_ids, c) || anyDeleted(e.source_ids, c) || inClosure(c, e.derivation_id) ||
         inClosure(c, e.receipt_id);
}

// A deleted set counts as well. Sets that lose their last selector join at the end of a round, so
// a decision that names one follows in the next round.
bool decisionJoins(const PolicyDecision& d, const DeletionClosureSet& c) {
  return anyDeleted(d.source_ids, c) || anyDeleted(d.evidence_ids, c) || anyDeleted(d.knowledge_set_ids, c);
}

// Adds every record of list that join says joins; whether any did.
template <class T, class Join>
bool sweepType(const Listed<T>& list, DeletionClosureSet& closure, Join join) {
  // Ids added earlier in the sweep are already visible to join, so a chain inside one type can
  // close in a single pass if its records are stored in that order. Records already in the closure
  // are skipped, so grew reports new ids alone.
  bool grew = false;
  for (const T& r : list.records) {
    if (closure.contains(r.id) || !join(r, closure)) continue;
    closure.insert(r.id);
    grew = true;
  }
  return grew;
}

void propagate(const ClosureLists& l, DeletionClosureSet& c) {
  // Repeats until a full turn adds nothing, which must happen because the set only grows and the
  // lists are finite. The order of the sweeps affects the number of turns, not the result: a
  // deleted source takes its snapshot, its span and a candidate on that span in one turn, while a
  // run that names an audit by raw_audit_id waits for the next, since audits are swept last.
  for (bool grew = true; grew;) {
    grew = false;
    grew |= sweepType(l.snapshots, c, [](const Snapshot& s, auto& c) { return inClosure(c, s.source_id); });
    grew |= sweepType(l.spans, c, [](const EvidenceSpan& s, auto& c) { return inClosure(c, s.snapshot_id); });
    // Entities need all of their sources gone; one that loses some is rewritten later by
    // rewriteTheRest.
    grew |= sweepType(l.entities, c, [](const Entity& e, auto& c) { return allDeleted(e.source_ids, c); });
    grew |= sweepType(l.runs, c, runJoins);
    grew |= sweepType(l.compilations, c, compilationJoins);
    grew |= sweepType(l.receipts, c, receiptJoins);
    grew |= sweepType(l.candidates, c,
                      [](const Candidate& x, auto& c) { return anyDeleted(optionalIDs(x.evidence_ids), c); });
    grew |= sweepType(l.lint_reports, c, lintReportTouchesDeleted);
    grew |= sweepType(l.events, c, eventJoins);
    grew |= sweepType(l.decisions, c, decisionJoins);
    grew |= sweepType(l.audits, c,
                      [](const AIRawAudit& a, auto& c) { return inClosure(c, a.input_policy_decision_id); });
  }
}

// Being touched is not yet a reason to go. It picks out the records that must be either removed or
// rewritten, including one whose sole tie is a superseded_by link to something deleted.
template <class T>
bool touchedByClosure(const T& r, const DeletionClosureSet& c) {
  return anyDeleted(r.source_ids, c) || anyDeleted(r.evidence_ids, c) || inClosure(c, r.derivation_id) ||
         inClosure(c, r.superseded_by);
}

using AffectedPages = std::unordered_set<std::string>;

// Passes 5a to 5d: items and claims losing all evidence, pages losing all claims
// and sources, and the claims of removed pages.
void passItemsClaimsPages(const ClosureLists& l, DeletionClosureSet& c, AffectedPages& affected) {
  for (const KnowledgeItem& item : l.items.records) {
    if (c.contains(item.id) || !touchedByClosure(item, c)) continue;
    // A derived item with evidence ev-1 and ev-2 stays when just ev-1 is deleted and gets
    // rewritten; when both go, it joins. A user-authored one stays in either case. A touched item
    // with no evidence at all counts as having none left.
    if (noneLeftOf(item.evidence_ids, c) && item.assertion_state != kClosureUserAuthored) c.insert(item.id);
  }
  for (const Claim& claim : l.claims.records) {
    if (c.contains(claim.id)) {
      affected.insert(claim.page_id);
      continue;
    }
    if (!touchedByClosure(claim, c)) continue;
    affected.insert(claim.page_id);
    if (noneLeftOf(claim.evidence_ids, c) && claim.assertion_state != kClosureUserAuthored)
      c.insert(claim.id);
  }
  // Pages come after claims because the test below asks which claim_ids are still there.
  for (const WikiPage& page : l.pages.records) {
    if (c.contains(page.id)) {
      affected.insert(page.id);
      continue;
    }
    if (anyDeleted(page.source_ids, c) || anyDeleted(page.claim_ids, c) || anyDeleted(page.entity_ids, c) ||
        inClosure(c, page.current_revision_id)) {
      affected.insert(page.id);
    }
    // Both lists must be used up: a page with one surviving source stays, even with all its claims
    // gone. The affected test keeps pages that had no claims or sources to begin with from being
    // swept up.
    if (affected.contains(page.id) && page.assertion_state != kClosureUserAuthored &&
        noneLeftOf(page.claim_ids, c) && noneLeftOf(page.source_ids, c)) {
      c.insert(page.id);
    }
  }
  // Runs after the pages so that it sees those just removed. No exception is made for
  // user-authored claims here: a claim goes with its page.
  for (const Claim& claim : l.claims.records) {
    if (inClosure(c, claim.page_id)) c.insert(claim.id);
  }
}

// The rewrites of one round, and the ids that could not be rewritten and join instead.
struct Rewrites {
  std::vector<std::pair<KnowledgeItem, std::string>> items;
  std::vector<std::pair<Claim, std::string>> claims;
  std::vector<std::pair<SurvivingPage, std::string>> pages;
  // Pages whose current revision already is their redaction revision: no new one.
  std::unordered_set<std::string> pages_keeping_revision;
  // Held back until the end of the round, so the closure does not change under the item, claim and
  // page rewrites still being made.
  std::vector<std::string> joins;
};

// Whether the stored revision is the one the page's rewrite would write, times apart.
bool sameRedaction(const WikiRevision& stored, const WikiRevision& fresh) {
  WikiRevision a = stored;
  a.created_at = fresh.created_at;
  return a == fresh;
}

// Whether a rewritten item, claim or page that the user did not write would be
// refused by the payload rules; it then joins the closure instead (an unsourced
// active page, a claim without text). A user-authored record that fails is an error.
template <class T>
Result<bool> refusedDerived(std::string_view type, const T& rewritten) {
  // Building the upsert serves as the check; the result is dropped and closureRound builds it
  // again, because passRevisions can still change a page's revision id.
  auto m = NewUpsert(type, rewritten.id, rewritten);
  if (m) return false;
  if (rewritten.assertion_state == kClosureUserAuthored) return Fail(m.error());
  return true;
}

Result<Rewrites> rewriteItemsClaimsPages(const ClosureLists& l, DeletionClosureSet& c,
                                         const AffectedPages& affected, DeletionRewriteScope scope,
                                         RecordIndex<Claim>& claims) {
  Rewrites out;
  scope.claims = &claims;
  for (size_t i = 0; i < l.items.records.size(); ++i) {
    const KnowledgeItem& item = l.items.records[i];
    if (c.contains(item.id) || !touchedByClosure(item, c)) continue;
    KnowledgeItem r = rewriteSurvivingItem(item, scope);
    if (TRY(refusedDerived("knowledge_item", r))) {
      out.joins.push_back(item.id);
      continue;
    }
    out.items.emplace_back(std::move(r), l.items.hashes[i]);
  }
  // Claims go before pages: a page's rewrite is handed the shared claim index, which has to hold
  // the rewritten versions by then.
  for (size_t i = 0; i < l.claims.records.size(); ++i) {
    const Claim& claim = l.claims.records[i];
    if (c.contains(claim.id) || !touchedByClosure(claim, c)) continue;
    Claim r = rewriteSurvivingClaim(claim, scope);
    if (TRY(refusedDerived("claim", r))) {
      out.joins.push_back(claim.id);
      continue;
    }
    // Must precede the move below, which leaves r without its contents.
    claims[r.id] = r;
    out.claims.emplace_back(std::move(r), l.claims.hashes[i]);
  }
  for (size_t i = 0; i < l.pages.records.size(); ++i) {
    const WikiPage& page = l.pages.records[i];
    // Pages are chosen by affected and not by touchedByClosure, so a page whose claim was merely
    // rewritten is rebuilt too.
    if (c.contains(page.id) || !affected.contains(page.id)) continue;
    SurvivingPage r = rewriteSurvivingPage(page, scope);
    if (TRY(refusedDerived("wiki_page", r.page))) {
      out.joins.push_back(page.id);
      continue;
    }
    out.pages.emplace_back(std::move(r), l.pages.hashes[i]);
  }
  return out;
}

// Pass 5e. A surviving page's current revision that already is its redaction
// revision stays (a resumed plan, or an earlier deletion with the same survivors);
// otherwise a stored revision with the derived id goes, and the new one takes the
// rewrite time as a further part of its id so the two never collide.
void passRevisions(const ClosureLists& l, DeletionClosureSet& c, const AffectedPages& affected, Rewrites& rw,
                   Time now) {
  RecordIndex<const WikiRevision*> revisions;
  for (const WikiRevision& rev : l.revisions.records) revisions.emplace(rev.id, &rev);
  std::unordered_map<std::string, const WikiPage*> stored_pages;
  for (const WikiPage& page : l.pages.records) stored_pages.emplace(page.id, &page);
  std::unordered_set<std::string> kept;
  for (auto& [page, hash] : rw.pages) {
    auto it = revisions.find(page.revision.id);
    if (it == revisions.end()) continue;
    const WikiPage* stored = stored_pages[page.page.id];
    if (stored->current_revision_id == page.revision.id && sameRedaction(*it->second, page.revision)) {
      kept.insert(page.revision.id);
      rw.pages_keeping_revision.insert(page.page.id);
      continue;
    }
    page.revision.id =
        stableID("revision", {"deletion-redaction", page.page.id, strings::Join(page.page.source_ids, ":"),
                              strings::Join(page.page.claim_ids, ":"), FormatRFC3339Nano(now)});
    // The page and its revision have to change together, or the page would name the revision that
    // is about to be removed.
    page.page.current_revision_id = page.revision.id;
  }
  // All other revisions of an affected page go, even those that cite nothing deleted themselves,
  // so no older text of the page stays behind. A kept one is passed over first, because its page
  // is affected as well.
  for (const WikiRevision& rev : l.revisions.records) {
    if (c.contains(rev.id) || kept.contains(rev.id)) continue;
    if (inClosure(c, rev.page_id) || affected.contains(rev.page_id) || anyDeleted(rev.source_ids, c) ||
        anyDeleted(rev.evidence_ids, c) || inClosure(c, rev.derivation_id)) {
      c.insert(rev.id);
    }
  }
}

void passConflictsRelations(const ClosureLists& l, DeletionClosureSet& c) {
  for (const ClaimConflict& x : l.conflicts.records) {
    if (c.contains(x.id)) continue;
    std::span<const std::string> claims = optionalIDs(x.claim_ids), evidence = optionalIDs(x.evidence_ids);
    // A conflict needs two living claims. With c1, c2 and c3, losing c1 leaves two and the
    // conflict is rewritten later; losing c2 as well removes it. An empty evidence list is not a
    // reason to go, hence the test before noneLeftOf.
    if (withoutDeleted(claims, c).size() < 2 || (!evidence.empty() && noneLeftOf(evidence, c)))
      c.insert(x.id);
  }
  for (const Relation& r : l.relations.records) {
    if (c.contains(r.id)) continue;
    if (inClosure(c, r.from_id) || inClosure(c, r.to_id) ||
        (!r.evidence_ids.empty() && noneLeftOf(r.evidence_ids, c))) {
      c.insert(r.id);
    }
  }
}

// Materialized ids count as much as pins and sources, so a set whose selection is intact is still
// rewritten when its stored results hold a deleted id.
bool setLosesID(const KnowledgeSet& s, const DeletionClosureSet& c) {
  return anyDeleted(s.pinned_item_ids, c) || anyDeleted(s.pinned_page_ids, c) ||
         anyDeleted(s.source_ids, c) || anyDeleted(s.materialized_object_ids, c) ||
         anyDeleted(s.materialized_claim_ids, c) || anyDeleted(s.materialized_evidence_ids, c);
}

template <class T>
Error addUpsert(DeletionClosure& out, std::string_view type, const T& value, const std::string& hash) {
  // The precondition ties the rewrite to the stored version it was made from, so that a record
  // changed in the meantime is not silently overwritten.
  out.upserts.push_back(TRY(NewUpsert(type, value.id, value)));
  out.preconditions.push_back(expectHash(type, value.id, hash));
  return {};
}

// Step 7 after the texts: sets (which may join instead), entities, relations,
// conflicts and grants, appended to out.
Error rewriteTheRest(const ClosureLists& l, DeletionClosureSet& c, const DeletionRewriteScope& scope,
                     const Clock& clock, DeletionClosure& out, std::vector<std::string>& joins) {
  for (size_t i = 0; i < l.sets.records.size(); ++i) {
    const KnowledgeSet& s = l.sets.records[i];
    if (c.contains(s.id) || !setLosesID(s, c)) continue;
    KnowledgeSet r = rewriteSurvivingSet(s, scope);
    // A set that had one source and nothing else has nothing to select by once that source goes,
    // so it joins; a query such as "heron" is enough to keep it.
    if (strings::IsBlank(r.query) && r.pinned_item_ids.empty() && r.pinned_page_ids.empty() &&
        r.source_ids.empty()) {
      joins.push_back(s.id);
      continue;
    }
    TRY(addUpsert(out, "knowledge_set", r, l.sets.hashes[i]));
  }
  for (size_t i = 0; i < l.entities.records.size(); ++i) {
    const Entity& e = l.entities.records[i];
    if (c.contains(e.id) || !anyDeleted(e.source_ids, c)) continue;
    TRY(addUpsert(out, "entity", rewriteSurvivingEntity(e, scope), l.entities.hashes[i]));
  }
  for (size_t i = 0; i < l.relations.records.size(); ++i) {
    const Relation& r = l.relations.records[i];
    if (c.contains(r.id) || !anyDeleted(r.evidence_ids, c)) continue;
    TRY(addUpsert(out, "relation", rewriteSurvivingRelation(r, scope), l.relations.hashes[i]));
  }
  for (size_t i = 0; i < l.conflicts.records.size(); ++i) {
    const ClaimConflict& x = l.conflicts.records[i];
    if (c.contains(x.id) ||
        (!anyDeleted(optionalIDs(x.claim_ids), c) && !anyDeleted(optionalIDs(x.evidence_ids), c)))
      continue;
    TRY(addUpsert(out, "claim_conflict", rewriteSurvivingConflict(x, scope), l.conflicts.hashes[i]));
  }
  // None of the passes removes a grant, so one that is not itself a target stays and is rewritten
  // when it names a deleted source.
  for (size_t i = 0; i < l.grants.records.size(); ++i) {
    const PolicyGrant& g = l.grants.records[i];
    if (c.contains(g.id) || !anyDeleted(g.source_ids, c)) continue;
    TRY(addUpsert(out, "policy_grant", rewriteSurvivingGrant(g, utcNow(clock)), l.grants.hashes[i]));
  }
  return {};
}

// One round from propagation to the last rewrite. Ids that joined on the way are in
// closure; the caller runs rounds until one adds nothing.
Result<DeletionClosure> closureRound(const ClosureLists& l, DeletionClosureSet& c, DeletionRewriteScope scope,
                                     const Clock& clock) {
  propagate(l, c);
  AffectedPages affected;
  passItemsClaimsPages(l, c, affected);
  RecordIndex<Claim> claims = indexRecords(l.claims.records);
  Rewrites rw = TRY(rewriteItemsClaimsPages(l, c, affected, scope, claims));
  scope.claims = &claims;
  // Has to sit between the rewrites and the upserts: it needs the revision ids the rewrites
  // derived, and it may replace them before they are written into out.
  passRevisions(l, c, affected, rw, scope.now);
  passConflictsRelations(l, c);

  DeletionClosure out;
  for (const auto& [item, hash] : rw.items) TRY(addUpsert(out, "knowledge_item", item, hash));
  for (const auto& [claim, hash] : rw.claims) TRY(addUpsert(out, "claim", claim, hash));
  for (const auto& [page, hash] : rw.pages) {
    TRY(addUpsert(out, "wiki_page", page.page, hash));
    if (rw.pages_keeping_revision.contains(page.page.id)) continue;
    // No hash precondition here: a new revision has no stored version to compare with.
    out.upserts.push_back(TRY(NewUpsert("wiki_revision", page.revision.id, page.revision)));
  }
  TRY(rewriteTheRest(l, c, scope, clock, out, rw.joins));
  // These ids make the set larger, so the caller drops this result and runs another round, in
  // which they count as removed from the start.
  c.insert(rw.joins.begin(), rw.joins.end());
  return out;
}

}  // namespace

// One finding that names a deleted object removes the whole report, and so does a deleted schema.
bool lintReportTouchesDeleted(const WikiLintReport& report, const DeletionClosureSet& closure) {
  if (inClosure(closure, report.schema_id)) return true;
  return std::ranges::any_of(report.findings, [&](const WikiLintFinding& f) {
    return inClosure(closure, f.object_id) || anyDeleted(f.related_ids, closure);
  });
}

// Targets go in as given, with duplicates falling together; whether they exist is not checked
// here. A failure in any round returns the error and no partial plan.
Result<DeletionClosure> deletionClosure(Store& store, std::span<const std::string> targets,
                                        const Clock& clock) {
  DeletionClosureSet closure(targets.begin(), targets.end());
  const ClosureLists lists = TRY(readClosureLists(store));
  const RecordIndex<Source> sources = indexRecords(lists.sources.records);
  const RecordIndex<Snapshot> snapshots = indexRecords(lists.snapshots.records);
  const RecordIndex<EvidenceSpan> spans = indexRecords(lists.spans.records);
  // The scope points to the closure, so the rewrites see it grow. claims stays null until a round
  // supplies its index, and now is read once so that revision ids derived from it agree between
  // rounds.
  const DeletionRewriteScope scope{.closure = &closure,
                                   .sources = &sources,
                                   .snapshots = &snapshots,
                                   .spans = &spans,
                                   .claims = nullptr,
                                   .now = utcNow(clock)};
  // Every member that joins in a pass or a rewrite can draw in more through the
  // propagation rules, so rounds run until one adds nothing; each round starts from
  // the stored records, and the last one's rewrites are the result.
  for (;;) {
    const size_t before = closure.size();
    DeletionClosure out = TRY(closureRound(lists, closure, scope, clock));
    // A round that grew the set is thrown away, since its early rewrites may still name ids that
    // joined later. Starting from 3 ids, a first round that ends at 5 is dropped, and a second
    // that stays at 5 is returned.
    if (closure.size() != before) continue;
    out.ids.assign(closure.begin(), closure.end());
    std::ranges::sort(out.ids);
    return out;
  }
}

}  // namespace kestrune::knowledge::govern
