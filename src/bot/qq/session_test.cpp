// Gateway sessions against a loopback gateway: the dial and the identify frame, the
// heartbeat's timing and sequence numbers, the frames that end a session, and the
// message events that become inbound messages.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "base/env.h"
#include "base/log.h"
#include "bot/gateway.h"
#include "bot/qq/qq_peers_test.h"
#include "i18n/messages.h"
#include "i18n/testing.h"
#include "netclient/net_error.h"
#include "netclient/reserved_port_test.h"

namespace kestrune::bot::qq {
namespace {

using namespace testing;

bool Contains(const log::ScopedCapture& logs, const std::string& what) {
  return logs.Text().find(what) != std::string::npos;
}

class QQSession : public ::testing::Test {
 protected:
  QQSession() : secret_("QQ_BOT_APP_SECRET", "s3cret") {}

  // Starts an adapter whose heartbeat period is the clamped interval divided by
  // scale (none faster than the test wants).
  std::shared_ptr<QQAdapter> StartAdapter(int64_t scale = 1000) {
    api_.SetGatewayURL(gw_.URL());
    Endpoints e = api_.EndpointsFor();
    e.retry.initial_delay = 1ms;
    e.retry.max_delay = 5ms;
    e.heartbeat_period = [this, scale](int64_t ms) {
      period_arg_.store(ms);
      return std::chrono::nanoseconds(std::chrono::milliseconds(ms)) / scale;
    };
    config::QQBotConfig cfg;
    cfg.app_id = "app-1";
    auto a = NewWithEndpoints(cfg, Logger(), e);
    Error err = a->Start(Context());
    EXPECT_FALSE(err) << err.Text();
    return a;
  }

  // Hello, the identify frame, READY on connection n.
  void Handshake(int n, int64_t ready_s = 1, int64_t interval = 45000) {
    ASSERT_TRUE(gw_.WaitConn(n));
    ASSERT_TRUE(gw_.Send(Hello(interval)));
    auto identify = gw_.NextNonHeartbeat();
    ASSERT_TRUE(identify);
    ASSERT_EQ(identify->conn, n);
    ASSERT_EQ(identify->frame.value("op", -1), 2) << identify->frame.dump();
    ASSERT_TRUE(gw_.Send(Ready("s-" + std::to_string(n), ready_s)));
  }
  // Hello on connection n and the resume frame the client answers it with.
  Json AwaitResume(int n, int64_t interval = 45000) {
    EXPECT_TRUE(gw_.WaitConn(n));
    EXPECT_TRUE(gw_.Send(Hello(interval)));
    auto resume = gw_.NextNonHeartbeat();
    EXPECT_TRUE(resume);
    if (!resume) return Json();
    EXPECT_EQ(resume->conn, n);
    return resume->frame;
  }

  InboundMessage Receive(const std::shared_ptr<QQAdapter>& a) {
    auto got = a->Messages()->RecvResult(WithTimeout(Context(), kBound).ctx);
    EXPECT_TRUE(got);
    return got ? *got : InboundMessage{};
  }

