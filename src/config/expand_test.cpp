#include "config/expand.h"

#include <gtest/gtest.h>

#include "base/env.h"

namespace kestrune::config {
namespace {

TEST(ExpandVars, ProcessLookup) {
  ScopedEnv env({{"KX_HOME", "/u"}, {"KX_EMPTY", ""}, {"KX_MISSING", std::nullopt}, {"KX_REF", "${KX_HOME}"}});
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a${KX_HOME}b", "a/ub"},
      {"${KX_MISSING}", ""},
      {"${KX_MISSING:-x}", "x"},
      {"${KX_MISSING:-}", ""},
      {"${KX_EMPTY:-d}", "d"},  // set but empty counts as unset
      {"${KX_EMPTY}", ""},
      {"$KX_HOME", "$KX_HOME"},
      {"${ KX_HOME}", "${ KX_HOME}"},
      {"${1X}", "${1X}"},
      {"${KX_HOME", "${KX_HOME"},
      {"${KX_MISSING:-a:-b}", "a:-b"},
      {"$${KX_HOME}}", "$/u}"},
      {"${KX_REF}", "${KX_HOME}"},  // a replaced value is not scanned again
      {"no refs", "no refs"},
      {"${KX_HOME}${KX_HOME}", "/u/u"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandVars(c.in), c.want) << c.in;
}

TEST(ExpandVars, ScopedLookupOverTheRecord) {
  ScopedEnv env({{"KX_FOO", ""}, {"KX_BAR", std::nullopt}, {"KX_SET", "proc"}, {"KX_NONE", std::nullopt}});
  Config cfg;
  cfg.expansion_env = {{"KX_FOO", "bar"}, {"KX_BAR", "bar"}, {"KX_SET", "dotenv"}, {"KX_NONE", ""}};
  // The process decides alone when it has the name, even when its value is empty.
  EXPECT_EQ(detail::expandVars(&cfg, "${KX_FOO:-d}"), "d");
  EXPECT_EQ(detail::expandVars(&cfg, "${KX_BAR}"), "bar");
  EXPECT_EQ(detail::expandVars(&cfg, "${KX_SET}"), "proc");
  EXPECT_EQ(detail::expandVars(&cfg, "${KX_NONE:-d}"), "d");
  EXPECT_EQ(detail::expandVars(nullptr, "${KX_BAR:-none}"), "none");
}

TEST(ExpandVars, ProjectValuesNeverExpandCredentials) {
  ScopedEnv env({{"KX_API_KEY", "sk-secret"}, {"KX_DIR", "/d"}});
  Config cfg;
  cfg.workspace_trusted = true;
  cfg.credential_names = {"KX_API_KEY"};
  cfg.expansion_env = {{"KX_API_KEY", "from-dotenv"}};
  cfg.project_keys = {"network.proxy.password"};
  EXPECT_EQ(ScopeOf(cfg, "network.proxy.password"), ValueScope::kProject);
  EXPECT_EQ(ScopeOf(cfg, "network.proxy"), ValueScope::kUser);
  EXPECT_EQ(detail::expandVarsForKey(cfg, "network.proxy.password", "${KX_API_KEY}"), "");
  EXPECT_EQ(detail::expandVarsForKey(cfg, "network.proxy.password", "${KX_API_KEY:-x}${KX_DIR}"), "x/d");
  EXPECT_EQ(detail::expandVarsForKey(cfg, "network.proxy.username", "${KX_API_KEY}"), "sk-secret");
  cfg.workspace_trusted = false;
  EXPECT_EQ(detail::expandVarsForKey(cfg, "network.proxy.password", "${KX_API_KEY:-x}${KX_DIR:-y}"), "xy");

  PluginEntry p;
  p.name = "${KX_DIR}";
  p.type = "${KX_DIR}";
  p.command = "${KX_DIR}/bin";
  p.url = "https://h/${KX_API_KEY}";
  p.args = {"--key=${KX_API_KEY}", "${KX_DIR}"};
  p.env = {{"${KX_DIR}", "${KX_API_KEY}"}};
  p.headers = {{"Authorization", "Bearer ${KX_API_KEY}"}};
  p.withheld_names = {"KX_API_KEY"};
  p.expansion_scope = ValueScope::kProject;
  const PluginEntry e = p.ExpandedPlugin();
  EXPECT_EQ(e.name, "${KX_DIR}");
  EXPECT_EQ(e.type, "${KX_DIR}");
  EXPECT_EQ(e.command, "/d/bin");
  EXPECT_EQ(e.url, "https://h/");
  EXPECT_EQ(e.args, (std::vector<std::string>{"--key=", "/d"}));
  EXPECT_EQ(e.env, (StringMap{{"${KX_DIR}", ""}}));
  EXPECT_EQ(e.headers, (StringMap{{"Authorization", "Bearer "}}));
  EXPECT_EQ(p.command, "${KX_DIR}/bin");  // the entry itself is unchanged

  p.withheld_names.clear();
  p.expansion_scope = ValueScope::kUser;
  EXPECT_EQ(p.ExpandedPlugin().headers.at("Authorization"), "Bearer sk-secret");
}

TEST(PluginEntry, AutoStartAndTier) {
  Config cfg;
  cfg.plugins.resize(3);
  cfg.plugins[0].name = "absent";
  cfg.plugins[1].name = "off";
  cfg.plugins[1].auto_start = false;
  cfg.plugins[2].name = "on";
  cfg.plugins[2].auto_start = true;
  const std::vector<PluginEntry> started = AutoStartPlugins(cfg);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0].name, "absent");
  EXPECT_EQ(started[1].name, "on");

  struct Case {
    std::string tier, want;
  } cases[] = {{" EAGER ", "eager"}, {"eager", "eager"}, {"", "background"}, {"eagerly", "background"},
               {"lazy", "background"}};
  for (const auto& c : cases) {
    PluginEntry p;
    p.tier = c.tier;
    EXPECT_EQ(p.ResolvedTier(), c.want) << c.tier;
  }
}

}  // namespace
}  // namespace kestrune::config
