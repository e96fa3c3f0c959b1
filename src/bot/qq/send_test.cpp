// Delivery against a loopback open API that records requests: the pieces sent, the
// passive-reply cap, the Markdown latch, the keyboard form, the request paths and the
// failures.
#include <gtest/gtest.h>

#include "base/env.h"
#include "base/log.h"
#include "bot/qq/qq_peers_test.h"

namespace kestrune::bot::qq {
namespace {

using namespace testing;

class QQSend : public ::testing::Test {
 protected:
  QQSend() : secret_("QQ_BOT_APP_SECRET", "s3cret") {
    config::QQBotConfig cfg;
    cfg.app_id = "app-1";
    adapter_ = NewWithEndpoints(cfg, Logger(), api_.EndpointsFor());
  }

  static OutboundMessage Msg(std::string text, std::string chat_type = "group", std::string reply = "in-1") {
    OutboundMessage m;
    m.chat_id = "chat-1";
    m.chat_type = std::move(chat_type);
    m.text = std::move(text);
    m.reply_to_msg_id = std::move(reply);
    return m;
  }

  // Seven pieces of 1500 letters each.
  static std::string SevenPieces() { return std::string(7 * 1500, 'x'); }

  ScopedEnv secret_;
  log::ScopedCapture logs_;
  FakeOpenAPI api_;
  std::shared_ptr<QQAdapter> adapter_;
};

TEST_F(QQSend, OnePieceAsMarkdownWithTheReplyMembers) {
  auto r = adapter_->Send(Context(), Msg("```markdown\n**hi**\n```"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->message_id, "m-1");
  auto sent = api_.Messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/v2/groups/chat-1/messages");
  EXPECT_EQ(sent[0].auth, "QQBot tok-1");
  EXPECT_EQ(sent[0].appid, "app-1");
  EXPECT_EQ(sent[0].content_type, "application/json");
  EXPECT_EQ(sent[0].body, R"({"markdown":{"content":"**hi**"},"msg_type":2,"msg_id":"in-1","msg_seq":1})");
  EXPECT_NE(logs_.Text().find("msg=\"qq message sent\" platform=qq chat_type=group message_id_set=true"),
            std::string::npos);
}

TEST_F(QQSend, EmptyTextSendsOneEmptyMessage) {
  ASSERT_TRUE(adapter_->Send(Context(), Msg("", "dm", "")));
  auto sent = api_.Messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"markdown":{"content":""},"msg_type":2})");
}

TEST_F(QQSend, PassiveReplyCap) {
  ASSERT_TRUE(adapter_->Send(Context(), Msg(SevenPieces(), "group")));
  auto sent = api_.Messages();
  ASSERT_EQ(sent.size(), 5u);
  const std::string fifth = sent[4].json()["markdown"]["content"].get<std::string>();
  EXPECT_TRUE(fifth.ends_with(kTruncationNotice));
  EXPECT_LE(fifth.size(), 1500u);
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].json()["msg_seq"], i + 1);
  EXPECT_NE(
      logs_.Text().find("msg=\"qq passive reply truncated\" platform=qq chat_type=group chunks=7 limit=5"),
      std::string::npos);

  struct Case {
    const char* chat_type;
    const char* reply;
    bool seq;
  };
  const Case uncapped[] = {{"guild", "in-1", true}, {"group", "", false}, {"group", "   ", false}};
  for (const auto& c : uncapped) {
    SCOPED_TRACE(std::string(c.chat_type) + "/" + c.reply);
    const size_t before = api_.Messages().size();
    ASSERT_TRUE(adapter_->Send(Context(), Msg(SevenPieces(), c.chat_type, c.reply)));
    auto all = api_.Messages();
    ASSERT_EQ(all.size() - before, 7u);
    const Json last = all.back().json();
    EXPECT_EQ(last.contains("msg_seq"), c.seq);
    EXPECT_EQ(last.contains("msg_id"), *c.reply != 0);
    if (*c.reply) {
      EXPECT_EQ(last["msg_id"], c.reply);
    }
  }
}

