// Registering a Feishu/Lark bot app through a started App, against loopback accounts
// services: the begin form and its answer's checks (the QR address above all), the
// waiting and failing polls, the switch to the Lark service, and where the new app's
// secret goes (the credentials file, nowhere else).
#include "desktop/bots/bot_feishu_registration.h"

#include <gtest/gtest.h>

#include <array>
#include <sys/stat.h>

#include "base/log.h"
#include "desktop/bots/bot_connection_install.h"
#include "desktop/bots/bot_connection_installs.h"
#include "desktop/bots/bot_settings_domain.h"
#include "desktop/bots/bot_settings_page_test_util.h"
#include "desktop/tabs/tab.h"
#include "event/event.h"
#include "i18n/testing.h"
#include "netclient/reserved_port_test.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {
namespace {

using testing::BotPageTest;

constexpr const char* kBeginForm =
    "action=begin&archetype=PersonalAgent&auth_method=client_secret&request_user_info=open_id";

TEST(FeishuRegistrationRules, OnlyHTTPSAddressesOnTheOfficialHostsAreShown) {
  // The messages read as the Chinese interface shows them.
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  const std::vector<std::string> hosts = OfficialFeishuInstallHosts();
  const std::string untrusted = "飞书/Lark 授权二维码地址不受信任";
  const std::string bad_port = "飞书/Lark 授权二维码端口不受信任";
  struct Case {
    const char* in;
    std::string want;  // the address shown, or the error
    bool ok;
  } cases[] = {
      {"https://accounts.feishu.cn/verify?user_code=AB%20CD&b=2",
       "https://accounts.feishu.cn/verify?b=2&from=sdk&source=kestrune&tp=sdk&user_code=AB+CD", true},
      {"HTTPS://open.larksuite.com:443/x?from=page",
       "https://open.larksuite.com:443/x?from=sdk&source=kestrune&tp=sdk", true},
      {"https://sso.accounts.larksuite.com/x",
       "https://sso.accounts.larksuite.com/x?from=sdk&source=kestrune&tp=sdk", true},
      {"https://open.feishu.cn./x#frag", "https://open.feishu.cn./x?from=sdk&source=kestrune&tp=sdk#frag",
       true},
      {"https://open.feishu.cn:8443/x", bad_port, false},
      {"http://open.feishu.cn/x", untrusted, false},
      {"https://user:pw@open.feishu.cn/x", untrusted, false},
      {"https://evilopen.feishu.cn/x", untrusted, false},
      {"https://open.feishu.cn.evil.example/x", untrusted, false},
      {"https://feishu.cn/x", untrusted, false},
      {"javascript:alert(1)", untrusted, false},
      {"https://127.0.0.1/x", untrusted, false},
  };
  for (const auto& c : cases) {
    auto got = FeishuRegistrationQRCodeURL(c.in, hosts);
    if (c.ok) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in << " gave " << *got;
      EXPECT_EQ(got.error().Text(), c.want) << c.in;
    }
  }
  EXPECT_FALSE(FeishuRegistrationQRCodeURL("https://open.feishu.cn/x?a=%zz", hosts)) << "a broken escape";
}

