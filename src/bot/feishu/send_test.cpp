// Sending against a loopback open platform that records every request: cards and the
// text fallback, the platform's failures, the pending reaction and its removal, the
// Lark edition's endpoints, and one-off texts.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/env.h"
#include "base/log.h"
#include "base/strings.h"
#include "bot/feishu/api.h"
#include "bot/feishu/feishu.h"
#include "bot/feishu/feishu_peers_test.h"
#include "bot/hash.h"
#include "bot/refusal.h"
#include "i18n/shown.h"
#include "i18n/testing.h"

namespace kestrune::bot::feishu {
namespace {

// Each test drives a real adapter over HTTP against a FakePlatform: it queues answers with Answer,
// sends, then reads back what arrived through Requests, which selects by a part of the path. With
// no answer queued the fake plays a working platform, giving messages the id om_sent and enforcing
// its size limits. Answers are used up in order, so they have to be queued before the call that
// should meet them. The fixture holds one platform for each edition, so a call to the wrong one
// shows up as a request there. Two expectations recur: how many requests a send cost, and what the
// caller gets back.
constexpr const char* kSendSecretEnv = "KESTRUNE_FEISHU_SEND_TEST_SECRET";

// Trailing newlines are dropped because the card builders write none, while a text file usually
// ends in one. A file that cannot be opened reads as an empty string, so it shows up as a failed
// comparison and not as an open error.
std::string Golden(const std::string& name) {
  std::ifstream f(std::string(KESTRUNE_TESTDATA) + "/" + name);
  std::stringstream s;
  s << f.rdbuf();
  std::string text = s.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Parsing runs with exceptions off: a malformed body becomes a discarded value and does not throw
// out of the parse. The "content" field inside is itself JSON kept as a string, so tests that look
// into it parse a second time.
Json BodyOf(const testing::Recorded& r) {
  return Json::parse(r.body, nullptr, false);
}

// GoogleTest builds a new fixture for each test, so both platforms start with no records and no
// queued answers. The secret is an environment variable of the whole process, which is why
// TearDown takes it out again.
class FeishuSend : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(Setenv(kSendSecretEnv, "app-secret")); }
  void TearDown() override { (void)Unsetenv(kSendSecretEnv); }

  config::FeishuBotConfig Cfg(const std::string& domain = "feishu") {
    config::FeishuBotConfig c;
    c.app_id = "cli_send";
    c.app_secret_env = kSendSecretEnv;
    c.domain = domain;
    return c;
  }
  // The two editions get different servers, so a request that picks the wrong base address is
  // recorded by the wrong fake and can be noticed.
  Endpoints Ep() {
    Endpoints e;
    e.feishu_open = platform_.Base();
    e.lark_open = lark_.Base();
    return e;
  }
  // Building the adapter does not need the secret yet: sdkClient reads it on first use and keeps
  // the client once it has one. Tests that count token requests therefore have to stay with one
  // adapter.
  std::shared_ptr<FeishuAdapter> Adapter(const std::string& domain = "feishu") {
    return NewWithEndpoints(Cfg(domain), Logger(), Ep());
  }

