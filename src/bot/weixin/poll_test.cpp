// The poll loop against a loopback ilink service with its pauses held by the test:
// the request form, the cursor, the pauses after each kind of answer, ids of any
// length, update and message records, the full queue, and the context-token file.
#include <gtest/gtest.h>

#include <set>

#include "base/hash.h"
#include "base/log.h"
#include "bot/hash.h"
#include "bot/weixin/weixin.h"
#include "bot/weixin/weixin_peers_test.h"
#include "i18n/shown.h"
#include "i18n/testing.h"
#include "netclient/http.h"

namespace kestrune::bot::weixin {
namespace {

using namespace std::chrono_literals;
using fileutil::testing::ModeOf;
using fileutil::testing::ReadFileOrDie;
using testing::FakeIlink;
using testing::Pauses;
using testing::StateRoot;

constexpr const char* kPollPath = "/ilink/bot/getupdates";
constexpr const char* kPollTokenEnv = "KESTRUNE_WEIXIN_POLL_TEST_TOKEN";
constexpr const char* kBotToken = "tok-poll-secret";

Json TextMessage(const std::string& id_json, const std::string& from, const std::string& text,
                 const std::string& context = "") {
  Json m = Json::parse(R"({"message_id":)" + id_json + "}");
  m["from_user_id"] = from;
  m["msg_type"] = 2;
  m["item_list"] = Json::array({{{"type", 1}, {"text_item", {{"text", text}}}}});
  if (!context.empty()) m["context_token"] = context;
  return m;
}

class WeixinPoll : public ::testing::Test {
 protected:
  WeixinPoll() : env_(kPollTokenEnv, kBotToken) {}
  void SetUp() override {
    cfg_.account_id = "bot-self";
    cfg_.token_env = kPollTokenEnv;
    cfg_.api_base = ilink_.Base();
    Service svc = ilink_.Svc();
    svc.sleep = pauses_.Func();
    adapter_ = NewWithService(cfg_, Logger(), svc);
  }
  void TearDown() override {
    adapter_->Stop();
    adapter_->Join();
  }
  // Lets the n-th pause go once it has the wanted length.
  void Pass(size_t n, std::chrono::nanoseconds want) {
    auto d = pauses_.Await(n);
    ASSERT_TRUE(d) << "pause " << n << " never came";
    EXPECT_EQ(*d, want) << "pause " << n;
    pauses_.Release();
  }
  std::vector<InboundMessage> Drain() {
    std::vector<InboundMessage> out;
    while (auto m = adapter_->Messages()->TryRecv()) out.push_back(std::move(*m));
    return out;
  }

