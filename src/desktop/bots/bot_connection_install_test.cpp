// Installing a WeChat connection by QR code through a started App, against a
// loopback ilink service: the start, each status the page sees, the commit into the
// user file (the token only in the saved account), and the registry of pending
// installs under fake clocks: two polls at once, expiry before and by its timer, and
// a cancel that meets a poll's commit before and inside its locks.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <future>
#include <optional>
#include <regex>
#include <thread>

#include "desktop/bots/bot_connection_install.h"
#include "desktop/bots/bot_connection_installs.h"
#include "desktop/bots/bot_settings_domain.h"
#include "desktop/bots/bot_settings_page_test_util.h"
#include "desktop/settings/bot_access.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_runtimes.h"
#include "event/event.h"
#include "i18n/testing.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {
namespace {

using testing::BotPageTest;

constexpr const char* kStatusPath = "/ilink/bot/get_qrcode_status";
// An install the registry no longer holds, as the Chinese interface says it.
constexpr const char* kGone = "找不到这次添加连接的会话：它已结束或已过期";

Json Confirmed(const std::string& base) {
  return Json{{"status", "confirmed"},
              {"ilink_bot_id", "bot-1@im.bot"},
              {"bot_token", "wx-token-very-secret-1"},
              {"ilink_user_id", "wx-user"},
              {"baseurl", base}};
}

TEST(BotInstallRules, TargetsIdsListsAndTheWipe) {
  struct Case {
    const char *provider, *domain, *want_provider, *want_domain;
  } targets[] = {{" Lark ", "", "feishu", "lark"},       {"wechat", "", "weixin", "weixin"},
                 {"WeiXin", "lark", "weixin", "weixin"}, {"", "", "feishu", "feishu"},
                 {"qq", "", "feishu", "feishu"},         {"feishu", " LARK", "feishu", "lark"},
                 {"feishu", "other", "feishu", "feishu"}};
  for (const auto& c : targets) {
    auto [p, d] = NormalizeBotInstallTarget(c.provider, c.domain);
    EXPECT_EQ(p, c.want_provider) << c.provider << "/" << c.domain;
    EXPECT_EQ(d, c.want_domain) << c.provider << "/" << c.domain;
  }
  EXPECT_EQ(BotInstallConnectionID("Feishu", "Lark"), "feishu-lark");
  EXPECT_EQ(BotInstallConnectionID("weixin", ""), "weixin");
  EXPECT_EQ(BotInstallConnectionID("", ""), "");
  const std::regex hex24("[0-9a-f]{24}");
  EXPECT_TRUE(std::regex_match(RandomBotInstallID(), hex24));
  EXPECT_NE(RandomBotInstallID(), RandomBotInstallID());

  using List = std::vector<std::string>;
  EXPECT_EQ(AppendUniqueBotString({" u1 "}, "u1"), List{" u1 "}) << "present once it is trimmed";
  EXPECT_EQ(AppendUniqueBotString({"u1"}, " U1 "), (List{"u1", "U1"})) << "case counts";
  EXPECT_EQ(AppendUniqueBotString({}, "  "), List{});
  EXPECT_EQ(FirstNonEmptyBot({" ", "", " b ", "c"}), " b ");

  config::Config cfg;
  config::BotConnectionConfig first;
  first.id = "weixin-weixin";
  first.model = "kept/away";
  first.created_at = "2026-01-01T00:00:00Z";
  cfg.bot.connections = {first};
  config::BotConnectionConfig again;
  again.id = "weixin-weixin";
  again.created_at = "2026-02-02T00:00:00Z";
  bool edited = false;
  auto stored = MergeBotConnectionConfig(
      cfg, [&](config::Config&) { edited = true; }, again);
  EXPECT_TRUE(edited);
  ASSERT_EQ(cfg.bot.connections.size(), 1u);
  EXPECT_EQ(stored.created_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(cfg.bot.connections[0].model, "") << "the install's record replaces the old one whole";

  BotInstallSession s;
  s.device_code = "dev";
  s.user_code = "user";
  s.verify_code = "1234";
  s.weixin = std::make_shared<bot::weixin::LoginSession>(
      bot::weixin::LoginSession{"k", "qr", "img", "base", {}, "5678"});
  ZeroizeBotInstallSession(s);
  EXPECT_EQ(s.device_code + s.user_code + s.verify_code + s.weixin->session_key + s.weixin->qr_code +
                s.weixin->qr_code_url + s.weixin->base_url + s.weixin->verify_code,
            "");
}

TEST_F(BotPageTest, AWeChatInstallSavesOneConnectionAndTheTokenOnlyInItsAccount) {
  // The messages read as the Chinese interface shows them.
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  WriteUserConfig(
      "[bot.allowlist]\nweixin_users = [\" wx-user \"]\n[bot.weixin]\ntoken_env = \"MY_WX_BOT_TOKEN\"\n");
  Tab();
  StartRuntime();
  FakeClock& clock = testing::BotTestClock();
  BotConnectionSeams seams = Seams();
  seams.clock = &clock;
  app_->bot_pages().SetBotConnectionSeams(seams);
  const Context ctx = Context::Background();

  auto start = app_->bot_pages().installs().StartBotConnectionInstall(ctx, " WeChat ", "");
  ASSERT_TRUE(start) << start.error().Text();
  EXPECT_TRUE(start->ok);
  EXPECT_EQ(start->provider, "weixin");
  EXPECT_EQ(start->domain, "weixin");
  EXPECT_TRUE(std::regex_match(start->install_id, std::regex("[0-9a-f]{24}")));
  EXPECT_EQ(start->url, "img-1");
  EXPECT_EQ(start->user_code, "");
  EXPECT_EQ(start->interval, 3);
  EXPECT_EQ(start->expire_in, 120);
  EXPECT_EQ(start->message, "请使用微信扫码完成连接。");

  struct Step {
    Json answer;
    const char* status;
    const char* message;
  } steps[] = {
      {Json{{"status", "wait"}}, "wait", "等待扫码。"},
      {Json{{"status", "scaned"}}, "scaned", "已扫码，请在微信里确认。"},
      {Json{{"status", "scaned_but_redirect"}}, "scaned_but_redirect", "已扫码，正在切换微信授权节点。"}};
  for (const auto& step : steps) {
    ilink_.Script(kStatusPath, step.answer);
    auto poll = app_->bot_pages().installs().PollBotConnectionInstall(ctx, " " + start->install_id + " ");
    ASSERT_TRUE(poll) << poll.error().Text();
    EXPECT_FALSE(poll->done);
    EXPECT_EQ(poll->status, step.status);
    EXPECT_EQ(poll->message, step.message);
    EXPECT_EQ(poll->error, "");
  }
  ilink_.Script(kStatusPath, Confirmed(ilink_.Base()));
  auto done = app_->bot_pages().installs().PollBotConnectionInstall(ctx, start->install_id);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_TRUE(done->done);
  EXPECT_EQ(done->status, "connected");
  EXPECT_EQ(done->message, "微信已连接。");
  EXPECT_EQ(done->connection.id, "weixin-weixin");
  EXPECT_EQ(done->connection.label, "微信");
  EXPECT_EQ(done->connection.credential.token_env, "WEIXIN_BOT_TOKEN");
  EXPECT_TRUE(done->connection.credential.secret_set) << "the saved account";
  EXPECT_EQ(done->connection.created_at, "2026-01-01T00:00:00Z");
  ASSERT_TRUE(bots_->WaitRefreshes(2)) << "the runtime restarts on the new connection";

  const config::BotConfig bot = Saved().bot;
  EXPECT_TRUE(bot.enabled);
  EXPECT_TRUE(bot.weixin.enabled);
  EXPECT_EQ(bot.weixin.account_id, "bot-1@im.bot");
  EXPECT_EQ(bot.weixin.api_base, ilink_.Base());
  EXPECT_EQ(bot.weixin.token_env, "MY_WX_BOT_TOKEN") << "a name of the user's own stays";
  EXPECT_EQ(bot.allowlist.weixin_users, std::vector<std::string>{" wx-user "}) << "already there";
  ASSERT_EQ(bot.connections.size(), 1u);
  const config::BotConnectionConfig& c = bot.connections[0];
  EXPECT_EQ(c.provider + "/" + c.domain + "/" + c.status, "weixin/weixin/connected");
  EXPECT_TRUE(c.enabled);
  EXPECT_EQ(c.credential.account_id, "bot-1@im.bot");
  EXPECT_EQ(Bytes().find("wx-token-very-secret-1"), std::string::npos);
  EXPECT_EQ(Json(*done).dump().find("wx-token-very-secret-1"), std::string::npos);
  EXPECT_EQ(Json(*done).dump().find("bot-1@im.bot"), std::string::npos) << "no account id on the wire";
  std::ifstream account(home_.Join("state/weixin/accounts/bot-1@im.bot.json"));
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(account), {}).find("wx-token-very-secret-1"),
            std::string::npos);

