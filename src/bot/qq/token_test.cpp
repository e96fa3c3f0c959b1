// The access token against a loopback token service: its lifetime read from every
// form of "expires_in", the cache, the app id and secret lookup and every failure.
#include <gtest/gtest.h>

#include <array>

#include "base/env.h"
#include "base/log.h"
#include "bot/qq/qq_peers_test.h"
#include "i18n/messages.h"
#include "i18n/testing.h"

namespace kestrune::bot::qq {
namespace {

using testing::FakeOpenAPI;

// Holds the name of the environment variable, not the secret itself. The tests using this config
// set or clear that same name through ScopedEnv, so a rename here has to be made there too.
config::QQBotConfig TokenConfig() {
  config::QQBotConfig cfg;
  cfg.app_id = "app-1";
  cfg.app_secret_env = "QQ_TEST_TOKEN_SECRET";
  return cfg;
}

TEST(QQToken, LifetimeOfEachExpiresInForm) {
  struct Case {
    const char* name;
    const char* body;
    // The time the token is kept, not the lifetime sent: above 60 seconds a minute is taken off,
    // so 7200 gives 7140. A lifetime of 60 or less, or one read as 0 because it is absent or
    // blank, gives 300. The fraction 120.9 is cut to 120 and keeps 60.
    int64_t cache_seconds;
  };
  const Case cases[] = {
      {"number", R"({"access_token":"tok","expires_in":7200})", 7140},
      {"text", R"({"access_token":"tok","expires_in":"7200"})", 7140},
      {"text with blanks", R"({"access_token":"tok","expires_in":" 7200 "})", 7140},
      {"absent", R"({"access_token":"tok"})", 300},
      {"empty text", R"({"access_token":"tok","expires_in":""})", 300},
      {"a minute exactly", R"({"access_token":"tok","expires_in":60})", 300},
      {"fraction", R"({"access_token":"tok","expires_in":120.9})", 60},
  };
  // Stays set for the whole loop, since the fetch after expiry reads the secret again.
  ScopedEnv secret("QQ_TEST_TOKEN_SECRET", "s3cret");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service and adapter for each case, so the request counts start at zero and no cached
    // token carries over.
    FakeOpenAPI api;
    api.SetToken(200, c.body);
    // Declared before the adapter, which holds a pointer to it and reads it on each token call.
    FakeClock clock;
    auto a = NewWithEndpoints(TokenConfig(), Logger(), api.EndpointsFor(&clock));
    auto token = a->getAccessToken(Context());
    ASSERT_TRUE(token) << token.error().Text();
    EXPECT_EQ(*token, "tok");
    EXPECT_EQ(a->tokenExpiry().Sub(clock.Now()), std::chrono::seconds(c.cache_seconds));
    // Cached until the expiry, fetched again at it.
    clock.Advance(std::chrono::seconds(c.cache_seconds) - std::chrono::seconds(1));
    ASSERT_TRUE(a->getAccessToken(Context()));
    EXPECT_EQ(api.TokenRequests(), 1);
    // The cache test is a strict "before", so with the clock exactly at the expiry the token
    // already counts as lapsed. For 7140 seconds, the call at 7139 is served from the cache and
    // the one at 7140 fetches.
    clock.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(a->getAccessToken(Context()));
    EXPECT_EQ(api.TokenRequests(), 2);
  }
}

TEST(QQToken, RequestCarriesTheAppIDAndSecretOnly) {
  // The blanks and line feed around the value must be gone from the request body, as the
  // comparison with "s3cret" below shows.
  ScopedEnv secret("QQ_TEST_TOKEN_SECRET", "  s3cret \n");
  FakeOpenAPI api;
  log::ScopedCapture logs;
  auto a = NewWithEndpoints(TokenConfig(), Logger(), api.EndpointsFor());
  ASSERT_TRUE(a->getAccessToken(Context()));
  auto reqs = api.Requests("/app/getAppAccessToken");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].content_type, "application/json");
  // Compares parsed JSON as a whole, so key order is free but an extra field fails the test.
  EXPECT_EQ(reqs[0].json(), Json::parse(R"({"appId":"app-1","clientSecret":"s3cret"})"));
  EXPECT_NE(logs.Text().find("qq access token acquired"), std::string::npos);
  // The log gives the lifetime as received, not the 7140 seconds the token is kept.
  EXPECT_NE(logs.Text().find("expires_in_seconds=7200"), std::string::npos);
  // The fetch does not pass this field with its log line; it comes from the adapter's logger.
  EXPECT_NE(logs.Text().find("platform=qq"), std::string::npos);
  EXPECT_EQ(logs.Text().find("s3cret"), std::string::npos);
  EXPECT_EQ(logs.Text().find("tok-1"), std::string::npos);
}

// Blank settings count as unset: an app_id of two spaces trims to nothing and QQ_APPID is read
// instead, itself trimmed, while a blank app_secret_env selects the default variable name.
TEST(QQToken, AppIDAndSecretFallBackToTheStandardVariables) {
  ScopedEnv env({{"QQ_APPID", " app-env "}, {"QQ_BOT_APP_SECRET", "default-secret"}});
  FakeOpenAPI api;
  config::QQBotConfig cfg;
  cfg.app_id = "  ";
  cfg.app_secret_env = " ";
  auto a = NewWithEndpoints(cfg, Logger(), api.EndpointsFor());
  EXPECT_EQ(a->appID(), "app-env");
  ASSERT_TRUE(a->getAccessToken(Context()));
  EXPECT_EQ(api.Requests("/app/")[0].json(),
            Json::parse(R"({"appId":"app-env","clientSecret":"default-secret"})"));
}

