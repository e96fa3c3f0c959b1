// The MCP servers and hooks pages of the settings window, in Chromium against the
// started App: a person adds the plugin tests' fake MCP server, sees its tools, trusts
// one, switches it off for the next turn and removes it; saves a project's hook and
// trusts the project, and the hook runs before the next tool call. The window's native
// dialogs answer from the recording window's scripted answers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "config/roots.h"
#include "config/trust.h"
#include "desktop/core/state_test_util.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/tabs/tab_meta.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_runtimes.h"
#include "event/event.h"
#include "hook/settings.h"
#include "hook/trust.h"
#include "i18n/language.h"
#include "pagetest/language_probes.h"
#include "pagetest/live_app.h"
#include "pagetest/page_scenarios.h"
#include "pagetest/test_output.h"
#include "pagetest/walk_check.h"

namespace kestrune::frontend {
namespace {

using testing::Answer;
using testing::BrowserRun;
using testing::Click;
using testing::Eval;
using testing::Steps;
using testing::ToolCall;
using testing::Type;
using testing::WaitCount;
using testing::WaitFor;
using testing::WaitGone;
using testing::WaitText;

std::string McpFakeServer() {
  return std::string(KESTRUNE_PLUGIN_TESTDATA) + "/fake_mcp_server.py";
}

Json McpFill(const std::string& selector, const std::string& text) {
  return Json{{"fill", {selector, text}}};
}

// Shows a page of the settings window, which the run opened from the menu event.
Json McpShowPage(const std::string& id) {
  return Steps({WaitFor(".settings-nav-item[data-page=" + id + "]"), Click(".settings-nav-item[data-page=" + id + "]"),
                WaitFor(".settings-page[data-page=" + id + "] ." + id + "-page")});
}

std::string McpCard(const std::string& name) {
  return ".mcp-server[data-server=" + name + "]";
}

// What a hostile text would have done, what the document holds, and every field's
// value: a secret must be in none of them.
constexpr const char* kMcpPageTexts =
    "() => ({pwned: window.__pwned.length, html: document.documentElement.outerHTML,"
    " values: [...document.querySelectorAll('input, textarea')].map((i) => i.value).join('\\n')})";

// What the back end answers the page's own list call, as text.
constexpr const char* kMcpListed = "() => kestrune.call('MCPServers').then((r) => JSON.stringify(r))";

constexpr const char* kMcpCards =
    "() => [...document.querySelectorAll('.mcp-server')].map((c) => ({name: c.querySelector('.mcp-name').textContent,"
    " status: c.dataset.status, command: c.querySelector('.mcp-command')?.textContent ?? '',"
    " env: c.querySelector('.mcp-env-keys')?.textContent ?? '', headers: c.querySelector('.mcp-header-keys')?.textContent ?? '',"
    " tools: [...c.querySelectorAll('.mcp-tool')].map((t) => t.dataset.tool),"
    " trusted: [...c.querySelectorAll('.mcp-tool.trusted')].map((t) => t.dataset.tool),"
    " link: c.querySelector('.mcp-auth-link')?.getAttribute('href') ?? null}))";

// The notices the conversation shows, as text.
constexpr const char* kConversationNotices =
    "() => [...document.querySelectorAll('.conversation:not([hidden]) .notice')].map((e) => e.textContent)";

class SettingsMcpPage : public testing::LiveApp {
 protected:
  // The program's start-up lets sessions read the user's trust decisions, so a
  // workspace trusted on the hooks page has its own servers and hooks take effect.
  SettingsMcpPage() { config::SetWorkspaceTrust(std::make_shared<hook::TrustStore>()); }
  ~SettingsMcpPage() override { config::SetWorkspaceTrust(nullptr); }
  // One page load with the settings window opened from the menu, as the window's
  // menu does; the run's calls are bound and it raised no script error.
  BrowserRun RunSettings(const Json& steps, const std::string& shot) {
    EXPECT_FALSE(page_.Emit("app:open-settings", Json::object()));
    auto run = page_.Run(testing::Rooted(steps, dir_.path()), 0, testing::OutputPath(shot));
    EXPECT_TRUE(run) << run.error().Text();
    if (!run) return {};
    ExpectOnlyBoundCalls(*run);
    return *run;
  }
  void Answering(const std::string& button) {
    shell::RecordingWindow::Answers a;
    a.pressed_button = button;
    window_.SetAnswers(a);
  }
  std::string UserConfig() const { return Read(config::UserConfigPath()); }
  // The next setter is refused while the last turn still winds down.
  void WaitIdle(const std::string& tab) {
    ASSERT_TRUE(desktop::testing::WaitUntil([&] { return !Listed(tab).running; })) << "the turn did not end";
  }
  static Json Notices(const BrowserRun& run) { return run.observed["notices"]; }
};

// The add form filled for the fake server, with its records' folder and a secret that
// must never come back to the page.
Json McpAddFake(const std::string& name, const std::string& secret) {
  return Steps({
      Click(".mcp-toolbar button:text-is('Add server')"),
      McpFill(".mcp-form input[aria-label=Name]", name),
      McpFill(".mcp-form input[aria-label=Command]", "python3"),
      McpFill(".mcp-form textarea[aria-label=Arguments]", McpFakeServer()),
      Click(".mcp-form .mcp-stdio button:text-is('Add variable')"),
      McpFill(".mcp-form .mcp-pair:nth-child(1) input[aria-label='Variable name']", "FAKE_DIR"),
      McpFill(".mcp-form .mcp-pair:nth-child(1) input[aria-label='Variable value']", "$ROOT/fake-records"),
      Click(".mcp-form .mcp-stdio button:text-is('Add variable')"),
      McpFill(".mcp-form .mcp-pair:nth-child(2) input[aria-label='Variable name']", "FAKE_TOKEN"),
      McpFill(".mcp-form .mcp-pair:nth-child(2) input[aria-label='Variable value']", secret),
      Click(".mcp-form button[type=submit]"),
  });
}

constexpr const char* kMcpSecret = "sk-never-on-the-page-71d3";

// The whole way of one server: a declined confirmation saves nothing; a confirmed one
// lists its tools; one trusted tool lands in the file; switched off, its tools leave
// the next turn's request; removed, it is gone from the page and the file.
TEST_F(SettingsMcpPage, AnAddedServerListsItsToolsLeavesTheTurnWhenOffAndIsRemoved) {
  REQUIRE_BROWSER();
  Start();
  const std::string tab = GlobalTab()->id;
  std::filesystem::create_directories(dir_.Join("fake-records"));

  // Declined: the window's dialog defaults to Cancel.
  BrowserRun declined = RunSettings(
      Steps({McpShowPage("mcp"), McpAddFake("fake", kMcpSecret), WaitText(".mcp-page .settings-status-failed", "not confirmed"),
             Eval(kMcpPageTexts)}),
      "settings-mcp-declined.png");
  ASSERT_EQ(Notices(declined).size(), 1u) << Notices(declined);
  EXPECT_NE(Notices(declined)[0].get<std::string>().find("MCP server change was not confirmed"), std::string::npos);
  EXPECT_EQ(UserConfig().find("fake_mcp_server"), std::string::npos) << UserConfig();
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Join("fake-records"))) << "a declined server started";
  // The typed value was cleared once sent, and never shown.
  EXPECT_EQ(declined.results[0]["values"].get<std::string>().find(kMcpSecret), std::string::npos);

