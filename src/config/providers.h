// Model references and the provider entries they resolve to. A reference is
// "provider/model", a provider name, or a model id some provider lists, tried in
// that order; the result is a copy of the configured entry with its model, price
// and per-model override filled in, so callers may change it freely.
//
//   auto entry = ResolveModel(cfg, "deepseek-pro");        // nullopt when unknown
//   if (Error err = Validate(cfg, ref)) return err;         // before a session starts
//   auto pick = ResolveModelWithFallback(cfg, ref);         // "provider/model" to use
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace kestrune::config {

// Whether the id looks like a chat model: not blank, no "text-embedding",
// "text-to-speech" or "speech-to-text", and no word (split at - _ . / :) among asr,
// stt, tts, whisper, embedding, moderation, rerank, dall, transcription.
bool IsLikelyChatModel(std::string_view id);

// The stored entry (not a copy) whose name equals name exactly; the first of several.
const ProviderEntry* Provider(const Config& cfg, std::string_view name);
ProviderEntry* Provider(Config& cfg, std::string_view name);

// The entry a reference names, as a copy with model, price and override applied.
// The reference is not trimmed; an empty one resolves to nothing.
std::optional<ProviderEntry> ResolveModel(const Config& cfg, std::string_view ref);

struct ModelFallback {
  std::string ref;  // "provider/model", or "" when nothing is usable
  bool fell_back = false;
  bool found = false;
};
// The reference itself when it resolves; else default_model when it resolves to a
// configured provider; else the first configured provider that lists models.
ModelFallback ResolveModelWithFallback(const Config& cfg, std::string_view ref);

// The first problem that keeps the reference from starting a session: unknown
// model, missing kind or base_url, or a required key that does not resolve.
Error Validate(const Config& cfg, std::string_view ref);

// agent.system_prompt_file (relative to root) read and trimmed, else
// agent.system_prompt, else the built-in prompt. Fails only when the file cannot
// be read: "system_prompt_file: %w".
Result<std::string> ResolveSystemPromptForRoot(const Config& cfg, std::string_view root);
Result<std::string> ResolveSystemPrompt(const Config& cfg);

namespace detail {

// desktop.provider_access trimmed, blanks dropped.
std::set<std::string> desktopProviderAccessMap(const Config& cfg);

// References to the desktop's own deepseek-pro / deepseek-flash providers moved to
// the "deepseek" provider when access holds it; otherwise the trimmed reference.
std::string retargetDesktopOfficialRef(std::string_view ref, const std::set<std::string>& access);

// Copies the override for the entry's model (exact key, else a key equal after
// trimming, ignoring case) into the entry: protocol, efforts, default and vision.
void applyModelOverride(ProviderEntry& entry);

}  // namespace detail
}  // namespace kestrune::config
