// The QR login against a loopback ilink service: the code request, each status the
// service answers, the redirects and base addresses the bot token may follow, and
// failures of the service.
#include <gtest/gtest.h>

#include "bot/weixin/weixin.h"
#include "bot/weixin/weixin_peers_test.h"

namespace kestrune::bot::weixin {
namespace {

using testing::Answer;
using testing::FakeIlink;

// Each test drives the login functions against a FakeIlink whose answers are scripted per path,
// then checks both what the caller gets back and which requests arrived. An unscripted path gets
// the fake's own answer, which is where qr-1 and img-1 come from. The LoginSession carries state
// from poll to poll, so tests read verify_code and base_url back from it after a call. Polling
// alone saves nothing; only the last test goes on to SaveLoginResult.
constexpr const char* kCodePath = "/ilink/bot/get_bot_qrcode";
constexpr const char* kStatusPath = "/ilink/bot/get_qrcode_status";

TEST(WeixinLogin, StartFetchesTheCodeWithoutAuthorisation) {
  FakeIlink ilink;
  auto s = StartLoginWith(Context::Background(), ilink.Svc());
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->session_key, "qr-1");
  EXPECT_EQ(s->qr_code, "qr-1");
  EXPECT_EQ(s->qr_code_url, "img-1");
  // The session starts at the service's default base, which Svc() points at the loopback fake;
  // later polls go wherever this field says.
  EXPECT_EQ(s->base_url, ilink.Base());
  EXPECT_FALSE(s->started_at.IsZero());
  auto sent = ilink.Requests(kCodePath);
  ASSERT_EQ(sent.size(), 1u);
  // A POST with a body, as the service takes it; the bot-token type and a random
  // UIN, but no token and no base_info.
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/ilink/bot/get_bot_qrcode?bot_type=3");
  EXPECT_EQ(sent[0].JSON(), (Json{{"local_token_list", Json::array()}}));
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].Header("iLink-App-Id"), "bot");
  EXPECT_EQ(sent[0].Header("iLink-App-ClientVersion"), "131584");
  EXPECT_EQ(sent[0].Header("Authorization"), "<absent>");
  EXPECT_EQ(sent[0].Header("AuthorizationType"), "ilink_bot_token");
  // The value is random, so only its presence can be checked.
  EXPECT_NE(sent[0].Header("X-WECHAT-UIN"), "<absent>");
}

// A verification code the service asks for is typed by the person and goes with the
// next poll; too many wrong codes, or a bot bound already, end the login with words
// that say so instead of waiting for ever.
TEST(WeixinLogin, VerificationCodeAndTheStatusesThatEndALogin) {
  FakeIlink ilink;
  auto s = StartLoginWith(Context::Background(), ilink.Svc());
  ASSERT_TRUE(s) << s.error().Text();
  ilink.Script(kStatusPath, Json{{"status", "need_verifycode"}});
  // The session inside the Result is passed by address because the poll changes it: verify_code is
  // cleared in place.
  auto p = PollLoginUnpersistedWith(Context::Background(), &*s, ilink.Svc());
  EXPECT_EQ(p.status, "need_verifycode");
  EXPECT_FALSE(p.err);
  // No code had been sent yet, so being asked for one is not a sign of a wrong code.
  EXPECT_FALSE(p.verify_code_wrong);
  // The space and the ampersand check the escaping: this goes out as 12%2034%26. Unescaped, the
  // ampersand would start a new query parameter.
  s->verify_code = "12 34&";
  ilink.Script(kStatusPath, Json{{"status", "need_verifycode"}});
  p = PollLoginUnpersistedWith(Context::Background(), &*s, ilink.Svc());
  EXPECT_TRUE(p.verify_code_wrong);  // asked again: the code was wrong
  // The refused code is cleared, so it can't go out again with the next poll.
  EXPECT_EQ(s->verify_code, "");
  s->verify_code = "5678";
  ilink.Script(kStatusPath, Json{{"status", "confirmed"}, {"ilink_bot_id", "bot-v"}, {"bot_token", "tok-v"}});
  p = PollLoginUnpersistedWith(Context::Background(), &*s, ilink.Svc());
  ASSERT_TRUE(p.result) << p.err.Text();
  auto sent = ilink.Requests(kStatusPath);
  // One request per poll; the code request went to the other path and isn't counted here.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].target, "/ilink/bot/get_qrcode_status?qrcode=qr-1");
  EXPECT_EQ(sent[1].target, "/ilink/bot/get_qrcode_status?qrcode=qr-1&verify_code=12%2034%26");
  EXPECT_EQ(sent[2].target, "/ilink/bot/get_qrcode_status?qrcode=qr-1&verify_code=5678");

  struct Case {
    const char* status;
    const char* words;
  } ends[] = {
      {"verify_code_blocked", "too many wrong verification codes"},
      {"binded_redirect", "already bound"},
  };
  // The session still holds 5678, since only need_verifycode clears it. Both statuses come back as
  // they are, with an error beside them that a caller can show.
  for (const auto& c : ends) {
    SCOPED_TRACE(c.status);
    ilink.Script(kStatusPath, Json{{"status", c.status}});
    p = PollLoginUnpersistedWith(Context::Background(), &*s, ilink.Svc());
    EXPECT_EQ(p.status, c.status);
    ASSERT_TRUE(p.err);
    EXPECT_NE(p.err.Text().find(c.words), std::string::npos) << p.err.Text();
    EXPECT_FALSE(p.result);
  }
}

