// The bots page beside running bots: the real bot runtime answers a Feishu webhook
// on loopback and sends its replies to a loopback open platform. A stranger's direct
// message gets a pairing code, the page lists the request, and Approve adds them to
// the allowlist (Refuse only removes it), while the page says who may run admin
// commands; a reply the platform refuses, a platform out of reach and a secret not
// set reach the page in words.
#include <gtest/gtest.h>

#include <httplib.h>

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bot/feishu/feishu.h"
#include "bot/feishu/feishu_peers_test.h"
#include "bot/pairing.h"
#include "bot/qq/qq.h"
#include "bot/weixin/weixin.h"
#include "bot/weixin/weixin_peers_test.h"
#include "botruntime/bindings.h"
#include "config/credentials.h"
#include "desktop/bots/bot_connection_install.h"
#include "desktop/bots/bot_pages.h"
#include "desktop/bots/bot_platform_fakes_test_util.h"
#include "desktop/scheduled_prompts/bot_bridge.h"
#include "desktop/tabs/tab_sink_test_util.h"
#include "pagetest/layout_check.h"
#include "pagetest/own_words.h"
#include "pagetest/page_scenarios.h"
#include "pagetest/simplified_only.h"
#include "pagetest/walk_check.h"
#include "netclient/testpeers_test.h"

namespace kestrune::frontend {
namespace {

using namespace testing;  // NOLINT: the rows read as steps

constexpr const char* kPrToken = "vt-pairing-7731";

// The open platform the bots reply through; made before the App, whose adapters
// are built to reach it.
// The ports are held for the row: one picked and let go could meanwhile be given to
// another test's server, which would then answer in the webhook's place or at the
// address nothing may answer at.
struct PrPlatform {
  desktop::testing::FakeFeishuOpen open;
  testpeers::ReservedPort webhook;
  int webhook_port = webhook.port();
  testpeers::ReservedPort out_of_reach;
  // WeChat's ilink service, for a bot whose polls it refuses.
  bot::weixin::testing::FakeIlink ilink;
  // The platform a Feishu bot by long connection asks for its address, and its
  // server the connection is made to.
  bot::feishu::testing::FakePlatform longconn;
  bot::feishu::testing::FakeFrontier frontier;
  // The pause before a Feishu bot by long connection starts again after its client
  // gave up (0: the adapter's own); read when the runtime makes the adapter.
  std::chrono::nanoseconds feishu_retry{0};
};

void PrUseLoopback(PrPlatform& p, desktop::AppServices& services) {
  botruntime::AdapterConstructors ctors = botruntime::ProductionConstructors();
  const std::string base = p.open.Base();
  const std::string longconn = p.longconn.Base();
  ctors.feishu = [base, longconn, &p](const config::FeishuBotConfig& cfg,
                                      const bot::Logger& logger) -> std::shared_ptr<bot::Adapter> {
    bot::feishu::Endpoints e = bot::feishu::DefaultEndpoints();
    e.feishu_open = e.lark_open = cfg.mode == "websocket" ? longconn : base;
    e.allow_plain_loopback = true;
    e.retry.initial_delay = e.retry.max_delay = p.feishu_retry;
    return bot::feishu::NewWithEndpoints(cfg, logger, e);
  };
  // A QQ bot asks for its token where nothing answers: the platform is out of reach.
  const std::string token_url = "http://127.0.0.1:" + std::to_string(p.out_of_reach.port()) + "/app/getAppAccessToken";
  ctors.qq = [token_url](const config::QQBotConfig& cfg, const bot::Logger& logger) -> std::shared_ptr<bot::Adapter> {
    bot::qq::Endpoints e = bot::qq::DefaultEndpoints();
    e.token_url = token_url;
    e.allow_plain_loopback = true;
    return bot::qq::NewWithEndpoints(cfg, logger, e);
  };
  services.bots = desktop::NewDesktopBots(std::move(ctors));
}

class PairingPages : public PrPlatform, public Scenarios {
 public:
  PairingPages() : Scenarios(nullptr, [this](desktop::AppServices& s) { PrUseLoopback(*this, s); }) {}
  std::string ConfigPath() const { return dir_.Join("config") + "/config.toml"; }
  std::string Config() const { return Read(ConfigPath()); }
  std::string PairingFile() const { return dir_.Join("state") + "/bot/pairing.json"; }
  void Append(const std::string& toml) { std::ofstream(ConfigPath(), std::ios::app) << toml; }
  // A line of the desktop's settings, as its pages save it, read at the start.
  void Desktop(const std::string& line) {
    std::string text = Config();
    const auto at = text.find("[desktop]\n");
    ASSERT_NE(at, std::string::npos) << text;
    std::ofstream(ConfigPath(), std::ios::binary) << text.insert(at + 10, line + "\n");
  }
  // The Feishu bot in webhook mode, pairing on, and an allowlist nobody is on yet.
  void WebhookBot(const std::string& admins = "") {
    Append("\n[bot]\nenabled = true\n[bot.pairing]\nenabled = true\n[bot.allowlist]\nenabled = true\n" + admins +
           "[bot.feishu]\nenabled = true\nmode = \"webhook\"\napp_id = \"cli_pair\"\napp_secret_env = "
           "\"PR_FEISHU_SECRET\"\nverification_token = \"" + std::string(kPrToken) +
           "\"\nwebhook_port = " + std::to_string(webhook_port) + "\n");
    ASSERT_TRUE(config::SetCredential("PR_FEISHU_SECRET", "pr-secret-never-shown"));
  }
  // A direct message from a person the bot does not know, posted as the platform does.
  void StrangerWrites(const std::string& event_id, const std::string& open_id, const std::string& text) {
    ASSERT_TRUE(testpeers::WaitForPort(webhook_port)) << "the webhook never listened";
    Json body{{"schema", "2.0"},
              {"header", {{"event_id", event_id}, {"event_type", "im.message.receive_v1"}, {"token", kPrToken}, {"create_time", "1"}}},
              {"event",
               {{"sender", {{"sender_id", {{"open_id", open_id}}}, {"sender_type", "user"}}},
                {"message",
                 {{"message_id", "om_" + event_id},
                  {"chat_id", "oc_" + open_id},
                  {"chat_type", "p2p"},
                  {"message_type", "text"},
                  {"content", Json{{"text", text}}.dump()}}}}}};
    httplib::Client client("127.0.0.1", webhook_port);
    client.set_read_timeout(60, 0);
    auto res = client.Post("/feishu/event", body.dump(), "application/json");
    ASSERT_TRUE(res) << "the webhook did not answer";
    ASSERT_EQ(res->status, 200) << res->body;
  }
  // The code of the nth pairing reply the platform was asked to send.
  std::string PairingCode(size_t n) {
    std::string code;
    EXPECT_TRUE(desktop::testing::WaitUntil([&] {
      size_t seen = 0;
      for (const auto& m : open.Requests(std::string(bot::feishu::protocol::kMessagesPath))) {
        // The reply is a card or a text, its body JSON inside JSON, in the interface's
        // language (English here): the code follows the words that name it.
        constexpr std::string_view kNamed = "Pairing code: ";
        const size_t at = m.body.find(kNamed);
        if (at == std::string::npos || ++seen < n) continue;
        code = m.body.substr(at + kNamed.size(), bot::kPairingCodeLength);
        return true;
      }
      return false;
    })) << "no pairing reply went out";
    return code;
  }
  std::string code_, other_code_;
};

PairingPages& PrFixture(Scenarios& s) { return static_cast<PairingPages&>(s); }

Json PrPage() {
  return Json::array({WaitFor("#settings:not([hidden]) .settings-nav-item"),
                      Click("#settings .settings-nav-item[data-page=bots]"), WaitFor(".bot-form[data-revision]"),
                      WaitFor(".bot-pairing[data-loaded]"),
                      WaitFor("#settings .settings-bots > .settings-status:not([data-pending])")});
}
constexpr const char* kPrRequests = R"js(() => [...document.querySelectorAll(".bot-pairing-request")].map((e) => ({
  code: e.dataset.code, who: e.querySelector(".bot-pairing-who").textContent })))js";