  // Confirmed: the dialog showed the command line before anything ran.
  Answering("Save and start");
  model_.Push(Answer("", {"With the tools."}));
  BrowserRun added = RunSettings(
      Steps({McpShowPage("mcp"), McpAddFake("fake", kMcpSecret), WaitFor(McpCard("fake") + " .mcp-tool[data-tool=echo]"),
             WaitText(".mcp-page .settings-status", "Added fake"), Eval(kMcpPageTexts), Eval(kMcpListed), Eval(kMcpCards),
             Click(McpCard("fake") + " .mcp-tool[data-tool=echo] button:text-is('Trust read-only')"),
             WaitFor(McpCard("fake") + " .mcp-tool.trusted[data-tool=echo]"), Click(".settings-back"),
             Type("use the tools"), WaitCount(".turn-end", 1)}),
      "settings-mcp-added.png");
  EXPECT_EQ(Notices(added), Json::array());
  const auto dialogs = window_.MessageDialogs();
  ASSERT_EQ(dialogs.size(), 2u);
  for (const auto& d : dialogs) {
    EXPECT_NE(d.message.find("python3 " + McpFakeServer()), std::string::npos) << d.message;
    EXPECT_NE(d.message.find("FAKE_TOKEN"), std::string::npos) << d.message;
    EXPECT_EQ(d.message.find(kMcpSecret), std::string::npos) << d.message;
  }
  ASSERT_EQ(added.results.size(), 3u);
  EXPECT_EQ(added.results[0]["pwned"], 0);
  EXPECT_EQ(added.results[0]["html"].get<std::string>().find(kMcpSecret), std::string::npos);
  EXPECT_EQ(added.results[0]["values"].get<std::string>().find(kMcpSecret), std::string::npos);
  EXPECT_EQ(added.results[1].get<std::string>().find(kMcpSecret), std::string::npos) << added.results[1];
  const Json& card = added.results[2][0];
  EXPECT_EQ(card["name"], "fake") << added.results[2];
  EXPECT_EQ(card["status"], "connected");
  EXPECT_EQ(card["command"], "python3 " + McpFakeServer());
  EXPECT_EQ(card["env"], "FAKE_DIR, FAKE_TOKEN");
  EXPECT_NE(std::find(card["tools"].begin(), card["tools"].end(), Json("echo")), card["tools"].end()) << card;
  EXPECT_NE(std::find(card["tools"].begin(), card["tools"].end(), Json("write")), card["tools"].end()) << card;
  // The trust is in the file that owns the server.
  const std::string file = UserConfig();
  EXPECT_NE(file.find("trusted_read_only_tools = [\"echo\"]"), std::string::npos) << file;
  EXPECT_NE(model_.Request(0).find("mcp__fake__echo"), std::string::npos) << "the turn had no server tools";

  // Off in this tab: the next turn's request has none of its tools.
  WaitIdle(tab);
  model_.Push(Answer("", {"Without them."}));
  BrowserRun off = RunSettings(
      Steps({McpShowPage("mcp"), WaitFor(McpCard("fake")),
             Click(McpCard("fake") + " button:text-is('Switch off in this tab')"),
             WaitFor(McpCard("fake") + "[data-status=disabled]"), Click(".settings-back"), Type("and now"),
             WaitCount(".turn-end", 1)}),
      "settings-mcp-off.png");
  EXPECT_EQ(Notices(off), Json::array());
  ASSERT_NE(model_.Request(1), "");
  EXPECT_EQ(model_.Request(1).find("mcp__fake__"), std::string::npos) << "a switched-off server's tools were offered";

  // Removed after the page's own confirmation.
  WaitIdle(tab);
  Answering("Remove");
  BrowserRun removed =
      RunSettings(Steps({McpShowPage("mcp"), WaitFor(McpCard("fake")), Click(McpCard("fake") + " button:text-is('Remove')"),
                         WaitGone(McpCard("fake")), WaitText(".mcp-page .settings-status", "Removed fake")}),
                  "settings-mcp-removed.png");
  EXPECT_EQ(Notices(removed), Json::array());
  EXPECT_EQ(UserConfig().find("fake_mcp_server"), std::string::npos) << UserConfig();
}

// Names, commands and environment keys a configuration file gives are shown as text;
// header and environment values never reach the page; only a web address becomes a
// link.
TEST_F(SettingsMcpPage, HostileServersStayInertAndSecretsStayInTheBackEnd) {
  REQUIRE_BROWSER();
  const std::string hostile = "<img src=x onerror=window.__pwned.push('name')>";
  Write(config::UserConfigPath(),
        UserConfig() + "\n[[plugins]]\nname = \"" + hostile +
            "\"\ncommand = \"<script>window.__pwned.push('cmd')</script>\"\nargs = [\"<img src=y "
            "onerror=window.__pwned.push('arg')>\"]\nauto_start = false\n[plugins.env]\n\"<b "
            "onmouseover=x>\" = \"sk-env-value-never-shown\"\n"
            "\n[[plugins]]\nname = \"h2\"\ntype = \"http\"\nurl = \"https://mcp.example.invalid/x\"\nauto_start = "
            "false\n[plugins.headers]\nAuthorization = \"Bearer sk-header-value-never-shown\"\n");
  Start();
  BrowserRun run = RunSettings(
      Steps({McpShowPage("mcp"), WaitCount(".mcp-server", 2), Eval(kMcpCards),
             Click(".mcp-server:nth-child(1) button:text-is('Edit')"), WaitFor(".mcp-form"), Eval(kMcpPageTexts),
             Eval(kMcpListed)}),
      "settings-mcp-hostile.png");
  EXPECT_EQ(Notices(run), Json::array());
  ASSERT_EQ(run.results.size(), 3u);
  Json h1, h2;
  ASSERT_EQ(run.results[0].size(), 2u) << run.results[0];
  for (const Json& c : run.results[0]) (c["name"] == "h2" ? h2 : h1) = c;
  EXPECT_EQ(h1["name"], hostile);
  EXPECT_EQ(h1["command"], "<script>window.__pwned.push('cmd')</script> <img src=y onerror=window.__pwned.push('arg')>");
  EXPECT_EQ(h1["env"], "<b onmouseover=x>");
  EXPECT_EQ(h1["status"], "disabled");
  EXPECT_EQ(h2["headers"], "Authorization");
  EXPECT_EQ(run.results[1]["pwned"], 0);
  for (const char* secret : {"sk-env-value-never-shown", "sk-header-value-never-shown"}) {
    EXPECT_EQ(run.results[1]["html"].get<std::string>().find(secret), std::string::npos) << secret;
    EXPECT_EQ(run.results[1]["values"].get<std::string>().find(secret), std::string::npos) << secret;
    EXPECT_EQ(run.results[2].get<std::string>().find(secret), std::string::npos) << secret;
  }
  // The edit form holds the hostile command as a field's value, nothing more.
  EXPECT_NE(run.results[1]["values"].get<std::string>().find("<script>window.__pwned.push('cmd')</script>"),
            std::string::npos);
  // No element the texts could have made.
  EXPECT_EQ(run.results[1]["html"].get<std::string>().find("<script>window.__pwned"), std::string::npos);
}

