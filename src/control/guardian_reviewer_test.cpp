// The reviewing model in the approval path: a real guardian whose model is a second
// service on loopback judges the calls that would go to the user.
#include "control/guardian_reviewer.h"

#include <gtest/gtest.h>

#include "agent/store/session_store.h"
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

// Members are destroyed in reverse order: the controller fixture first, then the guardian, and the
// model's server last. The forwarding sink captures this, so a fixture must stay where it was
// built.
struct GuardedFixture {
  provider::testing::SSEServer guardian_model;
  std::shared_ptr<event::Sink> forward;
  std::shared_ptr<guardian::Session> guardian;
  std::unique_ptr<ApprovalFixture> f;

  explicit GuardedFixture(std::vector<std::string_view> verdicts, std::string session_path = "",
                          std::string policy = guardian::PolicyPrompt()) {
    // The replies are queued before a review runs and are taken in order, so the list must follow
    // the order of the test's calls.
    for (auto v : verdicts) guardian_model.PushStream({Answer(v)});
    // The guardian needs its sink before the controller exists, and the controller's options need
    // the guardian. The sink therefore looks f up when an event arrives; one that came before f is
    // set would be dropped.
    forward = std::make_shared<event::FuncSink>([this](const event::Event& e) {
      if (f) f->sink->Emit(e);
    });
    guardian = guardian::NewSession(testing::LoopbackProvider(guardian_model), nullptr, std::move(policy),
                                    "guard", nullptr, 0, forward);
    ControllerOptions opts;
    opts.SessionPath = std::move(session_path);
    opts.Guardian = NewGuardianReviewer(guardian);
    f = std::make_unique<ApprovalFixture>(permission::New("ask", {}, {}, {}), std::move(opts));
    f->ctl->EnableInteractiveApproval();
  }
};

std::string WriteArgs(std::string_view path) {
  return testing::Args(Json{{"path", path}, {"content", "x"}});
}

TEST(GuardianApproval, AllowRunsWithoutAskingAndDenyAsksWithTheReason) {
  GuardedFixture g({kAllow, kDeny});
  g.f->agent->Session()->Add(testing::Msg("user", "please write /ws/a"));
  EXPECT_EQ(g.f->Judge("write_file", WriteArgs("/ws/a")).outcome, "runs");
  EXPECT_EQ(g.f->Prompts(), 0u);
  // The reviewer was shown the session's own conversation as evidence.
  auto received = g.guardian_model.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_NE(received[0].body.find("[1] user: please write /ws/a"), std::string::npos);

  auto judged = g.f->Judge("write_file", WriteArgs("/ws/b"));
  EXPECT_EQ(judged.outcome, "asked");
  // The reason is put together from kDeny's risk_level, user_authorization and rationale, and
  // reaches the prompt through the reason of the ToolCallReview.
  EXPECT_EQ(g.f->LastPrompt().reason, "guardian denied: risk=high, authorization=unknown. nobody asked");
  auto assessments = g.f->sink->of(event::Kind::kGuardianAssessment);
  // The allowed review reports an assessment as well as the denied one; both reach this sink
  // through the fixture's forward.
  ASSERT_EQ(assessments.size(), 2u);
  EXPECT_EQ(assessments[0].guardian.outcome, "allow");
  EXPECT_EQ(assessments[1].guardian.outcome, "deny");
  EXPECT_EQ(assessments[1].guardian.subject, "/ws/b");
}

// A reviewer whose model cannot be reached costs the user a prompt, never an
// unreviewed action; the always-ask tools are never the reviewer's to allow.
TEST(GuardianApproval, BrokenModelAndAlwaysAskToolsGoToTheUser) {
  // kAllow goes to remember and the 400 reply to write_file. Had remember skipped the review,
  // write_file would have taken kAllow and run, so the second half also shows that remember was
  // reviewed.
  GuardedFixture g({kAllow});
  g.guardian_model.Push(provider::testing::Reply{400, "application/json", "{}", {}, {}, {}});
  EXPECT_EQ(g.f->Judge("remember", testing::Args(Json{{"content", "x"}})).outcome,
            "asked");  // allowed, yet asked
  auto judged = g.f->Judge("write_file", WriteArgs("/ws/c"));
  EXPECT_EQ(judged.outcome, "asked");
  // The model gave no verdict here, so high and unknown are the guardian's own values for a failed
  // review. Just the prefix is compared, because the text of the failure follows it.
  EXPECT_TRUE(g.f->LastPrompt().reason.starts_with(
      "guardian denied: risk=high, authorization=unknown. guardian review failed: "))
      << g.f->LastPrompt().reason;
}

// The reviewer's conversation follows the session: saved beside it with every
// snapshot, taken up on resume, and discarded when it was made under another policy.
TEST(GuardianApproval, ConversationFollowsTheSession) {
  fileutil::testing::TempDir dir;
  const std::string path = dir.Join("s.jsonl");
  {
    GuardedFixture g({kAllow}, path);
    g.f->agent->Session()->Add(testing::Msg("user", "please write /ws/a"));
    ASSERT_EQ(g.f->Judge("write_file", WriteArgs("/ws/a")).outcome, "runs");
    ASSERT_FALSE(g.f->ctl->Snapshot());
    EXPECT_EQ(fileutil::testing::ModeOf(guardian::CursorPathFor(path)), 0600);
    EXPECT_TRUE(fileutil::testing::Exists(guardian::PathFor(path)));
    g.f->ctl->Close();
  }
  // Counts the messages in the last request the model received. back() needs at least one request,
  // which the Judge call before each use provides.
  auto count_messages = [](const provider::testing::SSEServer& s) {
    return (*ParseJson(s.received().back().body))["messages"].size();
  };
  for (bool same_policy : {true, false}) {
    // The session path starts empty and comes from Resume instead. A single trailing space is
    // enough to make the policy another one.
    GuardedFixture g({kAllow}, "", same_policy ? guardian::PolicyPrompt() : guardian::PolicyPrompt() + " ");
    auto session = *agent::LoadSession(path);
    g.f->ctl->Resume(session, path);
    ASSERT_EQ(g.f->Judge("write_file", WriteArgs("/ws/b")).outcome, "runs");
    // Policy, evidence and request alone when the saved conversation was discarded.
    if (same_policy) {
      EXPECT_GT(count_messages(g.guardian_model), 3u);
      // The resumed transcript has not grown since the first review, so this phrase shows that the
      // reviewer's place in it was restored along with its messages.
      EXPECT_NE(g.guardian_model.received()[0].body.find("no new entries since last review"),
                std::string::npos);
    } else {
      EXPECT_EQ(count_messages(g.guardian_model), 3u);
    }
    g.f->ctl->Close();
  }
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
  // The system message here is not the guardian's policy prompt, so the load fails. The reviewer
  // turns just the not-found error into success, and this one comes through.
  fileutil::testing::WriteFileOrDie(dir.Join("bad.guardian.jsonl"), R"({"role":"system","content":"other"})"
                                                                    "\n");
  EXPECT_TRUE(reviewer->Load(dir.Join("bad.guardian.jsonl")).Is(guardian::kErrPolicyPromptChanged));
  EXPECT_EQ(NewGuardianReviewer(nullptr), nullptr);
}

}  // namespace
}  // namespace kestrune::control
