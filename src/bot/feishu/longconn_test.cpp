// The long connection against loopback servers that speak the platform's protocol as
// built: the endpoint request, binary frames both ways, fragments, answers and
// toasts, pings, a refused start, a dropped connection and broken frames.
#include "bot/feishu/longconn.h"

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/log.h"
#include "bot/feishu/feishu.h"
#include "bot/feishu/feishu_peers_test.h"
#include "bot/hash.h"
#include "i18n/shown.h"
#include "i18n/testing.h"
#include "netclient/reserved_port_test.h"

namespace kestrune::bot::feishu {
namespace {

using testing::Count;
using testing::Eventually;
using testing::FakeFrontier;

// The configuration names an environment variable rather than holding the secret, so the fixture
// sets this one and removes it again.
constexpr const char* kLongSecretEnv = "KESTRUNE_FEISHU_LONG_TEST_SECRET";

// Wraps an event in the platform's envelope. The default token is the one StartAdapter configures;
// a test passes another to play a forged event.
std::string Event(const std::string& event_id, const std::string& type, const Json& event,
                  const std::string& token = "vt") {
  return Json{
      {"schema", "2.0"},
      {"header", {{"event_id", event_id}, {"event_type", type}, {"token", token}, {"create_time", "1"}}},
      {"event", event}}
      .dump();
}

// The ids carry spaces to show that they are trimmed. The content is JSON inside a string, as
// handleSDKMessage expects, and mentions sets how many entries the list gets.
Json TextMessage(const std::string& id, const std::string& chat_type, const std::string& text,
                 int mentions = 0) {
  Json m = Json::array();
  for (int i = 0; i < mentions; ++i) m.push_back({{"key", "@_user_1"}});
  return {
      {"sender", {{"sender_id", {{"open_id", " ou_long "}, {"union_id", "on_long"}, {"user_id", "u_long"}}}}},
      {"message",
       {{"message_id", " om_" + id + " "},
        {"chat_id", " oc_long "},
        {"thread_id", " th_long "},
        {"chat_type", chat_type},
        {"message_type", "text"},
        {"content", Json{{"text", text}}.dump()},
        {"mentions", m}}}};
}

// Only the operator's open id is given and the value has no user_id, so the clicker must be found
// through the last fallbacks. An empty command makes the click invalid.
Json ClickBody(const std::string& command) {
  return {{"operator", {{"open_id", "ou_clicker"}}},
          {"context", {{"open_message_id", "om_card"}, {"open_chat_id", "oc_card"}}},
          {"action", {{"value", {{"command", command}, {"chat_type", "dm"}}}}}};
}

// Runs a whole adapter against fake servers: two platforms that hand out the connection address
// and one frontier that speaks frames. Tests change the fakes first and then call StartAdapter,
// because the address and the settings are fetched while connecting.
class FeishuLongConn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Setenv(kLongSecretEnv, "long-secret"));
    // The long ping interval keeps pings out of the tests that are not about them.
    platform_.SetWebSocketURL(frontier_.URL(), 120);
  }
  void TearDown() override {
    // Stopped while the fake servers still exist. The pointer is null when a test ended before
    // StartAdapter.
    if (adapter_) adapter_->Stop();
    (void)Unsetenv(kLongSecretEnv);
  }
  // Mentions are required in groups, which the group cases rely on. A failed assertion here leaves
  // only this helper, so the test itself runs on.
  void StartAdapter(const std::string& domain = "feishu") {
    config::FeishuBotConfig cfg;
    cfg.app_id = "cli_long";
    cfg.app_secret_env = kLongSecretEnv;
    cfg.verification_token = "vt";
    cfg.mode = "websocket";
    cfg.domain = domain;
    cfg.require_mention = true;
    Endpoints e;
    e.feishu_open = platform_.Base();
    e.lark_open = lark_.Base();
    // The fake servers are reached over plain, unencrypted loopback addresses.
    e.allow_plain_loopback = true;
    // Retries a few milliseconds apart let the tests with refused connections finish quickly.
    e.retry.initial_delay = std::chrono::milliseconds(1);
    e.retry.max_delay = std::chrono::milliseconds(4);
    adapter_ = NewWithEndpoints(cfg, Logger(), e);
    ASSERT_FALSE(adapter_->Start(Context::Background()));
  }
  // The time limit turns a message that never comes into an empty result, so the test fails
  // instead of hanging.
  std::optional<InboundMessage> Next() {
    auto t = WithTimeout(Context::Background(), std::chrono::seconds(60));
    return adapter_->Messages()->Recv(t.ctx);
  }
  // Sends a data frame and gives the client's answer: its code and its data.
  std::pair<int, std::string> Exchange(const std::string& payload, const std::string& id) {
    EXPECT_TRUE(frontier_.Send(FakeFrontier::DataFrame(payload, id)));
    // The client writes its answer after the dispatcher has returned. Once Exchange is back,
    // whatever the event put in the queue is there, and tests may check the queue's size without
    // waiting.
    auto answer = frontier_.NextAnswer();
    EXPECT_TRUE(answer) << "no answer for " << id;
    if (!answer) return {-1, ""};
    // The client answers with the frame it received, so the ids must come back unchanged, with the
    // time taken added as biz_rt.
    EXPECT_EQ(answer->Header("message_id"), id);
    EXPECT_EQ(answer->Header("trace_id"), "trace-" + id);
    EXPECT_FALSE(answer->Header("biz_rt").empty());
    return FakeFrontier::AnswerOf(*answer);
  }

  testing::FakePlatform platform_;
  testing::FakePlatform lark_;
  FakeFrontier frontier_;
  std::shared_ptr<FeishuAdapter> adapter_;
};