// The other changes a person makes to stored servers: the tier, a reconnect, an edit
// that replaces the environment and one that keeps the stored headers, trusting every
// hinted tool and untrusting one, switching off and on, clearing the authentication.
TEST_F(SettingsMcpPage, StoredServersAreTieredReconnectedEditedTrustedAndCleared) {
  REQUIRE_BROWSER();
  std::filesystem::create_directories(dir_.Join("fake-records"));
  Write(config::UserConfigPath(),
        UserConfig() + "\n[[plugins]]\nname = \"fake\"\ncommand = \"python3\"\nargs = [\"" + McpFakeServer() +
            "\"]\n[plugins.env]\nFAKE_DIR = \"" + dir_.Join("fake-records") +
            "\"\nFAKE_TOKEN = \"sk-stored-env-value\"\n"
            "\n[[plugins]]\nname = \"web\"\ntype = \"http\"\nurl = \"https://mcp.example.invalid/a\"\nauto_start = "
            "false\n[plugins.headers]\nAuthorization = \"Bearer sk-stored-header-value\"\n"
            "\n[[plugins]]\nname = \"open\"\ntype = \"http\"\nurl = \"https://signin.example.invalid/mcp\"\nauto_start "
            "= false\n");
  Start();
  Answering("Save and start");
  const std::string fake = McpCard("fake"), web = McpCard("web");
  BrowserRun run = RunSettings(
      Steps({McpShowPage("mcp"), WaitFor(fake + "[data-status=connected] .mcp-tool[data-tool=echo]"), Eval(kMcpCards),
             // The tier.
             Json{{"select", {fake + " select[aria-label=Tier]", "eager"}}}, WaitText(".mcp-page .settings-status", "Set the tier of fake"),
             WaitText(fake + " .mcp-start", "automatic"),
             // A reconnect.
             Click(fake + " button:text-is('Reconnect')"), WaitText(".mcp-page .settings-status", "fake was reconnected"),
             // Trust every hinted tool, then take one back.
             Click(fake + " button:text-is('Trust every tool that says it is read-only')"),
             WaitFor(fake + " .mcp-tool.trusted[data-tool=echo]"),
             Click(fake + " .mcp-tool[data-tool=echo] button:text-is('Untrust')"),
             WaitFor(fake + " .mcp-tool:not(.trusted)[data-tool=echo]"),
             // Off and on in this tab.
             Click(fake + " button:text-is('Switch off in this tab')"), WaitFor(fake + "[data-status=disabled]"),
             Click(fake + " button:text-is('Switch on in this tab')"), WaitFor(fake + "[data-status=connected]"),
             // An edit replacing the environment with one variable.
             Click(fake + " button:text-is('Edit')"), WaitFor(".mcp-form input[aria-label=Name][readonly]"),
             Click(".mcp-form input[aria-label='Replace the environment variables']"),
             Click(".mcp-form .mcp-stdio button:text-is('Add variable')"),
             McpFill(".mcp-form .mcp-pair:nth-child(1) input[aria-label='Variable name']", "FAKE_DIR"),
             McpFill(".mcp-form .mcp-pair:nth-child(1) input[aria-label='Variable value']", "$ROOT/fake-records"),
             McpFill(".mcp-form textarea[aria-label=Arguments]", McpFakeServer() + "\n--second word"),
             Click(".mcp-form button[type=submit]"), WaitText(".mcp-page .settings-status", "Saved fake"),
             WaitGone(".mcp-form"), WaitText(fake + " .mcp-env-keys", "FAKE_DIR"),
             // An edit of the address that keeps the stored headers.
             Click(web + " button:text-is('Edit')"), WaitFor(".mcp-form .mcp-http"),
             McpFill(".mcp-form input[aria-label=URL]", "https://mcp.example.invalid/b"),
             Click(".mcp-form button[type=submit]"), WaitText(".mcp-page .settings-status", "Saved web"),
             WaitText(web + " .mcp-url", "/b"), Eval(kMcpCards),
             // Its authentication cleared.
             Click(web + " button:text-is('Clear authentication')"),
             WaitText(".mcp-page .settings-status", "Cleared the authentication of web"), WaitGone(web + " .mcp-header-keys"),
             Eval(kMcpPageTexts)}),
      "settings-mcp-edits.png");
  EXPECT_EQ(Notices(run), Json::array());
  ASSERT_EQ(run.results.size(), 3u);
  Json before_web, after_fake, after_web, open;
  for (const Json& c : run.results[0])
    if (c["name"] == "web") before_web = c;
  for (const Json& c : run.results[1]) {
    if (c["name"] == "fake") after_fake = c;
    if (c["name"] == "web") after_web = c;
    if (c["name"] == "open") open = c;
  }
  EXPECT_EQ(before_web["headers"], "Authorization") << run.results[0];
  EXPECT_EQ(after_fake["env"], "FAKE_DIR") << after_fake;
  EXPECT_EQ(after_fake["command"], "python3 " + McpFakeServer() + " --second word") << after_fake;
  EXPECT_EQ(after_fake["trusted"], Json::array()) << after_fake;
  EXPECT_EQ(after_web["headers"], "Authorization") << "an edit without a new map dropped the stored one";
  // A server that may need a sign-in links its address for the user's browser.
  EXPECT_EQ(open["link"], "https://signin.example.invalid/mcp") << open;
  // Only the changed command asked; the dialog showed the new arguments.
  const auto dialogs = window_.MessageDialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_NE(dialogs[0].message.find("--second"), std::string::npos) << dialogs[0].message;
  const std::string file = UserConfig();
  EXPECT_EQ(file.find("FAKE_TOKEN"), std::string::npos) << file;
  EXPECT_EQ(file.find("sk-stored-header-value"), std::string::npos) << file;
  EXPECT_NE(file.find("https://mcp.example.invalid/b"), std::string::npos) << file;
  EXPECT_EQ(run.results[2]["pwned"], 0);
  for (const char* secret : {"sk-stored-env-value", "sk-stored-header-value"})
    EXPECT_EQ(run.results[2]["html"].get<std::string>().find(secret), std::string::npos) << secret;
}