  auto gone = app_->bot_pages().installs().PollBotConnectionInstall(ctx, start->install_id);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->error, kGone);

  // Installed again a day later: one entry, the first creation time.
  clock.Advance(std::chrono::hours(24));
  auto again = app_->bot_pages().installs().StartBotConnectionInstall(ctx, "weixin", "");
  ASSERT_TRUE(again && again->ok);
  ilink_.Script(kStatusPath, Confirmed(ilink_.Base()));
  auto redone = app_->bot_pages().installs().PollBotConnectionInstall(ctx, again->install_id);
  ASSERT_TRUE(redone && redone->done) << (redone ? redone->error : redone.error().Text());
  const config::BotConfig twice = Saved().bot;
  ASSERT_EQ(twice.connections.size(), 1u);
  EXPECT_EQ(twice.connections[0].created_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(twice.connections[0].updated_at, "2026-01-02T00:00:00Z");
  EXPECT_EQ(twice.allowlist.weixin_users.size(), 1u);
}

// The code WeChat asks for goes with the next poll, as the person typed it, and a
// code of anything but letters and digits is refused before it reaches the query;
// too many wrong codes end the install, which the registry then no longer holds.
TEST_F(BotPageTest, AWeChatVerificationCodeAndItsEnd) {
  // The words the service's statuses get, in the Chinese interface's own bytes.
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  Tab();
  StartRuntime();
  const Context ctx = Context::Background();
  auto& installs = app_->bot_pages().installs();
  auto start = installs.StartBotConnectionInstall(ctx, "weixin", "");
  ASSERT_TRUE(start) << start.error().Text();
  ilink_.Script(kStatusPath, Json{{"status", "need_verifycode"}});
  auto asked = installs.PollBotConnectionInstall(ctx, start->install_id);
  ASSERT_TRUE(asked) << asked.error().Text();
  EXPECT_EQ(asked->status, "need_verifycode");
  EXPECT_EQ(asked->message, "请输入手机微信上显示的验证码。");
  for (const char* bad : {"", "12&qrcode=x", "1 2", "一二三"}) {
    Error err = installs.SubmitBotConnectionInstallCode(start->install_id, bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.Text(), "验证码只能包含字母和数字。");
  }
  EXPECT_EQ(installs.SubmitBotConnectionInstallCode("no-such-install", "1234").Text(), kGone);
  ASSERT_FALSE(installs.SubmitBotConnectionInstallCode(start->install_id, " 1234 "));
  ilink_.Script(kStatusPath, Json{{"status", "need_verifycode"}});
  auto wrong = installs.PollBotConnectionInstall(ctx, start->install_id);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->message, "验证码不正确，请重新输入手机微信上显示的验证码。");
  ASSERT_FALSE(installs.SubmitBotConnectionInstallCode(start->install_id, "5678"));
  ilink_.Script(kStatusPath, Json{{"status", "verify_code_blocked"}});
  auto blocked = installs.PollBotConnectionInstall(ctx, start->install_id);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->status, "failed");
  EXPECT_EQ(blocked->message, "验证码错误次数过多，本次连接已结束，请重新开始扫码。");
  EXPECT_EQ(blocked->error, "微信登录已停止：输错验证码的次数过多；请重新开始登录以获取新的二维码");
  auto sent = ilink_.Requests(kStatusPath);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].target.find("verify_code"), std::string::npos);
  EXPECT_NE(sent[1].target.find("&verify_code=1234"), std::string::npos) << sent[1].target;
  EXPECT_NE(sent[2].target.find("&verify_code=5678"), std::string::npos) << sent[2].target;
  auto after = installs.PollBotConnectionInstall(ctx, start->install_id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->error, kGone);
}

