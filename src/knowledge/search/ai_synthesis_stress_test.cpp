// Two submissions or two acceptances of one proposal at once, both held just before
// their commit until the other arrives, so that they really meet in the store.
#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <thread>

#include "knowledge/search/ai_synthesis.h"
#include "knowledge/search/ai_synthesis_test_world.h"

namespace kestrune::knowledge::search {
namespace {

using testing::SynthesisErrorText;
using testing::SynthesisWorld;
using testing::WorldMust;

// A clock that moves on by a microsecond whenever it is read, so the two racers
// stamp different times and their commits differ (as on a real clock).
class SynthesisTickingClock : public Clock {
 public:
  // Reading moves the time, hence the mutable members, and the lock lets both racing threads read.
  // No two reads between calls of Set return the same time.
  Time Now() const override {
    std::lock_guard lock(mu_);
    now_ = now_.Add(std::chrono::microseconds(1));
    return now_;
  }

 // The next read returns t plus one microsecond, not t itself.
 void Set(Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }

 private:
  mutable std::mutex mu_;
  mutable Time now_;
};

// The world, with a ticking clock that outlives its service.
struct RaceWorld : private SynthesisTickingClock, public SynthesisWorld {
  // The clock is a base listed before the world because bases are destroyed in reverse order, and
  // after all members. As a member it would be gone before the service that uses it. The reference
  // makes the privately inherited clock reachable.
  SynthesisTickingClock& ticking = *this;
};

// Runs call on two threads, each held before its commit until both got there.
template <class Call>
std::array<Result<AIWikiSynthesisResult>, 2> SynthesisRace(RaceWorld& s, Call call) {
  // Starts from the world's present time, so grants issued before the race are still in force
  // during it.
  s.ticking.Set(s.w.clock().Now());
  s.service().setClock(s.ticking);
  std::latch both(2);
  // Both calls must get as far as their commit. If one returned earlier, the other would wait at
  // the latch for good, so use this only with calls that pass all checks.
  s.service().aiSynthesisBeforeCommitHook = [&] { both.arrive_and_wait(); };
  // Each thread writes only its own slot, so the array needs no lock.
  std::array<Result<AIWikiSynthesisResult>, 2> out{Fail(Error::New("not run")), Fail(Error::New("not run"))};
  {
    // The threads join at the end of this block, before the latch goes away and the hook is
    // cleared.
    std::jthread first([&] { out[0] = call(); });
    std::jthread second([&] { out[1] = call(); });
  }
  // Without this, a later commit on the same service would call a hook that refers to a latch
  // already destroyed.
  s.service().aiSynthesisBeforeCommitHook = nullptr;
  s.service().setClock(s.w.clock());
  return out;
}

template <class T>
size_t SynthesisCount(SynthesisWorld& s, std::string_view type, std::string_view page_id) {
  size_t n = 0;
  for (const T& v : s.All<T>(type)) {
    // Types with a page_id, such as revisions, are counted by the page they belong to; others,
    // such as pages, by their own id.
    if constexpr (requires { v.page_id; }) n += v.page_id == page_id;
    else n += v.id == page_id;
  }
  return n;
}

TEST(AISynthesisRaces, TwoSubmissionsOfOneProposalWriteOnePageAndBothAnswerWithIt) {
  RaceWorld s;
  const AIWikiSynthesisRequest r = s.Authorized(s.Request());
  auto got = SynthesisRace(s, [&] { return SubmitAIWikiSynthesis(s.ctx(), s.service(), r); });
  for (const auto& g : got) {
    ASSERT_TRUE(g.has_value()) << SynthesisErrorText(g);
    ASSERT_TRUE(g->applied);
  }
  EXPECT_EQ(got[0]->page->id, got[1]->page->id);
  EXPECT_EQ(got[0]->revision->id, got[1]->revision->id);
  EXPECT_EQ(got[0]->derivation->id, got[1]->derivation->id);
  EXPECT_EQ(*got[0]->page, *got[1]->page) << "the loser answers with the stored page";
  const std::string page = got[0]->page->id;
  EXPECT_EQ(SynthesisCount<WikiPage>(s, "wiki_page", page), 1u);
  EXPECT_EQ(SynthesisCount<WikiRevision>(s, "wiki_revision", page), 1u);
  size_t runs = 0;
  // Runs without this parameter are skipped first, since at would throw on a missing key.
  for (const DerivationRun& run : s.All<DerivationRun>("derivation_run"))
    runs += run.parameters.contains("output_policy_decision_id") &&
            run.parameters.at("output_policy_decision_id") == r.policy_decision_id;
  EXPECT_EQ(runs, 1u);
}

TEST(AISynthesisRaces, TwoStagingsOfOneProposalGiveOneCandidate) {
  RaceWorld s;
  AIWikiSynthesisRequest r = s.Request("Staged twice");
  // High risk rules out applying at once, so both racers take the staging path.
  r.risk = "high";
  r = s.Authorized(r);
  auto got = SynthesisRace(s, [&] { return SubmitAIWikiSynthesis(s.ctx(), s.service(), r); });
  for (const auto& g : got) ASSERT_TRUE(g.has_value() && g->candidate) << SynthesisErrorText(g);
  EXPECT_EQ(got[0]->candidate, got[1]->candidate);
  EXPECT_EQ(s.All<Candidate>("candidate").size(), 1u);
}

TEST(AISynthesisRaces, TwoAcceptancesOfOneCandidateApplyItOnce) {
  RaceWorld s;
  AIWikiSynthesisRequest r = s.Request("Accepted twice");
  r.risk = "medium";
  AIWikiSynthesisResult staged = WorldMust(s.Submit(s.Authorized(r)));
  ASSERT_TRUE(staged.candidate.has_value());
  const std::string id = staged.candidate->id;
  auto got = SynthesisRace(s, [&] { return ResolveAIWikiSynthesis(s.ctx(), s.service(), id, true); });
  for (const auto& g : got) {
    ASSERT_TRUE(g.has_value()) << SynthesisErrorText(g);
    EXPECT_TRUE(g->applied);
    EXPECT_EQ(g->candidate->resolution, "accepted");
  }
  // Adds two booleans: exactly one answer carries a page, that of the call that applied the
  // candidate.
  EXPECT_EQ(got[0]->page.has_value() + got[1]->page.has_value(), 1) << "the loser answers as for a resolved one";
  const Candidate stored = s.w.Get<Candidate>("candidate", id);
  EXPECT_EQ(stored.resolution, "accepted");
  const std::string page = aiSynthesisPageID(compile::normalizeAIWikiSynthesisRequest(r));
  EXPECT_EQ(SynthesisCount<WikiRevision>(s, "wiki_revision", page), 1u);
  // Two claims, not four: the losing acceptance added none of its own.
  EXPECT_EQ(s.w.Get<WikiPage>("wiki_page", page).claim_ids.size(), 2u);
}

}  // namespace
}  // namespace kestrune::knowledge::search
