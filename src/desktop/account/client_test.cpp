#include "desktop/account/client.h"

#include <gtest/gtest.h>

#include "base/env.h"
#include "desktop/account/client_detail.h"
#include "desktop/account/control_plane_test.h"
#include "platform/keychain/keychain.h"
#include "platform/keychain/test_keyring.h"
#include "i18n/said_forms.h"
#include "i18n/testing.h"

namespace kestrune::desktop::account {
namespace {

// These cases read the account's messages as a Simplified Chinese interface shows them.
const ::testing::Environment* const kChineseTextsAccountClient =
    ::testing::AddGlobalTestEnvironment(new i18n::testing::ChineseInterface);

const Context kCtx;
const std::string kNoConnection = "暂时无法连接 Kestrune 服务，请检查网络后重试。";
const std::string kInvalidAnswer = "Kestrune 服务响应无效。";
const std::string kUnavailable = "Kestrune 服务暂时不可用，请稍后重试。";

class ClientTest : public ::testing::Test {
 protected:
  // The keyring outlives a single case, so a token or a lock left by the one before would
  // otherwise change the result.
  void SetUp() override {
    Error reset = keyring_.Reset();
    ASSERT_FALSE(reset) << reset.Text();
  }

  std::unique_ptr<Client> NewClient(const std::string& base) { return TestClient(base, secrets_, &clock_); }
  std::string Stored() { return secrets_->Get(kCtx).value_or("<none>"); }