  StateRoot root_;
  FakeIlink ilink_;
  Pauses pauses_;
  ScopedEnv env_;
  config::WeixinBotConfig cfg_;
  std::shared_ptr<WeixinAdapter> adapter_;
};

TEST_F(WeixinPoll, HeadersCursorAndPauses) {
  log::ScopedCapture logs(log::Level::kDebug);
  ilink_.Script(kPollPath, Json{{"ret", 0}, {"get_updates_buf", "c1"}, {"msgs", {TextMessage("\"m1\"", "wx-a", "hi")}}});
  ilink_.Script(kPollPath, Json{{"ret", 0}, {"errcode", 0}, {"get_updates_buf", ""}});
  ilink_.Script(kPollPath, Json{{"ret", 1}, {"errmsg", "busy"}, {"get_updates_buf", "never"}});
  ilink_.Script(kPollPath, Json{{"ret", 0},
                                {"updates", {{{"update_id", 7}, {"update_type", "message"},
                                              {"message", {{"message_id", "u1"}, {"chat_id", "g1"}, {"chat_type", "group"},
                                                           {"from", {{"user_id", "wx-b"}, {"user_name", "Bea"}}},
                                                           {"text", "yo"}}}}}}});
  ASSERT_FALSE(adapter_->Start(Context::Background()));
  {
    // Read while the first pause still holds: once it is let go the loop polls.
    auto d = pauses_.Await(1);
    ASSERT_TRUE(d) << "pause 1 never came";
    EXPECT_EQ(*d, 2s) << "pause 1";
    EXPECT_TRUE(ilink_.Requests(kPollPath).empty()) << "polled before the first pause ended";
    pauses_.Release();
  }
  Pass(2, 500ms);  // only msgs: the loop still pauses
  Pass(3, 500ms);  // empty
  Pass(4, 5s);     // refused
  Pass(5, 500ms);  // the updates, at once followed by an empty poll
  ASSERT_TRUE(pauses_.Await(6));
  auto polls = ilink_.Requests(kPollPath);
  ASSERT_GE(polls.size(), 5u);
  const std::vector<std::string> cursors = {"", "c1", "c1", "c1", "c1"};
  std::set<std::string> uins;
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const auto& r = polls[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.JSON(), (Json{{"get_updates_buf", cursors[i]}, {"base_info", {{"channel_version", "2.2.0"}}}}));
    EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kBotToken);
    EXPECT_EQ(r.Header("AuthorizationType"), "ilink_bot_token");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(std::count(r.names.begin(), r.names.end(), "Content-Length"), 1);
    EXPECT_EQ(r.Header("Ilink-App-Id"), "bot");
    EXPECT_EQ(r.Header("Ilink-App-Clientversion"), "131584");
    const std::string uin = r.Header("X-Wechat-Uin");
    auto decimal = Base64StdDecode(uin);
    ASSERT_TRUE(decimal) << uin;
    ASSERT_FALSE(decimal->empty());
    EXPECT_EQ(decimal->find_first_not_of("0123456789"), std::string::npos) << *decimal;
    EXPECT_LE(std::stoull(*decimal), 0xFFFFFFFFull);
    uins.insert(uin);
    for (const std::string& name : r.names) {
      if (name == "Host" || name == "Accept" || name == "REMOTE_ADDR" || name == "REMOTE_PORT" ||
          name == "LOCAL_ADDR" || name == "LOCAL_PORT")
        continue;
      EXPECT_EQ(name, netclient::CanonicalHeaderKey(name));
    }
  }
  EXPECT_EQ(uins.size(), 5u) << "a fresh UIN for each request";
  auto got = Drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text, "hi");
  EXPECT_EQ(got[0].chat_type, "dm");
  EXPECT_EQ(got[1].platform, "weixin");
  EXPECT_EQ(got[1].chat_type, "group");
  EXPECT_EQ(got[1].chat_id, "g1");
  EXPECT_EQ(got[1].user_id, "wx-b");
  EXPECT_EQ(got[1].user_name, "Bea");
  EXPECT_EQ(got[1].message_id, "u1");
  const std::string text = logs.Text();
  EXPECT_NE(text.find("getupdates failed"), std::string::npos) << text;
  EXPECT_NE(text.find("getupdates error ret=1 errcode=0: busy"), std::string::npos) << text;
  EXPECT_EQ(testing::Count(text, "weixin getupdates ready"), 1u) << text;
  EXPECT_EQ(testing::Count(text, "weixin polling started"), 1u) << text;
  EXPECT_NE(text.find("platform=weixin"), std::string::npos) << text;
  EXPECT_NE(text.find("account=" + HashID("bot-self")), std::string::npos) << text;
  // Neither the bot token nor a raw id reaches a log record.
  for (const char* secret : {kBotToken, "wx-a", "wx-b", "bot-self", "\"g1\"", "m1 "})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
}

TEST_F(WeixinPoll, IdsKeepEveryDigit) {
  log::ScopedCapture logs(log::Level::kInfo);
  // Written out by hand: a Json tree would turn the long numbers into doubles.
  auto message = [](const std::string& id, const std::string& text) {
    std::string m = TextMessage("\"@\"", "wx-a", text).dump();
    return m.replace(m.find("\"@\""), 3, id);
  };
  ilink_.Script(kPollPath, testing::Answer(200, R"({"ret":0,"msgs":[)" + message("1234567890123456789", "a") + "," +
                                                    message("1234567890123456789012345", "b") + "," +
                                                    message("18446744073709551615", "c") + "," +
                                                    message("null", "d") + "]}"));
  ilink_.Script(kPollPath, testing::Answer(200, R"({"ret":0,"msgs":[)" + message("true", "e") + "]}"));
  ASSERT_FALSE(adapter_->Start(Context::Background()));
  Pass(1, 2s);
  Pass(2, 500ms);
  Pass(3, 5s);  // the poll with an id of true fails whole
  ASSERT_TRUE(pauses_.Await(4));
  auto got = Drain();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].message_id, "1234567890123456789");
  EXPECT_EQ(got[1].message_id, "1234567890123456789012345");
  EXPECT_EQ(got[2].message_id, "18446744073709551615");
  EXPECT_EQ(got[3].message_id, "");
  EXPECT_NE(logs.Text().find("ilink string: expected string or number, got true"), std::string::npos) << logs.Text();
}