// Compared as exact text, so the order of the members and the missing spaces count too.
const std::string kSuccessToast = R"({"toast":{"content":"操作已提交","type":"success"}})";
const std::string kWarningToast = R"({"toast":{"content":"操作无效或已过期","type":"warning"}})";

TEST_F(FeishuLongConn, EventsAnswersAndToasts) {
  // The toasts' golden bytes are their Simplified Chinese forms.
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  // Captured at debug level, so the search for raw ids at the end covers the detailed lines as
  // well.
  log::ScopedCapture capture(log::Level::kDebug);
  StartAdapter();
  ASSERT_TRUE(frontier_.WaitConnections(1));
  auto endpoint = platform_.Requests("/callback/ws/endpoint");
  ASSERT_EQ(endpoint.size(), 1u);
  // The whole body is compared: an extra member in the endpoint request would fail here.
  EXPECT_EQ(Json::parse(endpoint[0].body), (Json{{"AppID", "cli_long"}, {"AppSecret", "long-secret"}}));

  EXPECT_EQ(Exchange(Event("e1", "im.message.receive_v1", TextMessage("1", "p2p", " hi ")), "f1"),
            std::make_pair(200, std::string()));
  auto m = Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->platform, "feishu");
  EXPECT_EQ(m->chat_type, "dm");
  EXPECT_EQ(m->chat_id, "oc_long");
  // All three sender ids were sent; the open id wins and has lost its spaces.
  EXPECT_EQ(m->user_id, "ou_long");
  EXPECT_EQ(m->user_name, "ou_long");
  // The text keeps its spaces, unlike the ids. Its four characters are the text_chars=4 expected
  // in the log below.
  EXPECT_EQ(m->text, " hi ");
  EXPECT_EQ(m->message_id, "om_1");
  EXPECT_EQ(m->thread_id, "th_long");
  EXPECT_NE(m->raw, nullptr);

  // The same event again: answered, not queued.
  EXPECT_EQ(Exchange(Event("e1", "im.message.receive_v1", TextMessage("1", "p2p", " hi ")), "f1b").first,
            200);
  // Group rules, image, a sender with only a user id.
  EXPECT_EQ(
      Exchange(Event("e2", "im.message.receive_v1", TextMessage("2", "group", "no mention")), "f2").first,
      200);
  EXPECT_EQ(
      Exchange(Event("e3", "im.message.receive_v1", TextMessage("3", "topic_group", "@_user_1 yes", 1)), "f3")
          .first,
      200);
  Json only_user = TextMessage("4", "p2p", "x");
  only_user["sender"]["sender_id"] = {{"user_id", "u_only"}};
  EXPECT_EQ(Exchange(Event("e4", "im.message.receive_v1", only_user), "f4").first, 200);
  // The next message out is the third one, which shows that the repeated first event and the group
  // message without a mention were never queued.
  m = Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->message_id, "om_3");
  // A topic group is handed on as a plain group.
  EXPECT_EQ(m->chat_type, "group");
  m = Next();
  ASSERT_TRUE(m);
  // With no open or union id, the user id is the last choice and also serves as the name.
  EXPECT_EQ(m->user_id, "u_only");
  EXPECT_EQ(m->user_name, "u_only");

  // The read and reaction events are answered and ignored.
  for (const char* type :
       {"im.message.message_read_v1", "im.message.reaction.created_v1", "im.message.reaction.deleted_v1"}) {
    EXPECT_EQ(Exchange(Event(std::string("ev-") + type, type, Json::object()), std::string("f-") + type),
              std::make_pair(200, std::string()));
  }
  // A kind nobody handles, a forged token and an encrypted payload are refused.
  EXPECT_EQ(Exchange(Event("e5", "im.chat.disbanded_v1", Json::object()), "f5").first, 500);
  EXPECT_EQ(
      Exchange(Event("e6", "im.message.receive_v1", TextMessage("6", "p2p", "forged"), "bad-token"), "f6")
          .first,
      500);
  EXPECT_EQ(Exchange(R"({"encrypt":"AAAA"})", "f7").first, 500);
  // Neither the ignored kinds nor the refused payloads above left anything in the queue.
  EXPECT_EQ(adapter_->Messages()->Size(), 0u);

  // Card clicks: taken, invalid, repeated.
  EXPECT_EQ(Exchange(Event("c1", "card.action.trigger", ClickBody("/approve 9")), "k1"),
            std::make_pair(200, kSuccessToast));
  m = Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "/approve 9");
  // The click names its operator by open id alone, so the fallbacks end there.
  EXPECT_EQ(m->operator_id, "ou_clicker");
  // An invalid click is still answered with 200: the person sees a warning, and the platform does
  // not see a failure.
  EXPECT_EQ(Exchange(Event("c2", "card.action.trigger", ClickBody("")), "k2"),
            std::make_pair(200, kWarningToast));
  // The frame id is new but the event id is not. The repeat gets the success toast, and the empty
  // queue below shows that the command was not taken twice.
  EXPECT_EQ(Exchange(Event("c1", "card.action.trigger", ClickBody("/approve 9")), "k3"),
            std::make_pair(200, kSuccessToast));
  EXPECT_EQ(adapter_->Messages()->Size(), 0u);

  // A payload in two fragments is one event with one answer.
  const std::string whole = Event("e8", "im.message.receive_v1", TextMessage("8", "p2p", "in two parts"));
  // The split falls at byte 40, inside the JSON, so neither half could be handled alone. Both
  // frames share one message id, which joins them.
  Frame a = FakeFrontier::DataFrame(whole.substr(0, 40), "frag");
  a.SetHeader("sum", "2");
  a.SetHeader("seq", "0");
  Frame b = FakeFrontier::DataFrame(whole.substr(40), "frag");
  b.SetHeader("sum", "2");
  b.SetHeader("seq", "1");
  ASSERT_TRUE(frontier_.Send(b));  // out of order
  ASSERT_TRUE(frontier_.Send(a));
  // The first frame to arrive completes nothing and gets no answer; this one belongs to the frame
  // that completed the message.
  auto answer = frontier_.NextAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(FakeFrontier::AnswerOf(*answer).first, 200);
  m = Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "in two parts");

  // Fragments that cannot belong to any message are reported and left unanswered;
  // the connection goes on.
  Frame bogus = FakeFrontier::DataFrame("{}", "bogus");
  // Far above the limit on fragments, so the frame is refused before anything is stored for it.
  bogus.SetHeader("sum", "100000");
  ASSERT_TRUE(frontier_.Send(bogus));
  // Exchange checks the id of the answer it gets. An answer to the bogus frame would have come
  // first and failed that check.
  EXPECT_EQ(Exchange(Event("e9", "im.message.receive_v1", TextMessage("9", "p2p", "next")), "f9").first, 200);
  EXPECT_TRUE(Next());

  const std::string text = capture.Text();
  EXPECT_NE(text.find("frame: fragment 0 of 100000"), std::string::npos) << text;
  EXPECT_NE(text.find("msg=\"feishu sdk websocket connected\" platform=feishu"), std::string::npos) << text;
  // The line for the second event must name its chat and message by their hashes.
  EXPECT_NE(text.find("reason=missing_mention chat=" + HashID("oc_long") + " message=" + HashID("om_2")),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("msg=\"feishu card action ignored\" platform=feishu reason=invalid_payload"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("msg=\"feishu inbound queued\" platform=feishu chat_type=dm chat=" + HashID("oc_long") +
                      " user=" + HashID("ou_long") + " message=" + HashID("om_1") + " text_chars=4"),
            std::string::npos)
      << text;
  // None of the raw ids may appear in the log, nor the application's secret.
  for (const char* raw : {"oc_long", "ou_long", "om_1", "u_only", "oc_card", "ou_clicker", "long-secret"}) {
    EXPECT_EQ(text.find(raw), std::string::npos) << raw << "\n" << text;
  }
}

