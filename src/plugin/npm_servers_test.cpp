// The client and host against real MCP servers from npm, installed once by
// scripts/install-deps.sh into .cache/npm and started from there without network.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "netclient/reserved_port_test.h"
#include "plugin/host.h"
#include "plugin/plugin_test_util.h"
#include "plugin/prompts.h"
#include "plugin/remote_tool.h"
#include "proc/command.h"

namespace kestrune::plugin {
namespace {

using namespace std::chrono_literals;

class NpmServerTest : public testing::PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    // One package stands for the whole install. Skipping in SetUp also keeps the test body from
    // running.
    if (!std::filesystem::exists(Entry("server-everything")))
      GTEST_SKIP() << "run scripts/install-deps.sh to install the npm MCP servers";
  }
  static std::string Entry(const std::string& package) {
    return std::string(KESTRUNE_NPM_DIR) + "/node_modules/@modelcontextprotocol/" + package +
           "/dist/index.js";
  }
  ServerLaunch Server(const std::string& name, const std::string& package, std::vector<std::string> args) const {
    ServerLaunch launch;
    launch.name = name;
    launch.command = "node";  // found on PATH
    // The entry script comes first and the server's own arguments after it, as in "node index.js
    // stdio".
    launch.args = {Entry(package)};
    for (auto& a : args) launch.args.push_back(std::move(a));
    return launch;
  }
  // Looks up by model-facing name and returns null when the server offers no such tool.
  static tool::ToolPtr Find(const std::vector<tool::ToolPtr>& tools, std::string_view name) {
    for (const auto& t : tools) {
      if (t->Name() == name) return t;
    }
    return nullptr;
  }
};

TEST_F(NpmServerTest, EverythingServerOverStdio) {
  // The secret is both stored as a credential and set in this process's environment, so a child
  // that simply inherited the environment would reveal it.
  WriteCredentials("KESTRUNE_TEST_SECRET=s3cret\n");
  ScopedEnv secret("KESTRUNE_TEST_SECRET", "s3cret");
  ServerLaunch launch = Server("everything", "server-everything", {"stdio"});
  launch.env["GIVEN_TO_SERVER"] = "yes";
  // Keyed by the server's own tool name, without the "mcp__everything__" prefix. The call below
  // asks for 30 seconds of work, far beyond these 300 ms.
  launch.tool_timeouts["trigger-long-running-operation"] = 300ms;
  HostPtr host = Host::NewHost();
  auto tools = host->Add(Context::Background(), launch);
  ASSERT_TRUE(tools.has_value()) << tools.error().Text();
  const auto servers = host->Servers();
  ASSERT_EQ(servers.size(), 1u);
  // The host's count has to agree with the list that Add returned.
  EXPECT_EQ(servers[0].tools, static_cast<int>(tools->size()));

  for (const char* name : {"mcp__everything__echo", "mcp__everything__get-sum", "mcp__everything__get-env"})
    EXPECT_NE(Find(*tools, name), nullptr) << name;
  tool::ExecuteResult echo =
      Find(*tools, "mcp__everything__echo")->Execute(Context::Background(), R"({"message":"hi"})");
  EXPECT_FALSE(echo.err) << echo.err.Text();
  EXPECT_EQ(echo.text, "Echo: hi");

  // The server sees what its launch gives it and no stored credential.
  tool::ExecuteResult env = Find(*tools, "mcp__everything__get-env")->Execute(Context::Background(), "{}");
  // get-env prints the server's environment, so its text shows what reached the child process.
  EXPECT_NE(env.text.find("GIVEN_TO_SERVER"), std::string::npos);
  EXPECT_EQ(env.text.find("s3cret"), std::string::npos);

  // The arguments have a string for "a" and no "b"; the refusal must arrive as an error, not as
  // ordinary text.
  tool::ExecuteResult bad =
      Find(*tools, "mcp__everything__get-sum")->Execute(Context::Background(), R"({"a":"x"})");
  EXPECT_TRUE(bad.err) << bad.text;

  tool::ExecuteResult slow = Find(*tools, "mcp__everything__trigger-long-running-operation")
                                 ->Execute(Context::Background(), R"({"duration":30,"steps":3})");
  // The message names the tool as server and raw name, gives the limit that applied, and ends with
  // the underlying cause.
  EXPECT_EQ(slow.err.Text(),
            "MCP tool \"everything.trigger-long-running-operation\" timed out after 300ms; increase "
            "tool_timeout_seconds or call_timeout_seconds to allow longer runs: context deadline exceeded");
  // The transport still serves the next call.
  EXPECT_EQ(
      Find(*tools, "mcp__everything__echo")->Execute(Context::Background(), R"({"message":"again"})").text,
      "Echo: again");
  host->Close();
}