TEST(WeixinWire, NumbersKeepTheirText) {
  for (const char* id : {"0", "-5", "9223372036854775807", "-9223372036854775809", "1e3", "1.50",
                         "123456789012345678901234567890"}) {
    SCOPED_TRACE(id);
    auto j = parseIlinkJson(std::string(R"({"message_id":)") + id + "}");
    ASSERT_TRUE(j) << j.error().Text();
    auto s = ilinkString(*j, "message_id");
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(*s, id);
  }
  for (const char* bad : {"true", "{\"a\":1}", "[1]"}) {
    auto j = parseIlinkJson(std::string(R"({"message_id":)") + bad + "}");
    ASSERT_TRUE(j);
    auto s = ilinkString(*j, "message_id");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), std::string("ilink string: expected string or number, got ") + Json::parse(bad).dump());
  }
  // An answer that is no JSON is refused in the reader's words: what the service
  // sent (a token among it) stays out, and a person reading Chinese is told where
  // the reader stopped, not the reader's English.
  struct Bad {
    std::string answer, zh, tw;
  } bads[] = {
      {"{\"a\":", "内容不是有效的 JSON（第 1 行第 6 列）", "內容不是有效的 JSON（第 1 行第 6 欄）"},
      {"{} x", "内容不是有效的 JSON（第 1 行第 4 列）", "內容不是有效的 JSON（第 1 行第 4 欄）"},
      {"{\"context_token\": \"tok-weixin-secret\" x}", "内容不是有效的 JSON（第 1 行第 39 列）",
       "內容不是有效的 JSON（第 1 行第 39 欄）"},
  };
  for (const Bad& c : bads) {
    SCOPED_TRACE(c.answer);
    auto j = parseIlinkJson(c.answer);
    ASSERT_FALSE(j);
    EXPECT_TRUE(j.error().Text().starts_with("json: parse error at line 1, column ")) << j.error().Text();
    EXPECT_EQ(j.error().Text().find("secret"), std::string::npos) << j.error().Text();
    for (const auto& [lang, want] : {std::pair{&i18n::SimplifiedChinese(), c.zh}, {&i18n::TraditionalChinese(), c.tw}}) {
      i18n::testing::ScopedInterface said(*lang);
      EXPECT_EQ(i18n::SaidCause(j.error()), want);
    }
  }
  auto r = decodeIlinkResponse("not json");
  EXPECT_FALSE(r);
  auto typed = decodeIlinkResponse(R"({"ret":"0"})");
  EXPECT_FALSE(typed);
}

