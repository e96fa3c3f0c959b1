// The plugin packages page through the App's bound methods with local package folders,
// the real installer and the test MCP server as a package's server: what the page's
// options send, updates of linked packages, the doctor, a busy tab, and a package's
// server reaching sessions and leaving with the package.
#include <filesystem>

#include "desktop/settings/extensions_pages.h"
#include "desktop/settings/extensions_test_util.h"
#include "desktop/settings/settings_area.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_runtimes.h"
#include "event/event.h"
#include "i18n/testing.h"
#include "plugin/host.h"

namespace kestrune::desktop::testing {
namespace {

namespace fs = std::filesystem;
using fileutil::testing::ReadFileOrDie;

class PluginPageTest : public ExtensionsTest {
 protected:
  // A package "fmt" with one skill at dir.
  std::string SkillPackage(const std::string& dir) {
    Put(dir + "/skills/fmt/SKILL.md", "---\nname: fmt\ndescription: formats\n---\nbody\n");
    WritePackage(dir, "fmt", Json{{"skills", Json::array({"skills"})}});
    return dir;
  }
  // A package whose MCP server is the test server, recording its starts.
  std::string ServerPackage(const std::string& dir, const std::string& server) {
    Json servers{{server, Json{{"command", "python3"},
                               {"args", Json::array({FakeServerPath()})},
                               {"env", Json{{"FAKE_DIR", FakeDir(server)}}}}}};
    WritePackage(dir, "srvpkg", Json{{"mcpServers", servers}});
    return dir;
  }
  std::shared_ptr<control::SessionAPI> ActiveCtrl() { return app_->tab_registry().TabAndCtrlByID("").second; }
  static bool Connected(const std::shared_ptr<control::SessionAPI>& ctrl, const std::string& server) {
    auto host = ctrl ? ctrl->Host() : nullptr;
    if (!host) return false;
    auto names = host->ServerNames();
    return std::find(names.begin(), names.end(), server) != names.end();
  }
  // Waits, within a generous bound, until the server's state in ctrl is want.
  static bool WaitConnected(const std::shared_ptr<control::SessionAPI>& ctrl, const std::string& server,
                            bool want) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Connected(ctrl, server) != want && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return Connected(ctrl, server) == want;
  }
  static Json FirstAction(const Json& answer) {
    return answer.is_object() && answer["actions"].is_array() && !answer["actions"].empty()
               ? answer["actions"][0]
               : Json(nullptr);
  }
};

// What the page's options turn into: "link" a linked install, a blank "name" nothing
// (the manifest's name stays), and "dryRun" a plan that still drops the cached skill
// roots and rebuilds the active tab.
TEST_F(PluginPageTest, TheOptionsOfThePageReachTheInstaller) {
  WriteUser("");
  MakeApp();
  auto tab = OpenTab("t1");
  const std::string pkg = SkillPackage(home_.Join("pkg"));

  struct Case {
    const char* what;
    Json options;
    std::string mode, name;
  } cases[] = {
      {"no options", Json::object(), "copy", "fmt"},
      {"link", Json{{"link", true}}, "link", "fmt"},
      {"link false", Json{{"link", false}}, "copy", "fmt"},
      {"a blank name", Json{{"name", "   "}}, "copy", "fmt"},
      {"a name", Json{{"name", "renamed"}}, "copy", "renamed"},
  };
  for (const auto& c : cases) {
    Json plan = Plan(pkg, c.options);
    ASSERT_TRUE(plan.is_object()) << c.what;
    EXPECT_EQ(plan["status"], "planned") << c.what << plan.dump();
    EXPECT_EQ(plan["mode"], c.mode) << c.what << plan.dump();
    EXPECT_EQ(FirstAction(plan).value("name", ""), c.name) << c.what << plan.dump();
  }

  // The roots view is cached with a clock that never moves: only a drop shows the
  // skill added on disk below.
  auto now = std::chrono::steady_clock::now();
  app_->settings().extensions().SetSkillRootsClock([&] { return now; });
  const std::string root = home_.Join("cached-root");
  fs::create_directories(root);
  ASSERT_EQ(CallError("AddSkillPath", Json::array({root})), "");
  auto count_under = [&] {
    Json view = *Call("SkillsSettings");
    for (const auto& r : view["skillRoots"])
      if (r["dir"] == root) return r["skills"].get<int>();
    return -1;
  };
  ASSERT_EQ(count_under(), 0);
  Put(root + "/late/SKILL.md", "---\nname: late\ndescription: d\n---\nbody\n");
  ASSERT_EQ(count_under(), 0);
  auto before = tab->ctrl;
  auto dry = Call("InstallPlugin", Json::array({pkg, Json{{"dryRun", true}, {"planId", "ignored"}}}));
  ASSERT_TRUE(dry) << dry.error().Text();
  EXPECT_EQ((*ParseJson(dry->get<std::string>()))["status"], "planned");
  EXPECT_EQ(Call("Plugins")->dump(), "[]");
  EXPECT_TRUE(window_.MessageDialogs().empty());
  EXPECT_NE(tab->ctrl, before) << "a dry run rebuilds the active tab";
  EXPECT_EQ(count_under(), 1) << "a dry run drops the cached roots";
}

// A linked package stays the user's folder; its update plans and then reinstalls it by
// copy over the installed one, after the owner's yes.
TEST_F(PluginPageTest, AnUpdateReinstallsALinkedPackageByCopy) {
  WriteUser("");
  MakeApp();
  auto tab = OpenTab("t1");
  const std::string pkg = SkillPackage(home_.Join("linked"));
  ASSERT_EQ(Install(pkg, Json{{"link", true}}), "");
  Json rows = *Call("Plugins");
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["root"], pkg) << "a link installs the folder itself";