  // The client under test and Stored() go through the same secrets_ object, so the tests see what
  // the client wrote.
  keychain::TestKeyring& keyring_ = keychain::TestKeyring::Shared();
  std::shared_ptr<AccountSecretStore> secrets_ =
      NewKeychainAccountSecretStore(keychain::NewSecretServiceStore(), "com.kestrune.test");
  FakeClock clock_;
  ControlPlane service_;
};

TEST(BaseURL, Rules) {
  struct Case {
    std::string url, want;  // "" accepted
  } cases[] = {
      {"https://cp.example.com", ""},
      {"https://cp.example.com/cp/", ""},
      {"http://localhost:8080", ""},
      {"http://LocalHost", ""},
      {"http://127.0.0.1:9", ""},
      {"http://127.8.0.1", ""},
      {"http://[::1]:9/", ""},
      {"http://cp.example.com", "Kestrune service requires HTTPS"},
      {"http://10.0.0.1", "Kestrune service requires HTTPS"},
      {"http://localhost.example.com", "Kestrune service requires HTTPS"},
      {"ftp://cp.example.com", "Kestrune service requires HTTPS"},
      {"https://user:pw@cp.example.com", "Kestrune service address is invalid"},
      {"https://cp.example.com/?a=1", "Kestrune service address is invalid"},
      {"https://cp.example.com/#top", "Kestrune service address is invalid"},
      {"/just/a/path", "Kestrune service address is invalid"},
      {"", "Kestrune service address is invalid"},
      {"https://", "Kestrune service address is invalid"},
  };
  for (const auto& c : cases) {
    auto got = ParseBaseURL(c.url);
    EXPECT_EQ(got ? "" : got.error().Text(), c.want) << c.url;
  }
  EXPECT_EQ(ClientLabel("v1.3.1"), "Kestrune 1.3.1 (linux/amd64)");
}

TEST(BaseURL, TheEnvironmentOverridesTheBuildsAddress) {
  // Setenv returns an error, so ASSERT_FALSE means it worked. The spaces around the address check
  // the trimming.
  ASSERT_FALSE(Setenv("KESTRUNE_CONTROL_PLANE_URL", "  http://127.0.0.1:9  "));
  EXPECT_EQ(ControlPlaneBaseURL("https://cp.example.com"), "http://127.0.0.1:9");
  EXPECT_TRUE(ControlPlaneConfigured(""));
  // A value of blanks counts as not set, so the build's address applies again.
  ASSERT_FALSE(Setenv("KESTRUNE_CONTROL_PLANE_URL", " "));
  EXPECT_EQ(ControlPlaneBaseURL("https://cp.example.com"), "https://cp.example.com");
  EXPECT_FALSE(ControlPlaneConfigured(""));
  // The environment belongs to the whole process; a value left here would reach the tests that run
  // later.
  ASSERT_FALSE(Unsetenv("KESTRUNE_CONTROL_PLANE_URL"));
}

TEST_F(ClientTest, PrefixGatewayAndARefusedAddress) {
  // The base ends in "/", and the expected gateway has a single slash before "v1": the trailing
  // one is trimmed before the path is appended.
  auto client = NewClient(service_.URL("/cp/"));
  EXPECT_EQ(client->ManagedGatewayBaseURL(), service_.URL("/cp/v1"));
  // Refresh needs a token to send, and nobody has signed in here, so one is placed in the keychain
  // first.
  ASSERT_FALSE(secrets_->Set(kCtx, "refresh-0"));
  ASSERT_FALSE(client->Refresh(kCtx).err);
  // The refresh must be the first request, since AcceptTokens asks for credits and the catalogue
  // after it.
  EXPECT_EQ(service_.Paths().front(), "/cp/api/v1/auth/refresh");

  // An http address off loopback makes a client that sends nothing.
  auto refused = NewClient("http://cp.example.com");
  EXPECT_EQ(refused->ManagedGatewayBaseURL(), "");
  EXPECT_EQ(refused->Login(kCtx, "p", "pw").error().Text(), "Kestrune 服务地址配置无效。");
  EXPECT_EQ(refused->SendSMS(kCtx, "p", "signup", "").Text(), "Kestrune 服务地址配置无效。");
  // The address is a good one, so the failure can only come from the missing store.
  ClientOptions no_store;
  no_store.base_url = service_.URL();
  EXPECT_EQ(Client::New(std::move(no_store)).error().Text(), "Kestrune account dependencies are incomplete");
}

TEST_F(ClientTest, HeadersAndBodiesInKeyOrder) {
  auto client = NewClient(service_.URL());
  // The quote in the password checks that the body is escaped as JSON.
  ASSERT_TRUE(client->Login(kCtx, "13800000000", "pw\"1"));
  // BeginAuth compares the expiry with the fake clock, so the date has to lie ahead of that clock.
  service_.Route("/api/v1/auth/begin",
                 ControlPlane::Answer(
                     200, R"({"next":"password","attemptToken":"at","expiresAt":"2027-01-01T00:00:00Z"})"));
  ASSERT_TRUE(client->BeginAuth(kCtx, "13800000000"));
  ASSERT_FALSE(client->SendSMS(kCtx, "13800000000", "login", "at"));
  ASSERT_FALSE(client->ChangePassword(kCtx, "old", "new"));

  const std::string label = "Kestrune 1.3.1 (linux/amd64)";
  auto seen = service_.Seen();
  // Login accounts for three requests (sign-in, credits, catalogue), and the three calls after it
  // for one each. The loop below indexes `want` by this size, so the check has to stop the test
  // when it fails.
  ASSERT_EQ(seen.size(), 6u);
  struct Want {
    std::string method, path, body, auth;
  } want[] = {
      {"POST", "/api/v1/auth/login",
       R"({"deviceLabel":")" + label + R"(","password":"pw\"1","phone":"13800000000"})", "-"},
      {"GET", "/api/v1/credits", "", "Bearer access-1"},
      {"GET", "/api/v1/catalog", "", "Bearer access-1"},
      {"POST", "/api/v1/auth/begin", R"({"deviceId":")" + label + R"(","phone":"13800000000"})", "-"},
      {"POST", "/api/v1/auth/sms/send",
       R"({"attemptToken":"at","deviceId":")" + label + R"(","phone":"13800000000","purpose":"login"})", "-"},
      {"POST", "/api/v1/auth/password/change", R"({"currentPassword":"old","newPassword":"new"})",
       "Bearer access-1"},
  };
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, want[i].method) << i;
    EXPECT_EQ(seen[i].path, want[i].path) << i;
    EXPECT_EQ(seen[i].body, want[i].body) << i;
    EXPECT_EQ(seen[i].headers["Authorization"], want[i].auth) << i;
    EXPECT_EQ(seen[i].headers["Accept"], "application/json") << i;
    EXPECT_EQ(seen[i].headers["User-Agent"], label) << i;
    EXPECT_EQ(seen[i].headers["Content-Type"], want[i].body.empty() ? "-" : "application/json") << i;
    EXPECT_EQ(seen[i].headers["X-Request-ID"].size(), 32u) << i;
  }

  // A body's own request id is not the header's.
  ASSERT_FALSE(client->ResetPassword(kCtx, "13800000000", "123456", "n"));
  const SeenRequest reset = service_.Seen().back();
  auto doc = ParseJson(reset.body);
  ASSERT_TRUE(doc);
  const std::string body_id = (*doc)["requestId"].get<std::string>();
  EXPECT_EQ(body_id.size(), 32u);
  EXPECT_NE(body_id, reset.headers.at("X-Request-ID"));
  EXPECT_EQ(reset.body,
            R"({"code":"123456","newPassword":"n","phone":"13800000000","requestId":")" + body_id + "\"}");
}

