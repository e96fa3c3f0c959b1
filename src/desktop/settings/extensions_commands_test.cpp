// The composer's command list and argument completion, and the combined capabilities
// view, through the App's bound methods against real tabs: custom commands, the test
// MCP server's prompts, the models of the configured providers and the servers of
// each tab's own workspace.
#include <filesystem>

#include "desktop/settings/extensions_test_util.h"
#include "desktop/tabs/tab.h"
#include "event/event.h"
#include "plugin/host.h"

namespace kestrune::desktop::testing {
namespace {

namespace fs = std::filesystem;

class ComposerTest : public ExtensionsTest {
 protected:
  // The labels of a completion and the hint of each.
  static std::map<std::string, std::string> Items(const Json& answer) {
    std::map<std::string, std::string> out;
    for (const auto& i : answer["items"]) out[i["label"]] = i["hint"];
    return out;
  }
  std::map<std::string, std::string> Complete(const std::string& line) {
    auto r = Call("SlashArgs", Json::array({line}));
    EXPECT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(r && (*r)["items"].is_array()) << line;
    return r ? Items(*r) : std::map<std::string, std::string>{};
  }
  // The command list once pred holds of it, within a generous bound.
  Json CommandsWhen(const std::function<bool(const Json&)>& pred) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    Json cmds = *Call("Commands");
    while (!pred(cmds) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      cmds = *Call("Commands");
    }
    return cmds;
  }
  static std::vector<Json> OfKind(const Json& cmds, const std::string& kind) {
    std::vector<Json> out;
    for (const auto& c : cmds)
      if (c["kind"] == kind) out.push_back(c);
    return out;
  }
};

TEST_F(ComposerTest, TheListCarriesHintsOnlyForCustomCommandsAndPromptsAsMcp) {
  WriteUser(FakePlugin("prompter", "", "FAKE_CAPS = '{\"tools\":{},\"prompts\":{}}'"));
  MakeApp();
  Json builtins = *Call("Commands");
  ASSERT_EQ(builtins.size(), 15u);
  for (const auto& c : builtins) {
    EXPECT_FALSE(c.contains("hint")) << c.dump();
    EXPECT_EQ(c["kind"], "builtin") << c.dump();
  }

  Put(work_.Join(".kestrune/commands/deploy.md"),
      "---\ndescription: ship it\nargument-hint: <env>\n---\nDeploy $1\n");
  Put(work_.Join(".kestrune/commands/plain.md"), "---\ndescription: no hint\n---\nbody\n");
  Put(home_.Join("skills-root/helper/SKILL.md"), "---\nname: helper\ndescription: helps\n---\nb\n");
  auto tab = OpenTab("t1");
  ASSERT_EQ(CallError("AddSkillPath", Json::array({home_.Join("skills-root")})), "");
  Json cmds = CommandsWhen([](const Json& cs) { return !OfKind(cs, "mcp").empty(); });
  ASSERT_EQ(Json(std::vector<Json>(cmds.begin(), cmds.begin() + 15)).dump(), builtins.dump());
  std::map<std::string, Json> custom;
  for (const auto& c : OfKind(cmds, "custom")) custom[c["name"]] = c;
  ASSERT_TRUE(custom.contains("deploy")) << cmds.dump();
  EXPECT_EQ(custom["deploy"].dump(),
            R"({"name":"deploy","description":"ship it","hint":"<env>","kind":"custom"})");
  ASSERT_TRUE(custom.contains("plain")) << cmds.dump();
  EXPECT_FALSE(custom["plain"].contains("hint"));
  auto skills = OfKind(cmds, "skill");
  ASSERT_FALSE(skills.empty()) << cmds.dump();
  for (const auto& s : skills) EXPECT_FALSE(s.contains("hint")) << s.dump();
  auto prompts = OfKind(cmds, "mcp");
  ASSERT_EQ(prompts.size(), 1u) << cmds.dump();
  EXPECT_EQ(prompts[0].dump(), R"({"name":"mcp__prompter__review","description":"Reviews.","kind":"mcp"})");

  // A tab whose workspace and user file configure no server has no prompts to offer.
  WriteUser("");
  const std::string bare = home_.Join("bare");
  fs::create_directories(bare);
  auto plain = OpenTab("t2", bare);
  Json none = *Call("Commands");
  EXPECT_TRUE(OfKind(none, "mcp").empty()) << none.dump();
  EXPECT_TRUE(Complete("/mcp show ").empty());
}

TEST_F(ComposerTest, CompletionTakesModelsProvidersAndTheTabsOwnServers) {
  WriteUser(ProviderTable("multi", "a") + "models = [\"a\", \"b\", \"c\"]\n");
  // Two projects, each with a server of its own that waits to be connected.
  const std::string other = home_.Join("other");
  Put(work_.Join("kestrune.toml"), FakePlugin("mine", "auto_start = false\n"));
  Put(other + "/kestrune.toml", FakePlugin("theirs", "auto_start = false\n"));
  Trust({work_.path(), other});
  MakeApp();
  auto tab = OpenTab("t1");

  struct Case {
    std::string line;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"/model ", {{"loop/m", "current"}, {"multi/a", ""}, {"multi/b", ""}, {"multi/c", ""}}},
      {"/provider ", {{"loop", "current"}, {"multi", ""}}},
      {"/mcp connect ", {{"mine", "configured"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Complete(c.line), c.want) << c.line;
  auto subs = Complete("/mcp ");
  for (const char* s : {"add", "connect", "show", "tools", "remove"}) EXPECT_TRUE(subs.contains(s)) << s;
  auto shown = Complete("/mcp show ");
  EXPECT_TRUE(shown.contains("mine"));
  EXPECT_FALSE(shown.contains("theirs"));
  // The provider with three models is offered once.
  auto r = Call("SlashArgs", Json::array({"/provider "}));
  EXPECT_EQ((*r)["items"].size(), 2u) << r->dump();

  // A bare model name marks no model, while its provider is still the current one.
  auto bare = OpenTab("bare");
  bare->settings.model = "m";  // as the model selector leaves a bare name; nothing else runs on the tab
  auto models = Complete("/model ");
  ASSERT_FALSE(models.empty());
  for (const auto& [label, hint] : models) EXPECT_EQ(hint, "") << label;
  EXPECT_EQ(Complete("/provider ")["loop"], "current");

  // The other project's tab offers its own server and not this one's.
  auto theirs = OpenTab("t3", other);
  EXPECT_EQ(Complete("/mcp connect "), (std::map<std::string, std::string>{{"theirs", "configured"}}));
}

// The combined view holds exactly what the four pages show on their own.
TEST_F(ComposerTest, CapabilitiesJoinTheFourViews) {
  WriteUser(FakePlugin("capsrv"));
  MakeApp();
  auto empty = Call("Capabilities");
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)["skills"].dump(), "[]");
  EXPECT_EQ((*empty)["skillRoots"].dump(), "[]");
  EXPECT_EQ((*empty)["plugins"].dump(), "[]");

  Put(home_.Join("cap-skills/capskill/SKILL.md"), "---\nname: capskill\ndescription: d\n---\nb\n");
  const std::string pkg = home_.Join("cap-pkg");
  Put(pkg + "/skills/pkgskill/SKILL.md", "---\nname: pkgskill\ndescription: p\n---\nb\n");
  WritePackage(pkg, "cappkg", Json{{"skills", Json::array({"skills"})}});
  auto tab = OpenTab("t1");
  ASSERT_EQ(CallError("AddSkillPath", Json::array({home_.Join("cap-skills")})), "");
  ASSERT_EQ(Install(pkg), "");
  WaitStatus("capsrv", "connected");

  Json caps = *Call("Capabilities");
  Json skills = *Call("SkillsSettings");
  EXPECT_EQ(caps["skills"].dump(), skills["skills"].dump());
  EXPECT_EQ(caps["skillRoots"].dump(), skills["skillRoots"].dump());
  EXPECT_EQ(caps["plugins"].dump(), Call("Plugins")->dump());
  EXPECT_EQ(caps["servers"].size(), Rows().size());
  auto names = [](const Json& list) {
    std::set<std::string> out;
    for (const auto& v : list) out.insert(v.value("name", ""));
    return out;
  };
  EXPECT_TRUE(names(caps["skills"]).contains("capskill")) << caps["skills"].dump();
  EXPECT_TRUE(names(caps["skills"]).contains("pkgskill")) << caps["skills"].dump();
  EXPECT_EQ(names(caps["plugins"]), std::set<std::string>{"cappkg"});
  EXPECT_TRUE(RowOf(caps["servers"], "capsrv").is_object()) << caps["servers"].dump();
  bool root = false;
  for (const auto& r : caps["skillRoots"]) root = root || r["dir"] == home_.Join("cap-skills");
  EXPECT_TRUE(root) << caps["skillRoots"].dump();
}

}  // namespace
}  // namespace kestrune::desktop::testing
