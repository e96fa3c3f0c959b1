// The plugin packages page in Chromium against the started App: a package folder is
// planned and its commands shown, installed only by the plan's identity after the
// window's recorded confirmation, disabled, checked and removed; a package changed
// between the plan shown and its install is refused in the installer's words and shown
// anew; package texts holding markup stay text.
#include <httplib.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <span>

#include "config/plugin_packages.h"
#include "desktop/settings/extensions_pages.h"
#include "desktop/settings/plugin_packages.h"
#include "desktop/settings/settings_area.h"
#include "desktop/tabs/tab_meta.h"
#include "event/event.h"
#include "i18n/shown_texts.h"
#include "netclient/serve_test.h"
#include "pagetest/own_words.h"
#include "pagetest/page_scenarios.h"
#include "pagetest/walk_check.h"
#include "pluginpkg/installed.h"

namespace kestrune::frontend {
namespace {

using testing::BrowserRun;
using testing::Click;
using testing::Eval;
using testing::Steps;
using testing::WaitFor;
using testing::WaitText;

constexpr const char* kPluginsBody = ".settings-page[data-page=plugins] .plugins";
constexpr const char* kPluginHostileHook = "echo \"<img src=x onerror=window.__pwned.push('hook')>\" >/dev/null";
constexpr const char* kPluginHostileText = "<b>bold</b><script>window.__pwned.push('text')</script>";

// What the page shows of the plan and of the packages, and whatever on the page could
// run script.
constexpr const char* kPluginsShown = R"js(() => {
  const page = document.querySelector(".settings-page[data-page=plugins]");
  const texts = (s) => [...page.querySelectorAll(s)].map((e) => e.textContent);
  return {
    planId: page.querySelector(".plugin-plan")?.dataset.planId ?? "",
    hooks: texts(".plugin-plan-hooks li"),
    mcp: texts(".plugin-plan-mcp li"),
    risks: texts(".plugin-plan-risks li"),
    lead: texts(".plugin-plan-lead"),
    rows: [...page.querySelectorAll(".plugin-row")].map((r) => ({
      name: r.dataset.name, enabled: r.dataset.enabled,
      counts: r.querySelector(".plugin-counts")?.textContent ?? "",
      text: r.textContent,
    })),
    status: page.querySelector(".plugins-status")?.textContent ?? "",
    handlers: [...page.querySelectorAll("*")].flatMap((e) => [...e.attributes].filter((x) => x.name.startsWith("on")).map((x) => e.tagName)),
    active: [...page.querySelectorAll("img, script, iframe, object, embed, svg, b, style")].map((e) => e.tagName),
  };
})js";

class PluginsPage : public testing::LiveApp {
 protected:
  // The program's start-up hands the installed packages to the configuration.
  PluginsPage() { desktop::InstallExtensionConfigSources(); }
  ~PluginsPage() override { config::SetPluginPackageSource(nullptr); }

  // A package folder with one skill, one hook running hook_command and the test MCP
  // server, whose description holds markup.
  std::string WritePackage(const std::string& name, const std::string& hook_command,
                           const std::string& folder = "") {
    const std::string pkg = dir_.Join("packages/" + (folder.empty() ? name : folder));
    std::filesystem::create_directories(pkg + "/skills/fmt");
    Write(pkg + "/skills/fmt/SKILL.md",
          std::string("---\nname: fmt\ndescription: formats ") + kPluginHostileText + "\n---\nbody\n");
    Json manifest{{"name", name},
                  {"version", "1.0"},
                  {"description", kPluginHostileText},
                  {"skills", Json::array({"skills"})},
                  {"hooks", {{"Stop", Json::array({{{"command", hook_command}}})}}},
                  {"mcpServers",
                   {{"fmtd", {{"command", "python3"}, {"args", Json::array({FakeServer()})}}}}}};
    Write(pkg + "/kestrune-plugin.json", manifest.dump());
    return pkg;
  }
  static std::string FakeServer() { return std::string(KESTRUNE_PLUGIN_TESTDATA) + "/fake_mcp_server.py"; }
  void Answer(const std::string& pressed) {
    shell::RecordingWindow::Answers a;
    a.pressed_button = pressed;
    window_.SetAnswers(a);
  }
  // One page load with the settings window opened on the plugins page, as the menu
  // opens it.
  Result<BrowserRun> OnPluginsPage(Json actions, const std::string& shot) {
    EXPECT_FALSE(page_.Emit("app:open-settings", Json::object()));
    // The window opens on its first page; the plugins page is chosen from its list.
    constexpr const char* kNavItem = "#settings:not([hidden]) .settings-nav-item[data-page=plugins]";
    Json all = Steps({WaitFor(kNavItem), Click(kNavItem), WaitFor(kPluginsBody)});
    for (Json& a : actions) all.push_back(std::move(a));
    auto run = page_.Run(all, 0, testing::OutputPath("settings-plugins-" + shot + ".png"));
    if (run) {
      ExpectOnlyBoundCalls(*run);
      EXPECT_EQ(run->observed["pwned"], Json::array());
    }
    return run;
  }
  static Json PlanSteps(const std::string& source) {
    return Steps({Json{{"fill", {"input[aria-label=Source]", source}}}, Click("button:text-is('Plan install')"),
                  WaitFor(".plugin-plan[data-status=planned]")});
  }
  Json Installed() { return app_.settings().extensions().plugins().Plugins(); }
  // The arguments of each call of the method the page made.
  static std::vector<Json> Sent(const BrowserRun& run, const std::string& method) {
    std::vector<Json> out;
    for (const Json& c : run.sent)
      if (c["name"] == method) out.push_back(c["args"]);
    return out;
  }
  static void ExpectInert(const Json& shown) {
    EXPECT_EQ(shown["handlers"], Json::array()) << shown;
    EXPECT_EQ(shown["active"], Json::array()) << shown;
  }
};

bool PluginContains(const Json& j, const std::string& part) {
  return j.is_string() ? j.get<std::string>().find(part) != std::string::npos : j.dump().find(part) != std::string::npos;
}

