// The bots page of the settings window in Chromium against the started App, tried as
// a new user would: the runtime's state, the settings saved whole against their
// revision (a change on disk meanwhile, a refusal beside its setting), connections
// added by QR code against loopback WeChat and Feishu/Lark services, and a
// connection's diagnosis and test send. No secret reaches the page, and what the
// platforms or the file say is shown as text.
#include <gtest/gtest.h>

#include <algorithm>
#include <httplib.h>

#include <array>
#include <fstream>
#include <string>
#include <vector>

#include "bot/feishu/feishu.h"
#include "bot/weixin/weixin_peers_test.h"
#include "config/credentials.h"
#include "desktop/bots/bot_connection_install.h"
#include "desktop/bots/bot_pages.h"
#include "desktop/bots/bot_platform_fakes_test_util.h"
#include "desktop/tabs/tab_agent_settings.h"
#include "desktop/tabs/tab_meta.h"
#include "event/event.h"
#include "pagetest/layout_check.h"
#include "pagetest/page_scenarios.h"
#include "netclient/serve_test.h"
#include "platform/shell/recording.h"
#include "proc/command.h"

namespace kestrune::frontend {
namespace {

using namespace testing;  // NOLINT: the rows read as steps

constexpr const char* kBpStatusPath = "/ilink/bot/get_qrcode_status";
constexpr const char* kBpLarkSecret = "lark-app-secret-never-shown-4471";
constexpr const char* kBpHostileQr =
    "javascript:window.__pwned.push('qr')//<img src=x onerror=\"window.__pwned.push('img')\">";
constexpr const char* kBpFeishuSecret = "feishu-app-secret-never-shown-9052";
// A connection id that reads as a selector naming another setting's place, and as markup.
constexpr const char* kBpOddId = "odd\"] [data-error-for=model], <img src=x onerror=\"window.__pwned.push('id')\">";
constexpr const char* kBpOddIdToml = R"(odd\"] [data-error-for=model], <img src=x onerror=\"window.__pwned.push('id')\">)";

// The fixture of this file's rows: the platforms on loopback, and an address whose
// visit changes the user file on disk, as an editor of the person's would.
class BotsPages : public Scenarios {
 public:
  BotsPages() {
    edit_server_.Get("/edit", [this](const httplib::Request&, httplib::Response& res) {
      std::ofstream(ConfigPath(), std::ios::app) << edit_;
      res.set_content("ok", "text/plain");
    });
    edit_port_ = edit_serving_.Start();
  }
  std::string ConfigPath() const { return dir_.Join("config") + "/config.toml"; }
  std::string Config() const { return Read(ConfigPath()); }
  void Append(const std::string& toml) { std::ofstream(ConfigPath(), std::ios::app) << toml; }
  // A line of the [desktop] section, put in before the App reads the file.
  void Desktop(const std::string& line) {
    std::string text = Config();
    const auto at = text.find("[desktop]\n");
    ASSERT_NE(at, std::string::npos) << text;
    std::ofstream(ConfigPath(), std::ios::binary) << text.insert(at + 10, line + "\n");
  }
  std::string EditURL() const { return "http://127.0.0.1:" + std::to_string(edit_port_) + "/edit"; }
  void Reach() {
    desktop::BotConnectionSeams seams;
    seams.weixin = ilink_.Svc();
    seams.feishu_accounts_base = feishu_accounts_.Base();
    seams.lark_accounts_base = lark_accounts_.Base();
    bot::feishu::Endpoints endpoints = bot::feishu::DefaultEndpoints();
    endpoints.feishu_open = endpoints.lark_open = platform_.Base();
    seams.feishu = endpoints;
    app_.bot_pages().SetBotConnectionSeams(seams);
  }

  void Answering(const std::string& pressed) {
    shell::RecordingWindow::Answers a;
    a.pressed_button = pressed;
    window_.SetAnswers(a);
  }

  std::string Private() const { return dir_.path(); }
  std::vector<shell::MessageDialogOptions> Dialogs() const { return window_.MessageDialogs(); }

  std::string edit_;
  // The file as the page found it, for a row whose save must leave it so.
  std::string before_;
  bot::weixin::testing::FakeIlink ilink_;
  desktop::testing::FakeRegistration feishu_accounts_;
  desktop::testing::FakeRegistration lark_accounts_;
  desktop::testing::FakeFeishuOpen platform_;

 private:
  httplib::Server edit_server_;
  testpeers::ServeThread edit_serving_{edit_server_};
  int edit_port_ = -1;
};

BotsPages& BpFixture(Scenarios& s) {
  return static_cast<BotsPages&>(s);
}

void BpArrange(Scenarios& s) {
  BpFixture(s).Reach();
  ASSERT_FALSE(s.page_.Emit("app:open-settings", Json()));
}

Json BpSettled() {
  return WaitFor("#settings .settings-bots > .settings-status:not([data-pending])");
}
// Opens the window's bots page and waits until it read the settings and the status.
Json BpPage() {
  return Json::array({WaitFor("#settings:not([hidden]) .settings-nav-item"),
                      Click("#settings .settings-nav-item[data-page=bots]"), WaitFor(".bot-form[data-revision]"),
                      WaitFor(".bot-runtime-state"), BpSettled()});
}
std::string BpF(const std::string& field) {
  return ".bot-form [data-field=" + field + "]";
}
Json BpFill(const std::string& field, const std::string& value) {
  return Json{{"fill", {BpF(field), value}}};
}
// Ticks a box the form shows, clicking it only when it is not ticked yet.
Json BpTick(const std::string& field) {
  return Json{{"eval", {R"js((s) => { const e = document.querySelector(s); if (!e.checked) e.click(); return e.checked; })js", BpF(field)}}};
}
Json BpSave() {
  return Json::array({Click(".bot-save"), BpSettled()});
}
constexpr const char* kBpStatus =
    R"js(() => document.querySelector("#settings .settings-bots > .settings-status")?.textContent ?? "")js";
constexpr const char* kBpRuntime = R"js(() => document.querySelector(".bot-runtime-state")?.textContent ?? "")js";
constexpr const char* kBpMessages =
    R"js(() => [...document.querySelectorAll(".bot-install-message")].map((e) => e.textContent))js";
constexpr const char* kBpQr = R"js(() => {
  const svg = document.querySelector(".bot-install-qr svg");
  return { viewBox: svg?.getAttribute("viewBox") ?? "", d: svg?.querySelector("path")?.getAttribute("d") ?? "" };
})js";
constexpr const char* kBpWholePage = R"js(() => document.documentElement.outerHTML)js";
// A connection row's facts by name.
constexpr const char* kBpFacts = R"js((id) => Object.fromEntries([...document.querySelectorAll(
    `.bot-connection[data-connection="${id}"] .bot-connection-facts dd`)].map((d) => [d.dataset.fact, d.textContent])))js";