TEST_F(FeishuLongConn, FullQueue) {
  // The toasts' golden bytes are their Simplified Chinese forms.
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  log::ScopedCapture capture(log::Level::kWarn);
  StartAdapter();
  ASSERT_TRUE(frontier_.WaitConnections(1));
  // Nothing reads the queue here, so these messages fill it exactly to its size.
  for (size_t i = 0; i < kQueueSize; ++i) {
    const std::string id = std::to_string(i);
    ASSERT_EQ(Exchange(Event("q" + id, "im.message.receive_v1", TextMessage(id, "p2p", "x")), "q" + id).first,
              200);
  }
  // One message too many is dropped, yet answered with 200 like the others.
  EXPECT_EQ(
      Exchange(Event("q-over", "im.message.receive_v1", TextMessage("over", "p2p", "x")), "q-over").first,
      200);
  // A dropped click also gets the success toast: the toast says that the click was valid, not that
  // it was queued.
  EXPECT_EQ(Exchange(Event("c-over", "card.action.trigger", ClickBody("/deny 1")), "c-over"),
            std::make_pair(200, kSuccessToast));
  // The size has not moved, so both extra items were dropped and nothing older was pushed out.
  EXPECT_EQ(adapter_->Messages()->Size(), kQueueSize);
  EXPECT_NE(capture.Text().find("feishu message channel full"), std::string::npos);
  EXPECT_NE(capture.Text().find("feishu card action channel full"), std::string::npos);
}