TEST_F(ClientTest, StatusAndAnswerHandling) {
  // A second server that should stay untouched; its record is checked after the loop.
  ControlPlane other;
  // 9 characters before the filler, 2097142 of filler and 2 after it make 2097153, one byte over
  // the cap.
  const std::string big = "{\"next\":\"" + std::string(2 * 1024 * 1024 - 10, 'x') + "\"}";
  ASSERT_EQ(big.size(), 2u * 1024 * 1024 + 1);
  struct Case {
    std::string name;
    ControlPlane::Handler answer;
    std::string want;
    bool retryable;
    // The program's own words, which the page is given in each language; the
    // service's message has no other forms.
    const i18n::Text* said;
  } cases[] = {
      {"401 with a message", ControlPlane::Answer(401, R"({"error":{"userMessage":"  密码错误  "}})"),
       "密码错误", false, nullptr},
      {"503 empty", ControlPlane::Answer(503, ""), kUnavailable, true, &kMsgUnavailable},
      {"429", ControlPlane::Answer(429, "busy"), kUnavailable, true, &kMsgUnavailable},
      {"408", ControlPlane::Answer(408, ""), kUnavailable, true, &kMsgUnavailable},
      {"400 without a message", ControlPlane::Answer(400, R"({"error":{}})"), kUnavailable, false, &kMsgUnavailable},
      {"2 MiB and one byte", ControlPlane::Answer(200, big), kInvalidAnswer, true, &kMsgInvalidAnswer},
      {"not JSON", ControlPlane::Answer(200, "{"), kInvalidAnswer, true, &kMsgInvalidAnswer},
      {"another host",
       [&](const httplib::Request&, httplib::Response& res) {
         // The redirect is refused before it is followed, so the user sees the same message as for
         // a lost connection.
         res.set_redirect(other.URL("/api/v1/auth/begin"), 302);
       },
       kNoConnection, true, &kMsgNoConnection},
      {"three redirects",
       [](const httplib::Request& req, httplib::Response& res) {
         // Each answer points one level deeper: begin, begin/again, begin/again/again. The next
         // redirect is the third and is refused.
         res.set_redirect(req.path + "/again", 307);
       },
       kNoConnection, true, &kMsgNoConnection},
  };
  auto client = NewClient(service_.URL());
  for (const auto& c : cases) {
    service_.Route("/api/v1/auth/begin", c.answer);
    service_.Route("/again", c.answer);
    auto got = client->BeginAuth(kCtx, "13800000000");
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
    EXPECT_EQ(IsRetryable(got.error()), c.retryable) << c.name;
    // The forms in each language can be found only when the error came from one of the program's
    // own texts; the message sent with the 401 must yield none.
    const auto forms = i18n::KeptForms(got.error(), got.error().Text());
    if (c.said == nullptr) {
      EXPECT_FALSE(forms) << c.name;
      continue;
    }
    ASSERT_TRUE(forms) << c.name;
    EXPECT_EQ(forms->en, c.said->en) << c.name;
    EXPECT_EQ(forms->zh, c.said->zh) << c.name;
    EXPECT_EQ(forms->tw, c.said->tw) << c.name;
  }
  EXPECT_TRUE(other.Seen().empty()) << "nothing reaches another host";
  // Three requests at most: the first and two redirects.
  size_t redirected = 0;
  // Adds one for each recorded path that contains "/again"; no other case in the table produces
  // such a path.
  for (const auto& r : service_.Seen()) redirected += r.path.find("/again") != std::string::npos;
  EXPECT_EQ(redirected, 2u);
  // Exactly 2 MiB is read.
  const std::string head = R"({"next":"signup","attemptToken":"t","expiresAt":"2027-01-01T00:00:00Z")";
  service_.Route("/api/v1/auth/begin",
                 ControlPlane::Answer(200, head + std::string(2 * 1024 * 1024 - head.size() - 1, ' ') + "}"));
  EXPECT_TRUE(client->BeginAuth(kCtx, "13800000000"));
}