  // A name that is not installed is refused in the interface's language of the call.
  for (const auto& [lang, words] : {std::pair{&i18n::English(), "plugin \"fmtx\" is not installed"},
                                    {&i18n::SimplifiedChinese(), "插件 \"fmtx\" 未安装"},
                                    {&i18n::TraditionalChinese(), "外掛程式 \"fmtx\" 未安裝"}}) {
    i18n::testing::ScopedInterface said(*lang);
    EXPECT_EQ(CallError("UpdatePlugin", Json::array({"fmtx"})), words);
  }

  // Without a plan id the update only plans: by copy, over the existing package.
  auto planned = Call("UpdatePlugin", Json::array({"fmt"}));
  ASSERT_TRUE(planned) << planned.error().Text();
  Json plan = *ParseJson(planned->get<std::string>());
  EXPECT_EQ(plan["status"], "planned") << plan.dump();
  EXPECT_EQ(plan["mode"], "copy") << plan.dump();
  EXPECT_EQ((*Call("Plugins"))[0]["root"], pkg);
  // Applied with its plan id: a copy in the package store replaces the link, and the
  // user's folder is left where it was.
  Answer("Install");
  auto done = Call("UpdatePlugin", Json::array({"fmt", plan["planId"]}));
  ASSERT_TRUE(done) << done.error().Text();
  rows = *Call("Plugins");
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  const std::string copied = rows[0]["root"];
  EXPECT_NE(copied, pkg);
  EXPECT_TRUE(copied.starts_with(home_.Join("config"))) << copied;
  EXPECT_TRUE(fs::exists(copied + "/skills/fmt/SKILL.md"));
  EXPECT_TRUE(fs::exists(pkg + "/kestrune-plugin.json"));
  EXPECT_EQ(rows[0].value("error", ""), "");
  // A second update of the copy is again a replacement, not a refusal of a taken name.
  plan = *ParseJson(Call("UpdatePlugin", Json::array({"fmt"}))->get<std::string>());
  EXPECT_EQ(plan["status"], "planned") << plan.dump();
}

