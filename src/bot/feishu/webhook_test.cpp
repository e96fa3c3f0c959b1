// The webhook server as the platform (or anyone else on the network) meets it: real
// HTTP requests to the adapter's server on a free loopback port, hostile ones among
// them, and what each leaves on the queue and in the log.
#include <gtest/gtest.h>

#include "base/log.h"
#include "bot/feishu/feishu.h"
#include "bot/feishu/feishu_peers_test.h"
#include "bot/hash.h"
#include "netclient/testpeers_test.h"

namespace kestrune::bot::feishu {
namespace {

using testing::Eventually;

std::string MessageEvent(const std::string& event_id, const std::string& token, const std::string& chat_type,
                         const Json& content, const std::string& msg_type = "text", int mentions = 0,
                         const Json& sender_id = Json{{"open_id", "ou_sender"}, {"union_id", "on_sender"}}) {
  Json mention_list = Json::array();
  for (int i = 0; i < mentions; ++i) mention_list.push_back({{"key", "@_user_1"}, {"name", "bot"}});
  Json body{{"schema", "2.0"},
            {"header",
             {{"event_id", event_id},
              {"event_type", "im.message.receive_v1"},
              {"token", token},
              {"create_time", "1"}}},
            {"event",
             {{"sender", {{"sender_id", sender_id}, {"sender_type", "user"}}},
              {"message",
               {{"message_id", "om_" + event_id},
                {"chat_id", "oc_chat"},
                {"thread_id", "th_1"},
                {"chat_type", chat_type},
                {"message_type", msg_type},
                {"content", content.is_string() ? content.get<std::string>() : content.dump()},
                {"mentions", mention_list}}}}}};
  return body.dump();
}

std::string CardClick(const std::string& event_id, const std::string& token) {
  Json body{{"schema", "2.0"},
            {"header", {{"event_id", event_id}, {"event_type", "card.action.trigger"}, {"token", token}}},
            {"event",
             {{"operator", {{"open_id", "ou_clicker"}}},
              {"context", {{"open_message_id", "om_card"}, {"open_chat_id", "oc_card"}}},
              {"action", {{"value", {{"command", "/approve 7"}, {"chat_type", "group"}}}}}}}};
  return body.dump();
}

class FeishuWebhook : public ::testing::Test {
 protected:
  void StartAdapter(bool require_mention = true) {
    config::FeishuBotConfig cfg;
    cfg.verification_token = "vtoken-123";
    cfg.webhook_port = webhook_.port();
    cfg.require_mention = require_mention;
    adapter_ = New(cfg, Logger());
    ASSERT_FALSE(adapter_->Start(Context::Background()));
    ASSERT_TRUE(testpeers::WaitForPort(static_cast<int>(cfg.webhook_port)));
    client_ = std::make_unique<httplib::Client>("127.0.0.1", static_cast<int>(cfg.webhook_port));
    client_->set_read_timeout(60, 0);
    client_->set_write_timeout(60, 0);
  }
  void TearDown() override {
    if (adapter_) adapter_->Stop();
  }
  httplib::Result Post(const std::string& body, const std::string& path = "/feishu/event") {
    return client_->Post(path.c_str(), body, "application/json");
  }

