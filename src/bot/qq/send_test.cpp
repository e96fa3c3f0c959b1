// Delivery against a loopback open API that records requests: the pieces sent, the
// passive-reply cap, the Markdown latch, the keyboard form, the request paths and the
// failures.
#include <gtest/gtest.h>

#include "base/env.h"
#include "base/log.h"
#include "bot/qq/qq_peers_test.h"
#include "i18n/testing.h"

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

// An answer with bytes that are no UTF-8 (a tool's binary output quoted) still reaches
// the chat: those bytes go as U+FFFD, the rest as written, in Markdown and in plain text.
TEST_F(QQSend, BytesThatAreNoUTF8GoAsReplacementCharacters) {
  auto r = adapter_->Send(Context(), Msg("ok \xff\xfe then \xe4\xb8\xad"));
  ASSERT_TRUE(r) << r.error().Text();
  api_.RefuseMarkdown(true);
  ASSERT_TRUE(adapter_->Send(Context(), Msg("\xc3(", "dm", "")));
  auto sent = api_.Messages();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, "{\"markdown\":{\"content\":\"ok \xef\xbf\xbd\xef\xbf\xbd then \xe4\xb8\xad\"},\"msg_type\":2,"
                          "\"msg_id\":\"in-1\",\"msg_seq\":1}");
  EXPECT_EQ(sent.back().body, "{\"content\":\"\xef\xbf\xbd(\",\"msg_type\":0}");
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
  // 50056: Markdown is not allowed for this bot.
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

