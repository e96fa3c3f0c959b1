#include "plugin/codegraph_record.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "plugin/host.h"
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
