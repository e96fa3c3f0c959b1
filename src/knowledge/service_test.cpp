/*
 * Builds small stores through ServiceWorld, opens a Service over them and pins what its lists,
 * gets and overview answer, down to order and error text. Records are added first and then
 * committed, and the service is opened on the result, so each fixture must be complete before
 * Open. One fixture holds a case per read guard and its tests only read from it; the overview
 * fixture leaves opening to its tests, because they differ in the hooks they pass. The remaining
 * tests cover opening with hooks, evaluation locks, atomic commits and wiping of byte buffers.
 */
#include "knowledge/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "knowledge/schema.h"
#include "knowledge/service_test_world.h"

namespace kestrune::knowledge {
namespace {

using testing::IDsOf;
using testing::ServiceWorld;
using testing::WorldItem;
using testing::WorldJob;
using testing::WorldSnapshot;
using testing::WorldSource;
using testing::WorldSpan;
using testing::WorldTime;

// One knowledge base with a case for every guard: sources that may be read and
// indexed, one that may only be read, a PDF source whose text is garbage, one behind
// a deletion barrier, and items, claims and receipts citing each of them.
class ServiceGuards : public ::testing::Test {
 protected:
  void SetUp() override {
    Snapshot snap_ok = WorldSnapshot("snap-ok", "source-ok");
    Snapshot snap_ro = WorldSnapshot("snap-ro", "source-ro");
    // The two replacement characters are what the gets report as (replacement_character); the
    // item, snapshot and evidence resting on this source are all refused with that reason.
    Snapshot snap_pdf = WorldSnapshot("snap-pdf", "source-pdf", "x\uFFFD\uFFFD garbled text");
    Snapshot snap_gone = WorldSnapshot("snap-gone", "source-gone");
    w_.Add("source", WorldSource("source-ok"));
    // Without "index" in its operations the source itself can still be listed and fetched, but the
    // item, snapshot, evidence and claim built on it are withheld.
    w_.Add("source", WorldSource("source-ro", {"read", "send"}));
    w_.Add("source", WorldSource("source-pdf", {"read", "index"}, "pdf"));
    w_.Add("source", WorldSource("source-gone"));
    for (const Snapshot& s : {snap_ok, snap_ro, snap_pdf, snap_gone}) w_.Add("snapshot", s);
    // ev-ok, ev-barrier and ev-blocked are cut from the same readable snapshot, so a difference in
    // how they are treated can come only from the deletion job below.
    w_.Add("evidence_span", WorldSpan("ev-ok", snap_ok));
    w_.Add("evidence_span", WorldSpan("ev-barrier", snap_ok));
    w_.Add("evidence_span", WorldSpan("ev-ro", snap_ro));
    w_.Add("evidence_span", WorldSpan("ev-pdf", snap_pdf));
    w_.Add("evidence_span", WorldSpan("ev-blocked", snap_ok));

    // item-a and item-b share a time so that the order between them is settled by id alone.
    w_.Add("knowledge_item", WorldItem("item-a", {"source-ok"}, {"ev-ok"}, WorldTime(2)));
    w_.Add("knowledge_item", WorldItem("item-b", {"source-ok"}, {"ev-ok"}, WorldTime(2)));
    KnowledgeItem newest = WorldItem("item-0-newest", {"source-ok"}, {}, WorldTime(3));
    newest.project_ids = {"proj-1"};
    w_.Add("knowledge_item", newest);
    // Evidence does not stand in for a source: this item cites ev-ok and is still refused, while
    // item-0-newest cites a source and no evidence and is listed.
    w_.Add("knowledge_item", WorldItem("item-nosource", {}, {"ev-ok"}));
    w_.Add("knowledge_item", WorldItem("item-ro", {"source-ro"}, {"ev-ro"}));
    w_.Add("knowledge_item", WorldItem("item-pdf", {"source-pdf"}, {"ev-pdf"}));
    // Its own id is not in a deletion job, only its evidence is. The list drops it for that, while
    // a get by id still returns it.
    w_.Add("knowledge_item", WorldItem("item-evbarrier", {"source-ok"}, {"ev-barrier"}));
    w_.Add("knowledge_item", WorldItem("item-blocked", {"source-ok"}, {}));
    w_.Add("knowledge_item", WorldItem("item-verified", {"source-ok"}, {}, WorldTime(1)));
    w_.Add("knowledge_item", WorldItem("item-gone", {"source-gone"}, {}));
    // Day 1 puts these three level with item-verified and behind the day 2 items, so where a flag
    // admits one, its id decides that it comes before item-verified.
    for (const char* state : {"draft", "archived", "trashed"}) {
      KnowledgeItem v = WorldItem(std::string("item-") + state, {"source-ok"}, {}, WorldTime(1));
      v.lifecycle_state = state;
      w_.Add("knowledge_item", v);
    }

    WikiPage page = testing::ValidWikiPage("wiki-1");
    page.source_ids = {"source-ok"};
    w_.Add("wiki_page", page);
    w_.Add("wiki_revision", testing::ValidWikiRevision("revision-1", "wiki-1"));
    // The lifecycle defaults to active, so claim-draft is the one claim whose state differs; the
    // others vary only in the sources and evidence they cite.
    auto claim = [&](const std::string& id, std::vector<std::string> sources, std::vector<std::string> evidence,
                     std::string lifecycle = "active") {
      Claim c = testing::ValidClaim(id, "wiki-1");
      c.source_ids = std::move(sources);
      c.evidence_ids = std::move(evidence);
      c.lifecycle_state = std::move(lifecycle);
      w_.Add("claim", c);
    };
    claim("claim-ok", {"source-ok"}, {"ev-ok"});
    claim("claim-draft", {"source-ok"}, {"ev-ok"}, "draft");
    claim("claim-pdf", {"source-pdf"}, {"ev-pdf"});
    claim("claim-nosource", {}, {"ev-ok"});
    claim("claim-ro", {"source-ro"}, {"ev-ro"});
    claim("claim-evbarrier", {"source-ok"}, {"ev-barrier"});

    // These five ids make up the whole barrier. They mix kinds, and receipt-blocked is named here
    // before its record exists, since receipts are stored only in the second commit. item-gone is
    // not named: the list hides it through source-gone.
    w_.Add("deletion_job", WorldJob("job-planned", {"ev-barrier", "item-blocked", "source-gone", "ev-blocked",
                                                    "receipt-blocked"}));
    // A job in state verified no longer blocks: item-verified stays visible in lists and gets, and
    // its id is absent from the barrier set.
    w_.Add("deletion_job", WorldJob("job-verified", {"item-verified"}, "verified"));

    Candidate open = testing::ValidCandidate("cand-open");
    Candidate resolved = testing::ValidCandidate("cand-resolved");
    resolved.resolved_at = WorldTime(3);
    resolved.resolution = "accepted";
    w_.Add("candidate", open);
    w_.Add("candidate", resolved);
    ClaimConflict suspected = testing::ValidClaimConflict("conflict-open");
    suspected.claim_ids = std::vector<std::string>{"claim-ok", "claim-draft"};
    suspected.evidence_ids = std::vector<std::string>{"ev-ok"};
    // Starting from a copy keeps claims and evidence identical, so only the settlement fields set
    // the two conflicts apart.
    ClaimConflict settled = suspected;
    settled.id = "conflict-resolved";
    settled.state = "resolved";
    settled.resolution = "kept claim-ok";
    settled.resolved_at = WorldTime(3);
    settled.updated_at = WorldTime(3);
    w_.Add("claim_conflict", suspected);
    w_.Add("claim_conflict", settled);
    w_.Commit();

    // Receipts name a committed sequence, so they come in a second commit.
    for (auto [id, day] : {std::pair{"receipt-1", 1}, {"receipt-2", 2}, {"receipt-blocked", 3}}) {
      ContextReceipt r = testing::ValidContextReceipt(id);
      (*r.entries)[0].object_id = "item-a";
      // Days 1, 2 and 3 make receipt-blocked the newest. A limit of 1 must still yield receipt-2,
      // which shows that the barrier is applied before the limit is counted.
      r.created_at = WorldTime(day);
      w_.Add("context_receipt", r);
    }
    w_.Commit();
    service_ = w_.Open();
    ASSERT_NE(service_, nullptr);
  }