// What the ilink service may answer that must not become a connection: each leaves
// the file alone and the install pollable, and the dialog says why in the interface's
// language, the service's own words as they came.
TEST_F(BotPageTest, HostileLoginAnswersSaveNothing) {
  WriteUserConfig();
  Tab();
  const Context ctx = Context::Background();
  auto start = app_->bot_pages().installs().StartBotConnectionInstall(ctx, "weixin", "");
  ASSERT_TRUE(start && start->ok);
  const std::string before = Bytes();
  const std::string path_id = [&] {
    Json j = Confirmed(ilink_.Base());
    j["ilink_bot_id"] = "../../config/config";
    return j.dump();
  }();
  struct Case {
    const char* name;
    bot::weixin::testing::Answer answer;
    const char* status;
    // English, Simplified and Traditional Chinese; none: the commit's own failure.
    std::array<std::string, 3> error;
  } cases[] = {
      {"a redirect to a foreign host",
       {200, Json{{"status", "scaned_but_redirect"}, {"redirect_host", "evil.example"}}.dump()},
       "error",
       {"weixin redirect host \"evil.example\" is not trusted", "微信授权节点 \"evil.example\" 不受信任",
        "微信授權節點 \"evil.example\" 不受信任"}},
      {"a base address off the service",
       {200, Confirmed("https://ilinkai.weixin.qq.com.evil.example").dump()},
       "error",
       {"weixin base url \"https://ilinkai.weixin.qq.com.evil.example\" is not trusted",
        "微信服务地址 \"https://ilinkai.weixin.qq.com.evil.example\" 不受信任",
        "微信服務位址 \"https://ilinkai.weixin.qq.com.evil.example\" 不受信任"}},
      {"a plain-http base",
       {200, Confirmed("http://ilinkai.weixin.qq.com").dump()},
       "error",
       {"weixin base url \"http://ilinkai.weixin.qq.com\" is not trusted",
        "微信服务地址 \"http://ilinkai.weixin.qq.com\" 不受信任", "微信服務位址 \"http://ilinkai.weixin.qq.com\" 不受信任"}},
      {"no token",
       {200, Json{{"status", "confirmed"}, {"ilink_bot_id", "bot-1@im.bot"}}.dump()},
       "error",
       {"weixin qr confirmed but credential payload is incomplete", "微信已确认扫码，但答复中的登录凭据不完整",
        "微信已確認掃碼，但答覆中的登入憑據不完整"}},
      {"a refusal of the service",
       {503, "ilink is down <b>now</b>"},
       "error",
       {"HTTP 503: ilink is down <b>now</b>", "微信服务答复 HTTP 503：ilink is down <b>now</b>",
        "微信服務答覆 HTTP 503：ilink is down <b>now</b>"}},
      {"an expired code",
       {200, Json{{"status", "expired"}}.dump()},
       "expired",
       {"weixin qr code expired; rerun login", "微信二维码已过期，请重新开始登录", "微信 QR 碼已過期，請重新開始登入"}},
      {"an account id that is a path", {200, path_id}, "error", {}},
  };
  const struct {
    const char* name;
    const i18n::Messages& words;
  } languages[] = {{"en", i18n::English()}, {"zh", i18n::SimplifiedChinese()}, {"zh-TW", i18n::TraditionalChinese()}};
  for (size_t lang = 0; lang < std::size(languages); ++lang) {
    i18n::testing::ScopedInterface shown(languages[lang].words);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(languages[lang].name) + ": " + c.name);
      ilink_.Script(kStatusPath, c.answer);
      auto poll = app_->bot_pages().installs().PollBotConnectionInstall(ctx, start->install_id);
      ASSERT_TRUE(poll) << poll.error().Text();
      EXPECT_FALSE(poll->done);
      EXPECT_EQ(poll->status, c.status) << poll->error;
      if (!c.error[lang].empty()) {
        EXPECT_EQ(poll->error, c.error[lang]);
      }
      EXPECT_EQ(poll->error.find("wx-token-very-secret-1"), std::string::npos);
      EXPECT_EQ(Bytes(), before);
    }
    // A start the service fails or answers without a code starts nothing.
    const struct {
      bot::weixin::testing::Answer answer;
      std::array<std::string, 3> message;
    } starts[] = {
        {{503, "ilink is down"},
         {"fetch qr code: HTTP 503: ilink is down", "获取微信二维码：微信服务答复 HTTP 503：ilink is down",
          "取得微信 QR 碼：微信服務答覆 HTTP 503：ilink is down"}},
        {{200, "{}"}, {"weixin qr response missing qrcode", "微信的答复中没有二维码", "微信的答覆中沒有 QR 碼"}},
    };
    for (const auto& s : starts) {
      ilink_.Script("/ilink/bot/get_bot_qrcode", s.answer);
      auto refused = app_->bot_pages().installs().StartBotConnectionInstall(ctx, "weixin", "");
      ASSERT_TRUE(refused) << refused.error().Text();
      EXPECT_FALSE(refused->ok);
      EXPECT_EQ(refused->install_id, "");
      EXPECT_EQ(refused->message, s.message[lang]);
    }
    // Still pollable, and a foreign id finds nothing: the dialog ends by the status.
    auto foreign = app_->bot_pages().installs().PollBotConnectionInstall(ctx, RandomBotInstallID());
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, "not_found");
    EXPECT_EQ(foreign->error, (std::array<std::string, 3>{"install session not found",
                                                          "找不到这次添加连接的会话：它已结束或已过期",
                                                          "找不到這次新增連線的工作階段：它已結束或已過期"}[lang]));
    EXPECT_EQ(app_->bot_pages().installs().SubmitBotConnectionInstallCode("no-such-install", "1234").Text(),
              foreign->error);
  }
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  EXPECT_FALSE(app_->bot_pages().installs().CancelBotConnectionInstall("not-an-install"));
  auto still = app_->bot_pages().installs().PollBotConnectionInstall(ctx, start->install_id);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->message, "等待扫码。");
}

