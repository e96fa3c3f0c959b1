/*
 * Checks how the knowledge model is chosen, which error each refusal gives and what the
 * fingerprint depends on. The resolving tests start from Settings(), change the knowledge settings
 * or a provider, and compare the result with literal values. The order of the providers in
 * Settings() matters, as some tests reach "loop" by its index. The deepseek entries count as
 * configured only where a test stores their key, while the Local() entries resolve without one.
 */
#include "config/knowledge_model.h"

#include <gtest/gtest.h>

#include <array>

#include "base/hash.h"
#include "base/strings.h"
#include "config/stored_credentials_test.h"
#include "i18n/messages.h"
#include "i18n/testing.h"

namespace kestrune::config {
namespace {

// Leaves every field but name, kind, address and models at its default, which is why the exact
// record in the Fingerprint test shows empty, zero and false values.
ProviderEntry Local(std::string name, std::string base_url, std::vector<std::string> models) {
  ProviderEntry p;
  p.name = std::move(name);
  p.kind = "openai";
  p.base_url = std::move(base_url);
  p.models = std::move(models);
  return p;
}

Config Settings() {
  Config cfg = Default();  // deepseek-flash and deepseek-pro, which need a key
  cfg.providers.push_back(Local("lan", "http://192.168.1.10:8000/v1", {"l1"}));
  // Index 3, after the two defaults and "lan"; the vision and fingerprint tests change this entry
  // by that index, so a provider added before it would break them.
  cfg.providers.push_back(Local("loop", "http://127.0.0.1:11434/v1", {"q1", "q2"}));
  // A name under .localhost and, next, a bracketed IPv6 address: two further spellings of this
  // machine that the boundary test expects to be local.
  cfg.providers.push_back(Local("dev", "http://models.localhost/v1", {"d1"}));
  cfg.providers.push_back(Local("v6", "http://[::1]:8000/v1", {"s1"}));
  return cfg;
}

// Spaces and letter case in the mode are ignored, and an unknown mode falls back to follow_session
// instead of failing.
TEST(KnowledgeModel, NormalizedConfig) {
  struct Case {
    std::string mode, model;
    KnowledgeModelConfig want;
  } cases[] = {
      {" Fixed ", " loop/q1 ", {"fixed", "loop/q1"}},
      {"fixed", "  ", {"follow_session", ""}},
      {"manual", "loop/q1", {"follow_session", ""}},
      {"", "loop/q1", {"follow_session", ""}},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.knowledge = {c.mode, c.model};
    EXPECT_EQ(NormalizedKnowledgeModelConfig(&cfg), c.want) << c.mode;
  }
  EXPECT_EQ(NormalizedKnowledgeModelConfig(nullptr), (KnowledgeModelConfig{"follow_session", ""}));
}

TEST(KnowledgeModel, ModeAndErrors) {
  // Gives the deepseek entries their key; without it the case that resolves deepseek-pro would
  // fail as not configured.
  testing::StoredCredentials store{{"DEEPSEEK_API_KEY", "sk"}};
  // An empty want_error marks a case that must succeed. In the others want_mode and want_ref are
  // not looked at.
  struct Case {
    std::string_view name;
    std::string mode, model;
    std::string_view session, override_ref;
    std::string_view want_mode, want_ref, want_error;
  } cases[] = {
      {"follow", "", "", " loop/q2 ", "", "follow_session", "loop/q2", ""},
      {"fixed beats the session", "Fixed", " deepseek-pro ", "loop/q2", "", "fixed", "deepseek-pro/deepseek-v4-pro",
       ""},
      {"override beats fixed", "fixed", "loop/q1", "loop/q2", " dev ", "override", "dev/d1", ""},
      {"fixed without model", "fixed", " ", "loop/q2", "", "", "",
       "fixed knowledge model requires a configured model reference"},
      {"fixed without model, override", "fixed", "", "", "loop", "override", "loop/q1", ""},
      {"invalid mode even with override", "manual", "", "loop", "loop", "", "", "knowledge model mode is invalid"},
      {"no session", "follow_session", "", "  ", "", "", "",
       "knowledge model selection required: no current session model is available"},
      {"unknown", "", "", "nope", "", "", "", "knowledge model \"nope\" is unavailable"},
  };
  for (const auto& c : cases) {
    // A fresh config for each case, so that no setting carries over from the one before.
    Config cfg = Settings();
    cfg.knowledge = {c.mode, c.model};
    auto got = ResolveKnowledgeModel(&cfg, c.session, c.override_ref);
    if (!c.want_error.empty()) {
      // ASSERT ends the test here, since error() must not be read from a result that holds a
      // value.
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.want_error) << c.name;
      continue;
    }
    // The streamed error is evaluated only when the assertion fails, so it is not read from a good
    // result.
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->mode, c.want_mode) << c.name;
    EXPECT_EQ(got->model_ref, c.want_ref) << c.name;
  }
  EXPECT_EQ(ResolveKnowledgeModel(nullptr, "loop", "").error().Text(),
            "knowledge model configuration is unavailable");
}