// A project's hook, saved on the page and trusted through the window's dialog that
// lists it, runs before the next tool call; the untrusted workspace's own MCP server
// was held back and the page led from it to the trust.
TEST_F(SettingsMcpPage, AProjectHookSavedAndTrustedRunsBeforeTheNextToolCall) {
  REQUIRE_BROWSER();
  const std::string project = dir_.Join("project");
  std::filesystem::create_directories(project);
  Write(project + "/notes.txt", "tide tables\n");
  Write(project + "/.mcp.json", R"({"mcpServers": {"held": {"command": "python3", "args": [")" + McpFakeServer() +
                                    R"("], "env": {"FAKE_DIR": ")" + dir_.Join("held-records") + R"("}}}})");
  std::filesystem::create_directories(dir_.Join("held-records"));
  Start();
  auto opened = app_.tab_runtimes().opening().OpenProjectTab(project, "");
  ASSERT_TRUE(opened) << opened.error().Text();
  const std::string tab = opened->id;
  ASSERT_TRUE(desktop::testing::WaitUntil([&] { return Listed(tab).ready; })) << "the project tab did not start";

  const std::string marker = dir_.Join("hook-ran.txt");
  const std::string command = "printf 'before %s\\n' tool >> " + marker;
  Answering("Trust");
  model_.Push(ToolCall("r1", "read_file", Json{{"path", "notes.txt"}}));
  model_.Push(Answer("", {"Read it."}));
  BrowserRun run = RunSettings(
      Steps({McpShowPage("mcp"), WaitFor(McpCard("held") + " .mcp-held-back"),
             Click(McpCard("held") + " button:text-is('Trust this workspace on the hooks page')"),
             WaitFor(".settings-page[data-page=hooks] .hooks-untrusted"),
             Click(".hook-event[data-event=PreToolUse] .hook-add"),
             McpFill(".hook-event[data-event=PreToolUse] input[aria-label=Command]", command),
             McpFill(".hook-event[data-event=PreToolUse] input[aria-label=Description]", "marks each call"),
             Click(".hooks-untrusted button"), WaitText(".hooks-page .settings-status-failed", "Save the hooks first"),
             Click(".hooks-save"), WaitText(".hooks-page .settings-status", "Saved."),
             Click(".hooks-untrusted button"), WaitFor(".hooks-trusted"),
             WaitText(".hooks-page .settings-status", "uses them from its next turn"), Click(".settings-back"),
             Type("read the notes"), WaitCount(".turn-end", 1)}),
      "settings-hooks-trusted.png");
  EXPECT_EQ(Notices(run), Json::array());
  // The window's dialog listed the command before trust was given.
  const auto dialogs = window_.MessageDialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_NE(dialogs[0].message.find("PreToolUse: \"printf 'before %s"), std::string::npos) << dialogs[0].message;
  EXPECT_NE(dialogs[0].message.find(marker), std::string::npos) << dialogs[0].message;
  const std::string saved = Read(project + "/.kestrune/settings.json");
  EXPECT_NE(saved.find("marks each call"), std::string::npos) << saved;
  // It ran before the one tool call.
  EXPECT_EQ(Read(marker), "before tool\n");

  // The trust also let the workspace's own server take effect: it is held back no more.
  WaitIdle(tab);
  BrowserRun after = RunSettings(Steps({McpShowPage("mcp"), WaitFor(McpCard("held") + " button:text-is('Edit')"),
                                        Eval("() => document.querySelectorAll('.mcp-held-back').length")}),
                                 "settings-mcp-trusted.png");
  EXPECT_EQ(Notices(after), Json::array());
  ASSERT_EQ(after.results.size(), 1u);
  EXPECT_EQ(after.results[0], 0);
}

// In a Traditional Chinese window the untrusted workspace's own server says why it
// is held back and how to trust the workspace in that language, with its name, file
// and folder as written.
TEST_F(SettingsMcpPage, AHeldBackServerIsSaidInTheInterfacesLanguage) {
  REQUIRE_BROWSER();
  const std::string config = dir_.Join("config") + "/config.toml";
  std::string settings = Read(config);
  const auto at = settings.find("[desktop]\n");
  ASSERT_NE(at, std::string::npos) << settings;
  Write(config, settings.insert(at + 10, "language = \"zh-TW\"\n"));
  const std::string project = dir_.Join("project");
  std::filesystem::create_directories(project);
  Write(project + "/.mcp.json", R"({"mcpServers": {"held": {"command": "python3", "args": ["server.py"]}}})");
  Start();
  auto opened = app_.tab_runtimes().opening().OpenProjectTab(project, "");
  ASSERT_TRUE(opened) << opened.error().Text();
  ASSERT_TRUE(desktop::testing::WaitUntil([&] { return Listed(opened->id).ready; })) << "the project tab did not start";
  BrowserRun run = RunSettings(
      Steps({McpShowPage("mcp"), WaitFor(McpCard("held") + " .mcp-held-back"),
             Eval("() => [...document.querySelectorAll('.mcp-held-back > *')].map((e) => e.textContent)")}),
      "settings-mcp-held-back-zh-tw.png");
  EXPECT_EQ(Notices(run), Json::array());
  ASSERT_EQ(run.results.size(), 1u);
  EXPECT_EQ(run.results[0], Json::array({"MCP 伺服器 \"held\"（來自 " + project + "/.mcp.json）會啟動程式，而工作區 " + project +
                                             " 不受信任。如要使用它，請信任該工作區：在其中執行 /hooks trust，或在設定的「hooks」頁面中信任它",
                                         "在「hooks」頁面信任此工作區"}))
      << run.results[0].dump();
}