// A loopback address nothing listens on: a port bound, then let go.
std::string NothingListens() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n), 0);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// An install that cannot start tells the page what kind of failure it met, the same
// in every interface language, whatever its words say: a platform out of reach, the
// platform's refusal (even one whose words read like the other kind), or neither.
TEST_F(BotPageTest, AnInstallThatCannotStartSaysItsKindInEveryLanguage) {
  WriteUserConfig();
  Tab();
  shell::Methods methods;
  app_->bot_pages().AddMethods(methods);
  const std::string dead = NothingListens();
  struct Case {
    const char* name;
    const char* provider;
    std::function<void(BotConnectionSeams&)> arrange;
    const char* kind;
  } cases[] = {
      {"WeChat out of reach", "weixin",
       [&](BotConnectionSeams& s) {
         s.weixin->default_base = dead;
         s.weixin->trust_default_base = true;
       },
       "unreachable"},
      {"WeChat refuses in words of the transport", "weixin",
       [&](BotConnectionSeams&) {
         ilink_.Script("/ilink/bot/get_bot_qrcode",
                       bot::weixin::testing::Answer{503, "Failed to connect: connection refused"});
       },
       "refused"},
      {"WeChat answers without a code", "weixin",
       [&](BotConnectionSeams&) { ilink_.Script("/ilink/bot/get_bot_qrcode", bot::weixin::testing::Answer{200, "{}"}); },
       ""},
      {"Feishu out of reach", "feishu", [&](BotConnectionSeams& s) { s.feishu_accounts_base = dead + "/"; },
       "unreachable"},
      {"Feishu refuses in words of the transport", "feishu",
       [&](BotConnectionSeams&) {
         feishu_accounts_.Script(403, Json{{"error_description", "Could not resolve host: timed out (code 7)"}});
       },
       "refused"},
      {"Feishu refuses with a proxy's page", "feishu",
       [&](BotConnectionSeams&) { feishu_accounts_.Script(502, std::string("<html>502 Bad Gateway</html>")); },
       "refused"},
      {"Feishu answers without a device code", "feishu",
       [&](BotConnectionSeams&) { feishu_accounts_.Script(200, Json{{"message", "HTTP 403 forbidden"}}); }, ""},
  };
  const std::string before = Bytes();
  for (const i18n::Messages* language : {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()}) {
    i18n::testing::ScopedInterface said(*language);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " in " + std::string(i18n::ActiveLanguage()));
      BotConnectionSeams seams = Seams();
      c.arrange(seams);
      app_->bot_pages().SetBotConnectionSeams(seams);
      const Json call = {{"name", "StartBotConnectionInstall"}, {"args", Json::array({c.provider, ""})}};
      const std::string reply = shell::Dispatch(methods, Context::Background(), call.dump());
      Result<Json> parsed = ParseJson(reply);
      ASSERT_TRUE(parsed && parsed->contains("result")) << reply;
      const Json& r = (*parsed)["result"];
      EXPECT_EQ(r["ok"], false) << reply;
      EXPECT_EQ(r["installId"], "") << reply;
      EXPECT_NE(r["message"], "") << reply;
      EXPECT_EQ(r["failureKind"], c.kind) << reply;
    }
  }
  EXPECT_EQ(Bytes(), before);
}

