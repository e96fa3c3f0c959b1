/*
 * Checks what a staged candidate holds, when two proposals count as different, which proposals are
 * refused and which types are taken. Each scene has its own store and clock, and the tests start
 * from the valid request of CandidateScene::Claim, changing at most one field of it. A refusal can
 * therefore be put down to that one change, and a stored count speaks for one scene alone.
 */
#include "knowledge/govern/candidates.h"

#include <gtest/gtest.h>

#include <chrono>

#include "knowledge/service_test_world.h"

namespace kestrune::knowledge::govern {
namespace {

using namespace std::chrono_literals;

// A service over a fresh store on a clock the test moves.
struct CandidateScene {
  knowledge::testing::ServiceWorld world;
  // Declared before service and so destroyed after it: the service keeps reading this clock, which
  // is how a later Advance changes the ids it gives out.
  FakeClock clock;
  std::unique_ptr<Service> service = world.Open();
  CandidateScene() { service->setClock(clock); }

  CandidateRequest Claim() const {
    CandidateRequest r;
    r.proposed_type = "claim";
    r.proposed_object.bytes = R"({"id":"claim-1","subject":"deploys","value":"noon"})";
    // Padded, repeated and empty ids in one list: trimming leaves ev-1, ev-2, ev-1 and an empty
    // one, and removing repeats and blanks leaves ev-1 and ev-2.
    r.evidence_ids = {" ev-1 ", "ev-2", "ev-1", ""};
    r.risk = "low";
    r.reason = "  seen twice  ";
    return r;
  }
  size_t Stored() { return service->store().List("candidate").value().size(); }
};

// Gives success a text of its own, so a table row that is wrongly accepted fails with "no error"
// in its message and error() is not called on a success.
std::string CandidateErrorText(const Result<Candidate>& got) { return got ? "no error" : got.error().Text(); }

TEST(ReviewCandidates, AProposalIsStagedOpenWithItsEvidenceOnceAndItsReasonTrimmed) {
  CandidateScene s;
  Candidate got = ProposeCandidate(Context::Background(), *s.service, s.Claim()).value();
  Candidate stored;
  ASSERT_TRUE(s.service->store().Get("candidate", got.id, &stored).has_value());
  EXPECT_EQ(stored, got);
  EXPECT_TRUE(got.id.starts_with("candidate-"));
  EXPECT_TRUE(got.workflow.empty());
  // The proposal is kept byte for byte; unlike the evidence and the reason it is not tidied.
  EXPECT_EQ(got.proposed_object.bytes, s.Claim().proposed_object.bytes);
  EXPECT_EQ(got.evidence_ids, (std::vector<std::string>{"ev-1", "ev-2"}));
  EXPECT_EQ(got.reason, "seen twice");
  // Exact equality holds because the clock moves only when a test advances it.
  EXPECT_EQ(got.created_at, s.clock.Now());
  EXPECT_FALSE(got.resolved_at.has_value());
  EXPECT_TRUE(got.resolution.empty());
}

TEST(ReviewCandidates, TheSameObjectProposedAtAnotherInstantIsAnotherCandidate) {
  CandidateScene s;
  Candidate first = ProposeCandidate(Context::Background(), *s.service, s.Claim()).value();
  // The smallest step the id can see, as it takes in the time in nanoseconds. Without it both
  // proposals would get one id and the check below would fail.
  s.clock.Advance(1ns);
  Candidate second = ProposeCandidate(Context::Background(), *s.service, s.Claim()).value();
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(s.Stored(), 2u);
}

TEST(ReviewCandidates, InvalidProposalsAreRefusedAndNothingIsStored) {
  const std::string invalid = "candidate proposal, risk, reason, or timestamp is invalid";
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*edit)(CandidateRequest&);
    std::string want;  // a part of the error text
  };
  // The grant and the deletion job are stopped by the type gate in ProposeCandidate, hence their
  // own message; the other rows pass both gates and fail in Save.
  const Case cases[] = {
      {"a candidate of a candidate", [](CandidateRequest& r) { r.proposed_type = "candidate"; },
       "candidate cannot propose another candidate"},
      {"a blank reason", [](CandidateRequest& r) { r.reason = " \t"; }, invalid},
      {"an empty proposed object", [](CandidateRequest& r) { r.proposed_object.bytes.clear(); }, invalid},
      {"a proposed object that is not JSON", [](CandidateRequest& r) { r.proposed_object.bytes = "{"; }, "syntax error"},
      {"a risk outside the three", [](CandidateRequest& r) { r.risk = "critical"; }, invalid},
      {"a risk with a blank", [](CandidateRequest& r) { r.risk = " low"; }, invalid},
      {"an unknown type", [](CandidateRequest& r) { r.proposed_type = "secret"; }, invalid},
      {"a grant", [](CandidateRequest& r) { r.proposed_type = "policy_grant"; },
       R"(candidate proposed type "policy_grant" cannot be reviewed)"},
      {"a deletion job", [](CandidateRequest& r) { r.proposed_type = "deletion_job"; },
       R"(candidate proposed type "deletion_job" cannot be reviewed)"},
  };
  for (const Case& c : cases) {
    // A new scene for each row, so that the count of 0 below cannot be upset by an earlier row.
    CandidateScene s;
    CandidateRequest r = s.Claim();
    c.edit(r);
    const std::string got = CandidateErrorText(ProposeCandidate(Context::Background(), *s.service, r));
    EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got;
    EXPECT_EQ(s.Stored(), 0u) << c.name;
  }
}

TEST(ReviewCandidates, EveryReviewableTypeIsStaged) {
  CandidateScene s;
  for (const char* type : {"knowledge_item", "claim", "entity", "relation"}) {
    CandidateRequest r = s.Claim();
    r.proposed_type = type;
    EXPECT_TRUE(ProposeCandidate(Context::Background(), *s.service, r).has_value()) << type;
  }
  // The clock stands still and the bytes are the same, so the type alone sets the four ids apart;
  // a count of 4 shows that it is part of the id.
  EXPECT_EQ(s.Stored(), 4u);
}

}  // namespace
}  // namespace kestrune::knowledge::govern
