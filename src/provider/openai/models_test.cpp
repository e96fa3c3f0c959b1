#include <gtest/gtest.h>

#include "i18n/messages.h"
#include "i18n/shown.h"
#include "i18n/testing.h"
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

  SSEServer empty;
  empty.Push(ModelsJsonReply(R"({"data":[]})"));
  auto none = FetchModelsWithOptions(Context::Background(), empty.url(), "", {}, "");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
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
