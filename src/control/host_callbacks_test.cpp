// The host's callbacks alone: what a host sets is what a caller gets, and a callback
// may replace any of them (itself too) while it runs.
#include "control/host_callbacks.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/store/branch_meta.h"
#include "control/session_recovery.h"

namespace kestrune::control {
namespace {

TEST(HostCallbacksOwner, EachCallbackIsTheOneLastSetAndRecoveryPairsStayTogether) {
  HostCallbacks host;
  EXPECT_FALSE(host.BindingChanged());
  EXPECT_FALSE(host.displayRecorder());
  EXPECT_FALSE(host.recovery().meta);

  std::vector<std::string> calls;
  host.SetSessionRecoveryHandlers([&](const SessionRecoveryRequest& r) {
    calls.push_back("meta " + r.Reason);
    return agent::BranchMeta{};
  },
                   [&](const SessionRecoveryInfo&) {
                     calls.push_back("recovered");
                     return Error{};
                   });
  host.SetSessionRecoveryBeginHandler([&](const SessionRecoveryRequest& r) -> std::function<void()> {
    calls.push_back("begin " + r.Mode);
    return [&] { calls.push_back("end"); };
  });
  host.SetDisplayRecorder([&](std::string_view sent, std::string_view shown) {
    calls.push_back(std::string(sent) + " as " + std::string(shown));
  });

  auto recovery = host.recovery();
  SessionRecoveryRequest request{"/s.jsonl", "lock time-out", "branch"};
  recovery.begin(request)();
  (void)recovery.meta(request);
  EXPECT_FALSE(recovery.recovered(SessionRecoveryInfo{}));
  host.displayRecorder()("/plan x", "plan x");
  EXPECT_EQ(calls, (std::vector<std::string>{"begin branch", "end", "meta lock time-out", "recovered",
                                             "/plan x as plan x"}));

  // Replacing the pair leaves the begin handler as it was.
  host.SetSessionRecoveryHandlers(nullptr, nullptr);
  EXPECT_FALSE(host.recovery().meta);
  EXPECT_FALSE(host.recovery().recovered);
  EXPECT_TRUE(host.recovery().begin);
}

// A binding-changed handler that replaces itself and the recorder while it runs: its
// copy stays whole (what it captured is still there) and nothing waits on the lock.
TEST(HostCallbacksOwner, ACallbackMayReplaceTheCallbacksWhileItRuns) {
  HostCallbacks host;
  auto seen = std::make_shared<std::vector<std::string>>();
  auto first_state = std::make_shared<std::string>("first");
  host.SetCheckpointBindingChangedHandler([&host, seen, first_state] {
    host.SetCheckpointBindingChangedHandler([seen] { seen->push_back("second"); });
    host.SetDisplayRecorder([seen](std::string_view, std::string_view) { seen->push_back("recorded"); });
    seen->push_back(*first_state);  // the replaced handler is still alive here
  });
  first_state.reset();
  host.BindingChanged()();
  host.BindingChanged()();
  host.displayRecorder()("a", "b");
  EXPECT_EQ(*seen, (std::vector<std::string>{"first", "second", "recorded"}));

  // Readers on other threads meanwhile always find a whole callback.
  std::thread setter([&] {
    for (int i = 0; i < 2000; ++i) host.SetCheckpointBindingChangedHandler([seen, i] { (void)i; });
  });
  for (int i = 0; i < 2000; ++i) {
    auto handler = host.BindingChanged();
    ASSERT_TRUE(handler);
    handler();
  }
  setter.join();
}

}  // namespace
}  // namespace kestrune::control