constexpr const char* kPrAdmins =
    R"js(() => [...document.querySelectorAll(".bot-admins-of")].map((e) => e.textContent))js";
constexpr const char* kPrAdapters = R"js(() => [...document.querySelectorAll(".bot-runtime-adapter")].map((e) => ({
  name: e.querySelector(".bot-runtime-adapter-name").textContent, state: e.querySelector(".bot-runtime-adapter-state").textContent,
  words: e.querySelector(".bot-failure-words")?.textContent ?? "",
  // The name and the state read as two words: a gap between them, or the state on a line of its own.
  apart: (() => {
    const n = e.querySelector(".bot-runtime-adapter-name").getBoundingClientRect();
    const st = e.querySelector(".bot-runtime-adapter-state").getBoundingClientRect();
    return st.left - n.right >= 4 || st.top >= n.bottom;
  })() })))js";
constexpr const char* kPrStatus =
    R"js(() => document.querySelector("#settings .settings-bots > .settings-status")?.textContent ?? "")js";

void PrArrange(Scenarios& s) {
  auto& f = PrFixture(s);
  f.StrangerWrites("e-1", "ou_stranger", "hello");
  f.code_ = f.PairingCode(1);
  f.StrangerWrites("e-2", "ou_other", "hi");
  f.other_code_ = f.PairingCode(2);
  ASSERT_FALSE(s.page_.Emit("app:open-settings", Json()));
}

// The codes the page acts on are the ones the platform sent, known only once the
// row runs.
Json PrCoded(Json j, const PairingPages& f) {
  if (j.is_string()) {
    std::string v = j.get<std::string>();
    for (auto [mark, code] : {std::pair{"$CODE", f.code_}, std::pair{"$OTHER", f.other_code_},
                              std::pair{"$PORT", std::to_string(f.webhook_port)}})
      for (size_t at; (at = v.find(mark)) != std::string::npos;) v.replace(at, std::string(mark).size(), code);
    return v;
  }
  if (j.is_structured())
    for (auto& v : j) v = PrCoded(v, f);
  return j;
}

// The Feishu bot running by webhook against the loopback platform: the runtime's
// state and the running connection's row are the interface's words, the name and the
// state two words apart; in a Chinese window with no Latin word of the program's own
// (the platform keeps its name).
// Fitted, the window is at its smallest and the text at its largest: the bots page,
// the running connection's row brought into view, fits the window, hides nothing
// without a way to read it, and in a Traditional window shows no Simplified form.
Scenario PrRunning(const char* name, const std::string& language, const std::string& state,
                            const std::string& platform, const std::string& running, bool fit = false) {
  const bool traditional = language == "zh-TW";
  // An English window is Latin words throughout: nothing to look for there.
  const Json latin = language == "en" ? Eval("() => []")
                                      : Eval(kLatinWordsShown, Json::array({"cli_pair", "PR_FEISHU_SECRET", "loop/m", "loop"}));
  Json steps = Steps({fit ? Json{{"viewport", {760, 480}}} : Json::array(), PrPage(),
                      WaitFor(".bot-runtime-adapter[data-status=running]"), Eval(kPrAdapters),
                      Eval(R"js(() => document.querySelector(".bot-runtime-state").textContent)js"),
                      // The test's own configuration names the app, its variable and the loopback model.
                      latin});
  if (fit) {
    for (const Json& step :
         Steps({Eval("() => document.querySelector('.bot-runtime-adapter').scrollIntoView({ block: 'center' })"),
                Eval("() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))"),
                Eval(kLayoutFaults, "the running connection"),
                Eval(kRunsPastItsSides, Json{{"view", "the bots page"}, {"within", "#settings .settings-bots"}}),
                traditional ? Eval(SimplifiedShown(), Json::array()) : Json::array(),
                Json{{"screenshot", OutputPath("bots-running-" + language + "-small.png")}},
                Eval(R"js(() => [innerWidth, innerHeight, getComputedStyle(document.documentElement).fontSize])js")}))
      steps.push_back(step);
  }
  return {name,
          [](Scenarios& s) {
            // The page reads the runtime once it is shown: the connection is running by then.
            ASSERT_TRUE(desktop::testing::WaitUntil([&] {
              auto status = s.app_.Methods()["BotRuntimeStatus"](Context::Background(), Json::array());
              return status && (*status)["adapters"].size() == 1 && (*status)["adapters"][0]["status"] == "running";
            })) << "the connection never ran";
            ASSERT_FALSE(s.page_.Emit("app:open-settings", Json()));
          },
          {steps},
          [state, platform, running, fit, traditional](Scenarios&, const std::vector<BrowserRun>& runs) {
            const Json& r = runs[0].results;
            ASSERT_EQ(r.size(), fit ? (traditional ? 9u : 8u) : 3u) << r.dump(1);
            EXPECT_EQ(r[0], Json::array({Json{{"name", platform}, {"state", state}, {"words", ""}, {"apart", true}}})) << r[0];
            EXPECT_EQ(r[1], running) << r[1];
            EXPECT_EQ(r[2], Json::array()) << r[2];
            if (!fit) return;
            // Past the scroll and the frames: the layout, the page's sides, (the script).
            for (size_t i = 5; i + 1 < r.size(); ++i) EXPECT_EQ(r[i], Json::array()) << "check " << i - 5;
            EXPECT_EQ(r.back(), Json::array({760, 480, "18px"})) << "the window and text the page was read in";
          },
          nullptr,
          [language, fit](Scenarios& s) {
            PrFixture(s).WebhookBot();
            PrFixture(s).Desktop("language = \"" + language + "\"" + (fit ? "\nscale = \"xxlarge\"" : ""));
          }};
}

