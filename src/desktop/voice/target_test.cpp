#include "desktop/voice/target.h"

#include <gtest/gtest.h>

#include "desktop/voice/voice.h"

namespace kestrune::desktop::voice {
namespace {

TEST(VoiceModelName, Table) {
  struct Case {
    const char* model;
    bool want;
  } cases[] = {
      {"gpt-4o-transcribe", true},
      {"whisper-large-v3", true},
      {"sensevoice-asr", true},
      {"stt-1", true},
      {"  Whisper-1 ", true},
      {"mimo-v2.5-asr", true},
      {"vendor/speech-to-text-v2", true},
      {"realtime:transcription", true},
      {"gpt-4o-mini-tts", false},
      {"paraformer", false},
      {"asrx", false},
      {"deepseek-chat", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLikelyVoiceTranscriptionModel(c.model), c.want) << c.model;
}

config::ProviderEntry provider(std::string name, std::string kind, std::string base_url,
                               std::vector<std::string> models, std::string key = "sk-test") {
  config::ProviderEntry e;
  e.name = std::move(name);
  e.kind = std::move(kind);
  e.base_url = std::move(base_url);
  e.models = std::move(models);
  e.api_key = std::move(key);
  return e;
}

// Both passes in configured order: a named transcription model anywhere beats an
// official host's default; providers the desktop may not use, that speak another
// interface, or whose key is missing are passed over.
TEST(VoiceTarget, ProviderChoice) {
  const auto anthropic = provider("claude", "anthropic", "https://api.example.test", {"whisper-1"});
  const auto official = provider("openai", "openai", "https://api.openai.com/v1", {"gpt-4o"});
  const auto mimo = provider("mimo", "openai", "https://token-plan-cn.xiaomimimo.com/v1", {"mimo-v2.5"});
  const auto gateway =
      provider("gateway", "OpenAI ", "https://gw.example.test/v1", {"chat-1", " whisper-large-v3 "});
  auto keyless = provider("keyless", "openai", "https://stt.example.test/v1", {"stt-1"}, "");
  keyless.api_key_env = "KESTRUNE_VOICE_TEST_KEY_NOBODY_SETS";
  auto no_url = provider("nourl", "openai", "  ", {"stt-1"});
  auto single = provider("single", "openai", "https://one.example.test", {});
  single.model = "sensevoice-asr";

  struct Case {
    const char* name;
    std::vector<config::ProviderEntry> providers;
    std::vector<std::string> access;
    std::optional<TranscriptionTarget> want;
  } cases[] = {
      {"anthropic never", {anthropic}, {}, std::nullopt},
      {"named model first",
       {official, gateway},
       {},
       TranscriptionTarget{"gateway", "https://gw.example.test/v1", "whisper-large-v3", "sk-test"}},
      {"official host default",
       {anthropic, official},
       {},
       TranscriptionTarget{"openai", "https://api.openai.com/v1", "whisper-1", "sk-test"}},
      {"mimo token plan default",
       {mimo},
       {},
       TranscriptionTarget{"mimo", "https://token-plan-cn.xiaomimimo.com/v1", "mimo-v2.5-asr", "sk-test"}},
      {"access list",
       {gateway, official},
       {" openai "},
       TranscriptionTarget{"openai", "https://api.openai.com/v1", "whisper-1", "sk-test"}},
      {"access list leaves none", {gateway, official}, {"other"}, std::nullopt},
      {"key missing", {keyless}, {}, std::nullopt},
      {"base url blank", {no_url}, {}, std::nullopt},
      {"single model",
       {single},
       {},
       TranscriptionTarget{"single", "https://one.example.test", "sensevoice-asr", "sk-test"}},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.providers = c.providers;
    cfg.desktop.provider_access = c.access;
    EXPECT_EQ(selectVoiceTranscriptionTarget(cfg, OfficialHosts{}), c.want) << c.name;
  }
}

TEST(VoiceCapabilities, FromTheActiveWorkspaceConfiguration) {
  config::Config with;
  with.providers = {provider("gateway", "openai", "https://gw.example.test/v1", {"whisper-1"})};
  std::string asked_root;
  auto voiceOver = [&](Result<config::Config> cfg, std::string root) {
    return Voice({.workspace_root = [root] { return root; },
                  .load_config =
                      [&asked_root, cfg](std::string_view r) {
                        asked_root = r;
                        return cfg;
                      }});
  };
  VoiceInputCapabilities got = voiceOver(with, "/work/project").GetVoiceInputCapabilities();
  EXPECT_EQ(asked_root, "/work/project");
  EXPECT_EQ(Json(got).dump(), R"({"transcriptionConfigured":true,"provider":"gateway","model":"whisper-1"})");

  // Without a root nothing is loaded: not the configuration of the working directory.
  asked_root = "none";
  for (std::string blank : {"", "  "}) {
    Voice rootless = voiceOver(with, blank);
    EXPECT_EQ(Json(rootless.GetVoiceInputCapabilities()).dump(), R"({"transcriptionConfigured":false})");
    EXPECT_EQ(ErrorOf(rootless.TranscribeVoiceInput({})).Text(), "voice input has no workspace root");
  }
  EXPECT_FALSE(Voice({.load_config = [&](std::string_view) { return Result<config::Config>(with); }})
                   .GetVoiceInputCapabilities()
                   .transcription_configured);
  EXPECT_EQ(asked_root, "none");
  Voice broken = voiceOver(Fail(Error::New("config /x/config.toml: bad")), "/x");
  EXPECT_FALSE(broken.GetVoiceInputCapabilities().transcription_configured);
  EXPECT_EQ(ErrorOf(broken.TranscribeVoiceInput({})).Text(), "config /x/config.toml: bad");
  EXPECT_EQ(
      ErrorOf(voiceOver(config::Config{}, "/x").TranscribeVoiceInput({})).Text(),
      "no configured voice transcription provider; add an ASR/Whisper provider such as MiMo mimo-v2.5-asr "
      "or OpenAI whisper-1");
  EXPECT_EQ(broken.OpenMicrophoneSettings().Text(),
            "microphone privacy settings are only available on Windows");
}

}  // namespace
}  // namespace kestrune::desktop::voice