// Covers an answer without a usable code and a service that can't be reached; each gives an error
// instead of a session.
TEST(WeixinLogin, StartFailures) {
  {
    FakeIlink ilink;
    // An absent code is read as "<nil>" and the next script's as an empty string; both count as
    // missing and give the same message.
    ilink.Script(kCodePath, Json{{"qrcode_img_content", "img"}});
    auto s = StartLoginWith(Context::Background(), ilink.Svc());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "weixin qr response missing qrcode");
    ilink.Script(kCodePath, Json{{"qrcode", ""}});
    EXPECT_EQ(StartLoginWith(Context::Background(), ilink.Svc()).error().Text(), "weixin qr response missing qrcode");
    // A code without an image is a session all the same.
    ilink.Script(kCodePath, Json{{"qrcode", 12345}});
    // A number is taken as its JSON text, so 12345 becomes "12345". The absent image turns into an
    // empty URL, not "<nil>".
    auto numeric = StartLoginWith(Context::Background(), ilink.Svc());
    ASSERT_TRUE(numeric);
    EXPECT_EQ(numeric->qr_code, "12345");
    EXPECT_EQ(numeric->qr_code_url, "");
  }
  // Nothing listens there any more.
  Service gone;
  {
    // The fake is destroyed at the end of this block, while the copied Service keeps its base
    // address, so the next request has nobody to answer it.
    FakeIlink ilink;
    gone = ilink.Svc();
  }
  auto s = StartLoginWith(Context::Background(), gone);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Text().starts_with("fetch qr code: ")) << s.error().Text();
  // The cause must follow the prefix. Its wording depends on the network layer, so only its
  // presence is checked.
  EXPECT_GT(s.error().Text().size(), std::string("fetch qr code: ").size());
}

// A session as StartLoginWith would leave it, without the code request, so that a test's request
// counts cover polls alone. started_at stays at its default, which polling doesn't read.
LoginSession SessionAt(const FakeIlink& ilink, std::string code = "qr-1") {
  LoginSession s;
  s.session_key = code;
  s.qr_code = code;
  s.base_url = ilink.Base();
  return s;
}

