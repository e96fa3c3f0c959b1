#include "lsp/conn.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "lsp/frame.h"
#include "lsp/lsp_test_util.h"
#include "lsp/rpc_error.h"
#include "proc/tree.h"

namespace kestrune::lsp {
namespace {

using namespace std::chrono_literals;

// The fake server as a bare process with a connection over its pipes.
class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cmd_ = std::make_unique<proc::Command>(Context::Background(), "/usr/bin/python3",
                                           std::vector<std::string>{testing::kFakeServer});
    cmd_->env = testing::TestEnv();
    cmd_->std_in = proc::Stdio::Pipe();
    cmd_->std_out = proc::Stdio::Pipe();
    ASSERT_FALSE(cmd_->Start());
    conn_ = std::make_unique<Conn>(
        ::fcntl(cmd_->StdinPipe(), F_DUPFD_CLOEXEC, 0), ::fcntl(cmd_->StdoutPipe(), F_DUPFD_CLOEXEC, 0),
        [this](const std::string& method, const Json&) { notified_.push_back(method); }, nullptr);
  }
  void TearDown() override {
    conn_.reset();
    proc::KillTree(cmd_.get());
    (void)cmd_->Wait();
  }
  Result<Json> Echo(const Context& ctx, int delay_ms, Json value) {
    return conn_->Call(ctx, "test/echo", Json{{"delay_ms", delay_ms}, {"value", value}});
  }

  std::unique_ptr<proc::Command> cmd_;
  std::unique_ptr<Conn> conn_;
  std::vector<std::string> notified_;  // read only by the reader, then after it stopped
};

TEST_F(ConnTest, AnswersReachTheirCallersInAnyOrder) {
  auto slow = std::async(std::launch::async, [&] { return Echo(Context::Background(), 1000, "slow"); });
  auto fast = Echo(Context::Background(), 0, "fast");
  ASSERT_TRUE(fast) << fast.error().Text();
  EXPECT_EQ(*fast, "fast");
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);  // the fast answer came first
  auto slow_result = slow.get();
  ASSERT_TRUE(slow_result);
  EXPECT_EQ(*slow_result, "slow");
}

TEST_F(ConnTest, ALateAnswerIsDroppedWithoutBlockingTheReader) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  auto gave_up = Echo(ctx, 200, "late");
  cancel();
  ASSERT_FALSE(gave_up);
  EXPECT_TRUE(gave_up.error().Is(kErrDeadlineExceeded));
  // The late answer arrives while this call waits; the reader drops it and goes on.
  auto next = Echo(Context::Background(), 400, "next");
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(*next, "next");
}

TEST_F(ConnTest, ErrorObjectsAndUndecodableBodiesAndNotifications) {
  auto missing = conn_->Call(Context::Background(), "no/such", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "lsp error -32601: method not found: no/such");
  ASSERT_NE(missing.error().As<RPCError>(), nullptr);
  // An empty body, a body that is not a message and a notification go by; the
  // connection stays open.
  ASSERT_FALSE(conn_->Notify(Context::Background(), "test/raw",
                             Json{{"bytes", EncodeFrame("") + EncodeFrame("{\"id\":[}") + EncodeFrame("[1]") +
                                                EncodeFrame("{\"method\":\"x/y\",\"params\":1}")}}));
  auto after = Echo(Context::Background(), 0, Json::array({1, 2}));
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(*after, Json::array({1, 2}));
  conn_.reset();  // stops the reader
  EXPECT_EQ(notified_, std::vector<std::string>{"x/y"});
}

TEST_F(ConnTest, TheEndOfTheServerFailsPendingAndLaterCalls) {
  auto pending = std::async(std::launch::async, [&] { return Echo(Context::Background(), 5000, "never"); });
  auto exit = conn_->Call(Context::Background(), "test/exit", std::nullopt);
  ASSERT_FALSE(exit);
  EXPECT_EQ(exit.error().Text(), "EOF");
  auto pending_result = pending.get();
  EXPECT_FALSE(pending_result);
  auto later = Echo(Context::Background(), 0, 1);
  ASSERT_FALSE(later);
  EXPECT_TRUE(conn_->Terminal());
}

TEST_F(ConnTest, ABadFrameClosesTheConnection) {
  ASSERT_FALSE(
      conn_->Notify(Context::Background(), "test/raw", Json{{"bytes", "Content-Length: -1\r\n\r\n"}}));
  auto after = Echo(Context::Background(), 0, 1);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "missing Content-Length header");
}

}  // namespace
}  // namespace kestrune::lsp
