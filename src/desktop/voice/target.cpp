#include "desktop/voice/target.h"

#include <array>

#include "base/strings.h"
#include "config/hosts.h"
#include "config/providers.h"

namespace kestrune::desktop::voice {

bool voiceTranscriptionProviderUsable(const config::ProviderEntry* entry,
                                      const std::set<std::string>& access) {
  if (entry == nullptr) return false;
  if (!strings::EqualFold(strings::TrimSpace(entry->kind), "openai")) return false;
  if (strings::TrimSpace(entry->base_url).empty()) return false;
  if (!access.empty() && !access.contains(std::string(strings::TrimSpace(entry->name)))) return false;
  return entry->Configured();
}

bool isLikelyVoiceTranscriptionModel(std::string_view model) {
  const std::string name = strings::ToLower(strings::TrimSpace(model));
  if (name.empty()) return false;
  if (strings::Contains(name, "speech-to-text") || strings::Contains(name, "transcription")) return true;
  static constexpr std::array<std::string_view, 4> kWords = {"asr", "stt", "whisper", "transcribe"};
  for (const std::string& token :
       strings::FieldsFunc(name, [](char32_t r) { return strings::ContainsRune("-./_:", r); })) {
    for (std::string_view word : kWords) {
      if (token == word) return true;
    }
  }
  return false;
}

std::optional<std::string> defaultVoiceTranscriptionModel(const config::ProviderEntry& entry,
                                                          const OfficialHosts& hosts) {
  const std::string host = config::detail::urlHost(entry.base_url);
  if (host.empty()) return std::nullopt;
  if (strings::EqualFold(host, hosts.openai)) return "whisper-1";
  if (strings::EqualFold(host, hosts.mimo) || strings::EqualFold(host, hosts.mimo_token_plan_cn))
    return "mimo-v2.5-asr";
  return std::nullopt;
}

std::optional<TranscriptionTarget> selectVoiceTranscriptionTarget(const config::Config& cfg,
                                                                  const OfficialHosts& hosts) {
  const std::set<std::string> access = config::detail::desktopProviderAccessMap(cfg);
  auto targetOf = [](const config::ProviderEntry& entry, std::string_view model) {
    return TranscriptionTarget{entry.name, entry.base_url, std::string(strings::TrimSpace(model)),
                               entry.APIKey()};
  };
  // A model the user named wins over a host's default anywhere in the list.
  for (const config::ProviderEntry& entry : cfg.providers) {
    if (!voiceTranscriptionProviderUsable(&entry, access)) continue;
    for (const std::string& model : entry.ModelList()) {
      if (isLikelyVoiceTranscriptionModel(model)) return targetOf(entry, model);
    }
  }
  for (const config::ProviderEntry& entry : cfg.providers) {
    if (!voiceTranscriptionProviderUsable(&entry, access)) continue;
    if (auto model = defaultVoiceTranscriptionModel(entry, hosts)) return targetOf(entry, *model);
  }
  return std::nullopt;
}

}  // namespace kestrune::desktop::voice