TEST_F(FeishuLongConn, CardToastsAreSaidInTheInterfacesLanguage) {
  // The person who clicked reads the toast, so it follows the interface's language,
  // read at each click: one connection answers in each language in turn.
  struct Case {
    // The language's name for the trace, its message table, and the toasts for a valid and an
    // invalid click.
    const char* language;
    const i18n::Messages& messages;
    const char* taken;
    const char* stale;
  };
  const Case cases[] = {
      {"English", i18n::English(), "Done.", "This action is not valid or has expired."},
      {"Simplified", i18n::SimplifiedChinese(), "操作已提交", "操作无效或已过期"},
      {"Traditional", i18n::TraditionalChinese(), "操作已送出", "操作無效或已過期"},
  };
  StartAdapter();
  ASSERT_TRUE(frontier_.WaitConnections(1));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    // Set after the connection is up and changed on every round, which works only if the toast is
    // worded at the moment of the click.
    i18n::testing::ScopedInterface shown(c.messages);
    // The number makes the event ids differ between rounds. With one id for all, the second round
    // would count as a repeat and nothing would reach Next().
    const std::string id = std::to_string(++n);
    const auto taken = Exchange(Event("ct" + id, "card.action.trigger", ClickBody("/approve " + id)), "kt" + id);
    EXPECT_EQ(taken.first, 200);
    // Compared as parsed JSON, since this test is about the wording and not the exact bytes.
    EXPECT_EQ(Json::parse(taken.second), (Json{{"toast", {{"content", c.taken}, {"type", "success"}}}}));
    auto m = Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text, "/approve " + id);
    const auto stale = Exchange(Event("cs" + id, "card.action.trigger", ClickBody("")), "ks" + id);
    EXPECT_EQ(stale.first, 200);
    EXPECT_EQ(Json::parse(stale.second), (Json{{"toast", {{"content", c.stale}, {"type", "warning"}}}}));
  }
  EXPECT_EQ(adapter_->Messages()->Size(), 0u);
}

