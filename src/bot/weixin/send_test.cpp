// Replies and typing against a loopback ilink service: the body, the context token
// and its drop and single retry, the service's refusals, and one-off texts that
// leave the token file alone.
#include <gtest/gtest.h>

#include "base/hash.h"

#include "bot/refusal.h"
#include "bot/weixin/weixin.h"
#include "bot/weixin/weixin_peers_test.h"
#include "i18n/messages.h"
#include "i18n/shown.h"
#include "i18n/testing.h"
#include "netclient/reserved_port_test.h"

namespace kestrune::bot::weixin {
namespace {

using fileutil::testing::Exists;
using fileutil::testing::ReadFileOrDie;
using testing::FakeIlink;
using testing::StateRoot;

// Drives a real adapter against a scripted loopback HTTP server, then checks both what the calls
// return and the requests the server recorded. The fixture gives each test its own server, state
// directory, environment token and adapter. A test queues answers, makes the call, then reads the
// requests back by path; calls with nothing queued rely on the server's built-in success answers.
// The context-token file is the other observable result, compared byte for byte where its content
// matters.
constexpr const char* kSendPath = "/ilink/bot/sendmessage";
constexpr const char* kTypingPath = "/ilink/bot/sendtyping";
constexpr const char* kSendTokenEnv = "KESTRUNE_WEIXIN_SEND_TEST_TOKEN";

// Members are built in declaration order and destroyed in reverse, so the adapter goes first,
// while the server, the environment variable and the state directory it uses still exist.
class WeixinSend : public ::testing::Test {
 protected:
  WeixinSend() : env_(kSendTokenEnv, "tok-send") {
    cfg_.account_id = "bot-s";
    // The config holds only the variable's name. The adapter looks the token up again for every
    // request, so env_ has to stay in place for the whole test and not just during construction.
    cfg_.token_env = kSendTokenEnv;
    cfg_.api_base = ilink_.Base();
    adapter_ = NewWithService(cfg_, Logger(), ilink_.Svc());
  }
  // The file is named after the account, so "bot-s" here must stay equal to cfg_.account_id.
  std::string TokenFile() const { return root_.Accounts() + "/bot-s.context-tokens.json"; }

  StateRoot root_;
  FakeIlink ilink_;
  ScopedEnv env_;
  config::WeixinBotConfig cfg_;
  std::shared_ptr<WeixinAdapter> adapter_;
};

TEST_F(WeixinSend, TheBodyOfAReply) {
  // The id has 23 digits, more than a uint64 can hold (20 at most), so it is scripted as raw text
  // rather than built as a Json number. The check on message_id below then proves that every digit
  // survives parsing.
  ilink_.Script(kSendPath, testing::Answer(200, R"({"ret":0,"message_id":12345678901234567890123})"));
  adapter_->setContextToken("wx-a", "ctx-a");
  OutboundMessage out;
  out.chat_id = "wx-a";
  out.text = "hello\nworld";
  // The reply id and the media URL are filled in to show that neither reaches the wire: the
  // whole-object comparison below would fail on any extra member.
  out.reply_to_msg_id = "ignored";
  out.media_urls = {"https://x.example/a.png"};
  auto r = adapter_->Send(Context::Background(), out);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->message_id, "12345678901234567890123");
  auto sent = ilink_.Requests(kSendPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer tok-send");
  Json body = sent[0].JSON();
  EXPECT_EQ(body["base_info"], (Json{{"channel_version", "2.2.0"}}));
  Json msg = body["msg"];
  const std::string client_id = msg["client_id"];
  EXPECT_TRUE(client_id.starts_with("kestrune-")) << client_id;
  // The prefix "kestrune-" is 9 characters long, so substr(9) is the generated part, which may
  // hold digits only. Its value differs from run to run, so it is checked by form and erased
  // before the rest of the message is compared.
  EXPECT_EQ(client_id.substr(9).find_first_not_of("0123456789"), std::string::npos) << client_id;
  msg.erase("client_id");
  EXPECT_EQ(msg, (Json{{"from_user_id", ""},
                       {"to_user_id", "wx-a"},
                       {"message_type", 2},
                       {"message_state", 2},
                       {"item_list", {{{"type", 1}, {"text_item", {{"text", "hello\nworld"}}}}}},
                       {"context_token", "ctx-a"}}));
  EXPECT_EQ(adapter_->contextToken("wx-a"), "ctx-a");  // kept after a success
}

TEST_F(WeixinSend, ARefusalWithATokenDropsItAndSendsOnceMore) {
  // Queued answers are used in order: the first post is refused, the second accepted. The refusal
  // arrives with HTTP 200 and is recognised by its non-zero ret.
  ilink_.Script(kSendPath, Json{{"ret", -14}, {"errmsg", "context expired"}});
  ilink_.Script(kSendPath, Json{{"ret", 0}, {"message_id", "m-2"}});
  adapter_->setContextToken("wx-a", "ctx-a");
  // A second chat's token shows that a refusal drops only the entry of the chat it concerns.
  adapter_->setContextToken("wx-b", "ctx-b");
  auto r = adapter_->sendMessage(Context::Background(), "wx-a", "hi");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->message_id, "m-2");
  auto sent = ilink_.Requests(kSendPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].JSON()["msg"]["context_token"], "ctx-a");
  // The retry leaves the member out altogether instead of sending it as an empty string.
  EXPECT_FALSE(sent[1].JSON()["msg"].contains("context_token"));
  EXPECT_EQ(sent[1].JSON()["msg"]["item_list"], sent[0].JSON()["msg"]["item_list"]);
  EXPECT_EQ(adapter_->contextToken("wx-a"), "");
  // The drop must reach the disk as well as memory. The comparison also fixes the file's layout:
  // two-space indent and no final line feed.
  EXPECT_EQ(ReadFileOrDie(TokenFile()), "{\n  \"wx-b\": \"ctx-b\"\n}");
}