// Which refusals send a piece again as plain text, and which of them keep Markdown
// off afterwards: only the platform's "Markdown is not allowed" does.
TEST_F(QQSend, RefusedPiecesAndTheMarkdownLatch) {
  struct Case {
    const char* name;
    int status;
    const char* answer;
    bool plain_retry;
    bool ok;
    bool latched;
  } cases[] = {
      {"50056 not allowed", 400, R"({"code":50056,"message":"markdown not allowed"})", true, true, true},
      {"50037 mixed parts", 400, R"({"code":50037,"message":"markdown with other parts"})", true, true, false},
      {"50055 invalid markdown", 400, R"({"code":50055,"message":"markdown invalid"})", true, true, false},
      {"22009 passive limit", 400, R"({"code":22009,"message":"msg limit exceed"})", false, false, false},
      {"20028 rate limit", 400, R"({"code":20028,"message":"write rate limit"})", false, false, false},
      {"500 without a code", 500, "down", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOpenAPI api;
    config::QQBotConfig cfg;
    cfg.app_id = "app-1";
    auto a = NewWithEndpoints(cfg, Logger(), api.EndpointsFor());
    api.AnswerMessage(c.status, c.answer);
    auto r = a->Send(Context(), Msg("piece", "group", "in-" + std::string(c.name)));
    EXPECT_EQ(static_cast<bool>(r), c.ok) << (r ? "" : r.error().Text());
    auto sent = api.Messages();
    ASSERT_EQ(sent.size(), c.plain_retry ? 2u : 1u);
    if (c.plain_retry) {
      EXPECT_EQ(sent[1].json()["msg_type"], 0);
    }
    ASSERT_TRUE(a->Send(Context(), Msg("next", "guild", "")));
    EXPECT_EQ(api.Messages().back().json()["msg_type"], c.latched ? 0 : 2);
  }
}

// The platform takes only so many replies to one message (five in a group, four or
// five in a one-to-one chat): the adapter counts them across sends, puts the cut
// notice in the last piece it may send, and a refusal by the platform's count says how
// much of the answer is missing and leaves Markdown on.
TEST_F(QQSend, PassiveReplyLimitAcrossSends) {
  struct Case {
    const char* name;
    const char* chat_type;
    int platform_dm;  // what the loopback counts for one-to-one chats
    size_t earlier;   // replies already sent to the message
    size_t want_sent;
    bool notice;
    bool ok;
  } cases[] = {
      {"group, 7 pieces", "group", 4, 0, 5, true, true},
      {"dm, 7 pieces", "dm", 4, 0, 4, true, true},
      {"dm, after two earlier replies", "dm", 4, 2, 2, true, true},
      {"dm, after four earlier replies", "dm", 4, 4, 0, false, false},
      {"dm, the platform counts only 3", "dm", 3, 0, 3, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOpenAPI api;
    api.SetPassiveLimits(c.platform_dm, 5);
    config::QQBotConfig cfg;
    cfg.app_id = "app-1";
    auto a = NewWithEndpoints(cfg, Logger(), api.EndpointsFor());
    for (size_t i = 0; i < c.earlier; ++i) ASSERT_TRUE(a->Send(Context(), Msg("earlier", c.chat_type, "in-x")));
    const size_t before = api.Messages().size();
    auto r = a->Send(Context(), Msg(SevenPieces(), c.chat_type, "in-x"));
    EXPECT_EQ(static_cast<bool>(r), c.ok) << (r ? "" : r.error().Text());
    auto sent = api.Messages();
    std::vector<Recorded> delivered;
    for (size_t i = before; i < sent.size(); ++i) {
      if (sent[i].json().contains("markdown")) delivered.push_back(sent[i]);
    }
    // Every piece the adapter tried past the platform's count was refused, never
    // sent as plain text.
    for (size_t i = before; i < sent.size(); ++i) EXPECT_EQ(sent[i].json()["msg_type"], 2);
    if (c.ok) {
      ASSERT_EQ(delivered.size(), c.want_sent);
      const std::string last = delivered.back().json()["markdown"]["content"].get<std::string>();
      EXPECT_EQ(last.ends_with(truncationNotice(std::string(c.chat_type) == "dm" ? 4 : 5)), c.notice);
    } else if (c.earlier == 0) {
      // Refused at piece 4 of 4: the error tells the person what was lost.
      EXPECT_NE(r.error().Text().find("1 of 4 parts of the answer were not delivered"), std::string::npos)
          << r.error().Text();
      EXPECT_EQ(r.error().As<PartialSend>()->message_id, "m-3");
    } else {
      EXPECT_EQ(sent.size(), before);  // nothing left to ask the platform
      EXPECT_NE(r.error().Text().find("no more replies"), std::string::npos);
    }
    // Markdown stays on for the next reply.
    ASSERT_TRUE(a->Send(Context(), Msg("later", c.chat_type, "in-y")));
    EXPECT_EQ(api.Messages().back().json()["msg_type"], 2);
  }
}

TEST_F(QQSend, KeyboardIsNeverRetriedAndLeavesTheLatch) {
  // The golden body's tips are their Simplified Chinese form.
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  OutboundMessage m = Msg("pick one");
  InlineKeyboard kb;
  kb.rows.push_back({{{" approve ", "Approve", 1, "cb:yes"}, {"deny", "Deny", 2, "cb:no"}}});
  kb.rows.push_back({});
  m.keyboard = kb;
  ASSERT_TRUE(adapter_->Send(Context(), m));
  ASSERT_EQ(api_.Messages().size(), 1u);
  EXPECT_EQ(api_.Messages()[0].body, Golden("keyboard_body.json"));
  // The published shape: rows under keyboard.content, each button with every
  // required member.
  const Json body = api_.Messages()[0].json();
  EXPECT_EQ(body["msg_type"], 2);
  EXPECT_EQ(body["markdown"]["content"], "pick one");
  for (const Json& button : body["keyboard"]["content"]["rows"][0]["buttons"]) {
    for (const char* key : {"label", "visited_label", "style"}) EXPECT_TRUE(button["render_data"].contains(key)) << key;
    for (const char* key : {"type", "permission", "data", "unsupport_tips"})
      EXPECT_TRUE(button["action"].contains(key)) << key;
    EXPECT_TRUE(button["action"]["permission"].contains("type"));
  }

  api_.AnswerMessage(400, R"({"message":"keyboard refused"})");
  auto r = adapter_->Send(Context(), m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), R"(QQ 接口错误 400：{"message":"keyboard refused"})");
  ASSERT_EQ(api_.Messages().size(), 2u);
  // The latch is as it was: Markdown still goes first.
  ASSERT_TRUE(adapter_->Send(Context(), Msg("after")));
  EXPECT_EQ(api_.Messages().back().json()["msg_type"], 2);

  // A bot without the right to buttons (304037) still gets the text out.
  api_.RefuseKeyboard(true);
  m.reply_to_msg_id = "in-2";
  ASSERT_TRUE(adapter_->Send(Context(), m));
  const Json bare = api_.Messages().back().json();
  EXPECT_FALSE(bare.contains("keyboard"));
  EXPECT_EQ(bare["markdown"]["content"], "pick one");
}

TEST_F(QQSend, TheHintWhereButtonsDoNotWorkIsSaidInTheInterfacesLanguage) {
  // A client that cannot show buttons shows this hint instead, so the person reads
  // it: it follows the interface's language at each send.
  struct Case {
    const char* language;
    const i18n::Messages& messages;
    const char* yes;
    const char* no;
  };
  const Case cases[] = {
      {"English", i18n::English(), "Send cb:yes", "Send cb:no"},
      {"Simplified", i18n::SimplifiedChinese(), "请发送 cb:yes", "请发送 cb:no"},
      {"Traditional", i18n::TraditionalChinese(), "請傳送 cb:yes", "請傳送 cb:no"},
  };
  InlineKeyboard kb;
  kb.rows.push_back({{{"approve", "Approve", 1, "cb:yes"}, {"deny", "Deny", 2, "cb:no"}}});
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    i18n::testing::ScopedInterface shown(c.messages);
    OutboundMessage m = Msg("pick one");
    m.reply_to_msg_id = "in-hint-" + std::to_string(++n);
    m.keyboard = kb;
    ASSERT_TRUE(adapter_->Send(Context(), m));
    const Json body = api_.Messages().back().json();
    const Json& buttons = body["keyboard"]["content"]["rows"][0]["buttons"];
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_EQ(buttons[0]["action"]["unsupport_tips"], c.yes);
    EXPECT_EQ(buttons[1]["action"]["unsupport_tips"], c.no);
    // The hint names the data the button would have sent, unchanged in every language.
    EXPECT_EQ(buttons[0]["action"]["data"], "cb:yes");
  }
}