// One poll per row, checking the status, the error, the credentials and where the session points
// afterwards.
TEST(WeixinLogin, EachStatus) {
  struct Case {
    std::string name;
    Answer answer;
    std::string want_status;
    // A "*" accepts any error, for the row whose message comes from the JSON parser.
    std::string want_error;  // "" for none
    std::optional<LoginResult> want_result;
    std::string want_base;  // the session's base afterwards ("" keeps the loopback base)
  };
  const std::string def = "DEFAULT";  // stands for the service's default endpoint
  std::vector<Case> cases = {
      {"wait", {200, R"({"status":"wait"})"}, "wait", "", std::nullopt, ""},
      {"scaned", {200, R"({"status":"scaned"})"}, "scaned", "", std::nullopt, ""},
      {"no status", {200, R"({})"}, "<nil>", "", std::nullopt, ""},
      {"unknown word", {200, R"({"status":"later"})"}, "later", "", std::nullopt, ""},
      {"expired", {200, R"({"status":"expired"})"}, "expired", "weixin qr code expired; rerun login", std::nullopt, ""},
      {"trusted redirect", {200, R"({"status":"scaned_but_redirect","redirect_host":"sz.ilinkai.weixin.qq.com"})"},
       "scaned_but_redirect", "", std::nullopt, "https://sz.ilinkai.weixin.qq.com"},
      {"redirect to the endpoint's host", {200, R"({"status":"scaned_but_redirect","redirect_host":"ilinkai.weixin.qq.com:443"})"},
       "scaned_but_redirect", "", std::nullopt, "https://ilinkai.weixin.qq.com:443"},
      {"redirect without a host", {200, R"({"status":"scaned_but_redirect"})"}, "scaned_but_redirect", "",
       std::nullopt, ""},
      {"untrusted host", {200, R"({"status":"scaned_but_redirect","redirect_host":"evil.example"})"},
       "scaned_but_redirect", "weixin redirect host \"evil.example\" is not trusted", std::nullopt, ""},
      {"look-alike host", {200, R"({"status":"scaned_but_redirect","redirect_host":"evilweixin.qq.com"})"},
       "scaned_but_redirect", "weixin redirect host \"evilweixin.qq.com\" is not trusted", std::nullopt, ""},
      {"user information", {200, R"({"status":"scaned_but_redirect","redirect_host":"a@evil.example"})"},
       "scaned_but_redirect", "weixin redirect host \"a@evil.example\" is not trusted", std::nullopt, ""},
      {"user information on a trusted host",
       {200, R"({"status":"scaned_but_redirect","redirect_host":"u:p@sz.ilinkai.weixin.qq.com"})"},
       "scaned_but_redirect", "weixin redirect host \"u:p@sz.ilinkai.weixin.qq.com\" is not trusted", std::nullopt,
       ""},
      {"another port", {200, R"({"status":"scaned_but_redirect","redirect_host":"sz.ilinkai.weixin.qq.com:8443"})"},
       "scaned_but_redirect", "weixin redirect host \"sz.ilinkai.weixin.qq.com:8443\" is not trusted", std::nullopt,
       ""},
      {"a path that hides the host", {200, R"({"status":"scaned_but_redirect","redirect_host":"evil.example/.weixin.qq.com"})"},
       "scaned_but_redirect", "weixin redirect host \"evil.example/.weixin.qq.com\" is not trusted", std::nullopt, ""},
      {"a query", {200, R"({"status":"scaned_but_redirect","redirect_host":"evil.example?.weixin.qq.com"})"},
       "scaned_but_redirect", "weixin redirect host \"evil.example?.weixin.qq.com\" is not trusted", std::nullopt,
       ""},
      {"confirmed", {200, R"({"status":"confirmed","ilink_bot_id":"bot-1","bot_token":"tok-1","ilink_user_id":"wx-u","baseurl":"https://sz.ilinkai.weixin.qq.com"})"},
       "confirmed", "", LoginResult{"bot-1", "tok-1", "https://sz.ilinkai.weixin.qq.com", "wx-u"}, ""},
      {"confirmed without baseurl", {200, R"({"status":"confirmed","ilink_bot_id":"bot-1","bot_token":"tok-1","ilink_user_id":"wx-u"})"},
       "confirmed", "", LoginResult{"bot-1", "tok-1", def, "wx-u"}, ""},
      {"confirmed without user", {200, R"({"status":"confirmed","ilink_bot_id":"bot-1","bot_token":"tok-1","ilink_user_id":null})"},
       "confirmed", "", LoginResult{"bot-1", "tok-1", def, ""}, ""},
      {"confirmed with a numeric id", {200, R"({"status":"confirmed","ilink_bot_id":42,"bot_token":"tok-1"})"},
       "confirmed", "", LoginResult{"42", "tok-1", def, ""}, ""},
      {"confirmed without token", {200, R"({"status":"confirmed","ilink_bot_id":"bot-1"})"}, "confirmed",
       "weixin qr confirmed but credential payload is incomplete", std::nullopt, ""},
      {"confirmed without bot id", {200, R"({"status":"confirmed","ilink_bot_id":"","bot_token":"tok-1"})"},
       "confirmed", "weixin qr confirmed but credential payload is incomplete", std::nullopt, ""},
      {"confirmed with an untrusted base", {200, R"({"status":"confirmed","ilink_bot_id":"bot-1","bot_token":"tok-1","baseurl":"https://evil.example"})"},
       "confirmed", "weixin base url \"https://evil.example\" is not trusted", std::nullopt, ""},
      {"confirmed with a plain http base", {200, R"({"status":"confirmed","ilink_bot_id":"bot-1","bot_token":"tok-1","baseurl":"http://sz.ilinkai.weixin.qq.com"})"},
       "confirmed", "weixin base url \"http://sz.ilinkai.weixin.qq.com\" is not trusted", std::nullopt, ""},
      {"HTTP 500", {500, "oops " + std::string(300, 'x')}, "", "HTTP 500: oops " + std::string(195, 'x'),
       std::nullopt, ""},
      {"not JSON", {200, "<html>"}, "", "*", std::nullopt, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake for each row keeps scripts from leaking into the next one and lets the request
    // count below be exactly 1.
    FakeIlink ilink;
    ilink.Script(kStatusPath, c.answer);
    LoginSession s = SessionAt(ilink);
    LoginPoll p = PollLoginUnpersistedWith(Context::Background(), &s, ilink.Svc());
    EXPECT_EQ(p.status, c.want_status);
    if (c.want_error == "*") {
      EXPECT_TRUE(p.err);
    } else {
      // Rows without an error compare with an empty string, so an unexpected error shows its text
      // in the failure.
      EXPECT_EQ(p.err.Text(), c.want_error);
    }
    // The loopback base is known only once this row's fake exists, so the placeholder is replaced
    // here and not in the table.
    if (c.want_result && c.want_result->base_url == def) c.want_result->base_url = ilink.Base();
    // Must stop the test on a mismatch, since the checks below dereference both results.
    ASSERT_EQ(p.result.has_value(), c.want_result.has_value());
    if (p.result) {
      EXPECT_EQ(p.result->account_id, c.want_result->account_id);
      EXPECT_EQ(p.result->token, c.want_result->token);
      EXPECT_EQ(p.result->base_url, c.want_result->base_url);
      EXPECT_EQ(p.result->user_id, c.want_result->user_id);
    }
    // Only an accepted redirect moves the session. A refused one leaves the base as it was, and so
    // does a confirmed baseurl, which goes into the result alone.
    EXPECT_EQ(s.base_url, c.want_base.empty() ? ilink.Base() : c.want_base);
    // An accepted redirect isn't followed within the same call; the new base serves the next poll.
    EXPECT_EQ(ilink.Requests(kStatusPath).size(), 1u);
  }
}

TEST(WeixinLogin, TheCodeIsEscapedInTheStatusQuery) {
  FakeIlink ilink;
  // Each of these characters would change the query if sent raw: & ends the value and # starts a
  // fragment. The expected target has them as %26 and %23, with %3D for the equals sign and %20
  // for the space.
  LoginSession s = SessionAt(ilink, "a&b=c#d e");
  LoginPoll p = PollLoginUnpersistedWith(Context::Background(), &s, ilink.Svc());
  ASSERT_FALSE(p.err) << p.err.Text();
  auto sent = ilink.Requests(kStatusPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/ilink/bot/get_qrcode_status?qrcode=a%26b%3Dc%23d%20e");
  // The poll runs before any bot token exists, so no credentials may go with it.
  EXPECT_EQ(sent[0].Header("Authorization"), "<absent>");
}

// An empty session and a null pointer are refused alike, before any request is built.
TEST(WeixinLogin, AMissingSessionSendsNothing) {
  FakeIlink ilink;
  LoginSession empty;
  // The cast gives both list elements one type; a bare nullptr would keep the list's type from
  // being deduced.
  for (LoginSession* s : {&empty, static_cast<LoginSession*>(nullptr)}) {
    LoginPoll p = PollLoginUnpersistedWith(Context::Background(), s, ilink.Svc());
    EXPECT_EQ(p.err.Text(), "weixin login session is missing");
    EXPECT_EQ(p.status, "");
  }
  // Without a path, Requests covers every endpoint, so a stray call elsewhere would show up too.
  EXPECT_TRUE(ilink.Requests().empty());
}

// A whole login: code, a wait, the confirmation, the save, and the account found.
TEST(WeixinLogin, AConfirmedLoginIsFoundOnceSaved) {
  FakeIlink ilink;
  testing::StateRoot root;
  // Two answers scripted for one path are used in order: the first poll gets wait, the second
  // confirmed.
  ilink.Script(kStatusPath, Json{{"status", "wait"}});
  ilink.Script(kStatusPath, Json{{"status", "confirmed"}, {"ilink_bot_id", "bot-7"}, {"bot_token", "tok-7"}});
  auto s = StartLoginWith(Context::Background(), ilink.Svc());
  ASSERT_TRUE(s);
  EXPECT_FALSE(PollLoginUnpersistedWith(Context::Background(), &*s, ilink.Svc()).result);
  LoginPoll p = PollLoginUnpersistedWith(Context::Background(), &*s, ilink.Svc());
  ASSERT_TRUE(p.result) << p.err.Text();
  EXPECT_FALSE(HasSavedAccount("bot-7"));  // nothing saved by polling
  // An Error that tests false means success. The save writes the same record twice, under the
  // bot's id and under "default".
  ASSERT_FALSE(SaveLoginResult(&*p.result));
  EXPECT_TRUE(HasSavedAccount("bot-7"));
  // An empty account id must find a saved login too, for a setup that names no account.
  EXPECT_TRUE(HasSavedAccount(""));
  // Reads the second copy back, to show that "default" holds this login's token.
  auto d = loadSavedAccount("default");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->token, "tok-7");
}

}  // namespace
}  // namespace kestrune::bot::weixin
