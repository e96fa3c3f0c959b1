// A turn's answer that the service does not take reaches the connection's health,
// where the bots page reads its last error and failed sends: a started gateway over
// the WeChat adapter, a loopback ilink service delivering the person's line and
// refusing the answer, and a chat session whose turn answers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/env.h"
#include "base/json.h"
#include "bot/fake_session_test_util.h"
#include "bot/gateway.h"
#include "bot/weixin/weixin.h"
#include "bot/weixin/weixin_peers_test.h"

namespace kestrune::bot::weixin {
namespace {

using testing::FakeIlink;
using testing::StateRoot;

constexpr const char* kAnswerPollPath = "/ilink/bot/getupdates";
constexpr const char* kAnswerSendPath = "/ilink/bot/sendmessage";
constexpr const char* kAnswerTokenEnv = "KESTRUNE_WEIXIN_ANSWER_TEST_TOKEN";
constexpr const char* kAnswerPerson = "wx-person";

Json AnswerLine(int serial, const std::string& text) {
  Json m;
  m["message_id"] = 7000 + serial;
  m["from_user_id"] = kAnswerPerson;
  m["msg_type"] = 1;
  m["context_token"] = "ctx-answer";
  m["item_list"] = Json::array({{{"type", 1}, {"text_item", {{"text", text}}}}});
  return m;
}

std::string AnsweredText(const bot::weixin::testing::Recorded& r) {
  return r.JSON()["msg"]["item_list"][0]["text_item"].value("text", std::string("<no text>"));
}

AdapterHealthSnapshot AnswerRow(const BotGateway& gw) {
  auto all = gw.AdapterHealth();
  return all.size() == 1 ? all[0] : AdapterHealthSnapshot{};
}

TEST(TurnAnswerHealth, AnAnswerTheServiceRefusesIsTheConnectionsLastErrorUntilOneGoesThrough) {
  StateRoot root;
  FakeIlink ilink;
  ScopedEnv env(kAnswerTokenEnv, "tok-answer");
  config::WeixinBotConfig wx;
  wx.account_id = "bot-answer";
  wx.token_env = kAnswerTokenEnv;
  wx.api_base = ilink.Base();
  Service svc = ilink.Svc();
  svc.sleep = [](const Context& ctx, std::chrono::nanoseconds d) {
    return !ctx.WaitFor(std::min<std::chrono::nanoseconds>(d, std::chrono::milliseconds(5)));
  };
  auto adapter = NewWithService(wx, Logger(), svc);

  bot::testing::Signal signal;
  auto factory = std::make_shared<bot::testing::FakeFactory>(&signal);
  factory->OnBuild([](bot::testing::FakeSession& s) { s.SetScript(bot::testing::Answer("the answer.")); });
  GatewayConfig cfg;
  cfg.enabled[kPlatformWeixin] = true;
  cfg.allowlist.enabled = true;
  cfg.allowlist.users[kPlatformWeixin] = {kAnswerPerson};
  BotGateway gw({{"wx-main", "", kPlatformWeixin, adapter}}, cfg, nullptr, factory);
  ASSERT_FALSE(gw.Start(Context::Background()));

  // The answer is refused with the chat's context token and again without it.
  const Json refused{{"ret", -2}, {"errmsg", "frequency limit"}};
  ilink.Script(kAnswerSendPath, refused);
  ilink.Script(kAnswerSendPath, refused);
  ilink.Script(kAnswerPollPath, Json{{"ret", 0}, {"msgs", Json::array({AnswerLine(1, "hello")})}});
  ASSERT_TRUE(ilink.WaitRequests(kAnswerSendPath, 2));
  ASSERT_TRUE(signal.WaitUntil([&] { return AnswerRow(gw).send_errors == 1; })) << AnswerRow(gw).status;
  AdapterHealthSnapshot row = AnswerRow(gw);
  EXPECT_EQ(AnsweredText(ilink.Requests(kAnswerSendPath)[0]), "the answer.");
  EXPECT_EQ(row.id, "wx-main");
  EXPECT_EQ(row.status, "degraded");
  EXPECT_EQ(row.last_error, "sendmessage error ret=-2 errcode=0: frequency limit");
  EXPECT_TRUE(row.last_err);
  EXPECT_FALSE(row.last_error_at.IsZero());
  EXPECT_EQ(row.sends, 0);

  // The next answer goes through: the connection runs again and counts the send; the
  // failed one stays counted and its error stays the last one.
  ilink.Script(kAnswerPollPath, Json{{"ret", 0}, {"msgs", Json::array({AnswerLine(2, "again")})}});
  ASSERT_TRUE(ilink.WaitRequests(kAnswerSendPath, 3));
  ASSERT_TRUE(signal.WaitUntil([&] { return AnswerRow(gw).sends == 1; })) << AnswerRow(gw).status;
  row = AnswerRow(gw);
  EXPECT_EQ(row.status, "running");
  EXPECT_EQ(row.send_errors, 1);
  EXPECT_EQ(row.last_error, "sendmessage error ret=-2 errcode=0: frequency limit");
  EXPECT_FALSE(row.last_send_at.IsZero());
  gw.Stop();
  adapter->Join();
}

}  // namespace
}  // namespace kestrune::bot::weixin