TEST_F(QQSend, RequestPathByChatType) {
  // httplib records the path decoded: "c%3F1" arrives as "c?1". Guild channels and
  // guild direct messages have no /v2 prefix; the loopback answers 404 there.
  const std::pair<const char*, const char*> cases[] = {
      {"group", "/v2/groups/c?1/messages"},    {"guild", "/channels/c?1/messages"},
      {"thread", "/channels/c?1/messages"},    {"direct", "/dms/c?1/messages"},
      {"dm", "/v2/users/c?1/messages"},        {"something", "/v2/users/c?1/messages"},
  };
  for (auto [type, path] : cases) {
    OutboundMessage m = Msg("x", type);
    m.chat_id = "c?1";
    auto r = adapter_->Send(Context(), m);
    ASSERT_TRUE(r) << type << ": " << r.error().Text();
    ASSERT_FALSE(api_.Messages().empty());
    EXPECT_EQ(api_.Messages().back().path, path) << type;
  }
}

// The send answer's timestamp is a number on the v2 paths and text on the guild
// paths; both are answers, not failures.
TEST_F(QQSend, SendAnswerTimestampAsNumberOrText) {
  struct Case {
    const char* answer;
    bool ok;
  } cases[] = {
      {R"({"id":"a","timestamp":1767196800})", true},
      {R"({"id":"a","timestamp":"2026-01-01T00:00:00+08:00"})", true},
      {R"({"id":"a"})", true},
      {R"({"id":"a","timestamp":true})", false},
      {R"({"id":7,"timestamp":1})", false},
      // Held for the platform's audit: accepted, without an id yet.
      {R"({"code":304023,"message":"push message is waiting for audit","data":{"message_audit":{"audit_id":"x"}}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    api_.AnswerMessage(200, c.answer);
    auto r = adapter_->Send(Context(), Msg("x", "guild", ""));
    EXPECT_EQ(static_cast<bool>(r), c.ok) << (r ? "" : r.error().Text());
  }
}

TEST_F(QQSend, FailingPieceStopsTheRest) {
  api_.AnswerMessage(200, R"({"id":"p1"})");
  api_.AnswerMessage(200, R"({"id":"p2"})");
  api_.AnswerMessage(400, "bad piece");
  auto r = adapter_->Send(Context(), Msg(std::string(4 * 1500, 'y'), "guild"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "qq api error 400: bad piece");
  const PartialSend* partial = r.error().As<PartialSend>();
  ASSERT_NE(partial, nullptr);
  EXPECT_EQ(partial->message_id, "p2");
  EXPECT_EQ(api_.Messages().size(), 3u);  // two pieces and the third, not sent as plain text
  EXPECT_NE(logs_.Text().find("qq message send failed"), std::string::npos);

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