// The facts of a connection's last check.
constexpr const char* kBpCheck = R"js((id) => Object.fromEntries([...document.querySelectorAll(
    `.bot-connection[data-connection="${id}"] .bot-check-facts dd`)].map((d) => [d.dataset.fact, d.textContent])))js";

// What the front end's pinned encoder draws for text, run by node outside the page.
Json BpEncoded(const std::string& text) {
  const std::string script =
      "const q = require(process.argv[1]); const c = q(0, 'M'); c.addData(process.argv[2]); c.make();"
      "const s = c.createSvgTag({cellSize: 4, margin: 4, scalable: true});"
      "process.stdout.write(JSON.stringify({viewBox: /viewBox=\"([^\"]*)\"/.exec(s)[1], d: / d=\"([^\"]*)\"/.exec(s)[1]}));";
  proc::Command cmd(Context::Background(), KESTRUNE_NODE,
                    {"-e", script, KESTRUNE_FRONTEND_DIR "/node_modules/qrcode-generator", text});
  auto r = cmd.Output();
  EXPECT_FALSE(r.err) << r.err.Text();
  return Json::parse(r.output, nullptr, false);
}

// The shown texts of the page must never hold these.
void BpExpectNoSecret(const BrowserRun& run, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    for (const auto& r : run.results)
      if (r.is_string()) {
        EXPECT_EQ(r.get<std::string>().find(secret), std::string::npos) << secret;
      }
    EXPECT_EQ(run.sent.dump().find(secret), std::string::npos) << secret << " reached the page";
  }
}

// A Feishu install whose poll meets a proxy's error page in place of the accounts
// service's answer: the dialog says it as Feishu's refusal by its status, in the
// interface's language, and the install goes on polling. said: the refusal, then the
// next poll's word.
Scenario BpProxyPageRow(const char* name, const char* language, std::array<std::string, 2> said) {
  return {
      name,
      [](Scenarios& s) {
        auto& f = BpFixture(s);
        f.feishu_accounts_.Script(200,
                                  Json{{"device_code", "dev-1"},
                                       {"verification_uri_complete",
                                        "https://accounts.feishu.cn/oauth/v1/device/verify?user_code=ABCD"},
                                       {"user_code", "ABCD"},
                                       {"interval", 1},
                                       {"expires_in", 600}});
        f.feishu_accounts_.Script(502, std::string("<html><body><h1>502 Bad Gateway</h1></body></html>"));
        BpArrange(s);
      },
      {Steps(
          {BpPage(), Click(".bot-add-connection"), Click(".bot-install-target[data-target=feishu]"),
           WaitText(".bot-install-message", said[1]), Eval(kBpMessages),
           Eval(
               R"js(() => [...document.querySelectorAll(".bot-install-message[data-failure]")].map((e) => e.dataset.failure))js"),
           Eval(R"js(() => document.querySelector(".bot-install").dataset.state)js")})},
      [said](Scenarios&, const std::vector<BrowserRun>& runs) {
        const auto& r = runs[0].results;
        ASSERT_EQ(r.size(), 3u) << r;
        ASSERT_GE(r[0].size(), 2u) << r[0];
        EXPECT_EQ(r[0][0], said[0]) << r[0];
        EXPECT_EQ(r[0][1], said[1]) << r[0];
        EXPECT_EQ(r[1], Json::array({"refused"})) << r[1];
        EXPECT_EQ(r[2], "polling") << "the install goes on";
      },
      nullptr,
      [language](Scenarios& s) { BpFixture(s).Desktop(std::string("language = \"") + language + "\""); }};
}

