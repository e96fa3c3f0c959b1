#include "desktop/tabs/shared_host.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "base/test_wait.h"
#include "desktop/core/state_test_util.h"
#include "event/event.h"
#include "mutation/lease.h"
#include "plugin/codegraph_record.h"
#include "plugin/host.h"
#include "proc/command.h"

namespace kestrune::desktop {
namespace {

using namespace std::chrono_literals;

class SharedHostTest : public testing::PrivateRootsTest {};

bool Contains(const std::string& text, std::string_view want) {
  return text.find(want) != std::string::npos;
}

TEST_F(SharedHostTest, CountsTheTabsOfAWorkspaceAndClosesAtTheLast) {
  SharedHosts hosts;  // as a tab's runtimes hold them
  log::ScopedCapture logs;
  auto a = hosts.AcquireSharedHost("/work/p");
  auto b = hosts.AcquireSharedHost("/work/p");
  // A project tab without a root, then a global tab without a root.
  auto g1 = hosts.AcquireSharedHost(SharedHostKeyForRoot(""));
  auto g2 = hosts.AcquireSharedHost(SharedHostKeyForRoot(""));
  EXPECT_EQ(a, b);
  EXPECT_EQ(g1, g2);
  EXPECT_NE(a, g1);
  EXPECT_EQ(hosts.SharedHostRefs("/work/p"), 2);
  EXPECT_EQ(hosts.SharedHostRefs("__global__"), 2);
  auto lease = hosts.LookupSharedMutationLease("/work/p");
  ASSERT_NE(lease, nullptr);
  EXPECT_EQ(hosts.LookupSharedHost("/work/p"), a);
  EXPECT_EQ(hosts.SharedHostRefs("/work/p"), 2);  // lookups take no reference

  hosts.ReleaseSharedHost("/work/p");
  EXPECT_TRUE(Contains(logs.Text(), "shared host released (still in use)"));
  EXPECT_TRUE(lease->Acquire(Context::Background(), "probe").has_value());  // still open

  hosts.ReleaseSharedHost("/work/p");
  EXPECT_TRUE(Contains(logs.Text(), "shared host closed"));
  EXPECT_EQ(hosts.LookupSharedHost("/work/p"), nullptr);
  auto after = lease->Acquire(Context::Background(), "probe");
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().Is(mutation::kErrLeaseClosed));
  EXPECT_TRUE(a->Add(Context::Background(), plugin::ServerLaunch{}).error().Is(plugin::kErrHostClosed));

  // A later tab on the same root gets a fresh pair.
  auto fresh = hosts.AcquireSharedHost("/work/p");
  EXPECT_NE(fresh, a);
  hosts.ReleaseSharedHost("/work/p");
  hosts.ReleaseSharedHost("/work/p");  // one more than taken: nothing
  EXPECT_EQ(hosts.SharedHostRefs("/work/p"), 0);