// In a Simplified Chinese window, a trust of the project's hooks that the person
// cancels in the window's dialog says so in Chinese, and nothing is trusted.
TEST_F(SettingsMcpPage, ACancelledHooksTrustIsSaidInTheInterfacesLanguage) {
  REQUIRE_BROWSER();
  const std::string config = dir_.Join("config") + "/config.toml";
  std::string settings = Read(config);
  const auto at = settings.find("[desktop]\n");
  ASSERT_NE(at, std::string::npos) << settings;
  Write(config, settings.insert(at + 10, "language = \"zh\"\n"));
  const std::string project = dir_.Join("project");
  std::filesystem::create_directories(project + "/.kestrune");
  Write(project + "/.kestrune/settings.json", R"({"hooks": {"Stop": [{"command": "echo done"}]}})");
  Start();
  auto opened = app_.tab_runtimes().opening().OpenProjectTab(project, "");
  ASSERT_TRUE(opened) << opened.error().Text();
  ASSERT_TRUE(desktop::testing::WaitUntil([&] { return Listed(opened->id).ready; })) << "the project tab did not start";
  BrowserRun run = RunSettings(
      Steps({McpShowPage("hooks"), WaitFor(".hooks-untrusted button"), Click(".hooks-untrusted button"),
             WaitFor(".hooks-page .settings-status-failed"),
             Eval("() => document.querySelector('.hooks-page .settings-status').textContent")}),
      "settings-hooks-cancelled-zh.png");
  ASSERT_EQ(run.results.size(), 1u);
  EXPECT_EQ(run.results[0], "信任项目失败：对话框已取消，没有信任任何内容");
  EXPECT_EQ(Notices(run), Json::array({"信任项目失败：对话框已取消，没有信任任何内容"}));
  const auto dialogs = window_.MessageDialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "信任项目的 hooks");
  EXPECT_FALSE(hook::IsTrusted(project, ""));
}