TEST(WeixinWire, TextOfAMessage) {
  using Items = std::vector<ilinkMessage::Item>;
  struct Case {
    std::string name;
    Items items;
    std::string want;
  } cases[] = {
      {"two texts", {{1, "  first  "}, {1, "  second  "}}, "first  \n  second"},
      {"other types and empties skipped", {{2, "image"}, {1, ""}, {1, "only"}, {3, "voice"}}, "only"},
      {"nothing", {}, ""},
      {"blanks only", {{1, "   "}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extractIlinkText(c.items), c.want) << c.name;
}

TEST(WeixinWire, ChatOfAMessage) {
  struct Case {
    std::string name;
    std::string room, chat_room, to;
    int64_t msg_type;
    std::string want_type, want_id;
    std::string group = "";
    int64_t message_type = 0;
  } cases[] = {
      {"group_id", "", "", "bot", 0, "group", "grp-1", "grp-1", 1},
      {"group_id before the old room", "r1", "", "bot", 0, "group", "grp-1", "grp-1", 1},
      // message_type 1 says a user sent it, nothing about a group.
      {"user message to another", "", "", "wx-g", 0, "dm", "wx-from", "", 1},
      {"room", "r1", "cr1", "bot", 2, "group", "r1"},
      {"chat room", "", "cr1", "bot", 2, "group", "cr1"},
      {"to another, type 1", "", "", "wx-g", 1, "group", "wx-g"},
      {"to another, type 2", "", "", "wx-g", 2, "dm", "wx-from"},
      {"to the bot", "", "", "bot", 1, "dm", "wx-from"},
      {"to nobody", "", "", "", 1, "dm", "wx-from"},
  };
  for (const auto& c : cases) {
    ilinkMessage m;
    m.from_user_id = "wx-from";
    m.room_id = c.room;
    m.chat_room_id = c.chat_room;
    m.to_user_id = c.to;
    m.msg_type = c.msg_type;
    m.group_id = c.group;
    m.message_type = c.message_type;
    ilinkChat chat = guessIlinkChat(m, "bot");
    EXPECT_EQ(chat.chat_type, c.want_type) << c.name;
    EXPECT_EQ(chat.chat_id, c.want_id) << c.name;
  }
}

// Messages as the service publishes them: message_type says a user (1) or a bot (2)
// sent it, and group_id the group. A bot's message is never taken in, even with no
// account id configured.
TEST(WeixinPublishedMessages, GroupsAndBotMessagesThroughThePoll) {
  log::ScopedCapture logs(log::Level::kInfo);
  StateRoot root;
  FakeIlink ilink;
  Pauses pauses;
  ScopedEnv env(kPollTokenEnv, kBotToken);
  config::WeixinBotConfig cfg;  // no account id
  cfg.token_env = kPollTokenEnv;
  cfg.api_base = ilink.Base();
  Service svc = ilink.Svc();
  svc.sleep = pauses.Func();
  auto a = NewWithService(cfg, Logger(), svc);
  auto msg = [](const std::string& id, const std::string& from, Json extra) {
    Json m{{"message_id", id}, {"from_user_id", from}, {"to_user_id", "bot-9"},
           {"item_list", Json::array({{{"type", 1}, {"text_item", {{"text", "text of " + id}}}}})}};
    for (auto& [k, v] : extra.items()) m[k] = v;
    return m;
  };
  ilink.Script(kPollPath, Json{{"ret", 0},
                               {"msgs",
                                {msg("g1", "wx-u", {{"message_type", 1}, {"group_id", "grp-7"}}),
                                 msg("d1", "wx-u", {{"message_type", 1}}),
                                 msg("own", "bot-9", {{"message_type", 2}, {"message_state", 2}}),
                                 msg("other-bot", "bot-x", {{"message_type", 2}, {"group_id", "grp-7"}}),
                                 // The older fields are still read.
                                 msg("r1", "wx-v", {{"room_id", "room-old"}})}}});
  ASSERT_FALSE(a->Start(Context::Background()));
  pauses.Release();
  ASSERT_TRUE(pauses.Await(2));
  std::vector<InboundMessage> got;
  while (auto m = a->Messages()->TryRecv()) got.push_back(std::move(*m));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].message_id, "g1");
  EXPECT_EQ(got[0].chat_type, "group");
  EXPECT_EQ(got[0].chat_id, "grp-7");
  EXPECT_EQ(got[0].user_id, "wx-u");
  EXPECT_EQ(got[1].message_id, "d1");
  EXPECT_EQ(got[1].chat_type, "dm");
  EXPECT_EQ(got[1].chat_id, "wx-u");
  EXPECT_EQ(got[2].chat_id, "room-old");
  EXPECT_EQ(testing::Count(logs.Text(), "reason=bot_message"), 2u) << logs.Text();
  a->Stop();
  pauses.Release();
  a->Join();
}