// A WeChat login poll that fails tells the page what kind of failure it met, through
// the page's own method, in every interface language: the service out of reach (said by
// its cause in the interface's language), its refusal (its own words as it wrote them,
// even words that read like the other kind), or an answer it cannot take, which is
// neither. Each is an error the dialog shows, and the install goes on.
TEST_F(BotPageTest, AFailedWeChatLoginPollSaysItsKindThroughThePageInEveryLanguage) {
  WriteUserConfig();
  Tab();
  using Words = std::array<std::string, 3>;  // English, Simplified and Traditional Chinese
  struct Case {
    const char* name;
    std::optional<bot::weixin::testing::Answer> answer;  // none: the service is gone
    const char* kind;
    Words error;
  } cases[] = {
      {"out of reach", std::nullopt, "unreachable", {}},
      {"a refusal in words of the transport", bot::weixin::testing::Answer{503, "Failed to connect: connection refused"},
       "refused",
       {"HTTP 503: Failed to connect: connection refused", "微信服务答复 HTTP 503：Failed to connect: connection refused",
        "微信服務答覆 HTTP 503：Failed to connect: connection refused"}},
      {"a redirect off the service",
       bot::weixin::testing::Answer{200, Json{{"status", "scaned_but_redirect"}, {"redirect_host", "evil.example"}}.dump()},
       "",
       {"weixin redirect host \"evil.example\" is not trusted", "微信授权节点 \"evil.example\" 不受信任",
        "微信授權節點 \"evil.example\" 不受信任"}},
  };
  auto poll = [&](const std::string& id) { return PollOnThePage(id); };
  const std::string before = Bytes();
  const i18n::Messages* languages[] = {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()};
  for (size_t lang = 0; lang < std::size(languages); ++lang) {
    i18n::testing::ScopedInterface shown(*languages[lang]);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " in " + std::string(i18n::ActiveLanguage()));
      // An install begun on a service of its own, which goes away where the case says.
      std::optional<bot::weixin::testing::FakeIlink> own;
      own.emplace();
      BotConnectionSeams seams = Seams();
      seams.weixin = own->Svc();
      app_->bot_pages().SetBotConnectionSeams(seams);
      auto start = app_->bot_pages().installs().StartBotConnectionInstall(Context::Background(), "weixin", "");
      ASSERT_TRUE(start && start->ok) << (start ? start->message : start.error().Text());
      if (c.answer) {
        own->Script(kStatusPath, *c.answer);
      } else {
        own.reset();
      }
      ExpectPollFailure(poll(start->install_id), c.kind, c.error[lang]);
      if (own) {
        // The install goes on: the next poll the service answers waits for the scan.
        const Json next = poll(start->install_id);
        EXPECT_EQ(next.value("error", ""), "") << next.dump();
        EXPECT_EQ(next.value("message", ""), std::string(i18n::Say(i18n::text::kBotWaitingForScan))) << next.dump();
      }
      (void)app_->bot_pages().installs().CancelBotConnectionInstall(start->install_id);
    }
  }
  app_->bot_pages().SetBotConnectionSeams(Seams());
  EXPECT_EQ(Bytes(), before);
}

