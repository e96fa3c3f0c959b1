#include "config/presets.h"

#include "base/strings.h"
#include "config/official_prices.h"
#include "config/vendor_hosts.h"

namespace kestrune::config {
namespace {

using Models = std::vector<std::string>;

const Models kKimiModels = {"kimi-k2.7-code", "kimi-k2.7-code-highspeed", "kimi-k2.6", "kimi-k2.5"};
const Models kMiMoModels = {"mimo-v2.5-pro", "mimo-v2.5"};
const Models kMiniMaxModels = {"MiniMax-M3", "MiniMax-M2.7", "MiniMax-M2.7-highspeed"};
const Models kGLMModels = {"glm-5.2", "glm-5.1",       "glm-5",          "glm-5-turbo", "glm-5v-turbo", "glm-4.7",
                           "glm-4.7-flash", "glm-4.7-flashx", "glm-4.6", "glm-4.5",  "glm-4.5-air",  "glm-4.5-flash"};
const Models kGLMCodingModels = {"glm-5.2", "glm-5.1", "glm-5", "glm-4.7"};
const Models kGLMCodingAnthropicModels = {"glm-5.2[1m]", "glm-5.2", "glm-5.1", "glm-5", "glm-4.7", "glm-4.5-air"};
const Models kQwenModels = {"qwen3.7-plus",     "qwen3.7-max",      "qwen3.6-plus", "qwen3.5-plus",
                            "qwen3-max-2026-01-23", "qwen3-coder-next", "qwen3-coder-plus", "MiniMax-M2.5",
                            "glm-5",            "glm-4.7",          "kimi-k2.5"};
const Models kQwenVisionModels = {"qwen3.7-plus", "qwen3.6-plus", "qwen3.5-plus", "kimi-k2.5"};
const Models kQwenCodingModels = {"qwen3.7-plus", "qwen3.6-plus",         "kimi-k2.5",        "glm-5",
                                  "MiniMax-M2.5", "qwen3.5-plus",         "qwen3-max-2026-01-23",
                                  "qwen3-coder-next", "qwen3-coder-plus", "glm-4.7"};
const Models kStepFunModels = {"step-3.7-flash", "step-3.5-flash", "step-3.5-flash-2603"};

std::string HTTPS(std::string_view host, std::string_view path = "") {
  return "https://" + std::string(host) + std::string(path);
}

// What sets one preset apart; everything else of its entry is empty.
struct PresetRow {
  std::string_view id, label, description, key_env, kind, host, path, default_model;
  Models models;
  std::optional<Models> vision_models;
  int64_t context_window = 0;
};

ProviderPreset makePreset(PresetRow s) {
  ProviderEntry e;
  e.name = std::string(s.id);
  e.kind = std::string(s.kind);
  e.base_url = HTTPS(s.host, s.path);
  e.default_model = std::string(s.default_model);
  e.models = std::move(s.models);
  e.vision_models = std::move(s.vision_models);
  e.context_window = s.context_window;
  e.api_key_env = std::string(s.key_env);
  ProviderPreset p{std::string(s.id), std::string(s.label), std::string(s.description), std::string(s.key_env), {}};
  p.entries.push_back(std::move(e));
  return p;
}

ProviderEntry& Entry(std::vector<ProviderPreset>& all) { return all.back().entries.front(); }

void Kimi(std::vector<ProviderPreset>& all) {
  for (auto [id, label, desc, key, host] :
       {std::tuple{"kimi-cn", "Kimi CN API", "Moonshot Kimi China OpenAI-compatible API.", "KIMI_API_KEY",
                   kMoonshotChinaHost},
        std::tuple{"kimi-global", "Kimi Global API", "Moonshot Kimi international OpenAI-compatible API.",
                   "MOONSHOT_API_KEY", kMoonshotGlobalHost}}) {
    all.push_back(makePreset({id, label, desc, key, "openai", host, "/v1", "kimi-k2.7-code", kKimiModels, kKimiModels,
                        262144}));
    Entry(all).reasoning_protocol = "none";
    Entry(all).balance_url = HTTPS(host, "/v1/users/me/balance");
  }
  all.push_back(makePreset({"kimi-coding-plan", "Kimi Coding Plan",
                      "Kimi Coding Plan via its dedicated Anthropic-compatible endpoint.", "KIMI_CODING_API_KEY",
                      "anthropic", kKimiCodingPlanHost, "/coding/", "kimi-for-coding", {"kimi-for-coding"},
                      Models{"kimi-for-coding"}, 262144}));
  Entry(all).thinking = "adaptive";
  Entry(all).headers = {{"User-Agent", "claude-code/0.1.0"}};
}

void MiMo(std::vector<ProviderPreset>& all) {
  struct Row {
    std::string_view id, label, description, key, kind, host, path;
    bool no_proxy;
  };
  const Row rows[] = {
      {"mimo-api", "MiMo API", "Xiaomi MiMo direct API with text and vision-capable models.", "MIMO_API_KEY",
       "openai", kMiMoAPIHost, "/v1", true},
      {"mimo-anthropic", "MiMo Anthropic", "Xiaomi MiMo direct Anthropic-compatible endpoint.", "MIMO_API_KEY",
       "anthropic", kMiMoAPIHost, "/anthropic", true},
      {"mimo-token-plan-cn", "MiMo Token Plan CN", "Xiaomi MiMo token-plan China endpoint.",
       "MIMO_TOKEN_PLAN_API_KEY", "openai", kMiMoTokenPlanChinaHost, "/v1", true},
      {"mimo-token-plan-cn-anthropic", "MiMo Token Plan CN Anthropic",
       "Xiaomi MiMo token-plan China Anthropic-compatible endpoint.", "MIMO_TOKEN_PLAN_API_KEY", "anthropic",
       kMiMoTokenPlanChinaHost, "/anthropic", true},
      {"mimo-token-plan-sgp", "MiMo Token Plan SGP", "Xiaomi MiMo token-plan Singapore endpoint.",
       "MIMO_TOKEN_PLAN_API_KEY", "openai", kMiMoTokenPlanSingaporeHost, "/v1", false},
      {"mimo-token-plan-sgp-anthropic", "MiMo Token Plan SGP Anthropic",
       "Xiaomi MiMo token-plan Singapore Anthropic-compatible endpoint.", "MIMO_TOKEN_PLAN_API_KEY", "anthropic",
       kMiMoTokenPlanSingaporeHost, "/anthropic", false},
      {"mimo-token-plan-ams", "MiMo Token Plan AMS", "Xiaomi MiMo token-plan Amsterdam endpoint.",
       "MIMO_TOKEN_PLAN_API_KEY", "openai", kMiMoTokenPlanAmsterdamHost, "/v1", false},
      {"mimo-token-plan-ams-anthropic", "MiMo Token Plan AMS Anthropic",
       "Xiaomi MiMo token-plan Amsterdam Anthropic-compatible endpoint.", "MIMO_TOKEN_PLAN_API_KEY", "anthropic",
       kMiMoTokenPlanAmsterdamHost, "/anthropic", false},
  };
  for (const auto& r : rows) {
    all.push_back(makePreset({r.id, r.label, r.description, r.key, r.kind, r.host, r.path, "mimo-v2.5-pro", kMiMoModels,
                        Models{"mimo-v2.5"}, 1048576}));
    ProviderEntry& e = Entry(all);
    if (r.kind == "anthropic") e.thinking = "adaptive";
    e.no_proxy = r.no_proxy;
    e.prices = detail::mimoDomesticPrices(e.models);
  }
}

void MiniMax(std::vector<ProviderPreset>& all) {
  all.push_back(makePreset({"minimax-cn-api", "MiniMax CN API", "MiniMax China OpenAI-compatible M-series API endpoint.",
                      "MINIMAX_API_KEY", "openai", kMiniMaxChinaHost, "/v1", "MiniMax-M3", kMiniMaxModels,
                      Models{"MiniMax-M3"}, 1048576}));
  Entry(all).extra_body = Json{{"reasoning_split", true}};
  all.push_back(makePreset({"minimax-global-api", "MiniMax Global API",
                      "MiniMax international OpenAI-compatible M-series API endpoint.", "MINIMAX_API_KEY", "openai",
                      kMiniMaxGlobalHost, "/v1", "MiniMax-M3", kMiniMaxModels, Models{"MiniMax-M3"}, 1048576}));
  Entry(all).extra_body = Json{{"reasoning_split", true}};
  all.push_back(makePreset({"minimax-cn-anthropic", "MiniMax CN Anthropic",
                      "MiniMax China Anthropic-compatible M-series endpoint.", "MINIMAX_PLAN_API_KEY", "anthropic",
                      kMiniMaxChinaHost, "/anthropic", "MiniMax-M3", kMiniMaxModels, Models{"MiniMax-M3"}, 1048576}));
  Entry(all).auth_header = true;
  all.push_back(makePreset({"minimax-global-anthropic", "MiniMax Global Anthropic",
                      "MiniMax international Anthropic-compatible endpoint with Bearer auth.", "MINIMAX_API_KEY",
                      "anthropic", kMiniMaxGlobalHost, "/anthropic", "MiniMax-M3", kMiniMaxModels,
                      Models{"MiniMax-M3"}, 1048576}));
  Entry(all).auth_header = true;
}

void GLM(std::vector<ProviderPreset>& all) {
  all.push_back(makePreset({"glm-cn", "GLM CN API", "Zhipu GLM China OpenAI-compatible API with thinking controls.",
                      "GLM_API_KEY", "openai", kZhipuChinaHost, "/api/paas/v4", "glm-5.2", kGLMModels,
                      Models{"glm-5v-turbo"}, 1000000}));
  all.push_back(makePreset({"zai-global", "Z.AI Global API", "Z.AI international OpenAI-compatible GLM API.",
                      "ZAI_API_KEY", "openai", kZhipuGlobalHost, "/api/paas/v4", "glm-5.2", kGLMModels,
                      Models{"glm-5v-turbo"}, 1000000}));
  all.push_back(makePreset({"glm-coding-plan-cn", "GLM Coding Plan CN", "Zhipu GLM China coding-plan endpoint.",
                      "GLM_PLAN_API_KEY", "openai", kZhipuChinaHost, "/api/coding/paas/v4", "glm-5.2",
                      kGLMCodingModels, std::nullopt, 1000000}));
  Entry(all).no_proxy = true;
  all.push_back(makePreset({"glm-coding-plan-cn-anthropic", "GLM Coding Plan CN Anthropic",
                      "Zhipu GLM China coding-plan Anthropic-compatible endpoint.", "GLM_PLAN_API_KEY", "anthropic",
                      kZhipuChinaHost, "/api/anthropic", "glm-5.2[1m]", kGLMCodingAnthropicModels, std::nullopt,
                      1000000}));
  Entry(all).auth_header = true;
  Entry(all).thinking = "adaptive";
  Entry(all).no_proxy = true;
  all.push_back(makePreset({"zai-coding-plan-global", "Z.AI Coding Plan Global", "Z.AI international coding-plan endpoint.",
                      "ZAI_CODING_API_KEY", "openai", kZhipuGlobalHost, "/api/coding/paas/v4", "glm-5.2",
                      kGLMCodingModels, std::nullopt, 1000000}));
  all.push_back(makePreset({"zai-coding-plan-global-anthropic", "Z.AI Coding Plan Global Anthropic",
                      "Z.AI international coding-plan Anthropic-compatible endpoint.", "ZAI_CODING_API_KEY",
                      "anthropic", kZhipuGlobalHost, "/api/anthropic", "glm-5.2[1m]", kGLMCodingAnthropicModels,
                      std::nullopt, 1000000}));
  Entry(all).auth_header = true;
  Entry(all).thinking = "adaptive";
}

ProviderModelOverride Override(std::string_view protocol, Models levels, std::string_view def) {
  return ProviderModelOverride{std::string(protocol), std::move(levels), std::string(def), std::nullopt};
}

void OpenCode(std::vector<ProviderPreset>& all) {
  all.push_back(makePreset({"opencode-go", "OpenCode Go", "OpenCode Go relay with per-model capability overrides.",
                      "OPENCODE_GO_API_KEY", "openai", kOpenCodeHost, "/zen/go/v1", "glm-5.2",
                      {"glm-5.2", "glm-5.1", "kimi-k2.7-code", "kimi-k2.6", "deepseek-v4-pro", "deepseek-v4-flash",
                       "mimo-v2.5-pro", "mimo-v2.5"},
                      std::nullopt, 128000}));
  Entry(all).model_overrides = {
      {"deepseek-v4-flash", Override("deepseek", {"disabled", "high", "max"}, "high")},
      {"deepseek-v4-pro", Override("deepseek", {"disabled", "high", "max"}, "high")},
      {"kimi-k2.6", Override("openai", {"low", "medium", "high"}, "high")},
      {"kimi-k2.7-code", Override("openai", {"low", "medium", "high"}, "high")},
  };
  all.push_back(makePreset({"opencode-go-anthropic", "OpenCode Go Anthropic",
                      "OpenCode Go subscription Anthropic-compatible route for Qwen and MiniMax models.",
                      "OPENCODE_GO_API_KEY", "anthropic", kOpenCodeHost, "/zen/go", "qwen3.7-plus",
                      {"qwen3.7-plus", "qwen3.7-max", "qwen3.6-plus", "minimax-m3", "minimax-m2.7", "minimax-m2.5"},
                      Models{"qwen3.7-plus", "qwen3.6-plus"}, 262144}));
  Entry(all).thinking = "adaptive";
  all.push_back(makePreset({"opencode-zen-anthropic", "OpenCode Zen Anthropic",
                      "OpenCode Zen Anthropic-compatible route for Claude and Qwen models.", "OPENCODE_API_KEY",
                      "anthropic", kOpenCodeHost, "/zen", "claude-sonnet-4-6",
                      {"claude-sonnet-4-6", "claude-opus-4-8", "claude-haiku-4-5", "qwen3.6-plus", "qwen3.5-plus",
                       "qwen3.6-plus-free"},
                      Models{"claude-sonnet-4-6", "claude-opus-4-8", "claude-haiku-4-5"}, 262144}));
}

void Qwen(std::vector<ProviderPreset>& all) {
  struct Row {
    std::string_view id, label, description, key, kind, host, path;
    const Models* models;
    bool no_proxy;
  };
  const Row rows[] = {
      {"qwen-cn", "Qwen CN API", "Alibaba DashScope China standard OpenAI-compatible endpoint.", "QWEN_API_KEY",
       "openai", kDashScopeChinaHost, "/compatible-mode/v1", &kQwenModels, true},
      {"qwen-global", "Qwen Global API", "Alibaba DashScope international standard OpenAI-compatible endpoint.",
       "QWEN_API_KEY", "openai", kDashScopeGlobalHost, "/compatible-mode/v1", &kQwenModels, false},
      {"qwen-coding-plan-cn", "Qwen Coding Plan CN", "Alibaba Cloud Qwen Coding Plan China endpoint.",
       "QWEN_CODING_API_KEY", "openai", kQwenCodingPlanChinaHost, "/v1", &kQwenCodingModels, true},
      {"qwen-coding-plan-cn-anthropic", "Qwen Coding Plan CN Anthropic",
       "Alibaba Cloud Qwen Coding Plan China Anthropic-compatible endpoint.", "QWEN_CODING_API_KEY", "anthropic",
       kQwenCodingPlanChinaHost, "/apps/anthropic", &kQwenCodingModels, true},
      {"qwen-coding-plan-global", "Qwen Coding Plan Global", "Alibaba Cloud Qwen Coding Plan international endpoint.",
       "QWEN_CODING_API_KEY", "openai", kQwenCodingPlanGlobalHost, "/v1", &kQwenCodingModels, false},
      {"qwen-coding-plan-global-anthropic", "Qwen Coding Plan Global Anthropic",
       "Alibaba Cloud Qwen Coding Plan international Anthropic-compatible endpoint.", "QWEN_CODING_API_KEY",
       "anthropic", kQwenCodingPlanGlobalHost, "/apps/anthropic", &kQwenCodingModels, false},
  };
  for (const auto& r : rows) {
    all.push_back(makePreset({r.id, r.label, r.description, r.key, r.kind, r.host, r.path, "qwen3.7-plus", *r.models,
                        kQwenVisionModels, 0}));
    if (r.kind == "anthropic") Entry(all).thinking = "adaptive";
    Entry(all).no_proxy = r.no_proxy;
  }
}

void StepFun(std::vector<ProviderPreset>& all) {
  all.push_back(makePreset({"stepfun", "StepFun", "StepFun coding-plan OpenAI-compatible endpoint.", "STEPFUN_API_KEY",
                      "openai", kStepFunHost, "/step_plan/v1", "step-3.7-flash", kStepFunModels, std::nullopt, 0}));
  Entry(all).supported_efforts = {"low", "medium", "high"};
  Entry(all).default_effort = "medium";
  all.push_back(makePreset({"stepfun-anthropic", "StepFun Anthropic", "StepFun coding-plan Anthropic-compatible endpoint.",
                      "STEPFUN_API_KEY", "anthropic", kStepFunHost, "/step_plan", "step-3.7-flash", kStepFunModels,
                      std::nullopt, 0}));
  Entry(all).thinking = "adaptive";
  Entry(all).supported_efforts = {"low", "medium", "high"};
  Entry(all).default_effort = "medium";
}

void Gateways(std::vector<ProviderPreset>& all) {
  all.push_back(makePreset({"novita", "NovitaAI", "NovitaAI OpenAI-compatible multi-model gateway.", "NOVITA_API_KEY",
                      "openai", kNovitaHost, "/openai/v1", "zai-org/glm-5.2",
                      {"zai-org/glm-5.2", "moonshotai/kimi-k2.7-code", "minimax/minimax-m3", "deepseek/deepseek-v4-pro",
                       "deepseek/deepseek-v4-flash", "qwen/qwen3.7-max", "qwen/qwen3.6-plus", "zai-org/glm-5v-turbo"},
                      std::nullopt, 0}));
  all.push_back(makePreset({"gmi", "GMI Cloud", "GMI Cloud direct multi-model OpenAI-compatible gateway.", "GMI_API_KEY",
                      "openai", kGMICloudHost, "/v1", "zai-org/GLM-5.2-FP8",
                      {"zai-org/GLM-5.2-FP8", "deepseek-ai/DeepSeek-V4-Pro", "deepseek-ai/DeepSeek-V4-Flash",
                       "moonshotai/Kimi-K2.7-Code", "anthropic/claude-sonnet-4.6", "openai/gpt-5.5"},
                      std::nullopt, 0}));
  Entry(all).headers = {{"User-Agent", "Kestrune"}};
  all.push_back(makePreset({"vercel-ai-gateway", "Vercel AI Gateway", "Vercel AI Gateway via Anthropic-compatible Messages API.",
                      "AI_GATEWAY_API_KEY", "anthropic", kVercelAIGatewayHost, "", "anthropic/claude-sonnet-4.6",
                      {"anthropic/claude-sonnet-4.6", "anthropic/claude-opus-4.8", "openai/gpt-5.4",
                       "openai/gpt-5.4-pro", "moonshotai/kimi-k2.7-code", "zai/glm-5.2", "deepseek/deepseek-v4-pro"},
                      Models{"anthropic/claude-sonnet-4.6", "anthropic/claude-opus-4.8", "openai/gpt-5.4",
                             "openai/gpt-5.4-pro", "moonshotai/kimi-k2.7-code"},
                      1000000}));
  Entry(all).auth_header = true;
  all.push_back(makePreset({"huggingface", "HuggingFace Router", "HuggingFace Inference Router OpenAI-compatible endpoint.",
                      "HF_TOKEN", "openai", kHuggingFaceRouterHost, "/v1", "zai-org/GLM-5.2",
                      {"zai-org/GLM-5.2", "deepseek-ai/DeepSeek-V3.2", "Qwen/Qwen3.5-72B-Instruct"}, std::nullopt, 0}));
  all.push_back(makePreset({"nvidia", "NVIDIA NIM", "NVIDIA NIM OpenAI-compatible accelerated inference endpoint.",
                      "NVIDIA_API_KEY", "openai", kNVIDIANIMHost, "/v1", "nvidia/nemotron-3-nano-30b-a3b",
                      {"nvidia/nemotron-3-nano-30b-a3b", "nvidia/nemotron-3-super-120b-a12b",
                       "nvidia/nemotron-3-ultra-550b-a55b", "deepseek-ai/deepseek-v4-pro", "qwen/qwen3.5-397b-a17b"},
                      std::nullopt, 0}));
  all.push_back(makePreset({"kilocode", "KiloCode", "Kilo Code gateway OpenAI-compatible endpoint.", "KILOCODE_API_KEY",
                      "openai", kKiloCodeHost, "/api/gateway", "kilo/auto", {"kilo/auto"}, std::nullopt, 0}));
  all.push_back(makePreset({"ollama-cloud", "Ollama Cloud",
                      "Hosted Ollama Cloud OpenAI-compatible endpoint with max reasoning effort.", "OLLAMA_API_KEY",
                      "openai", kOllamaCloudHost, "/v1", "glm-5.2",
                      {"glm-5.2", "kimi-k2.7-code", "deepseek-v4-pro", "deepseek-v4-flash", "minimax-m3",
                       "nemotron-3-nano:30b", "qwen3-coder-next"},
                      std::nullopt, 0}));
}

// Built on first use and only read afterwards (a function-local static is built
// once, also when several threads ask at the same time).
const std::vector<ProviderPreset>& Catalogue() {
  static const std::vector<ProviderPreset> catalogue = [] {
    std::vector<ProviderPreset> all;
    Kimi(all);
    MiMo(all);
    MiniMax(all);
    GLM(all);
    OpenCode(all);
    Qwen(all);
    StepFun(all);
    Gateways(all);
    return all;
  }();
  return catalogue;
}

}  // namespace

std::vector<ProviderPreset> CuratedProviderPresets() {
  std::vector<ProviderPreset> out;
  for (const auto& p : Catalogue()) out.push_back(detail::cloneProviderPreset(p));
  return out;
}

std::pair<ProviderPreset, bool> CuratedProviderPreset(std::string_view id) {
  const std::string want = strings::ToLower(strings::TrimSpace(id));
  for (const auto& p : Catalogue()) {
    if (p.id == want) return {detail::cloneProviderPreset(p), true};
  }
  return {ProviderPreset{}, false};
}

namespace detail {

Json cloneAnyMap(const Json& map) {
  if (!map.is_object() || map.empty()) return Json();
  return map;  // a Json value owns its nested objects and arrays: copying it is deep
}

ProviderEntry cloneProviderEntry(const ProviderEntry& entry) {
  ProviderEntry out = entry;  // every list and map of the record is held by value
  if (out.vision_models && out.vision_models->empty()) out.vision_models.reset();
  out.extra_body = cloneAnyMap(entry.extra_body);
  return out;
}

ProviderPreset cloneProviderPreset(const ProviderPreset& preset) {
  ProviderPreset out{preset.id, preset.label, preset.description, preset.key_env, {}};
  for (const auto& e : preset.entries) {
    ProviderEntry copy = cloneProviderEntry(e);
    copy.preset_id = preset.id;
    copy.preset_version = kCuratedPresetVersion;
    out.entries.push_back(std::move(copy));
  }
  return out;
}

}  // namespace detail
}  // namespace kestrune::config
