/*
 * Covers merging installed packages into a configuration, first through the merge function alone
 * and then through a full load. A fake source returns packages built in the test and records the
 * home it was asked for. The fixture registers that fake in the process-wide slot and resets the
 * slot afterwards, so tests do not see each other's packages.
 */
#include "config/plugin_packages.h"

#include <gtest/gtest.h>

#include "config/load.h"
#include "config/load_test_util.h"

namespace kestrune::config {
namespace {

// Packages as the installer would report them, for the life of the object.
class FakePackages : public PluginPackageSource {
 public:
  explicit FakePackages(InstalledPluginPackages packages) : packages_(std::move(packages)) {}
  InstalledPluginPackages LoadInstalled(const std::string& config_home) const override {
    // Recorded from a const method, which is why the member is mutable.
    seen_home_ = config_home;
    return packages_;
  }
  mutable std::string seen_home_;

 private:
  InstalledPluginPackages packages_;
};

class PluginPackagesTest : public ::testing::Test {
 protected:
  // Both settings belong to the process rather than to the fixture, so they are reset here even
  // when an assertion ends a test early.
  ~PluginPackagesTest() override {
    SetPluginPackageSource(nullptr);
    SetWorkspaceTrust(nullptr);
  }
  std::shared_ptr<FakePackages> Install(InstalledPluginPackages packages) {
    // The slot and the test share ownership of the fake, so the test can still read seen_home_
    // after the merge.
    auto fake = std::make_shared<FakePackages>(std::move(packages));
    SetPluginPackageSource(fake);
    return fake;
  }
  testing::LoadHome home_;
};

InstalledPluginServer Server(std::string type, std::string command, std::string url = "") {
  InstalledPluginServer s;
  s.type = std::move(type);
  s.command = std::move(command);
  s.url = std::move(url);
  return s;
}

PluginEntry Plugin(std::string name, std::string command) {
  PluginEntry p;
  p.name = std::move(name);
  p.command = std::move(command);
  return p;
}

InstalledPluginPackage Package(std::string name, std::string version, std::string root) {
  InstalledPluginPackage p;
  p.name = std::move(name);
  p.version = std::move(version);
  p.root = std::move(root);
  return p;
}

TEST_F(PluginPackagesTest, ServersAndSkillsWhereNamesAreFree) {
  // Listed before alpha on purpose: both offer "db", and alpha can win it only because packages
  // are sorted by name.
  InstalledPluginPackage zeta = Package("zeta", "", "/pk/zeta");
  zeta.mcp_servers["db"] = Server("", "server.js");
  zeta.warnings = {"manifest lists an unknown key"};
  InstalledPluginPackage alpha = Package("alpha", "1.2", "/pk/alpha");
  // The outer spaces and the "./" check both trimming and joining to the package root.
  InstalledPluginServer db = Server("stdio", " ./bin/run ");
  db.args = {"--x"};
  // The manifest's own KESTRUNE_PLUGIN_ROOT must lose to the real root, while "A" must come
  // through.
  db.env = {{"KESTRUNE_PLUGIN_ROOT", "/elsewhere"}, {"A", "1"}};
  db.auto_start = false;
  db.tier = "eager";
  alpha.mcp_servers["db"] = db;
  alpha.mcp_servers["npx-server"] = Server("", "npx");
  alpha.mcp_servers["abs"] = Server("", "/usr/bin/srv");
  alpha.mcp_servers["remote"] = Server("http", "", " https://r.example ");
  alpha.mcp_servers["mine"] = Server("", "x");
  // The second root names the same directory as "~/already" in the configuration, but is spelled
  // in full and with a trailing slash.
  alpha.skill_roots = {"/pk/alpha/skills", home_.Home() + "/already/"};
  InstalledPluginPackage off = Package("off", "", "/pk/off");
  // A disabled package must add neither its server nor its skill root, and must raise no warning.
  off.enabled = false;
  off.mcp_servers["off-server"] = Server("", "x");
  off.skill_roots = {"/pk/off/skills"};
  auto fake = Install({{zeta, alpha, off}, {"state file unreadable"}});

  Config cfg;
  // A configured plugin that alpha's "mine" collides with; its command must remain "configured".
  cfg.plugins.push_back(Plugin("mine", "configured"));
  cfg.skills.paths = {"~/already"};
  const std::vector<std::string> warnings = detail::mergeInstalledPluginPackages(&cfg, "/unused");
  EXPECT_EQ(fake->seen_home_, home_.Home() + "/cfg");
  // The source's warning comes first, then those of each package in name order. Within zeta, its
  // own warning precedes the one about the skipped server.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "state file unreadable",
                          "alpha: plugin MCP server \"mine\" skipped because config already defines that name",
                          "zeta: manifest lists an unknown key",
                          "zeta: plugin MCP server \"db\" skipped because config already defines that name"}));
  // The root already covered by "~/already" is not added again, and the configured spelling is
  // kept.
  EXPECT_EQ(cfg.skills.paths, (std::vector<std::string>{"~/already", "/pk/alpha/skills"}));

  std::map<std::string, PluginEntry> by_name;
  for (const PluginEntry& p : cfg.plugins) by_name[p.name] = p;
  // The five are "mine" from the configuration and "db", "npx-server", "abs" and "remote" from
  // alpha. Zeta's "db" and the disabled package's server are absent.
  EXPECT_EQ(by_name.size(), 5u);
  EXPECT_EQ(by_name["mine"].command, "configured");
  const PluginEntry& got = by_name["db"];
  // The "./" is gone because joining to the root also cleans the path.
  EXPECT_EQ(got.command, "/pk/alpha/bin/run");
  EXPECT_EQ(got.args, std::vector<std::string>{"--x"});
  EXPECT_EQ(got.env, (StringMap{{"A", "1"},
                               {"KESTRUNE_PLUGIN_NAME", "alpha"},
                               {"KESTRUNE_PLUGIN_ROOT", "/pk/alpha"},
                               {"KESTRUNE_PLUGIN_VERSION", "1.2"}}));
  EXPECT_EQ(got.auto_start, false);
  EXPECT_EQ(got.tier, "eager");
  EXPECT_EQ(by_name["npx-server"].command, "npx") << "a bare program is found on the search path";
  EXPECT_EQ(by_name["abs"].command, "/usr/bin/srv");
  EXPECT_EQ(by_name["remote"].url, "https://r.example");
  EXPECT_FALSE(by_name.contains("off-server"));

  // A blank command is not joined to the root, and a file name without a "/" is treated as a
  // program name, even one that looks like a script.
  EXPECT_EQ(detail::pluginPackageCommand("/r", "  "), "");
  EXPECT_EQ(detail::pluginPackageCommand("/r", "server.js"), "server.js");
}

