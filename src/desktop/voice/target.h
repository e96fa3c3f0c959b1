// Which configured provider transcribes voice input, and with which model: the first
// usable provider that lists a transcription model, else the first usable provider
// on an official API host whose transcription model is known.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/vendor_hosts.h"

namespace kestrune::desktop::voice {

// The API hosts whose transcription models are known without being listed.
struct OfficialHosts {
  std::string openai{config::kOpenAIAPIHost};                       // "whisper-1"
  std::string mimo{config::kMiMoAPIHost};                           // "mimo-v2.5-asr"
  std::string mimo_token_plan_cn{config::kMiMoTokenPlanChinaHost};  // "mimo-v2.5-asr"
};

struct TranscriptionTarget {
  std::string provider;
  std::string base_url;
  std::string model;
  std::string api_key;  // may be empty

  bool operator==(const TranscriptionTarget&) const = default;
};

std::optional<TranscriptionTarget> selectVoiceTranscriptionTarget(const config::Config& cfg,
                                                                  const OfficialHosts& hosts);

// An OpenAI-compatible provider with a base URL that the desktop may use and whose
// key, when it needs one, resolves. An empty access set allows every provider.
bool voiceTranscriptionProviderUsable(const config::ProviderEntry* entry,
                                      const std::set<std::string>& access);

// Whether a model name reads as speech-to-text ("whisper-large-v3", "sensevoice-asr").
bool isLikelyVoiceTranscriptionModel(std::string_view model);

// The known model of an official host, or none.
std::optional<std::string> defaultVoiceTranscriptionModel(const config::ProviderEntry& entry,
                                                          const OfficialHosts& hosts);

}  // namespace kestrune::desktop::voice
