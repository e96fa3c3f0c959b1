/*
 * Exercises voice transcription end to end against FakeTranscriber, a local server that keeps the
 * requests it receives so that their paths, headers and form parts can be checked. Most tests call
 * transcribeVoiceInputDataURL through send, which leaves configuration out; the others go through
 * Voice, with a configuration read from disk or handed in as a function. The extension and
 * endpoint rules are called directly, without a server. The request list grows for the life of a
 * server, so tests that send several recordings look at its last entry or at its size.
 */
#include "desktop/voice/transcribe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/env.h"
#include "base/hash.h"
#include "desktop/voice/fake_transcriber_test.h"
#include "desktop/voice/voice.h"
#include "fileutil/test_util.h"
#include "proc/command.h"

namespace kestrune::desktop::voice {
namespace {

using testing::FakeTranscriber;
using testing::PartValue;
using testing::Received;

// meta is everything between "data:" and the comma, the ";base64" marker included, so a case can
// leave the marker out while the payload is still encoded. For example, "audio/wav;base64" with
// "RIFF" gives "data:audio/wav;base64,UklGRg==".
std::string dataURL(std::string_view meta, std::string_view bytes) {
  return "data:" + std::string(meta) + "," + Base64StdEncode(bytes);
}

// With the proxy mode off, proxy settings of the machine running the tests cannot divert requests
// meant for the local server.
netclient::ProxySettings direct() {
  netclient::ProxySettings proxy;
  proxy.mode = "off";
  return proxy;
}

// The provider name and model given here are the ones the Answers test expects back in the
// transcript.
TranscriptionTarget targetAt(const FakeTranscriber& server, std::string key = "") {
  return {"local-asr", server.URL(), "whisper-1", std::move(key)};
}

// A client that cannot be built comes back as the same kind of failure as a refused recording, so
// callers check one Result. The background context sets no deadline; only the client's own
// timeouts apply.
Result<Transcript> send(FakeTranscriber& server, std::string_view data_url, std::string_view mime = "",
                        std::string_view locale = "", std::string key = "") {
  auto client = NewVoiceHTTPClient(direct());
  if (!client) return Fail(client.error());
  return transcribeVoiceInputDataURL(Context::Background(), *client, data_url, mime, locale,
                                     targetAt(server, std::move(key)));
}

// Binary mode keeps the bytes exact for the later comparison. A file that cannot be opened reads
// as an empty string, not as an error, so the caller has to check the content.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Speech made by a real synthesiser goes from the configuration file of the active
// workspace to the provider it names, as the page sends it, and the service's text
// comes back.
TEST(VoiceTranscribe, SpokenRecordingThroughTheConfiguredProvider) {
  fileutil::testing::TempDir home;
  const std::string wav_path = home.Join("speech.wav");
  proc::Command speak(Context::Background(), "espeak-ng", {"-w", wav_path, "open the settings page"});
  // Without a working synthesiser there is no recording to send, so the test is skipped rather
  // than failed.
  if (Error err = speak.Run()) GTEST_SKIP() << "espeak-ng cannot run here: " << err.Text();
  const std::string wav = readFile(wav_path);
  // A WAV file begins with these four bytes; a missing or empty file stops the test here, before
  // it is mistaken for a recording.
  ASSERT_EQ(wav.substr(0, 4), "RIFF");

  FakeTranscriber server;
  std::filesystem::create_directories(home.Join("kestrune"));
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before any configuration is loaded. The base URL ends in a slash and the first model is not a
  // transcription model, so the checks below also cover joining the path and choosing the model.
  std::ofstream(home.Join("kestrune/config.toml"))
      << "[[providers]]\nname = \"local-asr\"\nkind = \"openai\"\n"
      << "base_url = \"" << server.URL("/v1/") << "\"\n"
      << "models = [\"chat-1\", \"whisper-large-v3\"]\n";
  // These variables point the configuration, state and cache at the temporary directory, so the
  // settings of whoever runs the test play no part. They must be in place before Voice first loads
  // a configuration.
  ScopedEnv env({{"HOME", home.path()},
                 {"KESTRUNE_HOME", home.Join("kestrune")},
                 {"KESTRUNE_STATE_HOME", home.Join("state")},
                 {"KESTRUNE_CACHE_HOME", home.Join("cache")},
                 {"XDG_CONFIG_HOME", std::nullopt}});
  std::filesystem::create_directories(home.Join("workspace"));
  // load_config is left out on purpose: the constructor then fills in config::LoadForRoot, and the
  // file written above is really read. Only the client is replaced, by one that ignores the
  // configured proxy.
  Voice voice({.workspace_root = [&] { return home.Join("workspace"); },
               .new_client = [](const netclient::ProxySettings&) { return NewVoiceHTTPClient(direct()); }});

  ASSERT_TRUE(voice.GetVoiceInputCapabilities().transcription_configured);
  auto got = voice.TranscribeVoiceInput({dataURL("audio/wav;base64", wav), "", "en-US"});
  ASSERT_TRUE(got) << got.error().Text();
  // The text is the fake server's fixed answer, not the sentence that was spoken, so this proves
  // that the answer is carried back and says nothing about recognition.
  EXPECT_EQ(Json(*got).dump(), R"({"text":"hello there","provider":"local-asr","model":"whisper-large-v3"})");

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const Received& req = requests[0];
  EXPECT_EQ(req.path, "/v1/audio/transcriptions");
  EXPECT_EQ(PartValue(req, "model"), "whisper-large-v3");
  EXPECT_EQ(PartValue(req, "language"), "en");
  ASSERT_EQ(req.parts.count("file"), 1u);
  const auto& file = req.parts.find("file")->second;
  // The recording must survive base64 decoding and the multipart body byte for byte.
  EXPECT_EQ(file.content, wav);
  EXPECT_EQ(file.filename, "voice-input.wav");
  // The request's mime_type was empty, so the type comes from the data URL.
  EXPECT_EQ(file.content_type, "audio/wav");
  // The provider entry in the file names no key, so no header may be made up for it.
  EXPECT_EQ(req.headers.count("Authorization"), 0u);
}

// The rows fix the rules of the data URL. The type is cut at its first parameter, so
// "audio/webm;codecs=opus;base64" is sent as "audio/webm", and matching is case-sensitive, so
// "Audio/wav" is refused. A URL without a comma is malformed, while one with nothing after the
// comma is an empty recording.
TEST(VoiceTranscribe, DataURLs) {
  FakeTranscriber server;
  struct Case {
    std::string data_url;
    std::string want_err;  // empty: sent
    std::string want_type{};
    std::string want_filename{};
  } cases[] = {
      {dataURL("audio/webm;codecs=opus;base64", "OggS..."), "", "audio/webm", "voice-input.webm"},
      {dataURL("audio/ogg;base64", "OggS..."), "", "audio/ogg", "voice-input.ogg"},
      {dataURL("audio/webm;codecs=opus", "x"), "voice input data URL must be base64 encoded"},
      {dataURL("text/plain;base64", "x"), "voice input media type \"text/plain\" is not audio"},
      {dataURL("Audio/wav;base64", "x"), "voice input media type \"Audio/wav\" is not audio"},
      {"data:audio/wav\r\nX-Injected: 1;base64," + Base64StdEncode("x"),
       "voice input media type \"audio/wav\\r\\nX-Injected: 1\" is not audio"},
      {"data:audio/wav;base64,@@@@", "decode voice input audio: illegal base64 data at input byte 0"},
      {"data:audio/wav;base64,", "voice input recording was empty"},
      {"data:audio/wav;base64", "voice input data URL is malformed"},
      {"https://example.test/a.wav", "voice input must be an audio data URL"},
  };
  // Counts the rows that should have reached the server. Each accepted row must add exactly one
  // request, which makes the last entry the one that belongs to the row.
  size_t sent = 0;
  for (const auto& c : cases) {
    auto got = send(server, c.data_url);
    if (!c.want_err.empty()) {
      EXPECT_EQ(ErrorOf(got).Text(), c.want_err) << c.data_url;
      continue;
    }
    ASSERT_TRUE(got) << c.data_url << ": " << got.error().Text();
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), ++sent);
    const auto& file = requests.back().parts.find("file")->second;
    EXPECT_EQ(file.content, "OggS...");
    EXPECT_EQ(file.content_type, c.want_type);
    EXPECT_EQ(file.filename, c.want_filename);
  }
  EXPECT_EQ(server.Requests().size(), sent);  // a refused recording is never sent
}

