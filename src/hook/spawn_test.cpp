#include "hook/spawn.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/env.h"
#include "base/test_wait.h"
#include "fileutil/test_util.h"
#include "hook/hook_test_util.h"
#include "hook/run.h"

namespace kestrune::hook {
namespace {

using fileutil::testing::ReadFileOrDie;
using testing::HookHome;

// No wait here for a hook, or a process it started, outlasts this however loaded the
// machine; a hook that is meant to finish gets it as its time-out too.
constexpr auto kBound = kTestEventWait;
// What the processes the spawner must end sleep: longer than any wait of this test, so
// one that is gone was ended by the spawner.
constexpr const char* kLongSleep = "sleep 3600";

// A private configuration and state home, so the credential names come from a file
// this test writes.
class SpawnTest : public ::testing::Test {
 protected:
  SpawnTest()
      : env_({{"HOME", home_.Override()},
              {"KESTRUNE_HOME", home_.Product()},
              {"KESTRUNE_STATE_HOME", home_.Tmp() + "/state"},
              {"KESTRUNE_CACHE_HOME", home_.Tmp() + "/cache"},
              {"KESTRUNE_CREDENTIALS_STORE", std::nullopt}}) {
    std::filesystem::create_directories(home_.Root());
  }
  SpawnInput Input(std::string command) const {
    SpawnInput in;
    in.command = std::move(command);
    in.cwd = home_.Root();
    in.stdin_text = "{}\n";
    in.timeout = kBound;
    return in;
  }
  std::string Script(const std::string& name, const std::string& body) const {
    const std::string path = home_.Tmp() + "/" + name;
    HookHome::Write(path, "#!/bin/bash\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }

  HookHome home_;
  ScopedEnv env_;
};

// Whether pid is gone (a zombie counts: it holds nothing open), waiting at most kBound.
bool Gone(pid_t pid) {
  for (auto until = std::chrono::steady_clock::now() + kBound; std::chrono::steady_clock::now() < until;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The pid is written whole under a second name and renamed into place, so a reader that
// sees the file never sees it empty.
std::string WritePid(const std::string& path) {
  return "echo $! > " + path + ".part && mv " + path + ".part " + path;
}

// A process the spawner had to end is gone; one left behind fails the test and is
// ended here, so it does not sleep on for an hour.
void EndOrSayLeft(pid_t pid) {
  ASSERT_GT(pid, 0);
  if (Gone(pid)) return;
  ADD_FAILURE() << "process " << pid << " was left running";
  ::kill(pid, SIGKILL);
}

// Whether pid runs now (a zombie does not).
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

pid_t ReadPid(const std::string& path) {
  return static_cast<pid_t>(std::stol(ReadFileOrDie(path)));
}

TEST_F(SpawnTest, OutputIsCappedAndTheHookRunsToItsEnd) {
  const SpawnResult r =
      DefaultSpawner(Context::Background(),
                     Input(Script("big.sh", "head -c 300000 /dev/zero | tr '\\0' x\necho done >&2\n")));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(r.spawn_err) << r.spawn_err.Text();
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.stdout_text, std::string(kOutputCap, 'x'));
  EXPECT_EQ(r.stderr_text, "done");
}

TEST_F(SpawnTest, MuchOutputBeforeReadingTheInputDoesNotStall) {
  SpawnInput in = Input(Script("first.sh", "head -c 1048576 /dev/zero\nwc -c >&2\n"));
  in.stdin_text = std::string(1 << 20, 'i');
  const SpawnResult r = DefaultSpawner(Context::Background(), in);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.stderr_text, "1048576") << "the whole input arrived after the output";
}

TEST_F(SpawnTest, ABackgroundChildHoldingTheOutputIsDrainedBriefly) {
  const std::string pidfile = home_.Tmp() + "/bg.pid";
  const Spawner spawner = SpawnerWithDrain(std::chrono::milliseconds(50));
  for (int status : {0, 2}) {
    // The child sleeps as long as the longest wait: a spawner that waited for the
    // output to close would come back only once it ended.
    const SpawnResult r = spawner(Context::Background(), Input("sleep " + std::to_string(kBound.count()) + " & " +
                                                                   WritePid(pidfile) + "; exit " + std::to_string(status)));
    // The run ended while the child that holds its output still lives: the spawner
    // drained briefly instead of waiting for the output to close.
    const pid_t bg = ReadPid(pidfile);
    ASSERT_GT(bg, 0);
    EXPECT_TRUE(Alive(bg)) << "the spawner waited for the background child's end";
    ::kill(bg, SIGKILL);  // left running on purpose; ours to end
    std::filesystem::remove(pidfile);
    if (status == 0) {
      EXPECT_TRUE(r.spawn_err) << "held-open output makes a clean exit a failed run";
      EXPECT_EQ(DecideOutcome("PreToolUse", r), kError);
    } else {
      EXPECT_EQ(r.exit_code, 2);
      EXPECT_EQ(DecideOutcome("PreToolUse", r), kBlock);
    }
  }
}

TEST_F(SpawnTest, ATimedOutHookLeavesNoGrandchild) {
  const std::string pidfile = home_.Tmp() + "/gc.pid";
  SpawnInput in = Input(Script("tree.sh", "bash -c '" + std::string(kLongSleep) + "' &\n" + WritePid(pidfile) + "\nwait\n"));
  // A loaded machine may end the hook before it has told its grandchild's pid; then
  // there is nothing to check, and a longer time-out is tried.
  for (in.timeout = std::chrono::milliseconds(200); !std::filesystem::exists(pidfile); in.timeout *= 2) {
    ASSERT_LT(in.timeout, kBound) << "the hook never wrote its grandchild's pid";
    const SpawnResult r = DefaultSpawner(Context::Background(), in);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_code, -1);
  }
  EndOrSayLeft(ReadPid(pidfile));
}

TEST_F(SpawnTest, ACancelledCallerEndsTheHookWithAnError) {
  CancelableContext c = WithCancel(Context::Background());
  const std::string pidfile = home_.Tmp() + "/c.pid";
  std::thread canceller([&] {
    for (auto until = std::chrono::steady_clock::now() + kBound;
         !std::filesystem::exists(pidfile) && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    c.cancel();
  });
  const SpawnResult r = DefaultSpawner(c.ctx, Input(std::string(kLongSleep) + " & " + WritePid(pidfile) + "; wait"));
  canceller.join();
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(r.spawn_err.Is(kErrCanceled)) << r.spawn_err.Text();
  EndOrSayLeft(ReadPid(pidfile));
}

TEST_F(SpawnTest, AMissingDirectoryIsAStartError) {
  SpawnInput in = Input("true");
  in.cwd = home_.Tmp() + "/nowhere";
  const SpawnResult r = DefaultSpawner(Context::Background(), in);
  EXPECT_EQ(r.exit_code, -1);
  ASSERT_TRUE(r.spawn_err);
  EXPECT_NE(r.spawn_err.Text().find("nowhere"), std::string::npos) << r.spawn_err.Text();
}

TEST_F(SpawnTest, CredentialsStayOutUnlessTheHookSetsThem) {
  HookHome::Write(home_.Tmp() + "/state/.env", "HOOK_TEST_SECRET=stored\n");
  ScopedEnv leak({{"HOOK_TEST_SECRET", "leaked"}, {"HOOK_TEST_PLAIN", "seen"}});
  const std::string probe = R"(printf '%s|%s|%s' "${HOOK_TEST_SECRET-unset}" "$HOOK_TEST_PLAIN" "$OWN")";
  EXPECT_EQ(DefaultSpawner(Context::Background(), Input(probe)).stdout_text, "unset|seen|");
  SpawnInput own = Input(probe);
  own.env = {{"HOOK_TEST_SECRET", "mine"}, {"OWN", "1"}, {"HOOK_TEST_PLAIN", "over"}};
  EXPECT_EQ(DefaultSpawner(Context::Background(), own).stdout_text, "mine|over|1");
}

TEST_F(SpawnTest, ASignalIsAWarningNotAnError) {
  const SpawnResult r = DefaultSpawner(Context::Background(), Input("kill -9 $$"));
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_FALSE(r.spawn_err) << r.spawn_err.Text();
  EXPECT_EQ(DecideOutcome("PreToolUse", r), kWarn);
}

}  // namespace
}  // namespace kestrune::hook
