#include "plugin/codegraph_record.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "base/env.h"
#include "fileutil/test_util.h"
#include "plugin/host.h"
#include "proc/command.h"
#include "plugin/plugin_test_util.h"

namespace kestrune::plugin {
namespace {

using testing::PluginTest;

class CodeGraphRecordTest : public PluginTest {};

// The server a code-graph start runs is recorded with its own stamp and command line
// and this run as its starter; closing the server drops the record, and a server of
// another name is never recorded.
TEST_F(CodeGraphRecordTest, StartRecordsTheServerAndCloseForgetsIt) {
  const std::string dir = CodeGraphRecordDir();
  ASSERT_EQ(dir, base_ + "/home/codegraph-servers");
  auto started = Host::Start(Context::Background(), {Fake("codegraph"), Fake("other")}, {});
  ASSERT_FALSE(started.err) << started.err.Text();
  // A code-graph server starts in the background, so Start may return before the
  // record is written.
  auto records = LoadCodeGraphRecords(dir);
  for (auto deadline = std::chrono::steady_clock::now() + proc::testing::kBound;
       records.empty() && std::chrono::steady_clock::now() < deadline; records = LoadCodeGraphRecords(dir))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(records.size(), 1u);
  const CodeGraphRecord& r = records[0];
  EXPECT_EQ(r.run, SelfStamp());
  auto now = ReadProcessStamp(r.server.pid);
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(*now, r.server);
  EXPECT_EQ(now->ppid, ::getpid());
  EXPECT_EQ(ReadCommandLine(r.server.pid), r.cmdline);
  EXPECT_NE(r.cmdline.back().find("fake_mcp_server.py"), std::string::npos);

  started.host->Close();
  EXPECT_TRUE(LoadCodeGraphRecords(dir).empty());
}

// The parent-death signal each server reports for itself ("pid signal" lines).
std::map<std::string, std::string> DeathSignals(const std::string& recorded) {
  std::map<std::string, std::string> out;
  std::istringstream in(recorded);
  std::string pid, sig;
  while (in >> pid >> sig) out[pid] = sig;
  return out;
}

// A code-graph server carries the kill signal for its parent's death, so that it
// ends with this process even when the process is killed; another server does not.
// The signal is tied to the thread that started the server, and the threads that
// started these are gone once Start returns: the server still answers after that.
TEST_F(CodeGraphRecordTest, ACodeGraphServerDiesWithTheProgramNotWithTheTaskThatStartedIt) {
  if (::access("/usr/bin/setpriv", X_OK) != 0 && ::access("/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "no setpriv";
  const std::string graph_dir = base_ + "/graph", other_dir = base_ + "/other";
  std::filesystem::create_directories(graph_dir);
  std::filesystem::create_directories(other_dir);
  StartResult started;
  std::thread([&] {
    started = Host::Start(Context::Background(), {Fake("codegraph", graph_dir), Fake("other", other_dir)}, {});
  }).join();
  ASSERT_FALSE(started.err) << started.err.Text();
  for (const char* server : {"codegraph", "other"}) {
    SCOPED_TRACE(server);
    const tool::ToolPtr* echo = nullptr;
    for (const auto& t : started.tools)
      if (t->Name() == std::string("mcp__") + server + "__echo") echo = &t;
    ASSERT_NE(echo, nullptr);
    tool::ExecuteResult r = (*echo)->Execute(Context::Background(), R"({"text":"still here"})");
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.text, "still here");
  }
  auto graph = DeathSignals(Recorded("pdeathsig", graph_dir));
  auto other = DeathSignals(Recorded("pdeathsig", other_dir));
  ASSERT_EQ(graph.size(), 1u);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(graph.begin()->second, std::to_string(SIGKILL));
  EXPECT_EQ(other.begin()->second, "0");
  // The pid that reported the signal is the server's own, as its record says.
  auto records = LoadCodeGraphRecords(CodeGraphRecordDir());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(std::to_string(records[0].server.pid), graph.begin()->first);
  EXPECT_NE(records[0].cmdline.back().find("fake_mcp_server.py"), std::string::npos);
  started.host->Close();
}

// The setpriv that starts a code-graph server is the program's own: one that the
// server's entry puts first on its search path never runs.
TEST_F(CodeGraphRecordTest, TheEntrysSearchPathDoesNotChooseTheStarter) {
  if (::access("/usr/bin/setpriv", X_OK) != 0 && ::access("/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "no setpriv";
  const std::string planted = base_ + "/planted", marker = base_ + "/planted-ran";
  std::filesystem::create_directories(planted);
  fileutil::testing::WriteFileOrDie(planted + "/setpriv",
                                    "#!/bin/sh\necho ran > '" + marker + "'\nshift 3\nexec \"$@\"\n", 0755);
  const std::string dir = base_ + "/graph";
  std::filesystem::create_directories(dir);
  ServerLaunch launch = Fake("codegraph", dir);
  launch.env["PATH"] = planted + ":" + Getenv("PATH").value_or("/usr/bin:/bin");
  auto started = Host::Start(Context::Background(), {launch}, {});
  ASSERT_FALSE(started.err) << started.err.Text();
  auto servers = DeathSignals(Recorded("pdeathsig", dir));
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers.begin()->second, std::to_string(SIGKILL));
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the planted setpriv ran";
  started.host->Close();
}

constexpr const char* kKilledDirVar = "KESTRUNE_TEST_KILLED_PROGRAM_DIR";

// Run only as the child of the test below: starts a code-graph server that outlives
// the end of its input, and dies as a crash would.
TEST_F(CodeGraphRecordTest, KilledProgramChild) {
  std::optional<std::string> dir = Getenv(kKilledDirVar);
  if (!dir) GTEST_SKIP() << "the child of CodeGraphRecordTest.AServerEndsWithAKilledProgram";
  ServerLaunch launch = Fake("codegraph", *dir);
  launch.env["FAKE_LINGER"] = "1";
  auto started = Host::Start(Context::Background(), {launch}, {});
  ASSERT_FALSE(started.err) << started.err.Text();
  ::raise(SIGKILL);
}

// A program killed while its code-graph server runs leaves no server behind, even
// one that would go on after its input ends.
TEST_F(CodeGraphRecordTest, AServerEndsWithAKilledProgram) {
  if (::access("/usr/bin/setpriv", X_OK) != 0 && ::access("/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "no setpriv";
  const std::string dir = base_ + "/killed";
  std::filesystem::create_directories(dir);
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::minutes(2));
    proc::Command child(ctx, std::filesystem::read_symlink("/proc/self/exe").string(),
                        {"--gtest_filter=CodeGraphRecordTest.KilledProgramChild"});
    // The child's own fixture folder outlives its kill: it is made inside this test's.
    const std::string child_tmp = base_ + "/killed-tmp";
    std::filesystem::create_directories(child_tmp);
    child.env = EnvBuilder::FromCurrent().Set(kKilledDirVar, dir).Set("TMPDIR", child_tmp).Entries();
    auto out = child.CombinedOutput();
    cancel();
    auto state = child.State();
    ASSERT_TRUE(state.has_value()) << out.err.Text();
    ASSERT_EQ(state->signal, SIGKILL) << state->String() << "\n" << out.output;
  }
  auto servers = DeathSignals(Recorded("pdeathsig", dir));
  ASSERT_EQ(servers.size(), 1u);
  const pid_t server = static_cast<pid_t>(std::stol(servers.begin()->first));
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, server, 0));
  if (fd < 0) {
    EXPECT_EQ(errno, ESRCH);
    return;  // gone and reaped already
  }
  pollfd ended{fd, POLLIN, 0};
  // Readable once the process has ended; a minute is far above any loaded run.
  const int ready = ::poll(&ended, 1, 60'000);
  if (ready != 1) ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);  // no server outlives the test
  ::close(fd);
  EXPECT_EQ(ready, 1) << "the server " << server << " outlived the killed program";
}

TEST_F(CodeGraphRecordTest, StampsReadTheProcFileAfterTheCommandName) {
  auto self = ReadProcessStamp(::getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_GT(self->start_ticks, 0u);
  EXPECT_EQ(self->ppid, ::getppid());
  EXPECT_FALSE(ReadProcessStamp(0).has_value());
  EXPECT_FALSE(ReadProcessStamp(1LL << 40).has_value());
}

}  // namespace
}  // namespace kestrune::plugin
