// The MCP server management alone: handed a real MCP manager without a host (the
// first connection makes one) over a real tool registry, in a private configuration
// home, with the plugin package's fake server as a real process.
#include <gtest/gtest.h>

#include "config/load.h"
#include "config/load_test_util.h"
#include "config/save.h"
#include "control/mcp_manager.h"
#include "control/mcp_servers.h"
#include "fileutil/test_util.h"
#include "plugin/host.h"
#include "plugin/stdio_env.h"
#include "proc/run.h"

namespace kestrune::control {
namespace {

size_t ServerToolCount(const tool::Registry& reg, std::string_view server) {
  // Registered tool names look like "mcp__alpha__" followed by the tool's own name. The closing
  // "__" belongs to the prefix, so that counting "alpha" does not take in the tools of a server
  // called "alpha2". Each match adds true, that is 1.
  size_t n = 0;
  for (const auto& name : reg.Names()) n += name.starts_with("mcp__" + std::string(server) + "__");
  return n;
}

class MCPServersAlone : public ::testing::Test {
 protected:
  void SetUp() override {
    // The replacement answers an empty string and runs no shell. The lookup it displaces is kept
    // in lookup_ for TearDown to put back.
    lookup_ = plugin::SetShellPATHLookup(
        [](const Context&, std::string_view) -> Result<std::string> { return std::string(); });
  }
  void TearDown() override {
    // The host exists only once a connection was made, so a test that connects nothing has none to
    // close. Closing comes before the wait, so that the cleanup of the server processes is what
    // gets waited for.
    if (auto host = mcp_->hostRef()) host->Close();
    plugin::SetShellPATHLookup(std::move(lookup_));
    proc::WaitForBackgroundCleanup();
  }
  config::PluginEntry Entry(std::string name) const {
    config::PluginEntry e;
    e.name = std::move(name);
    e.command = std::string(KESTRUNE_PLUGIN_TESTDATA) + "/fake_mcp_server.py";
    e.env["FAKE_DIR"] = fake_dir_.path();
    return e;
  }
  // Reads the settings file itself instead of asking servers_, so a test can tell what was written
  // from what the manager remembers. A file that fails to load gives an empty list.
  std::vector<std::string> Saved() const {
    auto cfg = config::LoadFileForEdit(home_.UserPath());
    std::vector<std::string> names;
    if (cfg) {
      for (const auto& p : cfg->plugins) names.push_back(p.name);
    }
    return names;
  }

  config::testing::LoadHome home_;
  fileutil::testing::TempDir fake_dir_;
  plugin::ShellPATHLookup lookup_;
  std::shared_ptr<tool::Registry> registry_ = std::make_shared<tool::Registry>();
  std::shared_ptr<MCPManager> mcp_ = std::make_shared<MCPManager>(nullptr, registry_, Context::Background());
  // Built from mcp_ and home_, which must therefore stay declared above it: members are
  // initialised in the order of their declaration.
  MCPServers servers_{mcp_, home_.Root()};
};

TEST_F(MCPServersAlone, ConnectsSavesListsAndRemovesThroughTheManagerItIsHanded) {
  MCPConnectResult added = servers_.Add(Entry("alpha"));
  ASSERT_FALSE(added.err) << added.err.Text();
  EXPECT_GT(added.tools, 0);
  EXPECT_EQ(ServerToolCount(*registry_, "alpha"), size_t(added.tools));
  ASSERT_TRUE(mcp_->hostRef());
  EXPECT_EQ(Saved(), std::vector<std::string>{"alpha"});

  // Hiding empties the registry of the server's tools but leaves its client in the host.
  EXPECT_TRUE(servers_.UnregisterTools("alpha"));
  EXPECT_EQ(ServerToolCount(*registry_, "alpha"), 0u);
  EXPECT_TRUE(mcp_->hostRef()->HasClient("alpha"));

  MCPImportResult imported = servers_.Import({Entry("beta"), Entry("alpha")});
  ASSERT_FALSE(imported.err) << imported.err.Text();
  // Of the 2 entries beta is new (added 1, connected 1), while alpha was saved and connected
  // before (updated 1, already connected 1). Its hidden tools do not make it count as
  // disconnected.
  EXPECT_EQ((std::vector<int>{imported.entries, imported.added, imported.updated, imported.connected,
                              imported.failed, imported.already_connected}),
            (std::vector<int>{2, 1, 1, 1, 0, 1}));
  EXPECT_EQ(servers_.ConfiguredNames(), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_TRUE(servers_.DisconnectedNames().empty());

  EXPECT_TRUE(servers_.Disconnect("beta"));
  EXPECT_EQ(servers_.DisconnectedNames(), std::vector<std::string>{"beta"});
  // The second call finds no connection to end and says so, while the saved entry stays for
  // ConnectConfigured to use.
  EXPECT_FALSE(servers_.Disconnect("beta"));
  MCPConnectResult configured = servers_.ConnectConfigured("beta");
  ASSERT_FALSE(configured.err) << configured.err.Text();
  EXPECT_EQ(configured.tools, added.tools);

  MCPRemoveResult removed = servers_.Remove("beta");
  EXPECT_TRUE(removed.was_connected);
  EXPECT_FALSE(removed.err) << removed.err.Text();
  EXPECT_EQ(Saved(), std::vector<std::string>{"alpha"});
  // The entries went to the user's settings file, and none of the steps above made one in the
  // workspace.
  EXPECT_FALSE(fileutil::testing::Exists(home_.InRoot("kestrune.toml")));
}

// Names nothing defines, before any server started: clear errors, no host made,
// no settings file written.
TEST_F(MCPServersAlone, NamesNothingDefinesAreRefusedAndTouchNothing) {
  EXPECT_EQ(servers_.ConnectConfigured("ghost").err.Text(), "no configured MCP server named \"ghost\"");
  MCPRemoveResult removed = servers_.Remove("ghost");
  EXPECT_FALSE(removed.was_connected);
  EXPECT_EQ(removed.err.Text(), "no MCP server named \"ghost\"");
  EXPECT_FALSE(servers_.Disconnect("ghost"));
  EXPECT_TRUE(servers_.ConfiguredNames().empty());
  EXPECT_TRUE(servers_.DisconnectedNames().empty());
  // A host here would mean that a refused name had got as far as starting a connection.
  EXPECT_FALSE(mcp_->hostRef());
  EXPECT_FALSE(fileutil::testing::Exists(home_.UserPath()));
  EXPECT_FALSE(fileutil::testing::Exists(home_.InRoot("kestrune.toml")));
}

}  // namespace
}  // namespace kestrune::control