  // Members are destroyed in reverse order, so the service goes before the world whose store it
  // was opened on. Keep w_ declared first.
  ServiceWorld w_;
  std::unique_ptr<Service> service_;
};

// Of the 13 items stored, the default list keeps 4. Six fall to the source, evidence, PDF and
// barrier guards (nosource, ro, pdf, evbarrier, blocked, gone) and three to their lifecycle state.
TEST_F(ServiceGuards, ListKnowledgeItemsKeepsOnlyWhatEveryGuardLetsThrough) {
  struct Case {
    const char* name;
    // Filled by position: the project id, where empty means no filter, then the flag that admits
    // archived items, then the one that admits trashed items.
    ListOptions options;
    std::vector<std::string> want;
  } cases[] = {
      // Newest first; equal times in ascending id order; a verified job hides nothing.
      {"defaults", {}, {"item-0-newest", "item-a", "item-b", "item-verified"}},
      {"archived", {"", true, false}, {"item-0-newest", "item-a", "item-b", "item-archived", "item-verified"}},
      {"trashed", {"", false, true}, {"item-0-newest", "item-a", "item-b", "item-trashed", "item-verified"}},
      // A draft never, even with both flags.
      {"both flags",
       {"", true, true},
       {"item-0-newest", "item-a", "item-b", "item-archived", "item-trashed", "item-verified"}},
      {"project", {"proj-1", false, false}, {"item-0-newest"}},
      {"project is exact", {"proj", false, false}, {}},
  };
  for (const auto& c : cases) {
    auto items = service_->ListKnowledgeItems(c.options);
    ASSERT_TRUE(items.has_value()) << c.name << ": " << items.error().Text();
    // Comparing vectors checks the order along with the membership, so a change of sorting fails
    // here too.
    EXPECT_EQ(IDsOf(*items), c.want) << c.name;
  }
}

TEST_F(ServiceGuards, OtherListsApplyTheirOwnGuards) {
  auto claims = service_->ListClaims();
  ASSERT_TRUE(claims.has_value()) << claims.error().Text();
  // Drafts and garbled PDF text are not the claims list's business; sources and the barrier are.
  EXPECT_EQ(IDsOf(*claims), (std::vector<std::string>{"claim-draft", "claim-ok", "claim-pdf"}));

  auto sources = service_->ListSources();
  ASSERT_TRUE(sources.has_value());
  EXPECT_EQ(IDsOf(*sources), (std::vector<std::string>{"source-ok", "source-pdf", "source-ro"}));

  auto candidates = service_->ListCandidates();
  ASSERT_TRUE(candidates.has_value());
  EXPECT_EQ(IDsOf(*candidates), std::vector<std::string>{"cand-open"});

  auto open_conflicts = service_->ListClaimConflicts(false);
  auto all_conflicts = service_->ListClaimConflicts(true);
  ASSERT_TRUE(open_conflicts.has_value() && all_conflicts.has_value());
  EXPECT_EQ(IDsOf(*open_conflicts), std::vector<std::string>{"conflict-open"});
  // The resolved conflict comes first although its id sorts after conflict-open, so this list is
  // not in ascending id order.
  EXPECT_EQ(IDsOf(*all_conflicts), (std::vector<std::string>{"conflict-resolved", "conflict-open"}));

  struct Case {
    // Zero and negative values mean no limit, and a value above the number of visible receipts,
    // such as 9 for two, returns them all.
    int64_t limit;
    std::vector<std::string> want;
  } receipts[] = {{0, {"receipt-2", "receipt-1"}}, {-3, {"receipt-2", "receipt-1"}}, {1, {"receipt-2"}},
                  {2, {"receipt-2", "receipt-1"}}, {9, {"receipt-2", "receipt-1"}}};
  for (const auto& c : receipts) {
    auto got = service_->ListContextReceipts(c.limit);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(IDsOf(*got), c.want) << "limit " << c.limit;
  }
}

TEST_F(ServiceGuards, GetsRefuseWhatTheGuardsHide) {
  struct Case {
    const char* kind;
    const char* id;
    std::string want_error;  // empty: the record comes back
  } cases[] = {
      {"item", "item-a", ""},
      {"item", "item-nosource", "knowledge item item-nosource is not authorized for reading"},
      {"item", "item-ro", "knowledge item item-ro is not authorized for reading"},
      {"item", "item-pdf", "source source-pdf has unreliable extracted PDF text (replacement_character)"},
      {"item", "item-blocked", "knowledge object item-blocked is behind an active deletion barrier"},
      {"item", "  item-blocked\t", "knowledge object item-blocked is behind an active deletion barrier"},
      // The barrier of a get covers the requested id alone.
      {"item", "item-evbarrier", ""},
      {"item", "item-verified", ""},
      {"item", "item-missing", "knowledge object not found"},
      {"source", "source-ro", ""},
      {"source", "source-pdf", ""},
      {"source", "source-gone", "knowledge object source-gone is behind an active deletion barrier"},
      {"snapshot", "snap-ok", ""},
      {"snapshot", "snap-ro", "snapshot snap-ro is not authorized for reading"},
      {"snapshot", "snap-pdf", "source source-pdf has unreliable extracted PDF text (replacement_character)"},
      {"snapshot", "snap-gone", ""},
      {"evidence", "ev-ok", ""},
      {"evidence", "ev-ro", "evidence ev-ro is not authorized for reading"},
      {"evidence", "ev-pdf", "source source-pdf has unreliable extracted PDF text (replacement_character)"},
      {"evidence", "ev-blocked", "knowledge object ev-blocked is behind an active deletion barrier"},
  };
  // The four gets return different record types, so each branch reduces its result to an error and
  // an id that the shared checks below can use.
  for (const auto& c : cases) {
    std::string kind = c.kind;
    Error err;
    std::string got_id;
    if (kind == "item") {
      auto r = service_->GetKnowledgeItem(c.id);
      err = r ? Error{} : r.error();
      if (r) got_id = r->id;
    } else if (kind == "source") {
      auto r = service_->GetSource(c.id);
      err = r ? Error{} : r.error();
      if (r) got_id = r->id;
    } else if (kind == "snapshot") {
      auto r = service_->GetSnapshot(c.id);
      err = r ? Error{} : r.error();
      if (r) got_id = r->id;
    } else {
      auto r = service_->GetEvidence(c.id);
      err = r ? Error{} : r.error();
      if (r) got_id = r->id;
    }
    // A default Error has empty text, so this one comparison covers both outcomes: an empty
    // want_error demands success.
    EXPECT_EQ(err.Text(), c.want_error) << kind << " " << c.id;
    if (c.want_error.empty()) {
      EXPECT_EQ(got_id, strings::TrimSpace(c.id)) << kind;
    }
  }
}

TEST_F(ServiceGuards, BlankIDsAreNotFoundBeforeTheStoreIsAsked) {
  // The store itself would refuse a blank id as an invalid identifier.
  ASSERT_FALSE(service_->store().Get("source", " ").error().Is(kErrObjectNotFound));
  // ensureObjectReadable hands back an Error directly while the gets wrap theirs in a Result; all
  // five must give the same not-found error, also for ids made only of whitespace.
  for (const char* id : {"", " ", "\t\n"}) {
    EXPECT_TRUE(service_->ensureObjectReadable(id).Is(kErrObjectNotFound)) << id;
    EXPECT_TRUE(service_->GetKnowledgeItem(id).error().Is(kErrObjectNotFound)) << id;
    EXPECT_TRUE(service_->GetSource(id).error().Is(kErrObjectNotFound)) << id;
    EXPECT_TRUE(service_->GetSnapshot(id).error().Is(kErrObjectNotFound)) << id;
    EXPECT_TRUE(service_->GetEvidence(id).error().Is(kErrObjectNotFound)) << id;
  }
}

TEST_F(ServiceGuards, BarrierAndGuardHelpers) {
  auto barrier = service_->blockedObjectIDs();
  ASSERT_TRUE(barrier.has_value());
  // Five is the number of ids in job-planned; the id from the verified job adds nothing.
  EXPECT_EQ(barrier->size(), 5u);
  EXPECT_FALSE(barrier->contains("item-verified"));
  const std::map<std::string, Source, std::less<>> sources = {{"s1", WorldSource("s1")},
                                                              {"s2", WorldSource("s2", {"read"})}};
  struct Case {
    std::vector<std::string> ids;
    // Each id must name a known source that allows the search. One weak member spoils the group,
    // as s2 does for {s1, s2}; the unknown s9 is refused, and so is an empty list, rather than
    // passing because nothing failed.
    bool want;
  } cases[] = {{{}, false}, {{"s1"}, true}, {{"s1", "s2"}, false}, {{"s9"}, false}};
  for (const auto& c : cases) EXPECT_EQ(sourcesAuthorizedForSearch(c.ids, sources), c.want) << c.ids.size();
  // Exact, case-sensitive membership.
  EXPECT_FALSE(containsOperation(std::vector<std::string>{"Read", " index"}, "read"));
}

// A null store is turned into an error result when the service is made, so no service exists that
// lacks one.
TEST(KnowledgeService, NewServiceNeedsAStore) {
  auto service = NewService(nullptr);
  ASSERT_FALSE(service.has_value());
  EXPECT_EQ(service.error().Text(), "knowledge service requires a canonical store");
}

TEST(KnowledgeService, AFailedResumeIsKeptAndLoggedAndTheBarrierHolds) {
  ServiceWorld w;
  Snapshot snap = WorldSnapshot("snap-1", "source-1");
  w.Add("source", WorldSource("source-1"));
  w.Add("snapshot", snap);
  w.Add("evidence_span", WorldSpan("ev-1", snap));
  w.Add("knowledge_item", WorldItem("item-1", {"source-1"}, {"ev-1"}));
  w.Add("deletion_job", WorldJob("job-1", {"item-1"}));
  KnowledgeSet plain = testing::ValidKnowledgeSet("set-plain");
  // With the list emptied, the set names no objects that this world would have to hold.
  plain.materialized_object_ids.clear();
  // The copy differs in its id and continuous_sync only, so the one scheduled refresh is owed to
  // that flag.
  KnowledgeSet continuous = plain;
  continuous.id = "set-continuous";
  continuous.continuous_sync = true;
  w.Add("knowledge_set", plain);
  w.Add("knowledge_set", continuous);
  w.Commit();

  int resumed = 0, scheduled = 0;
  ServiceHooks hooks;
  // The hook runs during Open and calls back into the service, so the service must already be able
  // to answer lists at this point.
  hooks.resume_pending_deletions = [&](const Context&, Service& s) {
    ++resumed;
    EXPECT_TRUE(s.ListKnowledgeSets().has_value());
    return Errorf("deletion job/%s (%s): %w", "job-1", "planned", Error::New("manifest hash differs"));
  };
  hooks.schedule_continuous_set_refresh = [&](Service&) { ++scheduled; };
  // The capture has to exist before Open, since the failed resume is logged while the service is
  // being opened.
  log::ScopedCapture logs(log::Level::kWarn);
  auto service = w.Open(std::move(hooks));
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(resumed, 1);
  // A failed resume neither prevents the service from opening nor holds back the refresh of
  // continuous sets.
  EXPECT_EQ(scheduled, 1);
  // The service puts its own "resume pending knowledge deletion" prefix before the hook's text and
  // keeps the wrapped cause at the end.
  EXPECT_EQ(service->ResumeError().Text(),
            "resume pending knowledge deletion: deletion job/job-1 (planned): manifest hash differs");
  EXPECT_NE(logs.Text().find("manifest hash differs"), std::string::npos) << logs.Text();
  auto items = service->ListKnowledgeItems({});
  ASSERT_TRUE(items.has_value());
  // job-1 is still planned, so its barrier stands: the list succeeds but is empty, while a get of
  // the same item names the barrier.
  EXPECT_TRUE(items->empty());
  EXPECT_EQ(service->GetKnowledgeItem("item-1").error().Text(),
            "knowledge object item-1 is behind an active deletion barrier");
}

// The set here is not continuous, so the refresh hook stays uncalled. No resume hook is given
// either, and that counts as no error.
TEST(KnowledgeService, NoRefreshWithoutAContinuousSet) {
  ServiceWorld w;
  KnowledgeSet plain = testing::ValidKnowledgeSet("set-plain");
  plain.materialized_object_ids.clear();
  w.Add("knowledge_set", plain);
  w.Commit();
  int scheduled = 0;
  ServiceHooks hooks;
  hooks.schedule_continuous_set_refresh = [&](Service&) { ++scheduled; };
  auto service = w.Open(std::move(hooks));
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(scheduled, 0);
  EXPECT_FALSE(service->ResumeError());
}

TEST(KnowledgeService, EvaluationLocksAreOnePerTrimmedID) {
  ServiceWorld w;
  auto service = w.Open();
  ASSERT_NE(service, nullptr);
  // Addresses are compared because callers exclude each other only if they get the very same
  // mutex; two locks for " set-1 " and "set-1" would let evaluations of one set overlap.
  std::mutex& a = service->knowledgeSetEvaluationLock("set-1");
  EXPECT_EQ(&a, &service->knowledgeSetEvaluationLock("  set-1 "));
  EXPECT_NE(&a, &service->knowledgeSetEvaluationLock("set-2"));
}

TEST(KnowledgeService, CommitValuesCommitsAllOrNothing) {
  auto good = MakeCommitValue("source", "source-1", WorldSource("source-1"));
  auto good2 = MakeCommitValue("source", "source-2", WorldSource("source-2"));
  ASSERT_TRUE(good && good2);
  // The values copied, and taken over by the commit: the same refusal, commit and objects.
  std::vector<std::string> refusals, request_hashes;
  for (const bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "taken over" : "copied");
    // A new world in each round starts both from sequence 0 with no objects, which makes their
    // refusals and hashes comparable.
    ServiceWorld w;
    auto commit = [&](std::string_view op, std::vector<CommitValue> values) {
      // The named parameter is an lvalue, so without std::move the values are passed for copying;
      // the move selects the path that takes them over.
      return taken ? commitValues(Context::Background(), w.store(), op, "test", std::move(values))
                   : commitValues(Context::Background(), w.store(), op, "test", values);
    };
    // The valid source-1 comes before the malformed payload, so a sequence still at 0 shows that
    // the good value was not committed on its own.
    auto failed = commit("op-bad", {*good, {"source", "source-3", "{not json"}});
    ASSERT_FALSE(failed.has_value());
    refusals.push_back(failed.error().Text());
    EXPECT_EQ(w.store().Status().sequence, 0u);

    auto done = commit("op-good", {*good, *good2});
    ASSERT_TRUE(done.has_value()) << done.error().Text();
    // Two values in one call advance the sequence by one, not two.
    EXPECT_EQ(done->sequence, 1u);
    request_hashes.push_back(done->manifest_hash);
    auto listed = w.store().List("source");
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].value, good->payload);
    EXPECT_EQ((*listed)[1].value, good2->payload);
  }
  ASSERT_EQ(refusals.size(), 2u);
  EXPECT_EQ(refusals[0], refusals[1]);
  ASSERT_EQ(request_hashes.size(), 2u);
  EXPECT_EQ(request_hashes[0], request_hashes[1]);
}

