// A model-written wiki page staged for review, accepted or rejected through the
// workbench's own entry for every candidate: what acceptance writes, that the
// candidate is resolved exactly once, acceptance and rejection meeting in the
// store, where the loser must answer with the winner's verdict and write nothing,
// and an accepted page meeting claims the user already judged.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "knowledge/govern/claim_verdicts.h"
#include "knowledge/govern/lifecycle.h"
#include "knowledge/search/ai_synthesis_test_world.h"
#include "knowledge/service_test_world.h"
#include "knowledge/validation_fixtures.h"

namespace kestrune::knowledge::govern {
namespace {

using search::testing::SynthesisWorld;
using search::testing::WorldMust;

// A proposal over one source, which review must accept before it is written.
struct StagedSynthesis {
  search::AIWikiSynthesisRequest request;
  Candidate candidate;
  std::string page_id;
};

StagedSynthesis StageForReview(SynthesisWorld& s, std::string title) {
  search::AIWikiSynthesisRequest r = s.Request(std::move(title));
  r.source_ids = {s.a};
  r.claims.pop_back();
  r = s.Authorized(r);
  search::AIWikiSynthesisResult staged = WorldMust(s.Submit(r));
  EXPECT_FALSE(staged.applied);
  EXPECT_TRUE(staged.candidate.has_value());
  StagedSynthesis out{r, staged.candidate.value_or(Candidate{}), ""};
  out.page_id = search::aiSynthesisPageID(compile::normalizeAIWikiSynthesisRequest(r));
  return out;
}

std::string ResolveText(const Result<Candidate>& got) { return got ? got->resolution : got.error().Text(); }

size_t RevisionsOf(SynthesisWorld& s, const std::string& page) {
  size_t n = 0;
  for (const WikiRevision& r : s.All<WikiRevision>("wiki_revision")) n += r.page_id == page;
  return n;
}

TEST(CandidateSynthesis, AcceptingWritesThePageItsClaimsAndTheVerdictInOneCommit) {
  SynthesisWorld s;
  const StagedSynthesis staged = StageForReview(s, "Deploy practice");
  EXPECT_FALSE(s.service().store().Get("wiki_page", staged.page_id)) << "staged, not written";
  const uint64_t head = s.Head();
  const Time at = s.w.clock().Now();

  Candidate got = WorldMust(ResolveCandidate(s.ctx(), s.service(), staged.candidate.id, true));
  EXPECT_EQ(got.resolution, "accepted");
  EXPECT_EQ(got.resolved_at, at);
  EXPECT_EQ(got.proposed_object, staged.candidate.proposed_object);
  EXPECT_EQ(s.w.Get<Candidate>("candidate", staged.candidate.id), got);
  EXPECT_EQ(s.Head(), head + 1) << "one commit";

  const WikiPage page = s.w.Get<WikiPage>("wiki_page", staged.page_id);
  EXPECT_EQ(page.title, "Deploy practice");
  EXPECT_EQ(page.body, staged.request.body);
  EXPECT_EQ(page.assertion_state, "ai_synthesized");
  EXPECT_EQ(page.source_ids, std::vector<std::string>{s.a});
  const WikiRevision revision = s.w.Get<WikiRevision>("wiki_revision", page.current_revision_id);
  EXPECT_EQ(revision.revision, 1);
  EXPECT_EQ(revision.compiler_mode, "ai_synthesis");
  ASSERT_EQ(page.claim_ids.size(), 1u);
  const Claim claim = s.w.Get<Claim>("claim", page.claim_ids[0]);
  EXPECT_EQ(claim.subject, "deploys");
  EXPECT_EQ(claim.value, "at noon on Fridays");
  EXPECT_EQ(claim.evidence_ids, staged.request.claims[0].evidence_ids);
  EXPECT_EQ(claim.assertion_state, "ai_synthesized");
  const DerivationRun run = s.w.Get<DerivationRun>("derivation_run", revision.derivation_id);
  EXPECT_EQ(run.parameters.at("output_policy_decision_id"), staged.request.policy_decision_id);
  // The synthesis wrote it under its own operation; the plain candidate path never ran.
  EXPECT_TRUE(s.service().store().OperationResult(stableID("op", {"apply-ai-wiki", page.id, revision.id})));
  EXPECT_FALSE(s.service().store().OperationResult(stableID("op", {"resolve-candidate", staged.candidate.id, "true"})));
}

TEST(CandidateSynthesis, AResolvedSynthesisIsAnsweredAsItStandsWhateverIsAskedNext) {
  struct Case {
    const char* name;
    bool first, then;
    const char* want;
  };
  const Case cases[] = {
      {"accepted, accepted again", true, true, "accepted"},
      {"accepted, then rejected", true, false, "accepted"},
      {"rejected, then accepted", false, true, "rejected"},
      {"rejected, rejected again", false, false, "rejected"},
  };
  for (const Case& c : cases) {
    SynthesisWorld s;
    const StagedSynthesis staged = StageForReview(s, "Once only");
    const Candidate first = WorldMust(ResolveCandidate(s.ctx(), s.service(), staged.candidate.id, c.first));
    const uint64_t head = s.Head();
    s.w.clock().Advance(std::chrono::minutes(1));
    auto again = ResolveCandidate(s.ctx(), s.service(), staged.candidate.id, c.then);
    EXPECT_EQ(ResolveText(again), c.want) << c.name;
    if (again) {
      EXPECT_EQ(*again, first) << c.name;
    }
    EXPECT_EQ(s.Head(), head) << c.name << ": nothing written";
    EXPECT_EQ(RevisionsOf(s, staged.page_id), c.first ? 1u : 0u) << c.name;
  }
}

// The verdict that reaches the store second, after the other was given.
TEST(CandidateSynthesis, AVerdictGivenWhileTheOtherIsBeingWrittenAnswersWithTheFirst) {
  struct Case {
    const char* name;
    bool outer, inner;  // inner runs and commits just before outer's commit
  };
  const Case cases[] = {
      {"an acceptance overtaken by a rejection", true, false},
      {"a rejection overtaken by an acceptance", false, true},
      {"an acceptance overtaken by another", true, true},
  };
  for (const Case& c : cases) {
    SynthesisWorld s;
    const StagedSynthesis staged = StageForReview(s, "Raced");
    Result<Candidate> inner = Fail(Error::New("not run"));
    s.service().aiSynthesisBeforeCommitHook = [&] {
      // Clearing the hook ends this closure: what it needs is taken out first.
      SynthesisWorld& world = s;
      Result<Candidate>& answer = inner;
      const std::string id = staged.candidate.id;
      const bool accept = c.inner;
      world.service().aiSynthesisBeforeCommitHook = nullptr;
      world.w.clock().Advance(std::chrono::milliseconds(1));
      answer = ResolveCandidate(world.ctx(), world.service(), id, accept);
    };
    auto outer = ResolveCandidate(s.ctx(), s.service(), staged.candidate.id, c.outer);
    ASSERT_TRUE(inner) << c.name << ": " << inner.error().Text();
    ASSERT_TRUE(outer) << c.name << ": " << outer.error().Text();
    EXPECT_EQ(inner->resolution, c.inner ? "accepted" : "rejected") << c.name;
    EXPECT_EQ(*outer, *inner) << c.name << ": the later verdict answers with the first";
    EXPECT_EQ(s.w.Get<Candidate>("candidate", staged.candidate.id), *inner) << c.name;
    EXPECT_EQ(RevisionsOf(s, staged.page_id), c.inner ? 1u : 0u) << c.name;
  }
}

// Both verdicts read the open candidate, then both are held before their commit
// until the other got there too, so they really meet in the store.
TEST(CandidateSynthesis, AnAcceptanceAndARejectionAtOnceLeaveOneVerdictBothAnswerWith) {
  for (int round = 0; round < 2; ++round) {
    SynthesisWorld s;
    const StagedSynthesis staged = StageForReview(s, "Raced on threads");
    std::latch both(2);
    s.service().aiSynthesisBeforeCommitHook = [&] { both.arrive_and_wait(); };
    Result<Candidate> got[2] = {Fail(Error::New("not run")), Fail(Error::New("not run"))};
    {
      std::jthread accept([&] { got[0] = ResolveCandidate(s.ctx(), s.service(), staged.candidate.id, true); });
      std::jthread reject([&] { got[1] = ResolveCandidate(s.ctx(), s.service(), staged.candidate.id, false); });
    }
    s.service().aiSynthesisBeforeCommitHook = nullptr;
    ASSERT_TRUE(got[0]) << got[0].error().Text();
    ASSERT_TRUE(got[1]) << got[1].error().Text();
    EXPECT_EQ(got[0]->resolution, got[1]->resolution) << "round " << round;
    EXPECT_EQ(*got[0], *got[1]) << "round " << round;
    const Candidate stored = s.w.Get<Candidate>("candidate", staged.candidate.id);
    EXPECT_EQ(stored, *got[0]);
    EXPECT_EQ(RevisionsOf(s, staged.page_id), stored.resolution == "accepted" ? 1u : 0u)
        << "the page is written exactly when the verdict that stands accepted it";
  }
}

// The user kept "noon" over "midnight"; a model-written page then says "midnight"
// again. That is a new contradiction of the kept claim, raised under its own id: the
// judged conflict stays byte for byte as the verdict left it and the superseded
// claim stays superseded.
TEST(CandidateSynthesis, AnAcceptedPageRestatingAJudgedLoserLeavesTheVerdictAsItWas) {
  SynthesisWorld s;
  // The page of a's lineage, which its twin compiled last.
  std::string page_id;
  for (const WikiPage& p : s.All<WikiPage>("wiki_page"))
    if (std::ranges::find(p.source_ids, s.twin) != p.source_ids.end()) page_id = p.id;
  ASSERT_FALSE(page_id.empty());
  auto claim = [&](std::string id, std::string value) {
    Claim c = knowledge::testing::ValidClaim(std::move(id), page_id);
    c.subject = "deploys";
    c.predicate = "is";
    c.value = std::move(value);
    c.qualifiers.clear();
    c.project_ids = {"p1"};
    c.source_ids = {s.a};
    c.evidence_ids = {s.Ev(s.a)};
    c.conflict_state = "suspected";
    return c;
  };
  const Claim noon = claim("claim-judged-noon", "at noon on Fridays");
  const Claim midnight = claim("claim-judged-midnight", "at midnight on Fridays");
  ClaimConflict judged = knowledge::testing::ValidClaimConflict("claim-conflict-judged");
  judged.claim_ids = std::vector<std::string>{midnight.id, noon.id};
  judged.evidence_ids = std::vector<std::string>{s.Ev(s.a)};
  std::vector<CommitValue> values;
  values.push_back(WorldMust(MakeCommitValue("claim", noon.id, noon)));
  values.push_back(WorldMust(MakeCommitValue("claim", midnight.id, midnight)));
  values.push_back(WorldMust(MakeCommitValue("claim_conflict", judged.id, judged)));
  WorldMust(commitValues(s.ctx(), s.service().store(), "", "judged pair", values));
  ResolveClaimConflictRequest verdict;
  verdict.conflict_id = judged.id;
  verdict.resolution = "keep_selected";
  verdict.selected_claim_id = noon.id;
  WorldMust(ResolveClaimConflict(s.ctx(), s.service(), verdict));
  const std::string left = WorldMust(s.service().store().Get("claim_conflict", judged.id)).value;

  search::AIWikiSynthesisRequest r = s.Request("Deploy days");
  r.source_ids = {s.a};
  r.claims = {SynthesisWorld::Claim("deploys", "at midnight on Fridays", {s.Ev(s.a)})};
  search::AIWikiSynthesisResult staged = WorldMust(s.Submit(s.Authorized(r)));
  ASSERT_TRUE(staged.candidate.has_value());
  WorldMust(ResolveCandidate(s.ctx(), s.service(), staged.candidate->id, true));

  EXPECT_EQ(WorldMust(s.service().store().Get("claim_conflict", judged.id)).value, left);
  const Claim lost = s.w.Get<Claim>("claim", midnight.id);
  EXPECT_EQ(lost.validity_state, "superseded");
  EXPECT_EQ(lost.superseded_by, noon.id);
  const WikiPage written = s.w.Get<WikiPage>("wiki_page", search::aiSynthesisPageID(compile::normalizeAIWikiSynthesisRequest(r)));
  ASSERT_EQ(written.claim_ids.size(), 1u);
  std::vector<std::vector<std::string>> open;
  for (const ClaimConflict& c : WorldMust(s.service().ListClaimConflicts(false))) {
    std::vector<std::string> ids = c.claim_ids.value_or(std::vector<std::string>{});
    std::ranges::sort(ids);
    open.push_back(ids);
  }
  std::vector<std::string> fresh = {noon.id, written.claim_ids[0]};
  std::ranges::sort(fresh);
  EXPECT_EQ(open, (std::vector<std::vector<std::string>>{fresh})) << "only the new contradiction is open";
}

}  // namespace
}  // namespace kestrune::knowledge::govern