  ScopedEnv secret_;
  log::ScopedCapture logs_;
  FakeOpenAPI api_;
  FakeGateway gw_;
  std::atomic<int64_t> period_arg_{-1};
};

TEST_F(QQSession, DialAndIdentify) {
  auto a = StartAdapter();
  ASSERT_TRUE(gw_.WaitConn(1));
  EXPECT_EQ(gw_.Header(1, "Authorization"), "QQBot tok-1");
  EXPECT_EQ(gw_.Header(1, "X-Union-Appid"), "app-1");
  EXPECT_EQ(gw_.Header(1, "Origin"), gw_.URL());
  ASSERT_TRUE(gw_.Send(Hello(41250)));
  auto identify = gw_.Next();
  ASSERT_TRUE(identify);
  EXPECT_EQ(identify->frame.dump(), Golden("identify.json"));
  ASSERT_TRUE(gw_.Send(Ready("s-ready", 4)));
  ASSERT_TRUE(Eventually([&] { return a->sessionID() == "s-ready"; }));
  EXPECT_EQ(a->seq(), 4);
  ASSERT_TRUE(Eventually([&] { return Contains(logs_, "qq gateway ready"); }));
  EXPECT_TRUE(Contains(logs_, "heartbeat_ms=41250"));
  EXPECT_TRUE(
      Contains(logs_, "msg=\"qq gateway endpoint resolved\" platform=qq host=127.0.0.1 sandbox=false"));
  EXPECT_TRUE(Contains(logs_, "qq gateway connected"));
  EXPECT_FALSE(Contains(logs_, "tok-1"));
  EXPECT_FALSE(Contains(logs_, "s3cret"));
}

TEST_F(QQSession, HelloIntervalIsClampedBeforeTheHeartbeatUsesIt) {
  const std::pair<int64_t, int64_t> cases[] = {{0, 5000}, {3000, 5000}, {45000, 45000}, {90000, 60000}};
  int n = 0;
  auto a = StartAdapter();
  for (auto [hello, want] : cases) {
    SCOPED_TRACE(hello);
    ++n;
    Handshake(n, 1, hello);
    ASSERT_TRUE(Eventually([&] { return Contains(logs_, "heartbeat_ms=" + std::to_string(want)); }));
    ASSERT_TRUE(Eventually([&] { return period_arg_.load() == want; }));
    ASSERT_TRUE(gw_.Send(Json{{"op", 9}, {"d", false}}));  // the next case identifies on a new connection
  }
}

TEST_F(QQSession, HeartbeatComesAPeriodAfterReadyWithTheLatestSequence) {
  // 45 s becomes 450 ms: long enough to tell "at once" from "after a period".
  auto a = StartAdapter(100);
  ASSERT_TRUE(gw_.WaitConn(1));
  ASSERT_TRUE(gw_.Send(Hello(45000)));
  ASSERT_TRUE(gw_.Next());
  const auto ready_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(gw_.Send(Ready("s-1", 3)));
  auto first = gw_.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->frame.value("op", -1), 1);
  EXPECT_GE(first->at - ready_at, 450ms);
  // Nothing read since READY: no sequence number yet.
  EXPECT_EQ(first->frame.dump(), R"({"op":1,"d":null})");