TEST(KnowledgeService, ClearOwnedBytesShowsThenZeroes) {
  std::string seen;
  std::string secret = "hunter2";
  // The callback copies what it sees, because the view points at bytes that are zeroed once it
  // returns. Wiping keeps the length: 7 characters become 7 zero bytes.
  clearOwnedBytes([&](std::string_view b) { seen = std::string(b); }, secret);
  EXPECT_EQ(seen, "hunter2");
  EXPECT_EQ(secret, std::string(7, '\0'));
  std::string other = "abc";
  // A null callback skips only the showing; the bytes are zeroed all the same.
  clearOwnedBytes(nullptr, other);
  EXPECT_EQ(other, std::string(3, '\0'));
}


// Wiki hooks as the search package will fill them, reduced to what the overview reads.
ServiceHooks OverviewTestHooks(std::optional<WikiLintReport> report, Error listing_error = {}) {
  ServiceHooks hooks;
  // The error and the report are captured by value, since the hooks are called long after this
  // function's parameters are gone.
  hooks.list_wiki_pages = [listing_error](Service& s, const ListOptions&) -> Result<std::vector<WikiPage>> {
    if (listing_error) return Fail(listing_error);
    return listDecoded<WikiPage>(s.store(), "wiki_page");
  };
  hooks.latest_wiki_lint_report = [report](Service&) -> Result<WikiLintReport> {
    // Not found is how the absence of a report is told; the overview accepts it and leaves its
    // lint fields unset instead of failing.
    if (!report) return Fail(kErrObjectNotFound);
    return *report;
  };
  hooks.project_usable_wiki = [](const std::map<std::string, Claim, std::less<>>& claims,
                                 std::span<const ClaimConflict>, const WikiPage& page) {
    std::vector<std::string> usable;
    for (const std::string& id : page.claim_ids) {
      // A claim id counts only if the overview passed that claim in. A page with no claims
      // therefore projects to an empty list and is not usable.
      if (claims.contains(id)) usable.push_back(id);
    }
    return usable;
  };
  return hooks;
}