TEST(QQToken, Failures) {
  struct Case {
    const char* name;
    bool app_id;
    bool secret;
    int status;
    const char* body;
    std::string want;  // the whole text, or its start when prefix
    bool prefix = false;
  };
  // The first row checks only the start of its text because the integer parser's own error follows
  // the colon. The last two fail before a request is made, so their status and body are not used.
  const Case cases[] = {
      {"text that is no integer", true, true, 200, R"({"access_token":"tok","expires_in":"7200s"})",
       R"(invalid qq token expires_in "7200s": )", true},
      {"boolean", true, true, 200, R"({"access_token":"tok","expires_in":true})",
       "invalid qq token expires_in type bool"},
      {"no app id", false, false, 200, "", "qq app_id is empty"},
      {"no secret", true, false, 200, "",
       "qq app secret is empty: set the QQ_TEST_TOKEN_SECRET environment variable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // QQ_APPID is cleared because a value from the machine's environment would stand in for the
    // missing app id. The row without an id also lacks the secret, which shows that the id is
    // checked first.
    ScopedEnv env({{"QQ_APPID", std::nullopt},
                   {"QQ_TEST_TOKEN_SECRET", c.secret ? std::optional<std::string>("s3cret") : std::nullopt}});
    FakeOpenAPI api;
    api.SetToken(c.status, c.body);
    config::QQBotConfig cfg = TokenConfig();
    if (!c.app_id) cfg.app_id.clear();
    auto a = NewWithEndpoints(cfg, Logger(), api.EndpointsFor());
    auto token = a->getAccessToken(Context());
    ASSERT_FALSE(token);
    if (c.prefix) {
      // Searching backwards from position 0 can match only at the very start, which makes this a
      // prefix test.
      EXPECT_EQ(token.error().Text().rfind(c.want, 0), 0u) << token.error().Text();
    } else {
      EXPECT_EQ(token.error().Text(), c.want);
    }
    EXPECT_EQ(token.error().Text().find("s3cret"), std::string::npos);
    if (!c.secret) {
      EXPECT_EQ(api.TokenRequests(), 0);
    }
  }
}

// What a person reads of a token the adapter could not get (no app id or secret, the
// platform's refusal, an answer without a token) on the bots page, in each of the
// interface's languages; the platform's own words as they came.
TEST(QQToken, ATokenFailureIsSaidInTheInterfacesLanguage) {
  struct Case {
    bool app_id, secret;
    int status;
    const char* body;
    // Same order as the languages array below, since one index picks from both.
    std::array<std::string, 3> want;  // English, Simplified and Traditional Chinese
  } cases[] = {
      {false, false, 200, "", {"qq app_id is empty", "QQ 的 app_id 为空", "QQ 的 app_id 為空"}},
      {true, false, 200, "",
       {"qq app secret is empty: set the QQ_TEST_TOKEN_SECRET environment variable",
        "QQ 应用密钥为空：请设置环境变量 QQ_TEST_TOKEN_SECRET", "QQ 應用程式密鑰為空：請設定環境變數 QQ_TEST_TOKEN_SECRET"}},
      {true, true, 401, R"({"message":"bad secret"})",
       {R"(qq token api error 401: {"message":"bad secret"})", R"(QQ 拒绝发放访问令牌（401）：{"message":"bad secret"})",
        R"(QQ 拒絕核發存取權杖（401）：{"message":"bad secret"})"}},
      {true, true, 200, R"(["tok"])",
       {"decode token response: not a JSON object", "无法读取 QQ 的令牌答复：不是 JSON 对象",
        "無法讀取 QQ 的權杖答覆：不是 JSON 物件"}},
      {true, true, 200, R"({"access_token":7,"expires_in":7200})",
       {"decode token response: access_token is not a string", "无法读取 QQ 的令牌答复：access_token 不是字符串",
        "無法讀取 QQ 的權杖答覆：access_token 不是字串"}},
      {true, true, 200, R"({"access_token":"","expires_in":7200})",
       {"empty access token", "QQ 返回的访问令牌为空", "QQ 傳回的存取權杖為空"}},
  };
  const i18n::Messages* languages[] = {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()};
  for (const auto& c : cases) {
    for (size_t lang = 0; lang < std::size(languages); ++lang) {
      SCOPED_TRACE(c.want[lang]);
      // Lives until the end of the loop body, so both the fetch and the reading of its error text
      // happen under this language.
      i18n::testing::ScopedInterface said(*languages[lang]);
      ScopedEnv env({{"QQ_APPID", std::nullopt},
                     {"QQ_TEST_TOKEN_SECRET", c.secret ? std::optional<std::string>("s3cret") : std::nullopt}});
      FakeOpenAPI api;
      api.SetToken(c.status, c.body);
      config::QQBotConfig cfg = TokenConfig();
      if (!c.app_id) cfg.app_id.clear();
      auto a = NewWithEndpoints(cfg, Logger(), api.EndpointsFor());
      auto token = a->getAccessToken(Context());
      ASSERT_FALSE(token);
      EXPECT_EQ(token.error().Text(), c.want[lang]);
      EXPECT_EQ(token.error().Text().find("s3cret"), std::string::npos);
      // The secret alone decides the count because the row without an app id has no secret either.
      // A row with a secret but no id would send nothing and need another condition here.
      EXPECT_EQ(api.TokenRequests(), c.secret ? 1 : 0);
    }
  }
}

}  // namespace
}  // namespace kestrune::bot::qq
