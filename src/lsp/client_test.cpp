/*
 * Drives a real Client against a fake language server run by python3, whose mode string selects
 * how it behaves. The server logs the messages it receives, and most tests act through the client
 * and then read that log to see what was really sent. Others check the client's own records, its
 * waits and the end of the process. Long limits such as 60s only bound a failing run, while short
 * ones are the behaviour under test.
 */
#include "lsp/client.h"

#include <gtest/gtest.h>

#include <future>

#include "config/home_test_util.h"
#include "lsp/lsp_test_util.h"
#include "lsp/rpc_error.h"

namespace kestrune::lsp {
namespace {

using namespace std::chrono_literals;
using fileutil::testing::TempDir;

// Each test gets a private home, which holds the server's log, and a separate workspace root.
class ClientTest : public config::testing::PrivateHomeTest {
 protected:
  // The mode may join several behaviours with commas, as in "utf8,config". The empty starter means
  // that the server is started on the test's own thread.
  Result<std::unique_ptr<Client>> Start(const std::string& mode,
                                        ClientTimings timings = testing::FastTimings()) {
    ServerDefinition server = testing::FakeServerDefinition(mode, Log());
    Launch launch{.path = "/usr/bin/python3",
                  .args = server.args,
                  .env_additions = server.env,
                  .language_id = "fake",
                  .root = root_.path(),
                  .base_env = testing::TestEnv(),
                  .exec_prefix = {},
                  .starter = {},
                  .timings = timings,
                  .initialization_options = nullptr};
    return Client::Start(Context::Background(), std::move(launch));
  }
  std::string Log() const { return home_.Join("server.log"); }
  // Made in memory, without a file on disk: EnsureSynced looks only at the size and time given
  // here. mtime is in whole seconds, so two snapshots of equal length need different values to
  // count as a change.
  FileSnapshot Snapshot(std::string content, int64_t mtime) {
    return FileSnapshot{content, static_cast<int64_t>(content.size()), {mtime, 0}};
  }