TEST(KnowledgeOverview, EmptyStore) {
  ServiceWorld w;
  auto service = w.Open(OverviewTestHooks(std::nullopt));
  ASSERT_NE(service, nullptr);
  auto overview = service->Overview();
  ASSERT_TRUE(overview.has_value()) << overview.error().Text();
  auto json = Marshal(ToJson(overview->stats));
  ASSERT_TRUE(json.has_value());
  // The exact text fixes the key order as well as the values. schemaVersion is 2 though no schema
  // is stored, and lastLintAt is left out altogether.
  EXPECT_EQ(*json,
            R"({"knowledgeItems":0,"wikiPages":0,"usableKnowledge":0,"claims":0,"entities":0,"sources":0,)"
            R"("knowledgeSets":0,"candidates":0,"conflicts":0,"pendingDeletes":0,"healthScore":0,"lintChecked":false,)"
            R"("lintErrors":0,"lintWarnings":0,"schemaVersion":2})");
  EXPECT_EQ(overview->status.root, service->store().Root());
  EXPECT_EQ(service->GetStoreStatus().sequence, 0u);  // the built-in schema was not stored
}

// A missing listing hook is an error, so an overview never passes off unknown wiki pages as zero
// pages.
TEST(KnowledgeOverview, WithoutWikiHooksItFails) {
  ServiceWorld w;
  auto service = w.Open();
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->Overview().error().Text(), "knowledge wiki listing is unavailable");
}