TEST_F(PluginsPage, AFolderIsPlannedInstalledAfterTheConfirmationDisabledCheckedAndRemoved) {
  REQUIRE_BROWSER();
  Start();
  const std::string pkg = WritePackage("fmt", kPluginHostileHook);
  shell::RecordingWindow::Answers answers;
  answers.pressed_button = "Install";
  answers.folder_path = pkg;
  window_.SetAnswers(answers);
  auto run = OnPluginsPage(
      Steps({WaitText(".plugin-none", "No plugin packages"), Click("button:text-is('Choose folder…')"),
             Json{{"waitValue", {"input[aria-label=Source]", "packages/fmt"}}},
             Click("button:text-is('Plan install')"), WaitFor(".plugin-plan[data-status=planned]"),
             WaitText(".plugin-plan-hooks li", "runs"), Eval(kPluginsShown),
             Click(".plugin-plan button:text-is('Install')"), WaitFor(".plugin-row[data-name=fmt][data-enabled=true]"),
             Eval(kPluginsShown),
             // An update is planned from the recorded source first, and applied by
             // that plan after the same confirmation.
             Click(".plugin-row[data-name=fmt] button:text-is('Update')"),
             WaitFor(".plugin-plan[data-status=planned] button:text-is('Update')"),
             WaitText(".plugin-plan-hooks li", "runs"), Click(".plugin-plan button:text-is('Update')"),
             WaitText(".plugins-status", "Updated"),
             Click(".plugin-row[data-name=fmt] button:text-is('Disable')"),
             WaitFor(".plugin-row[data-name=fmt][data-enabled=false]"),
             Click(".plugin-row[data-name=fmt] button:text-is('Check')"),
             WaitText(".plugin-row[data-name=fmt] .plugin-check", "no problems"), Eval(kPluginsShown)}),
      "install");
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->observed["notices"], Json::array());
  const Json& plan = run->results[0];
  ExpectInert(plan);
  // The plan names the hook's command and the server's command line, each as the
  // installer words it, apart from the other risks.
  ASSERT_EQ(plan["hooks"].size(), 1u) << plan;
  EXPECT_TRUE(PluginContains(plan["hooks"][0], "hook Stop runs")) << plan;
  EXPECT_TRUE(PluginContains(plan["hooks"][0], "onerror=window.__pwned")) << plan;
  ASSERT_EQ(plan["mcp"].size(), 1u) << plan;
  EXPECT_TRUE(PluginContains(plan["mcp"][0], "python3")) << plan;
  EXPECT_TRUE(PluginContains(plan["mcp"][0], "fake_mcp_server.py")) << plan;
  EXPECT_TRUE(PluginContains(plan["risks"], "registers shell hooks")) << plan;
  ASSERT_NE(plan["planId"], "");

  // The install sent the planned source with the identity of the plan shown, and
  // the window asked the owner with the same commands before anything was written.
  const std::vector<Json> installs = Sent(*run, "InstallPlugin");
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0][0], pkg);
  EXPECT_EQ(installs[0][1]["planId"], plan["planId"]) << installs[0];
  const auto dialogs = window_.MessageDialogs();
  ASSERT_GE(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "Install plugin package");
  EXPECT_TRUE(PluginContains(dialogs[0].message, "onerror=window.__pwned")) << dialogs[0].message;
  EXPECT_TRUE(PluginContains(dialogs[0].message, "fake_mcp_server.py")) << dialogs[0].message;

  // Listed enabled with its counts and details, every text as its characters.
  const Json& listed = run->results[1];
  ExpectInert(listed);
  ASSERT_EQ(listed["rows"].size(), 1u) << listed;
  EXPECT_EQ(listed["rows"][0]["enabled"], "true");
  EXPECT_EQ(listed["rows"][0]["counts"], "1 skill, 1 hook, 1 MCP server");
  EXPECT_TRUE(PluginContains(listed["rows"][0]["text"], kPluginHostileText)) << listed;
  EXPECT_TRUE(PluginContains(listed["rows"][0]["text"], "runs echo")) << listed;
  // The update: planned by name, then applied by the identity of its plan.
  const std::vector<Json> updates = Sent(*run, "UpdatePlugin");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0], Json::array({"fmt"}));
  ASSERT_EQ(updates[1].size(), 2u) << updates[1];
  EXPECT_EQ(updates[1][0], "fmt");
  EXPECT_NE(updates[1][1], "");
  ASSERT_EQ(window_.MessageDialogs().size(), 2u);
  const Json& checked = run->results[2];
  ExpectInert(checked);
  EXPECT_EQ(checked["rows"][0]["enabled"], "false");
  Json rows = Installed();
  ASSERT_EQ(rows.size(), 1u) << rows;
  EXPECT_EQ(rows[0]["enabled"], false);

  // Removing asks first; once confirmed the package is gone from the page and the store.
  Answer("Remove");
  auto removed = OnPluginsPage(Steps({WaitFor(".plugin-row[data-name=fmt]"),
                                      Click(".plugin-row[data-name=fmt] button:text-is('Remove')"),
                                      WaitText(".plugin-none", "No plugin packages")}),
                               "remove");
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_EQ(removed->observed["notices"], Json::array());
  EXPECT_EQ(Sent(*removed, "RemovePlugin"), std::vector<Json>{Json::array({"fmt"})});
  EXPECT_EQ(window_.MessageDialogs().back().title, "Remove plugin package");
  EXPECT_TRUE(PluginContains(window_.MessageDialogs().back().message, "\"fmt\"")) << window_.MessageDialogs().back().message;
  EXPECT_EQ(Installed(), Json::array());
  EXPECT_FALSE(std::filesystem::exists(pluginpkg::InstallRoot(dir_.Join("config"), "fmt")));
}

// A link is planned and sent as a link; a declined confirmation installs nothing and
// leaves the plan to press again.
// Refreshed, and a package disabled before that read answered: the read, answered
// last, leaves the package shown disabled.
TEST_F(PluginsPage, AnEarlierRefreshAnsweredLateLeavesThePackageAsChangedSince) {
  REQUIRE_BROWSER();
  Start();
  const std::string pkg = WritePackage("fmt", kPluginHostileHook);
  shell::RecordingWindow::Answers answers;
  answers.pressed_button = "Install";
  window_.SetAnswers(answers);
  page_.SetHeldAnswers({"Plugins"});
  auto run = OnPluginsPage(
      Steps({WaitText(".plugin-none", "No plugin packages"), PlanSteps(pkg), Click(".plugin-plan button:text-is('Install')"),
             WaitFor(".plugin-row[data-name=fmt][data-enabled=true]"), Json{{"hold", "Plugins"}},
             Click(".plugin-list-head button:text-is('Refresh')"), WaitHeld("Plugins", 1), Json{{"pass", "Plugins"}},
             Click(".plugin-row[data-name=fmt] button:text-is('Disable')"),
             WaitFor(".plugin-row[data-name=fmt][data-enabled=false]"),
             Eval(R"js(() => { window.__lateBefore = window.__handledAnswers.get("Plugins") ?? 0; return true; })js"),
             Json{{"releaseFirst", "Plugins"}},
             Eval(R"js(() => new Promise((done) => {
               const look = () => ((window.__handledAnswers.get("Plugins") ?? 0) > window.__lateBefore ? done(true) : setTimeout(look, 10));
               look();
             }))js"),
             Eval(R"js(() => [...document.querySelectorAll(".plugin-row")].map((r) =>
               [r.dataset.name, r.dataset.enabled, [...r.querySelectorAll(".plugin-actions button")].map((b) => b.textContent)[0]]))js")}),
      "late-refresh");
  ASSERT_TRUE(run) << run.error().Text();
  ASSERT_EQ(run->results.size(), 3u) << run->results;
  EXPECT_EQ(run->results[2], Json::parse(R"([["fmt", "false", "Enable"]])")) << run->results[2];
  // The late answer was the refresh's, from before the package was disabled.
  bool before = false;
  for (const Json& call : run->sent)
    if (call.value("name", "") == "Plugins" && call.value("answer", "").find("\"enabled\":true") != std::string::npos) before = true;
  EXPECT_TRUE(before) << "no read answered with the package enabled";
}

