#include <gtest/gtest.h>

#include "i18n/messages.h"
#include "i18n/said_forms.h"
#include "i18n/shown.h"
#include "i18n/testing.h"
#include "netclient/reserved_port_test.h"
#include "provider/foreign_answer.h"
#include "provider/openai/client.h"
#include "provider/openai/sse_server_test.h"

namespace kestrune::provider::openai {
namespace {

using testing::Reply;
using testing::SSEServer;

Reply ModelsJsonReply(std::string body, int status = 200) {
  Reply r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

TEST(FetchModels, ListsAndAddresses) {
  SSEServer server;
  server.Push(ModelsJsonReply(R"({"object":"list","data":[{"id":"b"},{"id":""},{"id":"a"},{"id":"b"}]})"));
  auto ids = FetchModelsWithOptions(Context::Background(), server.url() + "/v1/models/", " k ",
                                    {{"x-org", "o1"}, {"Accept", "text/html"}}, "");
  ASSERT_TRUE(ids.has_value()) << ids.error().Text();
  EXPECT_EQ(*ids, (std::vector<std::string>{"a", "b", "b"}));
  ASSERT_TRUE(
      FetchModelsWithOptions(Context::Background(), server.url() + "/v1", "k", {}, "x-api-key").has_value());
  auto got = server.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "/v1/models");
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer k");
  EXPECT_EQ(got[0].Header("Accept"), "application/json");
  EXPECT_EQ(got[0].Header("X-Org"), "o1");
  EXPECT_EQ(got[1].path, "/v1/models");
  EXPECT_EQ(got[1].Header("x-api-key"), "k");
  EXPECT_EQ(got[1].Header("Authorization"), "");
}

TEST(FetchModels, Failures) {
  SSEServer server;
  std::string long_body = "  " + std::string(2000, 'e') + "  ";
  server.Push(ModelsJsonReply(long_body, 401));
  auto denied = FetchModelsWithOptions(Context::Background(), server.url(), "k", {}, "bearer");
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().Text(), "fetch models: status 401: " + std::string(512, 'e') + "...");
  ASSERT_NE(denied.error().As<ModelFetchStatusError>(), nullptr);
  EXPECT_EQ(denied.error().As<ModelFetchStatusError>()->body, std::string(512, 'e') + "...");

  // The key never comes back in the excerpt, nor can the body drive a terminal.
  SSEServer echo;
  echo.Push(ModelsJsonReply("{\"error\":\"key sk-live-123 has no quota\"}\n\x1b[1A\x1b[2K", 429));
  auto quota = FetchModelsWithOptions(Context::Background(), echo.url(), " sk-live-123 ", {}, "");
  ASSERT_FALSE(quota.has_value());
  EXPECT_EQ(quota.error().Text(),
            "fetch models: status 429: {\"error\":\"key [redacted] has no quota\"} \uFFFD[1A\uFFFD[2K");

  SSEServer blank;
  blank.Push(ModelsJsonReply("  ", 404));
  auto missing = FetchModelsWithOptions(Context::Background(), blank.url(), "", {}, "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "fetch models: status 404");
  {
    // Kept in English for the log in a Chinese interface too; a person's view says it
    // again in the interface's language.
    i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
    blank.Push(ModelsJsonReply("  ", 404));
    auto refused = FetchModelsWithOptions(Context::Background(), blank.url(), "", {}, "");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Text(), "fetch models: status 404");
    EXPECT_EQ(i18n::SayAgain(refused.error()), "获取模型列表失败：服务返回状态码 404");
    EXPECT_EQ(i18n::SayAgain(quota.error()), "获取模型列表失败：服务返回状态码 429：{\"error\":\"key [redacted] has no quota\"} \uFFFD[1A\uFFFD[2K");
    EXPECT_NE(refused.error().As<ModelFetchStatusError>(), nullptr);
  }
  EXPECT_FALSE(IsModelFetchEndpointMiss(denied.error()));

  for (int status : {404, 405, 500}) {
    SSEServer s;
    s.Push(ModelsJsonReply("nope", status));
    auto r = FetchModelsWithOptions(Context::Background(), s.url(), "", {}, "");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(IsModelFetchEndpointMiss(Errorf("wrapped: %w", r.error())), status != 500) << status;
  }

  SSEServer bad;
  bad.Push(ModelsJsonReply("{not json"));
  auto undecodable = FetchModelsWithOptions(Context::Background(), bad.url(), "", {}, "");
  ASSERT_FALSE(undecodable.has_value());
  EXPECT_TRUE(undecodable.error().Text().starts_with("fetch models: decode response: "))
      << undecodable.error().Text();

