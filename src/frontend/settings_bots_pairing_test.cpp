// Letting a stranger in from the bots page, with the real bot runtime answering a
// Feishu webhook on loopback and its replies sent to a loopback open platform: the
// stranger's direct message gets a pairing code, the page lists the request, and
// Approve adds them to the allowlist (Refuse only removes it), while the page says
// who may run admin commands.
#include <gtest/gtest.h>

#include <httplib.h>

#include <fstream>
#include <string>
#include <vector>

#include "bot/feishu/feishu.h"
#include "bot/pairing.h"
#include "botruntime/bindings.h"
#include "config/credentials.h"
#include "desktop/bot_bridge.h"
#include "desktop/bot_platform_fakes_test_util.h"
#include "desktop/tab_sink_test_util.h"
#include "frontend/page_scenarios.h"
#include "netclient/testpeers_test.h"

namespace kestrune::frontend {
namespace {

using namespace testing;  // NOLINT: the rows read as steps

constexpr const char* kPrToken = "vt-pairing-7731";

// The open platform the bots reply through; made before the App, whose adapters
// are built to reach it.
struct PrPlatform {
  desktop::testing::FakeFeishuOpen open;
  int webhook_port = testpeers::FreePort();
};

void PrUseLoopback(PrPlatform& p, desktop::AppServices& services) {
  botruntime::AdapterConstructors ctors = botruntime::ProductionConstructors();
  const std::string base = p.open.Base();
  ctors.feishu = [base](const config::FeishuBotConfig& cfg, const bot::Logger& logger) -> std::shared_ptr<bot::Adapter> {
    bot::feishu::Endpoints e = bot::feishu::DefaultEndpoints();
    e.feishu_open = e.lark_open = base;
    return bot::feishu::NewWithEndpoints(cfg, logger, e);
  };
  services.bots = desktop::NewDesktopBots(std::move(ctors));
}

class PairingPages : private PrPlatform, public Scenarios {
 public:
  PairingPages() : Scenarios(nullptr, [this](desktop::AppServices& s) { PrUseLoopback(*this, s); }) {}
  std::string ConfigPath() const { return dir_.Join("config") + "/config.toml"; }
  std::string Config() const { return Read(ConfigPath()); }
  std::string PairingFile() const { return dir_.Join("state") + "/bot/pairing.json"; }
  void Append(const std::string& toml) { std::ofstream(ConfigPath(), std::ios::app) << toml; }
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
        // The reply is a card or a text, its body JSON inside JSON: the code follows
        // the words that name it.
        const size_t at = m.body.find("配对码: ");
        if (at == std::string::npos || ++seen < n) continue;
        code = m.body.substr(at + std::string("配对码: ").size(), bot::kPairingCodeLength);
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
    for (auto [mark, code] : {std::pair{"$CODE", f.code_}, std::pair{"$OTHER", f.other_code_}})
      for (size_t at; (at = v.find(mark)) != std::string::npos;) v.replace(at, std::string(mark).size(), code);
    return v;
  }
  if (j.is_structured())
    for (auto& v : j) v = PrCoded(v, f);
  return j;
}

const Scenario kPairingRows[] = {
    {"ApprovingAStrangerFromThePageAddsThemToTheAllowlistAndRefusingOnlyRemoves",
     PrArrange,
     {Steps({PrPage(), Eval(kPrRequests), Eval(kPrAdmins),
             Click(".bot-pairing-request[data-code=\"$CODE\"] .bot-pairing-approve"),
             WaitText("#settings .settings-bots > .settings-status", "Approved: ou_stranger on Feishu/Lark may now talk to the bots."),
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
};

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
INSTANTIATE_TEST_SUITE_P(Settings, PairingPages, ::testing::ValuesIn(kPairingRows), RowName);

}  // namespace
}  // namespace kestrune::frontend