TEST_F(QQSend, MarkdownFailureLatchesPlainText) {
  api_.RefuseMarkdown(true);
  auto r = adapter_->Send(Context(), Msg("first"));
  ASSERT_TRUE(r) << r.error().Text();
  auto sent = api_.Messages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, R"({"markdown":{"content":"first"},"msg_type":2,"msg_id":"in-1","msg_seq":1})");
  EXPECT_EQ(sent[1].body, R"({"content":"first","msg_type":0,"msg_id":"in-1","msg_seq":2})");
  EXPECT_NE(logs_.Text().find(
                "msg=\"qq markdown delivery failed, retrying plain text\" platform=qq chat_type=group"),
            std::string::npos);
  // From now on, plain text first, even once Markdown would pass again.
  api_.RefuseMarkdown(false);
  ASSERT_TRUE(adapter_->Send(Context(), Msg("second", "dm", "")));
  sent = api_.Messages();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].body, R"({"content":"second","msg_type":0})");
  EXPECT_EQ(sent[2].path, "/v2/users/chat-1/messages");
}

TEST_F(QQSend, KeyboardIsNeverRetriedAndLeavesTheLatch) {
  OutboundMessage m = Msg("pick one");
  InlineKeyboard kb;
  kb.rows.push_back({{{" approve ", "Approve", 1, "cb:yes"}, {"deny", "Deny", 2, "cb:no"}}});
  kb.rows.push_back({});
  m.keyboard = kb;
  ASSERT_TRUE(adapter_->Send(Context(), m));
  ASSERT_EQ(api_.Messages().size(), 1u);
  EXPECT_EQ(api_.Messages()[0].body, Golden("keyboard_body.json"));

  api_.AnswerMessage(400, R"({"message":"keyboard refused"})");
  auto r = adapter_->Send(Context(), m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), R"(qq api error 400: {"message":"keyboard refused"})");
  ASSERT_EQ(api_.Messages().size(), 2u);
  // The latch is as it was: Markdown still goes first.
  ASSERT_TRUE(adapter_->Send(Context(), Msg("after")));
  EXPECT_EQ(api_.Messages().back().json()["msg_type"], 2);
}

TEST_F(QQSend, RequestPathByChatType) {
  // httplib records the path decoded: "c%3F1" arrives as "c?1".
  const std::pair<const char*, const char*> cases[] = {
      {"group", "/v2/groups/c?1/messages"},    {"guild", "/v2/channels/c?1/messages"},
      {"thread", "/v2/channels/c?1/messages"}, {"direct", "/v2/dms/c?1/messages"},
      {"dm", "/v2/users/c?1/messages"},        {"something", "/v2/users/c?1/messages"},
  };
  for (auto [type, path] : cases) {
    OutboundMessage m = Msg("x", type);
    m.chat_id = "c?1";
    ASSERT_TRUE(adapter_->Send(Context(), m));
    ASSERT_FALSE(api_.Messages().empty());
    EXPECT_EQ(api_.Messages().back().path, path) << type;
  }
}

TEST_F(QQSend, FailingPieceStopsTheRest) {
  api_.AnswerMessage(200, R"({"id":"p1"})");
  api_.AnswerMessage(200, R"({"id":"p2"})");
  api_.AnswerMessage(400, "bad piece");
  api_.AnswerMessage(400, "bad piece again");
  auto r = adapter_->Send(Context(), Msg(std::string(4 * 1500, 'y'), "guild"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "qq api error 400: bad piece again");
  const PartialSend* partial = r.error().As<PartialSend>();
  ASSERT_NE(partial, nullptr);
  EXPECT_EQ(partial->message_id, "p2");
  EXPECT_EQ(api_.Messages().size(), 4u);  // two pieces, the third and its plain retry
  EXPECT_NE(logs_.Text().find("qq message send failed"), std::string::npos);

  api_.AnswerMessage(200, "");
  api_.AnswerMessage(200, "");
  auto empty = adapter_->Send(Context(), Msg("z"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text().rfind("decode send response: ", 0), 0u) << empty.error().Text();
  EXPECT_EQ(empty.error().As<PartialSend>()->message_id, "");
}

TEST_F(QQSend, TokenFailureIsReturnedUnchanged) {
  api_.SetToken(500, "down");
  auto r = adapter_->Send(Context(), Msg("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "qq token api error 500: down");
  EXPECT_TRUE(api_.Messages().empty());
}

}  // namespace
}  // namespace kestrune::bot::qq
