// Every reader of the knowledge base against a real deletion, from its barrier
// commit to its verification: the service's listings and reads of items, sources
// and pages, search, the focus graph, the evaluation of a set, policy checks, a
// context receipt, its dispatch and a fresh context assembly. Behind the barrier a
// reader leaves the closure out or refuses it by name; once verified, the objects
// are simply gone.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "base/strings.h"
#include "knowledge/govern/deletion_jobs.h"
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

std::string leaked(const IdSet& closure, const Strings& seen) {
  Strings out;
  for (const std::string& id : seen)
    if (closure.contains(id)) out.push_back(id);
  if (seen.empty()) return "empty";  // a reader that shows nothing proves nothing
  return out.empty() ? "none" : "leaked " + strings::Join(out, ",");
}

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
    if (h.source) out.push_back(h.source->id);
    if (h.evidence) out.push_back(h.evidence->id);
  }
  return out;
}

struct ReaderRow {
  const char* name;
  Reader read;
  std::string behind_barrier;  // "none", or the refusal
  std::string after_verified;
};

// The receipt and set made before the deletion, by id.
struct Before {
  std::string receipt_id;
  std::string set_id;
};

std::vector<ReaderRow> readerRows(const Before& before) {
  const std::string barred = "error: knowledge object %s is behind an active deletion barrier";
  auto bar = [&](std::string_view id) { return strings::ReplaceAll(barred, "%s", id); };
  return {
      {"items listed",
       [](Service& s, const IdSet& c) {
         return outcome<std::vector<KnowledgeItem>>(s.ListKnowledgeItems({}), idsOf<KnowledgeItem>, c);
       },
       "none", "none"},
      {"item read",
       [](Service& s, const IdSet& c) {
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
  };
}

// The birds of two sources, a page about herons on each, a set over herons and a
// receipt that assembled them, all made through the real operations.
Before birdsWithHerons(SetsWorld& w) {
  testing::AddBirds(w);
  WikiPage page = SearchWorld::Page("wiki-herons", "Herons", {"src-b"});
  w.AddPage(page, {SearchWorld::MakeClaim("claim-heron", "wiki-herons", "heron", "waits", "in the reeds",
                                          "src-b")});
  w.AddPage(SearchWorld::Page("wiki-heron-sightings", "Heron sightings", {"src-a"}),
            {SearchWorld::MakeClaim("claim-heron-a", "wiki-heron-sightings", "heron", "flies",
                                    "over the fields", "src-a")});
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

TEST(DeletionBarrier, EveryReaderLeavesTheClosureOutFromTheBarrierToVerification) {
  SetsWorld w;
  const Before before = birdsWithHerons(w);
  ASSERT_FALSE(before.receipt_id.empty());
  // Every reader sees herons before the deletion.
  auto found = search::Search(w.service(), herons());
  ASSERT_TRUE(found && !found->hits.empty());

  auto job = StartDeletion(Context::Background(), w.service(), Strings{"src-b"});
  ASSERT_TRUE(job) << job.error().Text();
  const IdSet closure(job->object_ids->begin(), job->object_ids->end());
  for (const char* want : {"src-b", "item-heron", "wiki-herons", "claim-heron"})
    EXPECT_TRUE(closure.contains(want)) << want;
  EXPECT_TRUE(closure.contains(before.receipt_id));

  const std::vector<ReaderRow> rows = readerRows(before);
  for (const ReaderRow& row : rows) {
    std::string got = row.read(w.service(), closure);
    if (row.behind_barrier.starts_with("error:"))
      EXPECT_EQ(got, row.behind_barrier) << row.name;
    else
      EXPECT_TRUE(got.starts_with(row.behind_barrier)) << row.name << ": " << got;
  }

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
