/*
 * Carries the page's recording to a configured provider and the text back, and ties the page's
 * records to their JSON field names. Both the capability query and the transcription load the
 * configuration afresh and choose the target by the same function, so they agree as long as the
 * configuration does not change in between. A transcription then builds its own client and runs
 * under its own time limit.
 */
#include "desktop/voice/voice.h"

#include <utility>

#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "config/accessors.h"
#include "config/load.h"
#include "desktop/voice/transcribe.h"

namespace kestrune::desktop::voice {
namespace {

constexpr const char* kNoProvider =
    "no configured voice transcription provider; add an ASR/Whisper provider such as MiMo mimo-v2.5-asr or "
    "OpenAI whisper-1";

constexpr auto kRequestFields = json::Fields(json::Field{"dataUrl", &VoiceInputRequest::data_url},
                                             json::Field{"mimeType", &VoiceInputRequest::mime_type},
                                             json::Field{"locale", &VoiceInputRequest::locale});

}  // namespace

KESTRUNE_WIRE_REQUEST(VoiceInputRequest, kRequestFields, "VoiceInputRequest");

Result<VoiceInputRequest> DecodeVoiceInputRequest(const Json& j) {
  VoiceInputRequest r;
  TRY(json::Decode(j, &r, kRequestFields, "VoiceInputRequest"));
  return r;
}

namespace {

constexpr auto kResultFields = json::Fields(json::Field{"text", &VoiceInputResult::text},
                                            json::Field{"provider", &VoiceInputResult::provider, json::Omit::kEmpty},
                                            json::Field{"model", &VoiceInputResult::model, json::Omit::kEmpty});

// Empty names are left out, so an unconfigured answer is just {"transcriptionConfigured":false}.
constexpr auto kCapabilitiesFields =
    json::Fields(json::Field{"transcriptionConfigured", &VoiceInputCapabilities::transcription_configured},
                 json::Field{"provider", &VoiceInputCapabilities::provider, json::Omit::kEmpty},
                 json::Field{"model", &VoiceInputCapabilities::model, json::Omit::kEmpty});

}  // namespace

KESTRUNE_WIRE_RECORD(VoiceInputResult, kResultFields, "VoiceInputResult");
KESTRUNE_WIRE_RECORD(VoiceInputCapabilities, kCapabilitiesFields, "VoiceInputCapabilities");

void to_json(Json& j, const VoiceInputResult& r) { json::Encode(j, r, kResultFields); }

void to_json(Json& j, const VoiceInputCapabilities& c) { json::Encode(j, c, kCapabilitiesFields); }

Result<netclient::Client> NewVoiceHTTPClient(const netclient::ProxySettings& proxy) {
  using std::chrono::seconds;
  return netclient::NewHTTPClient(seconds(30), {}, seconds(20), seconds(120), false, proxy);
}

Voice::Voice(VoiceDeps deps) : deps_(std::move(deps)) {
  // These defaults let the other methods call the three functions unchecked. workspace_root gets
  // none, so loadConfig has to test it.
  if (!deps_.load_config) deps_.load_config = [](std::string_view root) { return config::LoadForRoot(root); };
  if (!deps_.context) deps_.context = [] { return Context::Background(); };
  if (!deps_.new_client) deps_.new_client = NewVoiceHTTPClient;
}

Result<config::Config> Voice::loadConfig() const {
  // Calling an empty std::function throws, so a missing one is turned into a blank root, which the
  // next line refuses.
  std::string root = deps_.workspace_root ? deps_.workspace_root() : std::string();
  if (strings::TrimSpace(root).empty()) return Fail(Error::New("voice input has no workspace root"));
  return deps_.load_config(root);
}

VoiceInputCapabilities Voice::GetVoiceInputCapabilities() const {
  Result<config::Config> cfg = loadConfig();
  // The reason is dropped here; TranscribeVoiceInput returns it as an error for the same
  // configuration.
  if (!cfg) return {};
  auto target = selectVoiceTranscriptionTarget(*cfg, deps_.hosts);
  if (!target) return {};
  return {true, target->provider, target->model};
}

Result<VoiceInputResult> Voice::TranscribeVoiceInput(const VoiceInputRequest& request) const {
  config::Config cfg = TRY(loadConfig());
  auto target = selectVoiceTranscriptionTarget(cfg, deps_.hosts);
  // Checked before the client is built, so a setup without a provider gets this message and not a
  // proxy error.
  if (!target) return Fail(Error::New(kNoProvider));
  netclient::Client client = TRY(deps_.new_client(config::NetworkProxySettings(cfg)));
  // The limit starts after the configuration is loaded and the client built, so it covers decoding
  // and the request. It derives from the application's context, whose cancellation therefore ends
  // the request too.
  auto [ctx, cancel] = WithTimeout(deps_.context(), deps_.request_timeout);
  Result<Transcript> got =
      transcribeVoiceInputDataURL(ctx, client, request.data_url, request.mime_type, request.locale, *target);
  // Comes before the error check so that the timeout context is ended on both paths.
  cancel();
  if (!got) return Fail(got.error());
  return VoiceInputResult{std::move(got->text), std::move(got->provider), std::move(got->model)};
}

Error Voice::OpenMicrophoneSettings() const {
  return Error::New("microphone privacy settings are only available on Windows");
}

}  // namespace kestrune::desktop::voice