TEST_F(BotPageTest, ThePendingInstallsRegistry) {
  // The messages read as the Chinese interface shows them.
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  WriteUserConfig();
  Tab();
  FakeClock& clock = testing::BotTestClock();             // what the installs read as now
  FakeClock& timer_clock = testing::BotTestTimerClock();  // what their expiry timers run on
  BotConnectionSeams seams = Seams();
  seams.clock = &clock;
  seams.timer_clock = &timer_clock;
  app_->bot_pages().SetBotConnectionSeams(seams);
  const Context ctx = Context::Background();
  auto start = [&] {
    auto s = app_->bot_pages().installs().StartBotConnectionInstall(ctx, "weixin", "");
    EXPECT_TRUE(s && s->ok);
    return s ? s->install_id : "";
  };

  // Two polls at once: the second is told the first is working. The first waits,
  // holding no lock, just before its commit.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  seams.before_commit = [&] {
    entered.set_value();
    released.wait();
  };
  app_->bot_pages().SetBotConnectionSeams(seams);
  const std::string busy = start();
  ilink_.Script(kStatusPath, Confirmed(ilink_.Base()));
  auto first =
      std::async(std::launch::async, [&] { return app_->bot_pages().installs().PollBotConnectionInstall(ctx, busy); });
  entered.get_future().wait();
  auto second = app_->bot_pages().installs().PollBotConnectionInstall(ctx, busy);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, "polling");
  EXPECT_EQ(second->message, "正在检查授权状态。");
  release.set_value();
  auto first_result = first.get();
  ASSERT_TRUE(first_result) << first_result.error().Text();
  EXPECT_TRUE(first_result->done);
  seams.before_commit = nullptr;
  app_->bot_pages().SetBotConnectionSeams(seams);
  const std::string id = start();

  // Past its end but before its timer ran: expired, then gone.
  clock.Advance(std::chrono::seconds(121));
  auto expired = app_->bot_pages().installs().PollBotConnectionInstall(ctx, id);
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->status, "expired");
  EXPECT_EQ(expired->error, "这次添加连接的会话已过期");
  EXPECT_EQ(app_->bot_pages().installs().PollBotConnectionInstall(ctx, id)->error, kGone);

  // The timer removes one at its end.
  const std::string timed = start();
  timer_clock.Advance(std::chrono::seconds(120));
  app_->bot_pages().installs().SettleBotInstallTimers();
  EXPECT_EQ(app_->bot_pages().installs().PollBotConnectionInstall(ctx, timed)->error, kGone);

  // A cancel after the poll claimed the install and before its commit's check: the
  // poll reports the lost access and nothing is saved.
  const std::string before = Bytes();
  const std::string raced = start();
  seams.before_commit = [&] { EXPECT_FALSE(app_->bot_pages().installs().CancelBotConnectionInstall(raced)); };
  app_->bot_pages().SetBotConnectionSeams(seams);
  ilink_.Script(kStatusPath, Confirmed(ilink_.Base()));
  auto lost = app_->bot_pages().installs().PollBotConnectionInstall(ctx, raced);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Text(), "机器人设置不可用");
  EXPECT_TRUE(lost.error().Is(kErrBotSettingsUnavailable));
  EXPECT_EQ(Bytes(), before);
  EXPECT_EQ(app_->bot_pages().installs().PollBotConnectionInstall(ctx, raced)->error, kGone);

  // A cancel that comes while the commit's edit runs waits for it: the poll reports
  // the saved connection.
  const std::string late = start();
  std::thread canceller;
  seams.before_commit = nullptr;
  seams.during_commit_edit = [&] {
    canceller = std::thread([&] { EXPECT_FALSE(app_->bot_pages().installs().CancelBotConnectionInstall(late)); });
  };
  app_->bot_pages().SetBotConnectionSeams(seams);
  ilink_.Script(kStatusPath, Confirmed(ilink_.Base()));
  auto saved = app_->bot_pages().installs().PollBotConnectionInstall(ctx, late);
  canceller.join();
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_TRUE(saved->done);
  EXPECT_EQ(Saved().bot.connections.size(), 1u);
  EXPECT_EQ(app_->bot_pages().installs().PollBotConnectionInstall(ctx, late)->error, kGone);
}

