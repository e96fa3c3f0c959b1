// The provider presets' descriptions, which the program keeps in English with each
// preset: said in the reader's language by the preset's id, so that a preset whose
// description is other than the one below (a newer build's, say) is shown as it came.
import { t } from "./words";

export const PRESET_DESCRIPTIONS: Record<string, string> = {
  "kimi-cn": "Moonshot Kimi China OpenAI-compatible API.",
  "kimi-global": "Moonshot Kimi international OpenAI-compatible API.",
  "kimi-coding-plan": "Kimi Coding Plan via its dedicated Anthropic-compatible endpoint.",
  "mimo-api": "Xiaomi MiMo direct API with text and vision-capable models.",
  "mimo-anthropic": "Xiaomi MiMo direct Anthropic-compatible endpoint.",
  "mimo-token-plan-cn": "Xiaomi MiMo token-plan China endpoint.",
  "mimo-token-plan-cn-anthropic": "Xiaomi MiMo token-plan China Anthropic-compatible endpoint.",
  "mimo-token-plan-sgp": "Xiaomi MiMo token-plan Singapore endpoint.",
  "mimo-token-plan-sgp-anthropic": "Xiaomi MiMo token-plan Singapore Anthropic-compatible endpoint.",
  "mimo-token-plan-ams": "Xiaomi MiMo token-plan Amsterdam endpoint.",
  "mimo-token-plan-ams-anthropic": "Xiaomi MiMo token-plan Amsterdam Anthropic-compatible endpoint.",
  "minimax-cn-api": "MiniMax China OpenAI-compatible M-series API endpoint.",
  "minimax-global-api": "MiniMax international OpenAI-compatible M-series API endpoint.",
  "minimax-cn-anthropic": "MiniMax China Anthropic-compatible M-series endpoint.",
  "minimax-global-anthropic": "MiniMax international Anthropic-compatible endpoint with Bearer auth.",
  "glm-cn": "Zhipu GLM China OpenAI-compatible API with thinking controls.",
  "zai-global": "Z.AI international OpenAI-compatible GLM API.",
  "glm-coding-plan-cn": "Zhipu GLM China coding-plan endpoint.",
  "glm-coding-plan-cn-anthropic": "Zhipu GLM China coding-plan Anthropic-compatible endpoint.",
  "zai-coding-plan-global": "Z.AI international coding-plan endpoint.",
  "zai-coding-plan-global-anthropic": "Z.AI international coding-plan Anthropic-compatible endpoint.",
  "opencode-go": "OpenCode Go relay with per-model capability overrides.",
  "opencode-go-anthropic": "OpenCode Go subscription Anthropic-compatible route for Qwen and MiniMax models.",
  "opencode-zen-anthropic": "OpenCode Zen Anthropic-compatible route for Claude and Qwen models.",
  "qwen-cn": "Alibaba DashScope China standard OpenAI-compatible endpoint.",
  "qwen-global": "Alibaba DashScope international standard OpenAI-compatible endpoint.",
  "qwen-coding-plan-cn": "Alibaba Cloud Qwen Coding Plan China endpoint.",
  "qwen-coding-plan-cn-anthropic": "Alibaba Cloud Qwen Coding Plan China Anthropic-compatible endpoint.",
  "qwen-coding-plan-global": "Alibaba Cloud Qwen Coding Plan international endpoint.",
  "qwen-coding-plan-global-anthropic": "Alibaba Cloud Qwen Coding Plan international Anthropic-compatible endpoint.",
  stepfun: "StepFun coding-plan OpenAI-compatible endpoint.",
  "stepfun-anthropic": "StepFun coding-plan Anthropic-compatible endpoint.",
  novita: "NovitaAI OpenAI-compatible multi-model gateway.",
  gmi: "GMI Cloud direct multi-model OpenAI-compatible gateway.",
  "vercel-ai-gateway": "Vercel AI Gateway via Anthropic-compatible Messages API.",
  huggingface: "HuggingFace Inference Router OpenAI-compatible endpoint.",
  nvidia: "NVIDIA NIM OpenAI-compatible accelerated inference endpoint.",
  kilocode: "Kilo Code gateway OpenAI-compatible endpoint.",
  "ollama-cloud": "Hosted Ollama Cloud OpenAI-compatible endpoint with max reasoning effort.",
};

// The preset's description in the reader's language, when it is the one the program
// gave that preset; any other as it came.
export function presetDescription(id: string, description: string): string {
  return Object.prototype.hasOwnProperty.call(PRESET_DESCRIPTIONS, id) && PRESET_DESCRIPTIONS[id] === description ? t(PRESET_DESCRIPTIONS[id]) : description;
}