TEST_F(ClientTest, SignInRules) {
  auto client = NewClient(service_.URL());
  // Not an active account: nothing is kept.
  service_.Route("/api/v1/auth/login",
                 ControlPlane::Answer(200, TokensJson("a", "r", clock_.Now(), "disabled")));
  auto refused = client->Login(kCtx, "p", "pw");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "Kestrune 登录响应无效。");
  EXPECT_FALSE(IsRetryable(refused.error()));
  EXPECT_EQ(client->AccessToken(), "");
  EXPECT_FALSE(client->View().authenticated);
  // Nothing was stored, because the status is checked before the keychain is written.
  EXPECT_EQ(Stored(), "<none>");

  // Credits and catalogue failures never fail a sign-in.
  service_.Route("/api/v1/auth/login", ControlPlane::Answer(200, TokensJson("a", "r", clock_.Now())));
  // The two requests fail in different ways, one by its status and the other by a body that does
  // not parse.
  service_.Route("/api/v1/credits", ControlPlane::Answer(500, ""));
  service_.Route("/api/v1/catalog", ControlPlane::Answer(200, "not json"));
  auto view = client->Login(kCtx, "p", "pw");
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_TRUE(view->authenticated);
  EXPECT_EQ(view->credits.available_micros, 0);
  ASSERT_TRUE(view->models);
  EXPECT_TRUE(view->models->empty());
  // A signed-in view without models gives an empty array, and a view that was never signed in
  // gives null.
  EXPECT_EQ(Json(*view)["models"], Json::array());
  EXPECT_EQ(Json(SessionView())["models"], Json());
  EXPECT_EQ(view->persistence, "keychain");
  EXPECT_EQ(Stored(), "r");
  // While the access token lasts, a start asks nothing.
  clock_.Set(Time::Unix(1767225600).Add(-std::chrono::seconds(1)));
  service_.Route("/api/v1/auth/login",
                 ControlPlane::Answer(200, TokensJson("a", "r", Time::Unix(1767225600))));
  ASSERT_TRUE(client->Login(kCtx, "p", "pw"));
  // The number of requests so far is also the index of the next one, which is how the refresh is
  // found below.
  const size_t asked = service_.Seen().size();
  EXPECT_TRUE(client->Bootstrap(kCtx).view.authenticated);
  EXPECT_EQ(service_.Seen().size(), asked);
  // Now the clock equals the expiry, and the token already counts as ended: Bootstrap has to
  // refresh.
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(client->Bootstrap(kCtx).view.authenticated);
  EXPECT_EQ(service_.Paths()[asked], "/api/v1/auth/refresh");

  // A sign-in start is usable only when it says what comes next and has not ended.
  struct Case {
    std::string answer;
    // The clock still stands at 2026-01-01T00:00:00Z. An expiry one minute later is accepted,
    // while the last row expires at exactly that time and fails.
    bool ok;
  } attempts[] = {
      {R"({"next":"password","attemptToken":"t","expiresAt":"2026-01-01T00:01:00Z"})", true},
      {R"({"next":"sms","attemptToken":"t","expiresAt":"2026-01-01T00:01:00Z"})", false},
      {R"({"next":"signup","attemptToken":"  ","expiresAt":"2026-01-01T00:01:00Z"})", false},
      {R"({"next":"signup","attemptToken":"t","expiresAt":"2026-01-01T00:00:00Z"})", false},
  };
  for (const auto& c : attempts) {
    service_.Route("/api/v1/auth/begin", ControlPlane::Answer(200, c.answer));
    auto got = client->BeginAuth(kCtx, "p");
    EXPECT_EQ(got ? "" : got.error().Text(), c.ok ? "" : "Kestrune 登录引导响应无效。") << c.answer;
  }
  const size_t before = service_.Seen().size();
  EXPECT_EQ(client->SendSMS(kCtx, "p", "other", "").Text(), "短信用途无效。");
  EXPECT_EQ(client->SendSMS(kCtx, "p", "login", " ").Text(), "请重新验证手机号。");
  // Without an access token ChangePassword must refuse by itself, so the session is dropped first.
  client->ClearMemory();
  EXPECT_EQ(client->ChangePassword(kCtx, "a", "b").Text(), "登录状态已失效，请重新登录。");
  EXPECT_EQ(service_.Seen().size(), before) << "refused before any exchange";
}