// Zero bytes in base64 are "A"s, so the largest recordings are written without
// encoding them.
std::string zerosDataURL(size_t n) {
  // Three zero bytes encode as "AAAA", one left over as "AA==" and two as "AAA=". For n = 4 that
  // is one full group and one byte over: "AAAAAA==".
  std::string text((n / 3) * 4, 'A');
  if (n % 3 == 1) text += "AA==";
  if (n % 3 == 2) text += "AAA=";
  return "data:audio/webm;base64," + text;
}

// The limit is inclusive and counts decoded bytes. The two recordings encode to the same length,
// 44739244 characters: 33554432 bytes leave two over and need padding, 33554433 divide evenly by
// three. A check on the encoded length alone could not tell them apart.
TEST(VoiceTranscribe, SizeLimit) {
  FakeTranscriber server;
  ASSERT_TRUE(send(server, zerosDataURL(kMaxVoiceInputBytes)));
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].parts.find("file")->second.content, std::string(kMaxVoiceInputBytes, '\0'));

  EXPECT_EQ(ErrorOf(send(server, zerosDataURL(kMaxVoiceInputBytes + 1))).Text(),
            "voice input recording is too large: 33554433 bytes");
  // The count has not moved, so the oversized recording was refused before anything was sent.
  EXPECT_EQ(server.Requests().size(), 1u);
}