TEST_F(WeixinSend, TheServicesRefusals) {
  // A want_error of "*" accepts any text. Two requests are expected only where a context token was
  // set and the service refused in a decoded body; an unreadable answer or an HTTP error status
  // ends the call after one. When both attempts are refused, the second refusal is the one
  // reported.
  struct Case {
    std::string name;
    bool with_token;
    std::vector<testing::Answer> answers;
    std::string want_error;
    size_t want_requests;
  } cases[] = {
      {"twice refused", true, {{200, R"({"ret":-14,"errmsg":"a"})"}, {200, R"({"ret":3,"errcode":4,"errmsg":"no"})"}},
       "sendmessage error ret=3 errcode=4: no", 2},
      {"refused without a token", false, {{200, R"({"ret":0,"errcode":-1,"errmsg":"bad"})"}},
       "sendmessage error ret=0 errcode=-1: bad", 1},
      {"not JSON", true, {{200, "<html>"}}, "*", 1},
      {"an id of true", false, {{200, R"({"ret":0,"message_id":true})"}},
       "ilink string: expected string or number, got true", 1},
      // The status is the answer, whatever the body: a proxy's page, a body that reads
      // as a success, or none. Its words are cut to their first 200 bytes, never
      // inside a character, and the reply is not tried again.
      {"a proxy's page", true, {{502, "<html><b>Bad Gateway</b></html>"}},
       "weixin service refused the request: HTTP 502: <html><b>Bad Gateway</b></html>", 1},
      {"a success's body", false, {{503, R"({"ret":0,"message_id":"m"})"}},
       R"(weixin service refused the request: HTTP 503: {"ret":0,"message_id":"m"})", 1},
      {"no body", false, {{429, ""}}, "weixin service refused the request: HTTP 429: ", 1},
      {"a long body", false, {{500, std::string(199, 'x') + "\xE5\xBE\xAE\xE4\xBF\xA1"}},
       "weixin service refused the request: HTTP 500: " + std::string(199, 'x') + "\xEF\xBF\xBD", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps request counts starting at zero and stops an unused answer
    // from leaking into the next case.
    FakeIlink ilink;
    cfg_.api_base = ilink.Base();
    auto a = NewWithService(cfg_, Logger(), ilink.Svc());
    if (c.with_token) a->setContextToken("wx-a", "ctx-a");
    for (const auto& answer : c.answers) ilink.Script(kSendPath, answer);
    auto r = a->sendMessage(Context::Background(), "wx-a", "hi");
    ASSERT_FALSE(r);
    if (c.want_error != "*") {
      // For the long body, 199 x's plus the first byte of a three-byte character make up the 200
      // bytes kept; that lone byte becomes U+FFFD, so the text ends in EF BF BD.
      EXPECT_EQ(r.error().Text(), c.want_error);
    }
    EXPECT_EQ(ilink.Requests(kSendPath).size(), c.want_requests);
  }
}

TEST_F(WeixinSend, TypingIsSentOnceAndKeepsTheToken) {
  adapter_->setContextToken("wx-a", "ctx-a");
  // An Error converts to true when something failed, the reverse of a Result, so ASSERT_FALSE here
  // means the indicator was accepted.
  ASSERT_FALSE(adapter_->SendTyping(Context::Background(), "wx-a"));
  ASSERT_FALSE(adapter_->SendTyping(Context::Background(), "wx-new"));
  // Queued only after two successful calls, so it answers the third. Three recorded requests in
  // total then prove that a refused indicator is not sent again within the call.
  ilink_.Script(kTypingPath, Json{{"ret", 1}, {"errcode", 2}, {"errmsg", "slow"}});
  EXPECT_EQ(adapter_->SendTyping(Context::Background(), "wx-a").Text(), "sendtyping error ret=1 errcode=2: slow");
  auto sent = ilink_.Requests(kTypingPath);
  ASSERT_EQ(sent.size(), 3u);
  // The service's form: the ticket getconfig handed out for the user.
  EXPECT_EQ(sent[0].JSON(), (Json{{"base_info", {{"channel_version", "2.2.0"}}},
                                  {"ilink_user_id", "wx-a"},
                                  {"typing_ticket", Base64StdEncode("ticket-wx-a")},
                                  {"status", 1}}));
  EXPECT_EQ(sent[1].JSON()["typing_ticket"], Base64StdEncode("ticket-wx-new"));
  EXPECT_EQ(sent[2].Header("AuthorizationType"), "ilink_bot_token");
  EXPECT_EQ(adapter_->contextToken("wx-a"), "ctx-a");
  EXPECT_EQ(ReadFileOrDie(TokenFile()), "{\n  \"wx-a\": \"ctx-a\"\n}");
  auto configs = ilink_.Requests("/ilink/bot/getconfig");
  // Only the first request of each chat is inspected, so a minimum is enough here; the exact
  // number of ticket requests is checked in TypingTicketFromGetconfig.
  ASSERT_GE(configs.size(), 2u);
  EXPECT_EQ(configs[0].JSON(), (Json{{"base_info", {{"channel_version", "2.2.0"}}},
                                     {"ilink_user_id", "wx-a"},
                                     {"context_token", "ctx-a"}}));
  // No context token was ever stored for wx-new, so the member is absent rather than empty.
  EXPECT_FALSE(configs[1].JSON().contains("context_token"));
  EXPECT_EQ(configs[0].Header("Authorization"), "Bearer tok-send");
}

// The ticket of a chat is asked for once and used again; a refused one is asked for
// afresh, and without any ticket no indicator is sent.
TEST_F(WeixinSend, TypingTicketFromGetconfig) {
  const std::string config = "/ilink/bot/getconfig";
  ASSERT_FALSE(adapter_->SendTyping(Context::Background(), "wx-t"));
  ASSERT_FALSE(adapter_->SendTyping(Context::Background(), "wx-t"));
  EXPECT_EQ(ilink_.Requests(config).size(), 1u);
  EXPECT_EQ(ilink_.Requests(kTypingPath).size(), 2u);

  ilink_.Script(kTypingPath, Json{{"ret", -1}, {"errmsg", "ticket expired"}});
  // The refusal goes back to the caller, and only the next call fetches a new ticket: getconfig
  // goes from one request to two over four calls.
  EXPECT_TRUE(adapter_->SendTyping(Context::Background(), "wx-t"));
  ASSERT_FALSE(adapter_->SendTyping(Context::Background(), "wx-t"));
  EXPECT_EQ(ilink_.Requests(config).size(), 2u);

  // wx-none has no cached ticket, so the call has to ask getconfig and meets this answer. The
  // missing errcode is reported as 0.
  ilink_.Script(config, Json{{"ret", 3}, {"errmsg", "no config"}});
  Error err = adapter_->SendTyping(Context::Background(), "wx-none");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "getconfig gave no typing ticket ret=3 errcode=0: no config");
  for (const auto& r : ilink_.Requests(kTypingPath)) EXPECT_NE(r.JSON()["ilink_user_id"], "wx-none");
}

