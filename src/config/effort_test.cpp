#include "config/effort.h"

#include <gtest/gtest.h>

namespace kestrune::config {
namespace {

using Levels = std::vector<std::string>;

ProviderEntry Entry(std::string kind, std::string base_url, std::string model, std::string protocol = "") {
  ProviderEntry p;
  p.name = "p";
  p.kind = std::move(kind);
  p.base_url = std::move(base_url);
  p.model = std::move(model);
  p.reasoning_protocol = std::move(protocol);
  return p;
}

const ProviderEntry kDeepSeek = Entry("openai", "https://api.deepseek.com", "deepseek-chat");
const ProviderEntry kDeepSeekPro = Entry("openai", "https://api.deepseek.com", "deepseek-v4-pro");
const ProviderEntry kGPT = Entry("openai", "https://relay.test/v1", "GPT-5.1");
const ProviderEntry kMiniMax = Entry("openai", "https://api.minimaxi.com/v1", "MiniMax-M3");
const ProviderEntry kMiniMaxGlobal = Entry("openai", "https://api.minimax.io/v1", "MiniMax-M3");
const ProviderEntry kZhipu = Entry("openai", "https://open.bigmodel.cn/api/paas/v4", "glm-5.2");
const ProviderEntry kZai = Entry("openai", "https://api.z.ai/api/paas/v4", "glm-5.2");
const ProviderEntry kOllama = Entry("openai", "https://ollama.com/v1", "glm-5.2");
const ProviderEntry kAnthropic = Entry("anthropic", "https://api.deepseek.com/anthropic", "claude");
const ProviderEntry kPlain = Entry("openai", "https://relay.test/v1", "llama-3");

TEST(Effort, CapabilityByProtocolAndVendor) {
  ProviderEntry none_with_levels = kDeepSeek;
  none_with_levels.reasoning_protocol = " None ";
  none_with_levels.supported_efforts = {"high"};
  ProviderEntry supported = kPlain;
  supported.supported_efforts = {" High", "high", "auto", "", "LOW"};
  supported.default_effort = "max";
  ProviderEntry supported_default = supported;
  supported_default.default_effort = " Low ";
  ProviderEntry openai_protocol = kPlain;
  openai_protocol.reasoning_protocol = "OPENAI";
  ProviderEntry deepseek_protocol = kPlain;
  deepseek_protocol.reasoning_protocol = "deepseek";
  ProviderEntry auto_protocol = kZhipu;
  auto_protocol.reasoning_protocol = "auto";

  struct Case {
    std::string_view name;
    const ProviderEntry* entry;
    EffortCapability want;
    std::string_view protocol;
  } cases[] = {
      {"protocol none", &none_with_levels, {}, "none"},
      {"supported levels", &supported, {true, {"auto", "high", "low"}, "high"}, ""},
      {"supported with default", &supported_default, {true, {"auto", "high", "low"}, "low"}, ""},
      {"protocol openai", &openai_protocol, {true, {"auto", "low", "medium", "high", "xhigh"}, "auto"}, "openai"},
      {"protocol deepseek", &deepseek_protocol, {true, {"auto", "disabled", "high", "max"}, "high"}, "deepseek"},
      {"known deepseek model", &kDeepSeekPro, {true, {"auto", "disabled", "high", "max"}, "high"}, "deepseek"},
      {"openai reasoning model", &kGPT, {true, {"auto", "low", "medium", "high", "xhigh"}, "medium"}, "openai"},
      {"deepseek host", &kDeepSeek, {true, {"auto", "disabled", "high", "max"}, "high"}, "deepseek"},
      {"minimax china", &kMiniMax, {true, {"auto", "adaptive", "disabled"}, "adaptive"}, ""},
      {"minimax international", &kMiniMaxGlobal, {}, ""},
      {"zhipu", &kZhipu, {true, {"auto", "enabled", "disabled"}, "enabled"}, ""},
      {"z.ai", &kZai, {true, {"auto", "enabled", "disabled"}, "enabled"}, ""},
      {"auto protocol is none given", &auto_protocol, {true, {"auto", "enabled", "disabled"}, "enabled"}, ""},
      {"ollama cloud", &kOllama, {true, {"auto", "none", "low", "medium", "high", "max"}, "auto"}, ""},
      {"anthropic", &kAnthropic, {true, {"auto", "low", "medium", "high", "xhigh", "max"}, "auto"}, ""},
      {"plain relay", &kPlain, {}, ""},
      {"no entry", nullptr, {}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EffortCapabilityForEntry(c.entry), c.want) << c.name;
    EXPECT_EQ(ReasoningProtocolForEntry(c.entry), c.protocol) << c.name;
  }
}

TEST(Effort, ModelCapability) {
  struct Case {
    std::string kind, model;
    std::optional<std::string_view> protocol;
  } cases[] = {
      {"openai", " DeepSeek-V4-Flash ", "deepseek"}, {"openai", "gpt-5", "openai"},
      {"openai", "o3-mini", "openai"},               {"openai", "O4-mini", "openai"},
      {"openai", "o1", "openai"},                    {"openai", "gpt-5-image", std::nullopt},
      {"openai", "gpt-5-audio-preview", std::nullopt}, {"openai", "gpt-5-tts", std::nullopt},
      {"openai", "gpt-4o", std::nullopt},            {"anthropic", "gpt-5", std::nullopt},
      {"OpenAI", "gpt-5", std::nullopt},  // the kind compares exactly
  };
  for (const auto& c : cases) {
    auto cap = detail::modelReasoningCapability(Entry(c.kind, "https://relay.test", c.model));
    EXPECT_EQ(cap.has_value(), c.protocol.has_value()) << c.model;
    if (cap && c.protocol) {
      EXPECT_EQ(cap->protocol, *c.protocol) << c.model;
    }
  }
}

TEST(Effort, NormalizeByDialect) {
  ProviderEntry none = kDeepSeek;
  none.reasoning_protocol = "none";
  none.supported_efforts = {"high"};
  ProviderEntry supported = kPlain;
  supported.supported_efforts = {"low", "HIGH"};
  ProviderEntry openai_protocol = kPlain;
  openai_protocol.reasoning_protocol = "openai";
  ProviderEntry unnamed = kPlain;
  unnamed.name.clear();

  const std::string_view U1 = "usage: /effort auto|low|medium|high|xhigh";
  const std::string_view U2 = "usage: /effort auto|disabled|high|max";
  const std::string_view U3 = "usage: /effort auto|adaptive|disabled";
  const std::string_view U4 = "usage: /effort auto|enabled|disabled";
  const std::string_view U5 = "usage: /effort auto|none|low|medium|high|max";
  const std::string_view U6 = "usage: /effort auto|low|medium|high|xhigh|max";
  struct Case {
    std::string_view name;
    const ProviderEntry* entry;
    std::string_view typed;
    std::string_view want;  // the level stored, or the error text
    bool ok;
  } cases[] = {
      {"empty", &kGPT, "  ", "usage: /effort auto|<level>", false},
      {"auto", &kGPT, " AUTO ", "", true},
      {"none protocol", &none, "high", "effort is not configurable for p", false},
      {"none protocol auto", &none, "auto", "", true},
      {"supported", &supported, " High ", "high", true},
      {"not supported", &supported, "max", "usage: /effort auto|low|high", false},
      {"gpt level", &kGPT, "xhigh", "xhigh", true},
      {"gpt minimal", &kGPT, "minimal", U1, false},
      {"openai protocol", &openai_protocol, "medium", "medium", true},
      {"openai protocol max", &openai_protocol, "max", U1, false},
      {"deepseek high", &kDeepSeekPro, "high", "high", true},
      {"deepseek medium", &kDeepSeekPro, "medium", "high", true},
      {"deepseek low", &kDeepSeek, "low", "high", true},
      {"deepseek xhigh", &kDeepSeekPro, "xhigh", "max", true},
      {"deepseek off", &kDeepSeekPro, "off", "disabled", true},
      {"deepseek unknown", &kDeepSeekPro, "turbo", U2, false},
      {"minimax max", &kMiniMax, "max", "disabled", true},
      {"minimax high", &kMiniMax, "high", "adaptive", true},
      {"minimax adaptive", &kMiniMax, "Adaptive", "adaptive", true},
      {"minimax enabled", &kMiniMax, "enabled", U3, false},
      {"zhipu max", &kZhipu, "max", "enabled", true},
      {"zhipu off", &kZhipu, "off", "disabled", true},
      {"zhipu none", &kZhipu, "none", U4, false},
      {"ollama xhigh", &kOllama, "xhigh", "max", true},
      {"ollama disabled", &kOllama, "disabled", "none", true},
      {"ollama none", &kOllama, "none", "none", true},
      {"ollama low", &kOllama, "low", "low", true},
      {"ollama adaptive", &kOllama, "adaptive", U5, false},
      {"anthropic max", &kAnthropic, "max", "max", true},
      {"anthropic off", &kAnthropic, "off", U6, false},
      {"plain", &kPlain, "high", "effort is not configurable for p", false},
      {"unnamed", &unnamed, "high", "effort is not configurable for this model", false},
      {"no entry", nullptr, "high", "effort is not configurable for this model", false},
  };
  for (const auto& c : cases) {
    auto got = NormalizeEffort(c.entry, c.typed);
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    EXPECT_EQ(got ? *got : got.error().Text(), c.want) << c.name;
  }
}

TEST(Effort, DisplayEffectiveAndReasoningOnlyStop) {
  ProviderEntry p = kPlain;
  p.supported_efforts = {" High", "high", "auto", ""};
  p.default_effort = "max";
  EXPECT_EQ(EffectiveEffort(&p), "high");
  p.effort = " OFF ";
  EXPECT_EQ(EffortDisplay(&p), "off");
  EXPECT_EQ(EffectiveEffort(&p), "high");
  p.effort = "Max";
  EXPECT_EQ(EffortDisplay(&p), "max");
  EXPECT_EQ(EffectiveEffort(&p), "max");
  p.effort = " ";
  EXPECT_EQ(EffortDisplay(&p), "auto");
  EXPECT_EQ(EffortDisplay(nullptr), "auto");
  EXPECT_EQ(EffectiveEffort(nullptr), "");
  EXPECT_EQ(EffectiveEffort(&kDeepSeekPro), "");

  ProviderEntry deepseek_elsewhere = kPlain;
  deepseek_elsewhere.reasoning_protocol = "DeepSeek";
  ProviderEntry openai_on_deepseek = kDeepSeek;
  openai_on_deepseek.reasoning_protocol = "openai";
  struct Case {
    std::string_view name;
    const ProviderEntry* entry;
    bool want;
  } cases[] = {
      {"anthropic on deepseek host", &kAnthropic, false}, {"deepseek protocol anywhere", &deepseek_elsewhere, true},
      {"deepseek host", &kDeepSeek, true},                 {"openai protocol on deepseek", &openai_on_deepseek, false},
      {"plain", &kPlain, false},                           {"gpt", &kGPT, false},
      {"no entry", nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ReasoningOnlyStopAllowedForEntry(c.entry), c.want) << c.name;
}

TEST(Effort, NormalizeProviderFields) {
  ProviderEntry p;
  p.headers = {{" X-A ", " 1 "}, {" ", "v"}, {"X-B", "  "}};
  p.effort = " Auto ";
  p.reasoning_protocol = " Auto ";
  p.default_effort = " HIGH ";
  p.supported_efforts = {" High", "high", "auto", "", "Low"};
  p.model_overrides = {
      {" m1 ", ProviderModelOverride{" OpenAI ", Levels{"Low", "low"}, "LOW", std::nullopt}},
      {"m2", ProviderModelOverride{"", std::nullopt, "high", std::nullopt}},  // default alone: dropped
      {"m3", ProviderModelOverride{"weird", Levels{"auto", " "}, "", std::nullopt}},
      {"m4", ProviderModelOverride{"", std::nullopt, "high", true}},  // vision keeps it
      {"  ", ProviderModelOverride{"openai", std::nullopt, "", std::nullopt}},
  };
  normalizeProviderEffortFields(p);
  EXPECT_EQ(p.headers, (StringMap{{"X-A", "1"}}));
  EXPECT_EQ(p.effort, "");
  EXPECT_EQ(p.reasoning_protocol, "");
  EXPECT_EQ(p.default_effort, "high");
  EXPECT_EQ(p.supported_efforts, (Levels{"high", "low"}));
  std::map<std::string, ProviderModelOverride> want = {
      {"m1", ProviderModelOverride{"openai", Levels{"low"}, "low", std::nullopt}},
      {"m4", ProviderModelOverride{"", std::nullopt, "", true}},
  };
  EXPECT_EQ(p.model_overrides, want);

  ProviderEntry off;
  off.effort = "off";
  normalizeProviderEffortFields(off);
  EXPECT_EQ(off.effort, "");
}

}  // namespace
}  // namespace kestrune::config
