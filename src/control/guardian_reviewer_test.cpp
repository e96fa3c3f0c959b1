// The reviewing model in the approval path: a real guardian whose model is a second
// service on loopback judges the calls that would go to the user.
#include "control/guardian_reviewer.h"

#include <gtest/gtest.h>

#include "control/approvals_test_util.h"
#include "fileutil/test_util.h"
#include "guardian/policy.h"
#include "guardian/session.h"

namespace kestrune::control {
namespace {

using testing::Answer;
using testing::ApprovalFixture;

constexpr std::string_view kAllow =
    R"({"risk_level":"low","user_authorization":"high","outcome":"allow","rationale":"the user asked"})";
constexpr std::string_view kDeny =
    R"({"risk_level":"high","user_authorization":"unknown","outcome":"deny","rationale":"nobody asked"})";

struct GuardedFixture {
  provider::testing::SSEServer guardian_model;
  std::shared_ptr<event::Sink> forward;
  std::shared_ptr<guardian::Session> guardian;
  std::unique_ptr<ApprovalFixture> f;

  explicit GuardedFixture(std::vector<std::string_view> verdicts) {
    for (auto v : verdicts) guardian_model.PushStream({Answer(v)});
    forward = std::make_shared<event::FuncSink>([this](const event::Event& e) {
      if (f) f->sink->Emit(e);
    });
    guardian = guardian::NewSession(testing::LoopbackProvider(guardian_model), nullptr,
                                    guardian::PolicyPrompt(), "guard", nullptr, 0, forward);
    ControllerOptions opts;
    opts.Guardian = NewGuardianReviewer(guardian);
    f = std::make_unique<ApprovalFixture>(permission::New("ask", {}, {}, {}), std::move(opts));
    f->ctl->EnableInteractiveApproval();
  }
};

std::string Write(std::string_view path) {
  return testing::Args(Json{{"path", path}, {"content", "x"}});
}

TEST(GuardianApproval, AllowRunsWithoutAskingAndDenyAsksWithTheReason) {
  GuardedFixture g({kAllow, kDeny});
  g.f->agent->Session()->Add(testing::Msg("user", "please write /ws/a"));
  EXPECT_EQ(g.f->Judge("write_file", Write("/ws/a")).outcome, "runs");
  EXPECT_EQ(g.f->Prompts(), 0u);
  // The reviewer was shown the session's own conversation as evidence.
  auto received = g.guardian_model.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_NE(received[0].body.find("[1] user: please write /ws/a"), std::string::npos);

  auto judged = g.f->Judge("write_file", Write("/ws/b"));
  EXPECT_EQ(judged.outcome, "asked");
  EXPECT_EQ(g.f->LastPrompt().reason, "guardian denied: risk=high, authorization=unknown. nobody asked");
  auto assessments = g.f->sink->of(event::Kind::kGuardianAssessment);
  ASSERT_EQ(assessments.size(), 2u);
  EXPECT_EQ(assessments[0].guardian.outcome, "allow");
  EXPECT_EQ(assessments[1].guardian.outcome, "deny");
  EXPECT_EQ(assessments[1].guardian.subject, "/ws/b");
}

// A reviewer whose model cannot be reached costs the user a prompt, never an
// unreviewed action; the always-ask tools are never the reviewer's to allow.
TEST(GuardianApproval, BrokenModelAndAlwaysAskToolsGoToTheUser) {
  GuardedFixture g({kAllow});
  g.guardian_model.Push(provider::testing::Reply{400, "application/json", "{}", {}, {}, {}});
  EXPECT_EQ(g.f->Judge("remember", testing::Args(Json{{"content", "x"}})).outcome,
            "asked");  // allowed, yet asked
  auto judged = g.f->Judge("write_file", Write("/ws/c"));
  EXPECT_EQ(judged.outcome, "asked");
  EXPECT_TRUE(g.f->LastPrompt().reason.starts_with(
      "guardian denied: risk=high, authorization=unknown. guardian review failed: "))
      << g.f->LastPrompt().reason;
}

TEST(GuardianReviewer, LoadOfAMissingFileIsNoFailure) {
  fileutil::testing::TempDir dir;
  provider::testing::SSEServer model;
  auto g = guardian::NewSession(testing::LoopbackProvider(model), nullptr, guardian::PolicyPrompt(), "m",
                                nullptr, 0, nullptr);
  auto reviewer = NewGuardianReviewer(g);
  EXPECT_FALSE(reviewer->Load(dir.Join("none.guardian.jsonl")));
  ASSERT_FALSE(reviewer->Save(dir.Join("s.guardian.jsonl")));
  EXPECT_FALSE(reviewer->Load(dir.Join("s.guardian.jsonl")));
  fileutil::testing::WriteFileOrDie(dir.Join("bad.guardian.jsonl"), R"({"role":"system","content":"other"})"
                                                                    "\n");
  EXPECT_TRUE(reviewer->Load(dir.Join("bad.guardian.jsonl")).Is(guardian::kErrPolicyPromptChanged));
  EXPECT_EQ(NewGuardianReviewer(nullptr), nullptr);
}

}  // namespace
}  // namespace kestrune::control
