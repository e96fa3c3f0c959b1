// The published host names of the outside services the configuration knows by name:
// the built-in providers, the provider presets, the key rule and the official price
// and vision rules all read them from here, so one change of a vendor's address
// reaches every rule. Each is the host alone (no scheme, no path, lower case).
#pragma once

#include <string_view>

namespace kestrune::config {

// DeepSeek's API (the built-in providers; the official DeepSeek prices).
inline constexpr std::string_view kDeepSeekAPIHost = "api.deepseek.com";
inline constexpr std::string_view kDeepSeekBaseURL = "https://api.deepseek.com";
inline constexpr std::string_view kDeepSeekBalanceURL = "https://api.deepseek.com/user/balance";

// OpenAI's API.
inline constexpr std::string_view kOpenAIAPIHost = "api.openai.com";

// Moonshot's Kimi API in China and internationally, and Kimi's coding-plan service.
inline constexpr std::string_view kMoonshotChinaHost = "api.moonshot.cn";
inline constexpr std::string_view kMoonshotGlobalHost = "api.moonshot.ai";
inline constexpr std::string_view kKimiCodingPlanHost = "api.kimi.com";

// Xiaomi MiMo's API and its token-plan services in China, Singapore and Amsterdam.
inline constexpr std::string_view kMiMoAPIHost = "api.xiaomimimo.com";
inline constexpr std::string_view kMiMoTokenPlanChinaHost = "token-plan-cn.xiaomimimo.com";
inline constexpr std::string_view kMiMoTokenPlanSingaporeHost = "token-plan-sgp.xiaomimimo.com";
inline constexpr std::string_view kMiMoTokenPlanAmsterdamHost = "token-plan-ams.xiaomimimo.com";

// MiniMax's API in China (with the domain its other China hosts live under) and
// internationally.
inline constexpr std::string_view kMiniMaxChinaHost = "api.minimaxi.com";
inline constexpr std::string_view kMiniMaxChinaDomain = "minimaxi.com";
inline constexpr std::string_view kMiniMaxGlobalHost = "api.minimax.io";

// Zhipu's GLM open platform (China) and its international service, Z.AI.
inline constexpr std::string_view kZhipuChinaHost = "open.bigmodel.cn";
inline constexpr std::string_view kZhipuGlobalHost = "api.z.ai";

// The OpenCode gateway (Go and Zen routes).
inline constexpr std::string_view kOpenCodeHost = "opencode.ai";

// Alibaba's DashScope in China and internationally, and its Qwen coding plan.
inline constexpr std::string_view kDashScopeChinaHost = "dashscope.aliyuncs.com";
inline constexpr std::string_view kDashScopeGlobalHost = "dashscope-intl.aliyuncs.com";
inline constexpr std::string_view kQwenCodingPlanChinaHost = "coding.dashscope.aliyuncs.com";
inline constexpr std::string_view kQwenCodingPlanGlobalHost = "coding-intl.dashscope.aliyuncs.com";

// StepFun's API.
inline constexpr std::string_view kStepFunHost = "api.stepfun.com";
// NovitaAI's API.
inline constexpr std::string_view kNovitaHost = "api.novita.ai";
// GMI Cloud's serving API.
inline constexpr std::string_view kGMICloudHost = "api.gmi-serving.com";
// Vercel's AI Gateway.
inline constexpr std::string_view kVercelAIGatewayHost = "ai-gateway.vercel.sh";
// HuggingFace's inference router.
inline constexpr std::string_view kHuggingFaceRouterHost = "router.huggingface.co";
// NVIDIA NIM's integration API.
inline constexpr std::string_view kNVIDIANIMHost = "integrate.api.nvidia.com";
// Kilo Code's API.
inline constexpr std::string_view kKiloCodeHost = "api.kilo.ai";
// Ollama Cloud.
inline constexpr std::string_view kOllamaCloudHost = "ollama.com";

// The Feishu and Lark open platforms (bot messages, reactions, the long connection's
// address), and their accounts services (the registration of a bot app by QR code).
inline constexpr std::string_view kFeishuOpenBase = "https://open.feishu.cn";
inline constexpr std::string_view kLarkOpenBase = "https://open.larksuite.com";
inline constexpr std::string_view kFeishuAccountsBase = "https://accounts.feishu.cn";
inline constexpr std::string_view kLarkAccountsBase = "https://accounts.larksuite.com";
// The hosts of those four services, where a registration's QR address may point.
inline constexpr std::string_view kFeishuOpenHost = "open.feishu.cn";
inline constexpr std::string_view kFeishuAccountsHost = "accounts.feishu.cn";
inline constexpr std::string_view kLarkOpenHost = "open.larksuite.com";
inline constexpr std::string_view kLarkAccountsHost = "accounts.larksuite.com";

// The QQ bot open platform: the access-token service, the open API in its production
// and sandbox forms, and the root domain the gateway's websocket hosts live under.
inline constexpr std::string_view kQQBotTokenURL = "https://bots.qq.com/app/getAppAccessToken";
inline constexpr std::string_view kQQBotAPIHost = "api.sgroup.qq.com";
inline constexpr std::string_view kQQBotSandboxAPIHost = "sandbox.api.sgroup.qq.com";
inline constexpr std::string_view kQQRootDomain = "qq.com";

// The WeChat bot service that the built-in bot settings point at.
inline constexpr std::string_view kWeixinBotAPIBase = "https://ilinkai.weixin.qq.com";
// The domain of that service: the only hosts, besides the endpoint's own, that the bot
// token may follow when the service hands out another address.
inline constexpr std::string_view kWeixinBotServiceDomain = "weixin.qq.com";

}  // namespace kestrune::config
