// Every reader of the knowledge base against a real deletion, from its barrier
// commit to its verification: the service's listings and reads of items, sources
// and pages, search, the focus graph, the evaluation of a set, policy checks, a
// context receipt, its dispatch and a fresh context assembly, and the writers of
// the user's verdicts: review candidates proposed, listed and resolved, claim
// conflicts listed and resolved, an item's lifecycle and an item conflict. Behind
// the barrier a reader leaves the closure out or refuses it by name, and a writer
// neither shows a hidden object nor writes it into what it commits; once verified,
// the objects are simply gone.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "base/strings.h"
#include "knowledge/govern/candidates.h"
#include "knowledge/govern/claim_verdicts.h"
#include "knowledge/govern/deletion_jobs.h"
#include "knowledge/govern/lifecycle.h"
#include "knowledge/govern/sets_test_world.h"
#include "knowledge/policy.h"
#include "knowledge/search/context_assembly.h"
#include "knowledge/search/focus_graph.h"
#include "knowledge/search/search.h"
#include "knowledge/search/wiki.h"

namespace kestrune::knowledge::govern {
namespace {

using search::testing::SearchWorld;
using testing::SetsWorld;
using Strings = std::vector<std::string>;
using IdSet = std::set<std::string>;

// What a reader gave: the closure ids it let through, or its error's text.
using Reader = std::function<std::string(Service&, const IdSet& closure)>;

// The verdict has three forms: "empty", "none", or "leaked " with the offending ids in the order
// seen. With a closure of src-b and item-heron, seen ids src-a and src-b give "leaked src-b". Both
// "empty" and "leaked" fail a row that expects "none".
std::string leaked(const IdSet& closure, const Strings& seen) {
  Strings out;
  for (const std::string& id : seen)
    if (closure.contains(id)) out.push_back(id);
  if (seen.empty()) return "empty";  // a reader that shows nothing proves nothing
  return out.empty() ? "none" : "leaked " + strings::Join(out, ",");
}

// T is spelled out at the call sites because a lambda cannot be deduced as a std::function. The
// ids callback runs on success alone; a failure becomes its text behind "error: ", the prefix by
// which the test chooses an exact comparison.
template <class T>
std::string outcome(const Result<T>& r, const std::function<Strings(const T&)>& ids, const IdSet& closure) {
  return r ? leaked(closure, ids(*r)) : "error: " + r.error().Text();
}

template <class T>
Strings idsOf(const std::vector<T>& list) {
  Strings out;
  for (const T& v : list) out.push_back(v.id);
  return out;
}

search::SearchRequest herons() {
  return {.query = "heron", .scope = "all_knowledge"};
}

search::AssembleContextRequest assembleHerons() {
  search::AssembleContextRequest r;
  r.search = herons();
  r.session_path = std::string(testing::kGovernSession);
  r.provider = "openai";
  r.model = "gpt-5";
  return r;
}

Strings hitIDs(const search::SearchResponse& r) {
  Strings out;
  for (const search::SearchHit& h : r.hits) {
    out.push_back(h.object_id);
    // A hit can lead to a surviving object and still carry a deleted source or evidence, so those
    // ids count as shown too; either may be absent.
    if (h.source) out.push_back(h.source->id);
    if (h.evidence) out.push_back(h.evidence->id);
  }
  return out;
}

// A knowledge item's stored form on src-a's evidence, or on source's.
std::string barrierItemBytes(const std::string& id, const std::string& source) {
  // The evidence id follows from the source: src-b gives ev-src-b. An item made here therefore
  // cites the deleted source and evidence exactly when source is src-b.
  KnowledgeItem item = knowledge::testing::WorldItem(id, {source}, {"ev-" + source});
  item.body = "a note about " + id;
  auto bytes = EncodePayload(item);
  EXPECT_TRUE(bytes) << bytes.error().Text();
  return bytes.value_or("");
}

// The evidence and the proposal are separate arguments so that they can disagree. That is how
// candidate-smuggler rests on ev-src-a while the item it would write cites src-b.
Candidate barrierCandidate(std::string id, std::string evidence, std::string proposal) {
  Candidate c = knowledge::testing::ValidCandidate(std::move(id));
  c.workflow.clear();
  c.proposed_type = "knowledge_item";
  c.proposed_object.bytes = std::move(proposal);
  c.evidence_ids = Strings{std::move(evidence)};
  return c;
}

Claim barrierFalconClaim(const std::string& id, std::string predicate, std::string value,
                         const std::string& source, std::string conflict) {
  Claim c =
      SearchWorld::MakeClaim(id, "wiki-falcons", "falcon", std::move(predicate), std::move(value), source);
  c.conflict_state = std::move(conflict);
  return c;
}

ClaimConflict barrierConflict(std::string id, Strings claims, Strings evidence, std::string state) {
  ClaimConflict c = knowledge::testing::ValidClaimConflict(std::move(id));
  c.claim_ids = std::move(claims);
  c.evidence_ids = std::move(evidence);
  c.state = std::move(state);
  return c;
}

// One reader with its expected answer in each of the two passes. The same function runs in both,
// so it must be repeatable: what a writer commits in the first pass is in place for the second.
struct ReaderRow {
  const char* name;
  Reader read;
  std::string behind_barrier;  // "none", or the refusal
  // Matched as a prefix, which leaves room for detail after an error's text.
  std::string after_verified;
};

// The receipt and set made before the deletion, by id.
struct Before {
  std::string receipt_id;
  std::string set_id;
};

// The rows run in this order against one service, so a later reader sees what earlier writers
// committed. The two ids are captured by value because the lambdas are called after this function
// has returned; bar is used while the table is built, so it may capture by reference.
std::vector<ReaderRow> readerRows(const Before& before) {
  // Refusals name the hidden object: bar("src-b") gives "error: knowledge object src-b is behind
  // an active deletion barrier". The test compares this text whole, so a refusal about a different
  // object fails the row.
  const std::string barred = "error: knowledge object %s is behind an active deletion barrier";
  auto bar = [&](std::string_view id) { return strings::ReplaceAll(barred, "%s", id); };
  return {
      {"items listed",
       [](Service& s, const IdSet& c) {
         // Something has to survive for this to pass, since a list with no items reads as "empty"
         // and not "none".
         return outcome<std::vector<KnowledgeItem>>(s.ListKnowledgeItems({}), idsOf<KnowledgeItem>, c);
       },
       "none", "none"},
      {"item read",
       [](Service& s, const IdSet& c) {
         // Were the read to succeed, the id would come back as "leaked item-heron", which matches
         // neither expectation. The other single-object reads work the same way.
         return outcome<KnowledgeItem>(
             s.GetKnowledgeItem("item-heron"), [](const KnowledgeItem& i) { return Strings{i.id}; }, c);
       },
       bar("item-heron"), "error: knowledge object not found"},
      {"sources listed",
       [](Service& s, const IdSet& c) {
         return outcome<std::vector<Source>>(s.ListSources(), idsOf<Source>, c);
       },
       "none", "none"},
      {"source read",
       [](Service& s, const IdSet& c) {
         return outcome<Source>(
             s.GetSource("src-b"), [](const Source& v) { return Strings{v.id}; }, c);
       },
       bar("src-b"), "error: knowledge object not found"},
      {"pages listed",
       [](Service& s, const IdSet& c) {
         // Archived and trashed pages are asked for as well, so a deleted page cannot be absent
         // merely because of its lifecycle.
         return outcome<std::vector<WikiPage>>(
             search::ListWikiPages(s, {.include_archived = true, .include_trashed = true}), idsOf<WikiPage>,
             c);
       },
       "none", "none"},
      {"page read",
       [](Service& s, const IdSet& c) {
         return outcome<search::WikiPageDetail>(
             search::GetWikiPage(s, "wiki-herons"),
             [](const search::WikiPageDetail& d) { return Strings{d.page.id}; }, c);
       },
       bar("wiki-herons"), "error: knowledge object not found"},
      {"search",
       [](Service& s, const IdSet& c) {
         // The page of sightings on src-a is there to be found after src-b goes; without a
         // surviving match the response would read as "empty".
         return outcome<search::SearchResponse>(search::Search(s, herons()), hitIDs, c);
       },
       "none", "none"},
      {"focus graph of everything",
       [](Service& s, const IdSet& c) {
         return outcome<search::GraphResponse>(
             search::FocusGraph(s, {.mode = "relations", .detail = 3}),
             [](const search::GraphResponse& g) { return idsOf(g.nodes); }, c);
       },
       "none", "none"},
      // The graph knows no hidden node, so a centre behind the barrier is one it has not.
      {"focus graph around a deleted item",
       [](Service& s, const IdSet& c) {
         return outcome<search::GraphResponse>(
             search::FocusGraph(s, {.center_id = "item-heron", .mode = "relations", .detail = 3}),
             [](const search::GraphResponse& g) { return idsOf(g.nodes); }, c);
       },
       "error: knowledge object not found", "error: knowledge object not found"},
      {"set evaluated",
       [id = before.set_id](Service& s, const IdSet& c) {
         return outcome<KnowledgeSet>(
             EvaluateKnowledgeSet(Context::Background(), s, id),
             [](const KnowledgeSet& set) {
               // A set can show a deleted object through any of these lists, so all four are
               // checked together.
               Strings all = set.materialized_object_ids;
               all.insert(all.end(), set.materialized_claim_ids.begin(), set.materialized_claim_ids.end());
               all.insert(all.end(), set.materialized_evidence_ids.begin(),
                          set.materialized_evidence_ids.end());
               all.insert(all.end(), set.source_ids.begin(), set.source_ids.end());
               return all;
             },
             c);
       },
       "none", "none"},
      {"policy over a deleted source",
       [](Service& s, const IdSet&) -> std::string {
         // Behind the barrier the evaluation succeeds and carries a denial with its reason; once
         // the source is gone it fails instead. The two outcomes need different prefixes, and
         // "allowed" would match neither expectation.
         auto d = EvaluatePolicy(Context::Background(), s,
                                 {.source_ids = {"src-b"},
                                  .operation = "read",
                                  .provider = "openai",
                                  .model = "gpt-5",
                                  .purpose = "chat"});
         if (!d) return "error: " + d.error().Text();
         return d->allowed ? "allowed" : "denied: " + d->reason;
       },
       "denied: " + std::string(kPolicyReasonBarrier), "error: knowledge commit violates invariant"},
      {"context receipt",
       [id = before.receipt_id](Service& s, const IdSet& c) {
         // The receipt was assembled while src-b was still readable and joined the closure through
         // its entries, so it is refused under its own id.
         return outcome<ContextReceipt>(
             GetContextReceipt(s, id), [](const ContextReceipt& r) { return Strings{r.id}; }, c);
       },
       bar(before.receipt_id), "error: knowledge object not found"},
      {"context dispatch",
       [id = before.receipt_id](Service& s, const IdSet& c) {
         return outcome<PreparedContextDispatch>(
             PrepareContextDispatch(Context::Background(), s, testing::GovernWorld::PrepareRequest(id)),
             [](const PreparedContextDispatch& p) { return Strings{p.receipt.id}; }, c);
       },
       bar(before.receipt_id), "error: knowledge object not found"},
      {"context assembled anew",
       [](Service& s, const IdSet& c) {
         return outcome<search::AssembleContextResult>(
             search::AssembleContext(Context::Background(), s, assembleHerons()),
             [](const search::AssembleContextResult& r) {
               // A block's own id is not enough: a surviving block may still cite a deleted source
               // or evidence span.
               Strings out;
               for (const search::ContextBlock& b : r.blocks) {
                 out.push_back(b.object_id);
                 out.insert(out.end(), b.source_ids.begin(), b.source_ids.end());
                 out.insert(out.end(), b.evidence_ids.begin(), b.evidence_ids.end());
               }
               return out;
             },
             c);
       },
       "none", "none"},
      {"candidates listed",
       [](Service& s, const IdSet& c) {
         return outcome<std::vector<Candidate>>(s.ListCandidates(), idsOf<Candidate>, c);
       },
       "none", "none"},
      {"candidate of deleted evidence resolved",
       [](Service& s, const IdSet& c) {
         return outcome<Candidate>(
             ResolveCandidate(Context::Background(), s, "candidate-heron", true),
             [](const Candidate& x) { return Strings{x.id}; }, c);
       },
       bar("candidate-heron"), "error: knowledge object not found"},
      // The candidate itself stands on surviving evidence, but what accepting it
      // would write names the deleted source.
      {"candidate whose proposal names deleted evidence accepted",
       [](Service& s, const IdSet& c) {
         // true accepts the candidate, so the proposed item would be written. Here the refusal
         // names src-b, because the candidate's own id is not barred. After the purge there is no
         // barrier left, and the commit fails because the item cites a source that no longer
         // exists.
         return outcome<Candidate>(
             ResolveCandidate(Context::Background(), s, "candidate-smuggler", true),
             [](const Candidate& x) { return Strings{x.id}; }, c);
       },
       bar("src-b"), "error: knowledge commit violates invariant"},
      {"candidate proposed over deleted evidence",
       [](Service& s, const IdSet& c) {
         // The proposed item cites src-a, so ev-src-b in the evidence list is the one deleted
         // reference. The second pass expects success: the barrier is gone and the new candidate's
         // id is not in the closure.
         return outcome<Candidate>(
             ProposeCandidate(Context::Background(), s,
                              {.proposed_type = "knowledge_item",
                               .proposed_object = {barrierItemBytes("item-proposed", "src-a")},
                               .evidence_ids = {"ev-src-b"},
                               .risk = "low",
                               .reason = "seen in the notes"}),
             [](const Candidate& x) { return Strings{x.id}; }, c);
       },
       bar("ev-src-b"), "none"},
      {"candidate proposing a deleted item",
       [](Service& s, const IdSet& c) {
         // Evidence and source both survive here; what is barred is the id of the item that
         // accepting the proposal would write. After verification the same proposal is expected to
         // go through.
         return outcome<Candidate>(
             ProposeCandidate(Context::Background(), s,
                              {.proposed_type = "knowledge_item",
                               .proposed_object = {barrierItemBytes("item-heron", "src-a")},
                               .evidence_ids = {"ev-src-a"},
                               .risk = "low",
                               .reason = "an update"}),
             [](const Candidate& x) { return Strings{x.id}; }, c);
       },
       bar("item-heron"), "none"},
      {"claim conflicts listed",
       [](Service& s, const IdSet& c) {
         return outcome<std::vector<ClaimConflict>>(s.ListClaimConflicts(true), idsOf<ClaimConflict>, c);
       },
       "none", "none"},
      {"deleted claim conflict resolved",
       [](Service& s, const IdSet& c) {
         return outcome<ClaimConflict>(
             ResolveClaimConflict(Context::Background(), s,
                                  {.conflict_id = "conflict-falcon-b",
                                   .resolution = "keep_selected",
                                   .selected_claim_id = "claim-falcon-noon"}),
             [](const ClaimConflict& x) { return Strings{x.id}; }, c);
       },
       bar("conflict-falcon-b"), "error: knowledge object not found"},
      // The verdict rebuilds a page that held a deleted claim and recomputes its
      // conflict state: neither the deleted claim's text nor the deleted conflict's
      // state may reach what it writes.
      {"claim conflict resolved on a page that held a deleted claim",
       [](Service& s, const IdSet& c) -> std::string {
         // The returned conflict is not enough to judge by, so the row reads back the page and the
         // revision that the verdict wrote.
         auto r = ResolveClaimConflict(Context::Background(), s,
                                       {.conflict_id = "conflict-falcon",
                                        .resolution = "keep_selected",
                                        .selected_claim_id = "claim-falcon-noon"});
         if (!r) return "error: " + r.error().Text();
         WikiPage page;
         WikiRevision rev;
         // The order matters: the second read takes the revision id that the first one fills in.
         if (!s.store().Get("wiki_page", "wiki-falcons", &page) ||
             !s.store().Get("wiki_revision", page.current_revision_id, &rev)) {
           return "error: the page is unreadable";
         }
         // The page's and revision's own ids go first, so the list is not empty even if the
         // rewrite left no references.
         Strings seen = {page.id, rev.id};
         seen.insert(seen.end(), page.source_ids.begin(), page.source_ids.end());
         seen.insert(seen.end(), page.claim_ids.begin(), page.claim_ids.end());
         seen.insert(seen.end(), rev.source_ids.begin(), rev.source_ids.end());
         seen.insert(seen.end(), rev.evidence_ids.begin(), rev.evidence_ids.end());
         // The deleted claim's value, "on the cliffs", stands for its id: finding it in either
         // body is reported as a leak of claim-falcon-b.
         if (strings::Contains(page.body, "on the cliffs") || strings::Contains(rev.body, "on the cliffs")) {
           seen.push_back("claim-falcon-b");
         }
         // Only the deleted conflict is confirmed; the page's other one is now resolved.
         if (page.conflict_state == "confirmed_conflict") seen.push_back("conflict-falcon-b");
         return leaked(c, seen);
       },
       "none", "none"},
      {"deleted item's lifecycle",
       [](Service& s, const IdSet& c) {
         return outcome<KnowledgeItem>(
             SetKnowledgeLifecycle(Context::Background(), s, "item-heron", "archived"),
             [](const KnowledgeItem& i) { return Strings{i.id}; }, c);
       },
       bar("item-heron"), "error: knowledge object not found"},
      {"item conflict with a deleted item",
       [](Service& s, const IdSet& c) {
         // One living item does not carry the verdict: the whole call is refused, and the refusal
         // names the deleted one.
         return outcome<std::vector<KnowledgeItem>>(
             ResolveConflict(Context::Background(), s,
                             {.item_ids = {"item-kestrel", "item-heron"}, .resolution = "keep_both"}),
             idsOf<KnowledgeItem>, c);
       },
       bar("item-heron"), "error: knowledge object not found"},
  };
}

// The birds of two sources, a page about herons on each, a set over herons and a
// receipt that assembled them, all made through the real operations.
Before birdsWithHerons(SetsWorld& w) {
  testing::AddBirds(w);
  WikiPage page = SearchWorld::Page("wiki-herons", "Herons", {"src-b"});
  // The page and its one claim rest on src-b alone, so nothing is left to keep either when that
  // source goes.
  w.AddPage(page, {SearchWorld::MakeClaim("claim-heron", "wiki-herons", "heron", "waits", "in the reeds",
                                          "src-b")});
  // The counterpart on src-a also matches the query heron, which keeps the search, the set and the
  // context from coming back empty.
  w.AddPage(SearchWorld::Page("wiki-heron-sightings", "Heron sightings", {"src-a"}),
            {SearchWorld::MakeClaim("claim-heron-a", "wiki-heron-sightings", "heron", "flies",
                                    "over the fields", "src-a")});
  // Review candidates on each source's evidence, and one on src-a's whose proposal
  // names src-b's.
  w.Add("candidate",
        barrierCandidate("candidate-heron", "ev-src-b", barrierItemBytes("item-heron-note", "src-b")));
  w.Add("candidate",
        barrierCandidate("candidate-kestrel", "ev-src-a", barrierItemBytes("item-kestrel-note", "src-a")));
  // The closure looks at a candidate's evidence_ids and not inside its proposal, so this one stays
  // out and has to be stopped when it is accepted.
  w.Add("candidate",
        barrierCandidate("candidate-smuggler", "ev-src-a", barrierItemBytes("item-smuggled", "src-b")));
  // A page of both sources whose two src-a claims conflict, and whose src-b claim
  // conflicts with one of them: that conflict goes with src-b, the other stays.
  w.AddPage(SearchWorld::Page("wiki-falcons", "Falcons", {"src-a", "src-b"}),
            {barrierFalconClaim("claim-falcon-noon", "hunts at", "noon", "src-a", "suspected"),
             barrierFalconClaim("claim-falcon-dusk", "hunts at", "dusk", "src-a", "suspected"),
             barrierFalconClaim("claim-falcon-b", "nests", "on the cliffs", "src-b", "clear")});
  w.Add("claim_conflict", barrierConflict("conflict-falcon", {"claim-falcon-noon", "claim-falcon-dusk"},
                                          {"ev-src-a"}, "suspected"));
  // The evidence from src-a survives; what removes this conflict is that one living claim is left
  // of its two. Its state differs from conflict-falcon's, so the page's own state shows whether
  // the deleted conflict was still counted.
  w.Add("claim_conflict", barrierConflict("conflict-falcon-b", {"claim-falcon-b", "claim-falcon-noon"},
                                          {"ev-src-a", "ev-src-b"}, "confirmed_conflict"));
  w.Commit();
  Before before;
  KnowledgeSet set = w.Save({.name = "Herons", .retrieval_scope = "all_knowledge", .query = "heron"});
  before.set_id = set.id;
  EXPECT_TRUE(w.Evaluate(set.id));
  auto assembled = search::AssembleContext(Context::Background(), w.service(), assembleHerons());
  EXPECT_TRUE(assembled) << assembled.error().Text();
  if (assembled) before.receipt_id = assembled->receipt.id;
  return before;
}

// One world and one table serve both passes: with the barrier up, then after the job has run to
// its end. The closure comes from the job itself, so its contents are checked before any reader is
// judged by it.
TEST(DeletionBarrier, EveryReaderLeavesTheClosureOutFromTheBarrierToVerification) {
  SetsWorld w;
  const Before before = birdsWithHerons(w);
  ASSERT_FALSE(before.receipt_id.empty());
  // Every reader sees herons before the deletion.
  auto found = search::Search(w.service(), herons());
  ASSERT_TRUE(found && !found->hits.empty());

  auto job = StartDeletion(Context::Background(), w.service(), Strings{"src-b"});
  ASSERT_TRUE(job) << job.error().Text();
  // Copied once and kept for both passes, so an id that turned up again after the purge would
  // still count as a leak.
  const IdSet closure(job->object_ids->begin(), job->object_ids->end());
  // A closure that missed one of these would let a reader show it and still score "none".
  for (const char* want : {"src-b", "item-heron", "wiki-herons", "claim-heron", "candidate-heron",
                           "claim-falcon-b", "conflict-falcon-b"})
    EXPECT_TRUE(closure.contains(want)) << want;
  EXPECT_TRUE(closure.contains(before.receipt_id));
  // The opposite check, that the deletion does not take too much. wiki-falcons stays because src-a
  // and two of its claims remain, and conflict-falcon because both of its claims do.
  for (const char* stays : {"candidate-kestrel", "candidate-smuggler", "conflict-falcon", "wiki-falcons"})
    EXPECT_FALSE(closure.contains(stays)) << stays;

  const std::vector<ReaderRow> rows = readerRows(before);
  for (const ReaderRow& row : rows) {
    std::string got = row.read(w.service(), closure);
    // A refusal must match to the letter; other results are compared by prefix, and an unexpected
    // "empty", "leaked" or "error:" fails there too.
    if (row.behind_barrier.starts_with("error:"))
      EXPECT_EQ(got, row.behind_barrier) << row.name;
    else
      EXPECT_TRUE(got.starts_with(row.behind_barrier)) << row.name << ": " << got;
  }

  // StartDeletion left the job behind its barrier; this carries the same job on, and the second
  // pass means nothing unless it reaches verified.
  auto done = ResumeDeletion(Context::Background(), w.service(), job->id);
  ASSERT_TRUE(done) << done.error().Text();
  ASSERT_EQ(done->phase, "verified");
  for (const ReaderRow& row : rows) {
    std::string got = row.read(w.service(), closure);
    EXPECT_TRUE(got.starts_with(row.after_verified)) << row.name << ": " << got;
  }
}

}  // namespace
}  // namespace kestrune::knowledge::govern