  TempDir root_;
};

TEST_F(ClientTest, HandshakeSendsWhatTheServerNeedsAndNothingMore) {
  // This server answers the shutdown: the farewell waits for it to read it, however
  // slowly, before the log is looked at.
  ClientTimings timings = testing::FastTimings();
  timings.shutdown = std::chrono::seconds(60);
  auto client = Start("", timings);
  ASSERT_TRUE(client) << client.error().Text();
  // The server names no encoding in this mode, so the client falls back to UTF-16.
  EXPECT_EQ((*client)->PositionEncoding(), "utf-16");
  (*client)->Close();
  auto init = testing::Logged(Log(), "initialize");
  ASSERT_EQ(init.size(), 1u);
  const Json& params = init[0]["params"];
  EXPECT_EQ(params["processId"], ::getpid());
  EXPECT_EQ(params["rootUri"], pathToURI(root_.path()));
  EXPECT_EQ(
      MustMarshal(params["capabilities"]),
      "{\"general\":{\"positionEncodings\":[\"utf-8\",\"utf-16\"]},\"workspace\":{\"didChangeWatchedFiles\":{"
      "\"dynamicRegistration\":true}},\"textDocument\":{\"publishDiagnostics\":{"
      "\"versionSupport\":true},\"hover\":{\"contentFormat\":[\"plaintext\",\"markdown\"]}}}");
  // processId, rootUri and capabilities; the null initialization_options must not add a fourth
  // member.
  EXPECT_EQ(params.size(), 3u);
  auto initialized = testing::Logged(Log(), "initialized");
  ASSERT_EQ(initialized.size(), 1u);
  EXPECT_EQ(initialized[0]["params"], Json::object());
  EXPECT_EQ(testing::Logged(Log(), "shutdown").size(), 1u);
}

TEST_F(ClientTest, NegotiatedEncodingAndConfigurationRequests) {
  auto client = Start("utf8,config");
  ASSERT_TRUE(client) << client.error().Text();
  EXPECT_EQ((*client)->PositionEncoding(), "utf-8");
  // The configuration answer arrives on its own time: wait for it in the log.
  std::vector<Json> replies;
  // Ends at the first pass that finds the reply, or after 60 seconds with none, which the size
  // check below then reports.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       replies.empty() && std::chrono::steady_clock::now() < until;) {
    for (auto& msg : testing::LoggedMessages(Log())) {
      // 7 is the id the fake server gives its own configuration request; the client's reply
      // repeats it.
      if (msg.contains("id") && msg["id"] == 7) replies.push_back(msg);
    }
    if (replies.empty()) std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(replies.size(), 1u);
  // HandleRequest gives one null per item asked for, so three items yield three nulls.
  EXPECT_EQ(replies[0]["result"], Json::array({nullptr, nullptr, nullptr}));
}

TEST_F(ClientTest, ContentModifiedIsRetriedToSixCalls) {
  auto client = Start("modified");
  ASSERT_TRUE(client) << client.error().Text();
  // An Error is true when it holds a failure, so ASSERT_FALSE here means that the sync succeeded.
  ASSERT_FALSE((*client)->EnsureSynced(Context::Background(), "file:///w/a.fk", Snapshot("x\n", 1)));
  auto result = (*client)->Query(Context::Background(), "textDocument/definition", "file:///w/a.fk", {0, 0});
  ASSERT_FALSE(result);
  EXPECT_TRUE(IsContentModified(result.error()));
  // The first call and five repeats; the sixth content-modified answer is handed to the caller
  // instead of being followed by another pause.
  EXPECT_EQ(testing::Logged(Log(), "textDocument/definition").size(), 6u);
}

TEST_F(ClientTest, DocumentsAreSentOnlyWhenTheyChange) {
  auto client = Start("");
  ASSERT_TRUE(client) << client.error().Text();
  Client& c = **client;
  const std::string uri = "file:///w/a.fk";
  EXPECT_EQ(c.DocVersion(uri), 0);
  // Concurrent first syncs of one document open it once.
  std::vector<std::future<Error>> syncs;
  // One of the four sends didOpen while the rest wait on the document's lock; each of those then
  // finds the same size and time recorded and sends nothing.
  for (int i = 0; i < 4; ++i) {
    syncs.push_back(std::async(std::launch::async, [&] {
      return c.EnsureSynced(Context::Background(), uri, Snapshot("one\n", 1));
    }));
  }
  for (auto& s : syncs) EXPECT_FALSE(s.get());
  ASSERT_FALSE(c.EnsureSynced(Context::Background(), uri, Snapshot("one\n", 1)));
  EXPECT_EQ(c.DocVersion(uri), 1);
  // "two\n" is four bytes long like "one\n", so the time alone, 2 against 1, marks it as changed.
  ASSERT_FALSE(c.EnsureSynced(Context::Background(), uri, Snapshot("two\n", 2)));
  EXPECT_EQ(c.DocVersion(uri), 2);
  c.Close();

  auto opens = testing::Logged(Log(), "textDocument/didOpen");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(MustMarshal(opens[0]["params"]),
            "{\"textDocument\":{\"uri\":\"file:///w/"
            "a.fk\",\"languageId\":\"fake\",\"version\":1,\"text\":\"one\\n\"}}");
  auto changes = testing::Logged(Log(), "textDocument/didChange");
  // Six syncs in all lead to one didOpen and one didChange: the repeats with unchanged size and
  // time left no message.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(MustMarshal(changes[0]["params"]),
            "{\"textDocument\":{\"uri\":\"file:///w/"
            "a.fk\",\"version\":2},\"contentChanges\":[{\"text\":\"two\\n\"}]}");
}

TEST_F(ClientTest, AFailedWriteLeavesTheDocumentToBeSentAgain) {
  auto client = Start("");
  ASSERT_TRUE(client) << client.error().Text();
  (*client)->Close();  // the server is gone: every write fails
  EXPECT_TRUE((*client)->EnsureSynced(Context::Background(), "file:///w/a.fk", Snapshot("x", 1)));
  // The version is recorded only after a successful write, so the document still counts as never
  // sent and a later sync would open it with version 1 again.
  EXPECT_EQ((*client)->DocVersion("file:///w/a.fk"), 0);
}

TEST_F(ClientTest, WaitDiagnostics) {
  auto client = Start("");
  ASSERT_TRUE(client) << client.error().Text();
  Client& c = **client;
  const std::string uri = "file:///w/a.fk";
  ASSERT_FALSE(c.EnsureSynced(Context::Background(), uri, Snapshot("ok\nan ERROR\n", 1)));
  auto diags = c.WaitDiagnostics(Context::Background(), uri, 1, 60s);
  ASSERT_EQ(diags.size(), 1u);
  // ERROR stands on the second line after "an ", at zero-based position 1:3, which is printed
  // one-based as 2:4.
  EXPECT_EQ(formatDiagnostics("a.fk", diags), "1 diagnostic(s) in a.fk:\n2:4 error [fake] broken here");
  // Already there: no wait at all, even with a limit that would fail the test.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.WaitDiagnostics(Context::Background(), uri, 1, 100s).size(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(ClientTest, DiagnosticsThatNeverComeEndAtTheLimit) {
  auto client = Start("nodiag");
  ASSERT_TRUE(client) << client.error().Text();
  const std::string uri = "file:///w/a.fk";
  ASSERT_FALSE((*client)->EnsureSynced(Context::Background(), uri, Snapshot("ERROR", 1)));
  // The wait runs out and gives the list as known, which is empty; reaching the limit is not an
  // error.
  EXPECT_TRUE((*client)->WaitDiagnostics(Context::Background(), uri, 1, 50ms).empty());
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // With the context already ended, the first pause returns at once and the 100s limit plays no
  // part.
  EXPECT_TRUE((*client)->WaitDiagnostics(ctx, uri, 1, 100s).empty());
}

TEST_F(ClientTest, DiagnosticsWithoutVersionBelongToTheOpenDocument) {
  auto client = Start("noversion");
  ASSERT_TRUE(client) << client.error().Text();
  const std::string uri = "file:///w/a.fk";
  ASSERT_FALSE((*client)->EnsureSynced(Context::Background(), uri, Snapshot("ERROR", 1)));
  // The first publish may race the record of version 1; the one after the change cannot.
  ASSERT_FALSE((*client)->EnsureSynced(Context::Background(), uri, Snapshot("ERROR ERROR", 2)));
  // Version 1 is asked for, not 2: a list without a version is given the version recorded when it
  // arrives, and the answer to the second text may come before version 2 is recorded. The list is
  // not empty, so the rule that passes over a first empty one does not apply.
  EXPECT_EQ((*client)->WaitDiagnostics(Context::Background(), uri, 1, 60s).size(), 1u);
}

TEST_F(ClientTest, CloseIsBoundedForAServerThatIgnoresShutdown) {
  auto client = Start("hang_shutdown");
  ASSERT_TRUE(client) << client.error().Text();
  // Taken before Close, to ask about the same process afterwards.
  const pid_t pid = (*client)->Pid();
  ASSERT_TRUE(testing::ProcessExists(pid));
  auto start = std::chrono::steady_clock::now();
  (*client)->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Close kills the process group and then waits for the process, so not even a zombie is left
  // under this id.
  EXPECT_FALSE(testing::ProcessExists(pid));
}

TEST_F(ClientTest, AFailedHandshakeIsReturnedAndLeavesNoProcess) {
  ClientTimings timings = testing::FastTimings();
  Launch launch;
  // sleep never answers initialize and outlives the 100ms allowed for it, so the handshake can end
  // only by its time-out.
  launch.path = "/bin/sleep";
  launch.args = {"30"};
  launch.root = root_.path();
  launch.base_env = testing::TestEnv();
  launch.timings = timings;
  launch.timings.initialize = 100ms;
  auto client = Client::Start(Context::Background(), std::move(launch));
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().Is(kErrDeadlineExceeded)) << client.error().Text();
  // Start closes the client before it returns the error, which kills and reaps the process
  // although the caller never receives a client to close.
  EXPECT_TRUE(testing::Children().empty());
}

}  // namespace
}  // namespace kestrune::lsp