// Why no knowledge model could be chosen, as a person reads it in each interface
// language; the reference given stays as it was.
TEST(KnowledgeModel, ARefusedChoiceIsSaidInTheInterfacesLanguage) {
  // No key is stored in this test, so the deepseek-flash case gets past the lookup and stops at
  // the not-configured message.
  struct Case {
    std::string mode, model, session, override_ref;
    std::array<std::string, 3> want;  // English, Simplified and Traditional Chinese
  } cases[] = {
      {"manual", "", "loop", "", {"knowledge model mode is invalid", "知识整理模型的选择方式无效", "知識整理模型的選擇方式無效"}},
      {"fixed", " ", "loop", "",
       {"fixed knowledge model requires a configured model reference", "固定的知识整理模型需要先在设置中指定模型",
        "固定的知識整理模型需要先在設定中指定模型"}},
      {"", "", " ", "",
       {"knowledge model selection required: no current session model is available",
        "需要选择知识整理模型：当前会话没有可用的模型", "需要選擇知識整理模型：目前工作階段沒有可用的模型"}},
      {"", "", "nope", "",
       {R"(knowledge model "nope" is unavailable)", R"(知识整理模型 "nope" 不可用)", R"(知識整理模型 "nope" 無法使用)"}},
      {"", "", "deepseek-flash", "",
       {R"(knowledge model "deepseek-flash" is not configured)", R"(知识整理模型 "deepseek-flash" 尚未配置)",
        R"(知識整理模型 "deepseek-flash" 尚未設定)"}},
  };
  // Kept in the same order as want, because the index lang reads both.
  const i18n::Messages* languages[] = {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()};
  for (const Case& c : cases) {
    for (size_t lang = 0; lang < std::size(languages); ++lang) {
      SCOPED_TRACE(c.want[lang]);
      // Lives to the end of the loop body, so both the call and Text() run under this language.
      i18n::testing::ScopedInterface said(*languages[lang]);
      Config cfg = Settings();
      cfg.knowledge = {c.mode, c.model};
      auto got = ResolveKnowledgeModel(&cfg, c.session, c.override_ref);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want[lang]);
    }
  }
  // Checked apart from the table, whose loop passes a real config each time.
  i18n::testing::ScopedInterface chinese(i18n::TraditionalChinese());
  EXPECT_EQ(ResolveKnowledgeModel(nullptr, "loop", "").error().Text(), "知識整理模型的設定無法使用");
}

TEST(KnowledgeModel, NotConfiguredAndIncompleteIdentity) {
  Config cfg = Settings();
  EXPECT_EQ(ResolveKnowledgeModel(&cfg, "deepseek-flash", "").error().Text(),
            "knowledge model \"deepseek-flash\" is not configured");
  // The blank name trims to "", so the reference would read "/only-here" and is refused.
  ProviderEntry nameless = Local("  ", "http://127.0.0.1:1/v1", {"only-here"});
  cfg.providers.push_back(nameless);
  EXPECT_EQ(ResolveKnowledgeModel(&cfg, "only-here", "").error().Text(), "knowledge model identity is incomplete");
  // With no model the reference would read "empty/", which fails at the other end of the same
  // check.
  ProviderEntry modelless = Local("empty", "http://127.0.0.1:1/v1", {});
  cfg.providers.push_back(modelless);
  EXPECT_EQ(ResolveKnowledgeModel(&cfg, "empty", "").error().Text(), "knowledge model identity is incomplete");
}

TEST(KnowledgeModel, BoundaryVisionAndJson) {
  Config cfg = Settings();
  // An address without a usable host must still resolve and count as external, not fail.
  cfg.providers.push_back(Local("bad", "::not a url", {"b1"}));
  // "lan" is the telling case: a private address may go without a key, yet it is external here,
  // because only loopback counts as local.
  struct Case {
    std::string_view ref, boundary;
  } cases[] = {{"loop", "local"}, {"dev", "local"}, {"v6", "local"}, {"lan", "external"}, {"bad", "external"}};
  for (const auto& c : cases) {
    auto got = ResolveKnowledgeModel(&cfg, c.ref, "");
    ASSERT_TRUE(got) << c.ref << ": " << got.error().Text();
    EXPECT_EQ(got->boundary, c.boundary) << c.ref;
  }

  // The list says "Q2" while the model is "q2", so vision comes out true only if the match ignores
  // letter case.
  cfg.providers[3].vision_models = std::vector<std::string>{"Q2"};
  auto got = ResolveKnowledgeModel(&cfg, "loop/q2", "");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->vision);
  EXPECT_EQ(got->provider, "loop");
  EXPECT_EQ(got->model, "q2");
  EXPECT_EQ(got->entry.name, "loop");
  Json j = *got;
  // Compares the whole text, so the order of the members and the absence of entry are checked as
  // well.
  EXPECT_EQ(MustMarshal(j), R"({"mode":"follow_session","modelRef":"loop/q2","provider":"loop","model":"q2",)"
                            R"("vision":true,"boundary":"local","configFingerprint":")" +
                                got->config_fingerprint + R"("})");
}