// The service holds a poll until its long-poll time runs out: the client waits longer
// than the hold the service names, and a hold that outlasts even that is an empty
// answer, not a failure followed by the 5 s pause.
TEST_F(WeixinPoll, HeldPollIsAnEmptyAnswer) {
  log::ScopedCapture logs(log::Level::kInfo);
  // Before any answer the client assumes the published 35 s hold.
  EXPECT_GT(adapter_->pollTimeout(), std::chrono::nanoseconds(35s));
  ilink_.Script(kPollPath, Json{{"ret", 0}, {"msgs", Json::array()}, {"get_updates_buf", "c1"},
                                {"longpolling_timeout_ms", 60000}});
  ASSERT_FALSE(adapter_->Start(Context::Background()));
  Pass(1, 2s);
  Pass(2, 500ms);
  EXPECT_GT(adapter_->pollTimeout(), std::chrono::nanoseconds(60s));

  // A service that never answers: a short hold in this test, so the client gives up
  // at once; the loop goes on as after an empty answer.
  adapter_->Stop();
  pauses_.Release();
  adapter_->Join();
  Service svc = ilink_.Svc();
  svc.sleep = pauses_.Func();
  svc.poll_hold = 1ms;
  svc.poll_margin = 1ms;
  auto quick = NewWithService(cfg_, Logger(), svc);
  ilink_.HoldPolls(true);
  ASSERT_FALSE(quick->Start(Context::Background()));
  const size_t before = pauses_.Count();
  pauses_.Release();  // the first pause before polling
  auto d = pauses_.Await(before + 2);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, 500ms);
  EXPECT_EQ(logs.Text().find("getupdates failed"), std::string::npos) << logs.Text();
  quick->Stop();
  pauses_.Release();
  ilink_.HoldPolls(false);
  quick->Join();
}

// An expired session (-14, in ret or in errcode) pauses the account for the
// service's hour instead of asking again every 5 s, and the bot's fault says to log in
// again; the next answer that works clears it.
TEST_F(WeixinPoll, ExpiredSessionPausesTheAccount) {
  log::ScopedCapture logs(log::Level::kInfo);
  ilink_.Script(kPollPath, Json{{"ret", -14}, {"errmsg", "session timeout"}});
  ilink_.Script(kPollPath, Json{{"ret", 0}, {"errcode", -14}, {"errmsg", "session timeout"}});
  ASSERT_FALSE(adapter_->Start(Context::Background()));
  Pass(1, 2s);
  auto d = pauses_.Await(2);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, std::chrono::nanoseconds(1h));
  EXPECT_NE(adapter_->Fault().find("Log in again with the QR code"), std::string::npos) << adapter_->Fault();
  pauses_.Release();
  Pass(3, 1h);
  Pass(4, 500ms);  // the login works again
  EXPECT_EQ(adapter_->Fault(), "");
  EXPECT_FALSE(adapter_->Trouble().err) << "an expired login is said as the fault alone";
  EXPECT_EQ(testing::Count(logs.Text(), "weixin session expired"), 2u) << logs.Text();
  EXPECT_EQ(logs.Text().find("getupdates failed"), std::string::npos) << logs.Text();
}

// A poll that fails for any reason but an expired login is the connection's trouble
// from the first failure, with the failure's own words, through the 5 s pause, until
// a poll works again; the loop never stops for it.
TEST_F(WeixinPoll, AFailedPollIsTroubleUntilAPollWorks) {
  struct Case {
    const char* name;
    Answer answer;
    std::string said;  // the trouble's text, or its start for a decoder's words
    bool whole;
  } cases[] = {
      {"the service refuses", Answer{502, "bad gateway"}, "weixin service refused the request: HTTP 502: bad gateway",
       true},
      {"ret", Answer{200, R"({"ret":-1,"errmsg":"busy"})"}, "getupdates error ret=-1 errcode=0: busy", true},
      {"errcode", Answer{200, R"({"ret":0,"errcode":-3,"errmsg":"param"})"}, "getupdates error ret=0 errcode=-3: param",
       true},
      {"no JSON", Answer{200, "<html>maintenance</html>"}, "getupdates answer is not JSON", true},
  };
  EXPECT_FALSE(adapter_->Trouble().err);
  ASSERT_FALSE(adapter_->Start(Context::Background()));
  // Each pause holds the loop: a case's answer is scripted before the poll it answers.
  size_t n = 1;
  auto next = [&](std::chrono::nanoseconds want) {
    const auto d = pauses_.Await(++n);
    EXPECT_TRUE(d && *d == want) << "pause " << n;
  };
  ASSERT_EQ(pauses_.Await(1), std::chrono::nanoseconds(2s));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ilink_.Script(kPollPath, c.answer);
    pauses_.Release();
    next(5s);
    const AdapterTrouble t = adapter_->Trouble();
    ASSERT_TRUE(t.err);
    if (c.whole) {
      EXPECT_EQ(t.err.Text(), c.said);
    } else {
      EXPECT_TRUE(t.err.Text().starts_with(c.said)) << t.err.Text();
    }
    EXPECT_FALSE(t.at.IsZero());
    EXPECT_EQ(adapter_->Fault(), "") << "only an expired login is a fault";
    // The next poll gets the service's default answer, which works.
    pauses_.Release();
    next(500ms);
    EXPECT_FALSE(adapter_->Trouble().err) << adapter_->Trouble().err.Text();
  }
  // A failure that stays: the trouble is the latest failure's, poll after poll.
  ilink_.Script(kPollPath, Answer{200, R"({"ret":-1,"errmsg":"first"})"});
  ilink_.Script(kPollPath, Answer{200, R"({"ret":-1,"errmsg":"second"})"});
  pauses_.Release();
  next(5s);
  EXPECT_EQ(adapter_->Trouble().err.Text(), "getupdates error ret=-1 errcode=0: first");
  pauses_.Release();
  next(5s);
  EXPECT_EQ(adapter_->Trouble().err.Text(), "getupdates error ret=-1 errcode=0: second");
}