TEST(FeishuRegistrationRules, ValuesOfTheAnswer) {
  struct IntCase {
    Json value;
    int64_t want;
  } ints[] = {{7, 7},   {"7", 7}, {" 12s", 12}, {-1, 5},      {0, 5},
              {2.9, 2}, {"x", 5}, {"-3", 5},    {nullptr, 5}, {true, 5}};
  for (const auto& c : ints) EXPECT_EQ(FeishuIntValue(c.value, 5), c.want) << c.value.dump();
  // A present "expire_in" wins even when it falls back.
  const Json begin = {{"expire_in", 0}, {"expires_in", 600}};
  EXPECT_EQ(FeishuIntValue(FeishuFirstAny(begin, {"expire_in", "expires_in"}), 300), 300);
  EXPECT_EQ(FeishuIntValue(FeishuFirstAny(Json{{"expires_in", 600}}, {"expire_in", "expires_in"}), 300), 600);

  const Json answer = {{"a", " text "}, {"n", 12}, {"z", nullptr}};
  EXPECT_EQ(FeishuStringValue(answer, "a"), "text");
  EXPECT_EQ(FeishuStringValue(answer, "n"), "12");
  EXPECT_EQ(FeishuStringValue(answer, "z"), "");
  EXPECT_EQ(FeishuStringValue(answer, "missing"), "");

  EXPECT_EQ(FeishuInstallDomain("feishu", Json{{"user_info", {{"tenant_brand", "LARK"}}}}), "lark");
  EXPECT_EQ(FeishuInstallDomain("lark", Json{{"user_info", {{"tenant_brand", "feishu"}}}}), "feishu");
  EXPECT_EQ(FeishuInstallDomain("Lark", Json{{"user_info", "not an object"}}), "lark");
  EXPECT_EQ(FeishuInstallDomain("feishu", Json::object()), "feishu");
  EXPECT_EQ(
      FeishuInstallUserID(Json{{"user_info", {{"open_id", " "}, {"union_id", "on_1"}, {"user_id", "u"}}}}),
      "on_1");
  EXPECT_EQ(FeishuInstallUserID(Json{{"user_info", nullptr}}), "");
  EXPECT_EQ(EncodeFeishuForm({{"device_code", "a b&c"}, {"action", "poll"}}),
            "action=poll&device_code=a+b%26c");
}

Json Begin() {
  return Json{
      {"device_code", "dev-1"},
      {"verification_uri_complete", "https://accounts.feishu.cn/oauth/v1/device/verify?user_code=ABCD"},
      {"user_code", "ABCD"},
      {"interval", "7"},
      {"expire_in", 0},
      {"expires_in", 600}};
}

