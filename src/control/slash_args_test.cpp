// Slash argument completion: which items an input offers, from where they replace it,
// and the hints in each language of the catalogue.
#include "control/slash_args.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/home_test_util.h"
#include "fileutil/test_util.h"
#include "i18n/messages.h"

namespace kestrune::control {
namespace {

// Sets the two fields that completion reads, the name and the scope; the rest keep their defaults.
skill::Skill NamedSkill(std::string name, std::string scope) {
  skill::Skill s;
  s.name = std::move(name);
  s.scope = std::move(scope);
  return s;
}

// A session whose lists overlap on purpose, so that the cases below can tell which list an answer
// came from.
SlashArgContext Snapshot() {
  SlashArgContext c;
  c.Skills = {NamedSkill("review", "builtin"), NamedSkill("deploy", "project")};
  c.DisabledSkills = {NamedSkill("legacy", "global")};
  c.MCPServers = {"alpha"};
  // Repeats "alpha" from the connected list and adds an empty name; "/mcp show " must give "alpha"
  // once and leave the empty one out.
  c.ConfiguredMCP = {"alpha", "beta", ""};
  c.DisconnectedMCP = {"beta", "gamma"};
  c.Models = {"p/m1", "p/m2", "q/x"};
  // The second of three models, so a mark that went to the first entry by mistake would show.
  c.CurrentModel = "p/m2";
  c.Providers = {"p", "q"};
  c.CurrentProvider = "q";
  c.Plugins = {"tools-pack"};
  return c;
}

// Keeps the order of the items, so the comparisons below check the order as well as the choice.
std::vector<std::string> Labels(const SlashArgResult& r) {
  std::vector<std::string> out;
  for (const auto& i : r.items) out.push_back(i.Label);
  return out;
}

// Covers the split of the input, the choice of builder and the filter together. The expected
// offset counts bytes and a tab counts as one, so "/mcp", a tab and "co" give 5.
TEST(SlashArgItems, WhatAnInputOffers) {
  const SlashArgContext ctx = Snapshot();
  // Both the expected labels and their order for an empty first argument of "/mcp".
  const std::vector<std::string> mcp_words = {"add", "connect", "show", "tools", "remove", "import"};
  struct Case {
    std::string input;
    std::vector<std::string> labels;
    size_t from;
  } cases[] = {
      {"/mcp", {}, 0},
      {"/mcp ", mcp_words, 5},
      {"/mcp co", {"connect"}, 5},
      {"/mcp CO", {"connect"}, 5},
      {"/mcp connect ", {"beta", "gamma"}, 13},
      {"/mcp connect a ", {}, 15},
      {"/mcp add srv --e", {"--env"}, 13},
      {"/mcp add srv -", {"--http", "--sse", "--env", "--header"}, 13},
      {"/mcp add x", {}, 9},
      {"/mcp show ", {"alpha", "beta", "gamma"}, 10},
      {"/mcp rm ", {"alpha"}, 8},
      {"/mcp import", {}, 5},  // typed in full, its insert has no blank
      {"/goal status", {}, 6},
      {"/goal --research", {"--research"}, 6},
      {"/theme d", {"dark"}, 7},
      {"/MCP co", {}, 5},
      {"/mc co", {}, 4},
      {"/reasoning-language ", {"auto", "zh", "en"}, 20},
      {"/reasoning-languages ", {}, 21},  // 20 bytes
      {"/mcp\tco", {"connect"}, 5},
      {"/skills\tenable  ", {"legacy"}, 16},
      {"/skills enable ", {"legacy"}, 15},
      {"/skills Enable ", {}, 15},
      {"/skill cat ", {"review", "deploy"}, 11},
      {"/skills disable d", {"deploy"}, 16},
      {"/skills show review x", {}, 20},
      {"/skill ", {"show", "enable", "disable", "new", "paths"}, 7},
      {"/plugins cat ", {"tools-pack"}, 13},
      {"/plugins list ", {}, 14},
      {"/plugin ", {"show"}, 8},
      {"/model p/", {"p/m1", "p/m2"}, 7},
      {"/provider ", {"p", "q"}, 10},
      {"/memory-v5 o", {"off", "observe", "on"}, 11},
      {"/auto-plan ", {"off", "on"}, 11},
      {"/language ", {"auto", "en", "zh"}, 10},
      {"/hooks t", {"trust"}, 7},
      {"/hooks list ", {}, 12},
      {"/nosuch ", {}, 8},
  };
  for (const auto& c : cases) {
    SlashArgResult r = SlashArgItems(c.input, ctx);
    EXPECT_EQ(Labels(r), c.labels) << c.input;
    // Checked for inputs without items too: "/nosuch " offers nothing but still reports 8, while
    // "/mcp", having no blank, reports 0.
    EXPECT_EQ(r.from, c.from) << c.input;
  }
}

TEST(SlashArgItems, InsertsHintsAndDescent) {
  const SlashArgContext ctx = Snapshot();
  // Gives a default item when nothing is offered, so comparing with an empty SlashItem checks for
  // an empty list without indexing into it.
  auto first = [&](std::string_view input) {
    SlashArgResult r = SlashArgItems(input, ctx);
    return r.items.empty() ? SlashItem{} : r.items.front();
  };
  // A sub-command with completions of its own: the insert ends in a blank and the last field,
  // Descend, is true.
  EXPECT_EQ(first("/mcp a"), (SlashItem{"add", "add ", "connect a server", true}));
  EXPECT_EQ(first("/mcp i"), (SlashItem{"import", "import", "import MCP servers from cc-switch", false}));
  EXPECT_EQ(first("/mcp connect "), (SlashItem{"beta", "beta", "configured", false}));
  EXPECT_EQ(first("/mcp remove "), (SlashItem{"alpha", "alpha", "connected", false}));
  // A flag also inserts a blank, but Descend stays false because no list follows it.
  EXPECT_EQ(first("/goal --s"), (SlashItem{"--simple", "--simple ", "force lightweight Goal", false}));
  // Typed out, yet offered: its insert adds a blank.
  EXPECT_EQ(first("/skills new"), (SlashItem{"new", "new ", "scaffold a new skill", false}));
  EXPECT_EQ(first("/skills enable "), (SlashItem{"legacy", "legacy", "skill for all projects", false}));
  EXPECT_EQ(first("/plugins s"), (SlashItem{"show", "show ", "show plugin capabilities and usage", true}));
  // A style typed in full is dropped, since its insert would change nothing; the shorter "mid" in
  // the next check still finds it.
  EXPECT_EQ(first("/theme midnight"), (SlashItem{}));
  EXPECT_EQ(first("/theme mid"), (SlashItem{"midnight", "midnight", "dark · quiet violet accent", false}));
  EXPECT_EQ(first("/theme l"), (SlashItem{"light", "light", "mode · force light shell", false}));
  // The same rule for a name from the session: "p/m2" equals its insert, and no other model begins
  // with it.
  EXPECT_EQ(first("/model p/m2").Label, "");
  EXPECT_EQ(SlashArgItems("/model ", ctx).items[1], (SlashItem{"p/m2", "p/m2", "current", false}));
  // The current provider is "q", so "p" in front must stay without a hint and the mark must appear
  // on the second item.
  EXPECT_EQ(SlashArgItems("/provider ", ctx).items[0].Hint, "");
  EXPECT_EQ(SlashArgItems("/provider ", ctx).items[1].Hint, "current");
}

// The catalogue's hints are read when the items are built, in the active language.
TEST(SlashArgItems, HintsFollowTheCatalogue) {
  const SlashArgContext ctx = Snapshot();
  // The hint is that of the last item offered. "/auto-plan o" matches "off" and "on" and so
  // expects the words for "on"; "/theme l" expects those for "linen", which comes after "light".
  struct Case {
    const i18n::Messages* messages;
    std::string input, hint;
  } cases[] = {
      {&i18n::English(), "/hooks l", "list active hooks"},
      {&i18n::SimplifiedChinese(), "/hooks l", "列出生效的 hooks"},
      {&i18n::TraditionalChinese(), "/hooks l", "列出生效的 hooks"},
      {&i18n::SimplifiedChinese(), "/mcp rem", "断开一个服务器"},
      {&i18n::TraditionalChinese(), "/mcp rm ", "已連線"},
      {&i18n::TraditionalChinese(), "/skills p", "顯示發現路徑"},
      {&i18n::SimplifiedChinese(), "/model p/m2", ""},
      {&i18n::SimplifiedChinese(), "/model p/m", "当前"},
      {&i18n::TraditionalChinese(), "/language a", "從 KESTRUNE_LANG / 系統 locale 自動偵測"},
      {&i18n::SimplifiedChinese(), "/goal st", "显示当前目标"},
      {&i18n::TraditionalChinese(), "/goal --si", "強制使用輕量目標"},
      {&i18n::English(), "/goal cl", "stop goal mode"},
      {&i18n::SimplifiedChinese(), "/skill en", "启用一个已停用的 skill"},
      {&i18n::TraditionalChinese(), "/skill dis", "停用一個已啟用的 skill"},
      {&i18n::SimplifiedChinese(), "/theme l", "浅色 · 低调珊瑚色点缀"},
      {&i18n::TraditionalChinese(), "/theme d", "模式 · 強制深色介面"},
      {&i18n::English(), "/theme gl", "light · cool blue accent"},
      {&i18n::SimplifiedChinese(), "/auto-plan o", "遇到复杂任务时自动进入计划模式"},
      {&i18n::English(), "/auto-plan of", "manual plan mode only"},
      {&i18n::TraditionalChinese(), "/memory-v5 ob", "只學習，不注入 IR"},
      {&i18n::SimplifiedChinese(), "/memory-v5 st", "查看 Memory v5 的当前状态"},
      {&i18n::TraditionalChinese(), "/reasoning-language z", "可見的推理優先用中文"},
      {&i18n::English(), "/reasoning-language e", "prefer English visible reasoning"},
  };
  for (const auto& c : cases) {
    // Switched before the items are built, because the builders read the active messages at that
    // moment.
    i18n::SetCurrent(*c.messages);
    SlashArgResult r = SlashArgItems(c.input, ctx);
    // An input whose item is already typed in full, such as "/model p/m2", offers nothing and is
    // compared as an empty hint.
    std::string got = r.items.empty() ? "" : r.items.back().Hint;
    EXPECT_EQ(got, c.hint) << c.input;
  }
  // Back to English, because other tests here compare English hints without choosing a language
  // first.
  i18n::SetCurrent(i18n::English());
}

// A skill's hint says where it was found in words of the active language; a scope
// the catalogue has no words for is shown as the store named it.
TEST(SlashArgItems, ASkillsHintSaysWhereItWasFound) {
  SlashArgContext ctx = Snapshot();
  // One skill for each scope that has words in the catalogue, and last one whose scope has none;
  // "plugin-pack" must come out unchanged in all three languages.
  ctx.Skills = {NamedSkill("review", "builtin"), NamedSkill("deploy", "project"),
                NamedSkill("notes", "global"), NamedSkill("lint", "custom"),
                NamedSkill("odd", "plugin-pack")};
  struct Case {
    const i18n::Messages* messages;
    std::vector<std::string> hints;
  } cases[] = {
      {&i18n::English(),
       {"built-in skill", "skill for this project", "skill for all projects", "skill from an added folder",
        "plugin-pack"}},
      {&i18n::SimplifiedChinese(),
       {"内置 skill", "适用于此项目的 skill", "适用于所有项目的 skill", "来自添加的文件夹的 skill", "plugin-pack"}},
      {&i18n::TraditionalChinese(),
       {"內建 skill", "適用於此專案的 skill", "適用於所有專案的 skill", "來自新增的資料夾的 skill", "plugin-pack"}},
  };
  for (const auto& c : cases) {
    i18n::SetCurrent(*c.messages);
    // These three sub-commands draw on the enabled skills, so they must give the same hints in the
    // same order.
    for (const char* input : {"/skill show ", "/skill cat ", "/skills disable "}) {
      std::vector<std::string> hints;
      // The loop binds to a member of the returned result, which keeps that temporary alive until
      // the loop ends.
      for (const SlashItem& item : SlashArgItems(input, ctx).items) hints.push_back(item.Hint);
      EXPECT_EQ(hints, c.hints) << input;
    }
  }
  i18n::SetCurrent(i18n::English());
}

// "/effort" resolves the model in the session's workspace, and only there.
class EffortCompletion : public config::testing::PrivateHomeTest {
 protected:
  // The base class is built first, so home_ already exists when the path for the variable is
  // formed from it.
  EffortCompletion() : kh_("KESTRUNE_HOME", home_.Join("kh")) {
    std::filesystem::create_directories(home_.Join("kh"));
    // One provider "ds" with one model "m", which the tests name as "ds/m". It lies in the private
    // home, not in the workspace.
    fileutil::testing::WriteFileOrDie(home_.Join("kh/config.toml"),
                                      "[[providers]]\nname = \"ds\"\nkind = \"openai\"\n"
                                      "base_url = \"http://127.0.0.1:9/v1\"\nmodel = \"m\"\n"
                                      "reasoning_protocol = \"deepseek\"\n",
                                      0600);
  }
  // Takes the context by value, so a test can go on changing its own between calls.
  std::vector<std::string> Levels(SlashArgContext ctx) { return Labels(SlashArgItems("/effort ", ctx)); }