  // Held for the test, so that no other test's server answers in the webhook's place.
  testpeers::ReservedPort webhook_;
  std::shared_ptr<FeishuAdapter> adapter_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(FeishuWebhook, HostileAndOrdinaryRequests) {
  log::ScopedCapture capture(log::Level::kDebug);
  StartAdapter();
  auto queue = adapter_->Messages();
  const std::string big_text(1 << 20, 'a');
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string want_body;  // exact
    int queued;             // records that reach the queue
  } cases[] = {
      {"challenge", R"({"type":"url_verification","token":"vtoken-123","challenge":"ch<&>"})", 200,
       "{\"challenge\":\"ch\\u003c\\u0026\\u003e\"}\n", 0},
      {"challenge, wrong token", R"({"type":"url_verification","token":"wrong","challenge":"c"})", 403,
       "forbidden", 0},
      {"challenge, no token", R"({"type":"url_verification","challenge":"c"})", 403, "forbidden", 0},
      {"challenge, token with a blank",
       R"({"type":"url_verification","token":"vtoken-123 ","challenge":"c"})", 403, "forbidden", 0},
      {"challenge, token's prefix", R"({"type":"url_verification","token":"vtoken","challenge":"c"})", 403,
       "forbidden", 0},
      {"not JSON", "hello", 400, "bad request", 0},
      {"empty", "", 400, "bad request", 0},
      {"an array", "[1,2]", 400, "bad request", 0},
      {"header a string", R"({"header":"x"})", 400, "bad request", 0},
      {"token a number", R"({"header":{"token":5}})", 400, "bad request", 0},
      {"1 MiB + 1 byte",
       MessageEvent("big", "vtoken-123", "p2p", Json{{"text", big_text}}).substr(0, (1 << 20) + 1), 400,
       "bad request", 0},
      {"event, wrong token", MessageEvent("e-wrong", "nope", "p2p", Json{{"text", "hi"}}), 403, "forbidden",
       0},
      {"event, no token", MessageEvent("e-none", "", "p2p", Json{{"text", "hi"}}), 403, "forbidden", 0},
      {"encrypted event", R"({"encrypt":"AAAABBBB"})", 403, "forbidden", 0},
      {"old envelope, token outside the header",
       R"({"token":"vtoken-123","type":"event_callback","event":{}})", 403, "forbidden", 0},
      {"card click", CardClick("c-1", "vtoken-123"), 200, "", 1},
      {"card click again", CardClick("c-1", "vtoken-123"), 200, "", 0},
      {"dm", MessageEvent("m-dm", "vtoken-123", "p2p", Json{{"text", " hi there "}}), 200, "", 1},
      {"dm again", MessageEvent("m-dm", "vtoken-123", "p2p", Json{{"text", " hi there "}}), 200, "", 0},
      {"group with a mention",
       MessageEvent("m-g1", "vtoken-123", "group", Json{{"text", "@_user_1 go"}}, "text", 1), 200, "", 1},
      {"group without", MessageEvent("m-g0", "vtoken-123", "group", Json{{"text", "chat"}}), 200, "", 0},
      {"topic group without", MessageEvent("m-t0", "vtoken-123", "topic_group", Json{{"text", "chat"}}), 200,
       "", 0},
      {"topic group with",
       MessageEvent("m-t1", "vtoken-123", "topic_group", Json{{"text", "@_user_1 go"}}, "text", 2), 200, "",
       1},
      {"image", MessageEvent("m-img", "vtoken-123", "p2p", Json{{"image_key", "k"}}, "image"), 200, "", 0},
      {"content not JSON", MessageEvent("m-bad", "vtoken-123", "p2p", Json("not json")), 200, "", 0},
      {"content text a number", MessageEvent("m-num", "vtoken-123", "p2p", Json{{"text", 5}}), 200, "", 0},
      {"only a user_id",
       MessageEvent("m-uid", "vtoken-123", "p2p", Json{{"text", "x"}}, "text", 0, Json{{"user_id", "u1"}}),
       200, "", 1},
      {"other kind",
       R"({"header":{"token":"vtoken-123","event_id":"k1","event_type":"im.chat.member.bot.added_v1"}})", 200,
       "", 0},
      {"message fields of the wrong kind",
       R"({"header":{"token":"vtoken-123","event_id":"w1","event_type":"im.message.receive_v1"},"event":{"message":{"chat_id":7}}})",
       200, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Post(c.body);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.want_body);
    if (c.name == "challenge") {
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    }
    int queued = 0;
    while (queue->TryRecv()) ++queued;
    EXPECT_EQ(queued, c.queued);
  }

  // What reached the queue, by case.
  ASSERT_EQ(Post(MessageEvent("m-dm2", "vtoken-123", "p2p", Json{{"text", " hi "}}))->status, 200);
  auto dm = queue->TryRecv();
  ASSERT_TRUE(dm);
  EXPECT_EQ(dm->chat_type, "dm");
  EXPECT_EQ(dm->chat_id, "oc_chat");
  EXPECT_EQ(dm->user_id, "ou_sender");
  EXPECT_EQ(dm->user_name, "ou_sender");
  EXPECT_EQ(dm->text, " hi ");
  EXPECT_EQ(dm->message_id, "om_m-dm2");
  EXPECT_EQ(dm->thread_id, "");  // the webhook does not read it
  EXPECT_TRUE(dm->operator_id.empty());
  ASSERT_EQ(Post(MessageEvent("m-uid2", "vtoken-123", "p2p", Json{{"text", "x"}}, "text", 0,
                              Json{{"user_id", "u1"}}))
                ->status,
            200);
  auto uid = queue->TryRecv();
  ASSERT_TRUE(uid);
  EXPECT_EQ(uid->user_id, "");
  ASSERT_EQ(Post(CardClick("c-2", "vtoken-123"))->status, 200);
  auto click = queue->TryRecv();
  ASSERT_TRUE(click);
  EXPECT_EQ(click->text, "/approve 7");
  EXPECT_EQ(click->operator_id, "ou_clicker");
  EXPECT_EQ(click->chat_id, "oc_card");

  // Other methods and paths.
  EXPECT_EQ(client_->Get("/feishu/event")->status, 400);
  EXPECT_EQ(client_->Post("/feishu/other", "{}", "application/json")->status, 404);