// A typing indicator that fails is known by its kind, not its words: the service's
// refusal of the ticket or of the indicator, or the service out of reach. Its text stays
// English for the log and is said in each interface language where a person reads it,
// the service's own words as it wrote them.
TEST_F(WeixinSend, AFailedTypingIndicatorIsKnownByItsKindAndSaidInEveryLanguage) {
  testpeers::ReservedPort out_of_reach;
  struct Case {
    const char* name;
    // Run inside the loop, not when the table is built, so each case queues its answer just before
    // the call that uses it.
    std::function<Error()> send;
    const char* kind;
    std::array<std::string, 3> said;  // English, Simplified and Traditional Chinese; empty: any
  } cases[] = {
      {"the indicator refused",
       [&] {
         adapter_->setContextToken("wx-k", "ctx-k");
         ilink_.Script(kTypingPath, Json{{"ret", 1}, {"errcode", 2}, {"errmsg", "操作太频繁 slow"}});
         return adapter_->SendTyping(Context::Background(), "wx-k");
       },
       "refused",
       {"sendtyping error ret=1 errcode=2: 操作太频繁 slow", "微信未能显示“正在输入”（ret=1 errcode=2）：操作太频繁 slow",
        "微信未能顯示「正在輸入」（ret=1 errcode=2）：操作太频繁 slow"}},
      {"no ticket given", [&] {
         ilink_.Script("/ilink/bot/getconfig", Json{{"ret", 3}, {"errmsg", "no config"}});
         return adapter_->SendTyping(Context::Background(), "wx-none");
       },
       "refused",
       {"getconfig gave no typing ticket ret=3 errcode=0: no config",
        "微信没有给出“正在输入”所需的凭据（ret=3 errcode=0）：no config",
        "微信沒有給出「正在輸入」所需的憑據（ret=3 errcode=0）：no config"}},
      {"the service out of reach", [&] {
         // A copy, so that the fixture's own config keeps pointing at the loopback server.
         config::WeixinBotConfig cfg = cfg_;
         cfg.api_base = "http://127.0.0.1:" + std::to_string(out_of_reach.port());
         return NewWithService(cfg, Logger(), ilink_.Svc())->SendTyping(Context::Background(), "wx-far");
       },
       "unreachable", {}},
  };
  // Same order as Case::said, since one index is used for both.
  const i18n::Messages* reads[] = {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err;
    {
      // The failure is created under a Chinese interface, yet Text() must still be English: the
      // log's wording may not depend on the language in force when the call failed.
      i18n::testing::ScopedInterface sent(i18n::SimplifiedChinese());
      err = c.send();
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(FailureKind(err), c.kind);
    // The unreachable case gives no expected wording and is checked by kind alone.
    if (c.said[0].empty()) continue;
    EXPECT_EQ(err.Text(), c.said[0]) << "the log's words";
    for (size_t lang = 0; lang < std::size(reads); ++lang) {
      i18n::testing::ScopedInterface read(*reads[lang]);
      // The same Error is said anew in each language. The service's Simplified Chinese words stay
      // unconverted even inside the Traditional sentence.
      EXPECT_EQ(i18n::SayAgain(err), c.said[lang]);
    }
  }
}

TEST_F(WeixinSend, AOneOffTextLeavesTheTokenFileAlone) {
  // The pass without a file must come first, because the second pass creates it.
  for (bool with_file : {false, true}) {
    SCOPED_TRACE(with_file);
    if (with_file) adapter_->setContextToken("wx-a", "ctx-a");
    const std::string before = with_file ? ReadFileOrDie(TokenFile()) : "";
    ilink_.Script(kSendPath, Json{{"ret", -14}, {"errmsg", "context needed"}});
    // Both passes share one server and its requests add up, so the check below is for one more
    // than before: 1 in the first pass, 2 in the second.
    const size_t n = ilink_.Requests(kSendPath).size();
    auto r = SendTextWith(Context::Background(), cfg_, ilink_.Svc(), "wx-a", "ping");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "sendmessage error ret=-14 errcode=0: context needed");
    auto sent = ilink_.Requests(kSendPath);
    ASSERT_EQ(sent.size(), n + 1) << "a one-off text is not retried";
    // In the second pass a token for this very chat is stored under the same account, and the
    // one-off text must still go out without it.
    EXPECT_FALSE(sent.back().JSON()["msg"].contains("context_token"));
    EXPECT_EQ(Exists(TokenFile()), with_file);
    if (with_file) {
      EXPECT_EQ(ReadFileOrDie(TokenFile()), before);
    }
  }
  auto ok = SendTextWith(Context::Background(), cfg_, ilink_.Svc(), "wx-a", "ping");
  ASSERT_TRUE(ok) << ok.error().Text();
}

// The token goes to the configured address and nowhere else: a redirect of the
// service is not followed.
TEST_F(WeixinSend, ARedirectIsNotFollowed) {
  // A 307 asks the client to repeat the POST, body included, at the new address. The target is
  // another path of the same server, so a followed redirect would show up among the typing
  // requests. Unfollowed, the status lies outside 2xx and the send fails.
  ilink_.Script(kSendPath, testing::Answer{307, "", ilink_.Base() + "/ilink/bot/sendtyping"});
  auto r = adapter_->sendMessage(Context::Background(), "wx-a", "hi");
  EXPECT_FALSE(r);
  EXPECT_EQ(ilink_.Requests(kSendPath).size(), 1u);
  EXPECT_TRUE(ilink_.Requests(kTypingPath).empty());
}

}  // namespace
}  // namespace kestrune::bot::weixin