  // An acknowledgement carries no "s": READY's is the latest seen.
  ASSERT_TRUE(gw_.Send(Json{{"op", 11}}));
  auto AwaitBeat = [&](const Json& before, const Json& want) {
    for (;;) {
      auto beat = gw_.Next();
      if (!beat) return false;
      EXPECT_EQ(beat->frame.value("op", -1), 1);
      const Json d = beat->frame["d"];
      if (d == want) return true;
      EXPECT_EQ(d, before) << beat->frame.dump();
    }
  };
  ASSERT_TRUE(AwaitBeat(Json(), Json(3)));
  ASSERT_TRUE(gw_.Send(Dispatch("GUILD_CREATE", Json::object(), 9)));
  ASSERT_TRUE(AwaitBeat(Json(3), Json(9)));
  ASSERT_TRUE(gw_.Send(Json{{"op", 11}}));
  ASSERT_TRUE(gw_.Send(Dispatch("GUILD_CREATE", Json::object(), 12)));
  ASSERT_TRUE(AwaitBeat(Json(9), Json(12)));
  EXPECT_EQ(a->seq(), 12);
}

TEST_F(QQSession, FirstFrameMustBeHello) {
  auto a = StartAdapter();
  ASSERT_TRUE(gw_.WaitConn(1));
  ASSERT_TRUE(gw_.Send(Json{{"op", 0}, {"t", "READY"}}));
  ASSERT_TRUE(Eventually([&] { return Contains(logs_, "expected op=10 hello, got op=0"); }));
  EXPECT_TRUE(Contains(logs_, "msg=\"qq gateway connection failed\""));
  // The retry dials again and identifies.
  Handshake(2);
}

TEST_F(QQSession, FrameOtherThanReadyIsLoggedAndTheSessionGoesOn) {
  auto a = StartAdapter();
  ASSERT_TRUE(gw_.WaitConn(1));
  ASSERT_TRUE(gw_.Send(Hello(45000)));
  ASSERT_TRUE(gw_.Next());
  ASSERT_TRUE(gw_.Send(Dispatch("C2C_MESSAGE_CREATE", {{"id", "lost"}, {"author", {{"id", "u"}}}}, 2)));
  ASSERT_TRUE(Eventually([&] { return Contains(logs_, "qq gateway expected ready event"); }));
  EXPECT_TRUE(Contains(logs_, "op=0 event=C2C_MESSAGE_CREATE"));
  ASSERT_TRUE(gw_.Send(Dispatch("C2C_MESSAGE_CREATE", {{"id", "kept"}, {"author", {{"id", "u"}}}}, 3)));
  EXPECT_EQ(Receive(a).message_id, "kept");
  EXPECT_EQ(a->sessionID(), "");
  EXPECT_EQ(gw_.Connections(), 1);
}

TEST_F(QQSession, ReconnectAndInvalidSessionEndTheSessionWithoutAnError) {
  auto a = StartAdapter();
  Handshake(1, 5);
  ASSERT_TRUE(Eventually([&] { return a->sessionID() == "s-1"; }));
  ASSERT_TRUE(gw_.Send(Json{{"op", 7}}));
  // The platform asked for a new connection: the session goes on there.
  const Json resume = AwaitResume(2);
  EXPECT_EQ(resume, (Json{{"op", 6}, {"d", {{"token", "QQBot tok-1"}, {"session_id", "s-1"}, {"seq", 5}}}}));
  ASSERT_TRUE(gw_.Send(Resumed(6)));
  ASSERT_TRUE(Eventually([&] { return Contains(logs_, "qq gateway resumed"); }));
  EXPECT_EQ(a->sessionID(), "s-1");
  EXPECT_TRUE(Contains(logs_, "gateway requested reconnect"));

  ASSERT_TRUE(gw_.Send(Json{{"op", 9}, {"d", false}}));
  ASSERT_TRUE(Eventually([&] { return Contains(logs_, "gateway session invalidated"); }));
  ASSERT_TRUE(gw_.WaitConn(3));
  EXPECT_EQ(a->seq(), 0);
  EXPECT_EQ(a->sessionID(), "");
  Handshake(3, 7);
  ASSERT_TRUE(Eventually([&] { return a->sessionID() == "s-3"; }));
  EXPECT_TRUE(Contains(logs_, "msg=\"qq gateway connection closed\""));
  EXPECT_FALSE(Contains(logs_, "qq gateway connection failed"));
}

// Identify asks for the intents the bot's kind may have, or the ones it was granted.
TEST_F(QQSession, IntentsByBotKind) {
  struct Case {
    const char* name;
    bool private_domain;
    int64_t intents;
    int64_t want;
  } cases[] = {
      // @ messages in channels (1<<30), one-to-one and group (1<<25), guild DMs (1<<12).
      {"public domain", false, 0, 1107300352},
      // Every channel message (1<<9) instead of @ messages only.
      {"private domain", true, 0, 33559040},
      {"granted intents", false, (int64_t{1} << 25) | (int64_t{1} << 30), 1107296256},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_.SetGatewayURL(gw_.URL());
    config::QQBotConfig cfg;
    cfg.app_id = "app-1";
    cfg.private_domain = c.private_domain;
    cfg.intents = c.intents;
    auto a = NewWithEndpoints(cfg, Logger(), api_.EndpointsFor());
    ASSERT_FALSE(a->Start(Context()));
    ASSERT_TRUE(gw_.WaitConn(++n));
    ASSERT_TRUE(gw_.Send(Hello(45000)));
    auto identify = gw_.NextNonHeartbeat();
    ASSERT_TRUE(identify);
    EXPECT_EQ(identify->frame["d"]["intents"], c.want);
    const int64_t bits = identify->frame["d"]["intents"].get<int64_t>();
    // A public-domain bot that asks for every channel message is closed with 4014.
    if (!c.private_domain) {
      EXPECT_EQ(bits & (int64_t{1} << 9), 0);
    }
    ASSERT_FALSE(a->Stop());
  }
  EXPECT_EQ(qqIntents(config::QQBotConfig{}), kPublicIntents);
}

// After a drop the session is resumed, and the events the platform sent meanwhile are
// taken in; identify comes only when the platform says the session cannot go on.
TEST_F(QQSession, DroppedSessionResumesAndTakesTheReplayedEvents) {
  struct Case {
    const char* name;
    int close_code;  // 0: the connection just breaks; -1: op 7
    bool resumes;
  } cases[] = {
      {"broken connection", 0, true},   {"4009 connection expired", 4009, true},
      {"4008 too fast", 4008, true},    {"op 7 reconnect", -1, true},
      {"4006 session invalid", 4006, false}, {"4007 bad seq", 4007, false},
      {"4900 internal error", 4900, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gw;
    api_.SetGatewayURL(gw.URL());
    Endpoints e = api_.EndpointsFor();
    e.retry.initial_delay = 1ms;
    e.retry.max_delay = 5ms;
    config::QQBotConfig cfg;
    cfg.app_id = "app-1";
    auto a = NewWithEndpoints(cfg, Logger(), e);
    ASSERT_FALSE(a->Start(Context()));
    ASSERT_TRUE(gw.WaitConn(1));
    ASSERT_TRUE(gw.Send(Hello(45000)));
    ASSERT_TRUE(gw.NextNonHeartbeat());
    ASSERT_TRUE(gw.Send(Ready("sess", 1)));
    ASSERT_TRUE(gw.Send(Dispatch("C2C_MESSAGE_CREATE", {{"id", "before"}, {"author", {{"id", "u"}}}}, 2)));
    EXPECT_EQ(Receive(a).message_id, "before");
    if (c.close_code == 0) {
      gw.DropAll();
    } else if (c.close_code < 0) {
      ASSERT_TRUE(gw.Send(Json{{"op", 7}}));
    } else {
      ASSERT_TRUE(gw.CloseWith(c.close_code));
    }
    ASSERT_TRUE(gw.WaitConn(2));
    ASSERT_TRUE(gw.Send(Hello(45000)));
    auto first = gw.NextNonHeartbeat();
    ASSERT_TRUE(first);
    if (c.resumes) {
      EXPECT_EQ(first->frame, (Json{{"op", 6}, {"d", {{"token", "QQBot tok-1"}, {"session_id", "sess"}, {"seq", 2}}}}));
      // The platform replays what the bot missed, then says RESUMED.
      ASSERT_TRUE(gw.Send(Dispatch("C2C_MESSAGE_CREATE", {{"id", "missed"}, {"author", {{"id", "u"}}}}, 3)));
      ASSERT_TRUE(gw.Send(Resumed(4)));
      EXPECT_EQ(Receive(a).message_id, "missed");
      ASSERT_TRUE(Eventually([&] { return a->seq() == 4; }));
      EXPECT_EQ(a->sessionID(), "sess");
    } else {
      EXPECT_EQ(first->frame.value("op", -1), 2);
    }
    EXPECT_EQ(a->Fault(), "");
    ASSERT_FALSE(a->Stop());
  }
}

// A gateway that refuses the connection is retried, and the adapter's trouble says
// the refusal from the first failed attempt until a session is up; the same when an
// open session drops and its reconnects are refused.
TEST_F(QQSession, ARefusedGatewayIsTroubleUntilASessionIsUp) {
  // Held and never listened on: refused.
  const testpeers::ReservedPort held;
  const std::string refused = "ws://127.0.0.1:" + std::to_string(held.port()) + "/";
  auto gateway_asks = [&] { return api_.Requests("/gateway").size(); };

  api_.SetGatewayURL(refused);
  Endpoints e = api_.EndpointsFor();
  e.retry.initial_delay = 1ms;
  e.retry.max_delay = 5ms;
  config::QQBotConfig cfg;
  cfg.app_id = "app-1";
  auto a = NewWithEndpoints(cfg, Logger(), e);
  auto expect_refused = [&] {
    const AdapterTrouble t = a->Trouble();
    ASSERT_TRUE(t.err);
    const auto* net = t.err.As<netclient::NetError>();
    ASSERT_NE(net, nullptr) << t.err.Text();
    EXPECT_EQ(net->cause, netclient::NetCause::kConnectionRefused);
    EXPECT_TRUE(t.err.Text().starts_with("dial gateway: websocket: dial " + refused + ": ")) << t.err.Text();
    EXPECT_FALSE(t.at.IsZero());
  };
  ASSERT_FALSE(a->Start(Context()));
  // Start's own check, the first session's ask, then the retry's.
  ASSERT_TRUE(Eventually([&] { return gateway_asks() >= 3; }));
  expect_refused();
  EXPECT_EQ(a->Fault(), "");

  api_.SetGatewayURL(gw_.URL());
  Handshake(1, 3);
  ASSERT_TRUE(Eventually([&] { return !a->Trouble().err; }));

  api_.SetGatewayURL(refused);
  const size_t before = gateway_asks();
  gw_.DropAll();
  ASSERT_TRUE(Eventually([&] { return gateway_asks() >= before + 2; }));
  expect_refused();
  api_.SetGatewayURL(gw_.URL());
  EXPECT_EQ(AwaitResume(2).value("op", -1), 6);
  ASSERT_TRUE(Eventually([&] { return !a->Trouble().err; }));
  ASSERT_FALSE(a->Stop());
}

// A resume the platform refuses (op 9) is followed by a fresh identify.
TEST_F(QQSession, RefusedResumeIdentifiesAfresh) {
  auto a = StartAdapter();
  Handshake(1, 3);
  ASSERT_TRUE(Eventually([&] { return a->sessionID() == "s-1"; }));
  gw_.DropAll();
  EXPECT_EQ(AwaitResume(2).value("op", -1), 6);
  ASSERT_TRUE(gw_.Send(Json{{"op", 9}, {"d", false}}));
  Handshake(3, 1);
  ASSERT_TRUE(Eventually([&] { return a->sessionID() == "s-3"; }));
}

// The codes the platform says never to retry end the session for good, and the bot's
// fault says why in words.
TEST_F(QQSession, FinalCloseCodesStopAndSayWhy) {
  struct Case {
    int code;
    const char* words;
  } cases[] = {
      {4914, "taken down"},
      {4915, "banned"},
      {4013, "intents"},
      {4014, "no right"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    FakeGateway gw;
    api_.SetGatewayURL(gw.URL());
    Endpoints e = api_.EndpointsFor();
    e.retry.initial_delay = 1ms;
    e.retry.max_delay = 5ms;
    config::QQBotConfig cfg;
    cfg.app_id = "app-1";
    auto a = NewWithEndpoints(cfg, Logger(), e);
    ASSERT_FALSE(a->Start(Context()));
    ASSERT_TRUE(gw.WaitConn(1));
    ASSERT_TRUE(gw.Send(Hello(45000)));
    ASSERT_TRUE(gw.NextNonHeartbeat());
    // Refused at identify: the platform closes before READY.
    ASSERT_TRUE(gw.CloseWith(c.code, "refused"));
    ASSERT_TRUE(Eventually([&] { return !a->Fault().empty(); }));
    const std::string fault = a->Fault();
    EXPECT_NE(fault.find(std::to_string(c.code)), std::string::npos) << fault;
    EXPECT_NE(fault.find(c.words), std::string::npos) << fault;
    EXPECT_NE(fault.find("not reconnected"), std::string::npos) << fault;
    // The session task has ended by itself: Stop finds nothing more to join, and
    // nothing dialled again.
    ASSERT_FALSE(a->Stop());
    EXPECT_EQ(gw.Connections(), 1);
    // A new Start (the person mended the settings) clears it and connects again.
    ASSERT_FALSE(a->Start(Context()));
    EXPECT_EQ(a->Fault(), "");
    ASSERT_TRUE(gw.WaitConn(2));
    ASSERT_FALSE(a->Stop());
  }
  EXPECT_TRUE(Contains(logs_, "qq gateway closed for good"));
}

// The fault a person reads on the bots page is in the interface's language of each
// read, whatever the language was at the close; the error the retry loop logs keeps
// its English words.
TEST_F(QQSession, AFinalCloseIsSaidInTheInterfacesLanguage) {
  const i18n::Messages* const reads[] = {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()};
  const char* const taken_down[] = {
      "QQ closed the bot's connection with code 4914: the bot has been taken down by the platform and may only "
      "connect to the sandbox. It is not reconnected until the bot is started again.",
      "QQ 以代码 4914 关闭了机器人的连接：机器人已被平台下架，只能连接沙箱环境。在机器人重新启动之前不会再连接。",
      "QQ 以代碼 4914 關閉了機器人的連線：機器人已被平台下架，只能連線沙箱環境。在機器人重新啟動之前不會再連線。"};
  const char* const banned[] = {
      "QQ closed the bot's connection with code 4915: the bot has been banned by the platform. It is not "
      "reconnected until the bot is started again.",
      "QQ 以代码 4915 关闭了机器人的连接：机器人已被平台封禁。在机器人重新启动之前不会再连接。",
      "QQ 以代碼 4915 關閉了機器人的連線：機器人已被平台封禁。在機器人重新啟動之前不會再連線。"};
  struct Case {
    const i18n::Messages* closed_in;
    int code;
    const char* const* faults;  // read in English, Simplified and Traditional Chinese
  } cases[] = {
      {&i18n::English(), 4914, taken_down},
      {&i18n::SimplifiedChinese(), 4914, taken_down},
      {&i18n::TraditionalChinese(), 4915, banned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults[0]);
    FakeGateway gw;
    api_.SetGatewayURL(gw.URL());
    Endpoints e = api_.EndpointsFor();
    e.retry.initial_delay = 1ms;
    e.retry.max_delay = 5ms;
    config::QQBotConfig cfg;
    cfg.app_id = "app-1";
    auto a = NewWithEndpoints(cfg, Logger(), e);
    {
      i18n::testing::ScopedInterface closing(*c.closed_in);
      ASSERT_FALSE(a->Start(Context()));
      ASSERT_TRUE(gw.WaitConn(1));
      ASSERT_TRUE(gw.Send(Hello(45000)));
      ASSERT_TRUE(gw.NextNonHeartbeat());
      ASSERT_TRUE(gw.CloseWith(c.code, "refused"));
      ASSERT_TRUE(Eventually([&] { return !a->Fault().empty(); }));
    }
    // Read again and again, as the bots page reads the status after each switch.
    for (int round = 0; round < 2; ++round) {
      for (size_t i = 0; i < std::size(reads); ++i) {
        i18n::testing::ScopedInterface reading(*reads[i]);
        EXPECT_EQ(a->Fault(), c.faults[i]) << "read " << i << ", round " << round;
      }
    }
    ASSERT_FALSE(a->Stop());
    EXPECT_FALSE(Contains(logs_, "以代")) << "the logs keep the English words";
  }
}

// The bot's status, as the gateway reports it, says why a refused bot is not running.
TEST_F(QQSession, RefusedBotShowsInTheGatewayStatus) {
  api_.SetGatewayURL(gw_.URL());
  Endpoints e = api_.EndpointsFor();
  e.retry.initial_delay = 1ms;
  e.retry.max_delay = 5ms;
  config::QQBotConfig cfg;
  cfg.app_id = "app-1";
  auto a = NewWithEndpoints(cfg, Logger(), e);
  GatewayConfig gcfg;
  gcfg.enabled[kPlatformQQ] = true;
  BotGateway gateway({{"qq-main", "", kPlatformQQ, a}}, gcfg);
  ASSERT_FALSE(gateway.Start(Context::Background()));
  ASSERT_TRUE(gw_.WaitConn(1));
  ASSERT_TRUE(gw_.Send(Hello(45000)));
  ASSERT_TRUE(gw_.NextNonHeartbeat());
  EXPECT_EQ(gateway.AdapterHealth().at(0).status, "running");
  ASSERT_TRUE(gw_.CloseWith(4014));
  ASSERT_TRUE(Eventually([&] { return gateway.AdapterHealth().at(0).status == "error"; }));
  const AdapterHealthSnapshot h = gateway.AdapterHealth().at(0);
  EXPECT_NE(h.last_error.find("code 4014"), std::string::npos) << h.last_error;
  EXPECT_NE(h.last_error.find("private-domain"), std::string::npos) << h.last_error;
  EXPECT_NE(gateway.AdapterHealthSummaryText().find("qq-main=error"), std::string::npos);
  gateway.Stop();
}

TEST_F(QQSession, MessageEventsBecomeInboundMessages) {
  struct Case {
    const char* type;
    const char* chat_type;
    const char* chat_id;
  };
  const Case cases[] = {
      {"C2C_MESSAGE_CREATE", "dm", "u-open"},         {"GROUP_AT_MESSAGE_CREATE", "group", "g-open"},
      {"AT_MESSAGE_CREATE", "guild", "chan-1"},       {"MESSAGE_CREATE", "guild", "chan-1"},
      {"DIRECT_MESSAGE_CREATE", "direct", "guild-1"},
  };
  auto a = StartAdapter();
  Handshake(1);
  int64_t s = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    Json d{
        {"id", std::string("msg-") + c.type},
        {"content", "  <@!bot> hello \n"},
        {"author", {{"id", "raw"}, {"user_openid", " u-open "}, {"member_openid", "m"}, {"username", "Ann"}}},
        {"channel_id", "chan-1"},
        {"guild_id", "guild-1"},
        {"group_openid", "g-open"}};
    ASSERT_TRUE(gw_.Send(Dispatch(c.type, d, ++s)));
    InboundMessage m = Receive(a);
    EXPECT_EQ(m.platform, "qq");
    EXPECT_EQ(m.chat_type, c.chat_type);
    EXPECT_EQ(m.chat_id, c.chat_id);
    EXPECT_EQ(m.user_id, "u-open");
    EXPECT_EQ(m.user_name, "Ann");
    EXPECT_EQ(m.text, "  <@!bot> hello \n");
    EXPECT_EQ(m.message_id, std::string("msg-") + c.type);
    EXPECT_TRUE(m.connection_id.empty() && m.thread_id.empty() && m.media_urls.empty());
  }
  EXPECT_TRUE(
      Contains(logs_, "msg=\"qq dispatch received\" platform=qq event=MESSAGE_CREATE chat_type=guild"));

  ASSERT_TRUE(gw_.Send(Dispatch("GUILD_MEMBER_ADD", Json::object(), ++s)));
  ASSERT_TRUE(Eventually(
      [&] { return Contains(logs_, "msg=\"qq dispatch ignored\" platform=qq event=GUILD_MEMBER_ADD"); }));
  ASSERT_TRUE(gw_.Send(Dispatch("C2C_MESSAGE_CREATE", {{"id", 5}}, ++s)));
  ASSERT_TRUE(Eventually([&] { return Contains(logs_, "parse dispatch"); }));
  ASSERT_TRUE(gw_.Send(Dispatch("C2C_MESSAGE_CREATE", {{"id", "after"}, {"author", {{"id", "x"}}}}, ++s)));
  EXPECT_EQ(Receive(a).message_id, "after");
}

TEST_F(QQSession, AuthorIDOrder) {
  struct Case {
    Json author;
    const char* want;
  };
  const Case cases[] = {
      {{{"id", "i"}, {"union_openid", "un"}, {"member_openid", "mem"}, {"user_openid", "usr"}}, "usr"},
      {{{"id", "i"}, {"union_openid", "un"}, {"member_openid", " mem "}, {"user_openid", "  "}}, "mem"},
      {{{"id", "i"}, {"union_openid", "un"}}, "un"},
      {{{"id", " i "}}, "i"},
      {Json::object(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(qqAuthorID(c.author), c.want) << c.author.dump();
  // A C2C message whose author has only an id is answered at that id.
  auto a = StartAdapter();
  Handshake(1);
  ASSERT_TRUE(gw_.Send(Dispatch("C2C_MESSAGE_CREATE", {{"id", "m"}, {"author", {{"id", "only-id"}}}}, 2)));
  InboundMessage m = Receive(a);
  EXPECT_EQ(m.user_id, "only-id");
  EXPECT_EQ(m.chat_id, "only-id");
}

TEST_F(QQSession, FullQueueDropsAndTheSessionGoesOn) {
  auto a = StartAdapter();
  Handshake(1);
  for (int i = 1; i <= 65; ++i) {
    ASSERT_TRUE(gw_.Send(
        Dispatch("C2C_MESSAGE_CREATE", {{"id", "m" + std::to_string(i)}, {"author", {{"id", "u"}}}}, i + 1)));
  }
  ASSERT_TRUE(Eventually([&] { return Contains(logs_, "message channel full, dropping message"); }));
  for (int i = 1; i <= 64; ++i) EXPECT_EQ(Receive(a).message_id, "m" + std::to_string(i));
  ASSERT_TRUE(gw_.Send(Dispatch("C2C_MESSAGE_CREATE", {{"id", "m66"}, {"author", {{"id", "u"}}}}, 67)));
  EXPECT_EQ(Receive(a).message_id, "m66");
  EXPECT_EQ(gw_.Connections(), 1);
}

TEST_F(QQSession, DialFailureIsRetried) {
  // An address that passes the check but where nothing listens.
  testpeers::WebSocketPeer closed([](testpeers::PeerConn&) {});
  const std::string dead = "ws://127.0.0.1:" + std::to_string(closed.Start()) + "/websocket";
  closed.Stop();
  api_.SetGatewayURL(dead);
  Endpoints e = api_.EndpointsFor();
  e.retry.initial_delay = 1ms;
  e.retry.max_delay = 5ms;
  config::QQBotConfig cfg;
  cfg.app_id = "app-1";
  auto a = NewWithEndpoints(cfg, Logger(), e);
  EXPECT_EQ(a->Messages(), nullptr);
  EXPECT_EQ(a->Name(), "qq");
  EXPECT_EQ(a->GetPlatform(), "qq");
  EXPECT_FALSE(a->SendTyping(Context(), "chat"));
  ASSERT_FALSE(a->Start(Context()));
  ASSERT_TRUE(Eventually([&] { return logs_.Text().find("err=\"dial gateway: ") != std::string::npos; }));
  ASSERT_TRUE(Eventually([&] { return api_.Requests("/gateway").size() >= 3; }));  // the check, then retries
  EXPECT_FALSE(a->Stop());
  EXPECT_FALSE(a->Stop());
}

TEST_F(QQSession, StartFailsWhenTheTokenOrAddressFails) {
  config::QQBotConfig cfg;
  cfg.app_id = "app-1";
  api_.SetGatewayURL("wss://attacker.example/ws");
  auto a = NewWithEndpoints(cfg, Logger(), api_.EndpointsFor());
  Error err = a->Start(Context());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "unexpected qq gateway url: wss://attacker.example/ws");
  EXPECT_TRUE(a->Messages());  // the queue of this start, though nothing runs
  api_.SetToken(401, "no");
  auto b = NewWithEndpoints(cfg, Logger(), api_.EndpointsFor());
  EXPECT_EQ(b->Start(Context()).Text(), "qq token api error 401: no");
  EXPECT_EQ(gw_.Connections(), 0);
}

}  // namespace
}  // namespace kestrune::bot::qq