TEST_F(BotPageTest, AnInstallBelongsToTheTabThatStartedIt) {
  // The messages read as the Chinese interface shows them.
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  WriteUserConfig();
  auto tab = Tab();
  const Context ctx = Context::Background();
  auto start = app_->bot_pages().installs().StartBotConnectionInstall(ctx, "weixin", "");
  ASSERT_TRUE(start && start->ok);
  // A student-mode tab reaches none of it, and leaves the install as it was.
  SettingsScopeTestPeer::SetStudentMode(*app_, *tab, true);
  auto refused = app_->bot_pages().installs().PollBotConnectionInstall(ctx, start->install_id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "机器人设置不可用");
  EXPECT_EQ(app_->bot_pages().installs().CancelBotConnectionInstall(start->install_id).Text(),
            "机器人设置不可用");
  EXPECT_EQ(app_->bot_pages().installs().StartBotConnectionInstall(ctx, "weixin", "").error().Text(),
            "机器人设置不可用");
  SettingsScopeTestPeer::SetStudentMode(*app_, *tab, false);
  EXPECT_EQ(app_->bot_pages().installs().PollBotConnectionInstall(ctx, start->install_id)->message, "等待扫码。");
  // Another tab's poll of it loses it: the install is cancelled, nothing saved.
  const std::string before = Bytes();
  auto other = Tab();
  ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab(other->id));
  ilink_.Script(kStatusPath, Confirmed(ilink_.Base()));
  auto foreign = app_->bot_pages().installs().PollBotConnectionInstall(ctx, start->install_id);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Text(), "机器人设置不可用");
  EXPECT_TRUE(foreign.error().Is(kErrBotSettingsUnavailable));
  EXPECT_EQ(app_->bot_pages().installs().PollBotConnectionInstall(ctx, start->install_id)->error,
            kGone);
  ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab(tab->id));
  EXPECT_EQ(app_->bot_pages().installs().PollBotConnectionInstall(ctx, start->install_id)->error,
            kGone);
  EXPECT_EQ(Bytes(), before);
}

}  // namespace
}  // namespace kestrune::desktop