TEST_F(PluginPackagesTest, LoadAddsThemAfterTheConfiguredServers) {
  InstalledPluginPackage pkg = Package("pkg", "", "/pk/p");
  // This name is also defined in the .mcp.json written below, so the package's server has to give
  // way.
  pkg.mcp_servers["from-mcp"] = Server("", "x");
  // Holds no "/", so the merge leaves it whole; loading then splits it into the command "uvx" and
  // the argument "tool".
  pkg.mcp_servers["extra"] = Server("", "uvx tool");
  pkg.mcp_servers["extra"].tier = "eager";
  Install({{pkg}, {}});
  // Untrusted, a .mcp.json server never takes a package server's name (the hostile
  // workspace table shows it).
  testing::TrustedRoots::Install({home_.Root()});
  home_.WriteMCP(R"({"mcpServers": {"from-mcp": {"type": "http", "url": "https://m.example"}}})");
  Result<Config> cfg = LoadForRoot(home_.Root());
  ASSERT_TRUE(cfg) << cfg.error().Text();
  // Two and not three: the package's "from-mcp" was skipped. The URL checked next shows that the
  // .mcp.json definition is the one that stayed.
  ASSERT_EQ(cfg->plugins.size(), 2u);
  EXPECT_EQ(cfg->plugins[0].url, "https://m.example");
  EXPECT_EQ(cfg->plugins[1].name, "extra");
  EXPECT_EQ(cfg->plugins[1].command, "uvx");
  EXPECT_EQ(cfg->plugins[1].args, std::vector<std::string>{"tool"});
  EXPECT_EQ(cfg->plugins[1].tier, "") << "loading clears every tier";

  // With the source removed, merging adds nothing and yields no warnings.
  SetPluginPackageSource(nullptr);
  ScopedEnv no_home({{"KESTRUNE_HOME", "  "}, {"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}});
  Config blank;
  EXPECT_TRUE(detail::mergeInstalledPluginPackages(&blank, ".").empty());
}

}  // namespace
}  // namespace kestrune::config
