/*
 * Checks the settings rendering in three ways: against stored golden files byte for byte, by
 * decoding the text and comparing the settings, and by searching the text for single lines. Tests
 * start from Default() or from EveryLineConfig(), change some fields, and render the result for a
 * scope or as a project delta. Many expected strings include the padding and trailing comments of
 * the rendered lines, so a change of layout alone makes tests fail. The fixture gives the tests a
 * private home directory, which keeps the header's path from depending on the machine.
 */
#include "config/render.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/env.h"
#include "config/decode.h"
#include "config/home_test_util.h"
#include "fileutil/test_util.h"
#include "render_test_config.h"

namespace kestrune::config {
namespace {

using fileutil::testing::TempDir;

// The user file's display path in the header depends on the home directory.
class RenderTest : public testing::PrivateHomeTest {
 protected:
  // Compares with testdata/render/<name>; KESTRUNE_UPDATE_GOLDEN=1 rewrites it.
  static void ExpectGolden(const std::string& name, const std::string& got) {
    const std::string path = std::string(KESTRUNE_CONFIG_TESTDATA) + "/render/" + name;
    // Only the variable's presence counts, not its value. A rewriting run compares nothing, so the
    // changed golden files need checking by eye.
    if (std::getenv("KESTRUNE_UPDATE_GOLDEN")) {
      // Binary mode, here and when reading, keeps line ends untouched, so the comparison covers
      // the exact bytes.
      std::ofstream(path, std::ios::binary) << got;
      return;
    }
    std::ifstream in(path, std::ios::binary);
    // A failed ASSERT leaves only this helper; the calling test goes on with its next golden file.
    ASSERT_TRUE(in) << path;
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(got, want.str()) << "golden " << name;
  }
};

// Compares group by group before the whole, so that a failure names the part that differs; the
// last check catches fields no earlier line covers. The text in what tells which rendering was
// being compared.
void ExpectSameSettings(const Config& got, const Config& want, std::string_view what) {
  EXPECT_EQ(got.config_version, want.config_version) << what;
  EXPECT_EQ(got.default_model, want.default_model) << what;
  EXPECT_EQ(got.language, want.language) << what;
  EXPECT_EQ(got.credentials_store, want.credentials_store) << what;
  EXPECT_TRUE(got.ui == want.ui) << what;
  EXPECT_TRUE(got.desktop == want.desktop) << what;
  EXPECT_TRUE(got.notifications == want.notifications) << what;
  EXPECT_TRUE(got.agent == want.agent) << what;
  EXPECT_TRUE(got.knowledge == want.knowledge) << what;
  // Stops here on unequal counts, since the loop below indexes both lists with the same i.
  ASSERT_EQ(got.providers.size(), want.providers.size()) << what;
  for (size_t i = 0; i < got.providers.size(); ++i) {
    EXPECT_TRUE(got.providers[i] == want.providers[i]) << what << " provider " << i;
    EXPECT_EQ(got.providers[i].extra_body, want.providers[i].extra_body) << what;
  }
  EXPECT_TRUE(got.tools == want.tools) << what;
  EXPECT_TRUE(got.permissions == want.permissions) << what;
  EXPECT_TRUE(got.sandbox == want.sandbox) << what;
  EXPECT_TRUE(got.network == want.network) << what;
  EXPECT_TRUE(got.environment == want.environment) << what;
  EXPECT_TRUE(got.plugins == want.plugins) << what;
  EXPECT_TRUE(got.skills == want.skills) << what;
  EXPECT_TRUE(got.statusline == want.statusline) << what;
  EXPECT_TRUE(got.lsp == want.lsp) << what;
  EXPECT_TRUE(got.bot == want.bot) << what;
  EXPECT_TRUE(got == want) << what;
}

TEST_F(RenderTest, GoldenDefaults) {
  const Config d = Default();
  ExpectGolden("defaults_full.toml", RenderTOMLForScope(&d, "full"));
  ExpectGolden("defaults_user.toml", RenderTOMLForScope(&d, "user"));
  ExpectGolden("defaults_project.toml", RenderTOMLForScope(&d, "project"));
  // A null config renders like the defaults instead of failing.
  EXPECT_EQ(RenderTOMLForScope(nullptr, "user"), RenderTOMLForScope(&d, "user"));
  // Scope names are matched exactly: "User" is not "user", and both it and the empty string give
  // the full rendering.
  EXPECT_EQ(RenderTOMLForScope(&d, "User"), RenderTOMLForScope(&d, "full"));
  EXPECT_EQ(RenderTOMLForScope(&d, ""), RenderTOMLForScope(&d, "full"));
  EXPECT_EQ(RenderTOMLProjectDelta(&d), "");
  EXPECT_EQ(RenderTOMLProjectDelta(nullptr), "");
}

TEST_F(RenderTest, GoldenEveryOptionalLine) {
  const Config cfg = testing::EveryLineConfig();
  const std::string user = RenderTOMLForScope(&cfg, "user");
  ExpectGolden("every_line_user.toml", user);
  ExpectGolden("every_line_project.toml", RenderTOMLForScope(&cfg, "project"));
  ExpectGolden("every_line_delta.toml", RenderTOMLProjectDelta(&cfg));
  // Twice the same bytes, maps with several entries included.
  EXPECT_EQ(RenderTOMLForScope(&cfg, "user"), user);
  EXPECT_EQ(RenderTOMLProjectDelta(&cfg), RenderTOMLProjectDelta(&cfg));
}

// What a rendering says reads back as the settings it was made from.
TEST_F(RenderTest, RenderDecodeCompare) {
  const Config cfg = testing::EveryLineConfig();
  for (const char* scope : {"full", "user"}) {
    // Decoding writes over the defaults, as keys missing from the text keep their default. A key
    // the rendering loses therefore shows up wherever the every-line value differs from it.
    Config back = Default();
    // DecodeTOML returns something that tests true on an error, hence ASSERT_FALSE for success.
    ASSERT_FALSE(DecodeTOML(RenderTOMLForScope(&cfg, scope), back)) << scope;
    Config want = cfg;
    want.ui.close_behavior.clear();  // written only in the project scope
    ExpectSameSettings(back, want, scope);
    // A second rendering of the decoded settings must give the same text, so saving repeatedly
    // does not drift.
    EXPECT_EQ(RenderTOMLForScope(&back, scope), RenderTOMLForScope(&cfg, scope));
  }
  // The delta over the defaults gives back every project-scoped value.
  Config back = Default();
  ASSERT_FALSE(DecodeTOML(RenderTOMLProjectDelta(&cfg), back));
  // The two deltas are compared as text because user-only settings are absent from them, which
  // leaves back unequal to cfg as a whole.
  EXPECT_EQ(RenderTOMLProjectDelta(&back), RenderTOMLProjectDelta(&cfg));
  EXPECT_TRUE(back.sandbox == cfg.sandbox);
  EXPECT_TRUE(back.providers == cfg.providers);
  EXPECT_TRUE(back.plugins == cfg.plugins);
  Config want = cfg;
  want.tools.search = {};  // never part of the delta
  EXPECT_TRUE(back.tools == want.tools);
}

TEST_F(RenderTest, ProjectScopeWritesOnlyWhatDiffers) {
  Config cfg = Default();
  const std::string plain = RenderTOMLForScope(&cfg, "project");
  // The spaces before the equals signs matter: they tell the agent's padded max_steps from the
  // bot's. If the padding in the rendering changes, these absence checks would pass without
  // proving anything, so change both together.
  for (const char* absent : {"[ui]", "[network]", "[environment]", "[[providers]]", "[bot]", "credentials_store",
                             "max_steps         =", "auto_plan   =", "memory_compiler", "[knowledge]", "[desktop]"}) {
    EXPECT_EQ(plain.find(absent), std::string::npos) << absent;
  }
  for (const char* present : {"temperature       = 0.0", "soft_compact_ratio  = 0.5", "cold_resume_prune   = true",
                              "[tools]", "[lsp]", "[sandbox]"}) {
    EXPECT_NE(plain.find(present), std::string::npos) << present;
  }
  cfg.ui.theme = "dark";
  cfg.ui.close_behavior = "exit";
  cfg.bot.max_steps = 7;
  const std::string changed = RenderTOMLForScope(&cfg, "project");
  EXPECT_NE(changed.find("[ui]\ntheme = \"dark\""), std::string::npos);
  // The old value "exit" is written as "quit". The trailing comment is part of the search because
  // the desktop table has a close_behavior key too.
  EXPECT_NE(changed.find("close_behavior = \"quit\"   # legacy desktop close behavior"), std::string::npos);
  // Changing just bot.max_steps is enough to bring in the bot's sub-tables as well.
  EXPECT_NE(changed.find("[bot.weixin]"), std::string::npos);
  EXPECT_NE(changed.find("max_steps = 7\n"), std::string::npos);
  const std::string user = RenderTOMLForScope(&cfg, "user");
  EXPECT_EQ(user.find("legacy desktop close behavior"), std::string::npos);
  EXPECT_NE(user.find("close_behavior = \"quit\"   # desktop: quit|background"), std::string::npos);
}

TEST_F(RenderTest, ProjectScopeLeavesUserProvidersOut) {
  Config cfg = Default();
  ProviderEntry mine = cfg.providers[0];
  mine.name = "mine";
  ProviderEntry hidden = cfg.providers[0];
  hidden.name = "deepseek-flash";
  hidden.model = "project-model";
  cfg.providers.push_back(mine);
  // Sources are looked up by provider name. The two marked user must drop out of the project text,
  // mine stays, and the project's own deepseek-flash, shadowed by the user's entry of that name,
  // must come back.
  cfg.provider_sources = {{"deepseek-flash", "user"}, {"deepseek-pro", "user"}, {"mine", "project"}};
  cfg.shadowed_project_providers = {hidden};
  const std::string text = RenderTOMLForScope(&cfg, "project");
  EXPECT_NE(text.find("name        = \"mine\""), std::string::npos);
  EXPECT_NE(text.find("model       = \"project-model\""), std::string::npos);
  EXPECT_EQ(text.find("deepseek-v4-pro"), std::string::npos);
  const Config scoped = detail::projectScopedConfigForRender(cfg);
  // Kept entries come first and shadowed ones after them, so mine is at 0 and the restored entry
  // at 1.
  ASSERT_EQ(scoped.providers.size(), 2u);
  EXPECT_EQ(scoped.providers[0].name, "mine");
  EXPECT_EQ(scoped.providers[1].model, "project-model");
}

TEST_F(RenderTest, EdgeLines) {
  struct Case {
    std::function<void(Config&)> change;
    std::string want;
  } cases[] = {
      {[](Config& c) { c.tools.bash_timeout_seconds = -5; }, "bash_timeout_seconds = 120 "},
      {[](Config& c) { c.tools.bash_timeout_seconds = 0; }, "bash_timeout_seconds = 0 "},
      {[](Config& c) { c.tools.mcp_call_timeout_seconds = 0; }, "mcp_call_timeout_seconds = 300 "},
      {[](Config& c) { c.tools.background_jobs.stalled_warning_seconds = 100000; }, "stalled_warning_seconds = 86400 "},
      {[](Config& c) { c.tools.background_jobs.stalled_warning_seconds = 0; }, "stalled_warning_seconds = 0 "},
      {[](Config& c) { c.skills.max_depth = 9; }, "max_depth = 5 "},
      {[](Config& c) { c.skills.max_depth = -2; }, "max_depth = 1 "},
      {[](Config& c) { c.skills.max_depth = 0; }, "# max_depth = 3 "},
      {[](Config& c) { c.sandbox.bash = " enforce"; }, "bash    = \"off\"\n"},
      {[](Config& c) { c.permissions.mode = " Allow"; }, "mode  = \" Allow\"\n"},
      {[](Config& c) { c.permissions.mode = ""; }, "mode  = \"ask\"\n"},
      {[](Config& c) { c.agent.auto_plan = " ASK "; }, "auto_plan   = \"on\""},
      {[](Config& c) { c.agent.auto_plan = "yes"; }, "auto_plan   = \"off\""},
      {[](Config& c) { c.config_version = -1; }, "config_version = 4 "},
      {[](Config& c) { c.agent.max_subagent_depth = 1; }, "max_subagent_depth = 1   # nested subagent delegation depth; 1 restores"},
      {[](Config& c) { c.agent.keep = std::vector<std::string>{}; }, "keep                = []   #"},
      {[](Config& c) { c.bot.control.addr = "  "; }, "# addr = \"127.0.0.1:37913\"\n"},
      {[](Config& c) { c.network.proxy.type = ""; }, "type = \"socks5\"   #"},
      {[](Config& c) { c.providers[0].vision_models = std::vector<std::string>{}; }, "vision_models = []   #"},
      {[](Config& c) { c.providers[0].models = {"a"}; c.providers[0].default_model = "a"; }, "models      = [\"a\"]\ndefault     = \"a\"\n"},
      {[](Config& c) { c.providers[0].default_model = "x"; }, "model       = \"deepseek-v4-flash\"\napi_key_env"},
  };
  // Each case starts from fresh defaults, so changes do not add up. The space after a number in
  // the expected text ends it: "= 120 " does not match 1200.
  for (Case& c : cases) {
    Config cfg = Default();
    c.change(cfg);
    const std::string text = RenderTOMLForScope(&cfg, "user");
    EXPECT_NE(text.find(c.want), std::string::npos) << c.want;
  }
  Config cfg = Default();
  // Clears the mode and all rule lists, so the fallback mode and the three commented examples
  // appear together.
  cfg.permissions = {};
  EXPECT_NE(RenderTOMLForScope(&cfg, "user")
                .find("mode  = \"ask\"\n# deny = [\"Bash(rm -rf*)\", \"Bash(git push*)\"]   # hard-blocked in every mode\n"
                      "# allow = [\"Bash(go test:*)\", \"Bash(git status:*)\"]   # never prompted\n"
                      "# ask = [\"Edit(src/**)\"]   # force a prompt even if otherwise allowed\n\n"),
            std::string::npos);
}

TEST_F(RenderTest, DeltaKeepsWhatAProjectChanged) {
  Config cfg = Default();
  cfg.sandbox.forbid_read = {"secrets"};
  // Equality, not a search: one changed field must give one table with one key, without
  // explanatory comments or unchanged neighbours.
  EXPECT_EQ(RenderTOMLProjectDelta(&cfg), "[sandbox]\nforbid_read = [\"secrets\"]\n\n");
  cfg = Default();
  cfg.skills.max_depth = -3;
  // The delta also writes the value after clamping, so -3 comes out as 1.
  EXPECT_EQ(RenderTOMLProjectDelta(&cfg), "[skills]\nmax_depth = 1\n");
  cfg = Default();
  // A list set to empty is a choice of its own and is written as keep = [], unlike a list never
  // set.
  cfg.agent.keep = std::vector<std::string>{};
  cfg.tools.bash_timeout_seconds = 0;  // no cap: differs from unset (120)
  EXPECT_EQ(RenderTOMLProjectDelta(&cfg), "[agent]\nkeep = []\n\n[tools]\nbash_timeout_seconds = 0\n\n");
  cfg = Default();
  // An override with no fields set still makes the map non-empty, so the key is written with an
  // empty table body.
  cfg.providers[0].model_overrides["m"] = {};
  EXPECT_NE(RenderTOMLProjectDelta(&cfg).find("model_overrides   = {  }\n"), std::string::npos);
  // A resolved key makes the built-in list differ, but never reaches the text.
  cfg = Default();
  cfg.providers[0].api_key = "sk-live-secret";
  // Both checks below are needed: the header proves that the providers were written, so the
  // missing key is not just the result of an empty delta.
  const std::string delta = RenderTOMLProjectDelta(&cfg);
  EXPECT_NE(delta.find("[[providers]]"), std::string::npos);
  EXPECT_EQ(delta.find("sk-live-secret"), std::string::npos);
}

}  // namespace
}  // namespace kestrune::config