TEST_F(ClientTest, PersistenceInMemoryUntilTheKeychainTakesIt) {
  auto client = NewClient(service_.URL());
  // Locked before the sign-in, so that storing the refresh token fails and the token stays in
  // memory.
  ASSERT_FALSE(keyring_.Lock());
  auto view = client->Login(kCtx, "p", "pw");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->persistence, "memory");

  // The keyring is still locked: the error comes together with the view, and the session remains
  // usable.
  ViewResult still = client->RetryPersistence(kCtx);
  EXPECT_EQ(still.err.Text(), "暂时无法记住登录状态，请稍后重试。");
  EXPECT_EQ(still.view.persistence, "memory");

  // The token in memory serves a refresh without the keychain.
  clock_.Advance(std::chrono::hours(2));
  ASSERT_FALSE(client->Refresh(kCtx).err);
  EXPECT_EQ(client->AccessToken(), "access-2");

  ASSERT_FALSE(keyring_.Unlock());
  ViewResult moved = client->RetryPersistence(kCtx);
  ASSERT_FALSE(moved.err) << moved.err.Text();
  EXPECT_EQ(moved.view.persistence, "keychain");
  // What moves is the token from the latest refresh, not the one from the sign-in.
  EXPECT_EQ(Stored(), "refresh-2");
}