TEST_F(FeishuLongConn, PingsCarryTheServiceID) {
  // Replaces the address from SetUp before the adapter starts: the service id comes from the
  // address, and the interval from the same endpoint answer.
  platform_.SetWebSocketURL(frontier_.URL(77), /*ping_seconds=*/1);
  StartAdapter();
  auto ping = frontier_.NextPing();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->method, 0);
  // The id has travelled from the address through QueryParam and the connection into the ping
  // frame.
  EXPECT_EQ(ping->service, 77);
  EXPECT_EQ(ping->Header("type"), "ping");
}

TEST_F(FeishuLongConn, RefusedStartIsRetried) {
  log::ScopedCapture capture(log::Level::kInfo);
  // Three refusals and then a success make the four requests and three failure lines checked
  // below. The client returns its first failure at once, so the retrying is done by the adapter
  // around it.
  platform_.RefuseEndpoint(3);
  StartAdapter();
  ASSERT_TRUE(frontier_.WaitConnections(1));
  const std::string text = capture.Text();
  EXPECT_EQ(Count(text, "msg=\"feishu sdk websocket connection failed\""), 3u) << text;
  // The platform's own message and code must reach the log.
  EXPECT_NE(text.find("refused for the test (code 1000040343)"), std::string::npos) << text;
  EXPECT_EQ(platform_.Requests("/callback/ws/endpoint").size(), 4u);
  EXPECT_EQ(Exchange(Event("r1", "im.message.receive_v1", TextMessage("r", "p2p", "after")), "r1").first,
            200);
  EXPECT_TRUE(Next());
}

TEST_F(FeishuLongConn, AnUnencryptedAddressOffThisMachineIsNeverDialled) {
  log::ScopedCapture capture(log::Level::kError);
  // As if the endpoint's answer had been tampered with: the address is refused before
  // any connection is made to it, test option or not.
  platform_.SetWebSocketURL("ws://10.1.2.3:9/ws/v2?service_id=1");
  StartAdapter();
  // Waiting for two failures shows that the adapter keeps trying and gets the same refusal again.
  ASSERT_TRUE(
      Eventually([&] { return Count(capture.Text(), "feishu sdk websocket connection failed") >= 2; }));
  EXPECT_NE(capture.Text().find("refusing unencrypted address ws://10.1.2.3:9/ws/v2"), std::string::npos)
      << capture.Text();
  EXPECT_EQ(frontier_.Connections(), 0);
}