TEST_F(PluginsPage, ALinkDeclinedInstallsNothing) {
  REQUIRE_BROWSER();
  Start();
  const std::string pkg = WritePackage("fmt", "echo one");
  Answer("Cancel");
  auto run = OnPluginsPage(Steps({testing::Select("'Install by'", "link"), PlanSteps(pkg),
                                  WaitText(".plugin-plan-action", "(link)"),
                                  WaitText(".plugin-plan-risks li", "links a plugin package"),
                                  Click(".plugin-plan button:text-is('Install')"),
                                  WaitText(".plugins-status", "not confirmed"),
                                  WaitFor(".plugin-plan[data-status=planned] button:text-is('Install'):enabled"),
                                  Eval(kPluginsShown)}),
                           "declined");
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->observed["notices"], Json::array());
  EXPECT_EQ(run->results[0]["rows"], Json::array());
  EXPECT_EQ(Installed(), Json::array());
  EXPECT_EQ(window_.MessageDialogs().size(), 1u);
  const std::vector<Json> plans = Sent(*run, "PlanPluginInstall");
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0][1], (Json{{"link", true}})) << plans[0];
  const std::vector<Json> installs = Sent(*run, "InstallPlugin");
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0][1]["link"], true) << installs[0];
}

// Serves one address whose request rewrites a package's hook, so a page step can
// change the package between the plan shown and the press of "Install".
class PluginChanger {
 public:
  explicit PluginChanger(std::function<void()> change) {
    server_.Get("/change", [change](const httplib::Request&, httplib::Response& res) {
      change();
      res.set_content("changed", "text/plain");
    });
    port_ = serving_.Start();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/change"; }

 private:
  httplib::Server server_;
  testpeers::ServeThread serving_{server_};
  int port_ = 0;
};

// In Chinese, a declined confirmation is known by the refusal's kind and said in
// Chinese, with the plan left to press again. A refusal whose words only quote the
// English of a declined one (a package in a folder of that name, gone before the
// install) carries no kind and is said as the installer's refusal.
TEST_F(PluginsPage, InSimplifiedChineseADeclinedInstallIsKnownByItsKindNotItsWords) {
  REQUIRE_BROWSER();
  testing::WalkLanguageInConfig(config::UserConfigPath(), "zh");
  Start();
  const std::string pkg = WritePackage("fmt", "echo one", "was not confirmed");
  const std::string moved = dir_.Join("packages/elsewhere");
  PluginChanger changer([&] { std::filesystem::rename(pkg, moved); });
  ASSERT_NE(changer.url(), "http://127.0.0.1:-1/change");
  Answer("取消");
  constexpr const char* kStatus = R"js(() => document.querySelector(".plugins-status").textContent)js";
  auto run = OnPluginsPage(
      Steps({Json{{"fill", {"input[aria-label=来源]", pkg}}}, Click("button:text-is('制定安装计划')"),
             WaitFor(".plugin-plan[data-status=planned]"), Click(".plugin-plan button:text-is('安装')"),
             WaitText(".plugins-status", "未安装"),
             WaitFor(".plugin-plan[data-status=planned] button:text-is('安装'):enabled"), Eval(kStatus),
             Json{{"fetch", changer.url()}}, Click(".plugin-plan button:text-is('安装')"), Json{{"waitNotices", 2}},
             Eval(kStatus)}),
      "declined-zh");
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->results[0], "未安装：安装未获确认。");
  const std::string hostile = run->results[1].get<std::string>();
  EXPECT_FALSE(PluginContains(hostile, "未获确认")) << hostile;
  const Json& notices = run->observed["notices"];
  // The install's failure and the plan asked again for the gone folder, in Chinese.
  ASSERT_EQ(notices.size(), 2u) << notices;
  EXPECT_TRUE(notices[0].get<std::string>().starts_with("安装插件包失败：")) << notices;
  EXPECT_TRUE(PluginContains(notices[0], "was not confirmed")) << notices;
  EXPECT_TRUE(notices[1].get<std::string>().starts_with("重新规划失败：")) << notices;
  EXPECT_EQ(Installed(), Json::array());
  EXPECT_EQ(window_.MessageDialogs().size(), 1u);
}

