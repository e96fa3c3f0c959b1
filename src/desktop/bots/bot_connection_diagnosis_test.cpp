// The diagnosis and the test message of a saved bot connection through a started
// App: the diagnosis's cases over a real user file, test sends against the loopback
// Feishu platform and ilink service (and the chat a sent test remembers), and the
// report the page hands to the diagnostic report, which carries no identifier or
// secret.
#include "desktop/bots/bot_connection_diagnosis.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "base/strings.h"
#include "config/credentials.h"
#include "desktop/bots/bot_connection_checks.h"
#include "desktop/bots/bot_connection_install.h"
#include "desktop/bots/bot_settings_domain.h"
#include "desktop/bots/bot_settings_page_test_util.h"
#include "desktop/diagnostic_report.h"
#include "desktop/tabs/tab.h"
#include "event/event.h"
#include "i18n/messages.h"
#include "i18n/shown.h"
#include "i18n/testing.h"

namespace kestrune::desktop {
namespace {

using testing::BotPageTest;
using testing::BotTestClock;

std::string ReadTestdata(const std::string& name) {
  std::ifstream in(std::string(KESTRUNE_TESTDATA) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(BotConnectionReport, SafeSegments) {
  struct Case {
    std::string in, want;
  } cases[] = {{" Feishu ", "feishu"},
               {"飞书", "unknown"},
               {"飞书-Lark 国际", "-lark"},
               {"飞书Lark国际", "lark"},
               {"a飞书b", "a.b"},
               {"..x..y..", "x.y"},
               {"", "unknown"},
               {"send_OK-2", "send_ok-2"},
               {"a b\tc", "a.b.c"},
               {"ou_1@chat!", "ou_1.chat"}};
  for (const auto& c : cases) EXPECT_EQ(SafeBotReportSegment(c.in), c.want) << c.in;
  EXPECT_EQ(SafeBotReportValue(std::string(100, 'x')), std::string(80, 'x'));
  EXPECT_EQ(SafeBotReportValue(std::string(50, 'x') + "飞书" + std::string(50, 'y')).size(), 80u);
  EXPECT_EQ(BotConnectionReportLabel("Feishu", "飞书", "send"), "bot.feishu.unknown.send");
}

TEST(BotConnectionReport, TheReportOfALarkSendFailure) {
  config::BotConnectionConfig c;
  c.id = "feishu-lark";
  c.provider = "feishu";
  c.domain = "lark";
  c.label = "Lark";
  c.enabled = true;
  c.status = "connected";
  c.credential.app_id = "cli_lark_secret_app";
  c.credential.app_secret_env = "DIAG_UNSET_LARK_BOT_APP_SECRET";
  c.session_mappings.resize(2);
  c.session_mappings[0].remote_id = "oc_chat_1";
  c.session_mappings[1].remote_id = "oc_chat_2";
  const Time at = Time::Unix(1767225600);
  BotConnectionDiagnostic d = BuildBotConnectionDiagnostic(
      &c, "feishu-lark", "error", "send", "test_send_failed",
      "send failed: Authorization: Bearer sk-abcdefghijklmnopqrstuvwx", true, at);
  EXPECT_EQ(d.report_kind, "bot");
  EXPECT_EQ(d.occurred_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(d.report_detail + "\n", ReadTestdata("bot_report_lark_send_failure.json"));
  const Json payload = Json::parse(d.report_detail);
  EXPECT_EQ(payload["label"], "bot.feishu.lark.send");
  EXPECT_EQ(payload["schemaVersion"], 2);
  EXPECT_EQ(payload["errorType"], "BotConnectionDiagnostic");
  EXPECT_EQ(payload["topFrame"], "bot.send");
  EXPECT_EQ(strings::Split(payload["message"].get<std::string>(), "\n").size(), 18u);
  for (const char* hidden : {"sk-abcdefghijklmnopqrstuvwx", "cli_lark_secret_app", "DIAG_UNSET"})
    EXPECT_EQ(Json(d).dump().find(hidden), std::string::npos) << hidden;

  auto report = BuildDiagnosticReport(d.report_kind, d.report_detail);
  ASSERT_TRUE(report) << report.error().Text();
  EXPECT_NE(report->find("bot.feishu.lark.send"), std::string::npos);
  EXPECT_NE(report->find("session_mappings: 2"), std::string::npos);
  EXPECT_EQ(report->find("sk-abcdefghijklmnopqrstuvwx"), std::string::npos);

  // Without a connection the report still builds, with nothing it could name.
  BotConnectionDiagnostic none = BuildBotConnectionDiagnostic(nullptr, " gone ", "missing", "config",
                                                              "connection_missing", "未找到连接。", true, at);
  EXPECT_EQ(none.id, "gone");
  const std::string text = Json::parse(none.report_detail)["message"];
  EXPECT_NE(text.find("provider: unknown\ndomain: unknown"), std::string::npos);
  EXPECT_NE(text.find("workspace_scope: global\nsession_mappings: 0"), std::string::npos);
  EXPECT_NE(text.find("summary: bot connection record was not found"), std::string::npos);
}

constexpr const char* kDiagnosisConfig =
    "[bot.weixin]\napi_base = \"%BASE%\"\n"
    "[[bot.connections]]\nid = \"feishu-lark\"\nprovider = \"feishu\"\ndomain = \"lark\"\nlabel = \" Lark "
    "\"\n"
    "enabled = true\nstatus = \"connected\"\n"
    "[bot.connections.credential]\napp_id = \"cli_diag\"\napp_secret_env = \"DIAG_LARK_BOT_APP_SECRET\"\n"
    "[[bot.connections]]\nid = \"off\"\nprovider = \"feishu\"\nenabled = false\nstatus = \"connected\"\n"
    "[[bot.connections]]\nid = \"nosecret\"\nprovider = \"feishu\"\nenabled = true\nstatus = \"connected\"\n"
    "[bot.connections.credential]\napp_secret_env = \"DIAG_UNSET_BOT_APP_SECRET\"\n"
    "[[bot.connections]]\nid = \"notoken\"\nprovider = \"qq\"\nenabled = true\nstatus = \"connected\"\n"
    "[bot.connections.credential]\ntoken_env = \"DIAG_UNSET_BOT_TOKEN\"\n"
    "[[bot.connections]]\nid = \"wx-none\"\nprovider = \"weixin\"\nenabled = true\nstatus = \"connected\"\n"
    "[bot.connections.credential]\naccount_id = \"nobody@im.bot\"\n"
    "[[bot.connections]]\nid = \"weixin-weixin\"\nprovider = \"weixin\"\nenabled = true\nstatus = "
    "\"connected\"\n"
    "[bot.connections.credential]\naccount_id = \"bot-7@im.bot\"\n"
    "[[bot.connections]]\nid = \"blank\"\nprovider = \"feishu\"\nenabled = true\n"
    "[[bot.connections]]\nid = \"failed\"\nprovider = \"feishu\"\nenabled = true\nstatus = \"error\"\n"
    "[[bot.connections]]\nid = \"lasterr\"\nprovider = \"feishu\"\nenabled = true\nstatus = \"pending\"\n"
    "last_error = \"token Bearer abcdefghijklmnopqrstuvwxyz expired\"\n"
    "[[bot.connections]]\nid = \" spaced \"\nprovider = \"qq\"\nenabled = true\nstatus = \"connected\"\n";

class BotDiagnosisTest : public BotPageTest {
 protected:
  void WriteConfig() {
    std::string text = kDiagnosisConfig;
    text.replace(text.find("%BASE%"), 6, ilink_.Base());
    WriteUserConfig(text);
    ASSERT_TRUE(config::SetCredential("DIAG_LARK_BOT_APP_SECRET", "diag-lark-secret-1"));
    ASSERT_FALSE(bot::weixin::saveAccount("bot-7@im.bot", {"wx-diag-token-1", ilink_.Base(), "u", ""}));
  }
};

TEST_F(BotDiagnosisTest, EachCaseOfTheDiagnosis) {
  // The messages read as the Chinese interface shows them.
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  WriteConfig();
  Tab();
  struct Case {
    std::string id, status, phase, code, message;
    bool report;
  } cases[] = {
      {"feishu-lark", "ok", "config", "config_ok", "连接配置已保存。", false},
      {" feishu-lark", "missing", "config", "connection_missing", "未找到连接。", true},
      {"off", "disabled", "config", "connection_disabled", "连接已保存但未启用。", false},
      {"nosecret", "warning", "credential", "secret_missing", "[redacted-env] 未设置。", true},
      {"notoken", "warning", "credential", "secret_missing",
       "[redacted-env] 未设置，且未找到已保存的登录凭据。", true},
      {"wx-none", "warning", "credential", "secret_missing", "未找到已保存的微信登录凭据。", true},
      {"weixin-weixin", "ok", "config", "config_ok", "连接配置已保存。", false},
      {"blank", "pending", "install", "connection_not_connected", "连接还未完成。", false},
      {"failed", "error", "install", "connection_not_connected", "连接还未完成。", true},
      {"lasterr", "pending", "install", "connection_not_connected", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto d = app_->bot_pages().checks().DiagnoseBotConnection(c.id);
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(d->status, c.status);
    EXPECT_EQ(d->phase, c.phase);
    EXPECT_EQ(d->code, c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(d->message, c.message);
    }
    EXPECT_EQ(d->report_kind, c.report ? "bot" : "");
    EXPECT_EQ(d->report_detail.empty(), !c.report);
    if (c.report) {
      EXPECT_TRUE(BuildDiagnosticReport("bot", d->report_detail));
    }
    const std::string wire = Json(*d).dump();
    for (const char* hidden : {"DIAG_UNSET", "diag-lark-secret-1", "cli_diag", "nobody@im.bot",
                               "bot-7@im.bot", "abcdefghijklmnopqrstuvwxyz", "wx-diag-token-1"})
      EXPECT_EQ(wire.find(hidden), std::string::npos) << hidden;
  }
  EXPECT_EQ(app_->bot_pages().checks().DiagnoseBotConnection("feishu-lark")->label, "Lark");

  // A configuration that does not load.
  std::ofstream(UserPath(), std::ios::app) << "\n[bot\nbroken = Bearer abcdefghijklmnopqrstuvwxyz\n";
  auto broken = app_->bot_pages().checks().DiagnoseBotConnection("feishu-lark");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->code, "config_load_failed");
  EXPECT_EQ(broken->status, "error");
  EXPECT_EQ(broken->report_kind, "bot");
  EXPECT_EQ(Json(*broken).dump().find("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
}

// In an English interface the check's words and the test message itself read in English.
TEST_F(BotDiagnosisTest, TheTestMessageAndItsAnswerReadInTheInterfaceLanguage) {
  i18n::testing::ScopedInterface english(i18n::English());
  WriteConfig();
  Tab();
  auto d = app_->bot_pages().checks().TestBotConnection(Context::Background(), "feishu-lark", "oc_chat_9");
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->message, "The test message was sent. Message ID: om_sent");
  auto requests = platform_.Requests(std::string(bot::feishu::protocol::kMessagesPath));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find("Kestrune bot test message: connecting and sending work."), std::string::npos)
      << requests[0].body;
  auto missing = app_->bot_pages().checks().TestBotConnection(Context::Background(), "nope", "chat");
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_EQ(missing->message, "No such connection.");
}

TEST_F(BotDiagnosisTest, ATestMessageIsSentAndItsChatRemembered) {
  // The messages read as the Chinese interface shows them.
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  WriteConfig();
  Tab();
  const Context ctx = Context::Background();
  auto test = [&](const std::string& id, const std::string& target) {
    auto d = app_->bot_pages().checks().TestBotConnection(ctx, id, target);
    EXPECT_TRUE(d) << d.error().Text();
    return d ? *d : BotConnectionDiagnostic{};
  };
  EXPECT_EQ(test(" spaced ", "chat").code, "test_send_unsupported") << "found by its trimmed id";
  EXPECT_EQ(test("spaced", "chat").code, "test_send_unsupported");
  EXPECT_EQ(test("nope", "chat").code, "connection_missing");
  BotConnectionDiagnostic missing = test("feishu-lark", "  ");
  EXPECT_EQ(missing.code, "test_target_missing");
  EXPECT_EQ(missing.message, "请输入测试会话 ID 后再发送测试消息。");

  BotConnectionDiagnostic sent = test(" feishu-lark ", " oc_chat_9 ");
  EXPECT_EQ(sent.status, "ok");
  EXPECT_EQ(sent.phase, "send");
  EXPECT_EQ(sent.code, "test_send_ok");
  EXPECT_EQ(sent.message_id, "om_sent");
  EXPECT_EQ(sent.message, "测试消息已发送。 Message ID: om_sent");
  EXPECT_EQ(sent.report_kind, "");
  auto requests = platform_.Requests(std::string(bot::feishu::protocol::kMessagesPath));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find("oc_chat_9"), std::string::npos);
  EXPECT_NE(requests[0].body.find("连接和发送链路可用"), std::string::npos);
  config::BotConnectionConfig lark = Saved().bot.connections[0];
  ASSERT_EQ(lark.session_mappings.size(), 1u);
  EXPECT_EQ(lark.session_mappings[0].remote_id, "oc_chat_9");
  EXPECT_EQ(lark.session_mappings[0].scope, "global");
  const std::string first_update = lark.updated_at;
  EXPECT_EQ(lark.session_mappings[0].updated_at, first_update);

  // Empty target: the remembered chat; no second mapping, both times renewed.
  BotTestClock().Advance(std::chrono::hours(1));
  BotConnectionSeams seams = Seams();
  seams.clock = &BotTestClock();
  app_->bot_pages().SetBotConnectionSeams(seams);
  EXPECT_EQ(test("feishu-lark", "").code, "test_send_ok");
  requests = platform_.Requests(std::string(bot::feishu::protocol::kMessagesPath));
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find("oc_chat_9"), std::string::npos);
  lark = Saved().bot.connections[0];
  ASSERT_EQ(lark.session_mappings.size(), 1u);
  EXPECT_EQ(lark.updated_at, "2026-01-01T01:00:00Z");
  EXPECT_EQ(lark.session_mappings[0].updated_at, "2026-01-01T01:00:00Z");

  // A failing send: the platform's words, scrubbed, and a report.
  platform_.Answer(R"({"code":99991663,"msg":"invalid token Bearer abcdefghijklmnopqrstuvwxyz"})");
  platform_.Answer(R"({"code":99991663,"msg":"invalid token Bearer abcdefghijklmnopqrstuvwxyz"})");
  BotConnectionDiagnostic failed = test("feishu-lark", "oc_chat_9");
  EXPECT_EQ(failed.code, "test_send_failed");
  EXPECT_EQ(failed.status, "error");
  EXPECT_EQ(failed.report_kind, "bot");
  EXPECT_EQ(Json(failed).dump().find("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << failed.message;
  EXPECT_EQ(Json(failed).dump().find("oc_chat_9"), std::string::npos) << "no chat id in the report";
}

// A test message the platform's address refuses: the answer says the network's cause
// in the interface's language, curl's words kept in brackets, and in English as curl
// gave them.
TEST_F(BotDiagnosisTest, ATestSendThePlatformRefusesSaysTheCauseInTheInterfaceLanguage) {
  WriteConfig();
  Tab();
  // A real refused connection: a loopback port bound, then closed again.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n), 0);
  ::close(fd);
  BotConnectionSeams seams = Seams();
  seams.feishu->feishu_open = seams.feishu->lark_open =
      "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  app_->bot_pages().SetBotConnectionSeams(seams);
  struct Case {
    const i18n::Messages* language;
    std::string cause;  // empty: curl's words alone
  } cases[] = {
      {&i18n::English(), ""},
      {&i18n::SimplifiedChinese(), "连接被拒绝"},
      {&i18n::TraditionalChinese(), "連線遭到拒絕"},
  };
  for (const Case& c : cases) {
    i18n::testing::ScopedInterface said(*c.language);
    SCOPED_TRACE(std::string(i18n::ActiveLanguage()));
    auto d = app_->bot_pages().checks().TestBotConnection(Context::Background(), "feishu-lark", "oc_chat_9");
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(d->code, "test_send_failed");
    EXPECT_EQ(d->status, "error");
    EXPECT_EQ(d->report_kind, "bot");
    EXPECT_NE(d->message.find("127.0.0.1"), std::string::npos) << d->message;
    if (c.cause.empty()) {
      EXPECT_EQ(d->message.find("（"), std::string::npos) << d->message;
      EXPECT_NE(d->message.find("Couldn't connect to server"), std::string::npos) << d->message;
    } else {
      EXPECT_TRUE(d->message.ends_with(c.cause)) << d->message;
      EXPECT_EQ(d->message.find("Couldn't connect to server"), std::string::npos) << d->message;
    }
  }
}

TEST_F(BotDiagnosisTest, AWeChatTestIsRememberedOnTheConnectionItFoundOrNowhere) {
  WriteConfig();
  std::ofstream(UserPath(), std::ios::app) << "[[bot.connections]]\nid = \" wx-spaced \"\nprovider = "
                                              "\"weixin\"\nenabled = true\nstatus = \"connected\"\n"
                                              "[bot.connections.credential]\naccount_id = \"bot-7@im.bot\"\n";
  Tab();
  const Context ctx = Context::Background();
  auto sent = app_->bot_pages().checks().TestBotConnection(ctx, "wx-spaced", "wx-chat-1");
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_EQ(sent->code, "test_send_ok") << sent->message;
  const auto sends = ilink_.Requests("/ilink/bot/sendmessage");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].Header("Authorization"), "Bearer wx-diag-token-1");
  const config::Config after = Saved();
  ASSERT_EQ(after.bot.connections.back().id, " wx-spaced ");
  ASSERT_EQ(after.bot.connections.back().session_mappings.size(), 1u)
      << "remembered on the stored id with blanks";

  // The connection vanished while the message went out: nothing is written.
  ilink_.Default("/ilink/bot/sendmessage", [&](const auto&) {
    WriteUserConfig();
    return bot::weixin::testing::Answer{200, R"({"ret":0})"};
  });
  auto vanished = app_->bot_pages().checks().TestBotConnection(ctx, "weixin-weixin", "wx-chat-2");
  ASSERT_TRUE(vanished) << vanished.error().Text();
  EXPECT_EQ(vanished->code, "test_target_persist_failed");
  EXPECT_EQ(vanished->status, "warning");
  EXPECT_EQ(vanished->phase, "persist");
  EXPECT_EQ(vanished->report_kind, "bot");
  EXPECT_TRUE(Saved().bot.connections.empty());
}

}  // namespace
}  // namespace kestrune::desktop