  testing::FakePlatform platform_;
  testing::FakePlatform lark_;
};

// One element for each way buildGatewayCard treats el.extra. A change here changes the card's
// bytes and needs gateway_card.json changed with it.
InteractiveCard ApprovalCard() {
  InteractiveCard card;
  card.header = "Approve?";
  // The extra fields are copied after the tag is set, so "note" replaces "div" in the card that is
  // sent.
  card.elements.push_back({"div", "run ls", Json{{"tag", "note"}}});
  // For an action element only the "actions" array is taken over; "layout" beside it is dropped.
  // The empty content leaves no "content" key.
  card.elements.push_back(
      {"action", "",
       Json{{"layout", "bisected"},
            {"actions", Json::array({{{"tag", "button"},
                                      {"text", {{"tag", "plain_text"}, {"content", "OK"}}},
                                      {"value", {{"command", "/approve 1"}, {"chat_type", "group"}}}}})}}});
  // A null extra is not an object, so neither branch copies anything and the element is its tag
  // alone.
  card.elements.push_back({"hr", "", Json()});
  // The ordinary merge: "text_align" is added beside the tag and the content.
  card.elements.push_back({"markdown", "**x**", Json{{"text_align", "left"}}});
  return card;
}

// The comparison is byte for byte, so key order counts too. The builders use nlohmann::json, which
// writes keys sorted, whatever order the code names them in.
TEST_F(FeishuSend, ContentsAsTheGoldenFiles) {
  auto card = buildGatewayCard(ApprovalCard());
  ASSERT_TRUE(card) << card.error().Text();
  EXPECT_EQ(*card, Golden("gateway_card.json"));
  auto empty = buildGatewayCard(InteractiveCard{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Golden("empty_card.json"));
  // The JSON writer escapes the newline but leaves <, > and & as they are, so Markdown with such
  // characters goes out unchanged.
  auto md = buildMarkdownCard("# Hi\n<b>&");
  ASSERT_TRUE(md);
  EXPECT_EQ(*md, Golden("markdown_card.json"));
  EXPECT_EQ(feishuTextContent("a\"b"), R"({"text":"a\"b"})");
}

TEST_F(FeishuSend, CardOnlyAndTheRequestForm) {
  auto a = Adapter();
  OutboundMessage msg;
  // The blanks around the id are there to be trimmed; the request below must carry "oc_1".
  msg.chat_id = "  oc_1 ";
  msg.text = "ignored when a card is given";
  msg.card = ApprovalCard();
  auto r = a->Send(Context::Background(), msg);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->message_id, "om_sent");
  auto sent = platform_.Requests("/im/v1/messages");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, "chat_id");
  EXPECT_EQ(sent[0].auth, "Bearer t-123");
  EXPECT_EQ(sent[0].agent, "kestrune");
  Json body = BodyOf(sent[0]);
  EXPECT_EQ(body["receive_id"], "oc_1");
  EXPECT_EQ(body["msg_type"], "interactive");
  // The card travels as a string inside the body, not as a nested object, so it can be compared
  // with the file directly.
  EXPECT_EQ(body["content"], Golden("gateway_card.json"));
  auto token = platform_.Requests("tenant_access_token");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(BodyOf(token[0]), (Json{{"app_id", "cli_send"}, {"app_secret", "app-secret"}}));
  EXPECT_TRUE(lark_.Requests().empty());
}

TEST_F(FeishuSend, PlatformAnswers) {
  log::ScopedCapture capture(log::Level::kWarn);
  // A case with fewer answers than sends falls back to the fake's success. With 11325 the card
  // uses up the one queued answer and the text that follows gets om_sent.
  struct Case {
    std::string name;
    std::vector<std::string> answers;
    std::string want_error;  // "" succeeds
    std::string want_id;
    std::vector<std::string> msg_types;  // what was sent, in order
  } cases[] = {
      {"ok", {}, "", "om_sent", {"interactive"}},
      {"card too large (11325) then text",
       {R"({"code":11325,"msg":"card content too large"})"},
       "",
       "om_sent",
       {"interactive", "text"}},
      {"11310, and the text fails too",
       {R"({"code":11310,"msg":"too big"})", R"({"code":230001,"msg":"no"})"},
       "feishu send error: no (code 230001)",
       "",
       {"interactive", "text"}},
      {"another failure: no second send",
       {R"({"code":230002,"msg":" bot not in chat "})"},
       "feishu send error: bot not in chat (code 230002)",
       "",
       {"interactive"}},
      {"code 0 without an id", {R"({"code":0,"msg":"success"})"}, "", "", {"interactive"}},
      {"empty answer", {""}, "feishu send error: empty response", "", {"interactive"}},
      {"not JSON", {"<html>"}, "feishu api: HTTP 200 with a body that is not JSON", "", {"interactive"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A platform for each case keeps unused answers and recorded requests from reaching the next
    // one.
    testing::FakePlatform platform;
    for (const auto& answer : c.answers) platform.Answer(answer);
    Endpoints e;
    e.feishu_open = platform.Base();
    auto a = NewWithEndpoints(Cfg(), Logger(), e);
    OutboundMessage msg;
    msg.chat_id = "oc_1";
    msg.text = "hello **world**";
    auto r = a->Send(Context::Background(), msg);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->message_id, c.want_id);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.want_error);
    }
    auto sent = platform.Requests("/im/v1/messages");
    // The number of sends is the point of the failure cases: only a card-limit code leads to a
    // text. 230002, an empty answer and a body that is not JSON all end after the card.
    ASSERT_EQ(sent.size(), c.msg_types.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      Json body = BodyOf(sent[i]);
      EXPECT_EQ(body["msg_type"], c.msg_types[i]);
      EXPECT_EQ(body["content"],
                c.msg_types[i] == "text" ? feishuTextContent(msg.text) : *buildMarkdownCard(msg.text));
    }
  }
  // The capture spans all cases, and just two of them fall back after a refused card: 11325 and
  // 11310.
  EXPECT_EQ(testing::Count(capture.Text(), "card send failed (size limit), retrying as text"), 2u);
}