// The doctor reports through the row: a name not installed, and a package folder that
// went away.
TEST_F(PluginPageTest, TheDoctorReportsAMissingPackageFolder) {
  WriteUser("");
  MakeApp();
  auto tab = OpenTab("t1");
  const std::string pkg = SkillPackage(home_.Join("gone"));
  ASSERT_EQ(Install(pkg, Json{{"link", true}}), "");
  EXPECT_FALSE(Call("PluginDoctor", Json::array({"fmt"}))->contains("error"));
  EXPECT_EQ(Call("PluginDoctor", Json::array({"  nope  "}))->dump(),
            R"({"name":"nope","error":"plugin is not installed"})");
  fs::remove_all(pkg);
  Json doctor = *Call("PluginDoctor", Json::array({" fmt "}));
  EXPECT_EQ(doctor["name"], "fmt");
  EXPECT_EQ(doctor["root"], pkg);
  const std::string err = doctor.value("error", "");
  // The listing reads the folder first, so its reader's words are the answer.
  EXPECT_EQ(err, "no kestrune-plugin.json or .codex-plugin/plugin.json found");
  // The list shows the same row.
  EXPECT_EQ((*Call("Plugins"))[0].value("error", ""), err);
}

// The rows the page lists, byte for byte: a package with every part (its details in
// the manifest's order, its warnings), the same row once its folder went away (the
// reader's error last), and the doctor's row for a name not installed.
TEST_F(PluginPageTest, TheRowsThePageListsKeepTheirBytes) {
  WriteUser("");
  MakeApp();
  auto tab = OpenTab("t1");
  const std::string pkg = home_.Join("full");
  Put(pkg + "/skills/fmt/SKILL.md", "---\nname: fmt\ndescription: formats\n---\nbody\n");
  Put(pkg + "/kestrune-plugin.json",
      R"({"name":"full","version":"2.1","description":"all parts","skills":["skills"],)"
      R"("hooks":{"Stop":[{"command":"echo done","description":"says done"}]},)"
      R"("mcpServers":{"files":{"command":"mcp-files","args":["--root","."]}},"unknownPart":1})");
  Put(pkg + "/.claude/settings.json", R"({"hooks":{"Stop":[{"hooks":[{"type":"prompt","command":"x"}]}]}})");
  ASSERT_EQ(Install(pkg, Json{{"link", true}}), "");
  const std::string rows = Call("Plugins")->dump();
  EXPECT_EQ(rows, R"([{"name":"full","version":"2.1","description":"all parts","source":")" + pkg +
                      R"(","root":")" + pkg + R"(","manifestKind":"kestrune","enabled":true,"skills":1,"hooks":1,)"
                      R"("mcpServers":1,"skillDetails":[{"name":"fmt","description":"formats","path":")" + pkg +
                      R"(/skills/fmt/SKILL.md","invocation":"/fmt","runAs":"inline"}],)"
                      R"("hookDetails":[{"event":"Stop","command":"echo done","description":"says done"}],)"
                      R"("mcpServerDetails":[{"name":"files","transport":"stdio","command":"mcp-files"}],)"
                      R"("warnings":[".claude/settings.json: skipped unsupported hook type \"prompt\" for Stop"]}])");
  fs::remove_all(pkg);
  EXPECT_EQ(Call("PluginDoctor", Json::array({"full"}))->dump(),
            R"({"name":"full","version":"2.1","description":"all parts","source":")" + pkg + R"(","root":")" + pkg +
                R"(","manifestKind":"kestrune","enabled":true,"skills":0,"hooks":0,"mcpServers":0,)"
                R"("error":"no kestrune-plugin.json or .codex-plugin/plugin.json found"})");
  EXPECT_EQ(Call("PluginDoctor", Json::array({"nope"}))->dump(), R"({"name":"nope","error":"plugin is not installed"})");
}

