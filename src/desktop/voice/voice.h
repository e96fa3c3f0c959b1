// Voice input: the page records speech with the microphone, hands it over as a data
// URL, and gets the transcript back for the composer. Nothing is transcribed here:
// the recording is posted to the audio-transcription endpoint of a configured model
// provider that speaks the OpenAI-compatible interface and offers a transcription
// model. Nothing is stored, so any number of transcriptions may run at once.
//
//   voice::Voice voice({.workspace_root = [&] { return app.activeWorkspaceRoot(); },
//                       .context = [&] { return app.ctx(); }});
//   Result<voice::VoiceInputResult> text = voice.TranscribeVoiceInput(request);
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "desktop/voice/target.h"
#include "netclient/http.h"

namespace kestrune::desktop::voice {

// From the page.
struct VoiceInputRequest {
  std::string data_url;   // "dataUrl": the recording
  std::string mime_type;  // "mimeType": what the recorder says it made; may be empty
  std::string locale;     // "locale": the interface's locale; may be empty
};
Result<VoiceInputRequest> DecodeVoiceInputRequest(const Json& j);

// To the page.
struct VoiceInputResult {
  std::string text;  // trimmed
  std::string provider;
  std::string model;
};
void to_json(Json& j, const VoiceInputResult& r);

struct VoiceInputCapabilities {
  bool transcription_configured = false;
  std::string provider;
  std::string model;
};
void to_json(Json& j, const VoiceInputCapabilities& c);

using ClientFactory = std::function<Result<netclient::Client>(const netclient::ProxySettings&)>;

struct VoiceDeps {
  // The active tab's workspace root, whose configuration decides the provider. No
  // function, or a blank answer, leaves voice input unconfigured: the directory the
  // process started in is nobody's workspace.
  std::function<std::string()> workspace_root{};
  // Loads the configuration for a root; empty uses config::LoadForRoot.
  std::function<Result<config::Config>(std::string_view root)> load_config{};
  // The application's context (the window shell's once it runs); empty is Background.
  std::function<Context()> context{};
  // The HTTP client for the configuration's proxy settings; empty makes one with a
  // 30-second dial, a 20-second TLS handshake and a 120-second wait for headers.
  ClientFactory new_client{};
  OfficialHosts hosts{};
  // Bounds the whole request.
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(120);
};

// The bound methods of voice input.
class Voice {
 public:
  explicit Voice(VoiceDeps deps);

  // Never fails: any problem answers transcription_configured false.
  VoiceInputCapabilities GetVoiceInputCapabilities() const;
  Result<VoiceInputResult> TranscribeVoiceInput(const VoiceInputRequest& request) const;
  // There are no microphone privacy settings to open on this platform.
  Error OpenMicrophoneSettings() const;

 private:
  Result<config::Config> loadConfig() const;

  VoiceDeps deps_;
};

// The client voice input uses by default.
Result<netclient::Client> NewVoiceHTTPClient(const netclient::ProxySettings& proxy);

}  // namespace kestrune::desktop::voice
