// The bridge's own replies in a chat (its commands' answers and the pairing code a
// stranger is offered) reach the person in the interface's language:
// the desktop's language setting when it names one, else the system's. A started
// gateway over the WeChat adapter, with a loopback ilink service delivering the
// person's lines and taking the replies; the language changes between lines without
// the bridge being started again, as a change of the setting does in the desktop.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/json.h"
#include "bot/gateway.h"
#include "bot/weixin/weixin.h"
#include "bot/weixin/weixin_peers_test.h"
#include "i18n/language.h"
#include "i18n/messages.h"

namespace kestrune::bot::weixin {
namespace {

using testing::FakeIlink;
using testing::StateRoot;

constexpr const char* kLanguagePollPath = "/ilink/bot/getupdates";
constexpr const char* kLanguageSendPath = "/ilink/bot/sendmessage";
constexpr const char* kLanguageTokenEnv = "KESTRUNE_WEIXIN_LANGUAGE_TEST_TOKEN";
constexpr const char* kLanguagePerson = "wx-lang";

// One line of the person's, as the service hands it over in a poll.
Json PersonLine(int serial, const std::string& text, const std::string& from = kLanguagePerson) {
  Json m;
  m["message_id"] = 9000 + serial;
  m["from_user_id"] = from;
  m["msg_type"] = 1;
  m["context_token"] = "ctx-lang";
  m["item_list"] = Json::array({{{"type", 1}, {"text_item", {{"text", text}}}}});
  return m;
}

// The texts the bridge asked the service to send, in order.
std::vector<std::string> SentTexts(const FakeIlink& ilink) {
  std::vector<std::string> out;
  for (const auto& r : ilink.Requests(kLanguageSendPath)) {
    const Json body = r.JSON();
    out.push_back(body["msg"]["item_list"][0]["text_item"].value("text", std::string("<no text>")));
  }
  return out;
}

TEST(BridgeLanguage, TheBridgesRepliesFollowTheSettingThenTheSystemWithoutARestart) {
  StateRoot root;
  FakeIlink ilink;
  // No language of its own from the machine running the test: each row says it.
  ScopedEnv env({{kLanguageTokenEnv, "tok-lang"},
                 {"KESTRUNE_LANG", std::nullopt},
                 {"LC_ALL", std::nullopt},
                 {"LC_MESSAGES", std::nullopt},
                 {"LANG", std::nullopt}});
  const i18n::Messages* before = &i18n::Current();

  config::WeixinBotConfig wx;
  wx.account_id = "bot-lang";
  wx.token_env = kLanguageTokenEnv;
  wx.api_base = ilink.Base();
  Service svc = ilink.Svc();
  // Empty polls come back at once; the pause between them is kept short so each
  // scripted line is fetched soon after it is scripted.
  svc.sleep = [](const Context& ctx, std::chrono::nanoseconds d) {
    return !ctx.WaitFor(std::min<std::chrono::nanoseconds>(d, std::chrono::milliseconds(5)));
  };
  auto adapter = NewWithService(wx, Logger(), svc);

  GatewayConfig cfg;
  cfg.enabled[kPlatformWeixin] = true;
  cfg.allowlist.enabled = true;
  cfg.allowlist.users[kPlatformWeixin] = {kLanguagePerson};
  // A stranger is offered a pairing code.
  cfg.pairing_enabled = true;
  cfg.pairing_ttl = std::chrono::hours(1);
  cfg.pairing_max_pending = 10;
  BotGateway gw({{"wx", "", kPlatformWeixin, adapter}}, cfg);
  ASSERT_FALSE(gw.Start(Context::Background()));

  struct Row {
    const char* name;
    const char* setting;  // the desktop's language setting; empty follows the system
    const char* system;   // LANG
    std::string stopped;  // the reply to /stop
    std::string queue;    // the first line of the reply to /queue status
    std::string help;     // the first line of the reply to /help
    std::string pairing;  // the first line of what a stranger is told
  };
  const std::vector<Row> rows = {
      {"English by the setting over a Chinese system", "en", "zh_TW.UTF-8", "Stopped the current task.",
       "Queue mode: steer into the running task", "Commands:", "You need to pair with this bot first."},
      {"Simplified Chinese by the setting", "zh-CN", "en_US.UTF-8", "已停止当前任务。", "当前队列模式：即时补充",
       "可用命令:", "需要先完成配对。"},
      {"Traditional Chinese by the setting", "zh-TW", "en_US.UTF-8", "已停止目前的任務。",
       "目前的佇列模式：即時補充", "可用命令:", "需要先完成配對。"},
      {"Traditional Chinese from the system", "", "zh_TW.UTF-8", "已停止目前的任務。", "目前的佇列模式：即時補充",
       "可用命令:", "需要先完成配對。"},
      {"English from the system", "", "en_GB.UTF-8", "Stopped the current task.",
       "Queue mode: steer into the running task", "Commands:", "You need to pair with this bot first."},
  };
  int serial = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv system("LANG", row.system);
    // What the desktop does with its setting at start and on every change.
    (void)i18n::DetectLanguage(row.setting);
    std::vector<std::string> replies;
    const std::string stranger = "wx-stranger-" + std::to_string(serial);
    for (const auto& [line, from] : std::vector<std::pair<std::string, std::string>>{
             {"/stop", kLanguagePerson}, {"/queue status", kLanguagePerson}, {"/help", kLanguagePerson}, {"hello", stranger}}) {
      const size_t sent = ilink.Requests(kLanguageSendPath).size();
      ilink.Script(kLanguagePollPath, Json{{"ret", 0}, {"msgs", Json::array({PersonLine(++serial, line, from)})}});
      ASSERT_TRUE(ilink.WaitRequests(kLanguageSendPath, sent + 1)) << line;
      replies.push_back(SentTexts(ilink).back());
    }
    EXPECT_EQ(replies[0], row.stopped);
    EXPECT_EQ(replies[1].substr(0, replies[1].find('\n')), row.queue) << replies[1];
    EXPECT_EQ(replies[2].substr(0, replies[2].find('\n')), row.help) << replies[2];
    EXPECT_EQ(replies[3].substr(0, replies[3].find('\n')), row.pairing) << replies[3];
  }
  gw.Stop();
  adapter->Join();
  i18n::SetCurrent(*before);
}

}  // namespace
}  // namespace kestrune::bot::weixin
