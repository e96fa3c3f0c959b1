/*
 * Checks how a user file and a project file combine, one merge at a time: plain keys, plugins,
 * providers and provider access. A test writes both files through home_, passes their paths in
 * layer order and inspects the merged result. Files are read through a TOMLFileSet, so a test that
 * rewrites them and merges again passes a new set, or none.
 */
#include "config/layering.h"

#include <gtest/gtest.h>

#include "config/load_test_util.h"

namespace kestrune::config {
namespace {

class LayeringTest : public ::testing::Test {
 protected:
  // User file first: for plain keys and plugins the later project file then has the last word.
  // Providers go by scope instead, whatever the order.
  std::vector<std::string> Paths() const { return {home_.UserPath(), home_.InRoot("kestrune.toml")}; }
  testing::LoadHome home_;
  detail::TOMLFileSet files_;
};

TEST_F(LayeringTest, MergeFileLayersKeyByKey) {
  home_.WriteUser("[agent]\nmax_steps = 7\n[agent.subagent_models]\na = \"x\"\n");
  home_.WriteProject("[agent]\nplanner_model = \"p\"\n[agent.subagent_models]\nb = \"y\"\n");
  Config cfg = Default();
  // Both files are merged into one record, so a key the project file leaves out keeps the user's
  // value. An Error tests true on failure, hence ASSERT_FALSE.
  for (const std::string& path : Paths()) ASSERT_FALSE(detail::mergeFile(cfg, path, files_));
  EXPECT_EQ(cfg.agent.max_steps, 7);
  EXPECT_EQ(cfg.agent.planner_model, "p");
  EXPECT_EQ(cfg.agent.subagent_models, (StringMap{{"a", "x"}, {"b", "y"}}));
  EXPECT_EQ(cfg.agent.compact_ratio, 0.8) << "a key no file names keeps the default";

  EXPECT_FALSE(detail::mergeFile(cfg, home_.InRoot("missing.toml")));
  home_.WriteProject("agent = 3\n");
  Error err = detail::mergeFile(cfg, home_.InRoot("kestrune.toml"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "config " + home_.InRoot("kestrune.toml") +
                            ": toml: line 1 (last key \"agent\"): incompatible types: TOML value has type integer; "
                            "destination has type table");
}

TEST_F(LayeringTest, ProjectPluginReplacesInPlace) {
  home_.WriteUser(
      "[[plugins]]\nname = \"x\"\ncommand = \"a\"\n[[plugins]]\nname = \"y\"\ncommand = \"npx -y srv\"\n");
  // The project's x takes slot 0 from the user's x, y keeps slot 1, and z, though written first in
  // its file, is appended as slot 2.
  home_.WriteProject("[[plugins]]\nname = \"z\"\ncommand = \"c\"\n[[plugins]]\nname = \"x\"\ncommand = \"b\"\n");
  Result<std::vector<PluginEntry>> plugins = detail::mergeTOMLPlugins(Paths(), files_);
  ASSERT_TRUE(plugins) << plugins.error().Text();
  ASSERT_EQ(plugins->size(), 3u);
  EXPECT_EQ((*plugins)[0].name, "x");
  EXPECT_EQ((*plugins)[0].command, "b");
  EXPECT_EQ((*plugins)[1].command, "npx");
  EXPECT_EQ((*plugins)[1].args, (std::vector<std::string>{"-y", "srv"}));
  EXPECT_EQ((*plugins)[2].name, "z");

  // An entry the admit hook refuses leaves the earlier one standing.
  Result<std::vector<PluginEntry>> admitted = detail::mergeTOMLPlugins(
      Paths(), files_, [](PluginEntry&, std::string_view scope, const std::string&) { return scope == "user"; });
  // The hook admits user entries alone, so z is not added and x keeps its command "a".
  ASSERT_TRUE(admitted);
  ASSERT_EQ(admitted->size(), 2u);
  EXPECT_EQ((*admitted)[0].command, "a");
}

TEST_F(LayeringTest, UserProviderBeatsProjectProvider) {
  home_.WriteUser(
      "[[providers]]\nname = \" deepseek \"\nmodel = \"u\"\n[[providers]]\nname = \"deepseek\"\nmodel = \"again\"\n");
  home_.WriteProject(
      "[[providers]]\nname = \"deepseek\"\nmodel = \"p\"\n[[providers]]\nname = \"local\"\nmodel = \"l\"\n"
      "effort = \" HIGH \"\n");
  Result<detail::MergedProviders> m = detail::mergeTOMLProviders(Paths(), files_);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_TRUE(m->defined);
  // Four entries go in and two come out. Names are compared without their blanks, so both user
  // entries are one provider and the first wins (model "u", not "again"). The user's own duplicate
  // is not listed as shadowed; the project's is.
  ASSERT_EQ(m->providers.size(), 2u);
  EXPECT_EQ(m->providers[0].model, "u");
  EXPECT_EQ(m->providers[1].name, "local");
  EXPECT_EQ(m->providers[1].effort, "high") << "effort fields are normalised";
  EXPECT_EQ(m->sources, (std::map<std::string, std::string>{{"deepseek", "user"}, {"local", "project"}}));
  ASSERT_EQ(m->shadowed.size(), 1u);
  EXPECT_EQ(m->shadowed[0].model, "p");

  // Listed the other way round, the user entry still wins and the project one is
  // moved aside.
  Result<detail::MergedProviders> reversed =
      detail::mergeTOMLProviders({home_.InRoot("kestrune.toml"), home_.UserPath()}, files_);
  ASSERT_TRUE(reversed);
  EXPECT_EQ(reversed->providers[0].model, "u");
  EXPECT_EQ(reversed->shadowed[0].model, "p");

  home_.WriteUser("");
  home_.WriteProject("default_model = \"x\"\n");
  detail::TOMLFileSet fresh;
  // With defined false and no file naming the key, LoadForRoot falls back to the default
  // providers.
  Result<detail::MergedProviders> none = detail::mergeTOMLProviders(Paths(), fresh);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->defined);
}

TEST_F(LayeringTest, ProviderAccessIsTheUnion) {
  home_.WriteUser("[desktop]\nprovider_access = [\"a\", \" b\"]\n");
  home_.WriteProject("[desktop]\nprovider_access = [\"b\", \"c\", \"\"]\n");
  Result<detail::MergedProviderAccess> m = detail::mergeTOMLProviderAccess(Paths(), files_);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->defined);
  // Names are trimmed, empty ones dropped and repeats joined, in order of first appearance.
  EXPECT_EQ(m->names, (std::vector<std::string>{"a", "b", "c"}));

  home_.WriteUser("[desktop]\nprovider_access = []\n");
  home_.WriteProject("");
  detail::TOMLFileSet fresh;
  m = detail::mergeTOMLProviderAccess(Paths(), fresh);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->defined) << "an empty list still replaces the defaults'";
  EXPECT_TRUE(m->names.empty());
}

}  // namespace
}  // namespace kestrune::config