// The locale is trimmed and lowercased and loses its region, so " DE-at " becomes "de"; "pt_BR" is
// the row that keeps one, as "pt_br". An empty locale sends no language part at all, which
// PartValue reports as "<absent>".
TEST(VoiceTranscribe, Locales) {
  FakeTranscriber server;
  struct Case {
    const char* locale;
    const char* want;
  } cases[] = {{"zh-TW", "zh"},    {"zh_CN", "zh"},   {"en_GB", "en"}, {"fr-FR", "fr"},
               {"pt_BR", "pt_br"}, {" DE-at ", "de"}, {"", "<absent>"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(send(server, dataURL("audio/wav;base64", "RIFF"), "", c.locale));
    EXPECT_EQ(PartValue(server.Requests().back(), "language"), c.want) << c.locale;
  }
}

// The recorder's media type names the file part only when it is a clean audio type;
// anything else leaves the data URL's type, and nothing of it reaches a header.
TEST(VoiceTranscribe, RequestedMediaType) {
  FakeTranscriber server;
  // The data URL is audio/wav in every row, so a wanted "audio/wav" means that the recorder's type
  // was turned down. An accepted type is trimmed but keeps its parameters, and "audio/x-flac"
  // shows that a type can be accepted while its file name falls back to ".webm".
  struct Case {
    const char* mime;
    const char* want_type;
    const char* want_filename;
  } cases[] = {
      {" audio/ogg;codecs=opus ", "audio/ogg;codecs=opus", "voice-input.ogg"},
      {"audio/vnd.dlna.ADTS", "audio/vnd.dlna.ADTS", "voice-input.ADTS"},
      {"audio/x-flac", "audio/x-flac", "voice-input.webm"},
      {"audio/webm\r\nX-Injected: yes", "audio/wav", "voice-input.wav"},
      {"audio/webm\nX-Injected: yes", "audio/wav", "voice-input.wav"},
      {"text/html", "audio/wav", "voice-input.wav"},
  };
  for (const auto& c : cases) {
    auto got = send(server, dataURL("audio/wav;base64", "RIFF"), c.mime);
    ASSERT_TRUE(got) << c.mime << ": " << got.error().Text();
    // A copy, so that the reference to the file part below stays valid whatever becomes of the
    // list it came from.
    const Received req = server.Requests().back();
    const auto& file = req.parts.find("file")->second;
    EXPECT_EQ(file.content_type, c.want_type) << c.mime;
    EXPECT_EQ(file.filename, c.want_filename) << c.mime;
    EXPECT_EQ(file.content, "RIFF") << c.mime;
    EXPECT_EQ(req.headers.count("X-Injected"), 0u) << c.mime;
    // The header check covers the request's own headers; this one covers the headers of the form
    // parts, which travel inside the body.
    EXPECT_EQ(req.body.find("X-Injected"), std::string::npos) << c.mime;
  }
}

// Known types match whatever their case, and "audio/mpeg" must not swallow "audio/mpeg4-generic",
// which is .mp4. Otherwise what follows a dot in the subtype is used with its case kept, up to
// seven characters: "abcdefg" passes and "abcdefgh" becomes ".webm". A dot before the slash, as in
// "a.b/c", does not count.
TEST(VoiceTranscribe, Extensions) {
  struct Case {
    const char* type;
    const char* want;
  } cases[] = {{"AUDIO/WAV", ".wav"},
               {"audio/wave", ".wav"},
               {"audio/x-wav", ".wav"},
               {"audio/mpeg", ".mp3"},
               {"audio/mp3", ".mp3"},
               {"audio/mp4", ".mp4"},
               {"audio/mpeg4-generic", ".mp4"},
               {"audio/ogg;codecs=opus", ".ogg"},
               {"audio/webm;codecs=opus", ".webm"},
               {"audio/x.Caf", ".Caf"},
               {"audio/x.abcdefgh", ".webm"},
               {"audio/x.abcdefg", ".abcdefg"},
               {"a.b/c", ".webm"},
               {"", ".webm"}};
  for (const auto& c : cases) EXPECT_EQ(voiceInputExtension(c.type), c.want) << c.type;
}

TEST(VoiceTranscribe, Endpoints) {
  struct Case {
    const char* base;
    const char* want;
  } cases[] = {{"https://api.example.test/v1/", "https://api.example.test/v1/audio/transcriptions"},
               {" https://api.example.test/v1// ", "https://api.example.test/v1/audio/transcriptions"},
               {"https://api.example.test", "https://api.example.test/audio/transcriptions"}};
  for (const auto& c : cases) EXPECT_EQ(voiceTranscriptionEndpoint(c.base), c.want) << c.base;
}

TEST(VoiceTranscribe, Answers) {
  FakeTranscriber server;
  // Reading stops at kMaxVoiceErrorBody, 8192 bytes, and trimming comes after it: the two spaces
  // use up part of the allowance, which leaves 8190 of the 9000 letters in the error.
  const std::string long_body = "  " + std::string(9000, 'e');
  struct Case {
    int status;
    std::string body;
    std::string want;  // the text, or the error
    bool ok;
  } cases[] = {
      {200, R"({"text":" spoken words\n"})", "spoken words", true},
      {201, R"({"text":"created","other":1})", "created", true},
      {401, long_body, "voice transcription failed: 401 Unauthorized: " + std::string(8190, 'e'), false},
      {500, "  busy  ", "voice transcription failed: 500 Internal Server Error: busy", false},
      {200, R"({"text":"   "})", "voice transcription returned no text", false},
      {200, R"({})", "voice transcription returned no text", false},
      {200, "not json",
       "decode voice transcription response: json: parse error at line 1, column 2: syntax error while "
       "parsing value - "
       "invalid literal",
       false},
      {200, R"({"text":7})",
       "decode voice transcription response: json: cannot unmarshal number into field \"text\" of type "
       "string",
       false},
  };
  for (const auto& c : cases) {
    // The answer has to be set before the request that is to receive it.
    server.Answer(c.status, c.body);
    auto got = send(server, dataURL("audio/wav;base64", "RIFF"));
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->text, c.want);
      // The answers carry no provider or model, so both must come from the target.
      EXPECT_EQ(got->provider, "local-asr");
      EXPECT_EQ(got->model, "whisper-1");
    } else {
      EXPECT_EQ(ErrorOf(got).Text(), c.want) << c.status << " " << c.body.substr(0, 40);
    }
  }
}

