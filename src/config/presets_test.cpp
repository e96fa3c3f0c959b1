#include "config/presets.h"

#include <gtest/gtest.h>

#include "config/effort.h"
#include "config/providers.h"
#include "config/vision.h"

namespace kestrune::config {
namespace {

TEST(CuratedProviderPresets, CatalogueInOrder) {
  struct Row {
    std::string_view id, label, key_env, kind, base_url;
  } want[] = {
      {"kimi-cn", "Kimi CN API", "KIMI_API_KEY", "openai", "https://api.moonshot.cn/v1"},
      {"kimi-global", "Kimi Global API", "MOONSHOT_API_KEY", "openai", "https://api.moonshot.ai/v1"},
      {"kimi-coding-plan", "Kimi Coding Plan", "KIMI_CODING_API_KEY", "anthropic", "https://api.kimi.com/coding/"},
      {"mimo-api", "MiMo API", "MIMO_API_KEY", "openai", "https://api.xiaomimimo.com/v1"},
      {"mimo-anthropic", "MiMo Anthropic", "MIMO_API_KEY", "anthropic", "https://api.xiaomimimo.com/anthropic"},
      {"mimo-token-plan-cn", "MiMo Token Plan CN", "MIMO_TOKEN_PLAN_API_KEY", "openai",
       "https://token-plan-cn.xiaomimimo.com/v1"},
      {"mimo-token-plan-cn-anthropic", "MiMo Token Plan CN Anthropic", "MIMO_TOKEN_PLAN_API_KEY", "anthropic",
       "https://token-plan-cn.xiaomimimo.com/anthropic"},
      {"mimo-token-plan-sgp", "MiMo Token Plan SGP", "MIMO_TOKEN_PLAN_API_KEY", "openai",
       "https://token-plan-sgp.xiaomimimo.com/v1"},
      {"mimo-token-plan-sgp-anthropic", "MiMo Token Plan SGP Anthropic", "MIMO_TOKEN_PLAN_API_KEY", "anthropic",
       "https://token-plan-sgp.xiaomimimo.com/anthropic"},
      {"mimo-token-plan-ams", "MiMo Token Plan AMS", "MIMO_TOKEN_PLAN_API_KEY", "openai",
       "https://token-plan-ams.xiaomimimo.com/v1"},
      {"mimo-token-plan-ams-anthropic", "MiMo Token Plan AMS Anthropic", "MIMO_TOKEN_PLAN_API_KEY", "anthropic",
       "https://token-plan-ams.xiaomimimo.com/anthropic"},
      {"minimax-cn-api", "MiniMax CN API", "MINIMAX_API_KEY", "openai", "https://api.minimaxi.com/v1"},
      {"minimax-global-api", "MiniMax Global API", "MINIMAX_API_KEY", "openai", "https://api.minimax.io/v1"},
      {"minimax-cn-anthropic", "MiniMax CN Anthropic", "MINIMAX_PLAN_API_KEY", "anthropic",
       "https://api.minimaxi.com/anthropic"},
      {"minimax-global-anthropic", "MiniMax Global Anthropic", "MINIMAX_API_KEY", "anthropic",
       "https://api.minimax.io/anthropic"},
      {"glm-cn", "GLM CN API", "GLM_API_KEY", "openai", "https://open.bigmodel.cn/api/paas/v4"},
      {"zai-global", "Z.AI Global API", "ZAI_API_KEY", "openai", "https://api.z.ai/api/paas/v4"},
      {"glm-coding-plan-cn", "GLM Coding Plan CN", "GLM_PLAN_API_KEY", "openai",
       "https://open.bigmodel.cn/api/coding/paas/v4"},
      {"glm-coding-plan-cn-anthropic", "GLM Coding Plan CN Anthropic", "GLM_PLAN_API_KEY", "anthropic",
       "https://open.bigmodel.cn/api/anthropic"},
      {"zai-coding-plan-global", "Z.AI Coding Plan Global", "ZAI_CODING_API_KEY", "openai",
       "https://api.z.ai/api/coding/paas/v4"},
      {"zai-coding-plan-global-anthropic", "Z.AI Coding Plan Global Anthropic", "ZAI_CODING_API_KEY", "anthropic",
       "https://api.z.ai/api/anthropic"},
      {"opencode-go", "OpenCode Go", "OPENCODE_GO_API_KEY", "openai", "https://opencode.ai/zen/go/v1"},
      {"opencode-go-anthropic", "OpenCode Go Anthropic", "OPENCODE_GO_API_KEY", "anthropic",
       "https://opencode.ai/zen/go"},
      {"opencode-zen-anthropic", "OpenCode Zen Anthropic", "OPENCODE_API_KEY", "anthropic", "https://opencode.ai/zen"},
      {"qwen-cn", "Qwen CN API", "QWEN_API_KEY", "openai", "https://dashscope.aliyuncs.com/compatible-mode/v1"},
      {"qwen-global", "Qwen Global API", "QWEN_API_KEY", "openai",
       "https://dashscope-intl.aliyuncs.com/compatible-mode/v1"},
      {"qwen-coding-plan-cn", "Qwen Coding Plan CN", "QWEN_CODING_API_KEY", "openai",
       "https://coding.dashscope.aliyuncs.com/v1"},
      {"qwen-coding-plan-cn-anthropic", "Qwen Coding Plan CN Anthropic", "QWEN_CODING_API_KEY", "anthropic",
       "https://coding.dashscope.aliyuncs.com/apps/anthropic"},
      {"qwen-coding-plan-global", "Qwen Coding Plan Global", "QWEN_CODING_API_KEY", "openai",
       "https://coding-intl.dashscope.aliyuncs.com/v1"},
      {"qwen-coding-plan-global-anthropic", "Qwen Coding Plan Global Anthropic", "QWEN_CODING_API_KEY", "anthropic",
       "https://coding-intl.dashscope.aliyuncs.com/apps/anthropic"},
      {"stepfun", "StepFun", "STEPFUN_API_KEY", "openai", "https://api.stepfun.com/step_plan/v1"},
      {"stepfun-anthropic", "StepFun Anthropic", "STEPFUN_API_KEY", "anthropic", "https://api.stepfun.com/step_plan"},
      {"novita", "NovitaAI", "NOVITA_API_KEY", "openai", "https://api.novita.ai/openai/v1"},
      {"gmi", "GMI Cloud", "GMI_API_KEY", "openai", "https://api.gmi-serving.com/v1"},
      {"vercel-ai-gateway", "Vercel AI Gateway", "AI_GATEWAY_API_KEY", "anthropic", "https://ai-gateway.vercel.sh"},
      {"huggingface", "HuggingFace Router", "HF_TOKEN", "openai", "https://router.huggingface.co/v1"},
      {"nvidia", "NVIDIA NIM", "NVIDIA_API_KEY", "openai", "https://integrate.api.nvidia.com/v1"},
      {"kilocode", "KiloCode", "KILOCODE_API_KEY", "openai", "https://api.kilo.ai/api/gateway"},
      {"ollama-cloud", "Ollama Cloud", "OLLAMA_API_KEY", "openai", "https://ollama.com/v1"},
  };
  const auto presets = CuratedProviderPresets();
  ASSERT_EQ(presets.size(), std::size(want));
  ASSERT_EQ(presets.size(), 39u);
  for (size_t i = 0; i < presets.size(); ++i) {
    const auto& p = presets[i];
    const auto& w = want[i];
    SCOPED_TRACE(w.id);
    EXPECT_EQ(p.id, w.id);
    EXPECT_EQ(p.label, w.label);
    EXPECT_EQ(p.key_env, w.key_env);
    EXPECT_FALSE(p.description.empty());
    ASSERT_EQ(p.entries.size(), 1u);
    const ProviderEntry& e = p.entries[0];
    EXPECT_EQ(e.name, w.id);
    EXPECT_EQ(e.kind, w.kind);
    EXPECT_EQ(e.base_url, w.base_url);
    EXPECT_EQ(e.api_key_env, w.key_env);
    EXPECT_EQ(e.preset_id, w.id);
    EXPECT_EQ(e.preset_version, 1);
    // Every entry lists its models and names one of them as the default.
    EXPECT_TRUE(e.model.empty());
    EXPECT_TRUE(e.HasModel(e.default_model)) << e.default_model;
    EXPECT_FALSE(e.vision);
    EXPECT_TRUE(e.chat_url.empty() && e.models_url.empty() && e.effort.empty() && !e.price);
    // Prices only on the MiMo presets, one per listed model.
    EXPECT_EQ(!e.prices.empty(), p.id.starts_with("mimo-"));
  }
  EXPECT_EQ(presets[0].description, "Moonshot Kimi China OpenAI-compatible API.");
  EXPECT_EQ(presets[38].description, "Hosted Ollama Cloud OpenAI-compatible endpoint with max reasoning effort.");
}

TEST(CuratedProviderPresets, SettingsOfSinglePresets) {
  auto get = [](std::string_view id) { return CuratedProviderPreset(id).first.entries.at(0); };
  const auto kimi = get("kimi-cn");
  EXPECT_EQ(kimi.reasoning_protocol, "none");
  EXPECT_EQ(kimi.balance_url, "https://api.moonshot.cn/v1/users/me/balance");
  EXPECT_EQ(kimi.context_window, 262144);
  EXPECT_EQ(kimi.vision_models, kimi.models);
  EXPECT_EQ(get("kimi-coding-plan").headers, (StringMap{{"User-Agent", "claude-code/0.1.0"}}));
  EXPECT_EQ(get("kimi-coding-plan").thinking, "adaptive");
  EXPECT_EQ(get("gmi").headers, (StringMap{{"User-Agent", "Kestrune"}}));
  EXPECT_EQ(get("minimax-cn-api").extra_body, (Json{{"reasoning_split", true}}));
  EXPECT_TRUE(get("minimax-global-anthropic").auth_header);
  EXPECT_TRUE(get("mimo-token-plan-cn").no_proxy);
  EXPECT_FALSE(get("mimo-token-plan-sgp").no_proxy);
  EXPECT_EQ(get("stepfun-anthropic").supported_efforts, (std::vector<std::string>{"low", "medium", "high"}));
  EXPECT_EQ(get("stepfun-anthropic").default_effort, "medium");
  EXPECT_FALSE(get("glm-coding-plan-cn").vision_models.has_value());
  EXPECT_EQ(get("glm-coding-plan-cn-anthropic").default_model, "glm-5.2[1m]");
  EXPECT_EQ(get("qwen-cn").context_window, 0);

  const auto mimo = get("mimo-api");
  EXPECT_EQ(mimo.prices, (std::map<std::string, Pricing>{{"mimo-v2.5-pro", {0.025, 3.0, 6.0, "¥"}},
                                                         {"mimo-v2.5", {0.02, 1.0, 2.0, "¥"}}}));
  EXPECT_EQ(mimo.vision_models, (std::vector<std::string>{"mimo-v2.5"}));
}

TEST(CuratedProviderPreset, LookupById) {
  auto [kimi, found] = CuratedProviderPreset("  Kimi-CN \t");
  EXPECT_TRUE(found);
  EXPECT_EQ(kimi.id, "kimi-cn");
  for (std::string_view miss : {"kimi", "", "kimi-cn-x", "kimi cn"}) {
    auto [preset, ok] = CuratedProviderPreset(miss);
    EXPECT_FALSE(ok) << miss;
    EXPECT_EQ(preset, ProviderPreset{}) << miss;
  }
}

TEST(CuratedProviderPresets, CopiesAreIndependent) {
  auto first = CuratedProviderPresets();
  auto& mimo = first[3].entries[0];
  ASSERT_EQ(mimo.name, "mimo-api");
  mimo.models.push_back("extra");
  mimo.prices["mimo-v2.5-pro"].input = 42;
  mimo.vision_models->clear();
  first[11].entries[0].extra_body["reasoning_split"] = false;
  first[21].entries[0].model_overrides["kimi-k2.6"].supported_efforts->push_back("max");
  first[0].label = "changed";

  auto [again, found] = CuratedProviderPreset("mimo-api");
  ASSERT_TRUE(found);
  EXPECT_EQ(again.entries[0].models, (std::vector<std::string>{"mimo-v2.5-pro", "mimo-v2.5"}));
  EXPECT_EQ(again.entries[0].prices["mimo-v2.5-pro"].input, 3.0);
  EXPECT_EQ(again.entries[0].vision_models->size(), 1u);
  auto second = CuratedProviderPresets();
  EXPECT_EQ(second[11].entries[0].extra_body["reasoning_split"], true);
  EXPECT_EQ(second[21].entries[0].model_overrides["kimi-k2.6"].supported_efforts->size(), 3u);
  EXPECT_EQ(second[0].label, "Kimi CN API");
}

TEST(CuratedProviderPresets, CloneCopiesNestedValuesAndDropsEmptyOnes) {
  ProviderPreset p{"x", "X", "d", "K", {}};
  ProviderEntry e;
  e.extra_body = Json{{"a", Json{{"b", Json::array({1, Json{{"c", "d"}}})}}}, {"flag", true}};
  e.vision_models = std::vector<std::string>{};
  p.entries = {e};
  ProviderPreset copy = detail::cloneProviderPreset(p);
  copy.entries[0].extra_body["a"]["b"][1]["c"] = "changed";
  EXPECT_EQ(p.entries[0].extra_body["a"]["b"][1]["c"], "d");
  EXPECT_EQ(copy.entries[0].extra_body["flag"], true);
  EXPECT_FALSE(copy.entries[0].vision_models.has_value());
  EXPECT_EQ(copy.entries[0].preset_id, "x");
  EXPECT_EQ(p.entries[0].preset_id, "");
  EXPECT_TRUE(detail::cloneAnyMap(Json::object()).is_null());
  EXPECT_TRUE(detail::cloneProviderEntry(ProviderEntry{}).extra_body.is_null());
}

TEST(CuratedProviderPresets, OpenCodeGoOverridesApplyOnResolution) {
  Config cfg;
  cfg.providers = {CuratedProviderPreset("opencode-go").first.entries[0]};
  auto pro = ResolveModel(cfg, "opencode-go/deepseek-v4-pro");
  ASSERT_TRUE(pro);
  EXPECT_EQ(pro->reasoning_protocol, "deepseek");
  EXPECT_EQ(pro->supported_efforts, (std::vector<std::string>{"disabled", "high", "max"}));
  EXPECT_EQ(EffortCapabilityForEntry(&*pro),
            (EffortCapability{true, {"auto", "disabled", "high", "max"}, "high"}));
  auto glm = ResolveModel(cfg, "opencode-go");
  ASSERT_TRUE(glm);
  EXPECT_EQ(glm->model, "glm-5.2");
  EXPECT_EQ(glm->reasoning_protocol, "");
  EXPECT_TRUE(glm->supported_efforts.empty());
  EXPECT_FALSE(EffectiveVision(*ResolveModel(cfg, "mimo-v2.5")));  // a relay, not MiMo's own host
}

}  // namespace
}  // namespace kestrune::config