class KnowledgeOverviewCounts : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceWorld& w = w_;
    KnowledgeSchema other = testing::ValidKnowledgeSchema("schema-other");
    w.Add("knowledge_schema", BuiltInKnowledgeSchema());
    w.Add("knowledge_schema", other);
    Snapshot snap = WorldSnapshot("snap-a", "src-a");
    w.Add("source", WorldSource("src-a"));
    // job-planned puts this source behind the barrier. The overview counts it and ListSources does
    // not, so the two answers differ on purpose: 2 against 1.
    w.Add("source", WorldSource("src-gone"));
    w.Add("snapshot", snap);
    w.Add("evidence_span", WorldSpan("ev-a", snap));
    KnowledgeItem suspected = WorldItem("item-1", {"src-a"}, {});
    // This item and page-conflict are the two conflicts the overview reports; no claim_conflict
    // record is stored here.
    suspected.conflict_state = "suspected";
    w.Add("knowledge_item", suspected);
    w.Add("knowledge_item", WorldItem("item-2", {"src-a"}, {}));
    auto page = [&](const std::string& id, const std::string& schema, std::vector<std::string> claims,
                    std::string lifecycle = "active", std::string conflict = "clear") {
      WikiPage p = testing::ValidWikiPage(id);
      p.source_ids = {"src-a"};
      // Must match the id of the revision added below, or the page would point at a revision that
      // does not exist.
      p.current_revision_id = "rev-" + id;
      p.schema_id = schema;
      // Copied and not moved, because the loop below still walks claims to store a record for each
      // id.
      p.claim_ids = claims;
      p.lifecycle_state = std::move(lifecycle);
      p.conflict_state = std::move(conflict);
      w.Add("wiki_page", p);
      w.Add("wiki_revision", testing::ValidWikiRevision("rev-" + id, id));
      for (const std::string& c : claims) {
        Claim claim = testing::ValidClaim(c, id);
        claim.source_ids = {"src-a"};
        claim.evidence_ids = {"ev-a"};
        w.Add("claim", claim);
      }
    };
    const std::string builtin(kBuiltInKnowledgeSchemaID);
    // Four pages with three claims between them, of which one page is usable: the second has
    // another schema, the third no claims, and the fourth is archived with a confirmed conflict.
    page("page-usable", builtin, {"claim-1"});
    page("page-other-schema", "schema-other", {"claim-2"});
    page("page-no-claims", builtin, {});
    page("page-conflict", builtin, {"claim-3"}, "archived", "confirmed_conflict");
    w.Add("entity", testing::ValidEntity("entity-1"));
    w.Add("entity", testing::ValidEntity("entity-2"));
    KnowledgeSet set = testing::ValidKnowledgeSet("set-1");
    set.materialized_object_ids.clear();
    w.Add("knowledge_set", set);
    Candidate resolved = testing::ValidCandidate("cand-resolved");
    resolved.resolved_at = WorldTime(3);
    resolved.resolution = "accepted";
    w.Add("candidate", testing::ValidCandidate("cand-open"));
    w.Add("candidate", resolved);
    w.Add("deletion_job", WorldJob("job-planned", {"src-gone"}));
    // The id in this finished job names no stored record. Only job-planned counts as a pending
    // delete.
    w.Add("deletion_job", WorldJob("job-verified", {"gone-long-ago"}, "verified"));
    w.Commit();
  }
  // Each test opens its own service on this world, since the hooks differ and are handed over at
  // Open.
  ServiceWorld w_;
};