// Replies of every size against the platform's own limits (card body 30 KB, text body
// 150 KB): nothing of the text is lost, and each request is one the platform takes.
TEST_F(FeishuSend, LongRepliesReachTheChatWhole) {
  // Whole units are appended until the size is reached, so the result may run over by part of a
  // unit but never ends inside a character.
  auto Repeat = [](const std::string& unit, size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += unit;
    return out;
  };
  // The texts count is a floor, not an exact number, except for 0 and 1. Escaping decides the
  // quotes case: a quote becomes \" in the content and \\\" in the body around it, so the 4 bytes
  // of one unit grow to 10 and 140 KB of text to about 350 KB. The Chinese case has no blank or
  // line break, so naturalEnd has to cut at the cluster boundary it was given.
  struct Case {
    std::string name;
    std::string text;
    size_t texts;  // text messages after the refused card; 0: the card went
  } cases[] = {
      {"20 KB: a card", Repeat("word ", 20 << 10), 0},
      {"40 KB: refused as a card, one text", Repeat("line of a reply\n", 40 << 10), 1},
      {"140 KB of quotes, escaped past the text limit", Repeat("\"q\" ", 140 << 10), 2},
      {"400 KB: three texts or more", Repeat("paragraph text.\n\n", 400 << 10), 3},
      {"200 KB without any break, Chinese", Repeat("长文本", 200 << 10), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakePlatform platform;
    Endpoints e;
    e.feishu_open = platform.Base();
    auto a = NewWithEndpoints(Cfg(), Logger(), e);
    OutboundMessage msg;
    msg.chat_id = "oc_long";
    msg.text = c.text;
    auto r = a->Send(Context::Background(), msg);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->message_id, "om_sent");
    auto sent = platform.Requests("/im/v1/messages");
    ASSERT_FALSE(sent.empty());
    if (c.texts == 0) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(BodyOf(sent[0])["msg_type"], "interactive");
      continue;
    }
    // The refused card is the first request, hence one more than the texts.
    ASSERT_GE(sent.size(), c.texts + 1);
    EXPECT_EQ(BodyOf(sent[0])["msg_type"], "interactive");
    std::string joined;
    for (size_t i = 1; i < sent.size(); ++i) {
      Json body = BodyOf(sent[i]);
      EXPECT_EQ(body["msg_type"], "text");
      // The limit is checked on the whole request body, with chat id and escaping, since that is
      // what splitFeishuText measures.
      EXPECT_LE(sent[i].body.size(), 150u * 1024);
      Json content = Json::parse(body["content"].get<std::string>());
      const std::string piece = content["text"].get<std::string>();
      EXPECT_FALSE(piece.empty());
      // Pieces are joined with nothing between them: a break or blank at a cut stays at the end of
      // the earlier piece, so plain joining must give the text back.
      joined += piece;
    }
    EXPECT_EQ(joined.size(), c.text.size());
    // Compared inside EXPECT_TRUE so that a failure does not print hundreds of kilobytes; the size
    // check before it tells how much is missing.
    EXPECT_TRUE(joined == c.text);
    if (c.texts == 1) {
      EXPECT_EQ(sent.size(), 2u);
    }
  }
}