TEST(KnowledgeModel, Fingerprint) {
  // Resolves loop/q1 after one change to a fresh config, so a result differs from base by that
  // change alone. The change runs after the knowledge settings are filled in and can overwrite
  // them, as the "mode spelling" case does.
  auto fingerprint = [](const std::function<void(Config&, ProviderEntry&)>& change) {
    Config cfg = Settings();
    cfg.knowledge = {"fixed", "loop/q1"};
    change(cfg, cfg.providers[3]);
    auto got = ResolveKnowledgeModel(&cfg, "", "");
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void. A failure is
    // recorded and the lambda goes on to return "".
    EXPECT_TRUE(got) << got.error().Text();
    return got ? got->config_fingerprint : std::string();
  };
  const std::string base = fingerprint([](Config&, ProviderEntry&) {});
  // The exact record: members in order, compact, HTML characters escaped.
  const std::string record =
      R"({"preferenceMode":"fixed","preferenceRef":"loop/q1","selectionMode":"fixed","modelRef":"loop/q1",)"
      R"("kind":"openai","baseUrl":"http://127.0.0.1:11434/v1","chatUrl":"","vision":false,"visionModels":null,)"
      R"("visionDetail":"","contextWindow":0,"noProxy":false})";
  // Ties the hash to the literal text: a changed member name, order or default fails here even
  // when the fingerprints still agree with one another.
  EXPECT_EQ(base, Sha256Hex(record));
  EXPECT_EQ(base.size(), 64u);

  // The three characters must enter the hash in their escaped form; the rest of the record stays
  // as above, so only chatUrl is replaced in it.
  auto escaped = fingerprint([](Config&, ProviderEntry& p) { p.chat_url = "<&>"; });
  EXPECT_EQ(escaped, Sha256Hex(strings::ReplaceAll(record, R"("chatUrl":"")",
                                                   R"("chatUrl":"\u003c\u0026\u003e")")));

  // same is true for changes that must leave the fingerprint as it is and false for those that
  // must alter it. Even a slash added to the base address counts as a change.
  struct Case {
    std::string_view name;
    std::function<void(Config&, ProviderEntry&)> change;
    bool same;
  } cases[] = {
      {"key", [](Config&, ProviderEntry& p) { p.api_key = "sk"; p.api_key_env = "K"; }, true},
      {"prices", [](Config&, ProviderEntry& p) { p.price = Pricing{1, 2, 3, "$"}; }, true},
      {"headers and effort", [](Config&, ProviderEntry& p) { p.headers = {{"a", "b"}}; p.effort = "high"; }, true},
      {"mode spelling", [](Config& c, ProviderEntry&) { c.knowledge.model_mode = " FIXED "; }, true},
      {"context window", [](Config&, ProviderEntry& p) { p.context_window = 1000; }, false},
      {"no_proxy", [](Config&, ProviderEntry& p) { p.no_proxy = true; }, false},
      {"chat_url", [](Config&, ProviderEntry& p) { p.chat_url = "http://127.0.0.1:1/c"; }, false},
      {"vision detail", [](Config&, ProviderEntry& p) { p.vision_detail = "low"; }, false},
      {"base url", [](Config&, ProviderEntry& p) { p.base_url += "/"; }, false},
  };
  for (const auto& c : cases) EXPECT_EQ(fingerprint(c.change) == base, c.same) << c.name;

  // The order of the list must not matter, but a filled list must still differ from none.
  auto ab = fingerprint([](Config&, ProviderEntry& p) { p.vision_models = std::vector<std::string>{"b", "a"}; });
  auto ba = fingerprint([](Config&, ProviderEntry& p) { p.vision_models = std::vector<std::string>{"a", "b"}; });
  EXPECT_EQ(ab, ba);
  EXPECT_NE(ab, base);
  // An empty list is no list.
  EXPECT_EQ(fingerprint([](Config&, ProviderEntry& p) { p.vision_models = std::vector<std::string>{}; }), base);
}

}  // namespace
}  // namespace kestrune::config