TEST_F(BotPageTest, ALarkTenantSeenAtFeishuIsPolledAtLarkAndItsSecretIsStoredOnlyAsACredential) {
  // The messages read as the Chinese interface shows them.
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  WriteUserConfig("[bot.feishu]\nverification_token = \"kept\"\nwebhook_port = 9000\n");
  Tab();
  StartRuntime();
  log::ScopedCapture logs;
  const Context ctx = Context::Background();
  feishu_accounts_.Script(200, Begin());
  auto start = app_->bot_pages().installs().StartBotConnectionInstall(ctx, " Lark ", "");
  ASSERT_TRUE(start) << start.error().Text();
  ASSERT_TRUE(start->ok) << start->message;
  EXPECT_EQ(start->provider + "/" + start->domain, "feishu/lark");
  EXPECT_EQ(
      start->url,
      "https://accounts.feishu.cn/oauth/v1/device/verify?from=sdk&source=kestrune&tp=sdk&user_code=ABCD");
  EXPECT_EQ(start->user_code, "ABCD");
  EXPECT_EQ(start->interval, 7);
  EXPECT_EQ(start->expire_in, 300);
  EXPECT_EQ(feishu_accounts_.Forms(), std::vector<std::string>{kBeginForm}) << "the begin goes to Feishu";
  EXPECT_EQ(feishu_accounts_.ContentTypes()[0], "application/x-www-form-urlencoded");
  EXPECT_TRUE(lark_accounts_.Forms().empty());

  auto poll = [&] {
    auto r = app_->bot_pages().installs().PollBotConnectionInstall(ctx, start->install_id);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : BotInstallPollResult{};
  };
  auto pending = poll();  // the service's default: authorization_pending
  EXPECT_EQ(pending.status, "pending");
  EXPECT_EQ(pending.message, "等待扫码授权。");
  feishu_accounts_.Script(200, Json{{"error", "slow_down"}});
  EXPECT_EQ(poll().message, "等待扫码授权。");
  feishu_accounts_.Script(200, Json{{"user_info", {{"tenant_brand", "lark"}}}});
  auto seen = poll();
  EXPECT_EQ(seen.status, "pending");
  EXPECT_EQ(seen.message, "已识别为 Lark 授权，继续等待授权完成。");
  lark_accounts_.Script(200, Json{{"client_id", "cli_new"}, {"user_info", {{"tenant_brand", "lark"}}}});
  EXPECT_EQ(poll().message, "等待授权完成。") << "no secret yet";
  lark_accounts_.Script(200, Json{{"client_id", "cli_new"},
                                  {"client_secret", "lark-app-secret-never-shown"},
                                  {"user_info", {{"tenant_brand", "lark"}, {"open_id", "ou_1"}}}});
  auto done = poll();
  EXPECT_TRUE(done.done);
  EXPECT_EQ(done.status, "connected");
  EXPECT_EQ(done.message, "Lark 已连接。");
  EXPECT_EQ(done.connection.id, "feishu-lark");
  EXPECT_EQ(done.connection.label, "Lark");
  EXPECT_EQ(done.connection.credential.app_secret_env, "LARK_BOT_APP_SECRET");
  EXPECT_TRUE(done.connection.credential.secret_set);
  EXPECT_EQ(feishu_accounts_.Forms().size(), 4u);
  EXPECT_EQ(lark_accounts_.Forms(), std::vector<std::string>(2, "action=poll&device_code=dev-1"));

  const config::BotConfig bot = Saved().bot;
  EXPECT_TRUE(bot.enabled);
  const config::FeishuBotConfig& f = bot.feishu;
  EXPECT_TRUE(f.enabled);
  EXPECT_EQ(f.domain, "lark");
  EXPECT_EQ(f.app_id, "cli_new");
  EXPECT_EQ(f.app_secret_env, "LARK_BOT_APP_SECRET");
  EXPECT_EQ(f.mode, "websocket");
  EXPECT_TRUE(f.require_mention);
  EXPECT_EQ(f.verification_token, "kept");
  EXPECT_EQ(f.webhook_port, 9000);
  EXPECT_EQ(bot.allowlist.feishu_users, std::vector<std::string>{"ou_1"});
  ASSERT_EQ(bot.connections.size(), 1u);
  EXPECT_EQ(bot.connections[0].credential.app_id, "cli_new");
  EXPECT_EQ(bot.connections[0].domain, "lark");

  const std::string secret = "lark-app-secret-never-shown";
  EXPECT_EQ(Bytes().find(secret), std::string::npos) << "not in the configuration";
  EXPECT_EQ(Json(done).dump().find(secret), std::string::npos);
  EXPECT_EQ(Json(done).dump().find("cli_new"), std::string::npos) << "no app id on the wire";
  EXPECT_EQ(logs.Text().find(secret), std::string::npos);
  EXPECT_NE(CredentialsBytes().find("LARK_BOT_APP_SECRET=" + secret), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(home_.Join("state/.env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(Getenv("LARK_BOT_APP_SECRET").has_value()) << "never the process environment";
  ASSERT_TRUE(bots_->WaitRefreshes(2));
  EXPECT_EQ(app_->bot_pages().installs().PollBotConnectionInstall(ctx, start->install_id)->error,
            "找不到这次添加连接的会话：它已结束或已过期");
}

TEST_F(BotPageTest, AFeishuTenantOfALarkRequestSavesAFeishuConnection) {
  // The messages read as the Chinese interface shows them.
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  WriteUserConfig();
  Tab();
  const Context ctx = Context::Background();
  feishu_accounts_.Script(200, Begin());
  auto start = app_->bot_pages().installs().StartBotConnectionInstall(ctx, "feishu", "lark");
  ASSERT_TRUE(start && start->ok);
  feishu_accounts_.Script(200, Json{{"client_id", "cli_f"},
                                    {"client_secret", "feishu-secret-1"},
                                    {"user_info", {{"tenant_brand", "feishu"}, {"union_id", "on_9"}}}});
  auto done = app_->bot_pages().installs().PollBotConnectionInstall(ctx, start->install_id);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_TRUE(done->done) << done->error;
  EXPECT_EQ(done->connection.id, "feishu-feishu");
  EXPECT_EQ(done->connection.label, "飞书");
  EXPECT_EQ(done->message, "飞书 已连接。");
  EXPECT_EQ(done->connection.credential.app_secret_env, "FEISHU_BOT_APP_SECRET");
  EXPECT_EQ(Saved().bot.feishu.domain, "feishu");
  EXPECT_EQ(Saved().bot.allowlist.feishu_users, std::vector<std::string>{"on_9"});
  EXPECT_TRUE(lark_accounts_.Forms().empty());
}

// Each failure as the install dialog shows it, in the interface's language: the
// service's status and its own words go in as they came.
TEST_F(BotPageTest, FailedBeginsAndPollsOfTheRegistration) {
  WriteUserConfig();
  Tab();
  const Context ctx = Context::Background();
  const std::string before = Bytes();
  using Words = std::array<std::string, 3>;  // English, Simplified and Traditional Chinese
  struct BeginCase {
    int status;
    std::string body;
    Words message;
  } begins[] = {
      {400, Json{{"message", "bad request"}}.dump(),
       {"HTTP 400: bad request", "飞书/Lark 账号服务拒绝了请求（HTTP 400）：bad request",
        "飛書/Lark 帳號服務拒絕了請求（HTTP 400）：bad request"}},
      {503, Json{{"error_description", "busy"}, {"message", "m"}}.dump(),
       {"HTTP 503: busy", "飞书/Lark 账号服务拒绝了请求（HTTP 503）：busy", "飛書/Lark 帳號服務拒絕了請求（HTTP 503）：busy"}},
      {200, Json{{"verification_uri_complete", "https://accounts.feishu.cn/x"}}.dump(),
       {"The Feishu/Lark sign-in answer has no device code or QR code address.",
        "飞书/Lark 授权响应缺少 device_code 或二维码 URL。", "飛書/Lark 授權回應缺少 device_code 或 QR 碼 URL。"}},
      {200,
       [] {
         Json j = Begin();
         j["verification_uri_complete"] = "https://phish.example/x";
         return j.dump();
       }(),
       {"The Feishu/Lark sign-in QR code address is not trusted", "飞书/Lark 授权二维码地址不受信任",
        "飛書/Lark 授權 QR 碼位址不受信任"}},
      // A refusal without words of the service's is said by its status alone.
      {500, "{}", {"HTTP 500", "飞书/Lark 账号服务答复了错误状态（HTTP 500）", "飛書/Lark 帳號服務答覆了錯誤狀態（HTTP 500）"}},
      // A refusing status is the service's refusal, said by it, whatever the body is.
      {502, "<html><body>502 Bad Gateway</body></html>",
       {"HTTP 502", "飞书/Lark 账号服务答复了错误状态（HTTP 502）", "飛書/Lark 帳號服務答覆了錯誤狀態（HTTP 502）"}},
      // A redirect is not followed, and an answer that is no object is a failure.
      {302, "",
       {"decode feishu registration response: HTTP 302", "飞书/Lark 账号服务的答复无法读取（HTTP 302）",
        "飛書/Lark 帳號服務的答覆無法讀取（HTTP 302）"}},
      {200, "[\"not an object\"]",
       {"decode feishu registration response: HTTP 200", "飞书/Lark 账号服务的答复无法读取（HTTP 200）",
        "飛書/Lark 帳號服務的答覆無法讀取（HTTP 200）"}},
  };
  struct PollCase {
    int status;
    Json body;
    Words error;
  } polls[] = {
      {400, Json{{"error", "access_denied"}, {"error_description", "the user said no"}},
       {"the user said no", "the user said no", "the user said no"}},
      {200, Json{{"error", "expired_token"}}, {"expired_token", "expired_token", "expired_token"}},
      {500, Json::object(),
       {"HTTP 500", "飞书/Lark 账号服务答复了错误状态（HTTP 500）", "飛書/Lark 帳號服務答覆了錯誤狀態（HTTP 500）"}},
  };
  const Words gone = {"install session not found", "找不到这次添加连接的会话：它已结束或已过期",
                      "找不到這次新增連線的工作階段：它已結束或已過期"};
  const i18n::Messages* languages[] = {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()};
  for (size_t lang = 0; lang < std::size(languages); ++lang) {
    i18n::testing::ScopedInterface shown(*languages[lang]);
    for (const auto& c : begins) {
      SCOPED_TRACE(c.message[0]);
      feishu_accounts_.Script(c.status, c.body);
      auto start = app_->bot_pages().installs().StartBotConnectionInstall(ctx, "feishu", "");
      ASSERT_TRUE(start) << start.error().Text();
      EXPECT_FALSE(start->ok);
      EXPECT_EQ(start->install_id, "");
      EXPECT_EQ(start->message, c.message[lang]);
    }
    for (const auto& c : polls) {
      SCOPED_TRACE(c.error[0]);
      feishu_accounts_.Script(200, Begin());
      auto start = app_->bot_pages().installs().StartBotConnectionInstall(ctx, "feishu", "");
      ASSERT_TRUE(start && start->ok);
      feishu_accounts_.Script(c.status, c.body);
      auto poll = app_->bot_pages().installs().PollBotConnectionInstall(ctx, start->install_id);
      ASSERT_TRUE(poll);
      EXPECT_EQ(poll->status, "error");
      EXPECT_EQ(poll->error, c.error[lang]);
      auto ended = app_->bot_pages().installs().PollBotConnectionInstall(ctx, start->install_id);
      ASSERT_TRUE(ended);
      EXPECT_EQ(ended->status, "not_found") << "a failure ends the install";
      EXPECT_EQ(ended->error, gone[lang]);
    }
  }
  // A broken answer leaves it for the next poll.
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  feishu_accounts_.Script(200, Begin());
  auto start = app_->bot_pages().installs().StartBotConnectionInstall(ctx, "feishu", "");
  ASSERT_TRUE(start && start->ok);
  feishu_accounts_.Script(200, std::string("not json"));
  auto broken = app_->bot_pages().installs().PollBotConnectionInstall(ctx, start->install_id);
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, "error");
  EXPECT_EQ(broken->error, "飞书/Lark 账号服务的答复无法读取（HTTP 200）");
  EXPECT_EQ(app_->bot_pages().installs().PollBotConnectionInstall(ctx, start->install_id)->status, "pending");
  EXPECT_EQ(Bytes(), before);
}

// A registration poll that fails tells the page what kind of failure it met, through
// the page's own method, the same in every interface language whatever its words: the
// accounts service out of reach, its refusal (its own words as it wrote them, even words
// that read like the other kind), or an answer it could not read, which is neither and
// leaves the install for the next poll.
TEST_F(BotPageTest, AFailedRegistrationPollSaysItsKindThroughThePageInEveryLanguage) {
  WriteUserConfig();
  Tab();
  testpeers::ReservedPort out_of_reach;
  const std::string dead = "http://127.0.0.1:" + std::to_string(out_of_reach.port());
  using Words = std::array<std::string, 3>;  // English, Simplified and Traditional Chinese
  struct Case {
    const char* name;
    bool unreachable;  // the poll's service is out of reach; else it answers
    int status;
    std::string body;
    const char* kind;
    Words error;  // empty: any words, which the page replaces by the kind's
    const char* then;  // the next poll's status
  } cases[] = {
      {"out of reach", true, 0, "", "unreachable", {}, "pending"},
      {"the person said no", false, 400,
       Json{{"error", "access_denied"}, {"error_description", "Could not resolve host: timed out"}}.dump(), "refused",
       {"Could not resolve host: timed out", "Could not resolve host: timed out", "Could not resolve host: timed out"},
       "not_found"},
      {"the code expired", false, 200, Json{{"error", "expired_token"}}.dump(), "refused",
       {"expired_token", "expired_token", "expired_token"}, "not_found"},
      {"a refusing status", false, 500, "{}", "refused",
       {"HTTP 500", "飞书/Lark 账号服务答复了错误状态（HTTP 500）", "飛書/Lark 帳號服務答覆了錯誤狀態（HTTP 500）"},
       "not_found"},
      // A refusing status is the service's refusal whatever the body is (a proxy's
      // page, nothing at all); the service said nothing of the install, which goes on.
      {"a proxy's page with a refusing status", false, 502, "<html><body>502 Bad Gateway</body></html>", "refused",
       {"HTTP 502", "飞书/Lark 账号服务答复了错误状态（HTTP 502）", "飛書/Lark 帳號服務答覆了錯誤狀態（HTTP 502）"},
       "pending"},
      {"a refusing status with no body", false, 503, "", "refused",
       {"HTTP 503", "飞书/Lark 账号服务答复了错误状态（HTTP 503）", "飛書/Lark 帳號服務答覆了錯誤狀態（HTTP 503）"},
       "pending"},
      {"no answer it can read", false, 200, "<html>busy</html>", "",
       {"decode feishu registration response: HTTP 200", "飞书/Lark 账号服务的答复无法读取（HTTP 200）",
        "飛書/Lark 帳號服務的答覆無法讀取（HTTP 200）"},
       "pending"},
  };
  auto poll = [&](const std::string& id) { return PollOnThePage(id); };
  const i18n::Messages* languages[] = {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()};
  for (size_t lang = 0; lang < std::size(languages); ++lang) {
    i18n::testing::ScopedInterface shown(*languages[lang]);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " in " + std::string(i18n::ActiveLanguage()));
      app_->bot_pages().SetBotConnectionSeams(Seams());
      feishu_accounts_.Script(200, Begin());
      auto start = app_->bot_pages().installs().StartBotConnectionInstall(Context::Background(), "feishu", "");
      ASSERT_TRUE(start && start->ok);
      BotConnectionSeams seams = Seams();
      if (c.unreachable) seams.feishu_accounts_base = dead;
      app_->bot_pages().SetBotConnectionSeams(seams);
      if (!c.unreachable) feishu_accounts_.Script(c.status, c.body);
      ExpectPollFailure(poll(start->install_id), c.kind, c.error[lang]);
      // Once the service answers again, an install that failed for good is over.
      app_->bot_pages().SetBotConnectionSeams(Seams());
      EXPECT_EQ(poll(start->install_id).value("status", ""), c.then);
      (void)app_->bot_pages().installs().CancelBotConnectionInstall(start->install_id);
    }
  }
}

