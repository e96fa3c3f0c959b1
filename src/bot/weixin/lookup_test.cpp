// Where the bot token and the base URL come from, looked up for each request: the
// variable, the named account, any saved account, and which base goes with which
// token.
#include <gtest/gtest.h>

#include "base/log.h"
#include "bot/weixin/weixin.h"
#include "bot/weixin/weixin_peers_test.h"

namespace kestrune::bot::weixin {
namespace {

using testing::StateRoot;

constexpr const char* kLookupEnv = "KESTRUNE_WEIXIN_LOOKUP_TEST_TOKEN";
constexpr const char* kDefault = "https://ilinkai.weixin.qq.com";

struct Saved {
  std::string id, token, base;
};

TEST(WeixinLookup, TokenAndBase) {
  struct Case {
    std::string name;
    std::optional<std::string> env;
    std::string account_id, api_base;
    std::vector<Saved> saved;
    std::string want_token, want_base;
  } cases[] = {
      {"the variable first", "tok-env", "bot-1", "", {{"bot-1", "tok-1", "https://sz.ilinkai.weixin.qq.com"}},
       "tok-env", "https://sz.ilinkai.weixin.qq.com"},
      {"the named account, trailing slashes gone", std::nullopt, "bot-1", "",
       {{"bot-1", "tok-1", "https://sz.ilinkai.weixin.qq.com//"}, {"default", "tok-d", "https://d.weixin.qq.com"}},
       "tok-1", "https://sz.ilinkai.weixin.qq.com"},
      {"a configured account without a token has none", std::nullopt, "bot-2", "",
       {{"bot-2", "", "https://sz.ilinkai.weixin.qq.com"}, {"default", "tok-d", "https://d.weixin.qq.com"}}, "",
       "https://sz.ilinkai.weixin.qq.com"},
      {"no account id: default", std::nullopt, "", "", {{"a", "tok-a", ""}, {"default", "tok-d", ""}}, "tok-d",
       kDefault},
      {"no default: the first saved account, with its base", std::nullopt, "", "",
       {{"a", "", "https://a.weixin.qq.com"}, {"b", "tok-b", "https://b.weixin.qq.com/"}, {"c", "tok-c", ""}},
       "tok-b", "https://b.weixin.qq.com"},
      {"a default without a base keeps the endpoint", std::nullopt, "", "",
       {{"b", "tok-b", "https://b.weixin.qq.com"}, {"default", "tok-d", ""}}, "tok-d", kDefault},
      {"the variable's token takes no saved base but the named one's", "tok-env", "", "",
       {{"b", "tok-b", "https://b.weixin.qq.com"}}, "tok-env", kDefault},
      {"api_base as written", std::nullopt, "bot-1", "http://10.0.0.1:81/x/",
       {{"bot-1", "tok-1", "https://sz.ilinkai.weixin.qq.com"}}, "tok-1", "http://10.0.0.1:81/x/"},
      {"an untrusted saved base is ignored", std::nullopt, "bot-1", "", {{"bot-1", "tok-1", "https://evil.example"}},
       "tok-1", kDefault},
      {"an untrusted base of the token's account too", std::nullopt, "", "",
       {{"b", "tok-b", "http://b.weixin.qq.com"}}, "tok-b", kDefault},
      {"nothing", std::nullopt, "", "", {}, "", kDefault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateRoot root;
    ScopedEnv env(kLookupEnv, c.env);
    for (const auto& s : c.saved) root.Save(s.id, s.token, s.base);
    config::WeixinBotConfig cfg;
    cfg.account_id = c.account_id;
    cfg.api_base = c.api_base;
    cfg.token_env = kLookupEnv;
    auto a = NewWithService(cfg, Logger(), DefaultService());
    log::ScopedCapture logs(log::Level::kWarn);
    EXPECT_EQ(a->token(), c.want_token);
    EXPECT_EQ(a->apiBase(), c.want_base);
    const bool untrusted = c.name.find("untrusted") != std::string::npos;
    EXPECT_EQ(logs.Text().find("weixin saved base url is not trusted") != std::string::npos, untrusted) << logs.Text();
    EXPECT_EQ(logs.Text().find("evil.example"), std::string::npos) << logs.Text();
  }
}

TEST(WeixinLookup, TokensAreLookedUpForEveryRequest) {
  StateRoot root;
  ScopedEnv env(kLookupEnv, std::nullopt);
  config::WeixinBotConfig cfg;
  cfg.token_env = kLookupEnv;
  auto a = NewWithService(cfg, Logger(), DefaultService());
  EXPECT_EQ(a->token(), "");
  root.Save("default", "tok-new", "https://n.weixin.qq.com");
  EXPECT_EQ(a->token(), "tok-new");
  EXPECT_EQ(a->apiBase(), "https://n.weixin.qq.com");
  ASSERT_FALSE(Setenv(kLookupEnv, "tok-env"));
  EXPECT_EQ(a->token(), "tok-env");
}

TEST(WeixinLookup, MissingTokenTexts) {
  struct Case {
    std::string token_env, want;
  } cases[] = {
      {"WEIXIN_BOT_TOKEN", "WEIXIN_BOT_TOKEN not set and no saved weixin account is available"},
      {" WEIXIN_BOT_TOKEN ", " WEIXIN_BOT_TOKEN  not set and no saved weixin account is available"},
      {"", "weixin token is not configured and no saved weixin account is available"},
      {" \t", "weixin token is not configured and no saved weixin account is available"},
  };
  StateRoot root;
  ScopedEnv env("WEIXIN_BOT_TOKEN", std::nullopt);
  for (const auto& c : cases) {
    config::WeixinBotConfig cfg;
    cfg.token_env = c.token_env;
    auto a = NewWithService(cfg, Logger(), DefaultService());
    EXPECT_EQ(a->token(), "");
    EXPECT_EQ(a->tokenMissingError().Text(), c.want);
    auto sent = a->sendMessage(Context::Background(), "chat", "x");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Text(), c.want);
    EXPECT_EQ(a->sendTyping(Context::Background(), "chat").Text(), c.want);
  }
}

TEST(WeixinLookup, TrustedAddresses) {
  const Service svc = DefaultService();
  for (const char* ok : {"https://ilinkai.weixin.qq.com", "https://ilinkai.weixin.qq.com/", "https://sz.ilinkai.weixin.qq.com",
                         "https://x.weixin.qq.com:443", "https://a.b.weixin.qq.com/path"}) {
    EXPECT_TRUE(trustedServiceURL(ok, svc)) << ok;
  }
  for (const char* bad :
       {"http://ilinkai.weixin.qq.com", "https://weixin.qq.com.evil.example", "https://evilweixin.qq.com",
        "https://u@sz.weixin.qq.com", "https://u:p@sz.weixin.qq.com", "https://sz.weixin.qq.com:8443",
        "https://sz.weixin.qq.com?x=1", "https://sz.weixin.qq.com#f", "https://SZ.WEIXIN.QQ.COM",
        "https://sz.weixin.qq.com.", "https://127.0.0.1", "https://[::1]", "https://sz%2eweixin.qq.com", "",
        "ilinkai.weixin.qq.com", "https:///x", "https://sz.weixin.qq.com:", "https://a..weixin.qq.com",
        "https://evil.example\\@sz.weixin.qq.com", "https://sz.weixin.qq.com\t"}) {
    EXPECT_FALSE(trustedServiceURL(bad, svc)) << bad;
  }
}

}  // namespace
}  // namespace kestrune::bot::weixin
