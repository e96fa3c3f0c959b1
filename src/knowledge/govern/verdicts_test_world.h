// A knowledge base for the tests of the user's verdicts: two sources of two
// lineages, three knowledge items, and two claim conflicts, one on a page the
// compiler manages and one on a page the user curates. The service is the
// program's own (every hook set) on a clock the test holds.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "knowledge/assembly/assembly.h"
#include "knowledge/service_test_world.h"

namespace kestrune::knowledge::govern::testing {

// A fixed start keeps the times that verdicts record independent of the machine's clock; they move
// only when a test advances the clock.
inline const Time kVerdictNow = Time::Date(2026, 4, 2, 8, 30, 0, 0);

// Subject and predicate are the same for each claim made here and only the value differs, so two
// of them on one page contradict each other: the deploy window is noon, or it is midnight.
inline Claim VerdictClaim(std::string id, std::string page, std::string value, std::string source,
                          std::string evidence) {
  Claim c = knowledge::testing::ValidClaim(std::move(id), std::move(page));
  c.subject = "deploy window";
  c.predicate = "is";
  c.value = std::move(value);
  // No qualifier may be left that would let both claims hold side by side.
  c.qualifiers.clear();
  c.project_ids = {"proj-1"};
  c.source_ids = {std::move(source)};
  c.evidence_ids = {std::move(evidence)};
  c.conflict_state = "suspected";
  return c;
}

// The evidence is fixed to ev-a and ev-b, so the claims passed in should be a pair resting on
// those two spans, as claim-1 and claim-2 are.
inline ClaimConflict VerdictConflict(std::string id, std::vector<std::string> claims,
                                     std::string state = "suspected") {
  ClaimConflict c = knowledge::testing::ValidClaimConflict(std::move(id));
  c.claim_ids = std::move(claims);
  c.evidence_ids = std::vector<std::string>{"ev-a", "ev-b"};
  c.state = std::move(state);
  return c;
}

// Writes the whole corpus through the ServiceWorld in one commit and only then opens the service
// over it, so the service starts on complete data. Tests read and write through that service's
// store, where each Put is a commit of its own and raises the sequence by one.
class VerdictWorld {
 public:
  VerdictWorld() {
    using namespace knowledge::testing;
    Source a = WorldSource("src-a");
    // Different lineages make the two sources independent of each other, so neither counts as a
    // later form of the other.
    a.lineage_id = "lineage-a";
    Source b = WorldSource("src-b");
    b.lineage_id = "lineage-b";
    Snapshot sa = WorldSnapshot("snap-a", "src-a");
    Snapshot sb = WorldSnapshot("snap-b", "src-b");
    w_.Add("source", a);
    w_.Add("source", b);
    w_.Add("snapshot", sa);
    w_.Add("snapshot", sb);
    w_.Add("evidence_span", WorldSpan("ev-a", sa));
    w_.Add("evidence_span", WorldSpan("ev-b", sb));
    KnowledgeItem ia = WorldItem("item-a", {"src-a"}, {"ev-a"});
    ia.tags = {"deploy", "ops"};
    ia.project_ids = {"proj-1"};
    KnowledgeItem ib = WorldItem("item-b", {"src-b"}, {"ev-b"});
    // Shares "ops" and proj-1 with item-a but has a tag and a project of its own, so a choice by
    // tag or project can take one item or both.
    ib.tags = {"ops", "night"};
    ib.project_ids = {"proj-2", "proj-1"};
    w_.Add("knowledge_item", ia);
    w_.Add("knowledge_item", ib);
    // Rests on both sources, so it is touched by whatever happens to either.
    w_.Add("knowledge_item", WorldItem("item-c", {"src-a", "src-b"}, {"ev-a", "ev-b"}));
    WikiPage managed = ValidWikiPage("wiki-managed");
    managed.slug = "deploy";
    managed.source_ids = {"src-a"};
    // Must equal the id of the revision added below, or the page would point at nothing.
    managed.current_revision_id = "revision-managed";
    w_.Add("wiki_page", managed);
    w_.Add("wiki_revision", ValidWikiRevision("revision-managed", "wiki-managed"));
    WikiPage curated = ValidWikiPage("wiki-curated");
    curated.slug = "curated";
    // The mode is what sets this page apart for a verdict; its claims are built like those of the
    // managed page.
    curated.management_mode = "user_curated";
    curated.source_ids = {"src-b"};
    curated.current_revision_id = "revision-curated";
    w_.Add("wiki_page", curated);
    w_.Add("wiki_revision", ValidWikiRevision("revision-curated", "wiki-curated"));
    w_.Add("claim", VerdictClaim("claim-1", "wiki-managed", "noon", "src-a", "ev-a"));
    w_.Add("claim", VerdictClaim("claim-2", "wiki-managed", "midnight", "src-b", "ev-b"));
    w_.Add("claim", VerdictClaim("claim-3", "wiki-curated", "monday", "src-a", "ev-a"));
    w_.Add("claim", VerdictClaim("claim-4", "wiki-curated", "friday", "src-b", "ev-b"));
    w_.Add("claim_conflict", VerdictConflict("conflict-1", {"claim-1", "claim-2"}));
    // Starts as confirmed while its claims still say "suspected", so both starting states of a
    // conflict are covered.
    w_.Add("claim_conflict", VerdictConflict("conflict-2", {"claim-3", "claim-4"}, "confirmed_conflict"));
    w_.Commit();
    service_ = w_.Open(assembly::Hooks());
    // Set before a test can reach the service, so verdicts take their time from the held clock.
    service_->setClock(clock_);
  }

  const std::string& state_dir() const { return w_.state_dir(); }
  Service& service() { return *service_; }
  Store& store() { return service_->store(); }
  FakeClock& clock() { return clock_; }
  uint64_t sequence() { return store().Status().sequence; }

  // Commits values as one more writer would.
  template <class T>
  void Put(std::string_view type, const T& value) {
    auto v = MakeCommitValue(type, value.id, value);
    ASSERT_TRUE(v.has_value()) << v.error().Text();
    const CommitValue values[] = {*v};
    auto r = commitValues(Context::Background(), store(), "", "another writer", values);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  template <class T>
  T Read(std::string_view type, std::string_view id) {
    // If the read fails, the test is marked as failed and the caller gets a default value.
    T out;
    auto got = store().Get(type, id, &out);
    EXPECT_TRUE(got.has_value()) << type << "/" << id << ": " << got.error().Text();
    return out;
  }
  std::string Raw(std::string_view type, std::string_view id) {
    auto got = store().Get(type, id);
    // Gives the stored bytes for exact comparison; a missing object reads as an empty string, not
    // as a failure.
    return got ? got->value : "";
  }
  // Puts ids behind the barrier of an unfinished deletion.
  void Bar(std::vector<std::string> ids) {
    // The job id is fixed, so a second call writes the same record; pass the ids that belong
    // behind the barrier together.
    Put("deletion_job", knowledge::testing::WorldJob("deletion-bar", std::move(ids)));
  }

 private:
  // Declared before the service so that it is destroyed after it, and the store's directory
  // outlasts its user.
  knowledge::testing::ServiceWorld w_;
  FakeClock clock_{kVerdictNow};
  std::unique_ptr<Service> service_;
};

}  // namespace kestrune::knowledge::govern::testing
