// Answers racing the end of their wait: the user's answer, a second answer to the same
// prompt and a mode switch that lets it through all arrive while the approval time-out
// fires. At most one answer is taken, no send blocks and nothing is left waiting.
#include <gtest/gtest.h>

#include <thread>

#include "control/approvals_test_util.h"
#include "control/session_approvals.h"

namespace kestrune::control {
namespace {

using namespace std::chrono_literals;

TEST(ApprovalRace, ApproveRacesTheTimeOut) {
  ControllerOptions opts;
  opts.ApprovalTimeout = 2ms;
  testing::ApprovalFixture f(permission::New("ask", {}, {}, {}), std::move(opts));
  f.ctl->EnableInteractiveApproval();
  const std::string args = testing::Args(Json{{"path", "/ws/a"}, {"content", "x"}});
  for (int i = 0; i < 60; ++i) {
    const size_t before = f.Prompts();
    auto decision = f.CheckAsync("write_file", args);
    ASSERT_TRUE(f.WaitPrompt(before));
    const std::string id = f.LastPrompt().id;
    std::atomic<int> taken{0};
    auto answer = [&] { taken += f.ctl->Approve(id, true, false, false) ? 1 : 0; };
    std::thread first(answer), second(answer);
    std::thread drain([&] { f.ctl->SetToolApprovalMode(i % 2 == 0 ? "yolo" : "auto"); });
    first.join();
    second.join();
    drain.join();
    agent::GateDecision d = decision.get();
    EXPECT_LE(taken.load(), 1) << "prompt " << id;
    if (!d.allowed) {
      EXPECT_EQ(d.reason, "approval aborted") << "prompt " << id;
    }
    f.ctl->SetToolApprovalMode("ask");
  }
  EXPECT_FALSE(f.ctl->Approvals().hasPending());
}

}  // namespace
}  // namespace kestrune::control