TEST_F(WeixinPoll, MessageAndUpdateRecords) {
  log::ScopedCapture logs(log::Level::kInfo);
  adapter_->setQueueForTest(std::make_shared<Channel<InboundMessage>>(kQueueSize));
  auto record = [](const std::string& from, const std::string& text) {
    ilinkMessage m;
    m.message_id = "mid";
    m.from_user_id = from;
    m.item_list = {{1, text}};
    return m;
  };
  adapter_->handleIlinkMessage(record("bot-self", "from myself"));
  adapter_->handleIlinkMessage(record("", "from nobody"));
  EXPECT_EQ(testing::Count(logs.Text(), "reason=self_or_missing_sender"), 2u) << logs.Text();
  adapter_->handleIlinkMessage(record("wx-a", "   "));
  EXPECT_EQ(testing::Count(logs.Text(), "reason=empty_text"), 1u) << logs.Text();
  EXPECT_NE(logs.Text().find("from=" + HashID("wx-a")), std::string::npos);
  EXPECT_NE(logs.Text().find("message=" + HashID("mid")), std::string::npos);
  EXPECT_TRUE(Drain().empty());

  ilinkMessage kept = record("wx-a", " hello ");
  kept.room_id = "room-1";
  adapter_->handleIlinkMessage(kept);
  // Update records skip both filters.
  ilinkUpdate self;
  self.update_type = "message";
  self.message.from_user_id = "bot-self";
  self.message.chat_id = "c";
  adapter_->handleUpdate(self);
  ilinkUpdate other;
  other.update_type = "typing";
  adapter_->handleUpdate(other);
  EXPECT_NE(logs.Text().find("reason=non_message update_type=typing"), std::string::npos) << logs.Text();
  auto got = Drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].chat_type, "group");
  EXPECT_EQ(got[0].chat_id, "room-1");
  EXPECT_EQ(got[0].user_id, "wx-a");
  EXPECT_EQ(got[0].user_name, "wx-a");
  EXPECT_EQ(got[0].text, "hello");
  EXPECT_EQ(got[1].user_id, "bot-self");
  EXPECT_EQ(got[1].text, "");
  EXPECT_EQ(got[1].chat_type, "dm");
  EXPECT_NE(logs.Text().find("source=message chat_type=group chat=" + HashID("room-1")),
            std::string::npos)
      << logs.Text();
  EXPECT_NE(logs.Text().find("text_chars=5"), std::string::npos);
}

TEST_F(WeixinPoll, TheSixtyFifthMessageIsDropped) {
  log::ScopedCapture logs(log::Level::kWarn);
  Json msgs = Json::array();
  for (int i = 0; i < 65; ++i) msgs.push_back(TextMessage("\"m" + std::to_string(i) + "\"", "wx-a", "n" + std::to_string(i)));
  ilink_.Script(kPollPath, Json{{"ret", 0}, {"msgs", msgs}});
  ASSERT_FALSE(adapter_->Start(Context::Background()));
  Pass(1, 2s);
  ASSERT_TRUE(pauses_.Await(2));
  EXPECT_EQ(testing::Count(logs.Text(), "weixin message channel full"), 1u) << logs.Text();
  auto got = Drain();
  ASSERT_EQ(got.size(), 64u);
  EXPECT_EQ(got.back().text, "n63");
}