// The runtime partly running (the Feishu bot by webhook, and a QQ bot with no app ID
// that cannot start) or stopped (the bots turned off): the runtime's line is the
// interface's words throughout, its state word and each part the runtime names, with
// a connection's failure in its adapter's own words as they came, which the row reads
// from the runtime. Fitted, the window is at its smallest and the text at its largest:
// the line fits, hides nothing, and in a Traditional window shows no Simplified form.
// The QQ bot is the older section of its own, named by its platform, unless qq gives
// it otherwise (a connection whose id the settings give, named by that id).
Scenario PrRuntimeLine(const char* name, const std::string& language, const std::string& status,
                       const std::string& want, bool fit = false,
                       const std::string& qq = "[bot.qq]\nenabled = true\n") {
  const bool traditional = language == "zh-TW";
  Json steps = Steps({fit ? Json{{"viewport", {760, 480}}} : Json::array(), PrPage(),
                      WaitFor(".bot-runtime-state[data-status=" + status + "]"),
                      Eval(R"js(() => document.querySelector(".bot-runtime-state").textContent)js")});
  if (fit) {
    for (const Json& step :
         Steps({Eval("() => document.querySelector('.bot-runtime-state').scrollIntoView({ block: 'center' })"),
                Eval("() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))"),
                Eval(kLayoutFaults, "the runtime's state"),
                Eval(kRunsPastItsSides, Json{{"view", "the bots page"}, {"within", "#settings .settings-bots"}}),
                traditional ? Eval(SimplifiedShown(), Json::array()) : Json::array(),
                Json{{"screenshot", OutputPath("bots-" + status + "-" + language + "-small.png")}},
                Eval(R"js(() => [innerWidth, innerHeight, getComputedStyle(document.documentElement).fontSize])js")}))
      steps.push_back(step);
  }
  auto runtime = [](Scenarios& s) { return s.app_.Methods()["BotRuntimeStatus"](Context::Background(), Json::array()); };
  return {name,
          [status, runtime](Scenarios& s) {
            // The page reads the runtime once it is shown: the runtime has settled by then.
            ASSERT_TRUE(desktop::testing::WaitUntil([&] {
              auto now = runtime(s);
              return now && (status == "degraded" ? (*now)["failedToStart"].size() == 1
                                                  : (*now)["reason"] == "disabled");
            })) << "the runtime never came to " << status;
            ASSERT_FALSE(s.page_.Emit("app:open-settings", Json()));
          },
          {steps},
          [status, want, fit, traditional, runtime](Scenarios& s, const std::vector<BrowserRun>& runs) {
            const Json& r = runs[0].results;
            ASSERT_EQ(r.size(), fit ? (traditional ? 7u : 6u) : 1u) << r.dump(1);
            std::string line = want;
            if (status == "degraded") {
              auto now = runtime(s);
              ASSERT_TRUE(now);
              line += (*now)["failedToStart"][0]["error"].get<std::string>();
            }
            EXPECT_EQ(r[0], line) << r[0];
            if (!fit) return;
            // Past the scroll and the frames: the layout, the page's sides, (the script).
            for (size_t i = 3; i + 1 < r.size(); ++i) EXPECT_EQ(r[i], Json::array()) << "check " << i - 3;
            EXPECT_EQ(r.back(), Json::array({760, 480, "18px"})) << "the window and text the page was read in";
          },
          nullptr,
          [language, status, fit, qq](Scenarios& s) {
            if (status == "degraded") {
              PrFixture(s).WebhookBot();
              PrFixture(s).Append(qq);
            } else {
              PrFixture(s).Append("\n[bot]\nenabled = false\n");
            }
            PrFixture(s).Desktop("language = \"" + language + "\"" + (fit ? "\nscale = \"xxlarge\"" : ""));
          }};
}

// The Feishu bot runs by webhook beside a WeChat bot whose every poll the service
// refuses: the runtime's line counts one connection running, not two, and names the
// WeChat bot among those not receiving, said as WeChat's refusal by its kind, with the
// refusal in the interface's words as the row reads it from the runtime.
Scenario PrQuietLine(const char* name, const std::string& language, const std::string& want,
                     const std::string& refusal) {
  auto runtime = [](Scenarios& s) { return s.app_.Methods()["BotRuntimeStatus"](Context::Background(), Json::array()); };
  return {name,
          [runtime](Scenarios& s) {
            ASSERT_TRUE(desktop::testing::WaitUntil([&] {
              auto now = runtime(s);
              return now && (*now)["notReceiving"].size() == 1;
            })) << "the WeChat bot never stopped receiving";
            ASSERT_FALSE(s.page_.Emit("app:open-settings", Json()));
          },
          {Steps({PrPage(), WaitFor(".bot-runtime-state[data-status=degraded]"),
                  Eval(R"js(() => document.querySelector(".bot-runtime-state").textContent)js"),
                  Eval(R"js(() => document.querySelector(".bot-runtime-connections").textContent)js")})},
          [want, refusal, runtime](Scenarios& s, const std::vector<BrowserRun>& runs) {
            const Json& r = runs[0].results;
            ASSERT_EQ(r.size(), 2u) << r.dump(1);
            auto now = runtime(s);
            ASSERT_TRUE(now);
            ASSERT_EQ((*now)["notReceiving"].size(), 1u);
            EXPECT_EQ((*now)["notReceiving"][0]["error"], refusal);
            EXPECT_EQ((*now)["notReceiving"][0]["kind"], "refused");
            EXPECT_EQ(r[0], want + refusal) << r[0];
            EXPECT_NE(r[1].get<std::string>().find('2'), std::string::npos) << "both connections started: " << r[1];
          },
          nullptr,
          [language](Scenarios& s) {
            PrFixture(s).ilink.Default("/ilink/bot/getupdates", [](const bot::weixin::testing::Recorded&) {
              return bot::weixin::testing::Answer{200, R"({"ret":-1,"errmsg":"busy"})"};
            });
            PrFixture(s).WebhookBot();
            PrFixture(s).Append("[bot.weixin]\nenabled = true\naccount_id = \"pr-wx\"\ntoken_env = \"PR_WX_TOKEN\"\n"
                                "api_base = \"" + PrFixture(s).ilink.Base() + "\"\n");
            ASSERT_TRUE(config::SetCredential("PR_WX_TOKEN", "pr-wx-token-never-shown"));
            PrFixture(s).Desktop("language = \"" + language + "\"");
          }};
}

// A QQ connection with no app ID, which cannot start, by the id its settings give it.
constexpr const char* kPrTeamQQ = "[[bot.connections]]\nid = \"qq-team\"\nprovider = \"qq\"\nenabled = true\n";

