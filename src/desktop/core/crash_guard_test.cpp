// Crash capture in a child process: a guarded task that throws leaves its record in
// the state root, and the child ends abnormally.
#include "desktop/core/crash_guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "base/json.h"
#include "desktop/core/state_test_util.h"

// Outside the anonymous namespace, so that the stack can name it.
[[gnu::noinline]] void RefreshThatFails() {
  throw std::runtime_error("gateway vanished, password: hunter2");
}

namespace kestrune::desktop {
namespace {

using ::testing::HasSubstr;

class CrashGuard : public testing::PrivateRootsTest {
 protected:
  // The child is a fork of this process, so it writes where this test reads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }

  Json Record() {
    auto doc = ParseJson(Read(State("crash-pending.json")));
    EXPECT_TRUE(doc) << Read(State("crash-pending.json"));
    return doc ? *doc : Json();
  }
};

TEST_F(CrashGuard, AGuardedTaskThatThrowsLeavesItsRecordAndEndsTheProcess) {
  EXPECT_DEATH(
      {
        GuardedTasks tasks;
        tasks.Go("refreshBotRuntime", [] { RefreshThatFails(); });
      },
      "");
  Json r = Record();
  EXPECT_EQ(r["kind"], "crash");
  EXPECT_EQ(r["schemaVersion"], 2);
  EXPECT_EQ(r["source"], "backend");
  EXPECT_EQ(r["label"], "refreshBotRuntime");
  EXPECT_EQ(r["errorType"], "std::runtime_error");
  EXPECT_EQ(r["errorMessage"], "gateway vanished, password=[redacted]");
  EXPECT_FALSE(r.contains("occurredAt"));
  EXPECT_THAT(
      r["message"].get<std::string>(),
      ::testing::StartsWith("[backend panic] refreshBotRuntime: gateway vanished, password=[redacted]\n\n"));
  // The stack is the one of the throw, not of a handler after unwinding.
  EXPECT_THAT(r["stack"].get<std::string>(), HasSubstr("RefreshThatFails"));
  EXPECT_EQ(Read(State("crash-pending.json")).back(), '}');
}

TEST_F(CrashGuard, AGuardOnTheCallingThreadEndsTheProcessEvenUnderAHandler) {
  EXPECT_DEATH(
      {
        try {
          RecoverToPending("tabBuild", [] { throw 42; });
        } catch (...) {
        }
        std::exit(0);
      },
      "");
  Json r = Record();
  EXPECT_EQ(r["label"], "tabBuild");
  EXPECT_EQ(r["errorType"], "int");
  EXPECT_EQ(r["errorMessage"], "unknown exception");
}

TEST_F(CrashGuard, TasksThatReturnLeaveNothing) {
  {
    GuardedTasks tasks;
    int n = 0;
    tasks.Go("quiet", [&] { ++n; });
    tasks.Wait();
    EXPECT_EQ(n, 1);
    RecoverToPending("quiet too", [&] { ++n; });
    EXPECT_EQ(n, 2);
  }
  EXPECT_FALSE(std::filesystem::exists(State("crash-pending.json")));
}

}  // namespace
}  // namespace kestrune::desktop