TEST_F(WeixinPoll, AContextTokenIsKeptInAPrivateFile) {
  ilink_.Script(kPollPath, Json{{"ret", 0}, {"msgs", {TextMessage("\"m1\"", "wx-a", "hi", "ctx-1")}}});
  ASSERT_FALSE(adapter_->Start(Context::Background()));
  Pass(1, 2s);
  ASSERT_TRUE(pauses_.Await(2));
  const std::string path = root_.Accounts() + "/bot-self.context-tokens.json";
  EXPECT_EQ(adapter_->tokenStorePath(), path);
  EXPECT_EQ(adapter_->contextToken("wx-a"), "ctx-1");
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_EQ(ModeOf(root_.Accounts()), 0700);
  EXPECT_EQ(ModeOf(root_.path() + "/weixin"), 0700);
  EXPECT_EQ(ReadFileOrDie(path), "{\n  \"wx-a\": \"ctx-1\"\n}");
  // Another adapter of the account reads it at its start.
  auto next = NewWithService(cfg_, Logger(), ilink_.Svc());
  EXPECT_EQ(next->contextToken("wx-a"), "");  // New does no I/O
  next->loadContextTokens();
  EXPECT_EQ(next->contextToken("wx-a"), "ctx-1");
  // The file is never taken for an account.
  EXPECT_FALSE(HasSavedAccount(""));
}

TEST_F(WeixinPoll, BrokenTokenFilesAreLoggedAndLeaveTheTable) {
  log::ScopedCapture logs(log::Level::kWarn);
  const std::string path = root_.Accounts() + "/bot-self.context-tokens.json";
  adapter_->setContextToken("chat", "kept");
  for (const char* content : {"[1]", "{\"a\":1}", "not json"}) {
    fileutil::testing::WriteFileOrDie(path, content, 0600);
    adapter_->loadContextTokens();
    EXPECT_EQ(adapter_->contextToken("chat"), "kept") << content;
  }
  EXPECT_EQ(testing::Count(logs.Text(), "failed to load weixin context tokens"), 3u) << logs.Text();
  fileutil::testing::WriteFileOrDie(path, "null", 0600);
  adapter_->loadContextTokens();
  EXPECT_TRUE(adapter_->contextTokensSnapshot().empty());
}

// A base written with user information is logged without it.
TEST(WeixinStart, TheLoggedBaseHasNoUserInformation) {
  StateRoot root;
  ScopedEnv token("KESTRUNE_WEIXIN_START_TEST_TOKEN", "tok-start");
  Pauses pauses;
  config::WeixinBotConfig cfg;
  cfg.token_env = "KESTRUNE_WEIXIN_START_TEST_TOKEN";
  cfg.api_base = "https://user:hunter2@ilink.example";
  Service svc = DefaultService();
  svc.sleep = pauses.Func();
  log::ScopedCapture logs(log::Level::kInfo);
  auto a = NewWithService(cfg, Logger(), svc);
  ASSERT_FALSE(a->Start(Context::Background()));
  ASSERT_TRUE(pauses.Await(1));
  a->Stop();
  a->Join();
  EXPECT_NE(logs.Text().find("weixin polling started"), std::string::npos) << logs.Text();
  EXPECT_EQ(logs.Text().find("hunter2"), std::string::npos) << logs.Text();
  EXPECT_EQ(logs.Text().find("tok-start"), std::string::npos) << logs.Text();
}

TEST(WeixinStart, NoTokenMeansNoPolling) {
  StateRoot root;
  FakeIlink ilink;
  ScopedEnv unset("KESTRUNE_WEIXIN_START_TEST_TOKEN", std::nullopt);
  config::WeixinBotConfig cfg;
  cfg.token_env = "KESTRUNE_WEIXIN_START_TEST_TOKEN";
  cfg.api_base = ilink.Base();
  std::shared_ptr<Adapter> a = New(cfg, Logger());
  EXPECT_EQ(a->Name(), "weixin");
  EXPECT_EQ(a->GetPlatform(), "weixin");
  EXPECT_EQ(a->Messages(), nullptr);
  EXPECT_EQ(a->Start(Context::Background()).Text(),
            "KESTRUNE_WEIXIN_START_TEST_TOKEN not set and no saved weixin account is available");
  EXPECT_NE(a->Messages(), nullptr);
  EXPECT_FALSE(a->Stop());
  EXPECT_TRUE(ilink.Requests().empty());
}

}  // namespace
}  // namespace kestrune::bot::weixin
