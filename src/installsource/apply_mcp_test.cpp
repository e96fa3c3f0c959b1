// MCP installs and removals against a real MCP server from npm (installed by
// scripts/install-deps.sh into .cache/npm), started through a local executable by a
// real MCP host the way a session connects one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "config/credentials.h"
#include "config/load.h"
#include "fileutil/mkdir.h"
#include "installsource/errors.h"
#include "installsource/test_util.h"
#include "plugin/host.h"
#include "plugin/launch_from_entry.h"
#include "plugin/stdio_env.h"
#include "proc/command.h"

namespace kestrune::installsource {
namespace {

using fileutil::testing::ReadFileOrDie;
using fileutil::testing::WriteFileOrDie;

// Wires the tool's two callbacks to a real plugin host and records what they were asked. A test
// can then compare the recorded calls, the servers still running and the settings file.
class ApplyMCPTest : public testing::InstallHomeTest {
 protected:
  void SetUp() override {
    const std::string entry =
        std::string(KESTRUNE_NPM_DIR) + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
    // A skip returns from here, so the test body does not run but TearDown still does.
    if (!std::filesystem::exists(entry))
      GTEST_SKIP() << "run scripts/install-deps.sh to install the npm MCP servers";
    auto node = proc::LookPath("node", Getenv("PATH").value_or(""));
    if (!node) GTEST_SKIP() << "no node";
    // For the length of a test the lookup answers with an empty string; the one it replaces is
    // kept for TearDown.
    previous_lookup_ = plugin::SetShellPATHLookup(
        [](const Context&, std::string_view) -> Result<std::string> { return std::string(); });
    // Both scripts run the same server, and only their paths differ. That path is the entry's
    // command, so connects_ and Configured() can tell old from new. With exec, node takes the
    // shell's place, so stopping the process stops the server itself.
    good_ = Script("everything", "exec " + *node + " " + entry + " stdio\n");
    old_ = Script("everything-old", "exec " + *node + " " + entry + " stdio\n");
    // Exits before it has spoken any MCP, so connecting to it fails.
    broken_ = Script("broken", "exit 3\n");
    fileutil::MkdirAllPath(KH(), 0700);
  }
  // host_ is made with the fixture, so it can be closed even after a skip. previous_lookup_ is
  // still empty then, and nothing is put back.
  void TearDown() override {
    host_->Close();
    if (previous_lookup_) plugin::SetShellPATHLookup(std::move(previous_lookup_));
  }
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = bin_.Join(name);
    WriteFileOrDie(path, "#!/bin/sh\n" + body, 0755);
    return path;
  }

  // Each call makes a new tool, but the callbacks point at the fixture, so all of them share one
  // host and one record. Without callbacks, apply can change only the file.
  std::shared_ptr<detail::installSourceTool> Tool(bool callbacks = true) {
    detail::Deps deps = testing::TestDeps(ws_.path(), "");
    if (callbacks) {
      deps.connect_mcp = [this](const config::PluginEntry& e) -> Result<MCPConnectResult> {
        // Recorded before the attempt, so a server that fails to start is listed too.
        connects_.push_back(e.command);
        auto tools = host_->Add(Context::Background(), plugin::LaunchFromPluginEntry(e, config::Config{}));
        if (!tools) return Fail(tools.error());
        // Runs when the new server is up and apply has not saved yet, which is the moment a test
        // needs to spoil the save.
        if (after_connect_) after_connect_();
        const std::string name = e.name;
        return MCPConnectResult{static_cast<int64_t>(tools->size()), [this, name] { host_->Remove(name); }};
      };
      deps.on_disconnect = [this](const std::string& name) {
        disconnects_.push_back(name);
        // applyInstallMCP keeps this answer as was_disconnected, which decides whether a failed
        // replace starts the old server again.
        return host_->Remove(name).ok;
      };
    }
    return testing::NewTestTool(std::move(deps));
  }
  // The planned action for a stdio server named "everything".
  Action Planned(const std::string& command, StringMap env = {}) {
    Request req;
    config::PluginEntry e;
    e.name = "everything";
    e.command = command;
    e.env = std::move(env);
    Action a = Tool()->mcpEntryAction(req, std::move(e), command);
    a.config_path = config_path_;
    return a;
  }
  // An Error is true when it holds one, so ASSERT_FALSE(Apply(...)) expects success.
  Error Apply(Action& a, bool replace, bool callbacks = true) {
    Request req;
    req.replace = replace;
    return Tool(callbacks)->apply(Context::Background(), a, req);
  }
  // The old server in the file, and running when asked.
  void Existing(bool running) {
    // Written and started without the tool, so neither connects_ nor disconnects_ gains an entry
    // from the setup.
    WriteFileOrDie(config_path_, "[[plugins]]\nname = \"everything\"\ncommand = \"" + old_ + "\"\n");
    if (!running) return;
    config::PluginEntry e;
    e.name = "everything";
    e.command = old_;
    ASSERT_TRUE(host_->Add(Context::Background(), plugin::LaunchFromPluginEntry(e, config::Config{})));
  }
  std::vector<std::string> Running() const { return host_->ServerNames(); }
  // Reads the user file whatever config_path_ says; an empty string means no such entry.
  std::string Configured() const {
    for (const auto& p : config::LoadForEdit(UserConfig()).plugins)
      if (p.name == "everything") return p.command;
    return "";
  }