// Ends the connection in three ways and expects a new one after each, so the frontier sees the
// first connection and three more.
TEST_F(FeishuLongConn, ServerClosingAndBrokenFramesReconnect) {
  log::ScopedCapture capture(log::Level::kInfo);
  StartAdapter();
  ASSERT_TRUE(frontier_.WaitConnections(1));
  frontier_.DropCurrent();
  ASSERT_TRUE(frontier_.WaitConnections(2));
  // The server sees the new connection before the client reports it, so the log line has to be
  // waited for.
  ASSERT_TRUE(Eventually(
      [&] { return capture.Text().find("feishu sdk websocket reconnected") != std::string::npos; }));
  EXPECT_NE(capture.Text().find("msg=\"feishu sdk websocket reconnecting\" platform=feishu"),
            std::string::npos);

  // Garbage where a frame should be.
  ASSERT_TRUE(frontier_.SendRaw(std::string(16, '\xff')));
  // Sixteen bytes of 0xff never end a varint, so decoding fails. The client must drop the
  // connection itself, as the server has not closed it here.
  ASSERT_TRUE(frontier_.WaitConnections(3));
  // A websocket frame cut in the middle.
  frontier_.SendCutWebSocketFrame();
  frontier_.DropCurrent();
  ASSERT_TRUE(frontier_.WaitConnections(4));
  // Four connections, less the first, make three reconnects.
  ASSERT_TRUE(Eventually([&] { return Count(capture.Text(), "feishu sdk websocket reconnected") >= 3; }));
  EXPECT_NE(
      capture.Text().find("msg=\"feishu sdk websocket error\" platform=feishu err=\"feishu ws frame: frame:"),
      std::string::npos)
      << capture.Text();

  // And the adapter carries on.
  EXPECT_EQ(
      Exchange(Event("after", "im.message.receive_v1", TextMessage("after", "p2p", "still here")), "after")
          .first,
      200);
  auto m = Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "still here");
}

TEST_F(FeishuLongConn, LarkEditionAsksLarkForTheConnection) {
  // SetUp gives an address to the other platform only, so this one needs its own.
  lark_.SetWebSocketURL(frontier_.URL());
  // The spaces and capitals show that the domain is read loosely.
  StartAdapter(" LARK ");
  ASSERT_TRUE(frontier_.WaitConnections(1));
  EXPECT_EQ(lark_.Requests("/callback/ws/endpoint").size(), 1u);
  // The application's id and secret went to the one platform that was configured.
  EXPECT_TRUE(platform_.Requests().empty());
}

TEST_F(FeishuLongConn, StopDuringReconnectAndStartAgain) {
  platform_.RefuseEndpoint(1 << 30);  // every attempt fails: the adapter is always between attempts
  StartAdapter();
  // Three requests show that the adapter is well into its retries when it is stopped.
  ASSERT_TRUE(Eventually([&] { return platform_.Requests("/callback/ws/endpoint").size() >= 3; }));
  EXPECT_FALSE(adapter_->Stop());
  // Kept to show that the second start works with a queue of its own.
  auto old_queue = adapter_->Messages();

  platform_.RefuseEndpoint(0);
  ASSERT_FALSE(adapter_->Start(Context::Background()));
  ASSERT_TRUE(frontier_.WaitConnections(1));
  EXPECT_NE(adapter_->Messages(), old_queue);
  EXPECT_EQ(Exchange(Event("n1", "im.message.receive_v1", TextMessage("n", "p2p", "new")), "n1").first, 200);
  EXPECT_TRUE(Next());
  // The new message went to the new queue alone.
  EXPECT_EQ(old_queue->Size(), 0u);

  // Stop while connected ends the connection too.
  EXPECT_FALSE(adapter_->Stop());
  // The server notices the closing a little later, so the counts are compared until they agree.
  EXPECT_TRUE(Eventually([&] { return frontier_.Ended() == frontier_.Connections(); }));
}