// The key is trimmed before use, and one made only of spaces counts as no key, so the second
// request carries no header rather than an empty bearer token.
TEST(VoiceTranscribe, AuthorizationOnlyWithAKey) {
  FakeTranscriber server;
  ASSERT_TRUE(send(server, dataURL("audio/wav;base64", "RIFF"), "", "", "  sk-voice  "));
  ASSERT_TRUE(send(server, dataURL("audio/wav;base64", "RIFF"), "", "", "   "));
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  auto auth = requests[0].headers.find("Authorization");
  ASSERT_NE(auth, requests[0].headers.end());
  EXPECT_EQ(auth->second, "Bearer sk-voice");
  EXPECT_EQ(requests[1].headers.count("Authorization"), 0u);
  auto type = requests[0].headers.find("Content-Type");
  ASSERT_NE(type, requests[0].headers.end());
  // The boundary is random, so only the text before it can be compared.
  EXPECT_TRUE(type->second.starts_with("multipart/form-data; boundary=")) << type->second;
}

}  // namespace
}  // namespace kestrune::desktop::voice

namespace kestrune::desktop::voice {
namespace {

// One provider on the loopback service, reached without a proxy.
config::Config loopbackConfig(const FakeTranscriber& server, std::vector<std::string> models) {
  config::ProviderEntry local;
  local.name = "local-asr";
  local.kind = "openai";
  local.base_url = server.URL();
  local.models = std::move(models);
  config::Config cfg;
  cfg.providers = {local};
  // The tests below keep Voice's default client, which takes its proxy settings from this
  // configuration, so the proxy has to be turned off here.
  cfg.network.proxy_mode = "off";
  return cfg;
}

// An official host's model is asked for when no provider names one.
TEST(VoiceTranscribe, OfficialHostDefault) {
  FakeTranscriber server;
  const config::Config cfg = loopbackConfig(server, {"gpt-4o", "gpt-4o-mini-tts"});
  OfficialHosts hosts;
  // Naming the loopback address as the official host makes the local server count as one. Neither
  // configured model is taken for a transcription model, so the host's default, whisper-1, is
  // used.
  hosts.openai = "127.0.0.1";
  // The path need not exist, as load_config ignores it; it only must not be blank, or Voice
  // refuses before loading.
  Voice voice({.workspace_root = [] { return std::string("/work/p"); },
               .load_config = [&](std::string_view) { return cfg; }, .hosts = hosts});
  auto got = voice.TranscribeVoiceInput({"data:audio/wav;base64,UklGRg==", "", ""});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->model, "whisper-1");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(PartValue(server.Requests()[0], "model"), "whisper-1");
}

// The request runs under the application's context and its own time limit; either
// ending it ends the request with the transport's error.
TEST(VoiceTranscribe, DeadlineAndCancellation) {
  FakeTranscriber server;
  // The server leaves requests unanswered, so the first one below can end only through the 200 ms
  // limit.
  server.Hold();
  const config::Config cfg = loopbackConfig(server, {"whisper-1"});
  auto [app_ctx, cancel_app] = WithCancel(Context::Background());
  Voice voice({.workspace_root = [] { return std::string("/work/p"); },
               .load_config = [&](std::string_view) { return cfg; },
               .context = [ctx = app_ctx] { return ctx; },
               .request_timeout = std::chrono::milliseconds(200)});
  const VoiceInputRequest request{"data:audio/wav;base64,UklGRg==", "", ""};

  Error err = ErrorOf(voice.TranscribeVoiceInput(request));
  EXPECT_TRUE(err.Is(kErrDeadlineExceeded)) << err.Text();
  // Cancelled only after the deadline case: a context cancelled earlier would end the first
  // request as well with kErrCanceled. The second request starts from a context that is already
  // cancelled.
  cancel_app();
  err = ErrorOf(voice.TranscribeVoiceInput(request));
  EXPECT_TRUE(err.Is(kErrCanceled)) << err.Text();
}

}  // namespace
}  // namespace kestrune::desktop::voice