// A token the platform has revoked is dropped at once and the call made again with a
// new one, for messages and reactions alike.
TEST_F(FeishuSend, RevokedTokenIsFetchedAgain) {
  auto a = Adapter();
  OutboundMessage msg;
  msg.chat_id = "oc_1";
  msg.text = "first";
  ASSERT_TRUE(a->Send(Context::Background(), msg));
  EXPECT_EQ(platform_.TokenRequests(), 1);

  platform_.RevokeTokens();
  msg.text = "after the revocation";
  auto r = a->Send(Context::Background(), msg);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(platform_.TokenRequests(), 2);
  auto sent = platform_.Requests("/im/v1/messages");
  // The first send, the second one refused with the old token t-123, and its repeat with t-124.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].auth, "Bearer t-123");
  EXPECT_EQ(sent[2].auth, "Bearer t-124");
  EXPECT_EQ(BodyOf(sent[2])["content"], *buildMarkdownCard("after the revocation"));

  // Revoked again, so that the reaction is the call that meets the stale token.
  platform_.RevokeTokens();
  auto removal = a->AddPendingReaction(Context::Background(), "om_r");
  ASSERT_TRUE(removal) << removal.error().Text();
  EXPECT_EQ(platform_.TokenRequests(), 3);
  // The new token stays: the next call asks for none.
  ASSERT_TRUE(a->Send(Context::Background(), msg));
  EXPECT_EQ(platform_.TokenRequests(), 3);
}

// A token refused again right after a fresh fetch is the platform's answer to give:
// one retry, not a loop.
TEST_F(FeishuSend, RevokedTokenIsRetriedOnce) {
  auto a = Adapter();
  OutboundMessage msg;
  msg.chat_id = "oc_1";
  msg.text = "x";
  platform_.Answer(R"({"code":99991663,"msg":"Invalid access token for authorization."})");
  platform_.Answer(R"({"code":99991663,"msg":"Invalid access token for authorization."})");
  auto r = a->Send(Context::Background(), msg);
  ASSERT_FALSE(r);
  // The code is not one of the card limits, so no text fallback follows and both message requests
  // are the card.
  EXPECT_EQ(r.error().Text(), "feishu send error: Invalid access token for authorization. (code 99991663)");
  EXPECT_EQ(platform_.Requests("/im/v1/messages").size(), 2u);
  EXPECT_EQ(platform_.TokenRequests(), 2);
}

// sendSDKContent asks for the client first and checks the chat id next, both before any request.
// That order explains the second error: the chat id is still blank, yet the missing secret is what
// gets reported.
TEST_F(FeishuSend, ChatIDAndCredentialsCheckedBeforeAnyRequest) {
  OutboundMessage msg;
  msg.chat_id = "   ";
  msg.text = "x";
  auto r = Adapter()->Send(Context::Background(), msg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "feishu chat_id is empty");
  EXPECT_TRUE(platform_.Requests().empty());

  ASSERT_FALSE(Unsetenv(kSendSecretEnv));
  r = Adapter()->Send(Context::Background(), msg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), std::string("feishu app_id or ") + kSendSecretEnv + " is not configured");
  // Every later send and reaction keeps failing alike until the secret is there.
  auto a = Adapter();
  // A failed sdkClient stores nothing, so the same adapter reads the secret anew on the next call
  // and recovers once it is set.
  EXPECT_FALSE(a->AddPendingReaction(Context::Background(), "om_1"));
  ASSERT_FALSE(Setenv(kSendSecretEnv, "app-secret"));
  msg.chat_id = "oc_1";
  EXPECT_TRUE(a->Send(Context::Background(), msg));
  // At least the token request and the message.
  EXPECT_TRUE(platform_.Requests().size() >= 2u);
}