TEST_F(ClientTest, BootstrapKeepsOrDropsTheStoredToken) {
  // No item: not signed in, and nothing is asked.
  auto client = NewClient(service_.URL());
  // The store has no item, which is an ordinary signed-out start and not an error.
  ViewResult none = client->Bootstrap(kCtx);
  EXPECT_FALSE(none.err);
  EXPECT_FALSE(none.view.authenticated);
  EXPECT_TRUE(service_.Seen().empty());

  // `want_stored` is what the keychain must hold afterwards. A 503 or an unreachable keychain
  // keeps "refresh-0" and reports an error; a 401 deletes it and reports none. The body "{}"
  // parses, but into empty tokens, which AcceptTokens refuses for good, so that token goes as
  // well.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    bool want_error;
    std::string want_stored;
  } cases[] = {
      {"signed in", [] {}, false, "refresh-2"},
      {"service down", [&] { service_.Route("/api/v1/auth/refresh", ControlPlane::Answer(503, "")); }, true,
       "refresh-0"},
      {"refused", [&] { service_.Route("/api/v1/auth/refresh", ControlPlane::Answer(401, "")); }, false,
       "<none>"},
      {"invalid answer", [&] { service_.Route("/api/v1/auth/refresh", ControlPlane::Answer(200, "{}")); },
       false, "<none>"},
      {"keychain locked", [&] { ASSERT_FALSE(keyring_.Lock()); }, true, "refresh-0"},
      {"no keychain service", [&] { ASSERT_FALSE(keyring_.StopDaemon()); }, true, "refresh-0"},
  };
  for (const auto& c : cases) {
    // The previous round may have locked the keyring or stopped its daemon, so both are brought
    // back before a token is stored.
    ASSERT_FALSE(keyring_.StartDaemon());
    ASSERT_FALSE(keyring_.Unlock());
    ASSERT_FALSE(secrets_->Set(kCtx, "refresh-0"));
    service_.Route("/api/v1/auth/refresh",
                   ControlPlane::Answer(
                       200, TokensJson("access-2", "refresh-2", clock_.Now().Add(std::chrono::hours(1)))));
    // A new client has no access token in memory, so Bootstrap has to go to the keychain.
    client = NewClient(service_.URL());
    // Runs after the token was stored and the good answer was routed: a keyring locked earlier
    // would refuse the token, and the route set here must replace the good one.
    c.arrange();
    ViewResult got = client->Bootstrap(kCtx);
    EXPECT_EQ(static_cast<bool>(got.err), c.want_error) << c.name << ": " << got.err.Text();
    if (c.want_error) {
      EXPECT_TRUE(IsRetryable(got.err)) << c.name;
    }
    // Signed in means no error and a token still stored, which among these rows is only the first.
    EXPECT_EQ(got.view.authenticated, !c.want_error && c.want_stored != "<none>") << c.name;
    ASSERT_FALSE(keyring_.StartDaemon());
    ASSERT_FALSE(keyring_.Unlock());
    EXPECT_EQ(Stored(), c.want_stored) << c.name;
  }

  // The network down: nothing answers at all.
  ASSERT_FALSE(secrets_->Set(kCtx, "refresh-0"));
  client = NewClient(service_.URL());
  // Stopped after the client was made, so the request itself fails instead of getting an error
  // status.
  service_.Stop();
  ViewResult down = client->Bootstrap(kCtx);
  EXPECT_EQ(down.err.Text(), kNoConnection);
  EXPECT_EQ(Stored(), "refresh-0");
}

TEST_F(ClientTest, LogoutClearsEverythingEvenUnanswered) {
  auto client = NewClient(service_.URL());
  ASSERT_TRUE(client->Login(kCtx, "p", "pw"));
  // The sign-out request now gets no answer, and Logout must still succeed and remove the token.
  service_.Stop();
  EXPECT_FALSE(client->Logout(kCtx));
  EXPECT_EQ(client->AccessToken(), "");
  EXPECT_FALSE(client->View().authenticated);
  EXPECT_EQ(Stored(), "<none>");

  // A keychain that cannot delete fails the sign-out, after the memory went.
  ASSERT_FALSE(secrets_->Set(kCtx, "refresh-9"));
  // Locked only after the token was stored, so that the deletion is the step that fails.
  ASSERT_FALSE(keyring_.Lock());
  EXPECT_EQ(client->Logout(kCtx).Text(), "无法清除系统钥匙串中的登录状态。");
}

}  // namespace
}  // namespace kestrune::desktop::account