// A tab waiting on its user refuses every package change before the installer runs:
// no dialog, no package, no record.
TEST_F(PluginPageTest, ABusyTabRefusesBeforeTheInstallerRuns) {
  WriteUser("");
  MakeApp();
  auto tab = OpenTab("t1");
  const std::string pkg = SkillPackage(home_.Join("pkg"));
  ASSERT_EQ(Install(pkg), "");
  const size_t asked = window_.MessageDialogs().size();
  const std::string other = home_.Join("other");
  Put(other + "/kestrune-plugin.json", R"({"name":"other","version":"1"})");
  Json plan = Plan(other);
  MakeBusy(tab);
  const std::string busy = BusyText("plugins");
  Answer("Install");
  EXPECT_EQ(CallError("InstallPlugin", Json::array({other, Json{{"planId", plan["planId"]}}})), busy);
  EXPECT_EQ(CallError("InstallPlugin", Json::array({other, Json{{"dryRun", true}}})), busy);
  EXPECT_EQ(CallError("UpdatePlugin", Json::array({"fmt"})), busy);
  EXPECT_EQ(CallError("RemovePlugin", Json::array({"fmt"})), busy);
  EXPECT_EQ(CallError("SetPluginEnabled", Json::array({"fmt", false})), busy);
  EXPECT_EQ(window_.MessageDialogs().size(), asked);
  Json rows = *Call("Plugins");
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["name"], "fmt");
  EXPECT_EQ(rows[0]["enabled"], true);
  EndBusy(tab);
}

// An installed package's MCP server starts in a newly built session; removing the
// package disconnects it there and leaves another project's server of the same name,
// and that project's file, alone.
TEST_F(PluginPageTest, APackagesServerComesAndGoesWithThePackage) {
  const std::string other_project = home_.Join("other-project");
  const std::string other_file = other_project + "/kestrune.toml";
  Put(other_file, FakePlugin("pkgsrv"));
  WriteUser("");
  MakeApp();
  auto tab = OpenTab("t1");
  EXPECT_FALSE(Connected(ActiveCtrl(), "pkgsrv"));
  const std::string pkg = ServerPackage(home_.Join("srvpkg"), "pkgsrv");
  ASSERT_EQ(Install(pkg), "");
  auto dialogs = window_.MessageDialogs();
  ASSERT_FALSE(dialogs.empty());
  EXPECT_NE(dialogs.back().message.find("python3"), std::string::npos) << dialogs.back().message;
  Json rows = *Call("Plugins");
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["mcpServers"], 1);

  // The rebuilt session and a tab built afresh both run it.
  auto ctrl = ActiveCtrl();
  EXPECT_TRUE(WaitConnected(ctrl, "pkgsrv", true));
  auto fresh = OpenTab("t2");
  EXPECT_TRUE(WaitConnected(fresh->ctrl, "pkgsrv", true));
  ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab("t1"));
  ctrl = ActiveCtrl();
  ASSERT_TRUE(WaitConnected(ctrl, "pkgsrv", true));

  const std::string other_before = ReadFileOrDie(other_file);
  // The process sits in the other project, as start-up can leave it.
  const fs::path cwd = fs::current_path();
  fs::current_path(other_project);
  const std::string removed = CallError("RemovePlugin", Json::array({"srvpkg"}));
  fs::current_path(cwd);
  ASSERT_EQ(removed, "");
  EXPECT_TRUE(WaitConnected(ctrl, "pkgsrv", false))
      << "the active controller disconnects the package's server";
  EXPECT_FALSE(Connected(ActiveCtrl(), "pkgsrv"));
  EXPECT_EQ(ReadFileOrDie(other_file), other_before);
  EXPECT_EQ(Call("Plugins")->dump(), "[]");
}

// The tab's own trusted project defines a server of the package's name: removing the
// package takes nothing out of that file, and the project's server runs on.
TEST_F(PluginPageTest, RemovingAPackageLeavesTheProjectsOwnServerOfThatName) {
  const std::string project_file = work_.Join("kestrune.toml");
  Put(project_file, FakePlugin("pkgsrv"));
  Trust({work_.path()});
  WriteUser("");
  MakeApp();
  auto tab = OpenTab("t1");
  ASSERT_TRUE(WaitConnected(ActiveCtrl(), "pkgsrv", true));
  ASSERT_EQ(Install(ServerPackage(home_.Join("srvpkg"), "pkgsrv")), "");
  const std::string before = ReadFileOrDie(project_file);
  ASSERT_EQ(CallError("RemovePlugin", Json::array({"srvpkg"})), "");
  EXPECT_EQ(ReadFileOrDie(project_file), before);
  EXPECT_TRUE(WaitConnected(ActiveCtrl(), "pkgsrv", true));
  EXPECT_EQ(Call("Plugins")->dump(), "[]");
}

}  // namespace
}  // namespace kestrune::desktop::testing