  fileutil::testing::TempDir bin_;
  plugin::HostPtr host_ = plugin::Host::NewHost();
  plugin::ShellPATHLookup previous_lookup_;
  std::string good_, old_, broken_;
  std::vector<std::string> connects_, disconnects_;
  std::function<void()> after_connect_;
  // Planned copies this into the action, so a test that wants another file must set it first.
  std::string config_path_ = UserConfig();
};

// With no entry of that name in the file there is nothing to replace, so apply does not call
// on_disconnect even though replace is set.
TEST_F(ApplyMCPTest, AFreshInstallConnectsThenWrites) {
  Action a = Planned(good_);
  ASSERT_FALSE(Apply(a, true)) << "replace over nothing is a fresh install";
  EXPECT_GT(a.tool_count, 0);
  EXPECT_EQ(Running(), (std::vector<std::string>{"everything"}));
  EXPECT_TRUE(disconnects_.empty());
  EXPECT_EQ(Configured(), good_);
}

// The refusal comes before either callback is reached, so the running server is not touched and
// the file keeps its bytes.
TEST_F(ApplyMCPTest, WithoutReplaceAnExistingEntryStaysAsItWas) {
  Existing(true);
  const std::string before = ReadFileOrDie(UserConfig());
  Action a = Planned(good_);
  Error err = Apply(a, false);
  EXPECT_EQ(err.Text(),
            "install_source: target already exists: MCP server \"everything\" already exists in " +
                UserConfig() + "; retry with replace=true to update it");
  EXPECT_TRUE(connects_.empty());
  EXPECT_TRUE(disconnects_.empty());
  EXPECT_EQ(Running(), (std::vector<std::string>{"everything"}));
  EXPECT_EQ(ReadFileOrDie(UserConfig()), before);
}

TEST_F(ApplyMCPTest, AReplaceWhoseServerFailsRestartsTheOldOneOnlyIfItRan) {
  for (bool running : {true, false}) {
    SCOPED_TRACE(running ? "old server running" : "old server stopped");
    // Clears what the round before left running; called on the host directly, it is not recorded.
    host_->Remove("everything");
    connects_.clear();
    Existing(running);
    const std::string before = ReadFileOrDie(UserConfig());
    Action a = Planned(broken_);
    EXPECT_TRUE(Apply(a, true));
    // The new server is tried first. If the old one ran, the calls are broken_, then old_; if it
    // was stopped, broken_ alone, as a failed replace must not start what was not running.
    std::vector<std::string> expected = {broken_};
    if (running) expected.push_back(old_);
    EXPECT_EQ(connects_, expected);
    EXPECT_EQ(Running(), running ? std::vector<std::string>{"everything"} : std::vector<std::string>{});
    EXPECT_EQ(ReadFileOrDie(UserConfig()), before);
  }
}

TEST_F(ApplyMCPTest, AFailingSaveStopsTheNewServerAndRestoresTheOld) {
  // A project file: servers start reading the user file, which stays readable.
  config_path_ = ws_.Join("kestrune.toml");
  Existing(true);
  // The file turns unreadable once the new server runs, so the save must refuse.
  after_connect_ = [this] {
    // Only the first connection spoils the file. The rollback connects the old server through the
    // same callback, and must not set this off again.
    if (connects_.size() == 1) WriteFileOrDie(config_path_, "[[plugins]\n");
  };
  Action a = Planned(good_);
  Error err = Apply(a, true);
  EXPECT_TRUE(err.Text().find(config_path_) != std::string::npos) << err.Text();
  // The rollback itself succeeded, so the save's error comes back alone.
  EXPECT_EQ(err.Text().find("rollback failed"), std::string::npos) << err.Text();
  EXPECT_EQ(connects_, (std::vector<std::string>{good_, old_}));
  EXPECT_EQ(Running(), (std::vector<std::string>{"everything"}));
  // The count was set when the new server connected, and the rollback puts it back to zero.
  EXPECT_EQ(a.tool_count, 0);
  EXPECT_EQ(ReadFileOrDie(config_path_), "[[plugins]\n");

  // And when the old server cannot come back either.
  host_->Remove("everything");
  // The hook below counts connections from one, so the record must be empty again. Existing then
  // writes a file that parses over the broken one.
  connects_.clear();
  Existing(true);
  after_connect_ = [this] {
    if (connects_.size() != 1) return;
    WriteFileOrDie(config_path_, "[[plugins]\n");
    // The old server has been stopped by now; without its script the rollback cannot start it.
    std::filesystem::remove(old_);
  };
  Action b = Planned(good_);
  Error both = Apply(b, true);
  EXPECT_NE(both.Text().find("; rollback failed: "), std::string::npos) << both.Text();
  EXPECT_TRUE(Running().empty());
}

TEST_F(ApplyMCPTest, WithoutCallbacksOnlyTheFileChanges) {
  Existing(true);
  Action a = Planned(good_);
  ASSERT_FALSE(Apply(a, true, false));
  // The count comes only from a connection, and none was made.
  EXPECT_EQ(a.tool_count, 0);
  EXPECT_EQ(Configured(), good_);
  Action remove = testing::MakeAction("mcp", "remove_mcp_server", "everything", "global");
  remove.config_path = UserConfig();
  ASSERT_FALSE(Tool(false)->apply(Context::Background(), remove, Request{}));
  EXPECT_EQ(Configured(), "");
  EXPECT_EQ(Running(), (std::vector<std::string>{"everything"}));  // nothing to stop it with
}

TEST_F(ApplyMCPTest, Removal) {
  Existing(true);
  // The added comment line makes the byte comparison stricter: removing an absent name must not
  // rewrite the file at all.
  WriteFileOrDie(UserConfig(), ReadFileOrDie(UserConfig()) + "\n# kept\n");
  Action absent = testing::MakeAction("mcp", "remove_mcp_server", "other", "global");
  absent.config_path = UserConfig();
  const std::string before = ReadFileOrDie(UserConfig());
  ASSERT_FALSE(Tool()->apply(Context::Background(), absent, Request{}));
  EXPECT_EQ(ReadFileOrDie(UserConfig()), before);
  EXPECT_TRUE(disconnects_.empty());

  Action present = testing::MakeAction("mcp", "remove_mcp_server", "everything", "global");
  present.config_path = UserConfig();
  ASSERT_FALSE(Tool()->apply(Context::Background(), present, Request{}));
  EXPECT_EQ(Configured(), "");
  // The server is stopped after the edit has succeeded and only if an entry was removed, which is
  // why "other" left no record above.
  EXPECT_EQ(disconnects_, (std::vector<std::string>{"everything"}));
  EXPECT_TRUE(Running().empty());
}

// replace is set and good_ would start, so validation alone stands between the first two entries
// and a running server.
TEST_F(ApplyMCPTest, AnInvalidEntryStartsNothing) {
  struct Case {
    std::string name, command;
  } cases[] = {{"bad name!", good_}, {"../up", good_}, {"everything", ""}};
  for (const auto& c : cases) {
    Action a = Planned(good_);
    // Changed after planning, so it is apply's own check that has to refuse them.
    a.entry->name = c.name;
    a.entry->command = c.command;
    Error err = Apply(a, true);
    EXPECT_TRUE(err.Is(kErrInvalidManifest)) << c.name << ": " << err.Text();
  }
  EXPECT_TRUE(connects_.empty());
  EXPECT_FALSE(std::filesystem::exists(UserConfig()));
}

TEST_F(ApplyMCPTest, SecretsAreStoredBeforeTheFileNamesThem) {
  Action a = Planned(good_, {{"SERVICE_API_TOKEN", "tok-123"}});
  // Must stop the test on failure, since the next line dereferences begin().
  ASSERT_EQ(a.secrets.size(), 1u);
  const auto& [name, value] = *a.secrets.begin();
  // The plan has moved the value into a.secrets and left a reference by credential name in the
  // entry.
  EXPECT_EQ(a.entry->env.at("SERVICE_API_TOKEN"), "${" + name + "}");
  ASSERT_FALSE(Apply(a, false));
  EXPECT_TRUE(config::CredentialStored(name));
  const std::string text = ReadFileOrDie(UserConfig());
  EXPECT_EQ(text.find("tok-123"), std::string::npos) << text;
  EXPECT_NE(text.find("${" + name + "}"), std::string::npos) << text;

  // A secret the store refuses keeps the server from starting and the file unwritten.
  host_->Remove("everything");
  // The install below does not replace, so an entry left here would be refused as existing before
  // the secret was ever tried.
  std::filesystem::remove(UserConfig());
  connects_.clear();
  // The line break is what the store refuses. Store runs before connect_mcp, so nothing has been
  // started when its error returns.
  Action bad = Planned(good_, {{"SERVICE_API_TOKEN", "tok\nnext"}});
  EXPECT_TRUE(Apply(bad, false));
  EXPECT_TRUE(connects_.empty());
  EXPECT_FALSE(std::filesystem::exists(UserConfig()));
  // value refers into the first action's secrets, which applying must leave as they were.
  EXPECT_EQ(value, "tok-123");
}

}  // namespace
}  // namespace kestrune::installsource