TEST_F(KnowledgeOverviewCounts, CountsFollowTheirRules) {
  WikiLintReport report = testing::ValidWikiLintReport("lint-1");
  // The values 77, 2 and 3 differ from one another, so a swap between the lint fields would show.
  report.health_score = 77;
  report.errors = 2;
  report.warnings = 3;
  report.created_at = WorldTime(5);
  auto service = w_.Open(OverviewTestHooks(report));
  ASSERT_NE(service, nullptr);
  auto overview = service->Overview();
  ASSERT_TRUE(overview.has_value()) << overview.error().Text();
  const LibraryStats& s = overview->stats;
  EXPECT_EQ(s.knowledge_items, 2);
  EXPECT_EQ(s.wiki_pages, 4);
  EXPECT_EQ(s.usable_knowledge, 1);  // not the page of another schema, nor one without claims
  EXPECT_EQ(s.claims, 3);
  EXPECT_EQ(s.entities, 2);
  EXPECT_EQ(s.sources, 2);  // the one behind the barrier too
  EXPECT_EQ(s.knowledge_sets, 1);
  EXPECT_EQ(s.candidates, 1);
  EXPECT_EQ(s.conflicts, 2);
  EXPECT_EQ(s.pending_deletes, 1);
  EXPECT_EQ(s.health_score, 77);
  EXPECT_TRUE(s.lint_checked);
  EXPECT_EQ(s.lint_errors, 2);
  EXPECT_EQ(s.lint_warnings, 3);
  EXPECT_EQ(s.schema_version, 2);
  ASSERT_TRUE(s.last_lint_at.has_value());
  EXPECT_EQ(*s.last_lint_at, WorldTime(5));
  // The whole fixture went in with one commit, hence sequence 1 however many records it holds.
  EXPECT_EQ(overview->status.sequence, 1u);
  auto listed = service->ListSources();
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 1u);
}

// The hook's error must come through without a prefix, unlike a resume error, which gains one.
TEST_F(KnowledgeOverviewCounts, AWikiListingFailureIsReturnedUnchanged) {
  auto service = w_.Open(OverviewTestHooks(std::nullopt, Error::New("wiki index is gone")));
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->Overview().error().Text(), "wiki index is gone");
}

TEST_F(KnowledgeOverviewCounts, NoLintReportLeavesTheLintFieldsEmpty) {
  auto service = w_.Open(OverviewTestHooks(std::nullopt));
  ASSERT_NE(service, nullptr);
  auto overview = service->Overview();
  ASSERT_TRUE(overview.has_value());
  EXPECT_FALSE(overview->stats.lint_checked);
  EXPECT_EQ(overview->stats.health_score, 0);
  EXPECT_FALSE(overview->stats.last_lint_at.has_value());
  auto json = Marshal(ToJson(*overview));
  ASSERT_TRUE(json.has_value());
  // The key must be missing, not present with a null value, when there is no report.
  EXPECT_EQ(json->find("lastLintAt"), std::string::npos);
}

}  // namespace
}  // namespace kestrune::knowledge
