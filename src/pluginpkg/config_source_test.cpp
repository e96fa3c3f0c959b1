/*
 * Checks that packages recorded in the home folder reach the configuration through the registered
 * source. One test goes the whole way through config::LoadForRoot, the other calls ConfigSource
 * directly to see the warnings. Both write the package trees first and then record them with
 * Upsert.
 */
#include "pluginpkg/config_source.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "config/load.h"
#include "config/load_test_util.h"
#include "config/paths.h"
#include "pluginpkg/installed.h"
#include "pluginpkg/tree_test_util.h"

namespace kestrune::pluginpkg {
namespace {

// The package source is shared by the whole process, so the fixture sets it before each test and
// clears it afterwards; otherwise later tests would still load packages through it.
class ConfigSourceTest : public ::testing::Test {
 protected:
  ConfigSourceTest() { InstallConfigSource(); }
  ~ConfigSourceTest() override { config::SetPluginPackageSource(nullptr); }
  config::testing::LoadHome load_;
};

// The result points into cfg.plugins, so cfg must outlive it and its list must not change
// meanwhile; nullptr means that no entry has the name.
const config::PluginEntry* FindServer(const config::Config& cfg, std::string_view name) {
  auto it = std::find_if(cfg.plugins.begin(), cfg.plugins.end(),
                         [name](const config::PluginEntry& p) { return p.name == name; });
  return it == cfg.plugins.end() ? nullptr : &*it;
}

TEST_F(ConfigSourceTest, EnabledPackagesReachTheConfiguration) {
  const std::string home = config::KestruneHomeDir();
  ASSERT_FALSE(home.empty());
  testing::WriteTree(home,
                     {{"plugins/on/kestrune-plugin.json", R"({"name":"on","skills":"skills","mcpServers":{
                               "on-db":{"command":"bin/db","args":["-q"],"env":{"A":"1"}}}})"},
                      {"plugins/on/skills/s/SKILL.md", "x"},
                      {"plugins/off/kestrune-plugin.json", R"({"name":"off","skills":".","mcpServers":{
                               "off-db":{"command":"x"}}})"}});
  // Upsert returns an Error that tests true on failure, so ASSERT_FALSE means the record was made.
  ASSERT_FALSE(Upsert(home, "on", "", "plugins/on", "3.0", "", "kestrune", true));
  ASSERT_FALSE(Upsert(home, "off", "", "plugins/off", "", "", "kestrune", false));

  Result<config::Config> cfg = config::LoadForRoot(load_.Root());
  ASSERT_TRUE(cfg) << cfg.error().Text();
  const std::vector<std::string>& paths = cfg->skills.paths;
  EXPECT_NE(std::find(paths.begin(), paths.end(), home + "/plugins/on/skills"), paths.end());
  // The disabled package names "." as its skill folder, so its own root is the path that would
  // show up if it were let through.
  EXPECT_EQ(std::find(paths.begin(), paths.end(), home + "/plugins/off"), paths.end());
  const config::PluginEntry* db = FindServer(*cfg, "on-db");
  ASSERT_NE(db, nullptr);
  // The manifest's relative "bin/db" is resolved against the package root.
  EXPECT_EQ(db->command, home + "/plugins/on/bin/db");
  EXPECT_EQ(db->args, std::vector<std::string>{"-q"});
  EXPECT_EQ(db->env.at("A"), "1");
  // The two package variables are added beside the manifest's own A. The version is the recorded
  // 3.0, since the manifest gives none.
  EXPECT_EQ(db->env.at("KESTRUNE_PLUGIN_ROOT"), home + "/plugins/on");
  EXPECT_EQ(db->env.at("KESTRUNE_PLUGIN_VERSION"), "3.0");
  EXPECT_EQ(FindServer(*cfg, "off-db"), nullptr);
}

TEST_F(ConfigSourceTest, ProblemsBecomeWarnings) {
  const std::string home = config::KestruneHomeDir();
  testing::WriteTree(home, {{"plugins/w/kestrune-plugin.json", R"({"name":"w"})"},
                            {"plugins/w/.claude/settings.json", "{"}});
  ASSERT_FALSE(Upsert(home, "w", "", "plugins/w", "", "", "", true));
  ASSERT_FALSE(Upsert(home, "gone", "", "plugins/gone", "", "", "", true));
  const config::InstalledPluginPackages got = ConfigSource().LoadInstalled(home);
  // A package that cannot be parsed is left out of the list and reported here under its recorded
  // name. The broken settings file of "w" costs only a warning on that package, which stays loaded
  // and enabled.
  EXPECT_EQ(got.warnings,
            std::vector<std::string>{"gone: no kestrune-plugin.json or .codex-plugin/plugin.json found"});
  ASSERT_EQ(got.packages.size(), 1u);
  EXPECT_EQ(got.packages[0].warnings.size(), 1u);
  EXPECT_TRUE(got.packages[0].enabled);
}

}  // namespace
}  // namespace kestrune::pluginpkg