TEST_F(NpmServerTest, FilesystemServerAnnotationsAndItsOwnBoundary) {
  std::filesystem::create_directories(Work() + "/docs");
  fileutil::testing::WriteFileOrDie(Work() + "/docs/a.txt", "hello from a\n");
  // The working directory is the only one handed to the server, which makes it the boundary tested
  // at the end.
  auto started = testing::StartRoomy({Server("files", "server-filesystem", {Work()})});
  ASSERT_FALSE(started.err);
  ASSERT_TRUE(started.host->Failures().empty()) << started.host->Failures()[0].error;
  struct Case {
    std::string name;
    // What the server's annotations are expected to say about the tool.
    bool read_only;
  } cases[] = {{"mcp__files__read_text_file", true},
               {"mcp__files__list_directory", true},
               {"mcp__files__write_file", false},
               {"mcp__files__move_file", false}};
  for (const auto& c : cases) {
    tool::ToolPtr t = Find(started.tools, c.name);
    // Stops at a missing tool, because the next lines dereference it.
    ASSERT_NE(t, nullptr) << c.name;
    EXPECT_EQ(t->ReadOnly(), c.read_only) << c.name;
    EXPECT_EQ(tool::UntrustedReadOnly(*t), c.read_only) << c.name;  // only the server says so
  }
  tool::ToolPtr read = Find(started.tools, "mcp__files__read_text_file");
  tool::ExecuteResult inside =
      read->Execute(Context::Background(), R"({"path":")" + Work() + R"(/docs/a.txt"})");
  EXPECT_FALSE(inside.err) << inside.err.Text();
  EXPECT_EQ(inside.text, "hello from a\n");
  // This path lies outside the directory given above. The refusal is the server's own, passed on
  // by the client behind a fixed prefix.
  tool::ExecuteResult outside = read->Execute(Context::Background(), R"({"path":"/etc/passwd"})");
  EXPECT_TRUE(outside.err.Text().starts_with("plugin tool reported error: Access denied"))
      << outside.err.Text();
  started.host->Close();
}