TEST(FeishuCodeError, Texts) {
  EXPECT_EQ(feishuCodeError(0, "  "), "unknown error");
  EXPECT_EQ(feishuCodeError(99, "  "), "unknown error (code 99)");
  EXPECT_EQ(feishuCodeError(0, " ok "), "ok");
  EXPECT_EQ(feishuCodeError(11310, "big"), "big (code 11310)");
  // 11310 and 11325 count anywhere in the text, while 230025 and 230099 count only in the form
  // "(code N)" that feishuCodeError writes. Changing that form would silently end the fallback to
  // text.
  EXPECT_TRUE(isCardLimitError(Error::New("feishu send error: big (code 11310)")));
  EXPECT_TRUE(isCardLimitError(Error::New("x 11325")));
  EXPECT_TRUE(isCardLimitError(Error::New("feishu send error: too long (code 230025)")));
  EXPECT_TRUE(isCardLimitError(Error::New("feishu send error: card build failed (code 230099)")));
  // Near misses: 11311 and 230027 differ from listed codes by a digit and must not set off a
  // second send.
  EXPECT_FALSE(isCardLimitError(Error::New("feishu send error: other (code 11311)")));
  EXPECT_FALSE(isCardLimitError(Error::New("feishu send error: no right (code 230027)")));
  EXPECT_FALSE(isCardLimitError(Error()));
  // An id must stay one segment of the request path. Escaping the slash is enough for "../x",
  // whose dots then mean nothing, but ".." alone is a parent step and needs its dots escaped.
  EXPECT_EQ(PathSegment("om_1"), "om_1");
  EXPECT_EQ(PathSegment("../x"), "..%2Fx");
  EXPECT_EQ(PathSegment(".."), "%2E%2E");
  EXPECT_EQ(PathSegment("a b?c#d"), "a%20b%3Fc%23d");
}