  hosts.CloseSharedHosts();
  EXPECT_EQ(hosts.LookupSharedHost("__global__"), nullptr);
  EXPECT_TRUE(g1->Add(Context::Background(), plugin::ServerLaunch{}).error().Is(plugin::kErrHostClosed));
  hosts.ReleaseSharedHost("__global__");  // after shutdown: nothing
  EXPECT_EQ(hosts.SharedHostRefs("__global__"), 0);
}

// ---- the reaper against real processes ----

// The system's interpreter itself, not a launcher that would exec it later.
const std::vector<std::string> kServerArgs = {"/usr/bin/python3", "-c",    "import time; time.sleep(60)",
                                              "codegraph.js",     "serve", "--mcp"};

std::string ShellQuoted(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += "'" + a + "' ";
  return out;
}

// Whether pid comes to run the server, waiting as long as a loaded machine may need.
bool CommandLineBecomes(int64_t pid) {
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    if (plugin::ReadCommandLine(pid) == kServerArgs) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// A server-like process that is no child of ours: its parent shell has ended.
int64_t StartOrphan() {
  proc::Command cmd(Context::Background(), "bash",
                    {"-c", ShellQuoted(kServerArgs) + "</dev/null >/dev/null 2>&1 & echo $!"});
  auto out = cmd.Output();
  EXPECT_FALSE(out.err) << out.err.Text();
  int64_t pid = std::stoll(std::string(strings::TrimSpace(out.output)));
  EXPECT_TRUE(CommandLineBecomes(pid)) << pid << " never ran the server";
  return pid;
}

bool Ended(int64_t pid) {
  auto s = plugin::ReadProcessStamp(pid);
  return !s || s->state == 'Z' || s->state == 'X';
}

bool EndsSoon(int64_t pid) {
  for (auto until = std::chrono::steady_clock::now() + kTestEventWait; std::chrono::steady_clock::now() < until && !Ended(pid);)
    std::this_thread::sleep_for(2ms);
  return Ended(pid);
}

// A run that has ended: a pid that no process has, with a start time none had.
plugin::ProcessStamp GoneRun() {
  proc::Command cmd(Context::Background(), "true");
  (void)cmd.Run();
  return plugin::ProcessStamp{cmd.Pid(), 1};
}

plugin::CodeGraphRecord RecordOf(int64_t pid, plugin::ProcessStamp run) {
  return plugin::CodeGraphRecord{*plugin::ReadProcessStamp(pid), *plugin::ReadCommandLine(pid), run, ""};
}

TEST_F(SharedHostTest, ReaperKillsOnlyRecordedOrphansOfAGoneRun) {
  const std::string dir = plugin::CodeGraphRecordDir();
  ASSERT_FALSE(dir.empty());
  const plugin::ProcessStamp gone = GoneRun();

  const int64_t orphan = StartOrphan();
  const int64_t unrecorded = StartOrphan();
  const int64_t reused = StartOrphan();
  const int64_t other_cmdline = StartOrphan();
  const int64_t live_run = StartOrphan();
  proc::Command child_cmd(Context::Background(), kServerArgs[0],
                          std::vector<std::string>(kServerArgs.begin() + 1, kServerArgs.end()));
  ASSERT_FALSE(child_cmd.Start());
  const int64_t child = child_cmd.Pid();
  ASSERT_TRUE(CommandLineBecomes(child)) << child << " never ran the server";

  ASSERT_FALSE(plugin::WriteCodeGraphRecord(dir, RecordOf(orphan, gone)));
  auto reused_record = RecordOf(reused, gone);  // the pid now names a later process
  reused_record.server.start_ticks -= 1;
  ASSERT_FALSE(plugin::WriteCodeGraphRecord(dir, reused_record));
  auto other_record = RecordOf(other_cmdline, gone);  // the pid names another program
  other_record.cmdline = {"node", "codegraph.js", "serve", "--mcp"};
  ASSERT_FALSE(plugin::WriteCodeGraphRecord(dir, other_record));
  ASSERT_FALSE(plugin::WriteCodeGraphRecord(dir, RecordOf(live_run, plugin::SelfStamp())));
  ASSERT_FALSE(plugin::WriteCodeGraphRecord(dir, RecordOf(child, gone)));

  EXPECT_EQ(ReapOrphanCodeGraph(dir), std::vector<int64_t>{orphan});
  EXPECT_TRUE(EndsSoon(orphan));
  for (int64_t pid : {unrecorded, reused, other_cmdline, live_run, child})
    EXPECT_FALSE(Ended(pid)) << pid << " was killed";
  // Records of gone runs are used once; the live run's record stays.
  auto left = plugin::LoadCodeGraphRecords(dir);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].server.pid, live_run);

  for (int64_t pid : {unrecorded, reused, other_cmdline, live_run}) ::kill(static_cast<pid_t>(pid), SIGKILL);
  (void)child_cmd.Signal(SIGKILL);
  (void)child_cmd.Wait();
}

}  // namespace
}  // namespace kestrune::desktop
