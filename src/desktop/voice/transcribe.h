// One transcription request: the recording decoded from its data URL, sent as a
// multipart form to a provider's /audio/transcriptions endpoint, and the text of the
// answer. The pieces are separate so that each rule can be checked on its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "desktop/voice/target.h"
#include "netclient/http.h"

namespace kestrune::desktop::voice {

// The most audio one request carries, and the most of an error answer that is read.
inline constexpr size_t kMaxVoiceInputBytes = 32 * 1024 * 1024;
inline constexpr size_t kMaxVoiceErrorBody = 8192;

struct DecodedAudio {
  std::string bytes;
  std::string media_type;  // "audio/...", without parameters
};
// A base64 data URL of an audio type. A media type holding control characters is
// refused with the others that are not audio, so it never reaches a header.
Result<DecodedAudio> decodeVoiceInputDataURL(std::string_view data_url);

// The media type of the file part: the recorder's when it is a clean audio type,
// else the data URL's.
std::string voiceInputMediaType(std::string_view requested, std::string_view from_data_url);

// ".webm", ".ogg", ... for a media type; see the table in the .cpp.
std::string voiceInputExtension(std::string_view media_type);

// "zh", "en", "fr", "pt_br", ... or "" (no language is sent).
std::string voiceInputLanguage(std::string_view locale);

// base_url trimmed, without trailing '/', then "/audio/transcriptions".
std::string voiceTranscriptionEndpoint(std::string_view base_url);

// A multipart/form-data body with a random boundary, laid out as Go writes one.
struct MultipartForm {
  std::string content_type;
  std::string body;
};
MultipartForm buildVoiceInputForm(std::string_view model, std::string_view language,
                                  std::string_view media_type, std::string_view audio);

struct Transcript {
  std::string text;
  std::string provider;
  std::string model;
};
// Decodes the recording and posts it to the target. requested_type is the recorder's
// media type (may be empty).
Result<Transcript> transcribeVoiceInputDataURL(const Context& ctx, const netclient::Client& client,
                                               std::string_view data_url, std::string_view requested_type,
                                               std::string_view locale, const TranscriptionTarget& target);

}  // namespace kestrune::desktop::voice