TEST_F(FeishuSend, PendingReaction) {
  log::ScopedCapture capture(log::Level::kWarn);
  auto a = Adapter();
  // A blank id is a success with an empty function. Callers have to test the function before
  // calling it, as an empty std::function throws.
  auto none = a->AddPendingReaction(Context::Background(), "  ");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(platform_.Requests().empty());

  auto cc = WithCancel(Context::Background());
  auto removal = a->AddPendingReaction(cc.ctx, " om_react ");
  ASSERT_TRUE(removal) << removal.error().Text();
  ASSERT_TRUE(*removal);
  auto added = platform_.Requests("/reactions");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].method, "POST");
  EXPECT_EQ(added[0].path, "/open-apis/im/v1/messages/om_react/reactions");
  EXPECT_EQ(BodyOf(added[0]), (Json{{"reaction_type", {{"emoji_type", "OnIt"}}}}));
  cc.cancel();
  a->Stop();
  a.reset();  // the removal outlives its adapter and the caller's context
  (*removal)();
  // The trailing slash picks out the removal: the path of the add ends in "/reactions" without
  // one.
  auto deleted = platform_.Requests("/reactions/");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].method, "DELETE");
  EXPECT_EQ(deleted[0].path, "/open-apis/im/v1/messages/om_react/reactions/r-1");

  // A failing removal is only logged, with the message id hashed.
  platform_.FailDeletes(500);
  auto b = Adapter();
  auto removal2 = b->AddPendingReaction(Context::Background(), "om_react2");
  ASSERT_TRUE(removal2 && *removal2);
  (*removal2)();
  const std::string text = capture.Text();
  EXPECT_NE(
      text.find("msg=\"feishu reaction cleanup failed\" platform=feishu message=" + HashID("om_react2")),
      std::string::npos)
      << text;
  // The id must not appear anywhere in the captured log, not just be missing from the expected
  // line.
  EXPECT_EQ(text.find("om_react2"), std::string::npos);

  // Failures of the add itself.
  platform_.Answer(R"({"code":231001,"msg":"reaction type invalid"})");
  auto failed = b->AddPendingReaction(Context::Background(), "om_x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "feishu reaction error: reaction type invalid (code 231001)");
  platform_.Answer("");
  failed = b->AddPendingReaction(Context::Background(), "om_x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "feishu reaction error: empty response");
  // Accepted, but without a reaction id there is nothing that could be deleted later, so the
  // result is again an empty function and not an error.
  platform_.Answer(R"({"code":0,"data":{}})");
  auto no_id = b->AddPendingReaction(Context::Background(), "om_x");
  ASSERT_TRUE(no_id);
  EXPECT_FALSE(*no_id);
}

// The blanks and the capital in " Lark " are deliberate: the edition has to be recognised all the
// same.
TEST_F(FeishuSend, LarkEditionUsesLarkEndpoints) {
  auto a = Adapter(" Lark ");
  OutboundMessage msg;
  msg.chat_id = "oc_1";
  msg.text = "x";
  ASSERT_TRUE(a->Send(Context::Background(), msg));
  auto removal = a->AddPendingReaction(Context::Background(), "om_1");
  ASSERT_TRUE(removal && *removal);
  (*removal)();
  EXPECT_TRUE(platform_.Requests().empty());
  // Message, reaction and removal share one client, so one token serves all three.
  EXPECT_EQ(lark_.Requests("tenant_access_token").size(), 1u);
  EXPECT_EQ(lark_.Requests("/im/v1/messages").size(), 3u);  // message, reaction, removal
}

// The single queued refusal meets the card, and the text after it gets the fake's success. One-off
// texts thus take the same fallback as replies.
TEST_F(FeishuSend, SendTextThroughATemporaryAdapter) {
  platform_.Answer(R"({"code":11325,"msg":"too large"})");
  auto r = SendTextVia(Context::Background(), Cfg(), Ep(), "oc_text", "long text");
  ASSERT_TRUE(r) << r.error().Text();
  auto sent = platform_.Requests("/im/v1/messages");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(BodyOf(sent[0])["msg_type"], "interactive");
  EXPECT_EQ(BodyOf(sent[1])["content"], feishuTextContent("long text"));
  EXPECT_EQ(BodyOf(sent[1])["receive_id"], "oc_text");
}

// Bytes that are no UTF-8 in an answer (a tool's binary output quoted) cannot go in
// the platform's JSON: the answer goes as a text with U+FFFD for each bad sequence,
// its good text whole, the body the platform gets valid UTF-8. A card of the gateway's
// with such bytes fails with its error, and nothing is sent.
TEST_F(FeishuSend, BytesThatAreNoUTF8GoAsTheReplacementCharacter) {
  log::ScopedCapture capture(log::Level::kWarn);
  // The number of U+FFFD follows the JSON writer. A character cut short gives one for all its
  // bytes, but an overlong form or a surrogate is wrong from its second byte on, so each byte gets
  // its own: two for c0 af, three for ed a0 80. The split literal "a\xc0\xaf" "b" keeps the b from
  // being read as part of the hex escape.
  const struct {
    const char* name;
    std::string text;
    std::string sent;
  } cases[] = {
      {"a byte no UTF-8 has", "before \xff after", "before \uFFFD after"},
      {"a character cut short", "你好\xe4\xbd", "你好\uFFFD"},
      {"a cut character before a good one", "\xe4\xbdx 好", "\uFFFDx 好"},
      {"an overlong slash", "a\xc0\xaf" "b", "a\uFFFD\uFFFDb"},
      {"a surrogate", "\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"stray continuation bytes", "\x80\x80ok", "\uFFFD\uFFFDok"},
  };
  auto a = Adapter();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The platform is shared by the cases and its records add up, so each case counts from here.
    const size_t before = platform_.Requests("/im/v1/messages").size();
    OutboundMessage msg;
    msg.chat_id = "oc_bytes";
    msg.text = c.text;
    auto r = a->Send(Context::Background(), msg);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->message_id, "om_sent");
    auto sent = platform_.Requests("/im/v1/messages");
    // buildMarkdownCard throws inside the writer before anything is sent, so the text is the only
    // request, with no refused card ahead of it.
    ASSERT_EQ(sent.size(), before + 1) << "the card could not be built: the answer goes as text, once";
    EXPECT_TRUE(strings::ValidUTF8(sent.back().body)) << sent.back().body;
    const Json body = BodyOf(sent.back());
    EXPECT_EQ(body["msg_type"], "text");
    const std::string content = body.value("content", std::string());
    EXPECT_TRUE(strings::ValidUTF8(content));
    EXPECT_EQ(Json::parse(content, nullptr, false), (Json{{"text", c.sent}}));
  }
  EXPECT_NE(capture.Text().find("build markdown card failed, falling back to text"), std::string::npos);

  // The connection test's one-off text goes the same way.
  auto once = SendTextVia(Context::Background(), Cfg(), Ep(), "oc_once", "ok \xff");
  ASSERT_TRUE(once) << once.error().Text();
  EXPECT_EQ(Json::parse(BodyOf(platform_.Requests("/im/v1/messages").back()).value("content", std::string()), nullptr,
                        false),
            (Json{{"text", "ok \uFFFD"}}));

  // A gateway card has no text form to fall back to: sendCard returns the build error before it
  // reaches sendSDKContent, so the count must not move.
  const size_t before = platform_.Requests("/im/v1/messages").size();
  OutboundMessage card;
  card.chat_id = "oc_bytes";
  card.card = InteractiveCard{};
  card.card->header = "Approve \xff?";
  auto refused = a->Send(Context::Background(), card);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("build card: ")) << refused.error().Text();
  EXPECT_EQ(platform_.Requests("/im/v1/messages").size(), before);
}

