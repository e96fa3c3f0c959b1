#include "config/effort.h"

#include <algorithm>
#include <initializer_list>

#include "base/format.h"
#include "base/strings.h"
#include "config/normalize.h"
#include "config/vendor_hosts.h"
#include "provider/vendor_host.h"

namespace kestrune::config {
namespace {

using Levels = std::vector<std::string>;

const Levels kOpenAILevels = {"low", "medium", "high", "xhigh"};
const Levels kDeepSeekLevels = {"disabled", "high", "max"};

bool IsOpenAIKind(const ProviderEntry& e) { return e.kind == "openai"; }
bool IsDeepSeekVendor(const ProviderEntry& e) { return IsOpenAIKind(e) && provider::IsDeepSeek(e.base_url); }
// Only MiniMax's China service speaks the adaptive-thinking dialect here.
bool IsMiniMaxVendor(const ProviderEntry& e) {
  return IsOpenAIKind(e) &&
         provider::matchesVendorHost(e.base_url, kMiniMaxChinaDomain, {kMiniMaxChinaHost});
}
bool IsZhipuVendor(const ProviderEntry& e) { return IsOpenAIKind(e) && provider::IsZhipu(e.base_url); }
bool IsOllamaVendor(const ProviderEntry& e) { return IsOpenAIKind(e) && provider::IsOllamaCloud(e.base_url); }

bool levelsContain(const Levels& levels, std::string_view level) {
  return std::find(levels.begin(), levels.end(), level) != levels.end();
}

EffortCapability Offer(const Levels& levels, std::string default_level) {
  EffortCapability c{true, {"auto"}, std::move(default_level)};
  c.levels.insert(c.levels.end(), levels.begin(), levels.end());
  return c;
}

std::optional<EffortCapability> ProtocolCapability(std::string_view protocol) {
  if (protocol == "openai") return Offer(kOpenAILevels, "auto");
  if (protocol == "deepseek") return Offer(kDeepSeekLevels, "high");
  return std::nullopt;
}

Error Usage(const Levels& levels) { return Errorf("usage: /effort auto|%s", strings::Join(levels, "|")); }

Error NotConfigurable(const ProviderEntry* e) {
  return Errorf("effort is not configurable for %s", (e == nullptr || e->name.empty()) ? "this model" : e->name);
}

// One dialect's words: levels accepted as typed, levels mapped onto another word,
// and the usage text for anything else.
struct Dialect {
  Levels accepted;
  std::vector<std::pair<std::string_view, std::string_view>> mapped;
  std::string_view usage;
};

Result<std::string> Map(const Dialect& d, const std::string& level) {
  if (levelsContain(d.accepted, level)) return level;
  for (const auto& [from, to] : d.mapped) {
    if (from == level) return std::string(to);
  }
  return std::unexpected(Error::New(std::string(d.usage)));
}

}  // namespace

namespace detail {

std::string normalizeEffortLevel(std::string_view level) { return normalized(level); }

std::string normalizeReasoningProtocol(std::string_view protocol) {
  std::string p = normalized(protocol);
  return oneOf(p, {"none", "openai", "deepseek"}) ? p : "";
}

Levels normalizeEffortLevels(const Levels& levels) {
  Levels out;
  for (const auto& raw : levels) {
    std::string l = normalizeEffortLevel(raw);
    if (l.empty() || l == "auto" || levelsContain(out, l)) continue;
    out.push_back(std::move(l));
  }
  return out;
}

std::string normalizeStoredEffort(std::string_view effort) {
  std::string e = normalizeEffortLevel(effort);
  return oneOf(e, {"auto", "off"}) ? "" : e;
}

std::optional<ModelReasoningCapability> modelReasoningCapability(const ProviderEntry& entry) {
  if (!IsOpenAIKind(entry)) return std::nullopt;
  const std::string model = normalized(entry.model);
  if (oneOf(model, {"deepseek-v4-flash", "deepseek-v4-pro"})) {
    return ModelReasoningCapability{"deepseek", kDeepSeekLevels, "high"};
  }
  for (std::string_view bad : {"image", "audio", "tts"}) {
    if (strings::Contains(model, bad)) return std::nullopt;
  }
  for (std::string_view prefix : {"gpt-5", "o1", "o3", "o4"}) {
    if (strings::HasPrefix(model, prefix)) return ModelReasoningCapability{"openai", kOpenAILevels, "medium"};
  }
  return std::nullopt;
}

}  // namespace detail

std::string ReasoningProtocolForEntry(const ProviderEntry* e) {
  if (e == nullptr) return "";
  if (auto own = detail::normalizeReasoningProtocol(e->reasoning_protocol); !own.empty()) return own;
  if (auto cap = detail::modelReasoningCapability(*e)) return cap->protocol;
  return IsDeepSeekVendor(*e) ? "deepseek" : "";
}

bool ReasoningOnlyStopAllowedForEntry(const ProviderEntry* e) {
  if (e == nullptr || !IsOpenAIKind(*e)) return false;
  const std::string own = detail::normalizeReasoningProtocol(e->reasoning_protocol);
  if (own == "deepseek") return true;
  if (!own.empty()) return false;
  return IsDeepSeekVendor(*e);
}

EffortCapability EffortCapabilityForEntry(const ProviderEntry* e) {
  if (e == nullptr) return {};
  const std::string own = detail::normalizeReasoningProtocol(e->reasoning_protocol);
  if (own == "none") return {};
  if (auto supported = detail::normalizeEffortLevels(e->supported_efforts); !supported.empty()) {
    std::string def = detail::normalizeEffortLevel(e->default_effort);
    return Offer(supported, levelsContain(supported, def) ? def : supported.front());
  }
  if (auto c = ProtocolCapability(own)) return *c;
  if (auto cap = detail::modelReasoningCapability(*e)) {
    return Offer(cap->levels, levelsContain(cap->levels, cap->default_level) ? cap->default_level : "auto");
  }
  if (auto c = ProtocolCapability(ReasoningProtocolForEntry(e))) return *c;
  if (IsMiniMaxVendor(*e)) return Offer({"adaptive", "disabled"}, "adaptive");
  if (IsZhipuVendor(*e)) return Offer({"enabled", "disabled"}, "enabled");
  if (IsOllamaVendor(*e)) return Offer({"none", "low", "medium", "high", "max"}, "auto");
  if (e->kind == "anthropic") return Offer({"low", "medium", "high", "xhigh", "max"}, "auto");
  return {};
}

Result<std::string> NormalizeEffort(const ProviderEntry* e, std::string_view typed) {
  const std::string level = detail::normalizeEffortLevel(typed);
  if (level.empty()) return std::unexpected(Error::New("usage: /effort auto|<level>"));
  if (level == "auto") return std::string();
  if (e == nullptr) return std::unexpected(NotConfigurable(e));
  const std::string own = detail::normalizeReasoningProtocol(e->reasoning_protocol);
  if (own == "none") return std::unexpected(NotConfigurable(e));
  if (auto supported = detail::normalizeEffortLevels(e->supported_efforts); !supported.empty()) {
    if (levelsContain(supported, level)) return level;
    return std::unexpected(Usage(supported));
  }
  if (auto cap = detail::modelReasoningCapability(*e); own.empty() && cap && cap->protocol == "openai") {
    if (levelsContain(cap->levels, level)) return level;
    return std::unexpected(Usage(cap->levels));
  }
  const std::string protocol = ReasoningProtocolForEntry(e);
  if (protocol == "openai") return Map({kOpenAILevels, {}, "usage: /effort auto|low|medium|high|xhigh"}, level);
  if (protocol == "deepseek") {
    return Map({kDeepSeekLevels,
                {{"low", "high"}, {"medium", "high"}, {"xhigh", "max"}, {"off", "disabled"}},
                "usage: /effort auto|disabled|high|max"},
               level);
  }
  if (IsMiniMaxVendor(*e)) {
    return Map({{"adaptive", "disabled"},
                {{"low", "adaptive"}, {"medium", "adaptive"}, {"high", "adaptive"},
                 {"max", "disabled"}, {"xhigh", "disabled"}, {"off", "disabled"}},
                "usage: /effort auto|adaptive|disabled"},
               level);
  }
  if (IsZhipuVendor(*e)) {
    return Map({{"enabled", "disabled"},
                {{"low", "enabled"}, {"medium", "enabled"}, {"high", "enabled"}, {"xhigh", "enabled"},
                 {"max", "enabled"}, {"off", "disabled"}},
                "usage: /effort auto|enabled|disabled"},
               level);
  }
  if (IsOllamaVendor(*e)) {
    return Map({{"low", "medium", "high", "max"},
                {{"xhigh", "max"}, {"off", "none"}, {"none", "none"}, {"disabled", "none"}},
                "usage: /effort auto|none|low|medium|high|max"},
               level);
  }
  if (e->kind == "anthropic") {
    return Map({{"low", "medium", "high", "xhigh", "max"}, {}, "usage: /effort auto|low|medium|high|xhigh|max"},
               level);
  }
  return std::unexpected(NotConfigurable(e));
}

std::string EffortDisplay(const ProviderEntry* e) {
  if (e == nullptr || strings::TrimSpace(e->effort).empty()) return "auto";
  return detail::normalizeEffortLevel(e->effort);
}

std::string EffectiveEffort(const ProviderEntry* e) {
  if (e == nullptr) return "";
  if (auto stored = detail::normalizeStoredEffort(e->effort); !stored.empty()) return stored;
  if (auto supported = detail::normalizeEffortLevels(e->supported_efforts); !supported.empty()) {
    std::string def = detail::normalizeEffortLevel(e->default_effort);
    return levelsContain(supported, def) ? def : supported.front();
  }
  return "";
}

void normalizeProviderEffortFields(ProviderEntry& e) {
  StringMap headers;
  for (const auto& [k, v] : e.headers) {
    std::string key(strings::TrimSpace(k)), value(strings::TrimSpace(v));
    if (!key.empty() && !value.empty()) headers[std::move(key)] = std::move(value);
  }
  e.headers = std::move(headers);
  e.effort = detail::normalizeStoredEffort(e.effort);
  e.reasoning_protocol = detail::normalizeReasoningProtocol(e.reasoning_protocol);
  e.default_effort = detail::normalizeEffortLevel(e.default_effort);
  e.supported_efforts = detail::normalizeEffortLevels(e.supported_efforts);

  std::map<std::string, ProviderModelOverride> overrides;
  for (const auto& [raw_key, raw] : e.model_overrides) {
    const std::string key(strings::TrimSpace(raw_key));
    if (key.empty()) continue;
    ProviderModelOverride o;
    o.reasoning_protocol = detail::normalizeReasoningProtocol(raw.reasoning_protocol);
    if (raw.supported_efforts) {
      if (auto levels = detail::normalizeEffortLevels(*raw.supported_efforts); !levels.empty()) {
        o.supported_efforts = std::move(levels);
      }
    }
    o.default_effort = detail::normalizeEffortLevel(raw.default_effort);
    if (!o.supported_efforts || !levelsContain(*o.supported_efforts, o.default_effort)) o.default_effort.clear();
    o.vision = raw.vision;
    if (!o.reasoning_protocol.empty() || o.supported_efforts || !o.default_effort.empty() || o.vision) {
      overrides[key] = std::move(o);
    }
  }
  e.model_overrides = std::move(overrides);
}

}  // namespace kestrune::config