  ScopedEnv kh_;
  // Serves as the session's workspace. The test leaves it without a configuration of its own until
  // its last step, so the provider above comes from the home.
  fileutil::testing::TempDir ws_;
};

TEST_F(EffortCompletion, LevelsOfTheWorkspacesModel) {
  const std::vector<std::string> no_entry;  // nothing to offer without an entry
  SlashArgContext ctx;
  ctx.WorkspaceRoot = ws_.path();
  // The workspace is set but the model is empty, which ends the lookup before any configuration is
  // loaded.
  EXPECT_EQ(Levels(ctx), no_entry);  // no model
  ctx.CurrentModel = "ds/m";
  // The levels come from the provider's entry, so "disabled" is offered here although the hint
  // table does not know it.
  EXPECT_EQ(Levels(ctx), (std::vector<std::string>{"auto", "disabled", "high", "max"}));
  SlashArgResult r = SlashArgItems("/effort m", ctx);
  // An assertion rather than an expectation: the next line reads items[0], which must exist.
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0], (SlashItem{"max", "max", "maximum reasoning", false}));
  EXPECT_EQ(SlashArgItems("/effort d", ctx).items[0].Hint, "");  // no hint for "disabled"
  i18n::SetCurrent(i18n::SimplifiedChinese());
  EXPECT_EQ(SlashArgItems("/effort m", ctx).items[0].Hint, "最高推理");
  i18n::SetCurrent(i18n::TraditionalChinese());
  EXPECT_EQ(SlashArgItems("/effort a", ctx).items[0].Hint, "使用模型預設值");
  i18n::SetCurrent(i18n::English());
  ctx.WorkspaceRoot = "";  // without a workspace the model resolves to nothing
  EXPECT_EQ(Levels(ctx), no_entry);
  // The workspace is put back and the model is still "ds/m", so the empty result that follows can
  // come only from the broken file.
  ctx.WorkspaceRoot = ws_.path();
  fileutil::testing::WriteFileOrDie(ws_.Join("kestrune.toml"), "[[providers]\n", 0644);  // does not load
  EXPECT_EQ(Levels(ctx), no_entry);
}

}  // namespace
}  // namespace kestrune::control