  const std::string text = capture.Text();
  EXPECT_NE(text.find("msg=\"feishu message ignored\" platform=feishu reason=non_text msg_type=image "
                      "chat_type=p2p message=" +
                      HashID("om_m-img")),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("reason=bad_content message=" + HashID("om_m-bad")), std::string::npos) << text;
  EXPECT_NE(text.find("reason=bad_content message=" + HashID("om_m-num")), std::string::npos) << text;
  EXPECT_NE(text.find("reason=missing_mention chat=" + HashID("oc_chat") + " message=" + HashID("om_m-g0")),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("reason=missing_mention chat=" + HashID("oc_chat") + " message=" + HashID("om_m-t0")),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("msg=\"feishu inbound queued\" platform=feishu chat_type=dm chat=" + HashID("oc_chat") +
                      " user=" + HashID("ou_sender") + " message=" + HashID("om_m-dm") + " text_chars=10"),
            std::string::npos)
      << text;
  for (const char* raw : {"oc_chat", "ou_sender", "om_m-", "oc_card", "ou_clicker", "vtoken-123"}) {
    EXPECT_EQ(text.find(raw), std::string::npos) << raw << "\n" << text;
  }
}

TEST_F(FeishuWebhook, CompressedBodiesAreCutAfterExpanding) {
  StartAdapter();
  // A gzip body that expands far beyond the limit: cut at 1 MiB of the expansion, so it
  // neither decodes nor is held whole.
  httplib::Headers headers{{"Content-Encoding", "gzip"}};
  auto res =
      client_->Post("/feishu/event", headers, testpeers::GzipBomb(size_t{64} << 20, ' '), "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "bad request");
  // A small compressed challenge still works.
  const std::string ok = R"({"type":"url_verification","token":"vtoken-123","challenge":"gz"})";
  std::string gz;
  {
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    char buf[4096];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(ok.data()));
    z.avail_in = static_cast<uInt>(ok.size());
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    deflate(&z, Z_FINISH);
    gz.assign(buf, sizeof buf - z.avail_out);
    deflateEnd(&z);
  }
  res = client_->Post("/feishu/event", headers, gz, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"challenge\":\"gz\"}\n");
}

TEST_F(FeishuWebhook, MentionNotRequired) {
  StartAdapter(/*require_mention=*/false);
  ASSERT_EQ(Post(MessageEvent("g-1", "vtoken-123", "group", Json{{"text", "plain"}}))->status, 200);
  auto got = adapter_->Messages()->TryRecv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->chat_type, "group");
}

TEST_F(FeishuWebhook, FullQueueDropsAndStillAnswers) {
  log::ScopedCapture capture(log::Level::kWarn);
  StartAdapter();
  for (size_t i = 0; i < kQueueSize; ++i) {
    ASSERT_EQ(Post(MessageEvent("f-" + std::to_string(i), "vtoken-123", "p2p", Json{{"text", "x"}}))->status,
              200);
  }
  EXPECT_EQ(adapter_->Messages()->Size(), kQueueSize);
  auto res = Post(MessageEvent("f-over", "vtoken-123", "p2p", Json{{"text", "x"}}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(capture.Text().find("feishu message channel full"), std::string::npos) << capture.Text();
  EXPECT_EQ(adapter_->Messages()->Size(), kQueueSize);
}

TEST_F(FeishuWebhook, StopAndStartAgainLeavesTheOldQueueBehind) {
  StartAdapter();
  auto first = adapter_->Messages();
  adapter_->Stop();
  ASSERT_FALSE(adapter_->Start(Context::Background()));
  ASSERT_TRUE(
      Eventually([&] { return static_cast<bool>(client_->Post("/feishu/event", "x", "text/plain")); }));
  ASSERT_EQ(Post(MessageEvent("s-1", "vtoken-123", "p2p", Json{{"text", "x"}}))->status, 200);
  EXPECT_NE(adapter_->Messages(), first);
  EXPECT_EQ(first->Size(), 0u);
  EXPECT_EQ(adapter_->Messages()->Size(), 1u);
  EXPECT_FALSE(first->Closed());  // the queue stays open: nothing is drained or closed
}

TEST(FeishuWebhookPort, ZeroMeans8080) {
  log::ScopedCapture capture(log::Level::kInfo);
  config::FeishuBotConfig cfg;
  cfg.verification_token = "t";
  cfg.webhook_port = 0;
  auto a = New(cfg, Logger());
  ASSERT_FALSE(a->Start(Context::Background()));
  ASSERT_TRUE(Eventually([&] {
    const std::string t = capture.Text();
    return t.find("feishu webhook listening") != std::string::npos ||
           t.find("feishu webhook server error") != std::string::npos;
  }));
  const std::string text = capture.Text();
  if (text.find("feishu webhook listening") != std::string::npos) {
    EXPECT_NE(text.find("port=8080"), std::string::npos) << text;
    httplib::Client c("127.0.0.1", 8080);
    auto res = c.Post("/feishu/event", R"({"type":"url_verification","token":"t","challenge":"z"})",
                      "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "{\"challenge\":\"z\"}\n");
  } else {
    // Something else holds 8080 on this machine: the port chosen is all there is to see.
    EXPECT_NE(text.find(":8080"), std::string::npos) << text;
  }
  a->Stop();
}

}  // namespace
}  // namespace kestrune::bot::feishu