// In Simplified Chinese, the check of a package another window removed since the list
// was read says so in Chinese, and the line turns to English with a language chosen
// while it shows: chosen on the general page with its save held, the check made on
// this page, then the save let go.
TEST_F(PluginsPage, InSimplifiedChineseTheCheckOfAGonePackageTurnsWithTheLanguage) {
  REQUIRE_BROWSER();
  testing::WalkLanguageInConfig(config::UserConfigPath(), "zh");
  Start();
  {
    desktop::PluginPackagesPage& plugins = app_.settings().extensions().plugins();
    const std::string pkg = WritePackage("fmt", "echo one");
    auto planned = plugins.PlanPluginInstall(pkg, {});
    ASSERT_TRUE(planned) << planned.error().Text();
    desktop::PluginInstallOptions o;
    o.plan_id = ParseJson(*planned)->value("planId", "");
    Answer("安装");
    auto installed = plugins.InstallPlugin(pkg, o);
    ASSERT_TRUE(installed) << installed.error().Text();
    ASSERT_EQ(Installed().size(), 1u);
  }
  PluginChanger gone([&] { Write(pluginpkg::StatePath(dir_.Join("config")), R"({"version":1,"plugins":[]})"); });
  ASSERT_NE(gone.url(), "http://127.0.0.1:-1/change");
  constexpr const char* kCheck = ".plugin-row[data-name=fmt] .plugin-check";
  constexpr const char* kCheckShown = R"js(() => document.querySelector(".plugin-row[data-name=fmt] .plugin-check").textContent)js";
  page_.SetHeldCalls({"MutateSettings"});
  EXPECT_FALSE(page_.Emit("app:open-settings", Json::object()));
  auto run = page_.Run(
      Steps({WaitFor("#settings:not([hidden]) .settings-nav-item"), Click("#settings .settings-nav-item[data-page=general]"),
             WaitFor("[data-field=general-language]"), WaitFor(".settings-status:not([data-pending])"),
             Json{{"select", {"[data-field=general-language]", "en"}}}, Json{{"waitHeld", {"MutateSettings", 1}}},
             Click("#settings .settings-nav-item[data-page=plugins]"), WaitFor(kPluginsBody),
             WaitFor(".plugin-row[data-name=fmt]"), Json{{"fetch", gone.url()}},
             Click(".plugin-row[data-name=fmt] button:text-is('检查')"), WaitText(kCheck, "插件包未安装"), Eval(kCheckShown),
             Json{{"release", "MutateSettings"}}, WaitText("#settings .settings-header h1", "Settings"),
             WaitText(kCheck, "plugin is not installed"), Eval(kCheckShown)}),
      0, testing::OutputPath("settings-plugins-check-turned.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  ASSERT_EQ(run->results.size(), 2u) << run->results.dump(1);
  EXPECT_EQ(run->results[0], "检查：插件包未安装");
  EXPECT_EQ(run->results[1], "Check: plugin is not installed");
  EXPECT_EQ(run->observed["notices"], Json::array());
}

// The installer's refusal put before the plan drawn anew turns with a language that
// lands while the page is shown: chosen on the general page with its save held, the
// refusal met on this page, then the save let go. The installer's reason turns with it,
// and so does a package row's error once the list is read in the new language.
TEST_F(PluginsPage, TheRefusalBeforeAPlanDrawnAnewTurnsWithTheLanguage) {
  REQUIRE_BROWSER();
  Start();
  const std::string pkg = WritePackage("fmt", "echo one");
  PluginChanger changer([&] { WritePackage("fmt", "echo two"); });
  ASSERT_NE(changer.url(), "http://127.0.0.1:-1/change");
  Answer("Install");
  // An installed package whose folder lost its manifest: its row's error is the back
  // end's, read again once the back end speaks the new language.
  {
    desktop::PluginPackagesPage& plugins = app_.settings().extensions().plugins();
    const std::string broken = WritePackage("broken", "echo b");
    auto planned = plugins.PlanPluginInstall(broken, {});
    ASSERT_TRUE(planned) << planned.error().Text();
    desktop::PluginInstallOptions o;
    o.plan_id = ParseJson(*planned)->value("planId", "");
    ASSERT_TRUE(plugins.InstallPlugin(broken, o));
    const std::string root = Installed()[0].value("root", "");
    ASSERT_TRUE(std::filesystem::remove(root + "/kestrune-plugin.json")) << root;
  }
  constexpr const char* kBrokenRow = ".plugin-row[data-name=broken] .plugin-error";
  page_.SetHeldCalls({"MutateSettings"});
  constexpr const char* kLead = R"js(() => [...document.querySelectorAll(".plugin-plan-lead")].map((e) => e.textContent))js";
  EXPECT_FALSE(page_.Emit("app:open-settings", Json::object()));
  auto run = page_.Run(
      Steps({WaitFor("#settings:not([hidden]) .settings-nav-item"), Click("#settings .settings-nav-item[data-page=general]"),
             WaitFor("[data-field=general-language]"), WaitFor(".settings-status:not([data-pending])"),
             Json{{"select", {"[data-field=general-language]", "zh"}}}, Json{{"waitHeld", {"MutateSettings", 1}}},
             Click("#settings .settings-nav-item[data-page=plugins]"), WaitFor(kPluginsBody), PlanSteps(pkg),
             WaitText(".plugin-plan-hooks li", "echo one"), Json{{"fetch", changer.url()}},
             Click(".plugin-plan button:text-is('Install')"), WaitText(".plugin-plan-lead", "The installer refused"),
             WaitText(".plugin-plan-hooks li", "echo two"), Eval(kLead),
             WaitText(kBrokenRow, "no kestrune-plugin.json or .codex-plugin/plugin.json found"),
             Json{{"release", "MutateSettings"}}, WaitText("#settings .settings-header h1", "设置"), Eval(kLead),
             WaitText(kBrokenRow, "没有找到 kestrune-plugin.json 或 .codex-plugin/plugin.json")}),
      0, testing::OutputPath("settings-plugins-refusal-turned.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  ASSERT_EQ(run->results.size(), 2u) << run->results.dump(1);
  ASSERT_EQ(run->results[0].size(), 1u) << run->results[0];
  ASSERT_EQ(run->results[1].size(), 1u) << run->results[1];
  const std::string english = run->results[0][0], chinese = run->results[1][0];
  const std::string refused = "The installer refused: ", now = ". This is the plan as it is now.";
  ASSERT_TRUE(english.starts_with(refused) && english.ends_with(now)) << english;
  const std::string why = english.substr(refused.size(), english.size() - refused.size() - now.size());
  // The installer's reason turns too, its plan identities as they were.
  const std::string got = "planId mismatch (got ", expected = ", expected ";
  const size_t at = why.find(got), mid = why.find(expected), end = why.find(");");
  ASSERT_TRUE(why.starts_with("install_source: host denied the install: ") && at != std::string::npos &&
              mid != std::string::npos && end != std::string::npos)
      << why;
  const std::string old_id = why.substr(at + got.size(), mid - at - got.size());
  const std::string new_id = why.substr(mid + expected.size(), end - mid - expected.size());
  EXPECT_EQ(chinese, "安装程序拒绝了：安装被拒绝：计划标识不符（收到 " + old_id + "，应为 " + new_id +
                         "）；请重新制定计划并再次批准。这是当前的计划。");
}

TEST_F(PluginsPage, APlanThatChangedBeforeItsInstallIsRefusedAndShownAnew) {
  REQUIRE_BROWSER();
  Start();
  const std::string pkg = WritePackage("fmt", "echo one");
  PluginChanger changer([&] { WritePackage("fmt", "echo two"); });
  ASSERT_NE(changer.url(), "http://127.0.0.1:-1/change");
  Answer("Install");
  auto run = OnPluginsPage(
      Steps({PlanSteps(pkg), WaitText(".plugin-plan-hooks li", "echo one"), Eval(kPluginsShown),
             Json{{"fetch", changer.url()}}, Click(".plugin-plan button:text-is('Install')"),
             WaitText(".plugin-plan-lead", "The installer refused"), WaitText(".plugin-plan-hooks li", "echo two"),
             Eval(kPluginsShown),
             // The plan now shown is the one that installs.
             Click(".plugin-plan button:text-is('Install')"), WaitFor(".plugin-row[data-name=fmt][data-enabled=true]")}),
      "changed");
  ASSERT_TRUE(run) << run.error().Text();
  const Json& before = run->results[0];
  const Json& after = run->results[1];
  // The refusal is the installer's, on the page and in its notice.
  ASSERT_EQ(after["lead"].size(), 1u) << after;
  EXPECT_TRUE(PluginContains(after["lead"][0], "planId mismatch")) << after;
  EXPECT_TRUE(PluginContains(after["lead"][0], before["planId"].get<std::string>())) << after;
  EXPECT_TRUE(PluginContains(after["status"], "planId mismatch")) << after;
  const Json& notices = run->observed["notices"];
  ASSERT_EQ(notices.size(), 1u) << notices;
  EXPECT_TRUE(PluginContains(notices[0], "Installing the plugin failed:")) << notices;
  EXPECT_TRUE(PluginContains(notices[0], "planId mismatch")) << notices;
  EXPECT_NE(after["planId"], before["planId"]);
  EXPECT_EQ(after["hooks"].size(), 1u) << after;
  EXPECT_FALSE(PluginContains(after["hooks"], "echo one")) << after;
  // Nobody was asked about the stale plan; the one confirmation showed the new hook.
  const auto dialogs = window_.MessageDialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_TRUE(PluginContains(dialogs[0].message, "echo two")) << dialogs[0].message;
  EXPECT_FALSE(PluginContains(dialogs[0].message, "echo one")) << dialogs[0].message;
  const std::vector<Json> installs = Sent(*run, "InstallPlugin");
  ASSERT_EQ(installs.size(), 2u);
  EXPECT_EQ(installs[0][1]["planId"], before["planId"]);
  EXPECT_EQ(installs[1][1]["planId"], after["planId"]);
  // What stands installed is the package as it was shown last.
  const std::string hook =
      Read(pluginpkg::InstallRoot(dir_.Join("config"), "fmt") + "/kestrune-plugin.json");
  EXPECT_TRUE(PluginContains(hook, "echo two")) << hook;
}

// Markup in a package's folder, in its manifest's name and in a store record's name
// shows as text: the plan's source, the installer's refusal, the listed row.
TEST_F(PluginsPage, HostilePackageNamesStayText) {
  REQUIRE_BROWSER();
  constexpr const char* kName = "<img src=x onerror=window.__pwned.push('name')>";
  constexpr const char* kFolder = "<img src=x onerror=window.__pwned.push('folder')>";
  std::filesystem::create_directories(dir_.Join("config"));
  Write(pluginpkg::StatePath(dir_.Join("config")),
        Json{{"version", 1},
             {"plugins", Json::array({{{"name", kName}, {"root", "plugins/x"}, {"enabled", true}}})}}
            .dump());
  Start();
  const std::string odd = WritePackage("fmt", "echo one", kFolder);
  const std::string bad = WritePackage("bad", "echo one");
  Json manifest = *ParseJson(Read(bad + "/kestrune-plugin.json"));
  manifest["name"] = kName;
  Write(bad + "/kestrune-plugin.json", manifest.dump());
  auto run = OnPluginsPage(
      Steps({WaitFor(".plugin-row"), PlanSteps(odd), Eval(kPluginsShown),
             Eval("() => document.querySelector('.plugin-plan').textContent"),
             Json{{"fill", {"input[aria-label=Source]", bad}}}, Click("button:text-is('Plan install')"),
             WaitFor(".plugins-status.settings-status-failed"), Eval(kPluginsShown),
             Click(".plugin-row button:text-is('Check')"), WaitFor(".plugin-check:not(:empty)"), Eval(kPluginsShown)}),
      "hostile");
  ASSERT_TRUE(run) << run.error().Text();
  const Json& r = run->results;
  ASSERT_EQ(r.size(), 4u) << r;
  for (const Json* shown : {&r[0], &r[2], &r[3]}) ExpectInert(*shown);
  // The plan from the odd folder names it as its characters.
  EXPECT_TRUE(PluginContains(r[1], kFolder)) << r[1];
  // The manifest named with markup is refused before any plan; nothing shows a plan.
  EXPECT_EQ(r[2]["planId"], "") << r[2];
  EXPECT_NE(r[2]["status"], "") << r[2];
  const Json& notices = run->observed["notices"];
  ASSERT_EQ(notices.size(), 1u) << notices;
  EXPECT_TRUE(PluginContains(notices[0], "Planning the install failed:")) << notices;
  // The store's row, listed and checked under its name as text.
  ASSERT_EQ(r[3]["rows"].size(), 1u) << r[3];
  EXPECT_EQ(r[3]["rows"][0]["name"], kName);
  EXPECT_TRUE(PluginContains(r[3]["rows"][0]["text"], kName)) << r[3];
  EXPECT_TRUE(PluginContains(r[3]["rows"][0]["text"], "Check: ")) << r[3];
  EXPECT_EQ(Installed().size(), 1u);
}

// A server that wants its user to sign in: 401 with the bearer challenge of MCP's
// authorization, on every request.
class SignInServer {
 public:
  SignInServer() {
    server_.Post("/mcp", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 401;
      res.set_header("WWW-Authenticate",
                     "Bearer error=\"invalid_token\", resource_metadata=\"http://127.0.0.1:" +
                         std::to_string(port_) + "/.well-known/oauth-protected-resource\"");
      res.set_content("Unauthorized", "text/plain");
    });
    port_ = serving_.Start();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

 private:
  httplib::Server server_;
  testpeers::ServeThread serving_{server_};
  int port_ = 0;
};

// The words of the failures' walk in one of the interface's Chinese languages: the
// page's controls that lead to the failure and the back end's sentences for it.
struct FailuresIn {
  const char* language;
  const char* source;       // the source field's label
  const char* plan;         // the button that plans the install
  const char* install;      // the plan's button that applies it
  const char* exists;       // the installer's refusal, before the package's folder
  const char* exists_tail;  // and after it
  const char* refused;      // the MCP server's refusal of a sign-in
};
constexpr FailuresIn kFailuresIn[] = {
    {"zh", "来源", "制定安装计划", "安装", "安装目标已存在：插件包已存在于 ", "；要更新它，请选择替换后重试",
     "MCP 服务器 \"team-docs\" 拒绝了 initialize（HTTP 401）：Unauthorized"},
    {"zh-TW", "來源", "擬定安裝計劃", "安裝", "安裝目標已存在：插件包已存在於 ", "；要更新它，請選擇取代後重試",
     "MCP 伺服器 \"team-docs\" 拒絕了 initialize（HTTP 401）：Unauthorized"},
};
void PrintTo(const FailuresIn& f, std::ostream* os) { *os << f.language; }

class PluginsFailuresWalk : public PluginsPage, public ::testing::WithParamInterface<FailuresIn> {};

// In a Chinese window at its smallest and the largest text: an install whose action
// failed (the package is there already) says why in the interface's language on its
// line, read whole, with the plan's button after it reached by Tab; and an MCP server
// that wants a sign-in says its refusal on its card, with the sign-in link after it
// reached by Tab.
TEST_P(PluginsFailuresWalk, AFailedInstallAndASignInAreReadWhole) {
  REQUIRE_BROWSER();
  const FailuresIn& l = GetParam();
  SignInServer signin;
  ASSERT_NE(signin.url(), "http://127.0.0.1:-1/mcp");
  {
    std::ofstream(config::UserConfigPath(), std::ios::app)
        << "\n[[plugins]]\nname = \"team-docs\"\ntype = \"http\"\nurl = \"" << signin.url() << "\"\n";
  }
  testing::WalkLanguageInConfig(config::UserConfigPath(), l.language);
  Start();
  const std::string pkg = WritePackage("fmt", "echo one");
  // Installed once already, by the plan as the page would apply it.
  desktop::PluginPackagesPage& plugins = app_.settings().extensions().plugins();
  Answer(l.install);
  auto planned = plugins.PlanPluginInstall(pkg, {});
  ASSERT_TRUE(planned) << planned.error().Text();
  desktop::PluginInstallOptions again;
  again.plan_id = ParseJson(*planned)->value("planId", "");
  ASSERT_TRUE(plugins.InstallPlugin(pkg, again));
  const std::string root = Installed()[0].value("root", "");
  ASSERT_FALSE(root.empty());
  const std::string failed = l.exists + root + l.exists_tail;
  const std::string card = ".mcp-server[data-server=team-docs]";
  const std::string lang = l.language;
  EXPECT_FALSE(page_.Emit("app:open-settings", Json::object()));
  constexpr const char* kNavItem = "#settings:not([hidden]) .settings-nav-item[data-page=plugins]";
  using testing::WalkText;
  auto run = page_.Run(
      Steps({testing::WalkWindow(), WaitFor(kNavItem), Click(kNavItem), WaitFor(kPluginsBody),
             Json{{"fill", {std::string("input[aria-label=") + l.source + "]", pkg}}},
             Click(std::string("button:text-is('") + l.plan + "')"), WaitFor(".plugin-plan[data-status=planned]"),
             Click(std::string(".plugin-plan button:text-is('") + l.install + "')"),
             WaitFor(".plugin-plan[data-status=failed]"), WaitText(".plugin-plan-error", failed),
             WalkText({"plugins-failed-install-" + lang, ".plugin-plan-error", failed, ".plugin-plan",
                       ".plugin-plan-buttons button"}),
             Click("#settings .settings-nav-item[data-page=mcp]"), WaitFor(card + "[data-status=failed]"),
             WaitText(card + " .mcp-error", l.refused),
             WalkText({"mcp-sign-in-" + lang, card + " .mcp-error", l.refused, card, ".mcp-auth-link", true})}),
      0, testing::OutputPath("walk-plugins-failures-" + lang + ".png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  testing::ExpectWalked(*run, 2);
  EXPECT_EQ(run->observed["pwned"], Json::array());
}

// In a Chinese window: packages the installer's copy refuses (a file, or all the files
// together, past their bound) are planned and then refused on the plan's line in the
// interface's language, the file named as it is in the package, and none is installed.
TEST_P(PluginsFailuresWalk, APackageTheCopyRefusesSaysWhyOnThePlansLine) {
  REQUIRE_BROWSER();
  const FailuresIn& l = GetParam();
  testing::WalkLanguageInConfig(config::UserConfigPath(), l.language);
  Start();
  const auto sized = [](const std::string& path, uintmax_t size) {
    std::ofstream{path};
    std::filesystem::resize_file(path, size);
  };
  struct Case {
    const char* folder;
    std::function<void(const std::string&)> plant;
    const char *zh, *tw;
  } cases[] = {
      {"big", [&](const std::string& pkg) { sized(pkg + "/skills/fmt/model.bin", (8u << 20) + 1); },
       "清单未通过校验：安装来源的文件 skills/fmt/model.bin 超过了 8388608 字节",
       "資訊清單未通過驗證：安裝來源的檔案 skills/fmt/model.bin 超過了 8388608 位元組"},
      {"heavy",
       [&](const std::string& pkg) {
         for (const char* name : {"a.bin", "b.bin", "c.bin"}) sized(pkg + "/skills/fmt/" + name, 7u << 20);
       },
       "清单未通过校验：安装来源超过了 20971520 字节", "資訊清單未通過驗證：安裝來源超過了 20971520 位元組"},
  };
  Answer(l.install);
  EXPECT_FALSE(page_.Emit("app:open-settings", Json::object()));
  constexpr const char* kNavItem = "#settings:not([hidden]) .settings-nav-item[data-page=plugins]";
  Json steps = Steps({testing::WalkWindow(), WaitFor(kNavItem), Click(kNavItem), WaitFor(kPluginsBody)});
  std::vector<std::string> reasons;
  for (const Case& c : cases) {
    const std::string pkg = WritePackage(c.folder, "echo one", c.folder);
    c.plant(pkg);
    reasons.push_back(std::string_view(l.language) == "zh" ? c.zh : c.tw);
    for (const Json& step :
         Steps({Json{{"fill", {std::string("input[aria-label=") + l.source + "]", pkg}}},
                Click(std::string("button:text-is('") + l.plan + "')"), WaitFor(".plugin-plan[data-status=planned]"),
                Click(std::string(".plugin-plan button:text-is('") + l.install + "')"),
                WaitFor(".plugin-plan[data-status=failed]"), WaitText(".plugin-plan-error", reasons.back()),
                Eval("() => document.querySelector('.plugin-plan-error').textContent")}))
      steps.push_back(step);
  }
  auto run = page_.Run(steps, 0, testing::OutputPath(std::string("settings-plugins-copy-refused-") + l.language + ".png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  EXPECT_EQ(run->results, Json(reasons)) << run->results.dump();
  EXPECT_EQ(Installed(), Json::array());
}

// What the plan box and the page's line hold: the plan's heading, its warnings and the
// line under the page's title.
constexpr const char* kPluginsAnswerRead = R"js(() => {
  const page = document.querySelector(".settings-page[data-page=plugins]");
  return {
    heading: page.querySelector(".plugin-plan h3")?.textContent ?? "",
    warnings: [...page.querySelectorAll(".plugin-plan .plugin-plan-warnings li")].map((e) => e.textContent),
    status: page.querySelector(".plugins-status")?.textContent ?? "",
  };
})js";

// A package's warning in its plan, and the installer's answer when the install failed
// (the package is there already), in a Simplified Chinese window at its smallest with
// the largest text: read whole in the interface's language, with no English of the
// page's own around them, then turned to Traditional Chinese and to English as the
// language changes while they show.
TEST_F(PluginsPage, APlansWarningAndAFailedAnswerTurnWithTheLanguage) {
  REQUIRE_BROWSER();
  testing::WalkLanguageInConfig(config::UserConfigPath(), "zh");
  Start();
  const std::string pkg = dir_.Join("packages/warned");
  std::filesystem::create_directories(pkg + "/.claude");
  Write(pkg + "/kestrune-plugin.json", R"({"name":"warned"})");
  Write(pkg + "/.claude/settings.json", R"({"hooks":{"Stop":[{"hooks":[{"type":"prompt","command":"x"}]}]}})");
  desktop::PluginPackagesPage& plugins = app_.settings().extensions().plugins();
  // The owner confirms each install in the dialog's language: the one here and the
  // first two on the page in Simplified Chinese, the last in Traditional.
  const std::string zh(i18n::text::kPluginInstallConfirm.zh), tw(i18n::text::kPluginInstallConfirm.tw);
  shell::RecordingWindow::Answers answers;
  answers.pressed_buttons = {zh, zh, zh, tw};
  window_.SetAnswers(answers);
  auto planned = plugins.PlanPluginInstall(pkg, {});
  ASSERT_TRUE(planned) << planned.error().Text();
  desktop::PluginInstallOptions again;
  again.plan_id = ParseJson(*planned)->value("planId", "");
  ASSERT_TRUE(plugins.InstallPlugin(pkg, again));
  const std::string root = Installed()[0].value("root", "");
  ASSERT_FALSE(root.empty());

  struct Said {
    const char* language;  // as the general page's select names it
    const char* settings;  // the settings window's heading
    std::string heading, warning, status;
  };
  const Said said[] = {
      {"zh", "设置", "安装程序的回复：失败", R"(.claude/settings.json：跳过了不支持的 hooks 类型 "prompt"（Stop）)",
       "安装程序的回复为“失败”：安装目标已存在：插件包已存在于 " + root + "；要更新它，请选择替换后重试"},
      {"zh-TW", "設定", "安裝程式的回覆：失敗", R"(.claude/settings.json：略過了不支援的 hooks 類型 "prompt"（Stop）)",
       "安裝程式的回覆為「失敗」：安裝目標已存在：插件包已存在於 " + root + "；要更新它，請選擇取代後重試"},
      {"en", "Settings", "Installer's answer: failed",
       R"(.claude/settings.json: skipped unsupported hook type "prompt" for Stop)",
       "The installer answered \"failed\": install_source: target already exists: plugin package already exists "
       "at " +
           root + "; retry with replace=true to update it"},
  };
  page_.SetHeldCalls({"MutateSettings"});
  EXPECT_FALSE(page_.Emit("app:open-settings", Json::object()));
  constexpr const char* kNavItem = "#settings:not([hidden]) .settings-nav-item[data-page=plugins]";
  // The package's own names: its hook's event and type, as its settings file wrote them.
  const Json latin = Eval(testing::kLatinWordsShown, Json::array({"prompt", "Stop", "warned"}));
  // The plan and the failed install as the person makes them, by the labels the page
  // shows in the language of then.
  struct Labels {
    const char *source, *plan, *install;
  };
  const auto make = [&](const Labels& l, const Said& s, Json then) {
    Json out = Steps({Click(kNavItem), WaitFor(kPluginsBody),
                      Json{{"fill", {std::string("input[aria-label=") + l.source + "]", pkg}}},
                      Click(std::string("button:text-is('") + l.plan + "')"), WaitFor(".plugin-plan[data-status=planned]"),
                      WaitText(".plugin-plan .plugin-plan-warnings li", s.warning)});
    for (Json& step : then) out.push_back(std::move(step));
    for (const Json& step : Steps({Click(std::string(".plugin-plan button:text-is('") + l.install + "')"),
                                   WaitFor(".plugin-plan[data-status=failed]"), WaitText(".plugins-status", s.status)}))
      out.push_back(step);
    return out;
  };
  const Labels labels[] = {{"来源", "制定安装计划", "安装"}, {"來源", "擬定安裝計劃", "安裝"}};
  Json steps = Steps({testing::WalkWindow(), WaitFor(kNavItem)});
  for (const Json& step :
       make(labels[0], said[0],
            Steps({testing::WalkText({"plugins-plan-warning-zh", ".plugin-plan .plugin-plan-warnings li",
                                      said[0].warning, ".plugin-plan", ".plugin-plan-buttons button", true}),
                   latin})))
    steps.push_back(step);
  for (const Json& step : Steps({Eval(kPluginsAnswerRead), latin})) steps.push_back(step);
  // The change of language is held on the general page while the plugins page plans
  // and installs again in the language of now; the window turns once it is let through.
  int n = 0;
  for (const Said& s : std::span(said).subspan(1)) {
    ++n;
    for (const Json& step :
         Steps({Json{{"hold", "MutateSettings"}}, Click("#settings .settings-nav-item[data-page=general]"),
                WaitFor(".settings-general[data-revision] .settings-status:not([data-pending])"),
                Json{{"select", {"[data-field=general-language]", s.language}}}, WaitHeld("MutateSettings", n)}))
      steps.push_back(step);
    for (const Json& step : make(labels[n - 1], said[n - 1], Json::array())) steps.push_back(step);
    for (const Json& step : Steps({Json{{"release", "MutateSettings"}}, WaitText("#settings .settings-header h1", s.settings),
                                   testing::WaitAnswered("SetDesktopLanguage", n), WaitText(".plugins-status", s.status),
                                   Eval(kPluginsAnswerRead)}))
      steps.push_back(step);
  }
  auto run = page_.Run(steps, 0, testing::OutputPath("settings-plugins-turning-answer.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  testing::ExpectWalked(*run, 1);
  EXPECT_EQ(run->observed["pwned"], Json::array());
  std::vector<Json> read, words;
  for (const Json& r : run->results) {
    if (r.is_object() && r.contains("heading")) read.push_back(r);
    if (r.is_array()) words.push_back(r);
  }
  ASSERT_EQ(words.size(), 2u) << run->results.dump();
  for (const Json& w : words) {
    EXPECT_EQ(w, Json::array()) << "English of the page's own in a Chinese window";
  }
  ASSERT_EQ(read.size(), std::size(said)) << run->results.dump();
  for (size_t i = 0; i < read.size(); ++i) {
    SCOPED_TRACE(said[i].language);
    EXPECT_EQ(read[i]["heading"], said[i].heading) << read[i];
    EXPECT_EQ(read[i]["status"], said[i].status) << read[i];
    ASSERT_FALSE(read[i]["warnings"].empty()) << read[i];
    for (const Json& w : read[i]["warnings"]) EXPECT_EQ(w, said[i].warning) << read[i];
  }
}

// The manifests a package can be broken by: no JSON, a field of the wrong type, no name.
struct BrokenManifest {
  const char* name;      // the package's folder and record
  const char* manifest;  // its kestrune-plugin.json
};
constexpr BrokenManifest kBrokenManifests[] = {
    {"wreck-json", R"({"name": "wreck-json",)"},
    {"wreck-type", R"({"name": "wreck-type", "skills": 5})"},
    {"wreck-name", R"({"version": "1.0"})"},
};

// What the page says of a package it cannot read, in one interface language: its
// controls, the installer's refusal of a local source, and the reason a row gives.
struct UnreadIn {
  const char* language;
  const char* source;  // the source field's label
  const char* plan;    // the button that plans the install
  const char* broken;  // the refusal of a folder whose manifest is unusable
  const char* file;    // the refusal of a file, before its path
  const char* file_tail;
  const char* row;      // an installed package's reason, as its row says it
  const char* context;  // the hooks the program added to a readable one, as its row lists them
  const char* settings;
};
constexpr UnreadIn kUnreadIn[] = {
    {"en", "Source", "Plan install",
     "install_source: no installable manifest: no kestrune-plugin.json or .codex-plugin/plugin.json found",
     "install_source: no installable manifest: no installable MCP server, skill, or plugin package found at ",
     "", "no kestrune-plugin.json or .codex-plugin/plugin.json found",
     "SessionStart adds CLAUDE.md Plugin CLAUDE.md startup context from tide",
     "Stop runs echo tide Claude-compatible hook from .claude/settings.json"},
    {"zh", "来源", "制定安装计划",
     "没有找到可安装的清单：没有找到 kestrune-plugin.json 或 .codex-plugin/plugin.json",
     "没有找到可安装的清单：在 ", " 没有找到可安装的 MCP 服务器、skill 或插件包",
     "没有找到 kestrune-plugin.json 或 .codex-plugin/plugin.json",
     "SessionStart 添加 CLAUDE.md 插件包 tide 在会话开始时载入的 CLAUDE.md 上下文",
     "Stop 运行 echo tide 来自 .claude/settings.json 的 hooks（兼容 Claude）"},
    {"zh-TW", "來源", "擬定安裝計劃",
     "沒有找到可安裝的資訊清單：沒有找到 kestrune-plugin.json 或 .codex-plugin/plugin.json",
     "沒有找到可安裝的資訊清單：在 ", " 沒有找到可安裝的 MCP 伺服器、skill 或插件包",
     "沒有找到 kestrune-plugin.json 或 .codex-plugin/plugin.json",
     "SessionStart 加入 CLAUDE.md 插件包 tide 在工作階段開始時載入的 CLAUDE.md 上下文",
     "Stop 執行 echo tide 來自 .claude/settings.json 的 hooks（相容 Claude）"},
};
void PrintTo(const UnreadIn& u, std::ostream* os) {
  *os << u.language;
}

class PluginsUnread : public PluginsPage, public ::testing::WithParamInterface<UnreadIn> {};

// Packages whose manifest is unusable, each way it can be: installed ones found so when
// the program starts say why on their rows, and local folders of the same, and a plain
// file, are refused when planned with the installer's reason on the page's line; all in
// the interface's language, the file named by its path, nothing planned or installed.
// A readable package's row lists the hooks the program added to it (for its CLAUDE.md
// and its Claude settings' command) by their descriptions in the same language.
TEST_P(PluginsUnread, APackageThatCannotBeReadSaysWhyInTheInterfacesLanguage) {
  REQUIRE_BROWSER();
  const UnreadIn& l = GetParam();
  const std::string home = dir_.Join("config");
  for (const BrokenManifest& b : kBrokenManifests) {
    const std::string root = pluginpkg::InstallRoot(home, b.name);
    std::filesystem::create_directories(root);
    Write(root + "/kestrune-plugin.json", b.manifest);
    ASSERT_FALSE(
        pluginpkg::Upsert(home, b.name, "", "plugins/" + std::string(b.name), "", "", "kestrune", true));
    std::filesystem::create_directories(dir_.Join("local/") + b.name);
    Write(dir_.Join("local/") + b.name + "/kestrune-plugin.json", b.manifest);
  }
  {
    const std::string tide = pluginpkg::InstallRoot(home, "tide");
    std::filesystem::create_directories(tide + "/.claude");
    Write(tide + "/kestrune-plugin.json", R"({"name": "tide"})");
    Write(tide + "/CLAUDE.md", "Read the tide tables first.\n");
    Write(tide + "/.claude/settings.json", R"({"hooks": {"Stop": [{"hooks": [{"command": "echo tide"}]}]}})");
    ASSERT_FALSE(pluginpkg::Upsert(home, "tide", "", "plugins/tide", "", "", "kestrune", true));
  }
  const std::string file = dir_.Join("local/notes.txt");
  Write(file, "not a package\n");
  if (std::string_view(l.language) != "en")
    testing::WalkLanguageInConfig(config::UserConfigPath(), l.language);
  Start();
  EXPECT_FALSE(page_.Emit("app:open-settings", Json::object()));
  constexpr const char* kNavItem = "#settings:not([hidden]) .settings-nav-item[data-page=plugins]";
  // The line as it reads, then emptied, so the next source's refusal is its own.
  constexpr const char* kStatus = R"js(() => {
    const line = document.querySelector(".plugins-status");
    const said = line.textContent;
    line.textContent = "";
    return said;
  })js";
  Json steps = Steps({WaitFor(kNavItem), Click(kNavItem), WaitFor(kPluginsBody)});
  const auto add = [&steps](Json more) {
    for (Json& step : more) steps.push_back(std::move(step));
  };
  std::vector<std::string> rows, refusals;
  for (const BrokenManifest& b : kBrokenManifests) {
    const std::string row = std::string(".plugin-row[data-name=") + b.name + "] .plugin-error";
    add(Steps({WaitText(row, l.row), Eval("(s) => document.querySelector(s).textContent", row)}));
    rows.push_back(l.row);
  }
  add(Steps(
      {WaitText(".plugin-row[data-name=tide] .plugin-hooks li", l.settings),
       Eval(
           R"js(() => [...document.querySelectorAll(".plugin-row[data-name=tide] .plugin-hooks li")].map((e) => e.textContent))js")}));
  const std::vector<std::string> sources = {dir_.Join("local/wreck-json"), dir_.Join("local/wreck-type"),
                                            dir_.Join("local/wreck-name"), file};
  for (const std::string& source : sources) {
    refusals.push_back(source == file ? l.file + file + l.file_tail : std::string(l.broken));
    add(Steps({Json{{"fill", {std::string("input[aria-label=") + l.source + "]", source}}},
               Click(std::string("button:text-is('") + l.plan + "')"),
               WaitText(".plugins-status.settings-status-failed", refusals.back()), Eval(kStatus)}));
  }
  add(Steps({Eval("() => document.querySelector('.plugin-plan').dataset.planId ?? ''")}));
  auto run =
      page_.Run(steps, 0, testing::OutputPath(std::string("settings-plugins-unread-") + l.language + ".png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  EXPECT_EQ(run->observed["pwned"], Json::array());
  Json want = rows;
  want.push_back(Json::array({l.context, l.settings}));
  for (const std::string& r : refusals) want.push_back(r);
  want.push_back("");
  EXPECT_EQ(run->results, want) << run->results.dump(1);
  // Each refusal was told once more in the page's notice, in the same words.
  const Json& notices = run->observed["notices"];
  ASSERT_EQ(notices.size(), refusals.size()) << notices;
  for (size_t i = 0; i < refusals.size(); ++i)
    EXPECT_TRUE(PluginContains(notices[i], refusals[i])) << notices[i];
  EXPECT_EQ(Installed().size(), std::size(kBrokenManifests) + 1);
}

INSTANTIATE_TEST_SUITE_P(Languages, PluginsUnread, ::testing::ValuesIn(kUnreadIn),
                         [](const ::testing::TestParamInfo<UnreadIn>& info) {
                           std::string n = info.param.language;
                           std::erase(n, '-');
                           return n;
                         });

INSTANTIATE_TEST_SUITE_P(Languages, PluginsFailuresWalk, ::testing::ValuesIn(kFailuresIn),
                         [](const ::testing::TestParamInfo<FailuresIn>& info) {
                           std::string n = info.param.language;
                           std::erase(n, '-');
                           return n;
                         });

}  // namespace
}  // namespace kestrune::frontend