// What the accounts service may answer that must not reach the files as it came: a
// secret with a line break is refused by the credential store (naming only the
// variable) and nothing is saved; an app id with TOML syntax in it is stored as text.
TEST_F(BotPageTest, HostileRegistrationAnswersNeverRewriteTheFiles) {
  WriteUserConfig();
  Tab();
  const Context ctx = Context::Background();
  const std::string before = Bytes();
  feishu_accounts_.Script(200, Begin());
  auto start = app_->bot_pages().installs().StartBotConnectionInstall(ctx, "feishu", "");
  ASSERT_TRUE(start && start->ok);
  feishu_accounts_.Script(200,
                          Json{{"client_id", "cli_x"}, {"client_secret", "line-one\nFEISHU_EXTRA=evil"}});
  auto refused = app_->bot_pages().installs().PollBotConnectionInstall(ctx, start->install_id);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, "error");
  EXPECT_NE(refused->error.find("newline"), std::string::npos) << refused->error;
  EXPECT_EQ(refused->error.find("line-one"), std::string::npos);
  EXPECT_EQ(Bytes(), before);
  EXPECT_EQ(CredentialsBytes().find("evil"), std::string::npos);

  const std::string tricky = "cli_y\"\n[providers]\nname = \"evil";
  feishu_accounts_.Script(200, Json{{"client_id", tricky}, {"client_secret", "fine-secret-2"}});
  auto done = app_->bot_pages().installs().PollBotConnectionInstall(ctx, start->install_id);
  ASSERT_TRUE(done) << done.error().Text();
  ASSERT_TRUE(done->done) << done->error;
  const config::Config saved = Saved();
  EXPECT_EQ(saved.bot.feishu.app_id, tricky);
  EXPECT_EQ(saved.bot.connections.at(0).credential.app_id, tricky);
  for (const auto& p : saved.providers) EXPECT_NE(p.name, "evil");
}

}  // namespace
}  // namespace kestrune::desktop