  auto malformed = FetchModelsWithOptions(Context::Background(), "http://x.invalid:8o8o/v1", "", {}, "");
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(
      malformed.error().Text(),
      R"(fetch models: build request: parse "http://x.invalid:8o8o/v1/models": invalid port ":8o8o" after host)");
  {
    // A person reads that the address is no valid one, the parser's words left to the log.
    i18n::testing::ScopedInterface zh(i18n::SimplifiedChinese());
    EXPECT_EQ(i18n::SayAgain(malformed.error()),
              "获取模型列表失败：无法构造请求：\"http://x.invalid:8o8o/v1/models\" 不是有效的地址");
  }

  SSEServer empty;
  empty.Push(ModelsJsonReply(R"({"data":[]})"));
  auto none = FetchModelsWithOptions(Context::Background(), empty.url(), "", {}, "");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// An address that answers as no API does (a base URL that names the provider's
// website, a proxy's page) is said as that, with what to check, in each language;
// the log keeps the client's English bytes. An answer that is JSON of another shape,
// or cut short, is the service's, and reads as the decoder says it.
TEST(FetchModels, AnAnswerThatIsNoAPIIsSaidAsThatWithTheLogsWordsKept) {
  const auto WebReply = [](int status, std::string type, std::string body) {
    Reply r = ModelsJsonReply(std::move(body), status);
    r.content_type = std::move(type);
    return r;
  };
  struct Case {
    const char* name;
    Reply reply;
    std::string log;  // the error's own text begins so
    const char* en;   // a person's words, the address as %s; null: no other words than the log's
    const char* zh;
    bool endpoint_miss = false;
  } cases[] = {
      {"web page",
       WebReply(200, "text/html; charset=utf-8", "<!DOCTYPE html>\n<html><body>Welcome</body></html>"),
       "fetch models: decode response: json: ",
       "fetch models: %s answered with a web page, not the model service's API — check the base URL",
       "获取模型列表失败：%s 返回的是网页，而不是模型服务的 API — 请检查基础 URL", false},
      // The page's markup tells it, whatever its type says.
      {"page typed as text", WebReply(200, "text/plain", "\n  <html lang=\"en\"><head></head></html>"),
       "fetch models: decode response: ",
       "fetch models: %s answered with a web page, not the model service's API — check the base URL",
       "获取模型列表失败：%s 返回的是网页，而不是模型服务的 API — 请检查基础 URL", false},
      {"plain text", WebReply(200, "text/plain", "It works!"), "fetch models: decode response: ",
       "fetch models: %s answered with something other than the model service's API — check the base URL",
       "获取模型列表失败：%s 返回的内容不是模型服务的 API — 请检查基础 URL", false},
      // A website's page for an address it has not: still a miss, so the next address
      // is tried; if it is the last, the person reads what came, not its markup.
      {"page not found", WebReply(404, "text/html", "<html><body>Not Found</body></html>"),
       "fetch models: status 404: <html><body>Not Found</body></html>",
       "fetch models: %s answered HTTP 404 with a web page, not the model service's API — check the base URL",
       "获取模型列表失败：%s 以 HTTP 404 返回了网页，而不是模型服务的 API — 请检查基础 URL", true},
      {"another shape", ModelsJsonReply(R"({"data":"none"})"), "fetch models: decode response: ", nullptr,
       nullptr, false},
      {"a list cut short", ModelsJsonReply("{\"data\": [{\"id\": \"a\"},\n"), "fetch models: decode response: ",
       nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    SSEServer server;
    server.Push(c.reply);
    const std::string address = server.url() + "/v1/models";
    auto got = FetchModelsWithOptions(Context::Background(), server.url() + "/v1", "", {}, "");
    ASSERT_FALSE(got.has_value()) << c.name;
    const Error& err = got.error();
    EXPECT_TRUE(err.Text().starts_with(c.log)) << c.name << ": " << err.Text();
    EXPECT_EQ(IsModelFetchEndpointMiss(Errorf("wrapped: %w", err)), c.endpoint_miss) << c.name;
    EXPECT_EQ(err.As<NotServiceAPI>() != nullptr, c.en != nullptr) << c.name;
    {
      i18n::testing::ScopedInterface english(i18n::English());
      EXPECT_EQ(i18n::SayAgain(err), c.en ? Sprintf(c.en, address) : err.Text()) << c.name;
    }
    i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
    EXPECT_TRUE(err.Text().starts_with(c.log)) << c.name << ": " << err.Text();
    const std::string said = i18n::SayAgain(err);
    if (c.en == nullptr) {
      EXPECT_TRUE(said.starts_with("获取模型列表失败：服务的回应不是模型列表：")) << c.name << ": " << said;
      continue;
    }
    EXPECT_EQ(said, Sprintf(c.zh, address)) << c.name;
    // The page is given every form, to say it again when its language changes.
    const auto forms = i18n::KeptForms(i18n::SaidForPerson(err), said);
    ASSERT_TRUE(forms.has_value()) << c.name;
    EXPECT_EQ(forms->en, Sprintf(c.en, address)) << c.name;
    EXPECT_NE(forms->tw.find("請檢查基礎 URL"), std::string::npos) << forms->tw;
  }
}

// A request that fails in transport, or an answer that breaks off, reads by its cause
// in Chinese, without the client's request line, which the log keeps.
TEST(FetchModels, ATransportFailureIsSaidByItsCause) {
  testpeers::ReservedPort nobody;
  const std::string url = "http://127.0.0.1:" + std::to_string(nobody.port());
  auto refused = FetchModelsWithOptions(Context::Background(), url, "", {}, "");
  ASSERT_FALSE(refused.has_value());
  SSEServer server;
  Reply cut;
  cut.content_type = "application/json";
  cut.pieces = {R"({"data":[{"id":"a"},)"};
  cut.end = Reply::End::kCut;
  server.Push(cut);
  auto broken = FetchModelsWithOptions(Context::Background(), server.url(), "", {}, "");
  ASSERT_FALSE(broken.has_value());
  struct Case {
    const Error& err;
    std::string log, zh;
  } cases[] = {
      {refused.error(),
       "fetch models: request failed: Get \"" + url + "/models\": ", "获取模型列表失败：请求未能完成："},
      {broken.error(), "fetch models: read response: ", "获取模型列表失败：无法读取服务的回应："},
  };
  for (const Case& c : cases) {
    i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
    EXPECT_TRUE(c.err.Text().starts_with(c.log)) << c.err.Text();
    const std::string said = i18n::SayAgain(c.err);
    EXPECT_TRUE(said.starts_with(c.zh)) << said;
    EXPECT_GT(said.size(), c.zh.size()) << said;
    for (const char* english : {"Get", "127.0.0.1", "http", "EOF"})
      EXPECT_EQ(said.find(english), std::string::npos) << said;
    i18n::testing::ScopedInterface english(i18n::English());
    EXPECT_EQ(i18n::SayAgain(c.err), c.err.Text());
  }
}

TEST(FetchModels, GoesThroughTheProvidersProxySettings) {
  // The test server stands in for the proxy: a request for another host arrives at
  // it in proxy form.
  SSEServer proxy;
  proxy.Push(ModelsJsonReply(R"({"data":[{"id":"via-proxy"}]})"));
  netclient::ProxySettings proxy_spec;
  proxy_spec.mode = "custom";
  proxy_spec.url = proxy.url();
  auto ids =
      FetchModelsWithOptions(Context::Background(), "http://models.example.invalid/v1", "", {}, "", proxy_spec);
  ASSERT_TRUE(ids.has_value()) << ids.error().Text();
  EXPECT_EQ(*ids, std::vector<std::string>{"via-proxy"});
  ASSERT_EQ(proxy.count(), 1u);
  EXPECT_EQ(proxy.received()[0].Header("Host"), "models.example.invalid");

  netclient::ProxySettings broken;
  broken.mode = "custom";
  auto refused = FetchModelsWithOptions(Context::Background(), "http://x.invalid", "", {}, "", broken);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "fetch models: network: network proxy server is required when proxy_mode = custom");
}

TEST(FetchModels, KeyHeaderModes) {
  struct Case {
    std::string_view address, mode;
    std::string header, value;
  } cases[] = {
      {"https://api.xiaomimimo.com/v1", "bearer", "Authorization", "Bearer k"},
      {"https://api.xiaomimimo.com/v1", "Bearer", "api-key", "k"},  // not the bearer mode: the host rule
      {"https://api.xiaomimimo.com/v1", "x-api-key", "x-api-key", "k"},
      {"https://llm.example.com", "", "Authorization", "Bearer k"},
  };
  for (const auto& c : cases) {
    netclient::Headers h;
    detail::applyModelFetchAPIKeyHeader(h, c.address, " k ", c.mode);
    ASSERT_EQ(h.Fields().size(), 1u) << c.mode;
    EXPECT_EQ(h.Get(c.header), c.value) << c.mode;
  }
  netclient::Headers none;
  detail::applyModelFetchAPIKeyHeader(none, "https://x", "  ", "bearer");
  EXPECT_TRUE(none.Fields().empty());
  EXPECT_EQ(detail::truncateFetchBody("  " + std::string(512, 'a') + " "), std::string(512, 'a'));
  std::string wide;
  for (int i = 0; i < 513; ++i) wide += "\u00e9";
  EXPECT_EQ(detail::truncateFetchBody(wide), wide.substr(0, 1024) + "...");
}

}  // namespace
}  // namespace kestrune::provider::openai