// A frame that does not decode, and reconnects that keep failing until the client
// gives up, keep their English for the log and are said again in the reader's words,
// the network's failure by its cause.
TEST_F(FeishuLongConn, ABrokenFrameAndAGiveUpAreSaidInEachLanguage) {
  // One attempt per reconnect. The count starts again with each lost connection, so the reconnect
  // after the broken frame does not use up the one that is to fail.
  platform_.SetReconnectCount(1);
  // A port on which nothing answers, so dialling it is refused.
  testpeers::ReservedPort dead;
  LongConnOptions o;
  o.app_id = "cli_long";
  o.app_secret = "long-secret";
  o.base_url = platform_.Base();
  o.ws.allow_plain_loopback = true;
  // Errors are reported on the client's thread and read on the test's.
  std::mutex mu;
  std::vector<Error> errors;
  o.on_error = [&](const Error& err) {
    std::lock_guard lock(mu);
    errors.push_back(err);
  };
  LongConnClient client(std::move(o));
  // Room for the one result, so the thread can leave it here and end even if the test has stopped
  // waiting.
  auto ended = std::make_shared<Channel<Error>>(1);
  std::jthread run([&] { ended->TrySend(client.Start(Context::Background())); });
  // Ended before the thread is joined, whatever the test found.
  struct Disconnected {
    LongConnClient& client;
    ~Disconnected() { client.Disconnect(); }
  } disconnected{client};
  // The first address must work: a client whose first connection fails returns without trying to
  // reconnect.
  ASSERT_TRUE(frontier_.WaitConnections(1));
  // Garbage where a frame should be: the client comes back at once.
  ASSERT_TRUE(frontier_.SendRaw(std::string(16, '\xff')));
  ASSERT_TRUE(frontier_.WaitConnections(2));
  // Then the platform's server closes, and its address is one nothing answers at.
  platform_.SetWebSocketURL("ws://127.0.0.1:" + std::to_string(dead.port()) + "/ws/v2?service_id=33");
  frontier_.DropCurrent();
  // A bound far above any machine's slowness: the client gives up after one attempt.
  auto bound = WithTimeout(Context::Background(), std::chrono::minutes(2));
  auto gave_up = ended->Recv(bound.ctx);
  ASSERT_TRUE(gave_up) << "the client never gave up";
  Error frame;
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(errors.empty());
    // The broken frame is the first thing to go wrong, so its error is at the front; those from
    // the dropped connection come after it.
    frame = errors.front();
  }
  struct Case {
    const char* name;
    Error err;
    // The English is only a beginning, since the give-up goes on with the network's own text; the
    // two Chinese forms are complete.
    std::string en, zh, tw;
  } cases[] = {
      {"the broken frame", frame, "feishu ws frame: frame: varint too long",
       "飞书长连接发来的数据帧无法读取：数据帧中的一个整数超过了十个字节",
       "飛書長連線傳來的資料框無法讀取：資料框中的一個整數超過了十個位元組"},
      {"the give-up", *gave_up, "feishu long connection: reconnecting gave up: ",
       "飞书长连接断开后未能重新连上：连接被拒绝", "飛書長連線中斷後未能重新連上：連線遭到拒絕"},
  };
  for (const Case& c : cases) {
    // Checked with no interface language set by the test: the error's own text is English.
    EXPECT_TRUE(c.err.Text().starts_with(c.en)) << c.name << ": " << c.err.Text();
    {
      i18n::testing::ScopedInterface in(i18n::English());
      // Said again in English, an error reads exactly as its text for the log does.
      EXPECT_EQ(i18n::SayAgain(c.err), c.err.Text()) << c.name;
    }
    {
      i18n::testing::ScopedInterface in(i18n::SimplifiedChinese());
      // Must match to the last character, so no English network text may be left at the end.
      EXPECT_EQ(i18n::SayAgain(c.err), c.zh) << c.name;
    }
    {
      i18n::testing::ScopedInterface in(i18n::TraditionalChinese());
      EXPECT_EQ(i18n::SayAgain(c.err), c.tw) << c.name;
    }
  }
  // The give-up says the last attempt's failure, which was the dial.
  EXPECT_NE(gave_up->Text().find(std::to_string(dead.port())), std::string::npos) << gave_up->Text();
}

}  // namespace
}  // namespace kestrune::bot::feishu