// Prompts and resources gathered over a second process of the server, then
// fetched and read over the main connection.
TEST_F(NpmServerTest, EverythingServerPromptsAndResourcesOverStdio) {
  auto started = testing::StartRoomy({Server("everything", "server-everything", {"stdio"})});
  ASSERT_TRUE(started.host->Failures().empty()) << started.host->Failures()[0].error;
  // Shared with the sink, so the counter outlives the test body if an assertion returns early, and
  // atomic because events may arrive on another thread.
  auto heard = std::make_shared<std::atomic<int>>(0);
  started.host->StartPhaseB(Context::Background(),
                            std::make_shared<event::FuncSink>([heard](const event::Event&) { ++*heard; }));
  // Waits up to about 60 seconds for two events; the gathered prompts and resources are read only
  // after that.
  for (int i = 0; i < 12000 && *heard < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(*heard, 2);
  std::optional<Prompt> args;
  for (const Prompt& p : started.host->Prompts()) {
    // Copied out of the loop, because the prompt is used after the list is gone.
    if (p.name == "mcp__everything__args-prompt") args = p;
  }
  ASSERT_TRUE(args.has_value());
  ASSERT_FALSE(args->args.empty());
  EXPECT_EQ(args->args[0], (PromptArg{"city", "Name of the city", true}));
  // Both arguments show up in the text; the HTTP test below leaves out the state.
  auto text = args->Get(Context::Background(), {{"city", "Lyon"}, {"state", "Rhone"}});
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  EXPECT_EQ(*text, "What's weather in Lyon, Rhone?");
  EXPECT_FALSE(started.host->Resources().empty());
  auto plain =
      started.host->ReadResource(Context::Background(), "everything", "demo://resource/dynamic/text/1");
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  EXPECT_TRUE(plain->starts_with("Resource 1: This is a plaintext resource")) << *plain;
  auto blob =
      started.host->ReadResource(Context::Background(), "everything", "demo://resource/dynamic/blob/1");
  ASSERT_TRUE(blob.has_value()) << blob.error().Text();
  // Binary content comes back as a one-line description with its address, not as raw bytes.
  EXPECT_TRUE(blob->starts_with("[binary resource demo://resource/dynamic/blob/1, ")) << *blob;
  started.host->Close();
}

// The same server in its streamable HTTP mode on a loopback port held for it: node binds
// the number it is given, which another test's server could take were it let go first.
TEST_F(NpmServerTest, EverythingServerOverStreamableHTTP) {
  testpeers::ReservedPort held;
  const int port = held.port();
  // The server takes its port from PORT, which the node process inherits, so this must be set
  // before the start.
  ScopedEnv port_env("PORT", std::to_string(port));
  proc::Command node(Context::Background(), "node", {Entry("server-everything"), "streamableHttp"});
  // Start returns an error value, so false means the process is running; it does not mean the
  // server listens yet.
  ASSERT_FALSE(node.Start());
  ServerLaunch launch;
  launch.name = "remote";
  launch.type = "http";
  launch.url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  // Begins as a failure so that the loop below makes at least one attempt.
  Result<ClientPtr> client = Fail(Error::New("not started"));
  // Node answers once it has loaded the server, however long a loaded machine takes.
  for (auto until = std::chrono::steady_clock::now() + proc::testing::kBound;
       !client && std::chrono::steady_clock::now() < until;) {
    // Limits one attempt to 5 seconds. The client itself gets the background context, so
    // cancelling the attempt does not end a client that started.
    CancelableContext attempt = WithTimeout(Context::Background(), 5s);
    client = Client::Start(Context::Background(), attempt.ctx, launch);
    attempt.cancel();
    // A refused connection fails at once, so the pause keeps the loop from spinning while node
    // loads.
    if (!client) std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  auto tools = (*client)->ListTools(Context::Background());  // needs the session id
  ASSERT_TRUE(tools.has_value()) << tools.error().Text();
  tool::ToolPtr echo = Find(*tools, "mcp__remote__echo");
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ(echo->Execute(Context::Background(), R"({"message":"over http"})").text, "Echo: over http");
  // Asks the client directly, without a host, so the prompts come over this one connection.
  auto prompts = listPrompts(Context::Background(), *client);
  ASSERT_TRUE(prompts.has_value()) << prompts.error().Text();
  // Matched by raw, the server's own name, which has no "mcp__remote__" prefix.
  auto args = std::find_if(prompts->begin(), prompts->end(), [](auto& p) { return p.raw == "args-prompt"; });
  ASSERT_NE(args, prompts->end());
  // Without the state the sentence ends after the city, so an argument left out must not be sent
  // as an empty one.
  auto text = args->Get(Context::Background(), {{"city", "Oslo"}});
  EXPECT_EQ(text.value_or(text.error().Text()), "What's weather in Oslo?");
  for (const char* kind : {"text", "blob"}) {
    auto read =
        readResource(Context::Background(), **client, std::string("demo://resource/dynamic/") + kind + "/2");
    ASSERT_TRUE(read.has_value()) << read.error().Text();
    EXPECT_FALSE(read->empty());
  }
  (*client)->Close();
  // The whole process group is signalled, and the wait that follows reaps the process.
  node.SignalGroup(SIGKILL);
  (void)node.Wait();
}

// server-everything in its streamable HTTP mode on one loopback port, its output
// kept, started again at will on the same port.
class EverythingOverHTTP {
 public:
  EverythingOverHTTP(std::string entry, int port) : entry_(std::move(entry)), port_(port) {}
  // An early return from a failed assertion still ends the process, since the destructor kills it.
  ~EverythingOverHTTP() { Kill(); }

  // Started and listening, as the server itself reports.
  ::testing::AssertionResult Start() {
    // Ends an earlier run first, so the port is free for the new one.
    Kill();
    // A fresh buffer for each run, so Said cannot match a line printed by the run before.
    output_ = std::make_shared<proc::BufferWriter>();
    // Has to last until the process has been started, which copies the environment.
    ScopedEnv port_env("PORT", std::to_string(port_));
    node_ = std::make_unique<proc::Command>(Context::Background(), "node",
                                            std::vector<std::string>{entry_, "streamableHttp"});
    // Both streams go to one buffer, so Said finds a line whichever stream the server prints it
    // on.
    node_->std_out = proc::Stdio::To(output_);
    node_->std_err = proc::Stdio::SameAsStdout();
    if (Error err = node_->Start()) return ::testing::AssertionFailure() << err.Text();
    // Reaps the process as soon as it ends. The thread holds a plain pointer, so it must be joined
    // before node_ is destroyed.
    waiter_ = std::jthread([node = node_.get()] { (void)node->Wait(); });
    if (!Said("listening on port")) return ::testing::AssertionFailure() << "not listening: " << Output();
    return ::testing::AssertionSuccess();
  }
  void Kill() {
    // Nothing is running before the first Start or after an earlier Kill, so calling this twice
    // does no harm.
    if (!node_) return;
    // The order matters: the signal lets Wait return, the join then finishes, and only after that
    // may the command be destroyed.
    node_->SignalGroup(SIGKILL);
    waiter_ = {};  // joined once the process is reaped
    node_.reset();
  }
  // Waits (bounded far above any loaded run) until the server's output holds text.
  bool Said(std::string_view text) const {
    // 6000 waits of 10 ms, so about 60 seconds before giving up.
    for (int i = 0; i < 6000; ++i) {
      if (Output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Empty before the first Start, when there is no buffer yet.
  std::string Output() const { return output_ ? output_->Contents() : ""; }

 private:
  std::string entry_;
  int port_;
  std::shared_ptr<proc::BufferWriter> output_;
  std::unique_ptr<proc::Command> node_;
  std::jthread waiter_;
};

// The server restarted mid-session no longer knows the client's session; the next
// call is still answered, over a session made anew, and closing the client ends that
// session at the server.
TEST_F(NpmServerTest, EverythingServerOverHTTPRestartedMidSessionAnswersTheNextCall) {
  // Declared before the server and so released after it: the port stays reserved across the
  // restart, and the launch's address stays valid.
  testpeers::ReservedPort held;
  const int port = held.port();
  EverythingOverHTTP server(Entry("server-everything"), port);
  ASSERT_TRUE(server.Start());
  ServerLaunch launch;
  launch.name = "remote";
  launch.type = "http";
  launch.url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  auto client = Client::Start(Context::Background(), Context::Background(), launch);
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  auto tools = (*client)->ListTools(Context::Background());
  ASSERT_TRUE(tools.has_value()) << tools.error().Text();
  tool::ToolPtr echo = Find(*tools, "mcp__remote__echo");
  ASSERT_NE(echo, nullptr);
  // Proves the first session works, so that a failure after the restart can be put down to the
  // restart.
  tool::ExecuteResult before = echo->Execute(Context::Background(), R"({"message":"before"})");
  EXPECT_EQ(before.text, "Echo: before") << before.err.Text();

  // Kills the first process and starts another on the same port. The client is not told.
  ASSERT_TRUE(server.Start());
  // Uses the tool listed before the restart, so the client has to renew its session within this
  // call.
  tool::ExecuteResult after = echo->Execute(Context::Background(), R"({"message":"after"})");
  EXPECT_FALSE(after.err) << after.err.Text();
  EXPECT_EQ(after.text, "Echo: after");
  // The server says so once its answer is on its way, so the line may come just after it.
  EXPECT_TRUE(server.Said("Session initialized with ID: ")) << server.Output();

  (*client)->Close();
  // The output belongs to the second run alone, so the session ended here is the one made after
  // the restart.
  EXPECT_TRUE(server.Said("Received session termination request for session ")) << server.Output();
}

}  // namespace
}  // namespace kestrune::plugin
