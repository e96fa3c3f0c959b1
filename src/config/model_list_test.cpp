/*
 * Checks the way from a provider's settings to its model list: the candidate addresses made from a
 * base URL, the key header chosen by kind, and the fetch against a server on loopback. The fetch
 * tests go through one helper that builds the request first, so errors in the settings and
 * failures of the server come back the same way. The server records each path and its headers,
 * which lets a test check the order of the attempts and not just the result.
 */
#include "config/model_list.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

#include "config/stored_credentials_test.h"
#include "netclient/serve_test.h"
#include "provider/openai/client.h"
#include "provider/openai/model_fetch.h"

namespace kestrune::config {
namespace {

using provider::openai::BuildModelFetchURLs;

// What the settings pages do: the request from the entry, then the fetch.
Result<std::vector<std::string>> FetchModels(const Context& ctx, const ProviderEntry& entry) {
  auto request = ModelFetchRequestFor(entry);
  if (!request) return std::unexpected(request.error());
  return provider::openai::FetchModels(ctx, *request);
}

TEST(BuildModelFetchURLs, Candidates) {
  const std::string S = "https://h.test";
  using V = std::vector<std::string>;
  // The expected addresses stand in the order they are tried. A base ending in /v1 gives one
  // address, other bases give /models and /v1/models. Endings such as /anthropic or /coding add
  // the same two with the ending removed, so /zen/go//anthropic also leads to /zen/go/models. A
  // models_url that is not blank replaces them all.
  struct Case {
    std::string base, models_url;
    V want;
  } cases[] = {
      {S + "/v1/", "", {S + "/v1/models"}},
      {S + "/api/paas/v4", "", {S + "/api/paas/v4/models", S + "/api/paas/v4/v1/models"}},
      {S + "/anthropic", "", {S + "/anthropic/models", S + "/anthropic/v1/models", S + "/models", S + "/v1/models"}},
      {S + "/api/coding/paas/v4", "", {S + "/api/coding/paas/v4/models", S + "/api/coding/paas/v4/v1/models"}},
      {S + "/apps/anthropic", "",
       {S + "/apps/anthropic/models", S + "/apps/anthropic/v1/models", S + "/models", S + "/v1/models"}},
      {S + "/coding//", "", {S + "/coding/models", S + "/coding/v1/models", S + "/models", S + "/v1/models"}},
      {S + "/zen/go//anthropic", "",
       {S + "/zen/go//anthropic/models", S + "/zen/go//anthropic/v1/models", S + "/zen/go/models",
        S + "/zen/go/v1/models"}},
      {"/claude", "", {"/claude/models", "/claude/v1/models"}},
      {S + "/v", "", {S + "/v/models", S + "/v/v1/models"}},
      {S + "/v1beta", "", {S + "/v1beta/models", S + "/v1beta/v1/models"}},
      {S + "/v2", "", {S + "/v2/models", S + "/v2/v1/models"}},
      {S, "", {S + "/models", S + "/v1/models"}},
      {"", "  https://m.test/list  ", {"https://m.test/list"}},
      {S + "/v1", " x ", {"x"}},
  };
  for (const auto& c : cases) {
    auto got = BuildModelFetchURLs(c.base, c.models_url);
    // Reading *got without a value would be undefined, so a failed case ends the test here.
    ASSERT_TRUE(got) << c.base;
    EXPECT_EQ(*got, c.want) << c.base;
  }
  // A base of only blanks and slashes counts as empty, and a blank models_url does not stand in
  // for it.
  for (std::string_view blank : {"", "  ", " // "}) {
    auto got = BuildModelFetchURLs(blank, " ");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "fetch models: base_url is required");
  }
}

TEST(ModelFetchAuthMode, ByKind) {
  ProviderEntry p;
  p.kind = " Anthropic ";
  EXPECT_EQ(detail::modelFetchAuthMode(p), "x-api-key");
  p.auth_header = true;
  EXPECT_EQ(detail::modelFetchAuthMode(p), "bearer");
  // auth_header is still true here, so the empty result shows that the kind is looked at first.
  p.kind = "openai";
  EXPECT_EQ(detail::modelFetchAuthMode(p), "");
}

// A model service on loopback answering each path with a fixed status, and
// remembering what it was asked.
class ModelServer {
 public:
  explicit ModelServer(std::map<std::string, int> statuses) : statuses_(std::move(statuses)) {
    // The pattern matches every path, so addresses without a configured status are recorded too
    // before they get their 404.
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on the server's threads while the test reads the lists, so both sides
      // take the lock.
      std::lock_guard lock(mu_);
      asked_.push_back(req.path);
      // An absent header reads as empty, so "|sk-1|e" means no Authorization, the key in
      // x-api-key, and the extra header "e".
      auth_.push_back(req.get_header_value("Authorization") + "|" + req.get_header_value("x-api-key") + "|" +
                      req.get_header_value("X-Extra"));
      auto it = statuses_.find(req.path);
      res.status = it == statuses_.end() ? 404 : it->second;
      // The ids are served as m2, m1, so a test can tell that the fetch sorts them.
      res.set_content(res.status == 200 ? R"({"data":[{"id":"m2"},{"id":"m1"}]})" : "failure " + req.path,
                      "application/json");
    });
    port_ = serving_.Start();
  }
  // Serving has to end in the destructor's body: mu_, asked_ and auth_ are declared after serving_
  // and so are destroyed before it, though the handler uses them.
  ~ModelServer() { serving_.Stop(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  std::vector<std::string> auth() {
    std::lock_guard lock(mu_);
    return auth_;
  }

 private:
  std::map<std::string, int> statuses_;
  httplib::Server server_;
  int port_ = 0;
  // Declared after server_, which it refers to, so that the server is built first and destroyed
  // last.
  testpeers::ServeThread serving_{server_};
  std::mutex mu_;
  std::vector<std::string> asked_;
  std::vector<std::string> auth_;
};

ProviderEntry Entry(std::string base_url) {
  ProviderEntry p;
  p.name = "local";
  p.kind = "anthropic";
  p.base_url = std::move(base_url);
  p.api_key_env = "KX_MODELS_KEY";
  p.headers = {{"X-Extra", "e"}};
  return p;
}

TEST(FetchModels, TriesCandidatesInTurn) {
  // Only the third candidate succeeds. The first two get 404, and the fourth, /v1/models, is never
  // asked.
  ModelServer server({{"/models", 200}});
  testing::StoredCredentials store{{"KX_MODELS_KEY", "sk-1"}};
  auto ids = FetchModels(Context::Background(), Entry(server.url() + "/anthropic"));
  ASSERT_TRUE(ids) << ids.error().Text();
  EXPECT_EQ(*ids, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(server.asked(), (std::vector<std::string>{"/anthropic/models", "/anthropic/v1/models", "/models"}));
  EXPECT_EQ(server.auth().back(), "|sk-1|e");  // an anthropic entry without auth_header sends x-api-key
}

TEST(FetchModels, PrefersARealFailureOverMisses) {
  // The base /a/anthropic gives four candidates, of which /a/v1/models is the last. Three misses
  // and one 500 have to be reported as the 500.
  ModelServer server({{"/a/v1/models", 500}});
  auto failed = FetchModels(Context::Background(), Entry(server.url() + "/a/anthropic"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(server.asked().size(), 4u);
  ASSERT_NE(failed.error().As<provider::openai::ModelFetchStatusError>(), nullptr);
  EXPECT_EQ(failed.error().As<provider::openai::ModelFetchStatusError>()->status, 500);

  // Only misses: the last one.
  ModelServer misses({});
  auto missed = FetchModels(Context::Background(), Entry(misses.url() + "/b/anthropic"));
  ASSERT_FALSE(missed);
  ASSERT_NE(missed.error().As<provider::openai::ModelFetchStatusError>(), nullptr);
  EXPECT_TRUE(provider::openai::IsModelFetchEndpointMiss(missed.error()));
  // The path in the text tells which miss was kept: /b/v1/models is the last of the four
  // candidates.
  EXPECT_NE(missed.error().Text().find("/b/v1/models"), std::string::npos) << missed.error().Text();
}

TEST(FetchModels, PreconditionsBeforeAnyRequest) {
  // The address is checked before the key, so the message is about base_url.
  ProviderEntry none = Entry("");
  EXPECT_EQ(FetchModels(Context::Background(), none).error().Text(),
            "fetch models: provider \"local\" has no base_url");
  ProviderEntry keyless = Entry("https://api.example.test/v1");
  EXPECT_EQ(FetchModels(Context::Background(), keyless).error().Text(),
            "fetch models: provider \"local\" has no API key (set KX_MODELS_KEY in .env)");
}

}  // namespace
}  // namespace kestrune::config