const Scenario kPairingRows[] = {
    PrQuietLine("AConnectionNotReceivingIsNotCountedRunningInEnglish", "en",
                "Partly running: 1 bot connection running; 1 not receiving: WeChat: WeChat refused it. What "
                "it said: ",
                "getupdates error ret=-1 errcode=0: busy"),
    PrQuietLine("AConnectionNotReceivingIsNotCountedRunningInSimplifiedChinese", "zh",
                "部分运行中：1 个机器人连接正在运行；1 个收不到消息：微信：微信拒绝了。它的说明：",
                "微信未能收取消息（ret=-1 errcode=0）：busy"),
    PrQuietLine("AConnectionNotReceivingIsNotCountedRunningInTraditionalChinese", "zh-TW",
                "部分執行中：1 個機器人連線正在執行；1 個收不到訊息：微信：微信拒絕了。它的說明：",
                "微信未能收取訊息（ret=-1 errcode=0）：busy"),
    {"ApprovingAStrangerFromThePageAddsThemToTheAllowlistAndRefusingOnlyRemoves",
     PrArrange,
     {Steps({PrPage(), Eval(kPrRequests), Eval(kPrAdmins),
             Click(".bot-pairing-request[data-code=\"$CODE\"] .bot-pairing-approve"),
             WaitText("#settings .settings-bots > .settings-status",
                      "Approved: ou_stranger on Feishu/Lark may now talk to the bots."),
             WaitGone(".bot-pairing-request[data-code=\"$CODE\"]"),
             Click(".bot-pairing-request[data-code=\"$OTHER\"] .bot-pairing-refuse"),
             WaitGone(".bot-pairing-request[data-code=\"$OTHER\"]"), Eval(kPrStatus),
             Eval(R"js(() => document.querySelector(".bot-pairing-none")?.textContent ?? "")js"),
             Eval(R"js(() => document.querySelector("[data-field=bot-feishuUsers]").value)js")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       auto& f = PrFixture(s);
       const auto& r = runs[0].results;
       ASSERT_EQ(r.size(), 5u) << r;
       EXPECT_EQ(r[0], Json::array({Json{{"code", f.code_}, {"who", "ou_stranger on Feishu/Lark"}},
                                    Json{{"code", f.other_code_}, {"who", "ou_other on Feishu/Lark"}}}))
           << r[0];
       EXPECT_EQ(r[1], Json::array({"Admin commands on Feishu/Lark: nobody, so they are refused. To allow someone, add "
                                    "their id to feishu_admins in the [bot.allowlist] section of config.toml."}))
           << r[1];
       EXPECT_EQ(r[2], "Refused: the request of ou_other on Feishu/Lark is removed.");
       EXPECT_EQ(r[3], "Nobody is waiting to be let in.");
       EXPECT_EQ(r[4], "ou_stranger") << "the form shows the allowlist as saved";
       const std::string cfg = f.Config();
       EXPECT_NE(cfg.find("feishu_users = [\"ou_stranger\"]"), std::string::npos) << cfg;
       EXPECT_EQ(cfg.find("ou_other"), std::string::npos) << "a refusal lets nobody in: " << cfg;
       auto left = bot::ListPairingRequests();
       ASSERT_TRUE(left) << left.error().Text();
       EXPECT_TRUE(left->empty());
     },
     nullptr,
     [](Scenarios& s) { PrFixture(s).WebhookBot(); }},
    // The admins named in the file are the ones the page names.
    {"ThePageNamesWhoMayRunAdminCommands",
     [](Scenarios& s) { ASSERT_FALSE(s.page_.Emit("app:open-settings", Json())); },
     {Steps({PrPage(), Eval(kPrAdmins)})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       EXPECT_EQ(runs[0].results[0], Json::array({"Admin commands on Feishu/Lark: ou_boss, ou_deputy"})) << runs[0].results;
     },
     nullptr,
     [](Scenarios& s) { PrFixture(s).WebhookBot("feishu_admins = [\" ou_boss \", \"ou_deputy\"]\n"); }},
    // The platform refuses the reply: the running connection says so in words.
    {"AReplyThePlatformRefusesShowsOnTheRunningConnectionInWords",
     [](Scenarios& s) {
       auto& f = PrFixture(s);
       f.open.Answer(R"({"code":230027,"msg":"Lack of necessary permissions"})");
       f.StrangerWrites("e-3", "ou_stranger", "hello");
       ASSERT_TRUE(desktop::testing::WaitUntil([&] {
         return f.open.Requests(std::string(bot::feishu::protocol::kMessagesPath)).size() >= 1;
       }));
       ASSERT_FALSE(s.page_.Emit("app:open-settings", Json()));
     },
     {Steps({PrPage(), WaitFor(".bot-runtime-adapter[data-status=degraded]"), Eval(kPrAdapters)})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& a = runs[0].results[0];
       ASSERT_EQ(a.size(), 1u) << a;
       EXPECT_EQ(a[0]["name"], "Feishu/Lark") << a;
       EXPECT_EQ(a[0]["state"], "Running, but a reply could not be delivered") << a;
       EXPECT_TRUE(a[0]["words"].get<std::string>().starts_with("Feishu/Lark refused it. What it said: "))
           << a[0]["words"];
       EXPECT_NE(a[0]["words"].get<std::string>().find("Lack of necessary permissions (code 230027)"), std::string::npos)
           << a[0]["words"];
     },
     nullptr,
     [](Scenarios& s) { PrFixture(s).WebhookBot(); }},
    // In a Simplified Chinese window the platform refuses a reply with words that read
    // like a platform out of reach: the row says the platform refused, by the kind the
    // back end gave the failure, the platform's words kept as they came.
    {"AReplyThePlatformRefusesInWordsOfAnUnreachablePlatformIsSaidAsARefusalInSimplifiedChinese",
     [](Scenarios& s) {
       auto& f = PrFixture(s);
       f.open.Answer(R"({"code":99991400,"msg":"Could not resolve host: connection refused"})");
       f.StrangerWrites("e-3", "ou_stranger", "hello");
       ASSERT_TRUE(desktop::testing::WaitUntil([&] {
         return f.open.Requests(std::string(bot::feishu::protocol::kMessagesPath)).size() >= 1;
       }));
       ASSERT_FALSE(s.page_.Emit("app:open-settings", Json()));
     },
     {Steps({WalkWindow(), PrPage(), WaitFor(".bot-runtime-adapter[data-status=degraded]"),
             WalkText({"bots-refused-zh", ".bot-runtime-adapter .bot-failure-words", "飞书/Lark拒绝了。",
                       "#settings .settings-bots", ".bot-runtime-refresh"}),
             Eval(kPrAdapters)})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       ExpectWalked(runs[0], 1);
       const Json& a = runs[0].results.back();
       ASSERT_EQ(a.size(), 1u) << a;
       EXPECT_EQ(a[0]["words"],
                 "飞书/Lark拒绝了。它的说明：飞书未能发送消息：Could not resolve host: connection refused (code 99991400)")
           << a;
     },
     nullptr,
     [](Scenarios& s) {
       PrFixture(s).WebhookBot();
       PrFixture(s).Desktop("language = \"zh\"\nscale = \"xxlarge\"");
     }},
    // A saved connection's last failure is a text of the settings file, with no kind:
    // though it reads like a platform out of reach or a refusal in English, the page
    // gives no advice of either and says it inside its own sentence.
    {"ASavedFailureWithNoKindIsSaidAsItStandsInSimplifiedChinese",
     [](Scenarios& s) { ASSERT_FALSE(s.page_.Emit("app:open-settings", Json())); },
     {Steps({WalkWindow(), PrPage(),
             WaitFor(".bot-connection[data-connection=feishu-old] [data-fact=last-error] .bot-failure-words"),
             WalkText({"bots-saved-failure-zh", "[data-fact=last-error] .bot-failure-words", "连接失败：",
                       "#settings .settings-bots",
                       ".bot-connection[data-connection=feishu-old] .bot-connection-remove", true}),
             Eval(R"js(() => [...document.querySelectorAll("[data-fact=last-error]")].map((e) => ({
               words: e.querySelector(".bot-failure-words")?.textContent ?? e.textContent,
               detail: e.querySelector(".bot-failure-detail")?.textContent ?? "" })))js")})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       ExpectWalked(runs[0], 1);
       EXPECT_EQ(runs[0].results.back(),
                 (Json::array({Json{{"words", "连接失败：Failed to connect to open.feishu.cn port 443: Connection refused "
                                              "(code 7); HTTP 403 forbidden"},
                                    {"detail", ""}}})))
           << runs[0].results.back();
     },
     nullptr,
     [](Scenarios& s) {
       PrFixture(s).Append(
           "\n[bot]\nenabled = false\n[[bot.connections]]\nid = \"feishu-old\"\nprovider = \"feishu\"\nenabled = "
           "false\nlast_error = \"Failed to connect to open.feishu.cn port 443: Connection refused (code 7); HTTP 403 "
           "forbidden\"\n[bot.connections.credential]\napp_id = \"cli_old\"\n");
       PrFixture(s).Desktop("language = \"zh\"\nscale = \"xxlarge\"");
     }},
    // Adding a connection while the platform is out of reach ends with words, the
    // transport's text kept below them.
    {"AddingAConnectionOutOfReachEndsInWords",
     [](Scenarios& s) {
       desktop::BotConnectionSeams seams;
       bot::weixin::Service dead = bot::weixin::DefaultService();
       dead.default_base = "http://127.0.0.1:" + std::to_string(PrFixture(s).out_of_reach.port());
       dead.trust_default_base = true;
       seams.weixin = dead;
       s.app_.bot_pages().SetBotConnectionSeams(seams);
       ASSERT_FALSE(s.page_.Emit("app:open-settings", Json()));
     },
     {Steps({PrPage(), Click(".bot-add-connection"), Click(".bot-install-target[data-target=weixin]"),
             WaitFor(".bot-install .bot-failure-words"),
             Eval(R"js(() => [document.querySelector(".bot-install .bot-failure-words").textContent,
                             document.querySelector(".bot-install .bot-failure-detail")?.textContent ?? ""])js")})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results[0];
       EXPECT_EQ(r[0], "Kestrune could not reach WeChat: check that this computer is online, then try again.") << r;
       EXPECT_NE(r[1].get<std::string>().find("fetch qr code"), std::string::npos) << r;
     }},
    // A secret not set names the variable to set.
    {"AQQSecretNotSetNamesTheVariable",
     [](Scenarios& s) { ASSERT_FALSE(s.page_.Emit("app:open-settings", Json())); },
     {Steps({PrPage(), Eval(R"js(() => document.querySelector(".settings-bots").textContent)js")})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const std::string text = runs[0].results[0].get<std::string>();
       EXPECT_NE(text.find("set the PR_QQ_APP_SECRET environment variable"), std::string::npos) << text;
       EXPECT_EQ(text.find("redacted"), std::string::npos) << text;
     },
     nullptr,
     [](Scenarios& s) {
       PrFixture(s).Append(
           "\n[bot]\nenabled = true\n[bot.allowlist]\nenabled = true\nqq_users = [\"10001\"]\n[bot.qq]\nenabled = "
           "true\napp_id = \"qq-app\"\napp_secret_env = \"PR_QQ_APP_SECRET\"\n");
     }},
    // A Feishu connection by webhook made on the page: its secret goes to the store,
    // the bots restart on it, and an event the platform posts is answered through it;
    // the page then shows it running though no saved connection lists it.
    {"AFeishuWebhookConnectionMadeOnThePageReceivesAnEvent",
     [](Scenarios& s) { ASSERT_FALSE(s.page_.Emit("app:open-settings", Json())); },
     {Steps({PrPage(), WaitFor(".bot-webhook[data-loaded] [data-field=webhook-app-id]"),
             Json{{"fill", {"[data-field=webhook-app-id]", " cli_made "}}},
             Json{{"fill", {"[data-field=webhook-secret]", "pr-made-secret-never-shown"}}},
             Json{{"fill", {"[data-field=webhook-token]", kPrToken}}},
             Json{{"fill", {"[data-field=webhook-port]", "$PORT"}}}, Click(".bot-webhook-save"),
             WaitText("#settings .settings-bots > .settings-status",
                      "Saved. The bots restart and listen for the platform's events."),
             Eval(R"js(() => document.querySelector(".bot-webhook-address").textContent)js")}),
      Steps({Click(".open-settings"), PrPage(), Click(".bot-runtime-refresh"),
             WaitFor(".bot-runtime-adapter[data-adapter=feishu]"), Eval(kPrAdapters),
             WaitFor(".bot-webhook[data-loaded] [data-field=webhook-enabled]"),
             Eval(R"js(() => document.querySelector("[data-field=webhook-enabled]").checked)js"),
             Eval(R"js(() => document.documentElement.outerHTML)js")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       auto& f = PrFixture(s);
       EXPECT_EQ(runs[0].results[0], "The platform's event address: http://<this computer>:" + std::to_string(f.webhook_port) + "/feishu/event");
       const Json& a = runs[1].results[0];
       ASSERT_EQ(a.size(), 1u) << a;
       EXPECT_EQ(a[0]["name"], "Feishu/Lark") << a;
       EXPECT_EQ(a[0]["state"], "Running") << a;
       EXPECT_EQ(runs[1].results[1], true) << "the page shows the saved connection as running";
       EXPECT_FALSE(f.code_.empty()) << "the event was answered through the platform";
       const std::string cfg = f.Config();
       EXPECT_NE(cfg.find("[bot.feishu]"), std::string::npos) << cfg;
       EXPECT_NE(cfg.find("app_id = \"cli_made\""), std::string::npos) << cfg;
       EXPECT_EQ(cfg.find("pr-made-secret-never-shown"), std::string::npos) << "the secret stays out of the file";
       for (const auto& r : runs)
         EXPECT_EQ(r.results.back().dump().find("pr-made-secret-never-shown"), std::string::npos) << "nor on the page";
     },
     nullptr,
     [](Scenarios& s) { PrFixture(s).Append("\n[bot.pairing]\nenabled = true\n"); },
     // Between the loads the platform posts a stranger's message to the new connection.
     [](Scenarios& s, size_t) {
       auto& f = PrFixture(s);
       f.StrangerWrites("e-w", "ou_stranger", "hello");
       f.code_ = f.PairingCode(1);
     }},
    PrRunning("ARunningConnectionIsSaidInSimplifiedChineseWithNoLatinWordOfItsOwn", "zh", "运行中",
              "飞书/Lark", "1 个机器人连接正在运行"),
    PrRunning("ARunningConnectionIsSaidInTraditionalChineseWithNoLatinWordOfItsOwn", "zh-TW", "執行中",
              "飛書/Lark", "1 個機器人連線正在執行"),
    PrRunning("ARunningConnectionIsSaidInSimplifiedChineseInTheSmallestWindowAtTheLargestText", "zh",
              "运行中", "飞书/Lark", "1 个机器人连接正在运行", true),
    PrRunning("ARunningConnectionIsSaidInTraditionalChineseInTheSmallestWindowAtTheLargestText", "zh-TW",
              "執行中", "飛書/Lark", "1 個機器人連線正在執行", true),
    PrRunning("ARunningConnectionIsSaidInEnglishAsTwoWords", "en", "Running", "Feishu/Lark",
              "1 bot connection running"),
    PrRunning("ARunningConnectionIsSaidInEnglishInTheSmallestWindowAtTheLargestText", "en", "Running",
              "Feishu/Lark", "1 bot connection running", true),
    PrRuntimeLine("APartlyRunningRuntimeIsSaidInEnglish", "en", "degraded",
                  "Partly running: 1 bot connection running; 1 failed to start: QQ: "),
    PrRuntimeLine("APartlyRunningRuntimeIsSaidInSimplifiedChinese", "zh", "degraded",
                  "部分运行中：1 个机器人连接正在运行；1 个启动失败：QQ："),
    PrRuntimeLine("APartlyRunningRuntimeIsSaidInTraditionalChinese", "zh-TW", "degraded",
                  "部分執行中：1 個機器人連線正在執行；1 個啟動失敗：QQ："),
    PrRuntimeLine("APartlyRunningRuntimeIsSaidInEnglishInTheSmallestWindowAtTheLargestText", "en", "degraded",
                  "Partly running: 1 bot connection running; 1 failed to start: QQ: ", true),
    PrRuntimeLine("APartlyRunningRuntimeIsSaidInSimplifiedChineseInTheSmallestWindowAtTheLargestText", "zh",
                  "degraded", "部分运行中：1 个机器人连接正在运行；1 个启动失败：QQ：", true),
    PrRuntimeLine("APartlyRunningRuntimeIsSaidInTraditionalChineseInTheSmallestWindowAtTheLargestText",
                  "zh-TW", "degraded", "部分執行中：1 個機器人連線正在執行；1 個啟動失敗：QQ：", true),
    PrRuntimeLine("AConnectionWhoseIDTheSettingsGiveIsNamedByItInEnglish", "en", "degraded",
                  "Partly running: 1 bot connection running; 1 failed to start: qq-team: ", false, kPrTeamQQ),
    PrRuntimeLine("AConnectionWhoseIDTheSettingsGiveIsNamedByItInSimplifiedChinese", "zh", "degraded",
                  "部分运行中：1 个机器人连接正在运行；1 个启动失败：qq-team：", false, kPrTeamQQ),
    PrRuntimeLine("AStoppedRuntimeIsSaidInEnglish", "en", "stopped", "Stopped: the bots are turned off"),
    PrRuntimeLine("AStoppedRuntimeIsSaidInSimplifiedChinese", "zh", "stopped", "已停止：机器人已关闭"),
    PrRuntimeLine("AStoppedRuntimeIsSaidInTraditionalChinese", "zh-TW", "stopped", "已停止：機器人已關閉"),
    PrRuntimeLine("AStoppedRuntimeIsSaidInEnglishInTheSmallestWindowAtTheLargestText", "en", "stopped",
                  "Stopped: the bots are turned off", true),
    PrRuntimeLine("AStoppedRuntimeIsSaidInSimplifiedChineseInTheSmallestWindowAtTheLargestText", "zh",
                  "stopped", "已停止：机器人已关闭", true),
    PrRuntimeLine("AStoppedRuntimeIsSaidInTraditionalChineseInTheSmallestWindowAtTheLargestText", "zh-TW",
                  "stopped", "已停止：機器人已關閉", true),
};

// The bots page's failures as a person meets them, in the smallest window at the
// largest text in each of the interface's languages: a connection that failed to
// start, said in the runtime's line with its adapter's words, with the refresh
// reached by Tab; and adding a connection while the platform is out of reach, said in
// the dialog, with its "Start again" reached by Tab.
struct PrFailuresIn {
  const char* language;
  const char* failed;       // the runtime's line, up to the adapter's own words
  const char* unreachable;  // the dialog's words for WeChat out of reach
};
constexpr PrFailuresIn kPrFailuresIn[] = {
    {"en", "Partly running: 1 bot connection running; 1 failed to start: QQ: ",
     "Kestrune could not reach WeChat: check that this computer is online, then try again."},
    {"zh", "部分运行中：1 个机器人连接正在运行；1 个启动失败：QQ：",
     "Kestrune 无法连接到微信：请检查这台电脑是否已联网，然后重试。"},
    {"zh-TW", "部分執行中：1 個機器人連線正在執行；1 個啟動失敗：QQ：",
     "Kestrune 無法連線到微信：請檢查這台電腦是否已連上網路，然後重試。"},
};
std::vector<Scenario> PrFailureWalks() {
  std::vector<Scenario> rows;
  const char* names[] = {"TheStartFailureAndTheUnreachablePlatformAreWalkedInEnglish",
                         "TheStartFailureAndTheUnreachablePlatformAreWalkedInSimplifiedChinese",
                         "TheStartFailureAndTheUnreachablePlatformAreWalkedInTraditionalChinese"};
  for (size_t i = 0; i < std::size(kPrFailuresIn); ++i) {
    const PrFailuresIn& l = kPrFailuresIn[i];
    const std::string at = std::string("-") + l.language;
    Scenario row{names[i],
                 [](Scenarios& s) {
                   ASSERT_TRUE(desktop::testing::WaitUntil([&] {
                     auto now = s.app_.Methods()["BotRuntimeStatus"](Context::Background(), Json::array());
                     return now && (*now)["failedToStart"].size() == 1;
                   })) << "the QQ bot did not fail to start";
                   // WeChat's service, for the dialog, at an address nothing answers.
                   desktop::BotConnectionSeams seams;
                   bot::weixin::Service dead = bot::weixin::DefaultService();
                   dead.default_base = "http://127.0.0.1:" + std::to_string(PrFixture(s).out_of_reach.port());
                   dead.trust_default_base = true;
                   seams.weixin = dead;
                   s.app_.bot_pages().SetBotConnectionSeams(seams);
                   ASSERT_FALSE(s.page_.Emit("app:open-settings", Json()));
                 },
                 {Steps({WalkWindow(), PrPage(), WaitFor(".bot-runtime-state[data-status=degraded]"),
                         WalkText({"bots-failed-to-start" + at, ".bot-runtime-state", l.failed, "#settings .settings-bots",
                                   ".bot-runtime-refresh"}),
                         Click(".bot-add-connection"), Click(".bot-install-target[data-target=weixin]"),
                         WaitFor(".bot-install .bot-failure-words"),
                         WalkText({"bots-unreachable" + at, ".bot-install .bot-failure-words", l.unreachable, ".bot-install",
                                   ".bot-install-again"})})},
                 [](Scenarios&, const std::vector<BrowserRun>& runs) {
                   ASSERT_EQ(runs.size(), 1u);
                   ExpectWalked(runs[0], 2);
                 }};
    row.prepare = [language = std::string(l.language)](Scenarios& s) {
      // The Feishu bot by webhook runs; a QQ bot with no app ID cannot start.
      PrFixture(s).WebhookBot();
      PrFixture(s).Append("[bot.qq]\nenabled = true\n");
      PrFixture(s).Desktop("language = \"" + language + "\"\nscale = \"xxlarge\"");
    };
    rows.push_back(std::move(row));
  }
  return rows;
}

TEST_P(PairingPages, Run) {
  REQUIRE_BROWSER();
  Scenario row = GetParam();
  auto arrange = row.arrange;
  // The codes exist once arrange ran: the actions are filled in then.
  row.arrange = [arrange, &row](Scenarios& s) {
    arrange(s);
    for (auto& run : row.runs) run = PrCoded(run, PrFixture(s));
  };
  RunRow(row);
}
// A QQ bot whose platform is out of reach when the bots start, beside the Feishu bot by
// webhook, in Simplified Chinese in the smallest window at the largest text: the
// runtime's line says what happened and the next step in the reader's words, by the
// failure's kind alone, the transport's text as it came below it, and the refresh is
// reached by Tab.
std::vector<Scenario> PrOutOfReachAtTheStart() {
  static constexpr const char* kLine =
      "部分运行中：1 个机器人连接正在运行；1 个启动失败：QQ：Kestrune "
      "无法连接到QQ：请检查这台电脑是否已联网，然后重试。";
  auto runtime = [](Scenarios& s) { return s.app_.Methods()["BotRuntimeStatus"](Context::Background(), Json::array()); };
  Scenario row{"AQQBotOutOfReachAtTheStartIsSaidWithItsNextStepInSimplifiedChinese",
               [runtime](Scenarios& s) {
                 ASSERT_TRUE(desktop::testing::WaitUntil([&] {
                   auto now = runtime(s);
                   return now && (*now)["failedToStart"].size() == 1;
                 })) << "the QQ bot did not fail to start";
                 ASSERT_FALSE(s.page_.Emit("app:open-settings", Json()));
               },
               {Steps({WalkWindow(), PrPage(), WaitFor(".bot-runtime-state[data-status=degraded]"),
                       Eval(R"js(() => document.querySelector(".bot-runtime-state").textContent)js"),
                       Eval(R"js(() => [...document.querySelectorAll(".bot-runtime-fault-detail")].map((e) => e.textContent))js"),
                       // The connection's own row says the same by the same kind.
                       Eval(R"js(() => [...document.querySelectorAll('.bot-runtime-adapter[data-adapter="qq"] .bot-failure p')].map((e) => e.textContent))js"),
                       WalkText({"bots-qq-out-of-reach-zh", ".bot-runtime-state", kLine, "#settings .settings-bots",
                                 ".bot-runtime-refresh"})})},
               [runtime](Scenarios& s, const std::vector<BrowserRun>& runs) {
                 ASSERT_EQ(runs.size(), 1u);
                 const Json& r = runs[0].results;
                 ASSERT_GE(r.size(), 3u) << r.dump(1);
                 EXPECT_EQ(r[0], kLine);
                 auto now = runtime(s);
                 ASSERT_TRUE(now);
                 const Json& fault = (*now)["failedToStart"][0];
                 EXPECT_EQ(fault.value("kind", ""), "unreachable") << now->dump();
                 EXPECT_EQ(fault.value("platform", ""), "qq") << now->dump();
                 // The transport's failure by its cause, kept below the words: the client's
                 // frame (its method, the address) and curl's English stay in the log.
                 EXPECT_EQ(fault.value("error", ""), "连接被拒绝") << now->dump();
                 EXPECT_EQ(r[1], Json::array({"详情：QQ：" + fault.value("error", "")})) << r.dump(1);
                 EXPECT_EQ(r[2], Json::array({"Kestrune 无法连接到QQ：请检查这台电脑是否已联网，然后重试。",
                                              "详情：" + fault.value("error", "")}))
                     << r.dump(1);
                 ExpectWalked(runs[0], 1);
               }};
  row.prepare = [](Scenarios& s) {
    PrFixture(s).WebhookBot();
    PrFixture(s).Append("[bot.qq]\nenabled = true\napp_id = \"1024\"\napp_secret_env = \"PR_QQ_SECRET\"\n");
    ASSERT_TRUE(config::SetCredential("PR_QQ_SECRET", "pr-qq-secret-never-shown"));
    PrFixture(s).Desktop("language = \"zh\"\nscale = \"xxlarge\"");
  };
  return {std::move(row)};
}

// What the bots page shows of a failed Feishu bot by long connection: its row's words
// and the text below them, the runtime's line, the line's text below it, and the Latin
// words of the program's own (the test's configuration names the app, its variable and
// the loopback model; the connection is named by its platform).
Json PrLongConnReads(const std::string& name) {
  return Steps(
      {PrPage(), WaitFor(".bot-runtime-adapter[data-adapter=feishu] .bot-failure-words"),
       Eval(
           R"js(() => [...document.querySelectorAll('.bot-runtime-adapter[data-adapter="feishu"] .bot-failure p')].map((e) => e.textContent))js"),
       Eval(R"js(() => document.querySelector(".bot-runtime-state").textContent)js"),
       Eval(
           R"js(() => [...document.querySelectorAll(".bot-runtime-fault-detail")].map((e) => e.textContent))js"),
       Eval(kLatinWordsShown, Json::array({"cli_pair", "PR_FEISHU_SECRET", "loop/m", "loop"})),
       Json{{"screenshot", OutputPath("bots-longconn-" + name + ".png")}}});
}
void PrExpectLongConnReads(const std::vector<BrowserRun>& runs, const Json& row, const std::string& line,
                           const Json& details) {
  ASSERT_EQ(runs.size(), 1u);
  const Json& r = runs[0].results;
  ASSERT_EQ(r.size(), 4u) << r.dump(1);
  EXPECT_EQ(r[0], row) << r.dump(1);
  EXPECT_EQ(r[1], line) << r.dump(1);
  EXPECT_EQ(r[2], details) << r.dump(1);
  EXPECT_EQ(r[3], Json::array()) << "Latin words of the program's own: " << r[3];
}

// A Feishu bot by long connection whose address or connection fails, in Simplified
// Chinese: the connection's row and the runtime's line say it in the reader's words, by
// the failure's kind, and a text our own libraries wrote (the websocket client's frame,
// curl's) is said by its cause, never in English; a page in the platform's place is
// said as reached, its status alone making it a refusal, as a status answering the
// upgrade does.
struct PrLongConnCase {
  const char* name;
  int page;  // the status of a page that is not JSON in the address's place; 0: an address nothing listens at
  Json row;          // the row's words, then the text below them
  const char* line;  // the connection's words in the runtime's line
  bool refusing = false;  // the address is the platform's own server's, which answers the upgrade with 404
};
std::vector<Scenario> PrLongConnFailures() {
  const PrLongConnCase cases[] = {
      {"AFeishuLongConnectionOutOfReachIsSaidByItsCauseInSimplifiedChinese", 0,
       Json::array({"Kestrune 无法连接到飞书/Lark：请检查这台电脑是否已联网，然后重试。", "详情：连接被拒绝"}),
       "Kestrune 无法连接到飞书/Lark：请检查这台电脑是否已联网，然后重试。"},
      {"AFeishuAddressAnsweredByAPageIsSaidAsReachedInSimplifiedChinese", 200,
       Json::array({"连接失败：获取飞书长连接地址：答复 HTTP 200，但内容不是 JSON"}),
       "获取飞书长连接地址：答复 HTTP 200，但内容不是 JSON"},
      {"AFeishuAddressRefusedByAPageIsSaidAsARefusalInSimplifiedChinese", 502,
       Json::array({"飞书/Lark拒绝了。它的说明：获取飞书长连接地址：答复 HTTP 502，但内容不是 JSON"}),
       "飞书/Lark拒绝了。它的说明：获取飞书长连接地址：答复 HTTP 502，但内容不是 JSON"},
      {"AFeishuLongConnectionWhoseUpgradeIsRefusedIsSaidAsARefusalInSimplifiedChinese", 0,
       Json::array({"飞书/Lark拒绝了。它的说明：服务器拒绝了连接升级（HTTP 404）"}),
       "飞书/Lark拒绝了。它的说明：服务器拒绝了连接升级（HTTP 404）", true},
  };
  std::vector<Scenario> rows;
  for (const PrLongConnCase& c : cases) {
    Scenario row{c.name,
                 [](Scenarios& s) {
                   ASSERT_TRUE(desktop::testing::WaitUntil([&] {
                     auto now = s.app_.Methods()["BotRuntimeStatus"](Context::Background(), Json::array());
                     return now && (*now)["adapters"].size() == 1 && !(*now)["adapters"][0].value("lastError", "").empty();
                   })) << "the long connection did not fail";
                   ASSERT_FALSE(s.page_.Emit("app:open-settings", Json()));
                 },
                 {PrLongConnReads(c.name)},
                 [want = c.row, line = std::string(c.line)](Scenarios&, const std::vector<BrowserRun>& runs) {
                   // The runtime's line names the connection with its words, and the text
                   // below them where the words replaced it.
                   PrExpectLongConnReads(
                       runs, want, "部分运行中：0 个机器人连接正在运行；1 个收不到消息：飞书/Lark：" + line,
                       want.size() > 1 ? Json::array({"详情：飞书/Lark：连接被拒绝"}) : Json::array());
                 }};
    row.prepare = [page = c.page, refusing = c.refusing](Scenarios& s) {
      auto& f = PrFixture(s);
      if (page != 0) f.longconn.AnswerEndpointWithPage(page);
      const int port = refusing ? std::stoi(f.longconn.Base().substr(f.longconn.Base().rfind(':') + 1)) : f.out_of_reach.port();
      f.longconn.SetWebSocketURL("ws://127.0.0.1:" + std::to_string(port) + "/ws/v2");
      f.Append("\n[bot]\nenabled = true\n[bot.pairing]\nenabled = true\n[bot.feishu]\nenabled = true\nmode = "
               "\"websocket\"\napp_id = \"cli_pair\"\napp_secret_env = \"PR_FEISHU_SECRET\"\n");
      ASSERT_TRUE(config::SetCredential("PR_FEISHU_SECRET", "pr-secret-never-shown"));
      f.Desktop("language = \"zh\"");
    };
    rows.push_back(std::move(row));
  }
  return rows;
}

// A Feishu bot by long connection that was running until the platform's server closed
// the connection, whose reconnects then keep failing (the address it is given is one
// nothing answers at) until the client gives up, in each Chinese script: the
// connection's row and the runtime's line say it by its kind in the reader's words,
// the connection named by its platform, and the text below them reads in the same
// script, the network's failure by its cause; no Latin word of the program's own.
struct PrGiveUpCase {
  const char* name;
  const char* language;
  const char* cause;  // the dial's failure as the reader's script says it
  Json row;           // the row's words, then the text below them
  const char* line;   // the runtime's line
  Json details;       // the line's text below it
};
std::vector<Scenario> PrLongConnGivesUp() {
  const PrGiveUpCase cases[] = {
      {"AFeishuLongConnectionClosedThatCannotComeBackIsSaidInSimplifiedChinese", "zh", "连接被拒绝",
       Json::array({"Kestrune 无法连接到飞书/Lark：请检查这台电脑是否已联网，然后重试。",
                    "详情：飞书长连接断开后未能重新连上：连接被拒绝"}),
       "部分运行中：0 个机器人连接正在运行；1 个收不到消息：飞书/Lark：Kestrune "
       "无法连接到飞书/Lark：请检查这台电脑是否已联网，然后重试。",
       Json::array({"详情：飞书/Lark：飞书长连接断开后未能重新连上：连接被拒绝"})},
      {"AFeishuLongConnectionClosedThatCannotComeBackIsSaidInTraditionalChinese", "zh-TW", "連線遭到拒絕",
       Json::array({"Kestrune 無法連線到飛書/Lark：請檢查這台電腦是否已連上網路，然後重試。",
                    "詳情：飛書長連線中斷後未能重新連上：連線遭到拒絕"}),
       "部分執行中：0 個機器人連線正在執行；1 個收不到訊息：飛書/Lark：Kestrune "
       "無法連線到飛書/Lark：請檢查這台電腦是否已連上網路，然後重試。",
       Json::array({"詳情：飛書/Lark：飛書長連線中斷後未能重新連上：連線遭到拒絕"})},
  };
  std::vector<Scenario> rows;
  for (const PrGiveUpCase& c : cases) {
    Scenario row{
        c.name,
        [cause = std::string(c.cause)](Scenarios& s) {
          auto& f = PrFixture(s);
          auto adapter = [&] {
            auto now = s.app_.Methods()["BotRuntimeStatus"](Context::Background(), Json::array());
            return now && (*now)["adapters"].size() == 1 ? (*now)["adapters"][0] : Json::object();
          };
          ASSERT_TRUE(desktop::testing::WaitUntil([&] { return adapter().value("status", "") == "running"; }))
              << "the long connection never ran";
          ASSERT_TRUE(f.frontier.WaitConnections(1));
          // The next address the platform gives is one nothing answers at; then its
          // server closes the connection.
          f.longconn.SetWebSocketURL("ws://127.0.0.1:" + std::to_string(f.out_of_reach.port()) + "/ws/v2");
          f.frontier.DropCurrent();
          // The client gave up once the connection says more than the last dial's
          // failure; the adapter then waits an hour before it starts again.
          ASSERT_TRUE(desktop::testing::WaitUntil([&] {
            const std::string last = adapter().value("lastError", "");
            return last.size() > cause.size() && last.ends_with(cause);
          })) << "the client never gave up: "
              << adapter().dump();
          ASSERT_FALSE(s.page_.Emit("app:open-settings", Json()));
        },
        {PrLongConnReads(c.name)},
        [want = c.row, line = std::string(c.line), details = c.details](Scenarios&,
                                                                        const std::vector<BrowserRun>& runs) {
          PrExpectLongConnReads(runs, want, line, details);
        }};
    row.prepare = [language = std::string(c.language)](Scenarios& s) {
      auto& f = PrFixture(s);
      f.longconn.SetWebSocketURL(f.frontier.URL());
      // One attempt after the drop, then the client gives up.
      f.longconn.SetReconnectCount(1);
      f.feishu_retry = std::chrono::hours(1);
      f.Append(
          "\n[bot]\nenabled = true\n[bot.pairing]\nenabled = true\n[bot.feishu]\nenabled = true\nmode = "
          "\"websocket\"\napp_id = \"cli_pair\"\napp_secret_env = \"PR_FEISHU_SECRET\"\n");
      ASSERT_TRUE(config::SetCredential("PR_FEISHU_SECRET", "pr-secret-never-shown"));
      f.Desktop("language = \"" + language + "\"");
    };
    rows.push_back(std::move(row));
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Settings, PairingPages, ::testing::ValuesIn(kPairingRows), RowName);
INSTANTIATE_TEST_SUITE_P(LongConnection, PairingPages, ::testing::ValuesIn(PrLongConnFailures()), RowName);
INSTANTIATE_TEST_SUITE_P(GivenUp, PairingPages, ::testing::ValuesIn(PrLongConnGivesUp()), RowName);
INSTANTIATE_TEST_SUITE_P(OutOfReach, PairingPages, ::testing::ValuesIn(PrOutOfReachAtTheStart()), RowName);
INSTANTIATE_TEST_SUITE_P(Walked, PairingPages, ::testing::ValuesIn(PrFailureWalks()), RowName);

}  // namespace
}  // namespace kestrune::frontend
