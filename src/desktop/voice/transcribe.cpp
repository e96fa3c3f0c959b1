#include "desktop/voice/transcribe.h"

#include <array>
#include <utility>

#include "base/format.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"
#include "i18n/shown.h"
#include "netclient/status.h"

namespace kestrune::desktop::voice {
namespace {

bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A quoted parameter of Content-Disposition, escaped as Go's form writer escapes it.
std::string quoteParam(std::string_view s) {
  return "\"" + strings::ReplaceAll(strings::ReplaceAll(s, "\\", "\\\\"), "\"", "\\\"") + "\"";
}

class FormWriter {
 public:
  FormWriter() : boundary_(RandomHex(30)) {}

  void Part(std::initializer_list<std::pair<std::string_view, std::string>> headers,
            std::string_view content) {
    body_ += body_.empty() ? "--" : "\r\n--";
    body_ += boundary_ + "\r\n";
    for (const auto& [name, value] : headers) body_ += std::string(name) + ": " + value + "\r\n";
    body_ += "\r\n";
    body_ += content;
  }
  void Field(std::string_view name, std::string_view value) {
    Part({{"Content-Disposition", "form-data; name=" + quoteParam(name)}}, value);
  }
  MultipartForm Close() && {
    body_ += "\r\n--" + boundary_ + "--\r\n";
    return {"multipart/form-data; boundary=" + boundary_, std::move(body_)};
  }

 private:
  std::string boundary_;
  std::string body_;
};

Result<std::string> transcriptText(std::string_view body) {
  Result<Json> doc = ParseJson(body);
  if (!doc) return Fail(Errorf("decode voice transcription response: %w", doc.error()));
  std::string text;
  Error err = ExpectType(*doc, Json::value_t::object, "voice transcription response");
  if (!err) err = GetString(*doc, "text", &text);
  if (err) return Fail(Errorf("decode voice transcription response: %w", err));
  std::string_view trimmed = strings::TrimSpace(text);
  if (trimmed.empty()) return Fail(Error::New("voice transcription returned no text"));
  return std::string(trimmed);
}

}  // namespace

Result<DecodedAudio> decodeVoiceInputDataURL(std::string_view data_url) {
  auto [scheme_less, rest_ok] = strings::CutPrefix(data_url, "data:");
  if (!rest_ok) return Fail(i18n::SayError(i18n::text::kErrVoiceInputNotDataURL));
  auto [meta, payload, found] = strings::Cut(scheme_less, ",");
  if (!found) return Fail(Error::New("voice input data URL is malformed"));
  if (!strings::Contains(meta, ";base64"))
    return Fail(Error::New("voice input data URL must be base64 encoded"));
  std::string_view media_type = strings::TrimSuffix(meta, ";base64");
  if (auto semi = media_type.find(';'); semi != std::string_view::npos)
    media_type = media_type.substr(0, semi);
  if (!strings::HasPrefix(media_type, "audio/") || hasControl(media_type))
    return Fail(Errorf("voice input media type %q is not audio", media_type));
  Result<std::string> bytes = Base64StdDecode(payload);
  if (!bytes) return Fail(Errorf("decode voice input audio: %w", bytes.error()));
  return DecodedAudio{std::move(*bytes), std::string(media_type)};
}

std::string voiceInputMediaType(std::string_view requested, std::string_view from_data_url) {
  std::string_view trimmed = strings::TrimSpace(requested);
  if (strings::HasPrefix(trimmed, "audio/") && !hasControl(trimmed)) return std::string(trimmed);
  return std::string(from_data_url);
}

std::string voiceInputExtension(std::string_view media_type) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kKnown = {{
      {"audio/ogg", ".ogg"},
      {"audio/ogg;codecs=opus", ".ogg"},
      {"audio/wav", ".wav"},
      {"audio/wave", ".wav"},
      {"audio/x-wav", ".wav"},
      {"audio/mp3", ".mp3"},
      {"audio/mpeg", ".mp3"},
      {"audio/mp4", ".mp4"},
      {"audio/mpeg4-generic", ".mp4"},
      {"audio/webm", ".webm"},
      {"audio/webm;codecs=opus", ".webm"},
  }};
  std::string_view trimmed = strings::TrimSpace(media_type);
  const std::string lower = strings::ToLower(trimmed);
  for (const auto& [type, ext] : kKnown) {
    if (lower == type) return std::string(ext);
  }
  std::string_view last = trimmed.substr(trimmed.rfind('/') + 1);  // npos + 1 is 0
  if (auto dot = last.rfind('.'); dot != std::string_view::npos && last.size() - dot <= 8)
    return std::string(last.substr(dot));
  return ".webm";
}

std::string voiceInputLanguage(std::string_view locale) {
  const std::string lower = strings::ToLower(strings::TrimSpace(locale));
  if (strings::HasPrefix(lower, "zh")) return "zh";
  if (strings::HasPrefix(lower, "en")) return "en";
  return lower.substr(0, lower.find('-'));
}

std::string voiceTranscriptionEndpoint(std::string_view base_url) {
  return std::string(strings::TrimRight(strings::TrimSpace(base_url), "/")) + "/audio/transcriptions";
}

MultipartForm buildVoiceInputForm(std::string_view model, std::string_view language,
                                  std::string_view media_type, std::string_view audio) {
  FormWriter form;
  form.Field("model", model);
  if (!language.empty()) form.Field("language", language);
  form.Part({{"Content-Disposition", "form-data; name=\"file\"; filename=" +
                                         quoteParam("voice-input" + voiceInputExtension(media_type))},
             {"Content-Type", std::string(media_type)}},
            audio);
  return std::move(form).Close();
}

Result<Transcript> transcribeVoiceInputDataURL(const Context& ctx, const netclient::Client& client,
                                               std::string_view data_url, std::string_view requested_type,
                                               std::string_view locale, const TranscriptionTarget& target) {
  DecodedAudio audio = TRY(decodeVoiceInputDataURL(data_url));
  if (audio.bytes.empty()) return Fail(Error::New("voice input recording was empty"));
  if (audio.bytes.size() > kMaxVoiceInputBytes)
    return Fail(
        Errorf("voice input recording is too large: %d bytes", static_cast<int64_t>(audio.bytes.size())));

  MultipartForm form =
      buildVoiceInputForm(target.model, voiceInputLanguage(locale),
                          voiceInputMediaType(requested_type, audio.media_type), audio.bytes);
  netclient::Request req;
  req.method = "POST";
  req.url = voiceTranscriptionEndpoint(target.base_url);
  req.headers.Set("Content-Type", form.content_type);
  if (std::string_view key = strings::TrimSpace(target.api_key); !key.empty())
    req.headers.Set("Authorization", "Bearer " + std::string(key));
  req.body = std::move(form.body);

  netclient::Response resp = TRY(client.Do(ctx, req));
  if (resp.status() < 200 || resp.status() > 299) {
    Result<std::string> head = resp.ReadAll(kMaxVoiceErrorBody);
    std::string_view detail = head ? strings::TrimSpace(*head) : std::string_view();
    return Fail(Errorf("voice transcription failed: %s: %s", netclient::StatusLine(resp.status()), detail));
  }
  Result<std::string> body = resp.ReadAll();
  if (!body) return Fail(Errorf("decode voice transcription response: %w", body.error()));
  std::string text = TRY(transcriptText(*body));
  return Transcript{std::move(text), target.provider, target.model};
}

}  // namespace kestrune::desktop::voice