// A refused pending reaction and a gateway card that cannot be built keep their
// English for the log (and the gateway's warning) and are said again in the reader's
// words: the platform's own words and code as they came, what the JSON writer threw
// by what it means.
TEST_F(FeishuSend, ReactionAndCardFailuresAreSaidInEachLanguage) {
  auto a = Adapter();
  // For the card case en holds just the beginning of the message, since the writer's own words
  // come after it. An empty kind means a failure that is no refusal: only an answer with a code
  // other than 0 goes through PlatformRefused.
  struct Case {
    const char* name;
    const char* answer;  // the platform's answer to the reaction; nullptr: a card is sent
    std::string en, zh, tw;
    std::string_view kind;
  } cases[] = {
      {"a refusal in the platform's words", R"({"code":231001,"msg":" reaction type invalid "})",
       "feishu reaction error: reaction type invalid (code 231001)",
       "飞书未能添加表情回复：reaction type invalid (code 231001)",
       "飛書未能新增表情回應：reaction type invalid (code 231001)", kFailureRefused},
      {"a refusal without words", R"({"code":231002,"msg":""})",
       "feishu reaction error: unknown error (code 231002)", "飞书拒绝添加表情回复，未说明原因 (code 231002)",
       "飛書拒絕新增表情回應，未說明原因 (code 231002)", kFailureRefused},
      {"an empty answer", "", "feishu reaction error: empty response", "飞书未能添加表情回复：答复为空",
       "飛書未能新增表情回應：答覆為空", ""},
      {"a card whose text is no UTF-8", nullptr,
       "build card: ", "无法生成飞书卡片：卡片中有一段文字不是有效的 UTF-8",
       "無法產生飛書卡片：卡片中有一段文字不是有效的 UTF-8", ""},
  };
  for (const Case& c : cases) {
    Error err;
    // A null pointer marks the card case, because an empty answer is a case of its own.
    if (c.answer != nullptr) {
      platform_.Answer(c.answer);
      auto failed = a->AddPendingReaction(Context::Background(), "om_said");
      ASSERT_FALSE(failed) << c.name;
      err = failed.error();
      EXPECT_EQ(err.Text(), c.en) << c.name;
    } else {
      OutboundMessage card;
      card.chat_id = "oc_said";
      card.card = InteractiveCard{};
      card.card->header = "Approve \xff?";
      auto refused = a->Send(Context::Background(), card);
      ASSERT_FALSE(refused) << c.name;
      err = refused.error();
      // The writer's own words follow, for the log.
      EXPECT_TRUE(err.Text().starts_with(c.en + "[json.exception.type_error.316]")) << err.Text();
    }
    EXPECT_EQ(FailureKind(err), c.kind) << c.name;
    {
      // The error is made once, before any language is chosen, and said again in three. Each
      // language has its own block so that it ends before the next begins. In English the words
      // must match the logged text exactly, for the card even the writer's exception.
      i18n::testing::ScopedInterface in(i18n::English());
      EXPECT_EQ(i18n::SayAgain(err), err.Text()) << c.name;
    }
    {
      // Here the writer's words give way to what they mean: cardWriterError picks the entry for
      // text that is not UTF-8 by the exception's id 316. A refusal without words has its own
      // entry as well, so the reader is not shown the English "unknown error".
      i18n::testing::ScopedInterface in(i18n::SimplifiedChinese());
      EXPECT_EQ(i18n::SayAgain(err), c.zh) << c.name;
    }
    {
      i18n::testing::ScopedInterface in(i18n::TraditionalChinese());
      EXPECT_EQ(i18n::SayAgain(err), c.tw) << c.name;
    }
  }
}

}  // namespace
}  // namespace kestrune::bot::feishu