// In a Simplified Chinese window, an MCP change while the tab's turn runs is refused
// in Chinese, in the page's status and in the notice; the page knows it as a refusal
// of the running turn by its kind, not its words, so the notice passes with the turn.
TEST_F(SettingsMcpPage, AChangeWhileATurnRunsIsRefusedInTheInterfacesLanguageAndPassesWithTheTurn) {
  REQUIRE_BROWSER();
  const std::string config = dir_.Join("config") + "/config.toml";
  std::string settings = Read(config);
  const auto at = settings.find("[desktop]\n");
  ASSERT_NE(at, std::string::npos) << settings;
  Write(config, settings.insert(at + 10, "language = \"zh\"\n") +
                    "\n[[plugins]]\nname = \"web\"\ntype = \"http\"\nurl = \"https://mcp.example.invalid/a\"\n"
                    "auto_start = false\n");
  Start();
  model_.Push(testing::HeldAnswer({"Working on it. "}, {"Finished."}));
  const std::string web = McpCard("web");
  const Json steps = Steps({
      WaitText(".status-ready", "就绪"), Type("work"), WaitText(".msg-assistant", "Working on it."),
      Click(".open-settings"), McpShowPage("mcp"), WaitFor(web + " select"),
      Json{{"select", {web + " select", "eager"}}}, WaitFor(".mcp-page .settings-status-failed"),
      WaitFor(".notice-warn"),
      Eval("() => [document.querySelector('.mcp-page .settings-status').textContent,"
           " [...document.querySelectorAll('.notice span')].map((e) => e.textContent)]"),
      // The settings window stays open: the notice goes with the turn, not with it.
      Json{{"fetch", "$RELEASE"}}, WaitCount(".turn-end", 1), WaitGone(".notice-warn"),
      Eval("() => !document.querySelector('#settings').hidden"),
  });
  auto run = page_.Run(testing::Rooted(steps, dir_.path(), model_.release_url()), 0,
                       testing::OutputPath("settings-mcp-busy-zh.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  const std::string busy = "请先完成或取消当前回合、回答待处理的提问并停止后台任务，然后再更改 MCP 服务器";
  const std::string said = "正在设置 web 的启动层级失败：" + busy;
  ASSERT_EQ(run->results.size(), 2u) << run->results.dump();
  EXPECT_EQ(run->results[0], Json::array({said, Json::array({said})})) << run->results[0].dump();
  EXPECT_EQ(run->results[1], true) << "the settings window was still open";
  // The notice left by itself when the turn ended, and was the only one.
  EXPECT_EQ(Notices(*run), Json::array({said})) << Notices(*run).dump();
  EXPECT_EQ(UserConfig().find("tier"), std::string::npos) << "nothing was written";
}

// The global scope's rows: an existing hook is changed, another added with its
// time-out and folder, one removed; the file keeps what the page does not show, and
// a hostile command stays a field's text.
TEST_F(SettingsMcpPage, GlobalHookRowsAreChangedAddedAndRemoved) {
  REQUIRE_BROWSER();
  const std::string path = hook::GlobalSettingsPath("");
  ASSERT_NE(path, "");
  Write(path, R"({"other": 1, "hooks": {"Stop": [{"command": "echo old", "description": "d"},)"
              R"( {"command": "<img src=x onerror=window.__pwned.push(1)>"}]}})");
  Start();
  BrowserRun run = RunSettings(
      Steps({McpShowPage("hooks"), WaitCount(".hook-event[data-event=Stop] .hook-row", 2),
             Eval("() => ({pwned: window.__pwned.length, commands: [...document.querySelectorAll('input[aria-label=Command]')].map((i) => i.value)})"),
             McpFill(".hook-event[data-event=Stop] .hook-row:nth-of-type(1) input[aria-label=Command]", "echo new"),
             Click(".hook-event[data-event=Stop] .hook-row:nth-of-type(2) .hook-remove"),
             Click(".hook-event[data-event=PostToolUse] .hook-add"),
             McpFill(".hook-event[data-event=PostToolUse] input[aria-label=Match]", "bash"),
             McpFill(".hook-event[data-event=PostToolUse] input[aria-label=Command]", "echo after"),
             McpFill(".hook-event[data-event=PostToolUse] input[aria-label='Time-out (ms)']", "5000"),
             McpFill(".hook-event[data-event=PostToolUse] input[aria-label='Working folder']", "/tmp"),
             Click(".hooks-save"), WaitText(".hooks-page .settings-status", "Saved."),
             WaitCount(".hook-event[data-event=PostToolUse] .hook-row", 1)}),
      "settings-hooks-global.png");
  EXPECT_EQ(Notices(run), Json::array());
  ASSERT_EQ(run.results.size(), 1u);
  EXPECT_EQ(run.results[0]["pwned"], 0);
  EXPECT_EQ(run.results[0]["commands"], Json::parse(R"(["echo old", "<img src=x onerror=window.__pwned.push(1)>"])"));
  const Json saved = Json::parse(Read(path));
  EXPECT_EQ(saved["other"], 1);
  EXPECT_EQ(saved["hooks"]["Stop"].size(), 1u) << saved;
  EXPECT_EQ(saved["hooks"]["Stop"][0]["command"], "echo new");
  EXPECT_EQ(saved["hooks"]["Stop"][0]["description"], "d");
  const Json& after = saved["hooks"]["PostToolUse"][0];
  EXPECT_EQ(after["match"], "bash");
  EXPECT_EQ(after["command"], "echo after");
  EXPECT_EQ(after["timeout"], 5000);
  EXPECT_EQ(after["cwd"], "/tmp");
}

// How each server is reached, as a person meets it, in the smallest window at the
// largest text in each of the interface's languages: the words of the three transports
// are read whole on their cards, beside a long name and the state, and Tab from the
// control before each card's first button reaches it, in sight; the tier each card
// states is in the words its select offers. The capabilities page's rows of the
// same servers are walked too, with the page's refresh as their step.
struct McpTransportsIn {
  const char* language;
  const char* stdio;
  const char* http;
  const char* sse;
  const char* background;  // the tier the servers have
};
constexpr McpTransportsIn kMcpTransportsIn[] = {
    {"en", "a program on this computer (stdio)", "a web address (http)", "a web address sending server events (sse)", "background"},
    {"zh", "本机上的程序（stdio）", "网络地址（http）", "以服务器推送事件通信的网络地址（sse）", "后台"},
    {"zh-TW", "本機上的程式（stdio）", "網路位址（http）", "以伺服器推送事件通訊的網路位址（sse）", "背景"},
};
void PrintTo(const McpTransportsIn& l, std::ostream* os) { *os << l.language; }

class SettingsMcpWalk : public SettingsMcpPage, public ::testing::WithParamInterface<McpTransportsIn> {};

TEST_P(SettingsMcpWalk, TheTransportsAreReadWholeOnTheirCardsAndTheirControlsReachedByKeyboard) {
  REQUIRE_BROWSER();
  const McpTransportsIn& l = GetParam();
  // None starts by itself: each card shows what the file says of it.
  Write(config::UserConfigPath(),
        UserConfig() +
            "\n[[plugins]]\nname = \"local-repository-indexer\"\ncommand = \"python3\"\nargs = [\"-c\", \"pass\"]\n"
            "auto_start = false\n"
            "\n[[plugins]]\nname = \"team-knowledge-search\"\ntype = \"http\"\nurl = \"https://mcp.example.invalid/a\"\n"
            "auto_start = false\n"
            "\n[[plugins]]\nname = \"deployment-events-feed\"\ntype = \"sse\"\nurl = \"https://mcp.example.invalid/events\"\n"
            "auto_start = false\n");
  WalkLanguageInConfig(config::UserConfigPath(), l.language);
  Start();
  const struct {
    const char* server;
    const char* words;
  } cards[] = {{"local-repository-indexer", l.stdio}, {"team-knowledge-search", l.http}, {"deployment-events-feed", l.sse}};
  Json steps = Steps({WalkWindow(), McpShowPage("mcp")});
  for (const auto& c : cards) {
    const std::string card = McpCard(c.server);
    steps.push_back(WaitText(card + " .mcp-transport", c.words));
    steps.push_back(WalkText({std::string("mcp-") + c.server + "-" + l.language, card + " .mcp-transport", c.words, card, "button", true}));
  }
  steps.push_back(Eval(R"js(() => [...document.querySelectorAll(".mcp-server .mcp-tier")].map((e) => e.textContent))js"));
  // The capabilities page lists the same servers with the same words; its refresh is
  // the step each row leads to.
  steps.push_back(Click(".settings-nav-item[data-page=capabilities]"));
  for (const auto& c : cards) {
    const std::string row = std::string(".capability-server[data-name=") + c.server + "]";
    steps.push_back(WaitText(row + " .capability-facts", c.words));
    steps.push_back(WalkText({std::string("capabilities-") + c.server + "-" + l.language, row + " .capability-facts", c.words,
                              ".settings-page[data-page=capabilities]", ".capabilities-actions button", true}));
  }
  BrowserRun run = RunSettings(steps, std::string("walk-mcp-") + l.language + ".png");
  ExpectWalked(run, 2 * std::size(cards));
  Json tiers;
  for (const Json& r : run.results)
    if (r.is_array()) tiers = r;
  EXPECT_EQ(tiers, Json::array({l.background, l.background, l.background}));
  EXPECT_EQ(Notices(run), Json::array());
}

INSTANTIATE_TEST_SUITE_P(Languages, SettingsMcpWalk, ::testing::ValuesIn(kMcpTransportsIn),
                         [](const ::testing::TestParamInfo<McpTransportsIn>& info) {
                           std::string n = info.param.language;
                           std::erase(n, '-');
                           return n;
                         });

// A ".mcp.json" whose servers the person wrote as a list, in the workspace the program
// starts in: the workbench's status line (and its tooltip) says in the interface's
// language that an object was wanted where a list came, at the file's "mcpServers",
// and names the file; no word of the decoder's own types is left, and English keeps
// the decoder's words byte for byte.
struct McpFileRow {
  const char* name;
  const char* language;
  std::string said;
  std::string frame;  // what names the file, before its path
};

void PrintTo(const McpFileRow& row, std::ostream* os) {
  *os << row.name;
}

class SettingsMcpFile : public SettingsMcpPage, public ::testing::WithParamInterface<McpFileRow> {
 protected:
  void TearDown() override { i18n::DetectLanguage("en"); }
  testing::EnglishSystem system_;
};

TEST_P(SettingsMcpFile, AListForTheServersIsSaidInTheInterfacesLanguageOnTheStatusLine) {
  REQUIRE_BROWSER();
  const McpFileRow& row = GetParam();
  page_.SetLocale("en-US");
  const std::string user = config::UserConfigPath();
  std::string settings = Read(user);
  const size_t at = settings.find("[desktop]\n");
  ASSERT_NE(at, std::string::npos) << settings;
  settings.insert(at + 10, std::string("language = \"") + row.language + "\"\n");
  Write(user, settings);
  const std::string file = desktop::GlobalTabWorkspaceRoot() + "/.mcp.json";
  const std::string bytes = R"({"mcpServers": [{"command": "python3"}]})";
  Write(file, bytes);
  Start();
  constexpr const char* kStatus =
      "() => { const s = document.querySelector('.status-ready'); return {text: s.textContent, title: "
      "s.title}; }";
  auto run = page_.Run(
      Steps({WaitFor("#workbench:not([hidden])"), WaitFor(".status-ready[data-error]"), Eval(kStatus)}), 0,
      testing::OutputPath(std::string("settings-mcp-file-") + row.name + ".png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  ASSERT_EQ(run->results.size(), 1u) << run->results.dump(1);
  const std::string text = run->results[0].value("text", "");
  EXPECT_EQ(run->results[0].value("title", ""), text);
  EXPECT_TRUE(text.ends_with(row.said)) << text;
  EXPECT_NE(text.find(row.frame + file + (std::string(row.language) == "en" ? ": " : "：") + row.said),
            std::string::npos)
      << text;
  if (std::string(row.language) != "en") {
    for (std::string_view word : {"unmarshal", "mcpServerSpec", "map[string]", "array", "Go struct"})
      EXPECT_EQ(text.find(word), std::string::npos) << word << " in " << text;
  }
  EXPECT_EQ(Read(file), bytes) << "the file keeps every byte";
}

const McpFileRow kMcpFileRows[] = {
    {"English", "en",
     "json: cannot unmarshal array into Go struct field .mcpServers of type map[string]config.mcpServerSpec",
     "mcp config "},
    {"SimplifiedChinese", "zh", R"(JSON 中 "mcpServers" 的值应为对象，实际是列表)", "MCP 服务器配置文件 "},
    {"TraditionalChinese", "zh-TW", R"(JSON 中 "mcpServers" 的值應為物件，實際是清單)", "MCP 伺服器設定檔 "},
};
INSTANTIATE_TEST_SUITE_P(Languages, SettingsMcpFile, ::testing::ValuesIn(kMcpFileRows),
                         [](const ::testing::TestParamInfo<McpFileRow>& info) { return info.param.name; });

// Servers whose programs cannot run or stop at once, as real processes: a program
// that is not there, a file without execute permission, a script that writes why to
// its error output and exits, and /bin/false. On each card the person reads, in the
// interface's language, that the program could not be run (by the system's cause) or
// that it ended before answering (with what its error output said, as written), and
// what mends it: the server's command. In the conversation, "/mcp" lists the same
// failures in the same words. No English word of the program's own is left in Chinese.
struct McpProgramIn {
  const char* language;
  const char* not_run;       // a program the system would not start, before its path
  const char* colon;         // between the path and the system's cause
  const char* missing;       // the cause of a program that is not there
  const char* denied;        // of a file without execute permission
  const char* output_ended;  // the program ended, found as its output's end
  const char* input_closed;  // the program ended, found as its input no longer read
  const char* error_output;  // before what its error output said
  const char* next_step;
  const char* failures;  // the heading of the failures in "/mcp"
  const char* listed;    // between a failed server's name and why, in "/mcp"
};
constexpr McpProgramIn kMcpProgramsIn[] = {
    {"en", "fork/exec ", ": ", "no such file or directory", "permission denied", "read: EOF",
     "write |1: Broken pipe", ": stderr: ",
     "Check the server's command and its arguments (Edit on its card in the MCP servers settings), then "
     "reconnect it.",
     "MCP startup failures:", " (stdio): "},
    {"zh", "无法运行程序 ", "：", "没有那个文件或目录", "权限不够", "服务器的程序已经结束，或关闭了它的输出",
     "服务器的程序已经结束，或不再读取它的输入：管道已断开", "。它的错误输出：",
     "请检查这个服务器的命令和参数（在设置的 MCP 服务器页面中点它的“编辑”），然后重新连接。",
     "MCP 服务器启动失败：", "（stdio）："},
    {"zh-TW", "無法執行程式 ", "：", "沒有此一檔案或目錄", "權限不足",
     "伺服器的程式已經結束，或關閉了它的輸出", "伺服器的程式已經結束，或不再讀取它的輸入：管線已中斷",
     "。它的錯誤輸出：",
     "請檢查這個伺服器的命令和引數（在設定的 MCP 伺服器頁面中點它的「編輯」），然後重新連線。",
     "MCP 伺服器啟動失敗：", "（stdio）："},
};
void PrintTo(const McpProgramIn& l, std::ostream* os) {
  *os << l.language;
}

class SettingsMcpPrograms : public SettingsMcpPage, public ::testing::WithParamInterface<McpProgramIn> {};

TEST_P(SettingsMcpPrograms, AProgramThatCannotRunOrStopsAtOnceIsSaidWithWhatMendsIt) {
  REQUIRE_BROWSER();
  const McpProgramIn& l = GetParam();
  const std::string missing = dir_.Join("no-such-server");
  const std::string plain = dir_.Join("not-a-program");
  Write(plain, "#!/bin/sh\n");
  ASSERT_EQ(::chmod(plain.c_str(), 0644), 0);
  const std::string quits = dir_.Join("quits.sh");
  Write(quits, "#!/bin/sh\necho 'no index in this folder' >&2\nexit 3\n");
  ASSERT_EQ(::chmod(quits.c_str(), 0755), 0);
  std::string user = UserConfig();
  for (const auto& [name, command] : {std::pair{"missing", missing},
                                      {"plain", plain},
                                      {"quits", quits},
                                      {"false", std::string("/bin/false")}})
    user += std::string("\n[[plugins]]\nname = \"") + name + "\"\ncommand = \"" + command + "\"\n";
  Write(config::UserConfigPath(), user);
  const size_t at = user.find("[desktop]\n");
  ASSERT_NE(at, std::string::npos) << user;
  Write(config::UserConfigPath(), user.insert(at + 10, std::string("language = \"") + l.language + "\"\n"));
  Start();
  const char* kNames[] = {"missing", "plain", "quits", "false"};
  Json steps = Steps({McpShowPage("mcp")});
  for (const char* name : kNames)
    steps.push_back(WaitFor(McpCard(name) + "[data-status=failed] .mcp-next-step"));
  steps.push_back(Eval(
      "() => Object.fromEntries([...document.querySelectorAll('.mcp-server')].map((c) => [c.dataset.server, {"
      " status: c.querySelector('.mcp-status').textContent, error: "
      "c.querySelector('.mcp-error')?.textContent ?? '',"
      " next: c.querySelector('.mcp-next-step')?.textContent ?? ''}]))"));
  for (const Json& step : Steps({Click(".settings-back"), Type("/mcp"),
                                 WaitText(".conversation:not([hidden]) .notice", l.failures)}))
    steps.push_back(step);
  steps.push_back(Eval(kConversationNotices));
  BrowserRun run = RunSettings(steps, std::string("settings-mcp-programs-") + l.language + ".png");
  ASSERT_EQ(run.results.size(), 2u) << run.results.dump(1);
  const Json& cards = run.results[0];
  const std::string failed = cards["missing"].value("status", "");
  // What each card says after the program's name or path: the cause, or the end and
  // what the program's error output said.
  const std::string not_run_missing = std::string(l.not_run) + missing + l.colon + l.missing;
  const std::string not_run_plain = std::string(l.not_run) + plain + l.colon + l.denied;
  const std::string told = std::string(l.error_output) + "no index in this folder";
  struct Card {
    const char* name;
    std::vector<std::string> ends;  // it ends with one of these
  } want[] = {
      {"missing", {not_run_missing}},
      {"plain", {not_run_plain}},
      // Whether the program's end is met as its output's end or as its input no longer
      // read depends on whether it ended before the first request was written.
      {"quits", {std::string(l.output_ended) + told, std::string(l.input_closed) + told}},
      {"false", {l.output_ended, l.input_closed}},
  };
  std::string conversation;
  for (const Json& n : run.results[1]) conversation += n.get<std::string>() + "\n";
  for (const Card& c : want) {
    SCOPED_TRACE(c.name);
    const Json& card = cards[c.name];
    EXPECT_EQ(card.value("status", ""), failed);
    const std::string error = card.value("error", "");
    EXPECT_TRUE(std::ranges::any_of(c.ends, [&](const std::string& e) { return error.ends_with(e); }))
        << error;
    EXPECT_EQ(card.value("next", ""), l.next_step);
    // "/mcp" says the same failure in the same words, and what mends it.
    EXPECT_NE(conversation.find(std::string(c.name) + l.listed + error), std::string::npos) << conversation;
    if (std::string(l.language) != "en") {
      for (std::string_view word :
           {"fork/exec", "EOF", "stderr", "write |1", "pipe", "no such file", "permission"}) {
        EXPECT_EQ(error.find(word), std::string::npos) << word << " in " << error;
      }
    }
  }
  EXPECT_NE(conversation.find(l.next_step), std::string::npos) << conversation;
}

INSTANTIATE_TEST_SUITE_P(Languages, SettingsMcpPrograms, ::testing::ValuesIn(kMcpProgramsIn),
                         [](const ::testing::TestParamInfo<McpProgramIn>& info) {
                           std::string n = info.param.language;
                           std::erase(n, '-');
                           return n;
                         });

// A workspace's ".mcp.json" that the person breaks while the program runs (its
// servers written as a list): the MCP page refuses to list the servers, saying in the
// interface's language which file and what the reader wanted there and what came,
// rather than showing none; "/mcp connect" says the same in the conversation; and no
// file changes.
struct McpBrokenFileIn {
  const char* language;
  const char* frame;  // what names the file, before its path
  const char* colon;
  const char* wanted;   // the decoder's refusal, by the kinds wanted and given
  const char* connect;  // the frame of a refused "/mcp connect"
};
constexpr McpBrokenFileIn kMcpBrokenFilesIn[] = {
    {"en", "mcp config ", ": ",
     "json: cannot unmarshal array into Go struct field .mcpServers of type map[string]config.mcpServerSpec",
     "mcp connect: "},
    {"zh", "MCP 服务器配置文件 ", "：", R"(JSON 中 "mcpServers" 的值应为对象，实际是列表)",
     "连接 MCP 服务器失败："},
    {"zh-TW", "MCP 伺服器設定檔 ", "：", R"(JSON 中 "mcpServers" 的值應為物件，實際是清單)",
     "連線 MCP 伺服器失敗："},
};
void PrintTo(const McpBrokenFileIn& l, std::ostream* os) {
  *os << l.language;
}

class SettingsMcpBrokenFile : public SettingsMcpPage,
                              public ::testing::WithParamInterface<McpBrokenFileIn> {};

TEST_P(SettingsMcpBrokenFile, TheListAndAConnectionAreRefusedInTheInterfacesLanguageAndNothingChanges) {
  REQUIRE_BROWSER();
  const McpBrokenFileIn& l = GetParam();
  std::string user =
      UserConfig() +
      "\n[[plugins]]\nname = \"web\"\ntype = \"http\"\nurl = \"https://mcp.example.invalid/a\"\n"
      "auto_start = false\n";
  const size_t at = user.find("[desktop]\n");
  ASSERT_NE(at, std::string::npos) << user;
  Write(config::UserConfigPath(), user.insert(at + 10, std::string("language = \"") + l.language + "\"\n"));
  Start();
  const std::string file = desktop::GlobalTabWorkspaceRoot() + "/.mcp.json";
  const std::string bytes = R"({"mcpServers": [{"command": "python3"}]})";
  Write(file, bytes);
  const std::string before = UserConfig();
  const std::string said = std::string(l.frame) + file + l.colon + l.wanted;
  BrowserRun run =
      RunSettings(Steps({McpShowPage("mcp"), WaitFor(".mcp-page .settings-status-failed"),
                         Eval("() => [document.querySelector('.mcp-page .settings-status').textContent,"
                              " document.querySelectorAll('.mcp-server').length]"),
                         Click(".settings-back"), Type("/mcp connect web"),
                         WaitText(".conversation:not([hidden]) .notice", said), Eval(kConversationNotices)}),
                  std::string("settings-mcp-broken-file-") + l.language + ".png");
  ASSERT_EQ(run.results.size(), 2u) << run.results.dump(1);
  const std::string status = run.results[0][0].get<std::string>();
  EXPECT_TRUE(status.ends_with(said)) << status;
  EXPECT_EQ(run.results[0][1], 0) << "servers were shown from a configuration that does not load";
  EXPECT_EQ(run.results[1], Json::array({std::string(l.connect) + said})) << run.results[1].dump();
  // The page's notice of the refused read says it in the same words.
  bool noticed = false;
  for (const Json& n : Notices(run)) noticed = noticed || n.get<std::string>().ends_with(said);
  EXPECT_TRUE(noticed) << Notices(run).dump();
  if (std::string(l.language) != "en") {
    for (const std::string& text : {status, run.results[1].dump(), Notices(run).dump()})
      for (std::string_view word : {"mcp config", "unmarshal", "mcp connect", "array"})
        EXPECT_EQ(text.find(word), std::string::npos) << word << " in " << text;
  }
  EXPECT_EQ(UserConfig(), before);
  EXPECT_EQ(Read(file), bytes);
}

INSTANTIATE_TEST_SUITE_P(Languages, SettingsMcpBrokenFile, ::testing::ValuesIn(kMcpBrokenFilesIn),
                         [](const ::testing::TestParamInfo<McpBrokenFileIn>& info) {
                           std::string n = info.param.language;
                           std::erase(n, '-');
                           return n;
                         });

}  // namespace
}  // namespace kestrune::frontend