const Scenario kBotsRows[] = {
    BpProxyPageRow(
        "AFeishuPollMetByAProxysPageIsSaidAsFeishusRefusalByItsStatusInEnglish", "en",
        {"Feishu refused it. What it said: HTTP 502", "Waiting for the code to be scanned and allowed."}),
    BpProxyPageRow("AFeishuPollMetByAProxysPageIsSaidAsFeishusRefusalByItsStatusInChinese", "zh",
                   {"飞书拒绝了。它的说明：飞书/Lark 账号服务答复了错误状态（HTTP 502）", "等待扫码授权。"}),
    // The runtime's state, then the bots switched on with a QQ user and saved.
    {"SwitchingTheBotsOnWithAQQUserSavesTheSectionAndReadsTheStatusAgain",
     BpArrange,
     {Steps({BpPage(), WaitText(".bot-runtime-state", "Stopped: the bots are turned off"), Eval(kBpRuntime),
             BpTick("bot-allowlist-enabled"), BpFill("bot-qqUsers", " 10001 \n\n"),
             BpTick("bot-qq-enabled"), BpFill("bot-qq-app-id", "qq-app-1"),
             BpFill("bot-qq-secret-env", "BP_QQ_SECRET"), BpTick("bot-qq-private-domain"),
             BpSave(), Eval(kBpStatus),
             // The status is read again once the runtime had a moment to restart.
             WaitAnswered("BotRuntimeStatus", 2), Click(".bot-runtime-refresh"), WaitAnswered("BotRuntimeStatus", 3),
             BpSettled(), Eval(kBpRuntime)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const auto& r = runs[0].results;
       ASSERT_EQ(r.size(), 6u) << r;
       EXPECT_EQ(r[0], "Stopped: the bots are turned off");
       EXPECT_EQ(r[1], true);
       EXPECT_EQ(r[2], true);
       EXPECT_EQ(r[3], true);
       EXPECT_EQ(r[4], "Saved. The bots restart on the new settings.") << r[4];
       EXPECT_NE(r[5], "Stopped: the bots are turned off") << "the QQ bot is on now";
       const std::string cfg = BpFixture(s).Config();
       EXPECT_NE(cfg.find("enabled = true"), std::string::npos) << cfg;
       EXPECT_NE(cfg.find("qq_users = [\"10001\"]"), std::string::npos) << cfg;
       EXPECT_NE(cfg.find("[bot.qq]"), std::string::npos) << cfg;
       EXPECT_NE(cfg.find("app_id = \"qq-app-1\""), std::string::npos) << cfg;
       EXPECT_NE(cfg.find("app_secret_env = \"BP_QQ_SECRET\""), std::string::npos) << cfg;
       // A private-domain bot asks the gateway for every channel message.
       EXPECT_NE(cfg.find("private_domain = true"), std::string::npos) << cfg;
       // The save named the revision the page was built from.
       for (const auto& c : runs[0].sent) {
         if (c["name"] == "SaveBotSettings") {
           EXPECT_EQ(c["args"][0]["expectedRevision"].get<std::string>().size(), 64u) << c;
         }
       }
     }},
    // The file changed on disk before the save: the page says so, reads it again and
    // keeps the edit, which saved again lands beside the other change.
    {"ASaveAfterTheFileChangedOnDiskKeepsTheEditToReapply",
     [](Scenarios& s) {
       BpFixture(s).edit_ = "\n[bot.allowlist]\nfeishu_users = [\"ou_disk\"]\n";
       BpArrange(s);
     },
     {Steps({BpPage(), BpFill("bot-max-steps", "7"), Json{{"fetch", "$EDIT"}}, BpSave(), Eval(kBpStatus),
             Eval(R"js(() => document.querySelector("[data-field=bot-max-steps]").value)js"),
             Eval(R"js(() => document.querySelector("[data-field=bot-feishuUsers]").value)js"), Click(".bot-reapply"),
             Eval(R"js(() => document.querySelector("[data-field=bot-max-steps]").value)js"), BpSave(),
             Eval(kBpStatus)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const auto& r = runs[0].results;
       EXPECT_NE(r[0].get<std::string>().find("changed elsewhere"), std::string::npos) << r[0];
       EXPECT_EQ(r[1], "25") << "the form shows the settings as they are now";
       EXPECT_EQ(r[2], "ou_disk");
       EXPECT_EQ(r[3], "7") << "the kept edit is back";
       EXPECT_EQ(r[4], "Saved. The bots restart on the new settings.");
       const std::string cfg = BpFixture(s).Config();
       EXPECT_NE(cfg.find("max_steps = 7"), std::string::npos) << cfg;
       EXPECT_NE(cfg.find("ou_disk"), std::string::npos) << cfg;
     }},
    // The same in a Simplified Chinese window, where the back end says the conflict in
    // Chinese: the page knows it by its kind, reads the settings again, says so in
    // Chinese and offers the kept edit back, which saved again lands beside the other
    // change.
    {"ASaveAfterTheFileChangedOnDiskInAChineseWindowReadsAgainAndOffersTheEditBack",
     [](Scenarios& s) {
       BpFixture(s).edit_ = "\n[bot.allowlist]\nfeishu_users = [\"ou_disk\"]\n";
       BpArrange(s);
     },
     {Steps({BpPage(), BpFill("bot-max-steps", "7"), Json{{"fetch", "$EDIT"}}, BpSave(), Eval(kBpStatus),
             Eval(R"js(() => document.querySelector("[data-field=bot-max-steps]").value)js"),
             Eval(R"js(() => document.querySelector("[data-field=bot-feishuUsers]").value)js"),
             Eval(R"js(() => document.querySelector(".bot-reapply")?.textContent ?? "")js"), Click(".bot-reapply"),
             Eval(R"js(() => document.querySelector("[data-field=bot-max-steps]").value)js"), Eval(kBpStatus), BpSave(),
             Eval(kBpStatus)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const auto& r = runs[0].results;
       ASSERT_EQ(r.size(), 7u) << r.dump(1);
       EXPECT_EQ(r[0], "机器人设置已在别处被更改；页面现在显示当前的设置。你的修改已保留：重新应用后再次保存即可。") << r[0];
       EXPECT_EQ(r[1], "25") << "the form shows the settings as they are now";
       EXPECT_EQ(r[2], "ou_disk");
       EXPECT_EQ(r[3], "重新应用我的修改");
       EXPECT_EQ(r[4], "7") << "the kept edit is back";
       EXPECT_EQ(r[5], "你的修改已回到表单中；保存即可保留。");
       EXPECT_EQ(r[6], "已保存。机器人将按新设置重新启动。");
       // The refused save's answer, as the page had it: Chinese words and the kind.
       std::vector<Json> saves;
       for (const auto& c : runs[0].sent)
         if (c["name"] == "SaveBotSettings") saves.push_back(Json::parse(c.value("answer", "{}"), nullptr, false));
       ASSERT_EQ(saves.size(), 2u) << runs[0].sent.dump(1);
       EXPECT_EQ(saves[0].value("error", ""), "设置版本冲突") << saves[0];
       EXPECT_EQ(saves[0].value("kind", ""), "revision-conflict") << saves[0];
       EXPECT_TRUE(saves[1].contains("result")) << saves[1];
       const std::string cfg = BpFixture(s).Config();
       EXPECT_NE(cfg.find("max_steps = 7"), std::string::npos) << cfg;
       EXPECT_NE(cfg.find("ou_disk"), std::string::npos) << cfg;
     },
     nullptr,
     [](Scenarios& s) { BpFixture(s).Desktop("language = \"zh\""); }},
    // A refusal is said beside the setting it names, and nothing is written.
    {"QQWithOnlyFeishuUsersIsRefusedAtTheAllowlistAndWritesNothing",
     BpArrange,
     {Steps({BpPage(), BpTick("bot-allowlist-enabled"), BpFill("bot-feishuUsers", "ou_1"),
             BpTick("bot-qq-enabled"), BpSave(),
             Eval(R"js(() => document.querySelector("[data-error-for=allowlist]").textContent)js")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       EXPECT_EQ(runs[0].results[2], "QQ bot requires an enabled QQ allowlist or explicit allow-all");
       EXPECT_EQ(BpFixture(s).Config().find("[bot"), std::string::npos) << BpFixture(s).Config();
     }},
    // In a Simplified Chinese window at its smallest with the text at its largest, a
    // refused save says the back end's refusal in Chinese beside the setting it names
    // (the step limit, whose place follows its control), no other place says anything,
    // the page still fits, and the file is as it was.
    {"ARefusedSaveIsSaidInChineseBesideItsSettingInTheSmallestWindowAtTheLargestText",
     [](Scenarios& s) {
       BpFixture(s).before_ = BpFixture(s).Config();
       BpArrange(s);
     },
     {Steps({Json{{"viewport", {760, 480}}}, BpPage(), BpFill("bot-max-steps", "-2"), BpSave(),
             Eval(R"js(() => {
               const slot = document.querySelector(".bot-form [data-error-for=max-steps]");
               const others = [...document.querySelectorAll(".bot-form [data-error-for]")].filter((e) => e !== slot && e.textContent !== "");
               return { said: slot.textContent, beside: !!slot.previousElementSibling?.querySelector("[data-field=bot-max-steps]"),
                        others: others.map((e) => e.dataset.errorFor) };
             })js"),
             Eval(kBpStatus),
             Eval("() => document.querySelector('.bot-form [data-error-for=max-steps]').scrollIntoView({ block: 'center' })"),
             Eval("() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))"),
             Eval(kLayoutFaults, "the refused step limit"),
             Eval(kRunsPastItsSides, Json{{"view", "the bots page"}, {"within", "#settings .settings-bots"}}),
             Json{{"screenshot", OutputPath("bots-refused-zh-small.png")}},
             Eval(R"js(() => [innerWidth, innerHeight, getComputedStyle(document.documentElement).fontSize])js")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const auto& r = runs[0].results;
       ASSERT_EQ(r.size(), 7u) << r.dump(1);
       EXPECT_EQ(r[0], (Json{{"said", "机器人的步数上限必须是 0 或更大"}, {"beside", true}, {"others", Json::array()}})) << r[0];
       EXPECT_EQ(r[1], "未保存：请查看下面标出的设置。") << r[1];
       // Past the scroll and the frames: the layout and the page's sides.
       EXPECT_EQ(r[4], Json::array()) << r[4];
       EXPECT_EQ(r[5], Json::array()) << r[5];
       EXPECT_EQ(r[6], Json::array({760, 480, "18px"})) << "the window and text the page was read in";
       EXPECT_EQ(BpFixture(s).Config(), BpFixture(s).before_) << "nothing written";
       bool refused = false;
       for (const auto& c : runs[0].sent)
         refused = refused || (c["name"] == "SaveBotSettings" && c["args"][0]["settings"]["maxSteps"] == -2);
       EXPECT_TRUE(refused) << "the save sent the step limit as typed";
     },
     nullptr,
     [](Scenarios& s) { BpFixture(s).Desktop("language = \"zh\"\nscale = \"xxlarge\""); }},
    // A refusal said in Chinese beside its setting turns with the window: the language
    // chosen on the general page is answered only once the refused save was said.
    {"ARefusalBesideItsSettingTurnsWithTheWindowsLanguage",
     [](Scenarios& s) {
       s.page_.SetHeldCalls({"MutateSettings"});
       BpArrange(s);
     },
     {Steps({WaitFor("#settings:not([hidden]) .settings-nav-item"), Click("#settings .settings-nav-item[data-page=general]"),
             WaitFor("[data-field=general-language]"), WaitFor("#settings .settings-status:not([data-pending])"),
             Json{{"select", {"[data-field=general-language]", "en"}}}, WaitHeld("MutateSettings", 1),
             Click("#settings .settings-nav-item[data-page=bots]"), WaitFor(".bot-form[data-revision]"),
             WaitFor(".bot-runtime-state"), BpSettled(), BpFill("bot-max-steps", "-2"), BpSave(),
             Eval(R"js(() => document.querySelector("[data-error-for=max-steps]").textContent)js"), Eval(kBpStatus),
             Json{{"release", "MutateSettings"}}, WaitText("#settings .settings-header h1", "Settings"),
             WaitAnswered("SetDesktopLanguage", 1),
             Eval(R"js(() => document.querySelector("[data-error-for=max-steps]").textContent)js"), Eval(kBpStatus)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const auto& r = runs[0].results;
       ASSERT_EQ(r.size(), 4u) << r.dump(1);
       EXPECT_EQ(r[0], "机器人的步数上限必须是 0 或更大");
       EXPECT_EQ(r[1], "未保存：请查看下面标出的设置。");
       EXPECT_EQ(r[2], "bot max steps must be zero or greater");
       EXPECT_EQ(r[3], "Not saved: see the setting marked below.");
       EXPECT_EQ(BpFixture(s).Config().find("[bot"), std::string::npos) << "the refused save wrote nothing";
     },
     nullptr,
     [](Scenarios& s) { BpFixture(s).Desktop("language = \"zh\""); }},
    // A connection's refusal is found its place by the id the file gave it, whatever
    // that id holds: the words of a selector or of markup neither move it to another
    // setting nor run.
    {"AConnectionsRefusalIsSaidInItsOwnRowWhateverItsIdHolds",
     [](Scenarios& s) {
       BpFixture(s).Append("\n[[bot.connections]]\nid = \"" + std::string(kBpOddIdToml) +
                           "\"\nprovider = \"feishu\"\nlabel = \"Odd\"\nenabled = true\n");
       BpFixture(s).before_ = BpFixture(s).Config();
       BpArrange(s);
     },
     {Steps({BpPage(),
             Eval(R"js((id) => {
               const row = [...document.querySelectorAll(".bot-connection")].find((r) => r.dataset.connection === id);
               row.querySelector("[data-field=conn-model]").value = "nope/none";
               return !!row;
             })js", kBpOddId),
             BpSave(),
             Eval(R"js((id) => {
               const row = [...document.querySelectorAll(".bot-connection")].find((r) => r.dataset.connection === id);
               const said = [...document.querySelectorAll(".bot-form [data-error-for]")].filter((e) => e.textContent !== "");
               return { row: row.querySelector("[data-error-for]")?.textContent ?? "", places: said.length,
                        pwned: window.__pwned, imgs: document.querySelectorAll(".settings-bots img").length };
             })js", kBpOddId)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const auto& r = runs[0].results;
       ASSERT_EQ(r.size(), 2u) << r.dump(1);
       EXPECT_EQ(r[0], true);
       EXPECT_EQ(r[1]["row"], "bot connection " + Sprintf("%q", kBpOddId) + ": unknown model \"nope/none\"") << r[1];
       EXPECT_EQ(r[1]["places"], 1) << "said in one place only: " << r[1];
       EXPECT_EQ(r[1]["pwned"], Json::array()) << r[1];
       EXPECT_EQ(r[1]["imgs"], 0) << r[1];
       EXPECT_EQ(BpFixture(s).Config(), BpFixture(s).before_) << "nothing written";
     }},
    // A WeChat install scripted through "wait", "scaned" and "confirmed"; a second
    // install closed before its end is cancelled on the back end too.
    {"AWeChatInstallByQRCodeListsTheNewConnectionAndAClosedOneIsCancelled",
     [](Scenarios& s) {
       auto& f = BpFixture(s);
       f.ilink_.Script(kBpStatusPath, Json{{"status", "wait"}});
       f.ilink_.Script(kBpStatusPath, Json{{"status", "scaned"}});
       f.ilink_.Script(kBpStatusPath, Json{{"status", "confirmed"},
                                           {"ilink_bot_id", "bot-1@im.bot"},
                                           {"bot_token", "wx-token-never-shown-1"},
                                           {"ilink_user_id", "wx-user"},
                                           {"baseurl", f.ilink_.Base()}});
       BpArrange(s);
     },
     {Steps({BpPage(), Click(".bot-add-connection"), Click(".bot-install-target[data-target=weixin]"),
             WaitFor(".bot-install-qr svg path"), Eval(kBpQr), WaitText(".bot-install-message", "Waiting for the code to be scanned."),
             WaitText(".bot-install-message", "Scanned; confirm in WeChat."), WaitText(".bot-install-message", "WeChat is connected."),
             WaitFor(".bot-connection[data-connection=weixin-weixin]"), BpSettled(), Eval(kBpMessages),
             Eval(kBpFacts, "weixin-weixin"), Eval(kBpWholePage)}),
      Steps({Click(".open-settings"), BpPage(), Click(".bot-add-connection"),
             Click(".bot-install-target[data-target=weixin]"), WaitFor(".bot-install[data-install]"),
             Eval(R"js(() => (window.__bpInstall = document.querySelector(".bot-install").dataset.install))js"),
             Click(".bot-install-close"), WaitGone(".bot-install"), WaitAnswered("CancelBotConnectionInstall", 1),
             Eval(R"js(() => kestrune.call("PollBotConnectionInstall", window.__bpInstall).then((r) => r.error, (e) => String(e)))js")}),
      // Leaving the page for another one ends the install too.
      Steps({Click(".open-settings"), BpPage(), Click(".bot-add-connection"),
             Click(".bot-install-target[data-target=weixin]"), WaitFor(".bot-install[data-install]"),
             Eval(R"js(() => (window.__bpInstall = document.querySelector(".bot-install").dataset.install))js"),
             Click("#settings .settings-nav-item[data-page=general]"), WaitAnswered("CancelBotConnectionInstall", 1),
             Eval(R"js(() => kestrune.call("PollBotConnectionInstall", window.__bpInstall).then((r) => r.error, (e) => String(e)))js")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const auto& r = runs[0].results;
       EXPECT_EQ(r[0], BpEncoded("img-1")) << "the encoder's code for the served text";
       EXPECT_EQ(r[1], Json::array({"Scan the code with WeChat to connect.", "Waiting for the code to be scanned.", "Scanned; confirm in WeChat.", "WeChat is connected."})) << r[1];
       EXPECT_EQ(r[2]["label"], "WeChat") << r[2];
       EXPECT_EQ(r[2]["status"], "connected") << r[2];
       BpExpectNoSecret(runs[0], {"wx-token-never-shown-1"});
       EXPECT_NE(BpFixture(s).Config().find("weixin-weixin"), std::string::npos);
       // The page never fetched the code's text as an address.
       for (const auto& c : runs[0].calls) EXPECT_NE(c, "OpenExternal");
       EXPECT_FALSE(runs[1].results[0].get<std::string>().empty());
       EXPECT_EQ(runs[1].results[1], "install session not found") << "the back end no longer knows the id";
       EXPECT_EQ(runs[2].results[1], "install session not found") << "left with the page";
     }},
    // WeChat asks for the code its phone shows: the dialog asks the person, and the
    // code typed reaches the service with the next poll; too many wrong codes end
    // the install with words that say so and the offer of a new start.
    {"AWeChatVerificationCodeIsAskedForAndSent",
     [](Scenarios& s) {
       auto& f = BpFixture(s);
       f.ilink_.Default(kBpStatusPath, [&f](const bot::weixin::testing::Recorded& r) {
         if (r.target.find("verify_code=4321") != std::string::npos)
           return bot::weixin::testing::Answer{200, Json{{"status", "confirmed"},
                                                         {"ilink_bot_id", "bot-2@im.bot"},
                                                         {"bot_token", "wx-token-never-shown-2"},
                                                         {"ilink_user_id", "wx-user"},
                                                         {"baseurl", f.ilink_.Base()}}
                                                        .dump()};
         return bot::weixin::testing::Answer{200, R"({"status":"need_verifycode"})"};
       });
       BpArrange(s);
     },
     {Steps({BpPage(), Click(".bot-add-connection"), Click(".bot-install-target[data-target=weixin]"),
             WaitFor(".bot-install-code input"), Json{{"fill", {".bot-install-code input", " 4321 "}}},
             Click(".bot-install-code-send"), WaitText(".bot-install-message", "WeChat is connected."), Eval(kBpMessages),
             Eval(R"js(() => document.querySelector(".bot-install-code label").textContent)js")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const auto& r = runs[0].results;
       const Json messages = r[r.size() - 2];
       EXPECT_NE(std::find(messages.begin(), messages.end(), "Enter the verification code WeChat shows on your phone."), messages.end())
           << messages;
       EXPECT_NE(std::find(messages.begin(), messages.end(), "Code sent; checking…"), messages.end()) << messages;
       EXPECT_EQ(r.back(), "Verification code shown in WeChat");
       bool sent = false;
       for (const auto& q : BpFixture(s).ilink_.Requests(kBpStatusPath))
         sent = sent || q.target.find("&verify_code=4321") != std::string::npos;
       EXPECT_TRUE(sent);
       BpExpectNoSecret(runs[0], {"wx-token-never-shown-2"});
     }},
    {"TooManyWrongVerificationCodesEndTheInstall",
     [](Scenarios& s) {
       auto& f = BpFixture(s);
       f.ilink_.Default(kBpStatusPath, [](const bot::weixin::testing::Recorded& r) {
         return bot::weixin::testing::Answer{
             200, r.target.find("verify_code=") != std::string::npos ? R"({"status":"verify_code_blocked"})"
                                                                     : R"({"status":"need_verifycode"})"};
       });
       BpArrange(s);
     },
     {Steps({BpPage(), Click(".bot-add-connection"), Click(".bot-install-target[data-target=weixin]"),
             WaitFor(".bot-install-code input"), Json{{"fill", {".bot-install-code input", "0000"}}},
             Click(".bot-install-code-send"), WaitFor(".bot-install-again"), Eval(kBpMessages),
             Eval(R"js(() => document.querySelector(".bot-install").dataset.state)js")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const auto& r = runs[0].results;
       const Json messages = r[r.size() - 2];
       EXPECT_NE(std::find(messages.begin(), messages.end(),
                           "The verification code was wrong too often, so this connection has ended; start again and "
                           "scan a new code."),
                 messages.end())
           << messages;
       EXPECT_EQ(r.back(), "ended");
       EXPECT_EQ(BpFixture(s).Config().find("weixin-weixin"), std::string::npos) << "nothing saved";
     }},
    // A failing poll is said and polling goes on; an expired code offers a new start.
    {"AFailedPollKeepsPollingAndAnExpiredCodeOffersToStartAgain",
     [](Scenarios& s) {
       auto& f = BpFixture(s);
       // The code's text is drawn, never opened or shown as markup.
       f.ilink_.Script("/ilink/bot/get_bot_qrcode", Json{{"qrcode", "qr-2"}, {"qrcode_img_content", kBpHostileQr}});
       f.ilink_.Script(kBpStatusPath, bot::weixin::testing::Answer{500, "ilink is down"});
       f.ilink_.Script(kBpStatusPath, Json{{"status", "expired"}});
       BpArrange(s);
     },
     {Steps({BpPage(), Click(".bot-add-connection"), Click(".bot-install-target[data-target=weixin]"),
             WaitFor(".bot-install-qr svg path"), Eval(kBpQr), WaitFor(".bot-install-again"), Eval(kBpMessages),
             Eval(R"js(() => [...document.querySelectorAll(".bot-install-message[data-kind=error]")].length)js"),
             Click(".bot-install-again"), WaitFor(".bot-install[data-state=choosing] .bot-install-target"),
             Eval(R"js(() => ({ pwned: window.__pwned, at: location.pathname, imgs: document.querySelectorAll(".bot-install img").length }))js")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const auto& r = runs[0].results;
       EXPECT_GE(BpFixture(s).ilink_.Requests(kBpStatusPath).size(), 2u) << "polled on after the failure";
       EXPECT_EQ(r[3]["pwned"], Json::array()) << r[3];
       EXPECT_EQ(r[3]["imgs"], 0) << r[3];
       EXPECT_EQ(r[3]["at"], "/index.html") << "the page never went to the code's address";
       EXPECT_EQ(r[0], BpEncoded(kBpHostileQr));
       EXPECT_GE(r[2].get<int>(), 1) << r[1];
     }},
    // In a Chinese interface a WeChat poll the service refuses is said as its refusal,
    // by the kind the back end gave, with its words, and polling goes on to the code's
    // expiry, said in Chinese.
    {"AWeChatPollTheServiceRefusesIsSaidAsItsRefusalInChinese",
     [](Scenarios& s) {
       auto& f = BpFixture(s);
       f.ilink_.Script(kBpStatusPath, bot::weixin::testing::Answer{503, "ilink is down"});
       f.ilink_.Script(kBpStatusPath, Json{{"status", "expired"}});
       BpArrange(s);
     },
     {Steps({BpPage(), Click(".bot-add-connection"), Click(".bot-install-target[data-target=weixin]"),
             WaitFor(".bot-install-again"), Eval(kBpMessages),
             Eval(R"js(() => [...document.querySelectorAll(".bot-install-message[data-failure]")].map((e) => e.dataset.failure))js")})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const auto& r = runs[0].results;
       ASSERT_EQ(r.size(), 2u) << r;
       const std::vector<std::string> messages = r[0].get<std::vector<std::string>>();
       for (const char* said : {"微信拒绝了。它的说明：微信服务答复 HTTP 503：ilink is down", "微信二维码已过期，请重新开始登录"}) {
         EXPECT_NE(std::find(messages.begin(), messages.end(), said), messages.end()) << said << " in " << r[0];
       }
       EXPECT_EQ(r[1], Json::array({"refused"})) << r[1];
     },
     nullptr, [](Scenarios& s) { BpFixture(s).Desktop("language = \"zh\""); }},
    // A Lark install through the Feishu accounts service, switched to Lark's.
    {"ALarkInstallShowsTheUserCodeAndTheSwitchAndNoSecret",
     [](Scenarios& s) {
       auto& f = BpFixture(s);
       f.feishu_accounts_.Script(
           200, Json{{"device_code", "dev-1"},
                     {"verification_uri_complete", "https://accounts.feishu.cn/oauth/v1/device/verify?user_code=ABCD"},
                     {"user_code", "ABCD"},
                     {"interval", 1},
                     {"expires_in", 600}});
       f.feishu_accounts_.Script(200, Json{{"user_info", {{"tenant_brand", "lark"}}}});
       f.lark_accounts_.Script(200, Json{{"client_id", "cli_new"},
                                         {"client_secret", kBpLarkSecret},
                                         {"user_info", {{"tenant_brand", "lark"}, {"open_id", "ou_1"}}}});
       BpArrange(s);
     },
     {Steps({BpPage(), Click(".bot-add-connection"), Click(".bot-install-target[data-target=lark]"),
             WaitFor(".bot-install-user-code"), Eval(R"js(() => document.querySelector(".bot-install-user-code").textContent)js"),
             WaitText(".bot-install-message", "This is a Lark sign-in; still waiting for it to finish."),
             WaitText(".bot-install-message", "Lark is connected."), WaitFor(".bot-connection[data-connection=feishu-lark]"),
             BpSettled(), Eval(kBpMessages), Eval(kBpWholePage)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const auto& r = runs[0].results;
       ASSERT_EQ(r.size(), 3u) << r;
       EXPECT_EQ(r[0], "Code: ABCD");
       EXPECT_EQ(r[1], Json::array({"This is a Lark sign-in; still waiting for it to finish.", "Lark is connected."})) << r[1];
       BpExpectNoSecret(runs[0], {kBpLarkSecret});
       EXPECT_EQ(BpFixture(s).Config().find(kBpLarkSecret), std::string::npos);
     }},
    // In a Chinese interface the dialog says the accounts service's failure as its
    // refusal, by the kind the back end gave, with its words, and ends once the back end
    // no longer holds the install, offering a new start.
    {"AFeishuInstallThePlatformEndsIsSaidAndEndedInChinese",
     [](Scenarios& s) {
       auto& f = BpFixture(s);
       f.feishu_accounts_.Script(
           200, Json{{"device_code", "dev-1"},
                     {"verification_uri_complete", "https://accounts.feishu.cn/oauth/v1/device/verify?user_code=ABCD"},
                     {"user_code", "ABCD"},
                     {"interval", 1},
                     {"expires_in", 600}});
       f.feishu_accounts_.Script(500, Json::object());
       BpArrange(s);
     },
     {Steps({BpPage(), Click(".bot-add-connection"), Click(".bot-install-target[data-target=feishu]"),
             WaitFor(".bot-install-again"), Eval(kBpMessages),
             Eval(R"js(() => document.querySelector(".bot-install").dataset.state)js")})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const auto& r = runs[0].results;
       ASSERT_EQ(r.size(), 2u) << r;
       EXPECT_EQ(r[0], Json::array({"飞书拒绝了。它的说明：飞书/Lark 账号服务答复了错误状态（HTTP 500）",
                                    "找不到这次添加连接的会话：它已结束或已过期"}))
           << r[0];
       EXPECT_EQ(r[1], "ended");
     },
     nullptr, [](Scenarios& s) { BpFixture(s).Desktop("language = \"zh\""); }},
    // Diagnosis of a connection without its secret, its report, and test sends.
    {"DiagnosisReportAndTestSendsOfAConnection",
     [](Scenarios& s) {
       auto& f = BpFixture(s);
       f.Append(
           "\n[[bot.connections]]\nid = \"nosecret\"\nprovider = \"feishu\"\nlabel = \"No secret\"\nenabled = true\n"
           "status = \"connected\"\n[bot.connections.credential]\napp_secret_env = \"BP_UNSET_BOT_APP_SECRET\"\n"
           "[[bot.connections]]\nid = \"feishu-main\"\nprovider = \"feishu\"\ndomain = \"feishu\"\nlabel = \"Main\"\n"
           "enabled = true\nstatus = \"connected\"\n[bot.connections.credential]\napp_id = \"cli_bp\"\n"
           "app_secret_env = \"BP_FEISHU_BOT_APP_SECRET\"\n"
           "[[bot.connections]]\nid = \"qq-x\"\nprovider = \"qq\"\nenabled = true\nstatus = \"connected\"\n");
       ASSERT_TRUE(config::SetCredential("BP_FEISHU_BOT_APP_SECRET", kBpFeishuSecret));
       BpArrange(s);
     },
     {Steps({BpPage(), Click(".bot-connection[data-connection=nosecret] .bot-diagnose"),
             WaitFor(".bot-connection[data-connection=nosecret] .bot-check-result[data-kind=diagnose]:not([data-pending]) [data-fact=code]"),
             Eval(R"js(() => document.querySelector(".bot-connection[data-connection=nosecret] [data-fact=code]").textContent)js"),
             Click(".bot-connection[data-connection=nosecret] .bot-report-create"),
             WaitFor(".bot-connection[data-connection=nosecret] .bot-report-text"),
             Eval(R"js(() => document.querySelector(".bot-connection[data-connection=nosecret] .bot-report-text").value)js"),
             Json{{"fill", {".bot-connection[data-connection=feishu-main] [data-field=conn-test-chat]", "oc_bp_chat"}}},
             Click(".bot-connection[data-connection=feishu-main] .bot-test"), WaitAnswered("TestBotConnection", 1),
             WaitGone(".bot-connection[data-connection=feishu-main] .bot-check-result[data-pending]"),
             Eval(kBpCheck, "feishu-main"), Json{{"fill", {".bot-connection[data-connection=feishu-main] [data-field=conn-test-chat]", ""}}},
             Click(".bot-connection[data-connection=feishu-main] .bot-test"), WaitAnswered("TestBotConnection", 2),
             WaitGone(".bot-connection[data-connection=feishu-main] .bot-check-result[data-pending]"),
             Eval(R"js(() => document.querySelector(".bot-connection[data-connection=feishu-main] .bot-check-result [data-fact=code]").textContent)js"),
             Json{{"fill", {".bot-connection[data-connection=qq-x] [data-field=conn-test-chat]", "c1"}}},
             Click(".bot-connection[data-connection=qq-x] .bot-test"), WaitAnswered("TestBotConnection", 3),
             WaitGone(".bot-connection[data-connection=qq-x] .bot-check-result[data-pending]"),
             Eval(R"js(() => document.querySelector(".bot-connection[data-connection=qq-x] .bot-check-result [data-fact=code]").textContent)js"),
             Eval(kBpWholePage)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const auto& r = runs[0].results;
       ASSERT_EQ(r.size(), 6u) << r;
       EXPECT_EQ(r[0], "secret_missing");
       EXPECT_NE(r[1].get<std::string>().find("required bot credential is not available"), std::string::npos) << r[1];
       // The check's facts, on top of the row's own.
       EXPECT_EQ(r[2].value("message-id", ""), "om_sent") << r[2];
       EXPECT_NE(r[2].value("message", "").find("The test message was sent."), std::string::npos) << r[2];
       EXPECT_EQ(r[3], "test_send_ok");
       EXPECT_EQ(r[4], "test_send_unsupported");
       auto sent = BpFixture(s).platform_.Requests(std::string(bot::feishu::protocol::kMessagesPath));
       ASSERT_EQ(sent.size(), 2u);
       for (const auto& m : sent) EXPECT_NE(m.body.find("oc_bp_chat"), std::string::npos) << m.body;
       BpExpectNoSecret(runs[0], {kBpFeishuSecret});
     }},
    // What the file says of a connection is shown as text and runs nothing.
    {"AConnectionsLabelAndLastErrorWithMarkupAreShownLiterally",
     [](Scenarios& s) {
       BpFixture(s).Append(
           "\n[[bot.connections]]\nid = \"odd\"\nprovider = \"feishu\"\nenabled = true\nstatus = \"error\"\n"
           "label = \"<img src=x onerror=\\\"window.__pwned.push('label')\\\">\"\n"
           "last_error = \"<script>window.__pwned.push('error')</script><b>bold</b>\"\n"
           "[[bot.connections]]\nid = \"dated\"\nprovider = \"feishu\"\nlabel = \"Dated\"\nenabled = false\n"
           "created_at = \"2026-01-02T03:04:05Z\"\nupdated_at = \"2026-01-03T03:04:05Z\"\n");
       BpArrange(s);
     },
     {Steps({BpPage(), Eval(kBpFacts, "odd"), Click(".bot-connection[data-connection=odd] .bot-diagnose"),
             WaitFor(".bot-connection[data-connection=odd] .bot-check-result[data-kind=diagnose]:not([data-pending]) [data-fact=code]"),
             Eval(R"js(() => document.querySelector(".bot-connection[data-connection=odd] .bot-check-result [data-fact=message]").textContent)js"),
             Eval(R"js(() => ({ pwned: window.__pwned, imgs: document.querySelectorAll(".settings-bots img, .settings-bots script, .settings-bots b").length }))js"),
             Eval(kBpFacts, "dated")})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const auto& r = runs[0].results;
       EXPECT_EQ(r[0]["label"], "<img src=x onerror=\"window.__pwned.push('label')\">") << r[0];
       // Inside the page's own sentence, as the page has no words for its shape.
       EXPECT_EQ(r[0]["last-error"], "The connection failed: <script>window.__pwned.push('error')</script><b>bold</b>") << r[0];
       EXPECT_NE(r[1].get<std::string>().find("<b>bold</b>"), std::string::npos) << r[1];
       EXPECT_EQ(r[2]["pwned"], Json::array()) << r[2];
       EXPECT_EQ(r[2]["imgs"], 0) << r[2];
       // A connection written by hand has no times: no label stands without one.
       EXPECT_FALSE(r[0].contains("created")) << r[0];
       EXPECT_FALSE(r[0].contains("updated")) << r[0];
       EXPECT_NE(r[3].value("created", ""), "") << r[3];
       EXPECT_NE(r[3].value("updated", ""), "") << r[3];
     }},
    // A connection is removed after the confirmation, and only by the save; the
    // other connection keeps the edit made beside it.
    {"AConnectionIsRemovedAfterTheConfirmationWhenTheSettingsAreSaved",
     [](Scenarios& s) {
       BpFixture(s).Append(
           "\n[[bot.connections]]\nid = \"gone\"\nprovider = \"feishu\"\nlabel = \"Old bot\"\nenabled = true\n"
           "[[bot.connections]]\nid = \"kept\"\nprovider = \"feishu\"\nlabel = \"Kept bot\"\nenabled = true\n");
       BpFixture(s).Answering("Remove");
       BpArrange(s);
     },
     {Steps({BpPage(), Click(".bot-connection[data-connection=gone] .bot-connection-remove"),
             WaitFor(".bot-connection[data-connection=gone][data-removed]"),
             Json{{"fill", {".bot-connection[data-connection=kept] [data-field=conn-workspace]", "$ROOT/ws  "}}}, BpSave(),
             Eval(kBpStatus), Eval(R"js(() => [...document.querySelectorAll(".bot-connection")].map((e) => e.dataset.connection))js")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const auto& r = runs[0].results;
       EXPECT_EQ(r[0], "Saved. The bots restart on the new settings.");
       EXPECT_EQ(r[1], Json::array({"kept"}));
       ASSERT_EQ(BpFixture(s).Dialogs().size(), 1u) << "asked once";
       const std::string cfg = BpFixture(s).Config();
       EXPECT_EQ(cfg.find("\"gone\""), std::string::npos) << cfg;
       EXPECT_NE(cfg.find("\"kept\""), std::string::npos) << cfg;
       EXPECT_NE(cfg.find("workspace_root = \"" + BpFixture(s).Private() + "/ws\""), std::string::npos) << "trimmed: " << cfg;
     }},
    // A student-mode tab is not offered the page.
    {"AStudentModeTabIsNotOfferedTheBotsPage",
     [](Scenarios& s) {
       ASSERT_FALSE(s.app_.tab_agent_settings().SetStudentModeForTab(s.GlobalID(), true));
       BpArrange(s);
     },
     {Steps({WaitFor("#settings:not([hidden]) .settings-nav-item"),
             Eval(R"js(() => [...document.querySelectorAll("#settings .settings-nav-item")].map((b) => b.dataset.page))js")})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& pages = runs[0].results[0];
       EXPECT_FALSE(pages.empty()) << pages;
       for (const auto& p : pages) EXPECT_NE(p, "bots") << pages;
     }},
};

// The "$EDIT" of a row's actions stands for the address that edits the file.
Json BpRooted(Json j, const std::string& edit) {
  if (j.is_string() && j.get<std::string>() == "$EDIT") return edit;
  if (j.is_structured())
    for (auto& v : j) v = BpRooted(v, edit);
  return j;
}

TEST_P(BotsPages, Run) {
  REQUIRE_BROWSER();
  Scenario row = GetParam();
  for (auto& run : row.runs) run = BpRooted(run, EditURL());
  RunRow(row);
}
INSTANTIATE_TEST_SUITE_P(Settings, BotsPages, ::testing::ValuesIn(kBotsRows), RowName);

}  // namespace
}  // namespace kestrune::frontend
